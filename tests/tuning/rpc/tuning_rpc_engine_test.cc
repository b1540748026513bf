// The tuning client engine against stub tuning services on 127.0.0.1 (and
// 127.0.0.2 for leader moves) at the configured tuning port. Each case runs
// in a process of its own and fills the leader record itself.
#include "tuning/rpc/tuning_rpc_engine.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <iostream>
#include <thread>

#include "comm/fabrpc_lib/netstack/ucx/oob_tcp.h"
#include "comm/secured/secured_fixture.h"
#include "common/util/alloc_fault.h"
#include "common/message/heart_beat_message.h"
#include "common/util/functions.h"
#include "engine_test_env.h"
#include "tuning/rpc/tuning_opcodes.h"

namespace ryx::tuning {
namespace {

using common::Ref;
using common::RYX_OK;
using ryx::test::CountLines;
using ryx::test::HasLine;
using ryx::test::SerializedBytes;
using ryx::test::StubRequest;
using ryx::test::StubScript;

// INVALID is the result the engine gives for input it refuses before sending. LEADER_FAILURE is
// scripted into stubs as the result of a reply. Both are compared as plain numbers.
constexpr uint32_t INVALID = 2000013;
constexpr uint32_t LEADER_FAILURE = 2060205;

// Copies the captured request bytes and runs them through SetInputRawData and then Deserialize; it
// is true only when both return RYX_OK.
template <typename T>
bool Decode(const StubRequest &request, T &message)
{
    std::string bytes = request.bytes;
    return message.SetInputRawData(bytes.data(), bytes.size(), true) == RYX_OK && message.Deserialize() == RYX_OK;
}

// The engine takes its target from this record, so a change made between two tries sends the next
// try to the new address, as the leader-move cases check.
void SetLeader(const std::string &ip)
{
    auto record = common::MetaNodeInfo::GetInstance();
    std::unique_lock<std::shared_mutex> lock(record->mLeaderLock);
    record->mLeaderIp = ip;
}

// Sleeps asked for by the retries; the hook may act on each.
std::vector<uint32_t> gSleeps;
std::function<void(uint32_t)> gOnSleep;
// Installed as the engine's retry sleep, it records the asked seconds instead of waiting, so
// retries cost no time and their sequence can be checked. The fixture never clears gSleeps, so an
// empty start depends on each case running in its own process.
void RecordSleep(uint32_t seconds)
{
    gSleeps.push_back(seconds);
    if (gOnSleep) {
        gOnSleep(seconds);
    }
}

// The three strings fill the common info in the order field, appId, queryIdent, which is the order
// the refusal log lines print them.
Ref<TuningSqlMessage> SqlMessage(const std::string &field, const std::string &appId, const std::string &queryIdent)
{
    Ref<TuningSqlMessage> message(new TuningSqlMessage());
    message->mCommonInfo = {field, appId, queryIdent};
    return message;
}

class TuningEngineTest : public ::testing::Test {
protected:
    // mRetrySleep is static, so RecordSleep covers every engine the case creates, including ones
    // made outside Start.
    void SetUp() override
    {
        mPort = ryx::test::FreePort();
        TuningRpcEngine::mRetrySleep = RecordSleep;
    }

    // Captured log lines are printed, each cut to 300 characters, only when the case has failed.
    void TearDown() override
    {
        if (HasFailure()) {
            for (const auto &text : mLog.Texts()) {
                std::cerr << "log: " << text.substr(0, 300) << "\n";
            }
        }
    }

    // The tuning port line always comes first and extra lines follow. A failed ASSERT here leaves
    // only this helper, and the caller goes on with the failure recorded.
    void Load(const std::vector<std::string> &conf = {})
    {
        std::vector<std::string> lines{"ryx.tuning.rpc.server.port = " + std::to_string(mPort)};
        lines.insert(lines.end(), conf.begin(), conf.end());
        ASSERT_TRUE(ryx::test::LoadRegistry(mHome, lines));
    }

    // Configuration comes first, then the stub, then the leader address, and only then the engine.
    // Initialize connects to the leader at once, as the "Try to initialize rpc client to server"
    // log line shows. Stubs scripted with a 1500 delay exceed the default timeout of 1000.
    void Start(const std::vector<std::string> &stubArgs, int64_t timeout = 1000)
    {
        Load();
        ASSERT_TRUE(mStub.Start(mPort, stubArgs));
        SetLeader("127.0.0.1");
        mEngine = TuningRpcEngine::CreateInstance(timeout, true);
        ASSERT_TRUE(mEngine);
        ASSERT_EQ(mEngine->Initialize(), RYX_OK);
    }

