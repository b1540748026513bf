#include "support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>

namespace ryx::test {
namespace {

bool Reserved(uint16_t port)
{
    return (port >= 3891 && port <= 3893) || port == 3899 || (port >= 60000 && port <= 61000);
}

// Binds port on loopback (0 lets the kernel choose); the bound port, or 0.
uint16_t TryBind(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t len = sizeof(addr);
    bool bound = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
                 getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0;
    close(fd);
    return bound ? ntohs(addr.sin_port) : 0;
}

int EphemeralLow()
{
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return (in >> low) ? low : 0;
}

}  // namespace

// Ports below the kernel's ephemeral range: a port the kernel chose for a
// bind to 0 is handed out again to outgoing connections (UCX over TCP opens
// many), which would take it before the server that asked for it binds.
uint16_t FreePort()
{
    static const int low = EphemeralLow();
    thread_local std::minstd_rand random(
        static_cast<unsigned>(getpid()) ^
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    if (low > 10000 + 1000) {
        std::uniform_int_distribution<int> pick(10000, low - 1);
        for (int i = 0; i < 200; ++i) {
            auto port = static_cast<uint16_t>(pick(random));
            if (!Reserved(port) && TryBind(port) == port) {
                return port;
            }
        }
    }
    while (true) {
        uint16_t port = TryBind(0);
        if (port != 0 && !Reserved(port)) {
            return port;
        }
    }
}

}  // namespace ryx::test
