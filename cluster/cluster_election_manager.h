// The meta leader election of a meta node: one leader among the listed meta
// nodes through ZooKeeper, this node's status under /meta/status, the
// leader's wait until every meta node runs, and the recovery of an expired
// session by the ZooKeeper checker thread.
//
// The instance lives until the process ends: its threads are detached and
// refer to it without a reference. At exit a hook ends them before the
// session goes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster_status_manager.h"
#include "cluster/cluster_zk_adapter.h"
#include "cluster/meta_node_info.h"
#include "common/util/ref.h"
#include "common/util/referable.h"
#include "common/util/result.h"

namespace ryx::rpc {
class Server;
}

namespace ryx::cluster {

class ClusterElectionManager : public common::Referable {
public:
    ClusterElectionManager() = default;
    ~ClusterElectionManager() override;

    // The process-wide instance; empty when it cannot be allocated.
    static Ref<ClusterElectionManager> GetInstance();

    RyxResult Initialize(const Ref<ClusterStatusManager> &statusManager, const std::string &metaServerIp,
                         const std::string &metaNodeLists);
    RyxResult SetNodeStatus(common::MetaNodeStatus status);
    // Gives up leadership; 0 without action on a follower.
    RyxResult DeleteMetaLeader();
    // A fresh list per call: the meta nodes other than the leader and this
    // node that are not broken, in address order.
    std::vector<std::string> GetSlaveNodes();
    // The RPC servers of this node's metadata and tuning services.
    void AddRpcServer(ryx::rpc::Server *server);

    const Ref<common::MetaNodeInfo> &GetMetaNodeInfo() const { return mMetaNodeInfo; }

    RyxResult InitializeClusterZKChecker();
    RyxResult StartElectionThread();
    RyxResult StartStatusListenThread();

private:
    RyxResult InitializeElection(const std::string &address);
    RyxResult LeaderOperate(const std::string &address);
    RyxResult FollowerOperate(const std::string &address);
    RyxResult ElectionLeaderOperate();
    RyxResult ElectionFollowerOperate();
    static void LogWaitingNodes(uint32_t cycle, const MetaStatusList &nodes);

    void ZKCheckerLoop();
    void ZKCheckerCycle(int sessionTimeout);
    void ElectionLoop();
    void StatusListenLoop();
    void MarkLocalBroken();
    // Sleeps up to seconds; false once the manager stops running.
    bool Pause(int seconds);
    // Runs body on a detached thread counted in mActiveThreads.
    RyxResult StartDetached(void (ClusterElectionManager::*body)());
    static void StopAtExit();

    Ref<ClusterStatusManager> mClusterStatusManager;
    std::atomic<bool> mRunning{true};
    Ref<ClusterZKAdapter> mClusterZKAdapter;
    Ref<common::MetaNodeInfo> mMetaNodeInfo;
    std::set<ryx::rpc::Server *> mRpcServers;  // mRpcServerMutex
    std::mutex mRpcServerMutex;
    std::mutex mPauseMutex;
    std::condition_variable mPauseCv;
    std::atomic<int32_t> mActiveThreads{0};
};

}  // namespace ryx::cluster
