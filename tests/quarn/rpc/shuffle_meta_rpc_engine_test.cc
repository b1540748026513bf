// The metadata client engine against stub leaders (127.0.0.1 and 127.0.0.2
// at one port) and, on the SDK side, a stub shuffle server that names the
// leader.
#include "quarn/rpc/shuffle_meta_rpc_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "comm/fabrpc_lib/netstack/ucx/oob_tcp.h"
#include "comm/secured/secured_fixture.h"
#include "common/message/heart_beat_message.h"
#include "common/rpc/opcodes.h"
#include "common/util/functions.h"
#include "engine_test_env.h"

namespace ryx::quarn {
namespace {

using common::Ref;
using common::RYX_OK;
using ryx::test::CountLines;
using ryx::test::HasLine;
using ryx::test::SerializedBytes;
using ryx::test::StubRequest;
using ryx::test::StubScript;

// gSleeps holds each seconds value handed to the engine's retry sleep hook, and gSleepsMutex
// guards it; gOnSleep, when set, runs on every recorded sleep so a test can act at the moment a
// retry would wait.
std::mutex gSleepsMutex;
std::vector<uint32_t> gSleeps;
std::function<void()> gOnSleep;

// Stands in for ShuffleMetaRPCEngine::mRetrySleep and never waits: it appends the requested
// seconds to gSleeps, then runs gOnSleep if one is set.
void RecordSleep(uint32_t seconds)
{
    {
        std::lock_guard<std::mutex> lock(gSleepsMutex);
        gSleeps.push_back(seconds);
    }
    // The hook runs after the lock is released, so a slow hook, such as restarting the leader
    // stub, does not hold gSleepsMutex while it works.
    if (gOnSleep) {
        gOnSleep();
    }
}

// Writes the process-wide MetaNodeInfo leader record under an exclusive lock on mLeaderLock; the
// engine picks its leader from this record, and an empty value makes Initialize ask the shuffle
// server instead.
void SetLeader(const std::string &ip)
{
    auto record = common::MetaNodeInfo::GetInstance();
    std::unique_lock<std::shared_mutex> lock(record->mLeaderLock);
    record->mLeaderIp = ip;
}

// Counts stub output lines that start with "REQ <id> "; rfind at position 0 is a prefix test, and
// the trailing space keeps id 2 from also counting "REQ 21 " lines.
size_t RequestsWithId(ryx::test::EngineStub &stub, uint16_t id)
{
    size_t count = 0;
    for (const auto &line : stub.mLines) {
        count += line.rfind("REQ " + std::to_string(id) + " ", 0) == 0 ? 1 : 0;
    }
    return count;
}

class MetaEngineTest : public ::testing::Test {
protected:
    // Every test starts with no recorded sleeps and no hook, engine retries routed to RecordSleep,
    // OOB TCP retries sleeping not at all, and fresh ports for the leader and the shuffle server.
    void SetUp() override
    {
        gSleeps.clear();
        gOnSleep = nullptr;
        ShuffleMetaRPCEngine::mRetrySleep = RecordSleep;
        rpc::OobSetRetrySleep([](uint32_t) {});
        mMetaPort = ryx::test::FreePort();
        mServerPort = ryx::test::FreePort();
    }
    // Only the OOB hook is reset here; mRetrySleep stays pointed at RecordSleep for later tests.
    void TearDown() override { rpc::OobSetRetrySleep(nullptr); }

