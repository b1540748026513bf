// Hash aggregation into shuffle blobs over the fake fabric's in-memory
// objects, with the stub leader answering bag ids and blob registrations:
// the shuffle-blob layout, blob sizes, the metadata flush and the failures
// of every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <random>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aggregation_fixture.h"
#include "quarn/server/shuffle/aggregator.h"

namespace {

using namespace ryx::test::aggregation;

TEST_F(AggregationTest, PlainLayoutPacksSegmentsOfMapTasksBehindTheHeader)
{
    // A single answer with count 2 indexes the two blobs made by map 5. Map 6 reuses them and
    // registers nothing new.
    StartLeader({UpdateAnswer(0, 0, 2)});
    // Capacity 1016 with 2 partitions puts the index at 1000, so slot 1 at 880 + 120 ends exactly
    // at the data region's end.
    auto first = LocalBlobOf(5, 1016, 2, {{0, 0, 100}, {1, 880, 120}});
    ASSERT_EQ(Aggregate(first, 5), 0u);
    auto second = LocalBlobOf(6, 1016, 2, {{0, 0, 100}, {1, 880, 120}});
    ASSERT_EQ(Aggregate(second, 6), 0u);

    const uint32_t lengths[] = {100, 120};
    for (uint32_t p = 0; p < 2; ++p) {
        SCOPED_TRACE(p);
        auto blob = Writable(p);
        ASSERT_TRUE(blob);
        const std::string bytes = Bytes(blob);
        // With 2 partitions each shuffle blob is 2097152 bytes, far more than the 8-byte header
        // and the two segments.
        ASSERT_EQ(bytes.size(), 2097152u);
        // The header's first word is the data size behind it: 200 for partition 0 and 240 for
        // partition 1. The second word stays 0.
        const uint32_t d = 2 * lengths[p];
        EXPECT_EQ(GetBigEndian(bytes, 0), d);
        EXPECT_EQ(GetBigEndian(bytes, 4), 0u);
        EXPECT_EQ(blob->GetBlobSize(), d);
        // Segments follow the header in aggregation order: map 5 at offset 8, map 6 right after
        // it.
        EXPECT_EQ(bytes.substr(8, lengths[p]), SlotBytes(5, p, lengths[p]));
        EXPECT_EQ(bytes.substr(8 + lengths[p], lengths[p]), SlotBytes(6, p, lengths[p]));
        ASSERT_EQ(blob->mTaskRecords.size(), 2u);
        const auto &a = blob->mTaskRecords[5];
        const auto &b = blob->mTaskRecords[6];
        ASSERT_EQ(a.size(), 1u);
        ASSERT_EQ(b.size(), 1u);
        EXPECT_EQ(a[0].offset, 8u);
        EXPECT_EQ(a[0].length, lengths[p]);
        EXPECT_EQ(b[0].offset, 8u + lengths[p]);
        EXPECT_EQ(b[0].taskId, 6u);
        EXPECT_EQ(blob->GetNodeId(), NODE_ID);
        // For partition 0 this is 16 * 2 + 65536 * 100 = 6553632; each partition adds 65536.
        EXPECT_EQ(blob->GetBagId(), 0u + 16 * STAGE + 65536 * (BAG_BASE + p));
        // The answer's start 0 and group 0 give the blob of partition p the index p << 5, with the
        // group in the low five bits.
        EXPECT_EQ(blob->GetBlobStateIndex(), p << 5);
        EXPECT_EQ(blob->mAggregatingCount.load(), 0);
        EXPECT_EQ(blob->mNs, APP);
        EXPECT_EQ(blob->mPartitionId, p);
        auto shuffle = mManager->GetApplication(APP)->GetOrCreateShuffleInfo(3);
        ASSERT_EQ(shuffle->mPartitions.count(p), 1u);
        EXPECT_EQ(shuffle->mPartitions[p]->mBlobs.size(), 1u);
    }
    // Both local blobs are freed and their capacity is back.
    EXPECT_FALSE(mFake->HasObject(first->mBmId));
    EXPECT_FALSE(mFake->HasObject(second->mBmId));
    EXPECT_EQ(mManager->GetLocalBlobCapacityInUse(), 0u);
    EXPECT_EQ(mManager->GetTaskLocalBlobCount(TaskName(5)), 0u);
    {
        auto sent = Registrations();
        ASSERT_EQ(sent.size(), 1u);  // the second task made no new blob
        EXPECT_EQ(sent[0].size(), 2u);
    }

    mManager->CleanApplicationResources(APP);
    mManager->RemoveApplication(APP);
    // After the cleanup the live count is back at the snapshot, so every shuffle blob made here
    // was released.
    EXPECT_EQ(ShuffleBlob::GLOBAL_COUNT.load(), mGlobalCount);
}

TEST_F(AggregationTest, CompressedRecordsFollowEachOther)
{
    StartLeader();
    // Records of 300 and 500 bytes packed from offset 0.
    auto blob = LocalBlobOf(5, 4096, 4, {{0, 0, 0}, {1, 0, 300}, {2, 0, 0}, {3, 300, 500}});
    // In the compressed layout the given offsets are ignored: partition 3's 500 bytes are read
    // from 300, right after partition 1's 300.
    ASSERT_EQ(Aggregate(blob, 5, true), 0u);
    EXPECT_EQ(Bytes(Writable(1)).substr(8, 300), SlotBytes(5, 1, 300));
    EXPECT_EQ(Bytes(Writable(3)).substr(8, 500), SlotBytes(5, 3, 500));
    // Zero-length slots create no shuffle blob for their partition.
    EXPECT_FALSE(Writable(0));
    EXPECT_FALSE(Writable(2));
}

TEST_F(AggregationTest, BlobSizesFollowThePartitionCountAndTheSegments)
{
    StartLeader();
    {
        SCOPED_TRACE("3000 partitions");
        // Capacity 27000 leaves a 3000-byte data region ahead of a 24000-byte index. With 3000
        // partitions the new blob is 1048576 bytes, half the size seen with 2 partitions.
        auto blob = LocalBlobOf(5, 3000 * 8 + 3000, 3000, {{7, 0, 1}});
        ASSERT_EQ(Aggregate(blob, 5), 0u);
        EXPECT_EQ(Writable(7)->GetTotalSize(), 1048576u);
    }
    const uint32_t big = 3 * 1048576;
    {
        SCOPED_TRACE("a partition above the default size");
        // A 3145728-byte segment gets a blob sized just for it (header plus data), flagged full at
        // once.
        auto blob = LocalBlobOf(6, big + 16, 2, {{1, 0, big}});
        ASSERT_EQ(Aggregate(blob, 6), 0u);
        auto oversized = Writable(1);
        ASSERT_TRUE(oversized);
        EXPECT_EQ(oversized->GetTotalSize(), big + 8);
        EXPECT_EQ(oversized->GetFlags() & AggregateTask::FULL_FLAG, AggregateTask::FULL_FLAG);
        // The next segment of partition 1 opens a fresh blob at offset 8, and only the oversized
        // blob is listed as full.
        auto next = LocalBlobOf(7, 1016, 2, {{1, 0, 10}});
        ASSERT_EQ(Aggregate(next, 7), 0u);
        auto fresh = Writable(1);
        ASSERT_NE(fresh.Get(), oversized.Get());
        EXPECT_EQ(fresh->mTaskRecords[7][0].offset, 8u);
        std::vector<Ref<ShuffleBlob>> full;
        EXPECT_EQ(mManager->GetFullShuffleBlobs(BAG, full, false), 1u);
        EXPECT_EQ(full[0].Get(), oversized.Get());
    }
    {
        SCOPED_TRACE("the last bytes of a blob");
        // A blob has 2097152 - 8 = 2097144 bytes of room, so 2097052 leaves exactly 92.
        const uint32_t first = 2097052;
        auto blob = LocalBlobOf(8, first + 16, 2, {{2, 0, first}});
        ASSERT_EQ(Aggregate(blob, 8), 0u);
        auto filling = Writable(2);
        auto fits = LocalBlobOf(9, 1016, 2, {{2, 0, 92}});
        ASSERT_EQ(Aggregate(fits, 9), 0u);
        EXPECT_EQ(Writable(2).Get(), filling.Get());
        // The 92-byte segment fills the blob: it lands at 8 + 2097052 = 2097060, and the header
        // then reads 2097144.
        EXPECT_EQ(filling->mTaskRecords[9][0].offset, 2097060u);
        EXPECT_EQ(GetBigEndian(Bytes(filling), 0), first + 92);
        // One byte more than the room left: the blob retires.
        auto other = LocalBlobOf(10, first + 16, 2, {{4, 0, first}});
        ASSERT_EQ(Aggregate(other, 10), 0u);
        auto retiring = Writable(4);
        auto over = LocalBlobOf(11, 1016, 2, {{4, 0, 93}});
        ASSERT_EQ(Aggregate(over, 11), 0u);
        // 93 bytes exceed the 92 left, so the segment goes to a new blob at offset 8. The old blob
        // is flagged full and is last in the swap list.
        EXPECT_NE(Writable(4).Get(), retiring.Get());
        EXPECT_EQ(Writable(4)->mTaskRecords[11][0].offset, 8u);
        EXPECT_EQ(retiring->GetFlags() & AggregateTask::FULL_FLAG, AggregateTask::FULL_FLAG);
        std::list<Ref<ShuffleBlob>> toSwap;
        mManager->TakeShuffleBlobsToSwap(toSwap);
        EXPECT_EQ(toSwap.back().Get(), retiring.Get());
    }
}

TEST_F(AggregationTest, FlushAssignsLeaderIndexesAndPutsBackWhatFailed)
{
    // The first registration is answered with word 1, a failure. The second gets group 3 and start
    // 24999999 for three blobs.
    StartLeader({UpdateAnswer(0, 0, 0, 1), UpdateAnswer(3, 24999999, 3)});
    ryx::test::LogCapture log;
    // Partitions 0..2 each get one 10-byte segment; partition 3 gets none.
    auto blob = LocalBlobOf(5, 1016, 4, {{0, 0, 10}, {1, 0, 10}, {2, 500, 10}});
    auto task = TaskFor(blob, 5);
    ASSERT_EQ(task->Aggregate(), 0u);
    // Bit 0 of the flush result is set when the registration fails.
    EXPECT_EQ(task->FlushMeta() & 1U, 1u);
    EXPECT_TRUE(log.HasLineEndingWith("] Failed to flush metadata for shuffle blob, first flush blob count <3>"));
    // The next flush of the bag sends the same blobs, in order.
    auto other = LocalBlobOf(6, 1016, 4, {{0, 0, 10}});
    auto next = TaskFor(other, 6);
    ASSERT_EQ(next->Aggregate(), 0u);
    ASSERT_EQ(next->FlushMeta(), 0u);
    auto sent = Registrations();
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(sent[1].size(), 3u);
    // The expected indexes show the start used for the first blob, then the count passing 24999999
    // restarting at 0 in group 4.
    const uint32_t expected[] = {(24999999U << 5) | 3, (0U << 5) | 4, (1U << 5) | 4};
    for (uint32_t p = 0; p < 3; ++p) {
        // The resent list follows partition order, matched by inner id.
        EXPECT_EQ(sent[1][p]->GetInnerId(), Writable(p)->GetInnerId());
        EXPECT_EQ(Writable(p)->GetBlobStateIndex(), expected[p]) << p;
    }
}

TEST_F(AggregationTest, IndexRefusalsAllocateNothing)
{
    struct Case {
        const char *name;
        uint32_t capacity;
        uint32_t partitions;
        std::vector<Slot> slots;
        bool compressed;
        uint32_t result;
        std::string message;
    };
    // The index needs 200 * 8 = 1600 bytes, more than capacity 1000. In the other cases, 2
    // partitions in capacity 1016 leave a 1000-byte data region, which slots of 1001 and 1010
    // bytes overrun.
    const std::vector<Case> cases = {
        {"no partitions", 1016, 0, {}, false, 1, "Blob partition Number can't be zero"},
        {"index past the capacity",
         1000,
         200,
         {},
         false,
         1,
         "Error blob offset for BM Read, capacity: 1000, indexRegionSize:1600"},
        {"odd slot longer than its room",
         1016,
         2,
         {{0, 0, 0}, {1, 0, 1010}},
         false,
         1,
         "Region length is too long, length:1010, nextPartitionOffset:1000"},
        {"partition id", 1016, 2, {{2147483647, 0, 10}}, false, 1, "Invalid partition id:2147483647"},
        {"even slot past the data region",
         1016,
         2,
         {{0, 0, 1001}},
         false,
         2040007,
         "Region end is out of data region, offset:0, length:1001, dataRegionSize:1000"},
        {"compressed record past the data region",
         1016,
         2,
         {{0, 0, 0}, {1, 0, 1001}},
         true,
         2040007,
         "Region end is out of data region, offset:0, length:1001, dataRegionSize:1000"},
    };
    StartLeader();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto blob = LocalBlobOf(5, c.capacity, c.partitions, c.slots);
        ryx::test::LogCapture log;
        auto task = TaskFor(blob, 5, c.compressed);
        // Index refusals return 1 and out-of-range regions return 2040007. In both, no allocation
        // or copy reaches the fake.
        EXPECT_EQ(task->Aggregate(), c.result);
        EXPECT_TRUE(log.HasLineEndingWith("] " + c.message));
        EXPECT_EQ(mFake->Count("BM_AllocSec"), 0u);
        EXPECT_EQ(mFake->Count("BM_CopySec"), 0u);
    }
}

