// The node's RPC server, the peers' client connections, and requests and
// responses over them.
#include "memfabric/platform/communication/trans_ucx.h"

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "comm/secured/ucx/secured_rpc_c.h"
#include "memfabric/common/mf_config.h"
#include "memfabric/common/mf_log.h"
#include "memfabric/common/mf_thread.h"
#include "memfabric/control/cluster/cluster_meta.h"
#include "memfabric/platform/communication/trans.h"
#include "memfabric/platform/communication/trans_link.h"
#include "memfabric/platform/communication/trans_link_internal.h"

namespace {

// Runs the node's secured RPC server with one service per message module. It keeps up to
// TRANS_MAX_CONN_NUM client connections per peer and moves requests and responses over them.
// Incoming calls go through RecvService<M> and SetRpcRecvHandle to the routine a module registered
// with RegUcxRpcHandle, which adds its service to the server TransUcxInit creates. Outgoing calls
// go through SendRpcReq, and their records are completed in SendRpcReqCb. Two in-flight counters
// and a stop flag let TransUcxQuiesce wait for receptions and calls to end. Peer join events
// connect or reconnect clients and share a reference-counted connection context with the region
// cache.
constexpr uint32_t kConnectAttempts = 6;
constexpr uint32_t kConnectSleepSeconds = 3;
// Later attempts are skipped once more than 299 s have passed since the first.
constexpr uint64_t kConnectSpanSeconds = 299;

// moduleId -1 marks a free entry; an id equal to the entry's index marks its routine as published.
struct RecvEntry {
    int32_t moduleId;
    TransRecvRoutine routine;
};

// Free entries carry -1 from the start, before any init ran.
RecvEntry gRecv[MF_MSG_MODULE_NUM] = {{-1, nullptr}, {-1, nullptr}, {-1, nullptr}, {-1, nullptr},
                                      {-1, nullptr}, {-1, nullptr}, {-1, nullptr}, {-1, nullptr}};
// Serializes registration and reset of gRecv, while readers rely on atomic loads of moduleId.
std::mutex gRecvLock;
std::atomic<RyxRpcServer> gServer{nullptr};
// One client per peer node and connection index. It is null until the first successful connect,
// then kept for reconnects until exit.
std::atomic<RyxRpcClient> gClients[TRANS_MAX_NODE_NUM][TRANS_MAX_CONN_NUM];

// Exit: requests arriving after the stop flag are released at once; queued
// ones and calls in flight are waited for.
std::atomic<bool> gStopping{false};
// Receptions that entered SetRpcRecvHandle and have not yet left; delivered ones leave through
// TransUcxRecvLeave.
std::atomic<int64_t> gRecvInflight{0};
// RPC calls started by SendRpcReq whose completion has not yet run.
std::atomic<int64_t> gSendInflight{0};
std::mutex gIdleLock;
std::condition_variable gIdle;

// Test hook that replaces the wait between connect attempts.
std::atomic<void (*)(uint32_t)> gConnectSleep{nullptr};

void Leave(std::atomic<int64_t> &count)
{
    // Only the decrement reaching zero wakes waiters. Notifying under the lock stops a waiter from
    // missing the wake between its check and its sleep.
    if (count.fetch_sub(1) == 1) {
        std::lock_guard<std::mutex> guard(gIdleLock);
        gIdle.notify_all();
    }
}

void WaitIdle(std::atomic<int64_t> &count)
{
    std::unique_lock<std::mutex> guard(gIdleLock);
    // The predicate is checked again after every wake, so spurious wakes only loop.
    gIdle.wait(guard, [&count] { return count.load() == 0; });
}

void ConnectSleep(uint32_t seconds)
{
    void (*sleeper)(uint32_t) = gConnectSleep.load();
    if (sleeper != nullptr) {
        sleeper(seconds);
        return;
    }
    MFSleep(seconds * 1000);
}

// Binds the module id at compile time, because the service handler receives no module argument.
template <uint32_t M>
void RecvService(RyxRpcServerCtx ctx, void *data, uint64_t len)
{
    SetRpcRecvHandle(M, ctx, data, len);
}

const RyxRpcServiceHandler kServices[MF_MSG_MODULE_NUM] = {RecvService<0>, RecvService<1>, RecvService<2>,
                                                           RecvService<3>, RecvService<4>, RecvService<5>,
                                                           RecvService<6>, RecvService<7>};

int InitServer(RyxRpcServer *server)
{
    MfSecurityOptions options{};
    MfShuffleServerOptionKeyValueEx(&options);
    uint32_t port = MfConfigLocalPort();
    // Ports above 65535 fail as -2 without creating the server.
    int ret = port > UINT16_MAX
                  ? -2
                  : SecuredRyxRpcServerCreate(MfConfigIpv4AddrStr(), static_cast<uint16_t>(port), &options, server);
    if (ret != 0) {
        MF_LOG_ERR("Trans failed to server create (%d).", ret);
        *server = nullptr;
        return -1;
    }
    return 0;
}

// Connect or reconnect slot i of nid: up to 6 attempts, 3 s apart, within
// 299 s of the first.
int ConnectWithRetry(uint32_t nid, uint32_t i, const char *ip, uint32_t port, const MfSecurityOptions *options)
{
    // The time of the first attempt bounds the whole retry.
    uint64_t first = MfGetSecondsTime();
    int ret = -1;
    for (uint32_t attempt = 0; attempt < kConnectAttempts; ++attempt) {
        if (attempt != 0) {
            // The check comes before the sleep. With five 3 s waits, six attempts take about 15 s
            // plus connect time, so the 299 s bound only cuts in when the connects themselves are
            // slow.
            if (MfGetSecondsTime() - first > kConnectSpanSeconds) {
                break;
            }
            ConnectSleep(kConnectSleepSeconds);
        }
        RyxRpcClient client = gClients[nid][i].load();
        // An existing client is reconnected in place and ip, port and options are ignored, which
        // lets MF_ReConnectLink pass nulls.
        if (client != nullptr) {
            ret = SecuredRyxRpcClientReconnect(client);
        } else {
            RyxRpcClient made = nullptr;
            ret = port > UINT16_MAX ? -2 : SecuredRyxRpcClientConnect(ip, static_cast<uint16_t>(port), options, &made);
            if (ret == 0) {
                // The slot is stored only on success, so after failed first connects it stays
                // null.
                gClients[nid][i].store(made);
            }
        }
        if (ret == 0) {
            return 0;
        }
    }
    MF_LOG_ERR("Trans nid(%u) rpc connnect failed(%d).", nid, ret);
    return -1;
}

// Client options of connection i of nid: the configured list, the peer's
// principal and, with the multi-group switch, the server worker group.
int ClientOptions(uint32_t nid, uint32_t i, MfSecurityOptions *options)
{
    // Fills options with the configured list. The pairs array then belongs to the caller, except
    // on the failure paths below, which free it and clear the pointer.
    int ret = MfShuffleClientOptionKeyValue(options);
    if (ret != 0) {
        MF_LOG_ERR("Trans nid(%u) rpc alloc options failed.", nid);
        return -1;
    }
    auto *pairs = const_cast<MfOptionPair *>(options->options);
    // New pairs are appended after the configured entries, starting at index.
    uint32_t index = static_cast<uint32_t>(options->optionCount);
    const char *principle = ClusterMetaGetNodePrinciple(nid);
    if (principle == nullptr) {
        MF_LOG_ERR("option Value is NULL(%d).", -1);
        free(pairs);
        options->options = nullptr;
        return -1;
    }
    ret = MfConfigSetKeyValue(pairs, MF_MAX_OPTIONS, &index, "auth.kerb.server.principal", principle);
    if (ret == 0 && MfConfigMultiGroupsSwitch() == 1) {
        // Connection 0 asks for worker group 0 and every other connection for group 1.
        ret = MfConfigSetKeyValue(pairs, MF_MAX_OPTIONS, &index, "peer.worker.group.index", i == 0 ? "0" : "1");
    }
    if (ret != 0) {
        MF_LOG_ERR("shuffle client option key value failed(%d).", ret);
        free(pairs);
        options->options = nullptr;
        return -1;
    }
    options->optionCount = index;
    return 0;
}

}  // namespace

