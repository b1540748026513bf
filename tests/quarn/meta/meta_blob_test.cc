// Blob registration, listing with marking, and the state bits, over a real
// store.
#include <gtest/gtest.h>

#include "common/util/time_counter.h"
#include "meta_fixture.h"
#include "quarn/meta/meta_result.h"
#include "support/damaged_table.h"
#include "support/fresh_process.h"

namespace ryx::quarn::metatest {
namespace {

// Slots in one state segment; the SlotTest cases place counters a few slots before a segment end
// with it.
constexpr uint32_t SLOTS = ShuffleBlobStates::SEGMENT_SLOTS;

// Runs ListBlobsUnderBag as the given reader (1 unless set) and checks its result word. It returns
// the reply even when the call fails, so callers can check that nothing was listed.
Ref<ShuffleBlobListAndTaskInfo> List(ShuffleMetadataManager &manager, const std::string &bag, bool mark,
                                     common::RyxResult expected = 0, uint32_t reader = 1)
{
    Ref<ShuffleBlobListAndTaskInfo> response(new ShuffleBlobListAndTaskInfo());
    EXPECT_EQ(manager.ListBlobsUnderBag(bag, mark, response, reader), expected);
    return response;
}

// Bag 1 of shuffle 1: three blobs of stage 2 attempt 0 (ids 30, 20, 10) and
// two of attempt 1 (ids 50, 40), both attempts recorded as writers.
class BlobListTest : public ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        // The batch holds four bags. The one under test is the second, which Bag() names with
        // suffix "_1", and mBag - 1 is partition "_0".
        mBag = NewBatch(*mManager, Prefix(1), 4)->mStartBagId + 1;
        // Registering 30, 20, 10 out of order lets the listing show that it follows key order
        // rather than registration order.
        ASSERT_EQ(RegisterIds(2, 0, {30, 20, 10}), 0u);
        ASSERT_EQ(RegisterIds(2, 1, {50, 40}), 0u);
        // Both attempts are recorded as writers of stage 2, and the listing tests expect blobs of
        // each.
        RecordWriter(*mManager, Prefix(1), 2, 0);
        RecordWriter(*mManager, Prefix(1), 2, 1);
    }

    // Registers one blob per id in bag mBag with flag 8 and remembers, by position, the state
    // index the reply assigned to each id. When the reply assigns fewer indexes than there are
    // ids, the ids past the end get no entry.
    common::RyxResult RegisterIds(uint32_t stage, uint32_t attempt, const std::vector<uint64_t> &ids)
    {
        std::vector<std::string> keys;
        std::vector<std::string> records;
        for (uint64_t id : ids) {
            keys.push_back(BlobKey(mBag, stage, attempt, id));
            records.push_back(BlobRecord(id));
        }
        Ref<ShuffleBlobStateIndexList> reply(new ShuffleBlobStateIndexList());
        common::RyxResult result = mManager->BlobBatchUpdate(8, keys, records, reply);
        auto walk = reply->AssignedIndexes();
        for (size_t i = 0; i < ids.size() && i < walk.size(); ++i) {
            mIndexOf[ids[i]] = walk[i];
        }
        return result;
    }

    std::string Bag() const { return Prefix(1) + "_1"; }

    uint32_t mBag = 0;
    // Maps each blob id to the state index it got at registration, so tests can predict listed
    // indexes and claim blobs by id.
    std::map<uint64_t, uint32_t> mIndexOf;
};

