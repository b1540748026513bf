/*
 * Writes and reads the two node replies as FlatBuffers tables: each Serialize resets a small
 * builder, builds the root table from the members and hands the finished bytes to TakeFinished.
 */
#include "quarn/message/big_memory.h"

namespace ryx::quarn {

using common::MessageBuilders;
using common::RyxResult;

RyxResult NodeIdResponse::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder128);
    builder.Finish(CreateTNodeIdRequest(builder, mNodeId, mIsMfNode));
    return TakeFinished(builder);
}

RyxResult NodeIdResponse::Deserialize()
{
    RYX_MSG_ROOT(root);
    mNodeId = root->nodeId();
    mIsMfNode = root->isMfNode();
    return common::RYX_OK;
}

RyxResult NodeInformation::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder128);
    auto hostName = builder.CreateString(mHostName);
    // The host name string must exist before CreateTNodeInfo opens the table, since FlatBuffers
    // cannot build a string inside an open table.
    builder.Finish(CreateTNodeInfo(builder, hostName, mNodeId));
    return TakeFinished(builder);
}

RyxResult NodeInformation::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_READ_STRING(root, hostName, mHostName);
    mNodeId = root->nodeId();
    return common::RYX_OK;
}

}  // namespace ryx::quarn
