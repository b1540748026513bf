// The daemon's cluster adapter, in a process of its own, reads the node and
// capacity records the fabric wrote.
#include "cluster_test_env.h"

#include "../../../cluster/cluster_test_util.h"

namespace ryx::test {
namespace {

TEST(MfClusterAdapterRead, TheDaemonReadsTheFabricRecords)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_CLUSTER_FRESH_PROCESS({
        FabricCase fabric;
        ASSERT_TRUE(fabric.configured && fabric.Open());
        standin::SetCapacity(53687091200ULL, 4096, 0);
        ASSERT_EQ(ClusterFormInit(), 0);
        ZkRawClient raw(fabric.hosts);
        ASSERT_TRUE(WaitFor([&] { return raw.Exists("/mf/capacity/0"); }));
        MfCapacityRecord capacity{};
        memcpy(&capacity, raw.Get("/mf/capacity/0")->data(), sizeof(capacity));

        TestRyxHomeOptions options;
        options.libDir = RYX_ZK_FIXTURE_DIR;
        options.zkHosts = fabric.hosts;
        TestRyxHome home(options);
        home.Export();
        ClusterPeer daemon;
        ASSERT_TRUE(daemon.Start("127.0.0.9"));
        std::string line = daemon.Ask("node 0", "NODE");
        std::string want = "NODE 0 0 0 127.0.0.1 " + std::to_string(kFabricPort) + " " + MfConfigHostName() +
                           " 53687091200 4096 " + std::to_string(capacity.startTime);
        EXPECT_EQ(line, want);
        daemon.Finish();
        ClusterFormExit();
    });
}

}  // namespace
}  // namespace ryx::test
