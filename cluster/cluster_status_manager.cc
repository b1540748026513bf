/*
 * Keeps the process-wide status manager, which holds the workers' host map and node-id map
 * current. Initialize opens the ZooKeeper session and seeds the host map with the hosts of the
 * worker list. StartGetClusterStatusThread then runs RefreshOnce every mIntervalSecs seconds until
 * Stop. mThreadMutex serialises Start and Stop, and both may be repeated: Stop clears the thread
 * pointer, so a later start launches a new thread. Readers copy a map under its own mutex, while
 * the status thread updates both maps under mHostMapMutex then mNodeIdMapMutex.
 */
#include "cluster/cluster_status_manager.h"

#include <chrono>
#include <new>

#include "common/util/configuration.h"
#include "common/util/executor_service.h"
#include "common/util/log_line.h"
#include "common/util/vec_parser.h"

namespace ryx::cluster {

namespace {

std::mutex gInstanceMutex;
Ref<ClusterStatusManager> gInstance;

}  // namespace

Ref<ClusterStatusManager> ClusterStatusManager::GetInstance()
{
    std::lock_guard<std::mutex> guard(gInstanceMutex);
    if (gInstance == nullptr) {
        // With nothrow a failed allocation leaves gInstance empty, so the caller gets an empty Ref
        // and the next call tries again.
        gInstance = Ref<ClusterStatusManager>(new (std::nothrow) ClusterStatusManager());
    }
    return gInstance;
}

ClusterStatusManager::~ClusterStatusManager()
{
    // Joins the status thread, which calls into this object, before the members are destroyed.
    Stop();
}

NodeInfo ClusterStatusManager::DefaultNodeInfo()
{
    NodeInfo info;
    // These placeholder values mark an entry that no record has filled; RefreshOnce tests the
    // hostname "NA" to recognise a record never read.
    info.ip = "127.0.0.1";
    info.hostname = "NA";
    return info;
}

RyxResult ClusterStatusManager::Initialize(const std::string &workerPath)
{
    mClusterZkAdapter = ClusterZKAdapter::GetInstance(DAEMON);
    if (mClusterZkAdapter == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mClusterZkAdapter");
        return common::RYX_ERR_NULLPTR;
    }
    mWorkerPath = workerPath;
    Ref<common::VecParser> vecParser(new (std::nothrow) common::VecParser());
    if (vecParser == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "vecParser");
        return common::RYX_ERR_NULLPTR;
    }
    // An unreadable worker list only produces a warning and the set-up goes on, so hosts of that
    // list may be missing from the unavailable report.
    if (!vecParser->Parse(mWorkerPath)) {
        RYX_LOG_WARN("Can not read the worker information from path: " << mWorkerPath
                                                                       << ", ryxd can not report unavailable node");
    }
    auto conf = common::Configuration::GetInstance();
    if (conf == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "conf");
        return common::RYX_ERR_NULLPTR;
    }
    // When a session is already open this returns success without connecting again, so the timeout
    // counts only for the first set-up in the process.
    RyxResult result = mClusterZkAdapter->ClusterZKAdapterInit(
        conf->GetInt("ryx.zookeeper.session.timeout", kDefaultSessionTimeoutMs));
    if (result != common::RYX_OK) {
        RYX_LOG_ERROR("ClusterZKAdapterInitFromClient Init Failed");
        return result;
    }
    std::lock_guard<std::recursive_mutex> guard(mHostMapMutex);
    for (uint32_t i = 0; i < vecParser->Size(); ++i) {
        std::string host;
        if (vecParser->Get(i, host)) {
            // Each listed host starts as a placeholder entry; a repeated host name keeps a single
            // entry.
            mHostNodeMap[host] = DefaultNodeInfo();
        }
    }
    return common::RYX_OK;
}

RyxResult ClusterStatusManager::StartGetClusterStatusThread()
{
    // The main thread and the ZooKeeper checker both start and stop it.
    std::lock_guard<std::mutex> threadGuard(mThreadMutex);
    if (mGetClusterStatusThread != nullptr) {
        return common::RYX_OK;
    }
    // Set before the thread exists, so a loop started after an earlier Stop does not end at once.
    mRunning.store(true);
    mGetClusterStatusThread = new (std::nothrow) std::thread(&ClusterStatusManager::GetClusterStatusLoop, this);
    if (mGetClusterStatusThread == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mGetClusterStatusThread");
        return common::RYX_ERR_NULLPTR;
    }
    return common::RYX_OK;
}

void ClusterStatusManager::Stop()
{
    std::lock_guard<std::mutex> threadGuard(mThreadMutex);
    if (mGetClusterStatusThread == nullptr) {
        return;
    }
    {
        // mRunning is cleared under mSleepMutex so the thread cannot test the predicate, miss the
        // change and then sleep the full interval after notify_all.
        std::lock_guard<std::mutex> guard(mSleepMutex);
        mRunning.store(false);
    }
    mSleepCv.notify_all();
    if (mGetClusterStatusThread->joinable()) {
        // Joined before delete, so Stop blocks until the current refresh cycle and its ZooKeeper
        // reads end.
        mGetClusterStatusThread->join();
    }
    delete mGetClusterStatusThread;
    mGetClusterStatusThread = nullptr;
}

