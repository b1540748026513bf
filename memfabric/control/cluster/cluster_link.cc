// The local link state, the heart beat and the ring probe with its two
// drivers: a one-off detection and the monitor thread.
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdlib.h>

#include <atomic>

#include "memfabric/common/mf_log.h"
#include "memfabric/common/mf_thread.h"
#include "memfabric/control/cluster/cluster_internal.h"
#include "memfabric/control/cluster/cluster_link.h"
#include "memfabric/control/cluster/cluster_meta.h"

namespace {

// A probe stops once this many peers answered or this many failed, so one round sends at most five
// heart beats (for example two answers and two failures, then a fifth decides).
constexpr uint32_t PROBE_ENOUGH = 3;
// Pause before each of the monitor's probes; ClusterThreadSleepMs returns early with false when
// the module stops.
constexpr uint64_t MONITOR_PERIOD_MS = 5000;
// NOBODY when the node list could not be read or no peer other than the local id was tried;
// REACHABLE when at least one peer answered; UNREACHABLE when none answered and at least one
// failed.
enum { PROBE_NOBODY = 0, PROBE_REACHABLE = 1, PROBE_UNREACHABLE = 2 };

// Serialises the writers of gLinkState and every access to gMonitorFlag; readers of the state use
// LinkState without it.
pthread_rwlock_t gLinkLock = PTHREAD_RWLOCK_INITIALIZER;
int32_t gLinkState = CLUSTER_LINK_UP;  // read without the lock: relaxed atomic
// 0 while no detection runs, 1 from ClusterLinkStartDetect until DetectThread ends; the
// compare-exchanges keep it to one detection at a time.
std::atomic<uint64_t> gDetectFlag{0};
int32_t gMonitorFlag = 0;

// The module's only served row, the heart beat; ClusterUcxLinkInit registers it under
// CLUSTER_MSG_MODULE.
MfMsgHandleRow gClusterMsgRows[] = {{CLUSTER_HEART_OPCODE, nullptr, ClusterLinkHeartReqHandle, nullptr}};

// Shared by the sender and the completion callback: the callback stores the transport's result,
// then posts sem to wake the sender.
struct HeartCtx {
    uint32_t nid;
    uint32_t opCode;
    int32_t result;
    sem_t sem;
};

// A failing lock call is only logged; the caller goes on as if it held the lock.
void LinkWrLock()
{
    int rc = pthread_rwlock_wrlock(&gLinkLock);
    if (rc != 0) {
        MF_LOG_ERR("%s failed; rc=%d", "pthread_rwlock_wrlock", rc);
    }
}

void LinkUnlock()
{
    int rc = pthread_rwlock_unlock(&gLinkLock);
    if (rc != 0) {
        MF_LOG_ERR("%s failed; rc=%d", "pthread_rwlock_unlock", rc);
    }
}

void SetLinkState(int32_t state)
{
    __atomic_store_n(&gLinkState, state, __ATOMIC_RELAXED);
}

int32_t LinkState()
{
    return __atomic_load_n(&gLinkState, __ATOMIC_RELAXED);
}

// Back to idle: no detection, no monitor, link up. Used at init, after a rejoin and after a failed
// monitor start.
void ClusterLinkResetMonitor()
{
    LinkWrLock();
    gDetectFlag.store(0);
    gMonitorFlag = 0;
    SetLinkState(CLUSTER_LINK_UP);
    LinkUnlock();
}

// Runs as the transport's completion for one heart beat; the result must be stored before
// sem_post, since the woken sender reads it and then frees ctx.
void ClusterLinkSendHeartMsgCb(void *arg, int32_t result, void *, uint32_t)
{
    auto *ctx = static_cast<HeartCtx *>(arg);
    if (ctx == nullptr) {
        MF_LOG_ERR("Cluster link send heart msg cb ctx is null.");
        return;
    }
    if (result != 0) {
        MF_LOG_ERR("Send to node(%u) failed(%d).", ctx->nid, result);
    }
    ctx->result = result;
    if (sem_post(&ctx->sem) != 0) {
        MF_LOG_ERR("Mf up lwtSem failed(%d).", errno);
    }
}

// One heart beat to nid; true when the peer answered with 0.
bool ClusterLinkSendHeartReqMsg(uint32_t localId, uint32_t nid)
{
    // ctx and msg are freed only after the wait has returned, so the callback can still write into
    // ctx until it posts.
    auto *ctx = static_cast<HeartCtx *>(calloc(1, sizeof(HeartCtx)));
    if (ctx == nullptr) {
        MF_LOG_ERR("Malloc cb ctx failed.");
        return false;
    }
    auto *msg = static_cast<MfMsgHead *>(calloc(1, sizeof(MfMsgHead)));
    if (msg == nullptr) {
        MF_LOG_ERR("Malloc user msg info failed.");
        free(ctx);
        return false;
    }
    if (sem_init(&ctx->sem, 0, 0) != 0) {
        MF_LOG_ERR("Mf init sem fail, ret(%d).", errno);
    }
    ctx->nid = nid;
    ctx->opCode = CLUSTER_HEART_OPCODE;
    // Starts as a failure, so only a completion carrying 0 counts as an answer.
    ctx->result = -1;
    msg->srcNid = localId;
    msg->dstNid = nid;
    msg->opCode = CLUSTER_HEART_OPCODE;
    msg->dataLen = 0;
    // The callback and its argument travel as integers in the message head.
    msg->cbFunc = reinterpret_cast<uint64_t>(&ClusterLinkSendHeartMsgCb);
    msg->cbArg = reinterpret_cast<uint64_t>(ctx);
    int ret = ClusterEdgeSendMsg(msg);
    // On a send error the wait is skipped and the send's error decides the result.
    if (ret != 0) {
        MF_LOG_ERR("Send msg failed(%d).", ret);
    } else {
        // No time-out of its own: the transport completes every request.
        while (sem_wait(&ctx->sem) != 0 && errno == EINTR) {
        }
        ret = ctx->result;
        if (ret != 0) {
            MF_LOG_ERR("Heart msg failed(%d).", ret);
        }
    }
    if (sem_destroy(&ctx->sem) != 0) {
        MF_LOG_ERR("Mf destory lwtSem failed(%d).", errno);
    }
    free(msg);
    free(ctx);
    // True only when both the send and the peer's completion returned 0.
    return ret == 0;
}

// Heart beats around the ring of online ids, starting after the local id,
// until three peers answered or three failed.
int ClusterLinkCheckConnect(uint32_t localId)
{
    uint32_t *ids = nullptr;
    uint32_t count = 0;
    // A snapshot of the online ids in id order, taken under the meta lock; it may include the
    // local id.
    int ret = ClusterMetaGetNodeListByState(CLUSTER_NODE_ONLINE, &ids, &count);
    if (ret != 0) {
        MF_LOG_ERR("Cluster get node list failed, ret(%d).", ret);
        return PROBE_NOBODY;
    }
    uint32_t ok = 0;
    uint32_t failed = 0;
    // count 0 skips the loop; step < count visits each listed id at most once, even when fewer
    // than three answer or fail.
    for (uint32_t step = 0; count != 0 && step < count && ok < PROBE_ENOUGH && failed < PROBE_ENOUGH; ++step) {
        // Example: ids {0,2,5,7} (count 4), localId 5: the start index (5+1)%4 = 2 gives 5 itself
        // and is skipped, then 7, 0 and 2 are probed.
        uint32_t nid = ids[(localId + 1 + step) % count];
        if (nid == localId) {
            continue;
        }
        // Checked before each send, so a stop waits for at most the heart beat already in flight.
        if (ClusterStopping()) {
            break;
        }
        if (ClusterLinkSendHeartReqMsg(localId, nid)) {
            ++ok;
        } else {
            ++failed;
        }
    }
    free(ids);
    // One answer is enough for REACHABLE, even when other peers failed.
    if (ok != 0) {
        return PROBE_REACHABLE;
    }
    return failed != 0 ? PROBE_UNREACHABLE : PROBE_NOBODY;
}

// NOBODY leaves the link state as it was; the flag goes back to 0 only if it still holds 1, and
// ClusterThreadLeave balances the ClusterThreadEnter in ClusterLinkStartDetect.
void *DetectThread(void *)
{
    int result = ClusterLinkCheckConnect(ClusterMetaGetLocalNodeId());
    if (result == PROBE_UNREACHABLE) {
        LinkWrLock();
        SetLinkState(CLUSTER_LINK_DOWN);
        LinkUnlock();
        MF_LOG_WARNING("Cluster link detect, node state keep down.");
    } else if (result == PROBE_REACHABLE) {
        LinkWrLock();
        SetLinkState(CLUSTER_LINK_UP);
        LinkUnlock();
        MF_LOG_INF("Cluster link detect, node state keep up.");
    }
    uint64_t running = 1;
    gDetectFlag.compare_exchange_strong(running, 0);
    ClusterThreadLeave();
    return nullptr;
}

void *MonitorThread(void *)
{
    uint32_t localId = ClusterMetaGetLocalNodeId();
    while (ClusterThreadSleepMs(MONITOR_PERIOD_MS)) {
        int result = ClusterLinkCheckConnect(localId);
        int32_t state = LinkState();
        // Unreachable while up: the state turns down only after the node's own record was deleted;
        // a failed deletion is tried again next period.
        if (result == PROBE_UNREACHABLE && state == CLUSTER_LINK_UP) {
            // Leave ZooKeeper so that the peers drop this node.
            int ret = ClusterMetaDeleteNode(localId);
            if (ret != 0) {
                MF_LOG_ERR("Cluster delete node failed, node id(%u) ret(%d).", localId, ret);
                continue;
            }
            LinkWrLock();
            SetLinkState(CLUSTER_LINK_DOWN);
            LinkUnlock();
        } else if (result == PROBE_REACHABLE && state == CLUSTER_LINK_DOWN) {
            int ret = ClusterMetaInsertNode(localId);
            if (ret != 0) {
                MF_LOG_ERR("Cluster insert node failed, node id(%u) ret(%d).", localId, ret);
                continue;
            }
            ClusterLinkResetMonitor();
            break;
        } else if (result == PROBE_REACHABLE && state == CLUSTER_LINK_UP) {
            break;
        }
    }
    ClusterThreadLeave();
    return nullptr;
}

}  // namespace

