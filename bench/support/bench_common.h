// What the benchmarks share: ucx_perftest runs with the transport both of its
// sides used, the transport our own processes used, medians of interleaved
// rounds and one table format. MB is 10^6 bytes everywhere.
#pragma once

#include <cstdint>
#include <string>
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

void PrintHeader(const std::string &title);
void PrintRow(const Row &row);

}  // namespace ryx::bench
