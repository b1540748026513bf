// A driver's start-up: the leader from ZooKeeper (elected by cluster_peer
// processes), its watch following a new leader, and the failures of each
// step. Engine stubs play the leaders on 127.0.0.2 and 127.0.0.3.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "cluster/cluster_test_util.h"
#include "quarn/message/shuffle/shuffle_bag.h"
#include "quarn/sdk/shuffle/shuffle_peers.h"

namespace {

using namespace ryx::test;

// A driver's tree on the case's ZooKeeper chroot; exported, so the election
// peers use it too.
struct DriverTree {
    // The free port is written into the tree's shuffle_meta port setting; the stub leaders listen
    // on it.
    uint16_t metaPort = FreePort();
    std::unique_ptr<ShuffleTree> tree;

    explicit DriverTree(const std::string &hosts)
    {
        TestRyxHomeOptions options =
            ShuffleTreeOptions({{"ryx.quarn.rpc.shuffle_meta.port", std::to_string(metaPort)}});
        options.zkHosts = hosts;
        options.libDir = kZkLibDir;
        tree = std::make_unique<ShuffleTree>(options);
        // setenv with overwrite 1 replaces any earlier value for the whole process, so a later
        // DriverTree replaces the earlier one's settings.
        setenv("RYX_HOME", tree->Home().c_str(), 1);
        setenv("RYX_VERSION", "24.0.0", 1);
        setenv("RYX_BINARY_TYPE", "linux-x86_64", 1);
    }
    ShuffleApi &Api() { return tree->Api(); }
    // Initialises in the DRIVER role with the same version and binary type that the constructor
    // exported.
    uint32_t Initialize() { return Api().ShuffleInitialize(tree->Home().c_str(), "24.0.0", "linux-x86_64", DRIVER); }
};

// Decodes the payload a stub recorded into a ShuffleBagBatch. A nonzero result from Deserialize is
// reported as a test failure, but the batch is still returned.
ryx::common::Ref<ryx::quarn::ShuffleBagBatch> DecodeBatch(const StubRequest &request)
{
    auto batch = ryx::common::MakeRef<ryx::quarn::ShuffleBagBatch>();
    std::string bytes = request.bytes;
    batch->SetInputRawData(bytes.data(), static_cast<uint32_t>(bytes.size()), true);
    EXPECT_EQ(batch->Deserialize(), 0U);
    return batch;
}

TEST(ShuffleDriver, FollowsTheElectedLeader)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_FRESH_CASE({
        DriverTree tree(CaseHosts());
        ASSERT_TRUE(tree.tree->Open());
        EngineStub second;
        EngineStub third;
        ASSERT_TRUE(second.Start(tree.metaPort, {"--ip=127.0.0.2", "--net:worker.thread.groups=1,1"}));
        ASSERT_TRUE(third.Start(tree.metaPort, {"--ip=127.0.0.3", "--net:worker.thread.groups=1,1"}));
        ClusterPeer first;
        ASSERT_TRUE(first.Start("127.0.0.2"));
        ASSERT_EQ(Field(first.Ask("elect", "ELECT"), 2), "1");
        auto &api = tree.Api();

        ASSERT_EQ(tree.Initialize(), 0U) << api.LastError();
        EXPECT_FALSE(MapsHold("libmemclient.so"));
        ASSERT_EQ(api.ShuffleBagBatchCreate(kAppNs.c_str(), "Spark_app_7_1_3", 4, 1, 2), 0U) << api.LastError();
        StubRequest request;
        ASSERT_TRUE(second.NextRequest(request));
        EXPECT_EQ(request.id, ryx::common::BAG_BATCH_NEW);
        EXPECT_EQ(request.thread, "worker0");  // drivers use the leader's worker group 0
        auto batch = DecodeBatch(request);
        EXPECT_EQ(batch->mNs, kAppNs);
        EXPECT_EQ(batch->mPartName, "Spark_app_7_1_3");
        EXPECT_EQ(batch->mPartitionNum, 4U);
        EXPECT_EQ(batch->mPriority, 1);
        EXPECT_EQ(batch->mFlags, 2U);

        // The leader goes; the watch brings the new one's address.
        ASSERT_EQ(Field(first.Ask("close", "CLOSE"), 1), "0");
        ClusterPeer next;
        ASSERT_TRUE(next.Start("127.0.0.3"));
        ASSERT_EQ(Field(next.Ask("elect", "ELECT"), 2), "1");
        bool reached = WaitFor(
            [&] {
                (void)api.ShuffleBagBatchCreate(kAppNs.c_str(), "Spark_app_7_1_3", 4, 1, 2);
                // Each poll sends a create, ignoring its result, and drains the new leader's stub
                // for 100 ms. The wait ends once that stub has seen any request, or after 60
                // seconds.
                third.Drain(100);
                return third.SeenRequests() > 0;
            },
            std::chrono::seconds(60));
        EXPECT_TRUE(reached);
        EXPECT_EQ(first.Finish(), 0);
        EXPECT_EQ(next.Finish(), 0);
    });
}

// The first case has a reachable ZooKeeper but no elected leader, so the leader ip in the text is
// empty. The second case's hosts cannot be reached, so ZooKeeper itself fails to start.
TEST(ShuffleDriver, DiscoveryFailuresGiveOne)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_FRESH_CASE({
        DriverTree tree(CaseHosts());  // no leader elected
        ASSERT_TRUE(tree.tree->Open());
        EXPECT_EQ(tree.Initialize(), 1U);
        EXPECT_EQ(tree.Api().LastError(), "Driver get current meta leader info failed, ip: ");
    });
    RYX_FRESH_CASE({
        DriverTree tree(ClosedLoopbackHosts());
        ASSERT_TRUE(tree.tree->Open());
        EXPECT_EQ(tree.Initialize(), 1U);
        EXPECT_EQ(tree.Api().LastError(), "Driver init zookeeper failed");
    });
}

// What a driver, or a process never initialised, refuses without sending.
TEST(ShuffleDriver, ExecutorOnlyCallsAreRefused)
{
    RYX_REQUIRE_ZK_SERVER();
    // A process that was never initialised returns 1 from HeartBeat and has a null last error. An
    // initialised driver refuses registration with 2080013, leaves the node id untouched, and
    // sends the leader nothing.
    RYX_FRESH_CASE({
        ShuffleTree never;
        ASSERT_TRUE(never.Open());
        EXPECT_EQ(never.Api().HeartBeat(kAppNs.c_str(), 0, "exec1", "c1", 1), 1U);
        EXPECT_EQ(never.Api().ShuffleGetLastErrorMessage(), nullptr);

        DriverTree tree(CaseHosts());
        EngineStub second;
        ASSERT_TRUE(second.Start(tree.metaPort, {"--ip=127.0.0.2"}));
        ClusterPeer first;
        ASSERT_TRUE(first.Start("127.0.0.2"));
        ASSERT_EQ(Field(first.Ask("elect", "ELECT"), 2), "1");
        ASSERT_TRUE(tree.tree->Open());
        ASSERT_EQ(tree.Initialize(), 0U) << tree.Api().LastError();
        int32_t node = -7;
        EXPECT_EQ(tree.Api().RegisterShuffleApp(kAppNs.c_str(), true, kAppToken.c_str(), &node), 2080013U);
        EXPECT_EQ(tree.Api().LastError(), "Inner failed, don't exist shuffle service in this machine");
        EXPECT_EQ(node, -7);
        second.Drain(300);
        EXPECT_EQ(second.SeenRequests(), 0U);
        EXPECT_EQ(first.Finish(), 0);
    });
}

}  // namespace
