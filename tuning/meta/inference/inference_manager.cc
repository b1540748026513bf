/*
 * Runs one inference request against a registration key's history. InferByHistory fetches the
 * metrics history that the key's history manager holds for the request's field, appId and
 * queryIdent. It then builds a fresh algorithm for the inferType and calls InitRuntimeParams,
 * CollectHistory and Infer in that order, stopping at the first nonzero result.
 * InferenceManagerFactory keeps one manager per key in a map guarded by its mutex.
 */
#include "tuning/meta/inference/inference_manager.h"

#include <new>

#include "common/util/log_line.h"
#include "tuning/meta/inference/model/inference_algorithm_factory.h"

namespace ryx::tuning {

using common::RYX_ERR_NULLPTR;
using common::RYX_FAIL;
using common::RYX_OK;

InferenceManager::InferenceManager(Ref<HistoryManager> historyManager) : mHistoryManager(std::move(historyManager))
{
    // A missing configuration only logs; the port is then not assigned here.
    mConf = common::Configuration::GetInstance();
    if (mConf == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value for mConf");
        return;
    }
    // The configured value is cast to 16 bits; 3893 is the default handed to GetInt.
    mPort = static_cast<uint16_t>(mConf->GetInt("ryx.tuning.rpc.server.port", 3893));
}

RyxResult InferenceManager::InferByHistory(const Ref<InferIdentification> &request, const Ref<InferResult> &result)
{
    const auto &info = request->mInferInfo;
    if (info.inferParams.empty()) {
        RYX_LOG_ERROR("Infer type in request not found");
        return RYX_FAIL;
    }
    // Stays empty when there is no history manager or it holds no cache for this field, appId and
    // queryIdent; both cases return RYX_ERR_NULLPTR.
    Ref<MetricsHistoryCache> metricsHistory;
    if (mHistoryManager != nullptr) {
        metricsHistory =
            mHistoryManager->GetMetricsHistoryCache(TuningCommonInfo{info.field, info.appId, info.queryIdent});
    }
    if (metricsHistory == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value metricsHistory");
        return RYX_ERR_NULLPTR;
    }
    Ref<InferenceAlgorithm> algorithm = InferenceAlgorithmFactory::Create(info.inferType, request);
    if (algorithm == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value algorithm");
        return RYX_ERR_NULLPTR;
    }
    // The parameters are read back through the algorithm's own identification, which the factory
    // built from this same request.
    RyxResult ret = algorithm->InitRuntimeParams(algorithm->mIdentification->mInferInfo.inferParams);
    if (ret != 0) {
        return ret;
    }
    ret = algorithm->CollectHistory(metricsHistory);
    if (ret != 0) {
        return ret;
    }
    StringMap inferred;
    ret = algorithm->Infer(inferred);
    if (ret != 0) {
        return ret;
    }
    // The result map is replaced as a whole, and only here, so any failure above leaves it as it
    // was.
    result->mResult = inferred;
    return RYX_OK;
}

RyxResult InferenceManagerFactory::GetOrCreateInferenceManager(const std::string &key, Ref<InferenceManager> &manager,
                                                               const Ref<HistoryManager> &historyManager)
{
    std::lock_guard<std::mutex> guard(mMutex);
    // An existing manager is returned as is; historyManager is used only when a new one is made.
    auto found = mInferenceManagers.find(key);
    if (found != mInferenceManagers.end()) {
        manager = found->second;
        return RYX_OK;
    }
    manager = Ref<InferenceManager>(new (std::nothrow) InferenceManager(historyManager));
    if (manager == nullptr) {
        RYX_LOG_ERROR("Failed to new inference manager for query " << key << ", probably out of memory.");
        return RYX_FAIL;
    }
    if (!mInferenceManagers.emplace(key, manager).second) {
        RYX_LOG_ERROR("Failed to record the new inference manager for query " << key << ", probably out of memory.");
        return RYX_FAIL;
    }
    RYX_LOG_INFO("Success to create inference manager of queryIdent: " << key);
    return RYX_OK;
}

}  // namespace ryx::tuning
