// Swapping and gathering are not part of this build: their handlers say so
// once and register nothing with the memory fabric.
#include "common/util/log_line.h"
#include "quarn/server/shuffle/blob_swap_handler.h"
#include "quarn/server/shuffle/shuffle_gather_handler.h"

namespace ryx::quarn {

common::RyxResult BlobSwapHandle::Initialize()
{
    RYX_LOG_WARN("Swapping of shuffle blobs is not part of this build; no swap callback is registered.");
    return 0;
}

common::RyxResult ShuffleGatherHandler::Initialize()
{
    RYX_LOG_WARN("Gathering of shuffle blobs is not part of this build; no gather operator is registered.");
    return 0;
}

}  // namespace ryx::quarn
