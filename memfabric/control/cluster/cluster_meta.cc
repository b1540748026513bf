// The node's membership: its start, the node-list and memory-region events,
// the restore in a new session, and leaving.
#include <stdlib.h>
#include <string.h>

#include "chkmem.h"
#include "memfabric/common/mf_config.h"
#include "memfabric/common/mf_log.h"
#include "memfabric/common/mf_thread.h"
#include "memfabric/control/cluster/cluster_internal.h"
#include "memfabric/control/cluster/cluster_link.h"
#include "memfabric/control/cluster/cluster_meta.h"
#include "memfabric/control/cluster/cluster_zk.h"

namespace {

// Frees all three buffers of an entry and nulls the pointers; free on a null pointer does nothing,
// so a second call is harmless.
void FreeEntry(ClusterMetaNode &entry)
{
    free(entry.node);
    free(entry.principle);
    free(entry.mr);
    // Release stores pair with the acquire loads in ClusterMetaGetNodeInfo and
    // ClusterMetaGetNodePrinciple; mr is not read that way.
    __atomic_store_n(&entry.node, nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&entry.principle, nullptr, __ATOMIC_RELEASE);
    entry.mr = nullptr;
}

// Allocates only the buffers still missing, so an entry that was online before keeps and reuses
// its buffers; on failure, buffers allocated earlier stay in the entry.
bool AllocEntry(ClusterMetaNode &entry)
{
    if (entry.node == nullptr) {
        auto *node = static_cast<MfNodeRecord *>(calloc(1, sizeof(MfNodeRecord)));
        if (node == nullptr) {
            MF_LOG_ERR("Malloc node failed.");
            return false;
        }
        // Published zeroed with release, so a lock-free reader sees either null or a zero-filled
        // record.
        __atomic_store_n(&entry.node, node, __ATOMIC_RELEASE);
    }
    if (entry.principle == nullptr) {
        auto *principle = static_cast<MfPrincipleRecord *>(calloc(1, sizeof(MfPrincipleRecord)));
        if (principle == nullptr) {
            MF_LOG_ERR("Malloc principle failed.");
            return false;
        }
        __atomic_store_n(&entry.principle, principle, __ATOMIC_RELEASE);
    }
    if (entry.mr == nullptr) {
        entry.mr = static_cast<MfMrRecord *>(calloc(1, sizeof(MfMrRecord)));
        if (entry.mr == nullptr) {
            MF_LOG_ERR("Malloc mr failed.");
            return false;
        }
    }
    return true;
}

// Reads a listed node's records (watching its regions) and adds it to the
// transport; 0 or the failing step's result.
int BringOnline(uint32_t nid, ClusterMetaNode &entry)
{
    // Order: buffers, node record, principal, regions, then the transport; the first failure
    // returns its result and the caller leaves the entry not online.
    if (!AllocEntry(entry)) {
        return -1;
    }
    // The entry's own buffers are read without the lock by the queries, so
    // records are read into scratch copies and copied in whole.
    MfNodeRecord node;
    // Read into a stack copy and copied into entry.node only once the principal and regions were
    // read, so a failure leaves the old node record in place.
    int ret = ClusterZkGetNodeInfo(nid, &node);
    if (ret != 0) {
        MF_LOG_ERR("Get node failed, node id(%u) ret(%d).", nid, ret);
        return ret;
    }
    // The principal and the regions are read straight into the entry's own buffers.
    ret = ClusterZkGetPrincipleBuff(nid, entry.principle);
    if (ret != 0) {
        MF_LOG_ERR("Get principle failed, node id(%u) ret(%d).", nid, ret);
        return ret;
    }
    ret = ClusterZkGetMrBuff(nid, entry.mr);
    if (ret != 0) {
        MF_LOG_ERR("Get mr failed, node id(%u) ret(%d).", nid, ret);
        return ret;
    }
    *entry.node = node;
    // The transport gets the address, port and region list; a nonzero result keeps the entry from
    // being marked online.
    ret = ClusterUcxLinkEventAddNode(nid, node.ip, node.port, entry.mr->data, entry.mr->len);
    if (ret != 0) {
        MF_LOG_ERR("Notify link failed, node id(%u) ret(%d).", nid, ret);
    }
    return ret;
}

int FillLocalEntry()
{
    // Runs under the meta write lock taken by ClusterMetaInit, and fills the local records from
    // the configuration.
    if (!AllocEntry(gLocalNode)) {
        return -1;
    }
    MfNodeRecord *node = gLocalNode.node;
    node->port = MfConfigLocalPort();
    int ret = strcpy_s(node->ip, sizeof(node->ip), MfConfigIpv4AddrStr());
    if (ret != 0) {
        MF_LOG_ERR("Copy ip failed, ret(%d).", ret);
        return -1;
    }
    const char *host = MfConfigHostName();
    if (host == nullptr) {
        MF_LOG_ERR("host is null.");
        return -1;
    }
    ret = strcpy_s(node->hostName, sizeof(node->hostName), host);
    if (ret != 0) {
        MF_LOG_ERR("Copy host failed, ret(%d).", ret);
        return -1;
    }
    const char *principle = MfConfigLocalPrinciple();
    // A missing principal is stored as the empty string.
    principle = principle != nullptr ? principle : "";
    ret = strcpy_s(gLocalNode.principle->data, CLUSTER_RECORD_DATA_MAX, principle);
    if (ret != 0) {
        MF_LOG_ERR("Get local principle failed, ret(%d).", ret);
        return -1;
    }
    // The length counts the terminator: "abc" gives 4, the empty string gives 1.
    gLocalNode.principle->len = static_cast<uint32_t>(strlen(principle) + 1);
    uint32_t mrLen = 0;
    ret = ClusterUcxLinkGetLocalMr(gLocalNode.mr->data, &mrLen, CLUSTER_RECORD_DATA_MAX);
    // The regions are written into the buffer first and the reported length checked afterwards
    // against the buffer's size.
    if (ret != 0 || mrLen > CLUSTER_RECORD_DATA_MAX) {
        MF_LOG_ERR("Get local mr failed, ret(%d).", ret);
        return -1;
    }
    gLocalNode.mr->len = mrLen;
    // Reset so that after ClusterSetNodeState the count reads 1.
    gLocalNode.changeCount = 0;
    ClusterSetNodeState(gLocalNode, CLUSTER_NODE_ONLINE, MfGetSecondsTime());
    return 0;
}

int Subscribe()
{
    // The node-list callback is subscribed before the region callback; either failure gives -1.
    int ret = ClusterZkSubNodeList(ClusterMetaPubNodeList);
    if (ret != 0) {
        MF_LOG_ERR("Subscribe nodelist failed, ret(%d).", ret);
        return -1;
    }
    ret = ClusterZkSubMr(ClusterMetaPubMr);
    if (ret != 0) {
        MF_LOG_ERR("Subscribe mr failed, ret(%d).", ret);
        return -1;
    }
    return 0;
}

// Peers that stayed listed across a session change were watched in the old
// session: read their regions again, which watches them in the new one.
void RewatchPeerRegions()
{
    // Must run without the meta lock: ClusterMetaPubMr takes it for writing for each peer.
    uint32_t *ids = nullptr;
    uint32_t count = 0;
    if (ClusterMetaGetNodeListByState(CLUSTER_NODE_ONLINE, &ids, &count) != 0) {
        return;
    }
    // One scratch record is reused for every peer; if it cannot be allocated, no peer is read.
    auto *mr = static_cast<MfMrRecord *>(malloc(sizeof(MfMrRecord)));
    uint32_t local = gLocalNodeId.load(std::memory_order_relaxed);
    for (uint32_t i = 0; mr != nullptr && i < count; ++i) {
        if (ids[i] == local) {
            continue;
        }
        int ret = ClusterZkGetMrBuff(ids[i], mr);
        if (ret != 0) {
            MF_LOG_ERR("Get mr failed, node id(%u) ret(%d).", ids[i], ret);
            continue;
        }
        // Copies the regions into the peer's entry and adds the peer to the transport again; peers
        // no longer online are refused there.
        ClusterMetaPubMr(mr);
    }
    free(mr);
    free(ids);
}

}  // namespace

