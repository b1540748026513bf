// Gathers whose data lies on the other node and a specific swap-in from its
// swapped-out object (304, 306 and 303 answered by the service's module-3
// rows), under both protocols, and a 304 whose stated length does not match
// what came, dropped by the row's pre-check.
#include <gtest/gtest.h>

#include <string>

#include "support/two_node.h"

namespace {

using namespace ryx::test;

std::string Alloc(FabricHost &host, uint64_t size, uint32_t affinity)
{
    auto w = host.Words("bmalloc " + std::to_string(size) + " " + std::to_string(affinity));
    return w.size() == 2 && w[0] == "0" ? w[1] : "";
}

void GatherFromTheOtherNode(const std::string &protocol, bool crafted)
{
    std::string conf = "ryx.mf.protocol = " + protocol + "\n";
    TwoNodes nodes(conf, conf);
    if (protocol == "tcp") {
        // Every page of a pool is touched under "tcp": a small one.
        nodes.a->args = {"pool=268435456"};
        nodes.b->args = {"pool=268435456"};
    }
    ASSERT_TRUE(nodes.Up());
    FabricHost &a = *nodes.a;
    FabricHost &b = *nodes.b;
    // Swap sides first, so that the namespaces get swap namespaces; A's
    // maps its object for a "tcp" reply.
    TempDir swapDirA;
    TempDir swapDirB;
    ASSERT_EQ(a.Cmd("bmswapengine " + swapDirA.Path()), "0");
    ASSERT_EQ(b.Cmd("bmswapengine " + swapDirB.Path()), "0");
    ASSERT_EQ(a.Cmd("bminit"), "0");
    ASSERT_EQ(b.Cmd("bminit"), "0");
    uint32_t onB = 0x80000000U | b.Nid();
    std::string x = Alloc(a, 4096, onB);
    std::string y = Alloc(a, 8192, onB);
    ASSERT_FALSE(x.empty() || y.empty());
    ASSERT_EQ(a.Cmd("bmwrite " + x + " 0 4096 3"), "0");
    ASSERT_EQ(a.Cmd("bmwrite " + y + " 0 8192 4"), "0");
    std::string countB = b.Cmd("bmcount");

    // 304: B gathers and A's new destination holds the slices in order.
    EXPECT_EQ(a.Cmd("bmgather " + x + ":10:100 " + y + ":5000:3000 " + x + ":0:7"), "0 3107 1");
    EXPECT_EQ(b.Cmd("bmcount"), countB);

    // 306: the operator on B needs 3 MiB; A's 2 MiB destination grows by
    // exactly the excess.
    ASSERT_EQ(b.Cmd("bmoperator 3145728 9"), "0");
    EXPECT_EQ(a.Cmd("bmslicegather " + std::to_string(b.Nid()) + " 3145728 9"), "0 3145728 3145728 1");
    EXPECT_EQ(b.Cmd("bmcount"), countB);

    // 303: A's object takes B's swapped-out object by the bucket B's
    // conversion gives.
    std::string z = Alloc(b, 2097152, 0);
    ASSERT_EQ(b.Cmd("bmwrite " + z + " 0 2097152 5"), "0");
    auto out = b.Words("bmswapout " + z + " 2097152");
    ASSERT_EQ(out.size(), 3U);
    ASSERT_EQ(out[0] + " " + out[1], "0 0");
    ASSERT_EQ(b.Cmd("bmconv " + out[2]), "0");
    std::string w = Alloc(a, 4194304, 0);
    EXPECT_EQ(a.Cmd("bmspecswapin " + std::to_string(b.Nid()) + " " + w + " 1048576 2097152"), "0");
    EXPECT_EQ(a.Cmd("bmread " + w + " 1048576 2097152 5"), "0 1");

    if (crafted) {
        // Dropped unanswered: the requester's call ends at its time-out.
        EXPECT_EQ(a.Cmd("bmgathershort " + std::to_string(b.Nid()) + " " + x), "-195");
    }
}

TEST(BmNodeRowsTest, GathersOnTheOtherNodeOverRc)
{
    RYX_TWO_NODE_CASE();
    GatherFromTheOtherNode("rc", true);
}

TEST(BmNodeRowsTest, GathersOnTheOtherNodeOverTcp)
{
    RYX_TWO_NODE_CASE();
    GatherFromTheOtherNode("tcp", false);
}

}  // namespace
