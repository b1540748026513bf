// Swap engine benchmark: drives the C functions on 1 and 2 temporary paths
// and measures, next to a baseline doing the same work, in interleaved rounds:
//  - 2 MiB write and read throughput at depth 16 against fio with buffered
//    libaio I/O, one job (one submitting thread) per path as the engine has
//    one submit thread per path; before every read pass the files' pages are
//    written back and dropped, so reads come from the device on both sides
//    (the bytes each side read from the block layer are printed); neither
//    side gives a read-ahead hint, as the engine gives none;
//  - the same 2 MiB passes against a plain libaio loop in this process (one
//    thread per path, one io_submit per request), which leaves out what fio
//    does differently from any caller;
//  - completion latency p50 of 4 KiB writes at depth 1 against a plain
//    libaio loop, with the context switches per request of both sides;
//  - TsObjPool Get/Return (baseline: malloc/free of a task-sized object), on
//    one thread and, as the engine does, returned by another thread.
// Usage: tierswap_io [scratch-dir [ROUNDS]]   (default: $RYX_TEST_TMPDIR or /tmp, 3)
//        tierswap_io latency [scratch-dir [ROUNDS]]   the 4 KiB latency rows alone
//        tierswap_io pool                     the task pool rows alone
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <libaio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/bench_common.h"
#include "support/run_process.h"
#include "tierswap/src/capi/tierswap_api.h"
#include "tierswap/src/filesystem/nvme_file_swap_task.h"
#include "tierswap/src/ts_obj_pool.h"
#include "support/bench_args.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t OBJ = 2097152;
constexpr int OBJECTS = 128;  // 256 MiB per throughput pass
constexpr int THROUGHPUT_DEPTH = 16;
constexpr uint32_t SMALL = 4096;
constexpr int LATENCY_REQUESTS = 4096;