    ryx::test::LogCapture mLog;
    ryx::test::TestRyxHome mHome;
    ryx::test::EngineStub mStub;
    uint16_t mPort = 0;
    Ref<TuningRpcEngine> mEngine;
};

// Each of the five calls must reach the stub with its own opcode and fields. Register and infer
// must also copy the scripted reply body into the caller's result.
TEST_F(TuningEngineTest, FiveCallsCarryTheirOpcodesFieldsAndReplies)
{
    RegisterResult registered;
    registered.mResult = {{"existHistory", "true"}};
    InferResult inferred;
    inferred.mResult = {{"partitionNum", "200"}};
    Start({StubScript(SQL_HISTORY_REGISTER, 0, 0, SerializedBytes(registered)),
           StubScript(INFER_BY_HISTORY, 0, 0, SerializedBytes(inferred))});
    EXPECT_TRUE(HasLine(mLog, "Try to initialize rpc client to server: 127.0.0.1:" + std::to_string(mPort)));
    EXPECT_TRUE(HasLine(mLog, "Connected to meta service at <127.0.0.1> successfully with in "));

    // A second engine replaces the process-wide one; ours lives on.
    Ref<TuningRpcEngine> first = mEngine;
    Ref<TuningRpcEngine> second = TuningRpcEngine::CreateInstance(1000, true);
    // CreateInstance makes the newest engine the one Instance returns; the first stays usable
    // because its Ref keeps it alive.
    EXPECT_TRUE(TuningRpcEngine::Instance().Get() == second.Get());
    EXPECT_FALSE(first.Get() == second.Get());

    auto sql = SqlMessage("sql", "app_1", "q-1");
    sql->mHistoryTreatment = 2;
    Ref<RegisterResult> registerReply(new RegisterResult());
    ASSERT_EQ(first->RegisterSqlHistory(sql, registerReply), RYX_OK);
    EXPECT_EQ(registerReply->mResult, registered.mResult);
    StubRequest request;
    ASSERT_TRUE(mStub.NextRequest(request));
    EXPECT_EQ(request.id, SQL_HISTORY_REGISTER);
    TuningSqlMessage sent;
    ASSERT_TRUE(Decode(request, sent));
    EXPECT_EQ(sent.mCommonInfo.queryIdent, "q-1");
    EXPECT_EQ(sent.mHistoryTreatment, 2);

    sql->mIsSuccess = true;
    ASSERT_EQ(first->UnRegisterSqlHistory(sql), RYX_OK);
    ASSERT_TRUE(mStub.NextRequest(request));
    EXPECT_EQ(request.id, SQL_HISTORY_UNREGISTER);
    ASSERT_TRUE(Decode(request, sent));
    EXPECT_TRUE(sent.mIsSuccess);

    // Arguments map to the decoded fields as namespace, process type, process name, an unchecked
    // "c", and flag.
    ASSERT_EQ(first->HeartBeat("app_1", 1, "proc", "c", true), RYX_OK);
    ASSERT_TRUE(mStub.NextRequest(request));
    EXPECT_EQ(request.id, TUNING_HEART_BEAT);
    common::HeartBeatMessage beat;
    ASSERT_TRUE(Decode(request, beat));
    EXPECT_EQ(beat.mNs, "app_1");
    EXPECT_EQ(beat.mProcessType, 1);
    EXPECT_EQ(beat.mProcessName, "proc");
    EXPECT_TRUE(beat.mFlag);

    Ref<TuningMetrics> metrics(new TuningMetrics());
    // Here the metricsIdent "a;b.c" passes, while in the refusal case a semicolon in the
    // metricsType is refused.
    metrics->mMetricsInfo = {"sql", "app_1", "q-1", "", "stage", "a;b.c", {{"rows", "10"}}};
    ASSERT_EQ(first->ReportTuningMetrics(metrics), RYX_OK);
    ASSERT_TRUE(mStub.NextRequest(request));
    EXPECT_EQ(request.id, REPORT_TUNING_METRICS);
    TuningMetrics sentMetrics;
    ASSERT_TRUE(Decode(request, sentMetrics));
    EXPECT_EQ(sentMetrics.mMetricsInfo.metricsIdent, "a;b.c");
    EXPECT_EQ(sentMetrics.mMetricsInfo.metrics.at("rows"), "10");

    Ref<InferIdentification> infer(new InferIdentification());
    // A dot and a semicolon are accepted in the ident and in a param value; the refusal case shows
    // that a dot in a param key is not.
    infer->mInferInfo = {"sql", "app_1", "q-1", "partition", "any ident.;", {{"p", "v.x;"}}};
    Ref<InferResult> inferReply(new InferResult());
    ASSERT_EQ(first->InferByHistory(infer, inferReply), RYX_OK);
    EXPECT_EQ(inferReply->mResult, inferred.mResult);
    ASSERT_TRUE(mStub.NextRequest(request));
    EXPECT_EQ(request.id, INFER_BY_HISTORY);
    // An empty reply Ref still gives RYX_OK; the reply is simply not stored.
    ASSERT_EQ(first->InferByHistory(infer, Ref<InferResult>()), RYX_OK);
}

TEST_F(TuningEngineTest, RefusedInputsSendNothingAndLogInOrder)
{
    Start({});
    // Gives the index of the first captured line containing the text, or -1. Comparing two indices
    // checks which line was logged first.
    auto lineIndex = [this](const std::string &text) {
        auto texts = mLog.Texts();
        for (size_t i = 0; i < texts.size(); ++i) {
            if (texts[i].find(text) != std::string::npos) {
                return static_cast<int>(i);
            }
        }
        return -1;
    };
    Ref<RegisterResult> reply(new RegisterResult());
    // For appId "a.b" the general common-info line comes first, then the line naming the broken
    // rule.
    EXPECT_EQ(mEngine->RegisterSqlHistory(SqlMessage("f", "a.b", "q"), reply), INVALID);
    int common = lineIndex("Common info of field: f appId: a.b queryIdent: q is not correct");
    int app = lineIndex("App identification appId does not compliance with specifications");
    EXPECT_GE(common, 0);
    EXPECT_GT(app, common);

    // 1025 characters are refused and 1024 pass, so the appId limit is 1024. The passing call is
    // the one request the stub receives below.
    EXPECT_EQ(mEngine->RegisterSqlHistory(SqlMessage("f", std::string(1025, 'a'), "q"), reply), INVALID);
    EXPECT_EQ(mEngine->RegisterSqlHistory(SqlMessage("f", std::string(1024, 'a'), "q"), Ref<RegisterResult>()), RYX_OK);
    // The string is built with an explicit length of 3, so it keeps its embedded NUL, and that NUL
    // causes the refusal.
    EXPECT_EQ(mEngine->RegisterSqlHistory(SqlMessage("f", std::string("a\0b", 3), "q"), reply), INVALID);

    // An empty queryIdent is refused for unregister, and the specific line follows the common-info
    // line.
    EXPECT_EQ(mEngine->UnRegisterSqlHistory(SqlMessage("f", "a", "")), INVALID);
    EXPECT_GT(lineIndex("Unregister query identification does not compliance with specifications"),
              lineIndex("Common info of field: f appId: a queryIdent:  is not correct"));

    Ref<TuningMetrics> metrics(new TuningMetrics());
    // The semicolon in the metricsType "t;x" causes the refusal.
    metrics->mMetricsInfo = {"f", "a", "q", "", "t;x", "m", {}};
    EXPECT_EQ(mEngine->ReportTuningMetrics(metrics), INVALID);
    int type = lineIndex("Metrics info of f_a_q with metricsType: t;x metricsIdent: m is not correct");
    EXPECT_GE(type, 0);
    EXPECT_GT(lineIndex("Orvalis metrics query identification does not compliance with specifications"), type);

    Ref<InferIdentification> infer(new InferIdentification());
    infer->mInferInfo = {"f", "a", "q", "t", "i", {{"p.x", "v"}}};
    // The dot in the param key "p.x" is refused, and the param line is logged before the app line.
    EXPECT_EQ(mEngine->InferByHistory(infer, Ref<InferResult>()), INVALID);
    int param = lineIndex("Infer key param p.x->v of f_a_q is not correct");
    EXPECT_GE(param, 0);
    EXPECT_GT(lineIndex("App identification does not compliance with specifications"), param);

    // A dot in the namespace and a semicolon in the process name are each refused.
    EXPECT_EQ(mEngine->HeartBeat("app.1", 1, "proc", "c", true), INVALID);
    EXPECT_EQ(mEngine->HeartBeat("app_1", 1, "pr;oc", "c", true), INVALID);

    // Only the 1024-character registration went out.
    StubRequest request;
    ASSERT_TRUE(mStub.NextRequest(request));
    EXPECT_EQ(request.id, SQL_HISTORY_REGISTER);
    // The stub hands out requests in order. The registration followed directly by this heart beat
    // proves that no refused call sent anything in between.
    ASSERT_EQ(mEngine->HeartBeat("app_1", 1, "proc", "c", true), RYX_OK);
    ASSERT_TRUE(mStub.NextRequest(request));
    EXPECT_EQ(request.id, TUNING_HEART_BEAT);
    // Refusals happen before any try, so no retry sleep is asked for.
    EXPECT_TRUE(gSleeps.empty());
}

TEST_F(TuningEngineTest, ServiceFailuresGiveTheCallsOwnResults)
{
    // Each stub script answers at once with LEADER_FAILURE instead of a reply body.
    Start({StubScript(SQL_HISTORY_REGISTER, 0, LEADER_FAILURE), StubScript(INFER_BY_HISTORY, 0, LEADER_FAILURE),
           StubScript(TUNING_HEART_BEAT, 0, LEADER_FAILURE)});
    // The register call maps the service failure to RYX_ERR_TUNING_CALL, logs the code and stops
    // after one try ("continue retry? false").
    EXPECT_EQ(mEngine->RegisterSqlHistory(SqlMessage("f", "a", "q"), Ref<RegisterResult>(new RegisterResult())),
              RYX_ERR_TUNING_CALL);
    EXPECT_TRUE(HasLine(mLog, "Rpc failed to send app identification message as 2060205"));
    EXPECT_TRUE(HasLine(mLog, "continue retry? false"));

    Ref<InferIdentification> infer(new InferIdentification());
    infer->mInferInfo = {"f", "a", "q", "t", "i", {}};
    // Only lines logged after this point are checked, so the register failure's "Rpc failed" line
    // is left out; the infer failure must add no such line.
    size_t errorsBefore = mLog.Texts().size();
    EXPECT_EQ(mEngine->InferByHistory(infer, Ref<InferResult>(new InferResult())), RYX_ERR_TUNING_CALL);
    auto texts = mLog.Texts();
    for (size_t i = errorsBefore; i < texts.size(); ++i) {
        EXPECT_EQ(texts[i].find("Rpc failed"), std::string::npos) << texts[i];
    }

    // The heart beat gives its own code, 2060009, rather than RYX_ERR_TUNING_CALL.
    EXPECT_EQ(mEngine->HeartBeat("i", 1, "p", "c", true), 2060009u);
    EXPECT_TRUE(HasLine(mLog,
                        "Rpc failed to send heart beat message as instanceName: i processType: 1, process "
                        "name: p flag is: 1"));
    // Each refusal slept its counter's time once: 0 s.
    EXPECT_EQ(gSleeps, (std::vector<uint32_t>{0, 0, 0}));
}

TEST_F(TuningEngineTest, TimeOutsAreTriedFourTimesWithGrowingSleeps)
{
    // Both stubs delay past the engine timeout of 1000, so every try times out.
    Start({StubScript(SQL_HISTORY_REGISTER, 1500, 0), StubScript(TUNING_HEART_BEAT, 1500, 0)});
    EXPECT_EQ(mEngine->RegisterSqlHistory(SqlMessage("f", "a", "q"), Ref<RegisterResult>(new RegisterResult())),
              RYX_ERR_TUNING_CALL);
    // Each time-out sleeps five seconds more than the one before: try 0 sleeps 0, try 1 sleeps 5,
    // try 2 sleeps 10, try 3 sleeps 15. Then the call gives up.
    EXPECT_EQ(gSleeps, (std::vector<uint32_t>{0, 5, 10, 15}));
    for (int tryIndex = 0; tryIndex < 4; ++tryIndex) {
        EXPECT_TRUE(HasLine(mLog, "Failed to send syncRpc call of opcode: 0 hr is: 2020019 retryTime: " +
                                      std::to_string(tryIndex) + " continue retry? true"));
    }
    EXPECT_TRUE(HasLine(mLog, "Failed to call metadata service, connection is timeout and retry more than 3 times"));
    EXPECT_TRUE(HasLine(mLog, "Rpc failed to send app identification message as 2020019"));
    StubRequest request;
    // Every one of the four tries reached the stub.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(mStub.NextRequest(request));
        EXPECT_EQ(request.id, SQL_HISTORY_REGISTER);
    }

