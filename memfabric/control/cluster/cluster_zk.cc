// The fabric's ZooKeeper adapter: the "/mf" tree, node ids, registration,
// single records and the watchers of the node list and memory regions.
#include "zookeeper/zkglue.h"

#include "memfabric/control/cluster/cluster_zk.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "chkmem.h"
#include "memfabric/common/mf_log.h"

namespace {

constexpr int Z_OK = 0;
constexpr int Z_NONODE = -101;
constexpr int Z_NODEEXISTS = -110;
constexpr int Z_INVALIDACL = -114;
constexpr size_t PATH_LEN = 128;
constexpr uint32_t STALE_NODE_WAIT_SECONDS = 15;
constexpr const char *MF_ROOT = "/mf";
constexpr const char *MF_IP_DIR = "/mf/ip";
constexpr const char *MF_NODE_DIR = "/mf/node";
constexpr const char *MF_CAPACITY_DIR = "/mf/capacity";
constexpr const char *MF_PRINCIPLE_DIR = "/mf/principle";
constexpr const char *MF_MR_DIR = "/mf/mr";
constexpr const char *MF_GENERATOR_DIR = "/mf/nodeid_generator";
constexpr const char *MF_GENERATOR_PREFIX = "/mf/nodeid_generator/";

pthread_rwlock_t gZkHandleLock = PTHREAD_RWLOCK_INITIALIZER;
zhandle_t *gZkHandle = nullptr;
std::atomic<ClusterNodeListCb> gNodeListCb{nullptr};
std::atomic<ClusterMrCb> gMrCb{nullptr};
std::atomic<bool> gZkMgrInit{false};

// New nodes: all rights for the session's authenticated identity, read for
// anyone. A session without an identity is refused with ZINVALIDACL and then
// creates with the open list.
// The client's permission bits (its constants are not exported by the
// access library).
constexpr int32_t PERM_READ = 1;
constexpr int32_t PERM_ALL = 31;
char gSchemeAuth[] = "auth";
char gSchemeWorld[] = "world";
char gIdEmpty[] = "";
char gIdAnyone[] = "anyone";
ACL gRestrictedEntries[] = {{PERM_ALL, {gSchemeAuth, gIdEmpty}}, {PERM_READ, {gSchemeWorld, gIdAnyone}}};
ACL_vector gRestrictedAcl = {2, gRestrictedEntries};

void Audit(uint32_t event, int rc)
{
    MF_AuditGlog(event, MF_AUDIT_META_ZK, rc);
}

// Runs op with the handle under the read lock; -1 when there is none.
template <typename Op>
int WithHandle(const char *caller, Op op)
{
    pthread_rwlock_rdlock(&gZkHandleLock);
    zhandle_t *zh = gZkHandle;
    if (zh == nullptr) {
        pthread_rwlock_unlock(&gZkHandleLock);
        MF_Glog(MF_LOG_ERROR, caller, __LINE__, MF_FILE_BASENAME, "Zk handler is null.");
        return -1;
    }
    int rc = op(zh);
    pthread_rwlock_unlock(&gZkHandleLock);
    return rc;
}

int CreateNode(zhandle_t *zh, const char *path, const char *value, int len, int flags, char *created, int createdLen)
{
    int rc = DoDlZooCreate(zh, path, value, len, &gRestrictedAcl, flags, created, createdLen);
    if (rc == Z_INVALIDACL) {
        rc = DoDlZooCreate(zh, path, value, len, &ZOO_OPEN_ACL_UNSAFE, flags, created, createdLen);
    }
    return rc;
}

bool NodePath(char *path, const char *dir, uint32_t nid, const char *what)
{
    int ret = sprintf_s(path, PATH_LEN, "%s/%u", dir, nid);
    if (ret < 0) {
        MF_LOG_ERR("Sprintf_s %s path failed(%d).", what, ret);
        return false;
    }
    return true;
}

int MakeDirs(zhandle_t *zh)
{
    const char *dirs[] = {MF_ROOT, MF_IP_DIR, MF_NODE_DIR, MF_CAPACITY_DIR, MF_PRINCIPLE_DIR, MF_MR_DIR,
                          MF_GENERATOR_DIR};
    for (const char *dir : dirs) {
        int rc = CreateNode(zh, dir, nullptr, -1, 0, nullptr, 0);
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
    int rc = DoDlZooGet(zh, ipPath, 0, reinterpret_cast<char *>(&nid), &len, &stat);
    if (rc == Z_OK) {
        Audit(MF_AUDIT_RW_ZOOKEEPER, 0);
        if (stat.dataLength != static_cast<int32_t>(sizeof(nid)) || nid >= CLUSTER_MAX_NODE_NUM) {
            MF_LOG_ERR("Invalid node id in znode(%s), length(%d).", ipPath, stat.dataLength);
            return -1;
        }
        node->nodeId = nid;
        return 0;
    }
    if (rc != Z_NONODE) {
        MF_LOG_ERR("Get znode(%s) failed(%d).", ipPath, rc);
        Audit(MF_AUDIT_RW_ZOOKEEPER, rc);
        return -1;
    }
    char created[PATH_LEN] = {0};
    rc = CreateNode(zh, MF_GENERATOR_PREFIX, nullptr, -1, ZOO_EPHEMERAL | ZOO_SEQUENCE, created, PATH_LEN);
    Audit(MF_AUDIT_RW_ZOOKEEPER, rc);
    if (rc != Z_OK) {
        MF_LOG_ERR("Create znode(%s) failed(%d).", MF_GENERATOR_PREFIX, rc);
        return rc;
    }
    const char *digits = created + strlen(MF_GENERATOR_PREFIX);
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
    rc = CreateNode(zh, ipPath, reinterpret_cast<const char *>(&nid), sizeof(nid), 0, nullptr, 0);
    Audit(MF_AUDIT_RW_ZOOKEEPER, rc);
    if (rc != Z_OK) {
        MF_LOG_ERR("Create znode(%s) failed(%d).", ipPath, rc);
        DoDlZooDelete(zh, created, -1);
        return -1;
    }
    node->nodeId = nid;
    return DoDlZooDelete(zh, created, -1);
}

// Sets a persistent record, or creates it when it is missing.
int PutRecord(zhandle_t *zh, const char *path, const char *data, int len, int createFlags)
{
    int rc = DoDlZooExists(zh, path, 0, nullptr);
    if (rc == Z_OK) {
        rc = DoDlZooSet(zh, path, data, len, -1);
        if (rc != Z_OK) {
            MF_LOG_ERR("Set znode(%s) failed(%d).", path, rc);
        }
    } else if (rc == Z_NONODE) {
        rc = CreateNode(zh, path, data, len, createFlags, nullptr, 0);
        if (rc != Z_OK) {
            MF_LOG_ERR("Create znode(%s) failed(%d).", path, rc);
        }
    } else {
        MF_LOG_ERR("Check znode(%s) exists failed(%d).", path, rc);
    }
    Audit(MF_AUDIT_RW_ZOOKEEPER, rc);
    return rc;
}

int RecordPrinciple(zhandle_t *zh, const MfPrincipleRecord *principle)
{
    char path[PATH_LEN];
    if (!NodePath(path, MF_PRINCIPLE_DIR, principle->nodeId, "principle")) {
        return -1;
    }
    return PutRecord(zh, path, reinterpret_cast<const char *>(principle),
                     static_cast<int>(CLUSTER_RECORD_HEAD_LEN + principle->len), 0);
}

int RecordMr(zhandle_t *zh, const MfMrRecord *mr)
{
    char path[PATH_LEN];
    if (!NodePath(path, MF_MR_DIR, mr->nodeId, "mr")) {
        return -1;
    }
    return PutRecord(zh, path, reinterpret_cast<const char *>(mr), static_cast<int>(CLUSTER_RECORD_HEAD_LEN + mr->len),
                     0);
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
    if (!NodePath(nodePath, MF_NODE_DIR, node->nodeId, "node")) {
        return -1;
    }
    if (DoDlZooExists(zh, nodePath, 0, nullptr) != Z_OK) {
        return 0;
    }
    int rc = DoDlZooDelete(zh, nodePath, -1);
    if (rc != Z_OK) {
        MF_LOG_ERR("Del node failed, node id(%u) ret(%d).", node->nodeId, rc);
    }
    return 1;
}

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

int HandOnNodeList(watcher_fn watcher);

void NodeListWatch(zhandle_t *, int type, int, const char *path, void *)
{
    // No callback: the module stopped, and the watch ends here.
    if (type != ZOO_CHILD_EVENT || path == nullptr || strcmp(path, MF_NODE_DIR) != 0 || gNodeListCb.load() == nullptr) {
        return;
    }
    HandOnNodeList(NodeListWatch);
}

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
    int rc = WithHandle(__func__, [&](zhandle_t *zh) {
        String_vector children{0, nullptr};
        int ret = DoDlZooWgetChildren(zh, MF_NODE_DIR, watcher, nullptr, &children);
        if (ret != Z_OK) {
            MF_LOG_ERR("Get znode(%s) failed(%d).", MF_NODE_DIR, ret);
            Audit(MF_AUDIT_RW_ZOOKEEPER, ret);
            return ret;
        }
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
        int freed = DoDlDeallocateStringVector(&children);
        if (freed != Z_OK) {
            MF_LOG_ERR("DeallocateStringVector failed(%d).", freed);
        }
        return ret;
    });
    if (rc != Z_OK || ids.empty()) {
        return rc;
    }
    std::sort(ids.begin(), ids.end());
    ClusterNodeListCb cb = gNodeListCb.load();
    if (cb != nullptr) {
        cb(ids.data(), static_cast<uint32_t>(ids.size()));
    }
    return 0;
}

// Accepts a record read into a 1024-byte buffer only when the bytes read
// cover its head and its n.
bool RecordFits(const struct Stat &stat, int len, uint32_t n, uint32_t maxN)
{
    return stat.dataLength <= static_cast<int32_t>(CLUSTER_RECORD_BUF_LEN) && len >= 8 && n <= maxN &&
           static_cast<uint32_t>(len) >= CLUSTER_RECORD_HEAD_LEN + n;
}

int ReadMr(zhandle_t *zh, const char *path, MfMrRecord *mr, watcher_fn watcher)
{
    int len = CLUSTER_RECORD_BUF_LEN;
    struct Stat stat {};
    int rc = DoDlZooWget(zh, path, watcher, nullptr, reinterpret_cast<char *>(mr), &len, &stat);
    Audit(MF_AUDIT_RW_ZOOKEEPER, rc);
    if (rc != Z_OK) {
        MF_LOG_ERR("Get znode(%s) failed(%d).", path, rc);
        return rc;
    }
    if (!RecordFits(stat, len, mr->len, CLUSTER_RECORD_DATA_MAX)) {
        MF_LOG_ERR("Get znode(%s) failed(%d).", path, -1);
        return -1;
    }
    return 0;
}

void MrWatch(zhandle_t *, int type, int, const char *path, void *)
{
    if (type != ZOO_CHANGED_EVENT || path == nullptr || gMrCb.load() == nullptr) {
        return;
    }
    auto *mr = static_cast<MfMrRecord *>(malloc(CLUSTER_RECORD_BUF_LEN));
    if (mr == nullptr) {
        MF_LOG_ERR("Malloc mr failed.");
        return;
    }
    int rc = WithHandle(__func__, [&](zhandle_t *zh) { return ReadMr(zh, path, mr, MrWatch); });
    ClusterMrCb cb = gMrCb.load();
    if (rc == 0 && cb != nullptr) {
        cb(mr);
    }
    free(mr);
}

}  // namespace

