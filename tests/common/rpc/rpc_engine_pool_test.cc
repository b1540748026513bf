// Engine pools between real processes: lending, giving back, target moves,
// warm-up and security options.
#include "common/rpc/rpc_engine_pool.h"

#include <gtest/gtest.h>

#include <thread>

#include "comm/fabrpc_lib/netstack/ucx/oob_tcp.h"
#include "common/message/heart_beat_message.h"
#include "common/util/functions.h"
#include "engine_test_env.h"
#include "quarn/rpc/meta_rpc_engine_pool.h"
#include "tuning/rpc/tuning_rpc_engine_pool.h"

namespace ryx::common {
namespace {

using ryx::quarn::MetaRPCEnginePool;
using ryx::quarn::ServerRPCEnginePool;
using ryx::test::CountLines;
using ryx::test::HasLine;
using ryx::test::StubScript;

// A heartbeat with empty content, used as the request body of the pool calls.
Ref<BaseMessage> Beat()
{
    return Ref<BaseMessage>(new HeartBeatMessage("ns", 0, "proc", "", true));
}

class PoolTest : public ::testing::Test {
protected:
    void StartStub(const std::vector<std::string> &args = {})
    {
        mPort = ryx::test::FreePort();
        ASSERT_TRUE(mStub.Start(mPort, args));
    }
    // Builds a metadata pool against the stub's port with the given size and client options.
    // Initialize is left to the test.
    Ref<RPCEnginePool> MetaPool(uint16_t poolSize, std::map<std::string, std::string> clientOptions = {},
                                const std::string &ip = "127.0.0.1")
    {
        RPCEngineParam param(5000, ip, mPort, false, false);
        return Ref<RPCEnginePool>(new MetaRPCEnginePool(param, poolSize, 0, {}, clientOptions));
    }
    // SendCall on this base borrows an engine from pool and gives it back when the call ends.
    Ref<RPCEngineBase> Caller(const Ref<RPCEnginePool> &pool)
    {
        Ref<RPCEngineBase> base(new RPCEngineBase());
        base->mEnginePool = pool;
        return base;
    }

