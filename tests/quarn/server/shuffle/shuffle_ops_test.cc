// Rotation-buffer blobs over the fake fabric, and the calls the aggregation
// makes to the metadata leader, against the scripted stub leader.
#include <gtest/gtest.h>
#include <pthread.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/meta_node_info.h"
#include "comm/fabrpc_lib/netstack/ucx/oob_tcp.h"
#include "comm/fabrpc_lib/rpc_status.h"
#include "common/rpc/opcodes.h"
#include "common/util/configuration.h"
#include "common/util/uid_generator.h"
#include "engine_test_env.h"
#include "support/free_port.h"
#include "quarn/server/big_memory/ns_token_server.h"
#include "quarn/server/shuffle/background_tasks.h"
#include "quarn/server/shuffle/shuffle_server.h"
#include "shared_fake_bm.h"
#include "stub_leader.h"
#include "ylog.h"

namespace {

using ryx::common::MakeRef;
using ryx::common::Ref;
using ryx::test::SerializedBytes;
using ryx::test::StubRequest;
using ryx::test::StubScript;
using namespace ryx::quarn;

// Value the fake fabric returns from an allocation call to mean the fabric is full. `Reset({},
// NO_MEMORY)` makes every call answer it. `Reset({NO_MEMORY, NO_MEMORY, NO_MEMORY}, 0)` answers it
// three times and then 0.
constexpr int32_t NO_MEMORY = -79999;
// Only the low 16 bits reach the id generator and the blob's node id: 0x12345 & 0xFFFF = 0x2345.
// The blob manager is still built with the full value.
constexpr uint32_t NODE_ID = 0x12345;
// Registered with the manager in SetUp, so every test starts with this application present.
const std::string APP = "app_ops";

// Keeps each line with the name of the thread that wrote it.
class ThreadSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // The thread name as `pthread_getname_np` reported it on the writing thread, and the raw
    // payload without spdlog's formatting.
    struct Line {
        std::string thread;
        std::string text;
    };
    // Copies the lines under the base sink's mutex, so a test can scan them while other threads
    // are still logging.
    std::vector<Line> Lines()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return mLines;
    }
    // Waits until a line containing text was written; its thread or "".
    std::string WaitThreadOf(const std::string &text)
    {
        // Polls 1500 times with 10 ms between tries, so it gives up after about 15 s and returns
        // "".
        for (int i = 0; i < 1500; ++i) {
            for (const auto &line : Lines()) {
                if (line.text.find(text) != std::string::npos) {
                    return line.thread;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "";
    }
    // Counts matching lines, not occurrences: a line that holds the text twice adds 1.
    size_t Count(const std::string &text)
    {
        size_t count = 0;
        for (const auto &line : Lines()) {
            count += line.text.find(text) != std::string::npos ? 1 : 0;
        }
        return count;
    }

protected:
    // base_sink calls this with `mutex_` already held, so the push needs no lock of its own. The
    // name is read on the logging thread itself, which is why it names the writer. The zeroed
    // buffer keeps the name terminated.
    void sink_it_(const spdlog::details::log_msg &msg) override
    {
        char name[32] = {0};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        mLines.push_back({name, std::string(msg.payload.data(), msg.payload.size())});
    }
    // Lines are stored at once and nothing is buffered, so there is nothing to flush.
    void flush_() override {}

private:
    std::vector<Line> mLines;
};

// Wires a real ShuffleServer to a fresh BlobManager, the shared fake fabric, a stub metadata
// leader and a running blob clean service. All of it goes through TestAccess hooks and globals.
class ShuffleOpsTest : public ::testing::Test {
protected:
    // Order matters here. The manager is initialised before the server gets it. The application is
    // added before any create looks it up. The clean service is started because batch delete and
    // bag-id lookups queue tasks on it.
    void SetUp() override
    {
        // `ResetSharedFakeBm` asserts internally; wrapping it stops SetUp when one of its
        // assertions fails instead of running on with a null `mFake`.
        ASSERT_NO_FATAL_FAILURE(ryx::test::ResetSharedFakeBm(mFake));
        ryx::utilities::log::YLog::InstallSink(mSink, 0, true);
        ASSERT_TRUE(ryx::test::ConfigureStubLeaderClient());
        ASSERT_EQ(mManager->Initialize(), 0u);
        ShuffleServer::TestAccess::Configure(*mServer, false);
        ShuffleServer::TestAccess::SetBlobManager(*mServer, mManager);
        ShuffleServer::TestAccess::SetNodeId(*mServer, NODE_ID);
        auto gen = MakeRef<ryx::common::UidGenerator>();
        gen->SetNodeId(NODE_ID & 0xFFFF);
        ShuffleServer::TestAccess::SetIdGen(gen);
        // A 1 ms pause between allocation retries keeps the full-fabric waits short. It also lets
        // the 100 ms deadline case see more than one allocation call.
        ShuffleServer::TestAccess::gBlobCreatePauseMs = 1;
        mManager->AddApplication(APP, MakeRef<ApplicationInfo>(APP, false));
        // A new clean service per test. Tests call Stop on it to run out its queue before checking
        // what it logged.
        ShuffleServer::gShuffleBlobCleanService = MakeRef<ShuffleBlobCleanService>();
        ASSERT_TRUE(ShuffleServer::gShuffleBlobCleanService->Start());
    }
    // Undoes SetUp in reverse. The service is stopped before its global is cleared, and the sink
    // is uninstalled while the fixture still owns it.
    void TearDown() override
    {
        ShuffleServer::gShuffleBlobCleanService->Stop();
        ShuffleServer::gShuffleBlobCleanService = nullptr;
        ryx::test::ResetStubLeaderClient();
        ShuffleServer::TestAccess::SetIdGen(Ref<ryx::common::UidGenerator>());
        ryx::utilities::log::YLog::Uninstall();
        mFake->Reset();
    }

    // Each script answers one opcode. Calling this again within a test replaces the leader's
    // script.
    void StartLeader(const std::vector<std::string> &scripts)
    {
        ASSERT_TRUE(ryx::test::StartStubLeader(mLeader, scripts));
    }
    // Builds a BAG_BATCH_LIST_GET reply for the range start..start+count-1, with prefix "bags" and
    // the prefixes the caller should clean. `delayMs` holds the reply back so that concurrent
    // callers overlap. The third StubScript argument is 0 here; tests pass 1 to make a call fail.
    static std::string BagAnswer(uint32_t start, uint32_t count, const std::vector<std::string> &removed,
                                 uint32_t delayMs = 0)
    {
        ShuffleBagIdList list;
        list.mStartBagId = start;
        list.mBagCount = count;
        list.mBagNamePrefix = "bags";
        list.mBagNamePrefixToBeCleanedList = removed;
        return StubScript(ryx::common::BAG_BATCH_LIST_GET, delayMs, 0, SerializedBytes(list));
    }
    // Every request the leader saw, once no more come.
    std::vector<StubRequest> LeaderRequests()
    {
        mLeader.Drain();
        std::vector<StubRequest> requests;
        StubRequest request;
        while (mLeader.NextRequest(request, 100)) {
            requests.push_back(request);
        }
        return requests;
    }

    // Set by ResetSharedFakeBm in SetUp.
    FakeBm *mFake = nullptr;
    std::shared_ptr<ThreadSink> mSink = std::make_shared<ThreadSink>();
    ryx::test::EngineStub mLeader;
    Ref<BlobManager> mManager = MakeRef<BlobManager>(NODE_ID);
    Ref<ShuffleServer> mServer = MakeRef<ShuffleServer>();
};

// On a fresh manager the first rotation blob gets bag id 1. Its inner id is non-zero and mirrors
// `mId`.
TEST_F(ShuffleOpsTest, RotationBlobIsFilledAndStored)
{
    auto blob = MakeRef<ShuffleBlob>();
    ASSERT_EQ(mServer->BlobCreate(APP, "bag", 4096, 4, blob, "", 0), 0u);
    ASSERT_TRUE(blob->mId);
    EXPECT_EQ(blob->mId->mBagId, 1u);
    EXPECT_EQ(blob->GetBagId(), 1u);
    EXPECT_NE(blob->GetInnerId(), 0u);
    EXPECT_EQ(blob->GetInnerId(), blob->mId->mInnerId);
    // The fabric id handed back by the fake is 60 characters.
    EXPECT_EQ(blob->BmId().size(), 60u);
    EXPECT_EQ(blob->GetNodeId(), NODE_ID & 0xFFFF);
    EXPECT_EQ(blob->GetTotalSize(), 4096u);
    // One create makes exactly one fabric call, carrying the application, the size, "16" and
    // "null".
    auto calls = mFake->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{APP, "4096", "16", "null"}));
    // Stored under "<app>_<id>".
    std::list<Ref<ShuffleBlob>> taken;
    // The return value is the number of ids found. The stored blob is the same object the create
    // filled, not a copy.
    EXPECT_EQ(mManager->TakeRotationShuffleBlobs(APP, {blob->mId}, taken), 1u);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken.front().Get(), blob.Get());
}

