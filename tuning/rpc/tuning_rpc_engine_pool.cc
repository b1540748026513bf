/*
 * Builds each new engine of this leader-following pool from the pool's client options and timeout,
 * with its connection log texts.
 */
#include "tuning/rpc/tuning_rpc_engine_pool.h"

namespace ryx::tuning {

common::RyxResult TuningRPCEnginePool::NewRPCEngine(common::Ref<common::RpcEngine> &engine)
{
    return MakeEngine(engine, &mClientOptions, mTimeout, "Connected to meta rpc server<", "> successfully.",
                      "Failed to initialize meta rpc engine.");
}

}  // namespace ryx::tuning
