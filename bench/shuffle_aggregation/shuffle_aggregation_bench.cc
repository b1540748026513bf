// shuffle_aggregation: local blobs through the aggregator into shuffle blobs
// over the real in-process memory fabric (the daemon's binding over
// libmemobj, in a network namespace of the run's own with a ZooKeeper server
// there), bag ids already in the blob manager's cache and the stub leader
// answering every registration at once.
//   shuffle_aggregation [--rounds=N] [benchmark flags]
// Rows: 4, 8 and 20 workers; P = 200 with 4 KiB and 256 KiB partitions,
// P = 2000 with 4 KiB partitions, in the compressed layout (one record per
// partition). Ours: local blobs/s and MB/s from queueing the tasks to the
// last one done. Baseline: the same partition copies as bare BmServerCopy
// calls from the same number of threads. Also printed: the 8-worker ÷
// 4-worker rate, and the share of the workers' time spent getting memory
// regions outside blob creation (the stripe locks and the reservation) and
// in the leader's registration (the flush lock is held across it).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/meta_node_info.h"
#include "common/rpc/opcodes.h"
#include "common/util/configuration.h"
#include "common/util/time_counter.h"
#include "common/util/uid_generator.h"
#include "engine_stub_driver.h"
#include "engine_test_env.h"
#include "quarn/server/big_memory/bm_server_api.h"
#include "quarn/server/shuffle/aggregate_hash_task.h"
#include "quarn/server/shuffle/aggregator.h"
#include "quarn/server/shuffle/shuffle_server.h"
#include "support/bench_common.h"
#include "support/free_port.h"
#include "support/fabric_binding.h"
#include "support/gbench_rounds.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/two_node.h"

