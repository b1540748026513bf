// What the engines that follow the metadata leader share: taking the
// leader's address from the leader record, naming the server's host for
// Kerberos from the meta principal mapping, making their parameters and
// pool, pointing the pool at a moved leader, and the retry rule of a call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "cluster/meta_node_info.h"
#include "common/rpc/rpc_engine.h"
#include "common/rpc/rpc_engine_pool.h"
#include "common/util/configuration.h"
#include "common/util/log_line.h"

namespace ryx::common {

// Copies the record's leader address into leaderIp, under refreshMutex and
// then the record's write lock (taken even to compare), and returns it.
std::string AdoptLeaderAddress(std::mutex &refreshMutex, MetaNodeInfo &record, std::string &leaderIp);

// With authentication on, serverHost comes from
// "ryx.quarn.rpc.auth.meta.principle.mapping"; an address it does not hold
// fails with RYX_FAIL. With authentication off serverHost stays empty.
RyxResult MetaServerHost(Configuration &conf, bool enableAuth, const std::string &address, std::string &serverHost);

// The pool of an engine that follows the leader: its engines are opened with
// the pool's time-out and the client options given; its Initialize is the
// warm-up alone, as the engine that builds it supplies the security options.
class LeaderRPCEnginePool : public RPCEnginePool {
public:
    LeaderRPCEnginePool(const RPCEngineParam &param, uint16_t poolSize, uint16_t workerGroupIndex,
                        const std::map<std::string, std::string> &securityOptions,
                        const std::map<std::string, std::string> &clientOptions)
        : RPCEnginePool(param, poolSize, workerGroupIndex, true, securityOptions), mClientOptions(clientOptions)
    {}
    ~LeaderRPCEnginePool() override { mClientOptions.clear(); }

    RyxResult NewRPCEngine(Ref<RpcEngine> &engine) override;
    RyxResult Initialize() override { return WarmUp(); }
    RyxResult SetTimeout() override { return RYX_OK; }

    std::map<std::string, std::string> mClientOptions;
};

// Makes the engine's parameters (mParam, a copy of settings) and its pool
// (mEnginePool, a Pool whose client option is the peer worker group); each is
// held by the engine as soon as it is made. 2000057 when one cannot be
// allocated. The pool is not opened.
template <typename Pool>
RyxResult MakeLeaderPool(RPCEngineBase &engine, const RPCEngineParam &settings, uint16_t poolSize,
                         uint16_t workerGroupIndex, const std::map<std::string, std::string> &securityOptions)
{
    Ref<RPCEngineParam> param(new (std::nothrow) RPCEngineParam(settings.mTimeout, settings.mIp, settings.mPort,
                                                                settings.mEnableTLS, settings.mEnableAuth));
    if (!param) {
        RYX_LOG_ERROR(
            "Unexpected nullptr value "
            "mParam");
        return RYX_ERR_NULLPTR;
    }
    engine.mParam = param;
    std::map<std::string, std::string> clientOptions{{"peer.worker.group.index", std::to_string(workerGroupIndex)}};
    Ref<RPCEnginePool> pool(new (std::nothrow)
                                Pool(*param, poolSize, workerGroupIndex, securityOptions, clientOptions));
    if (!pool) {
        RYX_LOG_ERROR(
            "Unexpected nullptr value "
            "mEnginePool");
        return RYX_ERR_NULLPTR;
    }
    engine.mEnginePool = pool;
    return RYX_OK;
}

// Under refreshMutex, compares the record's leader address with leaderIp
// (the record's write lock taken even to compare). When it moved: copies it
// into leaderIp, releases the record, points the engine's pool at it and
// port and logs the move. False when it moved and the engine has no pool.
bool FollowLeader(std::mutex &refreshMutex, MetaNodeInfo &record, std::string &leaderIp, RPCEngineBase &engine,
                  uint16_t port);

// The retry rule of a call towards the leader. Before each try refresh
// re-points the pool; an odd result there ends the call unsent. A try that
// timed out or lost its connection is repeated, four tries at most. After
// every failed try, the last included, the thread sleeps 5 s times the tries
// failed before it (through sleep when set), then afterSleep runs when set.
RyxResult SendWithLeaderRetry(RPCEngineBase &engine, uint16_t opcode, const Ref<BaseMessage> &request,
                              const Ref<BaseMessage> &reply, int64_t timeout, void (*sleep)(uint32_t seconds),
                              const std::function<RyxResult()> &refresh, const std::function<void()> &afterSleep);

}  // namespace ryx::common
