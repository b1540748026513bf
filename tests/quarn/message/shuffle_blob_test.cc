// The 96-byte blob record, blob batches, the state-index walk and the
// daemon's blob records.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "common/util/result.h"
#include "quarn/message/shuffle/shuffle_application.h"
#include "quarn/message/shuffle/shuffle_blob.h"
#include "support/log_capture.h"

namespace ryx::quarn {
namespace {

using common::MakeRef;
using common::Ref;
using common::RYX_ERR_MESSAGE;
using test::LogCapture;

// Root offset 8, four zero bytes, then the record: inner id 0x1122334455667788,
// bag id 0x00030012, totalSize 2097152, blobSize 1000, state index 37, node 5,
// flags 0x81 and a 60-character big-memory id.
const char *const kGoldenHex =
    "08000000000000008877665544332211"
    "1200030000002000e803000025000000"
    "05008130313233343536373839303132"
    "33343536373839303132333435363738"
    "39303132333435363738393031323334"
    "35363738393031323334353637383900"
    "0000000000000000";
// 60 characters; a big-memory id of up to 63 characters serializes, and one of 64 is refused
// below.
const std::string kBmId60 = "012345678901234567890123456789012345678901234567890123456789";

// Turns each pair of hex digits into one byte; a trailing odd digit is ignored, and std::stoi
// throws on a non-hex pair.
std::string Unhex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Sets every field to the values in kGoldenHex, so serializing the default result must give those
// bytes exactly; bmId can be replaced for the length cases.
Ref<ShuffleBlob> ExampleBlob(const std::string &bmId = kBmId60)
{
    auto blob = MakeRef<ShuffleBlob>();
    blob->SetId(MakeRef<ShuffleBlobId>(0x00030012u, 0x1122334455667788ull));
    blob->SetTotalSize(2097152);
    blob->SetBlobSize(1000);
    blob->SetBlobStateIndex(37);
    blob->SetNodeId(5);
    blob->SetFlags(0x81);
    blob->SetBmId(bmId);
    return blob;
}

std::string Bytes(const common::BaseMessage &message)
{
    return std::string(reinterpret_cast<const char *>(message.SerializedData()), message.SerializedDataSize());
}

// const_cast only because SetInputRawData takes a non-const pointer. Its error is returned as is;
// otherwise the result is Deserialize's.
uint32_t DeserializeBlob(ShuffleBlob &blob, const char *data, size_t size)
{
    uint32_t ret = blob.SetInputRawData(const_cast<char *>(data), static_cast<uint32_t>(size));
    return ret != 0 ? ret : blob.Deserialize();
}

TEST(ShuffleBlobTest, ExampleMatchesGoldenBytesAndRoundTrips)
{
    // The count is read before the scope and after it; equal values show that every ShuffleBlob
    // made inside was released.
    const uint64_t start = ShuffleBlob::GLOBAL_COUNT.load();
    {
        auto blob = ExampleBlob();
        ASSERT_EQ(blob->Serialize(), 0u);
        const std::string golden = Unhex(kGoldenHex);
        ASSERT_EQ(Bytes(*blob), golden);

        auto back = MakeRef<ShuffleBlob>();
        ASSERT_EQ(DeserializeBlob(*back, golden.data(), golden.size()), 0u);
        EXPECT_EQ(back->mId->mBagId, 0x00030012u);
        EXPECT_EQ(back->mId->mInnerId, 0x1122334455667788ull);
        EXPECT_EQ(back->GetTotalSize(), 2097152u);
        EXPECT_EQ(back->GetBlobSize(), 1000u);
        EXPECT_EQ(back->GetBlobStateIndex(), 37u);
        EXPECT_EQ(back->GetNodeId(), 5u);
        EXPECT_EQ(back->GetFlags(), 0x81u);
        EXPECT_EQ(back->GetStateEnum(), ShuffleBlob::MEM_AND_FILE);  // 0x81: full, state 1
        EXPECT_FALSE(back->MemoryOnly());
        EXPECT_TRUE(back->OccupiedMemory());
        EXPECT_EQ(back->BmId(), kBmId60);
        // Serializing the read-back blob must give the same bytes again.
        ASSERT_EQ(back->Serialize(), 0u);
        EXPECT_EQ(Bytes(*back), golden);
    }
    EXPECT_EQ(ShuffleBlob::GLOBAL_COUNT.load(), start);
}

// Blobs inside a valueList or a gather response are only 4-byte aligned.
TEST(ShuffleBlobTest, GoldenBytesAtAddressFourModEightDeserialize)
{
    const std::string golden = Unhex(kGoldenHex);
    // The golden input is 104 bytes: six rows of 16 and one of 8. Storage of 112 bytes at an
    // 8-aligned base leaves room to start at +4, an address that is 4 mod 8.
    alignas(8) char storage[8 + 104];
    std::memcpy(storage + 4, golden.data(), golden.size());
    auto blob = MakeRef<ShuffleBlob>();
    ASSERT_EQ(DeserializeBlob(*blob, storage + 4, golden.size()), 0u);
    EXPECT_EQ(blob->GetInnerId(), 0x1122334455667788ull);
    EXPECT_EQ(blob->BmId(), kBmId60);
}

// Three cases: a 63-character id serializes to SERIALIZED_SIZE bytes, a 64-character id is refused
// by the memcpy_s copy, and a blob with its id released is refused before any copy.
TEST(ShuffleBlobTest, SerializeRefusesMissingIdAndOverlongBigMemoryId)
{
    struct Case {
        bool withId;
        size_t bmIdLength;
        uint32_t result;
        const char *log;
    };
    const Case cases[] = {
        {true, 63, 0, nullptr},
        {true, 64, RYX_ERR_MESSAGE, "] memcpy_s in ShuffleBlob serialize failed."},
        {false, 10, RYX_ERR_MESSAGE, "] try to serialize shuffle blob, but its id is nullptr"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bmIdLength);
        LogCapture capture;
        auto blob = ExampleBlob(std::string(c.bmIdLength, 'b'));
        if (!c.withId) {
            blob->mId.Release();
        }
        EXPECT_EQ(blob->Serialize(), c.result);
        if (c.log != nullptr) {
            EXPECT_TRUE(capture.HasLineEndingWith(c.log));
        } else {
            EXPECT_EQ(blob->SerializedDataSize(), ShuffleBlob::SERIALIZED_SIZE);
        }
    }
}

// A peer's root offset must leave the whole record inside the input.
TEST(ShuffleBlobTest, DeserializeRefusesShortInputAndOutOfRangeRoot)
{
    const std::string golden = Unhex(kGoldenHex);
    struct Case {
        size_t size;
        uint32_t rootOffset;
    };
    // The record is 96 bytes after the root offset. Case 95 bytes with root 8 is short. 104 bytes
    // with root 16 needs 112. 0xFFFFFFF0 lies past any input. 96 bytes with root 4 needs 100. All
    // must fail verification.
    const Case cases[] = {{95, 8}, {104, 16}, {104, 0xFFFFFFF0u}, {96, 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rootOffset);
        std::unique_ptr<char[]> input(new char[c.size]);  // exact size, so ASan sees over-reads
        std::memcpy(input.get(), golden.data(), c.size);
        // Only the root offset word is replaced; the rest of the golden bytes stay.
        std::memcpy(input.get(), &c.rootOffset, 4);
        LogCapture capture;
        auto blob = MakeRef<ShuffleBlob>();
        EXPECT_EQ(DeserializeBlob(*blob, input.get(), c.size), RYX_ERR_MESSAGE);
        EXPECT_TRUE(capture.HasLineEndingWith("] Failed to verify buffer."));
    }
    // A blob given no input at all is refused with a null mInputRawData.
    LogCapture capture;
    auto blob = MakeRef<ShuffleBlob>();
    EXPECT_EQ(blob->Deserialize(), RYX_ERR_MESSAGE);
    EXPECT_TRUE(capture.HasLineEndingWith("] Unexpected nullptr value (mInputRawData)"));
}

// The three keys k1 to k3 carry serialized blobs as values, with inner ids 101 to 103.
// DeserializeToShuffleBlobList appends them after the two entries already present, one of them
// NULL_SHUFFLE_BLOB. That gives 5 entries, with the new blobs at indexes 2 to 4, and an empty info
// adds nothing.
TEST(ShuffleBlobTest, BlobListAppendsBlobsAfterExistingOnes)
{
    const uint64_t start = ShuffleBlob::GLOBAL_COUNT.load();
    {
        auto info = MakeRef<ShuffleBlobListAndTaskInfo>();
        // A fresh info starts with mStageCompleted set.
        EXPECT_TRUE(info->mStageCompleted);
        for (uint32_t i = 1; i <= 3; ++i) {
            auto blob = ExampleBlob();
            blob->SetId(MakeRef<ShuffleBlobId>(i, 100 + i));
            ASSERT_EQ(blob->Serialize(), 0u);
            info->mKeyList.push_back("k" + std::to_string(i));
            info->mValueList.push_back(Bytes(*blob));
        }
        ASSERT_EQ(info->Serialize(), 0u);
        std::string bytes = Bytes(*info);
        auto back = MakeRef<ShuffleBlobListAndTaskInfo>();
        ASSERT_EQ(back->SetInputRawData(bytes.data(), static_cast<uint32_t>(bytes.size())), 0u);
        ASSERT_EQ(back->Deserialize(), 0u);

        auto list = MakeRef<ShuffleBlobList>();
        list->mShuffleBlobs.push_back(ShuffleBlob::NULL_SHUFFLE_BLOB);
        list->mShuffleBlobs.push_back(ExampleBlob());
        ASSERT_EQ(back->DeserializeToShuffleBlobList(list->mShuffleBlobs), 0u);
        ASSERT_EQ(list->mShuffleBlobs.size(), 5u);
        for (uint32_t i = 1; i <= 3; ++i) {
            EXPECT_EQ(list->mShuffleBlobs[1 + i]->mId->mInnerId, 100u + i);
        }
        auto empty = MakeRef<ShuffleBlobListAndTaskInfo>();
        EXPECT_EQ(empty->DeserializeToShuffleBlobList(list->mShuffleBlobs), 0u);
        EXPECT_EQ(list->mShuffleBlobs.size(), 5u);
    }
    EXPECT_EQ(ShuffleBlob::GLOBAL_COUNT.load(), start);
}

// Serialize accepts both batches; only Deserialize checks them. The first has a full 104-byte
// value but an empty key. The second has the key "k" but a 95-byte value, shorter than the 96-byte
// record.
TEST(ShuffleBlobTest, BatchRefusesEmptyKeysAndShortValues)
{
    struct Case {
        std::string key;
        size_t valueSize;
        const char *log;
    };
    const Case cases[] = {{"", 104, "] Unexpected key for ShuffleBlobListAndTaskInfo"},
                          {"k", 95, "] Unexpected value for ShuffleBlobListAndTaskInfo"}};
    for (const auto &c : cases) {
        auto info = MakeRef<ShuffleBlobListAndTaskInfo>();
        info->mKeyList = {c.key};
        info->mValueList = {std::string(c.valueSize, 'v')};
        ASSERT_EQ(info->Serialize(), 0u);
        std::string bytes = Bytes(*info);
        LogCapture capture;
        auto back = MakeRef<ShuffleBlobListAndTaskInfo>();
        // The result is not checked here; the test rests on Deserialize's code and log line.
        back->SetInputRawData(bytes.data(), static_cast<uint32_t>(bytes.size()));
        EXPECT_EQ(back->Deserialize(), RYX_ERR_MESSAGE);
        EXPECT_TRUE(capture.HasLineEndingWith(c.log));
    }
}

// Empty ids are skipped with a warning; the others keep their order.
TEST(ShuffleBlobTest, IdListsSkipEmptyIds)
{
    // Both message types serialize the same three ids, the middle one empty. Each must warn while
    // serializing, then read back ids 7 and 9 in that order.
    auto idList = MakeRef<ShuffleBlobIdList>();
    auto deleteRequest = MakeRef<BlobBatchDeleteRequest>();
    std::vector<Ref<ShuffleBlobId>> ids = {MakeRef<ShuffleBlobId>(1, 7), Ref<ShuffleBlobId>(),
                                           MakeRef<ShuffleBlobId>(1, 9)};
    idList->mBlobIdList = ids;
    deleteRequest->mBlobIdList = ids;
    struct Case {
        common::BaseMessage *message;
        std::vector<Ref<ShuffleBlobId>> *readBack;
        const char *warning;
    };
    auto idListBack = MakeRef<ShuffleBlobIdList>();
    auto deleteBack = MakeRef<BlobBatchDeleteRequest>();
    const Case cases[] = {
        {idList.Get(), &idListBack->mBlobIdList, "] nullPtr in shuffle blobId list"},
        {deleteRequest.Get(), &deleteBack->mBlobIdList, "] BlobBatchDeleteRequest contains null blob id"},
    };
    // Listed in the same order as cases, so backs[i] is the receiver for cases[i].
    common::BaseMessage *backs[] = {idListBack.Get(), deleteBack.Get()};
    for (size_t i = 0; i < 2; ++i) {
        LogCapture capture;
        ASSERT_EQ(cases[i].message->Serialize(), 0u);
        EXPECT_TRUE(capture.HasLineEndingWith(cases[i].warning));
        std::string bytes = Bytes(*cases[i].message);
        backs[i]->SetInputRawData(bytes.data(), static_cast<uint32_t>(bytes.size()));
        ASSERT_EQ(backs[i]->Deserialize(), 0u);
        ASSERT_EQ(cases[i].readBack->size(), 2u);
        EXPECT_EQ((*cases[i].readBack)[0]->mInnerId, 7u);
        EXPECT_EQ((*cases[i].readBack)[1]->mInnerId, 9u);
    }
}

// A default BlobRequest has no id, and Serialize refuses it.
TEST(ShuffleBlobTest, BlobRequestNeedsAnId)
{
    LogCapture capture;
    auto request = MakeRef<BlobRequest>();
    EXPECT_EQ(request->Serialize(), RYX_ERR_MESSAGE);
    EXPECT_TRUE(capture.HasLineEndingWith("] blob id is nullptr."));
}

// Each index is (position << 5) | group. Group 3 from 24999998 with count 4 gives positions
// 24999998 and 24999999, then moves to group 4 at positions 0 and 1. WalkIndexes reduces the group
// mod 16: 17 gives 1, 255 gives 15, and the step after group 15's position 24999999 wraps to group
// 0, position 0.
TEST(ShuffleBlobStateIndexTest, WalkCrossesIntoTheNextGroup)
{
    auto list = MakeRef<ShuffleBlobStateIndexList>();
    list->mBlobIndexGroup = 3;
    list->mBlobIndexStart = 24999998;
    list->mBlobIndexCount = 4;
    EXPECT_EQ(list->AssignedIndexes(),
              (std::vector<uint32_t>{(24999998u << 5) | 3, (24999999u << 5) | 3, (0u << 5) | 4, (1u << 5) | 4}));
    EXPECT_EQ(ShuffleBlobStateIndexList::WalkIndexes(17, 6, 1), std::vector<uint32_t>{(6u << 5) | 1});
    EXPECT_EQ(ShuffleBlobStateIndexList::WalkIndexes(255, 24999999, 2),
              (std::vector<uint32_t>{(24999999u << 5) | 15, 0u}));
}

// A reply whose count no request could have asked for is refused before
// anything walks it (a count of 2^32 - 1 used to reserve 16 GiB).
TEST(ShuffleBlobStateIndexTest, CountBeyondAnyRequestIsRefused)
{
    const uint32_t max = ShuffleBlobStateIndexList::MAX_BLOB_INDEX_COUNT;
    struct {
        uint32_t count;
        uint32_t result;
    } cases[] = {{0xFFFFFFFFu, RYX_ERR_MESSAGE}, {max + 1, RYX_ERR_MESSAGE}, {max, 0}, {3, 0}};
    // Serialize accepts any count; Deserialize refuses max + 1 and 2^32 − 1 and logs both numbers,
    // while max and 3 are accepted with no such line.
    for (const auto &c : cases) {
        auto sent = MakeRef<ShuffleBlobStateIndexList>();
        sent->mBlobIndexGroup = 2;
        sent->mBlobIndexStart = 9;
        sent->mBlobIndexCount = c.count;
        ASSERT_EQ(sent->Serialize(), 0u);
        std::string bytes = Bytes(*sent);
        LogCapture capture;
        auto got = MakeRef<ShuffleBlobStateIndexList>();
        got->SetInputRawData(bytes.data(), static_cast<uint32_t>(bytes.size()));
        EXPECT_EQ(got->Deserialize(), c.result) << c.count;
        EXPECT_EQ(capture.HasLineEndingWith("] Failed to verify buffer. blobIndexCount " + std::to_string(c.count) +
                                            " exceeds " + std::to_string(max)),
                  c.result != 0)
            << c.count;
        // Walked only for a small count; at max the walk would build a vector of 22369621 entries.
        if (c.result == 0 && c.count < 100) {
            EXPECT_EQ(got->AssignedIndexes().size(), c.count);
        }
    }
    EXPECT_EQ(max, 22369621u);
}

// These lists replace what they hold; HostMessage and ClusterCapacityMessage
// add to it.
TEST(ShuffleBlobStateIndexTest, CompareAndSetListsReplaceTheirContents)
{
    auto cas = MakeRef<ShuffleBlobStateIndexCASList>();
    cas->mNs = "app1";
    cas->mBlobIndex = {1, 2};
    auto result = MakeRef<ShuffleBlobStateIndexCASResultList>();
    result->mBlobStates = {1};
    auto request = MakeRef<BlobListCasRequest>();
    request->mBagName = "bag";
    request->mBlobIndexes = {4};
    // Each message reads its own bytes back into itself. Because these lists replace their
    // contents, {1, 2} stays {1, 2} instead of growing to {1, 2, 1, 2}.
    common::BaseMessage *messages[] = {cas.Get(), result.Get(), request.Get()};
    for (auto *message : messages) {
        ASSERT_EQ(message->Serialize(), 0u);
        std::string bytes = Bytes(*message);
        message->SetInputRawData(bytes.data(), static_cast<uint32_t>(bytes.size()));
        ASSERT_EQ(message->Deserialize(), 0u);
    }
    EXPECT_EQ(cas->mBlobIndex, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(result->mBlobStates, std::vector<uint8_t>{1});
    EXPECT_EQ(request->mBlobIndexes, std::vector<uint32_t>{4});
}

// Eight threads add 1000 blobs each; blob i of a thread goes to partition i % 16, so index 2017 is
// thread 2's blob 17, in partition 1. Each partition must hold each thread's blobs in increasing
// order, and all 8000 must be recorded.
TEST(ShuffleRecordTest, ConcurrentRecordingKeepsEachThreadsOrder)
{
    constexpr int kThreads = 8;
    constexpr int kBlobsPerThread = 1000;
    constexpr uint32_t kPartitions = 16;
    std::vector<Ref<ShuffleBlob>> blobs;
    for (int i = 0; i < kThreads * kBlobsPerThread; ++i) {
        auto blob = MakeRef<ShuffleBlob>();
        blob->SetId(MakeRef<ShuffleBlobId>(1, static_cast<uint64_t>(i)));
        blobs.push_back(blob);
    }
    auto info = MakeRef<ShuffleInfo>(3);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kBlobsPerThread; ++i) {
                auto &blob = blobs[t * kBlobsPerThread + i];
                info->AddNewShuffleBlob(static_cast<uint32_t>(i) % kPartitions, blob);
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    ASSERT_EQ(info->mPartitions.size(), kPartitions);
    size_t recorded = 0;
    for (const auto &[partitionId, partition] : info->mPartitions) {
        EXPECT_EQ(partition->mPartitionId, partitionId);
        // Per partition, the last index seen from each thread; index / 1000 picks the thread.
        std::vector<int> lastOfThread(kThreads, -1);
        for (const auto &blob : partition->mBlobs) {
            int index = static_cast<int>(blob->mId->mInnerId);
            EXPECT_EQ(static_cast<uint32_t>(index % kBlobsPerThread) % kPartitions, partitionId);
            EXPECT_GT(index, lastOfThread[index / kBlobsPerThread]);
            lastOfThread[index / kBlobsPerThread] = index;
            ++recorded;
        }
    }
    EXPECT_EQ(recorded, blobs.size());
    for (const auto &blob : blobs) {
        // Two references each: one from blobs and one held by info, which Release then drops to 1.
        EXPECT_EQ(blob->RefCount(), 2);
    }
    info.Release();
    for (const auto &blob : blobs) {
        EXPECT_EQ(blob->RefCount(), 1);
    }
}

}  // namespace
}  // namespace ryx::quarn
