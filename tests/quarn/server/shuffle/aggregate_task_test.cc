// Aggregation task set-up from a commit, the shuffle id read from the task
// name, and the bounded task queue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn/server/shuffle/aggregate_hash_task.h"
#include "quarn/server/shuffle/aggregate_task.h"
#include "support/log_capture.h"

namespace {

using ryx::common::MakeRef;
using ryx::common::Ref;
using ryx::quarn::AggregateTask;
using ryx::quarn::AggregateTaskHash;
using ryx::quarn::AggregateTaskQueue;
using ryx::quarn::ApplicationInfo;
using ryx::quarn::BlobManager;
using ryx::quarn::LocalBlob;
using ryx::quarn::LocalBlobCommitRequest;

// A blob manager with node id 5, one registered application, a local blob and a commit request. By
// default the blob has 3000 partitions and a capacity of 27000.
struct Commit {
    Ref<BlobManager> manager = MakeRef<BlobManager>(5);
    Ref<LocalBlob> blob = MakeRef<LocalBlob>();
    LocalBlobCommitRequest request{"app-1", 77, 0, 3, 7, 0, 4, "", false};

    explicit Commit(const std::string &taskName = "Spark_app-1_0_3_12_7", uint32_t partitions = 3000,
                    uint32_t capacity = 3000 * 9)
    {
        blob->mBlobId = 77;
        blob->mTaskId = taskName;
        blob->mPartitionNum = partitions;
        blob->mCapacity = capacity;
        blob->mNs = "app-1";
        manager->AddApplication("app-1", MakeRef<ApplicationInfo>("app-1", false));
    }
};

TEST(AggregateTask, ConstructionAndInitialize)
{
    Commit commit;
    AggregateTaskHash task(commit.request, commit.blob, commit.manager);
    // The bag name is the task name with its last piece "7" dropped and "_4_0" added.
    EXPECT_EQ(task.mBagName, "Spark_app-1_0_3_12_4_0");
    // The index region is 8 bytes per partition: 3000 × 8 = 24000. The data region is what
    // remains: 27000 − 24000 = 3000.
    EXPECT_EQ(task.mIndexRegionSize, 24000u);
    EXPECT_EQ(task.mDataRegionSize, 3000);
    EXPECT_FALSE(task.mCompressed);
    EXPECT_EQ(task.mKind, AggregateTask::KIND_AGGREGATE);
    EXPECT_FALSE(task.mReplyOnFlush);
    ASSERT_EQ(task.Initialize(), 0u);
    // Initialize takes 12 from the task name, creates shuffle info 12 in the application, and
    // records the request's task id 7 there.
    EXPECT_EQ(task.mShuffleId, 12u);
    EXPECT_EQ(task.mDefaultBlobSize, 1048576u);
    auto shuffle = commit.manager->GetApplication("app-1")->GetOrCreateShuffleInfo(12);
    EXPECT_EQ(task.mShuffleInfo.Get(), shuffle.Get());
    EXPECT_EQ(shuffle->mTaskIds.count(7), 1u);

    // A blob smaller than its index region keeps the negative difference.
    Commit small("Spark_app-1_0_3_12_7", 10, 40);
    ryx::test::LogCapture capture;
    AggregateTaskHash shortTask(small.request, small.blob, small.manager);
    // 10 partitions need an 80-byte index, so 40 − 80 gives −40, and a warning is logged.
    EXPECT_EQ(shortTask.mDataRegionSize, -40);
    EXPECT_TRUE(capture.HasLineEndingWith("] Blob capacity is less than indexRegionSize"));
}

TEST(AggregateTask, ShuffleIdComesOnlyFromADecimalWithin32Bits)
{
    struct Case {
        const char *taskName;
        uint32_t result;
        uint32_t shuffleId;
    };
    // Only a plain decimal from 0 to 4294967295 is accepted. Overflow, a sign, a leading zero
    // ("00"), trailing characters, an empty piece and the last name all fail with 1.
    const std::vector<Case> cases = {
        {"Spark_app-1_0_3_0_7", 0, 0},          {"Spark_app-1_0_3_4294967295_7", 0, 4294967295u},
        {"Spark_app-1_0_3_4294967296_7", 1, 0}, {"Spark_app-1_0_3_18446744073709551617_7", 1, 0},
        {"Spark_app-1_0_3_-1_7", 1, 0},         {"Spark_app-1_0_3_+5_7", 1, 0},
        {"Spark_app-1_0_3_00_7", 1, 0},         {"Spark_app-1_0_3_12x_7", 1, 0},
        {"Spark_app-1_0_3__7", 1, 0},           {"Spark_app-1_0_3_12", 1, 0},
    };
    for (const auto &c : cases) {
        Commit commit(c.taskName);
        AggregateTaskHash task(commit.request, commit.blob, commit.manager);
        ryx::test::LogCapture capture;
        EXPECT_EQ(task.Initialize(), c.result) << c.taskName;
        if (c.result == 0) {
            EXPECT_EQ(task.mShuffleId, c.shuffleId) << c.taskName;
        } else {
            EXPECT_TRUE(capture.HasLineEndingWith(std::string("] Failed to get shuffleId from taskId ") + c.taskName));
            // A failed parse leaves the application with no shuffle info created.
            EXPECT_TRUE(commit.manager->GetApplication("app-1")->mShuffleInfos.empty());
        }
    }
}

TEST(AggregateTask, UnknownApplicationFailsInitialize)
{
    Commit commit;
    // The application is removed before the task is built, so Initialize finds none and fails with
    // 1.
    commit.manager->RemoveApplication("app-1");
    AggregateTaskHash task(commit.request, commit.blob, commit.manager);
    ryx::test::LogCapture capture;
    EXPECT_EQ(task.Initialize(), 1u);
    EXPECT_TRUE(capture.HasLineEndingWith("] Don't exist application for app-1 when aggregate local blob."));
}

TEST(AggregateTaskQueue, BoundedAndReleasesQueuedTasksUnrun)
{
    Ref<AggregateTask> held = MakeRef<AggregateTask>();
    {
        auto queue = MakeRef<AggregateTaskQueue>(2);
        EXPECT_TRUE(queue->Push(held));
        EXPECT_TRUE(queue->Push(MakeRef<AggregateTask>()));
        EXPECT_FALSE(queue->Push(MakeRef<AggregateTask>()));
        EXPECT_EQ(queue->mCount, 2u);
        // The queue holds its own reference, so held counts 2. The refused third task is not kept,
        // and mCount stays at 2.
        EXPECT_EQ(held->RefCount(), 2);
    }
    // Destroying the queue drops its references without running the queued tasks.
    EXPECT_EQ(held->RefCount(), 1);
}

}  // namespace
