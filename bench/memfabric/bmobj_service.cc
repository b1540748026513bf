// The object service against what it stands on, baselines measured in the
// same run. Built, not run by CI.
//   bmobj_service [benchmark flags]  local mode (sparse 50 GiB pool, node 0):
//     a default memory gather of 1000 groups of 64 KiB (one slice each, from
//     1000 objects) into an existing 64 MiB destination against memcpy of the
//     same 64 MiB (ratio after the table, above 1: the gather is faster);
//     then swap-out and same-node specific swap-in of 2 MiB objects, 8 in
//     flight, against TierSwapAsyncWrite/TierSwapAsyncRead of the same bytes
//     through a second swapper on the same directory.
//   bmobj_service ipc [ROUNDS]       client IPC rows (bmobj_service_ipc.cc)
//   bmobj_service remote [ROUNDS]    two-node gathers, in a network namespace
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/memfabric/bmobj_service.h"
#include "memfabric/common/mf_config.h"
#include "memfabric/common/mf_config_settings.h"
#include "memfabric/common/mf_threadpool.h"
#include "memfabric/gtm/spa/lva/lva_mem.h"
#include "memfabric/platform/adapter/compute/mf_module.h"
#include "memfabric/utils/algs/mf_base64.h"
#include "memfabric/vexl/rmem/bm_server.h"
#include "memfabric/vexl/rmem/bmobj_alloc.h"
#include "memfabric/vexl/rmem/bmobj_data.h"
#include "memfabric/vexl/rmem/bmobj_gather.h"
#include "memfabric/vexl/rmem/bmobj_map.h"
#include "memfabric/vexl/rmem/bmobj_ns.h"
#include "memfabric/vexl/rmem/bmobj_swap.h"
#include "memfabric/vexl/rmem/bmobj_swap_ops.h"
#include "support/bench_common.h"
#include "tierswap/src/capi/tierswap_api.h"
#include "ylog.h"
#include "support/bench_args.h"

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t GROUPS = 1000;
// GROUPS * PIECE is 1000 × 64 KiB = 64000 KiB. This is both the gather's byte count and the memcpy
// baseline's size.
constexpr uint64_t PIECE = 64 * KiB;

// The text ids must outlive the list, since each group stores its string's c_str pointer. The
// strings are not changed after Prepare.
std::vector<std::string> gIds;
std::vector<BmSliceDesc> gSlices;
// A raw byte buffer holding one BmSlicesGroupInfo header followed by GROUPS BmSliceGroup entries,
// reached through info->groups[i].
std::vector<uint8_t> gList;
// The destination's text id. It must fit in 64 bytes, which is the size Text encodes into.
char gDst[64] = {0};
std::vector<char> gFrom(GROUPS *PIECE, 1);
std::vector<char> gTo(GROUPS *PIECE);

std::string Text(const BmInnerId &id)
{
    char text[64] = {0};
    // Encodes the BM_INNER_ID_SIZE raw bytes of the id as text into a 64-byte zeroed buffer.
    MfBase64EncodeUuid(reinterpret_cast<const uint8_t *>(&id), text, BM_INNER_ID_SIZE, sizeof(text));
    return text;
}