extern "C" void ClusterInitZkMgr(void)
{
    bool expected = false;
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
    pthread_rwlock_wrlock(&gZkHandleLock);
    gZkHandle = nullptr;
    pthread_rwlock_unlock(&gZkHandleLock);
}

extern "C" int ClusterZkRegisteNode(MfNodeRecord *node, MfPrincipleRecord *principle, MfMrRecord *mr,
                                    const char *zkServer)
{
    ClusterInitZkMgr();
    pthread_rwlock_wrlock(&gZkHandleLock);
    gZkHandle = RyxGetZkHandle();
    bool connected = gZkHandle != nullptr;
    pthread_rwlock_unlock(&gZkHandleLock);
    if (!connected) {
        MF_LOG_ERR("Connect failed, zkserver ip(%s).", zkServer != nullptr ? zkServer : "");
        Audit(MF_AUDIT_CONNECT_ZOOKEEPER, -1);
        return -1;
    }
    Audit(MF_AUDIT_CONNECT_ZOOKEEPER, 0);
    int ret = WithHandle(__func__, [&](zhandle_t *zh) { return RegisterPrepare(zh, node); });
    if (ret == 1) {
        // Peers must see the old node leave before this one appears; the
        // handle lock is not held meanwhile.
        sleep(STALE_NODE_WAIT_SECONDS);
        ret = 0;
    }
    if (ret == 0) {
        ret = WithHandle(__func__, [&](zhandle_t *zh) { return RegisterRecords(zh, node, principle, mr); });
    }
    if (ret != 0) {
        MF_LOG_ERR("Write zk failed, ip(%s) ret(%d).", node->ip, -1);
        Audit(MF_AUDIT_RW_ZOOKEEPER, -1);
        return -1;
    }
    char nodePath[PATH_LEN];
    if (!NodePath(nodePath, MF_NODE_DIR, node->nodeId, "node")) {
        return -1;
    }
    ret = WithHandle(__func__, [&](zhandle_t *zh) {
        int rc = CreateNode(zh, nodePath, reinterpret_cast<const char *>(node), sizeof(*node), ZOO_EPHEMERAL, nullptr,
                            0);
        if (rc != Z_OK) {
            MF_LOG_ERR("Create znode(%s) failed(%d).", nodePath, rc);
            Audit(MF_AUDIT_RW_ZOOKEEPER, rc);
            return -1;
        }
        Audit(MF_AUDIT_RW_ZOOKEEPER, 0);
        return 0;
    });
    return ret == 0 ? 0 : -1;
}

