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

// Makes the server expire the session of `zh`: a second client joins the same
// session id and password and closes it. Uses the client library the
// process has already loaded. The original client may win the session back
// before the second one's close goes out (the close is then never sent), so
// this joins again until `zh` itself has seen the expiry. True when it has.
inline bool ExpireZkSession(zhandle_t *zh, const std::string &hosts)
{
    using ClientIdFn = const clientid_t *(*)(zhandle_t *);
    using InitFn = zhandle_t *(*)(const char *, watcher_fn, int, const clientid_t *, void *, int);
    using StateFn = int (*)(zhandle_t *);
    using CloseFn = int (*)(zhandle_t *);
    auto clientId = reinterpret_cast<ClientIdFn>(dlsym(RTLD_DEFAULT, "zoo_client_id"));
    auto init = reinterpret_cast<InitFn>(dlsym(RTLD_DEFAULT, "zookeeper_init"));
    auto state = reinterpret_cast<StateFn>(dlsym(RTLD_DEFAULT, "zoo_state"));
    auto closeFn = reinterpret_cast<CloseFn>(dlsym(RTLD_DEFAULT, "zookeeper_close"));
    if (clientId == nullptr || init == nullptr || state == nullptr || closeFn == nullptr || zh == nullptr) {
        return false;
    }
    constexpr int kMaxJoins = 10;
    constexpr auto kNoticeLimit = std::chrono::seconds(5);
    clientid_t id = *clientId(zh);
    for (int join = 0; join < kMaxJoins; ++join) {
        zhandle_t *twin = init(hosts.c_str(), IgnoreZkEvent, 10000, &id, nullptr, 0);
        if (twin == nullptr) {
            return false;
        }
        bool joined = WaitFor([&] { return state(twin) == ZOO_CONNECTED_STATE || state(zh) < 0; });
        closeFn(twin);
        if (!joined) {
            return false;
        }
        if (WaitFor([&] { return state(zh) < 0; }, kNoticeLimit)) {
            return true;
        }
    }
    return false;
}

}  // namespace ryx::test