TEST_F(AggregationTest, AllocationWaitsWhileTheFabricIsFull)
{
    StartLeader();
    // Five refused allocations and then success make six calls in all, and the task still
    // succeeds.
    mFake->Queue("BM_AllocSec", {NO_MEMORY, NO_MEMORY, NO_MEMORY, NO_MEMORY, NO_MEMORY});
    auto blob = LocalBlobOf(5, 1016, 2, {{0, 0, 10}});
    ASSERT_EQ(Aggregate(blob, 5), 0u);
    EXPECT_EQ(mFake->Count("BM_AllocSec"), 6u);

    // The application goes during the wait: the wait ends without its own line.
    mFake->Fix("BM_AllocSec", NO_MEMORY);
    auto waiting = LocalBlobOf(6, 1016, 2, {{1, 0, 10}});
    auto task = TaskFor(waiting, 6);
    ryx::test::LogCapture log;
    uint32_t result = 0;
    std::thread aggregation([&] { result = task->Aggregate(); });
    // Three more attempts after the six show the task is inside its wait loop before the
    // application goes.
    while (mFake->Count("BM_AllocSec") < 9) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    mManager->RemoveApplication(APP);
    aggregation.join();
    // Removing the application ends the wait with 2040009. The logs report the failed creation for
    // partition 1, and the allocation failure line is not logged.
    EXPECT_EQ(result, 2040009u);
    EXPECT_TRUE(log.HasLineEndingWith("] Failed to create new shuffle blob with error code <1>."));
    EXPECT_TRUE(log.HasLineEndingWith("] Failed to get memory region for bag " + BAG + "_1 with local blob " +
                                      std::to_string(waiting->mBlobId)));
    EXPECT_EQ(ryx::test::CountLines(log, "failed to alloc bm as"), 0u);
}

