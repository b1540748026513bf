// Global addresses on another node (messages 200 and 201) between two fabric
// hosts of the two-node fixture.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/two_node.h"

namespace ryx::test {
namespace {

using Words = std::vector<std::string>;

TEST(GvaRemoteNode, AllocatesAndFreesOnTheOwner)
{
    RYX_TWO_NODE_CASE();
    TwoNodes nodes;
    ASSERT_TRUE(nodes.Up());
    FabricHost &a = *nodes.a;
    FabricHost &b = *nodes.b;
    std::string nb = std::to_string(b.Nid());
    // ret node word0 local
    Words big = a.Words("gmalloc " + nb + " 4194304");
    Words small = a.Words("gmalloc " + nb + " 2048");
    ASSERT_EQ(big.size(), 4U);
    ASSERT_EQ(small.size(), 4U);
    EXPECT_EQ(Words(big.begin(), big.begin() + 2), (Words{"0", nb}));
    EXPECT_EQ(Words(small.begin(), small.begin() + 2), (Words{"0", nb}));
    EXPECT_EQ(a.Words("gfree " + big[2] + " " + big[3])[0], "0");
    EXPECT_EQ(a.Words("gfree " + small[2] + " " + small[3])[0], "0");
    // Freed twice: the owner refuses, the requester reports it.
    EXPECT_EQ(a.Words("gfree " + big[2] + " " + big[3])[0], "-1");
    EXPECT_EQ(a.Cmd("log Gva free failed, ret(-1), req id("), "1");

    // Node 1000 is not online: nothing is sent.
    EXPECT_EQ(a.Words("gmalloc 1000 4096")[0], "-194");
}

TEST(GvaRemoteNode, OwnerDropsFreesOutsideItsAreas)
{
    RYX_TWO_NODE_CASE();
    TwoNodes nodes;
    ASSERT_TRUE(nodes.Up());
    FabricHost &a = *nodes.a;
    FabricHost &b = *nodes.b;
    std::string nb = std::to_string(b.Nid());
    Words block = a.Words("gmalloc " + nb + " 4194304");
    ASSERT_EQ(block[0], "0");
    uint64_t word0 = std::stoull(block[2], nullptr, 0);
    // Outside B's pool, and B's own block claimed as m 1, e 4 (1 TiB).
    uint64_t huge = (word0 & 0xFFFFFFFF0000FFFFULL) | (4ULL << 18) | (1ULL << 22);
    char hugeText[32];
    snprintf(hugeText, sizeof(hugeText), "0x%llx", static_cast<unsigned long long>(huge));
    for (const std::string &args : {block[2] + " 0x10", std::string(hugeText) + " " + block[3]}) {
        Words w = a.Words("gfree " + args);
        ASSERT_EQ(w.size(), 2U) << args;
        EXPECT_EQ(w[0], "-195") << args;
        EXPECT_GE(std::stoi(w[1]), 4000) << args;
    }
    EXPECT_EQ(b.Cmd("log Addr check failed."), "2");
    // The block itself is still B's to free.
    EXPECT_EQ(a.Words("gfree " + block[2] + " " + block[3])[0], "0");
}

}  // namespace
}  // namespace ryx::test
