// shuffle_blob_manager: the blob manager and the shuffle server's local-blob
// path, each against a baseline measured in the same round (Google
// Benchmark, rounds interleaved by gbench_rounds.h):
//   MapTask/ours        AddLocalBlob, GetLocalBlob, RemoveLocalBlob and
//                       TakeTaskFlushContext of one map task, 1/4/16 threads
//   MapTask/baseline    insert, find, erase on a std::unordered_map under one
//                       std::mutex
//   GetCommit/ours      ShuffleServer::GetLocalBlob + CommitLocalBlob over the
//                       fake library answering at once; the benchmark takes
//                       the queued task and drops its blob, as a worker would
//   GetCommit/baseline  BmServerAlloc alone through the same binding
//   AddDuringClean/ours AddLocalBlob from 8 threads while another thread
//                       cleans one of 100 applications (100,000 entries)
//   AddDuringClean/baseline  the same without the clean
// The first two pairs print rate ratios; the last prints the p99 ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "comm/fabrpc_lib/context.h"
#include "common/util/configuration.h"
#include "common/util/uid_generator.h"
#include "quarn/server/big_memory/bm_server_api.h"
#include "quarn/server/shuffle/shuffle_server.h"
#include "support/fake_bm_home.h"
#include "support/gbench_rounds.h"

