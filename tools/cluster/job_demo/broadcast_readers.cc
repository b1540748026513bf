// Reader processes of the demo's broadcast on one node. Each fetches the
// variable through its node's shuffle server, maps every block and checks
// every byte, then keeps its mappings while the parent reads the readers'
// proportional set sizes: blocks that all readers map from the node's one
// copy add about one variable to their sum, private copies would add one each.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/cluster/job_demo/broadcast_step.h"
#include "tools/cluster/job_demo/job_demo.h"

extern char **environ;

namespace ryx::tools {

namespace {

constexpr uint32_t EXECUTOR = 1;
constexpr uint64_t MIB = 1ULL << 20;
// Bounds each phase; a loaded machine verifies 64 MiB per reader well within it.
constexpr auto PHASE_LIMIT = std::chrono::seconds(180);

struct Reader {
    pid_t pid = -1;
    int in = -1;   // the reader's standard input
    int out = -1;  // the reader's standard output
    std::string pending;
};

// One line from fd within the deadline; false on its end, an error or the time.
bool ReadLine(int fd, std::string &pending, std::chrono::steady_clock::time_point deadline, std::string &line)
{
    for (;;) {
        size_t newline = pending.find('\n');
        if (newline != std::string::npos) {
            line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            return true;
        }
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

// The process's proportional set size (kB), from /proc/PID/smaps_rollup.
bool PssKb(pid_t pid, uint64_t &kb)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Pss:", 0) == 0) {
            kb = std::strtoull(line.c_str() + 4, nullptr, 10);
            return true;
        }
    }
    return false;
}

bool SumPssKb(const std::vector<Reader> &readers, uint64_t &sum)
{
    sum = 0;
    for (const auto &reader : readers) {
        uint64_t kb = 0;
        if (!PssKb(reader.pid, kb)) {
            return false;
        }
        sum += kb;
    }
    return true;
}

bool Spawn(const BroadcastRun &run, Reader &reader)
{
    int toChild[2];
    int fromChild[2];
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
    std::string id = std::to_string(run.id);
    std::string mib = std::to_string(run.mib);
    const char *args[] = {"ryx_job_demo", "broadcast", "reader",  run.node.c_str(), run.app.c_str(),
                          id.c_str(),     mib.c_str(), nullptr};
    int rc = posix_spawn(&reader.pid, "/proc/self/exe", &actions, nullptr, const_cast<char **>(args), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    reader.in = toChild[1];
    reader.out = fromChild[0];
    if (rc != 0) {
        reader.pid = -1;
    }
    return rc == 0;
}

// Closing a reader's input ends it (it unmaps its blocks first); every
// reader must exit 0, so a sanitizer's finding fails the step too.
bool EndAll(std::vector<Reader> &readers)
{
    bool clean = true;
    for (auto &reader : readers) {
        if (reader.in >= 0) {
            close(reader.in);
            reader.in = -1;
        }
    }
    for (auto &reader : readers) {
        if (reader.pid > 0) {
            int status = 0;
            while (waitpid(reader.pid, &status, 0) < 0 && errno == EINTR) {
            }
            clean = clean && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            reader.pid = -1;
        }
        if (reader.out >= 0) {
            close(reader.out);
            reader.out = -1;
        }
    }
    return clean;
}

// Waits for every reader's next line, which must start with word; a reader's
// "FAILED <result word> <why>" is passed on.
bool AwaitAll(std::vector<Reader> &readers, const std::string &word, std::vector<std::string> &lines,
              uint32_t &failWord, std::string &why)
{
    auto deadline = std::chrono::steady_clock::now() + PHASE_LIMIT;
    lines.clear();
    for (size_t i = 0; i < readers.size(); ++i) {
        std::string line;
        if (!ReadLine(readers[i].out, readers[i].pending, deadline, line)) {
            failWord = 1;
            why = "reader " + std::to_string(i) + " ended or stayed silent before saying " + word;
            return false;
        }
        if (line.rfind(word + " ", 0) != 0 && line != word) {
            std::istringstream fields(line);
            std::string failed;
            fields >> failed >> failWord;
            std::getline(fields, why);
            why = "reader " + std::to_string(i) + ":" + why;
            return false;
        }
        lines.push_back(line);
    }
    return true;
}

int ReaderFail(BroadcastLib &lib, uint32_t word, const std::string &what)
{
    std::string error = lib.Error();
    std::printf("FAILED %u %s%s\n", word, what.c_str(), error.empty() ? "" : (" (" + error + ")").c_str());
    std::fflush(stdout);
    return 1;
}

}  // namespace

int ReadOnNode(const BroadcastRun &run)
{
    // A reader that dies must not end the parent with it.
    signal(SIGPIPE, SIG_IGN);
    std::vector<Reader> readers(run.readers);
    for (auto &reader : readers) {
        if (!Spawn(run, reader)) {
            EndAll(readers);
            return BroadcastFailure(1, "could not start a reader on " + run.node);
        }
    }
    std::vector<std::string> lines;
    uint32_t word = 0;
    std::string why;
    uint64_t before = 0;
    uint64_t after = 0;
    bool ok = AwaitAll(readers, "STARTED", lines, word, why);
    if (ok && !SumPssKb(readers, before)) {
        ok = false;
        word = 1;
        why = "cannot read the readers' /proc/PID/smaps_rollup";
    }
    for (size_t i = 0; ok && i < readers.size(); ++i) {
        ok = WriteLine(readers[i].in, "go");
    }
    ok = ok && AwaitAll(readers, "VERIFIED", lines, word, why);
    if (ok && !SumPssKb(readers, after)) {
        ok = false;
        word = 1;
        why = "cannot read the readers' /proc/PID/smaps_rollup";
    }
    double slowest = 0;
    for (const auto &line : lines) {
        double seconds = 0;
        std::sscanf(line.c_str(), "VERIFIED %lf", &seconds);
        slowest = std::max(slowest, seconds);
    }
    bool clean = EndAll(readers);
    if (!ok) {
        return BroadcastFailure(word, "on " + run.node + ": " + why);
    }
    if (!clean) {
        return BroadcastFailure(1, "a reader on " + run.node + " did not exit cleanly");
    }
    const double grownMib = after > before ? static_cast<double>(after - before) / 1024.0 : 0.0;
    const uint64_t bytes = run.mib * MIB;
    std::printf("ok      %-22s %llu readers on %s each mapped and verified %llu MiB (%.0f MB/s each)\n",
                "broadcast read", static_cast<unsigned long long>(run.readers), run.node.c_str(),
                static_cast<unsigned long long>(run.mib), slowest > 0 ? static_cast<double>(bytes) / 1e6 / slowest : 0.0);
    // A private copy each would add readers x MIB; under two copies in all
    // the readers share the node's one.
    if (grownMib >= 2.0 * static_cast<double>(run.mib)) {
        return BroadcastFailure(1,
                           "the readers' summed PSS on " + run.node + " grew by " + std::to_string(grownMib) +
                               " MiB: more than one copy of the variable");
    }
    std::printf("ok      %-22s summed PSS of the %llu readers on %s grew by %.1f MiB, beside %llu x %llu = %llu MiB "
                "for a copy each: one copy per node\n",
                "broadcast one copy", static_cast<unsigned long long>(run.readers), run.node.c_str(), grownMib,
                static_cast<unsigned long long>(run.readers), static_cast<unsigned long long>(run.mib),
                static_cast<unsigned long long>(run.readers * run.mib));
    return 0;
}

int ReadAsReader(BroadcastLib &lib, const BroadcastRun &run)
{
    std::vector<uint64_t> expected = BroadcastBlockSizes(run.mib);
    uint32_t word = lib.Start(EXECUTOR);
    if (word != 0) {
        return ReaderFail(lib, word, "could not start the library");
    }
    bool supported = false;
    word = lib.RegisterApp(run.app.c_str(), false, BroadcastDemoToken().c_str(), &supported);
    if (word != 0 || !supported) {
        return ReaderFail(lib, word, "could not register " + run.app);
    }
    std::printf("STARTED\n");
    std::fflush(stdout);
    std::string pending;
    std::string line;
    auto forever = std::chrono::steady_clock::now() + std::chrono::hours(1);
    if (!ReadLine(STDIN_FILENO, pending, forever, line) || line != "go") {
        return 1;
    }
    auto start = std::chrono::steady_clock::now();
    std::vector<uint64_t> sizes(expected.size(), 0);
    word = lib.FetchBatch(run.app.c_str(), run.id, sizes.data());
    if (word != 0) {
        return ReaderFail(lib, word, "could not fetch variable " + std::to_string(run.id));
    }
    if (sizes != expected) {
        return ReaderFail(lib, 1, "the fetched block sizes are not those written");
    }
    std::vector<uint64_t> addrs;
    uint64_t off = 0;
    for (uint32_t block = 0; block < sizes.size(); ++block) {
        uint64_t addr = 0;
        word = lib.Obtain(run.app.c_str(), run.id, block, &addr);
        if (word != 0 || addr == 0) {
            return ReaderFail(lib, word, "could not map block " + std::to_string(block));
        }
        addrs.push_back(addr);
        const auto *bytes = reinterpret_cast<const uint8_t *>(addr);
        for (uint64_t i = 0; i < sizes[block]; ++i) {
            if (bytes[i] != BroadcastPattern(off + i)) {
                return ReaderFail(lib, 1, "byte " + std::to_string(off + i) + " of the variable differs from the driver's");
            }
        }
        off += sizes[block];
    }
    std::printf("VERIFIED %.6f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::fflush(stdout);
    // Mapped until the parent has read the PSS and closes this input.
    while (ReadLine(STDIN_FILENO, pending, forever, line)) {
    }
    for (uint32_t block = 0; block < addrs.size(); ++block) {
        word = lib.Release(run.app.c_str(), run.id, block, addrs[block]);
        if (word != 0) {
            return 1;
        }
    }
    return 0;
}

}  // namespace ryx::tools
