// Child processes of this program that talk to their parent line by line
// over their standard input and output, as the broadcast readers and the
// one-copy benchmark's executors do: start, await a word from each, read
// their memory figures, end them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace ryx::tools {

struct Child {
    pid_t pid = -1;
    int in = -1;   // the child's standard input
    int out = -1;  // the child's standard output
    std::string pending;
};

// One line from fd within the deadline; false on its end, an error or the time.
bool ReadLine(int fd, std::string &pending, std::chrono::steady_clock::time_point deadline, std::string &line);
bool WriteLine(int fd, const std::string &line);

// A field of /proc/PID/smaps_rollup ("Pss", "Private_Dirty", ...) in kB.
bool RollupKb(pid_t pid, const std::string &field, uint64_t &kb);
// The field summed over processes; false when one's could not be read.
bool SumRollupKb(const std::vector<pid_t> &pids, const std::string &field, uint64_t &kb);

// Starts this program again (/proc/self/exe) with args (args[0] first),
// its standard input and output piped to child.
bool SpawnChild(const std::vector<std::string> &args, Child &child);

// Waits up to limit for every child's next line, which must start with
// word; a child's "FAILED <result word> <why>" is passed on.
bool AwaitChildren(std::vector<Child> &children, const std::string &word, std::chrono::seconds limit,
                   std::vector<std::string> &lines, uint32_t &failWord, std::string &why);

// Closes every child's input (which ends it) and waits for each; true when
// all exited 0, so a sanitizer's finding counts too.
bool EndChildren(std::vector<Child> &children);

}  // namespace ryx::tools
