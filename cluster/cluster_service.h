// The daemon service "cluster": decides whether this node is a meta node
// (one of its addresses is in ryx.quarn.meta.node_lists) and, on a meta
// node, runs the worker status manager and the meta leader election. On a
// worker every step after that check does nothing.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "cluster/cluster_election_manager.h"
#include "cluster/cluster_status_manager.h"
#include "common/util/ref.h"
#include "common/util/service.h"

namespace ryx::cluster {

class ClusterService : public common::Service {
public:
    // Where CheckMetaNode learns the node's own addresses.
    using NodeAddressSource = uint32_t (*)(std::set<std::string> &ips);

    ClusterService() = default;
    ~ClusterService() override = default;

    std::string Name() override { return "cluster"; }
    RyxResult ProcessArgs(int, char **) override { return common::RYX_OK; }
    RyxResult Initialize() override;
    RyxResult Start() override;
    RyxResult Shutdown() override;
    RyxResult Uninitialize() override { return common::RYX_OK; }
    void Notify(uint64_t) override {}

    RyxResult GetConfig();
    RyxResult CheckMetaNode();

    bool IsMetaNode() const { return mIsMetaNode; }
    const std::string &MetaServerIp() const { return mMetaServerIp; }

    // For test programs only: GetNodeIPSet otherwise.
    static void SetNodeAddressSource(NodeAddressSource source);
    // This node's addresses through that source; the other role check of
    // the daemon (the cache service) reads them here too.
    static uint32_t ListNodeAddresses(std::set<std::string> &ips);

private:
    RyxResult InitializeSteps();

    Ref<ClusterStatusManager> mClusterStatusManager;
    Ref<ClusterElectionManager> mClusterElectionManager;
    std::string mWorkerPath;
    bool mIsMetaNode = false;
    bool mIsWorkerOnly = true;
    std::string mMetaNodeLists;
    std::string mMetaServerIp;
};

}  // namespace ryx::cluster
