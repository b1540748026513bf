// What the benchmarks share: ucx_perftest runs with the transport both of its
// sides used, the transport our own processes used, medians of interleaved
// rounds and one table format. MB is 10^6 bytes everywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace ryx::bench {

constexpr double MB = 1e6;

struct PerftestResult {
    // The "Final:" line: iterations, p50 us, avg us, overall us, MB/s avg, MB/s overall, msg/s avg, msg/s overall.
    // perftest's bandwidth is MiB/s; the fields here are converted to MB/s.
    std::vector<double> final;
    std::string clientTransport;
    std::string serverTransport;
    bool Ok() const { return final.size() >= 6; }
    double P50Us() const { return Ok() ? final[1] : 0; }
    double AvgUs() const { return Ok() ? final[2] : 0; }
    double MBps() const { return Ok() ? final[5] : 0; }
};

// Runs an ucx_perftest pair on loopback with peer error handling (-e), as our
// endpoints use, under this process's UCX settings. extra: more client options
// ("-O", "16", ...).
PerftestResult RunPerftest(const std::string &test, uint64_t size, uint64_t iterations,
                           const std::vector<std::string> &extra = {});

// Where each side of a perftest pair runs: a command prefix ("ip netns exec
// NS env VAR=VALUE ...", empty for this process's own stack) and, for the
// server, the address the client reaches it at.
struct PerftestSide {
    std::vector<std::string> prefix;
    std::string address = "127.0.0.1";
};

// The same pair with each side where it says.
PerftestResult RunPerftestBetween(const PerftestSide &server, const PerftestSide &client, const std::string &test,
                                  uint64_t size, uint64_t iterations, const std::vector<std::string> &extra = {});

// The lanes of the first "ep_cfg" line in a UCX info log ("tag(tcp/lo) ka(tcp/lo)"), or "?".
std::string TransportOf(const std::string &log);

// Sends this process's UCX log (and its children's) to DIR/ucx.<pid>.log at
// info level; call before UCX is first used.
void LogUcxTo(const std::string &dir);

// The transport in pid's log written under LogUcxTo.
std::string TransportOfPid(const std::string &dir, int pid);

// "pid transport" of every process that logged under dir, joined by "; ".
std::string TransportsIn(const std::string &dir);

double Median(std::vector<double> v);

// Voluntary and involuntary context switches of this process so far, ended threads included.
double OwnContextSwitches();
// Voluntary and involuntary context switches of every live thread of a process so far.
double ContextSwitchesOf(int pid);
double Percentile(std::vector<double> v, double q);

// One row: ours and the baseline as medians over rounds, the median of the per-round ratios, and the target.
struct Row {
    std::string name;
    std::string unit;
    std::vector<double> ours;
    std::vector<double> base;
    std::vector<double> ratio;
    std::string target;
};

// The latency (us) of every call of a Measure run, and its wall time.
struct Sample {
    std::vector<double> us;
    double seconds = 0;
};

// body(thread) rounds times on each of threads threads.
template <typename Body>
Sample Measure(int threads, int rounds, Body body)
{
    using Clock = std::chrono::steady_clock;
    std::vector<std::vector<double>> each(static_cast<size_t>(threads));
    auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                auto begin = Clock::now();
                body(t);
                each[static_cast<size_t>(t)].push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
            }
        });
    }
    for (auto &worker : workers) {
        worker.join();
    }
    Sample sample;
    sample.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto &values : each) {
        sample.us.insert(sample.us.end(), values.begin(), values.end());
    }
    return sample;
}

// Runs this program again with its arguments inside `unshare -n`, with
// RYX_NETNS_CHILD=1 in its environment; returns only when that fails (1).
int RunAgainInOwnNetns(int argc, char **argv, const char *name);

void PrintHeader(const std::string &title);
void PrintRow(const Row &row);

}  // namespace ryx::bench
