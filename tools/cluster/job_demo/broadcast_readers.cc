// Reader processes of the demo's broadcast on one node. Each fetches the
// variable through its node's shuffle server, maps every block and checks
// every byte, then keeps its mappings while the parent reads the readers'
// proportional set sizes: blocks that all readers map from the node's one
// copy add about one variable to their sum, private copies would add one each.
// A copy of its own would sit in a reader's anonymous memory, which the pool's
// pages never are, so that is where the check looks: the sum also holds what
// each reader allocates to fetch and map, which a small variable does not
// outweigh.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/cluster/job_demo/broadcast_children.h"
#include "tools/cluster/job_demo/broadcast_step.h"
#include "tools/cluster/job_demo/job_demo.h"

namespace ryx::tools {

namespace {

constexpr uint64_t MIB = 1ULL << 20;
// Bounds each phase; a loaded machine verifies 64 MiB per reader well within it.
constexpr auto PHASE_LIMIT = std::chrono::seconds(180);

bool SumPssKb(const std::vector<Child> &readers, uint64_t &sum)
{
    std::vector<pid_t> pids;
    for (const auto &reader : readers) {
        pids.push_back(reader.pid);
    }
    return SumRollupKb(pids, "Pss", sum);
}

bool ReaderAnonKb(const std::vector<Child> &readers, std::vector<uint64_t> &kb)
{
    kb.assign(readers.size(), 0);
    for (size_t i = 0; i < readers.size(); ++i) {
        if (!SumRollupKb({readers[i].pid}, "Pss_Anon", kb[i])) {
            return false;
        }
    }
    return true;
}

int ReaderFail(uint32_t word, const std::string &why)
{
    std::printf("FAILED %u %s\n", word, why.c_str());
    std::fflush(stdout);
    return 1;
}

}  // namespace

int ReadOnNode(const BroadcastRun &run)
{
    // A reader that dies must not end the parent with it.
    signal(SIGPIPE, SIG_IGN);
    std::vector<Child> readers(run.readers);
    const std::vector<std::string> args{
        "ryx_job_demo", "broadcast", "reader", run.node, run.app, std::to_string(run.id), std::to_string(run.mib)};
    for (auto &reader : readers) {
        if (!SpawnChild(args, reader)) {
            EndChildren(readers);
            return BroadcastFailure(1, "could not start a reader on " + run.node);
        }
    }
    std::vector<std::string> lines;
    uint32_t word = 0;
    std::string why;
    uint64_t before = 0;
    uint64_t after = 0;
    std::vector<uint64_t> anonBefore;
    std::vector<uint64_t> anonAfter;
    bool ok = AwaitChildren(readers, "STARTED", PHASE_LIMIT, lines, word, why);
    if (ok && (!SumPssKb(readers, before) || !ReaderAnonKb(readers, anonBefore))) {
        ok = false;
        word = 1;
        why = "cannot read the readers' /proc/PID/smaps_rollup";
    }
    for (size_t i = 0; ok && i < readers.size(); ++i) {
        ok = WriteLine(readers[i].in, "go");
    }
    ok = ok && AwaitChildren(readers, "VERIFIED", PHASE_LIMIT, lines, word, why);
    if (ok && (!SumPssKb(readers, after) || !ReaderAnonKb(readers, anonAfter))) {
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
    bool clean = EndChildren(readers);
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
                static_cast<unsigned long long>(run.mib),
                slowest > 0 ? static_cast<double>(bytes) / 1e6 / slowest : 0.0);
    // A reader whose private memory grew by the variable holds a copy of its own.
    for (size_t i = 0; i < readers.size(); ++i) {
        const uint64_t grownKb = anonAfter[i] > anonBefore[i] ? anonAfter[i] - anonBefore[i] : 0;
        if (grownKb * 1024 >= bytes) {
            return BroadcastFailure(1, "a reader's private memory on " + run.node + " grew by " +
                                           std::to_string(static_cast<double>(grownKb) / 1024.0) +
                                           " MiB: a copy of the variable of its own");
        }
    }
    std::printf(
        "ok      %-22s summed PSS of the %llu readers on %s grew by %.1f MiB, beside %llu x %llu = %llu MiB "
        "for a copy each: one copy per node\n",
        "broadcast one copy", static_cast<unsigned long long>(run.readers), run.node.c_str(), grownMib,
        static_cast<unsigned long long>(run.readers), static_cast<unsigned long long>(run.mib),
        static_cast<unsigned long long>(run.readers * run.mib));
    return 0;
}

int ReadAsReader(BroadcastLib &lib, const BroadcastRun &run)
{
    std::string why;
    uint32_t word = StartAsExecutor(lib, run.app, BroadcastDemoToken(), why);
    if (word != 0) {
        return ReaderFail(word, why);
    }
    const BroadcastPages pages;
    std::printf("STARTED\n");
    std::fflush(stdout);
    std::string pending;
    std::string line;
    auto forever = std::chrono::steady_clock::now() + std::chrono::hours(1);
    if (!ReadLine(STDIN_FILENO, pending, forever, line) || line != "go") {
        return 1;
    }
    auto start = std::chrono::steady_clock::now();
    std::vector<uint64_t> addrs;
    word = MapBroadcastVar(lib, run.app, run.id, run.mib, pages, addrs, why);
    if (word != 0) {
        return ReaderFail(word, why);
    }
    std::printf("VERIFIED %.6f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::fflush(stdout);
    // Mapped until the parent has read the PSS and closes this input.
    while (ReadLine(STDIN_FILENO, pending, forever, line)) {
    }
    return ReleaseBroadcastVar(lib, run.app, run.id, addrs) == 0 ? 0 : 1;
}

}  // namespace ryx::tools