extern "C" void TransConnCtxGet(TransConnCtx *ctx)
{
    // Each holder of the context takes one reference; TransConnCtxPut frees it at zero.
    __atomic_add_fetch(&ctx->refs, 1, __ATOMIC_ACQ_REL);
}

extern "C" void TransConnCtxPut(TransConnCtx *ctx)
{
    // Null is ignored, and the put that brings the count to zero frees the context.
    if (ctx != nullptr && __atomic_sub_fetch(&ctx->refs, 1, __ATOMIC_ACQ_REL) == 0) {
        free(ctx);
    }
}

extern "C" int32_t TransMapStatus(int32_t status)
{
    if (status == 0) {
        return 0;
    }
    // Statuses -4, -12 and -19 count as time-outs, and every other nonzero status as an RPC error.
    if (status == -4 || status == -12 || status == -19) {
        return MF_TRANS_ERR_TIMEOUT;
    }
    return MF_TRANS_ERR_RPC;
}

extern "C" int TransUcxInit(void)
{
    {
        std::lock_guard<std::mutex> guard(gRecvLock);
        // Clears registrations so a new init lets modules register again.
        for (auto &entry : gRecv) {
            entry.moduleId = -1;
            entry.routine = nullptr;
        }
    }
    for (auto &node : gClients) {
        for (auto &slot : node) {
            slot.store(nullptr);
        }
    }
    gStopping.store(false);
    int ret = TransLinkInit();
    if (ret != 0) {
        MF_LOG_ERR("Trans failed to init trans link, ret(%d).", ret);
        return -1;
    }
    RyxRpcServer server = nullptr;
    ret = InitServer(&server);
    if (ret != 0) {
        MF_LOG_ERR("Trans failed to init server, ret(%d).", ret);
        return -1;
    }
    gServer.store(server);
    ret = TransLinkInitMem();
    if (ret != 0) {
        MF_LOG_ERR("Trans failed to init mem, ret(%d).", ret);
        // A failure after the server exists undoes both the link state and the server with its
        // clients.
        TransLinkExit();
        TransUcxExit();
        return -1;
    }
    return 0;
}

