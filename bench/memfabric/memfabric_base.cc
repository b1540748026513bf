// Memory fabric base benchmark, baselines in the same run:
//  - thread-pool hand-off: tasks/s and add-to-start latency p50/p99 for 1, 4
//    and 16 producers into 8 and 128 threads with a 512-slot ring (as
//    "MfIpc"), against a std::mutex + std::condition_variable + std::deque
//    pool with the same threads;
//  - AVL tree and hash table insert, find and remove of 1,000,000 elements,
//    against std::set and std::unordered_map.
// After the Google Benchmark table it prints each candidate's ratio to its
// baseline (above 1: the fabric's is faster). Run as bin/memfabric_base.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "memfabric/common/mf_threadpool.h"
#include "memfabric/utils/algs/mf_avl.h"
#include "memfabric/utils/algs/mf_hash_table.h"
#include "support/gbench_rounds.h"

namespace {

using Clock = std::chrono::steady_clock;
// TASKS is the number of hand-offs per iteration. QUEUE is the ring size passed to
// threadpool_create. ELEMENTS is the number of keys inserted, found and removed per tree or table
// iteration.
constexpr int TASKS = 40000;
constexpr uint32_t QUEUE = 512;
constexpr size_t ELEMENTS = 1000000;

// One hand-off: the time between the add and the start of the task.
struct HandOff {
    Clock::time_point added;
    double latencyUs = 0;
    // The three pointers are set by the producer before each add, because they point at locals of
    // the current iteration.
    std::atomic<int> *remaining = nullptr;
    std::mutex *doneMutex = nullptr;
    std::condition_variable *done = nullptr;
};

// Measures from the timestamp taken just before the add to the start of this call. fetch_sub
// returning 1 marks the last task of the iteration. That task notifies under doneMutex, so the
// waiter cannot miss the wake between its predicate check and its wait.
void RunHandOff(void *arg)
{
    auto *h = static_cast<HandOff *>(arg);
    h->latencyUs = std::chrono::duration<double, std::micro>(Clock::now() - h->added).count();
    if (h->remaining->fetch_sub(1) == 1) {
        std::lock_guard<std::mutex> lock(*h->doneMutex);
        h->done->notify_all();
    }
}

// The textbook pool the fabric's pool is measured against.
class TextbookPool {
public:
    explicit TextbookPool(int threads)
    {
        for (int i = 0; i < threads; ++i) {
            mThreads.emplace_back([this] { Work(); });
        }
    }
    // mStop is set under the lock and all workers are woken. Work returns only once the queue is
    // empty, so tasks still queued run before the joins finish.
    ~TextbookPool()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStop = true;
        }
        mCv.notify_all();
        for (auto &t : mThreads) {
            t.join();
        }
    }
    void Add(void (*func)(void *), void *arg)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mTasks.emplace_back(func, arg);
        }
        // Notified after the lock is released, so the woken worker does not block at once on
        // mMutex.
        mCv.notify_one();
    }

private:
    void Work()
    {
        for (;;) {
            std::pair<void (*)(void *), void *> task;
            {
                std::unique_lock<std::mutex> lock(mMutex);
                // The predicate covers spurious wakeups and a stop that comes before any wait.
                mCv.wait(lock, [this] { return mStop || !mTasks.empty(); });
                // Reached with an empty queue only when mStop is set, so this is the shutdown
                // path.
                if (mTasks.empty()) {
                    return;
                }
                task = mTasks.front();
                mTasks.pop_front();
            }
            task.first(task.second);
        }
    }
    std::mutex mMutex;
    std::condition_variable mCv;
    std::deque<std::pair<void (*)(void *), void *>> mTasks;
    std::vector<std::thread> mThreads;
    bool mStop = false;
};

// Takes its argument by value, so sorting leaves the caller's vector alone. The rank is truncated:
// five iterations of 40000 give 200000 values, and p 0.99 picks index floor(0.99 * 199999) =
// 197999. values must not be empty.
double Percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

