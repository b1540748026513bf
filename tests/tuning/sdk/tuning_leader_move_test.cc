// A bootstrapped library follows the leader that ZooKeeper names: meta-node
// peers elect 127.0.0.1 and then 127.0.0.2, each with a stub tuning service
// at the same port.
#include <gtest/gtest.h>

#include "engine_test_env.h"
#include "tuning/rpc/tuning_opcodes.h"
#include "tuning_sdk_fixture.h"

namespace ryx::test {
namespace {

using ryx::tuning::RegisterResult;
using ryx::tuning::REPORT_TUNING_METRICS;
using ryx::tuning::SQL_HISTORY_REGISTER;
using ryx::tuning::TUNING_HEART_BEAT;

// Requests of the given id the stub has printed so far.
size_t SeenOf(EngineStub &stub, uint16_t id)
{
    stub.Drain(100);
    size_t count = 0;
    const std::string prefix = "REQ " + std::to_string(id) + " ";
    for (const auto &line : stub.mLines) {
        count += line.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return count;
}

class TuningLeaderMove : public TuningCase {};

TEST_F(TuningLeaderMove, CallsAndHeartbeatsFollowTheNewLeader)
{
    MakeHome();
    std::vector<std::string> peerEnv = mHome->Env();
    ClusterPeer first;
    ASSERT_TRUE(first.Start(RYX_CLUSTER_PEER, "127.0.0.1", 30000, peerEnv));
    ASSERT_EQ(Field(first.Ask("elect", "ELECT"), 1), "0");
    RegisterResult registered;
    registered.mResult = {{"existHistory", "false"}};
    StartStub({StubScript(SQL_HISTORY_REGISTER, 0, 0, SerializedBytes(registered))});
    EngineStub second;
    ASSERT_TRUE(second.Start(mPort, {"--ip=127.0.0.2"}));
    StartClient();
    ASSERT_EQ(Init(), "0");
    ASSERT_EQ(mClient.Ask("heartbeat f a1 q1 1 driver c1 1", "HEARTBEAT"), "0");
    EXPECT_EQ(mClient.Ask("register f a1 q1 0 {}", "REGISTER"), "0 existHistory=false");
    EXPECT_EQ(SeenOf(mStub, SQL_HISTORY_REGISTER), 1u);

    // The old leader's record goes with its session; the watch sees the
    // deletion before the new leader writes, so the creation is reported.
    ASSERT_EQ(first.Ask("close", "CLOSE"), "CLOSE 0");
    ASSERT_TRUE(mClient.WaitFor("MetaNodeLeaderWatcher: OTHER EVENT: " + std::to_string(ZOO_DELETED_EVENT) +
                                ", path: " + LEADER_PATH));
    ClusterPeer next;
    ASSERT_TRUE(next.Start(RYX_CLUSTER_PEER, "127.0.0.2", 30000, peerEnv));
    ASSERT_EQ(Field(next.Ask("elect", "ELECT"), 1), "0");
    ASSERT_TRUE(mClient.WaitFor("MetaNodeLeaderWatcher: ZOO_CREATED_EVENT: "));
    ASSERT_TRUE(mClient.WaitFor("Get and update leader info from ZK Server to memory, leader ip: 127.0.0.2"));

    size_t reportsAtFirst = SeenOf(mStub, REPORT_TUNING_METRICS);
    EXPECT_EQ(mClient.Ask("report f a1 q1 %E shuffle s1 {}", "REPORT"), "0");
    EXPECT_EQ(SeenOf(second, REPORT_TUNING_METRICS), 1u);
    EXPECT_EQ(SeenOf(mStub, REPORT_TUNING_METRICS), reportsAtFirst);
    EXPECT_TRUE(
        mClient.WaitFor("Shuffle metadata LEADER ip changed to 127.0.0.2 port changed to " + std::to_string(mPort)));
    // Heartbeats arrive at the new leader from then on.
    size_t beatsAtFirst = SeenOf(mStub, TUNING_HEART_BEAT);
    StubRequest request;
    for (int beats = 0; beats < 2;) {
        ASSERT_TRUE(second.NextRequest(request, 6000));
        beats += request.id == TUNING_HEART_BEAT ? 1 : 0;
    }
    // At most one beat was on its way to the old leader.
    EXPECT_LE(SeenOf(mStub, TUNING_HEART_BEAT), beatsAtFirst + 1);
}

}  // namespace
}  // namespace ryx::test