// Every heart beat is answered with an empty response and 0, which the sender counts as reachable.
extern "C" int ClusterLinkHeartReqHandle(MfMsgData *, MfMsgData *rsp)
{
    if (rsp != nullptr) {
        rsp->data = nullptr;
        rsp->offset = 0;
        rsp->len = 0;
    }
    return 0;
}

extern "C" int ClusterUcxLinkInit(void)
{
    // Threads are allowed before the reset and registration, so a detection or monitor started
    // later may enter.
    ClusterThreadsAllow();
    ClusterLinkResetMonitor();
    int ret = ClusterEdgeRegisterMsg(CLUSTER_MSG_MODULE, gClusterMsgRows,
                                     sizeof(gClusterMsgRows) / sizeof(gClusterMsgRows[0]));
    if (ret != 0) {
        MF_LOG_ERR("Cluster reg rpc msg failed.");
        return ret;
    }
    return 0;
}

extern "C" int ClusterLinkDetectState(void)
{
    return LinkState() == CLUSTER_LINK_UP ? 0 : -1;
}

extern "C" void ClusterLinkUpdateState(uint32_t state)
{
    // Written without gLinkLock; ClusterMetaRestore sets the link up through here.
    SetLinkState(static_cast<int32_t>(state));
    MF_LOG_WARNING("Cluster link update, node state(%u) switch.", state);
}

