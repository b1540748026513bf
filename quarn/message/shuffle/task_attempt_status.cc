/*
 * Serializes and parses the two task status records with FlatBuffers. MapTaskStatus carries the
 * app id string in fbBuilder128. TaskAttemptStatus has only scalars and uses fbBuilder256.
 */
#include "quarn/message/shuffle/task_attempt_status.h"

namespace ryx::quarn {

using common::MessageBuilders;
using common::RYX_OK;
using common::RyxResult;

RyxResult MapTaskStatus::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder128);
    auto appId = builder.CreateString(mAppId);
    // The arguments follow the table's field order, with mNodeId second, unlike the member order
    // in the class.
    builder.Finish(CreateTMapTaskStatus(builder, appId, mNodeId, mExecutorId, mShuffleId, mStageId, mMapId, mTaskId,
                                        mAttemptStatus));
    return TakeFinished(builder);
}

RyxResult MapTaskStatus::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_READ_STRING(root, appId, mAppId);
    mNodeId = root->nodeId();
    mExecutorId = root->executorId();
    mShuffleId = root->shuffleId();
    mStageId = root->stageId();
    mMapId = root->mapId();
    mTaskId = root->taskId();
    mAttemptStatus = root->attemptStatus();
    return RYX_OK;
}

RyxResult TaskAttemptStatus::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder256);
    // No string or vector is built, so the table can be created directly inside Finish.
    builder.Finish(CreateTTaskAttemptStatus(builder, mNodeId, mExecutorId, mStageId, mMapId, mTaskId, mAttemptStatus));
    return TakeFinished(builder);
}

RyxResult TaskAttemptStatus::Deserialize()
{
    RYX_MSG_ROOT(root);
    // Fields are read by name, so reading in a different order than they were written changes
    // nothing.
    mExecutorId = root->executorId();
    mStageId = root->stageId();
    mMapId = root->mapId();
    mTaskId = root->taskId();
    mAttemptStatus = root->attemptStatus();
    mNodeId = root->nodeId();
    return RYX_OK;
}

}  // namespace ryx::quarn
