/*
 * Runs a meta node's RPC front for shuffle metadata. Initialize reads the security switches and
 * thread options from the configuration, builds a secured server and registers every opcode's
 * handler through per-family tables. Start then launches the cleaner, the heart-beat check thread
 * and the server, and hands the server to the election manager. Handlers share the helpers here:
 * CheckExpiredRequest resolves the application's manager or answers a refusal, and BeginReplay,
 * Distribute and ReplyAfterDistribute order an application's writes behind a hashed lock, replay
 * them on the leader and wait before answering. The check thread removes the metadata of
 * applications whose heart beats timed out, and mMutex keeps its cycles apart from destruction.
 */
#include "quarn/meta/shuffle_metadata_request_handler.h"

#include <pthread.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <new>

#include "cluster/heart_beat_manager.h"
#include "cluster/meta_node_info.h"
#include "comm/secured/ucx/secured_server.h"
#include "common/rpc/rpc_engine.h"
#include "common/util/functions.h"
#include "common/util/log_line.h"
#include "common/util/rpc_service.h"
#include "common/util/server_security_options.h"
#include "quarn/message/big_memory.h"
#include "quarn/message/broadcast/broadcast_var.h"
#include "quarn/meta/meta_result.h"

namespace ryx::quarn {

namespace {

// The five codes from ABORT_CODE_FIRST through ABORT_CODE_LAST fill mAbortErrorCodes, which every
// replay wait receives.
constexpr uint32_t ABORT_CODE_FIRST = 1030300;
constexpr uint32_t ABORT_CODE_LAST = 1030304;
constexpr size_t APP_PREFIX_LENGTH = 6;  // "Spark_"
// Count of '_' separators handed to GetStrPrefix when cutting the application part from a bag name
// prefix.
constexpr int32_t BAG_PREFIX_SEPARATORS = 4;

// A failed store operation or corruption the manager found. 2060405 is not
// among them: it answers a request the metadata refuses (an unknown attempt
// status, a bag batch already removed, exhausted blob states), and the
// application's records stay as they were.
bool IsFatalForManager(RyxResult result)
{
    // Only these two results set mCorrupted through MarkCorruptedIfFatal; every other failure
    // leaves the application's manager serving requests.
    return result == common::MakeResult(common::RESULT_FAMILY_SHUFFLE_META, 201) || result == RYX_ERR_META_CORRUPTED;
}

}  // namespace

ShuffleMetadataRequestHandler::ShuffleMetadataRequestHandler(std::string leveldbBasePath,
                                                             Ref<ShuffleMetaManagerFactory> factory,
                                                             Ref<cluster::ClusterElectionManager> electionManager,
                                                             Ref<cluster::ClusterStatusManager> &statusManager)
    : mLeveldbBasePath(std::move(leveldbBasePath)),
      mMetadataManagerMap(std::move(factory)),
      mClusterElectionManager(std::move(electionManager)),
      mClusterStatusManager(std::move(statusManager))
{
    // Clears the caller's reference explicitly rather than relying on the moved-from state of Ref.
    statusManager = nullptr;
}

ShuffleMetadataRequestHandler::~ShuffleMetadataRequestHandler()
{
    {
        // The check loop holds mMutex through each cycle and releases it only inside wait_for, so
        // taking it here waits out a running cycle.
        std::lock_guard<std::mutex> guard(mMutex);
        // Setting the flag under the mutex means the sleeping thread cannot test its predicate and
        // then miss this notify.
        mRunning.store(false);
        mStopCv.notify_all();
        delete mServer;
        mServer = nullptr;
        // The factory is dropped only while the check thread cannot be inside a cycle.
        mMetadataManagerMap = nullptr;
    }
    // The check thread touches nothing once it has seen mRunning false.
    if (mHeartBeatThread.joinable()) {
        // Joined outside the lock: the thread must reacquire mMutex to return from wait_for, so
        // joining while holding it would never finish.
        mHeartBeatThread.join();
    }
}

// ---------------------------------------------------------------- set-up

RyxResult ShuffleMetadataRequestHandler::Initialize(const std::string &ip, uint16_t port, int64_t timeout)
{
    mCallTimeout = timeout;
    mLocalAddress = ip + ":" + std::to_string(port);
    // A second Initialize call fails here, because the codes are already in the set and insert
    // reports them as duplicates.
    for (uint32_t code = ABORT_CODE_FIRST; code <= ABORT_CODE_LAST; ++code) {
        if (!mAbortErrorCodes.insert(code).second) {
            RYX_LOG_ERROR("Failed to put error code into abort set");
            return common::RYX_FAIL;
        }
    }
    mShuffleMetaCleaner = Ref<ShuffleMetaCleaner>(new (std::nothrow) ShuffleMetaCleaner());
    if (mShuffleMetaCleaner == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mShuffleMetaCleaner");
        return common::RYX_ERR_NULLPTR;
    }
    std::map<std::string, std::string> options;
    RyxResult result = GetSecurityConf(options);
    // An odd result counts as failure, the same test used throughout this file.
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to execute "
                      << "GetSecurityConf(options)");
        return result;
    }
    std::map<std::string, std::string> threadOptions;
    // Unset keys become empty strings. mConf is set by GetSecurityConf just above, so that call
    // must come first.
    threadOptions["worker.thread.groups"] = mConf->GetString("ryx.quarn.rpc.shuffle_meta.worker.thread.group", "");
    threadOptions["worker.thread.cpuset"] = mConf->GetString("ryx.quarn.rpc.shuffle_meta.worker.thread.cpuset", "");
    threadOptions["event.manager.thread.cpuset"] =
        mConf->GetString("ryx.quarn.rpc.shuffle_meta.eventMgr.thread.cpuset", "");
    delete mServer;
    mServer = new (std::nothrow)
        rpc::SecuredServer(ip, port, threadOptions, mEnableTls, mEnableAuthentication, mEnableAuthorization);
    if (mServer == nullptr) {
        RYX_LOG_ERROR("Shuffle meta rpc server failed to listen at " << ip << ":" << port);
        return common::MakeResult(common::RESULT_FAMILY_RPC_ENGINE, 8);  // 2020017
    }
    // The server's own error text is a static member, read right after the failure.
    if (!mServer->Initialize(options)) {
        RYX_LOG_ERROR(
            "Shuffle meta rpc server failed to initialize with error: " << rpc::SecuredServer::mLastErrorMessage);
        return common::RYX_FAIL;
    }
    // Handlers are registered only after the server initialized; RegisterTable fails every entry
    // when mServer is null.
    result = RegisterHandlers();
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to register callbacks to shuffle meta rpc server with error code " << result);
        return result;
    }
    RYX_LOG_INFO("Shuffle meta service request handler is initialized at " << ip << ":" << port);
    return common::RYX_OK;
}

