/*
 * Converts the cluster report messages and the opcode 101 pair to and from FlatBuffers tables.
 * Serialize resets a builder, creates every string and vector before the table that holds them and
 * hands the finished bytes to TakeFinished. Deserialize copies the root's fields into the members.
 * ClusterCapacityMessage nests one CapacityInfo table per entry inside its root.
 */
#include "quarn/message/quarn_message.h"

namespace ryx::quarn {

using common::CreateTextString;
using common::MessageBuilders;
using common::RYX_OK;
using common::RyxResult;

RyxResult HostMessage::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder256);
    auto ns = CreateTextString(builder, mNs);
    auto hosts = common::CreateStrings(builder, mHosts);
    builder.Finish(CreateTHostMessage(builder, ns, hosts));
    return TakeFinished(builder);
}

RyxResult HostMessage::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_READ_STRING(root, ns, mNs);
    // Passes false where the broadcast and application-id readers pass true; this list is appended
    // to rather than replaced.
    RYX_MSG_READ_VECTOR(root, hosts, mHosts, false);
    return RYX_OK;
}

RyxResult CapacityInfo::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder128);
    auto host = CreateTextString(builder, mHost);
    builder.Finish(CreateTCapacityInfo(builder, host, mUsed, mTotal));
    return TakeFinished(builder);
}

RyxResult CapacityInfo::Deserialize()
{
    RYX_MSG_ROOT(instance);
    // A capacity table must carry a host; it is checked before it is copied into mHost.
    RYX_MSG_REQUIRE(instance->host(), "(instance->host())");
    common::CopyString(instance->host(), mHost);
    mUsed = instance->used();
    mTotal = instance->total();
    return RYX_OK;
}

RyxResult ClusterCapacityMessage::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder256);
    // Entry tables are built one after another in the loop and only their offsets are kept; the
    // vector of offsets can be made only once every entry table is closed.
    std::vector<flatbuffers::Offset<TCapacityInfo>> caps;
    caps.reserve(mCaps.size());
    for (const auto &cap : mCaps) {
        // A null entry aborts the whole message; entries already written stay in the unfinished
        // builder.
        if (!cap) {
            RYX_LOG_ERROR(
                "Unexpected nullptr value "
                "cap");
            return common::RYX_ERR_NULLPTR;
        }
        auto host = CreateTextString(builder, cap->mHost);
        caps.push_back(CreateTCapacityInfo(builder, host, cap->mUsed, cap->mTotal));
    }
    auto ns = CreateTextString(builder, mNs);
    auto capVector = builder.CreateVector(caps);
    builder.Finish(CreateTClusterCapacityMessage(builder, ns, capVector));
    return TakeFinished(builder);
}

RyxResult ClusterCapacityMessage::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_READ_STRING(root, ns, mNs);
    const auto *caps = root->caps();
    RYX_MSG_REQUIRE(caps, "(caps)");
    // Reserves room for the entries already held plus the incoming ones, since decoded entries are
    // appended after what mCaps holds.
    mCaps.reserve(mCaps.size() + caps->size());
    for (const auto *iter : *caps) {
        RYX_MSG_REQUIRE(iter, "(iter)");
        RYX_MSG_REQUIRE(iter->host(), "(iter->host())");
        // Each entry is copied into a new CapacityInfo, so the list does not point into the
        // received buffer.
        auto info = common::MakeRef<CapacityInfo>(iter->host()->str(), iter->used(), iter->total());
        RYX_MSG_REQUIRE(info.Get(), "(info)");
        mCaps.push_back(std::move(info));
    }
    return RYX_OK;
}

RyxResult UsingTimeRequest::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder128);
    builder.Finish(CreateTUsingTimeRequest(builder, mValue));
    return TakeFinished(builder);
}

RyxResult UsingTimeRequest::Deserialize()
{
    RYX_MSG_ROOT(root);
    mValue = root->value();
    return RYX_OK;
}

RyxResult TimeStamp::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder128);
    auto handle = builder.CreateString(mHandleTimeStamp);
    auto kv = builder.CreateString(mKvTimeStamp);
    auto engine = builder.CreateString(mEngineTimeStamp);
    builder.Finish(CreateTTimeStampRequest(builder, handle, kv, engine));
    return TakeFinished(builder);
}

RyxResult TimeStamp::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_READ_STRING(root, handleTimeStamp, mHandleTimeStamp);
    RYX_MSG_READ_STRING(root, kvTimeStamp, mKvTimeStamp);
    RYX_MSG_READ_STRING(root, engineTimeStamp, mEngineTimeStamp);
    return RYX_OK;
}

}  // namespace ryx::quarn