namespace {

using ryx::common::MakeRef;
using ryx::common::Ref;
using namespace ryx::quarn;

// Blobs and requests use 9*PARTITIONS = 27,000 bytes. The clean test holds 100×1000 = 100,000
// entries.
constexpr uint32_t PARTITIONS = 3000;
constexpr int APPLICATIONS = 100;
constexpr int ENTRIES_PER_APPLICATION = 1000;

// Node id 5 matches the id generator set in main. A failed Initialize ends the process.
Ref<BlobManager> NewManager()
{
    auto manager = MakeRef<BlobManager>(5);
    if (manager->Initialize() != 0) {
        std::fprintf(stderr, "blob manager without a configuration\n");
        std::exit(1);
    }
    return manager;
}

// Every blob, including the clean test's, gets namespace "Spark_app-1".
Ref<LocalBlob> NewBlob(uint64_t id, const std::string &task)
{
    auto blob = MakeRef<LocalBlob>();
    blob->mBlobId = id;
    blob->mTaskId = task;
    blob->mCapacity = 9 * PARTITIONS;
    blob->mNs = "Spark_app-1";
    return blob;
}

// One map task: its blob goes in, is looked up, comes out, and the task
// asks for its flush reply.
Ref<BlobManager> gMapManager;
// Baseline state: a single mutex guards the map for all three steps.
std::mutex gPlainMutex;
std::unordered_map<uint64_t, Ref<LocalBlob>> gPlain;

void MapTask(benchmark::State &state, bool ours)
{
    if (state.thread_index() == 0) {
        gMapManager = NewManager();
    }
    // The blob id thread<<32|1 and the task name both carry the thread index, so threads never
    // collide; thread 3 gets 0x300000001.
    const auto thread = static_cast<uint64_t>(state.thread_index());
    const std::string task = "Spark_app-1_0_3_12_" + std::to_string(thread);
    auto blob = NewBlob((thread << 32) | 1, task);
    BlobManager::ContextPtr context;
    for (auto _ : state) {
        if (ours) {
            gMapManager->AddLocalBlob(task, blob->mBlobId, blob);
            benchmark::DoNotOptimize(gMapManager->GetLocalBlob(blob->mBlobId));
            gMapManager->RemoveLocalBlob(blob);
            // This fourth step has no counterpart in the baseline.
            benchmark::DoNotOptimize(gMapManager->TakeTaskFlushContext(task, context));
        } else {
            std::lock_guard<std::mutex> guard(gPlainMutex);
            gPlain.emplace(blob->mBlobId, blob);
            benchmark::DoNotOptimize(gPlain.find(blob->mBlobId));
            gPlain.erase(blob->mBlobId);
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Each run builds its own server and manager, with one queue serving as both queues. The
// application is added so the request is accepted. Each ours iteration gets and commits a blob,
// which queues a task, then takes that task directly and drops its blob.
void GetCommit(benchmark::State &state, bool ours)
{
    ShuffleServer server;
    auto manager = NewManager();
    auto queue = MakeRef<AggregateTaskQueue>(ShuffleServer::AGGREGATE_QUEUE_CAPACITY);
    ShuffleServer::TestAccess::Configure(server, false);
    ShuffleServer::TestAccess::SetBlobManager(server, manager);
    ShuffleServer::TestAccess::SetQueues(server, queue, queue);
    ShuffleServer::TestAccess::SetAggregator(server, MakeRef<Aggregator>());
    manager->AddApplication("Spark_app-1", MakeRef<ApplicationInfo>("Spark_app-1", false));
    const LocalBlobGetRequest request("Spark_app-1", "Spark_app-1_0_3_12_7", 9 * PARTITIONS, PARTITIONS, 0, "");
    auto context = std::make_shared<ryx::rpc::ServerContext>();
    char id[64];
    for (auto _ : state) {
        if (!ours) {
            // The baseline blocks are never freed.
            benchmark::DoNotOptimize(BmServerAlloc("Spark_app-1", 9 * PARTITIONS, 16, 0, id));
            continue;
        }
        auto blob = MakeRef<LocalBlob>();
        if (server.GetLocalBlob(request, blob) != 0 ||
            server.CommitLocalBlob(LocalBlobCommitRequest("Spark_app-1", blob->mBlobId, 0, 3, 7, 0, 4, "", true),
                                   context) != 0) {
            // The loop has to be left after SkipWithError, hence the break.
            state.SkipWithError("local blob refused");
            break;
        }
        // What a worker's take and the aggregation's end do.
        Ref<AggregateTask> task;
        {
            // The task is taken under the queue's own mutex and mCount is decremented, so repeated
            // commits do not fill the queue.
            std::lock_guard<std::mutex> guard(queue->mMutex);
            task = queue->mTasks.front();
            queue->mTasks.pop_front();
            --queue->mCount;
        }
        manager->RemoveLocalBlob(task->mLocalBlob);
    }
    state.SetItemsProcessed(state.iterations());
}

// 100 applications of 1000 local blobs each; the cleaner cleans one, puts
// its blobs back, and goes on with the next.
Ref<BlobManager> gCleanManager;
// Set by thread 0 before the cleaner starts and cleared after thread 0's loop. gCleans counts
// cleans for the line main prints.
std::atomic<bool> gCleaning{false};
std::thread gCleaner;
std::atomic<uint64_t> gCleans{0};

void FillApplication(BlobManager &manager, int app)
{
    for (int i = 0; i < ENTRIES_PER_APPLICATION; ++i) {
        const std::string task = "Spark_app-" + std::to_string(app) + "_0_3_12_" + std::to_string(i);
        // The id is (app+1)<<40 | i; app 0, entry 5 gives 0x10000000005. These ids never meet the
        // benchmark's 1<<60|thread ids.
        const uint64_t id = (static_cast<uint64_t>(app + 1) << 40) | static_cast<uint64_t>(i);
        manager.AddLocalBlob(task, id, NewBlob(id, task));
    }
}

double P99(std::vector<double> &values)
{
    if (values.empty()) {
        return 0;
    }
    // Index floor(0.99*(n-1)); n = 1000 gives 989. nth_element reorders values in place.
    size_t index = static_cast<size_t>(0.99 * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(index), values.end());
    return values[index];
}

void AddDuringClean(benchmark::State &state, bool clean)
{
    if (state.thread_index() == 0) {
        gCleanManager = NewManager();
        for (int app = 0; app < APPLICATIONS; ++app) {
            FillApplication(*gCleanManager, app);
        }
        if (clean) {
            gCleaning.store(true);
            gCleaner = std::thread([] {
                // Cycles through applications 0..99 and wraps; each cleaned application is
                // refilled before moving to the next.
                for (int app = 0; gCleaning.load(); app = (app + 1) % APPLICATIONS) {
                    gCleanManager->CleanApplicationResources("app-" + std::to_string(app));
                    gCleans.fetch_add(1, std::memory_order_relaxed);
                    FillApplication(*gCleanManager, app);
                }
            });
        }
    }
    const auto thread = static_cast<uint64_t>(state.thread_index());
    const std::string task = "Spark_bench-" + std::to_string(thread) + "_0_3_12_1";
    auto blob = NewBlob((1ULL << 60) | thread, task);
    std::vector<double> latencies;
    // Reserving 1,048,576 slots keeps most push_backs from reallocating inside the timed loop.
    latencies.reserve(1 << 20);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        gCleanManager->AddLocalBlob(task, blob->mBlobId, blob);
        latencies.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
        state.PauseTiming();
        // The remove is paused, so each iteration times only an add into a table without this
        // thread's blob.
        gCleanManager->RemoveLocalBlob(blob);
        state.ResumeTiming();
    }
    // kAvgThreads reports the mean of the threads' p99 values.
    state.counters["p99_ns"] = benchmark::Counter(P99(latencies), benchmark::Counter::kAvgThreads);
    state.SetItemsProcessed(state.iterations());
    // Each clean run starts its own cleaner and joins it here.
    if (state.thread_index() == 0 && clean) {
        gCleaning.store(false);
        gCleaner.join();
    }
}

// Rate ratios for the first two pairs, the p99 ratio for the third.
class Reporter : public ryx::bench::RoundRatios {
public:
    Reporter() : RoundRatios(BaselineOf, false) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        RoundRatios::ReportRuns(runs);
        for (const auto &run : runs) {
            auto found = run.counters.find("p99_ns");
            if (found != run.counters.end()) {
                mP99[run.benchmark_name()].push_back(found->second.value);
            }
        }
    }
    // The name containing "/ours" supplies "with" and the other supplies "without". For an even
    // count the median takes the upper middle value; 2 values give index 1.
    void PrintP99() const
    {
        auto median = [](std::vector<double> values) {
            std::sort(values.begin(), values.end());
            return values.empty() ? 0 : values[values.size() / 2];
        };
        double with = 0;
        double without = 0;
        for (const auto &[name, values] : mP99) {
            (name.find("/ours") != std::string::npos ? with : without) = median(values);
        }
        std::printf("AddLocalBlob p99: %.0f ns during cleans, %.0f ns without, ratio %.2f (below 1.5 is good)\n", with,
                    without, without > 0 ? with / without : 0);
    }

private:
    // AddDuringClean gets no rate ratio. "MapTask/ours/threads:4" maps to
    // "MapTask/baseline/threads:4", with at+5 skipping "/ours".
    static std::string BaselineOf(const std::string &name)
    {
        if (name.rfind("AddDuringClean", 0) == 0) {
            return "";
        }
        size_t at = name.find("/ours");
        return at == std::string::npos ? "" : name.substr(0, at) + "/baseline" + name.substr(at + 5);
    }

    std::map<std::string, std::vector<double>> mP99;
};

}  // namespace

int main(int argc, char **argv)
{
    const ryx::bench::Usage usage("shuffle_blob_manager [--rounds=N] [Google Benchmark options]",
                                  "One map task through the blob manager against a guarded std::unordered_map,\nthe "
                                  "local-blob path against BmServerAlloc, AddLocalBlob's p99 during cleans.");
    int rounds = ryx::bench::TakeRounds(argc, argv, usage);
    ryx::bench::InitGbench(argc, argv, usage);
    std::string home;
    // home is kept so the fake library's directory can be removed at the end.
    if (ryx::bench::BindQuietFakeBm("shuffle_blob_manager", home) == nullptr) {
        return 1;
    }
    auto gen = MakeRef<ryx::common::UidGenerator>();
    // The generator is process-wide through TestAccess, and node 5 matches NewManager.
    gen->SetNodeId(5);
    ShuffleServer::TestAccess::SetIdGen(gen);

    for (bool ours : {true, false}) {
        std::string side = ours ? "/ours" : "/baseline";
        benchmark::RegisterBenchmark(("MapTask" + side).c_str(), MapTask, ours)->Threads(1)->Threads(4)->Threads(16);
        benchmark::RegisterBenchmark(("GetCommit" + side).c_str(), GetCommit, ours);
        benchmark::RegisterBenchmark(("AddDuringClean" + side).c_str(), AddDuringClean, ours)
            ->Threads(8)
            ->UseRealTime()
            ->MinTime(0.5);
    }
    Reporter reporter;
    ryx::bench::RunRounds(reporter, rounds);
    reporter.PrintP99();
    std::printf("cleans during the runs: %llu\n", static_cast<unsigned long long>(gCleans.load()));
    // Globals are cleared only after the benchmark library has shut down.
    benchmark::Shutdown();
    ShuffleServer::TestAccess::SetIdGen(Ref<ryx::common::UidGenerator>());
    gMapManager = nullptr;
    gCleanManager = nullptr;
    std::filesystem::remove_all(home);
    return 0;
}