extern "C" int ClusterZkSubNodeList(ClusterNodeListCb cb)
{
    gNodeListCb.store(cb);
    return HandOnNodeList(NodeListWatch) == Z_OK ? 0 : -1;
}

extern "C" int ClusterZkSubMr(ClusterMrCb cb)
{
    gMrCb.store(cb);
    return 0;
}

extern "C" void ClusterZkClearSubscriptions(void)
{
    pthread_rwlock_wrlock(&gZkHandleLock);
    gNodeListCb.store(nullptr);
    gMrCb.store(nullptr);
    pthread_rwlock_unlock(&gZkHandleLock);
}

extern "C" int ClusterZkGetNodeInfo(uint32_t nid, MfNodeRecord *node)
{
    char path[PATH_LEN];
    if (!NodePath(path, MF_NODE_DIR, nid, "node")) {
        return -1;
    }
    return WithHandle(__func__, [&](zhandle_t *zh) {
        memset(node, 0, sizeof(*node));
        int len = sizeof(*node);
        int rc = DoDlZooGet(zh, path, 0, reinterpret_cast<char *>(node), &len, nullptr);
        Audit(MF_AUDIT_RW_ZOOKEEPER, rc);
        if (rc != Z_OK) {
            MF_LOG_ERR("Get znode(%s) failed(%d).", path, rc);
            return rc;
        }
        node->ip[CLUSTER_IP_LEN - 1] = '\0';
        node->hostName[CLUSTER_HOST_LEN - 1] = '\0';
        return 0;
    });
}