extern "C" int ClusterMetaInit(void)
{
    const char *zkServer = MfConfigZkServerList();
    // The local entry is filled and registered under the write lock, so ClusterMetaRestore and
    // ClusterMetaInsertNode never see it half-built.
    pthread_rwlock_wrlock(&gMetaLock);
    int ret = FillLocalEntry();
    if (ret == 0) {
        ret = ClusterZkRegisteNode(gLocalNode.node, gLocalNode.principle, gLocalNode.mr,
                                   zkServer != nullptr ? zkServer : "");
    }
    // On failure the local buffers are freed and the entry is set back to NEVER_SEEN, so later
    // restores and inserts report the local records as missing.
    if (ret != 0) {
        FreeEntry(gLocalNode);
        __atomic_store_n(&gLocalNode.state, CLUSTER_NODE_NEVER_SEEN, __ATOMIC_RELAXED);
        pthread_rwlock_unlock(&gMetaLock);
        return -1;
    }
    // The id assigned at registration becomes the local id; gMetaRunning is set before
    // subscribing, so the first node-list callback is accepted.
    gLocalNodeId.store(gLocalNode.node->nodeId, std::memory_order_relaxed);
    gMetaRunning = true;
    pthread_rwlock_unlock(&gMetaLock);

    // Threads are allowed before the capacity task starts; the task's start result is what
    // ClusterMetaInit returns.
    ClusterThreadsAllow();
    if (Subscribe() != 0) {
        return -1;
    }
    return ClusterCapacityStart();
}