RyxResult ShuffleMetadataRequestHandler::GetSecurityConf(std::map<std::string, std::string> &options)
{
    // Besides filling options, this stores mConf, which Initialize reads next for the thread
    // options.
    mConf = common::Configuration::GetInstance();
    if (mConf == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mConf");
        return common::RYX_ERR_NULLPTR;
    }
    auto switches = common::ReadServerSecurityOptions(mConf, options);
    // These switches are read when Initialize constructs the SecuredServer, so they must be set
    // before it.
    mEnableTls = switches.tls;
    mEnableAuthentication = switches.authentication;
    mEnableAuthorization = switches.authorization;
    return common::RYX_OK;
}

RyxResult ShuffleMetadataRequestHandler::Start()
{
    // The cleaner and the check thread start even when the server later fails to start, and their
    // results are ignored.
    if (mShuffleMetaCleaner != nullptr) {
        (void)mShuffleMetaCleaner->Start();
    }
    (void)StartHeartBeatCheckThread();
    if (mServer == nullptr || !mServer->Start()) {
        RYX_LOG_ERROR("Failed to start rpc server of shuffle meta service");
        return common::RYX_FAIL;
    }
    // Uses the election manager's singleton, not the one passed to the constructor.
    Ref<cluster::ClusterElectionManager> election = cluster::ClusterElectionManager::GetInstance();
    if (election == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "clusterElectionManager");
        return common::RYX_ERR_NULLPTR;
    }
    election->AddRpcServer(mServer);
    return common::RYX_OK;
}