double Seconds(Clock::time_point from)
{
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// Outstanding-request window shared by the engine's completion handler.
struct Window {
    std::mutex mutex;
    std::condition_variable cond;
    int outstanding = 0;
    int failures = 0;
    std::vector<Clock::time_point> started;
    std::vector<double> latencyUs;
    std::vector<uint64_t> ids;

    void Acquire(int depth)
    {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait(lock, [&] { return outstanding < depth; });
        ++outstanding;
    }
    void Drain()
    {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait(lock, [&] { return outstanding == 0; });
    }
    static void Handler(const _swap_completion_rec_ *rec, uint64_t ctx)
    {
        auto *w = reinterpret_cast<Window *>(ctx);
        {
            std::lock_guard<std::mutex> lock(w->mutex);
            if (rec->status != 0) {
                ++w->failures;
            }
            if (rec->usrCtx < w->started.size()) {
                w->latencyUs[rec->usrCtx] =
                    std::chrono::duration<double, std::micro>(Clock::now() - w->started[rec->usrCtx]).count();
                w->ids[rec->usrCtx] = rec->buckId;
            }
            --w->outstanding;
        }
        // Outside the lock: the woken caller does not stop on it at once.
        w->cond.notify_all();
    }
    void Reset(size_t n)
    {
        started.assign(n, Clock::time_point());
        latencyUs.assign(n, 0);
        ids.assign(n, 0);
    }
};

struct Percentiles {
    double p50 = 0;
    double p99 = 0;
};

Percentiles Of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

class Engine {
public:
    Engine(const std::vector<std::string> &paths)
    {
        _ts_option_ o;
        std::memset(&o, 0, sizeof(o));
        std::string list;
        for (const auto &p : paths) {
            list += (list.empty() ? "" : ",") + p;
        }
        std::snprintf(o.paths, sizeof(o.paths), "%s", list.c_str());
        o.buckSize = 2048;
        o.swapQueueCapacityPerPath = 65535;
        o.maxAioFlyRequestCountPerThread = 65535;
        o.swapTaskObjectPoolSize = 4096;
        o.swapThreadCpuIdStartIndex = -1;
        o.swapHarvestThreadCpuIdStartIndex = -1;
        TierSwapInitLog([](int level, const char *text) {
            if (level >= 3) {
                std::fprintf(stderr, "%s\n", text);
            }
        });
        mOk = TierSwapCreate(TS_TYPE_NVME_FILE, "bench", &mSwap) == 0 &&
              (mHandler = TierSwapRegisterSwapCompletionHandler(mSwap, &Window::Handler,
                                                                reinterpret_cast<uintptr_t>(&mWindow))) != 0 &&
              TierSwapInitialize(mSwap, o) == 0 && TierSwapCreateNamespace(mSwap, "bench", &mNs) == 0;
    }
    ~Engine()
    {
        TierSwapUnInitialize(mSwap, mHandler);
        TierSwapDestroy(&mSwap);
    }
    bool Ok() const { return mOk; }

    // Writes n objects of size bytes at the depth; returns seconds.
    double Write(std::vector<char> &buf, uint32_t size, int n, int depth)
    {
        mWindow.Reset(static_cast<size_t>(n));
        auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) {
            mWindow.Acquire(depth);
            mWindow.started[i] = Clock::now();
            char *data = buf.data() + (static_cast<size_t>(i) % (buf.size() / size)) * size;
            if (TierSwapAsyncWrite(mSwap, mNs, static_cast<uint64_t>(i), reinterpret_cast<uintptr_t>(data), size) !=
                0) {
                std::fprintf(stderr, "write refused\n");
                std::exit(1);
            }
        }
        mWindow.Drain();
        return Seconds(t0);
    }
    double Read(std::vector<char> &buf, uint32_t size, int n, int depth)
    {
        std::vector<uint64_t> ids = mWindow.ids;
        mWindow.Reset(static_cast<size_t>(n));
        auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) {
            mWindow.Acquire(depth);
            char *data = buf.data() + (static_cast<size_t>(i) % (buf.size() / size)) * size;
            if (TierSwapAsyncRead(mSwap, ids[i], static_cast<uint64_t>(i), reinterpret_cast<uintptr_t>(data), size) !=
                0) {
                std::fprintf(stderr, "read refused\n");
                std::exit(1);
            }
        }
        mWindow.Drain();
        return Seconds(t0);
    }
    void Release()
    {
        TierSwapRemoveNamespace(mSwap, "bench");
        usleep(200000);
        TierSwapCreateNamespace(mSwap, "bench", &mNs);
    }
    Window &Win() { return mWindow; }

private:
    Window mWindow;
    uint64_t mSwap = 0;
    uint64_t mHandler = 0;
    uint16_t mNs = 0;
    bool mOk = false;
};

// The plain loop: one io_submit per request, io_getevents of up to 16.
class RawAio {
public:
    explicit RawAio(const std::vector<std::string> &paths, const std::string &file = "raw.bin")
    {
        for (const auto &p : paths) {
            mFds.push_back(open((p + "/" + file).c_str(), O_RDWR | O_CREAT, 0600));
        }
        io_setup(256, &mCtx);
    }
    ~RawAio()
    {
        io_destroy(mCtx);
        for (int fd : mFds) {
            close(fd);
        }
    }
    double Run(std::vector<char> &buf, uint32_t size, int n, int depth, bool write, std::vector<double> *latencyUs)
    {
        std::vector<struct iocb> cbs(static_cast<size_t>(n));
        std::vector<Clock::time_point> started(static_cast<size_t>(n));
        if (latencyUs != nullptr) {
            latencyUs->assign(static_cast<size_t>(n), 0);
        }
        int next = 0;
        int done = 0;
        int inFlight = 0;
        struct io_event events[16];
        auto t0 = Clock::now();
        while (done < n) {
            while (next < n && inFlight < depth) {
                int fd = mFds[static_cast<size_t>(next) % mFds.size()];
                char *data = buf.data() + (static_cast<size_t>(next) % (buf.size() / size)) * size;
                // One request per bucket-sized slot, as the engine lays objects out.
                long long off = static_cast<long long>(next / static_cast<int>(mFds.size())) * OBJ;
                if (write) {
                    io_prep_pwrite(&cbs[next], fd, data, size, off);
                } else {
                    io_prep_pread(&cbs[next], fd, data, size, off);
                }
                cbs[next].data = reinterpret_cast<void *>(static_cast<uintptr_t>(next));
                struct iocb *one[1] = {&cbs[next]};
                started[next] = Clock::now();
                if (io_submit(mCtx, 1, one) != 1) {
                    std::fprintf(stderr, "raw submit failed\n");
                    std::exit(1);
                }
                ++next;
                ++inFlight;
            }
            int got = io_getevents(mCtx, 1, 16, events, nullptr);
            for (int i = 0; i < got; ++i) {
                size_t idx = reinterpret_cast<uintptr_t>(events[i].data);
                if (latencyUs != nullptr) {
                    (*latencyUs)[idx] = std::chrono::duration<double, std::micro>(Clock::now() - started[idx]).count();
                }
            }
            done += got;
            inFlight -= got;
        }
        return Seconds(t0);
    }

private:
    io_context_t mCtx = nullptr;
    std::vector<int> mFds;
};

