// The main road on the real service: a production ryxd leads at 127.0.0.1
// with the tuning service and "local" history, and the library, loaded by the
// harness from its own install tree, registers, reports and unregisters one
// application's query, then a second application finds that history, beats
// and has partition numbers inferred from it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "daemon/daemon_fixture.h"
#include "tuning_sdk_fixture.h"

namespace ryx::test {
namespace {

const std::string SHUFFLE_METRICS = "dataSize=1000,upstreamDataSize=100,shuffleRecordsWritten=50000";
const std::string INFER_PARAMS = "executionSize=100,partitionRatio=1,upstreamDataSize=200,elementSpillThreshold=";
const std::string MANAGER_KEY = "f_a2_q1-1-driver with processName: driver";

class TuningMainRoad : public TuningCase {
protected:
    // The meta tree: the client tree's ZooKeeper chroot, port and transport,
    // tuning on with the "local" history under the tree.
    void StartDaemon()
    {
        ASSERT_TRUE(mRun.Made());
        TestRyxHomeOptions options;
        options.libDir = RYX_ZK_FIXTURE_DIR;
        options.zkHosts = mHosts;
        options.connectTimeout = 30;
        options.extraConf = TuningTransport();
        ASSERT_TRUE(WriteRyxHome(mRun.Home(), options));
        std::filesystem::create_directories(mRun.Home() + "/history");
        mRun.Conf({"ryx.log.level = INFO", "ryx.quarn.enabled = false", "ryx.tuning.enabled = true",
                   "ryx.tuning.history.persist.type = local", "ryx.tuning.rpc.server.port = " + std::to_string(mPort)});
        ASSERT_TRUE(mRun.Start(RYX_RYXD));
        ASSERT_TRUE(mRun.WaitRunning(60000)) << mRun.RunLog();
    }

    void TearDown() override
    {
        if (HasFailure()) {
            std::cerr << "ryxd output:\n" << mRun.Process().Out() << "ryxd log:\n" << mRun.RunLog();
        }
        TuningCase::TearDown();
    }

    DaemonRun mRun;
};

TEST_F(TuningMainRoad, HistoryOfOneApplicationTunesTheNext)
{
    // The service refuses ports below 3000.
    for (int tries = 0; mPort < 3000 && tries < 100; ++tries) {
        mPort = FreePort();
    }
    TestRyxHomeOptions clientTree;
    clientTree.connectTimeout = 30;
    MakeHome(clientTree);
    StartDaemon();
    StartClient();

    // The daemon writes the leader record once elected and opens the port
    // once its service runs; until then the calls fail and are repeated.
    ASSERT_TRUE(WaitUntil([&] { return Init() == "0"; }, 60000));
    std::string answer;
    WaitUntil(
        [&] { return (answer = mClient.Ask("register f a1 q1 0 {}", "REGISTER")) != "2140003 existHistory=false"; },
        60000);
    ASSERT_EQ(answer, "0 existHistory=false");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(mClient.Ask("report f a1 q1 %E shuffle s1 " + SHUFFLE_METRICS, "REPORT"), "0");
    }
    ASSERT_EQ(mClient.Ask("unregister f a1 q1 1", "UNREGISTER"), "0");

    ASSERT_EQ(mClient.Ask("register f a2 q1 0 {}", "REGISTER"), "0 existHistory=true");
    ASSERT_EQ(mClient.Ask("heartbeat f a2 q1 1 driver c1 1", "HEARTBEAT"), "0");
    EXPECT_EQ(mClient.Ask("infer f a2 q1 ADAPTIVE_PARTITION_NUM s1 " + INFER_PARAMS + "1000 1 1", "INFER"),
              "0 partitionNum=100");
    EXPECT_EQ(mClient.Ask("infer f a2 q1 ADAPTIVE_PARTITION_NUM s1 " + INFER_PARAMS + "-1 1 1", "INFER"),
              "0 partitionNum=20");
    // The stop sends its last beat (alive false) before it returns.
    EXPECT_EQ(mClient.Ask("heartbeat f a2 q1 1 driver c1 0", "HEARTBEAT"), "0");
    EXPECT_EQ(mClient.Ask("unregister f a2 q1 0", "UNREGISTER"), "0");

    // Both beats were handled before their answers; the daemon's INFO lines
    // are surely in its log file once it has ended.
    mRun.Process().Signal(SIGTERM);
    EXPECT_EQ(mRun.Process().Wait(), 0);
    std::string log = mRun.RunLog();
    EXPECT_EQ(CountOf(log, "] Create heartBeat manager of " + MANAGER_KEY + "\n"), 1u);
    EXPECT_EQ(CountOf(log, "] Remove heartBeat manager of " + MANAGER_KEY + "\n"), 1u);
    EXPECT_LT(log.find("Create heartBeat manager of " + MANAGER_KEY),
              log.find("Remove heartBeat manager of " + MANAGER_KEY));
}

}  // namespace
}  // namespace ryx::test
