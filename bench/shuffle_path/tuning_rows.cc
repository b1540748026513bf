// The tuning rows: INFER_BY_HISTORY from a worker's namespace to the meta
// node's tuning service holding 10,000 history records, p50 and p99,
// against a plain TCP round trip of the same bytes between the same
// namespaces.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <thread>

#include "shuffle_path/path_run.h"
#include "shuffle_path/tuning_roles.h"
#include "support/run_process.h"

namespace ryx::bench::shuffle {

namespace {

// Timed calls of each side and round, after one untimed pass over the questions.
constexpr uint64_t CALLS = 2000;

// The baseline's echo server in the meta node's namespace, on its address;
// its pid (0 when it did not start) and port.
std::pair<pid_t, uint16_t> StartEcho(const Worker &meta, const std::string &scratch)
{
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    std::filesystem::create_directories(scratch, ec);
    RoleArgs args;
    args.scratch = scratch;
    args.extra = meta.address;
    std::vector<std::string> argv = meta.prefix;
    argv.push_back(Self());
    argv.emplace_back("role");
    for (const auto &arg : RoleArgv("tuning-echo", args)) {
        argv.push_back(arg);
    }
    pid_t pid = test::SpawnProcess(argv);
    // Bounded: a server that neither listens nor ends in 30 s counts as failed.
    for (int waited = 0; pid > 0 && waited < 30000; ++waited) {
        uint16_t port = EchoPort(scratch);
        if (port != 0) {
            return {pid, port};
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return {0, 0};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (pid > 0) {
        kill(pid, SIGKILL);
        (void)test::WaitExit(pid);
    }
    return {0, 0};
}

}  // namespace

void TuningRows(PathRun &run)
{
    const Options &options = run.options;
    const Worker &worker = run.workers.front();
    if (run.meta == nullptr) {
        std::printf("    tuning: the cluster's banner names no meta node\n");
        ++run.failedRows;
        return;
    }
    const Worker &meta = *run.meta;
    const size_t base = run.rows.size();
    const std::string transports =
        "ours: TLS RPC, " + worker.transports + " -> " + meta.address + "; baseline: TCP, same namespaces";
    run.rows.push_back({{"tuning INFER_BY_HISTORY p50, 10,000 records", "us", {}, {}, {}, "<= 50"}, transports});
    run.rows.push_back({{"tuning INFER_BY_HISTORY p99, 10,000 records", "us", {}, {}, {}, "<= 50"}, transports});

    RoleArgs args;
    args.scratch = options.dir + "/bench/scratch";
    args.files = options.dir + "/bench/tuning";
    // Queries of this run's own: the meta node keeps the history of earlier runs.
    const std::string tag = std::to_string(std::time(nullptr));
    args.extra = tag;
    args.shuffle = ++run.shuffle;
    std::error_code ec;
    std::filesystem::remove_all(args.files, ec);
    std::filesystem::create_directories(args.files, ec);
    std::printf("tuning: recording %u history records\n", TUNING_RECORDS);
    std::fflush(stdout);
    std::vector<RoleResult> recorded = RunRow(run, worker, "tuning-record", args, 1);
    if (recorded.empty()) {
        return;
    }
    std::printf("tuning: recorded and every question asked once in %.1f s\n", Seconds(recorded));
    auto [echo, port] = StartEcho(meta, options.dir + "/bench/tuning-echo");
    if (echo == 0) {
        std::printf("    tuning: the echo server did not start in the meta node's namespace; its log is in %s\n",
                    (options.dir + "/bench/tuning-echo").c_str());
        ++run.failedRows;
        return;
    }
    args.records = CALLS;
    for (int round = 0; round < options.rounds; ++round) {
        std::printf("tuning round %d of %d\n", round + 1, options.rounds);
        std::fflush(stdout);
        std::vector<double> ours;
        std::vector<double> tcp;
        for (int side = 0; side < 2; ++side) {
            if ((side == 0) == (round % 2 == 0)) {
                args.extra = tag;
                args.shuffle = ++run.shuffle;
                if (!RunRow(run, worker, "tuning-infer", args, 1).empty()) {
                    ours = ReadLatencies(args.scratch, "tuning-infer", 0);
                }
            } else {
                args.extra = meta.address + ":" + std::to_string(port);
                if (!RunRow(run, worker, "tuning-tcp", args, 1).empty()) {
                    tcp = ReadLatencies(args.scratch, "tuning-tcp", 0);
                }
            }
        }
        Add(run.rows[base].row, Percentile(ours, 0.5), Percentile(tcp, 0.5));
        Add(run.rows[base + 1].row, Percentile(ours, 0.99), Percentile(tcp, 0.99));
    }
    kill(echo, SIGTERM);
    (void)test::WaitExit(echo);
}

}  // namespace ryx::bench::shuffle
