// The node table as the node list and the memory-region records change:
// peers joining, leaving and returning, region lists, the local list, and
// the capacity record.
#include "cluster_test_env.h"

#include <time.h>

namespace ryx::test {
namespace {

using standin::Calls;
using standin::Ids;

// Peers are added in the order 10, 2, 1, yet both the online list and the add calls come back as
// 0, 1, 2, 10, with the local node 0 first. Node 2's change count goes 1 on joining, 2 on leaving
// (with one del call) and 3 on returning.
TEST(MfClusterNodeTable, FollowsPeersJoiningLeavingAndReturning)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_CLUSTER_FRESH_PROCESS({
        LogCapture log;
        FabricCase fabric;
        ASSERT_TRUE(fabric.configured && fabric.Open());
        standin::SetLocalMr("local-regions");
        auto peer10 = std::make_unique<Peer>(fabric.hosts, 10);
        auto peer2 = std::make_unique<Peer>(fabric.hosts, 2);
        auto peer1 = std::make_unique<Peer>(fabric.hosts, 1);
        ASSERT_EQ(ClusterFormInit(), 0);

        EXPECT_EQ(OnlineIds(), (std::vector<uint32_t>{0, 1, 2, 10}));
        auto adds = Calls("add");
        ASSERT_EQ(Ids("add"), (std::vector<uint32_t>{0, 1, 2, 10}));
        EXPECT_EQ(adds[0].ip, "127.0.0.1");
        EXPECT_EQ(adds[0].port, kFabricPort);
        EXPECT_EQ(adds[0].mr, "local-regions");
        for (size_t i = 1; i < adds.size(); ++i) {
            EXPECT_EQ(adds[i].ip, PeerIp(adds[i].nid));
            EXPECT_EQ(adds[i].port, 5000 + adds[i].nid);
            EXPECT_EQ(adds[i].mr, PeerMr(adds[i].nid));
        }
        MfClusterNodeInfo info{};
        ASSERT_EQ(ClusterMetaGetNodeInfo(2, &info), 0);
        EXPECT_EQ(info.state, CLUSTER_NODE_ONLINE);
        EXPECT_EQ(info.changeCount, 1U);
        EXPECT_STREQ(info.ip, PeerIp(2).c_str());
        EXPECT_STREQ(ClusterMetaGetNodePrinciple(2), peer2->Principal().c_str());

        peer2.reset();
        ASSERT_TRUE(WaitFor([] { return !ClusterMetaNodeIsOnline(2); }));
        ASSERT_EQ(ClusterMetaGetNodeInfo(2, &info), 0);
        EXPECT_EQ(info.state, CLUSTER_NODE_OFFLINE);
        EXPECT_EQ(info.changeCount, 2U);
        EXPECT_EQ(Ids("del"), std::vector<uint32_t>{2});

        peer2 = std::make_unique<Peer>(fabric.hosts, 2);
        ASSERT_TRUE(WaitFor([] { return ClusterMetaNodeIsOnline(2); }));
        ASSERT_EQ(ClusterMetaGetNodeInfo(2, &info), 0);
        EXPECT_EQ(info.changeCount, 3U);

        // Without its region record a peer stays out, and is tried again at
        // the next change of the list.
        auto peer7 = std::make_unique<Peer>(fabric.hosts, 7, false);
        ASSERT_TRUE(WaitFor([&] {
            // The message is searched anywhere in each captured line, not only at its end, and the
            // wait ends on the first line that holds it.
            for (const auto &t : log.Texts()) {
                // Peer 7 was built without its /mf/mr/7 record, so this is the table's report that
                // it could not read that record; the node then stays unknown, and its info query
                // returns -1.
                if (t.find("Get mr failed, node id(7) ret(-101).") != std::string::npos) {
                    return true;
                }
            }
            return false;
        }));
        EXPECT_EQ(ClusterMetaGetNodeInfo(7, &info), -1);
        EXPECT_TRUE(log.HasLineEndingWith("Invalid, node id(7)."));
        peer7->Put("/mf/mr/7", SizedRecord(7, PeerMr(7)));
        Peer peer8(fabric.hosts, 8);
        EXPECT_TRUE(WaitFor([] { return ClusterMetaNodeIsOnline(7) && ClusterMetaNodeIsOnline(8); }));
        ClusterFormExit();
    });
}

// Each call runs while the array is built, before any session or init, so every log line exists
// before the loop checks it. Id 1024 lies past the per-node tables, while id 5 is in range but was
// never listed.
TEST(MfClusterNodeTable, RefusesQueriesOutsideTheTable)
{
    RYX_CLUSTER_FRESH_PROCESS({
        LogCapture log;
        uint32_t *ids = nullptr;
        uint32_t num = 0;
        MfClusterNodeInfo info{};
        struct Case {
            // Label printed with a failed expectation.
            const char *what;
            // Whether the call's result was a refusal, captured when the array was built.
            bool refused;
            // Ending expected on some captured log line, or null where no text is checked.
            const char *text;
        } cases[] = {
            {"online 1024", !ClusterMetaNodeIsOnline(1024), "Invalid node id(1024)."},
            {"info 1024", ClusterMetaGetNodeInfo(1024, &info) == -1, "Invalid node id(1024)."},
            {"principal 1024", ClusterMetaGetNodePrinciple(1024) == nullptr, "Invalid node id(1024)."},
            {"info never seen", ClusterMetaGetNodeInfo(5, &info) == -1, "Invalid, node id(5)."},
            {"list state 0", ClusterMetaGetNodeListByState(0, &ids, &num) == -1,
             "Invalid param, state(0) or nid list is null or node num is null."},
            {"list state 3", ClusterMetaGetNodeListByState(3, &ids, &num) == -1,
             "Invalid param, state(3) or nid list is null or node num is null."},
            {"list without output", ClusterMetaGetNodeListByState(1, nullptr, &num) == -1,
             "Invalid param, state(1) or nid list is null or node num is null."},
            {"insert 1024", ClusterMetaInsertNode(1024) == -1,
             "Cluster meta insert node failed, nodeid(1024) is invalid."},
            {"local mr before start", ClusterMetaUpdateLocalMr("x", 1) == -1, nullptr},
            {"restore before start", ClusterMetaRestore() == -1, "Local base info invalid."},
        };
        for (const auto &c : cases) {
            EXPECT_TRUE(c.refused) << c.what;
            // Only the local-region case sets no text, so its log output is not checked.
            if (c.text != nullptr) {
                EXPECT_TRUE(log.HasLineEndingWith(c.text)) << c.what;
            }
        }
        EXPECT_EQ(ids, nullptr);
    });
}

// The join, first, second and third lists give the count of 4; the 1092-byte list makes no add
// call. Node 2's list, set after it left, is not passed on. A 100-byte local list is stored as a
// 108-byte sized record, eight bytes more than the list, as the 40-to-48 case shows. A 1017-byte
// list is refused and leaves the stored record unchanged.
TEST(MfClusterNodeTable, PassesRegionListsOnAndPublishesTheLocalOne)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_CLUSTER_FRESH_PROCESS({
        LogCapture log;
        FabricCase fabric;
        ASSERT_TRUE(fabric.configured && fabric.Open());
        Peer peer10(fabric.hosts, 10);
        auto peer2 = std::make_unique<Peer>(fabric.hosts, 2);
        ASSERT_EQ(ClusterFormInit(), 0);
        auto addsOf = [](uint32_t nid) {
            // Region lists of node nid's add calls, in call order: the size counts how often a
            // list was passed on, and back() is the latest.
            std::vector<std::string> lists;
            for (const auto &c : Calls("add")) {
                if (c.nid == nid) {
                    lists.push_back(c.mr);
                }
            }
            return lists;
        };
        ASSERT_EQ(addsOf(10).size(), 1U);
        for (const std::string &list : {std::string("first"), std::string("second list")}) {
            // The count is taken before the write, so the wait below sees exactly one new add
            // call.
            size_t before = addsOf(10).size();
            // The record already exists from the Peer, so Put falls through to a set, which fires
            // the table's watch.
            peer10.Put("/mf/mr/10", SizedRecord(10, list));
            ASSERT_TRUE(WaitFor([&] { return addsOf(10).size() == before + 1; })) << list;
            // The newest add call must carry the list just written, not an earlier one.
            EXPECT_EQ(addsOf(10).back(), list);
        }

        // A record larger than the buffer is refused; the watch stays.
        peer10.Put("/mf/mr/10", SizedRecord(10, std::string(1092, 'x')));
        ASSERT_TRUE(WaitFor([&] { return log.HasLineEndingWith("Get znode(/mf/mr/10) failed(-1)."); }));
        peer10.Put("/mf/mr/10", SizedRecord(10, "third"));
        ASSERT_TRUE(WaitFor([&] { return addsOf(10).back() == "third"; }));
        EXPECT_EQ(addsOf(10).size(), 4U);

        // An offline node's new list is not passed on.
        ZkRawClient writer(fabric.hosts);
        peer2.reset();
        ASSERT_TRUE(WaitFor([] { return !ClusterMetaNodeIsOnline(2); }));
        writer.Set("/mf/mr/2", SizedRecord(2, "late"));
        ASSERT_TRUE(WaitFor([&] { return log.HasLineEndingWith("No need, node id(2) state(2)."); }));
        EXPECT_EQ(addsOf(2).size(), 1U);

        ASSERT_EQ(ClusterMetaUpdateLocalMr(std::string(100, 'L').data(), 100), 0);
        EXPECT_EQ(writer.Get("/mf/mr/0"), SizedRecord(0, std::string(100, 'L')));
        std::string tooLong(1017, 'T');
        EXPECT_NE(ClusterMetaUpdateLocalMr(tooLong.data(), 1017), 0);
        EXPECT_TRUE(log.HasLineEndingWith("Buf memory copy failed ret(34)."));
        EXPECT_EQ(writer.Get("/mf/mr/0"), SizedRecord(0, std::string(100, 'L')));
        ClusterFormExit();
    });
}