extern "C" int ClusterMetaPubNodeList(const uint32_t *ids, uint32_t count)
{
    // The set of listed ids is built before locking; ids of 1024 and above are dropped, and
    // duplicates set the same flag.
    bool listed[CLUSTER_MAX_NODE_NUM] = {false};
    for (uint32_t i = 0; i < count; ++i) {
        if (ids[i] < CLUSTER_MAX_NODE_NUM) {
            listed[ids[i]] = true;
        }
    }
    pthread_rwlock_wrlock(&gMetaLock);
    // Before ClusterMetaInit or after ClusterMetaStop the table is left untouched.
    if (!gMetaRunning) {
        pthread_rwlock_unlock(&gMetaLock);
        return -1;
    }
    // Example: listed {1,3} while 1 and 2 are online: 2 goes offline with a delete event, 3 is
    // brought online, and 1 is left as it is.
    for (uint32_t nid = 0; nid < CLUSTER_MAX_NODE_NUM; ++nid) {
        ClusterMetaNode &entry = gClusterNodes[nid];
        int32_t state = ClusterNodeState(entry);
        if (!listed[nid]) {
            // Only online entries turn offline and tell the transport; NEVER_SEEN and OFFLINE
            // entries stay as they are.
            if (state == CLUSTER_NODE_ONLINE) {
                ClusterSetNodeState(entry, CLUSTER_NODE_OFFLINE, MfGetSecondsTime());
                ClusterUcxLinkEventDelNode(nid);
            }
            continue;
        }
        if (state == CLUSTER_NODE_ONLINE) {
            continue;
        }
        // Listed entries that are NEVER_SEEN or OFFLINE are read and added again.
        int ret = BringOnline(nid, entry);
        if (ret == 0) {
            ClusterSetNodeState(entry, CLUSTER_NODE_ONLINE, MfGetSecondsTime());
            continue;
        }
        // A node never seen loses its buffers again; an entry that was online keeps them, since
        // lock-free readers may still point into them.
        if (state == CLUSTER_NODE_NEVER_SEEN) {
            FreeEntry(entry);
        }
        MF_LOG_ERR("Update node online, node id(%u) ret(%d).", nid, ret);
    }
    pthread_rwlock_unlock(&gMetaLock);
    // Failures for single nodes are only logged and keep their entry not online; the next
    // node-list event tries them again.
    return 0;
}

extern "C" int ClusterMetaPubMr(const MfMrRecord *record)
{
    if (record == nullptr) {
        return -1;
    }
    uint32_t nid = record->nodeId;
    if (nid >= CLUSTER_MAX_NODE_NUM) {
        MF_LOG_ERR("Invalid, node id(%u).", nid);
        return -1;
    }
    pthread_rwlock_wrlock(&gMetaLock);
    ClusterMetaNode &entry = gClusterNodes[nid];
    int32_t state = ClusterNodeState(entry);
    // Regions are taken only for online entries while the module runs; all other cases, logged as
    // a warning, give -1.
    if (!gMetaRunning || state != CLUSTER_NODE_ONLINE) {
        pthread_rwlock_unlock(&gMetaLock);
        MF_LOG_WARNING("No need, node id(%u) state(%d).", nid, state);
        return -1;
    }
    // Copies the head and len data bytes; memcpy_s refuses the copy when that exceeds
    // sizeof(MfMrRecord), and the old regions stay.
    int ret = memcpy_s(entry.mr, sizeof(MfMrRecord), record, CLUSTER_RECORD_HEAD_LEN + record->len);
    if (ret != 0) {
        pthread_rwlock_unlock(&gMetaLock);
        MF_LOG_ERR("Mr memcpy failed, ret(%d).", ret);
        return -1;
    }
    // The peer is added to the transport again with its new region list, while the write lock is
    // still held.
    ret = ClusterUcxLinkEventAddNode(nid, entry.node->ip, entry.node->port, entry.mr->data, entry.mr->len);
    pthread_rwlock_unlock(&gMetaLock);
    if (ret != 0) {
        MF_LOG_ERR("Notify link failed, node id(%u) ret(%d).", nid, ret);
        return -1;
    }
    return 0;
}

