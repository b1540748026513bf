// The shuffle server's life cycle: set-up of everything it owns and of the
// process-wide handles, start, stop, and the periodic application check.
#include <mutex>
#include <new>
#include <vector>

#include "common/util/env_helper.h"
#include "common/util/functions.h"
#include "common/util/log_line.h"
#include "common/util/uid_generator.h"
#include "quarn/server/big_memory/bm_server_api.h"
#include "quarn/server/shuffle/shuffle_server.h"

namespace ryx::quarn {

using common::Ref;

namespace {

// Set on the leader's client before its Initialize runs.
constexpr uint16_t META_ENGINE_WORKER_GROUP = 2;
constexpr uint16_t META_ENGINE_POOL_SIZE = 1;
// Returned both when the fabric cannot give the node id and when the hostname is empty.
constexpr uint32_t ERR_MACHINE_INFO = common::MakeResult(common::RESULT_FAMILY_SHUFFLE_SERVER, 4);  // 2040009

// Records handed to periodic threads, which run until the process ends. The
// list keeps them reachable for the leak checker.
std::vector<ShuffleServer::PeriodicRecord *> &PeriodicRecords()
{
    // Allocated and never destroyed, so the list survives static destruction while periodic
    // threads may still run.
    static auto *records = new std::vector<ShuffleServer::PeriodicRecord *>();
    return *records;
}
// Guards pushes to the record list from servers set up on different threads.
std::mutex gPeriodicRecordsLock;

}  // namespace

// Drops references roughly in reverse of set-up: each aggregator before its queue, the gather
// handler before the blob manager it was built with. The process-wide handles and the periodic
// record are left alone.
ShuffleServer::~ShuffleServer()
{
    mPeriodicManager = nullptr;
    mAggregatorForQuick = nullptr;
    mAggregateTaskQueueForQuick = nullptr;
    mAggregator = nullptr;
    mAggregateTaskQueue = nullptr;
    mShuffleGatherHandle = nullptr;
    mBlobManager = nullptr;
    mConf = nullptr;
}

// Only odd results stop the set-up; an even non-zero result passes as success. The order matters:
// machine information gives mNodeId before the blob manager is built with it, and the blob manager
// and the leader's client exist before the gather and swap handlers that take them.
uint32_t ShuffleServer::Initialize()
{
    uint32_t result = InitializeConfiguration();
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to get configuration");
        return result;
    }
    Ref<common::EnvHelper> envHelper = common::EnvHelper::GetInstance();
    if (envHelper == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "envHelper");
        return common::RYX_ERR_NULLPTR;
    }
    // The fabric is initialised with the home directory from the environment helper; a null error
    // message is logged as empty.
    result = BmServerInitialize(envHelper->mRyxHome.c_str());
    if (result % 2 != 0) {
        const char *message = BmServerGetLastErrorMessage();
        RYX_LOG_ERROR("Failed to initialize memory fabric with err msg: " << (message == nullptr ? "" : message));
        return result;
    }
    result = GetMachineInformation();
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to execute "
                      << "GetMachineInformation()");
        return result;
    }
    mBlobManager = Ref<BlobManager>(new (std::nothrow) BlobManager(mNodeId));
    if (mBlobManager == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mBlobManager");
        return common::RYX_ERR_NULLPTR;
    }
    result = mBlobManager->Initialize();
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to execute "
                      << "mBlobManager->Initialize()");
        return result;
    }
    result = AggregatorInitialize();
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to execute "
                      << "AggregatorInitialize()");
        return result;
    }
    result = BroadcastInitialize();
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to execute "
                      << "BroadcastInitialize()");
        return result;
    }
    Ref<ShuffleMetaRPCEngine> engine = ShuffleMetaRPCEngine::CreateInstance(mMetaTimeout, false, nullptr);
    if (engine == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "gShuffleMetaRPCEngine");
        return common::RYX_ERR_NULLPTR;
    }
    engine->mWorkerGroupIndex = META_ENGINE_WORKER_GROUP;
    engine->mPoolSize = META_ENGINE_POOL_SIZE;
    // Published to the global handle before its Initialize runs, whose result is not checked.
    ShuffleMetaRPCEngine::gShuffleMetaRPCEngine = engine;
    (void)engine->Initialize();

    mShuffleGatherHandle = Ref<ShuffleGatherHandler>(new (std::nothrow) ShuffleGatherHandler(mBlobManager));
    if (mShuffleGatherHandle == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mShuffleGatherHandle");
        return common::RYX_ERR_NULLPTR;
    }
    result = mShuffleGatherHandle->Initialize();
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to execute "
                      << "mShuffleGatherHandle->Initialize()");
        return result;
    }
    mBlobSwapHandle = Ref<BlobSwapHandle>(new (std::nothrow) BlobSwapHandle(engine, mBlobManager));
    if (mBlobSwapHandle == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mBlobSwapHandle");
        return common::RYX_ERR_NULLPTR;
    }
    result = mBlobSwapHandle->Initialize();
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to execute "
                      << "mBlobSwapHandle->Initialize()");
        return result;
    }
    result = CleanerInitialize();
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to execute "
                      << "CleanerInitialize()");
        return result;
    }
    return 0;
}

