// cluster_mediator: one leader (this process) replaying to two slave
// processes on 127.0.0.2 and 127.0.0.3 that answer 0 at once (UCX over tcp
// on lo). A round is Distribute then WaitDistributeResult; rows for 1 KiB
// and 150 KiB payloads, 1 and 8 threads on one mediator and 8 threads over
// 8 mediators, as p50 and p99 latency (us) and rounds/s. The baseline sends
// the same payload over the same engines with RpcEngine::SyncRpcCall to both
// slaves at once from two plain threads per caller; the ratio shows what the
// executor hop, the latch and the copy cost, and on one mediator the price
// of rounds that never overlap.
//   cluster_mediator [ROUNDS]
//   cluster_mediator slave ADDRESS:PORT
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/mediator/metadata_mediator.h"
#include "comm/secured/ucx/secured_server.h"
#include "common/rpc/rpc_engine.h"
#include "common/util/configuration.h"
#include "common/util/executor_service.h"
#include "common/util/rpc_service.h"
#include "support/bench_common.h"

// This executable's own path, or an empty string if readlink fails.
static std::string BenchSelfPath()
{
    char buf[4096] = {0};
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}
// Defined before the support headers, so any use of PEER_PROGRAM in them expands to this binary's
// path; main's "slave" branch is what such a run enters.
#define PEER_PROGRAM BenchSelfPath()
#include "support/free_port.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"
#include "support/test_ryx_home.h"
#include "support/bench_args.h"

namespace {

using ryx::common::Ref;
// Opcode registered on the slaves and sent by both the mediator and the baseline.
constexpr uint16_t kOpcode = 7;
const std::set<uint32_t> kAbortCodes = {1030300, 1030301, 1030302, 1030303, 1030304};

// Slave mode: binds ADDRESS:PORT (split at the first colon), answers every request with 0 without
// reading it, prints READY with its pid, then sleeps until killed.
int RunSlave(const std::string &where)
{
    size_t colon = where.find(':');
    auto *server = new ryx::rpc::SecuredServer(
        where.substr(0, colon), static_cast<uint16_t>(std::stoi(where.substr(colon + 1))), {}, false, false, false);
    server->AddService(std::make_shared<ryx::common::RpcService>(
        kOpcode, [](std::shared_ptr<ryx::rpc::ServerContext> ctx, std::shared_ptr<ryx::rpc::Message>) {
            ryx::common::RpcEngine::SyncRpcReply(kOpcode, ctx, 0, nullptr, 0, 0);
        }));
    if (!server->Initialize({}) || !server->Start()) {
        return 1;
    }
    // Flushed at once because the process never exits normally, so the line would otherwise wait
    // in the buffer.
    std::printf("READY %d\n", getpid());
    std::fflush(stdout);
    while (true) {
        pause();
    }
}

// A request whose bytes are the payload itself.
class RawRequest : public ryx::common::BaseMessage {
public:
    // Points the message's raw input at the string's own bytes; Serialize and Deserialize do
    // nothing, so the payload is sent as it is, and the string must outlive the request.
    explicit RawRequest(std::string &bytes) { SetInputRawData(&bytes[0], static_cast<uint32_t>(bytes.size())); }
    ryx::common::RyxResult Serialize() override { return ryx::common::RYX_OK; }
    ryx::common::RyxResult Deserialize() override { return ryx::common::RYX_OK; }
};

class BenchMediator : public ryx::cluster::MetadataMediator {
public:
    explicit BenchMediator(uint16_t port)
    {
        mConf = ryx::common::Configuration::GetInstance();
        mLocalNode = "127.0.0.1";
        mPort = port;
        mSlaves = {{"127.0.0.2", 0}, {"127.0.0.3", 0}};
        mExecutorService = ryx::common::MakeRef<ryx::common::ExecutorService>(2, 10000);
        mExecutorService->mName = "slaveSync";
        mExecutorService->Start();
    }
    ~BenchMediator() override { mExecutorService->Stop(); }
};

using ryx::bench::Measure;
using ryx::bench::Sample;

// Two plain threads per caller, one per slave engine, started per round.
class PairCaller {
public:
    // Both threads start at once and wait for the first Call.
    PairCaller(Ref<ryx::common::RpcEngine> a, Ref<ryx::common::RpcEngine> b) : mEngines{a, b}
    {
        for (int i = 0; i < 2; ++i) {
            mThreads.emplace_back([this, i] { Loop(i); });
        }
    }
    // The stop flag is set under the lock before notifying, so no thread can miss it between its
    // check and its wait.
    ~PairCaller()
    {
        {
            std::lock_guard<std::mutex> guard(mMutex);
            mStop = true;
        }
        mCv.notify_all();
        for (auto &thread : mThreads) {
            thread.join();
        }
    }
    // Publishes the payload, resets the count and bumps mRound so each thread sees a new round,
    // then blocks until both have answered; one Call at a time per caller.
    void Call(std::string &bytes)
    {
        std::unique_lock<std::mutex> guard(mMutex);
        mBytes = &bytes;
        mDone = 0;
        ++mRound;
        mCv.notify_all();
        mCv.wait(guard, [this] { return mDone == 2; });
    }

private:
    // seen holds the last round this thread served, so it wakes only for a new one or for stop;
    // the call itself runs outside the lock, so both slaves are called at the same time.
    void Loop(int i)
    {
        uint64_t seen = 0;
        while (true) {
            std::string *bytes;
            {
                std::unique_lock<std::mutex> guard(mMutex);
                mCv.wait(guard, [&] { return mStop || mRound != seen; });
                if (mStop) {
                    return;
                }
                seen = mRound;
                bytes = mBytes;
            }
            mEngines[i]->SyncRpcCall(kOpcode, &(*bytes)[0], static_cast<uint32_t>(bytes->size()), 0);
            {
                std::lock_guard<std::mutex> guard(mMutex);
                ++mDone;
            }
            mCv.notify_all();
        }
    }

