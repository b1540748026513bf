// A worker node's shuffle server for the tests: loads the install tree of
// RYX_HOME as the daemon does, opens the tree's fake libmemobj first (so it
// can script it), runs the cache service through the service wrappers and
// says "READY <pid>" (or "INIT <rc>" / "START <rc>" and exits 1). The host's
// own addresses are 127.0.0.1 alone (the cluster service's address seam).
// Log lines go to standard output as "LOG <text>"; audit records to
// RYX_HOME/logs/audit.log.
// Commands, one per line of standard input:
//   full | free            -> "FABRIC full|free": BM_AllocSec answers -79999 (no memory) or as scripted
//   fix <fn> <rc>          -> "FIXED": the fake's function fn answers rc from now on
//   unfix <fn>             -> "UNFIXED"
//   nodeid <n>             -> "NODEID <n>": the fabric's node id
//   restore <rc>           -> "RESTORE <rc>": what ClusterMetaRestore answers
//   counts <fn>...         -> "COUNTS <fn>=<n> ...": the fake's calls so far
//   version                -> "VERSION <n>": the RPC framework's health version
//   leader                 -> "LEADER <address>": the leader the ZooKeeper watch keeps
//   hold <executor>        -> "HELD <executor>" once its worker runs the holding task
//   fill <executor>        -> "FILLED <n>": no-op tasks queued until the queue refuses
//   release <executor>     -> "RELEASED <executor>"
//   expire                 -> "EXPIRED <0|1>": the host's own ZooKeeper session
//   clean <ns>             -> "CLEANED <ns>" once the application clean task ran for ns, as
//                             after the leader no longer knew the application
//   shutdown               -> "SHUTDOWN_ONLY <rc>": the cache service's Shutdown alone
//   filler <ns> <mib> <n>  -> "FILLER <made>": n objects of mib MiB in ns, never written
//   blobs <ns> <n>         -> "BLOBS <made>": n full shuffle blobs of 2 MiB (ids 9001...,
//                             indexes 1...), header and PatternByte data written, queued to swap
//   states                 -> "STATES <id>:<storage state>:<0|1 big-memory id empty> ..."
//   remaining              -> "REMAINING <bytes>": the fabric's remaining memory (attribute 2)
//   swaptime ours|raw <ns> <n> -> "SWAPTIME <us>": n written 2 MiB objects swapped out: ours
//                             queues them as full blobs at once and waits until all are
//                             MEM_AND_FILE; raw calls BmServerSwapOut, at most 128 in flight
// RYX_TEST_REAL_FABRIC=1: the tree's own libmemobj is loaded by the binding
// alone (no fake is opened; the fake's commands answer "NOFAKE").
// RYX_TEST_CHECKER_PAUSE_MS and RYX_TEST_PERIOD_SECONDS shorten the
// ZooKeeper checker's pause and the application check's period.
// RYX_TEST_ECHO_PORT starts the benchmark's baseline: a second secured server
// with the front's switches whose opcodes 4 and 5 parse the request and
// answer a reply shaped like the front's.
// Executors: reqProc, broadcastCleaner, broadcastVarFetcher, blockFetcher,
// blobCleaner, appCleaner. SIGTERM or the end of input: the cache service
// shuts down (unless done), uninitialises and is released; "SHUTDOWN <rc>",
// exit 0 when both succeeded.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster_service.h"
#include "comm/fabrpc_lib/global.h"
#include "comm/fabrpc_lib/netstack/health/health.h"
#include "comm/secured/ucx/secured_server.h"
#include "common/rpc/opcodes.h"
#include "common/rpc/rpc_engine.h"
#include "common/util/configuration.h"
#include "common/util/env_helper.h"
#include "common/util/executor_service.h"
#include "common/util/rpc_service.h"
#include "common/util/time_counter.h"
#include "quarn/server/big_memory/bm_server_api.h"
#include "quarn/server/cache_service.h"
#include "quarn/server/shuffle/app_cleaner.h"
#include "support/fake_bm.h"
#include "support/pattern_byte.h"
#include "support/line_program.h"
#include "support/zk_test_env.h"
#include "ylog.h"
#include "zookeeper/zkglue.h"

