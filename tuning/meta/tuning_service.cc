/*
 * Runs the "tuning" daemon service through its four phases, each wrapped by Guarded so that an
 * escaping exception becomes the phase's result. Initialize reads the configuration and checks the
 * meta node list against this host's addresses to decide whether this is a meta node. Only on a
 * meta node does it build the request handler and then the history and inference services, both
 * given that handler. Start, Shutdown and Uninitialize return 0 at once on other nodes. On a meta
 * node they act on the handler where they touch it, then on the history service, then on the
 * inference service, and stop at the first failure.
 */
#include "tuning/meta/tuning_service.h"

#include <unistd.h>

#include <new>
#include <set>

#include "cluster/cluster_service.h"
#include "common/rpc/rpc_setter.h"
#include "common/util/env_helper.h"
#include "common/util/error_info.h"
#include "common/util/file_util.h"
#include "common/util/functions.h"
#include "common/util/log_line.h"

namespace ryx::tuning {

using common::RYX_ERR_NULLPTR;
using common::RYX_FAIL;
using common::RYX_OK;

namespace {

constexpr RyxResult ERR_META_LIST_MISSING = common::MakeResult(common::RESULT_FAMILY_COMMON, 5);  // 2000011

// Writes an audit record tagged with this process's id, as text.
void Audit(const char *operation, const char *object, const char *outcome)
{
    std::string pid = std::to_string(getpid());
    common::AuditGlog(pid.c_str(), operation, object, outcome);
}

// Message of the last recorded error, or an empty text when none is recorded; used only by the
// exception logs.
std::string LastErrorText()
{
    const common::ErrorInfo *info = common::RetrieveErrorInfo();
    return info != nullptr ? info->mErrorMessage : "";
}

// Runs one phase; an escaping exception becomes its result word.
template <typename Phase, typename OnException>
RyxResult Guarded(Phase phase, OnException onException)
{
    // The result is taken from the current exception before onException runs, so the callback can
    // only log or audit; it never changes what the phase returns.
    try {
        return phase();
    } catch (...) {
        RyxResult result = RYX_RESULT_OF_CURRENT_EXCEPTION();
        onException();
        return result;
    }
}

}  // namespace

// The two services are dropped before the handler they were built with.
TuningService::~TuningService()
{
    historyService = nullptr;
    inferenceService = nullptr;
    mClientRequestHandler = nullptr;
}

RyxResult TuningService::GetConfigAndParse()
{
    mConf = common::Configuration::GetInstance();
    if (mConf == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value mConf");
        return RYX_ERR_NULLPTR;
    }
    // The RPC timeout handed on to the handler; 5000 when the key is unset.
    mRpcTimeout = mConf->GetLong("ryx.tuning.rpc.timeout", 5000);
    auto envHelper = common::EnvHelper::GetInstance();
    if (envHelper == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value envHelper");
        return RYX_ERR_NULLPTR;
    }
    // The workers directory, after ReplaceRyx expansion, must pass IsPathValid, or initialisation
    // fails with RYX_FAIL.
    mWorkerPath = envHelper->ReplaceRyx(mConf->GetString("ryx.workers.dir", ""));
    if (!common::FileUtil::IsPathValid(mWorkerPath)) {
        RYX_LOG_ERROR("Failed to execute FileUtil::IsPathValid(mWorkerPath)");
        return RYX_FAIL;
    }
    return RYX_OK;
}

RyxResult TuningService::CheckMetaNode()
{
    // A missing list fails with ERR_META_LIST_MISSING before any address lookup is made.
    const std::string lists = mConf->GetString("ryx.quarn.meta.node_lists", "");
    if (lists.empty()) {
        RYX_LOG_ERROR(
            "Can't to get info about meta info lists, please set in ryx.conf as format "
            "\"ryx.quarn.meta.node_lists = ip\"");
        return ERR_META_LIST_MISSING;
    }
    // Splitting into a set drops duplicate entries and sorts the rest, so when several listed
    // addresses belong to this host, the lowest in text order wins: with the list "b,a" and both
    // local, mMetaNodeIp becomes "a".
    std::set<std::string> listed;
    common::SplitStr(lists, ",", listed);
    std::set<std::string> nodeIpSet;
    uint32_t result = cluster::ClusterService::ListNodeAddresses(nodeIpSet);
    // A failed address lookup returns the lookup's own code unchanged.
    if (result != 0) {
        RYX_LOG_ERROR("Failed to execute GetNodeIPSet(nodeIpSet)");
        return result;
    }
    for (const auto &address : listed) {
        if (nodeIpSet.count(address) != 0) {
            mIsMetaNode = true;
            mMetaNodeIp = address;
            // The port is read only on a match; it is 3893 when unset, the same key and default
            // the client engine reads.
            mRpcPort = static_cast<uint16_t>(mConf->GetInt("ryx.tuning.rpc.server.port", 3893));
            break;
        }
    }
    // No match is not an error: mIsMetaNode stays false, and every later phase returns at once.
    return RYX_OK;
}

RyxResult TuningService::InitRequestHandler()
{
    // nothrow new yields null on allocation failure, which is checked next.
    mClientRequestHandler = Ref<TuningRequestHandler>(new (std::nothrow) TuningRequestHandler());
    if (mClientRequestHandler == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value mClientRequestHandler");
        return RYX_ERR_NULLPTR;
    }
    // The handler serves on the matched address and the configured port.
    RyxResult result = mClientRequestHandler->Initialize(mMetaNodeIp, mRpcPort, mRpcTimeout);
    if (result != RYX_OK) {
        RYX_LOG_ERROR("Failed to Init ShuffleMetaService. Rpc(" << mMetaNodeIp << ":" << mRpcPort << ").");
        return result;
    }
    return RYX_OK;
}

RyxResult TuningService::Initialize()
{
    return Guarded([this]() { return DoInitialize(); },
                   []() { RYX_LOG_ERROR("Get exception when initialize tuning service as " << LastErrorText()); });
}

RyxResult TuningService::DoInitialize()
{
    RyxResult result = GetConfigAndParse();
    if (result != RYX_OK) {
        RYX_LOG_ERROR("Failed to execute GetConfigAndParse()");
        return result;
    }
    // RPC defaults are applied on every node, before the meta node check.
    common::RpcSetter::DefaultSetting(mConf);
    result = CheckMetaNode();
    if (result != RYX_OK) {
        RYX_LOG_ERROR("Failed to execute CheckMetaNode()");
        return result;
    }
    if (!mIsMetaNode) {
        return RYX_OK;
    }
    result = InitRequestHandler();
    if (result != RYX_OK) {
        RYX_LOG_ERROR("Failed to init TuningRequestHandler, hr is " << result);
        // The handler's own result is only logged; the caller gets RYX_FAIL.
        return RYX_FAIL;
    }
    // The history service is built and initialised before the inference service is created; both
    // hold the same handler.
    historyService = Ref<HistoryService>(new (std::nothrow) HistoryService(mClientRequestHandler));
    if (historyService == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value historyService");
        return RYX_ERR_NULLPTR;
    }
    result = historyService->ServiceInitialize();
    if (result != RYX_OK) {
        RYX_LOG_ERROR("Failed to execute historyService->ServiceInitialize()");
        return result;
    }
    inferenceService = Ref<InferenceService>(new (std::nothrow) InferenceService(mClientRequestHandler));
    if (inferenceService == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value inferenceService");
        return RYX_ERR_NULLPTR;
    }
    result = inferenceService->ServiceInitialize();
    if (result != RYX_OK) {
        RYX_LOG_ERROR("Failed to execute inferenceService->ServiceInitialize()");
        return result;
    }
    return RYX_OK;
}

RyxResult TuningService::Start()
{
    return Guarded([this]() { return DoStart(); },
                   []() {
                       Audit("start", "TuningService", "FAILED");
                       RYX_LOG_ERROR("Get exception when start tuning service as " << LastErrorText());
                   });
}

RyxResult TuningService::DoStart()
{
    // Nothing was built on other nodes, so there is nothing to start.
    if (!mIsMetaNode) {
        return RYX_OK;
    }
    // The handler starts first. The success audits are written as soon as it is up, before either
    // service starts.
    RyxResult result = mClientRequestHandler->Start();
    if (result != RYX_OK) {
        Audit("start", "TuningRequestHandler", "FAILED");
        RYX_LOG_ERROR("Failed to Start TuningService");
        return result;
    }
    Audit("start", "TuningRequestHandler", "SUCCESS");
    Audit("start", "TuningService", "SUCCESS");
    RYX_LOG_INFO("Tuning service start successfully");
    result = historyService->ServiceStart();
    if (result != RYX_OK) {
        RYX_LOG_ERROR("Failed to execute historyService->ServiceStart()");
        return result;
    }
    result = inferenceService->ServiceStart();
    if (result != RYX_OK) {
        RYX_LOG_ERROR("Failed to execute inferenceService->ServiceStart()");
        return result;
    }
    return RYX_OK;
}

RyxResult TuningService::Shutdown()
{
    // Exceptions here become the result with no log and no audit.
    return Guarded([this]() { return DoShutdown(); }, []() {});
}

RyxResult TuningService::DoShutdown()
{
    if (!mIsMetaNode) {
        return RYX_OK;
    }
    (void)mClientRequestHandler->Stop();
    // The handler's Stop result is discarded. History shuts down before inference, and a history
    // failure returns without shutting inference down.
    RyxResult result = historyService->ServiceShutdown();
    if (result != RYX_OK) {
        RYX_LOG_ERROR("Failed to execute historyService->ServiceShutdown()");
        return result;
    }
    result = inferenceService->ServiceShutdown();
    if (result != RYX_OK) {
        RYX_LOG_ERROR("Failed to execute inferenceService->ServiceShutdown()");
        return result;
    }
    RYX_LOG_INFO("Success to stop tuning service");
    Audit("stop", "TuningService", "SUCCESS");
    return RYX_OK;
}

RyxResult TuningService::Uninitialize()
{
    return Guarded([this]() { return DoUninitialize(); },
                   []() { RYX_LOG_ERROR("Get exception when uninitialize tuning service as " << LastErrorText()); });
}

RyxResult TuningService::DoUninitialize()
{
    if (!mIsMetaNode) {
        return RYX_OK;
    }
    // Same order as shutdown: history, then inference. The handler itself is released only by the
    // destructor.
    RyxResult result = historyService->ServiceUninitialize();
    if (result != RYX_OK) {
        RYX_LOG_ERROR("Failed to execute historyService->ServiceUninitialize()");
        return result;
    }
    result = inferenceService->ServiceUninitialize();
    if (result != RYX_OK) {
        RYX_LOG_ERROR("Failed to execute inferenceService->ServiceUninitialize()");
        return result;
    }
    return RYX_OK;
}

}  // namespace ryx::tuning
