// The port picks of the tests (tests/support/free_port.cc) and of the service
// scripts (scripts/lib/free_port.sh): a pick that nobody has bound yet is
// never handed out again, in this process or another, while it is held.
// Each case runs in a network namespace of its own whose ephemeral range is
// raised so that the picks share a few ports, with a lock directory of its own.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/free_port.h"
#include "support/own_netns.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

#ifndef RYX_SOURCE_DIR
#error "RYX_SOURCE_DIR names the source tree (for scripts/lib)"
#endif

namespace ryx::test {
namespace {

constexpr int kLowest = 10000;

// Picks then choose from [10000, low). The range's ends differ in parity, as
// the kernel prefers.
bool NarrowPicks(int low, const TempDir &locks)
{
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << low << " " << 60000 + (low + 1) % 2 << "\n";
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int now = 0;
    return (in >> now) && now == low && setenv("RYX_TEST_PORT_LOCKS", locks.Path().c_str(), 1) == 0;
}

int Listen(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0) << port;
    EXPECT_EQ(listen(fd, 1), 0);
    return fd;
}

// Every third port listened on leaves 333 runs of two free ports; a second
// process and this one each take 60 fabric ports (a port and the IPC port
// above it) and hold them unbound: every port taken is distinct and free.
TEST(PortPick, HeldPairsAreNeverHandedOutAgainHereOrInAnotherProcess)
{
    RYX_RUN_IN_OWN_NETNS();
    TempDir locks;
    ASSERT_TRUE(NarrowPicks(11001, locks)) << "the namespace's ephemeral range";
    std::set<int> listened;
    for (int port = kLowest; port <= 11000; port += 3) {
        (void)Listen(port);
        listened.insert(port);
    }
    constexpr int kPairs = 60;
    int picked[2];
    int done[2];
    ASSERT_EQ(pipe(picked), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        close(picked[0]);
        close(done[1]);
        std::string ports;
        for (int i = 0; i < kPairs; ++i) {
            ports += std::to_string(FreePortPair()) + "\n";
        }
        bool written = write(picked[1], ports.data(), ports.size()) == static_cast<ssize_t>(ports.size());
        close(picked[1]);
        char byte = 0;
        (void)read(done[0], &byte, 1);  // holds its picks until the parent is done
        _exit(written ? 0 : 1);
    }
    close(picked[1]);
    close(done[0]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(picked[0], buffer, sizeof(buffer))) > 0;) {
        text.append(buffer, static_cast<size_t>(got));
    }
    close(picked[0]);
    std::vector<int> bases;
    std::istringstream in(text);
    for (int port = 0; in >> port;) {
        bases.push_back(port);
    }
    EXPECT_EQ(bases.size(), static_cast<size_t>(kPairs)) << text;
    for (int i = 0; i < kPairs; ++i) {
        bases.push_back(FreePortPair());
    }
    close(done[1]);
    int status = 0;
    EXPECT_EQ(waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::set<int> taken;
    for (int base : bases) {
        for (int port : {base, base + 1}) {
            EXPECT_TRUE(port >= kLowest && port <= 11000) << port;
            EXPECT_EQ(listened.count(port), 0u) << port << " is listened on";
            EXPECT_TRUE(taken.insert(port).second) << port << " was handed out twice";
        }
    }
}

// The service scripts' pick takes none of the ports the tests hold, and a
// server it starts keeps its port held from the tests' picks.
TEST(PortPick, ServiceScriptsAndTestsHonourEachOthersHolds)
{
    RYX_RUN_IN_OWN_NETNS();
    TempDir locks;
    constexpr int kLow = kLowest + 40;
    ASSERT_TRUE(NarrowPicks(kLow, locks)) << "the namespace's ephemeral range";
    std::set<int> held;
    for (int i = 0; i < 37; ++i) {
        held.insert(FreePort());
    }
    ASSERT_EQ(held.size(), 37u);
    // The script starts a server (sleep), which inherits its hold, and lets go of its own.
    std::string script = ". " + std::string(RYX_SOURCE_DIR) +
                         "/scripts/lib/free_port.sh && free_port_pick 127.0.0.1 && "
                         "{ sleep 600 > /dev/null 2>&1 & } && free_port_drop && echo \"$free_port $!\"";
    auto run = RunProcess({"/bin/bash", "-c", script}, {"PATH=/usr/bin:/bin", "RYX_TEST_PORT_LOCKS=" + locks.Path()});
    ASSERT_EQ(run.status, 0) << run.out;
    std::istringstream out(run.out);
    int port = 0;
    pid_t server = 0;
    ASSERT_TRUE(out >> port >> server) << run.out;
    EXPECT_TRUE(port >= kLowest && port < kLow && held.count(port) == 0) << port;
    // The two ports left, then only ports above the range.
    for (int i = 0; i < 3; ++i) {
        int pick = FreePort();
        EXPECT_NE(pick, port);
        EXPECT_EQ(held.count(pick), 0u) << pick;
        EXPECT_EQ(pick >= kLow, i == 2) << pick;
        held.insert(pick);
    }
    kill(server, SIGKILL);
    (void)waitpid(server, nullptr, 0);
}

}  // namespace
}  // namespace ryx::test
