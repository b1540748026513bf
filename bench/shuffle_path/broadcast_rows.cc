// The broadcast group: one variable of options.mib / 4 MiB (256 MiB at the
// default 1024) written once through libryx_broadcast by a driver on the
// first worker, then read there by READERS executor processes through
// libryx_broadcast, each mapping it and checking every byte; against as many
// processes each holding a private copy of the same bytes in its heap
// (memory), and one memcpy of the variable's size in one process (time);
// and, to show what the library adds to the kernel's own cost, against as
// many processes mapping the same bytes from a shared-memory file directly.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shuffle_path/path_run.h"
#include "tools/cluster/job_demo/broadcast_children.h"
#include "tools/cluster/job_demo/broadcast_lib.h"

namespace ryx::bench::shuffle {

namespace {

constexpr uint32_t READERS = 8;
constexpr uint32_t VAR = 1;
constexpr uint64_t CHUNK = 4ULL << 20;

// Of the node's pool as pid maps it (the fabric's memory file), the PSS of
// the pages other processes map too, in kB (its Pss less its private pages):
// the daemon's share of what readers map from the pool.
double PoolSharedKb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    bool pool = false;
    double kb = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string key;
        double value = 0;
        words >> key;
        if (key.empty() || key.back() != ':') {
            pool = line.find("mf_mapping_file") != std::string::npos;  // a mapping's first line
            continue;
        }
        if (!pool || !(words >> value)) {
            continue;
        }
        if (key == "Pss:") {
            kb += value;
        } else if (key == "Private_Clean:" || key == "Private_Dirty:") {
            kb -= value;
        }
    }
    return kb;
}

// What a pass of READERS processes costs in memory: their summed PSS when all
// are ready (library started, nothing of the variable yet) and when all hold
// it, and the daemon's share of the pool pages they map, at the same points.
struct Memory {
    uint64_t readyKb = 0;
    uint64_t heldKb = 0;
    double poolReadyKb = 0;
    double poolHeldKb = 0;
    bool ok = false;

    double GrownMib() const
    {
        return (static_cast<double>(heldKb) - static_cast<double>(readyKb) + poolHeldKb - poolReadyKb) / 1024.0;
    }
};

RowLook LookAt(const Worker &worker, Memory &memory)
{
    memory = Memory();
    return {[&worker, &memory](const std::vector<pid_t> &pids) {
                memory.ok = tools::SumRollupKb(pids, "Pss", memory.readyKb);
                memory.poolReadyKb = PoolSharedKb(worker.daemon);
            },
            [&worker, &memory](const std::vector<pid_t> &pids) {
                memory.ok = tools::SumRollupKb(pids, "Pss", memory.heldKb) && memory.ok;
                memory.poolHeldKb = PoolSharedKb(worker.daemon);
            }};
}

// The variable's bytes in a file; false when it cannot be written.
bool WriteVariable(const std::string &path, uint64_t bytes)
{
    const tools::BroadcastPages pages;
    std::vector<uint8_t> chunk(CHUNK);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    for (uint64_t off = 0; ok && off < bytes; off += CHUNK) {
        uint64_t n = std::min(CHUNK, bytes - off);
        pages.Fill(chunk.data(), off, n);
        ok = write(fd, chunk.data(), n) == static_cast<ssize_t>(n);
    }
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

}  // namespace

