// Engine pool of the tuning client engine, towards the tuning service on the
// metadata leader; its target moves with the leader.
#pragma once

#include <map>
#include <string>

#include "common/rpc/rpc_engine_pool.h"

namespace ryx::tuning {

class TuningRPCEnginePool : public common::RPCEnginePool {
public:
    TuningRPCEnginePool(const common::RPCEngineParam &param, uint16_t poolSize, uint16_t workerGroupIndex,
                        const std::map<std::string, std::string> &securityOptions,
                        const std::map<std::string, std::string> &clientOptions)
        : RPCEnginePool(param, poolSize, workerGroupIndex, true, securityOptions), mClientOptions(clientOptions)
    {}
    ~TuningRPCEnginePool() override { mClientOptions.clear(); }

    common::RyxResult NewRPCEngine(common::Ref<common::RpcEngine> &engine) override;
    common::RyxResult Initialize() override { return WarmUp(); }
    common::RyxResult SetTimeout() override { return common::RYX_OK; }

    std::map<std::string, std::string> mClientOptions;
};

}  // namespace ryx::tuning