TEST_F(BlobListTest, MarkingListsEveryWriterInKeyOrderAndRewritesOnlyTheCopy)
{
    std::vector<uint8_t> claimed;
    // Claiming blob 20 before any listing succeeds (answer 1), so its state differs from the
    // others when listed.
    ASSERT_EQ(mManager->MarkAndFetchBlobStates({mIndexOf[20]}, claimed), 0u);
    ASSERT_EQ(claimed, std::vector<uint8_t>{1});

    auto listed = List(*mManager, Bag(), true);
    std::vector<uint64_t> ids;
    for (const auto &value : listed->mValueList) {
        ids.push_back(BlobIdOf(value));
        SCOPED_TRACE(BlobIdOf(value));
        EXPECT_EQ(StateIndexOf(value), mIndexOf[BlobIdOf(value)]);
        // The listed copy carries 66 for the claimed blob 20 and 64 for the rest, while the stored
        // bytes stay 0, as checked below.
        EXPECT_EQ(StateByteOf(value), BlobIdOf(value) == 20 ? 66 : 64);
    }
    // Registered as 30, 20, 10, 50, 40, the ids come back ascending, following key order across
    // both attempts.
    EXPECT_EQ(ids, (std::vector<uint64_t>{10, 20, 30, 40, 50}));

    // The store keeps 12-byte keys and the state byte as sent.
    std::vector<std::string> keys;
    std::vector<std::string> values;
    // An empty prefix returns every entry, here exactly the five blob records.
    ASSERT_EQ(mManager->mKvStore->GetByPrefix("", keys, values), 0u);
    ASSERT_EQ(keys.size(), 5u);
    for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(keys[i].size(), 12u);
        EXPECT_EQ(StateByteOf(values[i]), 0);
    }
    // Without marking, the listing hands back the state bytes as stored.
    auto unmarked = List(*mManager, Bag(), false);
    for (const auto &value : unmarked->mValueList) {
        EXPECT_EQ(StateByteOf(value), 0);
    }
    // Now every listed blob is being read: none can be claimed.
    claimed.clear();
    // The marked listing set the reading bit of all five blobs, so claims are now refused (answer
    // 0).
    ASSERT_EQ(mManager->MarkAndFetchBlobStates({mIndexOf[10], mIndexOf[50]}, claimed), 0u);
    EXPECT_EQ(claimed, (std::vector<uint8_t>{0, 0}));
}

TEST_F(BlobListTest, ReplyCarriesTheWriterStageFlagAndRemovedNodes)
{
    // Two removed nodes reported in the order 7, 3 come back in the reply as the ordered set {3,
    // 7}.
    for (uint16_t node : {7, 3}) {
        Ref<WorkerRemovedNotification> removed(new WorkerRemovedNotification());
        removed->mNodeId = node;
        ASSERT_EQ(mManager->MarkWorkerRemoved(removed), 0u);
    }
    {
        test::LogCapture log;
        auto listed = List(*mManager, Bag(), false);
        EXPECT_FALSE(listed->mStageCompleted);
        EXPECT_TRUE(log.HasLineEndingWith(", stage id 2 stage completed 1"));
        EXPECT_EQ(listed->mRemovedNodeId, (std::set<uint16_t>{3, 7}));
    }
    {
        // Stage 2 is set complete directly, under the manager's own lock, and the next listing
        // then reports it.
        std::unique_lock<std::shared_mutex> lock(mManager->mStageCompletionLock);
        mManager->mStageCompletion[2].allTasksDone = 1;
    }
    EXPECT_TRUE(List(*mManager, Bag(), false)->mStageCompleted);
}

TEST_F(BlobListTest, RemovalDeletesRecordsAndLeavesTheBits)
{
    // Marks all five blobs as being read before two of them are removed.
    List(*mManager, Bag(), true);
    // The first word packs bag × 65536 + stage × 16 + attempt. Stage 2 attempt 0 holds blob 20 and
    // attempt 1 holds blob 50.
    std::vector<Ref<ShuffleBlobId>> gone{Ref<ShuffleBlobId>(new ShuffleBlobId(mBag * 65536u + 2 * 16, 20)),
                                         Ref<ShuffleBlobId>(new ShuffleBlobId(mBag * 65536u + 2 * 16 + 1, 50))};
    ASSERT_EQ(mManager->RemoveBatchBlobEntry(gone), 0u);
    auto listed = List(*mManager, Bag(), false);
    // Only 10, 30 and 40 remain.
    ASSERT_EQ(listed->mValueList.size(), 3u);
    std::vector<uint8_t> claimed;
    // Deleting the records does not reset their state bits, so the removed blobs still count as
    // being read.
    ASSERT_EQ(mManager->MarkAndFetchBlobStates({mIndexOf[20], mIndexOf[50]}, claimed), 0u);
    EXPECT_EQ(claimed, (std::vector<uint8_t>{0, 0}));  // still marked as read
}