    // Clearing keeps the heart beat's count apart from the registration's four sleeps.
    gSleeps.clear();
    EXPECT_EQ(mEngine->HeartBeat("app_1", 1, "proc", "c", true), 2060009u);
    // The heart beat also makes four tries, yet returns its own code, 2060009.
    EXPECT_EQ(gSleeps.size(), 4u);
}

TEST_F(TuningEngineTest, LeaderMoveBetweenTriesReachesTheNewLeader)
{
    Start({});
    ryx::test::EngineStub second;
    ASSERT_TRUE(second.Start(mPort, {"--ip=127.0.0.2"}));
    // Killing the first stub makes the first try fail. The hook moves the leader during the one
    // sleep, so the second try reaches the new stub and succeeds.
    mStub.Kill(SIGKILL);
    gOnSleep = [](uint32_t) { SetLeader("127.0.0.2"); };
    EXPECT_EQ(mEngine->RegisterSqlHistory(SqlMessage("f", "a", "q"), Ref<RegisterResult>()), RYX_OK);
    gOnSleep = nullptr;
    EXPECT_EQ(gSleeps.size(), 1u);
    EXPECT_TRUE(
        HasLine(mLog, "Shuffle metadata LEADER ip changed to 127.0.0.2 port changed to " + std::to_string(mPort)));
    StubRequest request;
    ASSERT_TRUE(second.NextRequest(request));
    EXPECT_EQ(request.id, SQL_HISTORY_REGISTER);
    // The change is logged once, and the unregister to the same leader adds no line, so the line
    // appears only when the address differs.
    EXPECT_EQ(CountLines(mLog, "LEADER ip changed"), 1u);
    EXPECT_EQ(mEngine->UnRegisterSqlHistory(SqlMessage("f", "a", "q")), RYX_OK);
    EXPECT_EQ(CountLines(mLog, "LEADER ip changed"), 1u);
}

TEST_F(TuningEngineTest, ConcurrentReportsWhileTheLeaderMoves)
{
    // A generous time-out: the check is that no call is lost to a move.
    Start({}, 20000);
    ryx::test::EngineStub second;
    ASSERT_TRUE(second.Start(mPort, {"--ip=127.0.0.2"}));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // Counts threads still calling, so the mover stops pacing once all of them have finished.
    std::atomic<int> running{8};
    for (int t = 0; t < 8; ++t) {
        // Each thread reports through its own metrics object but shares one engine, which runs
        // while the leader is being moved.
        threads.emplace_back([&] {
            Ref<TuningMetrics> metrics(new TuningMetrics());
            metrics->mMetricsInfo = {"f", "a", "q", "", "t", "m", {{"k", "v"}}};
            for (int i = 0; i < 5; ++i) {
                failures += mEngine->ReportTuningMetrics(metrics) == RYX_OK ? 0 : 1;
            }
            --running;
        });
    }
    for (int move = 0; move < 20; ++move) {
        SetLeader(move % 2 == 0 ? "127.0.0.2" : "127.0.0.1");
        // Paces the moves across the calls; correctness does not rest on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(running > 0 ? 20 : 0));
    }
    for (auto &thread : threads) {
        thread.join();
    }
    // No call failed and no retry slept, so every report succeeded on its first try despite the
    // moves.
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(gSleeps.empty());
}

TEST_F(TuningEngineTest, AllocationFailureGivesNoEngine)
{
    // Only the next allocation fails, so CreateInstance returns an empty Ref and logs once. The
    // following CreateInstance succeeds.
    common::FailNextAllocation();
    EXPECT_FALSE(TuningRpcEngine::CreateInstance(1000, true));
    EXPECT_TRUE(HasLine(mLog, "Failed to new instance for \"TuningRpcEngine\""));
    EXPECT_TRUE(TuningRpcEngine::CreateInstance(1000, true));
}

// Load is never called here, so the engine has no configuration and Initialize fails on the null
// mConf.
TEST_F(TuningEngineTest, InitializeWithoutConfigurationFails)
{
    SetLeader("127.0.0.1");
    auto engine = TuningRpcEngine::CreateInstance(1000, true);
    EXPECT_EQ(engine->Initialize(), common::RYX_ERR_NULLPTR);
    EXPECT_TRUE(HasLine(mLog, "Unexpected nullptr value mConf"));
}

TEST_F(TuningEngineTest, MappingMissFailsBeforeConnectingAndCallsStillReturn)
{
    Load({"ryx.quarn.rpc.enableAuthentication = true", "ryx.quarn.rpc.auth.meta.principle.mapping = 127.0.0.10:hostX"});
    ASSERT_TRUE(mStub.Start(mPort, {}));
    SetLeader("127.0.0.1");
    auto engine = TuningRpcEngine::CreateInstance(1000, true);
    EXPECT_EQ(engine->Initialize(), common::RYX_FAIL);
    EXPECT_TRUE(HasLine(mLog, "Not in <ryx.quarn.rpc.auth.meta.principle.mapping> or has incorrect format"));
    EXPECT_TRUE(HasLine(mLog, "Failed to reconnect to <127.0.0.1>."));
    EXPECT_FALSE(HasLine(mLog, "Try to initialize rpc client"));

    // The client library keeps calling the engine; a leader move must not
    // reach the missing pool.
    SetLeader("127.0.0.2");
    // With no engine pool, a call after a leader move logs the null pool and fails. The heart beat
    // gives 2060009, and the stub sees no request.
    EXPECT_EQ(engine->RegisterSqlHistory(SqlMessage("f", "a", "q"), Ref<RegisterResult>()), RYX_ERR_TUNING_CALL);
    EXPECT_TRUE(HasLine(mLog, "Unexpected nullptr value mEnginePool"));
    EXPECT_EQ(engine->HeartBeat("a", 1, "p", "c", false), 2060009u);
    EXPECT_EQ(mStub.SeenRequests(), 0u);
}

TEST_F(TuningEngineTest, KerberosServiceReceivesARegistration)
{
    RYX_REQUIRE_KDC();
    ryx::test::SecuredMaterial material;
    ASSERT_TRUE(material.Make(true));
    // The SDK side: client principal and keytab, the SDK key stores, and the
    // service's host for its principal from the mapping.
    Load({"ryx.quarn.rpc.enableAuthentication = true", "ryx.quarn.rpc.auth.type = kerberos",
          "ryx.quarn.rpc.auth.server.principle.name = ryxserver",
          "ryx.quarn.rpc.auth.client.principle.name = ryxclient",
          "ryx.quarn.rpc.auth.domain = " + ryx::test::EnvOr("RYX_KRB5_REALM"),
          "ryx.quarn.rpc.auth.meta.principle.mapping = 127.0.0.1:" + common::RyxGetHostname(),
          "ryx.quarn.rpc.auth.kerb.client.keytab = " + material.dir + "/client.kt.enc",
          "ryx.quarn.rpc.auth.kerb.keytab.encrypted = true",
          "ryx.quarn.sdk.vyq.ksf.primary.path = " + material.stores.Primary(),
          "ryx.quarn.sdk.vyq.ksf.standby.path = " + material.stores.Standby(),
          "ryx.quarn.sdk.vyq.ksf.backup.path = " + material.stores.Backup()});
    // The stub gets authentication and authorisation enabled, plus the server-side arguments from
    // the generated material.
    std::vector<std::string> args{"--authn=1", "--authz=1"};
    for (const auto &arg : material.ServerArgs(true, material.server)) {
        args.push_back(arg);
    }
    ASSERT_TRUE(mStub.Start(mPort, args));
    SetLeader("127.0.0.1");
    // A longer timeout of 5000 is used here than the default of 1000.
    auto engine = TuningRpcEngine::CreateInstance(5000, true);
    ASSERT_EQ(engine->Initialize(), RYX_OK);
    ASSERT_EQ(engine->RegisterSqlHistory(SqlMessage("sql", "app_1", "kerberos"), Ref<RegisterResult>()), RYX_OK);
    StubRequest request;
    ASSERT_TRUE(mStub.NextRequest(request));
    EXPECT_EQ(request.id, SQL_HISTORY_REGISTER);
    TuningSqlMessage sent;
    ASSERT_TRUE(Decode(request, sent));
    EXPECT_EQ(sent.mCommonInfo.queryIdent, "kerberos");
}

TEST_F(TuningEngineTest, ClosedPortFailsWithThePoolsResult)
{
    // No stub is started, so connecting fails. The no-op sleep removes the waits between
    // out-of-band retries.
    rpc::OobSetRetrySleep([](uint32_t) {});
    Load();
    SetLeader("127.0.0.1");
    auto engine = TuningRpcEngine::CreateInstance(1000, true);
    // Initialize returns the pool's result, 2020021, which also appears in the "Failed to get
    // available shuffle rpc engine" line.
    EXPECT_EQ(engine->Initialize(), 2020021u);
    EXPECT_TRUE(HasLine(mLog, "Failed to initialize meta rpc engine."));
    EXPECT_TRUE(HasLine(mLog, "Failed to get available shuffle rpc engine with ret<2020021>."));
    EXPECT_TRUE(HasLine(mLog, "Failed to initialize rpc client with error code 1010010"));
    EXPECT_TRUE(HasLine(mLog, "Failed to reconnect to <127.0.0.1>."));
}

// Stub A delays registrations past the time-out; stub B on 127.0.0.2 refuses
// them. The leader moves to B after A's first request.
class TimeOutThenRefusal : public TuningEngineTest {
protected:
    // Stub A is started through Start and becomes the first leader. Stub B shares the port on
    // 127.0.0.2.
    void StartBoth()
    {
        Start({StubScript(SQL_HISTORY_REGISTER, 1500, 0)});
        ASSERT_TRUE(mSecond.Start(mPort, {"--ip=127.0.0.2", StubScript(SQL_HISTORY_REGISTER, 0, LEADER_FAILURE)}));
    }

