// Fetching broadcast variables to this node: fetches arrive over UCX at the
// shuffle server under test, its fetch tasks ask a scripted leader (in this
// process, over UCX) and copy through the fake fabric.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "broadcast_test_env.h"
#include "cluster/meta_node_info.h"
#include "comm/fabrpc_lib/netstack/ucx/oob_tcp.h"
#include "common/util/alloc_fault.h"
#include "common/util/configuration.h"
#include "engine_test_env.h"
#include "quarn/server/shuffle/broadcast_var_fetcher.h"
#include "quarn/server/shuffle/shuffle_server.h"
#include "shared_fake_bm.h"

namespace {

using ryx::common::MakeRef;
using ryx::common::Ref;
using ryx::test::BroadcastLeader;
using ryx::test::CountLines;
using ryx::test::HasLine;
using namespace ryx::quarn;

// Allocation answer that these tests pair with the out-of-memory log line.
constexpr int32_t NO_MEMORY = -79999;
constexpr uint32_t NODE_ID = 5;
// The node the leader reports as holding the variable, so blocks must be copied here from there.
constexpr uint32_t REMOTE_NODE = 9;
const std::string APP = "app_1";
const std::string KEY = "app_1-7";
// Block sizes in block order, checked against each allocation and copy.
const std::vector<uint64_t> SIZES{1000, 2000, 3000};

// Replaces the engine's retry sleep so that retries do not stall the tests.
void NoSleep(uint32_t) {}

// Makes a 60-character id of fill with its last character set to the digit n. For example, Id('R',
// 1) is 59 'R's followed by '1'. n must stay within 0 to 9, because the copy check reads the block
// number back from that last character.
std::string Id(char fill, int n)
{
    std::string id(60, fill);
    id.back() = static_cast<char>('0' + n);
    return id;
}

struct Fetched {
    // 77 is a result no fetch returns, so a request that never got an answer shows up.
    uint32_t result = 77;
    Ref<BroadcastBlockInfo> info = MakeRef<BroadcastBlockInfo>();
};

class BroadcastFetchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ryx::test::ResetSharedFakeBm(mFake));
        // The local ids checked later have to be distinct, so the fake is set to hand out distinct
        // ids.
        mFake->uniqueIds = true;
        ASSERT_TRUE(mFront.mReady);
        ASSERT_TRUE(mLeader.mReady);
        auto conf = ryx::common::Configuration::GetInstance();
        ASSERT_TRUE(conf);
        conf->Set("ryx.quarn.rpc.enableTLS", false);
        conf->Set("ryx.quarn.rpc.enableAuthentication", false);
        // TLS and authentication are off, and the meta port points at the in-process leader, so
        // the engine talks to it directly.
        conf->Set("ryx.quarn.rpc.shuffle_meta.port", static_cast<int32_t>(mLeader.mPort));
        ShuffleMetaRPCEngine::mRetrySleep = NoSleep;
        ryx::rpc::OobSetRetrySleep([](uint32_t) {});
        {
            auto record = ryx::common::MetaNodeInfo::GetInstance();
            std::unique_lock<std::shared_mutex> lock(record->mLeaderLock);
            // The leader address is written under the exclusive lock of the leader record.
            record->mLeaderIp = "127.0.0.1";
        }
        ASSERT_EQ(mManager->Initialize(), 0u);
        ShuffleServer::TestAccess::Configure(*mServer, false);
        ShuffleServer::TestAccess::SetBlobManager(*mServer, mManager);
        ShuffleServer::TestAccess::SetNodeId(*mServer, NODE_ID);
        mManager->AddApplication(APP, MakeRef<ApplicationInfo>(APP, false));
        auto engine = ShuffleMetaRPCEngine::CreateInstance(5000, false, Ref<ShuffleServerRPCEngine>());
        ASSERT_TRUE(engine);
        // The pool size is set before Initialize, so it is in place when the engine initialises.
        engine->mPoolSize = 1;
        ASSERT_EQ(engine->Initialize(), ryx::common::RYX_OK);
        ShuffleServer::TestAccess::SetMetaEngine(engine);
        ShuffleServer::gBroadcastVarFetchService = MakeRef<BroadcastVarFetchService>();
        ASSERT_TRUE(ShuffleServer::gBroadcastVarFetchService->Start());
        StartBlockFetcher();
        // The scripts are set last, once the engine and both services are up.
        mLeader.Set(RemoteScripts());
    }
    void TearDown() override
    {
        // Services are stopped before they are dropped. The sleep hooks are cleared and the
        // allocation pause set back to 1 ms for the next test.
        ShuffleServer::gBroadcastVarFetchService->Stop();
        ShuffleServer::gBroadcastVarFetchService = nullptr;
        ShuffleServer::gBlockFetchService->Stop();
        ShuffleServer::gBlockFetchService = nullptr;
        ShuffleServer::TestAccess::SetMetaEngine(Ref<ShuffleMetaRPCEngine>());
        ShuffleMetaRPCEngine::mRetrySleep = nullptr;
        ryx::rpc::OobSetRetrySleep(nullptr);
        BroadcastVarFetchTask::TestAccess::gAllocPauseMs = 1;
        mFake->Reset();
    }

    void StartBlockFetcher()
    {
        ShuffleServer::gBlockFetchService = MakeRef<BlockFetchService>();
        ASSERT_TRUE(ShuffleServer::gBlockFetchService->Start());
    }
    // Runs out the block tasks still queued, so their calls are all recorded.
    void DrainBlockFetcher()
    {
        // After the stop, a new service is started so that later fetches still have a block
        // fetcher.
        ShuffleServer::gBlockFetchService->Stop();
        StartBlockFetcher();
    }

    // Variable on node 9 with blocks of SIZES; block 1 has two holders,
    // and only blocks 0 and 1 ask for the copy to be registered.
    static BroadcastLeader::Scripts RemoteScripts()
    {
        BroadcastLeader::Scripts scripts;
        scripts.varGet = [](const BroadcastVar &, BroadcastBlockInfo &out) {
            // The variable is reported on node 9, so every fetch has to allocate and copy locally.
            out.mAppId = APP;
            out.mBroadcastId = 7;
            out.mNodeId = REMOTE_NODE;
            out.mBmIds = {Id('R', 0), Id('R', 1), Id('R', 2)};
            out.mSizes = SIZES;
            return 0u;
        };
        scripts.blockGet = [](const BlockInfoRequest &request, BlockBmInfo &out) {
            out.mBmIds = request.mBlockId == 1 ? std::vector<std::string>{Id('H', 1), Id('G', 1)}
                                               : std::vector<std::string>{Id('H', static_cast<int>(request.mBlockId))};
            out.mRegisterCopy = request.mBlockId != 2;
            return 0u;
        };
        return scripts;
    }

    // Holds "broadcastVarFetcher" until `count` fetches of variable 7 wait,
    // then lets the fetch run.
    std::vector<Fetched> FetchTogether(size_t count)
    {
        // Keeps the fetch executor busy, so every request arrives while its task is still queued
        // and waits on the same placeholder.
        auto blocker = MakeRef<ryx::test::Blocker>();
        EXPECT_TRUE(ShuffleServer::gBroadcastVarFetchService->Execute(Ref<ryx::common::Runable>(blocker)));
        blocker->WaitRunning();
        const uint32_t before = mFront.mHandled.load();
        std::vector<Fetched> fetched(count);
        std::vector<std::thread> clients;
        for (auto &one : fetched) {
            clients.emplace_back([this, &one] { one.result = mFront.Fetch(7, one.info); });
        }
        // Waits up to 4000 times 5 ms (20 s) for all count requests to reach the server.
        for (int i = 0; i < 4000 && mFront.mHandled.load() < before + count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(mFront.mHandled.load(), before + count);
        blocker->Release();
        for (auto &client : clients) {
            client.join();
        }
        return fetched;
    }
    std::vector<FakeBmCall> CallsOf(const std::string &name)
    {
        std::vector<FakeBmCall> found;
        for (auto &call : mFake->Calls()) {
            if (call.name == name) {
                found.push_back(call);
            }
        }
        return found;
    }
    // Back to a registered application without variables and the remote script.
    void Restart()
    {
        // Drains first, so block tasks left from the last case finish before the reset clears
        // their recorded calls.
        DrainBlockFetcher();
        mFake->Reset();
        mFake->uniqueIds = true;
        mManager->CleanApplicationBroadcastVariables(APP);
        // Re-adds the application in case an earlier test removed it.
        if (!mManager->HasApplication(APP)) {
            mManager->AddApplication(APP, MakeRef<ApplicationInfo>(APP, false));
        }
        mLeader.Set(RemoteScripts());
        // Undoes a case that set the allocation pause to 0.
        BroadcastVarFetchTask::TestAccess::gAllocPauseMs = 1;
    }

    FakeBm *mFake = nullptr;
    Ref<BlobManager> mManager = MakeRef<BlobManager>(NODE_ID);
    Ref<ShuffleServer> mServer = MakeRef<ShuffleServer>();
    ryx::test::FetchServer mFront{mServer.Get()};
    BroadcastLeader mLeader;
};

