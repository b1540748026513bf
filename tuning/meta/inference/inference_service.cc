/*
 * Life-cycle hooks of the inference service: Initialize, Start and Shutdown each log one line and
 * return RYX_OK, and no state is kept beyond the handler from construction.
 */
#include "tuning/meta/inference/inference_service.h"

#include "common/util/log_line.h"
#include "tuning/meta/tuning_request_handler.h"

namespace ryx::tuning {

// No method here calls the handler.
InferenceService::InferenceService(Ref<TuningRequestHandler> handler) : mClientRequestHandler(std::move(handler)) {}

InferenceService::~InferenceService() = default;

RyxResult InferenceService::Initialize()
{
    RYX_LOG_INFO("Inference service is initialized.");
    return common::RYX_OK;
}

RyxResult InferenceService::Start()
{
    RYX_LOG_INFO("Inference service start successfully.");
    return common::RYX_OK;
}

RyxResult InferenceService::Shutdown()
{
    RYX_LOG_INFO("Inference service stop successfully");
    return common::RYX_OK;
}

}  // namespace ryx::tuning
