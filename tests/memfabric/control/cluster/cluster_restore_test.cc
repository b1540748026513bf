// Losing the session: the cleared handle, an expired session and the
// restore in the host's new session.
#include "cluster_test_env.h"

#include <chrono>

namespace ryx::test {
namespace {

using standin::Calls;
using standin::Ids;

// Counts captured lines that hold text anywhere; a line is counted once even if the text repeats
// in it.
size_t LinesWith(LogCapture &log, const std::string &text)
{
    size_t count = 0;
    for (const auto &t : log.Texts()) {
        count += t.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

// With the handle removed, each of the five operations returns -1 and adds one more "Zk handler is
// null." line. The capacity task keeps failing on each period.
TEST(MfClusterRestore, EveryOperationFailsWhileTheHandleIsCleared)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_CLUSTER_FRESH_PROCESS({
        LogCapture log;
        FabricCase fabric;
        ASSERT_TRUE(fabric.configured && fabric.Open());
        Peer peer1(fabric.hosts, 1);
        Peer peer2(fabric.hosts, 2);
        ASSERT_EQ(ClusterFormInit(), 0);
        ClusterRemoveZkHandler();
        MfNodeRecord node{};
        MfCapacityRecord capacity{};
        struct Case {
            // Label printed with a failed expectation.
            const char *what;
            // The operation, called once in the loop.
            std::function<int()> op;
        } cases[] = {
            {"node read", [&] { return ClusterZkGetNodeInfo(1, &node); }},
            {"memory-region set", [] { return ClusterMetaUpdateLocalMr("x", 1); }},
            {"insert", [] { return ClusterMetaInsertNode(0); }},
            {"delete", [] { return ClusterMetaDeleteNode(0); }},
            {"capacity write", [&] { return ClusterZkRecordCapacity(0, &capacity, sizeof(capacity)); }},
        };
        for (const auto &c : cases) {
            // Earlier cases already logged the same line, so only a rise past this count shows
            // that this operation logged it.
            size_t before = LinesWith(log, "Zk handler is null.");
            EXPECT_EQ(c.op(), -1) << c.what;
            EXPECT_GT(LinesWith(log, "Zk handler is null."), before) << c.what;
        }
        // The capacity task fails every period and goes on.
        EXPECT_TRUE(WaitFor([&] { return LinesWith(log, "Put local(0) capacity failed, ret(-1).") >= 3; }));
        ClusterFormExit();
    });
}

TEST(MfClusterRestore, ComesBackInTheNewSessionAfterExpiry)
{
    RYX_REQUIRE_ZK_SERVER();
    // Debian's client leaks the records of a session the server expired.
    RYX_CLUSTER_FRESH_PROCESS_NO_LEAK_CHECK({
        LogCapture log;
        FabricCase fabric;
        ASSERT_TRUE(fabric.configured && fabric.Open());
        Peer peer1(fabric.hosts, 1);
        auto peer2 = std::make_unique<Peer>(fabric.hosts, 2);
        ASSERT_EQ(ClusterFormInit(), 0);
        ASSERT_TRUE(ExpireZkSession(RyxGetZkHandle(), fabric.hosts));
        const std::string parked = "Put local(0) capacity failed, ret(-9).";
        ASSERT_TRUE(WaitFor([&] { return LinesWith(log, parked) == 1; }));
        peer2.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(LinesWith(log, parked), 1U);

        ClusterRemoveZkHandler();
        ASSERT_TRUE(fabric.ReplaceSession());
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(ClusterMetaRestore(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(Calls("reconnect").size(), 1U);
        ZkRawClient raw(fabric.hosts);
        Stat stat{};
        ASSERT_TRUE(raw.Get("/mf/node/0", &stat).has_value());
        EXPECT_EQ(stat.ephemeralOwner, SessionIdOf(RyxGetZkHandle()));
        EXPECT_TRUE(WaitFor([&] { return raw.Exists("/mf/capacity/0"); }, std::chrono::milliseconds(2000)));
        EXPECT_EQ(ClusterLinkDetectState(), 0);
        EXPECT_FALSE(ClusterMetaNodeIsOnline(2));
        EXPECT_EQ(Ids("del"), std::vector<uint32_t>{2});
        EXPECT_TRUE(ClusterMetaNodeIsOnline(1));

        // The region watch of a peer that stayed listed lives in the new
        // session too.
        peer1.Put("/mf/mr/1", SizedRecord(1, "after restore"));
        EXPECT_TRUE(WaitFor([] {
            // Only the newest add call is checked, so an earlier add for peer 1 does not end the
            // wait.
            auto adds = Calls("add");
            return !adds.empty() && adds.back().nid == 1 && adds.back().mr == "after restore";
        }));
        ClusterFormExit();
    });
}

// The reconnect is scripted to fail, and /mf/node/0 stays absent, so the node record is not
// rewritten once the reconnect has failed.
TEST(MfClusterRestore, AFailedReconnectWritesNothing)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_CLUSTER_FRESH_PROCESS({
        LogCapture log;
        FabricCase fabric;
        ASSERT_TRUE(fabric.configured && fabric.Open());
        ASSERT_EQ(ClusterFormInit(), 0);
        ZkRawClient raw(fabric.hosts);
        ASSERT_EQ(raw.Delete("/mf/node/0"), 0);
        standin::SetReconnectResult(-1);
        EXPECT_EQ(ClusterMetaRestore(), -1);
        EXPECT_TRUE(log.HasLineEndingWith("Reconnect link failed, ret(-1)."));
        EXPECT_FALSE(raw.Exists("/mf/node/0"));
        ClusterFormExit();
    });
}

}  // namespace
}  // namespace ryx::test
