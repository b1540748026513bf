// Client engines own no connection: they own a pool of RpcEngines to one
// target address and send every call through RPCEngineBase::SendCall, which
// borrows an idle engine (or makes one), calls, and gives it back.
//
// The pool's mutex guards the idle stack and the target; it is held only to
// take, give back or clear engines and to move the target, never across a
// connect or a call. An engine belongs to the pool only while its address
// equals the target: a lent engine of an old target is dropped at its return,
// idle ones at the next GetRpcEngine.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/rpc/rpc_engine.h"
#include "common/util/configuration.h"
#include "common/util/ref.h"
#include "common/util/referable.h"

namespace ryx::common {

// Connection parameters of one engine family; fixed after construction.
class RPCEngineParam : public Referable {
public:
    RPCEngineParam(int64_t timeout, std::string ip, uint16_t port, bool enableTLS, bool enableAuth)
        : mTimeout(timeout), mIp(std::move(ip)), mPort(port), mEnableTLS(enableTLS), mEnableAuth(enableAuth)
    {}
    ~RPCEngineParam() override = default;

    int64_t mTimeout;
    std::string mIp;
    uint16_t mPort;
    bool mEnableTLS;
    bool mEnableAuth;
};

class RPCEnginePool : public Referable {
public:
    RPCEnginePool(const RPCEngineParam &param, uint16_t poolSize, uint16_t workerGroupIndex, bool isSdk,
                  const std::map<std::string, std::string> &securityOptions);
    ~RPCEnginePool() override;

    // Lends an idle engine of the current target, or makes one.
    RyxResult GetRpcEngine(Ref<RpcEngine> &engine);
    // Makes and initialises an engine for the current target; the engine is
    // left in the reference even when its initialisation failed.
    virtual RyxResult NewRPCEngine(Ref<RpcEngine> &engine) = 0;
    // Reads the security settings, then warms up (one connected engine).
    virtual RyxResult Initialize();
    virtual RyxResult SetTimeout() = 0;
    // Fills the switches and the option map from the configuration.
    void GetSecurityConf();

    // Puts the engine back on the idle stack when it still targets the pool.
    void GiveBack(Ref<RpcEngine> &engine);
    // Moves the target; engines of the old one retire as described above.
    void SetTarget(const std::string &ip, uint16_t port);
    // A copy of the target taken under the mutex.
    void GetTarget(std::string &ip, uint16_t &port);

    std::string mIp;
    uint16_t mPort;
    std::mutex mMutex;
    std::vector<Ref<RpcEngine>> mEngines;
    int64_t mTimeout;
    bool mIsSdk;
    uint16_t mPoolSize;
    uint16_t mWorkerGroupIndex;
    Ref<Configuration> mConfig;
    std::map<std::string, std::string> mSecurityOptions;
    bool mEnableTLS;
    bool mEnableAuth;

protected:
    // mPoolSize rounds of borrow and give back; the first failure is returned.
    RyxResult WarmUp();
    // NewRPCEngine of the concrete pools: a new engine with the given client
    // options, initialised towards a copy of the target taken under the
    // mutex (the target may move on another thread meanwhile).
    RyxResult MakeEngine(Ref<RpcEngine> &engine, const std::map<std::string, std::string> *clientOptions,
                         int64_t timeout, const char *connectedText, const char *connectedEnd, const char *failedText);
};

// Base of the client engines: the pool their calls go through.
class RPCEngineBase : public Referable {
public:
    RPCEngineBase() = default;
    ~RPCEngineBase() override;

    // When no engine could be had because the client's security could not
    // be set up, the next failure this thread records names why.
    RyxResult SendCall(uint16_t opcode, const Ref<BaseMessage> &request, const Ref<BaseMessage> &response,
                       int64_t timeout);

    Ref<RPCEnginePool> mEnginePool;
    Ref<RPCEngineParam> mParam;
};

}  // namespace ryx::common
