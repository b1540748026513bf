// Helpers of the TCP request service tests: free ports, a raw socket peer,
// the peer program and a watchdog that fails a test which hangs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/tcp/tcp_client.h"
#include "support/free_port.h"
#include "support/run_process.h"

namespace ryx::test {

inline std::shared_ptr<rpc::TcpClientRequest> MakeRequest(const std::string &name, const std::string &body = "")
{
    auto request = std::make_shared<rpc::TcpClientRequest>();
    request->Name(name);
    request->Body(body);
    return request;
}

inline sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A listening socket on a free port that never accepts (the port is taken).
class HeldPort {
public:
    HeldPort()
    {
        mFd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(mFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        for (;;) {
            mPort = FreePort();
            sockaddr_in address = Loopback(mPort);
            if (bind(mFd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0) {
                break;
            }
        }
        listen(mFd, 16);
    }
    ~HeldPort() { close(mFd); }
    uint16_t Port() const { return mPort; }
    // Accepts one connection (the caller closes it); -1 after the wait.
    int Accept(int waitMs = 3000)
    {
        pollfd p{mFd, POLLIN, 0};
        if (poll(&p, 1, waitMs) != 1) {
            return -1;
        }
        return accept(mFd, nullptr, nullptr);
    }

private:
    int mFd = -1;
    uint16_t mPort = 0;
};

// The client side of a raw TCP connection.
class RawPeer {
public:
    explicit RawPeer(int fd = -1) : mFd(fd) {}
    ~RawPeer()
    {
        if (mFd >= 0) {
            close(mFd);
        }
    }
    bool Connect(uint16_t port)
    {
        mFd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = Loopback(port);
        return connect(mFd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    }
    bool Send(const std::string &bytes)
    {
        return send(mFd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Reads until `count` bytes arrived, end of file or the wait ran out.
    std::string Receive(size_t count, int waitMs = 3000)
    {
        std::string got;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (got.size() < count) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            pollfd p{mFd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) != 1) {
                break;
            }
            char buffer[65536];
            ssize_t n = recv(mFd, buffer, std::min(sizeof(buffer), count - got.size()), 0);
            if (n <= 0) {
                mEof = true;  // end of file, or a reset when our bytes were left unread
                break;
            }
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }
    // Whatever arrives within the wait (no more expected).
    std::string ReceiveFor(int waitMs) { return Receive(1 << 20, waitMs); }
    // True when the peer closed within the wait.
    bool SeesEof(int waitMs)
    {
        ReceiveFor(waitMs);
        return mEof;
    }
    int Fd() const { return mFd; }

private:
    int mFd;
    bool mEof = false;
};

#ifdef RYX_TCP_PEER
// The tcp_peer program with the given options, killed by its pid when the
// test ends; port 0 when it did not start.
class TcpPeer {
public:
    explicit TcpPeer(const std::string &logPath, const std::vector<std::string> &options = {})
    {
        std::vector<std::string> argv{RYX_TCP_PEER, logPath};
        argv.insert(argv.end(), options.begin(), options.end());
        std::string ready;
        unsigned port = 0;
        if (mProcess.Launch(argv) && mProcess.WaitLine("READY", 20000, &ready) &&
            sscanf(ready.c_str(), "READY %u", &port) == 1) {
            mPort = static_cast<uint16_t>(port);
        }
    }
    uint16_t Port() const { return mPort; }
    pid_t Pid() const { return mProcess.Pid(); }

private:
    ChildProcess mProcess;
    uint16_t mPort = 0;
};
#endif

// Ends the process when a test body hangs longer than the given time.
class Watchdog {
public:
    explicit Watchdog(int seconds, const char *what = "test")
        : mThread([this, seconds, what]() {
              std::unique_lock<std::mutex> lock(mMutex);
              if (!mDone.wait_for(lock, std::chrono::seconds(seconds), [this]() { return mFinished; })) {
                  std::fprintf(stderr, "watchdog: %s hung\n", what);
                  std::_Exit(3);
              }
          })
    {}
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mFinished = true;
        }
        mDone.notify_all();
        mThread.join();
    }

private:
    std::mutex mMutex;
    std::condition_variable mDone;
    bool mFinished = false;
    std::thread mThread;
};

}  // namespace ryx::test