namespace {

using ryx::common::MakeRef;
using ryx::common::Ref;
using namespace ryx::quarn;

// APP is the fabric namespace for every allocation and the application registered with the blob
// manager. BAG is the key under which RegisterApplication stores the bag ids.
const std::string APP = "app_7_1";
const std::string BAG = "Spark_app_7_1_3_2_0";
const std::string TOKEN = "0123456789abcdefghijklmnopqrstuv";
constexpr uint64_t KiB = 1024;
// Target bytes of local blobs per iteration. BlobsPerIteration divides it by one blob's size and
// clamps the result to 2..64.
constexpr uint64_t BYTES_PER_ITERATION = 64ULL * 1024 * 1024;

// Members are destroyed in reverse order of declaration, so deleting a World releases the server
// and the manager before the leader, the ZooKeeper server and the temporary home directory.
struct World {
    ryx::test::TempDir home;
    std::unique_ptr<ryx::test::NetnsZooKeeper> zk;
    ryx::test::EngineStub leader;
    Ref<BlobManager> manager;
    Ref<ShuffleServer> server;
    // Last local blob id handed out. MakeLocalBlobs pre-increments it, so ids start at 1 and are
    // never reused across iterations or benchmarks.
    uint64_t serial = 0;
};

// Set by SetUpWorld and deleted by Run. Every benchmark body dereferences it, so bodies may only
// run after set-up has succeeded.
World *gWorld = nullptr;

// Registers APP as a fresh, non-flagged application and gives BAG the 4000 bag ids from 100 to
// 4099. DropShuffleBlobs calls this again after removing the application.
void RegisterApplication()
{
    gWorld->manager->AddApplication(APP, MakeRef<ApplicationInfo>(APP, false));
    auto bags = MakeRef<ShuffleBagIdEntry>();
    bags->mStartBagId = 100;
    bags->mBagCount = 4000;
    gWorld->manager->AddBagIdEntries(BAG, bags);
}

// Returns an empty string on success, otherwise the reason for failure. The ZooKeeper server
// starts first because the fabric binding is given its hosts. The node id and the namespace are
// queried through that binding once it is up. The leader's port goes into the configuration, and
// its address into MetaNodeInfo, before the metadata engine is created and initialized.
std::string SetUpWorld()
{
    gWorld = new World();
    gWorld->zk = std::make_unique<ryx::test::NetnsZooKeeper>();
    const std::string dir = gWorld->home.Path();
    // Creates an empty file so GetInstance has something to load; every setting used here comes
    // from the Set calls below.
    std::fclose(std::fopen((dir + "/empty.conf").c_str(), "w"));
    auto conf = ryx::common::Configuration::GetInstance(dir + "/empty.conf");
    if (!conf) {
        return "no configuration";
    }
    conf->Set("ryx.quarn.rpc.enableTLS", false);
    conf->Set("ryx.quarn.rpc.enableAuthentication", false);
    const std::string started = ryx::test::StartFabricBinding(dir, gWorld->zk->Hosts().c_str());
    if (!started.empty()) {
        return started;
    }
    uint32_t nodeId = 0;
    // The node id returned here is given to both the blob manager and the uid generator further
    // down.
    if (BmServerQueryNodeId(&nodeId) != 0 || BmServerCreateNamespace("", APP.c_str(), 0, TOKEN.c_str(), true) != 0) {
        return "no node id or namespace";
    }
    // The leader answers every registration at once.
    ShuffleBlobStateIndexList answer;
    uint16_t port = ryx::test::FreePort();
    conf->Set("ryx.quarn.rpc.shuffle_meta.port", static_cast<int32_t>(port));
    // The empty ShuffleBlobStateIndexList, serialized, is the stub's reply to each
    // BLOB_BATCH_UPDATE.
    if (!gWorld->leader.Start(
            port, {ryx::test::StubScript(ryx::common::BLOB_BATCH_UPDATE, 0, 0, ryx::test::SerializedBytes(answer))})) {
        return "stub leader not started";
    }
    {
        // The scope releases the exclusive lock on mLeaderLock before the engine is created.
        auto record = ryx::common::MetaNodeInfo::GetInstance();
        std::unique_lock<std::shared_mutex> lock(record->mLeaderLock);
        record->mLeaderIp = "127.0.0.1";
    }
    auto engine = ShuffleMetaRPCEngine::CreateInstance(5000, false, Ref<ShuffleServerRPCEngine>());
    if (!engine || engine->Initialize() != ryx::common::RYX_OK) {
        return "no metadata engine";
    }
    ShuffleServer::TestAccess::SetMetaEngine(engine);
    gWorld->manager = MakeRef<BlobManager>(nodeId);
    gWorld->server = MakeRef<ShuffleServer>();
    ShuffleServer::TestAccess::Configure(*gWorld->server, false);
    ShuffleServer::TestAccess::SetBlobManager(*gWorld->server, gWorld->manager);
    auto ids = MakeRef<ryx::common::UidGenerator>();
    ids->SetNodeId(nodeId);
    ShuffleServer::TestAccess::SetIdGen(ids);
    RegisterApplication();
    // The tasks keep their step times, read for the shares below.
    ryx::common::TimeCounter::timeCounterLevel = 1;
    return "";
}

// One row's local blob: P records of size bytes packed from 0, the index at the end.
std::vector<uint8_t> LocalBlobBytes(uint32_t partitions, uint32_t size)
{
    const uint64_t data = static_cast<uint64_t>(partitions) * size;
    std::vector<uint8_t> bytes(data + 8ULL * partitions);
    for (uint64_t i = 0; i < data; ++i) {
        // Truncated to a byte, this gives a non-constant pattern; for example, i = 1 gives 131.
        bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    }
    for (uint32_t p = 0; p < partitions; ++p) {
        for (uint32_t b = 0; b < 4; ++b) {
            // The shift 24-8b puts the most significant byte first: b = 0 takes bits 24..31.
            bytes[data + 4ULL * p + b] = static_cast<uint8_t>(p >> (24 - 8 * b));
            bytes[data + 4ULL * partitions + 4ULL * p + b] = static_cast<uint8_t>(size >> (24 - 8 * b));
        }
    }
    return bytes;
}

// Local blobs written into the fabric and recorded as one map task's each.
std::vector<Ref<LocalBlob>> MakeLocalBlobs(const std::vector<uint8_t> &bytes, uint32_t partitions, int count)
{
    std::vector<Ref<LocalBlob>> blobs;
    for (int i = 0; i < count; ++i) {
        char id[64] = {0};
        if (BmServerAlloc(APP.c_str(), bytes.size(), 0, 0, id) != 0 ||
            BmServerWrite(id, 0, bytes.size(), bytes.data(), 0, APP.c_str()) != 0) {
            break;
        }
        auto blob = MakeRef<LocalBlob>();
        blob->mBlobId = ++gWorld->serial;
        blob->mCapacity = static_cast<uint32_t>(bytes.size());
        blob->mPartitionNum = partitions;
        // The task id carries the blob id, so each blob is the sole output of its own map task.
        blob->mTaskId = "Spark_app_7_1_3_" + std::to_string(blob->mBlobId);
        blob->mBmId = id;
        blob->mNs = APP;
        gWorld->manager->AddLocalBlob(blob->mTaskId, blob->mBlobId, blob);
        blobs.push_back(blob);
    }
    return blobs;
}

// Frees every shuffle blob made so far and starts the application afresh.
void DropShuffleBlobs()
{
    auto app = gWorld->manager->GetApplication(APP);
    if (app) {
        auto shuffle = app->GetOrCreateShuffleInfo(3);
        for (const auto &[partition, info] : shuffle->mPartitions) {
            for (const auto &blob : info->mBlobs) {
                (void)BmServerFree(blob->BmId().c_str(), 0, APP.c_str());
            }
        }
    }
    gWorld->manager->CleanApplicationResources(APP);
    gWorld->manager->RemoveApplication(APP);
    RegisterApplication();
}

// Worked values: 200×4 KiB gives 820,800 bytes and 81 blobs, clamped to 64. 200×256 KiB gives
// 52,430,400 bytes and 1 blob, raised to 2. 2000×4 KiB gives 8,208,000 bytes and 8 blobs.
int BlobsPerIteration(const std::vector<uint8_t> &bytes)
{
    return static_cast<int>(std::clamp<uint64_t>(BYTES_PER_ITERATION / bytes.size(), 2, 64));
}

// The ranges are workers, P and the partition size. The queue and aggregator live for the whole
// run: they are started before the loop and stopped after it.
void Aggregate(benchmark::State &state)
{
    const auto workers = static_cast<uint16_t>(state.range(0));
    const auto partitions = static_cast<uint32_t>(state.range(1));
    const auto size = static_cast<uint32_t>(state.range(2));
    const auto bytes = LocalBlobBytes(partitions, size);
    const int count = BlobsPerIteration(bytes);
    auto queue = MakeRef<AggregateTaskQueue>(2000);
    auto aggregator = Aggregator::Create(workers, queue, 20);
    aggregator->mName = "shuffleAggrN";
    aggregator->Start();
    int64_t regionNs = 0;
    int64_t flushNs = 0;
    double wallNs = 0;
    // Building the blobs and tasks, collecting step times and dropping blobs are all paused. Only
    // pushing the tasks and waiting for them is timed.
    for (auto _ : state) {
        state.PauseTiming();
        auto blobs = MakeLocalBlobs(bytes, partitions, count);
        std::vector<Ref<AggregateTask>> tasks;
        for (const auto &blob : blobs) {
            LocalBlobCommitRequest request(APP, blob->mBlobId, 0, 1, 1, 0, 2, "", true);
            auto task = MakeRef<AggregateTaskHash>(request, blob, gWorld->manager);
            // Tasks are initialized and pointed at the server before being queued, so that set-up
            // stays outside the timed part.
            task->Initialize();
            task->mShuffleServer = gWorld->server.Get();
            tasks.emplace_back(task);
        }
        state.ResumeTiming();
        // The wall time is kept separately because the shares below are taken against the timed
        // part only.
        const auto start = std::chrono::steady_clock::now();
        for (const auto &task : tasks) {
            queue->Push(task);
        }
        // A worker drops its reference once the task has run.
        for (const auto &task : tasks) {
            // The loop spins until only `tasks` still holds the task, yielding so the workers get
            // the CPU.
            while (task->RefCount() > 1) {
                std::this_thread::yield();
            }
        }
        wallNs += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        for (const auto &task : tasks) {
            regionNs += task->mTimeCount->mMemoryRegionGet - task->mTimeCount->mBlobNew;
            flushNs += task->mTimeCount->mMetaUpdate;
        }
        // Without this drop, shuffle blobs from earlier iterations would stay allocated in the
        // fabric.
        DropShuffleBlobs();
        state.ResumeTiming();
    }
    aggregator->Stop();
    // Items are local blobs; bytes include each blob's index.
    state.SetItemsProcessed(state.iterations() * count);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * bytes.size()));
    // Share = summed task time / (wall time × workers). For example, 8 workers, 100 ms of wall
    // time and 200 ms summed give 0.25.
    state.counters["region_share"] = wallNs > 0 ? regionNs / (wallNs * workers) : 0;
    state.counters["flush_share"] = wallNs > 0 ? flushNs / (wallNs * workers) : 0;
}

