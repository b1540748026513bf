/*
 * Decrements the shared count atomically; fetch_sub's previous value, not the earlier load,
 * decides which single thread deletes.
 */
#include "comm/fabrpc_lib/reference.h"

#include "common/util/log_line.h"

namespace ryx::rpc {

void Reference::DecRef()
{
    int32_t current = mRefCount.load();
    if (current < 1) {
        RYX_LOG_WARN("refcount less than 1: " << current);
    }
    if (mRefCount.fetch_sub(1) == 1) {
        delete this;
    }
}

}  // namespace ryx::rpc
