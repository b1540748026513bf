// Initialize in a harness process of its own per case: where the
// configuration comes from, which failures let a later call run the
// bootstrap again, callers that meet a running bootstrap, and what a start
// that may not read the CA certificate says.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "engine_test_env.h"
#include "tuning/rpc/tuning_opcodes.h"
#include "support/without_file_override.h"
#include "tuning_sdk_fixture.h"

namespace ryx::test {
namespace {

using ryx::tuning::SQL_HISTORY_REGISTER;

// The stub's answer to registrations: {"existHistory": "true"}, after
// delayMs (the first answer only with firstOnly).
std::string Registered(uint32_t delayMs = 0, bool firstOnly = false)
{
    tuning::RegisterResult result;
    result.mResult = {{"existHistory", "true"}};
    // Every script answers SQL_HISTORY_REGISTER with status 0 and the serialized result; firstOnly
    // limits the delay to the first answer.
    return StubScript(SQL_HISTORY_REGISTER, delayMs, 0, SerializedBytes(result), false, firstOnly);
}

class TuningBootstrap : public TuningCase {
protected:
    // The client logs this line each time it sets up its connection to the stub's port, so
    // counting it counts bootstraps.
    std::string TryLine() const { return "Try to initialize rpc client to server: 127.0.0.1:" + std::to_string(mPort); }

