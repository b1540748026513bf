/*
 * Serves the tuning RPC opcodes for registered queries. Initialize builds the secured server and
 * binds five opcodes to member handlers. Start launches the heartbeat checker and then the server,
 * and the destructor stops the checker before deleting the server. Each handler parses and checks
 * its request, finds the query's HistoryManager or InferenceManager in the factories' locked maps
 * by key, forwards the request to slave nodes when this node leads, and replies. Registration
 * creates both managers; unregistering and heartbeat timeouts erase them from both maps.
 */
#include "tuning/meta/tuning_request_handler.h"

#include <pthread.h>
#include <sys/time.h>

#include <chrono>
#include <map>
#include <new>

#include "cluster/heart_beat_manager.h"
#include "cluster/meta_node_info.h"
#include "comm/secured/ucx/secured_server.h"
#include "common/api/base_api_util.h"
#include "common/message/heart_beat_message.h"
#include "common/rpc/rpc_engine.h"
#include "common/util/functions.h"
#include "common/util/log_line.h"
#include "common/util/rpc_service.h"
#include "tuning/rpc/tuning_opcodes.h"

namespace ryx::tuning {

using common::RYX_ERR_NULLPTR;
using common::RYX_FAIL;
using common::RYX_OK;

namespace {

// An inclusive range of result codes, placed in mAbortCodeSet and passed to WaitDistributeResult;
// this file uses them only as set members.
constexpr uint32_t ABORT_CODE_FIRST = 1030300;
constexpr uint32_t ABORT_CODE_LAST = 1030304;
constexpr RyxResult ERR_SERVER_ALLOC = common::MakeResult(common::RESULT_FAMILY_RPC_ENGINE, 8);        // 2020017
constexpr RyxResult ERR_NOT_READY = common::MakeResult(common::RESULT_FAMILY_SHUFFLE_META, 101);       // 2060203
constexpr RyxResult ERR_NOT_REGISTERED = common::MakeResult(common::RESULT_FAMILY_SHUFFLE_META, 102);  // 2060205
// A cap on how many metric entries one report may carry; the map size is compared with it as a
// double.
constexpr double MAX_METRICS_ENTRIES = 1000000.0;

// The identifier rules of the tuning client: strict (letters, digits, "_",
// "-"), extended (also ";" and "."), and whether empty passes.
bool Strict(const std::string &text)
{
    return common::CheckInputWithCharPtr(text, false, false) == 0;
}

bool Extended(const std::string &text, bool allowEmpty = false)
{
    return common::CheckInputWithCharPtr(text, allowEmpty, true) == 0;
}

// All three identification parts use the strict rule, so an empty part fails.
bool IdentificationPasses(const std::string &field, const std::string &appId, const std::string &queryIdent)
{
    return Strict(field) && Strict(appId) && Strict(queryIdent);
}

}  // namespace

TuningRequestHandler::~TuningRequestHandler()
{
    // mRunning is cleared before the notify so the wait's predicate sees false. The notify runs
    // under mMutex, so it can't fall between the loop's check and its sleep. The join comes before
    // the server is deleted.
    mRunning.store(false);
    {
        std::lock_guard<std::mutex> guard(mMutex);
        mStopCv.notify_all();
    }
    if (mHeartBeatThread.joinable()) {
        mHeartBeatThread.join();
    }
    std::lock_guard<std::mutex> guard(mMutex);
    delete mRpcServer;
    mRpcServer = nullptr;
    mHistoryManagerFactory = nullptr;
}

RyxResult TuningRequestHandler::Initialize(const std::string &address, uint16_t port, int64_t timeout)
{
    mRpcTimeout = timeout;
    // A second Initialize call finds these codes already present, and insert failing ends the call
    // with RYX_FAIL.
    for (uint32_t code = ABORT_CODE_FIRST; code <= ABORT_CODE_LAST; ++code) {
        if (!mAbortCodeSet.insert(code).second) {
            RYX_LOG_ERROR("Failed to put error code into abort set");
            return RYX_FAIL;
        }
    }
    mTuningMetaElectionManager = cluster::ClusterElectionManager::GetInstance();
    if (mTuningMetaElectionManager == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value mTuningMetaElectionManager");
        return RYX_ERR_NULLPTR;
    }
    mHistoryManagerFactory = HistoryManagerFactory::GetInstance();
    if (mHistoryManagerFactory == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value mHistoryManagerFactory");
        return RYX_ERR_NULLPTR;
    }
    // The nothrow new turns an allocation failure into a null check rather than an exception.
    mInferenceServerFactory = Ref<InferenceManagerFactory>(new (std::nothrow) InferenceManagerFactory());
    if (mInferenceServerFactory == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value mInferenceServerFactory");
        return RYX_ERR_NULLPTR;
    }
    mConf = common::Configuration::GetInstance();
    if (mConf == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value mConf");
        return RYX_ERR_NULLPTR;
    }
    // When the configuration lacks these keys, TLS, authentication and authorization all default
    // to on.
    mEnableTLS = mConf->GetBool("ryx.quarn.rpc.enableTLS", true);
    mEnableAuthentication = mConf->GetBool("ryx.quarn.rpc.enableAuthentication", true);
    mEnableAuthorization = mConf->GetBool("ryx.quarn.rpc.enableAuthorization", true);
    mPersistType = mConf->GetString("ryx.tuning.history.persist.type", "");
    std::map<std::string, std::string> options;
    (void)common::BaseApiUtil::GetSecurityConf4Server(options);
    mRpcServer = new (std::nothrow) rpc::SecuredServer(address, port, std::map<std::string, std::string>(), mEnableTLS,
                                                       mEnableAuthentication, mEnableAuthorization);
    if (mRpcServer == nullptr) {
        RYX_LOG_ERROR("Tuning rpc server failed to listen at " << address << ":" << port);
        return ERR_SERVER_ALLOC;
    }
    if (!mRpcServer->Initialize(options)) {
        RYX_LOG_ERROR("Tuning rpc server failed to initialize with error: " << rpc::SecuredServer::mLastErrorMessage);
        return RYX_FAIL;
    }
    (void)RegisterCallbacks();
    RYX_LOG_INFO("Tuning service request handler is initialized at " << address << ":" << port);
    return RYX_OK;
}

RyxResult TuningRequestHandler::RegisterCallbacks()
{
    using Handler = void (TuningRequestHandler::*)(const Context &, const Request &);
    // Binds each opcode to the member that serves it; an opcode missing from this table gets no
    // service.
    const std::pair<uint16_t, Handler> table[] = {
        {TUNING_HEART_BEAT, &TuningRequestHandler::HandleTuningHeartBeat},
        {SQL_HISTORY_REGISTER, &TuningRequestHandler::HandleSqlHistoryRegister},
        {SQL_HISTORY_UNREGISTER, &TuningRequestHandler::HandleSqlHistoryUnregister},
        {REPORT_TUNING_METRICS, &TuningRequestHandler::HandleReportTuningMetrics},
        {INFER_BY_HISTORY, &TuningRequestHandler::HandleInferByHistory},
    };
    for (const auto &[opcode, handler] : table) {
        std::shared_ptr<common::RpcService> service;
        try {
            // The lambda captures this as a raw pointer, so the handler must outlive the server's
            // dispatching; the destructor deletes the server only after the join.
            service = std::make_shared<common::RpcService>(
                opcode, [this, handler = handler](std::shared_ptr<rpc::ServerContext> context,
                                                  std::shared_ptr<rpc::Message> request) {
                    (this->*handler)(context, request);
                });
        } catch (const std::bad_alloc &) {
            return RYX_ERR_NULLPTR;
        }
        (void)mRpcServer->AddService(service);
    }
    return RYX_OK;
}

RyxResult TuningRequestHandler::Start()
{
    (void)StartHeartBeatCheckThread();
    // The heartbeat thread is started first, and its result is ignored, so it keeps running even
    // when the server fails to start.
    if (mRpcServer == nullptr || !mRpcServer->Start()) {
        RYX_LOG_ERROR("Failed to start rpc server of tuning service");
        return RYX_FAIL;
    }
    auto clusterElectionManager = cluster::ClusterElectionManager::GetInstance();
    if (clusterElectionManager == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value clusterElectionManager");
        return RYX_ERR_NULLPTR;
    }
    // The server is handed to the election manager only after it has started.
    clusterElectionManager->AddRpcServer(mRpcServer);
    return RYX_OK;
}

RyxResult TuningRequestHandler::Stop()
{
    // Does nothing; all teardown happens in the destructor.
    return RYX_OK;
}

bool TuningRequestHandler::IsLeader() const
{
    if (mTuningMetaElectionManager == nullptr) {
        return false;
    }
    const auto &info = mTuningMetaElectionManager->GetMetaNodeInfo();
    // Both this check and IsServiceReady return false when there is no election manager or no node
    // info, and read the atomics once.
    return info != nullptr && info->mRole.load() == common::LEADER;
}

bool TuningRequestHandler::IsServiceReady() const
{
    if (mTuningMetaElectionManager == nullptr) {
        return false;
    }
    const auto &info = mTuningMetaElectionManager->GetMetaNodeInfo();
    return info != nullptr && info->mServiceReady.load() == 1;
}

void TuningRequestHandler::PlainReply(uint16_t opcode, const Context &context, RyxResult result)
{
    RyxResult sent = common::RpcEngine::SyncRpcReply(opcode, context, result, nullptr, 0, 0);
    // Throughout this file an odd result counts as a failure; a failed plain reply is only logged.
    if (sent % 2 != 0) {
        RYX_LOG_ERROR("failed to send the reply request opcode: " << opcode << ". error code:" << sent);
    }
}

void TuningRequestHandler::Reply(const Ref<HistoryManager> &manager, RyxResult result, uint16_t opcode,
                                 const Context &context, const Ref<common::BaseMessage> &payload, bool distributed)
{
    // The handler waits for the followers only when the request was actually distributed. The
    // reply still carries the caller's result, because result is passed by value.
    if (distributed && manager != nullptr) {
        (void)manager->WaitDistributeResult(result, mAbortCodeSet);
    }
    if (payload == nullptr) {
        PlainReply(opcode, context, result);
        return;
    }
    // For replies with a payload, any nonzero return is logged as a failure, not just an odd one.
    if (common::RpcEngine::SyncRpcReply(opcode, context, result, payload, 0)) {
        RYX_LOG_ERROR("failed to send the reply request opcode: " << opcode << ". error code:" << RYX_FAIL);
    }
}

template <typename T>
Ref<T> TuningRequestHandler::OpenRequest(uint16_t opcode, const Context &context, const Request &request)
{
    // On allocation failure the client gets RYX_ERR_NULLPTR from here. On a parse failure nothing
    // is sent here, so callers only return when they get null.
    Ref<T> message(new (std::nothrow) T());
    if (message == nullptr) {
        RYX_LOG_ERROR("Reply error as unexpected nullptr value for opcode " << opcode);
        PlainReply(opcode, context, RYX_ERR_NULLPTR);
        return message;
    }
    if (common::RpcEngine::ParseRequest(opcode, context, request, message) != RYX_OK) {
        return Ref<T>();
    }
    return message;
}

bool TuningRequestHandler::DistributeIfLeader(bool leader, const Ref<HistoryManager> &manager, uint16_t opcode,
                                              const Ref<common::BaseMessage> &request)
{
    // Short-circuits, so a non-leader never calls Distribute. A failed distribution reads as
    // false, and Reply then skips the wait.
    return leader && manager->Distribute(opcode, request) == RYX_OK;
}

RyxResult TuningRequestHandler::GetHistoryManager(const std::string &key, Ref<HistoryManager> &manager)
{
    {
        // The lookup holds the factory's mutex, and the Ref copied out keeps the manager usable
        // after unlocking.
        std::lock_guard<std::mutex> guard(mHistoryManagerFactory->mMutex);
        auto found = mHistoryManagerFactory->mHistoryManagers.find(key);
        if (found != mHistoryManagerFactory->mHistoryManagers.end()) {
            manager = found->second;
            return RYX_OK;
        }
    }
    RYX_LOG_WARN("Failed to get history manager of " << key << " application has been unRegistered");
    return ERR_NOT_REGISTERED;
}

RyxResult TuningRequestHandler::GetInferenceManager(const std::string &key, Ref<InferenceManager> &manager)
{
    {
        std::lock_guard<std::mutex> guard(mInferenceServerFactory->mMutex);
        auto found = mInferenceServerFactory->mInferenceManagers.find(key);
        if (found != mInferenceServerFactory->mInferenceManagers.end()) {
            manager = found->second;
            return RYX_OK;
        }
    }
    RYX_LOG_WARN("Failed to get inference manager of " << key << " application has been unRegistered");
    return ERR_NOT_REGISTERED;
}

RyxResult TuningRequestHandler::ClearHistory(const std::string &key)
{
    Ref<HistoryManager> manager;
    {
        std::lock_guard<std::mutex> guard(mHistoryManagerFactory->mMutex);
        auto found = mHistoryManagerFactory->mHistoryManagers.find(key);
        if (found != mHistoryManagerFactory->mHistoryManagers.end()) {
            manager = found->second;
        }
    }
    // An unknown key is not an error: nothing is cleared and RYX_OK is returned. For a known key,
    // heartbeat entries matching the key by prefix are dropped as well.
    if (manager != nullptr) {
        (void)manager->ClearMemoryHistory(key);
        cluster::HeartBeatManager::RemoveManagersByPrefix(key);
    }
    return RYX_OK;
}

void TuningRequestHandler::RemoveRegistration(const std::string &key)
{
    {
        std::lock_guard<std::mutex> guard(mHistoryManagerFactory->mMutex);
        // The two factory locks are taken one after the other, never nested, so no lock order
        // between them can arise.
        mHistoryManagerFactory->mHistoryManagers.erase(key);
    }
    std::lock_guard<std::mutex> guard(mInferenceServerFactory->mMutex);
    mInferenceServerFactory->mInferenceManagers.erase(key);
}

// ---------------------------------------------------------------- requests

void TuningRequestHandler::HandleTuningHeartBeat(const Context &context, const Request &request)
{
    auto message = OpenRequest<common::HeartBeatMessage>(TUNING_HEART_BEAT, context, request);
    if (message == nullptr) {
        RYX_LOG_WARN("Failed to parse request of TUNING_HEART_BEAT");
        return;
    }
    // The namespace is checked before any lookup because it is used directly as the history key.
    if (!Strict(message->mNs) || !Strict(message->mProcessName)) {
        PlainReply(TUNING_HEART_BEAT, context, RYX_FAIL);
        return;
    }
    bool leader = IsLeader();
    Ref<HistoryManager> manager;
    RyxResult ret = GetHistoryManager(message->mNs, manager);
    if (ret != RYX_OK) {
        PlainReply(TUNING_HEART_BEAT, context, ret);
        return;
    }
    // A set flag refreshes this process's heartbeat; a cleared flag drops the process's heartbeat
    // entry instead.
    if (message->mFlag) {
        manager->HeartBeat(message->mProcessType, message->mProcessName);
    } else {
        cluster::HeartBeatManager::RemoveManager(message->mProcessType, manager->mHistoryKey, message->mProcessName);
    }
    bool distributed = DistributeIfLeader(leader, manager, TUNING_HEART_BEAT, message);
    Reply(manager, RYX_OK, TUNING_HEART_BEAT, context, Ref<common::BaseMessage>(), distributed);
}

void TuningRequestHandler::HandleSqlHistoryRegister(const Context &context, const Request &request)
{
    auto message = OpenRequest<TuningSqlMessage>(SQL_HISTORY_REGISTER, context, request);
    if (message == nullptr) {
        return;
    }
    const TuningCommonInfo &info = message->mCommonInfo;
    if (!IdentificationPasses(info.field, info.appId, info.queryIdent)) {
        PlainReply(SQL_HISTORY_REGISTER, context, RYX_FAIL);
        return;
    }
    // Of these handlers, only registration checks readiness before doing any work.
    if (!IsServiceReady()) {
        RYX_LOG_ERROR("Metadata service has not ready, so prevent to provide service");
        PlainReply(SQL_HISTORY_REGISTER, context, ERR_NOT_READY);
        return;
    }
    bool leader = IsLeader();
    std::string key = info.BuildKey();
    Ref<HistoryManager> manager;
    RyxResult ret = mHistoryManagerFactory->GetOrCreateHistoryManager(key, mTuningMetaElectionManager->GetSlaveNodes(),
                                                                      mPersistType, manager);
    if (ret != RYX_OK) {
        PlainReply(SQL_HISTORY_REGISTER, context, ret);
        return;
    }
    // The treatment is stored on the manager before the history loads.
    manager->mHistoryStrategy.store(static_cast<int32_t>(message->mHistoryTreatment));
    Ref<InferenceManager> inferenceManager;
    ret = mInferenceServerFactory->GetOrCreateInferenceManager(key, inferenceManager, manager);
    if (ret != RYX_OK) {
        PlainReply(SQL_HISTORY_REGISTER, context, ret);
        return;
    }
    // The request is distributed before LoadHistory, so followers receive it whatever the load
    // returns.
    bool distributed = DistributeIfLeader(leader, manager, SQL_HISTORY_REGISTER, message);
    Ref<RegisterResult> result(new (std::nothrow) RegisterResult());
    if (result == nullptr) {
        RYX_LOG_ERROR("Reply error as unexpected nullptr value for opcode " << SQL_HISTORY_REGISTER);
        PlainReply(SQL_HISTORY_REGISTER, context, RYX_ERR_NULLPTR);
        return;
    }
    RyxResult hr = manager->LoadHistory(info, result);
    // A failed load is only logged: the treatment is skipped, and the client still gets RYX_OK
    // with the result object.
    if (hr % 2 != 0) {
        RYX_LOG_ERROR("Failed to initialize history Cache. query ident: " << info.queryIdent << " hr: " << hr);
    } else {
        ApplyHistoryTreatment(message, manager, context);
    }
    Reply(manager, RYX_OK, SQL_HISTORY_REGISTER, context, result, distributed);
}

void TuningRequestHandler::ApplyHistoryTreatment(const Ref<TuningSqlMessage> &request,
                                                 const Ref<HistoryManager> &manager, const Context &context)
{
    (void)context;
    const TuningCommonInfo &info = request->mCommonInfo;
    // 1 clears the persisted history, 2 and 3 clear the in-memory history, and any other value
    // changes nothing.
    switch (request->mHistoryTreatment) {
        case 1:
            if (manager->ClearPersistHistory(info) != RYX_OK) {
                RYX_LOG_WARN(
                    "Failed to clear persist history records and summary of identification: " << info.queryIdent);
            }
            break;
        case 2:
        case 3:
            (void)manager->ClearMemoryHistory(info);
            break;
        default:
            break;
    }
}

void TuningRequestHandler::HandleSqlHistoryUnregister(const Context &context, const Request &request)
{
    auto message = OpenRequest<TuningSqlMessage>(SQL_HISTORY_UNREGISTER, context, request);
    if (message == nullptr) {
        return;
    }
    const TuningCommonInfo &info = message->mCommonInfo;
    if (!IdentificationPasses(info.field, info.appId, info.queryIdent)) {
        PlainReply(SQL_HISTORY_UNREGISTER, context, RYX_FAIL);
        return;
    }
    bool leader = IsLeader();
    std::string key = info.BuildKey();
    Ref<HistoryManager> manager;
    RyxResult ret = GetHistoryManager(key, manager);
    if (ret != RYX_OK) {
        RYX_LOG_ERROR("Failed to get HistoryManager. query ident: " << info.queryIdent);
        PlainReply(SQL_HISTORY_UNREGISTER, context, ret);
        return;
    }
    bool distributed = DistributeIfLeader(leader, manager, SQL_HISTORY_UNREGISTER, message);
    RyxResult r = RYX_OK;
    // On success the history is persisted; if persisting fails, the reply goes out early and the
    // registration stays in both maps.
    if (message->mIsSuccess) {
        RYX_LOG_INFO("MetadataManager receive app: " << key
                                                     << " success notification, history is ready to persist to disk");
        r = manager->PersistHistory(info);
        if (r % 2 != 0) {
            RYX_LOG_ERROR("Failed to submit tuning metrics. query ident: " << info.queryIdent << "error code:" << r);
            PlainReply(SQL_HISTORY_UNREGISTER, context, r);
            return;
        }
    } else {
        RYX_LOG_INFO("MetadataManager receive app: "
                     << key << " failure notification, clear all memory history, history will not persist to disk");
        r = ClearHistory(key);
    }
    // The local manager Ref lets Reply wait on the distribution after the manager has left the
    // map.
    RemoveRegistration(key);
    RYX_LOG_INFO("Success to remove resource of: " << key);
    Reply(manager, r, SQL_HISTORY_UNREGISTER, context, Ref<common::BaseMessage>(), distributed);
}

void TuningRequestHandler::HandleReportTuningMetrics(const Context &context, const Request &request)
{
    auto message = OpenRequest<TuningMetrics>(REPORT_TUNING_METRICS, context, request);
    if (message == nullptr) {
        return;
    }
    const auto &metricsInfo = message->mMetricsInfo;
    // The size cap is checked before the per-entry scan. Keys use the strict rule; values use the
    // extended rule and may be empty.
    bool accepted = IdentificationPasses(metricsInfo.field, metricsInfo.appId, metricsInfo.queryIdent) &&
                    static_cast<double>(metricsInfo.metrics.size()) <= MAX_METRICS_ENTRIES;
    for (auto it = metricsInfo.metrics.begin(); accepted && it != metricsInfo.metrics.end(); ++it) {
        accepted = Strict(it->first) && Extended(it->second, true);
    }
    // The CSV history writes these unquoted: a "," or a line break in them
    // would make the query's history unreadable.
    accepted = accepted && Strict(metricsInfo.metricsType) && Extended(metricsInfo.metricsIdent);
    if (!accepted) {
        PlainReply(REPORT_TUNING_METRICS, context, RYX_FAIL);
        return;
    }
    bool leader = IsLeader();
    TuningCommonInfo info{metricsInfo.field, metricsInfo.appId, metricsInfo.queryIdent};
    Ref<HistoryManager> manager;
    RyxResult ret = GetHistoryManager(info.BuildKey(), manager);
    if (ret != RYX_OK) {
        RYX_LOG_ERROR("Failed to get HistoryManager. query ident: " << info.queryIdent);
        PlainReply(REPORT_TUNING_METRICS, context, ret);
        return;
    }
    bool distributed = DistributeIfLeader(leader, manager, REPORT_TUNING_METRICS, message);
    // The metrics are recorded locally only after they have been forwarded, so followers get them
    // even if this recording fails.
    RyxResult r = manager->RecordMetrics(message);
    if (r % 2 != 0) {
        RYX_LOG_ERROR("Failed to update tuning metrics. query ident:" << info.queryIdent << "error code:" << r);
        PlainReply(REPORT_TUNING_METRICS, context, r);
        return;
    }
    Reply(manager, RYX_OK, REPORT_TUNING_METRICS, context, Ref<common::BaseMessage>(), distributed);
}

void TuningRequestHandler::HandleInferByHistory(const Context &context, const Request &request)
{
    auto message = OpenRequest<InferIdentification>(INFER_BY_HISTORY, context, request);
    if (message == nullptr) {
        RYX_LOG_ERROR("Failed to parse request. opcode: " << INFER_BY_HISTORY << ", error code: " << RYX_FAIL);
        return;
    }
    const auto &inferInfo = message->mInferInfo;
    // inferIdent names a metrics series, which may hold ";" and ".".
    if (!IdentificationPasses(inferInfo.field, inferInfo.appId, inferInfo.queryIdent) || !Strict(inferInfo.inferType) ||
        !Extended(inferInfo.inferIdent)) {
        PlainReply(INFER_BY_HISTORY, context, RYX_FAIL);
        return;
    }
    TuningCommonInfo info{inferInfo.field, inferInfo.appId, inferInfo.queryIdent};
    Ref<InferenceManager> manager;
    RyxResult ret = GetInferenceManager(info.BuildKey(), manager);
    if (ret != RYX_OK) {
        PlainReply(INFER_BY_HISTORY, context, ret);
        return;
    }
    Ref<InferResult> result(new (std::nothrow) InferResult());
    if (result == nullptr) {
        RYX_LOG_ERROR("Reply error as unexpected nullptr value for opcode " << INFER_BY_HISTORY);
        PlainReply(INFER_BY_HISTORY, context, RYX_ERR_NULLPTR);
        return;
    }
    RyxResult c = manager->InferByHistory(message, result);
    // On failure the reply still carries RYX_OK with an empty result map, so the client sees no
    // partitionNum rather than an error code.
    if (c % 2 != 0) {
        RYX_LOG_WARN("Failed to handle infer by history. queryIdent:" << info.queryIdent << "error code:" << c);
        result->mResult.clear();
    }
    if (common::RpcEngine::SyncRpcReply(INFER_BY_HISTORY, context, RYX_OK, result, 0)) {
        RYX_LOG_ERROR("failed to send the reply request opcode: " << INFER_BY_HISTORY << ". error code:" << RYX_FAIL);
    }
}

// ------------------------------------------------------- heartbeat monitor

RyxResult TuningRequestHandler::StartHeartBeatCheckThread()
{
    // Once the thread exists, further calls do nothing.
    if (mHeartBeatThread.joinable()) {
        return RYX_OK;
    }
    try {
        mHeartBeatThread = std::thread([this]() { HeartBeatCheckLoop(); });
    } catch (const std::system_error &error) {
        RYX_LOG_ERROR("Failed to start heartBeatThread: " << error.what());
        return RYX_FAIL;
    }
    return RYX_OK;
}

void TuningRequestHandler::HeartBeatCheckLoop()
{
    (void)pthread_setname_np(pthread_self(), "tuningHeartBeat");
    while (mRunning.load()) {
        // The lock is held through each pass and released only while waiting, so the destructor
        // can take mMutex only while the loop waits; mRunning is checked again once the lock is
        // held.
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mRunning.load()) {
            return;
        }
        HeartBeatCheckPass();
        // The pause keeps the pass's turn; destruction cuts it short.
        (void)mStopCv.wait_for(lock, std::chrono::seconds(HEART_BEAT_CHECK_SECONDS),
                               [this]() { return !mRunning.load(); });
    }
}

void TuningRequestHandler::HeartBeatCheckPass()
{
    // For each timed-out process: log its silence in seconds, clear its history and heartbeat
    // entries by prefix, erase both registrations, then drop its own heartbeat entry. All of this
    // runs under mMutex.
    auto timedOut = cluster::HeartBeatManager::GetTimeoutManagers(HEART_BEAT_TYPE_TUNING);
    for (const auto &entry : timedOut) {
        struct timeval now {};
        gettimeofday(&now, nullptr);
        RYX_LOG_WARN("Application name: " << entry->mInstanceName << " with process: " << entry->mProcessName
                                          << " heartBeat timeout " << (now.tv_sec - entry->mLastHeartBeatTime.load())
                                          << "(s) metadata not receive heartBeat message, start to clean up the "
                                             "metadata information");
        (void)ClearHistory(entry->mInstanceName);
        RemoveRegistration(entry->mInstanceName);
        cluster::HeartBeatManager::RemoveManager(entry->mType, entry->mInstanceName, entry->mProcessName);
    }
}

}  // namespace ryx::tuning
