// Broadcast block batches over the fake fabric. Fetches are answered by the
// operation itself, so they arrive through a real UCX server in this process
// whose opcode-8 service hands them to the shuffle server under test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/rpc/opcodes.h"
#include "common/rpc/rpc_engine.h"
#include "common/util/executor_service.h"
#include "broadcast_test_env.h"
#include "engine_test_env.h"
#include "quarn/server/shuffle/shuffle_server.h"
#include "shared_fake_bm.h"

namespace {

using ryx::common::MakeRef;
using ryx::common::Ref;
using ryx::test::CountLines;
using ryx::test::HasLine;
using namespace ryx::quarn;

constexpr int32_t NO_MEMORY = -79999;
constexpr uint32_t NODE_ID = 9;
const std::string APP = "app_1";

using ryx::test::Blocker;
using ryx::test::FetchServer;

class BroadcastBatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ryx::test::ResetSharedFakeBm(mFake));
        mFront = std::make_unique<FetchServer>(mServer.Get());
        ASSERT_TRUE(mFront->mReady);
        ASSERT_EQ(mManager->Initialize(), 0u);
        ShuffleServer::TestAccess::Configure(*mServer, false);
        ShuffleServer::TestAccess::SetBlobManager(*mServer, mManager);
        ShuffleServer::TestAccess::SetNodeId(*mServer, NODE_ID);
        ShuffleServer::TestAccess::gBroadcastPauseMs = 1;
        mManager->AddApplication(APP, MakeRef<ApplicationInfo>(APP, false));
        ShuffleServer::gBroadcastVarFetchService = MakeRef<BroadcastVarFetchService>();
        ASSERT_TRUE(ShuffleServer::gBroadcastVarFetchService->Start());
    }
    void TearDown() override
    {
        if (mBlocker) {
            mBlocker->Release();
        }
        ShuffleServer::TestAccess::gRefusedFetchAnswered = nullptr;
        ShuffleServer::gBroadcastVarFetchService->Stop();
        ShuffleServer::gBroadcastVarFetchService = nullptr;
        mFront.reset();
        ShuffleServer::TestAccess::gBroadcastPauseMs = ShuffleServer::BROADCAST_ALLOC_PAUSE_MS;
        mFake->Reset();
    }

    Ref<BroadcastBlockBatch> Batch(uint32_t broadcastId, std::vector<uint64_t> sizes)
    {
        auto batch = MakeRef<BroadcastBlockBatch>();
        batch->mAppId = APP;
        batch->mBroadcastId = broadcastId;
        batch->mSizes = std::move(sizes);
        return batch;
    }
    // Holds "broadcastVarFetcher" and fills its queue to leave `free` places.
    void HoldFetcher(uint32_t free)
    {
        mBlocker = MakeRef<Blocker>();
        auto &executor = ShuffleServer::gBroadcastVarFetchService->mExecutorService;
        ASSERT_TRUE(executor->Execute(Ref<ryx::common::Runable>(mBlocker)));
        mBlocker->WaitRunning();
        auto filler = MakeRef<ryx::common::Runable>();
        for (uint32_t i = 0; i + free < 5000; ++i) {
            ASSERT_TRUE(executor->Execute(filler));
        }
    }
    std::vector<uint32_t> FetchStates(const std::string &key)
    {
        auto info = mManager->GetBroadcastVariable(key, false);
        return info ? std::vector<uint32_t>{static_cast<uint32_t>(info->mFetchState)} : std::vector<uint32_t>{};
    }

    FakeBm *mFake = nullptr;
    ryx::test::LogCapture mLog;
    Ref<BlobManager> mManager = MakeRef<BlobManager>(NODE_ID);
    Ref<ShuffleServer> mServer = MakeRef<ShuffleServer>();
    Ref<Blocker> mBlocker;
    std::unique_ptr<FetchServer> mFront;
};

