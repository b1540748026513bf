/*
 * Serializes and parses the stage messages with FlatBuffers in fbBuilder128, building the app id
 * string and any id vector before finishing each table.
 */
#include "quarn/message/shuffle/shuffle_stage.h"

namespace ryx::quarn {

using common::MessageBuilders;
using common::RYX_OK;
using common::RyxResult;

RyxResult ShuffleStage::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder128);
    auto appId = builder.CreateString(mAppId);
    builder.Finish(CreateTShuffleStage(builder, appId, mStageId, mShuffleId));
    return TakeFinished(builder);
}

RyxResult ShuffleStage::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_READ_STRING(root, appId, mAppId);
    mStageId = root->stageId();
    mShuffleId = root->shuffleId();
    return RYX_OK;
}

RyxResult ShuffleStagesCompletedInfo::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder128);
    auto appId = builder.CreateString(mAppId);
    // The vector of completed stage ids must exist before CreateTShuffleStageDAG refers to it.
    auto children = builder.CreateVector(mChildren);
    builder.Finish(CreateTShuffleStageDAG(builder, appId, children, mCleanFlag, mCleanCount, mCleanKey));
    return TakeFinished(builder);
}

RyxResult ShuffleStagesCompletedInfo::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_READ_STRING(root, appId, mAppId);
    RYX_MSG_READ_VECTOR(root, children, mChildren, false);
    mCleanFlag = root->cleanFlag();
    mCleanCount = root->cleanCount();
    // The clean fields are plain scalars, so a buffer without them reads the table defaults.
    mCleanKey = root->cleanKey();
    return RYX_OK;
}

RyxResult ShuffleIdList::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder128);
    // An empty mIds still writes an empty vector, so the reader always finds one.
    auto ids = builder.CreateVector(mIds);
    builder.Finish(CreateTShuffleIdList(builder, ids));
    return TakeFinished(builder);
}

RyxResult ShuffleIdList::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_READ_VECTOR(root, ids, mIds, false);
    return RYX_OK;
}

}  // namespace ryx::quarn