    ryx::test::EngineStub mSecond;
};

TEST_F(TimeOutThenRefusal, InjectedSleepsZeroThenFive)
{
    StartBoth();
    // Trace: try 0 goes to A and times out, then sleeps 0 while the hook moves the leader to B.
    // Try 1 goes to B and is refused, then sleeps 5. No try follows, so the sleeps are {0, 5}.
    gOnSleep = [](uint32_t) { SetLeader("127.0.0.2"); };
    EXPECT_EQ(mEngine->RegisterSqlHistory(SqlMessage("f", "a", "q"), Ref<RegisterResult>()), RYX_ERR_TUNING_CALL);
    gOnSleep = nullptr;
    EXPECT_EQ(gSleeps, (std::vector<uint32_t>{0, 5}));
    EXPECT_TRUE(HasLine(mLog, "retryTime: 0 continue retry? true"));
    EXPECT_TRUE(HasLine(mLog, "retryTime: 1 continue retry? false"));
    StubRequest request;
    // Each stub received exactly the one try that was sent to it.
    EXPECT_TRUE(mStub.NextRequest(request));
    EXPECT_TRUE(mSecond.NextRequest(request));
}

TEST_F(TimeOutThenRefusal, RealSleepReturnsAfterFiveSeconds)
{
    // With no injected sleep the engine really waits, so the five-second sleep after B's refusal
    // shows in the elapsed time.
    TuningRpcEngine::mRetrySleep = nullptr;
    StartBoth();
    std::thread mover([this] {
        // The leader moves only after stub A reports its first request, so try 0 still reaches A.
        mStub.WaitFor("REQ 0");
        SetLeader("127.0.0.2");
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(mEngine->RegisterSqlHistory(SqlMessage("f", "a", "q"), Ref<RegisterResult>()), RYX_ERR_TUNING_CALL);
    auto elapsed = std::chrono::steady_clock::now() - started;
    mover.join();
    EXPECT_GE(elapsed, std::chrono::seconds(5));
    EXPECT_TRUE(HasLine(mLog, "retryTime: 1 continue retry? false"));
    // No third try is made after the refusal.
    EXPECT_FALSE(HasLine(mLog, "retryTime: 2"));
}

}  // namespace
}  // namespace ryx::tuning
