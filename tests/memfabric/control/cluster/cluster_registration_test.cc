// The node's registration below "/mf": directories, node ids, the records,
// the stale node of an earlier session, and the ACL of what it creates.
#include "cluster_test_env.h"

#include <chrono>

#include "memfabric/platform/adapter/compute/mf_module.h"

namespace ryx::test {
namespace {

// The first address takes id 0. The node record, owned by the daemon's session, carries port 4000,
// the address, the host name and the id. The 40-byte region list is stored as 48 bytes, and the
// empty principal as 9. The init leaves no child under the generator.
TEST(MfClusterRegistration, WritesTheRecordsOfTheFirstNode)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_CLUSTER_FRESH_PROCESS({
        AuditCapture audit;
        FabricCase fabric;
        ASSERT_TRUE(fabric.configured && fabric.Open());
        std::string regions(40, 'r');
        standin::SetLocalMr(regions);
        ASSERT_EQ(ClusterFormInit(), 0);
        EXPECT_EQ(ClusterMetaGetLocalNodeId(), 0U);

        ZkRawClient raw(fabric.hosts);
        for (const char *dir : kMfDirs) {
            // Every directory of kMfDirs must exist after the init, not only those that hold
            // records.
            EXPECT_TRUE(raw.Exists(dir)) << dir;
        }
        EXPECT_EQ(raw.Get("/mf/ip/127.0.0.1"), IdRecord(0));
        Stat stat{};
        EXPECT_EQ(raw.Get("/mf/node/0", &stat), NodeRecord(kFabricPort, "127.0.0.1", MfConfigHostName(), 0));
        EXPECT_EQ(stat.ephemeralOwner, SessionIdOf(RyxGetZkHandle()));
        EXPECT_EQ(raw.Get("/mf/principle/0"), PrincipleRecord(0, ""));
        EXPECT_EQ(raw.Get("/mf/principle/0")->size(), 9U);
        EXPECT_EQ(raw.Get("/mf/mr/0"), SizedRecord(0, regions));
        EXPECT_EQ(raw.Get("/mf/mr/0")->size(), 48U);
        EXPECT_TRUE(raw.Children("/mf/nodeid_generator").empty());
        EXPECT_GE(audit.Count("[MF][CONNECT_ZOOKEEPER][META_ZK][OK]"), 1U);
        EXPECT_GE(audit.Count("[MF][RW_ZOOKEEPER][META_ZK][OK]"), 1U);

        // A plain session has no identity: everything gets the open ACL.
        std::vector<std::string> paths(std::begin(kMfDirs), std::end(kMfDirs));
        paths.insert(paths.end(), {"/mf/ip/127.0.0.1", "/mf/node/0", "/mf/principle/0", "/mf/mr/0"});
        for (const auto &path : paths) {
            // 31 is the sum of ZooKeeper's five permission bits, so every path grants all
            // permissions to anyone.
            EXPECT_EQ(AclOf(raw.Handle(), path), std::vector<std::string>{"31 world:anyone"}) << path;
        }

        // The address keeps its id in a later session, although the counter
        // has moved on meanwhile.
        ClusterFormExit();
        ASSERT_TRUE(fabric.ReplaceSession());
        ASSERT_EQ(raw.Create("/mf/nodeid_generator/", std::nullopt, ZOO_SEQUENCE), 0);
        ASSERT_EQ(ClusterFormInit(), 0);
        EXPECT_EQ(ClusterMetaGetLocalNodeId(), 0U);
        EXPECT_EQ(raw.Get("/mf/ip/127.0.0.1"), IdRecord(0));
        ClusterFormExit();
    });
}

// Creating and deleting one sequence child moves the parent's sequence counter past zero, so the
// new address draws a nonzero id below CLUSTER_MAX_NODE_NUM. It stores that id under /mf/ip, and
// removes the generator child it made.
TEST(MfClusterRegistration, ANewAddressTakesTheNextCounterValue)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_CLUSTER_FRESH_PROCESS({
        FabricCase fabric;
        ASSERT_TRUE(fabric.configured && fabric.Open());
        auto writer = fabric.Writer();
        writer->CreateAll("/mf/nodeid_generator");
        ASSERT_EQ(writer->Create("/mf/nodeid_generator/", std::nullopt, ZOO_SEQUENCE), 0);
        for (const auto &child : writer->Children("/mf/nodeid_generator")) {
            // Deleting the children does not reset the parent's sequence counter, which is why the
            // id drawn later is not 0.
            writer->Delete("/mf/nodeid_generator/" + child);
        }
        ASSERT_EQ(ClusterFormInit(), 0);
        EXPECT_GT(ClusterMetaGetLocalNodeId(), 0U);
        EXPECT_LT(ClusterMetaGetLocalNodeId(), CLUSTER_MAX_NODE_NUM);
        EXPECT_EQ(writer->Get("/mf/ip/127.0.0.1"), IdRecord(ClusterMetaGetLocalNodeId()));
        EXPECT_TRUE(writer->Children("/mf/nodeid_generator").empty());
        ClusterFormExit();
    });
}

