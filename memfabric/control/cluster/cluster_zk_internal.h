/* What the units of the fabric's ZooKeeper adapter share: the session
 * handle with its lock, the stored callbacks, paths and the node ACL. */
#ifndef CLUSTER_ZK_INTERNAL_H
#define CLUSTER_ZK_INTERNAL_H

#include "zookeeper/zkglue.h"

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "memfabric/common/mf_log.h"
#include "memfabric/control/cluster/cluster_zk.h"

constexpr int Z_OK = 0;
constexpr int Z_NONODE = -101;
constexpr int Z_NODEEXISTS = -110;
constexpr int Z_INVALIDACL = -114;
constexpr size_t PATH_LEN = 128;
constexpr const char *MF_NODE_DIR = "/mf/node";
constexpr const char *MF_CAPACITY_DIR = "/mf/capacity";
constexpr const char *MF_PRINCIPLE_DIR = "/mf/principle";
constexpr const char *MF_MR_DIR = "/mf/mr";

extern pthread_rwlock_t gZkHandleLock;
extern zhandle_t *gZkHandle;
extern std::atomic<ClusterNodeListCb> gNodeListCb;
extern std::atomic<ClusterMrCb> gMrCb;

void ZkAudit(uint32_t event, int rc);
/* Creates with all rights for the session's identity and read for anyone;
 * a session without an identity (ZINVALIDACL) creates open. */
int ZkCreateNode(zhandle_t *zh, const char *path, const char *value, int len, int flags, char *created, int createdLen);
/* "<dir>/<nid>" into a PATH_LEN buffer; logs and gives false on failure. */
bool ZkNodePath(char *path, const char *dir, uint32_t nid, const char *what);
/* Sets the record, or creates it with createFlags when it is missing; the
 * ZooKeeper result. */
int ZkPutRecord(zhandle_t *zh, const char *path, const char *data, int len, int createFlags);

/* A record read into a 1024-byte buffer counts only when the bytes read
 * cover its head and its n (at most maxN). */
bool ZkRecordFits(const struct Stat &stat, int len, uint32_t n, uint32_t maxN);

/* Runs op with the handle under the read lock; -1 when there is none. */
template <typename Op>
int ZkWithHandle(const char *caller, Op op)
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

#endif
