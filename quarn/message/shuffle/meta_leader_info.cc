/*
 * Converts the META_LEADER_INFO text to and from a one-field FlatBuffers table, creating the
 * string before the table and reading it back into mMetaLeaderInfo.
 */
#include "quarn/message/shuffle/meta_leader_info.h"

namespace ryx::quarn {

using common::MessageBuilders;
using common::RyxResult;

RyxResult MetaLeaderInformation::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder128);
    auto info = builder.CreateString(mMetaLeaderInfo);
    builder.Finish(CreateTMetaLeaderInfo(builder, info));
    return TakeFinished(builder);
}

RyxResult MetaLeaderInformation::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_READ_STRING(root, metaLeaderInfo, mMetaLeaderInfo);
    return common::RYX_OK;
}

}  // namespace ryx::quarn
