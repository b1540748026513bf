// A driver of the broadcast client: the leader from ZooKeeper (elected by
// cluster_peer processes), the fabric-node question and what its answer
// decides, discovery failures, and the watch following a new leader.
// Engine stubs play the leaders on 127.0.0.1 and 127.0.0.2; no fabric runs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "cluster/cluster_test_util.h"
#include "common/util/functions.h"
#include "quarn/sdk/broadcast/broadcast_lib.h"
#include "support/fresh_process.h"

namespace {

using namespace ryx::test;
namespace op = ryx::common;

// Role passed to BroadcastTree::Initialize in every case here; the executor cases pass BC_EXECUTOR
// in its place.
constexpr uint32_t DRIVER = 0;

// A driver's tree on the case's ZooKeeper chroot; exported, so the election
// peers use it too.
struct DriverTree {
    // The only member, tree, is built from empty settings and the case's hosts before this body
    // runs, so Home() already names this tree's directory when RYX_HOME is exported.
    explicit DriverTree(const std::string &hosts) : tree({}, hosts, kZkLibDir)
    {
        // The overwrite flag 1 replaces any value an earlier case left, so peers started after
        // this point see this case's home.
        setenv("RYX_HOME", tree.Home().c_str(), 1);
        setenv("RYX_VERSION", "24.0.0", 1);
        setenv("RYX_BINARY_TYPE", "linux-x86_64", 1);
    }
    // The reference points into tree, so it is valid only while this DriverTree lives.
    BroadcastApi &Api() { return tree.Api(); }
    // Returns the library's status: 0 on success; the cases below expect 2100021, 2120003 and 1 on
    // the failures they set up.
    uint32_t Initialize() { return tree.Initialize(DRIVER); }
    BroadcastTree tree;
};

// Builds the stub's answer to IS_MF_NODE. With word 0 the body is a serialized NodeIdResponse, for
// example MfAnswer(5, true) for node 5, a fabric member. Any other word is sent as the reply's
// status with an empty body, so MfAnswer(0, false, 2060005) carries no node at all.
std::string MfAnswer(int32_t nodeId, bool member, uint32_t word = 0)
{
    ryx::quarn::NodeIdResponse reply;
    reply.mNodeId = nodeId;
    reply.mIsMfNode = member;
    return StubScript(op::IS_MF_NODE, 0, word, word == 0 ? SerializedBytes(reply) : "");
}

std::vector<std::string> LeaderArgs(const std::string &ip, const std::vector<std::string> &scripts)
{
    std::vector<std::string> args{"--ip=" + ip};
    args.insert(args.end(), scripts.begin(), scripts.end());
    return args;
}

TEST(BroadcastDriver, FabricNodeAnswersForItself)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_FRESH_CASE({
        DriverTree d(CaseHosts());
        ASSERT_TRUE(d.tree.Open());
        EngineStub leader;
        ryx::quarn::BroadcastRemoteNodeRsp other;
        other.mSelectedNodes = {"10.0.0.9:4000"};
        other.mNodeIds = {9};
        other.mHostNames = {"other"};
        ASSERT_TRUE(leader.Start(
            d.tree.metaPort, LeaderArgs("127.0.0.2", {MfAnswer(5, true), StubScript(op::BROADCAST_REMOTE_NODE_GET, 0, 0,
                                                                                    SerializedBytes(other))})));
        ClusterPeer peer;
        ASSERT_TRUE(peer.Start("127.0.0.2"));
        ASSERT_EQ(Field(peer.Ask("elect", "ELECT"), 2), "1");
        auto &api = d.Api();
        // Co-located: no fabric runs here, so only the big-memory start fails.
        EXPECT_EQ(d.Initialize(), 2100021U);
        StubRequest request;
        ASSERT_TRUE(leader.NextRequest(request));
        EXPECT_EQ(request.id, op::IS_MF_NODE);
        auto asked = Decode<ryx::quarn::BroadcastRemoteNodeReq>(request);
        ASSERT_NE(asked, nullptr);
        EXPECT_EQ(asked->mAppId, "");
        EXPECT_FALSE(asked->mNeedTwoNodes);
        std::set<std::string> own;
        ASSERT_EQ(ryx::common::GetNodeIPSet(own), 0U);
        EXPECT_EQ(asked->mCandidateNodes, std::vector<std::string>(own.begin(), own.end()));

        std::vector<std::string> candidates{"n1"}, addresses;
        std::vector<uint16_t> ids;
        std::vector<std::string> hosts;
        ASSERT_EQ(api.GetRemoteNodeInfo("app_1", candidates, addresses, ids, hosts, false), 0U) << api.LastError();
        EXPECT_TRUE(candidates.empty());
        EXPECT_EQ(addresses, std::vector<std::string>{"127.0.0.1:9999"});
        EXPECT_EQ(ids, std::vector<uint16_t>{5});
        EXPECT_EQ(hosts, std::vector<std::string>{ryx::common::RyxGetHostname()});
        ASSERT_TRUE(leader.NextRequest(request));
        EXPECT_EQ(request.id, op::BROADCAST_REMOTE_NODE_GET);  // asked all the same
        EXPECT_EQ(peer.Finish(), 0);
    });
}