    Ref<ryx::common::RpcEngine> mEngines[2];
    std::vector<std::thread> mThreads;
    std::mutex mMutex;
    std::condition_variable mCv;
    std::string *mBytes = nullptr;
    uint64_t mRound = 0;
    int mDone = 0;
    bool mStop = false;
};

}  // namespace

int main(int argc, char **argv)
{
    // Checked before usage parsing, since slave arguments are not ROUNDS.
    if (argc == 3 && std::string(argv[1]) == "slave") {
        return RunSlave(argv[2]);
    }
    const ryx::bench::Usage usage("cluster_mediator [ROUNDS]",
                                  "The metadata replay to two slave processes against SyncRpcCall to both from\nplain "
                                  "threads; ROUNDS (default 3).");
    int roundsOfRows = usage.OnlyNumber(argc, argv, 3);
    ryx::test::TempDir dir;
    std::string home = dir.Path() + "/home";
    ryx::test::MakeRyxHome(home);
    ryx::test::AddRyxConf(home, {"ryx.quarn.rpc.transport.protocol = tcp"});
    for (const auto &item : ryx::test::RyxHomeEnv(home)) {
        // putenv keeps the pointer it is given, so each entry is a strdup copy that lives on.
        putenv(strdup(item.c_str()));
    }
    // Loads the configuration from the temporary home before any mediator reads it.
    ryx::common::Configuration::GetInstance(home + "/conf/ryx.conf");
    uint16_t port = ryx::test::FreePort();
    ryx::test::PeerProcess slaveA;
    ryx::test::PeerProcess slaveB;
    // Both slaves use the same port on different loopback addresses, matching the single mPort of
    // every mediator.
    if (!slaveA.Start({"slave", "127.0.0.2:" + std::to_string(port)}) ||
        !slaveB.Start({"slave", "127.0.0.3:" + std::to_string(port)})) {
        std::fprintf(stderr, "cluster_mediator: the slaves did not start\n");
        return 1;
    }
    std::vector<Ref<BenchMediator>> mediators;
    std::vector<std::unique_ptr<PairCaller>> callers;
    // Eight mediators, each warmed by one 16-byte round, which also gives mClients its two slave
    // engines; the callers reuse those engines so the baseline sends over the same connections.
    for (int i = 0; i < 8; ++i) {
        mediators.push_back(ryx::common::MakeRef<BenchMediator>(port));
        std::string warm(16, 'w');
        auto request = ryx::common::MakeRef<RawRequest>(warm);
        mediators.back()->Distribute(kOpcode, request);
        mediators.back()->WaitDistributeResult(0, kAbortCodes);
        callers.push_back(std::make_unique<PairCaller>(mediators.back()->mClients["127.0.0.2"],
                                                       mediators.back()->mClients["127.0.0.3"]));
    }
    ryx::bench::PrintHeader("cluster_mediator: replay rounds to two slaves (transport tcp on lo)");
    struct Shape {
        const char *name;
        int threads;
        bool ownMediator;
    };
    const Shape shapes[] = {
        {"1 thread", 1, false}, {"8 threads, 1 mediator", 8, false}, {"8 threads, 8 mediators", 8, true}};
    for (size_t size : {size_t{1024}, size_t{150 * 1024}}) {
        // Fewer rounds for 150 KiB payloads (300) than for 1 KiB (2000).
        int rounds = size > 1024 ? 300 : 2000;
        for (const auto &shape : shapes) {
            ryx::bench::Row p50{
                std::string(shape.name) + ", " + std::to_string(size / 1024) + " KiB, p50", "us", {}, {}, {}, "~1"};
            ryx::bench::Row p99{
                std::string(shape.name) + ", " + std::to_string(size / 1024) + " KiB, p99", "us", {}, {}, {}, "~1"};
            ryx::bench::Row rate{
                std::string(shape.name) + ", " + std::to_string(size / 1024) + " KiB", "rounds/s", {}, {}, {}, "~1"};
            for (int round = 0; round < roundsOfRows; ++round) {
                // One payload per thread, since each RawRequest points into its string.
                std::vector<std::string> payloads(static_cast<size_t>(shape.threads), std::string(size, 'p'));
                Sample ours = Measure(shape.threads, rounds, [&](int t) {
                    // With ownMediator thread t uses mediator t; otherwise all threads share
                    // mediator 0.
                    auto &mediator = mediators[shape.ownMediator ? static_cast<size_t>(t) : 0];
                    auto request = ryx::common::MakeRef<RawRequest>(payloads[static_cast<size_t>(t)]);
                    mediator->Distribute(kOpcode, request);
                    mediator->WaitDistributeResult(0, kAbortCodes);
                });
                Sample base = Measure(shape.threads, rounds, [&](int t) {
                    // Thread t always uses caller t, so no caller ever gets two Calls at once.
                    callers[static_cast<size_t>(t)]->Call(payloads[static_cast<size_t>(t)]);
                });
                auto add = [](ryx::bench::Row &row, double o, double b) {
                    row.ours.push_back(o);
                    row.base.push_back(b);
                    row.ratio.push_back(b > 0 ? o / b : 0);
                };
                add(p50, ryx::bench::Median(ours.us), ryx::bench::Median(base.us));
                add(p99, ryx::bench::Percentile(ours.us, 0.99), ryx::bench::Percentile(base.us, 0.99));
                // Rounds per second as the sample count over the measured seconds.
                add(rate, static_cast<double>(ours.us.size()) / ours.seconds,
                    static_cast<double>(base.us.size()) / base.seconds);
            }
            ryx::bench::PrintRow(p50);
            ryx::bench::PrintRow(p99);
            ryx::bench::PrintRow(rate);
        }
    }
    // Callers go first, so their threads are joined before the mediators and their executors stop.
    callers.clear();
    mediators.clear();
    return 0;
}
