/*
 * Checks at initialisation that the configured history path, once ReplaceRyx has expanded it,
 * resolves through RealPath to a location that exists. Start and Shutdown only log.
 */
#include "tuning/meta/history/history_service.h"

#include "common/util/env_helper.h"
#include "common/util/file_util.h"
#include "common/util/log_line.h"
#include "tuning/meta/tuning_request_handler.h"

namespace ryx::tuning {

HistoryService::HistoryService(Ref<TuningRequestHandler> handler) : mClientRequestHandler(std::move(handler)) {}

HistoryService::~HistoryService() = default;

RyxResult HistoryService::Initialize()
{
    auto conf = common::Configuration::GetInstance();
    if (conf == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value conf");
        return common::RYX_ERR_NULLPTR;
    }
    auto envHelper = common::EnvHelper::GetInstance();
    if (envHelper == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value envHelper");
        return common::RYX_ERR_NULLPTR;
    }
    // An unset key yields the empty default and fails here, before any resolution is attempted.
    std::string inputPath = envHelper->ReplaceRyx(conf->GetString("ryx.tuning.history.persist.path", ""));
    if (inputPath.empty()) {
        RYX_LOG_ERROR("Failed to initialize CsvPersistHandler, csv path is empty");
        return common::RYX_FAIL;
    }
    std::string realPath;
    // When resolution fails, RealPath's own error code becomes the result.
    int ret = common::FileUtil::RealPath(inputPath, realPath);
    if (ret != 0) {
        RYX_LOG_ERROR("Failed to execute FileUtil::RealPath(inputPath, realPath)");
        return static_cast<RyxResult>(ret);
    }
    // Existence is checked on the resolved path. Nothing is created here, whereas the kv handler's
    // Initialize creates a missing directory.
    if (!common::FileUtil::IsPathExist(realPath)) {
        RYX_LOG_ERROR("Path of ryx.tuning.history.persist.path is not exist");
        return common::RYX_FAIL;
    }
    RYX_LOG_INFO("History service is initialized.");
    return common::RYX_OK;
}

RyxResult HistoryService::Start()
{
    RYX_LOG_INFO("History service start successfully.");
    return common::RYX_OK;
}

RyxResult HistoryService::Shutdown()
{
    RYX_LOG_INFO("History service stop successfully.");
    return common::RYX_OK;
}

}  // namespace ryx::tuning