    // Both ports are written first and the extra lines after them; an ASSERT failure here returns
    // only from this helper, not from the test.
    void Load(const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> lines{"ryx.quarn.rpc.shuffle_meta.port = " + std::to_string(mMetaPort),
                                       "ryx.quarn.rpc.shuffle_server.port = " + std::to_string(mServerPort)};
        lines.insert(lines.end(), extra.begin(), extra.end());
        ASSERT_TRUE(ryx::test::LoadRegistry(mHome, lines));
    }
    // The own node's shuffle server, naming leaderIp as the leader.
    void StartShuffleServer(const std::string &leaderIp = "127.0.0.1")
    {
        // The stub answers META_LEADER_INFO with the serialized leader record; the engine is
        // created only after the stub listens so Initialize can connect.
        MetaLeaderInformation leader(leaderIp);
        ASSERT_TRUE(
            mShuffleServer.Start(mServerPort, {StubScript(common::META_LEADER_INFO, 0, 0, SerializedBytes(leader))}));
        mServerEngine = ShuffleServerRPCEngine::CreateInstance();
        ASSERT_EQ(mServerEngine->Initialize(1, true), RYX_OK);
    }
    void StartLeader(const std::vector<std::string> &args = {}) { ASSERT_TRUE(mLeader.Start(mMetaPort, args)); }
    // The shuffle server engine is passed only when withServer is true, otherwise an empty Ref;
    // mPoolSize is set to 1 before Initialize so the pool holds one connection.
    Ref<ShuffleMetaRPCEngine> Engine(int64_t timeout, bool withServer)
    {
        auto engine = ShuffleMetaRPCEngine::CreateInstance(timeout, withServer,
                                                           withServer ? mServerEngine : Ref<ShuffleServerRPCEngine>());
        engine->mPoolSize = 1;
        return engine;
    }