void ShuffleMetadataRequestHandler::Stop()
{
    if (mShuffleMetaCleaner != nullptr) {
        // The check thread and the server keep running; only the destructor ends them.
        mShuffleMetaCleaner->Stop();
    }
}

// Stops at the first failing entry, leaving the earlier entries registered. Each service's
// callback captures this and the member pointer, so the server must not outlive the handler; the
// destructor deletes it first.
RyxResult ShuffleMetadataRequestHandler::RegisterTable(std::initializer_list<std::pair<uint16_t, Handler>> table)
{
    for (const auto &entry : table) {
        Handler handler = entry.second;
        std::shared_ptr<common::RpcService> service;
        try {
            service = std::make_shared<common::RpcService>(
                entry.first,
                [this, handler](std::shared_ptr<rpc::ServerContext> ctx, std::shared_ptr<rpc::Message> request) {
                    (this->*handler)(ctx, request);
                });
        } catch (const std::bad_alloc &) {
            return common::RYX_ERR_NULLPTR;
        }
        if (mServer == nullptr || !mServer->AddService(service)) {
            return common::RYX_FAIL;
        }
    }
    return common::RYX_OK;
}

RyxResult ShuffleMetadataRequestHandler::InitializeBagCallbackTable()
{
    using S = ShuffleMetadataRequestHandler;
    return RegisterTable({{common::APP_REMOVE, &S::HandleAppRemove},
                          {common::BAG_GETID, &S::HandleBagGetId},
                          {common::BAG_BATCH_DISTRIBUTE, &S::HandleBagBatchDistribute},
                          {common::CHECK_VALID_APP, &S::HandleCheckValidApp}});
}

RyxResult ShuffleMetadataRequestHandler::InitializeBagBatchCallbackTable()
{
    using S = ShuffleMetadataRequestHandler;
    return RegisterTable({{common::BAG_BATCH_NEW, &S::HandleBagBatchNew},
                          {common::BAG_BATCH_REMOVE, &S::HandleBagBatchRemove},
                          {common::BAG_BATCH_LIST_GET, &S::HandleBagBatchListGet}});
}

RyxResult ShuffleMetadataRequestHandler::InitializeBlobCallbackTable()
{
    using S = ShuffleMetadataRequestHandler;
    return RegisterTable(
        {{common::BLOB_LIST_MARK_READING, &S::HandleBlobListMarkReading}, {BLOB_LIST_CAS, &S::HandleBlobListCas}});
}

RyxResult ShuffleMetadataRequestHandler::InitializeBlobBatchCallbackTable()
{
    using S = ShuffleMetadataRequestHandler;
    return RegisterTable({{common::BLOB_BATCH_REMOVE, &S::HandleBlobBatchRemove},
                          {common::BLOB_BATCH_UPDATE, &S::HandleBlobBatchUpdate}});
}

RyxResult ShuffleMetadataRequestHandler::InitializeStageCallbackTable()
{
    using S = ShuffleMetadataRequestHandler;
    return RegisterTable({{common::STAGE_SHUFFLEID_SET, &S::HandleStageShuffleIdSet},
                          {common::STAGE_DAG_SET, &S::HandleStageDagSet},
                          {common::MARK_STAGE_HAS_FAILED_TASK, &S::HandleMarkStageHasFailedTask},
                          {common::MARK_STAGE_ALL_TASKS_DONE, &S::HandleMarkStageAllTasksDone}});
}

RyxResult ShuffleMetadataRequestHandler::InitializeMapTaskCallbackTable()
{
    using S = ShuffleMetadataRequestHandler;
    return RegisterTable({{common::EXECUTORS_GET, &S::HandleExecutorsGet},
                          {common::MAP_TASK_STATUS_UPDATE, &S::HandleMapTaskStatusUpdate},
                          {common::BLOB_BATCH_MARK_AND_FETCH, &S::HandleBlobBatchMarkAndFetch},
                          {common::MARK_WORKER_REMOVED, &S::HandleMarkWorkerRemoved},
                          {common::FIND_WORKER, &S::HandleFindWorker}});
}