// Writes back and drops the cached pages of every file under dir; the bytes of cache dropped.
uint64_t DropPages(const std::string &dir)
{
    uint64_t bytes = 0;
    std::error_code ec;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        int fd = open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        if (fsync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0) {
            bytes += static_cast<uint64_t>(entry.file_size(ec));
        }
        close(fd);
    }
    return bytes;
}

// fio over one file per path, one job per path, buffered libaio at depth 16:
// MB/s of all jobs together, 0 when fio failed.
double Fio(const std::vector<std::string> &paths, bool write, uint64_t bytesPerPath)
{
    std::vector<std::string> argv{"fio",
                                  "--output-format=json",
                                  "--group_reporting",
                                  "--ioengine=libaio",
                                  "--direct=0",
                                  "--invalidate=0",
                                  "--fadvise_hint=0",
                                  "--bs=2M",
                                  "--iodepth=" + std::to_string(THROUGHPUT_DEPTH),
                                  "--rw=" + std::string(write ? "write" : "read"),
                                  "--size=" + std::to_string(bytesPerPath)};
    for (size_t i = 0; i < paths.size(); ++i) {
        argv.push_back("--name=path" + std::to_string(i));
        argv.push_back("--filename=" + paths[i] + "/fio.bin");
    }
    std::string out = ryx::test::RunWithInput(argv, "");
    auto side = out.find(write ? "\"write\" : {" : "\"read\" : {");
    auto at = side == std::string::npos ? side : out.find("\"bw_bytes\"", side);
    auto colon = at == std::string::npos ? at : out.find(':', at);
    return colon == std::string::npos ? 0 : std::strtod(out.c_str() + colon + 1, nullptr) / ryx::bench::MB;
}

// The plain loop on each path from a thread of its own: MB/s of all together.
double RawThroughput(const std::vector<std::string> &paths, std::vector<char> &buf, bool write, int objects,
                     const std::string &file = "raw.bin")
{
    std::vector<std::unique_ptr<RawAio>> raws;
    for (const auto &p : paths) {
        raws.push_back(std::make_unique<RawAio>(std::vector<std::string>{p}, file));
    }
    int perPath = objects / static_cast<int>(paths.size());
    std::vector<std::thread> threads;
    auto t0 = Clock::now();
    for (auto &raw : raws) {
        threads.emplace_back([&, r = raw.get()] { r->Run(buf, OBJ, perPath, THROUGHPUT_DEPTH, write, nullptr); });
    }
    for (auto &t : threads) {
        t.join();
    }
    return static_cast<double>(OBJ) * perPath * static_cast<double>(paths.size()) / ryx::bench::MB / Seconds(t0);
}

struct Usage {
    double inMB = 0;      // read from the block layer
    double switches = 0;  // voluntary and involuntary context switches
};

Usage UsageOf(int who)
{
    struct rusage ru {};
    getrusage(who, &ru);
    return {static_cast<double>(ru.ru_inblock) * 512 / ryx::bench::MB, static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw)};
}

