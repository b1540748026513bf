/*
 * Converts NodeExecutor's ids to and from its table: Serialize builds a TExecutors holding one
 * vector in the fbBuilder128 builder, and Deserialize reads that vector into mExecutors.
 */
#include "quarn/meta/node_executor.h"

#include "common/util/log_line.h"

namespace ryx::quarn {

using common::RyxResult;

RyxResult NodeExecutor::Serialize()
{
    auto &builder = ResetBuilder(&common::MessageBuilders::fbBuilder128);
    auto executors = builder.CreateVector(mExecutors);
    builder.Finish(CreateTExecutors(builder, executors));
    return TakeFinished(builder);
}

RyxResult NodeExecutor::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_READ_VECTOR(root, executors, mExecutors, false);
    return common::RYX_OK;
}

}  // namespace ryx::quarn
