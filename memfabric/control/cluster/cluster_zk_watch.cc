// The two subscriptions of the fabric's ZooKeeper adapter: the node list and
// the memory-region records, with their watchers.
#include "memfabric/control/cluster/cluster_zk_internal.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

namespace {

// Declared ahead because the watcher and this reader each name the other.
int HandOnNodeList(watcher_fn watcher);

// ZooKeeper watches fire once, so each matching child event re-reads the list and sets the watch
// again.
void NodeListWatch(zhandle_t *, int type, int, const char *path, void *)
{
    // No callback: the module stopped, and the watch ends here.
    if (type != ZOO_CHILD_EVENT || path == nullptr || strcmp(path, MF_NODE_DIR) != 0 || gNodeListCb.load() == nullptr) {
        return;
    }
    HandOnNodeList(NodeListWatch);
}

// Allowing at most four digits keeps the value below 10000, so it cannot overflow. "0042" gives
// 42; "1024" is written out but refused.
bool ParseNodeId(const char *name, uint32_t *nid)
{
    if (name == nullptr || *name == '\0' || strlen(name) > 4) {
        return false;
    }
    uint32_t value = 0;
    for (const char *c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint32_t>(*c - '0');
    }
    *nid = value;
    return value < CLUSTER_MAX_NODE_NUM;
}

// Reads the children of "/mf/node" with a watch and hands their ids on. The
// callback runs without the handle lock: it takes the meta lock, which comes
// first.
int HandOnNodeList(watcher_fn watcher)
{
    std::vector<uint32_t> ids;
    int rc = ZkWithHandle(__func__, [&](zhandle_t *zh) {
        String_vector children{0, nullptr};
        int ret = DoDlZooWgetChildren(zh, MF_NODE_DIR, watcher, nullptr, &children);
        if (ret != Z_OK) {
            MF_LOG_ERR("Get znode(%s) failed(%d).", MF_NODE_DIR, ret);
            ZkAudit(MF_AUDIT_RW_ZOOKEEPER, ret);
            return ret;
        }
        // An empty or oversized list is logged and no ids are collected, so the call returns Z_OK
        // without calling back.
        if (children.count <= 0 || children.count > static_cast<int32_t>(CLUSTER_MAX_NODE_NUM)) {
            MF_LOG_ERR("Cluster node num(%d) is invalid.", children.count);
        } else {
            for (int32_t i = 0; i < children.count; ++i) {
                uint32_t nid = 0;
                if (ParseNodeId(children.data[i], &nid)) {
                    ids.push_back(nid);
                }
            }
        }
        // The children are freed on every path after a successful read.
        int freed = DoDlDeallocateStringVector(&children);
        if (freed != Z_OK) {
            MF_LOG_ERR("DeallocateStringVector failed(%d).", freed);
        }
        return ret;
    });
    if (rc != Z_OK || ids.empty()) {
        return rc;
    }
    // The callback sees the ids in ascending order.
    std::sort(ids.begin(), ids.end());
    // Read after the lock is released, so a subscription cleared while the list was being read is
    // not called.
    ClusterNodeListCb cb = gNodeListCb.load();
    if (cb != nullptr) {
        cb(ids.data(), static_cast<uint32_t>(ids.size()));
    }
    return 0;
}

int ReadMr(zhandle_t *zh, const char *path, MfMrRecord *mr, watcher_fn watcher)
{
    int len = CLUSTER_RECORD_BUF_LEN;
    struct Stat stat {};
    // Each read sets a data watch on the record, so the next change reaches MrWatch.
    int rc = DoDlZooWget(zh, path, watcher, nullptr, reinterpret_cast<char *>(mr), &len, &stat);
    ZkAudit(MF_AUDIT_RW_ZOOKEEPER, rc);
    if (rc != Z_OK) {
        MF_LOG_ERR("Get znode(%s) failed(%d).", path, rc);
        return rc;
    }
    if (!ZkRecordFits(stat, len, mr->len, CLUSTER_RECORD_DATA_MAX)) {
        MF_LOG_ERR("Get znode(%s) failed(%d).", path, -1);
        return -1;
    }
    return 0;
}

// Only data changes pass. A deleted record fires another event type, and its watch is not set
// again.
void MrWatch(zhandle_t *, int type, int, const char *path, void *)
{
    if (type != ZOO_CHANGED_EVENT || path == nullptr || gMrCb.load() == nullptr) {
        return;
    }
    // Each event gets one record-sized heap buffer, freed after the callback, so the callback must
    // not keep the pointer.
    auto *mr = static_cast<MfMrRecord *>(malloc(CLUSTER_RECORD_BUF_LEN));
    if (mr == nullptr) {
        MF_LOG_ERR("Malloc mr failed.");
        return;
    }
    // Reading with MrWatch sets the watch again, since a watch fires only once.
    int rc = ZkWithHandle(__func__, [&](zhandle_t *zh) { return ReadMr(zh, path, mr, MrWatch); });
    ClusterMrCb cb = gMrCb.load();
    if (rc == 0 && cb != nullptr) {
        cb(mr);
    }
    free(mr);
}

}  // namespace

extern "C" int ClusterZkSubNodeList(ClusterNodeListCb cb)
{
    // Stored before the first read, so an event fired right after the watch is set finds the
    // callback.
    gNodeListCb.store(cb);
    return HandOnNodeList(NodeListWatch) == Z_OK ? 0 : -1;
}

extern "C" int ClusterZkSubMr(ClusterMrCb cb)
{
    // No ZooKeeper call here: the watches are set as ClusterZkGetMrBuff reads each node's record.
    gMrCb.store(cb);
    return 0;
}

extern "C" void ClusterZkClearSubscriptions(void)
{
    // The write lock waits for ZooKeeper calls in flight; callbacks already running outside the
    // lock may still finish.
    pthread_rwlock_wrlock(&gZkHandleLock);
    gNodeListCb.store(nullptr);
    gMrCb.store(nullptr);
    pthread_rwlock_unlock(&gZkHandleLock);
}

extern "C" int ClusterZkGetMrBuff(uint32_t nid, MfMrRecord *mr)
{
    char path[PATH_LEN];
    if (!ZkNodePath(path, MF_MR_DIR, nid, "mr")) {
        return -1;
    }
    return ZkWithHandle(__func__, [&](zhandle_t *zh) { return ReadMr(zh, path, mr, MrWatch); });
}
