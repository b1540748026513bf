/*
 * Drives copies of this same program over a line protocol: SpawnChild starts each with its
 * standard input and output piped to the parent, WriteLine sends a line and AwaitChildren reads
 * the next line of every child in turn, accepting it only when it begins with the expected word.
 * Each Child keeps the bytes read past its last newline, which later ReadLine calls consume first.
 * EndChildren comes last: it closes every input, reaps each child and closes its output.
 */
#include "tools/cluster/job_demo/broadcast_children.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char **environ;

namespace ryx::tools {

// Bytes after the returned newline stay in pending: from "STARTED\nVER" it returns "STARTED" and
// keeps "VER" for the next call.
bool ReadLine(int fd, std::string &pending, std::chrono::steady_clock::time_point deadline, std::string &line)
{
    for (;;) {
        size_t newline = pending.find('\n');
        if (newline != std::string::npos) {
            line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            return true;
        }
        // The remaining time is recomputed each round, so interrupted polls and partial reads
        // never stretch the wait past deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd pfd{fd, POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        char buffer[256];
        ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // A read of 0 is end of file: the child closed its output or exited, so no further line
        // will come.
        if (got <= 0) {
            return false;
        }
        pending.append(buffer, static_cast<size_t>(got));
    }
}

bool WriteLine(int fd, const std::string &line)
{
    std::string text = line + "\n";
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool RollupKb(pid_t pid, const std::string &field, uint64_t &kb)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    const std::string tag = field + ":";
    for (std::string line; std::getline(in, line);) {
        // The tag includes the colon, so asking for Pss does not match the Pss_Anon line.
        if (line.rfind(tag, 0) == 0) {
            kb = std::strtoull(line.c_str() + tag.size(), nullptr, 10);
            return true;
        }
    }
    return false;
}

bool SumRollupKb(const std::vector<pid_t> &pids, const std::string &field, uint64_t &kb)
{
    kb = 0;
    for (pid_t pid : pids) {
        uint64_t one = 0;
        if (!RollupKb(pid, field, one)) {
            return false;
        }
        kb += one;
    }
    return true;
}

bool SpawnChild(const std::vector<std::string> &args, Child &child)
{
    int toChild[2];
    int fromChild[2];
    // O_CLOEXEC keeps the pipe ends out of the child except the two that adddup2 places on its
    // standard input and output.
    if (pipe2(toChild, O_CLOEXEC) != 0) {
        return false;
    }
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    std::vector<char *> argv;
    for (const auto &arg : args) {
        argv.push_back(const_cast<char *>(arg.c_str()));
    }
    argv.push_back(nullptr);
    int rc = posix_spawn(&child.pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends so that its read end sees end of file once the child
    // exits, and the child sees it once the parent closes in.
    close(toChild[0]);
    close(fromChild[1]);
    child.in = toChild[1];
    child.out = fromChild[0];
    // On failure the parent's pipe ends are still stored in child for EndChildren to close; pid -1
    // keeps it from waiting on them.
    if (rc != 0) {
        child.pid = -1;
    }
    return rc == 0;
}

bool AwaitChildren(std::vector<Child> &children, const std::string &word, std::chrono::seconds limit,
                   std::vector<std::string> &lines, uint32_t &failWord, std::string &why)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    lines.clear();
    for (size_t i = 0; i < children.size(); ++i) {
        std::string line;
        if (!ReadLine(children[i].out, children[i].pending, deadline, line)) {
            failWord = 1;
            why = "process " + std::to_string(i) + " ended or stayed silent before saying " + word;
            return false;
        }
        // A line passes when it is the word alone or the word then a space, so "VERIFIED 0.41"
        // passes for VERIFIED and "VERIFIEDX" does not.
        if (line.rfind(word + " ", 0) != 0 && line != word) {
            std::istringstream fields(line);
            std::string failed;
            failWord = 1;
            fields >> failed >> failWord;
            // The rest of the line keeps its leading space, giving for example "process 2: could
            // not map block 3".
            std::getline(fields, why);
            why = "process " + std::to_string(i) + ":" + why;
            return false;
        }
        lines.push_back(line);
    }
    return true;
}

bool EndChildren(std::vector<Child> &children)
{
    bool clean = true;
    for (auto &child : children) {
        // Every input is closed before any wait, so the children end together rather than one
        // after another.
        if (child.in >= 0) {
            close(child.in);
            child.in = -1;
        }
    }
    for (auto &child : children) {
        if (child.pid > 0) {
            int status = 0;
            while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
            }
            // A child killed by a signal counts as unclean, as does any nonzero exit status.
            clean = clean && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            child.pid = -1;
        }
        if (child.out >= 0) {
            close(child.out);
            child.out = -1;
        }
    }
    return clean;
}

}  // namespace ryx::tools