TEST_F(BroadcastFetchTest, BlocksAlreadyOnThisNode)
{
    ryx::test::LogCapture log;
    auto scripts = RemoteScripts();
    scripts.varGet = [](const BroadcastVar &, BroadcastBlockInfo &out) {
        out.mAppId = APP;
        out.mBroadcastId = 7;
        // The leader reports this node as the holder, so the blocks are used as they are.
        out.mNodeId = NODE_ID;
        out.mBmIds = {Id('L', 0), Id('L', 1), Id('L', 2)};
        out.mSizes = SIZES;
        return 0u;
    };
    mLeader.Set(scripts);
    for (const auto &one : FetchTogether(8)) {
        EXPECT_EQ(one.result, 0u);
        EXPECT_EQ(one.info->mNodeId, NODE_ID);
        EXPECT_EQ(one.info->mBmIds, (std::vector<std::string>{Id('L', 0), Id('L', 1), Id('L', 2)}));
        EXPECT_EQ(one.info->mSizes, SIZES);
    }
    EXPECT_TRUE(HasLine(log, "Broadcast variable app_1-7 has been remote writen by driver."));
    Fetched ninth;
    EXPECT_EQ(mFront.Fetch(7, ninth.info), 0u);
    EXPECT_TRUE(HasLine(log, "Fetch from local server, varName: app_1-7 bmIdsize: 3"));
    EXPECT_TRUE(CallsOf("BM_AllocSec").empty());
    EXPECT_TRUE(CallsOf("BM_CopySec").empty());
    // Eight waiting fetches and the ninth, cached one together cost a single variable lookup at
    // the leader.
    EXPECT_EQ(mLeader.Seen(mLeader.mVarGets).size(), 1u);
}

