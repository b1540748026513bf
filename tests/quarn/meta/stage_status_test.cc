// Stage records, stage completion and the map-task status record.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "quarn/meta/shuffle_status_record.h"
#include "support/log_capture.h"
#include "meta_fixture.h"

namespace ryx::quarn {
namespace {

using common::MakeRef;
using common::Ref;

// Tests the metadata manager's stage bookkeeping through the metatest::ManagerTest fixture.
// SetStageShuffleId maps a stage to a shuffle, and MarkStageUseless reads that mapping back to
// name the stage's attempts in a bag entry and optionally erase them. IsStageCompleted reads
// per-stage flags, and ShuffleStatusRecord keeps tables of map-task attempts, node executors and
// removed workers. Several cases read or write the manager's maps directly, under the same
// shared_mutex the manager's own members use. NOT_FOUND is the code these tests expect for unknown
// status or node lookups.
constexpr uint32_t NOT_FOUND = 2060405;

// Adds helpers that set up stage-to-shuffle mappings and bag entries for one application text, and
// that read back what MarkStageUseless recorded.
class StageTest : public metatest::ManagerTest {
protected:
    // The bag batch of shuffle 2, listed by the given stage attempts.
    void AddBagEntry(const std::string &prefix, std::set<std::pair<uint32_t, uint8_t>> attempts)
    {
        // The batch for the prefix is created first, then one (stage, attempt) pair is recorded
        // against it per call.
        metatest::NewBatch(*mManager, prefix, 4);
        for (const auto &[stage, attempt] : attempts) {
            metatest::RecordWriter(*mManager, prefix, stage, attempt);
        }
    }

    std::set<std::pair<uint32_t, uint8_t>> Attempts(const std::string &prefix)
    {
        // The attempt set is copied under a shared lock, so the test compares a snapshot after the
        // lock is released.
        std::shared_lock<std::shared_mutex> guard(mManager->mBagIdManager->mLock);
        return mManager->mBagIdManager->mEntries[prefix]->mStageAttempts;
    }

    RyxResult SetShuffle(uint32_t stage, uint32_t shuffle)
    {
        return mManager->SetStageShuffleId(MakeRef<ShuffleStage>(APP, stage, shuffle));
    }

    // MarkStageUseless of the given stages; the answered shuffle ids.
    std::vector<uint32_t> MarkUseless(std::vector<uint32_t> stages, bool clean, std::set<std::string> &names)
    {
        auto request = MakeRef<ShuffleStagesCompletedInfo>();
        request->mAppId = APP;
        request->mChildren = std::move(stages);
        request->mCleanFlag = clean;
        auto response = MakeRef<ShuffleIdList>();
        // The response is preloaded with 99. The expected answers never contain it, which shows
        // that MarkStageUseless replaces the list instead of appending to it.
        response->mIds = {99};
        EXPECT_EQ(mManager->MarkStageUseless(request, response, names), 0u);
        return response->mIds;
    }

    std::vector<std::string> Cleaned()
    {
        std::vector<std::string> names;
        mManager->AppendCleanedBagNamePrefixes(names);
        std::sort(names.begin(), names.end());
        return names;
    }