Usage Since(const Usage &from, int who)
{
    Usage now = UsageOf(who);
    return {now.inMB - from.inMB, now.switches - from.switches};
}

using SwapTask = ryx::tierswap::NVMeFileSwapTask;

// ns per object of get then give back, both on this thread; median of batches.
template <typename Get, typename Put>
double SameThreadNs(Get get, Put put)
{
    constexpr int BATCHES = 41;
    constexpr int PER_BATCH = 250000;
    std::vector<double> ns;
    for (int b = 0; b < BATCHES; ++b) {
        auto t0 = Clock::now();
        for (int i = 0; i < PER_BATCH; ++i) {
            SwapTask *task = get();
            task->length = static_cast<uint32_t>(i);
            asm volatile("" : : "r"(task) : "memory");
            put(task);
        }
        ns.push_back(Seconds(t0) * 1e9 / PER_BATCH);
    }
    return ryx::bench::Median(ns);
}

// The engine's pattern: a caller's thread takes tasks, the harvest thread
// gives them back. Batches of 64 change hands; only the get and give-back
// loops are timed (ns per object, median of batches), not the hand-over.
template <typename Get, typename Put>
double CrossThreadNs(Get get, Put put)
{
    constexpr int BATCHES = 4000;
    constexpr int PER_BATCH = 64;
    SwapTask *batch[PER_BATCH];
    std::atomic<int> turn{0};
    std::vector<double> getNs(BATCHES);
    std::vector<double> putNs(BATCHES);
    std::thread giver([&]() {
        for (int b = 0; b < BATCHES; ++b) {
            while (turn.load(std::memory_order_acquire) != 1) {
                std::this_thread::yield();
            }
            auto t0 = Clock::now();
            for (SwapTask *task : batch) {
                put(task);
            }
            putNs[b] = Seconds(t0) * 1e9;
            turn.store(0, std::memory_order_release);
        }
    });
    for (int b = 0; b < BATCHES; ++b) {
        while (turn.load(std::memory_order_acquire) != 0) {
            std::this_thread::yield();
        }
        auto t0 = Clock::now();
        for (int i = 0; i < PER_BATCH; ++i) {
            batch[i] = get();
            batch[i]->length = static_cast<uint32_t>(i);
        }
        getNs[b] = Seconds(t0) * 1e9;
        turn.store(1, std::memory_order_release);
    }
    giver.join();
    return (ryx::bench::Median(getNs) + ryx::bench::Median(putNs)) / PER_BATCH;
}

// The pool's Get and Return each take its spin lock once, as its algorithm
// says: two locked exchanges per object, most of the same-thread figure.
// glibc serves a same-thread malloc/free from its per-thread cache without
// any; the engine never frees on the taking thread, and there malloc pays
// its arena lock as well.
void PoolBench()
{
    ryx::tierswap::TsObjPool<SwapTask> pool;
    pool.SetName("SwapTask");
    pool.SetCapacity(1024);
    pool.Initialize();
    auto poolGet = [&pool]() {
        SwapTask *task = nullptr;
        pool.Get(task);
        return task;
    };
    auto poolPut = [&pool](SwapTask *task) { pool.Return(task); };
    auto heapGet = []() { return static_cast<SwapTask *>(std::malloc(sizeof(SwapTask))); };
    auto heapPut = [](SwapTask *task) { std::free(task); };
    double poolNs = SameThreadNs(poolGet, poolPut);
    double mallocNs = SameThreadNs(heapGet, heapPut);
    std::printf("%-44s %10.1f ns %10.1f ns   %.2fx\n", "TsObjPool Get/Return vs malloc/free, 1 thread", poolNs,
                mallocNs, poolNs / mallocNs);
    poolNs = CrossThreadNs(poolGet, poolPut);
    mallocNs = CrossThreadNs(heapGet, heapPut);
    std::printf("%-44s %10.1f ns %10.1f ns   %.2fx\n", "same, returned by another thread (engine)", poolNs, mallocNs,
                poolNs / mallocNs);
}

}  // namespace

