// Connections of the node transport between fabric hosts: a peer without a
// listener, a peer that dies and comes back, a published list that does not
// fit the cache, the reconnect after a session change, and the row's exit
// and restart.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/mf_zk_records.h"
#include "support/two_node.h"

namespace ryx::test {
namespace {

using Words = std::vector<std::string>;

TEST(MfNodeLink, PeerWithoutListenerIsTriedSixTimesAndStaysOffline)
{
    RYX_TWO_NODE_CASE();
    NetnsZooKeeper zk;
    ASSERT_FALSE(zk.Hosts().empty());
    FabricHost a("nodeA", HostConf(kHostIpA, FreePortPair()));
    ASSERT_TRUE(a.Start(zk.Hosts()));
    ASSERT_EQ(a.Cmd("nosleep"), "0");
    // A node's records whose address has no listener.
    ZkRawClient peer(zk.Hosts());
    ASSERT_EQ(peer.CreateAll("/mf/principle/900", PrincipleRecord(900, "ryx/fake@TEST")), 0);
    ASSERT_EQ(peer.CreateAll("/mf/mr/900", SizedRecord(900, std::string(8, '\0'))), 0);
    ASSERT_EQ(peer.Create("/mf/node/900", NodeRecord(FreePort(), kHostIpB, "fake", 900), ZOO_EPHEMERAL), 0);
    EXPECT_EQ(a.Cmd("waitlog 60000 1 Trans nid(900) rpc connnect failed("), "1");
    EXPECT_EQ(a.Words("sleeps")[0], "5");
    EXPECT_EQ(a.Cmd("online 900 0"), "0");
    EXPECT_EQ(a.Cmd("log Trans nid(900) rpc connnect failed("), "1");
}

TEST(MfNodeLink, RestartedPeerIsReconnectedOnTheSameClient)
{
    RYX_TWO_NODE_CASE();
    TwoNodes nodes;
    ASSERT_TRUE(nodes.Up());
    FabricHost &a = *nodes.a;
    FabricHost &b = *nodes.b;
    std::string nb = std::to_string(b.Nid());
    std::string buf = b.Cmd("alloc 65536 1");
    ASSERT_EQ(a.Words("write " + nb + " " + buf + " 65536 2"), (Words{"0", "0", "1", "1"}));
    std::string client = a.Cmd("client " + nb + " 0");
    ASSERT_NE(client, "0");

    b.Kill(SIGKILL);
    ASSERT_EQ(a.Cmd("offline " + nb + " 60000"), "1");
    EXPECT_EQ(a.Cmd("cache " + nb), "0");
    EXPECT_EQ(a.Cmd("client " + nb + " 0"), client);

    ASSERT_TRUE(b.Start(nodes.zk.Hosts()));
    ASSERT_EQ(std::to_string(b.Nid()), nb);
    ASSERT_EQ(a.Cmd("online " + nb + " 60000"), "1");
    EXPECT_EQ(a.Cmd("client " + nb + " 0"), client);
    buf = b.Cmd("alloc 65536 1");
    EXPECT_EQ(a.Words("write " + nb + " " + buf + " 65536 3"), (Words{"0", "0", "1", "1"}));
    EXPECT_EQ(b.Cmd("check " + buf + " 65536 3"), "1");
}

TEST(MfNodeLink, OverlappingListLeavesTheCacheAsItWas)
{
    RYX_TWO_NODE_CASE();
    TwoNodes nodes;
    ASSERT_TRUE(nodes.Up());
    FabricHost &a = *nodes.a;
    FabricHost &b = *nodes.b;
    std::string nb = std::to_string(b.Nid());
    std::string cached = a.Cmd("cache " + nb);
    ASSERT_EQ(b.Cmd("overlap"), "0");
    EXPECT_EQ(a.Cmd("waitlog 30000 1 Trans nid(" + nb + ") unpack mr failed(-1)."), "1");
    EXPECT_EQ(a.Cmd("log Trans areas overlapped failed"), "1");
    EXPECT_EQ(a.Cmd("cache " + nb), cached);
    std::string buf = b.Cmd("alloc 65536 1");
    EXPECT_EQ(a.Words("write " + nb + " " + buf + " 65536 4"), (Words{"0", "0", "1", "1"}));
    EXPECT_EQ(b.Cmd("check " + buf + " 65536 4"), "1");
}

TEST(MfNodeLink, ReconnectAndRestartOnTheSamePorts)
{
    RYX_TWO_NODE_CASE();
    TwoNodes nodes;
    ASSERT_TRUE(nodes.Up());
    FabricHost &a = *nodes.a;
    FabricHost &b = *nodes.b;
    std::string na = std::to_string(a.Nid());
    std::string nb = std::to_string(b.Nid());
    ASSERT_EQ(b.Cmd("reg 5 500:echo"), "0");
    ASSERT_EQ(a.Cmd("reg 5 500:echo"), "0");
    EXPECT_EQ(a.Cmd("reconnect"), "0");
    EXPECT_EQ(a.Words("send " + nb + " 500 100")[1], "0");

    // Every row stopped and started again: the same port serves again.
    ASSERT_EQ(a.Cmd("exit"), "0");
    ASSERT_EQ(b.Cmd("offline " + na + " 60000"), "1");
    ASSERT_EQ(a.Cmd("start"), "0");
    ASSERT_EQ(a.Cmd("reg 5 500:echo"), "0");
    ASSERT_EQ(b.Cmd("online " + na + " 60000"), "1");
    ASSERT_EQ(a.Cmd("online " + nb + " 60000"), "1");
    EXPECT_EQ(a.Words("send " + nb + " 500 100")[1], "0");
    EXPECT_EQ(b.Words("send " + na + " 500 100")[1], "0");
    std::string buf = b.Cmd("alloc 65536 1");
    EXPECT_EQ(a.Words("write " + nb + " " + buf + " 65536 5"), (Words{"0", "0", "1", "1"}));

    // A normal end after the exits leaves nothing behind for the leak check.
    EXPECT_EQ(a.Cmd("quit"), "bye");
    EXPECT_EQ(a.WaitEnd(30000), 0);
}

// A host whose server exit leaves the rows running (as the daemon's does)
// and whose session is closed at exit: the pool's registration, the peer's
// unpacked keys and the capacity task writing every 100 ms are all released
// before the session and the statics go, so the leak check stays quiet.
TEST(MfNodeLink, HostLeftRunningReleasesAtProcessExit)
{
    RYX_TWO_NODE_CASE();
    const std::string fast = "ryx.mf.capacity.report.period = 100\n";
    TwoNodes nodes(fast, fast);
    ASSERT_TRUE(nodes.Up());
    FabricHost &a = *nodes.a;
    FabricHost &b = *nodes.b;
    std::string buf = b.Cmd("alloc 65536 1");
    EXPECT_EQ(a.Words("write " + std::to_string(b.Nid()) + " " + buf + " 65536 6"), (Words{"0", "0", "1", "1"}));
    for (FabricHost *host : {&a, &b}) {
        EXPECT_EQ(host->Cmd("leave"), "left") << host->Name();
        EXPECT_EQ(host->WaitEnd(30000), 0) << host->Name();
    }
}

// Protocol tcp with server worker groups: two connections per peer, the
// second for messages and transfers above 2048 bytes.
TEST(MfNodeLink, MultiGroupPeersHaveTwoConnections)
{
    RYX_TWO_NODE_CASE();
    const std::string multi = "ryx.mf.protocol = tcp\nryx.quarn.worker.thread.groups = 1,1\n";
    TwoNodes nodes(multi, multi);
    nodes.a->args = {"pool=268435456"};
    nodes.b->args = {"pool=268435456"};
    ASSERT_TRUE(nodes.Up());
    FabricHost &a = *nodes.a;
    FabricHost &b = *nodes.b;
    std::string nb = std::to_string(b.Nid());
    EXPECT_NE(a.Cmd("client " + nb + " 0"), "0");
    EXPECT_NE(a.Cmd("client " + nb + " 1"), "0");
    EXPECT_NE(a.Cmd("client " + nb + " 0"), a.Cmd("client " + nb + " 1"));
    ASSERT_EQ(b.Cmd("reg 5 500:echo"), "0");
    ASSERT_EQ(a.Cmd("reg 5 500:echo"), "0");
    for (const char *len : {"2048", "2049", "65536"}) {
        Words w = a.Words("send " + nb + " 500 " + len);
        ASSERT_EQ(w.size(), 7U) << len;
        EXPECT_EQ(Words(w.begin(), w.begin() + 6), (Words{"0", "0", "1", len, "1", "1"})) << len;
    }
    std::string buf = b.Cmd("alloc 65536 1");
    for (const char *len : {"2048", "2049", "65536"}) {
        EXPECT_EQ(a.Words("write " + nb + " " + buf + " " + len + " 6"), (Words{"0", "0", "1", "1"})) << len;
        EXPECT_EQ(a.Words("read " + nb + " " + buf + " " + len + " 6"), (Words{"0", "0", "1", "1", len})) << len;
    }
}

}  // namespace
}  // namespace ryx::test
