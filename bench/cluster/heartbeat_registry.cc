// heartbeat_registry: the heart-beat path (GetOrCreateManager plus a time
// store) from 8 threads over 10,000 keys, with and without a time-out scan
// of the whole registry every 10 ms. Prints the path's p99 with the scan
// over its p99 without it (Google Benchmark).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cluster/heart_beat_manager.h"
#include "support/gbench_rounds.h"

namespace {

using ryx::cluster::HeartBeatManager;

// Key i maps to instance "application_<i/10>" and process "executor<i%10>", so the 10,000 keys are
// 1,000 instances with 10 processes each and every (instance, process) pair is distinct; for
// example, i = 1234 gives application_123 and executor4.
constexpr int kKeys = 10000;
constexpr int kThreads = 8;

struct Names {
    std::vector<std::string> instances;
    std::vector<std::string> processes;
    Names()
    {
        for (int i = 0; i < kKeys; ++i) {
            instances.push_back("application_" + std::to_string(i / 10));
            processes.push_back("executor" + std::to_string(i % 10));
        }
    }
};

// The function-local static is built once, on the first call, and the language makes that
// initialisation thread-safe, so all benchmark threads share one set of names.
const Names &TheNames()
{
    static Names names;
    return names;
}

// Thread 0 of the "with scan" run sets and clears the flag and owns the scanner thread; the
// scanner polls the flag between scans.
std::atomic<bool> gScanning{false};
std::thread gScanner;

// Picks the element at index floor(0.99 * (n - 1)), so 1001 samples give index 990. nth_element
// reorders the caller's vector in place. An empty vector returns 0 instead of being indexed.
double P99(std::vector<double> &values)
{
    if (values.empty()) {
        return 0;
    }
    size_t index = static_cast<size_t>(0.99 * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(index), values.end());
    return values[index];
}

void HeartBeatPath(benchmark::State &state)
{
    const Names &names = TheNames();
    bool scan = state.range(0) != 0;
    // Only thread 0 pre-creates all keys and starts the scanner. The benchmark library holds every
    // thread at the start of its loop, so the registry is full before any timing begins.
    if (state.thread_index() == 0) {
        for (int i = 0; i < kKeys; ++i) {
            HeartBeatManager::GetOrCreateManager(0, names.instances[i], names.processes[i]);
        }
        if (scan) {
            gScanning.store(true);
            gScanner = std::thread([] {
                while (gScanning.load()) {
                    // DoNotOptimize keeps each full scan's result alive, so the scan is not
                    // dropped; the 10 ms sleep sets the scan period.
                    benchmark::DoNotOptimize(HeartBeatManager::GetTimeoutManagers(0));
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            });
        }
    }
    std::vector<double> latencies;
    // Reserving about a million samples up front keeps vector growth out of most loop iterations.
    latencies.reserve(1 << 20);
    // Threads start at t * 7919 modulo 10,000 and then walk consecutive keys with wraparound; for
    // example, thread 2 starts at 15838 % 10000 = 5838.
    size_t key = static_cast<size_t>(state.thread_index()) * 7919;
    for (auto _ : state) {
        size_t i = key++ % kKeys;
        auto start = std::chrono::steady_clock::now();
        auto entry = HeartBeatManager::GetOrCreateManager(0, names.instances[i], names.processes[i]);
        // The timed span covers the lookup and this store of the current wall-clock second.
        entry->mLastHeartBeatTime.store(static_cast<int64_t>(std::time(nullptr)));
        latencies.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
    }
    // kAvgThreads sums the per-thread p99 values and divides by the thread count, so the reported
    // figure is the mean of the 8 threads' p99s.
    state.counters["p99_ns"] = benchmark::Counter(P99(latencies), benchmark::Counter::kAvgThreads);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0 && scan) {
        gScanning.store(false);
        gScanner.join();
    }
}
// Argument 0 runs without the scan and 1 runs with it; the run names then begin "HeartBeatPath/0"
// and "HeartBeatPath/1", which main relies on.
BENCHMARK(HeartBeatPath)->Arg(0)->Arg(1)->Threads(kThreads)->UseRealTime()->MinTime(1.0);

class P99Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &run : runs) {
            auto found = run.counters.find("p99_ns");
            if (found != run.counters.end()) {
                // Runs are keyed by name, so a repeated name keeps only its last value.
                mP99[run.benchmark_name()] = found->second.value;
            }
        }
    }
    std::map<std::string, double> mP99;
};

}  // namespace

int main(int argc, char **argv)
{
    const ryx::bench::Usage usage("heartbeat_registry [Google Benchmark options]",
                                  "8 threads on the heart-beat path over 10,000 keys with and without a\nconcurrent "
                                  "timeout scan; prints the p99 with the scan / without.");
    ryx::bench::InitGbench(argc, argv, usage);
    P99Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double without = 0;
    double with = 0;
    // Any run whose name does not start with "HeartBeatPath/0" counts as the scanned run; if there
    // are several, the last one in map order wins.
    for (const auto &[name, p99] : reporter.mP99) {
        (name.find("HeartBeatPath/0") == 0 ? without : with) = p99;
    }
    std::printf("heart-beat p99: %.0f ns without the scan, %.0f ns with it, ratio %.2f (target: close to 1)\n", without,
                with, without > 0 ? with / without : 0);
    benchmark::Shutdown();
    return 0;
}