    ryx::test::LogCapture mLog;
    ryx::test::TestRyxHome mHome;
    ryx::test::EngineStub mShuffleServer;
    ryx::test::EngineStub mLeader;
    uint16_t mMetaPort = 0;
    uint16_t mServerPort = 0;
    Ref<ShuffleServerRPCEngine> mServerEngine;
};

TEST_F(MetaEngineTest, SdkSideAsksTheShuffleServerAndSendsHeartbeats)
{
    Load();
    StartShuffleServer();
    StartLeader();
    // With the record cleared, Initialize must learn the leader from the shuffle server, whose
    // reply names 127.0.0.1.
    SetLeader("");
    auto engine = Engine(5000, true);
    ASSERT_EQ(engine->Initialize(), RYX_OK);
    StubRequest request;
    ASSERT_TRUE(mShuffleServer.NextRequest(request));
    EXPECT_EQ(request.id, common::META_LEADER_INFO);
    // The query itself carries the string "meta" as its payload.
    MetaLeaderInformation asked;
    asked.SetInputRawData(request.bytes.data(), request.bytes.size(), false);
    ASSERT_EQ(asked.Deserialize(), RYX_OK);
    EXPECT_EQ(asked.mMetaLeaderInfo, "meta");
    EXPECT_EQ(common::MetaNodeInfo::GetInstance()->mLeaderIp, "127.0.0.1");
    // Initialize also registers the engine as the global gShuffleMetaRPCEngine.
    EXPECT_EQ(ShuffleMetaRPCEngine::gShuffleMetaRPCEngine.Get(), engine.Get());

    // An empty, dotted or semicolon-bearing name is refused in either the app or the process
    // position before anything is sent; the final SeenRequests of 1 proves none of the six refused
    // calls reached the leader.
    for (const char *name : {"", "a.b", "a;b"}) {
        EXPECT_EQ(engine->HeartBeat(name, 0, "proc", "c", true), common::RYX_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(engine->HeartBeat("app", 0, name, "c", true), common::RYX_ERR_INVALID_ARGUMENT);
    }
    EXPECT_TRUE(HasLine(mLog, "appName or processName does not compliance with specifications in heart beat"));
    ASSERT_EQ(engine->HeartBeat("app_1", 0, "proc-1", "content", true), RYX_OK);
    ASSERT_TRUE(mLeader.NextRequest(request));
    EXPECT_EQ(request.id, common::HEART_BEAT);
    common::HeartBeatMessage beat;
    beat.SetInputRawData(request.bytes.data(), request.bytes.size(), false);
    ASSERT_EQ(beat.Deserialize(), RYX_OK);
    EXPECT_EQ(beat.mNs, "app_1");
    EXPECT_EQ(beat.mProcessType, 0);
    EXPECT_EQ(beat.mProcessName, "proc-1");
    EXPECT_EQ(beat.mContent, "content");
    EXPECT_TRUE(beat.mFlag);
    EXPECT_EQ(mLeader.SeenRequests(), 1u);
}

// The record is already set and no server engine is given, so the leader query returns RYX_OK
// without contacting anyone.
TEST_F(MetaEngineTest, WithoutShuffleServerEngineNobodyIsAsked)
{
    Load();
    StartLeader();
    SetLeader("127.0.0.1");
    auto engine = Engine(5000, false);
    ASSERT_EQ(engine->Initialize(), RYX_OK);
    EXPECT_EQ(engine->ShuffleMetaLeaderInfoGet(), RYX_OK);
    EXPECT_EQ(engine->HeartBeat("app_1", 0, "proc", "", false), RYX_OK);
}

// An SDK-less engine handed a shuffle server engine is refused at the first try, retry 0, with
// RYX_ERR_NO_SERVER_ENGINE.
TEST_F(MetaEngineTest, ShuffleServerEngineOfTheOtherSideIsRefused)
{
    Load();
    StartShuffleServer();
    auto engine = ShuffleMetaRPCEngine::CreateInstance(5000, false, mServerEngine);
    EXPECT_EQ(engine->Initialize(), common::RYX_ERR_NO_SERVER_ENGINE);
    EXPECT_TRUE(HasLine(mLog, "Get ShuffleServerRPCEnginePtr nullptr"));
    EXPECT_TRUE(HasLine(mLog, "Failed to get leader info from server in retry time: 0"));
}

// No leader is started, so building the pool fails; the log carries the pool error code 1010010
// and the failed reconnect to 127.0.0.1.
TEST_F(MetaEngineTest, ClosedLeaderPortFailsThePool)
{
    Load();
    SetLeader("127.0.0.1");
    auto engine = Engine(5000, false);
    EXPECT_EQ(engine->Initialize(), common::RYX_ERR_META_POOL);
    EXPECT_TRUE(HasLine(mLog, "Failed to initialize meta rpc client by meta rpc engine pool with error code 1010010"));
    EXPECT_TRUE(HasLine(mLog, "Failed to reconnect to <127.0.0.1>."));
}

// The leader delays its heartbeat reply by 3000 against a 1000 engine timeout, so every try times
// out; four tries give recorded sleeps of 0, 5, 10 and 15 seconds, none of them actually waited.
TEST_F(MetaEngineTest, TimeoutsAreRetriedFourTimesWithGrowingSleeps)
{
    Load();
    StartShuffleServer();
    StartLeader({StubScript(common::HEART_BEAT, 3000, 0)});
    auto engine = Engine(1000, true);
    ASSERT_EQ(engine->Initialize(), RYX_OK);
    EXPECT_EQ(engine->HeartBeat("app_1", 0, "proc", "", true), common::RYX_ERR_META_CALL);
    EXPECT_EQ(gSleeps, (std::vector<uint32_t>{0, 5, 10, 15}));
    EXPECT_TRUE(HasLine(mLog, "Failed to call metadata service, connection is timeout and retry more than 3 times"));
    EXPECT_EQ(CountLines(mLog, "Failed to execute rpc sync call, opcode<21> ret<2020019>."), 4u);
    EXPECT_TRUE(HasLine(mLog,
                        "Failed to send syncRpc call of opcode: 21 hr is: 2020019 retryTime: 3 continue retry? "
                        "true"));
    // One query at Initialize, then one after each failed try.
    mShuffleServer.Drain();
    // Five queries: one from Initialize plus one after each of the four failed tries.
    EXPECT_EQ(RequestsWithId(mShuffleServer, common::META_LEADER_INFO), 5u);
    StubRequest request;
    // Each of the four timed-out heartbeats did reach the leader.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(mLeader.NextRequest(request));
    }
}

// RYX_ERR_META_NOT_READY is not retried, yet the engine still sleeps once (0) and asks the shuffle
// server once more, giving two leader queries in all.
TEST_F(MetaEngineTest, FailureThatIsNotRetriedStillSleepsAndAsks)
{
    Load();
    StartShuffleServer();
    StartLeader({StubScript(common::HEART_BEAT, 0, common::RYX_ERR_META_NOT_READY)});
    auto engine = Engine(5000, true);
    ASSERT_EQ(engine->Initialize(), RYX_OK);
    EXPECT_EQ(engine->SendAndWaitReply(common::HEART_BEAT,
                                       Ref<common::BaseMessage>(new common::HeartBeatMessage("a", 0, "p", "", true)),
                                       Ref<common::BaseMessage>()),
              common::RYX_ERR_META_NOT_READY);
    EXPECT_EQ(gSleeps, (std::vector<uint32_t>{0}));
    EXPECT_TRUE(HasLine(mLog, "continue retry? false"));
    mShuffleServer.Drain();
    EXPECT_EQ(RequestsWithId(mShuffleServer, common::META_LEADER_INFO), 2u);
    EXPECT_TRUE(mLeader.WaitFor("REQ 21 "));
    EXPECT_EQ(mLeader.SeenRequests(), 1u);
}

// The leader is killed after Initialize; gOnSleep restarts it during the first retry sleep, so the
// second try succeeds and only one sleep of 0 is recorded after the broken-connection error
// 2020021.
TEST_F(MetaEngineTest, BrokenConnectionIsRetriedUntilTheLeaderIsBack)
{
    Load();
    StartLeader();
    SetLeader("127.0.0.1");
    auto engine = Engine(5000, false);
    ASSERT_EQ(engine->Initialize(), RYX_OK);
    mLeader.Kill(SIGKILL);
    gOnSleep = [this] { ASSERT_TRUE(mLeader.Start(mMetaPort)); };
    EXPECT_EQ(engine->HeartBeat("app_1", 0, "proc", "", true), RYX_OK);
    EXPECT_EQ(gSleeps, (std::vector<uint32_t>{0}));
    EXPECT_TRUE(HasLine(mLog, "hr is: 2020021 retryTime: 0 continue retry? true"));
    EXPECT_TRUE(mLeader.WaitFor("REQ 21 "));
}

// Two stubs share the port on different loopback addresses, so only the leader record decides
// which one a call reaches.
TEST_F(MetaEngineTest, CallsFollowTheLeaderRecord)
{
    Load();
    StartLeader();
    ryx::test::EngineStub second;
    ASSERT_TRUE(second.Start(mMetaPort, {"--ip=127.0.0.2"}));
    SetLeader("127.0.0.1");
    auto engine = Engine(5000, false);
    ASSERT_EQ(engine->Initialize(), RYX_OK);
    ASSERT_EQ(engine->HeartBeat("app_1", 0, "proc", "", true), RYX_OK);
    EXPECT_FALSE(HasLine(mLog, "Shuffle metadata LEADER ip changed"));

    // After the record moves, the next heartbeat logs the change, reaches the second stub, and
    // leaves the pool pointed at 127.0.0.2.
    SetLeader("127.0.0.2");
    ASSERT_EQ(engine->HeartBeat("app_1", 0, "proc", "", true), RYX_OK);
    EXPECT_TRUE(
        HasLine(mLog, "Shuffle metadata LEADER ip changed to 127.0.0.2 port changed to " + std::to_string(mMetaPort)));
    EXPECT_TRUE(second.WaitFor("REQ 21 "));
    EXPECT_EQ(engine->mEnginePool->mIp, "127.0.0.2");

    // A new address on an engine without a pool sends nothing.
    auto bare = Engine(5000, false);
    // This engine was never initialized, so it has the record but no pool; the refresh fails with
    // 2000057 and the call returns RYX_ERR_META_CALL.
    bare->mMetaNodeInfo = common::MetaNodeInfo::GetInstance();
    EXPECT_EQ(bare->HeartBeat("app_1", 0, "proc", "", true), common::RYX_ERR_META_CALL);
    EXPECT_TRUE(HasLine(mLog, "Unexpected nullptr value mEnginePool"));
    EXPECT_TRUE(HasLine(mLog, "Refresh Master Node Info Fail, error code:2000057"));
}

TEST_F(MetaEngineTest, AuthenticationNeedsTheLeaderInThePrincipalMapping)
{
    Load(
        {"ryx.quarn.rpc.enableAuthentication = true", "ryx.quarn.rpc.auth.meta.principle.mapping = 127.0.0.10:node10"});
    auto engine = Engine(5000, false);
    EXPECT_EQ(engine->InitializeEnginePool("127.0.0.1"), common::RYX_FAIL);
    EXPECT_TRUE(HasLine(mLog, "Not in <ryx.quarn.rpc.auth.meta.principle.mapping> or has incorrect format"));
    // The failed pool setup leaves both the pool and its parameters unset.
    EXPECT_FALSE(engine->mEnginePool);
    EXPECT_FALSE(engine->mParam);
}

TEST_F(MetaEngineTest, KerberosLeaderReceivesTheHeartbeat)
{
    RYX_REQUIRE_KDC();
    ryx::test::SecuredMaterial material;
    ASSERT_TRUE(material.Make(true));
    ryx::test::Kdc kdc;
    // The SDK side: the client principal and keytab, the SDK key stores, and
    // the leader's host for its principal from the mapping.
    Load({"ryx.quarn.rpc.enableAuthentication = true", "ryx.quarn.rpc.auth.type = kerberos",
          "ryx.quarn.rpc.auth.server.principle.name = ryxserver",
          "ryx.quarn.rpc.auth.client.principle.name = ryxclient",
          "ryx.quarn.rpc.auth.domain = " + ryx::test::EnvOr("RYX_KRB5_REALM"),
          "ryx.quarn.rpc.auth.meta.principle.mapping = 127.0.0.10:other,127.0.0.1:" + common::RyxGetHostname(),
          "ryx.quarn.rpc.auth.kerb.client.keytab = " + material.dir + "/client.kt.enc",
          "ryx.quarn.rpc.auth.kerb.keytab.encrypted = true",
          "ryx.quarn.sdk.vyq.ksf.primary.path = " + material.stores.Primary(),
          "ryx.quarn.sdk.vyq.ksf.standby.path = " + material.stores.Standby(),
          "ryx.quarn.sdk.vyq.ksf.backup.path = " + material.stores.Backup()});
    // The leader stub runs with authentication and authorization on, using the server key
    // material.
    std::vector<std::string> args{"--authn=1", "--authz=1"};
    for (const auto &arg : material.ServerArgs(true, material.server)) {
        args.push_back(arg);
    }
    StartLeader(args);
    SetLeader("127.0.0.1");
    auto engine = Engine(5000, true);
    ASSERT_EQ(engine->Initialize(), RYX_OK);
    // The pool's security options hold the principals issued by the KDC for server and client.
    const auto &options = engine->mEnginePool->mSecurityOptions;
    EXPECT_EQ(options.at("auth.kerb.server.principal"), kdc.server.principal);
    EXPECT_EQ(options.at("auth.kerb.client.principal"), kdc.client.principal);
    ASSERT_EQ(engine->HeartBeat("app_1", 1, "proc-1", "kerberos", false), RYX_OK);
    StubRequest request;
    ASSERT_TRUE(mLeader.NextRequest(request));
    EXPECT_EQ(request.id, common::HEART_BEAT);
    common::HeartBeatMessage beat;
    beat.SetInputRawData(request.bytes.data(), request.bytes.size(), false);
    ASSERT_EQ(beat.Deserialize(), RYX_OK);
    EXPECT_EQ(beat.mContent, "kerberos");
}

TEST_F(MetaEngineTest, OptionTablesOfBothSides)
{
    Load({"ryx.quarn.rpc.tls.sdk.ca.cert.path = /sdk-ca.pem", "ryx.quarn.rpc.tls.ca.cert.path = /ca.pem",
          "ryx.quarn.rpc.auth.server.principle.name = srv", "ryx.quarn.rpc.auth.client.principle.name = cli",
          "ryx.quarn.rpc.auth.domain = EXAMPLE.ORG"});
    std::string host = common::RyxGetHostname();
    // The same registry is read from both sides; only the side flag changes the result.
    for (bool isSdk : {true, false}) {
        SCOPED_TRACE(isSdk);
        auto engine = ShuffleMetaRPCEngine::CreateInstance(5000, isSdk, Ref<ShuffleServerRPCEngine>());
        std::map<std::string, std::string> options{{"auth.type", "preset"}};
        // An entry already present, such as auth.type, is kept as given; with an empty host
        // argument the server principal becomes "srv/@EXAMPLE.ORG".
        engine->GetSecurityConf(options, "");
        EXPECT_EQ(options.size(), 12u);
        EXPECT_EQ(options.at("auth.type"), "preset");
        EXPECT_EQ(options.at("auth.kerb.server.principal"), "srv/@EXAMPLE.ORG");
        // The SDK side signs in with the client name and the other side with the server name, both
        // with the local host; the CA path also follows the side, and the auth timeout defaults to
        // 60000.
        EXPECT_EQ(options.at("auth.kerb.client.principal"), (isSdk ? "cli/" : "srv/") + host + "@EXAMPLE.ORG");
        EXPECT_EQ(options.at("tls.ca.cert.path"), isSdk ? "/sdk-ca.pem" : "/ca.pem");
        EXPECT_EQ(options.at("rpc.client.auth.timeout"), "60000");
    }
}

TEST_F(MetaEngineTest, HeartbeatsOfManyThreadsSurviveLeaderMoves)
{
    Load();
    StartLeader();
    ryx::test::EngineStub second;
    ASSERT_TRUE(second.Start(mMetaPort, {"--ip=127.0.0.2"}));
    SetLeader("127.0.0.1");
    auto engine = Engine(5000, false);
    ASSERT_EQ(engine->Initialize(), RYX_OK);
    std::atomic<bool> done{false};
    // The stubs print a line per request: read them, or their pipes fill.
    std::vector<std::thread> drains;
    // One drain thread per stub keeps reading its output in 200 steps until the test ends.
    for (auto *stub : {&mLeader, &second}) {
        drains.emplace_back([stub, &done] {
            while (!done.load()) {
                stub->Drain(200);
            }
        });
    }
    std::atomic<int> calls{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Sixteen threads send heartbeats in a loop, counting every call and every failure.
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&] {
            while (!done.load()) {
                if (engine->HeartBeat("app_1", 0, "proc", "", true) != RYX_OK) {
                    ++failures;
                }
                ++calls;
            }
        });
    }
    // Twenty leader moves; before each, the loop waits for 16 more calls or 30 seconds, whichever
    // comes first.
    for (int move = 0; move < 20; ++move) {
        int before = calls.load();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Each move waits for a round of calls on the current leader.
        while (calls.load() < before + 16 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        SetLeader(move % 2 == 0 ? "127.0.0.2" : "127.0.0.1");
    }
    // Workers are joined before the drains, so no heartbeat is in flight once the stubs stop being
    // read.
    done = true;
    for (auto &thread : threads) {
        thread.join();
    }
    for (auto &drain : drains) {
        drain.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(mLeader.SeenRequests(), 0u);
    EXPECT_GT(second.SeenRequests(), 0u);
    // Each of the 20 moves waited for 16 more calls unless its 30 seconds ran out, so a run
    // without timeouts exceeds 320.
    EXPECT_GT(calls.load(), 16 * 20);
}

}  // namespace
}  // namespace ryx::quarn
