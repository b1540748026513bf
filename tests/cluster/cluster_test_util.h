// Shared pieces of the cluster adapter tests: a second ZooKeeper session of
// the test's own (to write fixtures and look at what the adapter did), the
// per-case chroot, the memory fabric's record layouts, and the process
// set-up that opens the adapter's session.
#pragma once

#include "zookeeper/zkglue.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char **environ;

#include "cluster/cluster_zk_adapter.h"
#include "support/scoped_env.h"
#include "common/util/configuration.h"
#include "support/test_ryx_home.h"
#include "support/zk_test_env.h"
#include "support/zk_raw_client.h"
#include "support/mf_zk_records.h"
#include "support/fresh_process.h"

namespace ryx::test {

// A chroot of the case's own on the fixture server, created first, so the
// fixed /meta and /mf trees of different cases never meet.
inline std::string CaseHosts(const std::string &libDir = kZkLibDir)
{
    const auto *info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info != nullptr ? std::string(info->test_suite_name()) + "_" + info->name() : "case";
    for (auto &c : name) {
        if (c == '/') {
            c = '_';
        }
    }
    std::string root = "/ryx_cluster_" + std::to_string(getpid()) + "_" + name;
    ZkRawClient plain(ZkHosts(), libDir);
    plain.Create(root);
    return ZkHosts() + root;
}

// An install tree for the case, exported into this process and its
// configuration loaded; the adapter is made but no session opened.
struct CaseProcess {
    std::string hosts;
    std::unique_ptr<TestRyxHome> home;
    ryx::common::Ref<ryx::cluster::ClusterZKAdapter> adapter;

    explicit CaseProcess(ryx::cluster::NodeRole role = ryx::cluster::DAEMON, TestRyxHomeOptions options = {})
    {
        if (options.libDir.empty()) {
            options.libDir = kZkLibDir;
        }
        hosts = CaseHosts(options.libDir);
        options.zkHosts = hosts;
        home = std::make_unique<TestRyxHome>(options);
        home->Export();
        ryx::common::Configuration::GetInstance(home->ConfPath());
        adapter = ryx::cluster::ClusterZKAdapter::GetInstance(role);
    }
    // Opens the session and the /meta directories.
    bool Open()
    {
        return adapter != nullptr && adapter->ClusterZKAdapterInit(10000) == 0 && adapter->ClusterZKMakeDir() == 0;
    }
};

// A cluster peer process (cluster_peer): commands on its standard input,
// answers and log lines on its standard output. Killed by its pid when the
// object goes.
class ClusterPeer {
public:
    ClusterPeer() = default;
    ClusterPeer(const ClusterPeer &) = delete;
    ClusterPeer &operator=(const ClusterPeer &) = delete;
    ~ClusterPeer() { Stop(); }

    // Starts the peer for address and waits for its READY line.
    bool Start(const std::string &address, int limitMs = 30000) { return Start(RYX_CLUSTER_PEER, address, limitMs); }
    // The same for another program that speaks the same way; env, when
    // given, replaces the environment.
    bool Start(const std::string &program, const std::string &address, int limitMs,
               const std::vector<std::string> &env = {})
    {
        if (mReader.joinable()) {
            StopReader();
        }
        // Close-on-exec: a later peer must not hold this one's input open.
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0) {
            return false;
        }
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char *> argv{const_cast<char *>(program.c_str()), const_cast<char *>(address.c_str()), nullptr};
        std::vector<char *> envp;
        for (const auto &item : env) {
            envp.push_back(const_cast<char *>(item.c_str()));
        }
        envp.push_back(nullptr);
        int rc =
            posix_spawn(&mPid, program.c_str(), &actions, nullptr, argv.data(), env.empty() ? environ : envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        if (rc != 0) {
            close(in[1]);
            close(out[0]);
            mPid = -1;
            return false;
        }
        mIn = in[1];
        mOut = out[0];
        {
            std::lock_guard<std::mutex> guard(mLinesMutex);
            mLines.clear();
            mOutEnded = false;
        }
        mStopReading = false;
        mReader = std::thread([this] { ReadOutput(); });
        return !WaitLine("READY", limitMs).empty();
    }

    // Sends one command and returns its answer line (starting with word), or
    // "" when none came in time.
    std::string Ask(const std::string &command, const std::string &word, int limitMs = 30000)
    {
        std::string line = command + "\n";
        if (mIn < 0 || write(mIn, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return "";
        }
        return WaitLine(word, limitMs);
    }
    void Send(const std::string &command)
    {
        std::string line = command + "\n";
        if (mIn >= 0) {
            (void)!write(mIn, line.data(), line.size());
        }
    }

    // The first line not read before that starts with prefix ("" on time-out
    // or end of output). Lines passed over stay in Seen().
    std::string WaitLine(const std::string &prefix, int limitMs)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        std::unique_lock<std::mutex> lock(mLinesMutex);
        while (true) {
            while (!mLines.empty()) {
                std::string line = std::move(mLines.front());
                mLines.pop_front();
                mSeen.push_back(line);
                if (line.rfind(prefix, 0) == 0) {
                    return line;
                }
            }
            if (mOutEnded || mLinesCv.wait_until(lock, end) == std::cv_status::timeout) {
                if (mLines.empty()) {
                    return "";
                }
            }
        }
    }
    // True when some line read so far (or read within limitMs) holds text.
    bool SawText(const std::string &text, int limitMs = 0)
    {
        auto has = [&] {
            return std::any_of(mSeen.begin(), mSeen.end(),
                               [&](const std::string &l) { return l.find(text) != std::string::npos; });
        };
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (!has()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            WaitLine("\x01", static_cast<int>(std::min<int64_t>(left.count(), 200)));
        }
        return true;
    }