TEST_F(BroadcastBatchTest, CreateThenFetchFromTheCache)
{
    auto answer = MakeRef<BroadcastBlockInfo>();
    ASSERT_EQ(mServer->BroadcastBlockBatchCreate(Batch(7, {300, 100, 200}), answer), 0u);
    EXPECT_EQ(answer->mAppId, APP);
    EXPECT_EQ(answer->mBroadcastId, 7u);
    EXPECT_EQ(answer->mNodeId, NODE_ID);
    EXPECT_EQ(answer->mSizes, (std::vector<uint64_t>{300, 100, 200}));
    ASSERT_EQ(answer->mBmIds.size(), 3u);
    for (const auto &id : answer->mBmIds) {
        ASSERT_EQ(id.size(), 64u);  // the whole buffer: 60 characters, then zero bytes
        EXPECT_EQ(id.find('\0'), 60u);
        EXPECT_EQ(id.find_first_not_of('\0', 60), std::string::npos);
    }
    std::vector<std::string> allocated;
    for (const auto &call : mFake->Calls()) {
        ASSERT_EQ(call.name, "BM_AllocSec");
        EXPECT_EQ(call.args[0], APP);
        EXPECT_EQ(call.args[2], "16");
        allocated.push_back(call.args[1]);
    }
    EXPECT_EQ(allocated, (std::vector<std::string>{"300", "100", "200"}));
    EXPECT_EQ(FetchStates("app_1-7"), (std::vector<uint32_t>{BroadcastCacheInfo::COMPLETE}));

    auto fetched = MakeRef<BroadcastBlockInfo>();
    ASSERT_EQ(mFront->Fetch(7, fetched), 0u);
    EXPECT_EQ(fetched->mBmIds, answer->mBmIds);
    EXPECT_EQ(fetched->mSizes, answer->mSizes);
    EXPECT_EQ(fetched->mNodeId, NODE_ID);
    EXPECT_TRUE(HasLine(mLog, "Fetch from local server, varName: app_1-7 bmIdsize: 3"));
}

// A variable with fewer blocks than sizes is never stored: the blocks made
// before the failure go back to the fabric.
TEST_F(BroadcastBatchTest, CreateIsAllOrNothing)
{
    {
        SCOPED_TRACE("third allocation fails");
        mFake->Reset({0, 0, -1}, 0);
        auto answer = MakeRef<BroadcastBlockInfo>();
        EXPECT_EQ(mServer->BroadcastBlockBatchCreate(Batch(8, {10, 20, 30}), answer), 2100029u);
        EXPECT_EQ(mFake->Count("BM_FreeSec"), 2u);
        for (const auto &call : mFake->Calls()) {
            if (call.name == "BM_FreeSec") {
                EXPECT_EQ(call.args[0].size(), 60u);
                EXPECT_EQ(call.args[1], APP);
            }
        }
        EXPECT_TRUE(HasLine(mLog, "Error to create broadcast block as "));
        EXPECT_TRUE(FetchStates("app_1-8").empty());
    }
    {
        SCOPED_TRACE("application goes during the create");
        mFake->Reset({0, 0}, NO_MEMORY);
        auto answer = MakeRef<BroadcastBlockInfo>();
        uint32_t result = 0;
        std::thread creator([&] { result = mServer->BroadcastBlockBatchCreate(Batch(9, {10, 20, 30}), answer); });
        while (mFake->Count("BM_AllocSec") < 4) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        mManager->RemoveApplication(APP);
        creator.join();
        EXPECT_EQ(result, 2040065u);
        EXPECT_EQ(mFake->Count("BM_FreeSec"), 2u);
        EXPECT_TRUE(FetchStates("app_1-9").empty());
    }
}

TEST_F(BroadcastBatchTest, FullFabricGivesUpAfterAThousandTries)
{
    ShuffleServer::TestAccess::gBroadcastPauseMs = 0;
    mFake->Reset({0}, NO_MEMORY);
    auto answer = MakeRef<BroadcastBlockInfo>();
    EXPECT_EQ(mServer->BroadcastBlockBatchCreate(Batch(10, {10, 20}), answer), 2100029u);
    EXPECT_EQ(mFake->Count("BM_AllocSec"), 1001u);
    EXPECT_EQ(CountLines(mLog, "Error to create broadcast block as out of memory."), 1u);
    EXPECT_EQ(mFake->Count("BM_FreeSec"), 1u);
}

