// The broadcast client's lookup of a mapped block (the key text, the
// cache's read lock, the entry's read lock) at 1, 4 and 16 threads, on one
// variable and on 64, against a std::unordered_map of the same keys under a
// std::shared_mutex. ns per call; ratio: ours / baseline (below 1 is better).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/support/bench_common.h"
#include "common/util/functions.h"
#include "quarn/sdk/broadcast/base/broadcast_sdk_cache.h"
#include "support/bench_args.h"

namespace {

using ryx::bench::Row;

// Calls made by each thread in one measurement.
constexpr int CALLS = 200000;
constexpr uint32_t BLOCKS = 3;

// The steps of an obtain whose block is mapped already.
uint64_t Obtain(ryx::quarn::BroadcastSdkCache &cache, const std::string &app, uint32_t id, uint32_t block)
{
    // The key text is rebuilt on every call. A missing entry or a block at or past the entry's id
    // count returns 0.
    auto entry = cache.GetVarInfo(ryx::common::GenBcVarName(app, id));
    if (entry == nullptr || block >= entry->mBmIds.size()) {
        return 0;
    }
    std::shared_lock<std::shared_mutex> read(entry->mRwLock);
    return entry->mRawAddrs[block];
}

// One shared_mutex guards the whole map. Each key holds a copy of the address vector set in the
// cache.
struct Baseline {
    std::unordered_map<std::string, std::vector<uint64_t>> map;
    std::shared_mutex lock;
    uint64_t Find(const std::string &app, uint32_t id, uint32_t block)
    {
        std::shared_lock<std::shared_mutex> read(lock);
        auto it = map.find(ryx::common::GenBcVarName(app, id));
        return it == map.end() || block >= it->second.size() ? 0 : it->second[block];
    }
};

void Rows(int rounds)
{
    ryx::bench::PrintHeader("Obtain of a mapped block");
    for (uint32_t variables : {1U, 64U}) {
        ryx::quarn::BroadcastSdkCache cache;
        Baseline base;
        for (uint32_t v = 0; v < variables; ++v) {
            const std::string key = ryx::common::GenBcVarName("app_1", v);
            std::vector<std::string> ids(BLOCKS, std::string(64, 'x'));
            (void)cache.InsertVarInfo(key, ids, std::vector<uint64_t>(BLOCKS, 4096));
            auto entry = cache.GetVarInfo(key);
            for (uint32_t b = 0; b < BLOCKS; ++b) {
                entry->mRawAddrs[b] = 0x1000 * (b + 1);
            }
            base.map[key] = entry->mRawAddrs;
        }
        for (int threads : {1, 4, 16}) {
            Row row{std::to_string(variables) + " variable(s), " + std::to_string(threads) + " thread(s)",
                    "ns/call",
                    {},
                    {},
                    {},
                    "report"};
            for (int round = 0; round < rounds; ++round) {
                // Accumulating into the volatile sink keeps every lookup from being optimized
                // away.
                volatile uint64_t sink = 0;
                auto ours = ryx::bench::Measure(threads, 1, [&](int t) {
                    for (int i = 0; i < CALLS; ++i) {
                        // Thread t starts at variable t modulo the count, and blocks cycle through
                        // 0 to 2. With one variable, every thread contends on the same entry.
                        sink = sink + Obtain(cache, "app_1", static_cast<uint32_t>(i + t) % variables, i % BLOCKS);
                    }
                });
                auto theirs = ryx::bench::Measure(threads, 1, [&](int t) {
                    for (int i = 0; i < CALLS; ++i) {
                        sink = sink + base.Find("app_1", static_cast<uint32_t>(i + t) % variables, i % BLOCKS);
                    }
                });
                const double calls = static_cast<double>(CALLS) * threads;
                // The figure is seconds × 1e9 / (CALLS × threads) × threads, which equals seconds
                // × 1e9 / CALLS, the per-thread time per call. For example, 0.02 s gives 100 ns at
                // any thread count.
                row.ours.push_back(ours.seconds * 1e9 / calls * threads);
                row.base.push_back(theirs.seconds * 1e9 / calls * threads);
                row.ratio.push_back(row.ours.back() / row.base.back());
            }
            ryx::bench::PrintRow(row);
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    const ryx::bench::Usage usage("broadcast_client [ROUNDS]",
                                  "The broadcast client's obtain of a mapped block at 1, 4 and 16 threads against\na "
                                  "std::unordered_map under a std::shared_mutex; ROUNDS (default 3).");
    // The only positional argument is the round count, 3 when absent.
    const int rounds = usage.OnlyNumber(argc, argv, 3);
    Rows(rounds);
    return 0;
}