TEST_F(ShuffleOpsTest, BlobCreateRefusals)
{
    auto blob = MakeRef<ShuffleBlob>();
    // With 2 as the fourth argument the create is refused after logging, before any allocation.
    // The other tests pass 4.
    EXPECT_EQ(mServer->BlobCreate(APP, "bag", 4096, 2, blob, "", 0), 1u);
    EXPECT_EQ(mSink->Count("Doesn't support for this branch."), 1u);
    EXPECT_EQ(mFake->Count("BM_AllocSec"), 0u);

    // Isolated: the token the namespace was registered with must come along.
    const std::string token(32, 'k');
    // With isolation on, registration records the token. Both create and batch delete then compare
    // the caller's token against it and refuse before touching the fabric.
    ShuffleServer::TestAccess::SetIsolation(*mServer, true);
    ASSERT_EQ(mServer->AppRegister("app_iso", false, token), 0u);
    // Clears the calls the registration made, so the counts below see only the refused creates.
    mFake->Reset();
    EXPECT_EQ(mServer->BlobCreate("app_iso", "bag", 64, 4, blob, std::string(32, 'x'), 0), 2100043u);
    EXPECT_EQ(mSink->Count("Error to check token for ns app_iso with hr "), 1u);
    std::vector<Ref<ShuffleBlobId>> ids{MakeRef<ShuffleBlobId>(1, 5)};
    EXPECT_EQ(mServer->BlobBatchDelete("app_iso", std::move(ids), 4, "wrong"), 2100043u);
    EXPECT_EQ(mSink->Count("Failed to check token for ns app_iso when batch delete blob"), 1u);
    EXPECT_EQ(mFake->Count("BM_AllocSec"), 0u);
    // The token given at registration passes, and the same create succeeds.
    EXPECT_EQ(mServer->BlobCreate("app_iso", "bag", 64, 4, blob, token, 0), 0u);
}