// Only the core thread count, the leader timeout and isolation come from configuration; the rest
// are constants. The configured default for isolation is false, although the field starts true.
uint32_t ShuffleServer::InitializeConfiguration()
{
    mConf = common::Configuration::GetInstance();
    if (mConf == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mConf");
        return common::RYX_ERR_NULLPTR;
    }
    mLocalBlobLimit = MAX_TASK_LOCAL_BLOBS;
    mAggregatorCoreThreads =
        mConf->GetInt("ryx.quarn.server.aggregator.core.thread.num", DEFAULT_AGGREGATOR_CORE_THREADS);
    mAggregatorMaxThreads = AGGREGATOR_MAX_THREADS;
    mAggregateQueueCapacity = AGGREGATE_QUEUE_CAPACITY;
    mMetaTimeout = mConf->GetLong("ryx.quarn.rpc.shuffle_meta.timeout", 0);
    mIsolation = mConf->GetBool("ryx.quarn.server.data.isolation", false);
    return 0;
}

uint32_t ShuffleServer::GetMachineInformation()
{
    uint32_t nodeId = 0;
    // mNodeId is only written once the fabric has answered.
    if (BmServerQueryNodeId(&nodeId) != 0) {
        return ERR_MACHINE_INFO;
    }
    mNodeId = nodeId;
    mHostName = common::RyxGetHostname();
    if (mHostName.empty()) {
        RYX_LOG_ERROR("Failed to get hostname");
        return ERR_MACHINE_INFO;
    }
    // The process-wide generator is replaced on every call and stamped with this node's id.
    gIdGen = Ref<common::UidGenerator>(new (std::nothrow) common::UidGenerator());
    if (gIdGen == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "gIdGen");
        return common::RYX_ERR_NULLPTR;
    }
    gIdGen->SetNodeId(mNodeId);
    RYX_LOG_INFO("Success to get machine information, hostname " << mHostName << ", nodeId " << mNodeId);
    return 0;
}

uint32_t ShuffleServer::AggregatorInitialize()
{
    // The configured count is narrowed to 16 bits. Both aggregators get the same core count,
    // thread limit and queue capacity, each with a queue of its own.
    const auto coreThreads = static_cast<uint16_t>(mAggregatorCoreThreads);
    mAggregateTaskQueue = Ref<AggregateTaskQueue>(new (std::nothrow) AggregateTaskQueue(mAggregateQueueCapacity));
    if (mAggregateTaskQueue == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mAggregateTaskQueue");
        return common::RYX_ERR_NULLPTR;
    }
    mAggregator = Aggregator::Create(coreThreads, mAggregateTaskQueue, mAggregatorMaxThreads);
    if (mAggregator == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr error for create aggregator");
        return 1;
    }
    mAggregateTaskQueueForQuick =
        Ref<AggregateTaskQueue>(new (std::nothrow) AggregateTaskQueue(mAggregateQueueCapacity));
    if (mAggregateTaskQueueForQuick == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mAggregateTaskQueueForQuick");
        return common::RYX_ERR_NULLPTR;
    }
    mAggregatorForQuick = Aggregator::Create(coreThreads, mAggregateTaskQueueForQuick, mAggregatorMaxThreads);
    if (mAggregatorForQuick == nullptr) {
        return 1;
    }
    return 0;
}