template <typename AddFn>
void HandOffRound(benchmark::State &state, int producers, AddFn add)
{
    // The task slots are allocated once and reused each iteration. Latencies accumulate over all
    // iterations, so the percentiles cover every hand-off.
    std::vector<HandOff> tasks(TASKS);
    std::vector<double> latencies;
    for (auto _ : state) {
        std::atomic<int> remaining{TASKS};
        std::mutex doneMutex;
        std::condition_variable done;
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&, p] {
                // Producer p adds indices p, p + producers and so on. With 4 producers each adds
                // 10000, and every index is added exactly once.
                for (int i = p; i < TASKS; i += producers) {
                    tasks[i].remaining = &remaining;
                    tasks[i].doneMutex = &doneMutex;
                    tasks[i].done = &done;
                    // Stamped just before add, so the latency includes the time spent inside the
                    // add itself.
                    tasks[i].added = Clock::now();
                    add(&tasks[i]);
                }
            });
        }
        for (auto &t : threads) {
            t.join();
        }
        // Producers are joined first. The wait then ends only when every task has started, since
        // each task sets its latency before decrementing.
        std::unique_lock<std::mutex> lock(doneMutex);
        done.wait(lock, [&] { return remaining.load() == 0; });
        for (const auto &t : tasks) {
            latencies.push_back(t.latencyUs);
        }
    }
    // Items are TASKS per iteration. p50 and p99 become counters that RatioReporter later reads by
    // name.
    state.SetItemsProcessed(state.iterations() * TASKS);
    state.counters["p50_us"] = Percentile(latencies, 0.50);
    state.counters["p99_us"] = Percentile(latencies, 0.99);
}

void BM_FabricPool(benchmark::State &state)
{
    int producers = static_cast<int>(state.range(0));
    // Sized by state.range(1) threads, with the QUEUE-slot ring.
    threadpool_t *pool = threadpool_create(static_cast<uint32_t>(state.range(1)), QUEUE, 0, "MfIpc");
    HandOffRound(state, producers, [pool](HandOff *h) { (void)threadpool_add(pool, RunHandOff, h, 0); });
    (void)threadpool_destroy(pool, 0);
}

void BM_TextbookPool(benchmark::State &state)
{
    int producers = static_cast<int>(state.range(0));
    // Destroyed at the end of the function, which stops and joins its threads.
    TextbookPool pool(static_cast<int>(state.range(1)));
    HandOffRound(state, producers, [&pool](HandOff *h) { pool.Add(RunHandOff, h); });
}

void PoolArgs(benchmark::internal::Benchmark *b)
{
    // Six argument pairs of {producers, threads}. Exactly 5 iterations are run, with real time,
    // because the work happens on threads the timer does not follow.
    for (int threads : {8, 128}) {
        for (int producers : {1, 4, 16}) {
            b->Args({producers, threads});
        }
    }
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
}

BENCHMARK(BM_FabricPool)->Apply(PoolArgs);
BENCHMARK(BM_TextbookPool)->Apply(PoolArgs);

// One element carries both intrusive nodes, so the AVL tree and the hash table work on the same
// array. key is used by the AVL compare, and hash.key by the table.
struct Element {
    AvlNode node;
    HtNode hash;
    uint64_t key;
};

int CompareElement(const void *key, const void *element)
{
    uint64_t k = *static_cast<const uint64_t *>(key);
    uint64_t e = static_cast<const Element *>(element)->key;
    // Compares instead of subtracting, since the difference of two uint64_t keys does not fit the
    // int result.
    return k < e ? -1 : (k > e ? 1 : 0);
}

std::vector<uint64_t> ShuffledKeys()
{
    std::vector<uint64_t> keys(ELEMENTS);
    // Keys 1..ELEMENTS, all distinct, shuffled with the fixed seed 5. Every run and every
    // structure sees the same order.
    std::iota(keys.begin(), keys.end(), 1);
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(5));
    return keys;
}

// Insert, find and remove every key once per iteration.
void BM_AvlTree(benchmark::State &state)
{
    auto keys = ShuffledKeys();
    std::vector<Element> elements(ELEMENTS);
    for (size_t i = 0; i < ELEMENTS; ++i) {
        elements[i].key = keys[i];
    }
    for (auto _ : state) {
        AvlTree tree;
        createAvl(&tree, CompareElement, offsetof(Element, key), offsetof(Element, node));
        for (auto &e : elements) {
            // A lookup first yields the insert position. Keys are unique, so it never finds a
            // match.
            AvlPosition pos = 0;
            (void)findAvlNode(&tree, &e.key, &pos);
            insertAvlNode(&tree, &e, pos);
        }
        for (auto &e : elements) {
            benchmark::DoNotOptimize(findAvlNode(&tree, &e.key, nullptr));
        }
        for (auto &e : elements) {
            removeAvlNode(&tree, &e);
        }
    }
    state.SetItemsProcessed(state.iterations() * ELEMENTS * 3);
}

void BM_StdSet(benchmark::State &state)
{
    auto keys = ShuffledKeys();
    for (auto _ : state) {
        std::set<uint64_t> set;
        for (auto k : keys) {
            set.insert(k);
        }
        for (auto k : keys) {
            benchmark::DoNotOptimize(set.find(k));
        }
        for (auto k : keys) {
            set.erase(k);
        }
    }
    state.SetItemsProcessed(state.iterations() * ELEMENTS * 3);
}

