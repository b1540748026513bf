// shuffle_path: a job's shuffle end to end against the engine's file
// shuffle. It brings up the local cluster of scripts/cluster.sh (ZooKeeper,
// a meta-node ryxd and a worker ryxd, each node in a network namespace of
// its own joined by veth pairs; --no-kerberos, a --dir of its own), runs
// map and reduce tasks as processes in the worker's namespace with the
// node's environment, linking libryx_shuffle from the node's tree as an
// engine's task does, and takes the cluster down at the end.
//   map write:  1 / 4 / 8 map processes write their share of the records
//     through libryx_shuffle (get, obtain, fill, commit waiting for the
//     worker's aggregation, release) against the engine's file shuffle
//     writer on the same records (each partition one zstd level 1 frame,
//     one data and one index file per map task, no fsync).
//   reduce read, same node: as many reduce processes read every partition
//     back through the stream reader, decompressed, against the file reader
//     (its segment of every data file through the index file, after fsync
//     and posix_fadvise(DONTNEED) of the files, decompressed).
// Every reducer sums its records; a total that differs from the writers'
// is reported as lost records. Rounds interleave the rows and alternate
// which side goes first; the table shows medians. MB = 10^6 bytes of
// records (before compression).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shuffle_path/records.h"
#include "shuffle_path/roles.h"
#include "support/bench_args.h"
#include "support/bench_common.h"
#include "support/run_process.h"

namespace {

using ryx::bench::shuffle::RoleArgs;
using ryx::bench::shuffle::RoleResult;

struct Options {
    std::string dir;
    int rounds = 3;
    uint64_t mib = 1024;
    std::vector<uint32_t> procs{1, 4, 8};
    uint32_t partitions = 200;
    uint32_t slotKib = 64;
};

// The worker's namespace and environment, from cluster.sh's line for a client of one's own.
struct Worker {
    std::vector<std::string> prefix;  // ip netns exec NS env VAR=VALUE...
    std::string transports;
};

std::string Self()
{
    char self[4096] = {0};
    return readlink("/proc/self/exe", self, sizeof(self) - 1) > 0 ? self : "";
}

int Cluster(const Options &options, const std::string &command, std::string *out = nullptr)
{
    std::vector<std::string> env{"RYX_BUILD_DIR=" RYX_BUILD_ROOT, "RYX_DEMO_MIB=4"};
    for (char **e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    auto run = ryx::test::RunProcess(
        {"/bin/bash", RYX_SOURCE_DIR "/scripts/cluster.sh", "--dir", options.dir, "--no-kerberos", command}, env);
    if (out != nullptr) {
        *out = run.out;
    }
    return run.status;
}

bool ParseWorker(const std::string &banner, Worker &worker)
{
    std::istringstream lines(banner);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("ip netns exec ") == std::string::npos || line.find("YOUR_CLIENT") == std::string::npos) {
            continue;
        }
        std::istringstream words(line.substr(line.find("ip netns exec ")));
        std::string tls = "?";
        std::string device = "?";
        for (std::string word; words >> word && word != "YOUR_CLIENT";) {
            std::string plain;
            for (size_t i = 0; i < word.size(); ++i) {
                if (word[i] == '\\' && i + 1 < word.size()) {
                    ++i;
                }
                plain += word[i];
            }
            if (plain.rfind("UCX_TLS=", 0) == 0) {
                tls = plain.substr(8);
            } else if (plain.rfind("UCX_NET_DEVICES=", 0) == 0) {
                device = plain.substr(16);
            }
            worker.prefix.push_back(plain);
        }
        worker.transports = "ours: RPC UCX " + tls + " on " + device + ", data in the node's pool; file: local disk";
        return worker.prefix.size() > 5;
    }
    return false;
}

double Seconds(const std::vector<RoleResult> &results)
{
    int64_t start = results.front().startNs;
    int64_t end = results.front().endNs;
    for (const auto &r : results) {
        start = std::min(start, r.startNs);
        end = std::max(end, r.endNs);
    }
    return static_cast<double>(end - start) / 1e9;
}