// The three broadcast services are only created here, replacing any earlier ones; Start starts
// them.
uint32_t ShuffleServer::BroadcastInitialize()
{
    gBroadcastCleanService = Ref<BroadcastCleanService>(new (std::nothrow) BroadcastCleanService());
    if (gBroadcastCleanService == nullptr) {
        RYX_LOG_ERROR("Failed to create broadcast clean service");
        return 1;
    }
    gBroadcastVarFetchService = Ref<BroadcastVarFetchService>(new (std::nothrow) BroadcastVarFetchService());
    if (gBroadcastVarFetchService == nullptr) {
        RYX_LOG_ERROR("Failed to create broadcast variable fetch service");
        return 1;
    }
    gBlockFetchService = Ref<BlockFetchService>(new (std::nothrow) BlockFetchService());
    if (gBlockFetchService == nullptr) {
        RYX_LOG_ERROR("Failed to create broadcast block fetch service");
        return 1;
    }
    return 0;
}

uint32_t ShuffleServer::CleanerInitialize()
{
    gShuffleBlobCleanService = Ref<ShuffleBlobCleanService>(new (std::nothrow) ShuffleBlobCleanService());
    if (gShuffleBlobCleanService == nullptr) {
        RYX_LOG_ERROR("Failed to create shuffle blob clean service");
        return 1;
    }
    // The clock is set before the periodic manager exists, so a check in the first 10 ms is
    // skipped unless forced.
    SetLastAppCheckTime(AppCheckClockNs());
    gAppCleanService = Ref<ApplicationCleanService>(new (std::nothrow) ApplicationCleanService());
    if (gAppCleanService == nullptr) {
        RYX_LOG_ERROR("Failed to create application clean service");
        return 1;
    }
    // The periodic thread keeps its argument until the process ends, so the
    // record outlives this server; Stop cuts it loose.
    auto *record = new (std::nothrow) PeriodicRecord();
    if (record == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mPeriodicManager");
        return common::RYX_ERR_NULLPTR;
    }
    {
        std::lock_guard<std::mutex> guard(gPeriodicRecordsLock);
        // push_back may throw; the record is deleted there because nothing else refers to it yet.
        try {
            PeriodicRecords().push_back(record);
        } catch (const std::bad_alloc &) {
            delete record;
            RYX_LOG_ERROR("Unexpected nullptr value "
                          << "mPeriodicManager");
            return common::RYX_ERR_NULLPTR;
        }
    }
    // The record holds a strong reference to the server, keeping it alive until Stop takes the
    // reference out.
    record->mServer = Ref<ShuffleServer>(this);
    mPeriodicRecord = record;
    // The period is read once; later changes to gPeriodSeconds do not reach this manager.
    const int32_t period = TestAccess::gPeriodSeconds.load();
    mPeriodicManager =
        Ref<common::PeriodicManager>(new (std::nothrow) common::PeriodicManager(true, period, PeriodicCheck, record));
    if (mPeriodicManager == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mPeriodicManager");
        return common::RYX_ERR_NULLPTR;
    }
    RYX_LOG_INFO("Shuffle Server initialized. Application cleaner periodic checking is " << period << "s");
    return 0;
}