void BM_HashTable(benchmark::State &state)
{
    auto keys = ShuffledKeys();
    std::vector<Element> elements(ELEMENTS);
    for (size_t i = 0; i < ELEMENTS; ++i) {
        // The id 0 set here matches the 0 passed to HT_Search and HT_Delete below.
        elements[i].hash.key = keys[i];
        elements[i].hash.id = 0;
    }
    for (auto _ : state) {
        HashTable *table = nullptr;
        // A new table each iteration, destroyed at the end of it, so each iteration starts empty.
        HT_New(1U << 20, 20, &table, 0);
        for (auto &e : elements) {
            HT_Insert(table, &e.hash);
        }
        for (auto &e : elements) {
            HtNode *found = nullptr;
            benchmark::DoNotOptimize(HT_Search(table, 0, e.hash.key, &found));
        }
        for (auto &e : elements) {
            HT_Delete(table, 0, e.hash.key);
        }
        HT_Destroy(&table);
    }
    state.SetItemsProcessed(state.iterations() * ELEMENTS * 3);
}

void BM_StdUnorderedMap(benchmark::State &state)
{
    auto keys = ShuffledKeys();
    std::vector<Element> elements(ELEMENTS);
    for (auto _ : state) {
        // Maps each key to its element's address, as the intrusive structures hold the elements
        // themselves.
        std::unordered_map<uint64_t, Element *> map;
        for (size_t i = 0; i < ELEMENTS; ++i) {
            map.emplace(keys[i], &elements[i]);
        }
        for (auto k : keys) {
            benchmark::DoNotOptimize(map.find(k));
        }
        for (auto k : keys) {
            map.erase(k);
        }
    }
    state.SetItemsProcessed(state.iterations() * ELEMENTS * 3);
}

BENCHMARK(BM_AvlTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdSet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdUnorderedMap)->Unit(benchmark::kMillisecond);

// Keeps every run's figures so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Records each run's counters under its full benchmark name, then lets ConsoleReporter print
    // the table. items_per_second comes from SetItemsProcessed.
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const auto &run : runs) {
            Figures f;
            auto items = run.counters.find("items_per_second");
            f.rate = items != run.counters.end() ? static_cast<double>(items->second) : 0;
            auto p50 = run.counters.find("p50_us");
            auto p99 = run.counters.find("p99_us");
            f.p50 = p50 != run.counters.end() ? static_cast<double>(p50->second) : 0;
            f.p99 = p99 != run.counters.end() ? static_cast<double>(p99->second) : 0;
            mFigures[run.benchmark_name()] = f;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const
    {
        std::printf("\nratios (fabric / baseline; rate above 1 and latency below 1 favour the fabric)\n");
        for (const auto &[name, f] : mFigures) {
            // rfind at position 0 is a prefix test. Both pools use PoolArgs, so their names differ
            // only in the prefix, and swapping it gives the matching baseline run.
            if (name.rfind("BM_FabricPool", 0) == 0) {
                std::string base = "BM_TextbookPool" + name.substr(std::string("BM_FabricPool").size());
                Print(name, f, base);
            }
        }
        // Found by exact name. A missing run gives Figures{} with rate 0, which Print skips.
        Print("BM_AvlTree", Find("BM_AvlTree"), "BM_StdSet");
        Print("BM_HashTable", Find("BM_HashTable"), "BM_StdUnorderedMap");
    }

private:
    struct Figures {
        double rate = 0;
        double p50 = 0;
        double p99 = 0;
    };
    Figures Find(const std::string &name) const
    {
        auto it = mFigures.find(name);
        return it != mFigures.end() ? it->second : Figures{};
    }
    void Print(const std::string &name, const Figures &f, const std::string &baseName) const
    {
        Figures b = Find(baseName);
        // No line is printed without a baseline rate. A fabric rate of 2e6 items/s against 1e6
        // prints "rate x2.00".
        if (b.rate <= 0) {
            return;
        }
        std::printf("%-32s rate x%.2f", name.c_str(), f.rate / b.rate);
        // Latency ratios appear only when the baseline has both percentiles, so only the pool rows
        // get them.
        if (b.p50 > 0 && b.p99 > 0) {
            std::printf("  p50 x%.2f  p99 x%.2f", f.p50 / b.p50, f.p99 / b.p99);
        }
        std::printf("\n");
    }
    std::map<std::string, Figures> mFigures;
};

}  // namespace

int main(int argc, char **argv)
{
    const ryx::bench::Usage usage(
        "memfabric_base [Google Benchmark options]",
        "Fabric thread pools, AVL tree and hash table against a textbook pool,\nstd::set and std::unordered_map.");
    ryx::bench::InitGbench(argc, argv, usage);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Printed after the run, from the figures the reporter gathered while the table was shown.
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
