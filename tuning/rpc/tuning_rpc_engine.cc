/*
 * Implements the client side of the tuning protocol towards the metadata leader. CreateInstance
 * swaps a new engine into the process-wide slot. Initialize takes the configuration and the leader
 * record, then has InitializeEnginePool build the connection pool towards the leader. Each public
 * call first validates its identification texts, then goes through SendAndWaitReply, which hands
 * RefreshMasterNodeInfo to the shared retry loop so that the pool follows the leader record.
 * Failed decides success for every result word.
 */
#include "tuning/rpc/tuning_rpc_engine.h"

#include <chrono>
#include <new>

#include "common/api/base_api_util.h"
#include "common/message/heart_beat_message.h"
#include "common/rpc/meta_leader_target.h"
#include "common/rpc/rpc_result.h"
#include "common/util/alloc_fault.h"
#include "tuning/rpc/tuning_opcodes.h"
#include "tuning/rpc/tuning_rpc_engine_pool.h"

namespace ryx::tuning {

using common::Ref;
using common::RyxResult;

namespace {

// Only bit 0 marks failure: a result of 5 fails and 4 does not.
bool Failed(RyxResult result)
{
    return (result & 1u) != 0;
}

}  // namespace

// Clears the leader address and drops the shared references, the pool last.
TuningRpcEngine::~TuningRpcEngine()
{
    mLeaderIp.clear();
    mMetaNodeInfo = nullptr;
    mConf = nullptr;
    mParam = nullptr;
    mEnginePool = nullptr;
}

Ref<TuningRpcEngine> TuningRpcEngine::CreateInstance(long timeout, bool isSdk)
{
    Ref<TuningRpcEngine> engine;
    // TakeAllocFault can force the allocation-failure path without allocating anything.
    if (!common::TakeAllocFault()) {
        engine = new (std::nothrow) TuningRpcEngine(static_cast<int64_t>(timeout), isSdk);
    }
    // Even an empty engine replaces the stored one, so after a failed allocation Instance() also
    // yields an empty reference.
    if (!engine) {
        RYX_LOG_ERROR("Failed to new instance for \"TuningRpcEngine\"");
    }
    Ref<TuningRpcEngine> previous;
    {
        std::lock_guard<std::mutex> lock(mInstanceMutex);
        previous = mTuningRpcEngine;
        mTuningRpcEngine = engine;
    }
    // The old engine goes outside the lock: its teardown may take a while.
    previous = nullptr;
    return engine;
}

RyxResult TuningRpcEngine::Initialize()
{
    // Both singletons are required: a missing configuration gives RYX_ERR_NULLPTR, a missing
    // leader record RYX_FAIL.
    mConf = common::Configuration::GetInstance();
    if (!mConf) {
        RYX_LOG_ERROR(
            "Unexpected nullptr value "
            "mConf");
        return common::RYX_ERR_NULLPTR;
    }
    mMetaNodeInfo = common::MetaNodeInfo::GetInstance();
    if (!mMetaNodeInfo) {
        RYX_LOG_ERROR("Unexpected error for get nullptr meta node information");
        return common::RYX_FAIL;
    }
    // The address is taken under mRefreshMutex into mLeaderIp, the same mutex and field
    // RefreshMasterNodeInfo passes to FollowLeader, and the pool is built towards it.
    std::string address = common::AdoptLeaderAddress(mRefreshMutex, *mMetaNodeInfo, mLeaderIp);
    RyxResult result = InitializeEnginePool(address);
    if (Failed(result)) {
        RYX_LOG_ERROR("Failed to reconnect to <" << address << ">.");
        return result;
    }
    return common::RYX_OK;
}

RyxResult TuningRpcEngine::InitializeEnginePool(const std::string &address)
{
    // Fetches the configuration itself when Initialize has not, so the pool can also be built
    // without Initialize.
    if (!mConf) {
        mConf = common::Configuration::GetInstance();
        if (!mConf) {
            RYX_LOG_ERROR(
                "Unexpected nullptr value "
                "mConf");
            return common::RYX_ERR_NULLPTR;
        }
    }
    // Both security flags default to on; the port uses the key and default the server side reads.
    mEnableTLS = mConf->GetBool("ryx.quarn.rpc.enableTLS", true);
    mEnableAuth = mConf->GetBool("ryx.quarn.rpc.enableAuthentication", true);
    mPort = static_cast<uint16_t>(mConf->GetInt("ryx.tuning.rpc.server.port", 3893));
    std::string serverHost;
    // serverHost only feeds the client security options; a failure here returns before any pool is
    // made.
    RyxResult hostResult = common::MetaServerHost(*mConf, mEnableAuth, address, serverHost);
    if (Failed(hostResult)) {
        return hostResult;
    }
    std::map<std::string, std::string> securityOptions;
    common::BaseApiUtil::GetSecurityConf4Client(securityOptions, serverHost, mIsSdk);
    // The timing spans pool creation and its initialisation and is logged in nanoseconds.
    auto start = std::chrono::steady_clock::now();
    RYX_LOG_INFO("Try to initialize rpc client to server: " << address << ":" << mPort);
    RyxResult result = common::MakeLeaderPool<TuningRPCEnginePool>(
        *this, common::RPCEngineParam(mTimeout, address, mPort, mEnableTLS, mEnableAuth), mPoolSize, mWorkerGroupIndex,
        securityOptions);
    if (Failed(result)) {
        return result;
    }
    result = mEnginePool->Initialize();
    if (Failed(result)) {
        // The log shows the code without its failure bit, for example 5 as 2.
        RYX_LOG_ERROR("Failed to initialize rpc client with error code " << (result >> 1));
        return result;
    }
    auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    RYX_LOG_INFO("Connected to meta service at <" << address << "> successfully with in " << elapsed << "ns.");
    return common::RYX_OK;
}

RyxResult TuningRpcEngine::RefreshMasterNodeInfo(bool)
{
    // An engine whose Initialize failed before the pool existed is still
    // called: it keeps the address and its calls fail on the missing pool.
    if (mMetaNodeInfo) {
        (void)common::FollowLeader(mRefreshMutex, *mMetaNodeInfo, mLeaderIp, *this, mPort);
    }
    // FollowLeader's outcome is never reported, and with no leader record the call does nothing.
    return common::RYX_OK;
}

// The signed opcode is widened to the unsigned wire value. The timeout, the sleep hook and
// RefreshMasterNodeInfo as the refresh step are handed to the shared retry loop.
RyxResult TuningRpcEngine::SendAndWaitReply(int16_t opcode, const Ref<common::BaseMessage> &request,
                                            const Ref<common::BaseMessage> &reply)
{
    // No leader query between tries: the leader record alone is followed.
    return common::SendWithLeaderRetry(
        *this, static_cast<uint16_t>(opcode), request, reply, mTimeout, mRetrySleep,
        [this] { return RefreshMasterNodeInfo(false); }, nullptr);
}

RyxResult TuningRpcEngine::HeartBeat(const std::string &instanceName, uint8_t processType,
                                     const std::string &processName, const std::string &content, bool flag)
{
    // Only the instance and process names are checked; content goes out unchecked.
    if (!IsTuningIdentifier(instanceName) || !IsTuningIdentifier(processName)) {
        RYX_LOG_ERROR("App identification appId does not compliance with specifications");
        return common::RYX_ERR_INVALID_ARGUMENT;
    }
    Ref<common::HeartBeatMessage> request(
        new (std::nothrow) common::HeartBeatMessage(instanceName, processType, processName, content, flag));
    if (!request) {
        RYX_LOG_ERROR(
            "Unexpected nullptr value "
            "request");
        return common::RYX_ERR_NULLPTR;
    }
    // No reply body is expected. A failure maps to RYX_ERR_META_CALL, unlike the other calls,
    // which give RYX_ERR_TUNING_CALL.
    RyxResult result = SendAndWaitReply(TUNING_HEART_BEAT, request, Ref<common::BaseMessage>());
    if (Failed(result)) {
        RYX_LOG_ERROR("Rpc failed to send heart beat message as instanceName: "
                      << instanceName << " processType: " << static_cast<uint32_t>(processType)
                      << ", process name: " << processName << " flag is: " << (flag ? 1 : 0));
        return common::RYX_ERR_META_CALL;
    }
    return common::RYX_OK;
}

RyxResult TuningRpcEngine::RegisterSqlHistory(const Ref<TuningSqlMessage> &message, const Ref<RegisterResult> &result)
{
    // A null message is refused like a bad identifier, before anything is sent.
    if (!message || InputRegularMatchingForCommonInfo(message->mCommonInfo) != common::RYX_OK) {
        RYX_LOG_ERROR("App identification appId does not compliance with specifications");
        return common::RYX_ERR_INVALID_ARGUMENT;
    }
    RyxResult ret = SendAndWaitReply(SQL_HISTORY_REGISTER, message, result);
    if (Failed(ret)) {
        RYX_LOG_ERROR("Rpc failed to send app identification message as " << ret);
        // The transport's result is only logged; the caller sees RYX_ERR_TUNING_CALL.
        return RYX_ERR_TUNING_CALL;
    }
    return common::RYX_OK;
}

RyxResult TuningRpcEngine::UnRegisterSqlHistory(const Ref<TuningSqlMessage> &message)
{
    if (!message || InputRegularMatchingForCommonInfo(message->mCommonInfo) != common::RYX_OK) {
        RYX_LOG_ERROR("Unregister query identification does not compliance with specifications");
        return common::RYX_ERR_INVALID_ARGUMENT;
    }
    // Unregistering expects no reply body.
    RyxResult ret = SendAndWaitReply(SQL_HISTORY_UNREGISTER, message, Ref<common::BaseMessage>());
    if (Failed(ret)) {
        RYX_LOG_ERROR("Rpc failed to send unregister message as " << ret);
        return RYX_ERR_TUNING_CALL;
    }
    return common::RYX_OK;
}

RyxResult TuningRpcEngine::ReportTuningMetrics(const Ref<TuningMetrics> &metrics)
{
    // valid stays false for a null report. The triple is checked as common info and then
    // metricsType is checked; metricsIdent and the metric names and values are not checked.
    bool valid = false;
    if (metrics) {
        const TuningMetricsInfo &info = metrics->mMetricsInfo;
        TuningCommonInfo common{info.field, info.appId, info.queryIdent};
        valid = InputRegularMatchingForCommonInfo(common) == common::RYX_OK;
        if (valid && !IsTuningIdentifier(info.metricsType)) {
            RYX_LOG_ERROR("Metrics info of " << common.BuildKey() << " with metricsType: " << info.metricsType
                                             << " metricsIdent: " << info.metricsIdent << " is not correct");
            valid = false;
        }
    }
    if (!valid) {
        RYX_LOG_ERROR("Orvalis metrics query identification does not compliance with specifications");
        return common::RYX_ERR_INVALID_ARGUMENT;
    }
    RyxResult ret = SendAndWaitReply(REPORT_TUNING_METRICS, metrics, Ref<common::BaseMessage>());
    if (Failed(ret)) {
        RYX_LOG_ERROR("Rpc failed to send app tuning message as " << ret);
        return RYX_ERR_TUNING_CALL;
    }
    return common::RYX_OK;
}

RyxResult TuningRpcEngine::InferByHistory(const Ref<InferIdentification> &identification,
                                          const Ref<InferResult> &result)
{
    // inferType and every parameter name are checked; inferIdent and the parameter values are not.
    if (!identification || InputRegularMatchingForInferInfo(identification->mInferInfo) != common::RYX_OK) {
        RYX_LOG_ERROR("App identification does not compliance with specifications");
        return common::RYX_ERR_INVALID_ARGUMENT;
    }
    RyxResult ret = SendAndWaitReply(INFER_BY_HISTORY, identification, result);
    // A failure is returned without a log.
    return Failed(ret) ? RYX_ERR_TUNING_CALL : common::RYX_OK;
}

}  // namespace ryx::tuning
