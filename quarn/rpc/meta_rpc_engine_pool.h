// Engine pools of the shuffle client engines: towards the metadata leader
// (its target moves with the leader) and towards the own node's shuffle
// server (fixed target, engines opened with a 5000 ms time-out).
#pragma once

#include <map>
#include <string>

#include "common/rpc/meta_leader_target.h"
#include "common/rpc/rpc_engine_pool.h"

namespace ryx::quarn {

class MetaRPCEnginePool : public common::LeaderRPCEnginePool {
public:
    using LeaderRPCEnginePool::LeaderRPCEnginePool;
};

class ServerRPCEnginePool : public common::RPCEnginePool {
public:
    ServerRPCEnginePool(const common::RPCEngineParam &param, uint16_t poolSize, bool isSdk,
                        const std::map<std::string, std::string> &securityOptions, int64_t engineTimeout = 5000)
        : RPCEnginePool(param, poolSize, 0, isSdk, securityOptions), mEngineTimeout(engineTimeout)
    {}
    ~ServerRPCEnginePool() override = default;

    common::RyxResult NewRPCEngine(common::Ref<common::RpcEngine> &engine) override;
    common::RyxResult Initialize() override;
    common::RyxResult SetTimeout() override { return common::RYX_OK; }

    int64_t mEngineTimeout;
};

}  // namespace ryx::quarn
