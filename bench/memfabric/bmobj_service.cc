// The object service's gather against the copy it stands on, baseline
// measured in the same run (sparse 50 GiB pool, local mode, node 0): a
// default memory gather of 1000 groups of 64 KiB (one slice each, from 1000
// objects) into an existing 64 MiB destination, against memcpy of the same
// 64 MiB between two buffers. Prints the ratio after the table (above 1: the
// gather is faster). Run as bin/bmobj_service.
#include <benchmark/benchmark.h>
#include <string.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "memfabric/common/mf_config.h"
#include "memfabric/common/mf_config_settings.h"
#include "memfabric/gtm/spa/lva/lva_mem.h"
#include "memfabric/platform/adapter/compute/mf_module.h"
#include "memfabric/utils/algs/mf_base64.h"
#include "memfabric/vexl/rmem/bmobj_alloc.h"
#include "memfabric/vexl/rmem/bmobj_gather.h"
#include "memfabric/vexl/rmem/bmobj_ns.h"
#include "ylog.h"

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t GROUPS = 1000;
constexpr uint64_t PIECE = 64 * KiB;

std::vector<std::string> gIds;
std::vector<BmSliceDesc> gSlices;
std::vector<uint8_t> gList;
char gDst[64] = {0};
std::vector<char> gFrom(GROUPS *PIECE, 1);
std::vector<char> gTo(GROUPS *PIECE);

std::string Text(const BmInnerId &id)
{
    char text[64] = {0};
    MfBase64EncodeUuid(reinterpret_cast<const uint8_t *>(&id), text, BM_INNER_ID_SIZE, sizeof(text));
    return text;
}

bool Prepare()
{
    gIds.resize(GROUPS);
    gSlices.assign(GROUPS, BmSliceDesc{PIECE, 0});
    gList.assign(sizeof(BmSlicesGroupInfo) + GROUPS * sizeof(BmSliceGroup), 0);
    auto *info = reinterpret_cast<BmSlicesGroupInfo *>(gList.data());
    info->groupNum = GROUPS;
    for (uint64_t i = 0; i < GROUPS; ++i) {
        BmInnerId id{};
        if (BmObj_Alloc("default", PIECE, 0, 0, &id) != 0) {
            return false;
        }
        gIds[i] = Text(id);
        info->groups[i].src.bmId = gIds[i].c_str();
        info->groups[i].ns = "default";
        info->groups[i].sliceNum = 1;
        info->groups[i].slices = &gSlices[i];
    }
    BmInnerId dst{};
    if (BmObj_Alloc("default", GROUPS * PIECE, 0, 0, &dst) != 0) {
        return false;
    }
    strcpy(gDst, Text(dst).c_str());
    return true;
}

void BM_Gather(benchmark::State &state)
{
    auto *info = reinterpret_cast<BmSlicesGroupInfo *>(gList.data());
    BmDestHandle dst = {gDst, const_cast<char *>("default")};
    for (auto _ : state) {
        uint64_t out = 0;
        if (BmObj_GatherDefault(0, info, 0, &dst, &out) != 0) {
            state.SkipWithError("gather failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * GROUPS * PIECE));
}

void BM_Memcpy(benchmark::State &state)
{
    for (auto _ : state) {
        memcpy(gTo.data(), gFrom.data(), gTo.size());
        benchmark::DoNotOptimize(gTo.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * GROUPS * PIECE));
}

BENCHMARK(BM_Gather)->UseRealTime();
BENCHMARK(BM_Memcpy)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const auto &run : runs) {
            auto bytes = run.counters.find("bytes_per_second");
            mRates[run.benchmark_name()] = bytes != run.counters.end() ? static_cast<double>(bytes->second) : 0;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios()
    {
        double base = mRates["BM_Memcpy/real_time"];
        if (base > 0) {
            std::printf("\nBM_Gather/real_time x%.2f (against BM_Memcpy/real_time)\n",
                        mRates["BM_Gather/real_time"] / base);
        }
    }

private:
    std::map<std::string, double> mRates;
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    (void)YLOG_Init(YLOG_TYPE_STDERR, 3, nullptr, 0, 0);
    MfConfigSettings *settings = MfConfigSettingsForTest();
    settings->fileSize = 50ULL << 30;
    settings->protocol = MF_PROTOCOL_RC;
    settings->isolated = 0;
    MF_SetInitFlags(MF_INIT_FLAG_LOCAL_MODE);
    if (LvaMemInit() != 0 || NsMetaInit() != 0 || !Prepare()) {
        std::fprintf(stderr, "the object service did not start\n");
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
