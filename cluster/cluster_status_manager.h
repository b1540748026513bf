// The meta node's picture of the workers: which hosts of the worker list
// are up, with their node ids, addresses and memory figures. A thread named
// "clusterState" rebuilds it every two seconds from the memory fabric's
// node and capacity records in ZooKeeper.
//
// Lock order: mHostMapMutex, then mNodeIdMapMutex; readers take one at a
// time. Every reader gets a copy of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster_zk_adapter.h"
#include "cluster/node_info.h"
#include "common/util/ref.h"
#include "common/util/referable.h"
#include "common/util/result.h"

namespace ryx::cluster {

// The registry's default of ryx.zookeeper.session.timeout.
constexpr int32_t kDefaultSessionTimeoutMs = 30000;

class ClusterStatusManager : public common::Referable {
public:
    ClusterStatusManager() = default;
    ~ClusterStatusManager() override;

    // The process-wide instance; empty when it cannot be allocated.
    static Ref<ClusterStatusManager> GetInstance();

    RyxResult Initialize(const std::string &workerPath);
    RyxResult StartGetClusterStatusThread();
    // Ends and joins the status thread; nothing when there is none.
    void Stop();

    std::map<std::string, NodeInfo> GetHostNodeMap();
    std::map<uint32_t, NodeInfo> CopyNodeIdMap();
    std::map<uint32_t, NodeInfo> GetNodeIdMap();
    // A fresh list per call: the hosts whose daemon is not running.
    std::vector<std::string> GetUnavailableNodeList();

private:
    void GetClusterStatusLoop();
    // One cycle: both maps rebuilt from the records.
    void RefreshOnce();
    static NodeInfo DefaultNodeInfo();

    std::thread *mGetClusterStatusThread = nullptr;
    Ref<ClusterZKAdapter> mClusterZkAdapter;
    std::map<std::string, NodeInfo> mHostNodeMap;  // mHostMapMutex
    std::recursive_mutex mHostMapMutex;
    std::map<uint32_t, NodeInfo> mNodeIdMap;  // mNodeIdMapMutex
    std::recursive_mutex mNodeIdMapMutex;
    std::set<uint32_t> mNodeIdSet;  // status thread only
    std::string mWorkerPath;
    std::atomic<bool> mRunning{false};
    int32_t mIntervalSecs = 2;
    std::mutex mThreadMutex;  // Start and Stop
    // Wakes the sleeping status thread when Stop clears mRunning.
    std::mutex mSleepMutex;
    std::condition_variable mSleepCv;
};

}  // namespace ryx::cluster