int main(int argc, char **argv)
{
    const ryx::bench::Usage usage(
        "tierswap_io [DIR [ROUNDS]]\n       tierswap_io latency [DIR [ROUNDS]]\n       tierswap_io pool",
        "The swap engine: 2 MiB writes and reads against fio and a plain libaio loop,\nits 4 KiB write latency against "
        "libaio, its task pool against malloc/free.\nDIR: an absolute directory on the device to measure (default "
        "$RYX_TEST_TMPDIR\nor /tmp); ROUNDS (default 3). latency: the 4 KiB rows alone; pool: the pool rows.");
    usage.Help(argc, argv);
    if (argc >= 2 && std::string(argv[1]) == "pool") {
        usage.AtMost(argc, argv, 1);
        PoolBench();
        return 0;
    }
    bool latencyOnly = argc > 1 && std::string(argv[1]) == "latency";
    if (latencyOnly) {
        --argc;
        ++argv;
    }
    usage.AtMost(argc, argv, 2);
    const char *env = std::getenv("RYX_TEST_TMPDIR");
    std::string base = argc > 1 ? argv[1] : (env != nullptr ? env : "/tmp");
    int rounds = argc > 2 ? usage.Number(argv[2]) : 3;
    std::string scratch = base + "/tierswap_io." + std::to_string(getpid());
    {
        // A directory the run cannot use is refused before anything starts.
        std::error_code ec;
        if (base.empty() || base[0] != '/') {
            usage.Refuse("DIR must be an absolute path: '" + base + "'");
        }
        if (!std::filesystem::is_directory(base, ec) || !std::filesystem::create_directory(scratch, ec) || ec) {
            usage.Refuse("cannot use DIR '" + base + "'" + (ec ? ": " + ec.message() : ": not a directory"));
        }
    }
    std::vector<char> big(static_cast<size_t>(OBJ) * THROUGHPUT_DEPTH);
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 131);
    }
    std::vector<char> small(static_cast<size_t>(SMALL) * 256, 's');
    double mb = static_cast<double>(OBJ) * OBJECTS / ryx::bench::MB;

    using ryx::bench::Row;
    std::vector<Row> rows;
    constexpr size_t ROWS_PER_COUNT = 5;
    for (int pathCount : {1, 2}) {
        std::string p = std::to_string(pathCount) + " path";
        rows.push_back({p + " 2 MiB write, depth 16 vs fio buffered", "MB/s", {}, {}, {}, ">= 0.9"});
        rows.push_back({p + " 2 MiB read (cold), depth 16 vs fio", "MB/s", {}, {}, {}, ">= 0.9"});
        rows.push_back({p + " 2 MiB write, depth 16 vs libaio loop", "MB/s", {}, {}, {}, ">= 0.9"});
        rows.push_back({p + " 2 MiB read (cold), depth 16 vs libaio", "MB/s", {}, {}, {}, ">= 0.9"});
        rows.push_back({p + " 4 KiB write latency depth 1 vs libaio", "us p50", {}, {}, {}, "<= 2"});
    }
    auto add = [](Row &row, double ours, double base) {
        row.ours.push_back(ours);
        row.base.push_back(base);
        row.ratio.push_back(base > 0 ? ours / base : 0);
    };
    for (int round = 0; round < rounds; ++round) {
        std::printf("round %d of %d\n", round + 1, rounds);
        std::fflush(stdout);
        // Whoever goes first writes into a cleaner page cache: take turns.
        bool engineFirst = round % 2 == 0;
        for (int pathCount : {1, 2}) {
            Row *row = &rows[static_cast<size_t>(pathCount - 1) * ROWS_PER_COUNT];
            std::vector<std::string> paths;
            for (int i = 0; i < pathCount; ++i) {
                paths.push_back(scratch + "/p" + std::to_string(i));
                std::error_code ec;
                if (!std::filesystem::create_directories(paths.back(), ec) && ec) {
                    std::fprintf(stderr, "cannot make %s: %s\n", paths.back().c_str(), ec.message().c_str());
                    return 1;
                }
            }
            if (!latencyOnly) {
                // The first large write of a process into new files pays for
                // reclaiming the page cache (a second of system time here): an
                // unmeasured pass takes it, whoever goes first afterwards. Its
                // own file: every measured write goes to new blocks, as the engine's.
                RawThroughput(paths, big, true, OBJECTS, "warm.bin");
                for (const auto &p : paths) {
                    unlink((p + "/warm.bin").c_str());
                }
            }
            Engine engine(paths);
            if (!engine.Ok()) {
                std::fprintf(stderr, "engine did not start\n");
                return 1;
            }
            if (!latencyOnly) {
                uint64_t perPath = static_cast<uint64_t>(OBJ) * OBJECTS / static_cast<uint64_t>(pathCount);
                double ew = 0;
                double fw = 0;
                double rw = 0;
                for (int turn = 0; turn < 2; ++turn) {
                    // Neither side writes against the other's dirty pages.
                    DropPages(scratch);
                    if ((turn == 0) == engineFirst) {
                        ew = mb / engine.Write(big, OBJ, OBJECTS, THROUGHPUT_DEPTH);
                    } else {
                        fw = Fio(paths, true, perPath);
                        DropPages(scratch);
                        rw = RawThroughput(paths, big, true, OBJECTS);
                    }
                }
                double er = 0;
                double fr = 0;
                double rr = 0;
                Usage engineIo;
                Usage fioIo;
                Usage rawIo;
                for (int turn = 0; turn < 2; ++turn) {
                    if ((turn == 0) == engineFirst) {
                        DropPages(scratch);
                        Usage u = UsageOf(RUSAGE_SELF);
                        er = mb / engine.Read(big, OBJ, OBJECTS, THROUGHPUT_DEPTH);
                        engineIo = Since(u, RUSAGE_SELF);
                    } else {
                        DropPages(scratch);
                        Usage u = UsageOf(RUSAGE_CHILDREN);
                        fr = Fio(paths, false, perPath);
                        fioIo = Since(u, RUSAGE_CHILDREN);
                        DropPages(scratch);
                        u = UsageOf(RUSAGE_SELF);
                        rr = RawThroughput(paths, big, false, OBJECTS);
                        rawIo = Since(u, RUSAGE_SELF);
                    }
                }
                std::printf(
                    "  %d path: cold reads took from the block layer: engine %.0f MB, fio %.0f MB, libaio %.0f MB "
                    "(%.0f MB asked)\n",
                    pathCount, engineIo.inMB, fioIo.inMB, rawIo.inMB, mb);
                add(row[0], ew, fw);
                add(row[1], er, fr);
                add(row[2], ew, rw);
                add(row[3], er, rr);
            }

            RawAio raw(paths);
            engine.Release();
            Usage u = UsageOf(RUSAGE_SELF);
            engine.Write(small, SMALL, LATENCY_REQUESTS, 1);
            Usage engineLat = Since(u, RUSAGE_SELF);
            Percentiles e = Of(engine.Win().latencyUs);
            std::vector<double> rawLat;
            u = UsageOf(RUSAGE_SELF);
            raw.Run(small, SMALL, LATENCY_REQUESTS, 1, true, &rawLat);
            Usage rawLatUse = Since(u, RUSAGE_SELF);
            Percentiles r = Of(rawLat);
            std::printf("  %d path: 4 KiB depth 1, context switches per request: engine %.2f, libaio %.2f\n", pathCount,
                        engineLat.switches / LATENCY_REQUESTS, rawLatUse.switches / LATENCY_REQUESTS);
            add(row[4], e.p50, r.p50);
            if (engine.Win().failures != 0) {
                std::fprintf(stderr, "%d requests failed\n", engine.Win().failures);
            }
        }
        std::error_code ec;
        std::filesystem::remove_all(scratch, ec);
    }
    ryx::bench::PrintHeader("swap engine (medians; ratio: engine / baseline; fio 0 means fio is missing)");
    for (const auto &row : rows) {
        if (!row.ratio.empty()) {
            ryx::bench::PrintRow(row);
        }
    }
    if (!latencyOnly) {
        PoolBench();
    }
    return 0;
}