bool Prepare()
{
    gIds.resize(GROUPS);
    // One slice descriptor per group, each initialised to {PIECE, 0}. Group i points at element i,
    // so the vector must not be resized afterwards.
    gSlices.assign(GROUPS, BmSliceDesc{PIECE, 0});
    gList.assign(sizeof(BmSlicesGroupInfo) + GROUPS * sizeof(BmSliceGroup), 0);
    auto *info = reinterpret_cast<BmSlicesGroupInfo *>(gList.data());
    info->groupNum = GROUPS;
    for (uint64_t i = 0; i < GROUPS; ++i) {
        BmInnerId id{};
        if (BmObj_Alloc("default", PIECE, 0, 0, &id) != 0) {
            return false;
        }
        // Written once, as gFrom is, so that no round pays the first touch.
        if (BmObj_Write(&id, 0, PIECE, gFrom.data(), 0) != 0) {
            return false;
        }
        gIds[i] = Text(id);
        info->groups[i].src.bmId = gIds[i].c_str();
        info->groups[i].ns = "default";
        info->groups[i].sliceNum = 1;
        info->groups[i].slices = &gSlices[i];
    }
    BmInnerId dst{};
    // The destination holds all GROUPS pieces back to back.
    if (BmObj_Alloc("default", GROUPS * PIECE, 0, 0, &dst) != 0) {
        return false;
    }
    strcpy(gDst, Text(dst).c_str());
    BmDestHandle handle = {gDst, const_cast<char *>("default")};
    uint64_t out = 0;
    // An untimed first gather into the new destination, so that timed rounds write into an object
    // that has already been written.
    return BmObj_GatherDefault(0, info, 0, &handle, &out) == 0;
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
    // Counts the same GROUPS * PIECE bytes as BM_Memcpy, so the two rates compare equal work.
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
            // Only bytes_per_second is kept, and a run without it is recorded as 0.
            mRates[run.benchmark_name()] = bytes != run.counters.end() ? static_cast<double>(bytes->second) : 0;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios()
    {
        // operator[] yields 0 for a missing name, which the base > 0 check turns into no ratio
        // line.
        double base = mRates["BM_Memcpy/real_time"];
        if (base > 0) {
            std::printf("\nBM_Gather/real_time x%.2f (against BM_Memcpy/real_time)\n",
                        mRates["BM_Gather/real_time"] / base);
        }
    }

private:
    std::map<std::string, double> mRates;
};

constexpr uint64_t SWAP_OBJ = 2ULL << 20;
// 64 objects of 2 MiB, so each direction moves 128 MiB per round.
constexpr int SWAP_OBJS = 64;
constexpr int IN_FLIGHT = 8;
constexpr uint32_t SWAP_QUEUE = 1024;
constexpr uint32_t SWAP_TASKS = 1024;
constexpr uint32_t SWAP_AIO = 64;

// At most IN_FLIGHT started, each ended by Done().
class Window {
public:
    void Enter()
    {
        std::unique_lock<std::mutex> hold(mLock);
        mCond.wait(hold, [this] { return mBusy < IN_FLIGHT; });
        ++mBusy;
    }
    void Done(bool ok)
    {
        std::lock_guard<std::mutex> hold(mLock);
        --mBusy;
        // mFailed is never cleared, so once it is set every later Drain on the same Window reports
        // failure.
        mFailed = mFailed || !ok;
        // notify_all wakes both kinds of waiter: a blocked Enter waiting for a free slot and Drain
        // waiting for zero.
        mCond.notify_all();
    }
    bool Drain()
    {
        std::unique_lock<std::mutex> hold(mLock);
        mCond.wait(hold, [this] { return mBusy == 0; });
        return !mFailed;
    }

private:
    std::mutex mLock;
    std::condition_variable mCond;
    int mBusy = 0;
    bool mFailed = false;
};

// Each object has its own context, so its completion writes its bucket into its own slot of the
// buckets vector.
struct SwapOutCtx {
    Window *window;
    uint64_t *bucket;
};

void SwapOutDone(void *user, int32_t result, uint64_t bucket)
{
    auto *ctx = static_cast<SwapOutCtx *>(user);
    *ctx->bucket = bucket;
    ctx->window->Done(result == 0);
}

// Registered as the service's bucket id conversion function. It returns 0 and leaves the output
// untouched.
int KeepBucket(void *, const char *, uint64_t *)
{
    return 0;
}

int IgnoreMarks(void *, int32_t, uint64_t)
{
    return 0;
}

double MBps(double seconds)
{
    // Converts one round's 128 MiB into MB/s. A time of 0, which Timed returns on failure, gives
    // 0.
    return seconds > 0 ? static_cast<double>(SWAP_OBJ) * SWAP_OBJS / ryx::bench::MB / seconds : 0;
}

