// Runs ryxd or the harness as a real process on an install tree: standard
// output collected by a reader thread, signals sent by pid, every wait
// bounded (ChildProcess waits for lines; the daemon's output has none to
// wait for), SIGKILL by pid at the bound.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/run_process.h"

extern char **environ;

namespace ryx::test {

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls until check holds or limitMs passed; the last answer.
inline bool WaitUntil(const std::function<bool()> &check, int limitMs = 30000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!check()) {
        if (std::chrono::steady_clock::now() > end) {
            return check();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class DaemonProcess {
public:
    DaemonProcess() = default;
    DaemonProcess(const DaemonProcess &) = delete;
    DaemonProcess &operator=(const DaemonProcess &) = delete;
    ~DaemonProcess()
    {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
        if (mReader.joinable()) {
            mReader.join();
        }
    }

    // The test's own environment without RYX_*, RYXD_HARNESS_* and the
    // variables env sets, plus env.
    static std::vector<std::string> Environment(const std::vector<std::string> &env)
    {
        auto setByEnv = [&env](const std::string &item) {
            std::string name = item.substr(0, item.find('=') + 1);
            for (const auto &own : env) {
                if (own.rfind(name, 0) == 0) {
                    return true;
                }
            }
            return false;
        };
        std::vector<std::string> all;
        for (char **e = environ; *e != nullptr; ++e) {
            std::string item = *e;
            if (item.rfind("RYX_", 0) != 0 && item.rfind("RYXD_HARNESS_", 0) != 0 && !setByEnv(item)) {
                all.push_back(item);
            }
        }
        all.insert(all.end(), env.begin(), env.end());
        return all;
    }

    bool Start(const std::vector<std::string> &argv, const std::vector<std::string> &env)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        std::vector<std::string> all = Environment(env);
        mPid = SpawnProcess(argv, &all, -1, fds[1]);
        close(fds[1]);
        if (mPid <= 0) {
            close(fds[0]);
            mPid = -1;
            return false;
        }
        mReader = std::thread([this, fd = fds[0]] {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof(buf))) > 0) {
                std::lock_guard<std::mutex> guard(mLock);
                mOut.append(buf, static_cast<size_t>(n));
            }
            close(fd);
        });
        return true;
    }

    pid_t Pid() const { return mPid; }

    void Signal(int sig)
    {
        if (mPid > 0) {
            kill(mPid, sig);
        }
    }

    // The exit status, or -1 when the process had to be killed at the bound
    // or ended by a signal.
    int Wait(int limitMs = 60000)
    {
        int status = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        pid_t done = 0;
        while ((done = waitpid(mPid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (done == 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, &status, 0);
            status = -1;
        }
        mPid = -1;
        if (mReader.joinable()) {
            mReader.join();
        }
        return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string Out()
    {
        std::lock_guard<std::mutex> guard(mLock);
        return mOut;
    }

private:
    pid_t mPid = -1;
    std::thread mReader;
    std::mutex mLock;
    std::string mOut;
};

}  // namespace ryx::test
