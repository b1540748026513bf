// Election nodes, the meta mutex and the election step, with peer processes
// acting as the other meta nodes.
#include <chrono>
#include <functional>
#include <thread>

#include "cluster_test_util.h"
#include "support/audit_capture.h"
#include "support/log_capture.h"

namespace ryx::test {
namespace {

using cluster::ClusterZKAdapter;
using Clock = std::chrono::steady_clock;

const std::string kLeaderPath = "/meta/election/leader_info";

// Two peer processes run the election step at once on status nodes seeded with 1. In each ELECT
// reply, field 1 is the result (0 on success), field 2 the role the node took (1 for the winner, 2
// for the loser) and field 3 the leader's address. The record and both replies must name the same
// winner.
TEST(ClusterElection, TwoNodesAtOnceElectExactlyOneLeader)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_CLUSTER_FRESH_PROCESS({
        CaseProcess proc;
        ZkRawClient raw(proc.hosts);
        raw.CreateAll("/meta/status/127.0.0.1", std::string("1"));
        raw.Create("/meta/status/127.0.0.2", std::string("1"));
        ClusterPeer one;
        ClusterPeer two;
        ASSERT_TRUE(one.Start("127.0.0.1"));
        ASSERT_TRUE(two.Start("127.0.0.2"));
        one.Send("elect");
        two.Send("elect");
        std::string a = one.WaitLine("ELECT", 30000);
        std::string b = two.WaitLine("ELECT", 30000);
        ASSERT_EQ(Field(a, 1), "0") << a;
        ASSERT_EQ(Field(b, 1), "0") << b;
        ASSERT_NE(Field(a, 2), Field(b, 2)) << a << " / " << b;
        bool oneWon = Field(a, 2) == "1";
        ClusterPeer &winner = oneWon ? one : two;
        ClusterPeer &loser = oneWon ? two : one;
        std::string winnerIp = oneWon ? "127.0.0.1" : "127.0.0.2";
        EXPECT_EQ(Field(oneWon ? b : a, 2), "2");
        EXPECT_EQ(Field(a, 3), winnerIp);
        EXPECT_EQ(Field(b, 3), winnerIp);
        EXPECT_EQ(raw.Get(kLeaderPath), winnerIp);
        EXPECT_TRUE(winner.SawText("] Current metadata node changed from LOOKING to LEADER"));
        EXPECT_FALSE(loser.SawText("to LEADER"));
        EXPECT_TRUE(loser.SawText("] Current metadata node changed from LOOKING to FOLLOWER"));
        // Both leave with their session still open: a clean exit.
        EXPECT_EQ(one.Finish(), 0);
        EXPECT_EQ(two.Finish(), 0);
    });
}

TEST(ClusterElection, FollowerTakesOverWhenTheLeaderLeaves)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_CLUSTER_FRESH_PROCESS({
        AuditCapture audit;
        CaseProcess proc;
        ASSERT_TRUE(proc.Open());
        ZkRawClient raw(proc.hosts);
        raw.CreateAll("/meta/status/127.0.0.1", std::string("2"));
        raw.Create("/meta/status/127.0.0.2", std::string("2"));
        ClusterPeer leader;
        ASSERT_TRUE(leader.Start("127.0.0.1"));
        ASSERT_EQ(Field(leader.Ask("elect", "ELECT"), 2), "1");

        auto meta = common::MetaNodeInfo::GetInstance();
        meta->mLocalIp = "127.0.0.2";
        EXPECT_EQ(ClusterZKAdapter::ZKElectionOperate(meta), 0u);
        EXPECT_EQ(meta->mRole.load(), common::FOLLOWER);
        EXPECT_EQ(LeaderOf(), "127.0.0.1");
        EXPECT_EQ(StatusOf("127.0.0.1"), common::RUNNING);
        EXPECT_EQ(ClusterZKAdapter::ZKCreateMetaElectionFollower(meta), 0u);
        EXPECT_EQ(ClusterZKAdapter::ZKCreateMetaElectionFollower(meta), 0u);
        EXPECT_EQ(audit.Count("[create_follower_path][zookeeper][SUCCESS]"), 2u);
        EXPECT_TRUE(raw.Exists("/meta/election/follower_info/127.0.0.2"));

        EXPECT_EQ(Field(leader.Ask("close", "CLOSE"), 1), "0");
        EXPECT_EQ(leader.Finish(), 0);
        LogCapture log;
        EXPECT_EQ(ClusterZKAdapter::ZKElectionOperate(meta), 0u);
        EXPECT_TRUE(log.HasLineEndingWith("] Current metadata node changed from FOLLOWER to LEADER"));
        EXPECT_EQ(meta->mRole.load(), common::LEADER);
        EXPECT_EQ(raw.Get("/meta/status/127.0.0.1"), std::string("3"));
        EXPECT_FALSE(raw.Exists("/meta/election/follower_info/127.0.0.2"));
        EXPECT_EQ(raw.Get(kLeaderPath), std::string("127.0.0.2"));

        // An orderly stop removes the record; a second removal finds none.
        EXPECT_EQ(ClusterZKAdapter::ZKTryDeleteMetaElectionLeader(), 0u);
        size_t records = audit.Lines().size();
        EXPECT_EQ(ClusterZKAdapter::ZKTryDeleteMetaElectionLeader(), 1u);
        EXPECT_TRUE(
            log.HasLineEndingWith("] Meta leader has been removed by zookeeper before ryxd voluntarily remove"));
        EXPECT_EQ(audit.Lines().size(), records);
    });
}