TEST_F(BroadcastFetchTest, BlocksFromAnotherNode)
{
    bool failedFirst = false;
    bool goodFirst = false;
    // The order in which block 1's holders are tried is not fixed. Rounds repeat, up to 40, until
    // both orders are seen: one where the failing holder is tried first and one where it is not.
    for (int round = 0; round < 40 && !(failedFirst && goodFirst); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Restart();
        // copyAnswers gives the copy result for each source id.
        mFake->copyAnswers[Id('H', 1)] = -1;  // block 1's first holder cannot be copied from
        ryx::test::LogCapture log;
        auto fetched = FetchTogether(8);
        DrainBlockFetcher();

        auto varGets = mLeader.Seen(mLeader.mVarGets);
        ASSERT_EQ(varGets.size(), 1u);
        // The request carries this node's id in mBlockNum.
        EXPECT_EQ(varGets[0]->mBlockNum, NODE_ID);
        EXPECT_TRUE(HasLine(log, "Fetch from remote node: 9 size: 3"));

        auto allocs = CallsOf("BM_AllocSec");
        // One allocation per block, in block order, each with the application, the block's size
        // and "16".
        ASSERT_EQ(allocs.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(allocs[i].args[0], APP);
            EXPECT_EQ(allocs[i].args[1], std::to_string(SIZES[i]));
            EXPECT_EQ(allocs[i].args[2], "16");
        }
        std::multiset<uint32_t> asked;
        for (const auto &request : mLeader.Seen(mLeader.mBlockGets)) {
            asked.insert(request->mBlockId);
        }
        // The leader is asked about each block exactly once.
        EXPECT_EQ(asked, (std::multiset<uint32_t>{0, 1, 2}));

        ASSERT_EQ(fetched[0].result, 0u);
        const std::vector<std::string> local = fetched[0].info->mBmIds;
        ASSERT_EQ(local.size(), 3u);
        for (const auto &one : fetched) {
            EXPECT_EQ(one.result, 0u);
            EXPECT_EQ(one.info->mNodeId, NODE_ID);
            EXPECT_EQ(one.info->mBmIds, local);
            EXPECT_EQ(one.info->mSizes, SIZES);
        }
        EXPECT_EQ(std::set<std::string>(local.begin(), local.end()).size(), 3u);
        for (const auto &id : local) {
            EXPECT_EQ(id.size(), 60u);
        }
        EXPECT_TRUE(HasLine(log, "Fetch from remote server finish, varName: app_1-7 block num: 3"));

        // Every copy fills its block's object from offset 0, the whole block.
        std::set<std::string> sources;
        for (const auto &copy : CallsOf("BM_CopySec")) {
            sources.insert(copy.args[0]);
            // Id('G', 1) belongs to block 1. Every other source id ends in its block's digit.
            size_t block = copy.args[0] == Id('G', 1) ? 1 : static_cast<size_t>(copy.args[0].back() - '0');
            EXPECT_EQ(copy.args[1], "0");
            EXPECT_EQ(copy.args[2], local[block]);
            EXPECT_EQ(copy.args[3], "0");
            EXPECT_EQ(copy.args[4], std::to_string(SIZES[block]));
            EXPECT_EQ(copy.args[5], APP);
        }
        EXPECT_TRUE(sources.count(Id('G', 1)) == 1);
        const bool triedBad = sources.count(Id('H', 1)) == 1;
        // The copy failure is logged exactly when the failing holder was tried.
        EXPECT_EQ(HasLine(log, "BmCopy failed for broadcast app_1-7 block 1 bmId " + local[1]), triedBad);
        (triedBad ? failedFirst : goodFirst) = true;

        auto adds = mLeader.Seen(mLeader.mAdds);
        // Blocks 0 and 1 are registered. Block 2 is not, because its script clears mRegisterCopy.
        // In each registration, mSizes holds the block index rather than a size.
        ASSERT_EQ(adds.size(), 2u);
        std::set<uint64_t> registered;
        for (const auto &add : adds) {
            ASSERT_EQ(add->mSizes.size(), 1u);
            ASSERT_LT(add->mSizes[0], 2u);
            registered.insert(add->mSizes[0]);
            EXPECT_EQ(add->mBmIds, std::vector<std::string>{local[add->mSizes[0]]});
            EXPECT_EQ(add->mNodeId, NODE_ID);
        }
        EXPECT_EQ(registered, (std::set<uint64_t>{0, 1}));
    }
    EXPECT_TRUE(failedFirst);
    EXPECT_TRUE(goodFirst);
}

