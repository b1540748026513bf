/* The node table (1024 entries indexed by node id, and the local node's own
 * entry), the node's membership in ZooKeeper, and the capacity task.
 *
 * The meta lock guards the table and the local entry; the node-list and
 * memory-region callbacks hold it for writing while they call the transport.
 * ClusterMetaNodeIsOnline, ClusterMetaGetLocalNodeId, ClusterMetaGetNodeInfo
 * and ClusterMetaGetNodePrinciple take no lock: the transport calls them from
 * inside those callbacks. An entry's buffers, once online, stay until the
 * process ends. */
#ifndef CLUSTER_META_H
#define CLUSTER_META_H

#include <stdbool.h>
#include <stdint.h>

#include "memfabric/common/mf_export.h"
#include "memfabric/control/cluster/cluster_records.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { CLUSTER_NODE_NEVER_SEEN = 0, CLUSTER_NODE_ONLINE = 1, CLUSTER_NODE_OFFLINE = 2 };

typedef struct {
    MfNodeRecord *node;
    MfPrincipleRecord *principle;
    MfMrRecord *mr;
    int32_t state; /* read without the lock: relaxed atomic */
    uint32_t changeCount;
    uint64_t changeTime; /* seconds */
} ClusterMetaNode;

typedef struct {
    uint32_t nodeId;
    uint32_t port;
    char ip[CLUSTER_IP_LEN];
    int32_t state;
    uint32_t changeCount;
    uint64_t changeTime;
} MfClusterNodeInfo;

/* 0xFFFFFFFF until the registration stored the id; 0 in local mode. */
uint32_t ClusterMetaGetLocalNodeId(void);
bool ClusterMetaNodeIsOnline(uint32_t nid);
/* Ids of the entries in state (1 or 2), in id order, in a new array of 1024
 * ids the caller frees; 0 or -1. */
int ClusterMetaGetNodeListByState(uint32_t state, uint32_t **list, uint32_t *num);
int ClusterMetaGetNodeInfo(uint32_t nid, MfClusterNodeInfo *info);
/* The entry's principal text, or null. */
const char *ClusterMetaGetNodePrinciple(uint32_t nid);
/* Replaces the local memory-region list and publishes it; 0, the copy's
 * error, or -1 (also before the local records exist). */
int ClusterMetaUpdateLocalMr(const char *mrList, uint32_t len);

int ClusterMetaInit(void);
/* Registers the node again in the host's new session; 0 or -1. */
MF_API int ClusterMetaRestore(void);
int ClusterMetaExit(void);
/* Stops the capacity task, leaves ZooKeeper and takes every peer offline
 * without events; the locks and the entries' buffers stay. */
void ClusterMetaStop(void);
int ClusterMetaPubNodeList(const uint32_t *ids, uint32_t count);
int ClusterMetaPubMr(const MfMrRecord *record);
int ClusterMetaInsertNode(uint32_t nid);
int ClusterMetaDeleteNode(uint32_t nid);

#ifdef __cplusplus
}
#endif

#endif