// A step after the allocation fails: the object goes, nothing is registered.
TEST_F(AggregationTest, LaterCreationFailuresFreeTheObject)
{
    struct Case {
        const char *name;
        std::vector<std::string> leader;
        const char *function;
        int32_t answer;
        std::string message;
    };
    // The bag list request is answered with error word 2060405 in place of a list. The other cases
    // make one fake call return -5.
    const std::vector<Case> cases = {
        {"allocation", {}, "BM_AllocSec", -5, "] Local blob 1 failed to alloc bm as "},
        {"bag id",
         {StubScript(ryx::common::BAG_BATCH_LIST_GET, 0, 2060405)},
         nullptr,
         0,
         "] Failed to lookup bagId for bagName " + BAG + "_0"},
        {"fast id", {}, "BM_IdTranslate", -5, "] Shuffle blob 1, failed to translate to fast id "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.leader.empty()) {
            StartLeader();
        } else {
            ASSERT_TRUE(ryx::test::StartStubLeader(mLeader, c.leader));
        }
        // The id counter restarts at 0, so each case's local blob has id 1, matching the messages.
        mBlobIds = 0;
        auto blob = LocalBlobOf(5, 1016, 2, {{0, 0, 10}});
        if (c.function != nullptr) {
            mFake->Queue(c.function, {c.answer});
        }
        ryx::test::LogCapture log;
        // Only fake calls made after this mark, by this case's aggregation, are counted.
        const size_t mark = mFake->Calls().size();
        auto task = TaskFor(blob, 5);
        EXPECT_EQ(task->Aggregate(), 2040009u);
        bool found = false;
        for (const auto &text : log.Texts()) {
            found = found || text.find(c.message) != std::string::npos;
        }
        EXPECT_TRUE(found) << c.message;
        EXPECT_FALSE(Writable(0));
        size_t frees = 0;
        const auto calls = mFake->Calls();
        for (size_t i = mark; i < calls.size(); ++i) {
            const auto &call = calls[i];
            if (call.name == "BM_FreeSec") {
                ++frees;
                EXPECT_EQ(call.args[2], "0");
            }
        }
        // A refused allocation leaves no object to free; each later failure frees exactly the one
        // object it allocated.
        EXPECT_EQ(frees, c.function != nullptr && std::string(c.function) == "BM_AllocSec" ? 0u : 1u);
        EXPECT_EQ(mFake->store.size(), 1u);  // only the local blob is left
        // The failed task leaves the local blob in place, so it is freed and unregistered by hand
        // before the next case.
        mFake->ObjectFree(blob->mBmId);
        mManager->RemoveLocalBlob(blob);
    }
}

