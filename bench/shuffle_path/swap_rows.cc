// The swap rows: more than the worker's memory should hold. Eight times
// --mib of records go through libryx_shuffle into the first worker, whose
// swap water marks (set at up, SwapWorkerConf) make it write full blobs out
// to swap files from about half of what they hold on and release their
// memory; then
// every record is read back on the same node, the released blobs from the
// swap files. Against the file shuffle writer and reader on the same
// records, and against a 1x write and read of the same roles and processes.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "shuffle_path/path_run.h"
#include "shuffle_path/records.h"

namespace ryx::bench::shuffle {

namespace {

constexpr uint64_t SCALE = 8;            // the swap rows write SCALE x --mib
constexpr uint64_t POOL_MIB = 51200;     // cluster.sh's pool, the least the fabric accepts
constexpr uint32_t PREFERRED_PROCS = 4;  // see SwapProcs

// The process count of the swap rows: 4 when --procs names it, else the
// largest below it (else the smallest). The worker's aggregation and its
// swap engine's writers share the machine's cores with the map processes;
// four leave them half of an 8-core machine, and four is also a count the
// shuffle rows measure at 1x.
uint32_t SwapProcs(const std::vector<uint32_t> &procs)
{
    uint32_t best = 0;
    for (uint32_t n : procs) {
        if (n <= PREFERRED_PROCS && n > best) {
            best = n;
        }
    }
    return best != 0 ? best : *std::min_element(procs.begin(), procs.end());
}

// The swap files of a worker: how many, and their bytes on disk.
struct SwapFiles {
    uint64_t files = 0;
    uint64_t bytes = 0;

    std::string Text() const
    {
        char text[96];
        std::snprintf(text, sizeof(text), "%llu swap file(s), %.2f GB on disk", static_cast<unsigned long long>(files),
                      static_cast<double>(bytes) / 1e9);
        return text;
    }
};

std::string SwapDir(const Worker &worker)
{
    for (const auto &word : worker.prefix) {
        if (word.rfind("RYX_HOME=", 0) == 0) {
            return word.substr(9) + "/work/swap";  // cluster.sh's swap path for both keys
        }
    }
    return "";
}

SwapFiles CountSwapFiles(const std::string &dir)
{
    SwapFiles swap;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            ++swap.files;
            swap.bytes += static_cast<uint64_t>(st.st_blocks) * 512;
        }
    }
    return swap;
}

// DropPages for every directory below dir too: the swap engine keeps its
// files a few levels down, and writes them through the page cache.
void DropPagesBelow(const std::string &dir)
{
    DropPages(dir);
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec)) {
            DropPages(it->path().string());
        }
    }
}

}  // namespace

std::string SwapWorkerConf(const Options &options)
{
    // The marks are percents of the pool's use (used x 100 / total, rounded
    // down); the fabric calls above the high mark, so high = the percent the
    // swap starts at - 1. The blobs hold the records compressed (about 2.2x),
    // so 8 GiB of records take about 4 GiB of pool: the swap starts at a
    // quarter of what the rows write (2 GiB of 8 at the default --mib), and
    // about half of the blobs go out. The low mark only sets the mid mark,
    // below which a pass writes nothing. The release mark's default (80)
    // would keep every swapped blob in memory at these sizes: from the swap's
    // start, every pass also releases the memory of blobs already written.
    const uint64_t start = SCALE * options.mib / 4;
    const uint64_t high = std::max<uint64_t>(1, (start * 100 + POOL_MIB - 1) / POOL_MIB - 1);
    return "# The swap rows of shuffle_path: swap out from about " + std::to_string(start) +
           " MiB of pool use, released at once.\n"
           "ryx.quarn.server.swap.threshold.higher_watermark = " +
           std::to_string(high) + "\nryx.quarn.server.swap.threshold.lower_watermark = " + std::to_string(high / 2) +
           "\nryx.quarn.server.swap.threshold.free_water_mater = " + std::to_string(high + 1) + "\n";
}

void SwapRows(PathRun &run)
{
    const Options &options = run.options;
    const Worker &worker = run.workers.front();
    const uint32_t procs = SwapProcs(options.procs);
    const std::string n = std::to_string(procs);
    const std::string swapDir = SwapDir(worker);
    const std::string ours = "ours: RPC " + worker.transports + ", pool and swap files; file: local disk";
    const size_t base = run.rows.size();
    run.rows.push_back({{"swap 8x: map write, " + n + " proc(s)", "MB/s", {}, {}, {}, ">= 1.0"}, ours});
    run.rows.push_back({{"swap 8x: reduce read, same node, " + n + " proc(s)", "MB/s", {}, {}, {}, ">= 1.0"}, ours});
    run.rows.push_back({{"swap: map write 8x vs 1x, " + n + " proc(s)", "MB/s", {}, {}, {}, ">= 0.7"}, ours});
    run.rows.push_back({{"swap: reduce read 8x vs 1x, " + n + " proc(s)", "MB/s", {}, {}, {}, ">= 0.7"}, ours});
    for (int round = 0; round < options.rounds; ++round) {
        std::printf("swap round %d of %d (%u proc(s), %llu MiB then %llu MiB)\n", round + 1, options.rounds, procs,
                    static_cast<unsigned long long>(options.mib), static_cast<unsigned long long>(SCALE * options.mib));
        std::fflush(stdout);
        const bool oursFirst = round % 2 == 0;
        double written[2] = {0, 0};  // ours' MB/s at 1x and at SCALE x
        double read[2] = {0, 0};
        for (int scale = 0; scale < 2; ++scale) {
            RoleArgs args = NextShuffle(run, procs);
            args.records *= scale == 0 ? 1 : SCALE;
            const double mb = static_cast<double>(args.records * RECORD * procs) / MB;
            auto rate = [&](const std::vector<RoleResult> &r) { return r.empty() ? 0.0 : mb / Seconds(r); };
            // Both sides read cold: the swap files too are written back and
            // out of the page cache.
            SwapFiles swapped;
            StageResults r = RunStages(run, worker, args, procs, oursFirst, "", {}, [&] {
                DropPagesBelow(swapDir);
                swapped = CountSwapFiles(swapDir);
            });
            const uint64_t sum = Sum(r.mapOurs.empty() ? r.mapFile : r.mapOurs, &RoleResult::sum);
            const uint64_t count = args.records * procs;
            run.lost += CheckRead("ours", r.readOurs, sum, count) ? 0 : 1;
            run.lost += CheckRead("file", r.readFile, sum, count) ? 0 : 1;
            written[scale] = rate(r.mapOurs);
            read[scale] = rate(r.readOurs);
            std::printf("    %llu MiB: %s before the read; write %.1f, file %.1f; read %.1f, file %.1f MB/s\n",
                        static_cast<unsigned long long>(mb * MB / (1 << 20)), swapped.Text().c_str(), written[scale],
                        rate(r.mapFile), read[scale], rate(r.readFile));
            std::fflush(stdout);
            if (scale == 1) {
                Add(run.rows[base].row, written[1], rate(r.mapFile));
                Add(run.rows[base + 1].row, read[1], rate(r.readFile));
                run.rows[base].transports = ours + "; " + swapped.Text();
                run.rows[base + 1].transports = run.rows[base].transports;
            }
            EndShuffle(run, worker, args);
        }
        Add(run.rows[base + 2].row, written[1], written[0]);
        Add(run.rows[base + 3].row, read[1], read[0]);
    }
}

}  // namespace ryx::bench::shuffle
