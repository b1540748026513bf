// Times the identifier check (a character scan) against the baseline of
// std::regex_match with the two identifier patterns compiled once. The
// baseline runs on a thread with a large stack, since the standard matcher
// recurses once per character. Both refuse a text over 1024 characters after
// reading at most 1025 of them. Prints ns per call and scan/baseline ratio.
//
//   input_check_bench [scale]   (scale multiplies the iteration counts)
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "common/util/functions.h"
#include "support/bench_args.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Case {
    std::string label;
    std::string input;
    bool withSeparators;
    uint32_t iterations;
};

struct BaselineJob {
    const Case *bench;
    const std::regex *pattern;
    double nsPerCall;
    bool matched;
};

constexpr size_t MAX_INPUT = 1024;
volatile uint32_t gSink = 0;

double TimeScan(const Case &c, uint32_t &result)
{
    auto start = Clock::now();
    for (uint32_t i = 0; i < c.iterations; ++i) {
        result = ryx::common::InputRegularMatching(c.input.c_str(), c.withSeparators);
        gSink = gSink + result;
    }
    std::chrono::duration<double, std::nano> spent = Clock::now() - start;
    return spent.count() / c.iterations;
}

void *RunBaseline(void *arg)
{
    auto *job = static_cast<BaselineJob *>(arg);
    auto start = Clock::now();
    for (uint32_t i = 0; i < job->bench->iterations; ++i) {
        // The same cut-off as the check: a text over MAX_INPUT characters is refused unread.
        const char *text = job->bench->input.c_str();
        job->matched = strnlen(text, MAX_INPUT + 1) <= MAX_INPUT && std::regex_match(text, *job->pattern);
        gSink = gSink + (job->matched ? 1 : 0);
    }
    std::chrono::duration<double, std::nano> spent = Clock::now() - start;
    job->nsPerCall = spent.count() / job->bench->iterations;
    return nullptr;
}

bool TimeBaseline(BaselineJob &job)
{
    constexpr size_t bigStack = 64u << 20;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, bigStack);
    pthread_t thread;
    bool ok = pthread_create(&thread, &attr, RunBaseline, &job) == 0;
    pthread_attr_destroy(&attr);
    if (ok) {
        pthread_join(thread, nullptr);
    }
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    const ryx::bench::Usage usage(
        "input_check_bench [SCALE]",
        "The identifier check against std::regex_match; SCALE multiplies the iterations\n(default 1).");
    uint32_t scale = static_cast<uint32_t>(usage.OnlyNumber(argc, argv, 1));
    const std::regex withSeparators(ryx::common::INPUT_PATTERN_WITH_SEPARATORS);
    const std::regex plain(ryx::common::INPUT_PATTERN_PLAIN);

    std::vector<Case> cases;
    for (size_t length : {16u, 64u, 1024u}) {
        uint32_t iterations = static_cast<uint32_t>(200000 / length) * scale;
        for (bool sep : {true, false}) {
            std::string good(length, 'a');
            good[length / 2] = sep ? ';' : '_';
            std::string bad = good;
            bad[length - 1] = '/';  // refused only at the last character
            std::string name = std::to_string(length) + (sep ? " A" : " B");
            cases.push_back({name + " accepted", good, sep, iterations});
            cases.push_back({name + " refused", bad, sep, iterations});
        }
    }
    cases.push_back({"1MB refused", std::string(1u << 20, 'x'), false, 20 * scale});

    printf("%-18s %12s %14s %10s\n", "case", "scan ns", "regex ns", "ratio");
    for (const auto &c : cases) {
        uint32_t result = 0;
        double scan = TimeScan(c, result);
        BaselineJob job{&c, c.withSeparators ? &withSeparators : &plain, 0.0, false};
        if (!TimeBaseline(job)) {
            printf("%-18s %12.1f %14s\n", c.label.c_str(), scan, "no thread");
            continue;
        }
        if ((result == 0) != job.matched) {
            printf("%-18s results differ: scan %u, regex %d\n", c.label.c_str(), result, job.matched ? 1 : 0);
            return 1;
        }
        printf("%-18s %12.1f %14.1f %10.4f\n", c.label.c_str(), scan, job.nsPerCall, scan / job.nsPerCall);
    }
    return 0;
}
