// Node messages between two fabric hosts in a network namespace of the
// case's own: round trips, the receiver's refusals, the sender's checks, the
// node-state checks and completions while the peer dies.
#include <signal.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/two_node.h"

namespace ryx::test {
namespace {

using Words = std::vector<std::string>;

TEST(MfNodeMessages, EchoRoundTripsAndRefusals)
{
    RYX_TWO_NODE_CASE();
    TwoNodes nodes;
    ASSERT_TRUE(nodes.Up());
    FabricHost &a = *nodes.a;
    FabricHost &b = *nodes.b;
    std::string nb = std::to_string(b.Nid());
    ASSERT_EQ(b.Cmd("reg 5 500:echo 502:refuse"), "0");
    ASSERT_EQ(a.Cmd("reg 5 500:echo 501:echo 502:refuse"), "0");

    // ret result calls length byte-exact header-unchanged ms
    for (const char *len : {"0", "1", "2048", "2049", "1048576"}) {
        Words w = a.Words("send " + nb + " 500 " + len);
        ASSERT_EQ(w.size(), 7U) << len;
        EXPECT_EQ(Words(w.begin(), w.begin() + 6), (Words{"0", "0", "1", len, "1", "1"})) << len;
    }
    EXPECT_EQ(b.Cmd("stats"), "5 5");

    // Registered only on the sender: answered -1 without data.
    Words w = a.Words("send " + nb + " 501 16");
    EXPECT_EQ(Words(w.begin(), w.begin() + 4), (Words{"0", "-1", "1", "0"}));
    // Dropped by the pre-check: the call ends by its 5-second time-out.
    w = a.Words("send " + nb + " 502 16");
    EXPECT_EQ(Words(w.begin(), w.begin() + 4), (Words{"0", "-195", "1", "0"}));
    EXPECT_GE(std::stoi(w[6]), 4000);

    EXPECT_EQ(a.Words("send " + nb + " 800 0")[0], "-1");
    EXPECT_EQ(a.Cmd("log Trans opcode(800) over max(800)."), "1");
    EXPECT_EQ(a.Words("send " + nb + " 599 0")[0], "-1");
    EXPECT_EQ(a.Cmd("log Trans invalid opcode(599)."), "1");
    EXPECT_EQ(a.Words("send " + nb + " 500 0 " + nb)[0], "-1");
    EXPECT_EQ(a.Cmd("log Trans not support same node msg transport."), "1");
    // Nothing of the refused ones reached B.
    EXPECT_EQ(b.Cmd("stats"), "5 5");
}

TEST(MfNodeMessages, NodeStateChecksShareOneRateLimit)
{
    RYX_TWO_NODE_CASE();
    TwoNodes nodes;
    ASSERT_TRUE(nodes.Up());
    FabricHost &a = *nodes.a;
    FabricHost &b = *nodes.b;
    ASSERT_EQ(a.Cmd("reg 5 500:echo"), "0");
    ASSERT_EQ(b.Cmd("reg 5 500:echo"), "0");
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(a.Words("send 1000 500 8")[0], "-194");
    }
    EXPECT_EQ(a.Cmd("log Rmt node state is down, nid(1000)."), "3");

    ASSERT_EQ(b.Cmd("linkstate 2"), "0");
    EXPECT_EQ(b.Words("send " + std::to_string(a.Nid()) + " 500 8")[0], "-193");
    EXPECT_EQ(b.Cmd("log Loc node state is down."), "1");
    ASSERT_EQ(b.Cmd("linkstate 1"), "0");
    EXPECT_EQ(b.Words("send " + std::to_string(a.Nid()) + " 500 8")[1], "0");
}

TEST(MfNodeMessages, EveryCompletionRunsOnceWhileThePeerDies)
{
    RYX_TWO_NODE_CASE();
    TwoNodes nodes;
    ASSERT_TRUE(nodes.Up());
    FabricHost &a = *nodes.a;
    FabricHost &b = *nodes.b;
    ASSERT_EQ(a.Cmd("reg 5 500:echo"), "0");
    ASSERT_EQ(b.Cmd("reg 5 500:echo"), "0");
    // The framework's reconnect pauses are skipped: only the count matters.
    ASSERT_EQ(a.Cmd("nosleep"), "0");
    ASSERT_EQ(a.Cmd("flood " + std::to_string(b.Nid()) + " 4 1000"), "flooding");
    ASSERT_TRUE(a.WaitLine("PROGRESS", 120000));
    b.Kill(SIGKILL);
    std::string line;
    ASSERT_TRUE(a.WaitLine("FLOOD", 240000, &line));
    // FLOOD accepted refused done ok e195 e191 other dup
    std::istringstream in(line.substr(6));
    uint64_t accepted, refused, done, ok, e195, e191, other, dup;
    in >> accepted >> refused >> done >> ok >> e195 >> e191 >> other >> dup;
    EXPECT_EQ(accepted + refused, 4000U) << line;
    EXPECT_EQ(done, accepted) << line;
    EXPECT_EQ(ok + e195 + e191, done) << line;
    EXPECT_EQ(other, 0U) << line;
    EXPECT_EQ(dup, 0U) << line;
    EXPECT_GE(ok, 200U) << line;
    std::cout << line << std::endl;
}

}  // namespace
}  // namespace ryx::test
