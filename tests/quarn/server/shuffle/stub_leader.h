// The metadata leader of the shuffle server tests: the engine stub program,
// and the daemon's metadata engine pointed at it over plain UCX on loopback.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "cluster/meta_node_info.h"
#include "comm/fabrpc_lib/netstack/ucx/oob_tcp.h"
#include "common/util/configuration.h"
#include "engine_stub_driver.h"
#include "quarn/server/shuffle/shuffle_server.h"
#include "support/free_port.h"

namespace ryx::test {

// Security off, no retry pauses, the leader on 127.0.0.1; false without a
// loaded configuration.
inline bool ConfigureStubLeaderClient()
{
    auto conf = common::Configuration::GetInstance();
    if (!conf) {
        return false;
    }
    conf->Set("ryx.quarn.rpc.enableTLS", false);
    conf->Set("ryx.quarn.rpc.enableAuthentication", false);
    quarn::ShuffleMetaRPCEngine::mRetrySleep = [](uint32_t) {};
    rpc::OobSetRetrySleep([](uint32_t) {});
    auto record = common::MetaNodeInfo::GetInstance();
    std::unique_lock<std::shared_mutex> lock(record->mLeaderLock);
    record->mLeaderIp = "127.0.0.1";
    return true;
}

// Drops the engine and the retry settings of ConfigureStubLeaderClient.
inline void ResetStubLeaderClient()
{
    quarn::ShuffleServer::TestAccess::SetMetaEngine(common::Ref<quarn::ShuffleMetaRPCEngine>());
    quarn::ShuffleMetaRPCEngine::mRetrySleep = nullptr;
    rpc::OobSetRetrySleep(nullptr);
}

// A fresh stub leader on a fresh port with the scripts, and a metadata engine
// connected to it; false when either fails.
inline bool StartStubLeader(EngineStub &leader, const std::vector<std::string> &scripts)
{
    uint16_t port = FreePort();
    common::Configuration::GetInstance()->Set("ryx.quarn.rpc.shuffle_meta.port", static_cast<int32_t>(port));
    if (!leader.Start(port, scripts)) {
        return false;
    }
    auto engine =
        quarn::ShuffleMetaRPCEngine::CreateInstance(5000, false, common::Ref<quarn::ShuffleServerRPCEngine>());
    if (!engine) {
        return false;
    }
    engine->mPoolSize = 1;
    if (engine->Initialize() != common::RYX_OK) {
        return false;
    }
    quarn::ShuffleServer::TestAccess::SetMetaEngine(engine);
    return true;
}

}  // namespace ryx::test