// The peer holds the meta mutex while this process waits for it on another thread. The waiter
// tries every 5 s, so the release at 12 s is first seen by the attempt at 15 s. That is why the
// wait must fall between 14.5 s and 20 s. Afterwards, the first release writes no
// delete_meta_mutex audit record. A second release still returns 0, is audited as SUCCESS and logs
// the return code -101.
TEST(ClusterElection, MutexWaitsForItsHolder)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_CLUSTER_FRESH_PROCESS({
        AuditCapture audit;
        CaseProcess proc;
        ASSERT_TRUE(proc.Open());
        ClusterPeer holder;
        ASSERT_TRUE(holder.Start("127.0.0.1"));
        ASSERT_EQ(Field(holder.Ask("mutex", "MUTEX"), 1), "0");

        // Attempts at 0, 5, 10 and 15 s; the holder lets go at 12 s.
        auto start = Clock::now();
        uint32_t result = 1;
        std::thread waiter([&] { result = ClusterZKAdapter::ZKWaitAndCreateMetaMutex(); });
        std::this_thread::sleep_until(start + std::chrono::seconds(12));
        holder.Send("release");
        waiter.join();
        EXPECT_EQ(Field(holder.WaitLine("RELEASE", 30000), 1), "0");
        EXPECT_EQ(holder.Finish(), 0);
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        EXPECT_EQ(result, 0u);
        EXPECT_GE(waited, 14500);
        EXPECT_LT(waited, 20000);

        EXPECT_EQ(ClusterZKAdapter::ZKReleaseMetaMutex(), 0u);
        EXPECT_EQ(audit.Count("[delete_meta_mutex]"), 0u);
        LogCapture log;
        EXPECT_EQ(ClusterZKAdapter::ZKReleaseMetaMutex(), 0u);
        EXPECT_EQ(audit.Count("[delete_meta_mutex][zookeeper][SUCCESS]"), 1u);
        EXPECT_TRUE(log.HasLineEndingWith("ret is << -101"));
    });
}

