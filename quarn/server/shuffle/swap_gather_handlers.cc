// Swapping is not part of this build: its handler says so once and
// registers nothing with the memory fabric.
#include "common/util/log_line.h"
#include "quarn/server/shuffle/blob_swap_handler.h"

namespace ryx::quarn {

common::RyxResult BlobSwapHandle::Initialize()
{
    RYX_LOG_WARN("Swapping of shuffle blobs is not part of this build; no swap callback is registered.");
    return 0;
}

}  // namespace ryx::quarn
