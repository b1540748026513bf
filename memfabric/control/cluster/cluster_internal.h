/* What the units of the "cluster" module share and nobody else sees. */
#ifndef CLUSTER_INTERNAL_H
#define CLUSTER_INTERNAL_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "memfabric/control/cluster/cluster_meta.h"
#include "memfabric/control/cluster/cluster_records.h"
#include "memfabric/platform/communication/trans_msg.h"

/* Background threads of the module (capacity task, detection, monitor):
 * they register while they run, sleep through ClusterThreadSleepMs, which a
 * stop cuts short, and ClusterThreadsStop waits until every one has ended. */
bool ClusterThreadEnter(void);
void ClusterThreadLeave(void);
bool ClusterStopping(void);
/* False when the sleep was cut short by a stop. */
bool ClusterThreadSleepMs(uint64_t milliseconds);
/* Sets the stop flag, runs wake (to release blocked waits) and waits. */
void ClusterThreadsStop(void (*wake)(void));
void ClusterThreadsAllow(void);

/* The transport, reached through weak references until its bodies are part
 * of the build: a missing one logs and gives -1. */
int ClusterEdgeRegisterMsg(uint32_t moduleId, MfMsgHandleRow *rows, uint32_t rowNum);
int ClusterEdgeSendMsg(MfMsgHead *msg);
int ClusterEdgeReconnect(void);

/* The node table. The meta lock is statically initialised and never
 * destroyed while the process runs; gMetaRunning (changed under it) tells
 * the callbacks whether the module is started. */
extern pthread_rwlock_t gMetaLock;
extern ClusterMetaNode gClusterNodes[CLUSTER_MAX_NODE_NUM];
extern ClusterMetaNode gLocalNode;
extern std::atomic<uint32_t> gLocalNodeId;
extern bool gMetaRunning;

inline int32_t ClusterNodeState(const ClusterMetaNode &entry)
{
    return __atomic_load_n(&entry.state, __ATOMIC_RELAXED);
}

inline void ClusterSetNodeState(ClusterMetaNode &entry, int32_t state, uint64_t now)
{
    __atomic_store_n(&entry.state, state, __ATOMIC_RELAXED);
    entry.changeCount++;
    entry.changeTime = now;
}

/* The capacity task: started by ClusterMetaInit; Wake releases a parked
 * task for a stop, Post after a restore; Destroy drops the semaphore. */
int ClusterCapacityStart(void);
void ClusterCapacityWake(void);
void ClusterCapacityPost(void);
void ClusterCapacityDestroy(void);

#endif
