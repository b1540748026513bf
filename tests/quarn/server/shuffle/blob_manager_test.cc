// The blob manager's applications, local blobs with their capacity, task
// flush contexts, shuffle-blob tables, per-application clean-up and counts.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm/fabrpc_lib/context.h"
#include "quarn/server/shuffle/blob_manager.h"
#include "support/log_capture.h"

namespace {

using ryx::common::MakeRef;
using ryx::common::Ref;
using ryx::quarn::ApplicationInfo;
using ryx::quarn::BlobManager;
using ryx::quarn::LocalBlob;
using ryx::quarn::ShuffleBagIdEntry;
using ryx::quarn::ShuffleBlob;
using ryx::quarn::ShuffleBlobId;
using ContextPtr = BlobManager::ContextPtr;

// The capacity is what the manager adds to, and takes from, its capacity in use.
Ref<LocalBlob> MakeLocalBlob(uint64_t id, const std::string &task, uint32_t size, const std::string &ns = "app-1")
{
    auto blob = MakeRef<LocalBlob>();
    blob->mBlobId = id;
    blob->mTaskId = task;
    blob->mCapacity = size;
    blob->mNs = ns;
    return blob;
}

// The inner id is the key used to look up rotation blobs by id.
Ref<ShuffleBlob> MakeShuffleBlob(const std::string &ns, uint64_t innerId = 0)
{
    auto blob = MakeRef<ShuffleBlob>();
    blob->mNs = ns;
    auto id = MakeRef<ShuffleBlobId>();
    id->mInnerId = innerId;
    blob->SetId(id);
    return blob;
}

TEST(BlobManager, ApplicationsAndLocalBlobAccounting)
{
    struct Case {
        const char *name;
        std::function<void(BlobManager &)> run;
    };
    const std::string task = "Spark_app-1_0_3_12_7";
    std::vector<Case> cases = {
        {"second AddApplication keeps the first record",
         [](BlobManager &m) {
             // The first record stays; the second AddApplication does not replace it.
             auto first = MakeRef<ApplicationInfo>("app-1", false);
             m.AddApplication("app-1", first);
             m.AddApplication("app-1", MakeRef<ApplicationInfo>("app-1", true));
             EXPECT_EQ(m.GetApplication("app-1").Get(), first.Get());
             EXPECT_FALSE(m.GetApplication("app-2"));
             std::vector<std::string> names{"kept"};
             // Appends to the vector without clearing it, so "kept" stays first.
             m.GetApplicationNames(names);
             EXPECT_EQ(names, (std::vector<std::string>{"kept", "app-1"}));
         }},
        {"removing an unknown id lowers the count, not the capacity",
         [&](BlobManager &m) {
             m.AddLocalBlob(task, 1, MakeLocalBlob(1, task, 100));
             // The task's count falls from 1 to 0 even though id 2 is unknown, while the capacity
             // (100) and blob 1 stay. The count follows the task id, while the capacity follows
             // only a blob that is found.
             m.RemoveLocalBlob(MakeLocalBlob(2, task, 100));
             EXPECT_EQ(m.GetTaskLocalBlobCount(task), 0u);
             EXPECT_EQ(m.GetLocalBlobCapacityInUse(), 100u);
             EXPECT_TRUE(m.GetLocalBlob(1));
         }},
        {"removing more than is in use leaves 0",
         [&](BlobManager &m) {
             m.AddLocalBlob(task, 1, MakeLocalBlob(1, task, 100));
             // Taking 500 from 100 in use clamps at 0 rather than wrapping.
             m.RemoveLocalBlob(MakeLocalBlob(1, task, 500));
             EXPECT_EQ(m.GetLocalBlobCapacityInUse(), 0u);
             EXPECT_FALSE(m.GetLocalBlob(1));
         }},
        {"removal at count 0 asserts and still removes the blob",
         [&](BlobManager &m) {
             auto blob = MakeLocalBlob(1, task, 100);
             m.AddLocalBlob(task, 1, blob);
             // Brings the task's count to 0 before the real blob is removed.
             m.RemoveLocalBlob(MakeLocalBlob(2, task, 100));
             ryx::test::LogCapture capture;
             // At count 0 the removal logs the failed assert, but still drops the blob and its 100
             // bytes, and the count does not wrap below 0.
             m.RemoveLocalBlob(blob);
             EXPECT_TRUE(capture.HasLineEndingWith("] Failed assert as false"));
             EXPECT_FALSE(m.GetLocalBlob(1));
             EXPECT_EQ(m.GetTaskLocalBlobCount(task), 0u);
             EXPECT_EQ(m.GetLocalBlobCapacityInUse(), 0u);
         }},
        {"a repeated id keeps the first blob and still counts",
         [&](BlobManager &m) {
             auto first = MakeLocalBlob(1, task, 100);
             m.AddLocalBlob(task, 1, first);
             // The map keeps the first blob, but both adds count: 2 blobs, and 100 + 50 = 150 in
             // use.
             m.AddLocalBlob(task, 1, MakeLocalBlob(1, task, 50));
             EXPECT_EQ(m.GetLocalBlob(1).Get(), first.Get());
             EXPECT_EQ(m.GetTaskLocalBlobCount(task), 2u);
             EXPECT_EQ(m.GetLocalBlobCapacityInUse(), 150u);
         }},
        {"cleaning app-1 keeps app-10",
         [](BlobManager &m) {
             m.AddLocalBlob("Spark_app-1_0_1_2_3", 1, MakeLocalBlob(1, "Spark_app-1_0_1_2_3", 10));
             m.AddLocalBlob("Spark_app-10_0_1_2_3", 2, MakeLocalBlob(2, "Spark_app-10_0_1_2_3", 20));
             // Matching is by whole application id in the task id, so "app-10" tasks survive; 10 +
             // 20 - 10 leaves 20 in use.
             m.CleanApplicationLocalBlobs("app-1");
             EXPECT_FALSE(m.GetLocalBlob(1));
             EXPECT_TRUE(m.GetLocalBlob(2));
             EXPECT_EQ(m.GetTaskLocalBlobCount("Spark_app-1_0_1_2_3"), 0u);
             EXPECT_EQ(m.GetTaskLocalBlobCount("Spark_app-10_0_1_2_3"), 1u);
             EXPECT_EQ(m.GetLocalBlobCapacityInUse(), 20u);
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        BlobManager manager(1);
        c.run(manager);
    }
}

TEST(BlobManager, CommitTakesABlobOnceAndOnlyForItsNamespace)
{
    BlobManager manager(1);
    manager.AddLocalBlob("t", 7, MakeLocalBlob(7, "t", 10, "app-1"));
    // A blob is taken only for its own namespace and only by a known id.
    EXPECT_FALSE(manager.TakeLocalBlobForCommit(7, "app-2"));
    EXPECT_FALSE(manager.TakeLocalBlobForCommit(8, "app-1"));
    auto taken = manager.TakeLocalBlobForCommit(7, "app-1");
    ASSERT_TRUE(taken);
    // Once taken, a blob cannot be taken again until it is released, though it stays in the map.
    EXPECT_FALSE(manager.TakeLocalBlobForCommit(7, "app-1"));
    EXPECT_TRUE(manager.GetLocalBlob(7));
    manager.ReleaseLocalBlobForCommit(7);
    EXPECT_EQ(manager.TakeLocalBlobForCommit(7, "app-1").Get(), taken.Get());
}

TEST(BlobManager, TaskFlushContextIsTakenOnceAfterTheLastBlob)
{
    const std::string task = "Spark_app-1_0_3_12_7";
    BlobManager manager(1);
    auto blob = MakeLocalBlob(1, task, 10);
    manager.AddLocalBlob(task, 1, blob);
    auto context = std::make_shared<ryx::rpc::ServerContext>();
    manager.SetTaskFlushContext(task, true, context);
    ContextPtr out = std::make_shared<ryx::rpc::ServerContext>();
    // A blob of the task is still counted, so the context is not handed out, and out is set to
    // null.
    EXPECT_FALSE(manager.TakeTaskFlushContext(task, out));
    EXPECT_EQ(out, nullptr);
    manager.RemoveLocalBlob(blob);

    std::atomic<int> winners{0};
    std::vector<ContextPtr> outs(16);
    std::vector<std::thread> threads;
    // Sixteen threads race for the context once the last blob is gone. Exactly one gets it; the
    // others get false and null, so a take removes it.
    for (size_t i = 0; i < outs.size(); ++i) {
        threads.emplace_back([&, i] {
            if (manager.TakeTaskFlushContext(task, outs[i])) {
                winners.fetch_add(1);
                EXPECT_EQ(outs[i], context);
            } else {
                EXPECT_EQ(outs[i], nullptr);
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(winners.load(), 1);

    // A flag without a context: true, and out is left as it was.
    manager.SetTaskFlushContext("Spark_app-1_0_3_12_8", true, nullptr);
    ContextPtr untouched = std::make_shared<ryx::rpc::ServerContext>();
    ContextPtr kept = untouched;
    // With the flag set and no context, the take reports true and leaves out as it was.
    EXPECT_TRUE(manager.TakeTaskFlushContext("Spark_app-1_0_3_12_8", untouched));
    EXPECT_EQ(untouched, kept);
}

// A fixture spread over two applications whose names share a prefix.
void FillApplications(BlobManager &m, const std::vector<std::string> &apps)
{
    for (const std::string &app : apps) {
        const std::string bag = "Spark_" + app + "_0_3_12_4_0";
        auto blob = MakeShuffleBlob(app, 5);
        m.AddApplication(app, MakeRef<ApplicationInfo>(app, false));
        m.AddGlobalShuffleBlob(bag, 1, blob);
        m.AddFullShuffleBlob(bag, blob);
        m.AddRotationShuffleBlob(app, 5, blob);
        auto entry = MakeRef<ShuffleBagIdEntry>();
        entry->mBagCount = 4;
        m.AddBagIdEntries(bag, entry);
        // The local blob id is 1 plus the name's length, so names of different lengths get
        // different ids: 6 for "app-1", 7 for "app-10", 6 for "app_7" and 8 for "app_7_1".
        m.AddLocalBlob("Spark_" + app + "_0_3_12_7", 1 + app.size(),
                       MakeLocalBlob(1 + app.size(), "Spark_" + app + "_0_3_12_7", 10, app));
        m.SetTaskFlushContext("Spark_" + app + "_0_3_12_7", true, nullptr);
    }
}

TEST(BlobManager, ShuffleBlobTables)
{
    struct Case {
        const char *name;
        std::function<void(BlobManager &)> run;
    };
    const std::string bag = "Spark_app-1_0_3_12_4_0";
    std::vector<Case> cases = {
        {"the same (bag, id) twice keeps the first and queues both for meta",
         [&](BlobManager &m) {
             auto first = MakeShuffleBlob("app-1");
             // The table keeps the first blob for (bag, 3), but both adds are queued for the meta
             // update, giving 2.
             m.AddGlobalShuffleBlob(bag, 3, first);
             m.AddGlobalShuffleBlob(bag, 3, MakeShuffleBlob("app-1"));
             EXPECT_EQ(m.GetGlobalShuffleBlob(bag, 3).Get(), first.Get());
             std::vector<Ref<ShuffleBlob>> meta;
             m.TakeShuffleBlobsToUpdateMeta(bag, meta);
             EXPECT_EQ(meta.size(), 2u);
             m.RemoveGlobalShuffleBlob(bag, 3);
             EXPECT_FALSE(m.GetGlobalShuffleBlob(bag, 3));
         }},
        {"a bag taken twice gives its count, then 0",
         [&](BlobManager &m) {
             m.AddGlobalShuffleBlob(bag, 1, MakeShuffleBlob("app-1"));
             m.AddGlobalShuffleBlob(bag, 2, MakeShuffleBlob("app-1"));
             BlobManager::ShuffleBlobsById out;
             // Taking empties the bag, so a second take, like one of an absent bag, returns 0.
             EXPECT_EQ(m.TakeGlobalShuffleBlobs(bag, out), 2u);
             EXPECT_EQ(out.size(), 2u);
             BlobManager::ShuffleBlobsById again;
             EXPECT_EQ(m.TakeGlobalShuffleBlobs(bag, again), 0u);
             EXPECT_EQ(m.TakeGlobalShuffleBlobs("absent", again), 0u);
         }},
        {"full blobs with and without take",
         [&](BlobManager &m) {
             m.AddFullShuffleBlob(bag, MakeShuffleBlob("app-1"));
             std::vector<Ref<ShuffleBlob>> copy;
             // Without take the blob is copied out and stays; with take it is removed, so the
             // third call finds none.
             EXPECT_EQ(m.GetFullShuffleBlobs(bag, copy, false), 1u);
             std::vector<Ref<ShuffleBlob>> taken;
             EXPECT_EQ(m.GetFullShuffleBlobs(bag, taken, true), 1u);
             std::vector<Ref<ShuffleBlob>> none;
             EXPECT_EQ(m.GetFullShuffleBlobs(bag, none, true), 0u);
         }},
        {"rotation blob (A, 7) taken once, then cleaned",
         [](BlobManager &m) {
             auto blob = MakeShuffleBlob("A");
             EXPECT_TRUE(m.AddRotationShuffleBlob("A", 7, blob));
             EXPECT_FALSE(m.AddRotationShuffleBlob("A", 7, MakeShuffleBlob("A")));
             auto id = MakeRef<ShuffleBlobId>();
             id->mInnerId = 7;
             // The null id is skipped, and the second id 7 finds nothing because the first already
             // took the blob, so only one is taken.
             std::vector<Ref<ShuffleBlobId>> ids{Ref<ShuffleBlobId>(), id, id};
             std::list<Ref<ShuffleBlob>> out;
             EXPECT_EQ(m.TakeRotationShuffleBlobs("A", ids, out), 1u);
             ASSERT_EQ(out.size(), 1u);
             EXPECT_EQ(out.front().Get(), blob.Get());
             m.AddRotationShuffleBlob("A", 7, blob);
             // Cleaning the application drops the re-added blob, so the same ids now take nothing.
             m.CleanApplicationRotationShuffleBlobs("A");
             EXPECT_EQ(m.TakeRotationShuffleBlobs("A", ids, out), 0u);
         }},
        {"bag id at the bound",
         [&](BlobManager &m) {
             auto entry = MakeRef<ShuffleBagIdEntry>();
             entry->mStartBagId = 100;
             entry->mBagCount = 4;
             m.AddBagIdEntries(bag, entry);
             int out = -1;
             EXPECT_FALSE(m.GetBagIdEntry("absent", 0, out));
             EXPECT_EQ(out, -1);
             // Partition 3 of an entry starting at 100 gives 103.
             EXPECT_TRUE(m.GetBagIdEntry(bag, 3, out));
             EXPECT_EQ(out, 103);
             ryx::test::LogCapture capture;
             // Partition 4 equals the bag count, so the call fails and logs, yet still writes 100
             // + 4 to out.
             EXPECT_FALSE(m.GetBagIdEntry(bag, 4, out));
             EXPECT_EQ(out, 104);
             EXPECT_TRUE(capture.HasLineEndingWith("] partitionId 4 bag id count 4"));
         }},
        {"swap list: empty map, exact-name removal, count taken",
         [&](BlobManager &m) {
             // Adding an empty map leaves the swap list empty.
             m.AddShuffleBlobsToSwap({});
             std::list<Ref<ShuffleBlob>> out;
             EXPECT_EQ(m.TakeShuffleBlobsToSwap(out), 0u);
             BlobManager::ShuffleBlobsById blobs{{1, MakeShuffleBlob("app-1")}, {2, MakeShuffleBlob("app-10")}};
             m.AddShuffleBlobsToSwap(blobs);
             m.AddFullShuffleBlob(bag, MakeShuffleBlob("app-1"));
             // Only blobs whose namespace is exactly "app-1" go; "app-10"'s is the one left, and
             // taking it empties the list.
             m.RemoveApplicationShuffleBlobsToSwap("app-1");
             EXPECT_EQ(m.TakeShuffleBlobsToSwap(out), 1u);
             ASSERT_EQ(out.size(), 1u);
             EXPECT_EQ(out.front()->mNs, "app-10");
             std::list<Ref<ShuffleBlob>> again;
             EXPECT_EQ(m.TakeShuffleBlobsToSwap(again), 0u);
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        BlobManager manager(1);
        c.run(manager);
    }
}

std::vector<std::string> CountingLines(BlobManager &m)
{
    ryx::test::LogCapture capture;
    m.PrintCounting();
    std::vector<std::string> lines;
    for (auto &text : capture.Texts()) {
        // Drops everything up to the first "] " (the log prefix), keeping only the message text.
        lines.push_back(text.substr(text.find("] ") + 2));
    }
    return lines;
}

TEST(BlobManager, CleanApplicationResourcesLeavesAPrefixedNeighbour)
{
    BlobManager manager(1);
    EXPECT_EQ(CountingLines(manager), (std::vector<std::string>{
                                          "Size of applications map: 0",
                                          "Size of global shuffle blobs: 0",
                                          "Size of global shuffle blobs to update meta: 0",
                                          "Size of local blobs: 0",
                                          "Size of counting task blobs: 0",
                                          "Size of full shuffle blobs: 0",
                                          "Size of full shuffle blobs to swap: 0",
                                          "Size of task flush flags: 0",
                                          "Size of task flush rpc context: 0",
                                          "Size of rotation buffer shuffle blobs: 0",
                                          "Size of bag id entries: 0",
                                          "Size of broadcast variables map: 0",
                                      }));
    // Two applications, "app-10" beginning with "app-1", each with one entry in every table except
    // broadcast variables.
    FillApplications(manager, {"app-1", "app-10"});
    {
        ryx::test::LogCapture capture;
        manager.CleanApplicationResources("app-1");
        EXPECT_TRUE(capture.HasLineEndingWith("] Start to clean all resources for application <app-1>"));
    }
    // The record itself is the clean task's to remove.
    EXPECT_EQ(CountingLines(manager), (std::vector<std::string>{
                                          "Size of applications map: 2",
                                          "Size of global shuffle blobs: 1",
                                          "Size of global shuffle blobs to update meta: 1",
                                          "Size of local blobs: 1",
                                          "Size of counting task blobs: 1",
                                          "Size of full shuffle blobs: 1",
                                          "Size of full shuffle blobs to swap: 1",
                                          "Size of task flush flags: 1",
                                          "Size of task flush rpc context: 1",
                                          "Size of rotation buffer shuffle blobs: 1",
                                          "Size of bag id entries: 1",
                                          "Size of broadcast variables map: 0",
                                      }));
    EXPECT_TRUE(manager.GetGlobalShuffleBlob("Spark_app-10_0_3_12_4_0", 1));
    int bagId = 0;
    // Cleaning removed "app-1"'s bag id entry.
    EXPECT_FALSE(manager.GetBagIdEntry("Spark_app-1_0_3_12_4_0", 0, bagId));
    EXPECT_EQ(manager.GetTaskLocalBlobCount("Spark_app-10_0_3_12_7"), 1u);
}

// Ids may hold "_": cleaning "app_7" leaves every record of "app_7_1", whose
// keys begin with "app_7"'s, and cleaning "app_7_1" then takes them all.
TEST(BlobManager, CleanApplicationResourcesLeavesAnIdExtendedByUnderscore)
{
    BlobManager manager(1);
    FillApplications(manager, {"app_7_1", "app_7"});
    const std::string bag = "Spark_app_7_1_0_3_12_4_0";
    const std::string task = "Spark_app_7_1_0_3_12_7";
    const uint64_t localId = 1 + std::string("app_7_1").size();
    auto rotationId = MakeRef<ShuffleBlobId>();
    rotationId->mInnerId = 5;

    // The record is removed separately, so the applications map drops to 1 after this clean.
    manager.RemoveApplication("app_7");
    manager.CleanApplicationResources("app_7");
    // Every table still holds one entry, all of them "app_7_1"'s; the checks below confirm this
    // table by table.
    EXPECT_EQ(CountingLines(manager), (std::vector<std::string>{
                                          "Size of applications map: 1",
                                          "Size of global shuffle blobs: 1",
                                          "Size of global shuffle blobs to update meta: 1",
                                          "Size of local blobs: 1",
                                          "Size of counting task blobs: 1",
                                          "Size of full shuffle blobs: 1",
                                          "Size of full shuffle blobs to swap: 1",
                                          "Size of task flush flags: 1",
                                          "Size of task flush rpc context: 1",
                                          "Size of rotation buffer shuffle blobs: 1",
                                          "Size of bag id entries: 1",
                                          "Size of broadcast variables map: 0",
                                      }));
    EXPECT_TRUE(manager.GetGlobalShuffleBlob(bag, 1));
    EXPECT_TRUE(manager.GetLocalBlob(localId));
    EXPECT_EQ(manager.GetTaskLocalBlobCount(task), 1u);
    int bagId = 0;
    EXPECT_TRUE(manager.GetBagIdEntry(bag, 0, bagId));
    std::vector<Ref<ShuffleBlob>> full;
    EXPECT_EQ(manager.GetFullShuffleBlobs(bag, full, false), 1u);
    std::vector<Ref<ShuffleBlob>> meta;
    manager.TakeShuffleBlobsToUpdateMeta(bag, meta);
    EXPECT_EQ(meta.size(), 1u);
    std::list<Ref<ShuffleBlob>> rotation;
    // Taking the rotation blob removes it, so it is added back to give the last clean something to
    // remove.
    EXPECT_EQ(manager.TakeRotationShuffleBlobs("app_7_1", {rotationId}, rotation), 1u);
    manager.AddRotationShuffleBlob("app_7_1", 5, rotation.front());

    manager.RemoveApplication("app_7_1");
    // Cleaning "app_7_1" empties every table checked below.
    manager.CleanApplicationResources("app_7_1");
    EXPECT_FALSE(manager.GetGlobalShuffleBlob(bag, 1));
    EXPECT_FALSE(manager.GetLocalBlob(localId));
    EXPECT_EQ(manager.GetTaskLocalBlobCount(task), 0u);
    EXPECT_FALSE(manager.GetBagIdEntry(bag, 0, bagId));
    EXPECT_EQ(manager.GetFullShuffleBlobs(bag, full, false), 0u);
    rotation.clear();
    EXPECT_EQ(manager.TakeRotationShuffleBlobs("app_7_1", {rotationId}, rotation), 0u);
}

}  // namespace
