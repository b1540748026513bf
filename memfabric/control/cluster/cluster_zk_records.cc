// Single records of the fabric's ZooKeeper adapter.
#include "memfabric/control/cluster/cluster_zk_internal.h"

#include <string.h>

// Accepts a record read into a 1024-byte buffer only when the bytes read
// cover its head and its n.
bool ZkRecordFits(const struct Stat &stat, int len, uint32_t n, uint32_t maxN)
{
    // The check is 8 + n at most len: for len 108, n 100 passes and n 101 fails. A stat length
    // above 1024 means the stored record was cut short to fit the buffer.
    return stat.dataLength <= static_cast<int32_t>(CLUSTER_RECORD_BUF_LEN) && len >= 8 && n <= maxN &&
           static_cast<uint32_t>(len) >= CLUSTER_RECORD_HEAD_LEN + n;
}

extern "C" int ClusterZkGetNodeInfo(uint32_t nid, MfNodeRecord *node)
{
    char path[PATH_LEN];
    if (!ZkNodePath(path, MF_NODE_DIR, nid, "node")) {
        return -1;
    }
    return ZkWithHandle(__func__, [&](zhandle_t *zh) {
        // Zeroing first leaves every field past the end of a shorter stored record at zero.
        memset(node, 0, sizeof(*node));
        int len = sizeof(*node);
        int rc = DoDlZooGet(zh, path, 0, reinterpret_cast<char *>(node), &len, nullptr);
        ZkAudit(MF_AUDIT_RW_ZOOKEEPER, rc);
        if (rc != Z_OK) {
            MF_LOG_ERR("Get znode(%s) failed(%d).", path, rc);
            return rc;
        }
        // Stored text fields may lack a NUL, so the last byte of each is forced to one.
        node->ip[CLUSTER_IP_LEN - 1] = '\0';
        node->hostName[CLUSTER_HOST_LEN - 1] = '\0';
        return 0;
    });
}

extern "C" int ClusterZkGetPrincipleBuff(uint32_t nid, MfPrincipleRecord *principle)
{
    char path[PATH_LEN];
    if (!ZkNodePath(path, MF_PRINCIPLE_DIR, nid, "principle")) {
        return -1;
    }
    return ZkWithHandle(__func__, [&](zhandle_t *zh) {
        int len = CLUSTER_RECORD_BUF_LEN;
        struct Stat stat {};
        int rc = DoDlZooGet(zh, path, 0, reinterpret_cast<char *>(principle), &len, &stat);
        ZkAudit(MF_AUDIT_RW_ZOOKEEPER, rc);
        if (rc != Z_OK) {
            MF_LOG_ERR("Get znode(%s) failed(%d).", path, rc);
            return rc;
        }
        // An empty principal is refused before the fit check, so the NUL written below never lands
        // at data[-1].
        if (len >= 8 && principle->len == 0) {
            MF_LOG_ERR("Get znode(%s) failed, real len(%u).", path, principle->len);
            return -1;
        }
        if (!ZkRecordFits(stat, len, principle->len, CLUSTER_RECORD_DATA_MAX)) {
            MF_LOG_ERR("Get znode(%s) failed(%d).", path, -1);
            return -1;
        }
        // n counts the NUL, so the last counted byte is made one even if the stored text had none.
        principle->data[principle->len - 1] = '\0';
        return 0;
    });
}

extern "C" int ClusterZkSetMrBuff(uint32_t nid, const MfMrRecord *mr)
{
    char path[PATH_LEN];
    if (!ZkNodePath(path, MF_MR_DIR, nid, "mr")) {
        return -1;
    }
    return ZkWithHandle(__func__, [&](zhandle_t *zh) {
        // This only sets: a missing record gives -1 here, where ZkPutRecord would create it.
        int rc = DoDlZooSet(zh, path, reinterpret_cast<const char *>(mr),
                            static_cast<int>(CLUSTER_RECORD_HEAD_LEN + mr->len), -1);
        ZkAudit(MF_AUDIT_RW_ZOOKEEPER, rc);
        if (rc != Z_OK) {
            MF_LOG_ERR("Set znode(%s) failed(%d).", path, rc);
            return -1;
        }
        return 0;
    });
}

extern "C" int ClusterZkInsertNodeInfo(const MfNodeRecord *node)
{
    char path[PATH_LEN];
    if (!ZkNodePath(path, MF_NODE_DIR, node->nodeId, "node")) {
        return -1;
    }
    return ZkWithHandle(__func__, [&](zhandle_t *zh) {
        // An entry already there counts as done and is audited as 0; its content is neither
        // compared nor replaced.
        int rc = ZkCreateNode(zh, path, reinterpret_cast<const char *>(node), sizeof(*node), ZOO_EPHEMERAL, nullptr, 0);
        ZkAudit(MF_AUDIT_RW_ZOOKEEPER, rc == Z_NODEEXISTS ? 0 : rc);
        if (rc != Z_OK && rc != Z_NODEEXISTS) {
            MF_LOG_ERR("Create znode(%s) failed(%d).", path, rc);
            return -1;
        }
        return 0;
    });
}

namespace {

int DeleteRecord(const char *dir, uint32_t nid, const char *what)
{
    char path[PATH_LEN];
    if (!ZkNodePath(path, dir, nid, what)) {
        return -1;
    }
    return ZkWithHandle(__func__, [&](zhandle_t *zh) {
        // Version -1 deletes whatever version is stored; an absent node is audited as 0.
        int rc = DoDlZooDelete(zh, path, -1);
        ZkAudit(MF_AUDIT_RW_ZOOKEEPER, rc == Z_NONODE ? 0 : rc);
        if (rc != Z_OK && rc != Z_NONODE) {
            MF_LOG_ERR("Delete znode(%s) failed(%d).", path, rc);
            return -1;
        }
        return 0;
    });
}

}  // namespace

extern "C" int ClusterZkDeleteNodeInfo(uint32_t nid)
{
    return DeleteRecord(MF_NODE_DIR, nid, "node");
}

extern "C" int ClusterZkDeleteCapacity(uint32_t nid)
{
    return DeleteRecord(MF_CAPACITY_DIR, nid, "capacity");
}

extern "C" int ClusterZkRecordCapacity(uint32_t nid, const MfCapacityRecord *record, uint32_t len)
{
    char path[PATH_LEN];
    if (!ZkNodePath(path, MF_CAPACITY_DIR, nid, "capacity")) {
        return -1;
    }
    return ZkWithHandle(__func__, [&](zhandle_t *zh) {
        // Writes len bytes exactly as the caller gives them. ZOO_EPHEMERAL applies only when the
        // node is created; an existing node is set in place.
        return ZkPutRecord(zh, path, reinterpret_cast<const char *>(record), static_cast<int>(len), ZOO_EPHEMERAL);
    });
}
