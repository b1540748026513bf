// The daemon service of a worker node: the ZooKeeper session that keeps the
// metadata leader's address current, the checker that rebuilds an expired
// session, and the shuffle server's RPC front.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "cluster/cluster_zk_adapter.h"
#include "cluster/meta_node_info.h"
#include "common/util/ref.h"
#include "common/util/service.h"
#include "quarn/server/shuffle_server_rpc.h"

namespace ryx::quarn {

class ShuffleService : public common::Service {
public:
    static constexpr const char *SHUFFLE_SERVER_ADDRESS = "127.0.0.1";
    static constexpr uint16_t DEFAULT_SHUFFLE_SERVER_PORT = 3891;
    static constexpr uint32_t CHECKER_PAUSE_MS = 5000;

    ShuffleService() = default;
    // Stops the checker (waking it from its pause) and joins it.
    ~ShuffleService() override;
    ShuffleService(const ShuffleService &) = delete;
    ShuffleService &operator=(const ShuffleService &) = delete;

    std::string Name() override { return "ShuffleService"; }
    common::RyxResult ProcessArgs(int, char **) override { return 0; }
    common::RyxResult Initialize() override;
    common::RyxResult Start() override;
    common::RyxResult Shutdown() override;
    // Ends the checker and releases the front, so no thread of this service
    // outlives the daemon's stop.
    common::RyxResult Uninitialize() override;
    void Notify(uint64_t) override {}

    common::RyxResult ConnectZookeeper();
    common::RyxResult InitializeClusterZKChecker();

    const common::Ref<ShuffleServerRpc> &RpcFront() const { return mRpcServer; }

    // The checker's pause; shortened in tests.
    static inline std::atomic<uint32_t> gCheckerPauseMs{CHECKER_PAUSE_MS};

private:
    void ZKCheckerLoop();
    void RecoverSession(int sessionTimeout);
    // False when the service is stopping (the pause was cut short).
    bool Pause();
    void StopChecker();

    common::Ref<ShuffleServerRpc> mRpcServer;
    common::Ref<common::MetaNodeInfo> mMetaNode;
    common::Ref<cluster::ClusterZKAdapter> mZKAdapter;
    std::atomic<bool> mRunning{true};
    std::mutex mCheckerMutex;  // held for each whole check cycle
    std::thread mCheckerThread;
    // The checker's pauses wait here so that stopping wakes them.
    std::mutex mPauseMutex;
    std::condition_variable mPauseCv;
    // Set once the front (and with it the memory fabric binding) is up: the
    // recovery calls into the binding only then.
    std::atomic<bool> mFrontInitialized{false};
};

}  // namespace ryx::quarn
