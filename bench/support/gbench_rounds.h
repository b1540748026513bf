// Google Benchmark runs repeated in rounds: every pair (ours, baseline) is
// registered next to each other, so each round measures both back to back;
// the ratio of their rates is taken per round and its median printed.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/bench_args.h"

namespace ryx::bench {

class RoundRatios : public benchmark::ConsoleReporter {
public:
    // baselineOf: the baseline's run name for one of ours, "" for any other run.
    // timeRatio: print ours' time over the baseline's (below 1 is better) instead of the rate ratio.
    RoundRatios(std::function<std::string(const std::string &)> baselineOf, bool timeRatio)
        : mBaselineOf(std::move(baselineOf)), mTimeRatio(timeRatio)
    {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &run : runs) {
            auto it = run.counters.find("items_per_second");
            double time = run.GetAdjustedRealTime();
            mRates[run.benchmark_name()] = it != run.counters.end() ? it->second.value : (time > 0 ? 1 / time : 0);
        }
    }

    // Closes one round: the ratio of each pair measured in it.
    void EndRound()
    {
        for (const auto &[name, rate] : mRates) {
            std::string base = mBaselineOf(name);
            auto found = base.empty() ? mRates.end() : mRates.find(base);
            if (found != mRates.end() && found->second > 0 && rate > 0) {
                mRatios[name].push_back(mTimeRatio ? found->second / rate : rate / found->second);
            }
        }
        mRates.clear();
    }

    void PrintMedians() const
    {
        std::printf("\n%-52s %10s  (%s, median of rounds)\n", "benchmark", "ratio",
                    mTimeRatio ? "ours' time / baseline's" : "ours' rate / baseline's");
        for (auto [name, ratios] : mRatios) {
            std::sort(ratios.begin(), ratios.end());
            std::printf("%-52s %10.2f  [%zu rounds]\n", name.c_str(), ratios[ratios.size() / 2], ratios.size());
        }
    }

private:
    std::function<std::string(const std::string &)> mBaselineOf;
    bool mTimeRatio;
    std::map<std::string, double> mRates;
    std::map<std::string, std::vector<double>> mRatios;
};

// RoundRatios plus the ratios of each pair's latency percentiles ("p50_us",
// "p99_us" counters), as medians over rounds. label names the baseline in the table.
class LatencyRatios : public RoundRatios {
public:
    LatencyRatios(std::function<std::string(const std::string &)> baselineOf, std::string label = "baseline")
        : RoundRatios(baselineOf, false), mBaselineOf(std::move(baselineOf)), mLabel(std::move(label))
    {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        RoundRatios::ReportRuns(runs);
        for (const auto &run : runs) {
            for (const char *key : {"p50_us", "p99_us"}) {
                if (auto found = run.counters.find(key); found != run.counters.end()) {
                    mUs[run.benchmark_name() + " " + key].push_back(found->second.value);
                }
            }
        }
    }

    void PrintLatencyRatios() const
    {
        std::printf("\n%-52s %10s  (ours' latency / %s's, median of rounds)\n", "benchmark", "ratio", mLabel.c_str());
        for (const auto &[name, ours] : mUs) {
            std::string base = mBaselineOf(name.substr(0, name.rfind(' ')));
            auto found = base.empty() ? mUs.end() : mUs.find(base + name.substr(name.rfind(' ')));
            if (found == mUs.end() || found->second.size() != ours.size()) {
                continue;
            }
            std::vector<double> ratios;
            for (size_t i = 0; i < ours.size(); ++i) {
                if (found->second[i] > 0) {
                    ratios.push_back(ours[i] / found->second[i]);
                }
            }
            if (ratios.empty()) {
                continue;
            }
            std::printf("%-52s %10.2f  [ours %.1f us, %s %.1f us]\n", name.c_str(), MedianOf(ratios), MedianOf(ours),
                        mLabel.c_str(), MedianOf(found->second));
        }
    }

private:
    static double MedianOf(std::vector<double> v)
    {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }

    std::function<std::string(const std::string &)> mBaselineOf;
    std::string mLabel;
    std::map<std::string, std::vector<double>> mUs;
};

// Runs the registered benchmarks rounds times with one reporter; prints the medians.
inline void RunRounds(RoundRatios &reporter, int rounds)
{
    for (int round = 0; round < rounds; ++round) {
        std::printf("round %d of %d\n", round + 1, rounds);
        benchmark::RunSpecifiedBenchmarks(&reporter);
        reporter.EndRound();
    }
    reporter.PrintMedians();
}

// "--rounds=N" taken out of argv (default 3); a bad N is refused.
inline int TakeRounds(int &argc, char **argv, const Usage &usage)
{
    int rounds = 3;
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        if (!usage.Option(argv[i], "--rounds", rounds)) {
            argv[out++] = argv[i];
        }
    }
    argc = out;
    return rounds;
}

// Our --help first, then Google Benchmark's own options taken out of argv;
// whatever is left is refused.
inline void InitGbench(int &argc, char **argv, const Usage &usage)
{
    usage.Help(argc, argv);
    benchmark::Initialize(&argc, argv);
    usage.AtMost(argc, argv, 0);
}

}  // namespace ryx::bench