    // Ends the peer's input and waits for it to exit on its own (its
    // destructors and leak check run); killed after limitMs. The exit status,
    // or -1 when it had to be killed or did not exit normally.
    int Finish(int limitMs = 20000)
    {
        if (mIn >= 0) {
            close(mIn);
            mIn = -1;
        }
        int code = -1;
        if (mPid > 0) {
            int status = 0;
            bool exited =
                WaitFor([&] { return waitpid(mPid, &status, WNOHANG) == mPid; }, std::chrono::milliseconds(limitMs));
            if (!exited) {
                kill(mPid, SIGKILL);
                waitpid(mPid, &status, 0);
            } else if (WIFEXITED(status)) {
                code = WEXITSTATUS(status);
            }
            mPid = -1;
        }
        StopReader();
        return code;
    }
    void Stop() { Finish(); }
    // The lines read so far (the caller's thread only).
    const std::vector<std::string> &Seen() const { return mSeen; }
    pid_t Pid() const { return mPid; }
    // The lines read so far, in order (the caller's thread only).
    const std::vector<std::string> &Seen() const { return mSeen; }
    void Signal(int sig)
    {
        if (mPid > 0) {
            kill(mPid, sig);
        }
    }
    // After a signal: waits up to limitMs for the exit; its status, or -1
    // when it had to be killed or ended by a signal.
    int WaitExit(int limitMs = 30000)
    {
        int status = 0;
        int code = -1;
        if (mPid > 0) {
            bool exited =
                WaitFor([&] { return waitpid(mPid, &status, WNOHANG) == mPid; }, std::chrono::milliseconds(limitMs));
            if (!exited) {
                kill(mPid, SIGKILL);
                waitpid(mPid, &status, 0);
            } else if (WIFEXITED(status)) {
                code = WEXITSTATUS(status);
            }
            mPid = -1;
        }
        return code;
    }

private:
    // Takes the peer's output in as it comes: a peer whose output pipe fills
    // blocks in its logger, and every thread of it that logs stops with it.
    void ReadOutput()
    {
        std::string partial;
        char buf[4096];
        while (!mStopReading.load()) {
            pollfd p{mOut, POLLIN, 0};
            int ready = poll(&p, 1, 100);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready == 0) {
                continue;
            }
            ssize_t n = ready > 0 ? read(mOut, buf, sizeof(buf)) : -1;
            if (n < 0 && errno == EINTR) {
                continue;
            }
            std::lock_guard<std::mutex> guard(mLinesMutex);
            if (n <= 0) {
                mOutEnded = true;
                mLinesCv.notify_all();
                return;
            }
            partial.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = partial.find('\n')) != std::string::npos) {
                mLines.push_back(partial.substr(0, nl));
                partial.erase(0, nl + 1);
            }
            mLinesCv.notify_all();
        }
    }
    void StopReader()
    {
        mStopReading = true;
        if (mReader.joinable()) {
            mReader.join();
        }
        if (mOut >= 0) {
            close(mOut);
            mOut = -1;
        }
        std::lock_guard<std::mutex> guard(mLinesMutex);
        mOutEnded = true;
    }

    pid_t mPid = -1;
    int mIn = -1;
    int mOut = -1;
    std::vector<std::string> mSeen;  // the caller's thread only
    std::thread mReader;
    std::atomic<bool> mStopReading{false};
    std::mutex mLinesMutex;
    std::condition_variable mLinesCv;
    std::deque<std::string> mLines;  // read, not yet passed to WaitLine
    bool mOutEnded = false;
};

// Field of an answer line, counted from 0 ("ELECT 0 1 addr": field 2 is 1).
inline std::string Field(const std::string &line, size_t index)
{
    std::istringstream words(line);
    std::string word;
    for (size_t i = 0; i <= index; ++i) {
        if (!(words >> word)) {
            return "";
        }
    }
    return word;
}

// The status the process's record holds for address (0 when none).
inline int32_t StatusOf(const std::string &address)
{
    auto meta = common::MetaNodeInfo::GetInstance();
    std::shared_lock<std::shared_mutex> guard(meta->mStatusLock);
    auto it = meta->mNodeStatusMap.find(address);
    return it != meta->mNodeStatusMap.end() ? static_cast<int32_t>(it->second) : 0;
}

inline std::string LeaderOf()
{
    auto meta = common::MetaNodeInfo::GetInstance();
    std::shared_lock<std::shared_mutex> guard(meta->mLeaderLock);
    return meta->mLeaderIp;
}

// Waits until every watch function for changes made before this call has
// run in this process. The client hands watch events and asynchronous
// completions of a session to one thread in the order the server sent them,
// so the completion of a request sent now comes after them.
inline bool DrainWatchEvents(const std::string &path = "/")
{
    // Left behind on a time-out: the completion may still come.
    auto *done = new std::atomic<bool>(false);
    auto completion = [](int, const Stat *, const void *data) {
        static_cast<std::atomic<bool> *>(const_cast<void *>(data))->store(true);
    };
    ZooAexistsFn aexists = g_dlZooAexists;
    if (aexists == nullptr || aexists(RyxGetZkHandle(), path.c_str(), 0, completion, done) != 0) {
        delete done;
        return false;
    }
    if (!WaitFor([&] { return done->load(); })) {
        return false;
    }
    delete done;
    return true;
}

}  // namespace ryx::test
