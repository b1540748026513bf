/*
 * Implements the engine pool and the base engine's call path. The pool keeps a mutex-guarded stack
 * of idle, connected engines for one target. GetRpcEngine pops one, or makes a new one through the
 * concrete pool's NewRPCEngine, and GiveBack pushes it back only while it still targets the pool.
 * Initialize must run before the pool is used: it loads the configuration, fills the security
 * options, lets the subclass set the time-out and then warms up. SendCall joins these steps: it
 * borrows an engine, makes the call and gives the engine back.
 */
#include "common/rpc/rpc_engine_pool.h"

#include <new>

#include "comm/secured/ucx/secured_client.h"
#include "common/util/error_info.h"
#include "common/util/functions.h"
#include "common/util/log_line.h"

namespace ryx::common {

namespace {

bool SameTarget(const RpcEngine &engine, const std::string &ip, uint16_t port)
{
    return engine.mIp == ip && engine.mPort == port;
}

}  // namespace

RPCEnginePool::RPCEnginePool(const RPCEngineParam &param, uint16_t poolSize, uint16_t workerGroupIndex, bool isSdk,
                             const std::map<std::string, std::string> &securityOptions)
    : mIp(param.mIp),
      mPort(param.mPort),
      mTimeout(param.mTimeout),
      mIsSdk(isSdk),
      mPoolSize(poolSize),
      mWorkerGroupIndex(workerGroupIndex),
      mSecurityOptions(securityOptions),
      mEnableTLS(param.mEnableTLS),
      mEnableAuth(param.mEnableAuth)
{}

RPCEnginePool::~RPCEnginePool()
{
    mEngines.clear();
    mConfig = nullptr;
    mSecurityOptions.clear();
    mIp.clear();
}

RyxResult RPCEnginePool::GetRpcEngine(Ref<RpcEngine> &engine)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // An odd result word is a failure throughout this file: 2020021 has bit 0 set, while
        // RYX_OK passes the test.
        if (!mEngines.empty()) {
            engine = std::move(mEngines.back());
            mEngines.pop_back();
            // A popped engine of an old target is not pushed back. The reference is overwritten by
            // NewRPCEngine below, so it is released there.
            if (SameTarget(*engine, mIp, mPort)) {
                return RYX_OK;
            }
            // The target moved: every idle engine belongs to the old one.
            mEngines.clear();
        }
    }
    // The new engine connects outside the lock, so other borrowers are not held up by a slow
    // connect. Callers must test the result, not the reference, because a failed engine may still
    // be left in it.
    return NewRPCEngine(engine);
}

void RPCEnginePool::GiveBack(Ref<RpcEngine> &engine)
{
    // A null reference, as from a failed borrow, is ignored.
    if (!engine) {
        return;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    // An engine made before SetTarget moved the target is simply not kept, and it dies with its
    // last reference.
    if (SameTarget(*engine, mIp, mPort)) {
        mEngines.push_back(engine);
    }
}

void RPCEnginePool::SetTarget(const std::string &ip, uint16_t port)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mIp = ip;
    mPort = port;
}

void RPCEnginePool::GetTarget(std::string &ip, uint16_t &port)
{
    std::lock_guard<std::mutex> lock(mMutex);
    ip = mIp;
    port = mPort;
}

RyxResult RPCEnginePool::WarmUp()
{
    // Each round gives its engine back before the next borrow, so later rounds pop the same
    // engine. With mPoolSize 4, round one makes engine A and rounds two to four reuse it, which
    // leaves one idle engine.
    mEngines.reserve(mPoolSize);
    for (uint16_t i = 0; i < mPoolSize; ++i) {
        Ref<RpcEngine> engine;
        RyxResult result = GetRpcEngine(engine);
        if ((result & 1u) != 0) {
            RYX_LOG_ERROR("Failed to get available shuffle rpc engine with ret<" << result << ">.");
            return result;
        }
        GiveBack(engine);
    }
    return RYX_OK;
}

RyxResult RPCEnginePool::MakeEngine(Ref<RpcEngine> &engine, const std::map<std::string, std::string> *clientOptions,
                                    int64_t timeout, const char *connectedText, const char *connectedEnd,
                                    const char *failedText)
{
    // A null options pointer leaves the engine's client options empty.
    engine = new (std::nothrow) RpcEngine();
    if (!engine) {
        RYX_LOG_ERROR(
            "Unexpected nullptr value "
            "engine");
        return RYX_ERR_NULLPTR;
    }
    if (clientOptions != nullptr) {
        engine->mClientOptions = *clientOptions;
    }
    std::string ip;
    uint16_t port = 0;
    // The target is copied under the mutex, so Initialize can connect without holding it.
    GetTarget(ip, port);
    RyxResult result = engine->Initialize(ip, port, timeout, mEnableTLS, mEnableAuth, mSecurityOptions);
    // On failure the engine stays in the reference, and the failing result goes back to the
    // caller.
    if ((result & 1u) != 0) {
        RYX_LOG_ERROR(failedText);
        return result;
    }
    RYX_LOG_INFO(connectedText << ip << ":" << port << connectedEnd);
    return result;
}