// While the fabric is full the create waits, but only while its application
// stays and its deadline has not passed; memory freed in time lets it finish.
TEST_F(ShuffleOpsTest, FullFabricWaitEndsWithDeadlineApplicationOrMemory)
{
    {
        SCOPED_TRACE("deadline");
        mFake->Reset({}, NO_MEMORY);
        auto blob = MakeRef<ShuffleBlob>();
        // Deadlines are absolute milliseconds on the RPC clock. This one is 100 ms from now.
        const auto deadline = static_cast<int64_t>(RyxRpcNowUs() / 1000 + 100);
        // Each retry fails, so the create keeps retrying until the deadline has passed. It returns
        // 2020019 and leaves `mId` unset.
        EXPECT_EQ(mServer->BlobCreate(APP, "bag", 64, 4, blob, "", deadline), 2020019u);
        EXPECT_GE(RyxRpcNowUs() / 1000, static_cast<uint64_t>(deadline));
        EXPECT_FALSE(blob->mId);
        EXPECT_GT(mFake->Count("BM_AllocSec"), 1u);
    }
    {
        SCOPED_TRACE("application removed during the wait");
        mFake->Reset({}, NO_MEMORY);
        auto blob = MakeRef<ShuffleBlob>();
        uint32_t result = 0;
        // Deadline 0 sets no time limit, so only the application's removal can end this wait.
        std::thread creator([&] { result = mServer->BlobCreate(APP, "bag", 64, 4, blob, "", 0); });
        // Waits for three attempts so the removal lands while the create is already retrying, not
        // before it starts.
        while (mFake->Count("BM_AllocSec") < 3) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        mManager->RemoveApplication(APP);
        creator.join();
        EXPECT_EQ(result, 2040065u);
        EXPECT_FALSE(blob->mId);
        EXPECT_TRUE(blob->BmId().empty());
        // Re-added for the next block and for TearDown's clean service stop.
        mManager->AddApplication(APP, MakeRef<ApplicationInfo>(APP, false));
    }
    {
        SCOPED_TRACE("memory freed in time");
        // The first three calls fail and the fourth succeeds, so the create finishes after 4
        // calls, well inside 10 s.
        mFake->Reset({NO_MEMORY, NO_MEMORY, NO_MEMORY}, 0);
        auto blob = MakeRef<ShuffleBlob>();
        const auto deadline = static_cast<int64_t>(RyxRpcNowUs() / 1000 + 10000);
        EXPECT_EQ(mServer->BlobCreate(APP, "bag", 64, 4, blob, "", deadline), 0u);
        EXPECT_EQ(mFake->Count("BM_AllocSec"), 4u);
        EXPECT_EQ(blob->BmId().size(), 60u);
    }
}

