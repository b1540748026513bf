// rpc_engine_bench: the engine layer against a peer process on loopback
// (UCX_TLS=tcp on lo, security off), each measurement beside its baseline.
//   rpc_engine_bench [--rounds=N] [benchmark flags]
//   rpc_engine_bench server PORT      the peer (started by the benchmark)
// SendCall of a heartbeat at 1, 8 and 64 threads against a framework
// Client::Call of the same framed bytes; SendAndWaitReply (the refresh under
// the leader record's lock) against SendCall at 8 and 64 threads; building and
// serialising the blob batch update for 1,000 and 10,000 blobs against a
// memcpy of the same byte count. Prints the ratio of each pair: calls/s, and
// for the calls also p50 and p99 of the call latency over all threads.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm/fabrpc_lib/fabrpc.h"
#include "comm/secured/ucx/secured_client.h"
#include "comm/secured/ucx/secured_server.h"
#include "common/message/heart_beat_message.h"
#include "common/rpc/rpc_engine.h"
#include "quarn/rpc/meta_rpc_engine_pool.h"
#include "quarn/rpc/shuffle_meta_rpc_engine.h"

// Path of this executable, so the peer can be this same program started with "server PORT"; empty
// when readlink fails.
static std::string BenchSelfPath()
{
    char buf[4096] = {0};
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}
// Defined before peer_process.h is included below.
#define PEER_PROGRAM BenchSelfPath()
#include "support/bench_common.h"
#include "support/free_port.h"
#include "support/gbench_rounds.h"
#include "support/peer_process.h"