// There are count*P segments. Thread t copies segments t, t+threads, and so on. Example: 8 blobs ×
// 2000 partitions = 16,000 segments, so 4 threads copy 4,000 each.
void BareCopy(benchmark::State &state)
{
    const auto threads = static_cast<int>(state.range(0));
    const auto partitions = static_cast<uint32_t>(state.range(1));
    const auto size = static_cast<uint32_t>(state.range(2));
    const auto bytes = LocalBlobBytes(partitions, size);
    const int count = BlobsPerIteration(bytes);
    const uint64_t segments = static_cast<uint64_t>(count) * partitions;
    for (auto _ : state) {
        state.PauseTiming();
        auto blobs = MakeLocalBlobs(bytes, partitions, count);
        // One destination per thread, room for its share of the segments.
        std::vector<std::string> targets;
        // This is a rounded-up share times the segment size, plus the 8 bytes skipped at the
        // start. For 4,000 segments of 4 KiB it comes to 16,384,008 bytes.
        const uint64_t share = (segments + threads - 1) / threads * size + 8;
        for (int t = 0; t < threads; ++t) {
            char id[64] = {0};
            (void)BmServerAlloc(APP.c_str(), share, 0, 0, id);
            targets.emplace_back(id);
        }
        state.ResumeTiming();
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                // Each thread writes its segments back to back into its own target, after the
                // first 8 bytes, so no two threads share a destination.
                uint64_t offset = 8;
                for (uint64_t s = t; s < segments; s += threads) {
                    // Segment s is partition s%P of blob s/P. It is read from offset (s%P)*size,
                    // which is that record's place in LocalBlobBytes' layout.
                    const auto &blob = blobs[s / partitions];
                    (void)BmServerCopy(blob->mBmId.c_str(), (s % partitions) * size, targets[t].c_str(), offset, size,
                                       APP.c_str());
                    offset += size;
                }
            });
        }
        for (auto &worker : workers) {
            worker.join();
        }
        state.PauseTiming();
        for (const auto &blob : blobs) {
            (void)BmServerFree(blob->mBmId.c_str(), 1, APP.c_str());
            // These blobs never pass through aggregation, so they are taken out of the manager
            // here.
            gWorld->manager->RemoveLocalBlob(blob);
        }
        for (const auto &target : targets) {
            (void)BmServerFree(target.c_str(), 0, APP.c_str());
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * bytes.size()));
}