extern "C" int ClusterZkGetPrincipleBuff(uint32_t nid, MfPrincipleRecord *principle)
{
    char path[PATH_LEN];
    if (!NodePath(path, MF_PRINCIPLE_DIR, nid, "principle")) {
        return -1;
    }
    return WithHandle(__func__, [&](zhandle_t *zh) {
        int len = CLUSTER_RECORD_BUF_LEN;
        struct Stat stat {};
        int rc = DoDlZooGet(zh, path, 0, reinterpret_cast<char *>(principle), &len, &stat);
        Audit(MF_AUDIT_RW_ZOOKEEPER, rc);
        if (rc != Z_OK) {
            MF_LOG_ERR("Get znode(%s) failed(%d).", path, rc);
            return rc;
        }
        if (len >= 8 && principle->len == 0) {
            MF_LOG_ERR("Get znode(%s) failed, real len(%u).", path, principle->len);
            return -1;
        }
        if (!RecordFits(stat, len, principle->len, CLUSTER_RECORD_DATA_MAX)) {
            MF_LOG_ERR("Get znode(%s) failed(%d).", path, -1);
            return -1;
        }
        principle->data[principle->len - 1] = '\0';
        return 0;
    });
}

extern "C" int ClusterZkGetMrBuff(uint32_t nid, MfMrRecord *mr)
{
    char path[PATH_LEN];
    if (!NodePath(path, MF_MR_DIR, nid, "mr")) {
        return -1;
    }
    return WithHandle(__func__, [&](zhandle_t *zh) { return ReadMr(zh, path, mr, MrWatch); });
}

extern "C" int ClusterZkSetMrBuff(uint32_t nid, const MfMrRecord *mr)
{
    char path[PATH_LEN];
    if (!NodePath(path, MF_MR_DIR, nid, "mr")) {
        return -1;
    }
    return WithHandle(__func__, [&](zhandle_t *zh) {
        int rc = DoDlZooSet(zh, path, reinterpret_cast<const char *>(mr),
                            static_cast<int>(CLUSTER_RECORD_HEAD_LEN + mr->len), -1);
        Audit(MF_AUDIT_RW_ZOOKEEPER, rc);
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
    if (!NodePath(path, MF_NODE_DIR, node->nodeId, "node")) {
        return -1;
    }
    return WithHandle(__func__, [&](zhandle_t *zh) {
        int rc = CreateNode(zh, path, reinterpret_cast<const char *>(node), sizeof(*node), ZOO_EPHEMERAL, nullptr, 0);
        Audit(MF_AUDIT_RW_ZOOKEEPER, rc == Z_NODEEXISTS ? 0 : rc);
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
    if (!NodePath(path, dir, nid, what)) {
        return -1;
    }
    return WithHandle(__func__, [&](zhandle_t *zh) {
        int rc = DoDlZooDelete(zh, path, -1);
        Audit(MF_AUDIT_RW_ZOOKEEPER, rc == Z_NONODE ? 0 : rc);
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
    if (!NodePath(path, MF_CAPACITY_DIR, nid, "capacity")) {
        return -1;
    }
    return WithHandle(__func__, [&](zhandle_t *zh) {
        return PutRecord(zh, path, reinterpret_cast<const char *>(record), static_cast<int>(len), ZOO_EPHEMERAL);
    });
}
