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
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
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

// A worker node: its namespace and environment, from cluster.sh's line for
// a client of one's own there, and its node address.
struct Worker {
    std::vector<std::string> prefix;  // ip netns exec NS env VAR=VALUE...
    std::string address;
    std::string transports;
};
// Rows of which a process failed, over the whole run.
int gFailedRows = 0;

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

// The workers in the order up lists them; empty when it printed none.
std::vector<Worker> ParseWorkers(const std::string &banner)
{
    std::vector<Worker> workers;
    std::map<std::string, std::string> addresses;  // namespace -> node address
    std::istringstream lines(banner);
    for (std::string line; std::getline(lines, line);) {
        auto on = line.find(" on ");
        auto ns = line.find("(namespace ");
        if (line.find("ryxd pid ") != std::string::npos && on != std::string::npos && ns != std::string::npos) {
            std::string address = line.substr(on + 4, line.find(' ', on + 4) - on - 4);
            addresses[line.substr(ns + 11, line.find(')', ns) - ns - 11)] = address;
            continue;
        }
        if (line.find("ip netns exec ") == std::string::npos || line.find("YOUR_CLIENT") == std::string::npos) {
            continue;
        }
        Worker worker;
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
        if (worker.prefix.size() > 5) {
            worker.address = addresses[worker.prefix[3]];
            worker.transports = "UCX " + tls + " on " + device;
            workers.push_back(worker);
        }
    }
    return workers;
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
        std::string kept = args.scratch + "/../failed." + name + "." + std::to_string(args.shuffle);
        std::printf("    %s with %u process(es) failed; their logs are kept in %s, their last lines:\n", name.c_str(),
                    count, kept.c_str());
        ++gFailedRows;
        std::filesystem::create_directories(kept, ec);
        for (uint32_t i = 0; i < count; ++i) {
            std::string log = ryx::bench::shuffle::LogFile(args.scratch, name, i);
            std::filesystem::copy_file(log, kept + "/" + std::filesystem::path(log).filename().string(),
                                       std::filesystem::copy_options::overwrite_existing, ec);
            std::ifstream in(log);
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

// zstd alone on the same bytes and threads: each thread compresses the
// partition slots of its map process's tasks at level 1, one frame each,
// then decompresses the frames. MB/s of records, compress and decompress.
std::pair<double, double> ZstdAlone(const RoleArgs &args, uint32_t threads)
{
    using namespace ryx::bench::shuffle;
    const BlobLayout layout{args.partitions, args.slot};
    struct Share {
        std::vector<char> slots;  // every slot's records, one after the other
        std::vector<size_t> lengths;
        std::vector<char> frames;
        std::vector<size_t> frameLengths;
    };
    std::vector<Share> shares(threads);
    for (uint32_t t = 0; t < threads; ++t) {
        uint64_t sum = 0;
        std::vector<char> records = MakeRecords(t, args.records, sum);
        for (const Task &task : CutTasks(records, args.records, layout)) {
            for (const auto &indexes : task.byPartition) {
                for (uint32_t index : indexes) {
                    shares[t].slots.insert(shares[t].slots.end(), &records[uint64_t{index} * RECORD],
                                           &records[uint64_t{index} * RECORD] + RECORD);
                }
                if (!indexes.empty()) {
                    shares[t].lengths.push_back(indexes.size() * RECORD);
                }
            }
        }
        shares[t].frames.resize(ZSTD_compressBound(shares[t].slots.size()) + shares[t].lengths.size() * 64);
    }
    auto timed = [&](auto body) {
        auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> workers;
        for (uint32_t t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] { body(shares[t]); });
        }
        for (auto &worker : workers) {
            worker.join();
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    double compress = timed([&](Share &share) {
        ZSTD_CCtx *cctx = ZSTD_createCCtx();
        size_t in = 0;
        size_t out = 0;
        for (size_t length : share.lengths) {
            size_t n =
                ZSTD_compressCCtx(cctx, &share.frames[out], share.frames.size() - out, &share.slots[in], length, 1);
            share.frameLengths.push_back(ZSTD_isError(n) != 0 ? 0 : n);
            in += length;
            out += share.frameLengths.back();
        }
        ZSTD_freeCCtx(cctx);
    });
    double decompress = timed([&](Share &share) {
        ZSTD_DCtx *dctx = ZSTD_createDCtx();
        std::vector<char> plain(args.slot);
        size_t at = 0;
        for (size_t length : share.frameLengths) {
            (void)ZSTD_decompressDCtx(dctx, plain.data(), plain.size(), &share.frames[at], length);
            at += length;
        }
        ZSTD_freeDCtx(dctx);
    });
    const double mb = static_cast<double>(args.records * RECORD * threads) / ryx::bench::MB;
    return {mb / compress, mb / decompress};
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

// Read by count processes on reader from the worker that holds the shuffle;
// false when a record is missing or came twice.
bool CheckRead(const char *side, const std::vector<RoleResult> &read, uint64_t sum, uint64_t records)
{
    if (read.empty() || (Sum(read, &RoleResult::sum) == sum && Sum(read, &RoleResult::records) == records)) {
        return true;
    }
    std::printf("    LOST: %s read %llu of %llu records, or others in their place\n", side,
                static_cast<unsigned long long>(Sum(read, &RoleResult::records)),
                static_cast<unsigned long long>(records));
    return false;
}

int Measure(const Options &options, const std::vector<Worker> &workers)
{
    const Worker &worker = workers.front();
    const Worker *other = workers.size() > 1 ? &workers[1] : nullptr;
    std::vector<PathRow> rows;
    for (uint32_t procs : options.procs) {
        std::string n = std::to_string(procs);
        const std::string ours = "ours: RPC " + worker.transports + ", data in the pool; file: local disk";
        rows.push_back({{"map write, " + n + " map proc(s), hash", "MB/s", {}, {}, {}, ">= 1.0"}, ours});
        rows.push_back({{"reduce read, same node, " + n + " proc(s)", "MB/s", {}, {}, {}, ">= 2.0"}, ours});
        rows.push_back({{"map write, " + n + " proc(s) vs zstd -1 alone", "MB/s", {}, {}, {}, ">= 0.85"},
                        "zstd: in process, " + n + " thread(s)"});
        rows.push_back({{"reduce read, " + n + " proc(s) vs zstd -d alone", "MB/s", {}, {}, {}, ">= 0.8"},
                        "zstd: in process, " + n + " thread(s)"});
        if (other != nullptr) {
            rows.push_back({{"reduce read, other node, " + n + " proc(s), stored MB", "MB/s", {}, {}, {}, ">= 0.8"},
                            "ours: " + other->transports + " <- " + worker.transports + "; perftest: ?"});
        }
    }
    const size_t perCount = other != nullptr ? 5 : 4;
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
            auto zstd = ZstdAlone(args, procs);
            Add(rows[perCount * k].row, rate(mapOurs), rate(mapFile));
            Add(rows[perCount * k + 1].row, rate(readOurs), rate(readFile));
            Add(rows[perCount * k + 2].row, rate(mapOurs), zstd.first);
            Add(rows[perCount * k + 3].row, rate(readOurs), zstd.second);
            // Every record back once, on both sides.
            const uint64_t written = Sum(mapFile.empty() ? mapOurs : mapFile, &RoleResult::sum);
            const uint64_t count = args.records * procs;
            lost += CheckRead("ours", readOurs, written, count) ? 0 : 1;
            lost += CheckRead("file", readFile, written, count) ? 0 : 1;
            if (other != nullptr) {
                // A reducer on the other worker fetches the blobs over the veths, against
                // perftest moving as many bytes between the same namespaces.
                std::vector<RoleResult> remote;
                if (!mapOurs.empty()) {
                    remote = RunRow(*other, "read-ours", args, procs);
                }
                lost += CheckRead("ours on the other node", remote, written, count) ? 0 : 1;
                double oursRate = 0;
                double perftestRate = 0;
                uint64_t blobs = Sum(remote, &RoleResult::blobs);
                if (!remote.empty() && blobs != 0) {
                    uint64_t stored = Sum(remote, &RoleResult::compressed);
                    oursRate = static_cast<double>(stored) / ryx::bench::MB / Seconds(remote);
                    ryx::bench::PerftestSide server{worker.prefix, worker.address};
                    ryx::bench::PerftestSide client{other->prefix, ""};
                    auto perftest = ryx::bench::RunPerftestBetween(server, client, "tag_bw", stored / blobs, blobs,
                                                                   {"-O", std::to_string(procs)});
                    perftestRate = perftest.MBps();
                    rows[perCount * k + 4].transports = "ours: " + other->transports + " <- " + worker.transports +
                                                        "; perftest: " + perftest.clientTransport + " <- " +
                                                        perftest.serverTransport;
                }
                Add(rows[perCount * k + 4].row, oursRate, perftestRate);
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
    std::printf("records lost: %d reads; rows with a failed process: %d\n", lost, gFailedRows);
    return lost == 0 && gFailedRows == 0 ? 0 : 1;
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
    std::vector<Worker> workers = ParseWorkers(banner);
    int status = 1;
    if (up != 0 || workers.empty()) {
        std::printf("the cluster did not come up (status %d):\n%s\n", up, banner.c_str());
    } else {
        status = Measure(options, workers);
    }
    std::string down;
    if (Cluster(options, "down", &down) != 0) {
        std::printf("cluster.sh down:\n%s\n", down.c_str());
    }
    return status;
}
