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
//   sort: the same in sort mode, each map task sorting its records by
//     partition and key; ours commits them plain in the hash layout.
//   tuning: INFER_BY_HISTORY from a process in the worker's namespace to the
//     meta node's tuning service holding 10,000 history records, p50 and
//     p99, against a TCP round trip of the same bytes to an echo server in
//     the meta node's namespace.
//   broadcast: one variable of --mib / 4 MiB written once by a driver through
//     libryx_broadcast, read by 8 executor processes through it (summed PSS
//     against 8 private copies, the fetches against one memcpy).
//   swap: 8 times as many records into a worker whose swap water marks
//     send blobs out to swap files, read back on the same node (swap_rows.cc).
// Every reducer sums its records; a total that differs from the writers'
// is reported as lost records. Rounds interleave the rows and alternate
// which side goes first; the table shows medians. MB = 10^6 bytes of
// records (before compression).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "shuffle_path/path_run.h"
#include "support/bench_args.h"
#include "support/run_process.h"

namespace {

using ryx::bench::shuffle::Options;
using ryx::bench::shuffle::PathRow;
using ryx::bench::shuffle::PathRun;
using ryx::bench::shuffle::Worker;

// The groups of rows, by the name --rows takes; a group may need ryx.conf
// lines of its own on the workers, which up gives them.
struct Group {
    const char *name;
    void (*rows)(PathRun &);
    std::string (*workerConf)(const Options &) = nullptr;
};
const Group GROUPS[] = {
    {"shuffle", ryx::bench::shuffle::ShuffleRows},
    {"sort", ryx::bench::shuffle::SortRows},
    {"java", ryx::bench::shuffle::JavaRows},
    {"tuning", ryx::bench::shuffle::TuningRows},
    {"broadcast", ryx::bench::shuffle::BroadcastRows},
    {"swap", ryx::bench::shuffle::SwapRows, ryx::bench::shuffle::SwapWorkerConf},
};

int Cluster(const Options &options, const std::string &command, std::string *out = nullptr,
            const std::string &workerConf = "")
{
    std::vector<std::string> env{"RYX_BUILD_DIR=" RYX_BUILD_ROOT, "RYX_DEMO_MIB=4"};
    if (!workerConf.empty()) {
        env.push_back("RYX_WORKER_CONF=" + workerConf);
    }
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

// The workers in the order up lists them; empty when it printed none. The
// meta node's namespace and address go to meta (address empty when none).
std::vector<Worker> ParseWorkers(const std::string &banner, Worker &meta)
{
    std::vector<Worker> workers;
    std::map<std::string, std::string> addresses;  // namespace -> node address
    std::map<std::string, pid_t> daemons;          // namespace -> its ryxd
    std::istringstream lines(banner);
    for (std::string line; std::getline(lines, line);) {
        auto on = line.find(" on ");
        auto ns = line.find("(namespace ");
        auto pid = line.find("ryxd pid ");
        if (pid != std::string::npos && on != std::string::npos && ns != std::string::npos) {
            std::string address = line.substr(on + 4, line.find(' ', on + 4) - on - 4);
            std::string name = line.substr(ns + 11, line.find(')', ns) - ns - 11);
            addresses[name] = address;
            if (line.find("meta node") != std::string::npos) {
                meta.prefix = {"ip", "netns", "exec", name};
                meta.address = address;
            }
            daemons[name] = static_cast<pid_t>(std::strtol(line.c_str() + pid + 9, nullptr, 10));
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
            worker.daemon = daemons.count(worker.prefix[3]) != 0 ? daemons[worker.prefix[3]] : -1;
            worker.transports = "UCX " + tls + " on " + device;
            workers.push_back(worker);
        }
    }
    return workers;
}

int Measure(const Options &options, const std::vector<Worker> &workers, const Worker &meta)
{
    PathRun run{options, workers, {}, 0, 0, 0};
    run.meta = meta.address.empty() ? nullptr : &meta;
    for (const auto &name : options.groups) {
        for (const auto &group : GROUPS) {
            if (name == group.name) {
                group.rows(run);
            }
        }
    }
    std::printf("\nshuffle path on the local cluster (%llu MiB of 100-byte records, %u partitions, %u KiB slots)\n",
                static_cast<unsigned long long>(options.mib), options.partitions, options.slotKib);
    std::printf("  %-44s %10s %10s %7s  %-7s %s\n", "row", "ours", "baseline", "ratio", "target", "transports");
    for (const auto &r : run.rows) {
        std::printf("  %-44s %10.1f %10.1f %7.2f  %-7s %s   [%s, %zu rounds]\n", r.row.name.c_str(),
                    ryx::bench::Median(r.row.ours), ryx::bench::Median(r.row.base), ryx::bench::Median(r.row.ratio),
                    r.row.target.c_str(), r.transports.c_str(), r.row.unit.c_str(), r.row.ratio.size());
    }
    std::printf("records lost: %d reads; rows with a failed process: %d\n", run.lost, run.failedRows);
    return run.lost == 0 && run.failedRows == 0 ? 0 : 1;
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

std::vector<std::string> GroupsOf(const std::string &text, const ryx::bench::Usage &usage)
{
    std::vector<std::string> groups;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        bool known = false;
        for (const auto &group : GROUPS) {
            known = known || item == group.name;
        }
        if (!known) {
            usage.Refuse("--rows: no group of rows is called '" + item + "'");
        }
        groups.push_back(item);
    }
    if (groups.empty()) {
        usage.Refuse("--rows names no group");
    }
    return groups;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && std::string(argv[1]) == "role") {
        return ryx::bench::shuffle::RunRole(argc - 2, argv + 2);
    }
    const ryx::bench::Usage usage(
        "shuffle_path [--dir=DIR] [--rounds=N] [--mib=N] [--procs=N,...] [--partitions=N] [--slot-kib=N]\n"
        "             [--rows=GROUP,...]",
        "A job's shuffle on the local cluster of scripts/cluster.sh (root; started with\n"
        "--no-kerberos in DIR, default build/shuffle_path, and taken down at the end):\n"
        "map processes write N MiB of 100-byte records (default 1024) through\n"
        "libryx_shuffle and reduce processes read them back, against the engine's file\n"
        "shuffle writer and reader on the same records; --procs: the process counts\n"
        "(default 1,4,8); 3 interleaved rounds by default. --rows: the groups of rows to\n"
        "run, in order (default all: shuffle,sort,java,tuning,broadcast,swap). sort: the\n"
        "map tasks sort by partition and key, as the engine's sort writer does. java: the\n"
        "same tasks from JVMs through the shuffle bridge against the file shuffle written\n"
        "in Java. tuning: INFER_BY_HISTORY from the worker to the meta node's tuning\n"
        "service over 10,000 history records against a TCP round trip of the same bytes.\n"
        "broadcast: one variable of N/4 MiB (256 MiB at the default) written once through\n"
        "libryx_broadcast, then read by 8 processes of the worker through it, against 8\n"
        "private copies (summed PSS) and one memcpy of its size (time). swap: 8 x N MiB\n"
        "(8 GiB at the default) through 4 map processes (or the largest --procs count\n"
        "below 4) into a worker whose swap water marks, set at up, send blobs out to\n"
        "swap files from 2 x N MiB of pool use on, then read back; the map processes\n"
        "hold their records (8 x N MiB in all), and the swap files and the file\n"
        "shuffle's files take up to as much disk.");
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
        } else if (usage.Option(arg, "--rows", text)) {
            options.groups = GroupsOf(text, usage);
        } else if (usage.Option(arg, "--slot-kib", value)) {
            options.slotKib = static_cast<uint32_t>(value);
        } else {
            usage.Refuse("unknown argument '" + arg + "'");
        }
    }
    if (options.groups.empty()) {
        for (const auto &group : GROUPS) {
            options.groups.emplace_back(group.name);
        }
    }
    if (getuid() != 0) {
        std::fprintf(stderr, "shuffle_path: the local cluster needs root\n");
        return 1;
    }
    std::filesystem::create_directories(options.dir);
    std::error_code ec;
    std::string banner;
    std::printf("bringing the cluster up in %s\n", options.dir.c_str());
    std::fflush(stdout);
    // The workers' lines of the chosen groups, in a file beside the state
    // directory (up empties that).
    std::string conf;
    for (const auto &name : options.groups) {
        for (const auto &group : GROUPS) {
            conf += name == group.name && group.workerConf != nullptr ? group.workerConf(options) : "";
        }
    }
    const std::string confFile = options.dir + ".worker.conf";
    if (!conf.empty()) {
        std::ofstream(confFile) << conf;
    }
    int up = Cluster(options, "up", &banner, conf.empty() ? "" : confFile);
    std::filesystem::remove(confFile, ec);
    Worker meta;
    std::vector<Worker> workers = ParseWorkers(banner, meta);
    int status = 1;
    if (up != 0 || workers.empty()) {
        std::printf("the cluster did not come up (status %d):\n%s\n", up, banner.c_str());
    } else {
        status = Measure(options, workers, meta);
    }
    std::string down;
    if (Cluster(options, "down", &down) != 0) {
        std::printf("cluster.sh down:\n%s\n", down.c_str());
    } else {
        // The workers' swap files serve nothing once their daemons stopped
        // (a start empties the directories anyway): their disk comes back now.
        for (const char *node : {"worker", "worker2"}) {
            std::filesystem::remove_all(options.dir + "/" + node + "/work/swap", ec);
        }
    }
    return status;
}