// Requests arriving while one fetch is pending share its task: the only
// free place of the queue is enough, and every request gets one answer.
TEST_F(BroadcastBatchTest, ConcurrentFetchesShareOneTask)
{
    HoldFetcher(1);
    const uint32_t before = mFront->mHandled.load();
    std::vector<uint32_t> results(20, 77);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < results.size(); ++i) {
        clients.emplace_back([this, &results, i] { results[i] = mFront->Fetch(11); });
    }
    while (mFront->mHandled.load() < before + 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(FetchStates("app_1-11"), (std::vector<uint32_t>{BroadcastCacheInfo::PLACEHOLDER}));
    mBlocker->Release();
    for (auto &client : clients) {
        client.join();
    }
    EXPECT_EQ(results, std::vector<uint32_t>(20, 1));
    EXPECT_FALSE(HasLine(mLog, "Add broadcast variable task failed"));
    EXPECT_EQ(FetchStates("app_1-11"), (std::vector<uint32_t>{BroadcastCacheInfo::FAILED}));
    EXPECT_EQ(mFront->Fetch(11), 1u);  // a failed variable is answered at once
}

// A fetch waiting for its task when the node cleans the application is
// answered 2040065 by the clean; the task finds nothing left to answer.
TEST_F(BroadcastBatchTest, FetchWaitingAcrossTheCleanIsAnswered)
{
    HoldFetcher(1);
    const uint32_t before = mFront->mHandled.load();
    uint32_t result = 77;
    std::thread client([&] { result = mFront->Fetch(13); });
    for (int waited = 0; waited < 20000 && mFront->mHandled.load() == before; waited += 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(FetchStates("app_1-13"), (std::vector<uint32_t>{BroadcastCacheInfo::PLACEHOLDER}));
    // The application clean task's steps for the records.
    mManager->RemoveApplication(APP);
    mManager->CleanApplicationBroadcastVariables(APP);
    client.join();
    EXPECT_EQ(result, 2040065u);  // a request left waiting ends at its 20-s limit instead
    EXPECT_TRUE(FetchStates("app_1-13").empty());
}

// Holds the handler of a refused fetch after its answers until the asker has
// looked at the variable (or 10 s went by).
struct RefusedFetchHold {
    static void Hold()
    {
        std::unique_lock<std::mutex> lock(gMutex);
        (void)gChanged.wait_for(lock, std::chrono::seconds(10), [] { return gReleased; });
    }
    static void Set(bool released)
    {
        std::lock_guard<std::mutex> guard(gMutex);
        gReleased = released;
        gChanged.notify_all();
    }
    static inline std::mutex gMutex;
    static inline std::condition_variable gChanged;
    static inline bool gReleased = false;
};

TEST_F(BroadcastBatchTest, FullFetchQueueAnswersAtOnceAndLetsALaterFetchTry)
{
    HoldFetcher(0);
    RefusedFetchHold::Set(false);
    ShuffleServer::TestAccess::gRefusedFetchAnswered = &RefusedFetchHold::Hold;
    EXPECT_EQ(mFront->Fetch(12), 1u);
    // The answer comes once no placeholder waits for a task.
    EXPECT_TRUE(FetchStates("app_1-12").empty());
    RefusedFetchHold::Set(true);
    ShuffleServer::TestAccess::gRefusedFetchAnswered = nullptr;
    EXPECT_EQ(CountLines(mLog, "Add broadcast variable task failed"), 1u);
    mBlocker->Release();
    ShuffleServer::gBroadcastVarFetchService->Stop();  // runs out the fillers
    ShuffleServer::gBroadcastVarFetchService = MakeRef<BroadcastVarFetchService>();
    ASSERT_TRUE(ShuffleServer::gBroadcastVarFetchService->Start());
    EXPECT_EQ(mFront->Fetch(12), 1u);  // answered by the task this fetch started
    EXPECT_EQ(CountLines(mLog, "Add broadcast variable task failed"), 1u);
    EXPECT_EQ(FetchStates("app_1-12"), (std::vector<uint32_t>{BroadcastCacheInfo::FAILED}));
}

}  // namespace