extern "C" int TransUcxStart(void)
{
    int ret = RyxRpcServerStart(gServer.load());
    if (ret != 0) {
        MF_LOG_ERR("Trans failed to server start (%d).", ret);
        MF_LOG_ERR("Trans failed to server, ret(%d).", ret);
        return -1;
    }
    return 0;
}

extern "C" void TransUcxQuiesce(void)
{
    // The flag is set first so new receptions are released at once; then both counters are waited
    // down to zero.
    gStopping.store(true);
    WaitIdle(gRecvInflight);
    WaitIdle(gSendInflight);
}

extern "C" void TransUcxExit(void)
{
    gStopping.store(true);
    for (auto &node : gClients) {
        for (auto &slot : node) {
            // Each slot is emptied as its client is taken, so later loads find null.
            RyxRpcClientDisconnect(slot.exchange(nullptr));
        }
    }
    RyxRpcServerDestroy(gServer.exchange(nullptr));
    std::lock_guard<std::mutex> guard(gRecvLock);
    for (auto &entry : gRecv) {
        entry.moduleId = -1;
        entry.routine = nullptr;
    }
}

extern "C" int RegUcxRpcHandle(uint32_t moduleId, TransRecvRoutine routine)
{
    if (moduleId >= MF_MSG_MODULE_NUM) {
        MF_LOG_ERR("Trans module id(%u) over limit(%u).", moduleId, MF_MSG_MODULE_NUM);
        return -1;
    }
    std::lock_guard<std::mutex> guard(gRecvLock);
    // A module registers once per init; TransUcxInit and TransUcxExit free the entries again.
    if (gRecv[moduleId].moduleId != -1) {
        MF_LOG_ERR("Trans module id(%u) repeat register.", moduleId);
        return -1;
    }
    RyxRpcService service{static_cast<uint16_t>(moduleId), kServices[moduleId]};
    int ret = RyxRpcServerAddService(gServer.load(), &service);
    if (ret != 0) {
        MF_LOG_ERR("Trans failed to add service, ret(%d).", ret);
        return -1;
    }
    gRecv[moduleId].routine = routine;
    // moduleId is published last, with release, after the routine.
    __atomic_store_n(&gRecv[moduleId].moduleId, static_cast<int32_t>(moduleId), __ATOMIC_RELEASE);
    return 0;
}

