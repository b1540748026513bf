#include "support/run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char **environ;

namespace ryx::test {
namespace {

std::vector<char *> Pointers(const std::vector<std::string> &texts)
{
    std::vector<char *> raw;
    for (const auto &t : texts) {
        raw.push_back(const_cast<char *>(t.c_str()));
    }
    raw.push_back(nullptr);
    return raw;
}

// Both ends close on exec, so no child keeps another child's pipe open;
// the spawn's dup2 clears the flag on the descriptor the child uses.
bool Pipe(int fds[2])
{
    return pipe2(fds, O_CLOEXEC) == 0;
}

}  // namespace

pid_t SpawnProcess(const std::vector<std::string> &argv, const std::vector<std::string> *env, int stdinFd, int stdoutFd)
{
    if (argv.empty()) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
    }
    if (stdoutFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    }
    std::vector<char *> args = Pointers(argv);
    std::vector<char *> envp;
    if (env != nullptr) {
        envp = Pointers(*env);
    }
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env != nullptr ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int WaitExit(pid_t pid)
{
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadAll(int fd)
{
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

ProcessResult RunProcess(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    ProcessResult result;
    int out[2];
    if (!Pipe(out)) {
        return result;
    }
    pid_t pid = SpawnProcess(argv, &env, -1, out[1]);
    close(out[1]);
    if (pid > 0) {
        result.out = ReadAll(out[0]);
        result.status = WaitExit(pid);
    }
    close(out[0]);
    return result;
}

std::string RunWithInput(const std::vector<std::string> &argv, const std::string &input)
{
    int in[2];
    int out[2];
    if (!Pipe(in)) {
        return "pipe failed";
    }
    if (!Pipe(out)) {
        close(in[0]);
        close(in[1]);
        return "pipe failed";
    }
    pid_t pid = SpawnProcess(argv, nullptr, in[0], out[1]);
    close(in[0]);
    close(out[1]);
    std::string result;
    if (pid > 0 && write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        result = "short write";
    }
    close(in[1]);
    if (pid > 0) {
        result += ReadAll(out[0]);
        WaitExit(pid);
    }
    close(out[0]);
    return result;
}

bool ChildProcess::Launch(const std::vector<std::string> &argv, bool withInput)
{
    Kill(SIGKILL);
    int out[2];
    int in[2] = {-1, -1};
    if (!Pipe(out)) {
        return false;
    }
    if (withInput && !Pipe(in)) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    mPid = SpawnProcess(argv, nullptr, in[0], out[1]);
    close(out[1]);
    if (in[0] >= 0) {
        close(in[0]);
    }
    if (mPid <= 0) {
        close(out[0]);
        if (in[1] >= 0) {
            close(in[1]);
        }
        mPid = -1;
        return false;
    }
    mOut = out[0];
    mIn = in[1];
    return true;
}

bool ChildProcess::WriteLine(const std::string &text)
{
    if (mIn < 0) {
        return false;
    }
    std::string line = text + "\n";
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = write(mIn, line.data() + done, line.size() - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ChildProcess::WaitLine(const std::string &prefix, int limitMs, std::string *line)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (true) {
        size_t nl;
        while ((nl = mBuffer.find('\n')) != std::string::npos) {
            std::string next = mBuffer.substr(0, nl);
            mBuffer.erase(0, nl + 1);
            if (next.rfind(prefix, 0) == 0) {
                if (line != nullptr) {
                    *line = next;
                }
                return true;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || mOut < 0) {
            return false;
        }
        pollfd p{mOut, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buf[512];
        ssize_t n = read(mOut, buf, sizeof(buf));
        if (n <= 0) {
            return false;
        }
        mBuffer.append(buf, static_cast<size_t>(n));
    }
}

void ChildProcess::Kill(int sig)
{
    if (mPid > 0) {
        kill(mPid, sig);
        waitpid(mPid, nullptr, 0);
        mPid = -1;
    }
    if (mOut >= 0) {
        close(mOut);
        mOut = -1;
    }
    if (mIn >= 0) {
        close(mIn);
        mIn = -1;
    }
    mBuffer.clear();
}

int ChildProcess::WaitEnd(int limitMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    int status = 0;
    pid_t got = 0;
    while (mPid > 0 && (got = waitpid(mPid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (got != mPid) {
        Kill(SIGKILL);
        return -1;
    }
    mPid = -1;
    Kill(0);  // closes the output
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace ryx::test