// The leader answers node -1, not a member. Initialize still succeeds, and registration returns 0
// with supported cleared and a log line. The leader sees no request beyond the first question.
TEST(BroadcastDriver, OutsideTheFabricRegistrationIsNotSupported)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_FRESH_CASE({
        DriverTree d(CaseHosts());
        ASSERT_TRUE(d.tree.Open());
        EngineStub leader;
        ASSERT_TRUE(leader.Start(d.tree.metaPort, LeaderArgs("127.0.0.2", {MfAnswer(-1, false)})));
        ClusterPeer peer;
        ASSERT_TRUE(peer.Start("127.0.0.2"));
        ASSERT_EQ(Field(peer.Ask("elect", "ELECT"), 2), "1");
        auto &api = d.Api();
        LogCapture logs(2, false);
        ASSERT_EQ(d.Initialize(), 0U) << api.LastError();  // remote mode needs no fabric here
        bool supported = true;
        EXPECT_EQ(api.RegisterBroadcastApp("app_1", false, "tok", &supported), 0U);
        EXPECT_FALSE(supported);
        EXPECT_TRUE(HasLine(logs, "This is not a MF node and do not support register application operation."));
        leader.Drain();
        EXPECT_EQ(leader.SeenRequests(), 1U);  // only IS_MF_NODE
        EXPECT_EQ(peer.Finish(), 0);
    });
}

TEST(BroadcastDriver, DiscoveryFailures)
{
    RYX_REQUIRE_ZK_SERVER();
    // A nonzero status to IS_MF_NODE makes Initialize return 2120003 with a fixed last error, not
    // the leader's status.
    RYX_FRESH_CASE({
        DriverTree d(CaseHosts());
        ASSERT_TRUE(d.tree.Open());
        EngineStub leader;
        ASSERT_TRUE(leader.Start(d.tree.metaPort, LeaderArgs("127.0.0.2", {MfAnswer(0, false, 2060005)})));
        ClusterPeer peer;
        ASSERT_TRUE(peer.Start("127.0.0.2"));
        ASSERT_EQ(Field(peer.Ask("elect", "ELECT"), 2), "1");
        EXPECT_EQ(d.Initialize(), 2120003U);
        EXPECT_EQ(d.Api().LastError(), "Failed to judge whether this node is a MF node or not.");
        EXPECT_EQ(peer.Finish(), 0);
    });
    // No peer elects, so ZooKeeper holds no leader and Initialize returns 1.
    RYX_FRESH_CASE({
        DriverTree d(CaseHosts());  // no leader elected
        ASSERT_TRUE(d.tree.Open());
        LogCapture logs(2, false);
        EXPECT_EQ(d.Initialize(), 1U);
        EXPECT_TRUE(HasLine(logs, "[Broadcast] Driver get current meta leader info failed"));
    });
    // Here ZooKeeper initialisation itself fails. It returns the same 1 as the previous case, so
    // only the log tells the two apart.
    RYX_FRESH_CASE({
        DriverTree d(ClosedLoopbackHosts());
        ASSERT_TRUE(d.tree.Open());
        LogCapture logs(2, false);
        EXPECT_EQ(d.Initialize(), 1U);
        EXPECT_TRUE(HasLine(logs, "[Broadcast] Driver init zookeeper failed"));
    });
}

TEST(BroadcastDriver, FollowsTheElectedLeader)
{
    RYX_REQUIRE_ZK_SERVER();
    // After the first peer closes and the second is elected, the case waits up to 60 s for the
    // watcher's log line. Then CreateBroadcastVar must reach the second stub with app_1, id 7 and
    // 3 blocks. The counts taken around Drain(100) show the first stub got nothing more.
    RYX_FRESH_CASE({
        DriverTree d(CaseHosts());
        ASSERT_TRUE(d.tree.Open());
        EngineStub first;
        EngineStub second;
        ASSERT_TRUE(first.Start(d.tree.metaPort, LeaderArgs("127.0.0.1", {MfAnswer(-1, false)})));
        ASSERT_TRUE(second.Start(d.tree.metaPort, LeaderArgs("127.0.0.2", {MfAnswer(-1, false)})));
        ClusterPeer elected;
        ASSERT_TRUE(elected.Start("127.0.0.1"));
        ASSERT_EQ(Field(elected.Ask("elect", "ELECT"), 2), "1");
        auto &api = d.Api();
        LogCapture logs(2, false);
        ASSERT_EQ(d.Initialize(), 0U) << api.LastError();
        StubRequest request;
        ASSERT_TRUE(first.NextRequest(request));
        EXPECT_EQ(request.id, op::IS_MF_NODE);

        ASSERT_EQ(Field(elected.Ask("close", "CLOSE"), 1), "0");
        ClusterPeer next;
        ASSERT_TRUE(next.Start("127.0.0.2"));
        ASSERT_EQ(Field(next.Ask("elect", "ELECT"), 2), "1");
        EXPECT_TRUE(WaitFor([&] { return HasLine(logs, "MetaNodeLeaderWatcher: ZOO_CREATED_EVENT: "); },
                            std::chrono::seconds(60)));
        first.Drain(100);
        const size_t before = first.SeenRequests();
        EXPECT_EQ(api.CreateBroadcastVar("app_1", 7, 3), 0U) << api.LastError();
        ASSERT_TRUE(second.NextRequest(request));
        EXPECT_EQ(request.id, op::BROADCAST_VAR_NEW);
        auto var = Decode<ryx::quarn::BroadcastVar>(request);
        ASSERT_NE(var, nullptr);
        EXPECT_EQ(var->mAppId, "app_1");
        EXPECT_EQ(var->mBroadcastId, 7U);
        EXPECT_EQ(var->mBlockNum, 3U);
        first.Drain(100);
        EXPECT_EQ(first.SeenRequests(), before);
        EXPECT_EQ(elected.Finish(), 0);
        EXPECT_EQ(next.Finish(), 0);
    });
}

}  // namespace
