// Local memory allocation benchmark on a sparse 50 GiB pool (RDMA protocol,
// nothing touched at start), baselines measured in the same run:
//  - LvaMalloc + LvaFree of 2048 bytes at 1, 2, 4 and 8 threads (every call
//    takes the process-wide statistics lock) against glibc malloc + free;
//  - LvaMalloc + LvaFree of 4 MiB (the region layer) against malloc + free;
//  - local GVA_Malloc + GVA_Free of 2048 bytes and of 4 MiB against LvaMalloc
//    + LvaFree of the same sizes.
// After the table it prints each candidate's rate as a ratio to its baseline
// (above 1: the candidate is faster). Run as bin/lva_alloc.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "memfabric/common/mf_config.h"
#include "memfabric/common/mf_config_settings.h"
#include "memfabric/gtm/spa/gva/gva.h"
#include "memfabric/gtm/spa/lva/lva_mem.h"
#include "memfabric/platform/adapter/compute/mf_module.h"
#include "ylog.h"
#include "support/gbench_rounds.h"

// The cluster layer's getter while that layer is not linked: local mode is
// node 0.
extern "C" __attribute__((weak)) uint32_t ClusterMetaGetLocalNodeId(void)
{
    return (MF_GetInitFlags() & MF_INIT_FLAG_LOCAL_MODE) != 0 ? 0 : 0xFFFFFFFFU;
}

namespace {

constexpr uint64_t SMALL = 2048;
constexpr uint64_t LARGE = 4ULL << 20;

// The pointer escapes as an input only: GCC miscompiles the read-write
// form of DoNotOptimize on a pointer under the sanitizers.
void Keep(const void *p)
{
    benchmark::DoNotOptimize(static_cast<const void *>(p));
}

void LvaRound(benchmark::State &state, uint64_t size)
{
    for (auto _ : state) {
        void *p = LvaMalloc(0, 255, size);
        Keep(p);
        if (p == nullptr || LvaFree(0, 255, size, p) != 0) {
            state.SkipWithError("lva allocation failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void MallocRound(benchmark::State &state, uint64_t size)
{
    for (auto _ : state) {
        auto *p = static_cast<char *>(malloc(size));
        Keep(p);
        p[0] = 1;
        benchmark::ClobberMemory();
        free(p);
    }
    state.SetItemsProcessed(state.iterations());
}

void GvaRound(benchmark::State &state, uint64_t size)
{
    GvaAllocReq req = {0, 0, 0, size};
    for (auto _ : state) {
        GvaAddr addr = {};
        if (GVA_Malloc(&req, &addr) != 0 || GVA_Free(&addr) != 0) {
            state.SkipWithError("gva allocation failed");
            break;
        }
        Keep(&addr);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_LvaSmall(benchmark::State &state)
{
    LvaRound(state, SMALL);
}
void BM_MallocSmall(benchmark::State &state)
{
    MallocRound(state, SMALL);
}
void BM_LvaLarge(benchmark::State &state)
{
    LvaRound(state, LARGE);
}
void BM_MallocLarge(benchmark::State &state)
{
    MallocRound(state, LARGE);
}
void BM_GvaSmall(benchmark::State &state)
{
    GvaRound(state, SMALL);
}
void BM_GvaLarge(benchmark::State &state)
{
    GvaRound(state, LARGE);
}

BENCHMARK(BM_LvaSmall)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_MallocSmall)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_LvaLarge)->UseRealTime();
BENCHMARK(BM_MallocLarge)->UseRealTime();
BENCHMARK(BM_GvaSmall)->UseRealTime();
BENCHMARK(BM_GvaLarge)->UseRealTime();

// Keeps every run's rate so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const auto &run : runs) {
            auto items = run.counters.find("items_per_second");
            mRates[run.benchmark_name()] = items != run.counters.end() ? static_cast<double>(items->second) : 0;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const
    {
        std::printf("\nratios (candidate / baseline; above 1 favours the candidate)\n");
        for (int threads = 1; threads <= 8; threads *= 2) {
            std::string suffix = "/real_time/threads:" + std::to_string(threads);
            Print("BM_LvaSmall" + suffix, "BM_MallocSmall" + suffix);
        }
        Print("BM_LvaLarge/real_time", "BM_MallocLarge/real_time");
        Print("BM_GvaSmall/real_time", "BM_LvaSmall/real_time/threads:1");
        Print("BM_GvaLarge/real_time", "BM_LvaLarge/real_time");
    }

private:
    double Rate(const std::string &name) const
    {
        auto it = mRates.find(name);
        return it != mRates.end() ? it->second : 0;
    }
    void Print(const std::string &name, const std::string &base) const
    {
        if (Rate(base) > 0) {
            std::printf("%-40s x%.2f (against %s)\n", name.c_str(), Rate(name) / Rate(base), base.c_str());
        }
    }
    std::map<std::string, double> mRates;
};

}  // namespace

int main(int argc, char **argv)
{
    const ryx::bench::Usage usage(
        "lva_alloc [Google Benchmark options]",
        "Local memory allocation against glibc malloc, and global addresses against the\nlocal allocator they sit on.");
    ryx::bench::InitGbench(argc, argv, usage);
    (void)YLOG_Init(YLOG_TYPE_STDERR, 3, nullptr, 0, 0);  // warnings and errors on standard error
    MfConfigSettings *settings = MfConfigSettingsForTest();
    settings->fileSize = 50ULL << 30;
    settings->protocol = MF_PROTOCOL_RC;
    MF_SetInitFlags(MF_INIT_FLAG_LOCAL_MODE);
    if (LvaMemInit() != 0) {
        std::fprintf(stderr, "local memory did not start\n");
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    LvaMemExit();
    return 0;
}
