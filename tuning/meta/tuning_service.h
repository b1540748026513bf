// The daemon service "tuning": on a meta node (one of whose addresses is in
// "ryx.quarn.meta.node_lists") it runs the tuning request handler on that
// address and "ryx.tuning.rpc.server.port", with the history and inference
// services beside it. On any other node it checks its configuration and
// then does nothing. Driven by the daemon thread, one operation at a time.
#pragma once

#include <cstdint>
#include <string>

#include "common/util/service.h"
#include "tuning/meta/history/history_service.h"
#include "tuning/meta/inference/inference_service.h"
#include "tuning/meta/tuning_request_handler.h"

namespace ryx::tuning {

class TuningService : public common::Service {
public:
    TuningService() = default;
    ~TuningService() override;

    std::string Name() override { return "tuning"; }
    RyxResult ProcessArgs(int argc, char **argv) override { return 0; }
    RyxResult Initialize() override;
    RyxResult Start() override;
    RyxResult Shutdown() override;
    RyxResult Uninitialize() override;
    void Notify(uint64_t value) override {}

    RyxResult GetConfigAndParse();
    RyxResult CheckMetaNode();
    RyxResult InitRequestHandler();

    Ref<TuningRequestHandler> mClientRequestHandler;
    Ref<HistoryService> historyService;
    Ref<InferenceService> inferenceService;
    std::string mWorkerPath;
    int64_t mRpcTimeout = 0;
    bool mIsMetaNode = false;
    std::string mMetaNodeIp;
    uint16_t mRpcPort = 0;

private:
    RyxResult DoInitialize();
    RyxResult DoStart();
    RyxResult DoShutdown();
    RyxResult DoUninitialize();
};

}  // namespace ryx::tuning