// Each failure answers the three waiting requests; a later fetch then gets
// its answer at once instead of waiting out its time-out.
struct FailureCase {
    // One failure to arrange, with the answers and fabric call counts expected after it.
    std::string name;
    std::function<void(BroadcastFetchTest &, FakeBm &, BroadcastLeader::Scripts &)> arrange;
    uint32_t waiting;  // what the waiting requests get
    uint32_t later;    // what a later fetch gets
    std::vector<std::string> lines;
    std::vector<std::string> absent;
    size_t frees;   // BM_FreeSec calls
    size_t allocs;  // BM_AllocSec calls
    size_t copies;  // BM_CopySec calls
};

TEST_F(BroadcastFetchTest, FailuresAnswerEveryWaitingRequest)
{
    const std::vector<FailureCase> cases{
        {"leader refuses the variable",
         [](auto &, auto &, auto &scripts) {
             // The variable lookup fails, so no fabric call is made.
             scripts.varGet = [](const BroadcastVar &, BroadcastBlockInfo &) { return 2060411u; };
         },
         1,
         1,
         {"Get broadcast variable info failed for app_1-7"},
         {},
         0,
         0,
         0},
        {"record without blocks",
         [](auto &, auto &, auto &scripts) {
             // The lookup succeeds, but the record lists no blocks.
             scripts.varGet = [](const BroadcastVar &, BroadcastBlockInfo &out) {
                 out.mNodeId = REMOTE_NODE;
                 return 0u;
             };
         },
         1,
         1,
         {"Get broadcast variable info failed for app_1-7"},
         {},
         0,
         0,
         0},
        {"fabric full from block 1 on",
         [](auto &, auto &fake, auto &) {
             // Block 0 is allocated, and every later allocation answers out of memory. The
             // expected result is 1001 allocations with no pause between them, then block 0's
             // object is freed.
             BroadcastVarFetchTask::TestAccess::gAllocPauseMs = 0;
             fake.Reset({0}, NO_MEMORY);
             fake.uniqueIds = true;
         },
         1,
         1,
         {"Error to create broadcast block as out of memory."},
         {},
         1,
         1001,
         0},
        {"block 1's allocation fails",
         [](auto &, auto &fake, auto &) {
             // The second allocation fails once with -1. Only block 0's object exists at that
             // point, so it is the one freed.
             fake.Reset({0, -1}, 0);
             fake.uniqueIds = true;
         },
         1,
         1,
         {"Error to create broadcast block as "},
         {},
         1,
         2,
         0},
        {"leader's holder query fails for block 1",
         [](auto &, auto &, auto &scripts) {
             // Blocks 0 and 2 are still copied, giving 2 copies, and the task failure line must
             // not appear.
             auto good = scripts.blockGet;
             scripts.blockGet = [good](const BlockInfoRequest &request, BlockBmInfo &out) {
                 return request.mBlockId == 1 ? 1u : good(request, out);
             };
         },
         1,
         1,
         {"Get broadcast block info failed for broadcast app_1-7 block 1"},
         {"Block fetch task failed"},
         0,
         3,
         2},
        {"block 2 lists no holder",
         [](auto &, auto &, auto &scripts) {
             // Block 2's holder list is emptied after the normal script fills it.
             auto good = scripts.blockGet;
             scripts.blockGet = [good](const BlockInfoRequest &request, BlockBmInfo &out) {
                 uint32_t word = good(request, out);
                 if (request.mBlockId == 2) {
                     out.mBmIds.clear();
                 }
                 return word;
             };
         },
         1,
         1,
         {"Block fetch task failed for broadcast app_1-7 block 2"},
         {},
         0,
         3,
         2},
        {"every copy of block 1 fails",
         [](auto &, auto &fake, auto &) { fake.copyAnswers[Id('G', 1)] = fake.copyAnswers[Id('H', 1)] = -1; },
         1,
         1,
         {"Block fetch task failed for broadcast app_1-7 block 1"},
         {},
         0,
         3,
         4},
        {"leader refuses the registration",
         [](auto &, auto &, auto &scripts) { scripts.addAnswer = 1; },
         0,
         0,
         {"Add broadcast block info failed for broadcast app_1-7 block 0", "Fetch from local server, varName: app_1-7"},
         {},
         0,
         3,
         3},
    };
    // Two further cases have no numbered lines. In the first, both holders of block 1 fail, so
    // there are 4 copies: blocks 0 and 2 plus two tries for block 1. In the second, a refused
    // registration still answers 0, and the later fetch is served from the local copy.
    for (const auto &one : cases) {
        SCOPED_TRACE(one.name);
        Restart();
        auto scripts = RemoteScripts();
        one.arrange(*this, *mFake, scripts);
        mLeader.Set(scripts);
        ryx::test::LogCapture log;
        for (const auto &fetched : FetchTogether(3)) {
            EXPECT_EQ(fetched.result, one.waiting);
        }
        DrainBlockFetcher();
        EXPECT_EQ(mFront.Fetch(7), one.later);
        EXPECT_EQ(mLeader.Seen(mLeader.mVarGets).size(), 1u);  // a failed variable starts no new fetch
        for (const auto &line : one.lines) {
            EXPECT_TRUE(HasLine(log, line)) << line;
        }
        for (const auto &line : one.absent) {
            EXPECT_FALSE(HasLine(log, line)) << line;
        }
        EXPECT_EQ(CallsOf("BM_FreeSec").size(), one.frees);
        EXPECT_EQ(CallsOf("BM_AllocSec").size(), one.allocs);
        EXPECT_EQ(CallsOf("BM_CopySec").size(), one.copies);
    }
    // The copies from a holder that fails are each logged once.
    Restart();
    // With both holders failing and a single fetch, the expected log holds one copy failure line
    // per holder and a single task failure line.
    mFake->copyAnswers[Id('G', 1)] = mFake->copyAnswers[Id('H', 1)] = -1;
    ryx::test::LogCapture log;
    FetchTogether(1);
    DrainBlockFetcher();
    EXPECT_EQ(CountLines(log, "BmCopy failed for broadcast app_1-7 block 1 bmId "), 2u);
    EXPECT_EQ(CountLines(log, "Block fetch task failed"), 1u);
}

