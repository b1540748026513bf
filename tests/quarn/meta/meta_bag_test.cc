// Bag batches and bag ids of one application.
#include <gtest/gtest.h>

#include "meta_fixture.h"
#include "quarn/meta/meta_result.h"

namespace ryx::quarn::metatest {
namespace {

using BagTest = ManagerTest;

TEST_F(BagTest, BatchesTakeConsecutiveRangesAndANewBatchReplacesItsPrefix)
{
    // The first batch takes ids 1..10 and the next one 11..15; bag "_3" of the first is 1 + 3 = 4.
    EXPECT_EQ(NewBatch(*mManager, Prefix(1), 10)->mStartBagId, 1u);
    EXPECT_EQ(NewBatch(*mManager, Prefix(2), 5)->mStartBagId, 11u);
    uint32_t bagId = 0;
    ASSERT_EQ(mManager->GetBagId(Prefix(1) + "_3", bagId), 0u);
    EXPECT_EQ(bagId, 4u);

    // A new batch for the same prefix takes 16..25 and replaces the old one, so "_3" now maps to
    // 16 + 3 = 19.
    auto again = NewBatch(*mManager, Prefix(1), 10);
    EXPECT_EQ(again->mStartBagId, 16u);
    ASSERT_EQ(mManager->GetBagId(Prefix(1) + "_3", bagId), 0u);
    EXPECT_EQ(bagId, 19u);
}

TEST_F(BagTest, GetBagIdTakesOnlyPartitionsOfTheBatch)
{
    uint32_t base = NewBatch(*mManager, Prefix(1), 10)->mStartBagId;
    struct Case {
        std::string name;
        common::RyxResult result;
        uint32_t bagId;      // when result is 0
        std::string logged;  // a line holding this, or none at all when ""
    };
    // Valid partitions are 0..9: a leading space parses, while leading zeros, trailing characters,
    // a bare "_", overflow, a sign and 10 are refused without any log line.
    const Case cases[] = {
        {Prefix(1) + "_7", 0, base + 7, ""},
        {Prefix(1) + "_ 7", 0, base + 7, ""},
        {Prefix(1) + "_9", 0, base + 9, ""},
        {Prefix(1) + "_00", 1, 0, ""},
        {Prefix(1) + "_12a", 1, 0, ""},
        {Prefix(1) + "_", 1, 0, ""},
        {Prefix(1) + "_1 ", 1, 0, ""},
        {Prefix(1) + "_99999999999999999999", 1, 0, ""},
        {Prefix(1) + "_-1", 1, 0, ""},
        {Prefix(1) + "_10", 1, 0, ""},
        {"Spark_app_17_1", 1, 0, "Invalid bag name as Spark_app_17_1"},
        {Prefix(9) + "_0", 1, 0, "No such bagName prefix " + Prefix(9) + " in the meta server"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        // The sentinel shows bagId is left untouched whenever the lookup fails.
        uint32_t bagId = 12345;
        EXPECT_EQ(mManager->GetBagId(c.name, bagId), c.result);
        EXPECT_EQ(bagId, c.result == 0 ? c.bagId : 12345u);
        if (c.logged.empty()) {
            EXPECT_TRUE(log.Texts().empty());
        } else {
            EXPECT_TRUE(log.HasLineEndingWith(c.logged));
        }
    }
}

TEST_F(BagTest, RemovingAnUnknownPrefixOnlyWarns)
{
    NewBatch(*mManager, Prefix(1), 10);
    test::LogCapture log;
    // An unknown prefix only logs a warning and still returns 0.
    EXPECT_EQ(mManager->RemoveBagIdEntry(Prefix(2)), 0u);
    EXPECT_TRUE(log.HasLineEndingWith("Failed to remove bag id entry for " + Prefix(2)));
    EXPECT_EQ(mManager->RemoveBagIdEntry(Prefix(1)), 0u);
    uint32_t bagId = 0;
    // Once its prefix is removed, the batch no longer resolves bag names.
    EXPECT_EQ(mManager->GetBagId(Prefix(1) + "_0", bagId), 1u);
}

TEST_F(BagTest, BagListRecordsEachWriterOnceAndFollowsTheLatestStage)
{
    NewBatch(*mManager, Prefix(1), 10);
    Ref<ShuffleBagInfoGetRequest> request(new ShuffleBagInfoGetRequest());
    Ref<ShuffleBagIdList> response(new ShuffleBagIdList());
    std::vector<std::string> cleaned;
    {
        test::LogCapture log;
        request->mName = Prefix(2);
        EXPECT_EQ(mManager->GetBagList(request, response, cleaned), RYX_ERR_META_NOT_FOUND);
        EXPECT_TRUE(log.HasLineEndingWith("Failed to get bagId list from cache, un-reachable path"));
    }
    request->mName = Prefix(1);
    request->mStageId = 2;
    request->mStageAttempt = 0;
    // Known prefix: the answer carries the batch's start 1, count 10 and prefix.
    ASSERT_EQ(mManager->GetBagList(request, response, cleaned), 0u);
    EXPECT_EQ(response->mStartBagId, 1u);
    EXPECT_EQ(response->mBagCount, 10u);
    EXPECT_EQ(response->mBagNamePrefix, Prefix(1));
    request->mStageId = 3;
    ASSERT_EQ(mManager->GetBagList(request, response, cleaned), 0u);
    // Stage 2 comes again after stage 3 and is not recorded a second time.
    request->mStageId = 2;
    ASSERT_EQ(mManager->GetBagList(request, response, cleaned), 0u);

    EXPECT_TRUE(cleaned.empty());
    {
        // Writes under the same lock the manager holds on this set.
        std::unique_lock<std::shared_mutex> lock(mManager->mCleanedBagNamePrefixesLock);
        mManager->mCleanedBagNamePrefixes.insert(Prefix(1) + "_1_0");
    }
    ASSERT_EQ(mManager->GetBagList(request, response, cleaned), 0u);
    // The next GetBagList reports the inserted cleaned name.
    EXPECT_EQ(cleaned, std::vector<std::string>{Prefix(1) + "_1_0"});

    BagIdEntryView view;
    ASSERT_TRUE(mManager->GetBagIdEntry(Prefix(1), view));
    // Each stage and attempt pair is recorded once, and the writer stage follows the latest
    // request, which was stage 2.
    EXPECT_EQ(view.stageInfos, (std::vector<std::pair<uint32_t, uint8_t>>{{2, 0}, {3, 0}}));
    EXPECT_EQ(view.writerStageId, 2u);
}

// A follower that later leads must not hand out the ids its old leader gave.
TEST_F(BagTest, FollowerContinuesAfterTheLeadersBatches)
{
    auto follower = NewManager("app2");
    // The follower is given copies of the leader's two batches, 1..10 and 11..15.
    for (auto entry : {NewBatch(*mManager, Prefix(1), 10), NewBatch(*mManager, Prefix(2), 5)}) {
        Ref<ShuffleBagIdEntry> copy(new ShuffleBagIdEntry());
        copy->mNs = entry->mNs;
        copy->mBagPrefix = entry->mBagPrefix;
        copy->mStartBagId = entry->mStartBagId;
        copy->mBagCount = entry->mBagCount;
        ASSERT_EQ(follower->DistributeBagBatch(copy), 0u);
    }
    uint32_t bagId = 0;
    ASSERT_EQ(follower->GetBagId(Prefix(2) + "_4", bagId), 0u);
    // Prefix 2 starts at 11, so bag "_4" is 11 + 4 = 15.
    EXPECT_EQ(bagId, 15u);
    // The follower's first own batch starts right after 15, the highest id the leader handed out.
    EXPECT_EQ(NewBatch(*follower, Prefix(3), 3)->mStartBagId, 16u);
    // An older batch replayed late never lowers the counter.
    Ref<ShuffleBagIdEntry> late(new ShuffleBagIdEntry());
    late->mBagPrefix = Prefix(1);
    late->mStartBagId = 1;
    late->mBagCount = 10;
    ASSERT_EQ(follower->DistributeBagBatch(late), 0u);
    // Prefix 3 took 16..18, so the next batch starts at 19 even after the older batch was
    // replayed.
    EXPECT_EQ(NewBatch(*follower, Prefix(4), 1)->mStartBagId, 19u);
}

}  // namespace
}  // namespace ryx::quarn::metatest