void ClusterStatusManager::GetClusterStatusLoop()
{
    common::SetCurrentThreadName("clusterState");
    while (mRunning.load()) {
        RefreshOnce();
        std::unique_lock<std::mutex> sleep(mSleepMutex);
        // The predicate ends the wait early on Stop and absorbs spurious wake-ups; with
        // mIntervalSecs at 2, a new cycle starts two seconds after the previous refresh finished.
        mSleepCv.wait_for(sleep, std::chrono::seconds(mIntervalSecs), [this] { return !mRunning.load(); });
    }
}

void ClusterStatusManager::RefreshOnce()
{
    std::set<uint32_t> nodeIds;
    // If the node list cannot be read, both maps keep what the previous cycle left.
    if (mClusterZkAdapter == nullptr || mClusterZkAdapter->ClusterZKGetNodeList(nodeIds) != common::RYX_OK) {
        return;
    }
    // The id map is rebuilt only when the set of ids changes; otherwise each id's earlier info is
    // the base for this cycle's read.
    if (nodeIds != mNodeIdSet) {
        std::lock_guard<std::recursive_mutex> guard(mNodeIdMapMutex);
        mNodeIdMap.clear();
        for (uint32_t id : nodeIds) {
            mNodeIdMap[id] = DefaultNodeInfo();
        }
        mNodeIdSet = std::move(nodeIds);
    }
    std::lock_guard<std::recursive_mutex> hostGuard(mHostMapMutex);
    std::lock_guard<std::recursive_mutex> idGuard(mNodeIdMapMutex);
    // Every host goes back to the placeholder, keeping only its node id, so a host that no record
    // claims this cycle shows as the placeholder.
    for (auto &host : mHostNodeMap) {
        uint32_t nodeId = host.second.nodeId;
        host.second = DefaultNodeInfo();
        host.second.nodeId = nodeId;
    }
    std::vector<uint32_t> failed;
    for (auto &node : mNodeIdMap) {
        if (mClusterZkAdapter->ClusterZKGetNodeInfo(node.first, node.second) == common::RYX_OK) {
            (void)mClusterZkAdapter->ClusterZKGetMemInfo(node.first, node.second);
            // Keyed by the hostname the record reports, so a host absent from the worker list is
            // added; no host entry is ever removed.
            mHostNodeMap[node.second.hostname] = node.second;
            continue;
        }
        RYX_LOG_DEBUG("ClusterZKGetNodeInfo failed node id " << node.first);
        failed.push_back(node.first);
        // An unread record counts as offline, whatever an earlier read
        // found; a record never read names no host of its own.
        node.second.nodeStatus = 0;
        if (node.second.hostname != DefaultNodeInfo().hostname) {
            mHostNodeMap[node.second.hostname] = node.second;
        }
    }
    // Erased after the loop because erasing inside the range-for would invalidate its iterator.
    // Example: ids {1,2} with node 2's read failing leaves {1}; next cycle the list {1,2} differs,
    // so the map is rebuilt and 2 is read again.
    for (uint32_t id : failed) {
        RYX_LOG_DEBUG("Failed to get memory information for nodes " << id << " from zookeeper.");
        mNodeIdMap.erase(id);
        // Forgotten here too, so the next cycle rebuilds the map and reads
        // the record again: one failed read must not hide a running worker.
        mNodeIdSet.erase(id);
    }
}

std::map<std::string, NodeInfo> ClusterStatusManager::GetHostNodeMap()
{
    std::lock_guard<std::recursive_mutex> guard(mHostMapMutex);
    return mHostNodeMap;
}

std::map<uint32_t, NodeInfo> ClusterStatusManager::CopyNodeIdMap()
{
    std::lock_guard<std::recursive_mutex> guard(mNodeIdMapMutex);
    return mNodeIdMap;
}

std::map<uint32_t, NodeInfo> ClusterStatusManager::GetNodeIdMap()
{
    std::lock_guard<std::recursive_mutex> guard(mNodeIdMapMutex);
    // mNodeIdMapMutex is recursive, so CopyNodeIdMap taking it again on the same thread does not
    // deadlock.
    return CopyNodeIdMap();
}

std::vector<std::string> ClusterStatusManager::GetUnavailableNodeList()
{
    std::vector<std::string> unavailable;
    std::lock_guard<std::recursive_mutex> guard(mHostMapMutex);
    for (const auto &host : mHostNodeMap) {
        // A status of zero, as RefreshOnce writes for a record it could not read, counts as
        // unavailable.
        if (host.second.nodeStatus == 0) {
            RYX_LOG_INFO("Node with Hostname: " << host.first << " is unavailable, whose ryxd is not running");
            unavailable.push_back(host.first);
        }
    }
    return unavailable;
}

}  // namespace ryx::cluster
