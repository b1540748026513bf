/*
 * Starts other programs with posix_spawnp and collects their standard output through O_CLOEXEC
 * pipes. RunProcess and RunWithInput run a program to its end, reading all output before reaping
 * it. ChildProcess instead keeps the program running: a reader thread splits its output into lines
 * and queues them in mLines under mLock, and WaitLine consumes that queue, waking on mCond. Kill
 * reaps the process, wakes the reader through the stop pipe and joins it, then clears the queue.
 * Launch calls Kill first, so a ChildProcess can be started again.
 */
#include "support/run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

extern char **environ;

namespace ryx::test {
namespace {

// The pointers point into the buffers of texts, so texts must outlive the result. The trailing
// nullptr ends the list, as exec's argv and envp need.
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
    // args[0] names the program, so an empty argv cannot be spawned.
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
    // posix_spawnp returns an error number rather than setting errno, and pid is only meaningful
    // when rc is 0.
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env != nullptr ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int WaitExit(pid_t pid)
{
    int status = 0;
    // -1 also covers a bad pid and a failed waitpid, not only a death by signal.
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
    // A read error, EINTR included, ends the loop like end of file, keeping what was read so far.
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
        // On pipe failure the result keeps status -1 and empty output.
        return result;
    }
    pid_t pid = SpawnProcess(argv, &env, -1, out[1]);
    // The parent's copy of the write end must close before ReadAll, or end of file never comes and
    // ReadAll blocks after the child exits.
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
    // The whole input is written before any output is read and is not retried. A short write puts
    // "short write" in front of the output.
    if (pid > 0 && write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        result = "short write";
    }
    close(in[1]);
    if (pid > 0) {
        result += ReadAll(out[0]);
        // The exit status is not reported; only the output is returned.
        WaitExit(pid);
    }
    close(out[0]);
    return result;
}

bool ChildProcess::Launch(const std::vector<std::string> &argv, bool withInput)
{
    // This ends any earlier child and joins its reader, because assigning to a joinable
    // std::thread would call std::terminate.
    Kill(SIGKILL);
    int out[2];
    int in[2] = {-1, -1};
    int stop[2] = {-1, -1};
    if (!Pipe(out)) {
        return false;
    }
    if ((withInput && !Pipe(in)) || !Pipe(stop)) {
        // Ends not created are still -1 and are skipped.
        for (int fd : {out[0], out[1], in[0], in[1], stop[0], stop[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        return false;
    }
    // Without withInput in[0] is -1, so the child inherits this process's standard input.
    mPid = SpawnProcess(argv, nullptr, in[0], out[1]);
    close(out[1]);
    if (in[0] >= 0) {
        close(in[0]);
    }
    if (mPid <= 0) {
        for (int fd : {out[0], in[1], stop[0], stop[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        mPid = -1;
        return false;
    }
    mIn = in[1];
    mStop = stop[1];
    mStopRead = stop[0];
    {
        std::lock_guard<std::mutex> guard(mLock);
        mLines.clear();
        mEnded = false;
    }
    // The reader thread owns out[0] and closes it when it ends.
    mReader = std::thread([this, fd = out[0], wake = stop[0]] { ReadOutput(fd, wake); });
    return true;
}

// Owns the output. Ends at its end or when woken through stop, which Kill
// does because a grandchild may hold the output open after the child; the
// wake-up pipe stays open until Kill has joined, so its write cannot fail.
void ChildProcess::ReadOutput(int out, int stop)
{
    std::string partial;
    char buf[4096];
    while (true) {
        pollfd p[2] = {{out, POLLIN, 0}, {stop, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // The wake-up is checked before the output, so StopReader ends the loop even with output
        // pending; that output is dropped.
        if (p[1].revents != 0) {
            break;
        }
        ssize_t n = read(out, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        partial.append(buf, static_cast<size_t>(n));
        // Complete lines are gathered first and queued under a single lock. A trailing piece
        // without '\n' waits in partial and is lost when the loop ends.
        std::deque<std::string> lines;
        size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
            lines.push_back(partial.substr(0, nl));
            partial.erase(0, nl + 1);
        }
        if (!lines.empty()) {
            std::lock_guard<std::mutex> guard(mLock);
            for (auto &l : lines) {
                mLines.push_back(std::move(l));
            }
            mCond.notify_all();
        }
    }
    close(out);
    std::lock_guard<std::mutex> guard(mLock);
    mEnded = true;
    mCond.notify_all();
}

void ChildProcess::StopReader()
{
    if (mStop >= 0) {
        char one = 1;
        (void)!write(mStop, &one, 1);
    }
    if (mReader.joinable()) {
        mReader.join();
    }
    // Both ends close only after the join, so the reader never polls a closed descriptor.
    for (int *fd : {&mStop, &mStopRead}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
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
    std::unique_lock<std::mutex> guard(mLock);
    while (true) {
        while (!mLines.empty()) {
            // Lines that do not match are consumed and lost. For example, with "log" and "READY
            // 42" queued, WaitLine("READY", ...) drops "log" and returns "READY 42".
            std::string next = std::move(mLines.front());
            mLines.pop_front();
            if (next.rfind(prefix, 0) == 0) {
                if (line != nullptr) {
                    *line = std::move(next);
                }
                return true;
            }
        }
        // After the end of output or the deadline, false comes only when nothing is queued. Lines
        // that arrived meanwhile are scanned first, and a wait past the deadline returns at once.
        if (mEnded || mCond.wait_until(guard, end) == std::cv_status::timeout) {
            if (mLines.empty()) {
                return false;
            }
        }
    }
}

void ChildProcess::Kill(int sig)
{
    if (mPid > 0) {
        kill(mPid, sig);
        // This reaps the process, so no zombie is left behind.
        waitpid(mPid, nullptr, 0);
        mPid = -1;
    }
    // The reader is stopped after reaping because a grandchild may still hold the output open.
    StopReader();
    if (mIn >= 0) {
        close(mIn);
        mIn = -1;
    }
    std::lock_guard<std::mutex> guard(mLock);
    mLines.clear();
    // With mEnded set and the queue empty, a later WaitLine returns false at once.
    mEnded = true;
}

int ChildProcess::WaitEnd(int limitMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    int status = 0;
    pid_t got = 0;
    // Polls every 10 ms. The loop stops when the process is reaped, when waitpid fails (-1) or at
    // the deadline.
    while (mPid > 0 && (got = waitpid(mPid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A time-out (0), a waitpid error or no process at all ends here, and Kill(SIGKILL) then kills
    // and reaps.
    if (got != mPid) {
        Kill(SIGKILL);
        return -1;
    }
    mPid = -1;
    // mPid is already -1, so no signal is sent; only the reader is stopped and the queue cleared.
    Kill(0);  // closes the output
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace ryx::test
