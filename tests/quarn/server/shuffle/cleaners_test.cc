// The application cleaner and the shuffle blob cleaner over the fake fabric,
// run on their own executors as the shuffle server queues them.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "quarn/server/big_memory/bm_server_api.h"
#include "quarn/server/shuffle/app_cleaner.h"
#include "quarn/server/shuffle/background_services.h"
#include "quarn/server/shuffle/blob_cleaner.h"
#include "shared_fake_bm.h"
#include "swap_test_support.h"

namespace {

using ryx::common::MakeRef;
using ryx::common::Ref;
using ryx::test::BlobSpec;
using ryx::test::BmIdFor;
using ryx::test::BodiesFrom;
using ryx::test::MakeBlob;
using namespace ryx::quarn;

using Ids = std::vector<uint64_t>;

class CleanersTest : public ::testing::Test {
protected:
    // A failed reset of the shared fake ends SetUp with a fatal failure, so the test body does not
    // run against a stale fabric.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(ryx::test::ResetSharedFakeBm(mFake)); }
    void TearDown() override
    {
        // Isolation is turned off and the fake reset after each test, so one test's settings and
        // fixed answers do not reach the next.
        BmServerSetIsolation(false);
        mFake->Reset();
    }

    // Runs one task on a service of its own and waits for it.
    template <typename Service>
    void RunOn(const Ref<ryx::common::Runable> &task)
    {
        auto service = MakeRef<Service>();
        ASSERT_TRUE(service->Start());
        ASSERT_TRUE(service->Execute(task));
        service->Stop();
    }

    // Takes the manager's swap list and returns the blobs' inner ids in the order the manager
    // hands them over.
    static Ids SwapListIds(BlobManager &manager)
    {
        std::list<Ref<ShuffleBlob>> taken;
        manager.TakeShuffleBlobsToSwap(taken);
        Ids ids;
        for (const auto &blob : taken) {
            ids.push_back(blob->GetInnerId());
        }
        return ids;
    }