RyxResult ShuffleMetadataRequestHandler::InitializeBroadcastCallbackTable()
{
    using S = ShuffleMetadataRequestHandler;
    return RegisterTable({{common::BROADCAST_VAR_NEW, &S::HandleBroadcastVarNew},
                          {common::BROADCAST_VAR_REMOVE, &S::HandleBroadcastVarRemove},
                          {common::BROADCAST_VAR_GET, &S::HandleBroadcastVarGet},
                          {common::BROADCAST_VAR_INFO_ADD, &S::HandleBroadcastVarInfoAdd},
                          {common::BROADCAST_BLOCK_INFO_GET, &S::HandleBroadcastBlockInfoGet},
                          {common::BROADCAST_REMOTE_NODE_GET, &S::HandleBroadcastRemoteNodeGet},
                          {common::IS_MF_NODE, &S::HandleIsMfNode},
                          {common::BROADCAST_BLOCK_INFO_ADD, &S::HandleBroadcastBlockInfoAdd}});
}

RyxResult ShuffleMetadataRequestHandler::InitializeCommonCallbackTable()
{
    using S = ShuffleMetadataRequestHandler;
    return RegisterTable({{common::HEART_BEAT, &S::HandleHeartBeat},
                          {common::GET_UNAVAILABLE_NODE_LIST, &S::HandleGetUnavailableNodeList},
                          {USING_TIME, &S::HandleUsingTime},
                          {common::GET_MF_CAPACITY_LIST, &S::HandleGetMfCapacityList}});
}

RyxResult ShuffleMetadataRequestHandler::RegisterHandlers()
{
    using Table = RyxResult (ShuffleMetadataRequestHandler::*)();
    // Built once and shared by every instance; only the member pointers differ per table.
    static const std::pair<Table, const char *> TABLES[] = {
        {&ShuffleMetadataRequestHandler::InitializeBagCallbackTable,
         "Failed to register_handlers in InitializeBagCallbackTable as error code"},
        {&ShuffleMetadataRequestHandler::InitializeBagBatchCallbackTable,
         "Failed to register_handlers in InitializeBagBatchCallbackTable as error code"},
        {&ShuffleMetadataRequestHandler::InitializeBlobCallbackTable,
         "Failed to register_handlers in InitializeBlobCallbackTable as error code"},
        {&ShuffleMetadataRequestHandler::InitializeBlobBatchCallbackTable,
         "Failed to register_handlers in InitializeBlobBatchCallbackTable as error code"},
        {&ShuffleMetadataRequestHandler::InitializeStageCallbackTable,
         "Failed to register_handlers in InitializeStageCallbackTable as error code"},
        {&ShuffleMetadataRequestHandler::InitializeMapTaskCallbackTable,
         "Failed to register_handlers in InitializeMapTaskCallbackTable as error code"},
        {&ShuffleMetadataRequestHandler::InitializeBroadcastCallbackTable,
         "Failed to register_handlers in InitializeBroadcastCallbackTable as error code"},
        {&ShuffleMetadataRequestHandler::InitializeCommonCallbackTable,
         "Failed to register_handlers in InitializeCommonCallbackTable as error code"},
    };
    for (const auto &table : TABLES) {
        RyxResult result = (this->*table.first)();
        // On failure the table's message is logged with the code appended, and the later tables
        // are not registered.
        if (result % 2 != 0) {
            RYX_LOG_ERROR(table.second << result);
            return result;
        }
    }
    return common::RYX_OK;
}

// ---------------------------------------------------------- shared steps

