// The history side of the tuning service on a meta node: checks at
// initialisation that the history directory exists (also for "kv") and
// reports its start and stop. The histories live in the history managers.
#pragma once

#include <string>

#include "common/util/service.h"

namespace ryx::tuning {

using common::Ref;
using common::RyxResult;

class TuningRequestHandler;

class HistoryService : public common::Service {
public:
    // Keeps the handler alive as long as the service lives.
    explicit HistoryService(Ref<TuningRequestHandler> handler);
    ~HistoryService() override;

    std::string Name() override { return "history"; }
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