std::string BaselineOf(const std::string &name)
{
    // Maps "Aggregate/4/200/4096" to "BareCopy/4/200/4096"; substr(10) skips "Aggregate/". Any
    // other name gets an empty string, meaning no baseline.
    return name.rfind("Aggregate/", 0) == 0 ? "BareCopy/" + name.substr(10) : "";
}

// Also keeps every run's rate, for the 8 ÷ 4 workers ratio.
class Reporter : public ryx::bench::RoundRatios {
public:
    Reporter() : RoundRatios(BaselineOf, false) {}
    // Rates are appended in reporting order. PrintScaling pairs the i-th rates of two names and
    // requires equal counts.
    void ReportRuns(const std::vector<Run> &runs) override
    {
        RoundRatios::ReportRuns(runs);
        for (const auto &run : runs) {
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end()) {
                mRates[run.benchmark_name()].push_back(it->second.value);
            }
        }
    }
    // Each Aggregate name containing "/4/" is matched to its "/8/" twin, so 20-worker rows are
    // never printed. A pair is skipped if the twin is missing or the counts differ. A round whose
    // 4-worker rate is 0 contributes a ratio of 0.
    void PrintScaling() const
    {
        std::printf("\n%-52s %10s  (8 workers' rate / 4 workers', median of rounds)\n", "benchmark", "ratio");
        for (const auto &[name, rates] : mRates) {
            const std::string four = "/4/";
            size_t at = name.find(four);
            if (name.rfind("Aggregate/", 0) != 0 || at == std::string::npos) {
                continue;
            }
            auto eight = mRates.find(name.substr(0, at) + "/8/" + name.substr(at + four.size()));
            if (eight == mRates.end() || eight->second.size() != rates.size()) {
                continue;
            }
            std::vector<double> ratios;
            for (size_t i = 0; i < rates.size(); ++i) {
                ratios.push_back(rates[i] > 0 ? eight->second[i] / rates[i] : 0);
            }
            std::printf("%-52s %10.2f\n", eight->first.c_str(), ryx::bench::Median(ratios));
        }
    }

