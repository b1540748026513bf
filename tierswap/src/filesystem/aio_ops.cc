/*
 * Binds the libaio table to the real libaio functions at static initialisation; tests overwrite
 * gTsAioOps.
 */
#include "tierswap/src/filesystem/aio_ops.h"

namespace ryx::tierswap {

TsAioOps TsRealAioOps()
{
    return TsAioOps{io_setup, io_submit, io_getevents, io_destroy};
}

TsAioOps gTsAioOps = TsRealAioOps();

}  // namespace ryx::tierswap
