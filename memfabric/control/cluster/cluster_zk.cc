// The fabric's ZooKeeper adapter: the session handle, the "/mf" tree, node
// ids and the node's registration.
#include "memfabric/control/cluster/cluster_zk_internal.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "chkmem.h"

// Guards gZkHandle. Every ZooKeeper call reads it through ZkWithHandle, and only the swap or clear
// of the handle writes it, so a write lock waits out the calls in flight.
pthread_rwlock_t gZkHandleLock = PTHREAD_RWLOCK_INITIALIZER;
zhandle_t *gZkHandle = nullptr;
std::atomic<ClusterNodeListCb> gNodeListCb{nullptr};
std::atomic<ClusterMrCb> gMrCb{nullptr};

namespace {

// Seconds registration waits after deleting a node that an earlier session left under the same id.
constexpr uint32_t STALE_NODE_WAIT_SECONDS = 15;
constexpr const char *MF_ROOT = "/mf";
constexpr const char *MF_IP_DIR = "/mf/ip";
constexpr const char *MF_GENERATOR_DIR = "/mf/nodeid_generator";
constexpr const char *MF_GENERATOR_PREFIX = "/mf/nodeid_generator/";

// Makes ClusterInitZkMgr reset the shared state only once per process.
std::atomic<bool> gZkMgrInit{false};

// New nodes: all rights for the session's authenticated identity, read for
// anyone. The client's permission bits (the access library does not export
// its constants).
constexpr int32_t PERM_READ = 1;
constexpr int32_t PERM_ALL = 31;
char gSchemeAuth[] = "auth";
char gSchemeWorld[] = "world";
char gIdEmpty[] = "";
char gIdAnyone[] = "anyone";
// Two entries: full rights for the identity the session authenticated with, and read for anyone.
ACL gRestrictedEntries[] = {{PERM_ALL, {gSchemeAuth, gIdEmpty}}, {PERM_READ, {gSchemeWorld, gIdAnyone}}};
ACL_vector gRestrictedAcl = {2, gRestrictedEntries};

// Parents come before children in the list, since ZooKeeper creates no missing parents; a
// directory that already exists counts as made, so repeated registrations pass.
int MakeDirs(zhandle_t *zh)
{
    const char *dirs[] = {MF_ROOT,          MF_IP_DIR, MF_NODE_DIR,     MF_CAPACITY_DIR,
                          MF_PRINCIPLE_DIR, MF_MR_DIR, MF_GENERATOR_DIR};
    for (const char *dir : dirs) {
        int rc = ZkCreateNode(zh, dir, nullptr, -1, 0, nullptr, 0);
        if (rc != Z_OK && rc != Z_NODEEXISTS) {
            MF_LOG_ERR("Create znode(%s) failed(%d).", dir, rc);
            return -1;
        }
    }
    return 0;
}

// "/mf/ip/<address>" keeps an address's id for good; a new address takes the
// next value of the sequence counter. Ids index per-node tables, so a stored
// value that is no 4-byte id below 1024 fails.
int GenerateNodeId(zhandle_t *zh, MfNodeRecord *node)
{
    char ipPath[PATH_LEN];
    if (sprintf_s(ipPath, PATH_LEN, "%s/%s", MF_IP_DIR, node->ip) < 0) {
        MF_LOG_ERR("Sprintf_s ip path failed.");
        return -1;
    }
    uint32_t nid = CLUSTER_INVALID_NODE_ID;
    int len = sizeof(nid);
    struct Stat stat {};
    // An address seen before keeps its stored id. The buffer holds exactly four bytes, and the
    // stat's full length is checked below, so a longer value is not taken truncated.
    int rc = DoDlZooGet(zh, ipPath, 0, reinterpret_cast<char *>(&nid), &len, &stat);
    if (rc == Z_OK) {
        ZkAudit(MF_AUDIT_RW_ZOOKEEPER, 0);
        if (stat.dataLength != static_cast<int32_t>(sizeof(nid)) || nid >= CLUSTER_MAX_NODE_NUM) {
            MF_LOG_ERR("Invalid node id in znode(%s), length(%d).", ipPath, stat.dataLength);
            return -1;
        }
        node->nodeId = nid;
        return 0;
    }
    if (rc != Z_NONODE) {
        MF_LOG_ERR("Get znode(%s) failed(%d).", ipPath, rc);
        ZkAudit(MF_AUDIT_RW_ZOOKEEPER, rc);
        return -1;
    }
    char created[PATH_LEN] = {0};
    // ZooKeeper appends a ten-digit zero-padded counter to a sequential name, so
    // "/mf/nodeid_generator/0000000007" gives id 7. The parent's counter only grows, so once 1024
    // values have been handed out, no new address gets an id.
    rc = ZkCreateNode(zh, MF_GENERATOR_PREFIX, nullptr, -1, ZOO_EPHEMERAL | ZOO_SEQUENCE, created, PATH_LEN);
    ZkAudit(MF_AUDIT_RW_ZOOKEEPER, rc);
    if (rc != Z_OK) {
        MF_LOG_ERR("Create znode(%s) failed(%d).", MF_GENERATOR_PREFIX, rc);
        return rc;
    }
    const char *digits = created + strlen(MF_GENERATOR_PREFIX);
    // Something must follow the prefix, and it must start with a digit, or strtoul would not read
    // the counter.
    if (strlen(created) <= strlen(MF_GENERATOR_PREFIX) || *digits < '0' || *digits > '9') {
        MF_LOG_ERR("Get node id by path(%s) failed.", created);
        MF_LOG_ERR("Cluster zk get node id by path(%s) failed.", created);
        DoDlZooDelete(zh, created, -1);
        return -1;
    }
    unsigned long value = strtoul(digits, nullptr, 10);
    if (value >= CLUSTER_MAX_NODE_NUM) {
        MF_LOG_ERR("Node id(%lu) of path(%s) is beyond the node tables.", value, created);
        DoDlZooDelete(zh, created, -1);
        return -1;
    }
    nid = static_cast<uint32_t>(value);
    // If another process stored this address in the meantime, the create fails with Z_NODEEXISTS
    // and this registration fails rather than taking a second id.
    rc = ZkCreateNode(zh, ipPath, reinterpret_cast<const char *>(&nid), sizeof(nid), 0, nullptr, 0);
    ZkAudit(MF_AUDIT_RW_ZOOKEEPER, rc);
    if (rc != Z_OK) {
        MF_LOG_ERR("Create znode(%s) failed(%d).", ipPath, rc);
        DoDlZooDelete(zh, created, -1);
        return -1;
    }
    node->nodeId = nid;
    // The id is already set, yet a failed delete of the temporary sequential node still makes the
    // call fail.
    return DoDlZooDelete(zh, created, -1);
}

// Writes the 8-byte head and n bytes of text as a persistent node, replacing any earlier record of
// the id.
int RecordPrinciple(zhandle_t *zh, const MfPrincipleRecord *principle)
{
    char path[PATH_LEN];
    if (!ZkNodePath(path, MF_PRINCIPLE_DIR, principle->nodeId, "principle")) {
        return -1;
    }
    return ZkPutRecord(zh, path, reinterpret_cast<const char *>(principle),
                       static_cast<int>(CLUSTER_RECORD_HEAD_LEN + principle->len), 0);
}

int RecordMr(zhandle_t *zh, const MfMrRecord *mr)
{
    char path[PATH_LEN];
    if (!ZkNodePath(path, MF_MR_DIR, mr->nodeId, "mr")) {
        return -1;
    }
    return ZkPutRecord(zh, path, reinterpret_cast<const char *>(mr),
                       static_cast<int>(CLUSTER_RECORD_HEAD_LEN + mr->len), 0);
}

// First half of the registration: directories, id, and the node of an
// earlier session with the same id, deleted. 1 when such a node was found.
int RegisterPrepare(zhandle_t *zh, MfNodeRecord *node)
{
    int ret = MakeDirs(zh);
    if (ret != 0) {
        MF_LOG_ERR("Make dir failed, ip(%s) ret(%d).", node->ip, ret);
        return ret;
    }
    ret = GenerateNodeId(zh, node);
    if (ret != 0) {
        MF_LOG_ERR("Generate node id failed, ip(%s) ret(%d).", node->ip, -1);
        return -1;
    }
    char nodePath[PATH_LEN];
    if (!ZkNodePath(nodePath, MF_NODE_DIR, node->nodeId, "node")) {
        return -1;
    }
    // Any result other than Z_OK, errors included, is taken to mean there is no earlier node.
    if (DoDlZooExists(zh, nodePath, 0, nullptr) != Z_OK) {
        return 0;
    }
    // A failed delete is only logged; 1 is still returned, so the caller still waits.
    int rc = DoDlZooDelete(zh, nodePath, -1);
    if (rc != Z_OK) {
        MF_LOG_ERR("Del node failed, node id(%u) ret(%d).", node->nodeId, rc);
    }
    return 1;
}

// The records take the id just assigned; the memory-region record is written only after the
// principal record succeeded.
int RegisterRecords(zhandle_t *zh, const MfNodeRecord *node, MfPrincipleRecord *principle, MfMrRecord *mr)
{
    principle->nodeId = node->nodeId;
    mr->nodeId = node->nodeId;
    int ret = RecordPrinciple(zh, principle);
    if (ret == 0) {
        ret = RecordMr(zh, mr);
    }
    if (ret != 0) {
        MF_LOG_ERR("Record woker failed, ip(%s) ret(%d).", node->ip, ret);
        return -1;
    }
    return 0;
}

}  // namespace

