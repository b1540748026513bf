// Peers whose UCX device settings differ connect and call. UCX packs a tcp
// device on exactly 127.0.0.1 with the network namespace's id, any other
// device with its IPv4 or IPv6 address, so such peers' worker addresses
// differ in the size of their tcp device addresses.
//
// The case runs in a network namespace of its own, with sysfs mounted
// afresh in a mount namespace of its own so that UCX lists the namespace's
// devices: loopback and a veth pair, one end carrying 127.0.0.2 and fd00::2,
// the other fd00::3 alone. Every address is local, so all traffic stays on
// this host. UCX links tcp devices of one family and kind only (loopback or
// not), so each pair of peers below shares at least one such.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/peer_process.h"
#include "support/scoped_env.h"

extern char **environ;

namespace ryx::test {
namespace {

struct Devices {
    std::optional<std::string> names;   // UCX_NET_DEVICES; unset when empty
    std::optional<std::string> family;  // UCX_TCP_AF_PRIO; unset when empty
};

// Launches the peer program with the given UCX device settings.
bool LaunchWith(PeerProcess &peer, const Devices &devices, const std::vector<std::string> &args)
{
    ScopedEnv names("UCX_NET_DEVICES", devices.names);
    ScopedEnv family("UCX_TCP_AF_PRIO", devices.family);
    std::vector<std::string> argv{PeerPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return peer.Launch(argv);
}

TEST(DeviceSettings, PeersWhoseDevicesDifferConnectAndCall)
{
    if (getenv("RYX_NETNS_CHILD") == nullptr) {
        if (RunProcess({"/usr/bin/unshare", "-n", "-m", "/bin/true"}, {}).status != 0) {
            GTEST_SKIP() << "network or mount namespaces are refused here (unshare -n -m failed)";
        }
        char self[4096] = {0};
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
        std::vector<std::string> env{"RYX_NETNS_CHILD=1"};
        for (char **e = environ; *e != nullptr; ++e) {
            env.emplace_back(*e);
        }
        const auto *info = testing::UnitTest::GetInstance()->current_test_info();
        auto run = RunProcess({"/usr/bin/unshare", "-n", "-m", self,
                               std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
                              env);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
        return;
    }
    ASSERT_EQ(system("PATH=/usr/sbin:/usr/bin:/sbin:/bin; mount -t sysfs sysfs /sys && ip link set lo up && "
                     "ip link add ryxv0 type veth peer name ryxv1 && ip addr add 127.0.0.2/32 dev ryxv0 && "
                     "ip addr add fd00::2/128 dev ryxv0 nodad && ip addr add fd00::3/128 dev ryxv1 nodad && "
                     "ip link set ryxv0 up && ip link set ryxv1 up"),
              0);
    const Devices unset;                                // 127.0.0.1, 127.0.0.2, fd00::3
    const Devices loopback{"lo", std::nullopt};         // 127.0.0.1
    const Devices inet6{std::nullopt, "inet6"};         // fd00::2, fd00::3
    const Devices ipv6Only{"ryxv1,lo", std::nullopt};   // fd00::3, 127.0.0.1
    const Devices otherIpv4{"ryxv0,lo", std::nullopt};  // 127.0.0.2, 127.0.0.1
    struct Case {
        const char *name;
        Devices server;
        Devices client;
    } const cases[] = {
        {"server on loopback only, client unset", loopback, unset},
        {"server unset, client on loopback only", unset, loopback},
        {"server prefers inet6, client unset", inet6, unset},
        {"server unset, client prefers inet6", unset, inet6},
        {"server with an IPv6-only device, client on 127.0.0.2", ipv6Only, otherIpv4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t port = FreePort();
        PeerProcess server;
        ASSERT_TRUE(LaunchWith(server, c.server, {"echo", std::to_string(port)}) && server.WaitLine("READY", 20000));
        PeerProcess client;
        ASSERT_TRUE(LaunchWith(client, c.client, {"call", std::to_string(port)}));
        EXPECT_TRUE(client.WaitLine("CALLED", 60000));
        EXPECT_EQ(client.WaitEnd(30000), 0);
    }
}

}  // namespace
}  // namespace ryx::test