RyxResult ShuffleMetadataRequestHandler::CheckExpiredRequest(const std::string &appKey, const Context &ctx,
                                                             uint16_t opcode, Ref<ShuffleMetadataManager> &manager,
                                                             bool replyEmptyWhenMissing)
{
    // Three outcomes: a usable manager returns RYX_OK without a reply; a corrupted one is answered
    // with RYX_ERR_META_CORRUPTED but stays in the out parameter; a missing one is answered and
    // returns RYX_ERR_META_NO_MANAGER. With replyEmptyWhenMissing the client sees RYX_OK, yet the
    // return value still stops the caller.
    mMetadataManagerMap->GetManager(appKey, manager);
    if (manager != nullptr && !manager->mCorrupted.load()) {
        return common::RYX_OK;
    }
    if (manager != nullptr) {
        RYX_LOG_WARN("Expired request with opcode " << opcode << " as corrupted meta data for " << appKey);
        (void)common::RpcEngine::SyncRpcReply(opcode, ctx, RYX_ERR_META_CORRUPTED, nullptr, 0, 0);
        return RYX_ERR_META_CORRUPTED;
    }
    RYX_LOG_INFO("Expired request with opcode " << opcode << " as not exist meta instance for " << appKey);
    (void)common::RpcEngine::SyncRpcReply(opcode, ctx, replyEmptyWhenMissing ? common::RYX_OK : RYX_ERR_META_NO_MANAGER,
                                          nullptr, 0, 0);
    return RYX_ERR_META_NO_MANAGER;
}

std::string ShuffleMetadataRequestHandler::GetAppIdFromBagNamePrefix(const std::string &prefix)
{
    std::string head = common::GetStrPrefix(prefix, '_', BAG_PREFIX_SEPARATORS);
    // A head of six characters or fewer, such as "Spark_" alone, gives "". Otherwise the first six
    // characters are dropped whatever they are.
    if (head.size() <= APP_PREFIX_LENGTH) {
        return "";
    }
    return head.substr(APP_PREFIX_LENGTH);
}

bool ShuffleMetadataRequestHandler::IsLeader() const
{
    if (mClusterElectionManager == nullptr) {
        return false;
    }
    const Ref<common::MetaNodeInfo> &info = mClusterElectionManager->GetMetaNodeInfo();
    // False without an election manager or node info, so a node with neither never replays writes.
    return info != nullptr && info->mRole.load() == common::LEADER;
}

bool ShuffleMetadataRequestHandler::IsServiceReady() const
{
    if (mClusterElectionManager == nullptr) {
        return false;
    }
    const Ref<common::MetaNodeInfo> &info = mClusterElectionManager->GetMetaNodeInfo();
    // Ready only when mServiceReady is exactly 1.
    return info != nullptr && info->mServiceReady.load() == 1;
}

RyxResult ShuffleMetadataRequestHandler::GetOrCreateManager(const std::string &appId,
                                                            Ref<ShuffleMetadataManager> &manager)
{
    // Without an election manager the new manager gets an empty follower list.
    std::vector<std::string> slaves;
    if (mClusterElectionManager != nullptr) {
        slaves = mClusterElectionManager->GetSlaveNodes();
    }
    return mMetadataManagerMap->GetOrCreateManager(appId, mLeveldbBasePath, mLocalAddress, slaves, manager);
}

void ShuffleMetadataRequestHandler::ReplyNullptr(uint16_t opcode, const Context &ctx)
{
    RYX_LOG_ERROR("Reply error as unexpected nullptr value for opcode " << opcode);
    (void)common::RpcEngine::SyncRpcReply(opcode, ctx, common::RYX_ERR_NULLPTR, nullptr, 0, 0);
}

void ShuffleMetadataRequestHandler::LogParseFailure(const char *warning)
{
    if (warning != nullptr) {
        RYX_LOG_WARN(warning);
    }
}

bool ShuffleMetadataRequestHandler::RefusedName(const std::string &text)
{
    // Any nonzero result from the identifier check counts as refused.
    return common::CheckInputWithCharPtr(text, false, false) != 0;
}

bool ShuffleMetadataRequestHandler::ParseRequest(uint16_t opcode, const Context &ctx, const Request &request,
                                                 const Ref<common::BaseMessage> &message)
{
    return common::RpcEngine::ParseRequest(opcode, ctx, request, message) == common::RYX_OK;
}

