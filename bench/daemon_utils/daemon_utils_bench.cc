// Hot paths of the daemon utilities against minimal baselines measured in the
// same run: store batches, point reads, prefix scans and reopening against
// LevelDB used directly with its defaults (so the store's checksum checks on
// reads and its paranoid open show in the ratios),
// executor hops against a plain mutex/condition-variable pool (one task object
// allocated per hop on both sides, context switches per task printed), ids against an
// atomic counter composing the same id. Each pair is named X/ours and
// X/baseline and runs back to back; with --rounds=N (3) the whole set runs N
// times and the median of the per-round rate ratios is printed at the end.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/resource.h>

#include "support/gbench_rounds.h"
#include "common/kv_store/kv_store.h"
#include "common/util/configuration.h"
#include "common/util/count_down_latch.h"
#include "common/util/executor_service.h"
#include "common/util/uid_generator.h"

using namespace ryx::common;

namespace {

std::string gDir;

std::string Key(int i)
{
    char buf[17];
    snprintf(buf, sizeof(buf), "key-%012d", i);
    return std::string(buf, 16);
}

leveldb::DB *OpenRaw(const std::string &path)
{
    leveldb::Options options;
    options.create_if_missing = true;
    options.write_buffer_size = 67108864;
    options.max_file_size = 2097152;
    leveldb::DB *db = nullptr;
    leveldb::DB::Open(options, path, &db);
    return db;
}

void StorePutList(benchmark::State &state, bool ours)
{
    int n = static_cast<int>(state.range(0));
    std::vector<std::string> keys, values;
    for (int i = 0; i < n; i++) {
        keys.push_back(Key(i));
        values.emplace_back(150, 'v');
    }
    std::string path = gDir + "/put-" + std::to_string(n) + (ours ? "-ours" : "-base");
    std::filesystem::remove_all(path);
    Ref<KvStore> store;
    leveldb::DB *raw = nullptr;
    if (ours) {
        KvStore::Create(store, path);
    } else {
        raw = OpenRaw(path);
    }
    for (auto _ : state) {
        if (ours) {
            benchmark::DoNotOptimize(store->PutList(keys, values));
        } else {
            leveldb::WriteBatch batch;
            for (int i = 0; i < n; i++) {
                batch.Put(keys[i], values[i]);
            }
            benchmark::DoNotOptimize(raw->Write(leveldb::WriteOptions(), &batch));
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
    delete raw;
}

void StoreScan(benchmark::State &state, bool ours)
{
    std::string path = gDir + (ours ? "/scan-ours" : "/scan-base");
    std::filesystem::remove_all(path);
    Ref<KvStore> store;
    KvStore::Create(store, path);
    std::vector<std::string> keys, values;
    for (int i = 0; i < 10000; i++) {
        keys.push_back(Key(i));
        values.emplace_back(150, 'v');
    }
    store->PutList(keys, values);
    store.Release();
    leveldb::DB *raw = nullptr;
    if (ours) {
        KvStore::Create(store, path);
    } else {
        raw = OpenRaw(path);
    }
    for (auto _ : state) {
        std::vector<std::string> k, v;
        if (ours) {
            store->GetByPrefix("key-", k, v);
        } else {
            leveldb::ReadOptions options;
            options.fill_cache = false;
            std::unique_ptr<leveldb::Iterator> it(raw->NewIterator(options));
            for (it->Seek("key-"); it->Valid() && it->key().starts_with("key-"); it->Next()) {
                k.push_back(it->key().ToString());
                v.push_back(it->value().ToString());
            }
        }
        benchmark::DoNotOptimize(k.size());
    }
    state.SetItemsProcessed(state.iterations() * 10000);
    delete raw;
}

// Point reads of keys spread over the whole store, with a cold block cache
// for every pass: each block comes from its file (and has its checksum
// verified, on our side).
void StoreGet(benchmark::State &state, bool ours)
{
    constexpr int kKeys = 10000;
    std::string path = gDir + (ours ? "/get-ours" : "/get-base");
    std::filesystem::remove_all(path);
    {
        Ref<KvStore> filler;
        KvStore::Create(filler, path);
        std::vector<std::string> keys, values;
        for (int i = 0; i < kKeys; i++) {
            keys.push_back(Key(i));
            values.emplace_back(150, 'v');
        }
        filler->PutList(keys, values);
    }
    for (auto _ : state) {
        state.PauseTiming();
        Ref<KvStore> store;
        leveldb::DB *raw = nullptr;
        if (ours) {
            KvStore::Create(store, path);
        } else {
            raw = OpenRaw(path);
        }
        state.ResumeTiming();
        std::string value;
        for (int i = 0; i < kKeys; i += 7) {
            if (ours) {
                store->Get(Key(i), value, true);
            } else {
                raw->Get(leveldb::ReadOptions(), Key(i), &value);
            }
        }
        benchmark::DoNotOptimize(value.size());
        state.PauseTiming();
        delete raw;
        store.Release();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * ((kKeys + 6) / 7));
}

// Reopening a store whose last writes are still in its log: the paranoid
// open on our side, LevelDB's default open on the other.
void StoreOpen(benchmark::State &state, bool ours)
{
    std::string path = gDir + (ours ? "/open-ours" : "/open-base");
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(path);
        {
            leveldb::DB *writer = OpenRaw(path);
            for (int b = 0; b < 64; b++) {
                leveldb::WriteBatch batch;
                for (int i = 0; i < 64; i++) {
                    batch.Put(Key(b * 64 + i), std::string(150, 'v'));
                }
                writer->Write(leveldb::WriteOptions(), &batch);
            }
            delete writer;
        }
        state.ResumeTiming();
        if (ours) {
            Ref<KvStore> store;
            benchmark::DoNotOptimize(KvStore::Create(store, path));
        } else {
            delete OpenRaw(path);
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// The baseline pool: a deque, a mutex and a condition variable. Like ours it
// takes one heap-allocated task object per submit, run and freed by the worker.
struct PlainTask {
    virtual ~PlainTask() = default;
    virtual void Run() = 0;
};

class PlainPool {
public:
    explicit PlainPool(int workers)
    {
        for (int i = 0; i < workers; i++) {
            mThreads.emplace_back([this] {
                for (;;) {
                    std::unique_ptr<PlainTask> task;
                    {
                        std::unique_lock<std::mutex> lock(mMu);
                        mCv.wait(lock, [this] { return !mTasks.empty() || mStop; });
                        if (mTasks.empty()) {
                            return;
                        }
                        task = std::move(mTasks.front());
                        mTasks.pop_front();
                    }
                    task->Run();
                }
            });
        }
    }
    ~PlainPool()
    {
        {
            std::lock_guard<std::mutex> guard(mMu);
            mStop = true;
        }
        mCv.notify_all();
        for (auto &t : mThreads) {
            t.join();
        }
    }
    void Submit(std::unique_ptr<PlainTask> task)
    {
        {
            std::lock_guard<std::mutex> guard(mMu);
            mTasks.push_back(std::move(task));
        }
        mCv.notify_one();
    }

private:
    std::mutex mMu;
    std::condition_variable mCv;
    std::deque<std::unique_ptr<PlainTask>> mTasks;
    std::vector<std::thread> mThreads;
    bool mStop = false;
};

struct LatchTask : Runable {
    explicit LatchTask(CountDownLatch *latch) : mLatch(latch) {}
    void Run() override { mLatch->CountDown(); }
    CountDownLatch *mLatch;
};

struct PlainLatchTask : PlainTask {
    explicit PlainLatchTask(CountDownLatch *latch) : mLatch(latch) {}
    void Run() override { mLatch->CountDown(); }
    CountDownLatch *mLatch;
};

// Voluntary plus involuntary context switches of the whole process so far.
int64_t ContextSwitches()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

// Producers push tasks that each count down one latch, then wait on it: one
// executor hop and the latch round trip per task.
void Executor(benchmark::State &state, bool ours)
{
    int producers = static_cast<int>(state.range(0));
    int workers = static_cast<int>(state.range(1));
    constexpr int kTasks = 4096;
    Ref<ExecutorService> pool;
    std::unique_ptr<PlainPool> plain;
    if (ours) {
        pool = ExecutorService::Create(static_cast<uint16_t>(workers), kTasks * 2);
        pool->Start();
    } else {
        plain.reset(new PlainPool(workers));
    }
    int64_t switches = ContextSwitches();
    for (auto _ : state) {
        CountDownLatch latch(kTasks);
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; p++) {
            threads.emplace_back([&, p] {
                for (int i = p; i < kTasks; i += producers) {
                    if (ours) {
                        while (!pool->Execute(Ref<Runable>(new LatchTask(&latch)))) {
                        }
                    } else {
                        plain->Submit(std::make_unique<PlainLatchTask>(&latch));
                    }
                }
            });
        }
        for (auto &t : threads) {
            t.join();
        }
        latch.Await();
    }
    state.SetItemsProcessed(state.iterations() * kTasks);
    state.counters["switches/task"] =
        static_cast<double>(ContextSwitches() - switches) / static_cast<double>(state.iterations() * kTasks);
    if (ours) {
        pool->Stop();
    }
}

void Ids(benchmark::State &state, bool ours)
{
    static UidGenerator gen;
    static std::atomic<uint64_t> counter{0};
    static const int64_t start = time(nullptr);
    for (auto _ : state) {
        if (ours) {
            benchmark::DoNotOptimize(gen.Generate());
        } else {
            // The same id from a shared atomic counter: sequence, seconds since start, node.
            uint64_t seq = 1 + counter.fetch_add(1, std::memory_order_relaxed) % 0x1FFFE;
            uint64_t elapsed = static_cast<uint64_t>(time(nullptr) - start) & 0x1FFFFFFF;
            benchmark::DoNotOptimize((((seq << 29) | elapsed) << 16) | 7);
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void Register()
{
    // Each pair back to back, so a round measures both sides under the same load.
    auto both = [](const std::string &name, auto fn, auto shape) {
        for (bool ours : {true, false}) {
            shape(benchmark::RegisterBenchmark((name + (ours ? "/ours" : "/baseline")).c_str(), fn, ours));
        }
    };
    both("StorePutList", StorePutList, [](auto *b) { b->Arg(1)->Arg(64)->Arg(1024); });
    both("StoreGet", StoreGet, [](auto *) {});
    both("StoreGetByPrefix", StoreScan, [](auto *) {});
    both("StoreOpen", StoreOpen, [](auto *) {});
    both("ExecutorLatch", Executor, [](auto *b) {
        b->Args({1, 1})->Args({1, 4})->Args({4, 1})->Args({4, 4})->UseRealTime();
    });
    both("Ids", Ids, [](auto *b) { b->Threads(1)->Threads(8); });
}

}  // namespace

int main(int argc, char **argv)
{
    const ryx::bench::Usage usage("daemon_utils [--rounds=N] [Google Benchmark options]",
                                  "Store batches, reads and scans against LevelDB, the executor hop against a\nmutex "
                                  "pool, ids against an atomic counter; N rounds (default 3).");
    int rounds = ryx::bench::TakeRounds(argc, argv, usage);
    ryx::bench::InitGbench(argc, argv, usage);
    char tmpl[] = "/tmp/daemon_utils_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return 1;
    }
    gDir = tmpl;
    std::ofstream(gDir + "/ryx.conf") << "";
    if (Configuration::GetInstance(gDir + "/ryx.conf") == nullptr) {
        fprintf(stderr, "cannot load the default configuration\n");
        return 1;
    }
    Register();
    ryx::bench::RoundRatios reporter(
        [](const std::string &name) {
            size_t at = name.find("/ours");
            return at == std::string::npos ? std::string() : name.substr(0, at) + "/baseline" + name.substr(at + 5);
        },
        false);
    ryx::bench::RunRounds(reporter, rounds);
    std::filesystem::remove_all(gDir);
    return 0;
}