// Nothing here opens a session, so every adapter operation must fail with the same code, 2000057.
// The flag passed by reference must be left false, and no client handle may be created.
TEST(ClusterElection, EveryOperationNeedsASession)
{
    // This case needs no server, unlike the others, since no call here gets as far as the server.
    RYX_CLUSTER_FRESH_PROCESS({
        auto meta = common::MetaNodeInfo::GetInstance();
        bool created = false;
        String_vector list{0, nullptr};
        cluster::MetaStatusList statuses;
        struct Row {
            // The name is streamed into a failing expectation so the report shows which operation
            // broke the rule.
            const char *name;
            // Each call is bound to the arguments it needs, so the loop can run every operation
            // the same way.
            std::function<uint32_t()> call;
        };
        const Row rows[] = {
            {"ZKTryBecomeMetaElectionLeader",
             [&] { return ClusterZKAdapter::ZKTryBecomeMetaElectionLeader(meta, created); }},
            {"ZKTryDeleteMetaElectionLeader", [] { return ClusterZKAdapter::ZKTryDeleteMetaElectionLeader(); }},
            {"ZKCreateMetaElectionFollower", [&] { return ClusterZKAdapter::ZKCreateMetaElectionFollower(meta); }},
            {"ZKTryDeleteMetaElectionFollower", [] { return ClusterZKAdapter::ZKTryDeleteMetaElectionFollower("/x"); }},
            {"ZKWaitAndCreateMetaMutex", [] { return ClusterZKAdapter::ZKWaitAndCreateMetaMutex(); }},
            {"ZKReleaseMetaMutex", [] { return ClusterZKAdapter::ZKReleaseMetaMutex(); }},
            {"ZKElectionOperate", [&] { return ClusterZKAdapter::ZKElectionOperate(meta); }},
            {"ZKGetAllStatusNode", [&] { return ClusterZKAdapter::ZKGetAllStatusNode(list); }},
            {"ZKClearAllStatusNode", [] { return ClusterZKAdapter::ZKClearAllStatusNode(); }},
            {"ZKCreateStatus",
             [] {
                 return ClusterZKAdapter::ZKCreateStatus({{"a", common::STARTING}});
             }},
            {"ZKClearAndCreateStatusDynamic", [&] { return ClusterZKAdapter::ZKClearAndCreateStatusDynamic(meta); }},
            {"ZKSetStatus", [] { return ClusterZKAdapter::ZKSetStatus("a", common::RUNNING); }},
            {"ZKGetNodeWithStatusList", [&] { return ClusterZKAdapter::ZKGetNodeWithStatusList(statuses); }},
            {"ZKGetAndUpdateMetaLeaderInfo", [&] { return ClusterZKAdapter::ZKGetAndUpdateMetaLeaderInfo(meta); }},
            {"ZKUpdateMemoryInformation",
             [] { return ClusterZKAdapter::ZKUpdateMemoryInformation("a", common::RUNNING, false); }},
            {"ZKRegisterWatcher", [] { return ClusterZKAdapter::ZKRegisterWatcher(false); }},
            {"ZKCheckAndMarkFollowerBroken",
             [&] { return ClusterZKAdapter::ZKCheckAndMarkFollowerBroken(meta, list); }},
        };
        for (const auto &row : rows) {
            // Every row, including the release and delete operations, must give the code for a
            // missing session rather than its own result.
            EXPECT_EQ(row.call(), 2000057u) << row.name;
        }
        EXPECT_FALSE(created);
        EXPECT_EQ(g_handleZkMt, nullptr);  // no client was even loaded
    });
}

// The create of the leader record ends in a connection loss: the record is
// read back, and only this node's own address makes it leader.
TEST(ClusterElection, UnclearLeaderCreateIsReadBack)
{
    // The lossy client library reports a connection loss on the create of the leader record. The
    // election step then reads the record back, and only a record holding this node's own address
    // makes it leader.
    RYX_REQUIRE_ZK_SERVER();
    // One case of the lossy create: what the record holds after the loss, and the role and leader
    // expected from it.
    struct Row {
        // Value passed to the lossy library through RYX_TEST_LEADER_CREATE_LOSS: self, or other:
        // followed by the address it leaves in the record.
        const char *loss;
        // The role the local node must end with.
        common::MetaNodeRole role;
        // The address LeaderOf must report afterwards.
        const char *leader;
    };
    const Row rows[] = {
        {"self", common::LEADER, "127.0.0.1"},
        {"other:127.0.0.9", common::FOLLOWER, "127.0.0.9"},
    };
    // Each row runs in its own block, with the environment variable set inside it before the
    // session is opened.
    for (const auto &row : rows) {
        // In both rows, the step itself returns 0 and logs one retry of the create with return -4.
        RYX_CLUSTER_FRESH_PROCESS({
            setenv("RYX_TEST_LEADER_CREATE_LOSS", row.loss, 1);
            TestRyxHomeOptions options;
            options.libDir = RYX_ZK_LOSSY_DIR;
            CaseProcess proc(cluster::DAEMON, options);
            ASSERT_TRUE(proc.Open());
            ZkRawClient raw(proc.hosts, RYX_ZK_LOSSY_DIR);
            raw.Create("/meta/status");
            auto meta = common::MetaNodeInfo::GetInstance();
            meta->mLocalIp = "127.0.0.1";
            LogCapture log;
            EXPECT_EQ(ClusterZKAdapter::ZKElectionOperate(meta), 0u) << row.loss;
            EXPECT_EQ(meta->mRole.load(), row.role) << row.loss;
            EXPECT_EQ(LeaderOf(), row.leader) << row.loss;
            EXPECT_TRUE(log.HasLineEndingWith(" timeout, ret is: -4 retry: 1")) << row.loss;
        });
    }
}

}  // namespace
}  // namespace ryx::test
