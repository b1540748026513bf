// The broadcast client's remote block copies: WriteRemoteBlock and
// ReadRemoteBlock of 64 KiB, 1 MiB and 16 MiB blocks on bm_host in remote
// mode (a driver outside the fabric, linked to 127.0.0.1:40000), against
// direct BM_WriteSec / BM_ReadSec calls of the same libmemclient on the same
// objects, and against memcpy of the same bytes. MB/s; ratio: ours /
// baseline (above 1 is better). The program runs itself again in a network
// namespace of its own, with its own ZooKeeper server there.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/bench_common.h"
#include "memfabric/include/bm_api.h"
#include "quarn/sdk/broadcast/broadcast_remote.h"
#include "support/bench_args.h"

extern char **environ;

namespace {

using ryx::bench::Row;
using namespace ryx::test;

// Broadcast variable number under which the three blocks are created; ReadRemoteBlock later finds
// each block by this number plus its index in SIZES.
constexpr uint32_t VAR = 9;
// One block per entry, created in this order, so index b is both the block's position in ids and
// the block index passed to ReadRemoteBlock.
const std::vector<uint64_t> SIZES = {64 << 10, 1 << 20, 16 << 20};
// Bytes moved per measurement and side.
constexpr uint64_t PER_PASS = 64ULL << 20;

// MB/s as bytes divided by ryx::bench::MB, then by seconds; a zero duration gives 0 rather than a
// division by zero.
double Rate(uint64_t bytes, double seconds)
{
    return seconds > 0 ? static_cast<double>(bytes) / ryx::bench::MB / seconds : 0;
}

// Runs body once and returns its wall time in seconds on the steady clock, which adjustments of
// the system clock do not move.
template <typename Body>
double Time(Body body)
{
    auto begin = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// Work of the child in its own namespace: set up the remote driver and blocks, find the baseline
// functions, time every size for `rounds` rounds, then print; any setup or copy failure returns 1.
int Run(int rounds)
{
    // The fabric listens on a loopback address, so lo must be up inside the namespace before the
    // driver starts.
    if (std::system("ip link set lo up") != 0) {
        std::fprintf(stderr, "broadcast_remote: cannot bring lo up\n");
        return 1;
    }
    RemoteDriver d;
    if (!d.Start({})) {
        std::fprintf(stderr, "broadcast_remote: the driver, its leader or bm_host did not start\n");
        return 1;
    }
    auto &api = d.Api();
    std::vector<std::string> ids;
    // One batch call creates a block per entry of SIZES; the size check guards the ids[b] indexing
    // in the loop below.
    if (api.CreateBroadcastBlockBatchRemote("app_1", kToken.c_str(), VAR, SIZES.data(),
                                            static_cast<uint32_t>(SIZES.size()), kRemote.c_str(), "node0", 0,
                                            ids) != 0 ||
        ids.size() != SIZES.size()) {
        std::fprintf(stderr, "broadcast_remote: no blocks: %s\n", api.LastError().c_str());
        return 1;
    }
    // The library's wrapper has loaded this libmemclient; the baseline calls it directly.
    std::string client = d.tree->Home() + "/quarn/24.0.0/linux-x86_64/lib/mf/libmemclient.so";
    // RTLD_NOLOAD yields a handle only if the library is already mapped, so the baseline uses the
    // very image the driver loaded; otherwise handle is null and the run stops with "not loaded".
    void *handle = dlopen(client.c_str(), RTLD_NOW | RTLD_NOLOAD);
    auto readSec = handle != nullptr ? reinterpret_cast<decltype(&BM_ReadSec)>(dlsym(handle, "BM_ReadSec")) : nullptr;
    auto writeSec =
        handle != nullptr ? reinterpret_cast<decltype(&BM_WriteSec)>(dlsym(handle, "BM_WriteSec")) : nullptr;
    if (readSec == nullptr || writeSec == nullptr) {
        std::fprintf(stderr, "broadcast_remote: %s is not loaded\n", client.c_str());
        return 1;
    }
    std::vector<Row> rows;
    for (size_t b = 0; b < SIZES.size(); ++b) {
        const uint64_t size = SIZES[b];
        // Calls per measurement: PER_PASS / size, at least 4. For example 64 KiB gives 1024 calls,
        // 1 MiB gives 64 and 16 MiB gives 4, so each pass moves 64 MiB.
        const uint64_t calls = std::max<uint64_t>(4, PER_PASS / size);
        // Sizes of 1 MiB and up print in MiB, smaller ones in KiB: 65536 prints as "64 KiB", 16 <<
        // 20 as "16 MiB".
        const std::string label =
            size >= (1 << 20) ? std::to_string(size >> 20) + " MiB" : std::to_string(size >> 10) + " KiB";
        // Each block is filled with its own byte value b + 1; back receives both the memcpy and
        // the remote reads.
        std::vector<uint8_t> data(size, static_cast<uint8_t>(b + 1));
        std::vector<uint8_t> back(size);
        std::string id = ids[b];
        // Baseline descriptor for the same object; id is a local copy so id.data() gives a
        // writable pointer that lives through every round, and the casts are needed because the
        // fields take char *.
        BmInfo info{id.data(), const_cast<char *>("app_1"), const_cast<char *>(kToken.c_str())};
        // The write and read rows compare against the direct libmemclient calls; writeCopy and
        // readCopy compare the same figures against memcpy.
        Row write{"write " + label + " vs BM_WriteSec", "MB/s", {}, {}, {}, "report"};
        Row read{"read " + label + " vs BM_ReadSec", "MB/s", {}, {}, {}, "report"};
        Row writeCopy{"write " + label + " vs memcpy", "MB/s", {}, {}, {}, "report"};
        Row readCopy{"read " + label + " vs memcpy", "MB/s", {}, {}, {}, "report"};
        bool failed = false;
        // After the first failed call no further round starts and every remaining timed loop exits
        // at once; the run then stops at the check below.
        for (int round = 0; round < rounds && !failed; ++round) {
            double ours = Time([&] {
                for (uint64_t i = 0; i < calls && !failed; ++i) {
                    failed = api.WriteRemoteBlock("app_1", id.c_str(), data.data(), size, kToken.c_str()) != 0;
                }
            });
            double theirs = Time([&] {
                for (uint64_t i = 0; i < calls && !failed; ++i) {
                    failed = writeSec(&info, 0, size, data.data(), 0) != 0;
                }
            });
            // Local copy of the same bytes; the empty asm that takes back's pointer and clobbers
            // memory stops the compiler from dropping or merging the copies.
            double copy = Time([&] {
                for (uint64_t i = 0; i < calls; ++i) {
                    std::memcpy(back.data(), data.data(), size);
                    asm volatile("" : : "r"(back.data()) : "memory");
                }
            });
            // For example 1024 calls of 65536 bytes give 64 MiB for the first block.
            const uint64_t bytes = calls * size;
            write.ours.push_back(Rate(bytes, ours));
            write.base.push_back(Rate(bytes, theirs));
            write.ratio.push_back(write.ours.back() / write.base.back());
            // writeCopy reuses this round's write figure; only its baseline differs.
            writeCopy.ours.push_back(write.ours.back());
            writeCopy.base.push_back(Rate(bytes, copy));
            writeCopy.ratio.push_back(writeCopy.ours.back() / writeCopy.base.back());
            // Reads run after this round's writes, so they fetch the bytes just written.
            ours = Time([&] {
                for (uint64_t i = 0; i < calls && !failed; ++i) {
                    // Unlike the write, the read names the block by VAR and index b, not by id.
                    failed =
                        api.ReadRemoteBlock("app_1", VAR, static_cast<uint32_t>(b), back.data(), kToken.c_str()) != 0;
                }
            });
            theirs = Time([&] {
                for (uint64_t i = 0; i < calls && !failed; ++i) {
                    failed = readSec(&info, 0, size, back.data(), 0) != 0;
                }
            });
            read.ours.push_back(Rate(bytes, ours));
            read.base.push_back(Rate(bytes, theirs));
            read.ratio.push_back(read.ours.back() / read.base.back());
            readCopy.ours.push_back(read.ours.back());
            // One memcpy timing per round serves both copy rows; reads use the figure measured in
            // the write pass.
            readCopy.base.push_back(writeCopy.base.back());
            readCopy.ratio.push_back(readCopy.ours.back() / readCopy.base.back());
        }
        if (failed || back != data) {
            std::fprintf(stderr, "broadcast_remote: a %s copy failed: %s\n", label.c_str(), api.LastError().c_str());
            return 1;
        }
        // Per size the rows are write, writeCopy, read, readCopy.
        rows.insert(rows.end(), {write, writeCopy, read, readCopy});
    }
    ryx::bench::PrintHeader("Remote block copies (bm_host in remote mode, UCX_TLS=tcp, lo)");
    for (const auto &row : rows) {
        ryx::bench::PrintRow(row);
    }
    return 0;
}

}  // namespace

// Parses ROUNDS, sets the environment, then either runs the benchmark (inside the namespace) or
// re-executes itself under unshare -n.
int main(int argc, char **argv)
{
    const ryx::bench::Usage usage("broadcast_remote [ROUNDS]",
                                  "Remote reads and writes of the broadcast client in a network namespace of its\nown, "
                                  "against their baselines; ROUNDS (default 3).");
    const int rounds = usage.OnlyNumber(argc, argv, 3);
    // The tests' settings unless the caller gives others.
    setenv("UCX_TLS", "tcp", 0);
    setenv("UCX_NET_DEVICES", "lo", 0);
    setenv("UCX_WARN_UNUSED_ENV_VARS", "n", 0);
    setenv("USER", "ryxbench", 0);
    // bm_host and the fabric libraries it loads come from the build.
    const char *path = std::getenv("LD_LIBRARY_PATH");
    std::string libs = std::string(RYX_BUILD_LIB_DIR) + (path != nullptr ? std::string(":") + path : "");
    // The build's library directory goes first, ahead of any existing path; overwrite 1 replaces
    // the old value.
    setenv("LD_LIBRARY_PATH", libs.c_str(), 1);
    // Set only in the re-executed child, which inherits it through execl's environment.
    if (std::getenv("RYX_NETNS_CHILD") != nullptr) {
        return Run(rounds);
    }
    // Again, inside a network namespace of its own: the fabric's port and
    // its abstract socket are then this run's alone.
    char self[4096] = {0};
    // readlink writes no terminating zero; the zeroed buffer and the size - 1 limit keep one.
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) {
        return 1;
    }
    std::string count = std::to_string(rounds);
    // Must be set before execl so the child takes the Run branch instead of re-executing again.
    setenv("RYX_NETNS_CHILD", "1", 1);
    // execl returns only on failure, which is then reported with perror.
    execl("/usr/bin/unshare", "unshare", "-n", self, count.c_str(), static_cast<char *>(nullptr));
    std::perror("broadcast_remote: unshare -n");
    return 1;
}