// A stored id that is no 4-byte value below 1024 would index beyond every
// per-node table: the node does not join.
TEST(MfClusterRegistration, RefusesStoredIdsBeyondTheTables)
{
    RYX_REQUIRE_ZK_SERVER();
    // Two refused forms: the id 1024 written as a proper record, and a record only two bytes long.
    // Either way, no /mf/node child is made and the local id stays invalid.
    for (const std::string &stored : {IdRecord(1024), std::string("\x01\x00", 2)}) {
        RYX_CLUSTER_FRESH_PROCESS({
            LogCapture log;
            FabricCase fabric;
            ASSERT_TRUE(fabric.configured && fabric.Open());
            auto writer = fabric.Writer();
            ASSERT_EQ(writer->CreateAll("/mf/ip/127.0.0.1", stored), 0);
            EXPECT_EQ(ClusterFormInit(), -1);
            EXPECT_TRUE(log.HasLineEndingWith("Generate node id failed, ip(127.0.0.1) ret(-1)."));
            EXPECT_TRUE(writer->Children("/mf/node").empty());
            EXPECT_EQ(ClusterMetaGetLocalNodeId(), CLUSTER_INVALID_NODE_ID);
        });
    }
}

// No FabricCase runs, so no chroot or session exists, and the log shows an empty server address.
// The init fails with exactly one error audit, and the local id stays invalid.
TEST(MfClusterRegistration, WithoutASessionTheStartFails)
{
    RYX_CLUSTER_FRESH_PROCESS({
        AuditCapture audit;
        LogCapture log;
        MfHome home(BaseMfConf());
        ASSERT_EQ(MfConfigInit(home.Path().c_str()), 0);
        EXPECT_EQ(ClusterFormInit(), -1);
        EXPECT_TRUE(log.HasLineEndingWith("Connect failed, zkserver ip()."));
        EXPECT_TRUE(log.HasLineEndingWith("Cluster meta init failed, ret(-1)."));
        EXPECT_EQ(audit.Count("[MF][CONNECT_ZOOKEEPER][META_ZK][ERR]"), 1U);
        EXPECT_EQ(ClusterMetaGetLocalNodeId(), CLUSTER_INVALID_NODE_ID);
        // The exit of a module that never started returns at once.
        ClusterFormExit();
    });
}

// The local-mode flag alone makes the local id 0, and clearing it gives back the invalid id, so
// the flag is consulted on every call.
TEST(MfClusterRegistration, LocalModeIsNodeZero)
{
    RYX_CLUSTER_FRESH_PROCESS({
        EXPECT_EQ(ClusterMetaGetLocalNodeId(), CLUSTER_INVALID_NODE_ID);
        MF_SetInitFlags(MF_INIT_FLAG_LOCAL_MODE);
        EXPECT_EQ(ClusterMetaGetLocalNodeId(), 0U);
        MF_SetInitFlags(0);
        EXPECT_EQ(ClusterMetaGetLocalNodeId(), CLUSTER_INVALID_NODE_ID);
    });
}

// The node of an earlier session that has not expired yet is removed, and
// the registration waits before it appears again.
TEST(MfClusterRegistration, ReplacesAStaleNodeAfterTheWait)
{
    // The stale /mf/node/0 carries port 1 and host "old" from the writer's session. The init must
    // take at least 15 s, then rewrite the record with the daemon's values under its own session.
    RYX_REQUIRE_ZK_SERVER();
    RYX_CLUSTER_FRESH_PROCESS({
        FabricCase fabric;
        ASSERT_TRUE(fabric.configured && fabric.Open());
        auto writer = fabric.Writer();
        ASSERT_EQ(writer->CreateAll("/mf/ip/127.0.0.1", IdRecord(0)), 0);
        ASSERT_EQ(writer->CreateAll("/mf/node/0", NodeRecord(1, "127.0.0.1", "old", 0)), 0);
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(ClusterFormInit(), 0);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        Stat stat{};
        EXPECT_EQ(writer->Get("/mf/node/0", &stat), NodeRecord(kFabricPort, "127.0.0.1", MfConfigHostName(), 0));
        EXPECT_EQ(stat.ephemeralOwner, SessionIdOf(RyxGetZkHandle()));
        ClusterFormExit();
    });
}

}  // namespace
}  // namespace ryx::test