namespace {

using namespace ryx;

constexpr int32_t FABRIC_FULL = -79999;
// Enough for every queue but the block fetcher's.
constexpr uint32_t FILL_LIMIT = 10000;

using test::node::Say;
FakeBm *gFake = nullptr;
common::Ref<quarn::CacheService> gCache;
std::vector<common::Ref<quarn::ShuffleBlob>> gBlobs;  // made by "blobs"

constexpr uint32_t BLOB_CAPACITY = 2 << 20;

common::Ref<quarn::BlobManager> HostBlobManager()
{
    const common::Ref<quarn::ShuffleService> &service = gCache->GetShuffleService();
    if (service == nullptr || service->RpcFront() == nullptr || service->RpcFront()->GetShuffleServer() == nullptr) {
        return common::Ref<quarn::BlobManager>();
    }
    return service->RpcFront()->GetShuffleServer()->GetBlobManager();
}

std::string MakeFiller(const std::string &ns, uint64_t mib, uint32_t count)
{
    uint32_t made = 0;
    for (; made < count; ++made) {
        char id[64] = {0};
        if (quarn::BmServerAlloc(ns.c_str(), mib << 20, 0, 0, id) != 0) {
            break;
        }
    }
    return "FILLER " + std::to_string(made);
}

// n objects of BLOB_CAPACITY in ns, header and pattern written; fewer on failure.
std::vector<common::Ref<quarn::ShuffleBlob>> WrittenBlobs(const std::string &ns, uint32_t count, uint64_t firstId)
{
    std::vector<common::Ref<quarn::ShuffleBlob>> blobs;
    std::vector<uint8_t> bytes(BLOB_CAPACITY, 0);
    const uint32_t length = BLOB_CAPACITY - quarn::ShuffleBlob::HEADER_SIZE;
    for (uint32_t made = 0; made < count; ++made) {
        const uint64_t id = firstId + made;
        char bmId[64] = {0};
        if (quarn::BmServerAlloc(ns.c_str(), BLOB_CAPACITY, 0, 0, bmId) != 0) {
            break;
        }
        for (int i = 0; i < 4; ++i) {
            bytes[i] = static_cast<uint8_t>(length >> (24 - 8 * i));
        }
        for (uint32_t i = quarn::ShuffleBlob::HEADER_SIZE; i < BLOB_CAPACITY; ++i) {
            bytes[i] = test::PatternByte(id, i);
        }
        if (quarn::BmServerWrite(bmId, 0, bytes.size(), bytes.data(), 0, ns.c_str()) != 0) {
            break;
        }
        auto blob = common::MakeRef<quarn::ShuffleBlob>();
        blob->SetId(common::MakeRef<quarn::ShuffleBlobId>(1, id));
        blob->mNs = ns;
        blob->SetBmId(bmId);
        blob->SetTotalSize(BLOB_CAPACITY);
        blob->SetBlobSize(length);
        blob->SetBlobStateIndex(static_cast<uint32_t>(id));
        blob->SetFlags(0x80);
        blobs.push_back(blob);
    }
    return blobs;
}

struct RawSwaps {
    std::mutex mutex;
    std::condition_variable changed;
    uint32_t inFlight = 0;
};

void RawSwapDone(void *context, int32_t, uint64_t)
{
    auto *swaps = static_cast<RawSwaps *>(context);
    std::lock_guard<std::mutex> guard(swaps->mutex);
    --swaps->inFlight;
    swaps->changed.notify_all();
}

std::string SwapTime(const std::string &side, const std::string &ns, uint32_t count)
{
    static uint64_t nextId = 100000;
    auto manager = HostBlobManager();
    auto blobs = WrittenBlobs(ns, count, nextId);
    nextId += count;
    if (manager == nullptr || blobs.size() != count) {
        return "SWAPTIME -1";
    }
    const auto start = std::chrono::steady_clock::now();
    if (side == "ours") {
        for (const auto &blob : blobs) {
            manager->AddFullShuffleBlob("Spark_" + ns + "_0_1", blob);
        }
        const auto until = start + std::chrono::seconds(300);
        auto written = [&] {
            for (const auto &blob : blobs) {
                if (blob->GetStateEnum() != quarn::ShuffleBlob::MEM_AND_FILE) {
                    return false;
                }
            }
            return true;
        };
        while (!written()) {
            if (std::chrono::steady_clock::now() > until) {
                return "SWAPTIME -1";
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    } else {
        RawSwaps swaps;
        std::unique_lock<std::mutex> lock(swaps.mutex);
        for (const auto &blob : blobs) {
            swaps.changed.wait(lock, [&] { return swaps.inFlight < 128; });
            ++swaps.inFlight;
            lock.unlock();
            const std::string bmId = blob->BmId();
            bool sent = quarn::BmServerSwapOut(bmId.c_str(), BLOB_CAPACITY, "", &swaps, RawSwapDone, 8) == 0;
            lock.lock();
            if (!sent) {
                --swaps.inFlight;
            }
        }
        swaps.changed.wait(lock, [&] { return swaps.inFlight == 0; });
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return "SWAPTIME " + std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

std::string MakeBlobs(const std::string &ns, uint32_t count)
{
    auto manager = HostBlobManager();
    if (manager == nullptr) {
        return "BLOBS 0";
    }
    // Ids 9001..., indexes 1...
    auto blobs = WrittenBlobs(ns, count, 9001);
    for (size_t i = 0; i < blobs.size(); ++i) {
        blobs[i]->SetBlobStateIndex(static_cast<uint32_t>(i + 1));
        manager->AddFullShuffleBlob("Spark_" + ns + "_0_0", blobs[i]);
        gBlobs.push_back(blobs[i]);
    }
    return "BLOBS " + std::to_string(blobs.size());
}

std::string BlobStates()
{
    std::string out = "STATES";
    for (const auto &blob : gBlobs) {
        out += " " + std::to_string(blob->GetInnerId()) + ":" + std::to_string(blob->GetStateEnum()) + ":" +
               (blob->BmId().empty() ? "1" : "0");
    }
    return out;
}

uint32_t HostAddresses(std::set<std::string> &ips)
{
    ips.insert("127.0.0.1");
    return 0;
}

// Holds an executor's worker until released.
class Gate {
public:
    void Close()
    {
        std::lock_guard<std::mutex> guard(mMutex);
        mOpen = false;
        mEntered = false;
    }
    void Open()
    {
        {
            std::lock_guard<std::mutex> guard(mMutex);
            mOpen = true;
        }
        mCv.notify_all();
    }
    void Pass()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mEntered = true;
        mCv.notify_all();
        mCv.wait(lock, [this] { return mOpen; });
    }
    bool WaitEntered()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCv.wait_for(lock, std::chrono::seconds(30), [this] { return mEntered; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mCv;
    bool mOpen = true;
    bool mEntered = false;
};

class GateTask : public common::Runable {
public:
    explicit GateTask(std::shared_ptr<Gate> gate) : mGate(std::move(gate)) {}
    void Run() override { mGate->Pass(); }

private:
    std::shared_ptr<Gate> mGate;
};

std::map<std::string, std::shared_ptr<Gate>> gGates;

common::Ref<common::ExecutorService> ExecutorNamed(const std::string &name)
{
    using quarn::ShuffleServer;
    const common::Ref<quarn::ShuffleService> &service = gCache->GetShuffleService();
    if (name == "reqProc") {
        return service != nullptr && service->RpcFront() != nullptr ? service->RpcFront()->GetExecutor()
                                                                    : common::Ref<common::ExecutorService>();
    }
    const std::map<std::string, quarn::BackgroundService *> services = {
        {"broadcastCleaner", ShuffleServer::gBroadcastCleanService.Get()},
        {"broadcastVarFetcher", ShuffleServer::gBroadcastVarFetchService.Get()},
        {"blockFetcher", ShuffleServer::gBlockFetchService.Get()},
        {"blobCleaner", ShuffleServer::gShuffleBlobCleanService.Get()},
        {"appCleaner", ShuffleServer::gAppCleanService.Get()},
    };
    auto it = services.find(name);
    return it == services.end() || it->second == nullptr ? common::Ref<common::ExecutorService>()
                                                         : it->second->mExecutorService;
}

template <typename Request>
void AddEcho(rpc::SecuredServer &server, uint16_t opcode, common::Ref<common::BaseMessage> (*answer)(const Request &))
{
    server.AddService(std::make_shared<common::RpcService>(
        opcode, [opcode, answer](std::shared_ptr<rpc::ServerContext> ctx, std::shared_ptr<rpc::Message> message) {
            common::Ref<Request> request(new Request());
            if (common::RpcEngine::ParseRequest(opcode, ctx, message, request) == 0) {
                (void)common::RpcEngine::SyncRpcReply(opcode, ctx, 0, answer(*request), 0);
            }
        }));
}

rpc::SecuredServer *StartEcho(uint16_t port)
{
    const common::Ref<quarn::ShuffleService> &service = gCache->GetShuffleService();
    if (service == nullptr || service->RpcFront() == nullptr) {
        return nullptr;
    }
    const auto &front = service->RpcFront();
    std::map<std::string, std::string> options;
    front->GetSecurityOptions(options);
    auto *server = new rpc::SecuredServer("127.0.0.1", port, {}, front->TlsEnabled(), front->AuthenticationEnabled(),
                                          front->AuthorizationEnabled());
    AddEcho<quarn::LocalBlobGetRequest>(*server, common::LOCAL_BLOB_GET, [](const quarn::LocalBlobGetRequest &asked) {
        common::Ref<quarn::LocalBlob> blob(new quarn::LocalBlob());
        blob->mBlobId = 1;
        blob->mCapacity = static_cast<uint32_t>(asked.mSize);
        blob->mPartitionNum = asked.mPartitionNum;
        blob->mTaskId = asked.mTaskId;
        blob->mBmId.assign(64, 'A');
        blob->mNs = asked.mNs;
        return common::Ref<common::BaseMessage>(blob);
    });
    AddEcho<quarn::LocalBlobCommitRequest>(
        *server, common::LOCAL_BLOB_COMMIT, [](const quarn::LocalBlobCommitRequest &) {
            return common::Ref<common::BaseMessage>(new quarn::LocalBlobCommitResponse());
        });
    if (!server->Initialize(options) || !server->Start()) {
        delete server;
        return nullptr;
    }
    return server;
}

std::string Run(const std::string &command)
{
    std::istringstream words(command);
    std::string verb;
    words >> verb;
    if (verb == "filler") {
        std::string ns;
        uint64_t mib = 0;
        uint32_t count = 0;
        words >> ns >> mib >> count;
        return MakeFiller(ns, mib, count);
    }
    if (verb == "blobs") {
        std::string ns;
        uint32_t count = 0;
        words >> ns >> count;
        return MakeBlobs(ns, count);
    }
    if (verb == "swaptime") {
        std::string side;
        std::string ns;
        uint32_t count = 0;
        words >> side >> ns >> count;
        return SwapTime(side, ns, count);
    }
    if (verb == "states") {
        return BlobStates();
    }
    if (verb == "clean") {
        std::string ns;
        words >> ns;
        common::Ref<quarn::ApplicationCleanTask> task(new quarn::ApplicationCleanTask());
        task->mBlobManager = HostBlobManager();
        task->mBlobSwapHandle = quarn::ShuffleServer::mBlobSwapHandle;
        task->mAppIds = {ns};
        task->Run();
        return "CLEANED " + ns;
    }
    if (verb == "remaining") {
        uint64_t remaining = 0;
        return quarn::BmServerQueryResAttri(2, &remaining) == 0 ? "REMAINING " + std::to_string(remaining)
                                                                : "REMAINING -1";
    }
    if (gFake == nullptr) {
        return "NOFAKE " + command;
    }
    if (verb == "full" || verb == "free") {
        if (verb == "full") {
            gFake->Fix("BM_AllocSec", FABRIC_FULL);
        } else {
            gFake->Unfix("BM_AllocSec");
        }
        return "FABRIC " + verb;
    }
    if (verb == "fix" || verb == "unfix") {
        std::string name;
        int32_t answer = 0;
        words >> name >> answer;
        if (verb == "fix") {
            gFake->Fix(name, answer);
            return "FIXED";
        }
        gFake->Unfix(name);
        return "UNFIXED";
    }
    if (verb == "nodeid") {
        uint32_t id = 0;
        words >> id;
        gFake->nodeId.store(id);
        return "NODEID " + std::to_string(id);
    }
    if (verb == "restore") {
        int32_t answer = 0;
        words >> answer;
        gFake->Fix("ClusterMetaRestore", answer);
        return "RESTORE " + std::to_string(answer);
    }
    if (verb == "counts") {
        std::string out = "COUNTS";
        for (std::string name; words >> name;) {
            out += " " + name + "=" + std::to_string(gFake->Count(name));
        }
        return out;
    }
    if (verb == "version") {
        return "VERSION " + std::to_string(rpc::Global::GetHealth()->GetIBCheck().GetVersion());
    }
    if (verb == "leader") {
        auto meta = common::MetaNodeInfo::GetInstance();
        std::shared_lock<std::shared_mutex> guard(meta->mLeaderLock);
        return "LEADER " + meta->mLeaderIp;
    }
    if (verb == "hold" || verb == "fill" || verb == "release") {
        std::string name;
        words >> name;
        if (verb == "release") {
            if (auto it = gGates.find(name); it != gGates.end()) {
                it->second->Open();
            }
            return "RELEASED " + name;
        }
        common::Ref<common::ExecutorService> executor = ExecutorNamed(name);
        if (executor == nullptr) {
            return verb == "hold" ? "HELD none" : "FILLED -1";
        }
        if (verb == "fill") {
            uint32_t queued = 0;
            while (queued < FILL_LIMIT && executor->Execute(common::Ref<common::Runable>(new common::Runable()))) {
                ++queued;
            }
            return "FILLED " + std::to_string(queued);
        }
        auto &gate = gGates[name];
        if (gate == nullptr) {
            gate = std::make_shared<Gate>();
        }
        gate->Close();
        if (!executor->Execute(common::Ref<common::Runable>(new GateTask(gate))) || !gate->WaitEntered()) {
            gate->Open();
            return "HELD none";
        }
        return "HELD " + name;
    }
    if (verb == "expire") {
        const std::string hosts = common::Configuration::GetInstance()->GetString("ryx.zookeeper.server.url", "");
        return std::string("EXPIRED ") + (test::ExpireZkSession(RyxGetZkHandle(), hosts) ? "1" : "0");
    }
    return "UNKNOWN " + command;
}

}  // namespace

int main()
{
    const char *homeText = getenv("RYX_HOME");
    if (homeText == nullptr) {
        std::cerr << "usage: RYX_HOME=... shuffle_host" << std::endl;
        return 2;
    }
    test::node::Begin();
    const std::string home = homeText;
    (void)YLOG_AuditInit((home + "/logs/audit.log").c_str(), 1 << 20, 2);
    if (common::EnvHelper::GetInstance() == nullptr) {
        Say("INIT env");
        return 1;
    }
    auto conf = common::Configuration::GetInstance(home + "/conf/ryx.conf");
    if (conf == nullptr) {
        Say("INIT conf");
        return 1;
    }
    const char *realFabric = getenv("RYX_TEST_REAL_FABRIC");
    if (realFabric == nullptr || std::string(realFabric) != "1") {
        // Opened before the binding loads it, so both hold the one library
        // and its control record.
        void *fake = dlopen((home + "/quarn/24.0.0/linux-x86_64/lib/mf/libmemobj.so").c_str(), RTLD_NOW);
        auto control = fake == nullptr ? nullptr : reinterpret_cast<FakeBmControl_t>(dlsym(fake, "FakeBmControl"));
        gFake = control == nullptr ? nullptr : control();
        if (gFake == nullptr) {
            Say("INIT fake");
            return 1;
        }
    }
    if (const char *pause = getenv("RYX_TEST_CHECKER_PAUSE_MS"); pause != nullptr) {
        quarn::ShuffleService::gCheckerPauseMs.store(static_cast<uint32_t>(std::stoul(pause)));
    }
    if (const char *period = getenv("RYX_TEST_PERIOD_SECONDS"); period != nullptr) {
        quarn::ShuffleServer::TestAccess::gPeriodSeconds.store(std::stoi(period));
    }
    cluster::ClusterService::SetNodeAddressSource(&HostAddresses);
    gCache = common::Ref<quarn::CacheService>(new quarn::CacheService());
    common::RyxResult result = gCache->ServiceInitialize();
    common::TimeCounter::SetTimeCountLevel(static_cast<uint8_t>(conf->GetInt("ryx.quarn.shuffle.profile.level", 0)));
    if (result != 0) {
        Say("INIT " + std::to_string(result));
        std::cout.flush();
        _exit(1);
    }
    result = gCache->ServiceStart();
    if (result != 0) {
        Say("START " + std::to_string(result));
        std::cout.flush();
        _exit(1);
    }
    rpc::SecuredServer *echo = nullptr;
    if (const char *echoPort = getenv("RYX_TEST_ECHO_PORT"); echoPort != nullptr) {
        echo = StartEcho(static_cast<uint16_t>(std::stoul(echoPort)));
        if (echo == nullptr) {
            Say("START echo");
            std::cout.flush();
            _exit(1);
        }
    }
    Say("READY " + std::to_string(getpid()));
    bool shutDown = false;
    common::RyxResult shutdownResult = 0;
    test::node::ServeCommands([&](const std::string &command) {
        if (command == "shutdown") {
            shutdownResult = gCache->ServiceShutdown();
            shutDown = true;
            Say("SHUTDOWN_ONLY " + std::to_string(shutdownResult));
        } else {
            Say(Run(command));
        }
    });
    for (auto &gate : gGates) {
        gate.second->Open();
    }
    if (!shutDown) {
        shutdownResult = gCache->ServiceShutdown();
    }
    delete echo;
    common::RyxResult uninitResult = gCache->ServiceUninitialize();
    gBlobs.clear();
    gCache = nullptr;
    Say("SHUTDOWN " + std::to_string(shutdownResult | uninitResult));
    return shutdownResult == 0 && uninitResult == 0 ? 0 : 1;
}