extern "C" TransRecvRoutine GetUcxRpcHandle(uint32_t moduleId)
{
    if (moduleId >= MF_MSG_MODULE_NUM) {
        MF_LOG_ERR("Trans module id(%u) over limit(%u).", moduleId, MF_MSG_MODULE_NUM);
        return nullptr;
    }
    if (__atomic_load_n(&gRecv[moduleId].moduleId, __ATOMIC_ACQUIRE) != static_cast<int32_t>(moduleId)) {
        MF_LOG_ERR("Trans module id(%u) is not register.", moduleId);
        return nullptr;
    }
    return gRecv[moduleId].routine;
}

extern "C" void SetRpcRecvHandle(uint32_t moduleId, RyxRpcServerCtx ctx, void *data, uint64_t len)
{
    // Counted before the flag is read, so the exit either sees the request
    // or the request sees the flag.
    gRecvInflight.fetch_add(1);
    if (gStopping.load()) {
        RyxRpcServerCleanupCtx(ctx);
        // Receptions flagged during exit are cleaned up here and never reach a routine.
        Leave(gRecvInflight);
        return;
    }
    TransRecvRoutine routine = GetUcxRpcHandle(moduleId);
    if (routine == nullptr) {
        MF_LOG_ERR("Trans get module(%u) rpc handle failed.", moduleId);
        RyxRpcServerCleanupCtx(ctx);
        Leave(gRecvInflight);
        return;
    }
    // On this path the routine owns ctx and must end the reception with TransUcxRecvLeave.
    routine(ctx, data, len);
}

extern "C" void TransUcxRecvLeave(void)
{
    Leave(gRecvInflight);
}

extern "C" void TransUcxSendEnter(void)
{
    gSendInflight.fetch_add(1);
}

extern "C" void TransUcxSendLeave(void)
{
    Leave(gSendInflight);
}

extern "C" RyxRpcRdmaEndpoint TransUcxServerEndpoint(void)
{
    // The server endpoint is tagged 1, while the peers' client endpoints built in
    // TransUcxLinkAddNodeEvent are tagged 0.
    return RyxRpcRdmaEndpoint{1, gServer.load()};
}

extern "C" uint32_t TransUcxConnNum(void)
{
    // Two connections per peer with the multi-group switch, otherwise one.
    return MfConfigMultiGroupsSwitch() == 1 ? 2U : 1U;
}

extern "C" uint32_t TransUcxChooseConn(uint64_t len, int32_t multiGroups)
{
    // With multi groups, a len above TRANS_SECOND_CONN_LEN picks connection 1 and everything else
    // connection 0.
    return multiGroups == 1 && len > TRANS_SECOND_CONN_LEN ? 1U : 0U;
}

extern "C" RyxRpcClient TransUcxGetClient(uint32_t nid, uint32_t index)
{
    if (nid >= TRANS_MAX_NODE_NUM || index >= TRANS_MAX_CONN_NUM) {
        return nullptr;
    }
    return gClients[nid][index].load();
}

extern "C" void TransUcxSetConnectSleepForTest(void (*sleeper)(uint32_t seconds))
{
    gConnectSleep.store(sleeper);
}