TEST_F(BlobListTest, PartitionsOutsideTheBatchAreRefused)
{
    // Partitions 0 to 3 belong to the four-bag batch, and 4 is past its end. -1 is refused, a
    // non-numeric suffix is not found, and a name outside the prefix is refused.
    List(*mManager, Prefix(1) + "_3", true, 0);
    List(*mManager, Prefix(1) + "_4", true, common::RYX_FAIL);
    List(*mManager, Prefix(1) + "_-1", true, common::RYX_FAIL);
    List(*mManager, Prefix(1) + "_x", true, RYX_ERR_META_NOT_FOUND);
    List(*mManager, "Spark_app_1", true, common::RYX_FAIL);
}

TEST_F(BlobListTest, BatchesThatCannotBeWalkedTakeNoSlot)
{
    // Two keys of stage 3 attempt 0, which each malformed case below pairs with a broken record or
    // key.
    std::vector<std::string> keys{BlobKey(mBag, 3, 0, 1), BlobKey(mBag, 3, 0, 2)};
    struct Case {
        const char *what;
        std::vector<std::string> keys;
        std::vector<std::string> records;
    };
    const Case cases[] = {
        {"fewer records than keys", keys, {BlobRecord(1)}},
        {"record shorter than its offset + 96", keys, {BlobRecord(1), BlobRecord(2, 9)}},
        {"record offset beyond the value", keys, {BlobRecord(1), BlobRecord(2, 0xFFFFFFF0u)}},
        {"value shorter than its offset word", keys, {BlobRecord(1), std::string(3, '\0')}},
        {"11-byte key", {keys[0], BlobKey(mBag, 3, 0, 2, 11)}, {BlobRecord(1), BlobRecord(2)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture log;
        // c is const, so each call gets a mutable copy of its records.
        auto records = c.records;
        Ref<ShuffleBlobStateIndexList> reply(new ShuffleBlobStateIndexList());
        EXPECT_EQ(mManager->BlobBatchUpdate(8, c.keys, records, reply), common::RYX_FAIL);
        // Each refusal logs exactly one line naming the flag.
        EXPECT_EQ(CountLines(log, "flag 8"), 1u);
    }
    Ref<ShuffleBlobStateIndexList> reply;
    ASSERT_EQ(Register(*mManager, mBag, 3, 0, 1, 2, &reply), 0u);
    // The five failed batches took no slots: the next batch starts at 5, right after the five
    // blobs of SetUp.
    EXPECT_EQ(reply->mBlobIndexStart, 5u);
    std::vector<std::string> values;
    ASSERT_EQ(mManager->mKvStore->GetValuesByPrefix("", values), 0u);
    // Five records come from SetUp plus the two just registered; none of the refused batches wrote
    // any.
    EXPECT_EQ(values.size(), 7u);
}

// The damaged part of a store fails the listing instead of looking empty.
TEST(BlobStoreDamageTest, ListingADamagedBagFailsAndMarksNothing)
{
    test::TempDir tmp;
    ASSERT_TRUE(test::LoadDefaultRegistry(tmp));
    Ref<ShuffleMetaManagerFactory> factory(new ShuffleMetaManagerFactory());
    // Opens (or creates) the manager for app1 over the same directory, adds a two-bag batch whose
    // first bag is 1, and records stage 2 attempt 0 as its writer. It runs before the damage and
    // again after.
    auto open = [&]() {
        Ref<ShuffleMetadataManager> manager;
        EXPECT_EQ(factory->GetOrCreateManager("app1", tmp.Path(), "127.0.0.1:3892", {}, manager), 0u);
        uint32_t base = NewBatch(*manager, Prefix(1), 2)->mStartBagId;
        RecordWriter(*manager, Prefix(1), 2, 0);
        EXPECT_EQ(base, 1u);
        return manager;
    };
    std::vector<uint32_t> indexes;
    {
        auto writer = open();
        // Writes ten batches of 100 blobs each into bags 1 and 2; only the first batch's indexes
        // in bag 1 are kept.
        for (uint32_t batch = 0; batch < 10; ++batch) {
            Ref<ShuffleBlobStateIndexList> reply;
            ASSERT_EQ(Register(*writer, 1, 2, 0, batch * 100, 100, &reply), 0u);
            Ref<ShuffleBlobStateIndexList> other;
            ASSERT_EQ(Register(*writer, 2, 2, 0, batch * 100, 100, &other), 0u);
            if (batch == 0) {
                indexes = reply->AssignedIndexes();
            }
        }
        // Erasing the manager closes it, so the next open starts over from the same files.
        ASSERT_TRUE(factory->EraseManager("app1"));
    }
    {
        auto reopened = open();  // the log becomes a table
        ASSERT_TRUE(factory->EraseManager("app1"));
    }
    ASSERT_TRUE(test::DamageStoreTable(tmp / "app1"));
    auto damaged = open();

    test::LogCapture log;
    // Bag "_0" of this batch is bag 1, whose records lie in the damaged table. The listing fails
    // with a store error and returns no values.
    auto listed = List(*damaged, Prefix(1) + "_0", true, common::RYX_ERR_KV_OPERATION);
    EXPECT_TRUE(listed->mValueList.empty());
    // Bits of this manager are fresh; the slots match the first writer's.
    ASSERT_EQ(Register(*damaged, 3, 2, 0, 0, 100), 0u);
    std::vector<uint8_t> claimed;
    ASSERT_EQ(damaged->MarkAndFetchBlobStates(indexes, claimed), 0u);
    EXPECT_EQ(claimed, std::vector<uint8_t>(indexes.size(), 1));
    // Releases the claims so that only the reading marks set next decide the answers.
    ASSERT_EQ(damaged->ReleaseBlobStates(indexes), 0u);

    // The reading cleaner cannot read the bag either: it clears nothing.
    std::vector<uint8_t> answers;
    // Marks the indexes as read by reader 4 under the prefix.
    ASSERT_EQ(damaged->CASBlobListState(Prefix(1), 4, indexes, answers), 0u);
    damaged->SetShuffleFinishedBlobUnReading(Prefix(1) + "_2_0", 2, 4);
    // The cleaner for stage 2 attempt 0 of reader 4 needs the bag's records to find what to clear.
    // Its listing fails, so it logs once and leaves the marks.
    EXPECT_EQ(CountLines(log, "nothing cleared"), 1u);
    claimed.clear();
    ASSERT_EQ(damaged->MarkAndFetchBlobStates(indexes, claimed), 0u);
    // The reading marks remain, so none of the blobs can be claimed.
    EXPECT_EQ(claimed, std::vector<uint8_t>(indexes.size(), 0));
}

// Two partitions of stage 2 attempt 0 read by readers 1 and 2.
TEST_F(BlobListTest, ReadingMarksGoWithTheLastReader)
{
    // Two blobs with ids 100 and 101 go into partition 0, next to the five of partition 1.
    uint32_t first = mBag - 1;  // partition 0
    Ref<ShuffleBlobStateIndexList> reply;
    ASSERT_EQ(Register(*mManager, first, 2, 0, 100, 2, &reply), 0u);
    auto partitionZero = reply->AssignedIndexes();
    // Readers 1 and 2 each list both partitions with marking, so every blob in all is marked as
    // read by both.
    for (uint32_t reader : {1u, 2u}) {
        List(*mManager, Prefix(1) + "_0", true, 0, reader);
        List(*mManager, Bag(), true, 0, reader);
    }
    std::vector<uint32_t> all(partitionZero);
    for (const auto &entry : mIndexOf) {
        all.push_back(entry.second);
    }
    // Probes claimability and releases at once, so one probe leaves no claim behind for the next.
    auto claimable = [&]() {
        std::vector<uint8_t> answers;
        EXPECT_EQ(mManager->MarkAndFetchBlobStates(all, answers), 0u);
        EXPECT_EQ(mManager->ReleaseBlobStates(all), 0u);
        return answers;
    };
    const std::string name = Prefix(1) + "_2_0";
    mManager->SetShuffleFinishedBlobsUnReading({name}, 2, 1);
    // Reader 1 leaves while reader 2 still reads, so nothing is free.
    EXPECT_EQ(claimable(), std::vector<uint8_t>(all.size(), 0));
    // A reader that is not listed changes nothing.
    mManager->SetShuffleFinishedBlobUnReading(name, 2, 9);
    EXPECT_EQ(claimable(), std::vector<uint8_t>(all.size(), 0));
    // The last reader leaves: every blob of both partitions is free.
    mManager->SetShuffleFinishedBlobUnReading(name, 2, 2);
    // The expectation covers every index in all, including 40 and 50 of attempt 1, not only the
    // attempt-0 blobs.
    EXPECT_EQ(claimable(), std::vector<uint8_t>(all.size(), 1));

    test::LogCapture log;
    // Three calls find nothing to do, and each logs why: an empty name list, a prefix with no
    // batch, and a prefix whose batch has no recorded writer.
    mManager->SetShuffleFinishedBlobsUnReading({}, 2, 1);
    mManager->SetShuffleFinishedBlobUnReading(Prefix(5) + "_2_0", 2, 1);
    NewBatch(*mManager, Prefix(6), 1);
    mManager->SetShuffleFinishedBlobUnReading(Prefix(6) + "_2_0", 2, 1);
    EXPECT_TRUE(log.HasLineEndingWith("bagNamePrefixCleanedList is empty"));
    EXPECT_TRUE(log.HasLineEndingWith("bagIdEntry is empty, bagNamePrefix " + Prefix(5)));
    EXPECT_TRUE(log.HasLineEndingWith("stageInfos is empty"));
}

// Counters placed through the test seam.
class SlotTest : public ManagerTest {
protected:
    // Overwrites the allocator's segment, next slot and free count. Free defaults to 100000000, so
    // only segment ends limit a take.
    void Place(uint8_t segment, uint32_t slot, uint32_t free = 100000000)
    {
        mManager->mBlobStates->SetCountersForTest(segment, slot, free);
    }
    // Allocates directly, without the store, and fills a reply with group, start and count so
    // AssignedIndexes can expand it.
    Ref<ShuffleBlobStateIndexList> Take(uint32_t count, common::RyxResult expected = 0)
    {
        Ref<ShuffleBlobStateIndexList> reply(new ShuffleBlobStateIndexList());
        uint8_t segment = 0;
        uint32_t slot = 0;
        EXPECT_EQ(mManager->mBlobStates->AllocateSlots(count, segment, slot), expected);
        reply->mBlobIndexGroup = segment;
        reply->mBlobIndexStart = slot;
        reply->mBlobIndexCount = count;
        return reply;
    }
    bool HasSegment(uint32_t n) { return mManager->mBlobStates->HasSegment(n); }
};

TEST_F(SlotTest, ABatchCrossingASegmentEndWalksIntoTheNext)
{
    // Five slots remain in segment 3, so a batch of 10 must spill into segment 4.
    Place(3, SLOTS - 5);
    Ref<ShuffleBlobStateIndexList> reply;
    ASSERT_EQ(Register(*mManager, 1, 2, 0, 0, 10, &reply), 0u);
    EXPECT_EQ(reply->mBlobIndexGroup, 3);
    EXPECT_EQ(reply->mBlobIndexStart, SLOTS - 5);
    EXPECT_EQ(reply->mBlobIndexCount, 10u);
    auto &states = *mManager->mBlobStates;
    // The counters now point at slot 5 of segment 4, and ten slots are gone from the free count.
    EXPECT_EQ(states.mSegmentNo, 4);
    EXPECT_EQ(states.mNextSlot, 5u);
    EXPECT_EQ(states.mFreeSlots, 100000000u - 10);

    std::vector<std::string> values;
    ASSERT_EQ(mManager->mKvStore->GetValuesByPrefix("", values), 0u);
    ASSERT_EQ(values.size(), 10u);
    for (uint32_t i = 0; i < 10; ++i) {
        // The first five values hold the indexes of segment 3's last five slots, and the other
        // five hold slots 0 to 4 of segment 4.
        uint32_t want = i < 5 ? ShuffleBlobStates::MakeIndex(3, SLOTS - 5 + i) : ShuffleBlobStates::MakeIndex(4, i - 5);
        EXPECT_EQ(StateIndexOf(values[i]), want) << i;
    }
    // Every one of them can be claimed: its segment exists.
    std::vector<uint8_t> claimed;
    std::vector<uint32_t> indexes = reply->AssignedIndexes();
    ASSERT_EQ(mManager->MarkAndFetchBlobStates(indexes, claimed), 0u);
    EXPECT_EQ(claimed, std::vector<uint8_t>(10, 1));
}

TEST_F(SlotTest, ABatchEndingAtASegmentEndLeavesTheNextAtSlotZero)
{
    Place(0, SLOTS - 5);
    // Taking the last five slots of segment 0 exactly leaves the counters at the segment end, so
    // the next take opens segment 1 at slot 0.
    Take(5);
    auto second = Take(3);
    EXPECT_EQ(second->mBlobIndexGroup, 1);
    EXPECT_EQ(second->mBlobIndexStart, 0u);
    EXPECT_TRUE(HasSegment(1));
}

TEST_F(SlotTest, ABatchLongerThanASegmentMakesEverySegmentItFills)
{
    // Starting at slot 24000000 and taking 30000000 ends at slot 4000000 of segment 2, which fits
    // 25000000 slots per segment. That is 1000000 in segment 0, all of segment 1, then 4000000;
    // segments 1 and 2 are made, 3 is not.
    Place(0, 24000000);
    auto reply = Take(30000000);
    EXPECT_EQ(reply->mBlobIndexStart, 24000000u);
    EXPECT_TRUE(HasSegment(1));
    EXPECT_TRUE(HasSegment(2));
    EXPECT_FALSE(HasSegment(3));
    EXPECT_EQ(mManager->mBlobStates->mSegmentNo, 2);
    EXPECT_EQ(mManager->mBlobStates->mNextSlot, 4000000u);
}

TEST_F(SlotTest, TooFewFreeSlotsRefuseAndKeepTheCounters)
{
    // Nine free slots cannot hold ten, so the take fails and leaves segment, slot and free count
    // as placed.
    Place(2, 100, 9);
    test::LogCapture log;
    Take(10, RYX_ERR_META_NOT_FOUND);
    EXPECT_TRUE(log.HasLineEndingWith("Failed to allocate blob states, probably out of space"));
    auto &states = *mManager->mBlobStates;
    EXPECT_EQ(states.mSegmentNo, 2);
    EXPECT_EQ(states.mNextSlot, 100u);
    EXPECT_EQ(states.mFreeSlots, 9u);
    // The last segment's end is the end of all space, whatever the count says.
    Place(15, SLOTS - 2, 1000);
    Take(3, RYX_ERR_META_NOT_FOUND);
    EXPECT_EQ(Take(2)->mBlobIndexStart, SLOTS - 2);
}

TEST_F(SlotTest, StateBitsAnswerMarkClaimAndCompareAndSet)
{
    // Writers stage 2 attempt 0 and stage 3 attempt 1 give the prefix two reader entries.
    NewBatch(*mManager, Prefix(1), 2);
    RecordWriter(*mManager, Prefix(1), 2, 0);
    RecordWriter(*mManager, Prefix(1), 3, 1);
    auto indexes = Take(4)->AssignedIndexes();  // a, b, c, d in segment 0
    uint32_t a = indexes[0], b = indexes[1], c = indexes[2], d = indexes[3];
    // An index in segment 5, which no allocation has made. It is accepted but never answers 1.
    uint32_t missing = ShuffleBlobStates::MakeIndex(5, 0);
    std::vector<uint8_t> answers;

    // c is being read; the reply says whether it was claimed (not yet).
    ASSERT_EQ(mManager->CASBlobListState(Prefix(1), 7, {c, missing}, answers), 0u);
    EXPECT_EQ(answers, (std::vector<uint8_t>{0, 0}));
    auto &readers = mManager->mBlobStates->mReaders;
    EXPECT_EQ(readers[Prefix(1) + "_2_0"], std::set<uint32_t>{7});
    EXPECT_EQ(readers[Prefix(1) + "_3_1"], std::set<uint32_t>{7});

    answers.clear();
    ASSERT_EQ(mManager->MarkAndFetchBlobStates({a, a, c, missing}, answers), 0u);
    // The answer means the blob is not being read, so the repeated a answers 1 twice. c is being
    // read, and missing has no segment.
    EXPECT_EQ(answers, (std::vector<uint8_t>{1, 1, 0, 0}));
    answers.clear();
    ASSERT_EQ(mManager->CASBlobListState(Prefix(1), 8, {a, b}, answers), 0u);
    EXPECT_EQ(answers, (std::vector<uint8_t>{1, 0}));  // a was claimed, b was not
    // Releasing a lets the next compare-and-set see it unclaimed.
    ASSERT_EQ(mManager->ReleaseBlobStates({a, missing}), 0u);
    answers.clear();
    ASSERT_EQ(mManager->CASBlobListState(Prefix(1), 8, {a}, answers), 0u);
    EXPECT_EQ(answers, std::vector<uint8_t>{0});

    // One bad index refuses the whole request before any bit moves.
    for (uint32_t bad : {d | 0x10u, 800000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(bad);
        test::LogCapture log;
        answers.clear();
        EXPECT_EQ(mManager->MarkAndFetchBlobStates({d, bad}, answers), common::RYX_FAIL);
        EXPECT_EQ(mManager->CASBlobListState(Prefix(1), 9, {d, bad}, answers), common::RYX_FAIL);
        EXPECT_EQ(mManager->ReleaseBlobStates({a, bad}), common::RYX_FAIL);
        EXPECT_TRUE(answers.empty());
        EXPECT_EQ(CountLines(log, "Invalid blob state index " + std::to_string(bad)), 3u);
    }
    // Reader 9 from the refused calls was never added.
    EXPECT_EQ(readers[Prefix(1) + "_2_0"], (std::set<uint32_t>{7, 8}));
    answers.clear();
    ASSERT_EQ(mManager->MarkAndFetchBlobStates({d}, answers), 0u);
    EXPECT_EQ(answers, std::vector<uint8_t>{1});  // d was never marked
    // MAX_INDEX itself is valid; 800000000, just above it, is among the refused indexes.
    EXPECT_TRUE(ShuffleBlobStates::ValidIndex(ShuffleBlobStates::MAX_INDEX));
    EXPECT_EQ(ShuffleBlobStates::MAX_INDEX, 799999983u);
}

// The profile level is process-wide, so each level runs alone.
TEST(BlobTimeCountTest, TextsFollowTheProfileLevel)
{
    for (uint8_t level : {0, 1}) {
        SCOPED_TRACE(static_cast<int>(level));
        // The level is set inside the fresh process, so each run starts from its own level.
        RYX_CLUSTER_FRESH_PROCESS({
            test::TempDir tmp;
            ASSERT_TRUE(test::LoadDefaultRegistry(tmp));
            common::TimeCounter::SetTimeCountLevel(level);
            Ref<ShuffleMetaManagerFactory> factory(new ShuffleMetaManagerFactory());
            Ref<ShuffleMetadataManager> manager;
            ASSERT_EQ(factory->GetOrCreateManager("app1", tmp.Path(), "127.0.0.1:3892", {}, manager), 0u);
            NewBatch(*manager, Prefix(1), 2);
            RecordWriter(*manager, Prefix(1), 2, 0);
            Ref<ShuffleBlobStateIndexList> reply;
            ASSERT_EQ(Register(*manager, 1, 2, 0, 1, 3, &reply), 0u);
            auto listed = List(*manager, Prefix(1) + "_0", true);
            if (level == 0) {
                // At level 0, neither reply carries any timing text.
                EXPECT_EQ(reply->mTimeCount, "");
                EXPECT_EQ(listed->mTimeCount, "");
                return;
            }
            const std::string put = " m_index_get 0 m_db_put ";
            ASSERT_EQ(reply->mTimeCount.compare(0, put.size(), put), 0) << reply->mTimeCount;
            EXPECT_GT(std::stoll(reply->mTimeCount.substr(put.size())), 0);
            const std::string get = " m_db_get ";
            const std::string tail = " m_mark 0 m_status_get ";
            const std::string &text = listed->mTimeCount;
            ASSERT_EQ(text.compare(0, get.size(), get), 0) << text;
            ASSERT_GT(text.size(), get.size() + tail.size());
            EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
            EXPECT_GT(std::stoll(text.substr(get.size())), 0);
        });
    }
}

}  // namespace
}  // namespace ryx::quarn::metatest