// count processes of role name, started together once all are ready;
// their results, empty when one failed.
std::vector<RoleResult> RunRow(const Worker &worker, const std::string &name, RoleArgs args, uint32_t count)
{
    std::error_code ec;
    std::filesystem::remove_all(args.scratch, ec);
    std::filesystem::create_directories(args.scratch, ec);
    std::vector<pid_t> pids;
    args.count = count;
    for (uint32_t i = 0; i < count; ++i) {
        args.index = i;
        std::vector<std::string> argv = worker.prefix;
        argv.push_back(Self());
        argv.emplace_back("role");
        for (const auto &arg : ryx::bench::shuffle::RoleArgv(name, args)) {
            argv.push_back(arg);
        }
        pids.push_back(ryx::test::SpawnProcess(argv));
    }
    // Every process prepares its records and its library first.
    bool failed = false;
    for (uint32_t i = 0; i < count && !failed; ++i) {
        while (!std::filesystem::exists(ryx::bench::shuffle::ReadyFile(args.scratch, name, i), ec)) {
            int status = 0;
            if (waitpid(pids[i], &status, WNOHANG) == pids[i]) {
                pids[i] = -1;
                failed = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::ofstream(ryx::bench::shuffle::GoFile(args.scratch, name)) << "go\n";
    std::vector<RoleResult> results;
    for (uint32_t i = 0; i < count; ++i) {
        if (pids[i] > 0 && ryx::test::WaitExit(pids[i]) != 0) {
            failed = true;
        }
        RoleResult result;
        if (!failed && ryx::bench::shuffle::ReadResult(args.scratch, name, i, result)) {
            results.push_back(result);
        }
    }
    if (failed || results.size() != count) {
        std::printf("    %s with %u process(es) failed; the last lines of their logs:\n", name.c_str(), count);
        for (uint32_t i = 0; i < count; ++i) {
            std::ifstream in(ryx::bench::shuffle::LogFile(args.scratch, name, i));
            std::vector<std::string> lines;
            for (std::string line; std::getline(in, line);) {
                lines.push_back(line);
            }
            for (size_t l = lines.size() > 4 ? lines.size() - 4 : 0; l < lines.size(); ++l) {
                std::printf("      [%u] %s\n", i, lines[l].c_str());
            }
        }
        results.clear();
    }
    return results;
}

uint64_t Sum(const std::vector<RoleResult> &results, uint64_t RoleResult::*field)
{
    uint64_t total = 0;
    for (const auto &r : results) {
        total += r.*field;
    }
    return total;
}

// Written back to the device and out of the page cache: the reader starts cold.
void DropPages(const std::string &dir)
{
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
        int fd = open(entry.path().c_str(), O_RDONLY);
        if (fd >= 0) {
            (void)fsync(fd);
            (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            close(fd);
        }
    }
}

struct PathRow {
    ryx::bench::Row row;
    std::string transports;
};

void Add(ryx::bench::Row &row, double ours, double base)
{
    row.ours.push_back(ours);
    row.base.push_back(base);
    row.ratio.push_back(base > 0 ? ours / base : 0);
}

int Measure(const Options &options, const Worker &worker)
{
    std::vector<PathRow> rows;
    for (uint32_t procs : options.procs) {
        std::string n = std::to_string(procs);
        rows.push_back({{"map write, " + n + " map proc(s), hash", "MB/s", {}, {}, {}, ">= 1.0"}, worker.transports});
        rows.push_back({{"reduce read, same node, " + n + " proc(s)", "MB/s", {}, {}, {}, ">= 2.0"},
                        worker.transports});
    }
    const uint64_t total = options.mib << 20;
    uint32_t shuffle = 0;
    int lost = 0;
    for (int round = 0; round < options.rounds; ++round) {
        std::printf("round %d of %d\n", round + 1, options.rounds);
        std::fflush(stdout);
        bool oursFirst = round % 2 == 0;
        for (size_t k = 0; k < options.procs.size(); ++k) {
            uint32_t procs = options.procs[k];
            RoleArgs args;
            args.shuffle = ++shuffle;
            args.scratch = options.dir + "/bench/scratch";
            args.files = options.dir + "/bench/files/" + std::to_string(args.shuffle);
            args.records = total / ryx::bench::shuffle::RECORD / procs;
            args.partitions = options.partitions;
            args.slot = options.slotKib << 10;
            std::error_code ec;
            std::filesystem::create_directories(args.files, ec);
            const double mb = static_cast<double>(args.records * ryx::bench::shuffle::RECORD * procs) / ryx::bench::MB;
            std::vector<RoleResult> mapOurs;
            std::vector<RoleResult> mapFile;
            for (int side = 0; side < 2; ++side) {
                if ((side == 0) == oursFirst) {
                    mapOurs = RunRow(worker, "map-ours", args, procs);
                } else {
                    mapFile = RunRow(worker, "map-file", args, procs);
                }
            }
            DropPages(args.files);
            if (!mapOurs.empty() && RunRow(worker, "stage-done", args, 1).empty()) {
                mapOurs.clear();
            }
            std::vector<RoleResult> readOurs;
            std::vector<RoleResult> readFile;
            for (int side = 0; side < 2; ++side) {
                if ((side == 0) == oursFirst) {
                    readOurs = mapOurs.empty() ? readOurs : RunRow(worker, "read-ours", args, procs);
                } else {
                    readFile = mapFile.empty() ? readFile : RunRow(worker, "read-file", args, procs);
                }
            }
            auto rate = [&](const std::vector<RoleResult> &r) { return r.empty() ? 0.0 : mb / Seconds(r); };
            Add(rows[2 * k].row, rate(mapOurs), rate(mapFile));
            Add(rows[2 * k + 1].row, rate(readOurs), rate(readFile));
            // Every record back once, on both sides.
            const uint64_t written = Sum(mapFile.empty() ? mapOurs : mapFile, &RoleResult::sum);
            for (const auto *read : {&readOurs, &readFile}) {
                if (!read->empty() && (Sum(*read, &RoleResult::sum) != written ||
                                       Sum(*read, &RoleResult::records) != args.records * procs)) {
                    std::printf("    LOST: %s read %llu of %llu records, or others\n",
                                read == &readOurs ? "ours" : "file",
                                static_cast<unsigned long long>(Sum(*read, &RoleResult::records)),
                                static_cast<unsigned long long>(args.records * procs));
                    ++lost;
                }
            }
            RunRow(worker, "clean", args, 1);
            std::filesystem::remove_all(args.files, ec);
        }
    }
    std::printf("\nshuffle path on the local cluster (%llu MiB of 100-byte records, %u partitions, %u KiB slots)\n",
                static_cast<unsigned long long>(options.mib), options.partitions, options.slotKib);
    std::printf("  %-44s %10s %10s %7s  %-7s %s\n", "row (MB/s)", "ours", "baseline", "ratio", "target", "transports");
    for (const auto &r : rows) {
        std::printf("  %-44s %10.1f %10.1f %7.2f  %-7s %s   [%zu rounds]\n", r.row.name.c_str(),
                    ryx::bench::Median(r.row.ours), ryx::bench::Median(r.row.base), ryx::bench::Median(r.row.ratio),
                    r.row.target.c_str(), r.transports.c_str(), r.row.ratio.size());
    }
    std::printf("records lost: %d reads\n", lost);
    return lost == 0 ? 0 : 1;
}

std::vector<uint32_t> ProcsOf(const std::string &text, const ryx::bench::Usage &usage)
{
    std::vector<uint32_t> procs;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        procs.push_back(static_cast<uint32_t>(usage.Number(item)));
    }
    if (procs.empty()) {
        usage.Refuse("--procs names no count");
    }
    return procs;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && std::string(argv[1]) == "role") {
        return ryx::bench::shuffle::RunRole(argc - 2, argv + 2);
    }
    const ryx::bench::Usage usage(
        "shuffle_path [--dir=DIR] [--rounds=N] [--mib=N] [--procs=N,...] [--partitions=N] [--slot-kib=N]",
        "A job's shuffle on the local cluster of scripts/cluster.sh (root; started with\n"
        "--no-kerberos in DIR, default build/shuffle_path, and taken down at the end):\n"
        "map processes write N MiB of 100-byte records (default 1024) through\n"
        "libryx_shuffle and reduce processes read them back, against the engine's file\n"
        "shuffle writer and reader on the same records; --procs: the process counts\n"
        "(default 1,4,8); 3 interleaved rounds by default.");
    usage.Help(argc, argv);
    Options options;
    options.dir = std::filesystem::current_path().string() + "/build/shuffle_path";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        int mib = 0;
        int value = 0;
        std::string text;
        if (usage.Option(arg, "--dir", text)) {
            options.dir = std::filesystem::absolute(text).lexically_normal().string();
        } else if (usage.Option(arg, "--rounds", options.rounds)) {
        } else if (usage.Option(arg, "--mib", mib)) {
            options.mib = static_cast<uint64_t>(mib);
        } else if (usage.Option(arg, "--procs", text)) {
            options.procs = ProcsOf(text, usage);
        } else if (usage.Option(arg, "--partitions", value)) {
            options.partitions = static_cast<uint32_t>(value);
        } else if (usage.Option(arg, "--slot-kib", value)) {
            options.slotKib = static_cast<uint32_t>(value);
        } else {
            usage.Refuse("unknown argument '" + arg + "'");
        }
    }
    if (getuid() != 0) {
        std::fprintf(stderr, "shuffle_path: the local cluster needs root\n");
        return 1;
    }
    std::filesystem::create_directories(options.dir);
    std::string banner;
    std::printf("bringing the cluster up in %s\n", options.dir.c_str());
    std::fflush(stdout);
    int up = Cluster(options, "up", &banner);
    Worker worker;
    int status = 1;
    if (up != 0 || !ParseWorker(banner, worker)) {
        std::printf("the cluster did not come up (status %d):\n%s\n", up, banner.c_str());
    } else {
        status = Measure(options, worker);
    }
    std::string down;
    if (Cluster(options, "down", &down) != 0) {
        std::printf("cluster.sh down:\n%s\n", down.c_str());
    }
    return status;
}
