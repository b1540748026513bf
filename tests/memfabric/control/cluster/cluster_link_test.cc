// The link layer: the heart-beat row, the ring probe through the detection,
// the monitor thread, and the row's exit.
#include "cluster_test_env.h"

#include "../../../cluster/cluster_test_util.h"

#include <chrono>

namespace ryx::test {
namespace {

using standin::Calls;
using standin::Ids;

// Starts the fabric with local id `local` and peers for the other ids.
std::vector<std::unique_ptr<Peer>> StartWithOnline(FabricCase &fabric, uint32_t local,
                                                   const std::vector<uint32_t> &online)
{
    std::vector<std::unique_ptr<Peer>> peers;
    auto writer = fabric.Writer();
    writer->CreateAll("/mf/ip/127.0.0.1", IdRecord(local));
    for (uint32_t nid : online) {
        if (nid != local) {
            peers.push_back(std::make_unique<Peer>(fabric.hosts, nid));
        }
    }
    EXPECT_EQ(ClusterFormInit(), 0);
    EXPECT_EQ(OnlineIds(), online);
    // The peers are returned so they stay alive for the rest of the case.
    return peers;
}

TEST(MfClusterLink, RegistersTheHeartBeatRow)
{
    // The heart-beat row is registered with opcode 602, and its handler answers with no payload,
    // clearing the data pointer and length it was handed. A register failure of -7 is passed up
    // through ClusterFormInit, logging the two lines checked below.
    RYX_CLUSTER_FRESH_PROCESS({
        LogCapture log;
        ASSERT_EQ(ClusterUcxLinkInit(), 0);
        auto rows = Calls("register");
        ASSERT_EQ(rows.size(), 1U);
        EXPECT_EQ(rows[0].nid, CLUSTER_MSG_MODULE);
        EXPECT_EQ(rows[0].port, 1U);
        EXPECT_EQ(rows[0].opCode, 602U);
        EXPECT_EQ(rows[0].ip, "heart");
        EXPECT_EQ(rows[0].mr, "00");
        int payload = 0;
        MfMsgData req{&payload, 0, 0};
        MfMsgData rsp{&payload, 3, 9};
        EXPECT_EQ(ClusterLinkHeartReqHandle(&req, &rsp), 0);
        EXPECT_EQ(rsp.data, nullptr);
        EXPECT_EQ(rsp.len, 0U);

        standin::SetRegisterResult(-7);
        EXPECT_EQ(ClusterFormInit(), -7);
        EXPECT_TRUE(log.HasLineEndingWith("Cluster reg rpc msg failed."));
        EXPECT_TRUE(log.HasLineEndingWith("Cluster link init failed, ret(-7)."));
    });
}

// answers maps a peer id to its send result (ids not listed use the default), asked is the ids
// sent to, and stateAfter is the detect state once the probe ends.
struct ProbeCase {
    const char *name;
    std::vector<uint32_t> online;
    uint32_t local;
    std::map<uint32_t, int> answers;
    std::vector<uint32_t> asked;
    const char *outcome;  // null: no line, state unchanged
    int stateAfter;
};

// Lets gtest print a case as its name.
void PrintTo(const ProbeCase &probe, std::ostream *os)
{
    *os << probe.name;
}

class MfClusterProbe : public testing::TestWithParam<ProbeCase> {};

TEST_P(MfClusterProbe, AsksAroundTheRing)
{
    RYX_REQUIRE_ZK_SERVER();
    const ProbeCase &p = GetParam();
    RYX_CLUSTER_FRESH_PROCESS({
        LogCapture log;
        FabricCase fabric;
        ASSERT_TRUE(fabric.configured && fabric.Open());
        auto peers = StartWithOnline(fabric, p.local, p.online);
        standin::SetHeartResults(p.answers, 0);
        ASSERT_EQ(ClusterLinkStartDetect(), 0);
        if (p.outcome != nullptr) {
            // Waits for the detection to log its verdict.
            ASSERT_TRUE(WaitFor([&] { return log.HasLineEndingWith(p.outcome); }));
        } else {
            // A later start succeeds only once the first detection ended.
            ASSERT_TRUE(WaitFor([] { return ClusterLinkStartDetect() == 0; }));
            EXPECT_FALSE(log.HasLineEndingWith("Cluster link detect, node state keep up."));
        }
        EXPECT_EQ(Ids("send"), p.asked);
        for (const auto &send : Calls("send")) {
            // Every heart beat comes from the local id, uses the registered opcode 602 and carries
            // no data.
            EXPECT_EQ(send.src, p.local);
            EXPECT_EQ(send.opCode, 602U);
            EXPECT_EQ(send.dataLen, 0U);
        }
        EXPECT_EQ(ClusterLinkDetectState(), p.stateAfter);
        ClusterFormExit();
    });
}

const char *kUp = "Cluster link detect, node state keep up.";
const char *kDown = "Cluster link detect, node state keep down.";

// The cases show that up to three peers following the local id are asked, wrapping past the
// highest id. The state stays up if any of them answers and goes down only when three fail in a
// row, as with peers 1, 2 and 3 while 4 and 5 go unasked. A node alone sends nothing and logs
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Ring, MfClusterProbe,
    testing::Values(
        ProbeCase{"StartsAfterTheLocalId", {0, 1, 2, 3, 4}, 1, {}, {2, 3, 4}, kUp, 0},
        ProbeCase{"WrapsAroundTheList", {0, 5, 9}, 5, {}, {0, 9}, kUp, 0},
        ProbeCase{
            "StopsAfterThreeFailures", {0, 1, 2, 3, 4, 5}, 0, {{1, -195}, {2, -195}, {3, -195}}, {1, 2, 3}, kDown, -1},
        ProbeCase{"OneAnswerIsEnough", {0, 1, 2}, 0, {{1, -195}}, {1, 2}, kUp, 0},
        ProbeCase{"AloneAsksNobody", {0}, 0, {}, {}, nullptr, 0}),
    [](const testing::TestParamInfo<ProbeCase> &info) { return std::string(info.param.name); });

TEST(MfClusterLink, OneDetectionAtATimeAndNoneWhileDown)
{
    RYX_REQUIRE_ZK_SERVER();
    // With the first heart beat held, a second start is refused with 1 and no further send is
    // made. Once the state is forced down, the next detection asks both peers, logs the send
    // failure and stays down with -1.
    RYX_CLUSTER_FRESH_PROCESS({
        LogCapture log;
        FabricCase fabric;
        ASSERT_TRUE(fabric.configured && fabric.Open());
        auto peers = StartWithOnline(fabric, 0, {0, 1, 2});
        standin::HoldHeartBeats(true);
        ASSERT_EQ(ClusterLinkStartDetect(), 0);
        ASSERT_TRUE(WaitFor([] { return standin::HeldCount() == 1; }));
        EXPECT_EQ(ClusterLinkStartDetect(), 1);
        EXPECT_EQ(Calls("send").size(), 1U);
        standin::HoldHeartBeats(false);
        standin::ReleaseHeld();
        ASSERT_TRUE(WaitFor([&] { return log.HasLineEndingWith("Cluster link detect, node state keep up."); }));

        standin::Reset();
        ClusterLinkUpdateState(CLUSTER_LINK_DOWN);
        EXPECT_TRUE(log.HasLineEndingWith("Cluster link update, node state(2) switch."));
        ASSERT_TRUE(WaitFor([] { return ClusterLinkStartDetect() == 0; }));
        ASSERT_TRUE(WaitFor([&] { return log.HasLineEndingWith("Cluster link detect, node state keep down."); }));
        EXPECT_TRUE(log.HasLineEndingWith("Send msg failed(-193)."));
        EXPECT_EQ(Ids("send"), (std::vector<uint32_t>{1, 2}));
        EXPECT_EQ(ClusterLinkDetectState(), -1);
        ClusterFormExit();
    });
}

// With every heart beat failing, the monitor removes /mf/node/0 and only then sets the state to
// -1. Restore puts the node back and the state to 0 within ten seconds. The next cycle reaches
// both peers and ends the monitor, so a second start sends nothing over six seconds. Inserting the
// existing local id and deleting an absent id both return 0.
TEST(MfClusterLink, MonitorLeavesZooKeeperAndTheRestoreBringsItBack)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_CLUSTER_FRESH_PROCESS({
        FabricCase fabric;
        ASSERT_TRUE(fabric.configured && fabric.Open());
        auto peers = StartWithOnline(fabric, 0, {0, 1, 2});
        ZkRawClient raw(fabric.hosts);
        standin::SetHeartResults({}, -195);
        ASSERT_EQ(ClusterUcxLinkStartMonitor(), 0);
        // The node leaves ZooKeeper first, then the state goes down.
        ASSERT_TRUE(WaitFor([&] { return !raw.Exists("/mf/node/0") && ClusterLinkDetectState() == -1; },
                            std::chrono::seconds(15)));
        // A later cycle, refused while down, changes nothing.
        size_t sends = Calls("send").size();
        ASSERT_TRUE(WaitFor([&] { return Calls("send").size() > sends; }, std::chrono::seconds(15)));
        EXPECT_FALSE(raw.Exists("/mf/node/0"));
        EXPECT_EQ(ClusterLinkDetectState(), -1);

        standin::SetHeartResults({}, 0);
        ClusterRemoveZkHandler();
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(ClusterMetaRestore(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_TRUE(raw.Exists("/mf/node/0"));
        EXPECT_EQ(ClusterLinkDetectState(), 0);

        // The next cycle reaches both peers while up and ends the monitor; a
        // later start is a no-op.
        sends = Calls("send").size();
        ASSERT_TRUE(WaitFor([&] { return Calls("send").size() == sends + 2; }, std::chrono::seconds(15)));
        EXPECT_EQ(ClusterUcxLinkStartMonitor(), 0);
        sends = Calls("send").size();
        std::this_thread::sleep_for(std::chrono::milliseconds(6000));
        EXPECT_EQ(Calls("send").size(), sends);

        EXPECT_EQ(ClusterMetaInsertNode(0), 0);
        EXPECT_EQ(ClusterMetaDeleteNode(5), 0);
        ClusterFormExit();
    });
}

TEST(MfClusterLink, ExitLeavesAndASecondStartRejoins)
{
    RYX_REQUIRE_ZK_SERVER();
    // Exit removes the node and capacity records, empties the online list and refuses local
    // updates. Later peer changes, watch events and capacity periods produce no calls and no
    // fabric log lines. A second ClusterFormInit within ten seconds adds all four ids, including
    // peer 3, which joined after the exit.
    RYX_CLUSTER_FRESH_PROCESS({
        LogCapture log;
        FabricCase fabric;
        ASSERT_TRUE(fabric.configured && fabric.Open());
        auto peers = StartWithOnline(fabric, 0, {0, 1, 2});
        ZkRawClient raw(fabric.hosts);
        ASSERT_TRUE(WaitFor([&] { return raw.Exists("/mf/capacity/0"); }));
        ClusterFormExit();
        EXPECT_FALSE(raw.Exists("/mf/node/0"));
        EXPECT_FALSE(raw.Exists("/mf/capacity/0"));
        EXPECT_TRUE(OnlineIds().empty());
        EXPECT_EQ(ClusterMetaUpdateLocalMr("x", 1), -1);

        standin::Reset();
        auto fabricLines = [&] {
            // Counts captured lines carrying the "[MF]" tag, i.e. those written by the fabric's
            // own log.
            size_t count = 0;
            for (const auto &t : log.Texts()) {
                count += t.find("[MF]") != std::string::npos ? 1 : 0;
            }
            return count;
        };
        size_t lines = fabricLines();
        peers[0]->Put("/mf/mr/1", SizedRecord(1, "after exit"));
        Peer peer3(fabric.hosts, 3);
        // The watch events and two capacity periods: nothing reaches us.
        ASSERT_TRUE(DrainWatchEvents());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(raw.Exists("/mf/capacity/0"));
        EXPECT_TRUE(Calls().empty());
        EXPECT_EQ(fabricLines(), lines);

        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(ClusterFormInit(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(Ids("add"), (std::vector<uint32_t>{0, 1, 2, 3}));
        ClusterFormExit();
    });
}

}  // namespace
}  // namespace ryx::test
