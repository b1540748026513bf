// The shuffle service of a worker node in shuffle_host: start and stop
// records, the answers after the front's stop, the ZooKeeper checker's
// recovery of an expired session, and in process the checker's end with
// its service.
#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "common/rpc/opcodes.h"
#include "quarn/server/shuffle_service.h"
#include "shuffle_host_fixture.h"
#include "support/log_capture.h"

namespace ryx::test {
namespace {

// The checker's pause in the host: short, so that an expiry is seen quickly,
// but well above the 10 ms at which the expiring helper watches the handle
// the checker replaces. Debian's ZooKeeper client leaks the records of a
// session the server expired, so those hosts run without the leak check.
const std::vector<std::string> kExpiringHost = {"RYX_TEST_CHECKER_PAUSE_MS=1000",
                                                "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0"};

// The bare result word of an answer to raw bytes; -1 when none came.
int64_t BareAnswer(ShuffleHost &host, uint16_t opcode, int64_t timeoutMs = 3000)
{
    auto client = host.Client(timeoutMs);
    if (client == nullptr) {
        return -1;
    }
    char payload[8] = {};
    return client->SyncRpcCall(opcode, payload, sizeof(payload), timeoutMs);
}

// Expires the host's session. Under load the client may win its session back
// from every twin the helper sends; another round then goes.
bool ExpireHostSession(ShuffleHost &host)
{
    for (int round = 0; round < 3; ++round) {
        if (host.Ask("expire", "EXPIRED", 90000) == "EXPIRED 1") {
            return true;
        }
    }
    return false;
}

size_t SeenWith(ShuffleHost &host, const std::string &text)
{
    size_t n = 0;
    for (const auto &line : host.mPeer.Seen()) {
        n += line.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

const std::string kRecovered = "Zk Server recovered from breakdown, Zk server client success to reconnect to Server";

TEST(ShuffleHostTest, StartAndStopLeaveTheirRecords)
{
    ShuffleHost host;
    ASSERT_TRUE(host.Start());
    const std::string pid = std::to_string(host.mPeer.Pid());
    EXPECT_TRUE(host.mPeer.SawText("Shuffle server rpc(127.0.0.1:" + std::to_string(host.mTree.mServerPort) +
                                   ") is initialized"));
    EXPECT_TRUE(host.mPeer.SawText("Shuffle Server initialized. Application cleaner periodic checking is 10s"));
    EXPECT_TRUE(host.mPeer.SawText("Shuffle service is initialized."));
    EXPECT_TRUE(host.mPeer.SawText("Shuffle service start successfully"));
    EXPECT_EQ(host.Ask("leader", "LEADER"), "LEADER 127.0.0.1");
    EXPECT_EQ(host.Terminate(), 0);
    EXPECT_TRUE(host.mPeer.SawText("Shuffle service stop successfully"));
    const std::string audit = host.mTree.AuditLog();
    EXPECT_NE(audit.find("[" + pid + "][start][shuffleService][SUCCESS]"), std::string::npos) << audit;
    EXPECT_NE(audit.find("[" + pid + "][stop][shuffleService][SUCCESS]"), std::string::npos) << audit;
}

TEST(ShuffleHostTest, AfterStopOnlyLeaderAndCountingReachTheirHandlers)
{
    ShuffleHost host;
    ASSERT_TRUE(host.Start());
    ASSERT_EQ(host.Ask("shutdown", "SHUTDOWN_ONLY"), "SHUTDOWN_ONLY 0");
    const uint16_t refused[] = {common::APP_REGISTER,
                                common::APP_UNREGISTER,
                                common::BLOB_CREATE,
                                common::BLOB_BATCH_DELETE,
                                common::LOCAL_BLOB_GET,
                                common::LOCAL_BLOB_COMMIT,
                                common::BROADCAST_BLOCK_BATCH_CREATE,
                                common::BROADCAST_BLOCK_BATCH_FETCH};
    for (uint16_t opcode : refused) {
        EXPECT_EQ(BareAnswer(host, opcode), 2040009) << opcode;
    }
    // The front's executor is stopped: a parked request has nowhere to wait.
    EXPECT_EQ(host.Ask("hold reqProc", "HELD"), "HELD none");
    EXPECT_EQ(host.Terminate(), 0);
}

TEST(ShuffleHostTest, ExpiredSessionIsRecoveredOnce)
{
    ShuffleHost host;
    ASSERT_TRUE(host.Start(kExpiringHost));
    const std::string before = host.Ask("version", "VERSION");
    ASSERT_FALSE(before.empty());
    ASSERT_TRUE(ExpireHostSession(host));
    EXPECT_TRUE(host.mPeer.SawText(kRecovered, 60000));
    // One of each per recovery (a round the helper gave up on may have
    // expired the session too).
    const auto recoveries = static_cast<long>(SeenWith(host, kRecovered));
    EXPECT_GE(recoveries, 1);
    EXPECT_EQ(host.Count("ClusterRemoveZkHandler"), recoveries);
    EXPECT_EQ(host.Count("ClusterMetaRestore"), recoveries);
    EXPECT_EQ(host.Ask("version", "VERSION"),
              "VERSION " + std::to_string(std::stoull(before.substr(8)) + static_cast<uint64_t>(recoveries)));
    // The leader watch is set again on the new session.
    host.mTree.SetLeader("127.0.0.7");
    EXPECT_TRUE(WaitFor([&] { return host.Ask("leader", "LEADER") == "LEADER 127.0.0.7"; }, std::chrono::seconds(30)));
    EXPECT_EQ(host.Terminate(), 0);
}

TEST(ShuffleHostTest, FailedRestoreIsReportedBeforeTheRecovery)
{
    ShuffleHost host;
    ASSERT_TRUE(host.Start(kExpiringHost));
    ASSERT_EQ(host.Ask("restore 1", "RESTORE"), "RESTORE 1");
    ASSERT_TRUE(ExpireHostSession(host));
    const std::string recovered = "Zk Server recovered from breakdown";
    ASSERT_TRUE(host.mPeer.SawText(recovered, 60000));
    size_t failedAt = std::string::npos;
    size_t recoveredAt = std::string::npos;
    const auto &seen = host.mPeer.Seen();
    for (size_t i = 0; i < seen.size(); ++i) {
        if (failedAt == std::string::npos &&
            seen[i].find("Failed to restore mf server, hr is: ") != std::string::npos) {
            failedAt = i;
        }
        if (recoveredAt == std::string::npos && seen[i].find(recovered) != std::string::npos) {
            recoveredAt = i;
        }
    }
    ASSERT_NE(failedAt, std::string::npos);
    EXPECT_LT(failedAt, recoveredAt);
    EXPECT_EQ(host.Terminate(), 0);
}

// In process: the service's session and checker come up, its front fails
// (no memory-fabric library in this tree), and the service goes. Under ASan
// a checker that outlived its service would touch freed memory.
TEST(ShuffleServiceProcessTest, CheckerEndsWithItsService)
{
    CaseProcess proc;
    ASSERT_NE(proc.adapter, nullptr);
    ZkRawClient raw(proc.hosts);
    raw.CreateAll(kLeaderPath, std::string("127.0.0.1"));
    for (int i = 0; i < 20; ++i) {
        common::Ref<quarn::ShuffleService> service(new quarn::ShuffleService());
        EXPECT_NE(service->Initialize(), 0u);
        const auto start = std::chrono::steady_clock::now();
        service = nullptr;
        // Well below the checker's 5 s pause: the destructor wakes it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << i;
    }
}

// A session that expires while the memory fabric's binding is loaded but the
// front never came up: the recovery runs without calling into the binding.
TEST(ShuffleServiceProcessTest, ExpiryBeforeTheFrontIsUpLeavesTheBindingAlone)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_CLUSTER_FRESH_PROCESS_NO_LEAK_CHECK({
        CaseProcess proc;
        ASSERT_NE(proc.adapter, nullptr);
        FakeBm *fake = OpenFakeBm(InstallFakeBm(proc.home->Path(), RYX_FAKE_MEMOBJ));
        ASSERT_NE(fake, nullptr);
        fake->Fix("BM_QueryResAttri", -1);
        ZkRawClient raw(proc.hosts);
        raw.CreateAll(kLeaderPath, std::string("127.0.0.1"));
        quarn::ShuffleService::gCheckerPauseMs.store(1000);
        LogCapture log;
        common::Ref<quarn::ShuffleService> service(new quarn::ShuffleService());
        ASSERT_EQ(service->Initialize(), 2040009u);
        ASSERT_EQ(fake->Count("BM_Init"), 1u);
        bool expired = false;
        for (int round = 0; round < 3 && !expired; ++round) {
            expired = ExpireZkSession(RyxGetZkHandle(), proc.hosts);
        }
        ASSERT_TRUE(expired);
        EXPECT_TRUE(WaitFor(
            [&] {
                return log.HasLineEndingWith(
                    "Zk Server recovered from breakdown, Zk server client success to reconnect to Server");
            },
            std::chrono::seconds(30)));
        EXPECT_EQ(fake->Count("ClusterRemoveZkHandler"), 0u);
        EXPECT_EQ(fake->Count("ClusterMetaRestore"), 0u);
        service = nullptr;
    });
}

}  // namespace
}  // namespace ryx::test
