// Messages far larger than their builder's initial size: the bytes equal
// those of a plain builder of that initial size fed the same fields in the
// same order, they read back whole, and the builder still serves a small
// message correctly afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn/message/shuffle/shuffle_blob.h"
#include "quarn/message/shuffle/shuffle_gather.h"

namespace ryx::quarn {
namespace {

using common::MakeRef;
using common::Ref;

// Copies a message's serialized bytes into a std::string with an explicit length, so embedded zero
// bytes are kept and two whole buffers compare with a single ==.
std::string Bytes(const common::BaseMessage &message)
{
    return std::string(reinterpret_cast<const char *>(message.SerializedData()), message.SerializedDataSize());
}

// Same as Bytes, but for a builder after Finish: GetBufferPointer and GetSize cover only the
// finished region of the builder's memory.
std::string Finished(const flatbuffers::FlatBufferBuilder &builder)
{
    return std::string(reinterpret_cast<const char *>(builder.GetBufferPointer()), builder.GetSize());
}

// Serializes a blob with only its id and bm id set. It uses EXPECT_EQ rather than ASSERT_EQ
// because gtest's fatal assertions only work in functions returning void; a failure is recorded
// and the bytes are still returned.
std::string BlobBytes(uint32_t bagId, uint64_t innerId)
{
    ShuffleBlob blob;
    blob.SetId(MakeRef<ShuffleBlobId>(bagId, innerId));
    blob.SetBmId("bm-" + std::to_string(innerId));
    EXPECT_EQ(blob.Serialize(), 0u);
    return Bytes(blob);
}

// What each message's Serialize builds, written with the generated code alone.
std::string PlainBlobList(const ShuffleBlobListAndTaskInfo &m)
{
    // This is the reference the test compares against: a builder with a 2048-byte initial size and
    // a minimum alignment of 8, fed the fields in the order Serialize is expected to use.
    flatbuffers::FlatBufferBuilder b(2048, nullptr, false, 8);
    // CreateVector needs contiguous uint16_t elements, so the removed node ids are copied in the
    // container's iteration order.
    std::vector<uint16_t> removed(m.mRemovedNodeId.begin(), m.mRemovedNodeId.end());
    // Every child object is created before the table, in this order. The builder writes back to
    // front, so a different order gives different bytes for the same content.
    auto ns = b.CreateString(m.mNs);
    auto keys = b.CreateVectorOfStrings(m.mKeyList);
    auto values = b.CreateVectorOfStrings(m.mValueList);
    auto removedIds = b.CreateVector(removed);
    auto timeCount = b.CreateString(m.mTimeCount);
    b.Finish(
        CreateTShuffleBlobListWithMapTaskInfo(b, m.mFlag, ns, keys, values, m.mStageCompleted, removedIds, timeCount));
    return Finished(b);
}

// The message holds blob objects, not bytes, so the caller passes each blob already serialized
// with BlobBytes.
std::string PlainGatherResponse(const std::vector<std::string> &blobs, const ShuffleGatherResponse &m)
{
    flatbuffers::FlatBufferBuilder b(2048, nullptr, false, 8);
    auto blobList = b.CreateVectorOfStrings(blobs);
    auto inMemory = b.CreateVectorOfStrings(m.mSliceGroupInMemory);
    auto inFile = b.CreateVectorOfStrings(m.mSliceGroupInFile);
    b.Finish(CreateTGatherResponse(b, blobList, inMemory, inFile));
    return Finished(b);
}

std::string PlainSliceGroup(const SliceGroup &m)
{
    flatbuffers::FlatBufferBuilder b(2048, nullptr, false, 8);
    // Each item becomes its own table before the vector of their offsets is made. mSliceItems is
    // read as it stands, so the test calls this only after the message's Serialize.
    std::vector<flatbuffers::Offset<TSliceItem>> items;
    for (const auto &item : m.mSliceItems) {
        items.push_back(CreateTSliceItem(b, item.offset, item.size));
    }
    auto bmId = b.CreateString(m.mBmId);
    auto itemVector = b.CreateVector(items);
    b.Finish(CreateTSliceGroup(b, m.mBlobInnerId, m.mIsInMemory, bmId, m.mBucketId, m.mTotalSize, m.mBlobStateIndex,
                               itemVector));
    return Finished(b);
}

TEST(LargeMessageTest, BlobListOfManyBlobsIsThePlainBytesAndReadsBackWhole)
{
    // A count of 1 gives a small baseline. With 5000, the keys and nested blobs run far past the
    // 2048-byte initial size, so the builder must grow many times over.
    for (uint32_t count : {1u, 5000u}) {
        SCOPED_TRACE(count);
        ShuffleBlobListAndTaskInfo list;
        list.mFlag = 3;
        list.mNs = "Spark_app_1_3_0_0";
        list.mRemovedNodeId = {9, 2, 7};
        list.mTimeCount = "t=12";
        for (uint32_t i = 0; i < count; ++i) {
            // Keys get i % 5 trailing 'x' so their lengths vary, e.g. i = 7 gives "key-7xx", which
            // shifts string padding from one entry to the next.
            list.mKeyList.push_back("key-" + std::to_string(i) + std::string(i % 5, 'x'));
            // Bag ids cycle through 0..6, and each value is a whole serialized blob stored as a
            // string.
            list.mValueList.push_back(BlobBytes(i % 7, i));
        }
        ASSERT_EQ(list.Serialize(), 0u);
        std::string bytes = Bytes(list);
        EXPECT_EQ(bytes, PlainBlobList(list));

        // Reading back runs in order: SetInputRawData, then Deserialize, then
        // DeserializeToShuffleBlobList, and each returns 0 on success.
        ShuffleBlobListAndTaskInfo back;
        ASSERT_EQ(back.SetInputRawData(bytes.data(), static_cast<uint32_t>(bytes.size())), 0u);
        ASSERT_EQ(back.Deserialize(), 0u);
        EXPECT_EQ(back.mKeyList, list.mKeyList);
        std::vector<Ref<ShuffleBlob>> blobs;
        ASSERT_EQ(back.DeserializeToShuffleBlobList(blobs), 0u);
        ASSERT_EQ(blobs.size(), count);
        // Every blob must come back at its own index, with the bag id, inner id and bm id it was
        // built with.
        for (uint32_t i = 0; i < count; ++i) {
            ASSERT_EQ(blobs[i]->GetInnerId(), i);
            ASSERT_EQ(blobs[i]->GetBagId(), i % 7);
            ASSERT_EQ(blobs[i]->BmId(), "bm-" + std::to_string(i));
        }
    }
}

TEST(LargeMessageTest, GatherResponseAndSliceGroupAreThePlainBytes)
{
    ShuffleGatherResponse response;
    std::vector<std::string> blobBytes;
    for (uint32_t i = 0; i < 300; ++i) {
        auto blob = MakeRef<ShuffleBlob>();
        blob->SetId(MakeRef<ShuffleBlobId>(1, i));
        blob->SetBmId("bm-" + std::to_string(i));
        response.mShuffleBlobList.push_back(blob);
        blobBytes.push_back(BlobBytes(1, i));
        // In-memory strings are 40 to 48 bytes of one letter. In-file strings are 0, 1 or 2 zero
        // bytes, so both empty strings and embedded NULs occur.
        response.mSliceGroupInMemory.push_back(std::string(40 + i % 9, static_cast<char>('a' + i % 26)));
        response.mSliceGroupInFile.push_back(std::string(i % 3, '\0'));
    }
    ASSERT_EQ(response.Serialize(), 0u);
    std::string bytes = Bytes(response);
    EXPECT_EQ(bytes, PlainGatherResponse(blobBytes, response));
    ShuffleGatherResponse back;
    ASSERT_EQ(back.SetInputRawData(bytes.data(), static_cast<uint32_t>(bytes.size())), 0u);
    ASSERT_EQ(back.Deserialize(), 0u);
    ASSERT_EQ(back.mShuffleBlobList.size(), 300u);
    // Only the last blob is checked by value, which shows the list was not cut short.
    EXPECT_EQ(back.mShuffleBlobList[299]->GetInnerId(), 299u);
    EXPECT_EQ(back.mSliceGroupInMemory, response.mSliceGroupInMemory);
    EXPECT_EQ(back.mSliceGroupInFile, response.mSliceGroupInFile);

    // Items at offset 0 or of size 0 leave a field out, so the tables use more than one vtable.
    SliceGroup group;
    group.mBlobInnerId = 77;
    group.mBmId = "bm-77";
    group.mBucketId = 5;
    // Keys step by 20 from 0. Every fourth entry from i = 1 (keys 20, 100, 180, ...) gets 0, and
    // the rest get 10.
    for (uint32_t i = 0; i < 4000; ++i) {
        group.mOrderSliceItems[20 * i] = i % 4 == 1 ? 0 : 10;
    }
    ASSERT_EQ(group.Serialize(), 0u);
    EXPECT_EQ(Bytes(group), PlainSliceGroup(group));

    // The same builder then serves a small message as a fresh one would.
    SliceGroup small;
    small.mBmId = "bm-1";
    // A single item at offset 8 of size 100; its bytes must equal those of a fresh 2048-byte
    // reference builder.
    small.mOrderSliceItems = {{8, 100}};
    ASSERT_EQ(small.Serialize(), 0u);
    EXPECT_EQ(Bytes(small), PlainSliceGroup(small));
}

}  // namespace
}  // namespace ryx::quarn
