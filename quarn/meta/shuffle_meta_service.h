// The metadata service of a meta node: reads its settings, empties the base
// directory of the per-application stores, and runs the two fronts, the
// metadata RPC handler on the node's own address and the node query on
// 127.0.0.1. Driven through the service life cycle by the daemon.
#pragma once

#include <cstdint>
#include <string>

#include "cluster/cluster_election_manager.h"
#include "cluster/cluster_status_manager.h"
#include "common/util/ref.h"
#include "common/util/result.h"
#include "common/util/service.h"
#include "quarn/meta/shuffle_meta_manager_factory.h"
#include "quarn/meta/shuffle_metadata_request_handler.h"
#include "quarn/meta/shuffle_tcp_request_handler.h"

namespace ryx::quarn {

class ShuffleMetaService : public common::Service {
public:
    static constexpr uint16_t DEFAULT_MANAGER_PORT = 3899;
    static constexpr int64_t DEFAULT_META_TIMEOUT = 5000;

    ShuffleMetaService(std::string metaServerIp, uint16_t metaServerPort);
    ~ShuffleMetaService() override;

    std::string Name() override { return "shuffleMetaService"; }
    RyxResult ProcessArgs(int, char **) override { return common::RYX_OK; }
    RyxResult Initialize() override;
    RyxResult Start() override;
    RyxResult Shutdown() override;
    RyxResult Uninitialize() override { return common::RYX_OK; }
    void Notify(uint64_t) override {}

    RyxResult GetConfig();
    RyxResult InitMetadataRequestHandler();
    RyxResult InitTcpRequestHandler(const std::string &ip, uint16_t port);

    Ref<ShuffleMetadataRequestHandler> mClientRequestHandler;
    Ref<ShuffleMetaManagerFactory> mMetadataManagerMap;
    Ref<ShuffleTcpRequestHandler> mTcpRequestHandler;
    Ref<cluster::ClusterStatusManager> mClusterStatusManager;
    Ref<cluster::ClusterElectionManager> mClusterElectionManager;
    uint16_t mManagerPort = DEFAULT_MANAGER_PORT;
    std::string mManagerIp;
    int64_t mMetaTimeout = DEFAULT_META_TIMEOUT;
    std::string mLeveldbPath;
    std::string mLeveldbConfiguredPath;  // as ryx.kv.levelDB.path names it, for messages
    std::string mWorkerPath;
    std::string mMetaServerIp;
    uint16_t mMetaServerPort;

private:
    RyxResult InitializeSteps();
    RyxResult StartSteps();
};

}  // namespace ryx::quarn