RyxResult RPCEnginePool::Initialize()
{
    mConfig = Configuration::GetInstance();
    if (!mConfig) {
        RYX_LOG_ERROR(
            "Unexpected nullptr value "
            "mConfig");
        return RYX_ERR_NULLPTR;
    }
    GetSecurityConf();
    // emplace never overwrites, so a worker group index already present in the constructor's
    // options is kept.
    mSecurityOptions.emplace("peer.worker.group.index", std::to_string(mWorkerGroupIndex));
    RyxResult result = SetTimeout();
    if ((result & 1u) != 0) {
        RYX_LOG_ERROR("Failed to execute setting.");
        return result;
    }
    return WarmUp();
}

void RPCEnginePool::GetSecurityConf()
{
    // Falls back to the singleton, so this also works before Initialize has stored mConfig.
    Ref<Configuration> config = mConfig ? mConfig : Configuration::GetInstance();
    if (!config) {
        return;
    }
    auto text = [&config](const char *key) { return config->GetString(key, ""); };
    std::string server = text("ryx.quarn.rpc.auth.server.principle.name");
    std::string client = text("ryx.quarn.rpc.auth.client.principle.name");
    std::string domain = text("ryx.quarn.rpc.auth.domain");
    std::string host = RyxGetHostname();
    // With server "svc", host "n1" and domain "D", the principal reads "svc/n1@D".
    std::string serverPrincipal = server + "/" + host + "@" + domain;
    // Both switches default to true and replace the values taken from the constructor's
    // parameters.
    mEnableTLS = config->GetBool("ryx.quarn.rpc.enableTLS", true);
    mEnableAuth = config->GetBool("ryx.quarn.rpc.enableAuthentication", true);
    // The SDK side uses the client keytab and its own client/host@domain principal. The server
    // side uses the server keytab and the server principal as its own.
    const std::pair<const char *, std::string> options[] = {
        {"tls.ca.cert.path", text("ryx.quarn.rpc.tls.ca.cert.path")},
        {"tls.crl.path", text("ryx.quarn.rpc.tls.crl.path")},
        {"vyq.ksf.primary.path", text("ryx.quarn.vyq.ksf.primary.path")},
        {"vyq.ksf.standby.path", text("ryx.quarn.vyq.ksf.standby.path")},
        {"vyq.ksf.backup.path", text("ryx.quarn.vyq.ksf.backup.path")},
        {"auth.type", text("ryx.quarn.rpc.auth.type")},
        {"auth.kerb.server.principal", serverPrincipal},
        {"auth.kerb.keytab",
         text(mIsSdk ? "ryx.quarn.rpc.auth.kerb.client.keytab" : "ryx.quarn.rpc.auth.kerb.server.keytab")},
        {"auth.kerb.client.principal", mIsSdk ? client + "/" + host + "@" + domain : serverPrincipal},
        {"author.file.encrypted", text("ryx.quarn.rpc.author.file.encrypted")},
        {"auth.kerb.keytab.encrypted", text("ryx.quarn.rpc.auth.kerb.keytab.encrypted")},
    };
    // Keys already in the map, from the constructor or an earlier call, win over the
    // configuration, so repeated calls add nothing.
    for (const auto &option : options) {
        mSecurityOptions.emplace(option.first, option.second);
    }
}

RPCEngineBase::~RPCEngineBase()
{
    mParam = nullptr;
    mEnginePool = nullptr;
}

RyxResult RPCEngineBase::SendCall(uint16_t opcode, const Ref<BaseMessage> &request, const Ref<BaseMessage> &response,
                                  int64_t timeout)
{
    // A local reference keeps this pool alive for the whole call, even if mEnginePool is replaced
    // meanwhile.
    Ref<RPCEnginePool> pool = mEnginePool;
    if (!pool) {
        RYX_LOG_ERROR(
            "Unexpected nullptr value "
            "mEnginePool");
        return RYX_ERR_NULLPTR;
    }
    Ref<RpcEngine> engine;
    // Cleared before borrowing, so NoteFailureCause sees only what this borrow left.
    rpc::SecuredClient::mSetupFailure.clear();
    RyxResult result = pool->GetRpcEngine(engine);
    // A client whose security cannot be set up fails each call alike; the
    // caller's failure text then says why.
    NoteFailureCause(rpc::SecuredClient::mSetupFailure);
    if ((result & 1u) != 0) {
        RYX_LOG_ERROR("Failed to get available shuffle rpc engine with ret<" << result << ">.");
        return result;
    }
    result = engine->SyncRpcCall(opcode, request, response, timeout);
    if ((result & 1u) != 0) {
        RYX_LOG_ERROR("Failed to execute rpc sync call, opcode<" << opcode << "> ret<" << result << ">.");
    }
    // The engine is returned even after a failed call, to whichever pool is current now. If that
    // pool's target differs, GiveBack drops the engine.
    Ref<RPCEnginePool> current = mEnginePool;
    if (current) {
        current->GiveBack(engine);
    }
    return result;
}

}  // namespace ryx::common
