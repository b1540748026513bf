/*
 * Shared logic of the engines that follow the metadata leader: adopting the leader's address,
 * naming the server host for authentication, making engines for their pool, and retrying a call.
 * The leader record is read under its own shared mutex, always taken after the caller's
 * refreshMutex, so both functions that touch it keep one lock order. SendWithLeaderRetry calls
 * refresh before every try, and that is where a moved leader gets picked up.
 */
#include "common/rpc/meta_leader_target.h"

#include <chrono>
#include <shared_mutex>
#include <thread>

#include "common/util/functions.h"

namespace ryx::common {

namespace {

constexpr uint32_t MAX_RETRY_TIMES = 3;
constexpr uint32_t RETRY_SLEEP_STEP_SECONDS = 5;

// Results carry failure in their low bit. For example, 2060403 is a failure and 0 is a success.
bool Failed(RyxResult result)
{
    return (result & 1u) != 0;
}

}  // namespace

// Each new engine gets the pool's time-out and the client options the pool was built with. The two
// quoted strings frame the log line of a successful connect.
RyxResult LeaderRPCEnginePool::NewRPCEngine(Ref<RpcEngine> &engine)
{
    return MakeEngine(engine, &mClientOptions, mTimeout, "Connected to meta rpc server<", "> successfully.",
                      "Failed to initialize meta rpc engine.");
}

std::string AdoptLeaderAddress(std::mutex &refreshMutex, MetaNodeInfo &record, std::string &leaderIp)
{
    std::lock_guard<std::mutex> refresh(refreshMutex);
    std::unique_lock<std::shared_mutex> leader(record.mLeaderLock);
    if (leaderIp != record.mLeaderIp) {
        leaderIp = record.mLeaderIp;
    }
    return leaderIp;
}

RyxResult MetaServerHost(Configuration &conf, bool enableAuth, const std::string &address, std::string &serverHost)
{
    if (!enableAuth) {
        return RYX_OK;
    }
    std::string mapping = conf.GetString("ryx.quarn.rpc.auth.meta.principle.mapping", "");
    // An address missing from the mapping, or a badly formed mapping, fails the call while leaving
    // serverHost to whatever GetMetaHostname wrote.
    if (GetMetaHostname(mapping, address, serverHost) != 0) {
        RYX_LOG_ERROR("Not in <ryx.quarn.rpc.auth.meta.principle.mapping> or has incorrect format");
        return RYX_FAIL;
    }
    return RYX_OK;
}

bool FollowLeader(std::mutex &refreshMutex, MetaNodeInfo &record, std::string &leaderIp, RPCEngineBase &engine,
                  uint16_t port)
{
    std::lock_guard<std::mutex> refresh(refreshMutex);
    {
        std::unique_lock<std::shared_mutex> leader(record.mLeaderLock);
        if (record.mLeaderIp == leaderIp) {
            return true;
        }
        // The new address is copied out while the leader lock is held. The lock is released before
        // the pool is touched, though refreshMutex stays held until the end.
        leaderIp = record.mLeaderIp;
    }
    // A local reference keeps the pool alive while it is re-pointed, even if the engine drops its
    // own.
    Ref<RPCEnginePool> pool = engine.mEnginePool;
    if (!pool) {
        return false;
    }
    pool->SetTarget(leaderIp, port);
    RYX_LOG_INFO("Shuffle metadata LEADER ip changed to " << leaderIp << " port changed to " << port);
    return true;
}

RyxResult SendWithLeaderRetry(RPCEngineBase &engine, uint16_t opcode, const Ref<BaseMessage> &request,
                              const Ref<BaseMessage> &reply, int64_t timeout, void (*sleep)(uint32_t seconds),
                              const std::function<RyxResult()> &refresh, const std::function<void()> &afterSleep)
{
    uint32_t tries = 0;
    while (true) {
        RyxResult result = refresh();
        if (Failed(result)) {
            RYX_LOG_ERROR("Refresh Master Node Info Fail, error code:" << result);
            return result;
        }
        // Each try hands SendCall its own reference, so the same request is sent again unchanged
        // on every retry.
        Ref<BaseMessage> ownRequest = request;
        result = engine.SendCall(opcode, ownRequest, reply, timeout);
        if (!Failed(result)) {
            return result;
        }
        bool retryable = result == RYX_ERR_RPC_TIMEOUT || result == RYX_ERR_RPC_BROKEN;
        RYX_LOG_WARN("Failed to send syncRpc call of opcode: " << opcode << " hr is: " << result
                                                               << " retryTime: " << tries << " continue retry? "
                                                               << (retryable ? "true" : "false"));
        // The sleep grows with failed tries. Tries 0 to 3 sleep 0, 5, 10 and 15 seconds, 30 s in
        // all. Even a non-retryable first failure passes through a zero-second sleep and
        // afterSleep.
        uint32_t seconds = RETRY_SLEEP_STEP_SECONDS * tries;
        if (sleep != nullptr) {
            sleep(seconds);
        } else {
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
        }
        if (afterSleep) {
            afterSleep();
        }
        ++tries;
        // The limit is checked before retryable, so the fourth failure returns even when it was a
        // time-out. A non-retryable failure returns after its single sleep.
        if (tries > MAX_RETRY_TIMES) {
            RYX_LOG_ERROR("Failed to call metadata service, connection is timeout and retry more than "
                          << MAX_RETRY_TIMES << " times");
            return result;
        }
        if (!retryable) {
            return result;
        }
    }
}

}  // namespace ryx::common
