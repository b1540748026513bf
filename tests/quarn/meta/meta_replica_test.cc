// A leader and a follower applying the same requests in the leader's order
// end alike; concurrent requests of one application never share ids.
#include <gtest/gtest.h>

#include <thread>

#include "meta_fixture.h"

namespace ryx::quarn::metatest {
namespace {

// Each manager serves "app1" from its own factory and its own temporary store directory, under a
// different address; the default registry is loaded into the leader's directory only.
class ReplicaTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(test::LoadDefaultRegistry(mLeaderDir));
        Ref<ShuffleMetaManagerFactory> leaders(new ShuffleMetaManagerFactory());
        Ref<ShuffleMetaManagerFactory> followers(new ShuffleMetaManagerFactory());
        ASSERT_EQ(leaders->GetOrCreateManager("app1", mLeaderDir.Path(), "127.0.0.1:3892", {}, mLeader), 0u);
        ASSERT_EQ(followers->GetOrCreateManager("app1", mFollowerDir.Path(), "127.0.0.2:3892", {}, mFollower), 0u);
    }

    test::TempDir mLeaderDir;
    test::TempDir mFollowerDir;
    Ref<ShuffleMetadataManager> mLeader;
    Ref<ShuffleMetadataManager> mFollower;
};

TEST_F(ReplicaTest, FollowerAppliesTheLeadersRequestsToTheSameState)
{
    // The leader creates each three-bag batch and the follower applies the same entry, in the
    // leader's order. Ids start at 1 (compare the concurrent case), so shuffle 1 gets bags 1 to 3
    // and shuffle 2 gets bags 4 to 6; hence bag "_2" of shuffle 2 is 6 below.
    for (int shuffle : {1, 2}) {
        auto entry = NewBatch(*mLeader, Prefix(shuffle), 3);
        ASSERT_EQ(mFollower->DistributeBagBatch(entry), 0u);
    }
    // The writes and registrations are made on each manager directly, in the same order, so any
    // difference in the end state comes from the managers themselves.
    for (auto *manager : {mLeader.Get(), mFollower.Get()}) {
        RecordWriter(*manager, Prefix(2), 5, 0);
        RecordWriter(*manager, Prefix(2), 5, 1);
        uint32_t bagId = 0;
        ASSERT_EQ(manager->GetBagId(Prefix(2) + "_2", bagId), 0u);
        ASSERT_EQ(bagId, 6u);
        ASSERT_EQ(Register(*manager, bagId, 5, 0, 1, 4), 0u);
        ASSERT_EQ(Register(*manager, bagId, 5, 1, 11, 3), 0u);
        // bagId - 1 is bag 5, the "_1" bag of shuffle 2, so two bags of the batch hold blobs.
        ASSERT_EQ(Register(*manager, bagId - 1, 5, 0, 21, 2), 0u);
    }
    std::vector<uint8_t> leaderClaims;
    std::vector<uint8_t> followerClaims;
    // Equal answers need both sides to have assigned slots in the same order, since indexes 32 and
    // 64 name slots and not blobs.
    ASSERT_EQ(mLeader->MarkAndFetchBlobStates({32, 64}, leaderClaims), 0u);
    ASSERT_EQ(mFollower->MarkAndFetchBlobStates({32, 64}, followerClaims), 0u);
    EXPECT_EQ(leaderClaims, followerClaims);

    Ref<ShuffleBlobListAndTaskInfo> fromLeader(new ShuffleBlobListAndTaskInfo());
    Ref<ShuffleBlobListAndTaskInfo> fromFollower(new ShuffleBlobListAndTaskInfo());
    ASSERT_EQ(mLeader->ListBlobsUnderBag(Prefix(2) + "_2", true, fromLeader, 3), 0u);
    ASSERT_EQ(mFollower->ListBlobsUnderBag(Prefix(2) + "_2", true, fromFollower, 3), 0u);
    // The last argument of Register is the blob count, so bag 6 holds 4 + 3 = 7 records.
    ASSERT_EQ(fromLeader->mValueList.size(), 7u);
    EXPECT_EQ(fromLeader->mValueList, fromFollower->mValueList);
    EXPECT_EQ(StateByteOf(fromLeader->mValueList[1]), 66);  // index 32: slot 1, claimed above
}

// Requests of one application run on several worker threads at once.
TEST_F(ReplicaTest, ConcurrentRequestsNeverShareSlotsOrBagIds)
{
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 25;
    std::vector<std::vector<uint32_t>> indexes(THREADS);
    std::vector<std::vector<uint32_t>> bases(THREADS);
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
        workers.emplace_back([&, t] {
            for (int round = 0; round < ROUNDS; ++round) {
                // Each round asks for a batch of 7 bags and keeps its first id, so the bases show
                // whether two batches overlapped.
                bases[t].push_back(NewBatch(*mLeader, Prefix(t * 100 + round), 7)->mStartBagId);
                Ref<ShuffleBlobStateIndexList> reply;
                // Blob ids t * 1000 + round * 10 stay distinct across threads, because round * 10
                // never exceeds 240.
                EXPECT_EQ(Register(*mLeader, 1, 2, 0, static_cast<uint64_t>(t) * 1000 + round * 10, 10, &reply), 0u);
                auto walk = reply->AssignedIndexes();
                indexes[t].insert(indexes[t].end(), walk.begin(), walk.end());
                std::vector<uint8_t> answers;
                // Marking the fresh indexes while other threads register makes slot reads and
                // writes race as they do in service.
                EXPECT_EQ(mLeader->MarkAndFetchBlobStates(walk, answers), 0u);
            }
        });
    }
    for (auto &worker : workers) {
        worker.join();
    }
    std::set<uint32_t> allIndexes;
    std::set<uint32_t> allBases;
    for (int t = 0; t < THREADS; ++t) {
        allIndexes.insert(indexes[t].begin(), indexes[t].end());
        allBases.insert(bases[t].begin(), bases[t].end());
    }
    // 4 threads x 25 rounds x 10 blobs gives 1000 indexes; fewer distinct values would mean two
    // registrations shared a slot.
    EXPECT_EQ(allIndexes.size(), static_cast<size_t>(THREADS * ROUNDS * 10));
    // The largest index being slot 999 shows the slots were handed out densely from 0, with no
    // gaps.
    EXPECT_EQ(*allIndexes.rbegin(), ShuffleBlobStates::MakeIndex(0, THREADS * ROUNDS * 10 - 1));
    EXPECT_EQ(allBases.size(), static_cast<size_t>(THREADS * ROUNDS));
    // 100 batches of 7 starting at 1 put the last base at 1 + 7 * 99 = 694; with the count check,
    // this shows the batch ranges were contiguous.
    EXPECT_EQ(*allBases.rbegin(), 1u + 7 * (THREADS * ROUNDS - 1));
    // Free slots drop by exactly the 1000 handed out, so no slot was counted twice or lost.
    EXPECT_EQ(mLeader->mBlobStates->mFreeSlots, ShuffleBlobStates::TOTAL_SLOTS - THREADS * ROUNDS * 10);
}

}  // namespace
}  // namespace ryx::quarn::metatest