    const std::string APP = "Spark_app_17_1";  // bag names: APP, "_", shuffle, "_", partition
    const std::string PREFIX = metatest::Prefix(2);
};

TEST_F(StageTest, FirstShuffleOfAStageIsAnswered)
{
    ASSERT_EQ(SetShuffle(5, 2), 0u);
    // Stage 5 is mapped twice, to 2 and then to 3. The answer below is 2, so the first mapping of
    // a stage is the one kept.
    ASSERT_EQ(SetShuffle(5, 3), 0u);
    std::set<std::string> names;
    EXPECT_EQ(MarkUseless({5}, false, names), std::vector<uint32_t>{2});

    // Stages that wrote no shuffle: an empty answer, nothing recorded.
    names.clear();
    // Even with the clean flag set, unknown stages name nothing and add nothing to the cleaned
    // list.
    EXPECT_EQ(MarkUseless({6, 7}, true, names), std::vector<uint32_t>{});
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(Cleaned().empty());
    // Another application text has its own stages.
    EXPECT_EQ(mManager->SetStageShuffleId(MakeRef<ShuffleStage>("Spark_other", 6, 8)), 0u);
    // Stage 6 under APP still has no shuffle, because the mapping just made belongs to
    // "Spark_other".
    EXPECT_EQ(MarkUseless({6}, false, names), std::vector<uint32_t>{});
}

TEST_F(StageTest, UselessStageNamesItsAttemptsOnce)
{
    ASSERT_EQ(SetShuffle(5, 2), 0u);
    ASSERT_EQ(SetShuffle(9, 2), 0u);
    // Stage 5 has attempts 0 and 1, and stage 9 has attempt 0, all in the same bag entry.
    AddBagEntry(PREFIX, {{5, 0}, {5, 1}, {9, 0}});
    // Each name is the prefix, "_", stage, "_", attempt. For example, stage 5 attempt 1 gives
    // PREFIX + "_5_1".
    const std::vector<std::string> expected = {PREFIX + "_5_0", PREFIX + "_5_1"};

    // The keep run goes first and leaves the attempts in place, so the erase run finds the same
    // two names again.
    for (bool clean : {false, true}) {
        SCOPED_TRACE(clean ? "erase" : "keep");
        test::LogCapture log;
        std::set<std::string> names;
        // Stage 5 is requested twice and answers shuffle 2 twice, one id per requested stage. Each
        // attempt is still named once and logged once per run.
        EXPECT_EQ(MarkUseless({5, 5}, clean, names), (std::vector<uint32_t>{2, 2}));
        EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), expected);
        // After both runs the cleaned list holds the two names with no duplicates.
        EXPECT_EQ(Cleaned(), expected);
        for (const auto &name : expected) {
            EXPECT_EQ(metatest::CountLines(log, "] Mark stage useless,  cleanedBagNamePrefix: " + name), 1u) << name;
        }
    }
    // The erase left the other stage's attempt only; a repeat finds nothing.
    EXPECT_EQ(Attempts(PREFIX), (std::set<std::pair<uint32_t, uint8_t>>{{9, 0}}));
    std::set<std::string> again;
    // Stage 5 still maps to shuffle 2, but its attempts were erased, so nothing is named.
    EXPECT_EQ(MarkUseless({5}, true, again), std::vector<uint32_t>{2});
    EXPECT_TRUE(again.empty());
}

TEST_F(StageTest, CompletionNeedsAllTasksDoneAndNoFailure)
{
    auto mark = [&](uint32_t stage, bool failed) {
        std::unique_lock<std::shared_mutex> guard(mManager->mStageCompletionLock);
        auto &flags = mManager->mStageCompletion[stage];
        (failed ? flags.hasFailedTask : flags.allTasksDone) = 1;
    };
    // Stage 1 has only done set, stage 2 has done and failed, stage 3 has only failed, and stage 4
    // has no flags. Only stage 1 counts as completed.
    mark(1, false);
    mark(2, true);
    mark(2, false);
    mark(3, true);

    test::LogCapture log;
    const std::string warn = "Request to list blobs is arrived before the event of stage completion. app1, stage id ";
    EXPECT_TRUE(mManager->IsStageCompleted(1));
    EXPECT_FALSE(mManager->IsStageCompleted(2));
    EXPECT_FALSE(mManager->IsStageCompleted(3));
    EXPECT_TRUE(log.HasLineEndingWith(warn + "3 stage completed 0"));
    EXPECT_FALSE(mManager->IsStageCompleted(4));
    EXPECT_TRUE(log.HasLineEndingWith(warn + "4 stage completed 1"));
    // Only stages 3 and 4 log the warning. Stage 2 is not completed yet logs nothing, because its
    // all-done flag is set.
    EXPECT_EQ(log.Texts().size(), 2u);
}

// Shuffle 0 and stage 5 are fixed, so the record keys below are "0_5" for the stage and
// "0_5_<map>" for each map.
Ref<MapTaskStatus> Status(uint32_t map, uint32_t task, uint8_t attempt, uint32_t node, uint32_t executor = 3)
{
    auto status = MakeRef<MapTaskStatus>();
    status->mExecutorId = executor;
    status->mShuffleId = 0;
    status->mStageId = 5;
    status->mMapId = map;
    status->mTaskId = task;
    status->mAttemptStatus = attempt;
    status->mNodeId = node;
    return status;
}