void ZkAudit(uint32_t event, int rc)
{
    MF_AuditGlog(event, MF_AUDIT_META_ZK, rc);
}

int ZkCreateNode(zhandle_t *zh, const char *path, const char *value, int len, int flags, char *created, int createdLen)
{
    int rc = DoDlZooCreate(zh, path, value, len, &gRestrictedAcl, flags, created, createdLen);
    // Only Z_INVALIDACL causes the second, open attempt; any other error, Z_NODEEXISTS included,
    // is returned unchanged.
    if (rc == Z_INVALIDACL) {
        rc = DoDlZooCreate(zh, path, value, len, &ZOO_OPEN_ACL_UNSAFE, flags, created, createdLen);
    }
    return rc;
}

// For dir "/mf/node" and nid 7 the path is "/mf/node/7".
bool ZkNodePath(char *path, const char *dir, uint32_t nid, const char *what)
{
    int ret = sprintf_s(path, PATH_LEN, "%s/%u", dir, nid);
    if (ret < 0) {
        MF_LOG_ERR("Sprintf_s %s path failed(%d).", what, ret);
        return false;
    }
    return true;
}

// Version -1 overwrites whatever version is stored; the audit records the final result of the set
// or the create.
int ZkPutRecord(zhandle_t *zh, const char *path, const char *data, int len, int createFlags)
{
    int rc = DoDlZooExists(zh, path, 0, nullptr);
    if (rc == Z_OK) {
        rc = DoDlZooSet(zh, path, data, len, -1);
        if (rc != Z_OK) {
            MF_LOG_ERR("Set znode(%s) failed(%d).", path, rc);
        }
    } else if (rc == Z_NONODE) {
        rc = ZkCreateNode(zh, path, data, len, createFlags, nullptr, 0);
        if (rc != Z_OK) {
            MF_LOG_ERR("Create znode(%s) failed(%d).", path, rc);
        }
    } else {
        MF_LOG_ERR("Check znode(%s) exists failed(%d).", path, rc);
    }
    ZkAudit(MF_AUDIT_RW_ZOOKEEPER, rc);
    return rc;
}

