// The node table's queries and the local memory-region record.
#include <stdlib.h>
#include <string.h>

#include "chkmem.h"
#include "memfabric/common/mf_log.h"
#include "memfabric/control/cluster/cluster_internal.h"
#include "memfabric/control/cluster/cluster_meta.h"
#include "memfabric/control/cluster/cluster_zk.h"
#include "memfabric/platform/adapter/compute/mf_module.h"

// Statically initialised, so it can be taken before ClusterMetaInit and after ClusterMetaStop.
pthread_rwlock_t gMetaLock = PTHREAD_RWLOCK_INITIALIZER;
// Static storage starts zeroed: each entry is NEVER_SEEN (0) with null buffers until a node-list
// event brings it online.
ClusterMetaNode gClusterNodes[CLUSTER_MAX_NODE_NUM];
ClusterMetaNode gLocalNode;
// Invalid until ClusterMetaInit stores the registered id, and again after ClusterMetaStop.
std::atomic<uint32_t> gLocalNodeId{CLUSTER_INVALID_NODE_ID};
bool gMetaRunning = false;

extern "C" uint32_t ClusterMetaGetLocalNodeId(void)
{
    // Local mode never starts membership: its one node is node 0.
    if ((MF_GetInitFlags() & MF_INIT_FLAG_LOCAL_MODE) != 0) {
        return 0;
    }
    return gLocalNodeId.load(std::memory_order_relaxed);
}

extern "C" bool ClusterMetaNodeIsOnline(uint32_t nid)
{
    if (nid >= CLUSTER_MAX_NODE_NUM) {
        MF_LOG_ERR("Invalid node id(%u).", nid);
        return false;
    }
    // A relaxed read without the lock; an id out of range is logged and counts as not online.
    return ClusterNodeState(gClusterNodes[nid]) == CLUSTER_NODE_ONLINE;
}

extern "C" int ClusterMetaGetNodeListByState(uint32_t state, uint32_t **list, uint32_t *num)
{
    // Only ONLINE (1) or OFFLINE (2) can be asked for; NEVER_SEEN is refused with -1.
    if ((state != CLUSTER_NODE_ONLINE && state != CLUSTER_NODE_OFFLINE) || list == nullptr || num == nullptr) {
        MF_LOG_ERR("Invalid param, state(%u) or nid list is null or node num is null.", state);
        return -1;
    }
    // Sized for all 1024 ids whatever the count, so the scan cannot overflow it; the caller frees
    // it even when count is 0.
    auto *ids = static_cast<uint32_t *>(malloc(CLUSTER_MAX_NODE_NUM * sizeof(uint32_t)));
    if (ids == nullptr) {
        return -1;
    }
    uint32_t count = 0;
    // The read lock makes the list one consistent snapshot against the callbacks that change
    // states.
    pthread_rwlock_rdlock(&gMetaLock);
    for (uint32_t nid = 0; nid < CLUSTER_MAX_NODE_NUM; ++nid) {
        if (ClusterNodeState(gClusterNodes[nid]) == static_cast<int32_t>(state)) {
            ids[count++] = nid;
        }
    }
    pthread_rwlock_unlock(&gMetaLock);
    *list = ids;
    *num = count;
    return 0;
}

extern "C" int ClusterMetaGetNodeInfo(uint32_t nid, MfClusterNodeInfo *info)
{
    if (nid >= CLUSTER_MAX_NODE_NUM) {
        MF_LOG_ERR("Invalid node id(%u).", nid);
        return -1;
    }
    const ClusterMetaNode &entry = gClusterNodes[nid];
    int32_t state = ClusterNodeState(entry);
    // The acquire load pairs with the release store in AllocEntry, so the record is seen fully
    // zeroed or filled, never half-published.
    const MfNodeRecord *node = __atomic_load_n(&entry.node, __ATOMIC_ACQUIRE);
    if (state == CLUSTER_NODE_NEVER_SEEN || node == nullptr || info == nullptr) {
        MF_LOG_ERR("Invalid, node id(%u).", nid);
        return -1;
    }
    int ret = memcpy_s(info->ip, sizeof(info->ip), node->ip, sizeof(node->ip));
    if (ret != 0) {
        MF_LOG_ERR("Copy node ip failed(%d).", ret);
        return -1;
    }
    // Forces a terminator even when the stored address fills the whole buffer.
    info->ip[CLUSTER_IP_LEN - 1] = '\0';
    info->nodeId = nid;
    info->port = node->port;
    info->state = state;
    // The change count and time are read without the lock, so they can come from different
    // changes.
    info->changeCount = entry.changeCount;
    info->changeTime = entry.changeTime;
    return 0;
}

extern "C" const char *ClusterMetaGetNodePrinciple(uint32_t nid)
{
    if (nid >= CLUSTER_MAX_NODE_NUM) {
        MF_LOG_ERR("Invalid node id(%u).", nid);
        return nullptr;
    }
    // Returns a pointer into the entry's own buffer, not a copy.
    const MfPrincipleRecord *principle = __atomic_load_n(&gClusterNodes[nid].principle, __ATOMIC_ACQUIRE);
    return principle != nullptr ? principle->data : nullptr;
}

extern "C" int ClusterMetaUpdateLocalMr(const char *mrList, uint32_t len)
{
    pthread_rwlock_wrlock(&gMetaLock);
    // The transport may publish before the "cluster" row ran, or after it
    // stopped: nothing to update then.
    if (!gMetaRunning || gLocalNode.mr == nullptr || (mrList == nullptr && len != 0)) {
        pthread_rwlock_unlock(&gMetaLock);
        return -1;
    }
    // A refused copy must leave the record as it was.
    int ret = len > CLUSTER_RECORD_DATA_MAX ? CHKMEM_ERANGE : 0;
    if (ret == 0 && len != 0) {
        ret = memcpy_s(gLocalNode.mr->data, CLUSTER_RECORD_DATA_MAX, mrList, len);
    }
    if (ret != 0) {
        pthread_rwlock_unlock(&gMetaLock);
        MF_LOG_ERR("Buf memory copy failed ret(%d).", ret);
        return ret;
    }
    gLocalNode.mr->len = len;
    uint32_t nid = gLocalNodeId.load(std::memory_order_relaxed);
    // Published to ZooKeeper while the write lock is still held; any error there becomes -1.
    ret = ClusterZkSetMrBuff(nid, gLocalNode.mr);
    pthread_rwlock_unlock(&gMetaLock);
    if (ret != 0) {
        MF_LOG_ERR("Notify link failed, node id(%u) ret(%d).", nid, ret);
        return -1;
    }
    return 0;
}
