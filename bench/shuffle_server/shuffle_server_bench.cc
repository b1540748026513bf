// shuffle_server_bench: a worker node's shuffle server (shuffle_host over the
// fake fabric, security off, UCX_TLS=tcp on lo) against an echo service on a
// second secured server in the same host, each measurement beside its
// baseline. Needs the ZooKeeper server of scripts/services/zookeeper.sh.
//   shuffle_server_bench [--rounds=N] [benchmark flags]
// Request path: LOCAL_BLOB_GET then LOCAL_BLOB_COMMIT (flags 0, a new task
// name each time, 4 KiB blobs) from 1, 4 and 16 client threads, against the
// same two calls answered by the echo service with replies of the same size:
// calls/s, p50 and p99. Parked recovery: 500 LOCAL_BLOB_GETs parked while the
// fabric is full, then the fabric is freed: the time to the last answer,
// against 500 that find room at once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/rpc/opcodes.h"
#include "quarn/message/big_memory.h"
#include "quarn/message/shuffle/shuffle_application.h"
#include "quarn/message/shuffle/shuffle_local_blob.h"
#include "shuffle_host_fixture.h"
#include "support/bench_common.h"
#include "support/free_port.h"
#include "support/gbench_rounds.h"

namespace {

using ryx::common::Ref;
using ryx::common::RpcEngine;
using namespace ryx::quarn;

const std::string APP = "app_bench";
const std::string TOKEN(32, 'b');
constexpr uint64_t BLOB_SIZE = 4096;
constexpr int PARKED = 500;

struct Host {
    std::unique_ptr<ryx::test::ShuffleHost> host;
    uint16_t echoPort = 0;
};

Host &TheHost()
{
    static Host host;
    return host;
}

std::atomic<uint64_t> gTaskSerial{0};

Ref<LocalBlobGetRequest> LocalBlobAsk()
{
    Ref<LocalBlobGetRequest> request(new LocalBlobGetRequest());
    request->mNs = APP;
    // The shuffle id sits between the 4th and the 5th "_".
    request->mTaskId = "Spark_app_bench_t_1_" + std::to_string(gTaskSerial.fetch_add(1));
    request->mSize = BLOB_SIZE;
    request->mPartitionNum = 4;
    request->mToken = TOKEN;
    return request;
}

Ref<RpcEngine> Connect(uint16_t port, int64_t timeout = 30000)
{
    Ref<RpcEngine> engine(new RpcEngine());
    return engine->Initialize("127.0.0.1", port, timeout, false, false, {}) == 0 ? engine : Ref<RpcEngine>();
}

// One LOCAL_BLOB_GET and the commit of its blob.
bool GetAndCommit(RpcEngine &client)
{
    Ref<LocalBlob> blob(new LocalBlob());
    if (client.SyncRpcCall(ryx::common::LOCAL_BLOB_GET, LocalBlobAsk(), blob, 0) != 0) {
        return false;
    }
    Ref<LocalBlobCommitRequest> commit(new LocalBlobCommitRequest());
    commit->mNs = APP;
    commit->mBlobId = blob->mBlobId;
    commit->mToken = TOKEN;
    Ref<LocalBlobCommitResponse> reply(new LocalBlobCommitResponse());
    return client.SyncRpcCall(ryx::common::LOCAL_BLOB_COMMIT, commit, reply, 0) == 0;
}

// Latencies of the running benchmark, pooled over its threads.
struct Latencies {
    std::mutex mutex;
    std::vector<double> us;
    int added = 0;
};
Latencies gLatencies;

void RequestPath(benchmark::State &state, uint16_t port)
{
    using Clock = std::chrono::steady_clock;
    if (state.thread_index() == 0) {
        std::lock_guard<std::mutex> lock(gLatencies.mutex);
        gLatencies.us.clear();
        gLatencies.added = 0;
    }
    Ref<RpcEngine> client = Connect(port);
    std::vector<double> mine;
    for (auto _ : state) {
        auto start = Clock::now();
        if (!client || !GetAndCommit(*client)) {
            state.SkipWithError("a call failed");
            break;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations());
    std::lock_guard<std::mutex> lock(gLatencies.mutex);
    gLatencies.us.insert(gLatencies.us.end(), mine.begin(), mine.end());
    if (++gLatencies.added == state.threads()) {
        state.counters["p50_us"] = ryx::bench::Percentile(gLatencies.us, 0.50);
        state.counters["p99_us"] = ryx::bench::Percentile(gLatencies.us, 0.99);
    }
}

// 500 LOCAL_BLOB_GETs at once; with parked, the fabric is full until they
// have all arrived. The time from the start (or the freeing) to the last answer.
void Burst(benchmark::State &state, bool parked)
{
    auto &host = *TheHost().host;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Ref<RpcEngine>> clients;
        for (int i = 0; i < PARKED; ++i) {
            clients.push_back(Connect(host.mTree.mServerPort, 60000));
            if (!clients.back()) {
                state.SkipWithError("no connection");
                return;
            }
        }
        if (parked) {
            host.Ask("full", "FABRIC");
        }
        std::atomic<int> sent{0};
        std::atomic<int> failed{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (auto &client : clients) {
            threads.emplace_back([&client, &sent, &failed, &go] {
                while (!go.load()) {
                    std::this_thread::yield();
                }
                sent.fetch_add(1);
                Ref<LocalBlob> blob(new LocalBlob());
                if (client->SyncRpcCall(ryx::common::LOCAL_BLOB_GET, LocalBlobAsk(), blob, 60000) != 0) {
                    failed.fetch_add(1);
                }
            });
        }
        if (parked) {
            go.store(true);
            while (sent.load() < PARKED) {
                std::this_thread::yield();
            }
            // Every request has found the fabric full and waits on "reqProc".
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            state.ResumeTiming();
            host.Ask("free", "FABRIC");
        } else {
            state.ResumeTiming();
            go.store(true);
        }
        for (auto &thread : threads) {
            thread.join();
        }
        state.PauseTiming();
        if (failed.load() != 0) {
            state.SkipWithError("a request was not answered with a blob");
        }
        clients.clear();
        state.ResumeTiming();
    }
}

bool StartHost()
{
    Host &host = TheHost();
    host.echoPort = ryx::test::FreePort();
    host.host = std::make_unique<ryx::test::ShuffleHost>();
    if (!host.host->Start({"RYX_TEST_ECHO_PORT=" + std::to_string(host.echoPort)})) {
        return false;
    }
    Ref<RpcEngine> client = Connect(host.host->mTree.mServerPort);
    Ref<ApplicationRegisterRequest> registration(new ApplicationRegisterRequest());
    registration->mNs = APP;
    registration->mToken = TOKEN;
    Ref<NodeIdResponse> node(new NodeIdResponse());
    return client && client->SyncRpcCall(ryx::common::APP_REGISTER, registration, node, 0) == 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const ryx::bench::Usage usage("shuffle_server [--rounds=N] [Google Benchmark options]",
                                  "The shuffle server's request path through the shuffle_host test program against\nan "
                                  "echo server, and parked recovery; needs RYX_TEST_ZK_HOSTS.");
    int rounds = ryx::bench::TakeRounds(argc, argv, usage);
    ryx::bench::InitGbench(argc, argv, usage);
    if (getenv("RYX_TEST_ZK_HOSTS") == nullptr) {
        std::fprintf(stderr, "shuffle_server_bench: start scripts/services/zookeeper.sh and source its exports\n");
        return 1;
    }
    if (!StartHost()) {
        std::fprintf(stderr, "shuffle_server_bench: the shuffle host did not start\n");
        return 1;
    }
    const uint16_t serverPort = TheHost().host->mTree.mServerPort;
    const uint16_t echoPort = TheHost().echoPort;
    for (int threads : {1, 4, 16}) {
        benchmark::RegisterBenchmark("server:RequestPath",
                                     [serverPort](benchmark::State &state) { RequestPath(state, serverPort); })
            ->Threads(threads)
            ->UseRealTime();
        benchmark::RegisterBenchmark("echo:RequestPath",
                                     [echoPort](benchmark::State &state) { RequestPath(state, echoPort); })
            ->Threads(threads)
            ->UseRealTime();
    }
    benchmark::RegisterBenchmark("parked:Burst500", [](benchmark::State &state) { Burst(state, true); })
        ->Iterations(3)
        ->UseRealTime();
    benchmark::RegisterBenchmark("unparked:Burst500", [](benchmark::State &state) { Burst(state, false); })
        ->Iterations(3)
        ->UseRealTime();
    // Rates: calls/s for the request path, bursts/s (1 / time to the last answer) for the bursts.
    ryx::bench::LatencyRatios reporter(
        [](const std::string &name) {
            if (name.compare(0, 7, "server:") == 0) {
                return "echo:" + name.substr(7);
            }
            return name.compare(0, 7, "parked:") == 0 ? "unparked:" + name.substr(7) : std::string();
        },
        "echo");
    ryx::bench::RunRounds(reporter, rounds);
    reporter.PrintLatencyRatios();
    TheHost().host->mPeer.Signal(SIGTERM);
    TheHost().host->mPeer.WaitExit();
    benchmark::Shutdown();
    return 0;
}
