// The libaio calls of the swapper, behind a table that tests replace to
// inject EAGAIN, EIO and short or negative results. Not exported.
#pragma once

#include <libaio.h>

namespace ryx::tierswap {

struct TsAioOps {
    int (*setup)(int nrEvents, io_context_t *ctx);
    int (*submit)(io_context_t ctx, long nr, struct iocb **iocbs);
    int (*getevents)(io_context_t ctx, long minNr, long nr, struct io_event *events, struct timespec *timeout);
    int (*destroy)(io_context_t ctx);
};

extern TsAioOps gTsAioOps;
// The real libaio functions.
TsAioOps TsRealAioOps();

}  // namespace ryx::tierswap