    // A tree whose ZooKeeper URL names a closed port, and the harness.
    void StartWithZooKeeperClosed()
    {
        TestRyxHomeOptions options;
        // No stub or leader record is needed here, since the ZooKeeper connection fails first.
        options.zkHosts = ClosedLoopbackHosts();
        options.connectTimeout = 2;
        MakeHome(options);
        StartClient();
    }
};

TEST_F(TuningBootstrap, InstalledCopyReadsItsTreeAndBootstrapsOnce)
{
    // After StartInitialized, a second Init returns 0 without a new try line, so the bootstrap ran
    // once.
    StartInitialized();
    // The tree's port was reached although confPath holds no configuration.
    EXPECT_EQ(mClient.Count(TryLine()), 1u);
    EXPECT_EQ(Init(), "0");
    EXPECT_EQ(mClient.Count(TryLine()), 1u);
    // The path is checked on every call, before the claim.
    EXPECT_EQ(mClient.Ask("init %N", "INIT"), "2000057");
    EXPECT_EQ(mClient.Count("Unexpected nullptr value confPath"), 1u);
    EXPECT_EQ(mClient.Ask("init " + Encode(mEmptyDir.Path() + "/missing"), "INIT"), "1");
    EXPECT_EQ(mClient.Count("Failed to execute FileUtil::RealPath(confPath, realPath)"), 1u);
    EXPECT_EQ(mClient.Count(TryLine()), 1u);
}

TEST_F(TuningBootstrap, NullPathLeavesTheClaimFree)
{
    MakeHome();
    WriteLeader("127.0.0.1");
    StartStub();
    StartClient();
    // A null path is refused before the claim is taken, so the next Init can still bootstrap.
    EXPECT_EQ(mClient.Ask("init %N", "INIT"), "2000057");
    EXPECT_EQ(Init(), "0");
}

TEST_F(TuningBootstrap, CopyOutsideATreeReadsConfPathOnceItsFileExists)
{
    MakeHome();
    WriteLeader("127.0.0.1");
    StartStub();
    TempDir plain;
    ASSERT_TRUE(CopyTuningLibrary(plain.Path() + "/lib"));
    const std::string conf = mHome->ConfPath();
    // The configuration file is moved away, so the library copy, which finds no tree around
    // itself, must rely on RYX_HOME.
    std::filesystem::rename(conf, conf + ".away");
    mEnv.push_back("RYX_HOME=" + mHome->Path());
    StartClient(plain.Path() + "/lib/libryx_tuning.so");

    const std::string home = Encode(mHome->Path());
    EXPECT_EQ(mClient.Ask("init " + home, "INIT"), "2000003");
    int noHome = mClient.IndexOf("Failed to get new RYX_HOME for app context.");
    int noConf = mClient.IndexOf("Error to init config Configuration file doesn't exist");
    EXPECT_GE(noHome, 0);
    // The log shows the RYX_HOME failure first and the missing configuration after it; the
    // configuration line must match exactly.
    EXPECT_GT(noConf, noHome);
    EXPECT_EQ(mClient.mLines[noConf], "Error to init config Configuration file doesn't exist");

    std::filesystem::rename(conf + ".away", conf);
    // Once the file is back, the same call succeeds and bootstraps once, so the failed attempt
    // left the claim free.
    EXPECT_EQ(mClient.Ask("init " + home, "INIT"), "0");
    EXPECT_EQ(mClient.Count(TryLine()), 1u);
}

TEST_F(TuningBootstrap, RefusedOpensslPathKeepsTheClaimWithoutAnEngine)
{
    TestRyxHomeOptions options;
    options.extraConf = {{"ryx.quarn.rpc.openssl.path", mEmptyDir.Path() + "/libssl.so.3"}};
    MakeHome(options);
    WriteLeader("127.0.0.1");
    StartStub();
    StartClient();
    // The openssl library path points into an empty directory, so Init returns 2000013. The next
    // Init returns 0 without another try: the claim was kept although no engine was made.
    EXPECT_EQ(Init(), "2000013");
    EXPECT_GE(mClient.Count("Failed to set openssl path. return:"), 1u);
    EXPECT_EQ(Init(), "0");
    // With no engine, a registration fails with 2000057 and the stub receives nothing.
    EXPECT_EQ(mClient.Ask("register f a1 q1 0 {}", "REGISTER"), "2000057 {}");
    EXPECT_EQ(mClient.Count("Unexpected nullptr value g_tuningRpcEngine"), 1u);
    EXPECT_EQ(mClient.Count("Try to initialize rpc client"), 0u);
    mStub.Drain();
    EXPECT_EQ(mStub.SeenRequests(), 0u);
}

TEST_F(TuningBootstrap, ZooKeeperAtAClosedPort)
{
    StartWithZooKeeperClosed();
    EXPECT_EQ(Init(), "1");
    EXPECT_EQ(LastError(), "Driver init zookeeper failed");
}

TEST_F(TuningBootstrap, MissingLeaderRecordLetsTheNextCallRunAgain)
{
    MakeHome();
    StartStub();
    StartClient();
    // Without a leader record Init returns 1; writing the record lets the next Init run the
    // bootstrap again and succeed.
    EXPECT_EQ(Init(), "1");
    // A client process has no address of its own to name.
    EXPECT_EQ(LastError(), "Driver get current meta leader info failed, ip: ");
    WriteLeader("127.0.0.1");
    EXPECT_EQ(Init(), "0");
    EXPECT_EQ(mClient.Count(TryLine()), 1u);
}

TEST_F(TuningBootstrap, ServiceDownKeepsTheClaimAndConnectsOnDemand)
{
    MakeHome();
    WriteLeader("127.0.0.1");
    StartClient();
    // No stub is running, so the connection fails with 2020021. The claim is kept: the next Init
    // returns 0 with no second try line.
    EXPECT_EQ(Init(), "2020021");
    EXPECT_EQ(mClient.Count("Failed to reconnect to <127.0.0.1>."), 1u);
    EXPECT_EQ(Init(), "0");
    EXPECT_EQ(mClient.Count(TryLine()), 1u);
    // Once the stub is up, the registration connects on demand and succeeds.
    StartStub({Registered()});
    EXPECT_EQ(mClient.Ask("register f a1 q1 0 {}", "REGISTER"), "0 existHistory=true");
}

// The CA certificate the client trusts sits where the harness may not read
// it: the start sets up the secured client and fails saying which set-up
// failed, on which path and why.
TEST_F(TuningBootstrap, UnreadableCaCertificateNamesPathAndReason)
{
    ClosedCa ca;
    ASSERT_TRUE(ca.Make());
    TestRyxHomeOptions options;
    options.extraConf = ca.Settings();
    MakeHome(options);
    WriteLeader("127.0.0.1");
    StartClient("", DropFileOverride());
    // Init returns 1 because setting up the secured client fails. The last error starts with
    // SECURITY_SET_UP_FAILED and includes ca.Why().
    EXPECT_EQ(Init(), "1");
    const std::string text = LastError();
    EXPECT_EQ(text.rfind(SECURITY_SET_UP_FAILED, 0), 0u) << text;
    EXPECT_NE(text.find(ca.Why()), std::string::npos) << text;
}

// The stub holds back its first registration answer by 1.5 s.
struct DelayedCase {
    const char *name;
    // Extra configuration entries for the case's tree.
    std::vector<std::pair<std::string, std::string>> conf;
    // The number of registration requests the stub must see: one when the client waits out the
    // delay, two when the first attempt is retried.
    size_t requests;
};

// gtest prints a DelayedCase by its name alone.
void PrintTo(const DelayedCase &row, std::ostream *out)
{
    *out << row.name;
}

class TuningFirstAnswerDelayed : public TuningBootstrap, public ::testing::WithParamInterface<DelayedCase> {};

// With no timeout key the single request waits out the 1.5 s delay. With the key at 1000, the
// first attempt fails, one retry is logged, and the second attempt gets an undelayed answer, since
// the delay applies only to the first.
TEST_P(TuningFirstAnswerDelayed, RegistrationSucceeds)
{
    TestRyxHomeOptions options;
    options.extraConf = GetParam().conf;
    MakeHome(options);
    WriteLeader("127.0.0.1");
    StartStub({Registered(1500, true)});
    StartClient();
    ASSERT_EQ(Init(), "0");
    EXPECT_EQ(mClient.Ask("register f a1 q1 0 {}", "REGISTER"), "0 existHistory=true");
    const std::string retry =
        "Failed to send syncRpc call of opcode: 0 hr is: 2020019 retryTime: 0 continue retry? true";
    EXPECT_EQ(mClient.Count(retry), GetParam().requests - 1);
    StubRequest request;
    for (size_t i = 0; i < GetParam().requests; ++i) {
        ASSERT_TRUE(mStub.NextRequest(request));
        EXPECT_EQ(request.id, SQL_HISTORY_REGISTER);
    }
    mStub.Drain();
    EXPECT_EQ(mStub.SeenRequests(), GetParam().requests);
}

INSTANTIATE_TEST_SUITE_P(TimeOuts, TuningFirstAnswerDelayed,
                         ::testing::Values(DelayedCase{"KeyUnset", {}, 1},
                                           DelayedCase{"Key1000", {{"ryx.tuning.rpc.timeout", "1000"}}, 2}),
                         [](const ::testing::TestParamInfo<DelayedCase> &info) {
                             // The instances are named after each row's name, for example KeyUnset
                             // and Key1000.
                             return std::string(info.param.name);
                         });

TEST_F(TuningBootstrap, EightCallersWaitForOneBootstrap)
{
    MakeHome();
    WriteLeader("127.0.0.1");
    StartStub({Registered()});
    StartClient();
    // Eight threads each initialize and register queries q0 to q7. All sixteen codes in the reply
    // must be 0.
    EXPECT_EQ(mClient.Ask("threads 8 " + Encode(mEmptyDir.Path()) + " f a1 q", "THREADS"),
              "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0");
    // A single try line shows that only one bootstrap ran, the other threads waiting for it.
    EXPECT_EQ(mClient.Count(TryLine()), 1u);
    std::set<std::string> queries;
    StubRequest request;
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(mStub.NextRequest(request));
        tuning::TuningSqlMessage sent;
        ASSERT_TRUE(DecodeRequest(request, sent));
        queries.insert(sent.mCommonInfo.queryIdent);
    }
    EXPECT_EQ(queries, (std::set<std::string>{"q0", "q1", "q2", "q3", "q4", "q5", "q6", "q7"}));
}

TEST_F(TuningBootstrap, EightCallersShareTheZooKeeperFailure)
{
    StartWithZooKeeperClosed();
    std::string answer = mClient.Ask("threads 8 " + Encode(mEmptyDir.Path()) + " f a1 q", "THREADS");
    // Only the first eight codes are compared; each must be the shared ZooKeeper failure 1.
    EXPECT_EQ(answer.substr(0, 15), "1 1 1 1 1 1 1 1") << answer;
}

TEST_F(TuningBootstrap, LeaderQueryBeforeAnyConfiguration)
{
    MakeHome();
    WriteLeader("127.0.0.1");
    StartStub();
    StartClient();
    ASSERT_EQ(mClient.Ask("ylog", "YLOG"), "0");
    // Before any Init, the leader query finds no configuration and returns 2000057; after Init it
    // returns 0.
    EXPECT_EQ(mClient.Ask("leader", "LEADER"), "2000057");
    EXPECT_EQ(mClient.Count("Unexpected nullptr value g_configuration_tuning"), 1u);
    EXPECT_EQ(Init(), "0");
    EXPECT_EQ(mClient.Ask("leader", "LEADER"), "0");
}

}  // namespace
}  // namespace ryx::test
