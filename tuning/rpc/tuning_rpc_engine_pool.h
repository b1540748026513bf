// Engine pool of the tuning client engine, towards the tuning service on the
// metadata leader; its target moves with the leader.
#pragma once

#include "common/rpc/meta_leader_target.h"

namespace ryx::tuning {

class TuningRPCEnginePool : public common::LeaderRPCEnginePool {
public:
    using LeaderRPCEnginePool::LeaderRPCEnginePool;
};

}  // namespace ryx::tuning