// Runs the steps in table order and returns 1 at the first failure, leaving the earlier steps
// running. The periodic manager comes last, so checks begin only after the clean services have
// started. The lambdas capture nothing, so they convert to plain function pointers.
uint32_t ShuffleServer::Start()
{
    struct Step {
        bool (*start)(ShuffleServer &);
        const char *text;
    };
    static const Step STEPS[] = {
        {[](ShuffleServer &s) {
             s.mAggregator->mName = "shuffleAggrN";
             return s.mAggregator->Start();
         },
         "mAggregator->Start()"},
        {[](ShuffleServer &s) {
             s.mAggregatorForQuick->mName = "shuffleAggrQ";
             return s.mAggregatorForQuick->Start();
         },
         "mAggregatorForQuick->Start()"},
        {[](ShuffleServer &) { return gBroadcastCleanService->Start(); }, "gBroadcastCleanService->Start()"},
        {[](ShuffleServer &) { return gBroadcastVarFetchService->Start(); }, "gBroadcastVarFetchService->Start()"},
        {[](ShuffleServer &) { return gBlockFetchService->Start(); }, "gBlockFetchService->Start()"},
        {[](ShuffleServer &) { return gShuffleBlobCleanService->Start(); }, "gShuffleBlobCleanService->Start()"},
        {[](ShuffleServer &) { return gAppCleanService->Start(); }, "gAppCleanService->Start()"},
        {[](ShuffleServer &s) { return s.mPeriodicManager->Start(); }, "mPeriodicManager->Start()"},
    };
    for (const auto &step : STEPS) {
        if (!step.start(*this)) {
            RYX_LOG_ERROR("Failed to execute " << step.text);
            return 1;
        }
    }
    return 0;
}

// The aggregators are stopped before the services; a missing service is logged and skipped.
void ShuffleServer::Stop()
{
    if (mAggregator != nullptr) {
        mAggregator->Stop();
    }
    if (mAggregatorForQuick != nullptr) {
        mAggregatorForQuick->Stop();
    }
    BackgroundService *services[] = {gBroadcastCleanService.Get(), gBroadcastVarFetchService.Get(),
                                     gBlockFetchService.Get(), gShuffleBlobCleanService.Get(), gAppCleanService.Get()};
    for (BackgroundService *service : services) {
        if (service == nullptr) {
            RYX_LOG_ERROR("Failed assert as "
                          << "false");
            continue;
        }
        service->Stop();
    }
    if (mPeriodicRecord != nullptr) {
        Ref<ShuffleServer> self;
        {
            // Under the record's mutex, so a concurrent PeriodicCheck either sees mStopped or
            // already holds its own reference to the server. The record itself is never freed, and
            // a second Stop finds mServer empty.
            std::lock_guard<std::mutex> guard(mPeriodicRecord->mMutex);
            mPeriodicRecord->mStopped = true;
            self = std::move(mPeriodicRecord->mServer);
        }
        // The record's reference may be the last but one; drop it outside the
        // record's lock.
        self = nullptr;
    }
}

// The server reference is copied under the record's mutex and the check runs outside it, so Stop
// does not wait for a check in progress.
void ShuffleServer::PeriodicCheck(int, short, void *arg)
{
    auto *record = static_cast<PeriodicRecord *>(arg);
    Ref<ShuffleServer> server;
    if (record != nullptr) {
        std::lock_guard<std::mutex> guard(record->mMutex);
        if (record->mStopped) {
            return;
        }
        server = record->mServer;
    }
    if (server == nullptr) {
        RYX_LOG_ERROR("Get null instance about shuffle server");
        return;
    }
    // The round advances before the check: 29 becomes 0, the round in which namespaces join. The
    // load and store are separate, which is enough only because the periodic thread is the single
    // writer.
    gAppCheckCounter.store((gAppCheckCounter.load(std::memory_order_relaxed) + 1) % APP_CHECK_ROUNDS,
                           std::memory_order_relaxed);
    Ref<BlobManager> blobManager = server->mBlobManager;
    if (blobManager == nullptr) {
        RYX_LOG_ERROR("Get null instance about blob manager");
        return;
    }
    // Not forced, so a check within 10 ms of the previous one, such as one forced by GetBagId, is
    // skipped.
    CheckApplications(blobManager, false);
}

}  // namespace ryx::quarn
