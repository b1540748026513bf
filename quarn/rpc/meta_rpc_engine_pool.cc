/*
 * Server pool engines are made by MakeEngine with no target, the pool's timeout and fixed log
 * texts. Initialize logs the pool size, then warms the pool.
 */
#include "quarn/rpc/meta_rpc_engine_pool.h"

#include "common/util/log_line.h"

namespace ryx::quarn {

common::RyxResult ServerRPCEnginePool::NewRPCEngine(common::Ref<common::RpcEngine> &engine)
{
    return MakeEngine(engine, nullptr, mEngineTimeout, "Connected to Shuffle Server rpc server<", "> successfully. ",
                      "Failed to initialize server rpc engine.");
}

common::RyxResult ServerRPCEnginePool::Initialize()
{
    RYX_LOG_INFO("InitShuffleRpc num:" << mPoolSize);
    return WarmUp();
}

}  // namespace ryx::quarn
