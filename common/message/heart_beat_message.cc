/*
 * Converts a heartbeat between its five fields and the generated THeartBeatMessage table.
 * Serialize resets a shared builder, writes the three strings, then finishes the table and takes
 * the bytes. Deserialize reads each field back from the received root.
 */
#include "common/message/heart_beat_message.h"

namespace ryx::common {

RyxResult HeartBeatMessage::Serialize()
{
    // The three strings are written before CreateTHeartBeatMessage because the table's fields
    // refer to strings that already sit in the builder.
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder256);
    auto ns = CreateTextString(builder, mNs);
    auto processName = CreateTextString(builder, mProcessName);
    auto content = CreateTextString(builder, mContent);
    builder.Finish(CreateTHeartBeatMessage(builder, ns, mProcessType, processName, content, mFlag));
    return TakeFinished(builder);
}

RyxResult HeartBeatMessage::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_READ_STRING(root, ns, mNs);
    mProcessType = root->processType();
    RYX_MSG_READ_STRING(root, processName, mProcessName);
    RYX_MSG_READ_STRING(root, content, mContent);
    mFlag = root->flag();
    return RYX_OK;
}

}  // namespace ryx::common
