// Broadcast messages beyond the case table: member defaults that differ from
// the schema's, fields read before a later one fails, replaced lists and
// buffers that fail verification.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "quarn/message/broadcast/broadcast_block.h"
#include "quarn/message/broadcast/broadcast_var.h"
#include "support/log_capture.h"

namespace ryx::quarn {
namespace {

using common::RYX_ERR_MESSAGE;
using common::RYX_OK;

// Serializes the message and returns its bytes; a failed Serialize is reported but does not stop
// the test.
std::string Bytes(common::BaseMessage &message)
{
    EXPECT_EQ(message.Serialize(), RYX_OK);
    return std::string(reinterpret_cast<const char *>(message.SerializedData()), message.SerializedDataSize());
}

// Loads the bytes into the target and deserializes, returning the first code that is not RYX_OK;
// bytes is taken by value so the buffer outlives both calls.
uint32_t Read(std::string bytes, common::BaseMessage &into)
{
    uint32_t ret = into.SetInputRawData(bytes.data(), static_cast<uint32_t>(bytes.size()), true);
    return ret != RYX_OK ? ret : into.Deserialize();
}

TEST(BroadcastMessageTest, NodeIdAndFlagsDefaultAwayFromTheSchema)
{
    // unset never sets a node id, and back held 5 before reading, yet it comes back as
    // BROADCAST_NO_NODE: an absent field gets the member's own default, not the old value.
    BroadcastBlockInfo unset;
    unset.mAppId = "app1";
    BroadcastBlockInfo back;
    back.mNodeId = 5;
    ASSERT_EQ(Read(Bytes(unset), back), RYX_OK);
    EXPECT_EQ(back.mNodeId, BROADCAST_NO_NODE);

    // An explicit 0 must come back as 0, kept apart from BROADCAST_NO_NODE.
    BroadcastBlockInfo zero;
    zero.mNodeId = 0;
    std::string bytes = Bytes(zero);
    BroadcastBlockInfo fresh;
    ASSERT_EQ(Read(bytes, fresh), RYX_OK);
    EXPECT_EQ(fresh.mNodeId, 0u);

    // A fresh BroadcastVar has mFlag true, so reading a serialized false must overwrite it.
    BroadcastVar off;
    off.mFlag = false;
    BroadcastVar var;
    EXPECT_TRUE(var.mFlag);
    ASSERT_EQ(Read(Bytes(off), var), RYX_OK);
    EXPECT_FALSE(var.mFlag);
}

TEST(BroadcastMessageTest, FieldsBeforeAFailingOneKeepTheirNewValues)
{
    test::LogCapture log;
    // A BlockBmInfo table without bmIds: registerCopy is read first, as false.
    flatbuffers::FlatBufferBuilder builder;
    // Only varToClean is written, so registerCopy reads as false and the missing bmIds fails the
    // read, leaving mBmIds at {"old"}.
    auto clean = builder.CreateVector(std::vector<flatbuffers::Offset<flatbuffers::String>>{});
    TBlockBmInfoBuilder table(builder);
    table.add_varToClean(clean);
    builder.Finish(table.Finish());
    std::string bytes(reinterpret_cast<const char *>(builder.GetBufferPointer()), builder.GetSize());
    BlockBmInfo info;
    info.mBmIds = {"old"};
    EXPECT_EQ(Read(bytes, info), RYX_ERR_MESSAGE);
    EXPECT_FALSE(info.mRegisterCopy);
    EXPECT_EQ(info.mBmIds, std::vector<std::string>{"old"});
    EXPECT_TRUE(log.HasLineEndingWith("Unexpected nullptr value (bmIds)"));

    // Without sizes: everything before it is already read.
    flatbuffers::FlatBufferBuilder second;
    auto appId = second.CreateString("app9");
    auto bmIds = second.CreateVector(std::vector<flatbuffers::Offset<flatbuffers::String>>{second.CreateString("b")});
    // The table has every field up to nodeId but no sizes, so appId, nodeId and bmIds take the new
    // values while mSizes keeps {1, 2}.
    TBroadcastBlockInfoBuilder blockTable(second);
    blockTable.add_appId(appId);
    blockTable.add_broadcastId(3);
    blockTable.add_bmIds(bmIds);
    blockTable.add_nodeId(12);
    second.Finish(blockTable.Finish());
    BroadcastBlockInfo block;
    block.mSizes = {1, 2};
    EXPECT_EQ(Read(std::string(reinterpret_cast<const char *>(second.GetBufferPointer()), second.GetSize()), block),
              RYX_ERR_MESSAGE);
    EXPECT_EQ(block.mAppId, "app9");
    EXPECT_EQ(block.mNodeId, 12u);
    EXPECT_EQ(block.mBmIds, std::vector<std::string>{"b"});
    EXPECT_EQ(block.mSizes, (std::vector<uint64_t>{1, 2}));
    EXPECT_TRUE(log.HasLineEndingWith("Unexpected nullptr value (sizes)"));
}

TEST(BroadcastMessageTest, ListsAreReplaced)
{
    // Reading replaces lists instead of merging: three keeps one id, and its varToClean is emptied
    // because one's is empty.
    BlockBmInfo one;
    one.mBmIds = {"x"};
    BlockBmInfo three;
    three.mBmIds = {"a", "b", "c"};
    three.mVarToClean = {"v"};
    ASSERT_EQ(Read(Bytes(one), three), RYX_OK);
    EXPECT_EQ(three.mBmIds, std::vector<std::string>{"x"});
    EXPECT_TRUE(three.mVarToClean.empty());
}

TEST(BroadcastMessageTest, BrokenBuffersFailAsTheInstance)
{
    test::LogCapture log;
    BroadcastBlockInfo info;
    info.mAppId = "app1";
    info.mBmIds = {"bm-1"};
    info.mSizes = {7};
    std::string bytes = Bytes(info);
    // Half of a valid buffer, and a single 0x04 byte, must both fail verification.
    const std::string broken[] = {bytes.substr(0, bytes.size() / 2), std::string(1, '\x04')};
    for (const auto &input : broken) {
        BroadcastBlockInfo into;
        EXPECT_EQ(Read(input, into), RYX_ERR_MESSAGE);
    }
    // A root offset that points one byte off its table's alignment.
    std::string offAligned = bytes;
    // The first four bytes are the root offset; adding 1 misaligns the root table, so verification
    // fails and logs the "instance" line.
    uint32_t root = 0;
    std::memcpy(&root, offAligned.data(), sizeof(root));
    root += 1;
    std::memcpy(offAligned.data(), &root, sizeof(root));
    BroadcastBlockInfo into;
    EXPECT_EQ(Read(offAligned, into), RYX_ERR_MESSAGE);
    EXPECT_TRUE(log.HasLineEndingWith("Unexpected nullptr value (instance)"));
}

}  // namespace
}  // namespace ryx::quarn