TEST_F(AggregationTest, FailedWritesAfterTheReservation)
{
    StartLeader();
    {
        SCOPED_TRACE("header write after a good copy");
        auto blob = LocalBlobOf(5, 1016, 2, {{0, 0, 10}});
        // The copy succeeds, then the header write returns -5.
        mFake->Queue("BM_WriteSec", {-5});
        ryx::test::LogCapture log;
        auto task = TaskFor(blob, 5);
        EXPECT_EQ(task->Aggregate(), 2040009u);
        auto shuffle = Writable(0);
        EXPECT_TRUE(ryx::test::HasLine(log, "Failed to writer shuffle blob header with error "));
        EXPECT_TRUE(shuffle->mTaskRecords.empty());
        EXPECT_EQ(shuffle->mAggregatingCount.load(), 0);
        EXPECT_EQ(shuffle->GetBlobSize(), 10u);  // the copied bytes stay counted
    }
    {
        SCOPED_TRACE("copy as the blob's last reservation");
        auto good = LocalBlobOf(6, 1016, 2, {{1, 0, 40}});
        ASSERT_EQ(Aggregate(good, 6), 0u);
        auto blob = LocalBlobOf(7, 1016, 2, {{1, 0, 30}});
        // Partition 1 already holds 40 bytes. The 30-byte copy is the blob's last reservation, so
        // its failure takes the size back to 40.
        mFake->Queue("BM_CopySec", {-5});
        ryx::test::LogCapture log;
        auto task = TaskFor(blob, 7);
        EXPECT_EQ(task->Aggregate(), 2040009u);
        EXPECT_TRUE(ryx::test::HasLine(log, "Failed to aggregate local blob: " + std::to_string(blob->mBlobId)));
        auto shuffle = Writable(1);
        EXPECT_EQ(shuffle->GetBlobSize(), 40u);
        EXPECT_EQ(GetBigEndian(Bytes(shuffle), 0), 40u);
        EXPECT_EQ(shuffle->mAggregatingCount.load(), 0);
        auto next = LocalBlobOf(8, 1016, 2, {{1, 0, 20}});
        ASSERT_EQ(Aggregate(next, 8), 0u);
        // The next segment reuses the space the failed copy gave back: 8 + 40 = 48.
        EXPECT_EQ(shuffle->mTaskRecords[8][0].offset, 48u);
    }
    {
        SCOPED_TRACE("copy with another task's reservation behind it");
        // Slot 1 of the first blob sends 16 bytes at 516 to partition 3. The second blob sends 24
        // bytes there.
        auto first = LocalBlobOf(9, 1016, 2, {{0, 0, 0}, {3, 516, 16}});
        auto second = LocalBlobOf(10, 1016, 2, {{3, 0, 24}});
        std::mutex mutex;
        std::condition_variable changed;
        bool reserved = false;
        // firstCopy is the index of the next copy call, the one the hook holds.
        const size_t firstCopy = mFake->Count("BM_CopySec");
        // Holds the first copy until the second task has reserved, then fails it.
        mFake->before = [&](const std::string &name, size_t index, int32_t &answer) {
            if (name != "BM_CopySec" || index != firstCopy) {
                return;
            }
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return reserved; });
            answer = -5;
        };
        ryx::test::LogCapture log;
        auto held = TaskFor(first, 9);
        uint32_t heldResult = 0;
        std::thread holder([&] { heldResult = held->Aggregate(); });
        // Waiting for that copy to begin means the held task has already reserved offset 8 length
        // 16.
        while (mFake->Count("BM_CopySec") < firstCopy + 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        auto shuffle = Writable(3);
        auto behind = TaskFor(second, 10);
        uint64_t offset = 0;
        Ref<ShuffleBlob> reservedBlob;
        // The second task reserves 24 bytes behind the held region, at offset 24.
        ASSERT_EQ(behind->GetMemoryRegion(BAG, 24, reservedBlob, offset, 3), 0u);
        {
            std::lock_guard<std::mutex> guard(mutex);
            reserved = true;
        }
        changed.notify_all();
        holder.join();
        EXPECT_EQ(heldResult, 2040009u);
        // With another reservation behind it, the failed region cannot be given back. The blob
        // keeps the hole and retires: it is flagged full and no longer writable.
        EXPECT_TRUE(ryx::test::HasLine(log, "Shuffle blob " + std::to_string(shuffle->GetInnerId()) +
                                                " keeps an unwritten region at offset 8 length 16, retired"));
        EXPECT_FALSE(Writable(3));
        EXPECT_EQ(shuffle->GetFlags() & AggregateTask::FULL_FLAG, AggregateTask::FULL_FLAG);
        // The retired blob still takes the later task's copy. Its header reads 16 + 24 = 40,
        // counting the unwritten 16.
        EXPECT_EQ(behind->CopyPartition(reservedBlob, 0, offset, 24, 3), 0u);
        EXPECT_EQ(shuffle->mAggregatingCount.load(), 0);
        EXPECT_EQ(GetBigEndian(Bytes(shuffle), 0), 40u);
        // The hook is cleared so later tests see plain copy answers.
        mFake->before = nullptr;
    }
}

