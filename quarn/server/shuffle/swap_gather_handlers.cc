// Gathering is not part of this build: its handler says so once and
// registers nothing with the memory fabric.
#include "common/util/log_line.h"
#include "quarn/server/shuffle/shuffle_gather_handler.h"

namespace ryx::quarn {

common::RyxResult ShuffleGatherHandler::Initialize()
{
    RYX_LOG_WARN("Gathering of shuffle blobs is not part of this build; no gather operator is registered.");
    return 0;
}

}  // namespace ryx::quarn
