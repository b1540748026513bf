// Object data movement, allocation and mapping against the plain operations
// they stand on, baselines measured in the same run (sparse 50 GiB pool,
// local mode, node 0):
//  - BmObj_Read and BmObj_Write of 4 KiB, 1 MiB and 64 MiB on a one-slice
//    object and on a 64 MiB object of 256 KiB slices grown by 256 KiB
//    expansions (id and range checks included), against memcpy of the same
//    size between the same buffers;
//  - BmObj_Alloc + BmObj_Free of 4 MiB and 300 MiB against GVA_Malloc +
//    GVA_Free of the same slices;
//  - BmObj_Map + BmObj_SysFileMap + munmap of 1, 100 and 7008 slices against
//    one mmap + munmap of the same length of the pool descriptor;
//  - with --remote, in a network namespace of its own: BmObj_Read of 64 MiB
//    from the other node of the two-node fixture against ucx_perftest
//    ucp_get of 1 MiB with the same UCX settings.
// After the table it prints each candidate's rate as a ratio to its baseline
// (above 1: the candidate is faster). Run as bin/bmobj_data [--remote].
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "memfabric/common/mf_config.h"
#include "memfabric/common/mf_config_settings.h"
#include "memfabric/gtm/spa/gva/gva.h"
#include "memfabric/gtm/spa/lva/lva_media.h"
#include "memfabric/gtm/spa/lva/lva_mem.h"
#include "memfabric/platform/adapter/compute/mf_module.h"
#include "memfabric/vexl/rmem/bmobj_alloc.h"
#include "memfabric/vexl/rmem/bmobj_data.h"
#include "memfabric/vexl/rmem/bmobj_map.h"
#include "memfabric/vexl/rmem/bmobj_ns.h"
#include "support/bench_common.h"
#include "support/two_node.h"
#include "ylog.h"
#include "support/bench_args.h"

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;
constexpr uint64_t BIG = 64 * MiB;

// gOneSlice is made by one BmObj_Alloc of BIG bytes. BM_Memcpy copies up to BIG bytes from its
// firstSlice.localAddr, so that first slice is read as covering the whole object. gSliced is built
// by Grown from 256 KiB pieces.
BmInnerId gOneSlice{};
BmInnerId gSliced{};
// Sized to BIG so that the largest Arg(BIG) transfer fits. It is the destination of reads and the
// source of writes, and Local fills it with ones before any run.
std::vector<char> gBuffer(BIG);

void Keep(const void *p)
{
    // Hands the address to DoNotOptimize so that the stores into the id are not dropped as unused.
    benchmark::DoNotOptimize(static_cast<const void *>(p));
}

// An object of count slices of 256 KiB, grown one slice at a time.
bool Grown(uint64_t count, BmInnerId *id)
{
    // The first 256 KiB piece comes from the allocation and each further one from an expansion, so
    // count pieces take one BmObj_Alloc and count - 1 BmObj_Expand calls. For count 256 that is
    // 255 expansions, giving 64 MiB.
    if (BmObj_Alloc("default", 256 * KiB, 0, 0, id) != 0) {
        return false;
    }
    // Receives the length BmObj_Expand reports; nothing reads it.
    uint64_t len = 0;
    for (uint64_t i = 1; i < count; ++i) {
        if (BmObj_Expand(id, 256 * KiB, 0, &len) != 0) {
            // Stops at the first failed expansion. The pieces already added stay allocated under
            // id.
            return false;
        }
    }
    return true;
}

