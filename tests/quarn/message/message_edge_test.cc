// Per-class edge cases that the case table does not show: defaults that
// differ from the schema, wide fields read narrow, append versus replace,
// the unnamed string of TShuffleApplication and an empty capacity entry.
#include <gtest/gtest.h>

#include <cstring>

#include "common/util/result.h"
#include "quarn/message/quarn_message.h"
#include "quarn/message/shuffle/shuffle_application.h"
#include "quarn/message/shuffle/shuffle_bag.h"
#include "quarn/message/shuffle/shuffle_local_blob.h"
#include "support/log_capture.h"

namespace ryx::quarn {
namespace {

using common::MakeRef;
using common::RYX_ERR_MESSAGE;
using common::RYX_ERR_NULLPTR;
using test::LogCapture;

// Serializes `from` and deserializes the bytes into `into`.
uint32_t Transfer(common::BaseMessage &from, common::BaseMessage &into, std::string *bytes = nullptr)
{
    // EXPECT rather than ASSERT, so a failed Serialize is still reported while the transfer goes
    // on. The bytes are copied into a local string whose data is handed to `into`. That copy lives
    // until this function returns, which is after Deserialize has run.
    EXPECT_EQ(from.Serialize(), 0u);
    std::string copy(reinterpret_cast<const char *>(from.SerializedData()), from.SerializedDataSize());
    uint32_t ret = into.SetInputRawData(copy.data(), static_cast<uint32_t>(copy.size()));
    // Deserialize runs only when SetInputRawData returned 0; otherwise the SetInputRawData error
    // is returned unchanged.
    ret = ret != 0 ? ret : into.Deserialize();
    if (bytes != nullptr) {
        *bytes = copy;
    }
    return ret;
}

TEST(MessageEdgeTest, CommitRequestIsCompressedUntilReadWithoutTheField)
{
    auto request = MakeRef<LocalBlobCommitRequest>();
    EXPECT_TRUE(request->mCompressed);
    // A round trip of a default request keeps mCompressed true, because the serialized table
    // carries the field.
    auto back = MakeRef<LocalBlobCommitRequest>();
    ASSERT_EQ(Transfer(*request, *back), 0u);
    EXPECT_TRUE(back->mCompressed);

    // Builds the table by hand with only ns and token, so the compressed slot is absent from the
    // buffer.
    flatbuffers::FlatBufferBuilder builder;
    auto ns = builder.CreateString("app1");
    auto token = builder.CreateString("tok");
    TLocalBlobCommitRequestBuilder table(builder);
    table.add_ns(ns);
    table.add_token(token);
    builder.Finish(table.Finish());
    auto withoutField = MakeRef<LocalBlobCommitRequest>();
    withoutField->SetInputRawData(reinterpret_cast<char *>(builder.GetBufferPointer()), builder.GetSize());
    ASSERT_EQ(withoutField->Deserialize(), 0u);
    // With the slot absent, Deserialize leaves mCompressed false, unlike the true that the
    // constructor sets.
    EXPECT_FALSE(withoutField->mCompressed);
    EXPECT_EQ(MakeRef<LocalBlobCommitResponse>()->mTimeCount, "na");
}

TEST(MessageEdgeTest, LocalBlobCountFollowsLiveObjects)
{
    // Counts are taken relative to the starting value, so other LocalBlobs alive in the process do
    // not upset the test.
    const uint64_t start = LocalBlob::GLOBAL_COUNT.load();
    auto first = MakeRef<LocalBlob>();
    auto second = MakeRef<LocalBlob>();
    // Releasing second drops the count by one while first still lives, giving start + 1.
    second.Release();
    EXPECT_EQ(LocalBlob::GLOBAL_COUNT.load(), start + 1);
    first.Release();
    EXPECT_EQ(LocalBlob::GLOBAL_COUNT.load(), start);
}

TEST(MessageEdgeTest, BagIdIsReadAsItsLow32Bits)
{
    flatbuffers::FlatBufferBuilder builder;
    auto name = builder.CreateString("bag");
    auto ns = builder.CreateString("app1");
    // 4294967303 is 2^32 + 7, so its low 32 bits are 7, the value mBagId must end up with.
    builder.Finish(CreateTShuffleBag(builder, 4294967303ull, 0, 0, 0, name, ns));
    auto bag = MakeRef<ShuffleBag>();
    bag->SetInputRawData(reinterpret_cast<char *>(builder.GetBufferPointer()), builder.GetSize());
    ASSERT_EQ(bag->Deserialize(), 0u);
    EXPECT_EQ(bag->mBagId, 7u);
}

TEST(MessageEdgeTest, BagIdEntryBookkeepingStaysOffTheWire)
{
    auto entry = MakeRef<ShuffleBagIdEntry>();
    entry->mNs = "app1";
    entry->mStageId = 5;
    entry->mStageAttempts = {{5, 1}};
    auto back = MakeRef<ShuffleBagIdEntry>();
    // back starts with its own attempts set, to show that Deserialize leaves that set untouched.
    back->mStageAttempts = {{9, 0}};
    ASSERT_EQ(Transfer(*entry, *back), 0u);
    // The stage id is not carried: back shows 999999 rather than the 5 that was sent.
    EXPECT_EQ(back->mStageId, 999999u);
    EXPECT_EQ(back->mStageAttempts, (std::set<std::pair<uint32_t, uint8_t>>{{9, 0}}));
}

TEST(MessageEdgeTest, ListsReplaceOrAppendAsTheirProtocolSays)
{
    auto ids = MakeRef<ShuffleApplicationIdList>();
    ids->mAppIds = {"a", "b", "c"};
    auto idsBack = MakeRef<ShuffleApplicationIdList>();
    idsBack->mAppIds = {"old1", "old2"};
    // Application id lists replace: old1 and old2 are gone after the transfer.
    ASSERT_EQ(Transfer(*ids, *idsBack), 0u);
    EXPECT_EQ(idsBack->mAppIds, (std::vector<std::string>{"a", "b", "c"}));

    auto cleaned = MakeRef<ShuffleBagIdList>();
    auto cleanedBack = MakeRef<ShuffleBagIdList>();
    cleanedBack->mBagNamePrefixToBeCleanedList = {"old"};
    // An empty list sent still replaces, so {"old"} becomes empty.
    ASSERT_EQ(Transfer(*cleaned, *cleanedBack), 0u);
    EXPECT_TRUE(cleanedBack->mBagNamePrefixToBeCleanedList.empty());

    auto hosts = MakeRef<HostMessage>();
    hosts->mHosts = {"h3", "h4", "h5"};
    auto hostsBack = MakeRef<HostMessage>();
    hostsBack->mHosts = {"h1", "h2"};
    // Host lists append: h1 and h2 stay in front, and the three received names follow.
    ASSERT_EQ(Transfer(*hosts, *hostsBack), 0u);
    EXPECT_EQ(hostsBack->mHosts, (std::vector<std::string>{"h1", "h2", "h3", "h4", "h5"}));

    auto caps = MakeRef<ClusterCapacityMessage>();
    caps->mCaps = {MakeRef<CapacityInfo>(std::string("h2"), uint64_t{1}, uint64_t{2})};
    auto capsBack = MakeRef<ClusterCapacityMessage>();
    capsBack->mCaps = {MakeRef<CapacityInfo>(std::string("h1"), uint64_t{3}, uint64_t{4})};
    // Capacity lists append too: the existing h1 entry keeps index 0 and the received h2 lands at
    // index 1.
    ASSERT_EQ(Transfer(*caps, *capsBack), 0u);
    ASSERT_EQ(capsBack->mCaps.size(), 2u);
    EXPECT_EQ(capsBack->mCaps[1]->mHost, "h2");
}

TEST(MessageEdgeTest, TextFieldsAreCutAtTheirFirstNul)
{
    auto hosts = MakeRef<HostMessage>();
    // A 7-byte namespace with a NUL after "ns"; only "ns" survives the transfer.
    hosts->mNs = std::string("ns\0tail", 7);
    hosts->mHosts = {std::string("h\0x", 3)};
    auto hostsBack = MakeRef<HostMessage>();
    ASSERT_EQ(Transfer(*hosts, *hostsBack), 0u);
    EXPECT_EQ(hostsBack->mNs, "ns");
    // Host list entries are not cut: all 3 bytes, NUL included, come back.
    EXPECT_EQ(hostsBack->mHosts[0], std::string("h\0x", 3));

    auto caps = MakeRef<ClusterCapacityMessage>();
    caps->mNs = std::string("app\0x", 5);
    caps->mCaps = {MakeRef<CapacityInfo>(std::string("h1\0x", 4), uint64_t{1}, uint64_t{2})};
    auto capsBack = MakeRef<ClusterCapacityMessage>();
    ASSERT_EQ(Transfer(*caps, *capsBack), 0u);
    // Both the namespace and each capacity entry's host are cut at the first NUL ("app", "h1").
    EXPECT_EQ(capsBack->mNs, "app");
    EXPECT_EQ(capsBack->mCaps[0]->mHost, "h1");
}

TEST(MessageEdgeTest, ApplicationsUnnamedStringIsVerifiedButNotRead)
{
    flatbuffers::FlatBufferBuilder builder;
    auto appId = builder.CreateString("app1");
    auto extra = builder.CreateString("EXTRA");
    // The second string fills the table's unnamed slot, which Deserialize checks but does not
    // store.
    builder.Finish(CreateTShuffleApplication(builder, appId, extra));
    std::string bytes(reinterpret_cast<const char *>(builder.GetBufferPointer()), builder.GetSize());

    auto application = MakeRef<ShuffleApplication>();
    application->SetInputRawData(bytes.data(), static_cast<uint32_t>(bytes.size()));
    ASSERT_EQ(application->Deserialize(), 0u);
    EXPECT_EQ(application->mAppId, "app1");

    // Without its terminating zero the string runs to the buffer's end.
    size_t at = bytes.find("EXTRA");
    ASSERT_NE(at, std::string::npos);
    // Overwrites everything from just past the five letters to the buffer's end, terminating zero
    // included, so the string has no terminator inside the buffer.
    std::memset(&bytes[at + 5], 'x', bytes.size() - at - 5);
    // The capture must exist before Deserialize runs so that it records the "(instance)" log line.
    LogCapture capture;
    auto refused = MakeRef<ShuffleApplication>();
    refused->SetInputRawData(bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_EQ(refused->Deserialize(), RYX_ERR_MESSAGE);
    EXPECT_TRUE(capture.HasLineEndingWith("] Unexpected nullptr value (instance)"));
}

TEST(MessageEdgeTest, CapacityMessageWithAnEmptyEntryIsNotSerialized)
{
    auto caps = MakeRef<ClusterCapacityMessage>();
    // The second entry is an empty Ref. Serialize then fails with RYX_ERR_NULLPTR, logs "cap" and
    // leaves SerializedData null, even though the first entry is valid.
    caps->mCaps = {MakeRef<CapacityInfo>(std::string("h1"), uint64_t{1}, uint64_t{2}), common::Ref<CapacityInfo>()};
    LogCapture capture;
    EXPECT_EQ(caps->Serialize(), RYX_ERR_NULLPTR);
    EXPECT_TRUE(capture.HasLineEndingWith("] Unexpected nullptr value cap"));
    EXPECT_EQ(caps->SerializedData(), nullptr);
}

}  // namespace
}  // namespace ryx::quarn
