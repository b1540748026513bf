// The inference side of the tuning service on a meta node: reports its
// life cycle only; inferences run in the inference managers.
#pragma once

#include <string>

#include "common/util/service.h"

namespace ryx::tuning {

using common::Ref;
using common::RyxResult;

class TuningRequestHandler;

class InferenceService : public common::Service {
public:
    // Keeps the handler alive as long as the service lives.
    explicit InferenceService(Ref<TuningRequestHandler> handler);
    ~InferenceService() override;

    std::string Name() override { return "inference"; }
    RyxResult ProcessArgs(int argc, char **argv) override { return 0; }
    RyxResult Initialize() override;
    RyxResult Start() override;
    RyxResult Shutdown() override;
    RyxResult Uninitialize() override { return 0; }
    void Notify(uint64_t value) override {}

private:
    Ref<TuningRequestHandler> mClientRequestHandler;
};

}  // namespace ryx::tuning
