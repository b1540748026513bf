// Leader discovery and the watches that keep the process's record current.
#include <chrono>

#include "cluster_test_util.h"
#include "support/audit_capture.h"
#include "support/log_capture.h"

namespace ryx::test {
namespace {

using cluster::ClusterZKAdapter;

// Cases create this node themselves as ZOO_EPHEMERAL, so it lasts only as long as the creating
// client's session.
const std::string kLeaderPath = "/meta/election/leader_info";
// Events come within milliseconds; the bound only ends a broken case.
constexpr std::chrono::seconds kEventWait(30);

// Matches the text anywhere in any captured line, for messages whose tail varies and for checking
// that a text never appeared.
bool LogHolds(LogCapture &log, const std::string &text)
{
    for (const auto &t : log.Texts()) {
        if (t.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// In an SDK process, registering the leader watcher with no leader record returns 2000055 and
// audits a failure, yet the first peer's later creation is still delivered and read. When that
// peer closes, the watcher logs the event and the held leader address is kept, not cleared. The
// second peer's election then replaces it.
TEST(ClusterWatch, ClientFollowsTheLeader)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_CLUSTER_FRESH_PROCESS({
        AuditCapture audit;
        LogCapture log;
        CaseProcess proc(cluster::SDK);
        ASSERT_TRUE(proc.Open());
        EXPECT_EQ(ClusterZKAdapter::ZKRegisterWatcher(true), 2000055u);
        EXPECT_EQ(audit.Count("[set_leader_watcher][zookeeper][FAILED]"), 1u);

        ClusterPeer first;
        ASSERT_TRUE(first.Start("127.0.0.1"));
        ASSERT_EQ(Field(first.Ask("elect", "ELECT"), 2), "1");
        EXPECT_TRUE(WaitFor([&] { return LeaderOf() == "127.0.0.1"; }, kEventWait));
        EXPECT_TRUE(LogHolds(log, "] MetaNodeLeaderWatcher: ZOO_CREATED_EVENT: 1, path: " + kLeaderPath));

        ASSERT_EQ(Field(first.Ask("close", "CLOSE"), 1), "0");
        EXPECT_TRUE(
            WaitFor([&] { return LogHolds(log, "] MetaNodeLeaderWatcher: OTHER EVENT: 2, path: " + kLeaderPath); },
                    kEventWait));
        EXPECT_EQ(LeaderOf(), "127.0.0.1");

        ClusterPeer second;
        ASSERT_TRUE(second.Start("127.0.0.2"));
        ASSERT_EQ(Field(second.Ask("elect", "ELECT"), 2), "1");
        EXPECT_TRUE(WaitFor([&] { return LeaderOf() == "127.0.0.2"; }, kEventWait));
        EXPECT_EQ(first.Finish(), 0);
        EXPECT_EQ(second.Finish(), 0);
    });
}

// The old record goes and the new one comes before the deletion's watch
// runs, as when a new leader is quicker than this process's event thread.
TEST(ClusterWatch, LeaderReplacedBeforeTheWatchRunsIsRead)
{
    // Passes only if the watch reads the record as it is when the watch runs, yielding the second
    // address, instead of acting on the deletion alone.
    RYX_REQUIRE_ZK_SERVER();
    RYX_CLUSTER_FRESH_PROCESS({
        CaseProcess proc;
        ASSERT_TRUE(proc.Open());
        ZkRawClient raw(proc.hosts);
        ASSERT_EQ(raw.Create(kLeaderPath, std::string("127.0.0.1"), ZOO_EPHEMERAL), 0);
        ASSERT_EQ(ClusterZKAdapter::ZKRegisterWatcher(true), 0u);
        ASSERT_EQ(ClusterZKAdapter::ZKGetAndUpdateMetaLeaderInfo(common::MetaNodeInfo::GetInstance()), 0u);
        {
            // The watch functions take this lock first, so none runs
            // before both changes are made.
            std::lock_guard<std::recursive_mutex> hold(ClusterZKAdapter::mZKHandleLock);
            ASSERT_EQ(raw.Delete(kLeaderPath), 0);
            ASSERT_EQ(raw.Create(kLeaderPath, std::string("127.0.0.2"), ZOO_EPHEMERAL), 0);
        }
        EXPECT_TRUE(WaitFor([] { return LeaderOf() == "127.0.0.2"; }, kEventWait));
    });
}

// A status write of 3 reaches the in-process map as BROKEN and also refreshes the leader address.
// A non-numeric write is logged and leaves the map as it was. A later write of 2 still takes
// effect, so one bad value does not stop the watch.
TEST(ClusterWatch, StatusChangesReachTheRecord)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_CLUSTER_FRESH_PROCESS({
        CaseProcess proc;
        ASSERT_TRUE(proc.Open());
        ZkRawClient raw(proc.hosts);
        ASSERT_EQ(raw.Create(kLeaderPath, std::string("127.0.0.9"), ZOO_EPHEMERAL), 0);
        raw.CreateAll("/meta/status/X", std::string("1"));
        ASSERT_EQ(ClusterZKAdapter::ZKRegisterWatcher(false), 0u);

        raw.Set("/meta/status/X", "3");
        EXPECT_TRUE(WaitFor([] { return StatusOf("X") == common::BROKEN; }, kEventWait));
        EXPECT_EQ(LeaderOf(), "127.0.0.9");  // refreshed on the way

        LogCapture log;
        raw.Set("/meta/status/X", "ab");
        ASSERT_TRUE(DrainWatchEvents());
        EXPECT_TRUE(log.HasLineEndingWith("] Failed to stoi the info from path: /meta/status/X"));
        EXPECT_EQ(StatusOf("X"), common::BROKEN);

        raw.Set("/meta/status/X", "2");
        EXPECT_TRUE(WaitFor([] { return StatusOf("X") == common::RUNNING; }, kEventWait));
    });
}

// Peer fgh holds entries for F, G and H, and peer k holds K. When fgh closes, only F, the RUNNING
// one among its entries, is written as 3. G, H, K and the leader's node keep their versions, so
// they receive no write at all, not even one of the same value.
TEST(ClusterWatch, VanishedRunningFollowersAreMarkedBroken)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_CLUSTER_FRESH_PROCESS({
        CaseProcess proc;
        ASSERT_TRUE(proc.Open());
        ZkRawClient raw(proc.hosts);
        ASSERT_EQ(raw.Create(kLeaderPath, std::string("leader"), ZOO_EPHEMERAL), 0);
        const std::pair<std::string, common::MetaNodeStatus> nodes[] = {{"F", common::RUNNING},
                                                                        {"G", common::STARTING},
                                                                        {"H", common::BROKEN},
                                                                        {"K", common::RUNNING},
                                                                        {"leader", common::RUNNING}};
        auto meta = common::MetaNodeInfo::GetInstance();
        for (const auto &node : nodes) {
            meta->mNodeStatusMap[node.first] = node.second;
            // Seeds each node with its status as numeric text, the same form the adapter writes.
            raw.CreateAll("/meta/status/" + node.first, std::to_string(node.second));
        }
        ClusterPeer fgh;
        ClusterPeer k;
        ASSERT_TRUE(fgh.Start("127.0.0.1"));
        ASSERT_TRUE(k.Start("127.0.0.2"));
        for (const auto &name : {"F", "G", "H"}) {
            ASSERT_EQ(Field(fgh.Ask(std::string("entry ") + name, "ENTRY"), 1), "0");
        }
        ASSERT_EQ(Field(k.Ask("entry K", "ENTRY"), 1), "0");
        std::map<std::string, int32_t> versions;
        for (const auto &name : {"G", "H", "K", "leader"}) {
            // Versions are taken before registering, so any later write to these nodes, even of an
            // unchanged value, would show as a changed version.
            Stat stat{};
            raw.Get(std::string("/meta/status/") + name, &stat);
            versions[name] = stat.version;
        }
        ASSERT_EQ(ClusterZKAdapter::ZKRegisterWatcher(false), 0u);

        ASSERT_EQ(Field(fgh.Ask("close", "CLOSE"), 1), "0");
        // The marking write comes back through F's status watch, after the
        // follower watch has finished.
        EXPECT_TRUE(WaitFor([] { return StatusOf("F") == common::BROKEN; }, kEventWait));
        EXPECT_EQ(raw.Get("/meta/status/F"), std::string("3"));
        for (const auto &entry : versions) {
            Stat stat{};
            raw.Get("/meta/status/" + entry.first, &stat);
            EXPECT_EQ(stat.version, entry.second) << entry.first;
        }
    });
}

// With isRunning cleared, a status change is ignored: the map value for X stays 0 instead of
// becoming BROKEN, and no line from the status watcher is logged. DrainWatchEvents is used because
// there is no change to wait for.
TEST(ClusterWatch, StoppedProcessIgnoresEvents)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_CLUSTER_FRESH_PROCESS({
        CaseProcess proc;
        ASSERT_TRUE(proc.Open());
        ZkRawClient raw(proc.hosts);
        ASSERT_EQ(raw.Create(kLeaderPath, std::string("127.0.0.9"), ZOO_EPHEMERAL), 0);
        raw.CreateAll("/meta/status/X", std::string("1"));
        ASSERT_EQ(ClusterZKAdapter::ZKRegisterWatcher(false), 0u);
        ClusterZKAdapter::isRunning.store(false, std::memory_order_release);
        LogCapture log;
        raw.Set("/meta/status/X", "3");
        ASSERT_TRUE(DrainWatchEvents());
        EXPECT_EQ(StatusOf("X"), 0);
        EXPECT_FALSE(LogHolds(log, "MetaNodeStatusWatcher"));
    });
}

// A 39-character IPv6 address is read whole. A 300-character value fails with 1, audits a failed
// read and leaves the earlier address in place, so no shortened address is stored.
TEST(ClusterWatch, LeaderAddressIsReadWholeOrNotAtAll)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_CLUSTER_FRESH_PROCESS({
        AuditCapture audit;
        CaseProcess proc(cluster::SDK);
        ASSERT_TRUE(proc.Open());
        ZkRawClient raw(proc.hosts);
        auto meta = common::MetaNodeInfo::GetInstance();
        const std::string ipv6 = "fe80:0000:0000:0000:0202:b3ff:fe1e:8329";
        ASSERT_EQ(ipv6.size(), 39u);
        ASSERT_EQ(raw.Create(kLeaderPath, ipv6, ZOO_EPHEMERAL), 0);
        EXPECT_EQ(ClusterZKAdapter::ZKGetAndUpdateMetaLeaderInfo(meta), 0u);
        EXPECT_EQ(LeaderOf(), ipv6);

        raw.Set(kLeaderPath, std::string(300, '7'));
        EXPECT_EQ(ClusterZKAdapter::ZKGetAndUpdateMetaLeaderInfo(meta), 1u);
        EXPECT_EQ(audit.Count("[get_leader_info][zookeeper][FAILED]"), 1u);
        EXPECT_EQ(LeaderOf(), ipv6);
    });
}

}  // namespace
}  // namespace ryx::test
