// A peer program run as a real process: spawned with posix_spawn, waited
// for until it prints "READY <pid>", killed by its pid.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

// Needed so posix_spawn can pass the test's own environment to the peer unchanged.
extern char **environ;

namespace ryx::test {

// A free loopback port outside the ranges other suites and services use.
inline uint16_t FreePort()
{
    // Binding port 0 lets the kernel pick a free loopback port and getsockname reads it back. The
    // socket is closed before the port is returned, so the port is only likely to be free when the
    // caller binds it.
    while (true) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
        close(fd);
        uint16_t port = ntohs(addr.sin_port);
        // A port inside one of these listed ranges is not returned; the loop binds again for
        // another one.
        bool reserved = (port >= 3891 && port <= 3893) || port == 3899 || (port >= 60000 && port <= 61000);
        if (port != 0 && !reserved) {
            return port;
        }
    }
}

inline std::string PeerPath() { return PEER_PROGRAM; }

// Owns one child process and the read end of its stdout pipe. It cannot be copied because the
// destructor kills and reaps the child, and two copies would each do that to the same pid.
class PeerProcess {
public:
    PeerProcess() = default;
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;
    ~PeerProcess() { Kill(SIGKILL); }

    // Starts the peer and waits for its READY line; false on failure or time-out.
    bool Start(const std::vector<std::string> &args, int limitMs = 20000)
    {
        // The child's stdout goes to the write end and the child closes the read end. The parent
        // closes its copy of the write end after spawning, so a read returns end-of-file once the
        // child exits and WaitLine fails instead of blocking.
        int fds[2];
        if (pipe(fds) != 0) {
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        // raw points into the strings held by argv, so argv must stay alive until posix_spawn has
        // returned.
        std::vector<std::string> argv{PeerPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char *> raw;
        for (auto &a : argv) {
            raw.push_back(a.data());
        }
        raw.push_back(nullptr);
        int rc = posix_spawn(&mPid, raw[0], &actions, nullptr, raw.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            mPid = -1;
            return false;
        }
        mOut = fds[0];
        // mOut stays open after READY so later WaitLine calls, such as the one for "DELAYED", can
        // read further lines.
        return WaitLine("READY", limitMs);
    }

    // Reads lines until one starts with prefix.
    bool WaitLine(const std::string &prefix, int limitMs)
    {
        // One deadline covers every read in the call, so a peer that keeps printing lines without
        // the wanted prefix still fails at limitMs.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (true) {
            size_t nl;
            // Lines already buffered are checked first. Lines that don't match are dropped, and
            // text after a matching line stays for the next call: with "A\nREADY 42\nB" and prefix
            // "READY", A is discarded, READY matches and "B" waits in mBuffer.
            while ((nl = mBuffer.find('\n')) != std::string::npos) {
                std::string line = mBuffer.substr(0, nl);
                mBuffer.erase(0, nl + 1);
                if (line.rfind(prefix, 0) == 0) {
                    return true;
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd p {mOut, POLLIN, 0};
            // A poll time-out or error ends the wait with false.
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char buf[512];
            ssize_t n = read(mOut, buf, sizeof(buf));
            // Zero means the child closed stdout or exited, so the line can no longer arrive.
            if (n <= 0) {
                return false;
            }
            mBuffer.append(buf, static_cast<size_t>(n));
        }
    }

    // waitpid reaps the child so it does not linger as a zombie. Because both fields are reset to
    // -1, a second call, such as the destructor's after an explicit Kill, does nothing.
    void Kill(int sig)
    {
        if (mPid > 0) {
            kill(mPid, sig);
            int status = 0;
            waitpid(mPid, &status, 0);
            mPid = -1;
        }
        if (mOut >= 0) {
            close(mOut);
            mOut = -1;
        }
    }

    pid_t Pid() const { return mPid; }

private:
    pid_t mPid = -1;
    int mOut = -1;
    std::string mBuffer;
};

}  // namespace ryx::test