private:
    std::map<std::string, std::vector<double>> mRates;
};

// There are 3 worker counts × 3 rows × 2 bodies, giving 18 registrations. The metadata engine is
// cleared before the world is deleted.
int Run(int argc, char **argv, int rounds)
{
    std::string why = SetUpWorld();
    if (!why.empty()) {
        std::printf("set-up failed: %s\n", why.c_str());
        delete gWorld;  // stops the ZooKeeper server and the stub leader
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    // Each row is {P, partition size}.
    const std::vector<std::vector<int64_t>> rows = {{200, 4 * KiB}, {200, 256 * KiB}, {2000, 4 * KiB}};
    for (int64_t workers : {4, 8, 20}) {
        for (const auto &row : rows) {
            // Real time is used because the work runs on worker threads, which the main thread's
            // CPU time would not include.
            for (auto [name, body] : {std::pair{"Aggregate", Aggregate}, std::pair{"BareCopy", BareCopy}}) {
                benchmark::RegisterBenchmark(name, body)
                    ->Args({workers, row[0], row[1]})
                    ->UseRealTime()
                    ->Unit(benchmark::kMillisecond)
                    ->MinTime(0.5);
            }
        }
    }
    Reporter reporter;
    ryx::bench::RunRounds(reporter, rounds);
    reporter.PrintScaling();
    ShuffleServer::TestAccess::SetMetaEngine(Ref<ShuffleMetaRPCEngine>());
    delete gWorld;
    return 0;
}

}  // namespace

// Runs twice. The parent checks that unshare -n works and finds its own path, then re-executes
// itself in a new network namespace. The child, marked by RYX_NETNS_CHILD, brings loopback up and
// runs.
int main(int argc, char **argv)
{
    const ryx::bench::Usage usage(
        "shuffle_aggregation [--rounds=N] [Google Benchmark options]",
        "The shuffle server's aggregation over the real in-process fabric in a network\nnamespace of its own, against "
        "bare BmServerCopy calls; N rounds (default 3).");
    const int rounds = ryx::bench::TakeRounds(argc, argv, usage);
    usage.Help(argc, argv);
    // Only --benchmark_ flags may remain, and anything else is refused before a child is spawned.
    // This also shows TakeRounds has removed --rounds, which is why it is passed again below.
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]).rfind("--benchmark_", 0) != 0) {
            usage.Refuse(std::string("unknown argument '") + argv[i] + "'");
        }
    }
    if (getenv("RYX_NETNS_CHILD") != nullptr) {
        // A new network namespace's loopback starts down. The fixed PATH is there so `ip` can be
        // found.
        if (std::system("PATH=/usr/sbin:/usr/bin:/sbin:/bin; ip link set lo up") != 0) {
            std::printf("loopback not up\n");
            return 1;
        }
        return Run(argc, argv, rounds);
    }
    char self[4096] = {0};
    // readlink does not write a terminator, so sizeof-1 keeps the zeroed last byte.
    if (ryx::test::RunProcess({"/usr/bin/unshare", "-n", "/bin/true"}, {}).status != 0 ||
        readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) {
        std::printf("network namespaces are refused here (unshare -n failed)\n");
        return 1;
    }
    setenv("RYX_NETNS_CHILD", "1", 1);
    // These are set before spawning so the child inherits them: the transport library is limited
    // to loopback, and to TCP unless UCX_TLS is already set.
    setenv("UCX_NET_DEVICES", "lo", 1);
    setenv("UCX_WARN_UNUSED_ENV_VARS", "n", 1);
    if (getenv("UCX_TLS") == nullptr) {
        setenv("UCX_TLS", "tcp", 1);
    }
    std::vector<std::string> args{"/usr/bin/unshare", "-n", self, "--rounds=" + std::to_string(rounds)};
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    // Flushing makes the parent's buffered output appear before the child's.
    fflush(stdout);
    return ryx::test::WaitExit(ryx::test::SpawnProcess(args));
}