TEST(StatusRecordTest, TablesKeepEveryAttempt)
{
    ShuffleStatusRecord record;
    ASSERT_EQ(record.UpdateMapTaskStatus(Status(10, 100, 0, 70000)), 0u);
    // Task 100 again with attempt status 1 keeps one entry for map 10 and only updates its status.
    ASSERT_EQ(record.UpdateMapTaskStatus(Status(10, 100, 1, 70000)), 0u);  // same task: status only
    auto tables = record.CopyTablesForTest();
    ASSERT_EQ(tables.stages.count("0_5"), 1u);
    // The flag is true while map 10 has had task 100 only. It turns false once task 101 is added.
    EXPECT_TRUE(tables.stages["0_5"].first);
    ASSERT_EQ(tables.attempts["0_5_10"].size(), 1u);
    EXPECT_EQ(tables.attempts["0_5_10"][0].attemptStatus, 1);
    EXPECT_EQ(tables.attempts["0_5_10"][0].nodeId, 4464);  // 70000's low 16 bits
    // The node-executor table keys on the full 32-bit node id 70000, not on the truncated 4464.
    EXPECT_EQ(tables.nodeExecutors, (std::map<uint32_t, std::set<int32_t>>{{70000, {3}}}));

    ASSERT_EQ(record.UpdateMapTaskStatus(Status(10, 101, 0, 7, 4)), 0u);  // a second attempt
    ASSERT_EQ(record.UpdateMapTaskStatus(Status(11, 102, 0, 7, 4)), 0u);
    ASSERT_EQ(record.UpdateMapTaskStatus(Status(11, 102, 1, 7, 4)), 0u);
    tables = record.CopyTablesForTest();
    EXPECT_FALSE(tables.stages["0_5"].first);
    EXPECT_EQ(tables.stages["0_5"].second, (std::set<uint32_t>{10, 11}));
    ASSERT_EQ(tables.attempts["0_5_10"].size(), 2u);
    EXPECT_EQ(tables.attempts["0_5_10"][0].taskId, 100u);
    // A new task id for the same map adds an entry after the existing ones, in arrival order.
    EXPECT_EQ(tables.attempts["0_5_10"][1].taskId, 101u);
    EXPECT_EQ(tables.attempts["0_5_11"].size(), 1u);
    EXPECT_EQ(tables.nodeExecutors[7], (std::set<int32_t>{4}));
}

TEST_F(StageTest, MapTaskStatusAndExecutors)
{
    test::LogCapture log;
    // Attempt status 2 for a map with no recorded stage returns NOT_FOUND, logs, and leaves every
    // table empty.
    EXPECT_EQ(mManager->UpdateMapTaskStatus(Status(10, 100, 2, 7)), NOT_FOUND);
    EXPECT_TRUE(log.HasLineEndingWith("status is not started or finished"));
    EXPECT_TRUE(mManager->mStatusRecord->CopyTablesForTest().stages.empty());

    ASSERT_EQ(mManager->UpdateMapTaskStatus(Status(10, 100, 0, 7, 3)), 0u);
    ASSERT_EQ(mManager->UpdateMapTaskStatus(Status(11, 101, 1, 7, 4)), 0u);
    std::vector<int32_t> executors{42};
    // For an unknown node the output vector is left exactly as passed in, still {42}.
    EXPECT_EQ(mManager->GetExecutors(Status(0, 0, 0, 8), executors), NOT_FOUND);
    EXPECT_EQ(executors, std::vector<int32_t>{42});
    EXPECT_TRUE(log.HasLineEndingWith("Failed to find executor in node: 8"));
    ASSERT_EQ(mManager->GetExecutors(Status(0, 0, 0, 7), executors), 0u);
    // For node 7 the old 42 is gone and the executors 3 and 4 appear once each.
    EXPECT_EQ(std::set<int32_t>(executors.begin(), executors.end()), (std::set<int32_t>{3, 4}));
    EXPECT_EQ(executors.size(), 2u);

    auto removed = MakeRef<WorkerRemovedNotification>();
    // Node 9 is reported twice, but the removed-worker set keeps it once.
    for (uint16_t node : {9, 4, 9}) {
        removed->mNodeId = node;
        EXPECT_EQ(mManager->MarkWorkerRemoved(removed), 0u);
    }
    std::set<uint16_t> nodes{1};
    // The set was preloaded with 1, and the copy replaces it, so only 4 and 9 remain.
    mManager->mStatusRecord->CopyRemovedWorkers(nodes);
    EXPECT_EQ(nodes, (std::set<uint16_t>{4, 9}));
}

}  // namespace
}  // namespace ryx::quarn
