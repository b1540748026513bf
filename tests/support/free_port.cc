#include "support/free_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <vector>

namespace ryx::test {
namespace {

constexpr int kLowest = 10000;
constexpr size_t kHeldPicks = 64;
// Ports the kernel chooses when none below its ephemeral range is left.
constexpr int kKernelPickTries = 1000;
// Lock results: another pick holds the port; no lock directory to hold it in.
constexpr int kTaken = -1;
constexpr int kUnlocked = -2;

bool Reserved(int port)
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

// The lock directory when it is this user's own and nobody else can write
// to it, else "" (picks are then held within this process only).
std::string UsableLockDir()
{
    std::string dir = PortLockDir();
    (void)mkdir(dir.c_str(), 0700);
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
        return "";
    }
    return dir;
}

struct Pick {
    std::vector<int> ports;
    std::vector<int> locks;
};

class Picker {
public:
    uint16_t Take(int count)
    {
        std::lock_guard<std::mutex> guard(mMutex);
        // Below the ephemeral range: a port the kernel chose for a bind to 0
        // is handed out again to outgoing connections (UCX over TCP opens
        // many), which would take it before the server that asked for it binds.
        int span = mLow - kLowest - count + 1;
        if (span > 0) {
            int start = std::uniform_int_distribution<int>(0, span - 1)(mRandom);
            for (int i = 0; i < span; ++i) {
                int base = kLowest + (start + i) % span;
                if (Hold(base, count)) {
                    return static_cast<uint16_t>(base);
                }
            }
        }
        for (int i = 0; i < kKernelPickTries; ++i) {
            int base = TryBind(0);
            if (base != 0 && Hold(base, count)) {
                return static_cast<uint16_t>(base);
            }
        }
        std::fprintf(stderr, "FreePorts(%d): no free loopback ports left\n", count);
        std::abort();
    }

private:
    bool HeldHere(int port) const
    {
        for (const auto &pick : mHeld) {
            for (int held : pick.ports) {
                if (held == port) {
                    return true;
                }
            }
        }
        return false;
    }

    // The descriptor holding port's lock, kTaken or kUnlocked.
    int Lock(int port) const
    {
        if (mDir.empty()) {
            return kUnlocked;
        }
        std::string path = mDir + "/" + std::to_string(port);
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            fd = kTaken;
        }
        return fd < 0 ? kTaken : fd;
    }

    static void Release(Pick &pick)
    {
        for (int fd : pick.locks) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    // Takes base .. base + count - 1 when each is free and held by no pick.
    bool Hold(int base, int count)
    {
        Pick pick;
        for (int port = base; port < base + count; ++port) {
            int fd = port < 65535 && !Reserved(port) && !HeldHere(port) ? Lock(port) : kTaken;
            if (fd == kTaken || TryBind(static_cast<uint16_t>(port)) != port) {
                if (fd >= 0) {
                    close(fd);
                }
                Release(pick);
                return false;
            }
            pick.ports.push_back(port);
            pick.locks.push_back(fd);
        }
        mHeld.push_back(std::move(pick));
        if (mHeld.size() > kHeldPicks) {
            Release(mHeld.front());
            mHeld.pop_front();
        }
        return true;
    }

    std::mutex mMutex;
    const int mLow = EphemeralLow();
    const std::string mDir = UsableLockDir();
    std::minstd_rand mRandom{static_cast<unsigned>(getpid()) ^
                             static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())};
    std::deque<Pick> mHeld;
};

Picker &ThePicker()
{
    static auto *picker = new Picker();
    return *picker;
}

}  // namespace

std::string PortLockDir()
{
    const char *dir = getenv("RYX_TEST_PORT_LOCKS");
    if (dir != nullptr && *dir != '\0') {
        return dir;
    }
    return "/tmp/ryx-test-ports-" + std::to_string(geteuid());
}

uint16_t FreePort()
{
    return FreePorts(1);
}

uint16_t FreePorts(int count)
{
    return ThePicker().Take(count < 1 ? 1 : count);
}

}  // namespace ryx::test