extern "C" int ClusterMetaRestore(void)
{
    // Checked twice: under a read lock before reconnecting, and again under the write lock before
    // registering.
    auto localRecordsExist = [] {
        return gMetaRunning && gLocalNode.node != nullptr && gLocalNode.principle != nullptr &&
               gLocalNode.mr != nullptr;
    };
    pthread_rwlock_rdlock(&gMetaLock);
    bool known = localRecordsExist();
    pthread_rwlock_unlock(&gMetaLock);
    if (!known) {
        MF_LOG_ERR("Local base info invalid.");
        return -1;
    }
    // Without the meta lock: the transport may read the node table meanwhile.
    int ret = ClusterEdgeReconnect();
    if (ret != 0) {
        MF_LOG_ERR("Reconnect link failed, ret(%d).", ret);
        return -1;
    }
    pthread_rwlock_wrlock(&gMetaLock);
    ret = localRecordsExist()
              ? ClusterZkRegisteNode(gLocalNode.node, gLocalNode.principle, gLocalNode.mr, MfConfigZkServerList())
              : -1;
    pthread_rwlock_unlock(&gMetaLock);
    if (ret != 0) {
        MF_LOG_ERR("Register zkadapter failed, ret(%d).", ret);
        return -1;
    }
    // After registering: subscribe again, watch the remaining peers' regions, set the link up and
    // release the capacity task.
    if (Subscribe() != 0) {
        return -1;
    }
    RewatchPeerRegions();
    ClusterLinkUpdateState(CLUSTER_LINK_UP);
    ClusterCapacityPost();
    return 0;
}

extern "C" int ClusterMetaInsertNode(uint32_t nid)
{
    if (nid >= CLUSTER_MAX_NODE_NUM) {
        MF_LOG_ERR("Cluster meta insert node failed, nodeid(%u) is invalid.", nid);
        return -1;
    }
    // The local record is copied under the read lock, and the ZooKeeper call runs on the copy
    // without the lock, under the id the caller passes.
    MfNodeRecord node;
    pthread_rwlock_rdlock(&gMetaLock);
    bool known = gLocalNode.node != nullptr;
    if (known) {
        node = *gLocalNode.node;
    }
    pthread_rwlock_unlock(&gMetaLock);
    if (!known) {
        MF_LOG_ERR("Local base info invalid.");
        return -1;
    }
    node.nodeId = nid;
    return ClusterZkInsertNodeInfo(&node) == 0 ? 0 : -1;
}

extern "C" int ClusterMetaDeleteNode(uint32_t nid)
{
    if (nid >= CLUSTER_MAX_NODE_NUM) {
        MF_LOG_ERR("Cluster meta delete node failed, nodeid(%u) is invalid.", nid);
        return -1;
    }
    // Any nonzero ZooKeeper result becomes -1.
    return ClusterZkDeleteNodeInfo(nid) == 0 ? 0 : -1;
}

extern "C" void ClusterMetaStop(void)
{
    // Threads stop first, with ClusterCapacityWake releasing a parked capacity task, so none of
    // them uses ZooKeeper during the teardown.
    ClusterThreadsStop(ClusterCapacityWake);
    ClusterZkClearSubscriptions();
    uint32_t nid = gLocalNodeId.load(std::memory_order_relaxed);
    // Records are deleted only when an id was ever assigned; before registration the id is invalid
    // and ZooKeeper is not called.
    if (nid < CLUSTER_MAX_NODE_NUM) {
        ClusterZkDeleteNodeInfo(nid);
        ClusterZkDeleteCapacity(nid);
    }
    ClusterRemoveZkHandler();
    pthread_rwlock_wrlock(&gMetaLock);
    // gMetaRunning is cleared first, so any callback that arrives later returns without touching
    // the table.
    gMetaRunning = false;
    uint64_t now = MfGetSecondsTime();
    // Peers go offline without transport events, and their buffers stay for the lock-free readers.
    for (auto &entry : gClusterNodes) {
        if (ClusterNodeState(entry) == CLUSTER_NODE_ONLINE) {
            ClusterSetNodeState(entry, CLUSTER_NODE_OFFLINE, now);
        }
    }
    FreeEntry(gLocalNode);
    // The local entry returns to NEVER_SEEN and the local id to invalid, so
    // ClusterMetaGetLocalNodeId reports 0xFFFFFFFF again outside local mode.
    __atomic_store_n(&gLocalNode.state, CLUSTER_NODE_NEVER_SEEN, __ATOMIC_RELAXED);
    gLocalNodeId.store(CLUSTER_INVALID_NODE_ID, std::memory_order_relaxed);
    pthread_rwlock_unlock(&gMetaLock);
}

extern "C" int ClusterMetaExit(void)
{
    pthread_rwlock_wrlock(&gMetaLock);
    // Frees the local buffers again; after a stop they are already null, and free does nothing
    // then. It also destroys the capacity task's semaphore.
    FreeEntry(gLocalNode);
    pthread_rwlock_unlock(&gMetaLock);
    ClusterCapacityDestroy();
    return 0;
}