extern "C" int SendRpcReq(uint32_t moduleId, uint32_t nid, void *msg, uint32_t len, MfMsgCompleteFunc func, void *arg)
{
    // Checks run in order: module range, module registered locally, client present for the
    // connection chosen by length, message, then completion.
    bool ok = false;
    RyxRpcClient client = nullptr;
    if (moduleId >= MF_MSG_MODULE_NUM) {
        MF_LOG_ERR("Trans module id(%u) over limit(%u).", moduleId, MF_MSG_MODULE_NUM);
    } else if (__atomic_load_n(&gRecv[moduleId].moduleId, __ATOMIC_ACQUIRE) != static_cast<int32_t>(moduleId)) {
        MF_LOG_ERR("Trans module id(%u) is not register recv callback.", moduleId);
    } else if (nid >= TRANS_MAX_NODE_NUM ||
               (client = gClients[nid][TransUcxChooseConn(len, MfConfigMultiGroupsSwitch())].load()) == nullptr) {
        MF_LOG_ERR("Trans nid(%u) client is null.", nid);
    } else if (msg == nullptr) {
        MF_LOG_ERR("Trans rsp buffer is null.");
    } else if (func == nullptr) {
        MF_LOG_ERR("Trans rsp cb is null.");
    } else {
        ok = true;
    }
    if (!ok) {
        MF_LOG_ERR("CheckSendRpcParam");
        MF_LOG_ERR("Trans check param failed.");
        return -1;
    }
    // The zeroed record receives the response in rsp, and done points back at the record, which
    // SendRpcReqCb frees.
    auto *record = static_cast<TransRpcCallRecord *>(calloc(1, sizeof(TransRpcCallRecord)));
    if (record == nullptr) {
        MF_LOG_ERR("Trans cb inf malloc failed.");
        return -1;
    }
    record->func = func;
    record->arg = arg;
    record->done.cb = SendRpcReqCb;
    record->done.arg = record;
    RyxRpcMessage req{msg, len};
    // Counted before the call so a completion cannot leave before entering; undone when the call
    // fails to start.
    TransUcxSendEnter();
    int ret = RyxRpcClientCall(client, static_cast<uint16_t>(moduleId), &req, &record->rsp, &record->done);
    if (ret != 0) {
        MF_LOG_ERR("Trans failed to send, ret(%d).", ret);
        free(record);
        TransUcxSendLeave();
        // A call that fails to start returns the mapped status and never calls func.
        return TransMapStatus(ret);
    }
    return 0;
}

extern "C" void SendRpcReqCb(int32_t status, void *arg)
{
    auto *record = static_cast<TransRpcCallRecord *>(arg);
    auto *rsp = static_cast<char *>(record->rsp.data);
    uint64_t length = record->rsp.len;
    if (status != 0) {
        MF_LOG_ERR("Trans failed to send, ret(%d).", status);
        record->func(record->arg, TransMapStatus(status), nullptr, 0);
    } else if (rsp == nullptr) {
        MF_LOG_ERR("Trans invalid param, rsp data is null, length(%d) datalen(%d).", static_cast<int>(length), 0);
        record->func(record->arg, -1, nullptr, 0);
    } else {
        MfMsgHead head;
        uint32_t dataLen = 0;
        // A response must hold a full header and its declared data. For example, 232 bytes with
        // dataLen 40 pass, while dataLen 41 fails.
        bool whole = length >= MF_MSG_HEAD_LEN;
        if (whole) {
            memcpy(&head, rsp, sizeof(head));
            dataLen = head.dataLen;
            whole = dataLen <= length - MF_MSG_HEAD_LEN;
        }
        if (!whole) {
            MF_LOG_ERR("Trans invalid param, length(%d) datalen(%d).", static_cast<int>(length),
                       static_cast<int>(dataLen));
            record->func(record->arg, -1, nullptr, 0);
        } else {
            // The data pointer points into the response buffer and is valid only during func,
            // since the buffer is freed right after.
            record->func(record->arg, head.result, dataLen != 0 ? rsp + MF_MSG_HEAD_LEN : nullptr, dataLen);
        }
    }
    // The response buffer is freed here on every path, including failures.
    free(rsp);
    free(record);
    TransUcxSendLeave();
}