    FakeBm *mFake = nullptr;
    ryx::test::LogCapture mLog;
    // The 5 given to BlobManager is what each BM_DestroyNSSec call shows as its first argument in
    // the namespace test.
    Ref<BlobManager> mManager = MakeRef<BlobManager>(5);
};

TEST_F(CleanersTest, ApplicationCleanerWithoutIdsDoesNothing)
{
    // With no application ids and no swap handle, neither source logs and no fabric call is made.
    auto task = MakeRef<ApplicationCleanTask>();
    task->mBlobManager = mManager;
    RunOn<ApplicationCleanService>(task);
    EXPECT_TRUE(BodiesFrom(mLog, "app_cleaner.cc").empty());
    EXPECT_TRUE(BodiesFrom(mLog, "blob_manager.cc").empty());
    EXPECT_TRUE(mFake->Calls().empty());
}

TEST_F(CleanersTest, ApplicationCleanerDestroysNamespacesThenRecords)
{
    // The namespace of app-1 is created under isolation with this token, which the cleaner must
    // pass back when it destroys the namespace.
    const std::string token(32, 'T');
    BmServerSetIsolation(true);
    ASSERT_EQ(BmServerCreateNamespace("", "app-1", 0, token.c_str(), true), 0u);
    mManager->AddApplication("app-1", MakeRef<ApplicationInfo>("app-1", false));
    // A swap handle with no meta engine; only its three queues are used.
    auto handle = MakeRef<BlobSwapHandle>(Ref<ShuffleMetaRPCEngine>(), mManager);
    // Blobs of app-1 and of two applications whose names begin alike, in the
    // blob manager and in all three queues of the handler.
    uint64_t next = 1;
    // Ids run per application: app-1 puts 1, 2 and 3 into the candidate, swapped and free queues
    // and 4 into the manager; app-10 does the same with 5 to 8, and app-1x with 9 to 12.
    for (const std::string app : {"app-1", "app-10", "app-1x"}) {
        for (auto *queue : {&handle->mCandidateBlobs, &handle->mSwappedBlobs, &handle->mFreeQueue}) {
            queue->push_back(MakeBlob({app, next++}));
        }
        mManager->AddFullShuffleBlob("Spark_" + app + "_0_0", MakeBlob({app, next++}));
    }
    // Drops the calls made during setup, so only the cleaner's calls are checked.
    mFake->Reset();

    auto task = MakeRef<ApplicationCleanTask>();
    task->mBlobManager = mManager;
    task->mBlobSwapHandle = handle;
    // app-2 was never registered, yet it still gets a destroy call, with an empty token.
    task->mAppIds = {"app-1", "app-2"};
    RunOn<ApplicationCleanService>(task);

    auto destroys = mFake->Calls();
    destroys.erase(std::remove_if(destroys.begin(), destroys.end(),
                                  [](const FakeBmCall &call) { return call.name != "BM_DestroyNSSec"; }),
                   destroys.end());
    ASSERT_EQ(destroys.size(), 2u);
    // Each destroy carries the manager's 5, an empty name and the application; app-1 gets the
    // token it was created with.
    EXPECT_EQ(destroys[0].args, (std::vector<std::string>{"5", "", "app-1", token}));
    EXPECT_EQ(destroys[1].args, (std::vector<std::string>{"5", "", "app-2", ""}));
    auto lines = BodiesFrom(mLog, "app_cleaner.cc");
    // Seven lines are checked in order and the closing rule must be last, so at least eight lines
    // are needed.
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(
        std::vector<std::string>(lines.begin(), lines.begin() + 7),
        (std::vector<std::string>{
            "Cleaning namespace for application app-1", "Cleaning namespace for application app-2",
            "Success to clean resources for application app-1", "Success to clean resources for application app-2",
            "============= Counting =============", "Shuffle Blob: " + std::to_string(ShuffleBlob::GLOBAL_COUNT.load()),
            "Local Blob:   " + std::to_string(LocalBlob::GLOBAL_COUNT.load())}));
    EXPECT_EQ(lines.back(), "====================================");
    // The blob manager's counting lines lie between the counts and the rule.
    auto texts = mLog.Texts();
    auto local = std::find_if(texts.begin(), texts.end(),
                              [](const std::string &t) { return t.find("Local Blob:   ") != std::string::npos; });
    auto rule = std::find_if(local, texts.end(), [](const std::string &t) {
        return t.find("] ====================================") != std::string::npos;
    });
    EXPECT_TRUE(std::any_of(local, rule, [](const std::string &t) { return t.rfind("blob_manager.cc:", 0) == 0; }));

    EXPECT_FALSE(mManager->HasApplication("app-1"));
    std::vector<Ref<ShuffleBlob>> full;
    EXPECT_EQ(mManager->GetFullShuffleBlobs("Spark_app-1_0_0", full, false), 0u);
    EXPECT_EQ(mManager->GetFullShuffleBlobs("Spark_app-10_0_0", full, false), 1u);
    // Only app-1's blobs go: ids 1 to 4 vanish, while app-10 and app-1x keep theirs although their
    // names begin like app-1. The swap list keeps 8 and 12, the remaining full blobs.
    EXPECT_EQ(SwapListIds(*mManager), (Ids{8, 12}));
    EXPECT_EQ(ryx::test::CandidateIds(*handle), (Ids{5, 9}));
    EXPECT_EQ(ryx::test::SwappedIds(*handle), (Ids{6, 10}));
    EXPECT_EQ(ryx::test::FreeQueueIds(*handle), (Ids{7, 11}));
}

TEST_F(CleanersTest, ApplicationCleanerGoesOnAfterARefusedDestruction)
{
    mManager->AddApplication("app-1", MakeRef<ApplicationInfo>("app-1", false));
    // Every BM_DestroyNSSec call for app-1 returns -1 from the fake.
    mFake->FixFor("BM_DestroyNSSec", "app-1", -1);
    auto task = MakeRef<ApplicationCleanTask>();
    task->mBlobManager = mManager;
    task->mAppIds = {"app-1"};
    RunOn<ApplicationCleanService>(task);
    auto lines = BodiesFrom(mLog, "app_cleaner.cc");
    ASSERT_GE(lines.size(), 3u);
    // The refusal is logged as the second line, and the cleaner still reports success and drops
    // the application.
    EXPECT_EQ(lines[1],
              "Failed to destroy memory fabric namespace for application app-1, as reason Failed to "
              "destroy namespace, ret is -1");
    EXPECT_EQ(lines[2], "Success to clean resources for application app-1");
    // The failure line appears once, so the refusal is not logged twice.
    EXPECT_EQ(ryx::test::CountBodies(mLog, lines[1]), 1u);
    EXPECT_FALSE(mManager->HasApplication("app-1"));
}

// Bag "b" of app-1: writable blobs 1 and 2, full blobs 3, 4 and 5 (5 is
// FILE_ONLY); rotation blobs 7 and 8 when a case asks for them.
struct BlobCleanCase {
    const char *name;
    std::string appId;
    // Becomes the application's free memory flag, which the expected log lines echo as 0 or 1.
    bool freeFlag;
    std::vector<std::string> bags;
    std::vector<uint64_t> rotationIds;
    // Decides whether blobs 7 and 8 are registered; rotationIds are only the ids the task asks
    // for.
    bool holdRotation;
    std::vector<std::string> lines;  // of blob_cleaner.cc, in order
    // Ids passed to BM_FreeSec, sorted.
    std::vector<uint64_t> freed;
    // Whether each of blobs 1 to 5 ends up released.
    bool removed;
    // Expected swap list when freeFlag is false: the first three in queue order, the rest sorted.
    std::vector<uint64_t> swapList;
};

// Lets gtest print a case by its name.
void PrintTo(const BlobCleanCase &c, std::ostream *os)
{
    *os << c.name;
}

class BlobCleanerTest : public CleanersTest, public ::testing::WithParamInterface<BlobCleanCase> {};

TEST_P(BlobCleanerTest, CleansBagsAndRotationBlobs)
{
    const auto &c = GetParam();
    mManager->AddApplication("app-1", MakeRef<ApplicationInfo>("app-1", c.freeFlag));
    std::vector<Ref<ShuffleBlob>> blobs;
    for (uint64_t id = 1; id <= 5; ++id) {
        blobs.push_back(MakeBlob({"app-1", id}));
        // Blobs 1 and 2 are writable, at indexes 1 and 2 of bag b; blobs 3, 4 and 5 are full.
        if (id <= 2) {
            mManager->AddGlobalShuffleBlob("b", static_cast<uint32_t>(id), blobs.back());
        } else {
            mManager->AddFullShuffleBlob("b", blobs.back());
        }
    }
    // blobs[4] is blob 5. In free_flag_1 it is released with the others but is never passed to
    // BM_FreeSec.
    blobs[4]->SetStateEnum(ShuffleBlob::FILE_ONLY);
    if (c.holdRotation) {
        for (uint64_t id : {7, 8}) {
            mManager->AddRotationShuffleBlob("app-1", id, MakeBlob({"app-1", id}));
        }
    }
    // The first rotation free fails.
    mFake->FixFor("BM_FreeSec", BmIdFor(7), -1);

    auto task = MakeRef<ShuffleBlobCleanTask>();
    task->mBlobManager = mManager;
    task->mAppId = c.appId;
    task->mBagNames = c.bags;
    for (uint64_t id : c.rotationIds) {
        task->mBlobIds.push_back(MakeRef<ShuffleBlobId>(1, id));
    }
    // A thread without an error record of its own, as the executor's is.
    std::thread([&] { RunOn<ShuffleBlobCleanService>(task); }).join();

    auto lines = BodiesFrom(mLog, "blob_cleaner.cc");
    EXPECT_EQ(lines, c.lines);
    std::vector<uint64_t> freed;
    for (const auto &call : mFake->Calls()) {
        if (call.name == "BM_FreeSec") {
            EXPECT_EQ(call.args[1], "app-1");
            EXPECT_EQ(call.args[2], "0");
            // The first argument is the blob's fabric id; its leading B characters are stripped
            // and the rest is read as a number, so B7 gives 7.
            freed.push_back(std::stoull(call.args[0].substr(call.args[0].find_first_not_of('B'))));
        }
    }
    std::sort(freed.begin(), freed.end());
    EXPECT_EQ(freed, c.freed);
    for (const auto &blob : blobs) {
        // One expected flag applies to all five blobs, the FILE_ONLY one included.
        EXPECT_EQ(blob->mReleased.load(), c.removed) << blob->GetInnerId();
    }
    if (!c.freeFlag) {
        // The full blobs were queued when they filled; the writable ones
        // follow in no fixed order.
        Ids list = SwapListIds(*mManager);
        ASSERT_GE(list.size(), 3u);
        // Sorting from index 3 keeps the full blobs' order: in free_flag_0, the list 3, 4, 5
        // followed by 1 and 2 in either order compares equal to 3, 4, 5, 1, 2.
        std::sort(list.begin() + 3, list.end());
        EXPECT_EQ(list, c.swapList);
    }
}

// Each case appends its flag digit and the closing bracket.
const std::string NOT_FREE_LINE_W =
    "Got <2> writable shuffle blobs with bagName prefix <b> to clean. Free memory flag <";
const std::string NOT_FREE_LINE_F = "Got <3> full shuffle blobs with bagName prefix <b> to clean. Free memory flag <";

// An unknown app-9 logs one line and touches nothing. free_flag_1 frees and releases blobs 1 to 4,
// and releases FILE_ONLY blob 5 without freeing it. free_flag_0 frees nothing and queues the
// writable blobs after the full ones. A bag with no blobs logs nothing. Both rotation blobs are
// freed even though the free of 7 fails. Rotation ids that were never registered give no lines and
// no frees. The last lambda names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlobCleanerTest,
    ::testing::Values(BlobCleanCase{"not_registered",
                                    "app-9",
                                    true,
                                    {"b"},
                                    {7},
                                    true,
                                    {"app-9is not existed when cleaning blobs of applications "},
                                    {},
                                    false,
                                    {}},
                      BlobCleanCase{"free_flag_1",
                                    "app-1",
                                    true,
                                    {"b"},
                                    {},
                                    false,
                                    {NOT_FREE_LINE_W + "1>", NOT_FREE_LINE_F + "1>"},
                                    {1, 2, 3, 4},
                                    true,
                                    {}},
                      BlobCleanCase{"free_flag_0",
                                    "app-1",
                                    false,
                                    {"b"},
                                    {},
                                    false,
                                    {NOT_FREE_LINE_W + "0>", NOT_FREE_LINE_F + "0>"},
                                    {},
                                    false,
                                    {3, 4, 5, 1, 2}},
                      BlobCleanCase{"empty_bag", "app-1", true, {"empty"}, {}, false, {}, {}, false, {}},
                      BlobCleanCase{"rotation_first_free_fails",
                                    "app-1",
                                    false,
                                    {},
                                    {7, 8},
                                    true,
                                    {"Got <2> rotation blobs in <app-1> to be freed.", ""},
                                    {7, 8},
                                    false,
                                    {3, 4, 5}},
                      BlobCleanCase{"rotation_not_held", "app-1", false, {}, {7, 8}, false, {}, {}, false, {3, 4, 5}}),
    [](const ::testing::TestParamInfo<BlobCleanCase> &info) { return std::string(info.param.name); });

}  // namespace
