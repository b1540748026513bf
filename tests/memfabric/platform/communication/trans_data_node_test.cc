// Reads and writes of a peer's memory between two fabric hosts: the
// one-sided path with TLS off, its refusals, and an area the peer adds
// after its start.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/two_node.h"
#include "support/two_node_tls.h"

namespace ryx::test {
namespace {

using Words = std::vector<std::string>;

// Writes v as 0x-prefixed hex for the host commands, which read addresses with base 0.
std::string Hex(uint64_t v)
{
    char text[32];
    snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

TEST(MfNodeData, OneSidedWritesAndReadsByteExact)
{
    RYX_TWO_NODE_CASE();
    TwoNodes nodes;
    ASSERT_TRUE(nodes.Up());
    FabricHost &a = *nodes.a;
    FabricHost &b = *nodes.b;
    std::string nb = std::to_string(b.Nid());
    // The peer returns the buffer's address as text; base 0 reads it as hex.
    uint64_t buf = std::stoull(b.Cmd("alloc 4194304 1"), nullptr, 0);
    ASSERT_NE(buf, 0U);
    const uint64_t MiB = 1 << 20;
    uint64_t seed = 10;
    // Offsets 0, one that is not page aligned (4099) and 3 MiB, where the 1 MiB transfer ends
    // exactly at the 4 MiB buffer's end.
    for (uint64_t offset : std::vector<uint64_t>{0, 4096 + 3, 3 * MiB}) {
        std::string at = Hex(buf + offset);
        // Each offset gets a new seed, so the check cannot pass on the previous pattern.
        std::string s = std::to_string(++seed);
        // ret result calls sourceUnchanged
        EXPECT_EQ(a.Words("write " + nb + " " + at + " 1048576 " + s), (Words{"0", "0", "1", "1"})) << offset;
        EXPECT_EQ(b.Cmd("check " + at + " 1048576 " + s), "1") << offset;
        // ret result calls matches outLen
        EXPECT_EQ(a.Words("read " + nb + " " + at + " 1048576 " + s), (Words{"0", "0", "1", "1", "1048576"})) << offset;
    }
    // The fence byte never lands in the source: a read-only one works.
    EXPECT_EQ(a.Words("write " + nb + " " + Hex(buf) + " 4096 77 ro"), (Words{"0", "0", "1", "1"}));
    EXPECT_EQ(b.Cmd("check " + Hex(buf) + " 4096 77"), "1");
    // Nothing to move completes at once.
    EXPECT_EQ(a.Words("write " + nb + " " + Hex(buf) + " 0 1"), (Words{"0", "0", "1", "1"}));
    EXPECT_EQ(a.Words("read " + nb + " " + Hex(buf) + " 0 1"), (Words{"0", "0", "1", "1", "0"}));
}

TEST(MfNodeData, RefusedTransfers)
{
    RYX_TWO_NODE_CASE();
    TwoNodes nodes;
    ASSERT_TRUE(nodes.Up());
    FabricHost &a = *nodes.a;
    FabricHost &b = *nodes.b;
    std::string nb = std::to_string(b.Nid());
    // "areas" answers three words: the second is the area's start and the third its length, so end
    // is one past its last byte.
    Words areas = b.Words("areas");
    ASSERT_EQ(areas.size(), 3U);
    uint64_t start = std::stoull(areas[1], nullptr, 0);
    uint64_t end = start + std::stoull(areas[2]);

    // A write to A's own nid fails at once with -1, and the callback never runs.
    EXPECT_EQ(a.Words("write " + std::to_string(a.Nid()) + " " + Hex(start) + " 16 1"), (Words{"-1", "1", "0", "1"}));
    EXPECT_EQ(a.Cmd("log Trans not support to local operate, nid(" + std::to_string(a.Nid()) + ")."), "1");
    // Outside every cached region, and one byte past the end of one.
    EXPECT_EQ(a.Words("write " + nb + " 0x10 16 1"), (Words{"-190", "-190", "1", "1"}));
    // end - 100 with 101 bytes runs one byte past the region and is refused with -190; the same
    // start with 100 bytes succeeds.
    EXPECT_EQ(a.Words("write " + nb + " " + Hex(end - 100) + " 101 1"), (Words{"-190", "-190", "1", "1"}));
    EXPECT_EQ(a.Words("read " + nb + " " + Hex(end - 100) + " 101 1")[0], "-190");
    EXPECT_EQ(a.Words("write " + nb + " " + Hex(end - 100) + " 100 5"), (Words{"0", "0", "1", "1"}));
    EXPECT_EQ(b.Cmd("check " + Hex(end - 100) + " 100 5"), "1");
    EXPECT_EQ(a.Cmd("log Trans nid(" + nb + ") remote(0x10) is invalid addr."), "1");

    EXPECT_EQ(a.Words("nullargs"), (Words{"-1", "-1", "-1", "-1", "-1", "-1", "0"}));
    for (const char *text :
         {"Trans input param, data is null.", "Trans input param, dst addr is null.", "Trans input param, cb is null.",
          "Trans input param, pri cb is null.", "Trans input param, src addr is null."}) {
        EXPECT_NE(a.Cmd(std::string("log ") + text), "0") << text;
    }
}

TEST(MfNodeData, AreaAddedAfterStartIsPublishedAndWritten)
{
    RYX_TWO_NODE_CASE();
    // Only B's config differs here; A keeps the defaults.
    TwoNodes nodes("", "ryx.mf.mem_size = 536870912000\n");
    ASSERT_TRUE(nodes.Up());
    FabricHost &a = *nodes.a;
    FabricHost &b = *nodes.b;
    std::string nb = std::to_string(b.Nid());
    // A must hold B's regions before the area is added, so the new one has to reach A as an
    // update.
    ASSERT_EQ(a.Cmd("cache " + nb), "1");
    Words grown = b.Words("grow");
    ASSERT_EQ(grown.size(), 3U);
    // The first word is B's area count after the grow, the second the new area's start.
    ASSERT_EQ(grown[0], "2");
    uint64_t start = std::stoull(grown[1], nullptr, 0);
    // Waits up to 30000 ms for A's cache of B to hold 2 entries.
    ASSERT_EQ(a.Cmd("waitcache " + nb + " 2 30000"), "1");
    std::string at = Hex(start + 8192);
    EXPECT_EQ(a.Words("write " + nb + " " + at + " 1048576 3"), (Words{"0", "0", "1", "1"}));
    EXPECT_EQ(b.Cmd("check " + at + " 1048576 3"), "1");
}

TEST(MfNodeData, TwoSidedTransfersWithTls)
{
    RYX_TWO_NODE_CASE();
    TlsRows tls;
    ASSERT_TRUE(tls.Make());
    TwoNodes nodes(tls.rows, tls.rows);
    ASSERT_TRUE(nodes.Up());
    FabricHost &a = *nodes.a;
    FabricHost &b = *nodes.b;
    std::string nb = std::to_string(b.Nid());
    uint64_t buf = std::stoull(b.Cmd("alloc 4194304 1"), nullptr, 0);
    ASSERT_NE(buf, 0U);
    for (uint64_t offset : std::vector<uint64_t>{0, 12345, 3 << 20}) {
        std::string at = Hex(buf + offset);
        EXPECT_EQ(a.Words("write " + nb + " " + at + " 1048576 21"), (Words{"0", "0", "1", "1"})) << offset;
        EXPECT_EQ(b.Cmd("check " + at + " 1048576 21"), "1") << offset;
        EXPECT_EQ(a.Words("read " + nb + " " + at + " 1048576 21"), (Words{"0", "0", "1", "1", "1048576"})) << offset;
    }
    // The owner checks the address: sent, then completed with -190.
    EXPECT_EQ(a.Words("read " + nb + " 0x10 64 1"), (Words{"0", "-190", "1", "0", "64"}));
    // A write one byte short is dropped by the owner; the call times out.
    Words w = a.Words("short701 " + nb + " " + Hex(buf) + " 100");
    ASSERT_EQ(w.size(), 4U);
    EXPECT_EQ(Words(w.begin(), w.begin() + 3), (Words{"0", "-195", "1"}));
    EXPECT_GE(std::stoi(w[3]), 4000);
    // The owner expects 48 + 100 = 148 bytes and got 147.
    EXPECT_EQ(b.Cmd("log Check len fail, real(147) need(148)."), "1");
}

}  // namespace
}  // namespace ryx::test