template <typename Fn>
double Timed(Fn fn)
{
    auto start = std::chrono::steady_clock::now();
    // A failed operation yields 0 seconds, and MBps turns that into a rate of 0, which marks the
    // round as failed.
    if (!fn()) {
        return 0;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Swap-out of SWAP_OBJS objects and their specific swap-in into a second
// object, 8 in flight: MB/s of each.
bool ServiceSwapRound(const char *bytes, double *outRate, double *inRate)
{
    std::vector<std::string> ids(SWAP_OBJS);
    std::vector<uint64_t> buckets(SWAP_OBJS, 0);
    // Objects written before timing, as the engine row's buffer is.
    for (auto &id : ids) {
        BmInnerId inner{};
        if (BmObj_Alloc("default", SWAP_OBJ, 0, 0, &inner) != 0 || BmObj_Write(&inner, 0, SWAP_OBJ, bytes, 0) != 0) {
            return false;
        }
        id = Text(inner);
    }
    BmInnerId target{};
    // The target has IN_FLIGHT slots of 2 MiB, 16 MiB in all. Swap-in thread t writes only at
    // offset t * SWAP_OBJ, so threads never share a slot.
    if (BmObj_Alloc("default", SWAP_OBJ * IN_FLIGHT, 0, 0, &target) != 0 ||
        BmObj_Write(&target, 0, SWAP_OBJ * IN_FLIGHT, bytes, 0) != 0) {
        return false;
    }
    std::string targetId = Text(target);
    Window window;
    std::vector<SwapOutCtx> ctxs(SWAP_OBJS);
    *outRate = MBps(Timed([&] {
        for (int i = 0; i < SWAP_OBJS; ++i) {
            // Waits for a free slot before starting, which keeps at most IN_FLIGHT swap-outs open.
            window.Enter();
            ctxs[i] = {&window, &buckets[i]};
            if (BmObjSwapOut(ids[i].c_str(), SWAP_OBJ, &ctxs[i], SwapOutDone, 0) != 0) {
                // A swap-out that fails to start gets no callback, so its slot is released here.
                window.Done(false);
            }
        }
        return window.Drain();
    }));
    // A shared index that the threads draw from, so each of the 64 objects is swapped in by
    // exactly one thread.
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    *inRate = MBps(Timed([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < IN_FLIGHT; ++t) {
            threads.emplace_back([&, t] {
                for (int i = next++; i < SWAP_OBJS; i = next++) {
                    // The source is the bucket that SwapOutDone recorded for object i.
                    DiskFileDesc src = {0, nullptr, "file", "r", 0, SWAP_OBJ, buckets[i]};
                    BmSwapDest dst = {targetId.c_str(), "default", t * SWAP_OBJ, SWAP_OBJ};
                    if (BM_ServerSpecificObjectSwapIn(&src, &dst, 0) != 0) {
                        // Any thread's failure marks the whole swap-in phase as failed, but the
                        // remaining objects are still attempted.
                        failed = true;
                    }
                }
            });
        }
        for (auto &thread : threads) {
            thread.join();
        }
        return !failed.load();
    }));
    // Buckets go, as the engine row's do, so that every round writes into
    // file space of the same state.
    for (uint64_t bucket : buckets) {
        (void)BmRemoveTierswapObj(bucket, nullptr);
    }
    for (const auto &id : ids) {
        BmInnerId inner{};
        (void)MfBase64DecodeUuid(id.c_str(), reinterpret_cast<uint8_t *>(&inner));
        (void)BmObj_Free(&inner, 0);
    }
    (void)BmObj_Free(&target, 0);
    return *outRate > 0 && *inRate > 0;
}

// The second swapper: writes and reads of the same sizes straight through
// the engine.
struct Engine {
    uint64_t swap = 0;
    uint64_t handler = 0;
    uint16_t ns = 0;
    Window window;
    std::vector<uint64_t> buckets;
    static void Completion(const _swap_completion_rec_ *rec, uint64_t ctx)
    {
        auto *self = reinterpret_cast<Engine *>(ctx);
        // Writes carry their index as context, reads the index + SWAP_OBJS.
        if (rec->usrCtx < self->buckets.size()) {
            // Reads carry a context of SWAP_OBJS + i, which is beyond the vector, so only writes
            // record buckets. A read of object 5 has context 69 and is skipped.
            self->buckets[rec->usrCtx] = rec->buckId;
        }
        // Every completion, write or read, releases one Window slot.
        self->window.Done(rec->status == 0);
    }
    bool Start(const std::string &dir)
    {
        _ts_option_ options{};
        // snprintf truncates a directory longer than options.paths.
        snprintf(options.paths, sizeof(options.paths), "%s", dir.c_str());
        options.buckSize = BM_TIERSWAP_BUCK_KB;
        options.swapQueueCapacityPerPath = SWAP_QUEUE;
        options.swapThreadCpuIdStartIndex = -1;
        options.swapHarvestThreadCpuIdStartIndex = -1;
        options.swapTaskObjectPoolSize = SWAP_TASKS;
        options.maxAioFlyRequestCountPerThread = SWAP_AIO;
        // The && chain stops at the first failing step. Registration must return a nonzero
        // handler, and it happens before TierSwapInitialize.
        return TierSwapCreate(TS_TYPE_NVME_FILE, "benchSecond", &swap) == 0 &&
               (handler = TierSwapRegisterSwapCompletionHandler(swap, Completion, reinterpret_cast<uint64_t>(this))) !=
                   0 &&
               TierSwapInitialize(swap, options) == 0 && TierSwapCreateNamespace(swap, "benchSecond", &ns) == 0;
    }
    void Stop()
    {
        TierSwapUnInitialize(swap, handler);
        TierSwapDestroy(&swap);
    }
    bool Round(char *buffer, double *outRate, double *inRate)
    {
        // Cleared each round, because the write completions fill it with that round's buckets.
        buckets.assign(SWAP_OBJS, 0);
        *outRate = MBps(Timed([&] {
            for (int i = 0; i < SWAP_OBJS; ++i) {
                window.Enter();
                // Object i uses slot i % IN_FLIGHT of the 16 MiB buffer, so object 10 starts at
                // offset 4 MiB. The usrCtx is i, which Completion uses to record the bucket.
                if (TierSwapAsyncWrite(swap, ns, i, reinterpret_cast<uint64_t>(buffer + (i % IN_FLIGHT) * SWAP_OBJ),
                                       SWAP_OBJ) != 0) {
                    window.Done(false);
                }
            }
            return window.Drain();
        }));
        *inRate = MBps(Timed([&] {
            for (int i = 0; i < SWAP_OBJS; ++i) {
                window.Enter();
                // Each read uses the bucket recorded for object i, and its context SWAP_OBJS + i
                // keeps Completion from overwriting that bucket.
                if (TierSwapAsyncRead(swap, buckets[i], SWAP_OBJS + i,
                                      reinterpret_cast<uint64_t>(buffer + (i % IN_FLIGHT) * SWAP_OBJ), SWAP_OBJ) != 0) {
                    window.Done(false);
                }
            }
            return window.Drain();
        }));
        // Removes the round's buckets so that each round starts from the same file space.
        for (uint64_t bucket : buckets) {
            (void)TierSwapAsyncRemove(swap, bucket, 0);
        }
        return *outRate > 0 && *inRate > 0;
    }
};

void Add(ryx::bench::Row &row, double ours, double base)
{
    row.ours.push_back(ours);
    row.base.push_back(base);
    // A zero baseline records a ratio of 0 instead of dividing by zero.
    row.ratio.push_back(base > 0 ? ours / base : 0);
}

int SwapRows(int rounds)
{
    char pattern[] = "/tmp/bmobj_service.XXXXXX";
    const char *tmp = getenv("RYX_BENCH_SWAP_DIR");
    // mkdtemp creates the directory and rewrites the X's in pattern, so pattern then holds the
    // path. If it fails, the empty string makes the check below refuse to run.
    std::string dir = tmp != nullptr ? tmp : (mkdtemp(pattern) != nullptr ? pattern : "");
    // Passed to the service's watermark registration, with IgnoreMarks returning 0 for every mark.
    int32_t marks[2] = {0, 100};
    (void)BmObj_FdTableInit();
    (void)MF_ServerRegisterBuckIdConvFunc(KeepBucket, nullptr);
    Engine second;
    // A 4096-aligned buffer of IN_FLIGHT × 2 MiB. It is the source for the service objects' writes
    // and the engine's buffer for writes and reads.
    char *buffer = static_cast<char *>(aligned_alloc(4096, SWAP_OBJ * IN_FLIGHT));
    if (dir.empty() || buffer == nullptr ||
        MF_ServerRegisterWaterMarkCallBack(IgnoreMarks, marks, nullptr, dir.c_str()) != 0 || !second.Start(dir)) {
        std::fprintf(stderr, "the swap engines did not start over %s\n", dir.c_str());
        free(buffer);
        return 1;
    }
    memset(buffer, 3, SWAP_OBJ * IN_FLIGHT);
    ryx::bench::Row out{"swap-out of 2 MiB, 8 in flight vs TierSwapAsyncWrite", "MB/s", {}, {}, {}, "-"};
    ryx::bench::Row in{"specific swap-in of 2 MiB, 8 in flight vs TierSwapAsyncRead", "MB/s", {}, {}, {}, "-"};
    for (int r = 0; r < rounds; ++r) {
        double ours[2] = {0, 0};
        double base[2] = {0, 0};
        // Each round runs the service first and then the engine. The first failure stops the loop,
        // keeping only the rounds that completed.
        if (!ServiceSwapRound(buffer, &ours[0], &ours[1]) || !second.Round(buffer, &base[0], &base[1])) {
            std::fprintf(stderr, "a swap round failed\n");
            break;
        }
        Add(out, ours[0], base[0]);
        Add(in, ours[1], base[1]);
    }
    second.Stop();
    free(buffer);
    ryx::bench::PrintHeader("swap (medians; ratio: ours / engine)");
    ryx::bench::PrintRow(out);
    ryx::bench::PrintRow(in);
    // The directory is deleted only if it was created here, not if it came from
    // RYX_BENCH_SWAP_DIR.
    if (tmp == nullptr) {
        (void)system(("rm -rf '" + dir + "'").c_str());
    }
    // Fails only when no round completed.
    return out.ours.empty() ? 1 : 0;
}

int Rounds(int argc, char **argv, const ryx::bench::Usage &usage)
{
    usage.AtMost(argc, argv, 2);
    // An optional round count in argv[2] (the mode is argv[1]), default 3.
    return argc >= 3 ? usage.Number(argv[2]) : 3;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string mode = argc >= 2 ? argv[1] : "";
    // The host mode is dispatched before Usage parses anything, so its two arguments are never
    // checked as options.
    if (mode == "host" && argc == 4) {
        return BmServiceIpcHost(argv[2], argv[3]);
    }
    const ryx::bench::Usage usage(
        "bmobj_service [Google Benchmark options]\n       bmobj_service ipc [ROUNDS]\n       bmobj_service remote "
        "[ROUNDS]",
        "The object service: a local gather against memcpy, swap-out and swap-in against\na second swapper; ipc: "
        "client IPC rows against the stub handler and memcpy;\nremote: gathers between the hosts of the two-node "
        "fixture against ucx_perftest.");
    usage.Help(argc, argv);
    if (mode == "ipc") {
        return BmServiceIpc(Rounds(argc, argv, usage));
    }
    if (mode == "remote") {
        // Inside the namespace child it runs the remote rows. Otherwise it relaunches in a new
        // network namespace with the mode and round count.
        return getenv("RYX_NETNS_CHILD") != nullptr
                   ? BmServiceRemote(Rounds(argc, argv, usage))
                   : BmServiceInNetns({"remote", std::to_string(Rounds(argc, argv, usage))});
    }
    // Strips the Google Benchmark flags, so that AtMost then allows no other arguments.
    benchmark::Initialize(&argc, argv);
    usage.AtMost(argc, argv, 0);
    (void)YLOG_Init(YLOG_TYPE_STDERR, 3, nullptr, 0, 0);
    MfConfigSettings *settings = MfConfigSettingsForTest();
    settings->fileSize = 50ULL << 30;
    settings->protocol = MF_PROTOCOL_RC;
    settings->isolated = 0;
    // Both swappers alike.
    settings->tierswapQueueCap = SWAP_QUEUE;
    settings->tierswapTaskPoolSize = SWAP_TASKS;
    settings->tierswapMaxAioCount = SWAP_AIO;
    settings->tierswapMediaType = TS_TYPE_NVME_FILE;
    MF_SetInitFlags(MF_INIT_FLAG_LOCAL_MODE);
    // The thread pool, memory and namespace metadata must be up before Prepare allocates objects.
    if (PthreadPoolInit() != 0 || LvaMemInit() != 0 || NsMetaInit() != 0 || !Prepare()) {
        std::fprintf(stderr, "the object service did not start\n");
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    // The swap rows run after the gather benchmarks, with 3 rounds, and their status becomes the
    // exit status.
    return SwapRows(3);
}
