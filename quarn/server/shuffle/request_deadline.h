// When a shuffle-server request stops being worth an answer.
//
// A deadline is in ms on the RPC framework's clock (RyxRpcNowUs / 1000);
// 0 stands for a request whose tag carries no time-out, which never passes.
#pragma once

#include <cstdint>
#include <memory>

#include "comm/fabrpc_lib/context.h"
#include "comm/fabrpc_lib/rpc_status.h"
#include "comm/fabrpc_lib/tag.h"

namespace ryx::quarn {

// The request's deadline, or 0 when its tag carries no time-out.
inline uint64_t RequestDeadlineMs(const std::shared_ptr<rpc::ServerContext> &context)
{
    if (!context || rpc::TagHelper::GetTimeout(context->mTag) == 0) {
        return 0;
    }
    return context->mDeadline;
}

// Strictly later than the deadline; a deadline of 0 never passes.
inline bool DeadlinePassed(uint64_t deadlineMs)
{
    return deadlineMs != 0 && RyxRpcNowUs() / 1000 > deadlineMs;
}

}  // namespace ryx::quarn