TEST_F(BroadcastFetchTest, RecordsThatCannotBeMadeFailTheVariable)
{
    for (const char *name : {"metaInfo", "blockBatch", "blockInfos", "blockTask", "bmInfos"}) {
        SCOPED_TRACE(name);
        Restart();
        ryx::test::LogCapture log;
        // Fails the allocation of the record with that name. The variable then fails, each waiter
        // gets 1, and the null value is logged.
        ryx::common::FailAllocationNamed(name);
        for (const auto &fetched : FetchTogether(3)) {
            EXPECT_EQ(fetched.result, 1u);
        }
        DrainBlockFetcher();
        EXPECT_EQ(mFront.Fetch(7), 1u);
        EXPECT_TRUE(HasLine(log, std::string("Unexpected nullptr value for ") + name));
    }
}

// The application goes while its blocks are allocated: the objects made are
// freed and nothing is copied.
TEST_F(BroadcastFetchTest, ApplicationGoneDuringAllocation)
{
    ryx::test::LogCapture log;
    // The first allocation succeeds and the rest answer out of memory, so the task keeps retrying
    // until the application is removed.
    mFake->Reset({0}, NO_MEMORY);
    mFake->uniqueIds = true;
    std::vector<Fetched> fetched;
    std::thread fetcher([&] { fetched = FetchTogether(3); });
    // Waits up to 4 s, until the retries have started.
    for (int i = 0; i < 4000 && mFake->Count("BM_AllocSec") < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    mManager->RemoveApplication(APP);
    fetcher.join();
    for (const auto &one : fetched) {
        EXPECT_EQ(one.result, 1u);
    }
    DrainBlockFetcher();
    auto allocs = CallsOf("BM_AllocSec");
    auto frees = CallsOf("BM_FreeSec");
    // Only the one object that was made gets freed: it is 60 characters long, belongs to the
    // application and is freed with flags "0".
    ASSERT_EQ(frees.size(), 1u);
    EXPECT_EQ(frees[0].args[1], APP);
    EXPECT_EQ(frees[0].args[2], "0");
    EXPECT_EQ(frees[0].args[0].size(), 60u);
    EXPECT_TRUE(CallsOf("BM_CopySec").empty());
}

}  // namespace