void ShuffleMetadataRequestHandler::Reply(uint16_t opcode, const Context &ctx, RyxResult result,
                                          const Ref<common::BaseMessage> &reply, const char *failText)
{
    // The two reply forms report failure differently: the plain one returns an odd code, which is
    // logged. The payload form returns something that tests true on failure, and RYX_FAIL is
    // logged in place of a code.
    if (reply == nullptr) {
        RyxResult sent = common::RpcEngine::SyncRpcReply(opcode, ctx, result, nullptr, 0, 0);
        if (sent % 2 != 0) {
            RYX_LOG_ERROR(failText << sent);
        }
        return;
    }
    if (common::RpcEngine::SyncRpcReply(opcode, ctx, result, reply, 0)) {
        RYX_LOG_ERROR(failText << common::RYX_FAIL);
    }
}

ShuffleMetadataRequestHandler::ReplayScope ShuffleMetadataRequestHandler::BeginReplay(const std::string &appKey)
{
    ReplayScope scope;
    // The same key always maps to the same lock, so one application's writes are serialized.
    // Different applications whose hashes collide modulo ORDER_LOCK_COUNT also wait on each other.
    scope.orderLock = std::unique_lock<std::mutex>(mOrderLocks[std::hash<std::string>{}(appKey) % ORDER_LOCK_COUNT]);
    return scope;
}

RyxResult ShuffleMetadataRequestHandler::Distribute(ReplayScope &scope, const Ref<ShuffleMetadataManager> &manager,
                                                    uint16_t opcode, const Ref<common::BaseMessage> &request)
{
    // A follower or a null manager gives RYX_OK with replayed left false, so the answer will not
    // wait.
    if (manager == nullptr || !IsLeader()) {
        return common::RYX_OK;
    }
    RyxResult result = manager->Distribute(opcode, request);
    // replayed is set only when the mediator accepted the replay. ReplayThenApply discards this
    // result, so the local step runs either way.
    scope.replayed = result == common::RYX_OK;
    return result;
}

void ShuffleMetadataRequestHandler::ReplyAfterDistribute(ReplayScope &scope, const Ref<ShuffleMetadataManager> &manager,
                                                         RyxResult result, uint16_t opcode, const Context &ctx,
                                                         const Ref<common::BaseMessage> &response)
{
    if (scope.orderLock.owns_lock()) {
        // The order lock is released before the wait, so the next write on this lock can begin its
        // own replay while this one is still being confirmed.
        scope.orderLock.unlock();
    }
    if (manager == nullptr) {
        // With a null manager nothing is sent; the caller must answer itself.
        return;
    }
    if (scope.replayed) {
        (void)manager->WaitDistributeResult(result, mAbortErrorCodes);
    }
    RyxResult sent = common::RYX_OK;
    if (response == nullptr) {
        sent = common::RpcEngine::SyncRpcReply(opcode, ctx, result, nullptr, 0, 0);
    } else if (common::RpcEngine::SyncRpcReply(opcode, ctx, result, response, 0)) {
        sent = common::RYX_FAIL;
    }
    if (sent % 2 != 0) {
        RYX_LOG_ERROR("failed to send the reply of handle blob Update. error code:" << sent);
    }
}

void ShuffleMetadataRequestHandler::MarkCorruptedIfFatal(const Ref<ShuffleMetadataManager> &manager, RyxResult result)
{
    // Once set, CheckExpiredRequest refuses every later request for that application with
    // RYX_ERR_META_CORRUPTED; nothing in this file clears it.
    if (manager != nullptr && IsFatalForManager(result)) {
        (void)manager->mCorrupted.exchange(true);
    }
}

// ------------------------------------------------ removal and node lookup

