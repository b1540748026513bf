// One copy per node: run in a worker's network namespace with its
// environment (the line scripts/cluster.sh up prints for a client of one's
// own). As a driver it writes one MIB MiB variable into the node's fabric;
// then PROCESSES executor processes fetch it through the node's shuffle
// server and map every block (ours), or copy every block into a private
// buffer (baseline). The figure is the growth of Shmem (/proc/meminfo,
// from before the variable was written) plus the executors' anonymous
// memory (smaps_rollup), divided by the variable's size: ideally 1 for
// ours and PROCESSES + 1 for the copies. Ratio ours / baseline (below 1 is
// better). Shmem is machine-wide: other work on the machine shows in it.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/support/bench_common.h"
#include "tools/cluster/job_demo/broadcast_children.h"
#include "tools/cluster/job_demo/broadcast_lib.h"
#include "support/bench_args.h"

namespace {

using ryx::bench::Row;
using ryx::tools::BroadcastLib;
using ryx::tools::Child;

constexpr uint32_t VAR = 1;
constexpr uint64_t MIB = 1ULL << 20;
constexpr auto PHASE_LIMIT = std::chrono::seconds(600);
constexpr auto MF_NODE_WAIT = std::chrono::seconds(60);

uint64_t ShmemKb()
{
    std::ifstream in("/proc/meminfo");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Shmem:", 0) == 0) {
            return std::strtoull(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

uint64_t AnonKb(const std::vector<Child> &children)
{
    std::vector<pid_t> pids;
    for (const auto &child : children) {
        pids.push_back(child.pid);
    }
    uint64_t sum = 0;
    (void)ryx::tools::SumRollupKb(pids, "Anonymous", sum);
    return sum;
}

// An executor: "executor map|copy APP MIB"; STARTED, then on "go" DONE.
int Executor(const std::string &mode, const std::string &app, uint64_t mib)
{
    BroadcastLib lib;
    std::string why;
    if (!lib.Open(&why) || ryx::tools::StartAsExecutor(lib, app, ryx::tools::BroadcastDemoToken(), why) != 0) {
        std::printf("FAILED 1 could not start: %s\n", why.c_str());
        return 1;
    }
    std::printf("STARTED\n");
    std::fflush(stdout);
    std::string pending;
    std::string line;
    auto forever = std::chrono::steady_clock::now() + std::chrono::hours(1);
    if (!ryx::tools::ReadLine(0, pending, forever, line) || line != "go") {
        return 1;
    }
    std::vector<uint64_t> sizes(ryx::tools::BroadcastBlockSizes(mib).size(), 0);
    if (lib.FetchBatch(app.c_str(), VAR, sizes.data()) != 0) {
        std::printf("FAILED 1 fetch: %s\n", lib.Error().c_str());
        return 1;
    }
    std::vector<uint8_t> copy(mode == "copy" ? mib * MIB : 0);
    std::vector<uint64_t> addrs;
    uint64_t off = 0;
    volatile uint64_t sum = 0;
    for (uint32_t block = 0; block < sizes.size(); ++block) {
        uint64_t addr = 0;
        if (lib.Obtain(app.c_str(), VAR, block, &addr) != 0 || addr == 0) {
            std::printf("FAILED 1 obtain: %s\n", lib.Error().c_str());
            return 1;
        }
        const auto *bytes = reinterpret_cast<const uint8_t *>(addr);
        if (mode == "copy") {
            std::memcpy(copy.data() + off, bytes, sizes[block]);
            (void)lib.Release(app.c_str(), VAR, block, addr);
        } else {
            for (uint64_t i = 0; i < sizes[block]; i += 4096) {
                sum = sum + bytes[i];  // every page mapped
            }
            addrs.push_back(addr);
        }
        off += sizes[block];
    }
    std::printf("DONE\n");
    std::fflush(stdout);
    while (ryx::tools::ReadLine(0, pending, forever, line)) {
    }
    for (uint32_t block = 0; block < addrs.size(); ++block) {
        (void)lib.Release(app.c_str(), VAR, block, addrs[block]);
    }
    return 0;
}

// One pass of processes executors in mode: (Shmem + anonymous growth) / variable.
bool Pass(const std::string &mode, const std::string &app, uint64_t mib, int processes, uint64_t shmemBefore,
          double &figure)
{
    std::vector<Child> children(static_cast<size_t>(processes));
    const std::vector<std::string> args{"broadcast_one_copy", "executor", mode, app, std::to_string(mib)};
    bool ok = true;
    for (auto &child : children) {
        ok = ok && ryx::tools::SpawnChild(args, child);
    }
    std::vector<std::string> lines;
    uint32_t word = 0;
    std::string why;
    ok = ok && ryx::tools::AwaitChildren(children, "STARTED", PHASE_LIMIT, lines, word, why);
    const uint64_t anonBefore = ok ? AnonKb(children) : 0;
    for (auto &child : children) {
        ok = ok && ryx::tools::WriteLine(child.in, "go");
    }
    ok = ok && ryx::tools::AwaitChildren(children, "DONE", PHASE_LIMIT, lines, word, why);
    if (ok) {
        const double grown = static_cast<double>(ShmemKb()) - static_cast<double>(shmemBefore) +
                             static_cast<double>(AnonKb(children)) - static_cast<double>(anonBefore);
        figure = grown / static_cast<double>(mib * 1024);
    }
    ok = ryx::tools::EndChildren(children) && ok;
    if (!ok) {
        std::fprintf(stderr, "broadcast_one_copy: the %s pass failed: %s\n", mode.c_str(), why.c_str());
    }
    return ok;
}

int Driver(uint64_t mib, int processes, int rounds)
{
    BroadcastLib lib;
    std::string why;
    if (!lib.Open(&why)) {
        std::fprintf(stderr, "broadcast_one_copy: %s\n", why.c_str());
        return 1;
    }
    const std::string app = "bench_one_copy_" + std::to_string(getpid());
    if (ryx::tools::StartAsDriver(lib, app, ryx::tools::BroadcastDemoToken(), MF_NODE_WAIT, why) != 0) {
        std::fprintf(stderr, "broadcast_one_copy: %s\n", why.c_str());
        return 1;
    }
    const uint64_t shmemBefore = ShmemKb();
    if (ryx::tools::WriteBroadcastVar(lib, app, VAR, mib, why) != 0) {
        std::fprintf(stderr, "broadcast_one_copy: %s\n", why.c_str());
        return 1;
    }
    Row row{"one copy per node: " + std::to_string(processes) + " executors, " + std::to_string(mib) + " MiB",
            "x variable",
            {},
            {},
            {},
            "report"};
    bool ok = true;
    for (int round = 0; round < rounds && ok; ++round) {
        double ours = 0;
        double theirs = 0;
        ok = Pass("map", app, mib, processes, shmemBefore, ours) &&
             Pass("copy", app, mib, processes, shmemBefore, theirs);
        if (ok) {
            row.ours.push_back(ours);
            row.base.push_back(theirs);
            row.ratio.push_back(theirs > 0 ? ours / theirs : 0);
        }
    }
    (void)lib.DeleteVar(app.c_str(), VAR);
    (void)lib.MarkCompleted(app.c_str());
    if (!ok) {
        return 1;
    }
    ryx::bench::PrintHeader("One copy per node (Shmem + executors' anonymous growth / variable)");
    ryx::bench::PrintRow(row);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (argc == 5 && std::strcmp(argv[1], "executor") == 0) {
        return Executor(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
    }
    const ryx::bench::Usage usage("broadcast_one_copy [MIB [PROCESSES [ROUNDS]]]",
                                  "One broadcast variable read by many executor processes of one node, on a "
                                  "running\nlocal cluster, against a copy per process (default 256 MiB, 8, 3).");
    usage.Help(argc, argv);
    usage.AtMost(argc, argv, 3);
    const uint64_t mib = argc > 1 ? static_cast<uint64_t>(usage.Number(argv[1])) : 256;
    const int processes = argc > 2 ? usage.Number(argv[2]) : 8;
    const int rounds = argc > 3 ? usage.Number(argv[3]) : 3;
    if (std::getenv("RYX_DEMO_TOKEN") == nullptr) {
        // The application's namespace token (32 characters, as the fabric
        // takes them), shared with the executors through the environment.
        std::random_device random;
        std::string token;
        while (token.size() < 32) {
            token += "0123456789abcdef"[random() % 16];
        }
        setenv("RYX_DEMO_TOKEN", token.c_str(), 1);
    }
    return Driver(mib, processes, rounds);
}