TEST_F(ShuffleOpsTest, BatchDeleteQueuesOneCleanTaskOnBlobCleaner)
{
    std::vector<Ref<ShuffleBlobId>> none;
    // An empty id list returns 0 at once; the run count at the end shows it queued nothing.
    EXPECT_EQ(mServer->BlobBatchDelete(APP, std::move(none), 4, ""), 0u);
    std::vector<Ref<ShuffleBlobId>> two{MakeRef<ShuffleBlobId>(1, 11), MakeRef<ShuffleBlobId>(1, 12)};
    // With 0 as the fourth argument the delete is refused with 1 and the "Failed assert as false"
    // line.
    EXPECT_EQ(mServer->BlobBatchDelete(APP, std::move(two), 0, ""), 1u);
    EXPECT_EQ(mSink->Count("Failed assert as false"), 1u);
    for (uint64_t id : {11, 12}) {
        auto blob = MakeRef<ShuffleBlob>();
        // 58 'R' plus the two digits of 11 or 12 gives the 60-character fabric id a rotation blob
        // carries.
        blob->SetBmId(std::string(58, 'R') + std::to_string(id));
        mManager->AddRotationShuffleBlob(APP, id, blob);
    }
    std::vector<Ref<ShuffleBlobId>> again{MakeRef<ShuffleBlobId>(1, 11), MakeRef<ShuffleBlobId>(1, 12)};
    // Both ids are now stored, so this delete queues one task to free them.
    EXPECT_EQ(mServer->BlobBatchDelete(APP, std::move(again), 4, ""), 0u);
    ShuffleServer::gShuffleBlobCleanService->Stop();  // runs out the queue
    // The free runs on the cleaner thread, not the caller's, and frees both blobs with one
    // BM_FreeSec each.
    EXPECT_EQ(mSink->WaitThreadOf("Got <2> rotation blobs in <" + APP + "> to be freed."), "blobCleaner");
    EXPECT_EQ(mFake->Count("BM_FreeSec"), 2u);
    // Exactly one cleaner line names the application. So the two ids went in one task, and the
    // empty and refused deletes added none.
    size_t runs = 0;
    for (const auto &line : mSink->Lines()) {
        runs += line.thread == "blobCleaner" && line.text.find(APP) != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(runs, 1u);  // the empty list queued nothing
}

TEST_F(ShuffleOpsTest, TwoMissesOfOneBagMakeOneLeaderCall)
{
    // The reply is held 300 ms, so both lookups below miss the cache while the first call is still
    // out.
    StartLeader({BagAnswer(100, 4, {}, 300)});
    // The leader knows the bag by the text before the name's 5th "_".
    const std::string bag = "s_app_ops_3_0_7";
    int first = -1;
    int second = -1;
    uint32_t firstResult = 1;
    uint32_t secondResult = 1;
    // The second argument is the partition. With the range starting at 100, partitions 1, 2 and 3
    // get 101, 102 and 103.
    std::thread a([&] { firstResult = mServer->GetBagId(bag, 1, 3, 0, first, APP); });
    std::thread b([&] { secondResult = mServer->GetBagId(bag, 2, 3, 0, second, APP); });
    a.join();
    b.join();
    EXPECT_EQ(firstResult, 0u);
    EXPECT_EQ(secondResult, 0u);
    EXPECT_EQ(first, 101);
    EXPECT_EQ(second, 102);
    size_t bagCalls = 0;
    for (const auto &request : LeaderRequests()) {
        if (request.id != ryx::common::BAG_BATCH_LIST_GET) {
            continue;
        }
        ++bagCalls;
        ShuffleBagInfoGetRequest asked;
        std::string bytes = request.bytes;
        // Parsing a copy of the captured bytes checks the name the server sent, cut at the 5th
        // "_", and the stage argument.
        asked.SetInputRawData(bytes.data(), static_cast<uint32_t>(bytes.size()), true);
        ASSERT_EQ(asked.Deserialize(), ryx::common::RYX_OK);
        EXPECT_EQ(asked.mName, "s_app_ops_3_0");
        EXPECT_EQ(asked.mStageId, 3u);
    }
    // The second miss waited on the first one's call instead of making its own.
    EXPECT_EQ(bagCalls, 1u);
    // Now cached: no call at all.
    int cached = -1;
    // Answered from the cached range with no leader call.
    EXPECT_EQ(mServer->GetBagId(bag, 3, 3, 0, cached, APP), 0u);
    EXPECT_EQ(cached, 103);
}

TEST_F(ShuffleOpsTest, BagIdFailures)
{
    {
        SCOPED_TRACE("removed bags queue one clean task; a partition outside the entry gives 1");
        // Range 10..11 covers partitions 0 and 1 only. The reply also asks for two prefixes to be
        // cleaned.
        StartLeader({BagAnswer(10, 2, {"s_old_1_0", "s_old_2_0"})});
        // Only `s_old_2_0` has a stored blob, so only that prefix has anything to clean.
        mManager->AddGlobalShuffleBlob("s_old_2_0", 0, MakeRef<ShuffleBlob>());
        int bagId = -1;
        // Partition 5 lies outside the returned range, so the lookup gives 1 and logs the name
        // with `_5` appended.
        EXPECT_EQ(mServer->GetBagId("s_app_ops_4_0", 5, 4, 0, bagId, APP), 1u);
        EXPECT_EQ(mSink->Count("Error to get bag id by bag name from blog manager. Bag name : s_app_ops_4_0_5"), 1u);
        ShuffleServer::gShuffleBlobCleanService->Stop();
        EXPECT_EQ(mSink->WaitThreadOf("Got <1> writable shuffle blobs with bagName prefix <s_old_2_0> to clean. "
                                      "Free memory flag <0>"),
                  "blobCleaner");
        // One cleaning line in all: the prefix with no blobs logs none.
        EXPECT_EQ(mSink->Count("shuffle blobs with bagName prefix"), 1u);
    }
    {
        SCOPED_TRACE("leader call fails");
        // The leader answers with status 1. Only the low bit of the result is checked.
        StartLeader({StubScript(ryx::common::BAG_BATCH_LIST_GET, 0, 1)});
        int bagId = -1;
        uint32_t result = mServer->GetBagId("s_app_ops_5_0", 0, 5, 0, bagId, APP);
        EXPECT_EQ(result & 1U, 1u);
        EXPECT_EQ(mSink->Count("Error to get bag id by bag name from  meta server. Bag name: s_app_ops_5_0"), 1u);
    }
}

TEST_F(ShuffleOpsTest, UpdateBlobsMetaGoesToTheLeader)
{
    std::vector<Ref<ShuffleBlob>> blobs{MakeRef<ShuffleBlob>()};
    blobs[0]->SetId(MakeRef<ShuffleBlobId>(7, 70));
    blobs[0]->SetBmId(std::string(60, 'B'));
    Ref<ShuffleBlobStateIndexList> states;
    // No leader has been started, so the call fails before sending, with 2040011.
    EXPECT_EQ(mServer->UpdateBlobsMeta(APP, 3, blobs, states), 2040011u);
    EXPECT_EQ(mSink->Count("Failed to get meta rpc"), 1u);

    ShuffleBlobStateIndexList answer;
    answer.mBlobIndexCount = 1;
    StartLeader({StubScript(ryx::common::BLOB_BATCH_UPDATE, 0, 0, SerializedBytes(answer))});
    // The leader's reply fills `states`, which was null before.
    EXPECT_EQ(mServer->UpdateBlobsMeta(APP, 3, blobs, states), 0u);
    ASSERT_TRUE(states);
    EXPECT_EQ(states->BlobIndexCount(), 1u);
    auto requests = LeaderRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].id, ryx::common::BLOB_BATCH_UPDATE);
    ShuffleBlobListAndTaskInfo sent;
    std::string bytes = requests[0].bytes;
    sent.SetInputRawData(bytes.data(), static_cast<uint32_t>(bytes.size()), true);
    ASSERT_EQ(sent.Deserialize(), ryx::common::RYX_OK);
    // The request carries the namespace, the flag argument 3, and one value for the one blob.
    EXPECT_EQ(sent.mNs, APP);
    EXPECT_EQ(sent.mFlag, 3u);
    EXPECT_EQ(sent.mValueList.size(), 1u);

    // The same call with the leader answering status 1 gives 2060009 and a log line naming the
    // application.
    StartLeader({StubScript(ryx::common::BLOB_BATCH_UPDATE, 0, 1)});
    uint32_t failed = mServer->UpdateBlobsMeta(APP, 3, blobs, states);
    EXPECT_EQ(failed, 2060009u);
    EXPECT_EQ(mSink->Count("Failed to update data for blobs for " + APP), 1u);
}

}  // namespace