RyxResult ShuffleMetadataRequestHandler::RemoveAppResource(const std::string &appName)
{
    // A missing manager returns RYX_OK without queueing a clean task or touching the heart-beat
    // managers.
    if (!mMetadataManagerMap->EraseManager(appName)) {
        return common::RYX_OK;
    }
    // The clean task targets the application's directory under the store base path,
    // mLeveldbBasePath/appName.
    Ref<ShuffleMetaCleanTask> task(new (std::nothrow) ShuffleMetaCleanTask(mLeveldbBasePath + "/" + appName));
    if (task == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "task");
        return common::RYX_ERR_NULLPTR;
    }
    // The manager has already been erased when queueing fails. On a later cycle EraseManager finds
    // nothing and returns RYX_OK, so the heart-beat entry is removed without a clean task.
    if (mShuffleMetaCleaner == nullptr || !mShuffleMetaCleaner->Enqueue(task)) {
        RYX_LOG_WARN("Failed to queue clean task, probably running out of memory or queue is full.");
        return common::RYX_FAIL;
    }
    cluster::HeartBeatManager::RemoveManagersByPrefix(appName);
    return common::RYX_OK;
}

void ShuffleMetadataRequestHandler::FindMfNodeId(const Ref<BroadcastRemoteNodeReq> &request,
                                                 const Ref<NodeIdResponse> &response)
{
    // Works on a copy of the node map; without a status manager it stays empty and the answer is
    // false.
    std::map<uint32_t, cluster::NodeInfo> nodes;
    if (mClusterStatusManager != nullptr) {
        nodes = mClusterStatusManager->GetNodeIdMap();
    }
    // Candidates are tried in request order, and the first address matching any node's ip wins,
    // with the smallest node id if several share that ip. On a miss mNodeId is left untouched.
    for (const auto &address : request->mCandidateNodes) {
        for (const auto &node : nodes) {
            if (node.second.ip == address) {
                response->mIsMfNode = true;
                response->mNodeId = static_cast<int32_t>(node.first);
                return;
            }
        }
    }
    response->mIsMfNode = false;
}

// ------------------------------------------------------ heart-beat check

RyxResult ShuffleMetadataRequestHandler::StartHeartBeatCheckThread()
{
    // A thread that is already running makes this a no-op returning RYX_OK.
    if (mHeartBeatThread.joinable()) {
        return common::RYX_OK;
    }
    try {
        mHeartBeatThread = std::thread([this]() { HeartBeatCheckLoop(); });
    } catch (const std::system_error &error) {
        RYX_LOG_ERROR("Failed to start heartBeatThread: " << error.what());
        return common::RYX_FAIL;
    }
    return common::RYX_OK;
}

void ShuffleMetadataRequestHandler::HeartBeatCheckLoop()
{
    (void)pthread_setname_np(pthread_self(), "heartBeatThread");
    while (mRunning.load()) {
        // The lock is taken anew each iteration and released by wait_for during the sleep, which
        // is when the destructor can get in.
        std::unique_lock<std::mutex> lock(mMutex);
        // A cycle that waited for the lock must not run on a dropped factory.
        if (!mRunning.load()) {
            return;
        }
        HeartBeatCheckCycle();
        // The sleep holds the cycle's turn; destruction cuts it short.
        (void)mStopCv.wait_for(lock, std::chrono::seconds(HEART_BEAT_CHECK_SECONDS),
                               [this]() { return !mRunning.load(); });
    }
}

void ShuffleMetadataRequestHandler::HeartBeatCheckCycle()
{
    std::vector<Ref<cluster::HeartBeatManager>> silent =
        cluster::HeartBeatManager::GetTimeoutManagers(HEART_BEAT_TYPE_META);
    for (const auto &entry : silent) {
        // The elapsed time is printed in seconds, measured against the entry's last heart-beat
        // time.
        int64_t now = static_cast<int64_t>(std::time(nullptr));
        RYX_LOG_WARN("Application name: " << entry->mInstanceName << " with process: " << entry->mProcessName
                                          << " heartBeat timeout " << (now - entry->mLastHeartBeatTime.load())
                                          << "(s) metadata not receive heartBeat message, start to clean up the "
                                             "metadata information");
        // On failure the heart-beat entry is left in place rather than removed.
        if (RemoveAppResource(entry->mInstanceName) % 2 != 0) {
            continue;
        }
        // The entry is removed only after its application's resources were cleared.
        cluster::HeartBeatManager::RemoveManager(entry->mType, entry->mInstanceName, entry->mProcessName);
    }
}

}  // namespace ryx::quarn