void BroadcastRows(PathRun &run)
{
    const Options &options = run.options;
    const Worker &worker = run.workers.front();
    const uint64_t mib = std::max<uint64_t>(options.mib / 4, 1);
    const double variableMib = static_cast<double>(mib);
    RoleArgs args;
    args.scratch = options.dir + "/bench/scratch";
    args.files = options.dir + "/bench/broadcast";
    args.shuffle = VAR;
    args.extra = "bc_path_" + std::to_string(getpid()) + ":" + std::to_string(mib);
    std::error_code ec;
    std::filesystem::create_directories(args.files, ec);
    const std::string n = std::to_string(READERS);
    const std::string var = "broadcast " + std::to_string(mib) + " MiB, " + n + " procs";
    const size_t first = run.rows.size();
    run.rows.push_back({{var + ": resident", "MiB; ratio: ours / variable", {}, {}, {}, "<= 1.1"},
                        "ours: the node's shared pool, mapped; copies: private heap"});
    run.rows.push_back({{var + ": fetch vs memcpy", "ms", {}, {}, {}, "<= 3.0"},
                        "ours: RPC " + worker.transports + ", blocks mapped from the pool; memcpy: private heap"});
    run.rows.push_back(
        {{var + ": vs plain maps", "ms", {}, {}, {}, "-"}, "ours: as above; plain: a shared-memory file, mapped"});
    // The copies read the bytes from disk, as they would arrive; the plain
    // readers map them from shared memory.
    const std::string plain = PlainBroadcastFile(args.extra.substr(0, args.extra.rfind(':')));
    auto clean = [&] {
        std::filesystem::remove_all(args.files, ec);
        std::filesystem::remove(plain, ec);
    };
    if (!WriteVariable(args.files + "/variable", mib << 20) || !WriteVariable(plain, mib << 20)) {
        std::printf("    broadcast: cannot write the variable to %s and %s\n", args.files.c_str(), plain.c_str());
        ++run.failedRows;
        clean();
        return;
    }
    if (RunRow(run, worker, "bc-write", args, 1).empty()) {
        clean();
        return;
    }
    for (int round = 0; round < options.rounds; ++round) {
        std::printf("broadcast round %d of %d\n", round + 1, options.rounds);
        std::fflush(stdout);
        std::vector<RoleResult> ours;
        std::vector<RoleResult> plainReads;
        Memory oursMemory;
        Memory copyMemory;
        for (int side = 0; side < 2; ++side) {
            if ((side == 0) == (round % 2 == 0)) {
                ours = RunRow(run, worker, "bc-read", args, READERS, LookAt(worker, oursMemory));
            } else {
                plainReads = RunRow(run, worker, "bc-plain", args, READERS);
            }
        }
        std::vector<RoleResult> copies = RunRow(run, worker, "bc-copy", args, READERS, LookAt(worker, copyMemory));
        std::vector<RoleResult> copy = RunRow(run, worker, "bc-memcpy", args, 1);
        if (ours.empty() || plainReads.empty() || copies.empty() || copy.empty() || !oursMemory.ok || !copyMemory.ok) {
            std::printf("    broadcast: a pass failed or its memory could not be read; the round is left out\n");
            continue;
        }
        const double resident = oursMemory.GrownMib();
        const double private_ = copyMemory.GrownMib();
        run.rows[first].row.ours.push_back(resident);
        run.rows[first].row.base.push_back(private_);
        run.rows[first].row.ratio.push_back(resident / variableMib);
        Add(run.rows[first + 1].row, Seconds(ours) * 1e3, Seconds(copy) * 1e3);
        Add(run.rows[first + 2].row, Seconds(ours) * 1e3, Seconds(plainReads) * 1e3);
        double each = 0;
        for (const auto &r : ours) {
            each += static_cast<double>(r.endNs - r.startNs) / 1e6 / static_cast<double>(ours.size());
        }
        std::printf(
            "    readers' PSS %.1f MiB started, %.1f MiB holding the variable; the worker's share of the "
            "pool pages they map %+.1f MiB; copies' PSS %.1f -> %.1f MiB\n",
            static_cast<double>(oursMemory.readyKb) / 1024.0, static_cast<double>(oursMemory.heldKb) / 1024.0,
            (oursMemory.poolHeldKb - oursMemory.poolReadyKb) / 1024.0, static_cast<double>(copyMemory.readyKb) / 1024.0,
            static_cast<double>(copyMemory.heldKb) / 1024.0);
        std::printf(
            "    ours %.0f ms (%.0f ms a reader on average), plain mappings %.0f ms, copies' gets %.0f ms, "
            "memcpy %.0f ms\n",
            Seconds(ours) * 1e3, each, Seconds(plainReads) * 1e3, Seconds(copies) * 1e3, Seconds(copy) * 1e3);
    }
    RunRow(run, worker, "bc-finish", args, 1);
    clean();
}

}  // namespace ryx::bench::shuffle