extern "C" void ClusterInitZkMgr(void)
{
    bool expected = false;
    // The flag flips from false to true only once, so concurrent or repeated calls after the first
    // change nothing.
    if (gZkMgrInit.compare_exchange_strong(expected, true)) {
        pthread_rwlock_wrlock(&gZkHandleLock);
        gZkHandle = nullptr;
        pthread_rwlock_unlock(&gZkHandleLock);
        gNodeListCb.store(nullptr);
        gMrCb.store(nullptr);
    }
}

extern "C" void ClusterRemoveZkHandler(void)
{
    // Taking the write lock waits for operations under the read lock to finish, so none of them
    // still uses the cleared handle when this returns.
    pthread_rwlock_wrlock(&gZkHandleLock);
    gZkHandle = nullptr;
    pthread_rwlock_unlock(&gZkHandleLock);
}

extern "C" int ClusterZkRegisteNode(MfNodeRecord *node, MfPrincipleRecord *principle, MfMrRecord *mr,
                                    const char *zkServer)
{
    ClusterInitZkMgr();
    pthread_rwlock_wrlock(&gZkHandleLock);
    // The handle belongs to the host process; the fabric takes it without opening or closing a
    // session.
    gZkHandle = RyxGetZkHandle();
    bool connected = gZkHandle != nullptr;
    pthread_rwlock_unlock(&gZkHandleLock);
    if (!connected) {
        MF_LOG_ERR("Connect failed, zkserver ip(%s).", zkServer != nullptr ? zkServer : "");
        ZkAudit(MF_AUDIT_CONNECT_ZOOKEEPER, -1);
        return -1;
    }
    ZkAudit(MF_AUDIT_CONNECT_ZOOKEEPER, 0);
    // Registration runs in three separately locked steps: preparation, the record writes, and the
    // node's own entry.
    int ret = ZkWithHandle(__func__, [&](zhandle_t *zh) { return RegisterPrepare(zh, node); });
    if (ret == 1) {
        // Peers must see the old node leave before this one appears; the
        // handle lock is not held meanwhile.
        sleep(STALE_NODE_WAIT_SECONDS);
        ret = 0;
    }
    if (ret == 0) {
        ret = ZkWithHandle(__func__, [&](zhandle_t *zh) { return RegisterRecords(zh, node, principle, mr); });
    }
    if (ret != 0) {
        MF_LOG_ERR("Write zk failed, ip(%s) ret(%d).", node->ip, -1);
        ZkAudit(MF_AUDIT_RW_ZOOKEEPER, -1);
        return -1;
    }
    char nodePath[PATH_LEN];
    if (!ZkNodePath(nodePath, MF_NODE_DIR, node->nodeId, "node")) {
        return -1;
    }
    // The node entry is created last and ephemeral, so peers watching "/mf/node" see it only after
    // the records exist, and it disappears when the session ends. Here an existing entry makes the
    // call fail, unlike in ClusterZkInsertNodeInfo.
    ret = ZkWithHandle(__func__, [&](zhandle_t *zh) {
        int rc =
            ZkCreateNode(zh, nodePath, reinterpret_cast<const char *>(node), sizeof(*node), ZOO_EPHEMERAL, nullptr, 0);
        if (rc != Z_OK) {
            MF_LOG_ERR("Create znode(%s) failed(%d).", nodePath, rc);
            ZkAudit(MF_AUDIT_RW_ZOOKEEPER, rc);
            return -1;
        }
        ZkAudit(MF_AUDIT_RW_ZOOKEEPER, 0);
        return 0;
    });
    return ret == 0 ? 0 : -1;
}