// The daemon writes /mf/capacity/0 every 100 ms, the period the default FabricCase settings give.
// The node belongs to the daemon's own session, and its startTime lies within the case and stays
// the same across writes. A failing capacity read is logged, and later writes resume with the new
// values.
TEST(MfClusterNodeTable, WritesTheCapacityEveryPeriod)
{
    RYX_REQUIRE_ZK_SERVER();
    // The version counts sets after creation, so about 20 writes in 2 s must land between the
    // bounds 2 and 25.
    RYX_CLUSTER_FRESH_PROCESS({
        LogCapture log;
        FabricCase fabric;
        ASSERT_TRUE(fabric.configured && fabric.Open());
        uint64_t caseStart = static_cast<uint64_t>(time(nullptr));
        standin::SetCapacity(53687091200ULL, 4096, 0);
        ASSERT_EQ(ClusterFormInit(), 0);
        ZkRawClient raw(fabric.hosts);
        Stat stat{};
        ASSERT_TRUE(WaitFor([&] { return raw.Get("/mf/capacity/0", &stat).has_value(); }));
        EXPECT_EQ(stat.ephemeralOwner, SessionIdOf(RyxGetZkHandle()));
        auto record = raw.Get("/mf/capacity/0");
        ASSERT_TRUE(record.has_value() && record->size() == sizeof(MfCapacityRecord));
        MfCapacityRecord first{};
        memcpy(&first, record->data(), sizeof(first));
        EXPECT_EQ(first.total, 53687091200ULL);
        EXPECT_EQ(first.used, 4096U);
        EXPECT_GE(first.startTime, caseStart);
        EXPECT_LE(first.startTime, static_cast<uint64_t>(time(nullptr)));

        // A 100 ms period is slept in milliseconds: about 20 writes in 2 s.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        ASSERT_TRUE(raw.Get("/mf/capacity/0", &stat).has_value());
        EXPECT_GT(stat.version, 2);
        EXPECT_LT(stat.version, 25);
        MfCapacityRecord later{};
        memcpy(&later, raw.Get("/mf/capacity/0")->data(), sizeof(later));
        EXPECT_EQ(later.startTime, first.startTime);

        standin::SetCapacity(0, 0, -1);
        ASSERT_TRUE(WaitFor([&] { return log.HasLineEndingWith("Get capacity from lva failed, ret(-1)."); }));
        standin::SetCapacity(53687091200ULL, 8192, 0);
        ASSERT_TRUE(WaitFor([&] {
            // The record is read again on each poll, and may be missing between writes.
            auto now = raw.Get("/mf/capacity/0");
            // The wait ends once bytes 8 to 15 of the record hold the new used value 8192
            // (0x2000), written low byte first.
            return now.has_value() && now->substr(8, 8) == std::string("\x00\x20\0\0\0\0\0\0", 8);
        }));
        ClusterFormExit();
    });
}

}  // namespace
}  // namespace ryx::test
