/*
 * Converts the four broadcast-block messages to and from FlatBuffers tables. Each Serialize resets
 * a builder, makes its strings and vectors first, then finishes the root table and hands the bytes
 * over with TakeFinished. Each Deserialize copies the root's fields back into the members.
 */
#include "quarn/message/broadcast/broadcast_block.h"

namespace ryx::quarn {

using common::MessageBuilders;
using common::RYX_OK;
using common::RyxResult;

RyxResult BroadcastBlockInfo::Serialize()
{
    // This message carries two per-block lists, so it starts from the 4096 builder; both lists and
    // the app id are made before the table opens, as FlatBuffers requires.
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder4096);
    auto appId = builder.CreateString(mAppId);
    auto bmIds = common::CreateStrings(builder, mBmIds);
    auto sizes = builder.CreateVector(mSizes);
    builder.Finish(CreateTBroadcastBlockInfo(builder, appId, mBroadcastId, bmIds, sizes, mNodeId));
    return TakeFinished(builder);
}

RyxResult BroadcastBlockInfo::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_READ_STRING(root, appId, mAppId);
    mBroadcastId = root->broadcastId();
    mNodeId = root->nodeId();
    // Index i of mBmIds and of mSizes describe the same block; nothing here checks that the two
    // lists come back with equal length.
    RYX_MSG_READ_VECTOR(root, bmIds, mBmIds, true);
    RYX_MSG_READ_VECTOR(root, sizes, mSizes, true);
    return RYX_OK;
}

RyxResult BlockInfoRequest::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder128);
    auto appId = builder.CreateString(mAppId);
    builder.Finish(CreateTBlockInfoRequest(builder, appId, mBroadcastId, mBlockId));
    return TakeFinished(builder);
}

RyxResult BlockInfoRequest::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_READ_STRING(root, appId, mAppId);
    mBroadcastId = root->broadcastId();
    mBlockId = root->blockId();
    return RYX_OK;
}

RyxResult BroadcastBlockBatch::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder4096);
    auto appId = builder.CreateString(mAppId);
    auto sizes = builder.CreateVector(mSizes);
    builder.Finish(CreateTBroadcastBlockBatch(builder, appId, mBroadcastId, sizes));
    return TakeFinished(builder);
}

RyxResult BroadcastBlockBatch::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_READ_STRING(root, appId, mAppId);
    mBroadcastId = root->broadcastId();
    RYX_MSG_READ_VECTOR(root, sizes, mSizes, true);
    return RYX_OK;
}

RyxResult BlockBmInfo::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder4096);
    auto bmIds = common::CreateStrings(builder, mBmIds);
    auto varToClean = common::CreateStrings(builder, mVarToClean);
    // mRegisterCopy is a scalar and goes straight into the table; only the two string lists have
    // to be built beforehand.
    builder.Finish(CreateTBlockBmInfo(builder, bmIds, varToClean, mRegisterCopy));
    return TakeFinished(builder);
}

RyxResult BlockBmInfo::Deserialize()
{
    RYX_MSG_ROOT(root);
    mRegisterCopy = root->registerCopy();
    RYX_MSG_READ_VECTOR(root, bmIds, mBmIds, true);
    RYX_MSG_READ_VECTOR(root, varToClean, mVarToClean, true);
    return RYX_OK;
}

}  // namespace ryx::quarn