extern "C" int SendRpcRsp(RyxRpcServerCtx ctx, uint32_t moduleId, void *data, uint32_t len)
{
    // The configured time-out is set on the context before each reply.
    RyxRpcServerSetTimeout(ctx, static_cast<int64_t>(MfConfigTimeOut()));
    RyxRpcMessage rsp{data, len};
    int ret = RyxRpcServerReply(ctx, static_cast<uint16_t>(moduleId), &rsp, nullptr);
    if (ret != 0) {
        MF_LOG_ERR("Trans failed to reply, ret(%d).", ret);
        return -1;
    }
    return 0;
}

extern "C" void FreeRpcCtx(RyxRpcServerCtx ctx)
{
    RyxRpcServerCleanupCtx(ctx);
}

extern "C" int TransUcxLinkAddNodeEvent(uint32_t nid, const char *ip, uint32_t port, const char *mrList, uint32_t mrLen)
{
    if (nid >= TRANS_MAX_NODE_NUM) {
        MF_LOG_ERR("Trans event nid(%u) invalid.", nid);
        return -1;
    }
    // Events about the local node are accepted and ignored.
    if (nid == ClusterMetaGetLocalNodeId()) {
        return 0;
    }
    uint32_t n = TransUcxConnNum();
    auto *ctx = static_cast<TransConnCtx *>(calloc(1, sizeof(TransConnCtx)));
    if (ctx == nullptr) {
        MF_LOG_ERR("Trans malloc rmda client ctx failed.");
        return -1;
    }
    // The event's own reference; cached regions add theirs.
    ctx->refs = 1;
    ctx->count = n;
    int ret = 0;
    // Slots are connected in order and the loop stops at the first failure; slots connected before
    // it stay connected.
    for (uint32_t i = 0; i < n && ret == 0; ++i) {
        MfSecurityOptions options{};
        ret = ClientOptions(nid, i, &options);
        if (ret != 0) {
            break;
        }
        ret = ConnectWithRetry(nid, i, ip, port, &options);
        // The options list is freed after each connect, whatever the outcome.
        free(const_cast<MfOptionPair *>(options.options));
        if (ret != 0) {
            break;
        }
        RyxRpcClient client = gClients[nid][i].load();
        RyxRpcClientSetTimeout(client, static_cast<int64_t>(MfConfigTimeOut()));
        ctx->ep[i] = RyxRpcRdmaEndpoint{0, client};
    }
    if (ret == 0) {
        // Regions are cached only when every connection is up.
        ret = TransLinkUnpackMr(ctx, n, nid, mrList, mrLen);
        if (ret != 0) {
            MF_LOG_ERR("Trans nid(%u) unpack mr failed(%d).", nid, ret);
        }
    }
    // Drops the event's own reference; when no cached region took one, the context is freed here.
    TransConnCtxPut(ctx);
    return ret == 0 ? 0 : -1;
}

extern "C" int TransUcxLinkDelNodeEvent(uint32_t nid)
{
    if (nid >= TRANS_MAX_NODE_NUM) {
        MF_LOG_ERR("Trans event nid(%u) invalid.", nid);
        return -1;
    }
    if (nid == ClusterMetaGetLocalNodeId()) {
        return 0;
    }
    // Only the region cache is emptied; the peer's clients stay for a later join to reconnect.
    return TransMrCacheClean(nid);
}

extern "C" int MF_ReConnectLink(void)
{
    for (uint32_t nid = 0; nid < TRANS_MAX_NODE_NUM; ++nid) {
        for (uint32_t i = 0; i < TRANS_MAX_CONN_NUM; ++i) {
            if (gClients[nid][i].load() == nullptr) {
                continue;
            }
            // Reconnects in place. The first slot that exhausts its retries ends the sweep,
            // leaving later slots untouched.
            if (ConnectWithRetry(nid, i, nullptr, 0, nullptr) != 0) {
                return -1;
            }
        }
    }
    return 0;
}