    ryx::test::LogCapture mLog;
    ryx::test::EngineStub mStub;
    uint16_t mPort = 0;
};

TEST_F(PoolTest, ConcurrentCallersOnOneIdleEngineLeaveTwo)
{
    // Holding back the answer to id 7 by 500 ms makes both calls overlap. The second caller finds
    // no idle engine, so the pool opens another: one connection from warm-up, one on demand, two
    // engines idle afterwards.
    StartStub({StubScript(7, 500, 0)});
    auto pool = MetaPool(1);
    ASSERT_EQ(pool->Initialize(), RYX_OK);
    ASSERT_EQ(pool->mEngines.size(), 1u);
    auto caller = Caller(pool);
    // Starts at a non-OK value so a call that never ran cannot pass as RYX_OK.
    RyxResult results[2] = {1, 1};
    std::thread a([&] { results[0] = caller->SendCall(7, Beat(), Ref<BaseMessage>(), 0); });
    std::thread b([&] { results[1] = caller->SendCall(7, Beat(), Ref<BaseMessage>(), 0); });
    a.join();
    b.join();
    EXPECT_EQ(results[0], RYX_OK);
    EXPECT_EQ(results[1], RYX_OK);
    EXPECT_EQ(pool->mEngines.size(), 2u);
    EXPECT_EQ(CountLines(mLog, "Connected to meta rpc server<127.0.0.1:" + std::to_string(mPort) + "> successfully."),
              2u);
}

TEST_F(PoolTest, TimedOutCallGivesItsEngineBack)
{
    // The stub answers after 3000 ms but the call allows 1000 ms. It must time out and still
    // return the same engine to the pool.
    StartStub({StubScript(7, 3000, 0)});
    auto pool = MetaPool(1);
    ASSERT_EQ(pool->Initialize(), RYX_OK);
    RpcEngine *idle = pool->mEngines.back().Get();
    EXPECT_EQ(Caller(pool)->SendCall(7, Beat(), Ref<BaseMessage>(), 1000), RYX_ERR_RPC_TIMEOUT);
    EXPECT_TRUE(HasLine(mLog, "Failed to execute rpc sync call, opcode<7> ret<2020019>."));
    ASSERT_EQ(pool->mEngines.size(), 1u);
    EXPECT_EQ(pool->mEngines.back().Get(), idle);
}

TEST_F(PoolTest, MovedTargetRetiresLentAndIdleEngines)
{
    StartStub({StubScript(7, 1000, 0)});
    ryx::test::EngineStub second;
    ASSERT_TRUE(second.Start(mPort, {"--ip=127.0.0.2"}));
    auto pool = MetaPool(1);
    ASSERT_EQ(pool->Initialize(), RYX_OK);
    // Two idle engines: the call lends the top one, the other stays idle.
    Ref<RpcEngine> first;
    Ref<RpcEngine> top;
    // The first borrow takes the warm-up engine and the second opens a new one. They are given
    // back in this order, so top ends up on top of the idle list and is the one the call below
    // borrows.
    ASSERT_EQ(pool->GetRpcEngine(first), RYX_OK);
    ASSERT_EQ(pool->GetRpcEngine(top), RYX_OK);
    pool->GiveBack(first);
    pool->GiveBack(top);
    ASSERT_EQ(pool->mEngines.size(), 2u);

    RyxResult running = 1;
    std::thread call([&] { running = Caller(pool)->SendCall(7, Beat(), Ref<BaseMessage>(), 0); });
    // The stub prints the request before its delayed answer: the call is under way.
    ASSERT_TRUE(mStub.WaitFor("REQ 7 "));
    // Moved while top is lent. The check at its return drops it; first stays idle with the old
    // address.
    pool->SetTarget("127.0.0.2", mPort);
    call.join();
    EXPECT_EQ(running, RYX_OK);
    // The lent engine was dropped at its return; the idle one of the old target stays until the next borrow.
    ASSERT_EQ(pool->mEngines.size(), 1u);
    EXPECT_EQ(pool->mEngines.back().Get(), first.Get());

    Ref<RpcEngine> fresh;
    ASSERT_EQ(pool->GetRpcEngine(fresh), RYX_OK);
    EXPECT_EQ(fresh->mIp, "127.0.0.2");
    EXPECT_TRUE(pool->mEngines.empty());
    pool->GiveBack(fresh);
    EXPECT_TRUE(HasLine(mLog, "Connected to meta rpc server<127.0.0.2:" + std::to_string(mPort) + "> successfully."));

    ASSERT_EQ(Caller(pool)->SendCall(5, Beat(), Ref<BaseMessage>(), 0), RYX_OK);
    ryx::test::StubRequest request;
    ASSERT_TRUE(second.NextRequest(request));
    EXPECT_EQ(request.id, 5);
    // Collects the first stub's pending lines. Only the earlier id-7 request should be there, so
    // id 5 reached the second stub alone.
    mStub.Drain();
    EXPECT_EQ(mStub.SeenRequests(), 1u);
    EXPECT_EQ(pool->mEngines.size(), 1u);
}

TEST_F(PoolTest, WarmUpMakesOneConnectionWhateverThePoolSize)
{
    StartStub();
    // Pool size 4 still opens one engine at Initialize, and size 0 opens none. Across both pools
    // exactly one connection line is logged.
    auto four = MetaPool(4);
    EXPECT_EQ(four->Initialize(), RYX_OK);
    EXPECT_EQ(four->mEngines.size(), 1u);
    auto none = MetaPool(0);
    EXPECT_EQ(none->Initialize(), RYX_OK);
    EXPECT_TRUE(none->mEngines.empty());
    EXPECT_EQ(CountLines(mLog, "Connected to meta rpc server<"), 1u);
}

TEST_F(PoolTest, ClosedPortFailsTheWarmUp)
{
    // Installs a retry-sleep hook that returns at once, so the failed connects to the closed port
    // finish quickly. Setting it back to nullptr at the end keeps later tests from using it.
    rpc::OobSetRetrySleep([](uint32_t) {});
    // A free port with no stub behind it, so every connect is refused.
    mPort = ryx::test::FreePort();
    RPCEngineParam param(5000, "127.0.0.1", mPort, false, false);
    struct Case {
        Ref<RPCEnginePool> pool;
        std::string failure;
    };
    Case cases[] = {
        {Ref<RPCEnginePool>(new MetaRPCEnginePool(param, 1, 0, {}, {})), "Failed to initialize meta rpc engine."},
        {Ref<RPCEnginePool>(new ServerRPCEnginePool(param, 1, true, {})), "Failed to initialize server rpc engine."},
    };
    for (auto &c : cases) {
        EXPECT_EQ(c.pool->Initialize(), RYX_ERR_RPC_BROKEN);
        EXPECT_TRUE(HasLine(mLog, c.failure));
        EXPECT_TRUE(c.pool->mEngines.empty());
    }
    // Both pools log this same line once each, so there are two in total.
    EXPECT_EQ(CountLines(mLog, "Failed to get available shuffle rpc engine with ret<2020021>."), 2u);
    rpc::OobSetRetrySleep(nullptr);
}

TEST_F(PoolTest, ServerPoolOpensEnginesWithItsOwnTimeout)
{
    StartStub();
    // The pool is given 300000, but the engines are expected to use 5000 as the engine-wide
    // timeout and to carry no client options.
    RPCEngineParam param(300000, "127.0.0.1", mPort, false, false);
    Ref<ServerRPCEnginePool> pool(new ServerRPCEnginePool(param, 4, true, {}));
    ASSERT_EQ(pool->Initialize(), RYX_OK);
    EXPECT_TRUE(HasLine(mLog, "InitShuffleRpc num:4"));
    EXPECT_TRUE(HasLine(
        mLog, "Connected to Shuffle Server rpc server<127.0.0.1:" + std::to_string(mPort) + "> successfully. "));
    EXPECT_EQ(RpcEngine::mTimeout.load(), 5000);
    ASSERT_EQ(pool->mEngines.size(), 1u);
    EXPECT_TRUE(pool->mEngines.back()->mClientOptions.empty());
    EXPECT_EQ(pool->SetTimeout(), RYX_OK);
}

TEST_F(PoolTest, WorkerGroupOptionReachesTheServerGroup)
{
    // The stub's workers come in groups of 1, 3 and 3. The client asks for group index 2, so its
    // request must be handled by worker 4, 5 or 6.
    StartStub({"--net:worker.thread.groups=1,3,3"});
    auto pool = MetaPool(1, {{"peer.worker.group.index", "2"}});
    ASSERT_EQ(pool->Initialize(), RYX_OK);
    EXPECT_EQ(pool->mEngines.back()->mClientOptions.at("peer.worker.group.index"), "2");
    ASSERT_EQ(Caller(pool)->SendCall(5, Beat(), Ref<BaseMessage>(), 0), RYX_OK);
    ryx::test::StubRequest request;
    ASSERT_TRUE(mStub.NextRequest(request));
    // Groups 1,3,3 number the workers 0 | 1 2 3 | 4 5 6.
    EXPECT_TRUE(request.thread == "worker4" || request.thread == "worker5" || request.thread == "worker6")
        << request.thread;
}

// The base Initialize with its configuration step; the pool makes no engine here.
class ConfiguredPool : public RPCEnginePool {
public:
    using RPCEnginePool::RPCEnginePool;
    // Makes no engine, so Initialize here exercises only the base class's configuration step.
    RyxResult NewRPCEngine(Ref<RpcEngine> &engine) override { return RYX_OK; }
    RyxResult SetTimeout() override { return RYX_OK; }
};

TEST(PoolSecurityConf, DefaultTableFillsEveryEntryAndKeepsPresetOnes)
{
    ryx::test::TestRyxHome home;
    ASSERT_TRUE(ryx::test::LoadRegistry(
        home, {"ryx.quarn.rpc.tls.ca.cert.path = /ca.pem", "ryx.quarn.rpc.auth.server.principle.name = srv",
               "ryx.quarn.rpc.auth.client.principle.name = cli", "ryx.quarn.rpc.auth.domain = EXAMPLE.ORG",
               "ryx.quarn.rpc.auth.type = kerberos"}));
    RPCEngineParam param(5000, "127.0.0.1", 3999, true, true);
    std::string host = RyxGetHostname();
    for (bool isSdk : {true, false}) {
        SCOPED_TRACE(isSdk);
        // The preset auth.type must survive the defaults, and the fourth argument 3 is expected to
        // appear as peer.worker.group.index "3".
        Ref<ConfiguredPool> pool(new ConfiguredPool(param, 0, 3, isSdk, {{"auth.type", "preset"}}));
        ASSERT_EQ(pool->Initialize(), RYX_OK);
        EXPECT_FALSE(pool->mEnableTLS);
        EXPECT_FALSE(pool->mEnableAuth);
        auto &options = pool->mSecurityOptions;
        EXPECT_EQ(options.at("tls.ca.cert.path"), "/ca.pem");
        EXPECT_EQ(options.at("tls.crl.path"), "");
        EXPECT_EQ(options.at("auth.type"), "preset");
        EXPECT_EQ(options.at("auth.kerb.server.principal"), "srv/" + host + "@EXAMPLE.ORG");
        // An SDK pool uses the client principal name and any other pool the server one. Both get
        // the local hostname and the domain appended.
        EXPECT_EQ(options.at("auth.kerb.client.principal"), (isSdk ? "cli/" : "srv/") + host + "@EXAMPLE.ORG");
        EXPECT_EQ(options.at("peer.worker.group.index"), "3");
        for (const char *key : {"vyq.ksf.primary.path", "vyq.ksf.standby.path", "vyq.ksf.backup.path",
                                "auth.kerb.keytab", "author.file.encrypted", "auth.kerb.keytab.encrypted"}) {
            // Keys without a registry line still get an entry.
            EXPECT_EQ(options.count(key), 1u) << key;
        }
    }
}

TEST(PoolSecurityConf, DefaultInitializeNeedsTheRegistry)
{
    ryx::test::LogCapture log;
    RPCEngineParam param(5000, "127.0.0.1", 3999, false, false);
    // Expects Initialize to stop at a null mConfig and return RYX_ERR_NULLPTR.
    Ref<ConfiguredPool> pool(new ConfiguredPool(param, 1, 0, true, {}));
    EXPECT_EQ(pool->Initialize(), RYX_ERR_NULLPTR);
    EXPECT_TRUE(log.HasLineEndingWith("Unexpected nullptr value mConfig"));
}

TEST_F(PoolTest, TuningPoolConnectsLikeTheMetadataPool)
{
    StartStub();
    RPCEngineParam param(5000, "127.0.0.1", mPort, false, false);
    // Pool size 2 still opens one engine at warm-up, logged with the same meta line as the
    // metadata pool.
    Ref<ryx::tuning::TuningRPCEnginePool> pool(
        new ryx::tuning::TuningRPCEnginePool(param, 2, 0, {}, {{"peer.worker.group.index", "0"}}));
    ASSERT_EQ(pool->Initialize(), RYX_OK);
    ASSERT_EQ(pool->mEngines.size(), 1u);
    EXPECT_EQ(pool->mEngines.back()->mClientOptions.at("peer.worker.group.index"), "0");
    EXPECT_TRUE(HasLine(mLog, "Connected to meta rpc server<127.0.0.1:" + std::to_string(mPort) + "> successfully."));
}

}  // namespace
}  // namespace ryx::common