TEST_F(AggregationTest, TypeMismatchStillFreesTheLocalBlob)
{
    StartLeader();
    auto blob = LocalBlobOf(5, 1016, 2, {{0, 0, 10}});
    // A type other than 0 makes Run refuse before any copy. It still frees the local blob.
    blob->mAggregateType = 1;
    ryx::test::LogCapture log;
    auto task = TaskFor(blob, 5);
    task->Run();
    EXPECT_TRUE(log.HasLineEndingWith("] error aggregate Type for this aggregate task, not 0"));
    EXPECT_FALSE(mFake->HasObject(blob->mBmId));
    EXPECT_EQ(mFake->Count("BM_CopySec"), 0u);
}

}  // namespace

namespace {

// Eight workers aggregate 1,000 local blobs of 50 map tasks into one bag of
// 64 partitions, a few partitions larger than a blob. Every segment starts
// with its local blob's serial and slot, so its bytes can be checked.
TEST_F(AggregationTest, ConcurrentTasksKeepEveryBlobConsistent)
{
    StartLeader({UpdateAnswer(0, 0, 0)});
    constexpr uint32_t PARTITIONS = 64;
    constexpr uint32_t BLOBS = 1000;
    constexpr uint32_t TASKS = 50;
    auto queue = MakeRef<AggregateTaskQueue>(2000);
    auto aggregator = Aggregator::Create(8, queue, 20);
    ASSERT_TRUE(aggregator);
    aggregator->mName = "shuffleAggrN";
    ASSERT_TRUE(aggregator->Start());
    // A fixed seed gives the same lengths on every run.
    std::mt19937 random(7);
    auto segment = [](uint32_t serial, uint32_t slot, uint32_t length) {
        std::string bytes = Pattern(serial * PARTITIONS + slot, length);
        PutBigEndian(bytes, 0, serial);
        PutBigEndian(bytes, 4, slot);
        return bytes;
    };
    for (uint32_t serial = 0; serial < BLOBS; ++serial) {
        std::vector<uint32_t> lengths(PARTITIONS);
        uint64_t total = 0;
        for (uint32_t slot = 0; slot < PARTITIONS; ++slot) {
            // A quarter of the slots are empty and the rest are 8..407 bytes, so each segment has
            // room for its serial and slot.
            lengths[slot] = random() % 4 == 0 ? 0 : 8 + random() % 400;
            // Serials 3, 253, 503 and 753 each give one slot, serial % 64, more than 2097152
            // bytes.
            if (serial % 250 == 3 && slot == serial % PARTITIONS) {
                lengths[slot] = 2097152 + random() % 1000;  // above the blob size
            }
            total += lengths[slot];
        }
        // The compressed layout packs the slots from offset 0.
        std::string bytes(total + 8ULL * PARTITIONS, '\0');
        // The index follows the packed data: ids at total, lengths 256 bytes later.
        uint64_t at = 0;
        for (uint32_t slot = 0; slot < PARTITIONS; ++slot) {
            if (lengths[slot] != 0) {
                bytes.replace(at, lengths[slot], segment(serial, slot, lengths[slot]));
                at += lengths[slot];
            }
            PutBigEndian(bytes, total + 4 * slot, slot);
            PutBigEndian(bytes, total + 4ULL * PARTITIONS + 4 * slot, lengths[slot]);
        }
        // The 1000 blobs are spread over 50 map tasks, 20 blobs each.
        const uint32_t map = serial % TASKS;
        auto blob = MakeRef<LocalBlob>();
        blob->mBlobId = serial + 1;
        blob->mCapacity = static_cast<uint32_t>(bytes.size());
        blob->mPartitionNum = PARTITIONS;
        blob->mTaskId = TaskName(map);
        blob->mNs = APP;
        blob->mBmId = mFake->NewObject(bytes.size());
        ASSERT_EQ(mFake->ObjectIo(blob->mBmId, 0, bytes.size(), bytes.data(), true), 0);
        mManager->AddLocalBlob(blob->mTaskId, blob->mBlobId, blob);
        ASSERT_TRUE(queue->Push(Ref<AggregateTask>(TaskFor(blob, map, true))));
    }
    // The loop polls for up to 300 seconds, until every local blob has been freed by the workers.
    for (int i = 0; i < 60000 && mManager->GetLocalBlobCapacityInUse() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(mManager->GetLocalBlobCapacityInUse(), 0u);
    aggregator->Stop();

    // The map counts how often each inner id was registered; every blob must appear exactly once.
    std::map<uint64_t, int> registered;
    for (const auto &list : Registrations()) {
        for (const auto &sent : list) {
            ++registered[sent->GetInnerId()];
        }
    }
    auto shuffle = mManager->GetApplication(APP)->GetOrCreateShuffleInfo(3);
    size_t blobs = 0;
    for (const auto &[partition, info] : shuffle->mPartitions) {
        for (const auto &blob : info->mBlobs) {
            SCOPED_TRACE(blob->GetInnerId());
            ++blobs;
            EXPECT_EQ(registered[blob->GetInnerId()], 1);
            EXPECT_EQ(blob->mAggregatingCount.load(), 0);
            const std::string bytes = Bytes(blob);
            const uint32_t size = blob->GetBlobSize();
            EXPECT_EQ(GetBigEndian(bytes, 0), size);
            std::vector<TaskRecord> records;
            for (const auto &[task, list] : blob->mTaskRecords) {
                records.insert(records.end(), list.begin(), list.end());
            }
            std::sort(records.begin(), records.end(),
                      [](const TaskRecord &a, const TaskRecord &b) { return a.offset < b.offset; });
            // Sorted by offset, the records must tile the data from the header with no gap or
            // overlap, up to the header plus the size.
            uint64_t next = ShuffleBlob::HEADER_SIZE;
            for (const auto &record : records) {
                EXPECT_EQ(record.offset, next);
                next = static_cast<uint64_t>(record.offset) + record.length;
                // The bytes at the start of each record must name the record's partition and a
                // serial of its map task.
                const uint32_t serial = GetBigEndian(bytes, record.offset);
                const uint32_t slot = GetBigEndian(bytes, record.offset + 4);
                EXPECT_EQ(slot, partition);
                EXPECT_EQ(serial % TASKS, record.taskId);
                EXPECT_EQ(bytes.substr(record.offset, record.length), segment(serial, slot, record.length));
            }
            EXPECT_EQ(next, ShuffleBlob::HEADER_SIZE + static_cast<uint64_t>(size));
        }
    }
    // Registered ids match the blobs found, so none was registered without landing in the shuffle
    // info.
    EXPECT_EQ(blobs, registered.size());
}

}  // namespace
