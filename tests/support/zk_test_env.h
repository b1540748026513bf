// What ZooKeeper tests share: the standalone server started by
// scripts/services/zookeeper.sh (address in RYX_TEST_ZK_HOSTS), a loopback
// port nothing listens on, and session expiry forced from outside.
#pragma once

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "zookeeper/zkglue.h"

namespace ryx::test {

constexpr const char *kZkHostsVar = "RYX_TEST_ZK_HOSTS";

inline std::string ZkHosts()
{
    const char *hosts = std::getenv(kZkHostsVar);
    return hosts != nullptr ? hosts : "";
}

#define RYX_REQUIRE_ZK_SERVER()                                                                  \
    do {                                                                                         \
        if (::ryx::test::ZkHosts().empty()) {                                                    \
            GTEST_SKIP() << "RYX_TEST_ZK_HOSTS is not set: start scripts/services/zookeeper.sh " \
                            "(scripts/test.sh does) to run the ZooKeeper server tests";          \
        }                                                                                        \
    } while (0)

// "127.0.0.1:PORT" of a loopback port that was free a moment ago and that
// nothing listens on: connections to it are refused.
inline std::string ClosedLoopbackHosts()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    if (fd >= 0) {
        close(fd);
    }
    return "127.0.0.1:" + std::to_string(port);
}

// Polls `done` every 10 ms for at most `limit`.
template <typename Pred>
bool WaitFor(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Parameters of a plain session: security off, every text null.
struct PlainParams {
    AuthParamsStuc auth{};
    RyxZkConfParams conf{};
    explicit PlainParams(int connectTimeout = 5) { conf.connectTimeout = connectTimeout; }
};

inline void IgnoreZkEvent(zhandle_t *, int, int, const char *, void *) {}

// A loopback address and port nothing serves, on an address other than the
// ones in `servers`: the client keeps its connection when a new server list
// still names its server's address, whatever the port.
inline std::string UnservedHostsBeside(const std::string &servers)
{
    const std::string port = ClosedLoopbackHosts().substr(sizeof("127.0.0.1") - 1);
    for (const char *address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        if (servers.find(std::string(address) + ":") == std::string::npos) {
            return address + port;
        }
    }
    return "127.0.0.5" + port;
}

// Makes the server expire the session of `zh`. A second client joining the
// session and closing it races `zh`'s own reconnect, which may win the session
// back first (more often on a loaded machine), so `zh` is first pointed at an
// address nobody serves. Then joins close the session until one is told it
// expired, and `zh`, pointed back at the server's hosts, learns it too.
// Uses the client library the process has already loaded. True when `zh`
// has seen the expiry.
inline bool ExpireZkSession(zhandle_t *zh, const std::string &hosts)
{
    using ClientIdFn = const clientid_t *(*)(zhandle_t *);
    using InitFn = zhandle_t *(*)(const char *, watcher_fn, int, const clientid_t *, void *, int);
    using StateFn = int (*)(zhandle_t *);
    using CloseFn = int (*)(zhandle_t *);
    using SetServersFn = int (*)(zhandle_t *, const char *);
    auto clientId = reinterpret_cast<ClientIdFn>(dlsym(RTLD_DEFAULT, "zoo_client_id"));
    auto init = reinterpret_cast<InitFn>(dlsym(RTLD_DEFAULT, "zookeeper_init"));
    auto state = reinterpret_cast<StateFn>(dlsym(RTLD_DEFAULT, "zoo_state"));
    auto closeFn = reinterpret_cast<CloseFn>(dlsym(RTLD_DEFAULT, "zookeeper_close"));
    auto setServers = reinterpret_cast<SetServersFn>(dlsym(RTLD_DEFAULT, "zoo_set_servers"));
    if (clientId == nullptr || init == nullptr || state == nullptr || closeFn == nullptr || setServers == nullptr ||
        zh == nullptr) {
        return false;
    }
    if (state(zh) < 0) {
        return true;
    }
    // Generous bounds: each step ends as soon as it is done.
    constexpr auto kStepLimit = std::chrono::seconds(60);
    constexpr int kMaxJoins = 5;
    clientid_t id = *clientId(zh);
    // The hosts without a chroot: the servers alone.
    const std::string servers = hosts.substr(0, hosts.find('/'));
    if (setServers(zh, UnservedHostsBeside(servers).c_str()) != 0) {
        return false;
    }
    const bool away = WaitFor([&] { return state(zh) != ZOO_CONNECTED_STATE; }, kStepLimit);
    bool gone = false;
    for (int join = 0; away && join < kMaxJoins && !gone; ++join) {
        zhandle_t *twin = init(servers.c_str(), IgnoreZkEvent, 10000, &id, nullptr, 0);
        if (twin == nullptr) {
            break;
        }
        bool answered = WaitFor([&] { return state(twin) == ZOO_CONNECTED_STATE || state(twin) < 0; }, kStepLimit);
        gone = answered && state(twin) < 0;
        closeFn(twin);  // a connected twin closes the session
        if (!answered) {
            break;
        }
    }
    // Back at its servers `zh` learns of the expiry (or, when no join
    // answered, takes its session up again).
    return setServers(zh, servers.c_str()) == 0 && gone && WaitFor([&] { return state(zh) < 0; }, kStepLimit);
}

}  // namespace ryx::test
