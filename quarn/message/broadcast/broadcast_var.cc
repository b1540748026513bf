/*
 * Converts the broadcast-variable request, the metadata entry of a variable and the remote-node
 * request and reply to and from FlatBuffers tables. Each Serialize resets a builder sized for its
 * message, builds strings and vectors before the root table and passes the finished bytes to
 * TakeFinished. Each Deserialize copies the root's fields back into the members.
 */
#include "quarn/message/broadcast/broadcast_var.h"

namespace ryx::quarn {

using common::MessageBuilders;
using common::RYX_OK;
using common::RyxResult;

RyxResult BroadcastVar::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder256);
    auto appId = builder.CreateString(mAppId);
    builder.Finish(CreateTBroadcastVar(builder, mBlockNum, mBroadcastId, mFlag, appId));
    return TakeFinished(builder);
}

RyxResult BroadcastVar::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_READ_STRING(root, appId, mAppId);
    mBroadcastId = root->broadcastId();
    mBlockNum = root->blockNum();
    mFlag = root->flag();
    return RYX_OK;
}

RyxResult BroadcastVarEntry::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder256);
    auto name = builder.CreateString(mName);
    auto sizes = builder.CreateVector(mSizes);
    // The entry keeps one size per block in mSizes, while mBlockNum is sent as a separate field
    // and is never checked against the list length.
    builder.Finish(CreateTBroadcastVarEntry(builder, mBlockNum, mFlag, name, sizes));
    return TakeFinished(builder);
}

RyxResult BroadcastVarEntry::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_READ_STRING(root, name, mName);
    mBlockNum = root->blockNum();
    mFlag = root->flag();
    RYX_MSG_READ_VECTOR(root, sizes, mSizes, true);
    return RYX_OK;
}

RyxResult BroadcastRemoteNodeReq::Serialize()
{
    // The candidate list can name many nodes, so this message starts from the 4096 builder.
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder4096);
    auto candidates = common::CreateStrings(builder, mCandidateNodes);
    auto appId = builder.CreateString(mAppId);
    builder.Finish(CreateTBroadcastRemoteNodeReq(builder, candidates, appId, mNeedTwoNodes));
    return TakeFinished(builder);
}

RyxResult BroadcastRemoteNodeReq::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_READ_STRING(root, appId, mAppId);
    mNeedTwoNodes = root->needTwoNodes();
    RYX_MSG_READ_VECTOR(root, candidateNodes, mCandidateNodes, true);
    return RYX_OK;
}

RyxResult BroadcastRemoteNodeRsp::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder4096);
    auto selected = common::CreateStrings(builder, mSelectedNodes);
    auto nodeIds = builder.CreateVector(mNodeIds);
    auto hostNames = common::CreateStrings(builder, mHostNames);
    // The three lists are written independently, and nothing here checks that they have equal
    // length.
    builder.Finish(CreateTBroadcastRemoteNodeRsp(builder, selected, nodeIds, hostNames));
    return TakeFinished(builder);
}

RyxResult BroadcastRemoteNodeRsp::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_READ_VECTOR(root, selectedNodes, mSelectedNodes, true);
    RYX_MSG_READ_VECTOR(root, nodeIds, mNodeIds, true);
    RYX_MSG_READ_VECTOR(root, hostNames, mHostNames, true);
    return RYX_OK;
}

}  // namespace ryx::quarn