void RWRound(benchmark::State &state, const BmInnerId &id, bool write)
{
    // The benchmark argument is the byte count, and every transfer starts at object offset 0 and
    // buffer offset 0.
    uint64_t size = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        int ret = write ? BmObj_Write(&id, 0, size, gBuffer.data(), 0) : BmObj_Read(&id, 0, size, gBuffer.data(), 0);
        if (ret != 0) {
            // An error ends the run, and the library reports the error instead of a rate.
            state.SkipWithError("object transfer failed");
            break;
        }
        // Makes the compiler treat memory as read and written, so the transfers into gBuffer are
        // not treated as dead stores.
        benchmark::ClobberMemory();
    }
    // Drives bytes_per_second, which RatioReporter compares; for example, 1000 iterations of 1 MiB
    // count as 1000 MiB.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_ReadOneSlice(benchmark::State &state)
{
    RWRound(state, gOneSlice, false);
}
void BM_WriteOneSlice(benchmark::State &state)
{
    RWRound(state, gOneSlice, true);
}
void BM_ReadSliced(benchmark::State &state)
{
    RWRound(state, gSliced, false);
}
void BM_WriteSliced(benchmark::State &state)
{
    RWRound(state, gSliced, true);
}
void BM_Memcpy(benchmark::State &state)
{
    uint64_t size = static_cast<uint64_t>(state.range(0));
    // Copies straight from the first slice's local address, so the baseline moves the same bytes
    // without the object call's id and range checks.
    auto *slice = reinterpret_cast<char *>(gOneSlice.firstSlice.localAddr);
    for (auto _ : state) {
        memcpy(gBuffer.data(), slice, size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_ObjAlloc(benchmark::State &state)
{
    uint64_t size = static_cast<uint64_t>(state.range(0)) * MiB;
    for (auto _ : state) {
        BmInnerId id{};
        // The object is allocated and freed in the same iteration, so the pool returns to its
        // starting state each time. A failure in either call ends the run.
        if (BmObj_Alloc("default", size, 0, 0, &id) != 0 || BmObj_Free(&id, 0) != 0) {
            state.SkipWithError("object allocation failed");
            break;
        }
        Keep(&id);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_GvaSlices(benchmark::State &state)
{
    uint64_t size = static_cast<uint64_t>(state.range(0)) * MiB;
    // The segment sizes are worked out once, before timing, by asking BmObj_ChooseSeg for the
    // slice it would pick for the remaining length. The timed loop then repeats only the GVA
    // calls.
    std::vector<uint64_t> plan;
    for (uint64_t rest = size; rest > 0;) {
        uint64_t slice = 0;
        uint64_t sizeClass = 0;
        (void)BmObj_ChooseSeg(rest, 0, &slice, &sizeClass);
        plan.push_back(slice);
        // The last chosen slice may be larger than what remains, in which case the remainder is
        // taken as covered and the plan ends.
        rest = slice >= rest ? 0 : rest - slice;
    }
    std::vector<GvaAddr> addrs(plan.size());
    for (auto _ : state) {
        for (size_t i = 0; i < plan.size(); ++i) {
            GvaAllocReq req{0, 0, 0, plan[i]};
            if (GVA_Malloc(&req, &addrs[i]) != 0) {
                state.SkipWithError("gva allocation failed");
                // Leaves the function rather than the loop, so the items count is not set after an
                // error.
                return;
            }
        }
        for (auto &addr : addrs) {
            (void)GVA_Free(&addr);
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Holds one object per slice count, grown in Local before any run. operator[] in BM_ObjMap would
// insert an empty id for a count that was never grown.
std::map<int64_t, BmInnerId> gMapped;

void BM_ObjMap(benchmark::State &state)
{
    const BmInnerId &id = gMapped[state.range(0)];
    for (auto _ : state) {
        uint32_t *ids = nullptr;
        uint64_t *offsets = nullptr;
        uint32_t *lengths = nullptr;
        uint32_t count = 0;
        uint64_t length = 0;
        void *base = nullptr;
        // BmObj_Map returns three arrays describing the slices plus the total length.
        // BmObj_SysFileMap maps them into one range at base, and the caller releases the arrays
        // with free after unmapping.
        if (BmObj_Map(&id, &ids, &count, &length, &offsets, &lengths) != 0 ||
            BmObj_SysFileMap(length, count, offsets, lengths, ids, 0, 0, &base) != 0) {
            state.SkipWithError("mapping failed");
            break;
        }
        munmap(base, length);
        free(ids);
        free(offsets);
        free(lengths);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Mmap(benchmark::State &state)
{
    // Matches the object's length: count pieces of 256 KiB, so 7008 gives 1752 MiB, mapped from
    // offset 0 of the pool descriptor.
    uint64_t length = static_cast<uint64_t>(state.range(0)) * 256 * KiB;
    for (auto _ : state) {
        void *p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, LvaShmFd(), 0);
        if (p == MAP_FAILED) {
            state.SkipWithError("mmap failed");
            break;
        }
        munmap(p, length);
    }
    state.SetItemsProcessed(state.iterations());
}

// UseRealTime adds the "/real_time" suffix to every run name, and PrintRatios builds its lookup
// keys with that suffix.
BENCHMARK(BM_ReadOneSlice)->Arg(4096)->Arg(MiB)->Arg(BIG)->UseRealTime();
BENCHMARK(BM_WriteOneSlice)->Arg(4096)->Arg(MiB)->Arg(BIG)->UseRealTime();
BENCHMARK(BM_ReadSliced)->Arg(4096)->Arg(MiB)->Arg(BIG)->UseRealTime();
BENCHMARK(BM_WriteSliced)->Arg(4096)->Arg(MiB)->Arg(BIG)->UseRealTime();
BENCHMARK(BM_Memcpy)->Arg(4096)->Arg(MiB)->Arg(BIG)->UseRealTime();
BENCHMARK(BM_ObjAlloc)->Arg(4)->Arg(300)->UseRealTime();
BENCHMARK(BM_GvaSlices)->Arg(4)->Arg(300)->UseRealTime();
BENCHMARK(BM_ObjMap)->Arg(1)->Arg(100)->Arg(7008)->UseRealTime();
BENCHMARK(BM_Mmap)->Arg(1)->Arg(100)->Arg(7008)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const auto &run : runs) {
            auto bytes = run.counters.find("bytes_per_second");
            auto items = run.counters.find("items_per_second");
            // Takes bytes_per_second if the run set bytes, otherwise items_per_second, otherwise
            // 0. A zero rate makes Print skip any pair where that run is the baseline.
            double rate = bytes != run.counters.end()   ? static_cast<double>(bytes->second)
                          : items != run.counters.end() ? static_cast<double>(items->second)
                                                        : 0;
            mRates[run.benchmark_name()] = rate;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const
    {
        std::printf("\nratios (candidate / baseline; above 1 favours the candidate)\n");
        // These strings must match the decimal form of the Args above: 4096, MiB = 1048576 and BIG
        // = 67108864.
        for (const char *size : {"4096", "1048576", "67108864"}) {
            for (const char *name : {"BM_ReadOneSlice", "BM_WriteOneSlice", "BM_ReadSliced", "BM_WriteSliced"}) {
                Print(std::string(name) + "/" + size + "/real_time", std::string("BM_Memcpy/") + size + "/real_time");
            }
        }
        for (const char *size : {"4", "300"}) {
            Print(std::string("BM_ObjAlloc/") + size + "/real_time",
                  std::string("BM_GvaSlices/") + size + "/real_time");
        }
        for (const char *count : {"1", "100", "7008"}) {
            Print(std::string("BM_ObjMap/") + count + "/real_time", std::string("BM_Mmap/") + count + "/real_time");
        }
    }

private:
    double Rate(const std::string &name) const
    {
        auto it = mRates.find(name);
        return it != mRates.end() ? it->second : 0;
    }
    void Print(const std::string &name, const std::string &base) const
    {
        // Skips pairs whose baseline is missing or zero, for example when a filter left it out or
        // it was skipped with an error.
        if (Rate(base) > 0) {
            // The candidate rate divided by the baseline rate, so 2000 MB/s against 4000 MB/s
            // prints x0.50.
            std::printf("%-40s x%.2f (against %s)\n", name.c_str(), Rate(name) / Rate(base), base.c_str());
        }
    }
    std::map<std::string, double> mRates;
};

int Local(int argc, char **argv, const ryx::bench::Usage &usage)
{
    // Initialize removes the Google Benchmark flags from argv, and AtMost then refuses any
    // positional argument that remains.
    benchmark::Initialize(&argc, argv);
    usage.AtMost(argc, argv, 0);
    (void)YLOG_Init(YLOG_TYPE_STDERR, 3, nullptr, 0, 0);
    MfConfigSettings *settings = MfConfigSettingsForTest();
    settings->fileSize = 50ULL << 30;
    settings->protocol = MF_PROTOCOL_RC;
    settings->isolated = 0;
    // Local mode is set before LvaMemInit and NsMetaInit bring up the pool and the namespace
    // metadata.
    MF_SetInitFlags(MF_INIT_FLAG_LOCAL_MODE);
    if (LvaMemInit() != 0 || NsMetaInit() != 0) {
        std::fprintf(stderr, "the object service did not start\n");
        return 1;
    }
    (void)BmObj_FdTableInit();  // the socket may be taken; the table is filled first
    // BIG / (256 KiB) = 256 pieces, so gSliced has the same 64 MiB length as gOneSlice.
    if (BmObj_Alloc("default", BIG, 0, 0, &gOneSlice) != 0 || !Grown(BIG / (256 * KiB), &gSliced)) {
        std::fprintf(stderr, "objects not allocated\n");
        return 1;
    }
    // The keys match the Args of BM_ObjMap and BM_Mmap.
    for (int64_t count : {1, 100, 7008}) {
        if (!Grown(static_cast<uint64_t>(count), &gMapped[count])) {
            std::fprintf(stderr, "object of %lld slices not allocated\n", static_cast<long long>(count));
            return 1;
        }
    }
    // Writes every page of the buffer so that the first timed transfer does not pay for faulting
    // it in.
    memset(gBuffer.data(), 1, gBuffer.size());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}

// In the namespace: A reads 64 MiB of an object of B, against ucp_get.
int Remote(int rounds)
{
    // Runs inside the new network namespace, where only lo exists. It brings lo up and adds the
    // two addresses, and PATH is fixed so the ip tool resolves.
    if (system("PATH=/usr/sbin:/usr/bin:/sbin:/bin; ip link set lo up && ip addr replace 127.0.0.2/8 dev lo && "
               "ip addr replace 127.0.0.3/8 dev lo") != 0) {
        std::printf("namespace addresses failed\n");
        return 1;
    }
    ryx::test::TwoNodes nodes;
    // Both hosts must answer "0" to bminit before an object can be placed on B.
    if (!nodes.Up() || nodes.a->Cmd("bminit") != "0" || nodes.b->Cmd("bminit") != "0") {
        std::printf("the two hosts did not come up\n");
        return 1;
    }
    // The reply is expected as exactly two words, a status of "0" followed by the object id that A
    // then reads.
    auto words = nodes.b->Words("bmalloc " + std::to_string(BIG) + " 0");
    if (words.size() != 2 || words[0] != "0") {
        std::printf("no object on B\n");
        return 1;
    }
    ryx::bench::Row row{"BmObj_Read 64 MiB from the other node vs ucp_get 1 MiB", "MB/s", {}, {}, {}, ""};
    for (int r = 0; r < rounds; ++r) {
        // The first token of A's reply is parsed as the rate. If it does not parse, ours stays 0.
        std::istringstream in(nodes.a->Cmd("bmreadrate " + words[1] + " " + std::to_string(BIG) + " 8"));
        double ours = 0;
        in >> ours;
        auto pt = ryx::bench::RunPerftest("ucp_get", MiB, 512);
        row.ours.push_back(ours);
        row.base.push_back(pt.MBps());
        // A perftest rate of zero gives a ratio of 0 rather than a division by zero.
        row.ratio.push_back(pt.MBps() > 0 ? ours / pt.MBps() : 0);
    }
    const char *tls = getenv("UCX_TLS");
    ryx::bench::PrintHeader(std::string("object reads between nodes, UCX_TLS=") + (tls != nullptr ? tls : "(default)") +
                            " (medians; ratio: ours / perftest)");
    ryx::bench::PrintRow(row);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const ryx::bench::Usage usage(
        "bmobj_data [Google Benchmark options]\n       bmobj_data --remote [--rounds=N]",
        "Object reads, writes, allocation and mapping against memcpy, global addresses\nand mmap; with --remote, reads "
        "between the two hosts of the two-node fixture\nagainst ucx_perftest (default 3 rounds).");
    usage.Help(argc, argv);
    bool remote = false;
    int rounds = 3;
    int out = 1;
    // Compacts argv in place: --remote and --rounds are consumed, and every other argument is kept
    // in order after argv[0] for Google Benchmark.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--remote") {
            remote = true;
        } else if (!usage.Option(arg, "--rounds", rounds)) {
            argv[out++] = argv[i];
        }
    }
    argc = out;
    if (!remote) {
        return Local(argc, argv, usage);
    }
    usage.AtMost(argc, argv, 0);
    // The variable is set only by the parent below before it re-executes this binary, so its
    // presence means this process is already inside the namespace.
    if (getenv("RYX_NETNS_CHILD") != nullptr) {
        return Remote(rounds);
    }
    char self[4096] = {0};
    // A trial unshare -n checks that namespaces are allowed here. readlink gets this binary's
    // path, and reading at most sizeof - 1 bytes into the zeroed buffer keeps it NUL-terminated.
    if (ryx::test::RunProcess({"/usr/bin/unshare", "-n", "/bin/true"}, {}).status != 0 ||
        readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) {
        std::printf("network namespaces are refused here (unshare -n failed)\n");
        return 1;
    }
    // The environment is inherited by the child: the marker, UCX restricted to lo, and TCP as
    // transport unless UCX_TLS was already given.
    setenv("RYX_NETNS_CHILD", "1", 1);
    setenv("UCX_NET_DEVICES", "lo", 1);
    setenv("UCX_WARN_UNUSED_ENV_VARS", "n", 1);
    if (getenv("UCX_TLS") == nullptr) {
        setenv("UCX_TLS", "tcp", 1);
    }
    // Flushes pending output so that it is not printed again or interleaved with the child's
    // output.
    fflush(stdout);
    // Re-runs this binary under unshare -n with the same round count, and exits with the child's
    // status.
    return ryx::test::WaitExit(
        ryx::test::SpawnProcess({"/usr/bin/unshare", "-n", self, "--remote", "--rounds=" + std::to_string(rounds)}));
}
