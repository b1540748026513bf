// The map side of an executor against production daemons: get -> obtain ->
// write -> commit (flags 0) -> release per local blob, hash-mode blobs of
// 64 x 1 MiB and 256 x 64 KiB slots from one fixed corpus, compression on
// and off, on 1 and 4 threads. Reports committed bytes per second per
// thread, the sort/compression/commit split of the "TimeCount COMMIT_BLOB"
// lines (profile level 1), and two same-run ratios on the same bytes:
// compression on against `zstd -b1 -B<slot size>` (one thread; goal >= 0.85)
// and off against memcpy into a mapped region. Runs itself in a network
// namespace of its own with a ZooKeeper server there.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quarn/sdk/shuffle/base/hash_blob_fixture.h"
#include "quarn/sdk/shuffle/daemon_road.h"
#include "shuffle_codec/codec_baseline.h"
#include "support/bench_common.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/two_node.h"
#include "support/bench_args.h"

namespace {

using Clock = std::chrono::steady_clock;
using ryx::bench::Row;

const std::string NS = "app_9_1";  // the daemon reads "app_<n>_<n>" out of the task keys
const std::string TOKEN(32, 't');
constexpr int BLOBS_PER_THREAD = 4;

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Full slots of the corpus.
ryx::test::HashBlob Layout(uint32_t partitions, uint32_t width, const std::string &corpus)
{
    std::vector<std::string> slots(partitions);
    for (uint32_t i = 0; i < partitions; ++i) {
        slots[i] = corpus.substr(static_cast<size_t>(i) * width, width);
    }
    uint64_t capacity = 2ULL * width + uint64_t{partitions} * width + 8ULL * partitions;
    return ryx::test::HashBlob(static_cast<uint32_t>(capacity), 2 * width, slots);
}

std::atomic<uint64_t> gSerial{0};

// One local blob through the map side; "" or the failed step with its text.
std::string OneBlob(ryx::test::ShuffleApi &api, const ryx::test::HashBlob &layout, const std::string &bagPart)
{
    std::string key = bagPart + "_" + std::to_string(gSerial.fetch_add(1));
    uint64_t blob = 0;
    void *address = nullptr;
    uint32_t total = 0;
    if (api.ShuffleLocalBlobGet(NS.c_str(), key.c_str(), layout.capacity, layout.partitions, 0, &blob) != 0) {
        return "get: " + api.LastError();
    }
    if (api.ShuffleBlobObtainRawAddress(blob, &address, NS.c_str()) != 0) {
        return "obtain: " + api.LastError();
    }
    std::memcpy(address, layout.bytes.data(), layout.capacity);
    if (api.ShuffleLocalBlobCommit(NS.c_str(), blob, 0, 1, 1, layout.partitions, 1, 0, layout.dataOffset, &total) !=
        0) {
        return "commit: " + api.LastError();
    }
    if (api.ShuffleBlobReleaseRawAddress(blob, address) != 0) {
        return "release: " + api.LastError();
    }
    return "";
}

// Committed MB/s per thread.
double Rate(ryx::test::ShuffleApi &api, const ryx::test::HashBlob &layout, const std::string &bagPart, int threads)
{
    std::vector<std::thread> workers;
    std::atomic<bool> ok{true};
    auto start = Clock::now();
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < BLOBS_PER_THREAD; ++i) {
                std::string why = OneBlob(api, layout, bagPart);
                if (!why.empty() && ok.exchange(false)) {
                    std::printf("    a blob failed at %s\n", why.c_str());
                }
            }
        });
    }
    for (auto &worker : workers) {
        worker.join();
    }
    double bytes = static_cast<double>(layout.partitions) * (layout.dataOffset / 2) * BLOBS_PER_THREAD;
    return ok ? bytes / ryx::bench::MB / Seconds(start) : 0;
}

// Mean of a named step over the "TimeCount COMMIT_BLOB" lines from index on.
double StepMean(ryx::test::LogCapture &logs, size_t from, const std::string &step)
{
    auto texts = logs.Texts();
    double sum = 0;
    int n = 0;
    for (size_t i = from; i < texts.size(); ++i) {
        auto at = texts[i].find("TimeCount COMMIT_BLOB");
        auto field = texts[i].find(" " + step + " ", at == std::string::npos ? 0 : at);
        if (at != std::string::npos && field != std::string::npos) {
            sum += std::stod(texts[i].substr(field + step.size() + 2));
            ++n;
        }
    }
    return n == 0 ? 0 : sum / n / 1e6;  // ms
}

