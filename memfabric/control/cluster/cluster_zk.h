/* The fabric's ZooKeeper adapter: the "/mf" tree, node ids, the node's
 * registration, single records and the two subscriptions.
 *
 * The fabric never opens a session: registration takes the host's handle
 * (RyxGetZkHandle) under the handle write lock, and ClusterRemoveZkHandler
 * clears it the same way. Every ZooKeeper call runs under the handle read
 * lock; with the handle cleared it logs "Zk handler is null." and gives -1.
 * Callers holding the node table's meta lock take the handle lock after it. */
#ifndef CLUSTER_ZK_H
#define CLUSTER_ZK_H

#include <stdint.h>

#include "memfabric/common/mf_export.h"
#include "memfabric/control/cluster/cluster_records.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*ClusterNodeListCb)(const uint32_t *ids, uint32_t count);
typedef int (*ClusterMrCb)(const MfMrRecord *record);

void ClusterInitZkMgr(void);
/* Clears the handle; until the next registration every operation fails. */
MF_API void ClusterRemoveZkHandler(void);

/* Takes the host's session, creates the directories, fills node->nodeId and
 * writes the node's records; 0 or -1. */
int ClusterZkRegisteNode(MfNodeRecord *node, MfPrincipleRecord *principle, MfMrRecord *mr, const char *zkServer);
/* Stores cb, reads the node list with a watch and hands it on; 0 or -1. */
int ClusterZkSubNodeList(ClusterNodeListCb cb);
/* Stores cb; the watches are set per node by ClusterZkGetMrBuff. */
int ClusterZkSubMr(ClusterMrCb cb);
/* Clears both callbacks: a later watcher hands nothing on. */
void ClusterZkClearSubscriptions(void);

/* Reads into caller buffers (88 bytes for the node record, 1024 for the
 * others); 0, -1 or the ZooKeeper error. ClusterZkGetMrBuff also watches the
 * record, so later changes reach the memory-region callback. */
int ClusterZkGetNodeInfo(uint32_t nid, MfNodeRecord *node);
int ClusterZkGetPrincipleBuff(uint32_t nid, MfPrincipleRecord *principle);
int ClusterZkGetMrBuff(uint32_t nid, MfMrRecord *mr);
/* Writes 8 + mr->len bytes to "/mf/mr/<nid>"; 0 or -1. */
int ClusterZkSetMrBuff(uint32_t nid, const MfMrRecord *mr);
/* Creates "/mf/node/<id>" (an existing one counts as done); 0 or -1. */
int ClusterZkInsertNodeInfo(const MfNodeRecord *node);
/* Deletes "/mf/node/<nid>" (an absent one counts as done); 0 or -1. */
int ClusterZkDeleteNodeInfo(uint32_t nid);
/* Writes "/mf/capacity/<nid>" (ephemeral); 0, -1 without a handle, or the
 * ZooKeeper error. */
int ClusterZkRecordCapacity(uint32_t nid, const MfCapacityRecord *record, uint32_t len);
/* Deletes "/mf/capacity/<nid>" (an absent one counts as done); 0 or -1. */
int ClusterZkDeleteCapacity(uint32_t nid);

#ifdef __cplusplus
}
#endif

#endif
