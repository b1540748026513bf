// Other programs run by the tests and benchmarks as real processes: spawned
// with posix_spawn, their standard output read through a pipe, waited for
// or killed by their pid.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ryx::test {

// Starts argv[0] (looked up in PATH when it has no '/'). env is its whole
// environment, nullptr for this process's. stdinFd and stdoutFd become its
// standard input and output, -1 leaves them inherited. The pid, or -1.
pid_t SpawnProcess(const std::vector<std::string> &argv, const std::vector<std::string> *env = nullptr,
                   int stdinFd = -1, int stdoutFd = -1);

// Waits for pid: its exit code, or -1 when it did not exit normally.
int WaitExit(pid_t pid);

// Reads fd to its end (the caller closes it).
std::string ReadAll(int fd);

struct ProcessResult {
    int status = -1;  // exit code, or -1 when it did not exit normally
    std::string out;
};

// Runs a program with exactly the given environment; its exit status and
// standard output.
ProcessResult RunProcess(const std::vector<std::string> &argv, const std::vector<std::string> &env);

// Runs a program with this process's environment, writes input to its
// standard input and returns its standard output. Inputs are small: the
// pipe takes them whole before the output is read.
std::string RunWithInput(const std::vector<std::string> &argv, const std::string &input);

// A program that keeps running beside the test: its standard output comes
// back line by line, and it is killed by its pid at the latest when this
// object goes. A thread reads the output as it comes, so a program that
// writes much never blocks on a full pipe while the test waits elsewhere.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ~ChildProcess() { Kill(SIGKILL); }

    // Starts argv with this process's environment; false when it cannot.
    // With withInput its standard input is a pipe fed by WriteLine.
    bool Launch(const std::vector<std::string> &argv, bool withInput = false);

    // Writes text and a line end to the program's standard input; false when
    // it has none or the write fails.
    bool WriteLine(const std::string &text);

    // Takes lines until one starts with prefix (stored in *line when given);
    // false at the end of the output or after limitMs.
    bool WaitLine(const std::string &prefix, int limitMs, std::string *line = nullptr);

    // Sends sig and reaps the process; closes its output.
    void Kill(int sig);

    // Waits up to limitMs for the process to end by itself and reaps it: its
    // exit code, or -1 when it did not exit normally (killed after limitMs).
    int WaitEnd(int limitMs);

    pid_t Pid() const { return mPid; }

private:
    void ReadOutput(int out, int stop);
    void StopReader();

    pid_t mPid = -1;
    int mIn = -1;
    int mStop = -1;      // the reader's wake-up pipe: write end
    int mStopRead = -1;  // and read end
    std::thread mReader;
    std::mutex mLock;
    std::condition_variable mCond;
    std::deque<std::string> mLines;  // guarded by mLock
    bool mEnded = true;              // guarded by mLock: the output is closed
};

}  // namespace ryx::test