namespace {

using ryx::common::Ref;
// Message id used alike by the service, the engine calls and the framework calls.
constexpr uint16_t BEAT_ID = 21;

// Peer-side handler: it parses each request as a heartbeat and replies with status 0 and no
// payload only when the parse succeeds.
class BeatService : public ryx::rpc::Service {
public:
    BeatService() : Service(ryx::rpc::PROCESS_MESSAGE, BEAT_ID) {}
    ryx::rpc::MessageId Id() const override { return BEAT_ID; }
    ryx::rpc::Message *NewRequest(std::vector<ryx::rpc::Buffer> &&bl) override
    {
        return new ryx::rpc::Message(BEAT_ID, std::move(bl));
    }
    void Process(std::shared_ptr<ryx::rpc::ServerContext> ctx, ryx::rpc::Message *request) override
    {
        // Takes ownership of the raw request so it is released when Process returns.
        std::shared_ptr<ryx::rpc::Message> owned(request);
        Ref<ryx::common::HeartBeatMessage> beat(new ryx::common::HeartBeatMessage());
        if (ryx::common::RpcEngine::ParseRequest(BEAT_ID, ctx, owned, beat) == 0) {
            ryx::common::RpcEngine::SyncRpcReply(BEAT_ID, ctx, 0, nullptr, 0, 0);
        }
    }
};

int RunServer(uint16_t port)
{
    // Listens on loopback at the given port with only the heartbeat service, then signals
    // readiness with a READY line and the process id.
    auto *server = new ryx::rpc::SecuredServer("127.0.0.1", port, {}, false, false, false);
    server->AddService(std::make_shared<BeatService>());
    if (!server->Initialize({}) || !server->Start()) {
        return 1;
    }
    std::printf("READY %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    while (true) {
        pause();
    }
}

// Process-wide state shared by every benchmark thread: the peer process and three ways of calling
// it. These are the engine pool, the metadata engine wired to that pool, and a direct framework
// client.
struct Peer {
    ryx::test::PeerProcess process;
    uint16_t port = 0;
    Ref<ryx::common::RPCEnginePool> pool;
    Ref<ryx::quarn::ShuffleMetaRPCEngine> meta;
    std::unique_ptr<ryx::rpc::SecuredClient> client;
};

Peer &ThePeer()
{
    // Function-local static, built on first use and kept until exit.
    static Peer peer;
    return peer;
}

// Starts the peer on a free port, then builds the pool, the metadata engine and the direct client
// against it, in that order. It returns false at the first step that fails.
bool StartPeer()
{
    Peer &peer = ThePeer();
    peer.port = ryx::test::FreePort();
    if (!peer.process.Start({"server", std::to_string(peer.port)})) {
        return false;
    }
    ryx::common::RPCEngineParam param(5000, "127.0.0.1", peer.port, false, false);
    peer.pool = new ryx::quarn::MetaRPCEnginePool(param, 1, 0, {}, {});
    if (peer.pool->Initialize() != 0) {
        return false;
    }
    // The process-wide leader record is pointed at loopback, and the engine's own fields are set
    // directly to the peer's address, port and pool.
    auto record = ryx::common::MetaNodeInfo::GetInstance();
    record->mLeaderIp = "127.0.0.1";
    peer.meta = new ryx::quarn::ShuffleMetaRPCEngine(5000, false, Ref<ryx::quarn::ShuffleServerRPCEngine>());
    peer.meta->mMetaNodeInfo = record;
    peer.meta->mLeaderIp = "127.0.0.1";
    peer.meta->mPort = peer.port;
    peer.meta->mEnginePool = peer.pool;
    peer.client = std::make_unique<ryx::rpc::SecuredClient>("127.0.0.1", peer.port,
                                                            std::map<std::string, std::string>{}, false, false);
    // The direct client must both initialise and connect for the peer to count as started.
    return peer.client->Initialize({}, 5000) && peer.client->Connect();
}

// Latencies of the running benchmark, pooled over its threads (benchmarks
// run one at a time). Thread 0 clears them before the timed loop, which no
// thread leaves before all have entered it; the last thread to add its own
// reports p50 and p99, so the counters summed over threads hold them once.
struct Latencies {
    std::mutex mutex;
    std::vector<double> us;
    int added = 0;
};

Latencies gLatencies;

// Each thread times its own calls into a local vector and merges it under the lock after the loop,
// so the lock is never taken inside the timed loop. Items processed are set per thread, and Google
// Benchmark sums them.
template <typename CallFn>
void TimedCalls(benchmark::State &state, CallFn call)
{
    using Clock = std::chrono::steady_clock;
    if (state.thread_index() == 0) {
        std::lock_guard<std::mutex> lock(gLatencies.mutex);
        gLatencies.us.clear();
        gLatencies.added = 0;
    }
    std::vector<double> mine;
    for (auto _ : state) {
        auto start = Clock::now();
        call();
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations());
    std::lock_guard<std::mutex> lock(gLatencies.mutex);
    gLatencies.us.insert(gLatencies.us.end(), mine.begin(), mine.end());
    // Only the last thread to merge sets the counters, over all threads' latencies: with 8
    // threads, the eighth to arrive reports p50 and p99.
    if (++gLatencies.added == state.threads()) {
        state.counters["p50_us"] = ryx::bench::Percentile(gLatencies.us, 0.50);
        state.counters["p99_us"] = ryx::bench::Percentile(gLatencies.us, 0.99);
    }
}

// Each benchmark thread builds one heartbeat and reuses it for every call it makes.
Ref<ryx::common::BaseMessage> Beat()
{
    return Ref<ryx::common::BaseMessage>(new ryx::common::HeartBeatMessage("app_1", 0, "proc", "", true));
}

void EngineSendCall(benchmark::State &state)
{
    auto beat = Beat();
    TimedCalls(state, [&beat] {
        // Sends through the metadata engine with an empty reply reference.
        benchmark::DoNotOptimize(ThePeer().meta->SendCall(BEAT_ID, beat, Ref<ryx::common::BaseMessage>(), 0));
    });
}

void FrameworkCall(benchmark::State &state)
{
    auto beat = Beat();
    // Serialised once, outside the timed loop, so only framing and the call are timed.
    beat->Serialize();
    std::string payload(reinterpret_cast<const char *>(beat->SerializedData()), beat->SerializedDataSize());
    uint16_t version = ryx::common::gRpcVersion;
    TimedCalls(state, [&] {
        ryx::rpc::Message request(BEAT_ID);
        // The request frame is two buffers: the RPC version, then the serialised heartbeat.
        request.Bl().emplace_back(&version, sizeof(version));
        request.Bl().emplace_back(payload.data(), payload.size());
        ryx::rpc::Message reply(BEAT_ID);
        ryx::rpc::ClientContext ctx;
        // Each call builds its own request, reply and context with a 5000 timeout.
        ctx.mTimeout = 5000;
        benchmark::DoNotOptimize(ThePeer().client->Call(&ctx, &request, &reply, nullptr));
    });
}

void MetaSendAndWaitReply(benchmark::State &state)
{
    auto beat = Beat();
    TimedCalls(state, [&beat] {
        // Sends the same heartbeat through SendAndWaitReply, with an empty reply reference.
        benchmark::DoNotOptimize(ThePeer().meta->SendAndWaitReply(BEAT_ID, beat, Ref<ryx::common::BaseMessage>()));
    });
}

// Blobs with ids (1, i + 1) and bm ids "bm-i", built before timing starts.
std::vector<Ref<ryx::quarn::ShuffleBlob>> Blobs(int64_t count)
{
    std::vector<Ref<ryx::quarn::ShuffleBlob>> blobs;
    for (int64_t i = 0; i < count; ++i) {
        Ref<ryx::quarn::ShuffleBlob> blob(new ryx::quarn::ShuffleBlob());
        blob->SetId(Ref<ryx::quarn::ShuffleBlobId>(new ryx::quarn::ShuffleBlobId(1, static_cast<uint64_t>(i + 1))));
        blob->SetBmId("bm-" + std::to_string(i));
        blobs.push_back(blob);
    }
    return blobs;
}

void BlobBatchUpdateBuild(benchmark::State &state)
{
    auto blobs = Blobs(state.range(0));
    // Each iteration builds a fresh request, fills its keys and values from the blobs and
    // serialises it; building the blobs themselves is untimed.
    for (auto _ : state) {
        ryx::quarn::ShuffleBlobListAndTaskInfo request;
        request.mNs = "app_1";
        ryx::quarn::ShuffleMetaRPCEngine::FillBlobKeysAndValues(request, blobs);
        benchmark::DoNotOptimize(request.Serialize());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BlobBatchUpdateMemcpy(benchmark::State &state)
{
    // Each blob carries a 96-byte key and its serialised record.
    size_t bytes = static_cast<size_t>(state.range(0)) * (96 + ryx::quarn::ShuffleBlob::SERIALIZED_SIZE);
    std::vector<char> from(bytes, 'x');
    std::vector<char> to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        // Keeps the copy from being dropped as unused.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

int main(int argc, char **argv)
{
    // The peer process is this executable started with "server PORT", and it is handled here
    // before any benchmark setup.
    if (argc >= 3 && std::string(argv[1]) == "server") {
        return RunServer(static_cast<uint16_t>(std::atoi(argv[2])));
    }
    const ryx::bench::Usage usage(
        "rpc_engine_bench [--rounds=N] [Google Benchmark options]",
        "The engine layer against a peer process: calls through the pool against plain\nframework calls, the metadata "
        "engine's wait, the blob batch update; N rounds.");
    int rounds = ryx::bench::TakeRounds(argc, argv, usage);
    ryx::bench::InitGbench(argc, argv, usage);
    // The peer must be up before any benchmark runs, since every call benchmark goes through
    // ThePeer().
    if (!StartPeer()) {
        std::fprintf(stderr, "rpc_engine_bench: the peer did not start\n");
        return 1;
    }
    // Each engine benchmark is registered right before its baseline at the same thread count, so
    // the two run back to back, timed by wall clock.
    for (int threads : {1, 8, 64}) {
        benchmark::RegisterBenchmark("engine:SendCall", EngineSendCall)->Threads(threads)->UseRealTime();
        benchmark::RegisterBenchmark("baseline:SendCall", FrameworkCall)->Threads(threads)->UseRealTime();
    }
    for (int threads : {8, 64}) {
        benchmark::RegisterBenchmark("engine:SendAndWaitReply", MetaSendAndWaitReply)->Threads(threads)->UseRealTime();
        // The SendAndWaitReply baseline is the engine's plain SendCall at the same thread count.
        benchmark::RegisterBenchmark("baseline:SendAndWaitReply", EngineSendCall)->Threads(threads)->UseRealTime();
    }
    for (int64_t blobs : {1000, 10000}) {
        benchmark::RegisterBenchmark("engine:BlobBatchUpdate", BlobBatchUpdateBuild)->Arg(blobs);
        benchmark::RegisterBenchmark("baseline:BlobBatchUpdate", BlobBatchUpdateMemcpy)->Arg(blobs);
    }
    // Pairs "engine:X" with "baseline:X" by dropping the 7-character "engine:" prefix; other names
    // map to an empty string.
    ryx::bench::LatencyRatios reporter([](const std::string &name) {
        return name.compare(0, 7, "engine:") == 0 ? "baseline:" + name.substr(7) : std::string();
    });
    ryx::bench::RunRounds(reporter, rounds);
    reporter.PrintLatencyRatios();
    benchmark::Shutdown();
    return 0;
}
