// Slice merging and exclusion, the gather response in its gather-buffer form,
// and the text forms.
#include <gtest/gtest.h>

#include <cstring>

#include "common/util/result.h"
#include "quarn/message/shuffle/shuffle_gather.h"
#include "support/log_capture.h"

namespace ryx::quarn {
namespace {

using common::MakeRef;
using common::Ref;
using common::RYX_ERR_MESSAGE;
using test::LogCapture;

std::string Bytes(const common::BaseMessage &message)
{
    return std::string(reinterpret_cast<const char *>(message.SerializedData()), message.SerializedDataSize());
}

// Each case sets the slice map and flags on a fresh group, serializes it, checks the items and
// total it computed, then reads the bytes back into a second group.
TEST(SliceGroupTest, SerializeMergesOrExcludesSlices)
{
    // slices maps offset to size; totalSize goes in, while items and sentTotal are what Serialize
    // must leave in mSliceItems and mTotalSize.
    struct Case {
        const char *name;
        std::map<uint32_t, uint32_t> slices;
        bool exclude;
        uint32_t blobSize;
        uint32_t totalSize;
        std::vector<SliceItem> items;
        uint32_t sentTotal;
    };
    // Worked numbers: merge joins {8,10} and {18,5} because 8+10 reaches 18, giving {8,15}; {30,2}
    // stays apart since 23 is short of 30. Exclude takes the gaps of [8,108) instead: [23,30)
    // gives {23,7} and [32,108) gives {32,76}, total 83. In "overlapping", [20,50) passes the end
    // at 48, so nothing is left. In "below header", {0,4} lies under 8 and is dropped, and
    // [30,130) is cut at 48, leaving {8,22}.
    const Case cases[] = {
        {"merge", {{8, 10}, {18, 5}, {30, 2}}, false, 100, 17, {{8, 15}, {30, 2}}, 17},
        {"exclude", {{8, 10}, {18, 5}, {30, 2}}, true, 100, 17, {{23, 7}, {32, 76}}, 83},
        {"full coverage", {{8, 60}, {68, 40}}, true, 100, 100, {}, 0},
        {"nothing wanted", {}, false, 40, 0, {}, 0},
        {"nothing failed", {}, true, 40, 0, {{8, 40}}, 40},
        // Malformed maps: gaps stay inside [8, 8 + blobSize) and add up.
        {"overlapping", {{8, 20}, {10, 5}, {20, 30}}, true, 40, 55, {}, 0},
        {"below header and past end", {{0, 4}, {30, 100}}, true, 40, 104, {{8, 22}}, 22},
        {"overlap leaves tail", {{8, 20}, {12, 4}}, true, 40, 24, {{28, 20}}, 20},
    };
    for (const auto &c : cases) {
        // Names the failing case in any assertion message from this iteration.
        SCOPED_TRACE(c.name);
        auto group = MakeRef<SliceGroup>();
        group->mBmId = "bm";
        group->mOrderSliceItems = c.slices;
        group->mExcludeFailedSlice = c.exclude;
        group->mBlobSize = c.blobSize;
        group->mTotalSize = c.totalSize;
        // Serialize reports success even when it has nothing to build.
        ASSERT_EQ(group->Serialize(), 0u);
        EXPECT_EQ(group->mSliceItems, c.items);
        EXPECT_EQ(group->mTotalSize, c.sentTotal);
        // No items means no buffer at all, so the cases that end here skip the round trip.
        if (c.items.empty()) {
            EXPECT_EQ(group->SerializedData(), nullptr) << "nothing is built";
            continue;
        }
        // Copy the bytes so the reader does not point into the first group's buffer.
        std::string bytes = Bytes(*group);
        auto back = MakeRef<SliceGroup>();
        back->SetInputRawData(bytes.data(), static_cast<uint32_t>(bytes.size()));
        ASSERT_EQ(back->Deserialize(), 0u);
        EXPECT_EQ(back->mSliceItems, c.items);
        EXPECT_EQ(back->mTotalSize, c.sentTotal);
        // A group read from the wire has no slice map: serializing it builds nothing.
        EXPECT_EQ(back->Serialize(), 0u);
        // Serialize recomputes mSliceItems from the empty map, so the items that were read back
        // are cleared as well.
        EXPECT_TRUE(back->mSliceItems.empty());
    }
}

// Blob with id (1, innerId), size innerId*10 and bm id "bm-<innerId>", so each field can be traced
// back to innerId after a round trip.
Ref<ShuffleBlob> Blob(uint64_t innerId)
{
    auto blob = MakeRef<ShuffleBlob>();
    blob->SetId(MakeRef<ShuffleBlobId>(1, innerId));
    blob->SetBlobSize(static_cast<uint32_t>(innerId * 10));
    blob->SetBmId("bm-" + std::to_string(innerId));
    return blob;
}

// One slice {8, innerId} with no exclusion serializes as that same item, so the inner id shows up
// in the id, the item size and the total.
std::string GroupBytes(uint64_t innerId, bool inMemory)
{
    auto group = MakeRef<SliceGroup>();
    group->mBlobInnerId = innerId;
    group->mIsInMemory = inMemory;
    group->mBmId = "bm-" + std::to_string(innerId);
    group->mOrderSliceItems = {{8, static_cast<uint32_t>(innerId)}};
    group->mTotalSize = static_cast<uint32_t>(innerId);
    EXPECT_EQ(group->Serialize(), 0u);
    return Bytes(*group);
}

// The daemon writes [4-byte little-endian length][response] into the
// caller's gather buffer; the client reads the response behind the length.
TEST(ShuffleGatherTest, ResponseTravelsThroughTheGatherBuffer)
{
    // Live blob count before the scope; the check after the scope requires every blob made inside
    // it to have been released.
    const uint64_t start = ShuffleBlob::GLOBAL_COUNT.load();
    {
        auto response = MakeRef<ShuffleGatherResponse>();
        response->mShuffleBlobList = {Blob(1), Blob(2), Blob(3)};
        response->mSliceGroupInMemory = {GroupBytes(11, true), GroupBytes(12, true)};
        response->mSliceGroupInFile = {GroupBytes(13, false)};
        ASSERT_EQ(response->Serialize(), 0u);
        // Four bytes for the length prefix, then the response itself.
        std::vector<char> gatherBuffer(4 + response->SerializedDataSize());
        uint32_t length = response->SerializedDataSize();
        std::memcpy(gatherBuffer.data(), &length, 4);
        std::memcpy(gatherBuffer.data() + 4, response->SerializedData(), length);

        auto back = MakeRef<ShuffleGatherResponse>();
        uint32_t readLength = 0;
        std::memcpy(&readLength, gatherBuffer.data(), 4);
        // The reader starts right after the prefix and takes exactly the length stored in it.
        ASSERT_EQ(back->SetInputRawData(gatherBuffer.data() + 4, readLength), 0u);
        ASSERT_EQ(back->Deserialize(), 0u);
        gatherBuffer.assign(gatherBuffer.size(), 0);  // the response copied what it keeps
        ASSERT_EQ(back->mShuffleBlobList.size(), 3u);
        for (uint64_t i = 0; i < 3; ++i) {
            // Blobs come back in the order they were listed.
            EXPECT_EQ(back->mShuffleBlobList[i]->mId->mInnerId, i + 1);
            EXPECT_EQ(back->mShuffleBlobList[i]->BmId(), "bm-" + std::to_string(i + 1));
        }
        ASSERT_EQ(back->mSliceGroupInMemory.size(), 2u);
        ASSERT_EQ(back->mSliceGroupInFile.size(), 1u);
        // Pairs each serialized group with the inner id it was built from, across both lists.
        std::vector<std::pair<std::string *, uint64_t>> groups = {{&back->mSliceGroupInMemory[0], 11},
                                                                  {&back->mSliceGroupInMemory[1], 12},
                                                                  {&back->mSliceGroupInFile[0], 13}};
        for (auto &[bytes, innerId] : groups) {
            auto group = MakeRef<SliceGroup>();
            ASSERT_EQ(group->SetInputRawData(bytes->data(), static_cast<uint32_t>(bytes->size())), 0u);
            ASSERT_EQ(group->Deserialize(), 0u);
            EXPECT_EQ(group->mBlobInnerId, innerId);
            // Only group 13 was built with inMemory false.
            EXPECT_EQ(group->mIsInMemory, innerId != 13);
            EXPECT_EQ(group->mSliceItems, (std::vector<SliceItem>{{8, static_cast<uint32_t>(innerId)}}));
        }
    }
    EXPECT_EQ(ShuffleBlob::GLOBAL_COUNT.load(), start);
}

// A hand-built response whose blob list holds a ten-byte string that is not a blob; the nested
// parse must fail the whole response.
TEST(ShuffleGatherTest, ResponseWithAShortBlobFails)
{
    flatbuffers::FlatBufferBuilder builder;
    std::vector<std::string> blobs = {"0123456789"};
    std::vector<std::string> none;
    // The two group lists are valid empty string vectors, so only the blob entry is at fault.
    auto blobList = builder.CreateVectorOfStrings(blobs);
    auto inMemory = builder.CreateVectorOfStrings(none);
    auto inFile = builder.CreateVectorOfStrings(none);
    builder.Finish(CreateTGatherResponse(builder, blobList, inMemory, inFile));
    LogCapture capture;
    auto response = MakeRef<ShuffleGatherResponse>();
    response->SetInputRawData(reinterpret_cast<char *>(builder.GetBufferPointer()), builder.GetSize());
    EXPECT_EQ(response->Deserialize(), RYX_ERR_MESSAGE);
    EXPECT_TRUE(capture.HasLineEndingWith("] Failed to verify buffer."));
    EXPECT_TRUE(capture.HasLineEndingWith("] Failed to execute shuffleBlob->Deserialize()"));
    // A failed parse keeps no blobs from the list.
    EXPECT_TRUE(response->mShuffleBlobList.empty());
}

// Serialize stops at the first blob that fails and returns that blob's result code.
TEST(ShuffleGatherTest, ResponseFailsWithTheResultOfABlobThatCannotSerialize)
{
    LogCapture capture;
    auto response = MakeRef<ShuffleGatherResponse>();
    // A blob with no id set cannot serialize.
    response->mShuffleBlobList = {MakeRef<ShuffleBlob>()};  // no id
    EXPECT_EQ(response->Serialize(), RYX_ERR_MESSAGE);
    EXPECT_TRUE(capture.HasLineEndingWith("] Failed to execute blob->Serialize()"));
}

// The expected strings pin the exact text, spacing and punctuation included, so any change to a
// ToString format shows up here.
TEST(ShuffleGatherTest, TextForms)
{
    auto request = MakeRef<ShuffleGatherRequest>();
    request->mAppId = "app1";
    request->mShuffleId = 3;
    request->mIsPartialMapIndex = true;
    request->mPartitionEnd = 4;
    request->mTaskIds = {5, 6};
    // partitionRange prints a start of 0 that was never set, and every list element is followed by
    // ", ".
    EXPECT_EQ(request->ToString(),
              "{ mAppId: app1, mShuffleId: 3, mIsPartialMapIndex1, partitionRange: [ 0, 4], mTaskIds: [ 5, 6, ], "
              "mFailedTaskIds: [ ]}");
    // An empty list prints as "[ ]".
    request->mTaskIds.clear();
    request->mFailedTaskIds = {7};
    EXPECT_EQ(request->ToString(),
              "{ mAppId: app1, mShuffleId: 3, mIsPartialMapIndex1, partitionRange: [ 0, 4], mTaskIds: [ ], "
              "mFailedTaskIds: [ 7, ]}");

    auto gather = MakeRef<ShuffleGather>();
    // A gather with no groups prints an empty string.
    EXPECT_EQ(gather->ToString(), "");
    auto group = MakeRef<SliceGroup>();
    group->mBlobInnerId = 5;
    group->mBmId = "bm";
    group->mBucketId = 9;
    group->mTotalSize = 15;
    group->mBlobSize = 100;
    group->mSliceItems = {{8, 15}};
    group->mOrderSliceItems = {{8, 10}, {18, 5}};
    // The second group is default-built; its text shows mIsInMemory defaulting to 1 and every
    // other field at zero or empty.
    gather->mSliceGroups = {group, MakeRef<SliceGroup>()};
    // Group texts are joined with no separator between them.
    EXPECT_EQ(gather->ToString(),
              "{ mBlobInnerId: 5, mBmId: \"bm\", mIsInMemory: 1, mBucketId: 9, mTotalSize 15, mBlobSize: 100, "
              "mSliceItems: { size: 1, items: [ { offset: 8, size: 15 }, , mOrderSliceItems: { size: 2, slice: "
              "{ offset: 8, size: 10 }, { offset: 18, size: 5 }, ]}}"
              "{ mBlobInnerId: 0, mBmId: \"\", mIsInMemory: 1, mBucketId: 0, mTotalSize 0, mBlobSize: 0, "
              "mSliceItems: { size: 0, items: [ , mOrderSliceItems: { size: 0, slice: ]}}");
}

// Index 1 is the last valid one with two entries; index 2 equals the size, so it returns an empty
// ref and logs the index.
TEST(ShuffleGatherTest, IndexedAccessChecksTheIndex)
{
    auto gather = MakeRef<ShuffleGather>();
    auto group = MakeRef<SliceGroup>();
    gather->mSliceGroups = {group, group};
    EXPECT_EQ(gather->GetSliceGroup(1).Get(), group.Get());
    LogCapture capture;
    EXPECT_FALSE(gather->GetSliceGroup(2));
    EXPECT_TRUE(capture.HasLineEndingWith("] Invalid index out of range 2"));
}

}  // namespace
}  // namespace ryx::quarn