int RunInNamespace()
{
    if (system("ip link set lo up") != 0) {
        std::printf("loopback refused\n");
        return 1;
    }
    ryx::test::NetnsZooKeeper zk;
    if (zk.Hosts().empty()) {
        return 1;
    }
    ryx::test::ScopedEnv zkHosts(ryx::test::kZkHostsVar, zk.Hosts());
    ryx::test::DaemonRoad road;
    road.mWorkerConf = {{"ryx.quarn.shuffle.profile.level", "1"}};
    std::string why = road.Start();
    if (!why.empty()) {
        std::printf("daemons did not start: %s\n", why.c_str());
        return 1;
    }
    ryx::test::ShuffleApi api;
    ryx::test::LogCapture logs(2, false);
    int32_t node = 0;
    if (!api.Open(road.mLib) || api.ShuffleInitialize(road.mWorker->Path().c_str(), "24.0.0", "linux-x86_64", 1) != 0 ||
        api.RegisterShuffleApp(NS.c_str(), false, TOKEN.c_str(), &node) != 0) {
        std::printf("executor did not start: %s\n", api.handle != nullptr ? api.LastError().c_str() : dlerror());
        return 1;
    }
    const std::string corpus = ryx::bench::Corpus(68U << 20);
    ryx::bench::PrintHeader("shuffle map side on production daemons, same run");
    uint32_t shuffle = 0;
    for (auto [partitions, width] : {std::pair<uint32_t, uint32_t>{64, 1U << 20}, {256, 64U << 10}}) {
        ryx::test::HashBlob layout = Layout(partitions, width, corpus);
        // The shuffle's bags, which the commits' task keys name.
        const std::string bagPart = "Spark_" + NS + "_" + std::to_string(++shuffle);
        if (api.ShuffleBagBatchCreate(NS.c_str(), bagPart.c_str(), partitions, 0, 0) != 0) {
            std::printf("bag batch not created: %s\n", api.LastError().c_str());
            return 1;
        }
        std::string shape = std::to_string(partitions) + "x" + std::to_string(width >> 10) + "KiB";
        auto zstd = ryx::bench::ZstdBaseline(RYX_ZSTD_PROGRAM, corpus.substr(0, size_t{partitions} * width), width);
        for (bool compress : {true, false}) {
            api.ShuffleSetArg(0, compress ? "zstd" : "disable");
            for (int threads : {1, 4}) {
                size_t from = logs.Texts().size();
                double rate = Rate(api, layout, bagPart, threads);
                Row row{shape + (compress ? " zstd " : " plain ") + std::to_string(threads) + "t",
                        "MB/s/thread",
                        {rate},
                        {},
                        {},
                        "report"};
                if (threads == 1) {
                    // Baselines on the same bytes: zstd's benchmark, or a copy into a mapped region.
                    double base = zstd.first;
                    if (!compress) {
                        std::vector<char> mapped(layout.capacity);
                        auto start = Clock::now();
                        for (int i = 0; i < BLOBS_PER_THREAD; ++i) {
                            std::memcpy(mapped.data(), layout.bytes.data(), layout.capacity);
                        }
                        base =
                            static_cast<double>(layout.capacity) * BLOBS_PER_THREAD / ryx::bench::MB / Seconds(start);
                    }
                    row.base = {base};
                    row.ratio = {base > 0 ? rate / base : 0};
                    row.target = compress ? ">= 0.85" : "report";
                }
                ryx::bench::PrintRow(row);
                std::printf("    commit split (ms): sort %.2f compress %.2f commit %.2f\n",
                            StepMean(logs, from, "blob_sort"), StepMean(logs, from, "blob_compress"),
                            StepMean(logs, from, "blob_commit"));
            }
        }
    }
    (void)api.UnRegisterShuffleApp(NS.c_str());
    (void)api.ShuffleUninitialize();
    (void)road.mWorkerDaemon->Stop();
    (void)road.mMetaDaemon->Stop();
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const ryx::bench::Usage usage("shuffle_map_side",
                                  "The shuffle client's map side against production daemons in a network namespace\nof "
                                  "its own, against zstd -b1 and memcpy on the same bytes.");
    usage.NoArguments(argc, argv);
    if (getenv("RYX_NETNS_CHILD") != nullptr) {
        return RunInNamespace();
    }
    if (ryx::test::RunProcess({"/usr/bin/unshare", "-n", "/bin/true"}, {}).status != 0) {
        std::printf("network namespaces are refused here (unshare -n failed)\n");
        return 1;
    }
    char self[4096] = {0};
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) {
        return 1;
    }
    std::vector<std::string> env{"RYX_NETNS_CHILD=1"};
    for (char **e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    auto run = ryx::test::RunProcess({"/usr/bin/unshare", "-n", self}, env);
    std::printf("%s", run.out.c_str());
    return run.status;
}
