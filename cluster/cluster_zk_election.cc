// The election nodes (leader record, follower entries), the meta mutex and
// the election step.
#include <chrono>
#include <ctime>
#include <thread>

#include "cluster/cluster_zk_adapter.h"
#include "cluster/zk_adapter_internal.h"
#include "common/util/log_line.h"

namespace ryx::cluster {

using common::MetaNodeInfo;
using common::MetaNodeRole;

namespace {

// The mutex wait gives up once more than this many seconds have passed since its first try; with
// the pause below and instant creates, tries fall at 0, 5, …, 300 s, which is at most 61 tries.
constexpr int64_t META_MUTEX_TIMEOUT_S = 300;
constexpr int64_t META_MUTEX_RETRY_PAUSE_S = 5;

// Wall-clock seconds from time(); the mutex wait compares two readings, so a clock step during the
// wait lengthens or shortens it.
int64_t NowSeconds()
{
    return static_cast<int64_t>(time(nullptr));
}

// After an unclear create the record may exist all the same: it is ours only
// when it names exactly this node.
bool LeaderRecordIsOwn(const std::string &own)
{
    std::string leader;
    bool tooLong = false;
    // A failed read or a record too long to hold counts as not ours, so an unclear create then
    // yields created false.
    return ReadLeaderRecord(leader, tooLong) == ZK_OK && !tooLong && leader == own;
}

}  // namespace

// Tries to create the ephemeral leader record holding this node's local ip. It returns RYX_OK for
// a fresh create (created true), for a record that already exists (created false), and for a lost
// or timed-out create, where created comes from reading the record back. Every other create error
// returns RYX_FAIL. g_ZKRetryCount is reset on a clear answer and counts the unclear ones.
RyxResult ClusterZKAdapter::ZKTryBecomeMetaElectionLeader(const Ref<MetaNodeInfo> &metaNode, bool &created)
{
    std::lock_guard<std::recursive_mutex> guard(mZKHandleLock);
    ZK_HANDLE_CHECK_RET();
    META_NODE_CHECK_RET(metaNode);
    std::string own = metaNode->mLocalIp;
    int rc = DoDlZooCreate(g_ZKHandler, mMetaLeaderPath.c_str(), own.data(), static_cast<int>(own.size()), CurrentAcl(),
                           ZOO_EPHEMERAL, nullptr, 0);
    created = rc == ZK_OK;
    if (rc == ZK_OK || rc == ZK_NODE_EXISTS) {
        g_ZKRetryCount = 0;
        return common::RYX_OK;
    }
    // The request may have reached the server before the reply was lost, so ownership is settled
    // by reading the record back instead of by the return code.
    if (rc == ZK_CONNECTION_LOSS || rc == ZK_OPERATION_TIMEOUT) {
        ++g_ZKRetryCount;
        RYX_LOG_WARN("Create Meta leader of path: " << mMetaLeaderPath << " timeout, ret is: " << rc
                                                    << " retry: " << g_ZKRetryCount);
        created = LeaderRecordIsOwn(own);
        return common::RYX_OK;
    }
    AuditZk("elect_leader", false);
    RYX_LOG_ERROR("Create Meta leader node of path: " << mMetaLeaderPath << " failed, ret is: " << rc
                                                      << ", zookeeper get error:" << ZkLastMessage());
    return common::RYX_FAIL;
}

// Returns RYX_FAIL also when the record is already gone, so callers can tell their own deletion
// from one ZooKeeper made.
RyxResult ClusterZKAdapter::ZKTryDeleteMetaElectionLeader()
{
    std::lock_guard<std::recursive_mutex> guard(mZKHandleLock);
    ZK_HANDLE_CHECK_RET();
    int rc = DoDlZooDelete(g_ZKHandler, mMetaLeaderPath.c_str(), -1);
    if (rc == ZK_OK) {
        RYX_LOG_INFO("Success to delete meta leader information in zookeeper");
        return common::RYX_OK;
    }
    if (rc == ZK_NO_NODE) {
        RYX_LOG_WARN("Meta leader has been removed by zookeeper before ryxd voluntarily remove");
        return common::RYX_FAIL;
    }
    RYX_LOG_ERROR("Failed to voluntarily remove meta leader, zookeeper get error:" << ZkLastMessage());
    return common::RYX_FAIL;
}

// The follower entry is an ephemeral, data-less child of the follower path named by the local ip.
// An existing entry counts as success, so repeat calls are harmless.
RyxResult ClusterZKAdapter::ZKCreateMetaElectionFollower(const Ref<MetaNodeInfo> &metaNode)
{
    std::lock_guard<std::recursive_mutex> guard(mZKHandleLock);
    ZK_HANDLE_CHECK_RET();
    META_NODE_CHECK_RET(metaNode);
    std::string path = mMetaFollowerPath + "/" + metaNode->mLocalIp;
    int rc = DoDlZooCreate(g_ZKHandler, path.c_str(), nullptr, -1, CurrentAcl(), ZOO_EPHEMERAL, nullptr, 0);
    if (rc == ZK_OK || rc == ZK_NODE_EXISTS) {
        AuditZk("create_follower_path", true);
        return common::RYX_OK;
    }
    AuditZk("create_follower_path", false);
    RYX_LOG_ERROR("Create Meta follow path: " << mMetaFollowerPath << " failed, ret is: " << rc
                                              << ", zookeeper get error:" << ZkLastMessage());
    return common::RYX_FAIL;
}

RyxResult ClusterZKAdapter::ZKTryDeleteMetaElectionFollower(const std::string &path)
{
    std::lock_guard<std::recursive_mutex> guard(mZKHandleLock);
    ZK_HANDLE_CHECK_RET();
    // A failed delete is only logged; past the handle check the method returns RYX_OK in every
    // case.
    if (DoDlZooDelete(g_ZKHandler, path.c_str(), -1) != ZK_OK) {
        AuditZk("delete_follower", false);
        RYX_LOG_WARN("Failed to delete follower node from path: " << path
                                                                  << ", zookeeper get error:" << ZkLastMessage());
    }
    return common::RYX_OK;
}

// Holds mZKHandleLock for the whole wait, pauses included, so other threads needing the handle
// block until the mutex is won or the wait ends.
RyxResult ClusterZKAdapter::ZKWaitAndCreateMetaMutex()
{
    std::lock_guard<std::recursive_mutex> guard(mZKHandleLock);
    ZK_HANDLE_CHECK_RET();
    int64_t start = NowSeconds();
    while (NowSeconds() - start <= META_MUTEX_TIMEOUT_S) {
        int rc =
            DoDlZooCreate(g_ZKHandler, mMetaMutexPath.c_str(), nullptr, -1, CurrentAcl(), ZOO_EPHEMERAL, nullptr, 0);
        // Another process holds the ephemeral mutex; pause and retry until it is deleted or its
        // owner's session ends.
        if (rc == ZK_NODE_EXISTS) {
            std::this_thread::sleep_for(std::chrono::seconds(META_MUTEX_RETRY_PAUSE_S));
            continue;
        }
        if (rc == ZK_OK) {
            RYX_LOG_INFO("Success to get&create metadata zookeeper mutex, start to create meta status");
            return common::RYX_OK;
        }
        AuditZk("create_status_dynamic", false);
        RYX_LOG_ERROR("Failed to create metadata zookeeper mutex. ret is "
                      << rc << ", zookeeper get error:" << ZkLastMessage());
        // An operation timeout is retried at once, with no pause; any other error ends the wait.
        if (rc != ZK_OPERATION_TIMEOUT) {
            return common::RYX_FAIL;
        }
    }
    AuditZk("create_status_dynamic", false);
    RYX_LOG_ERROR("Time out for create metadata service. timeout is: " << META_MUTEX_TIMEOUT_S << "(s), has processed "
                                                                       << NowSeconds() - start << "(s)");
    return common::RYX_FAIL;
}

RyxResult ClusterZKAdapter::ZKReleaseMetaMutex()
{
    std::lock_guard<std::recursive_mutex> guard(mZKHandleLock);
    ZK_HANDLE_CHECK_RET();
    int rc = DoDlZooDelete(g_ZKHandler, mMetaMutexPath.c_str(), -1);
    if (rc == ZK_OK) {
        RYX_LOG_DEBUG("Pass the clear process of " << mMetaMutexPath << ", ret is: " << rc);
        return common::RYX_OK;
    }
    // An absent mutex is already the state this call wants, so it still returns RYX_OK.
    if (rc == ZK_NO_NODE) {
        AuditZk("delete_meta_mutex", true);
        RYX_LOG_WARN("Meta mutex has already been cleared by others, maybe mutex has no effect, ret is << " << rc);
        return common::RYX_OK;
    }
    AuditZk("delete_meta_mutex", false);
    RYX_LOG_ERROR("Failed to clear " << mMetaMutexPath << ", ret is: " << rc
                                     << ", zookeeper get error:" << ZkLastMessage());
    return common::RYX_FAIL;
}

// Runs one election step: it tries to take the leader record, then moves mRole from its current
// value. Taking the record makes the node LEADER. If it was FOLLOWER, the previous leader's
// address is also marked BROKEN and this node's follower entry is removed. Failing to take the
// record turns LOOKING or LEADER into FOLLOWER and refreshes memory information for all nodes,
// while a FOLLOWER stays as is. Nested calls relock the recursive mZKHandleLock.
RyxResult ClusterZKAdapter::ZKElectionOperate(const Ref<MetaNodeInfo> &metaNode)
{
    std::lock_guard<std::recursive_mutex> guard(mZKHandleLock);
    ZK_HANDLE_CHECK_RET();
    META_NODE_CHECK_RET(metaNode);
    std::string own = metaNode->mLocalIp;
    bool created = true;
    RyxResult result = ZKTryBecomeMetaElectionLeader(metaNode, created);
    if (result != common::RYX_OK) {
        return result;
    }
    MetaNodeRole role = metaNode->mRole.load();
    if (created) {
        if (role == common::LOOKING) {
            RYX_LOG_INFO("Current metadata node changed from LOOKING to LEADER");
            metaNode->mRole.exchange(common::LEADER);
            // mLeaderLock is taken while mZKHandleLock is held, keeping the header's lock order.
            std::unique_lock<std::shared_mutex> leaderGuard(metaNode->mLeaderLock);
            metaNode->mLeaderIp = own;
            return common::RYX_OK;
        }
        if (role == common::LEADER) {
            RYX_LOG_WARN("Current metadata node changed from LEADER to LEADER, do nothing");
            return common::RYX_OK;
        }
        RYX_LOG_INFO("Current metadata node changed from FOLLOWER to LEADER");
        metaNode->mRole.exchange(common::LEADER);
        std::string old;
        {
            // The old leader's ip is copied out under the lock, so mLeaderLock is released before
            // ZKSetStatus runs.
            std::unique_lock<std::shared_mutex> leaderGuard(metaNode->mLeaderLock);
            old = metaNode->mLeaderIp;
        }
        // A failure here returns before the follower entry is deleted, leaving that entry in
        // place.
        result = ZKSetStatus(old, common::BROKEN);
        if (result != common::RYX_OK) {
            return result;
        }
        return ZKTryDeleteMetaElectionFollower(mMetaFollowerPath + "/" + own);
    }
    if (role == common::LOOKING || role == common::LEADER) {
        RYX_LOG_INFO("Current metadata node changed from " << (role == common::LOOKING ? "LOOKING" : "LEADER")
                                                           << " to FOLLOWER");
        metaNode->mRole.exchange(common::FOLLOWER);
        return ZKUpdateMemoryInformation(own, static_cast<common::MetaNodeStatus>(0), true);
    }
    RYX_LOG_DEBUG("Current metadata node is FOLLOWER, waiting for become LEADER, do nothing");
    return common::RYX_OK;
}

}  // namespace ryx::cluster
