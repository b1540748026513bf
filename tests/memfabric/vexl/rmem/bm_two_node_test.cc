// Objects across two fabric hosts A and B: allocation on the other node
// (300), reads and writes by one-sided transfers, copies in both directions,
// a stale id, the first-slice shortcut, free (301) and batch free (302).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "memfabric/utils/algs/mf_base64.h"
#include "memfabric/vexl/rmem/bmobj_meta.h"
#include "support/two_node.h"

namespace {

using namespace ryx::test;

constexpr uint64_t MiB = 1ULL << 20;
constexpr uint64_t TEN = 10 * MiB;

BmInnerId Decode(const std::string &text)
{
    BmInnerId id{};
    MfBase64DecodeUuid(text.c_str(), reinterpret_cast<uint8_t *>(&id));
    return id;
}

// "bmalloc" on host: the id text, or "" after a failed allocation.
std::string Alloc(FabricHost &host, uint64_t size, uint32_t affinity)
{
    auto w = host.Words("bmalloc " + std::to_string(size) + " " + std::to_string(affinity));
    return w.size() == 2 && w[0] == "0" ? w[1] : "";
}

bool EventuallyGone(FabricHost &host, const std::string &id)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (host.Cmd("bmcheck " + id) != "-79998") {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(BmTwoNodeTest, ObjectsAcrossTwoNodes)
{
    RYX_TWO_NODE_CASE();
    TwoNodes nodes;
    ASSERT_TRUE(nodes.Up());
    FabricHost &a = *nodes.a;
    FabricHost &b = *nodes.b;
    ASSERT_EQ(a.Cmd("bminit"), "0");
    ASSERT_EQ(b.Cmd("bminit"), "0");
    uint32_t onB = 0x80000000U | b.Nid();

    // 300: A allocates on B; 8 + 2 + 0.25 MiB, so the pattern spans slices.
    std::string y = Alloc(a, TEN + 1000, onB);
    ASSERT_FALSE(y.empty());
    BmInnerId yId = Decode(y);
    EXPECT_EQ(BmInnerIdNodeId(&yId), b.Nid());
    EXPECT_EQ(a.Cmd("bmwrite " + y + " 100 " + std::to_string(TEN) + " 5"), "0");
    EXPECT_EQ(b.Cmd("bmread " + y + " 100 " + std::to_string(TEN) + " 5"), "0 1");
    EXPECT_EQ(a.Cmd("bmread " + y + " 100 " + std::to_string(TEN) + " 5"), "0 1");

    // Growing another node's object is refused and leaves it alone.
    EXPECT_EQ(a.Cmd("bmexpand " + y + " 1048576"), "-79996");
    EXPECT_EQ(b.Cmd("bmread " + y + " 100 " + std::to_string(TEN) + " 5"), "0 1");

    // Copies B -> A and A -> B; B -> B from A moves nothing.
    std::string x = Alloc(a, TEN, 0);
    std::string z = Alloc(b, TEN + 1000, 0);
    ASSERT_FALSE(x.empty() || z.empty());
    EXPECT_EQ(a.Cmd("bmcopy " + y + " 100 " + x + " 0 " + std::to_string(TEN)), "0");
    EXPECT_EQ(a.Cmd("bmread " + x + " 0 " + std::to_string(TEN) + " 5"), "0 1");
    EXPECT_EQ(a.Cmd("bmwrite " + x + " 0 " + std::to_string(TEN) + " 6"), "0");
    EXPECT_EQ(a.Cmd("bmcopy " + x + " 0 " + z + " 0 " + std::to_string(TEN)), "0");
    EXPECT_EQ(b.Cmd("bmread " + z + " 0 " + std::to_string(TEN) + " 6"), "0 1");
    EXPECT_EQ(a.Cmd("bmcopy " + y + " 0 " + z + " 0 4096"), "-9999");
    EXPECT_EQ(b.Cmd("bmread " + z + " 0 " + std::to_string(TEN) + " 6"), "0 1");

    // The shortcut: perf switch on, isolation off, range in the first slice.
    ASSERT_EQ(a.Cmd("bmperf 1 0"), "0");
    std::string reads = a.Cmd("bmmetareads");
    EXPECT_EQ(a.Cmd("bmread " + y + " 100 4096 5"), "0 1");
    EXPECT_EQ(a.Cmd("bmmetareads"), reads);
    ASSERT_EQ(a.Cmd("bmperf 0 1"), "0");

    // A stale id: B frees a one-slice object and a new one takes its root zone.
    std::string s = Alloc(b, MiB, 0);
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(a.Cmd("bmread " + s + " 0 16 0").substr(0, 1), "0");
    ASSERT_EQ(b.Cmd("bmfree " + s), "0");
    std::vector<std::string> fresh;
    bool reused = false;
    for (int i = 0; i < 8 && !reused; ++i) {
        fresh.push_back(Alloc(b, MiB, 0));
        reused = Decode(fresh.back()).root.localAddr == Decode(s).root.localAddr;
    }
    ASSERT_TRUE(reused);
    EXPECT_EQ(a.Words("bmread " + s + " 0 16 0")[0], "-190");

    // A zone edited by a client on B: A's walk refuses 97 entries.
    const std::string &r = fresh.back();
    ASSERT_EQ(b.Cmd("bmzoneentries " + r + " 97"), "2");  // 1 MiB: two 512 KiB slices
    EXPECT_EQ(a.Words("bmread " + r + " 0 16 0")[0], "-79996");
    ASSERT_EQ(b.Cmd("bmzoneentries " + r + " 2"), "97");
    EXPECT_EQ(a.Words("bmread " + r + " 0 16 0")[0], "0");

    // 301 and 302.
    EXPECT_EQ(a.Cmd("bmfree " + y), "0");
    EXPECT_EQ(b.Cmd("bmcheck " + y), "-79998");
    EXPECT_EQ(a.Cmd("bmfree " + y), "-79998");
    // A node that is not online: the send fails and nobody waits.
    EXPECT_EQ(a.Words("bmalloc 1048576 " + std::to_string(0x80000000U | 1000U))[0], "-194");
    std::string w = Alloc(b, MiB, 0);
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(a.Cmd("bmfreearray " + z + " " + x + " " + w), "0");
    EXPECT_TRUE(EventuallyGone(b, z));
    EXPECT_TRUE(EventuallyGone(b, w));
    EXPECT_TRUE(EventuallyGone(a, x));
}

}  // namespace