extern "C" int ClusterLinkStartDetect(void)
{
    uint64_t idle = 0;
    // Only the caller that moves the flag from 0 to 1 starts a thread; others get 1.
    if (!gDetectFlag.compare_exchange_strong(idle, 1)) {
        return 1;
    }
    bool entered = ClusterThreadEnter();
    int ret = entered ? MFSwitchThreadAsync(nullptr, DetectThread) : -1;
    // A failed start undoes the thread registration and clears the flag; the caller still receives
    // 0.
    if (ret != 0) {
        if (entered) {
            ClusterThreadLeave();
        }
        MF_LOG_ERR("Cluster start monitor thread failed, ret(%d).", ret);
        gDetectFlag.store(0);
    }
    return 0;
}

extern "C" int ClusterUcxLinkStartMonitor(void)
{
    LinkWrLock();
    // Checked and set under the lock, so of two concurrent callers only one starts a thread; the
    // other gets 0.
    if (gMonitorFlag != 0) {
        LinkUnlock();
        return 0;
    }
    gMonitorFlag = 1;
    LinkUnlock();
    bool entered = ClusterThreadEnter();
    int ret = entered ? MFSwitchThreadAsync(nullptr, MonitorThread) : -1;
    if (ret != 0) {
        if (entered) {
            ClusterThreadLeave();
        }
        MF_LOG_ERR("Cluster start monitor thread failed, ret(%d).", ret);
        // The reset clears gMonitorFlag, so a later call may try again; it also clears gDetectFlag
        // and sets the link up.
        ClusterLinkResetMonitor();
        return -1;
    }
    return 0;
}
