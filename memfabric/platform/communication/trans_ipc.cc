// The client IPC servers, the module-0 registry, the request hand-off to
// "MfIpc" and the reply path.
#include "memfabric/platform/communication/trans_ipc.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <cstddef>
#include <chrono>
#include <thread>

#include "chkmem.h"
#include "comm/secured/ucx/secured_rpc_c.h"
#include "memfabric/common/mf_config.h"
#include "memfabric/common/mf_exit_hook.h"
#include "memfabric/common/mf_log.h"
#include "memfabric/platform/adapter/compute/mf_module.h"

namespace {

constexpr uint32_t INNER = 1;
constexpr uint32_t OUTER = 0;
constexpr size_t ADDR_SIZE = 16;

// Read on the framework's threads without a lock.
std::atomic<MfIpcHandleFunc> gModuleHandle{nullptr};
// Indexed by the inner flag; written by init and exit only.
RyxRpcServer gServers[2] = {nullptr, nullptr};
// Requests between arrival and the end of their task; the exit waits for 0.
std::atomic<int64_t> gInFlight{0};
std::atomic<bool> gClosing{false};

// The handler frees the block through its first member, so the handler
// pointer is read before the call.
struct QueuedTask {
    MfIpcTask task;
    MfIpcHandleFunc handler;
};
static_assert(offsetof(QueuedTask, task) == 0, "the handler frees the task it is given");

void RunQueuedTask(void *arg)
{
    auto *queued = static_cast<QueuedTask *>(arg);
    MfIpcHandleFunc handler = queued->handler;
    handler(&queued->task);
    gInFlight.fetch_sub(1);
}

// Counts a request from its arrival; Keep() hands the count to the task.
class InFlight {
public:
    InFlight() { gInFlight.fetch_add(1); }
    ~InFlight()
    {
        if (!mKept) {
            gInFlight.fetch_sub(1);
        }
    }
    void Keep() { mKept = true; }

private:
    bool mKept = false;
};

void DestroyServer(uint32_t inner)
{
    RyxRpcServerDestroy(gServers[inner]);
    gServers[inner] = nullptr;
}

// The host's server exit leaves the fabric running until the process ends:
// the servers and their UCX workers go while the RPC library still stands.
void StopAtProcessExit()
{
    MF_IpcExit();
}

int RegisterStopAtExit()
{
    if (MfRegisterExitHook(StopAtProcessExit) != 0) {
        MF_LOG_WARNING("Ipc exit hook not registered.");
    }
    return 0;
}

}  // namespace

extern "C" int InitIpcServer(uint32_t inner)
{
    char ip[ADDR_SIZE] = {0};
    int ret = strcpy_s(ip, sizeof(ip), inner == INNER ? MfConfigIpv4AddrStrLoop() : MfConfigIpv4AddrStr());
    if (ret != 0) {
        MF_LOG_ERR("Failed to init ipc server(%d) flag(%d).", ret, inner);
        return -1;
    }
    // Ports run up to 65534, so port + 1 fits.
    auto port = static_cast<uint16_t>(MfConfigLocalPort() + 1);
    MfSecurityOptions options{};
    MfShuffleServerOptionKeyValue(&options);
    RyxRpcServer server = nullptr;
    ret = SecuredRyxRpcServerCreate(ip, port, &options, &server);
    if (ret != 0) {
        MF_LOG_ERR("failed to server create (%d)", ret);
        MF_LOG_ERR("Failed to init ipc server(%d) flag(%d).", ret, inner);
        return -1;
    }
    RyxRpcService service{static_cast<uint16_t>(MF_IPC_SERVICE_ID), SetIpcRecvHandle};
    ret = RyxRpcServerAddService(server, &service);
    if (ret != 0) {
        MF_LOG_ERR("Failed to add service (%d).", ret);
        MF_LOG_ERR("Failed to recv cb(%d).", ret);
        RyxRpcServerDestroy(server);
        return -1;
    }
    ret = RyxRpcServerStart(server);
    if (ret != 0) {
        MF_LOG_ERR("failed to server start (%d).", ret);
        if (inner == INNER) {
            MF_LOG_ERR("Failed to start inner server(%d).", ret);
        } else {
            MF_LOG_ERR("Failed to start outer server(%d).", ret);
        }
        RyxRpcServerDestroy(server);
        return -1;
    }
    gServers[inner] = server;
    return 0;
}

extern "C" int MF_IpcInit(void)
{
    if (gServers[INNER] != nullptr) {
        return 0;
    }
    int ret = InitIpcServer(INNER);
    if (ret != 0) {
        MF_LOG_ERR("Failed to init inner server(%d).", ret);
        return -1;
    }
    if ((MF_GetInitFlags() & MF_INIT_FLAG_OUTER_IPC) == 0) {
        return RegisterStopAtExit();
    }
    // On a one-node set-up the host address is the inner one: a second
    // server could not bind it, and the inner server already serves there.
    if (strcmp(MfConfigIpv4AddrStr(), MfConfigIpv4AddrStrLoop()) == 0) {
        MF_LOG_INF("Outer ipc server shares the inner one's address(%s).", MfConfigIpv4AddrStrLoop());
        return RegisterStopAtExit();
    }
    ret = InitIpcServer(OUTER);
    if (ret != 0) {
        MF_LOG_ERR("Failed to init outer server(%d).", ret);
        DestroyServer(INNER);
        return -1;
    }
    return RegisterStopAtExit();
}

extern "C" void MF_IpcExit(void)
{
    if (gServers[INNER] == nullptr && gServers[OUTER] == nullptr) {
        return;
    }
    gClosing.store(true);
    while (gInFlight.load() != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Destroying waits for callbacks still running; they see the flag and
    // release their context at once.
    DestroyServer(OUTER);
    DestroyServer(INNER);
    gClosing.store(false);
}

extern "C" int MF_RegModuleIpcHandle(uint32_t moduleId, MfIpcHandleFunc handler)
{
    if (moduleId >= MF_IPC_MODULE_LIMIT) {
        MF_LOG_ERR("Register module id(%u) over limit(%u).", moduleId, MF_IPC_MODULE_LIMIT);
        return -1;
    }
    gModuleHandle.store(handler);
    return 0;
}

extern "C" MfIpcHandleFunc MF_SearchModuleIpcHandle(uint32_t moduleId)
{
    if (moduleId >= MF_IPC_MODULE_LIMIT) {
        MF_LOG_ERR("Register module id(%u) over limit(%u).", moduleId, MF_IPC_MODULE_LIMIT);
        return nullptr;
    }
    return gModuleHandle.load();
}

extern "C" int IpcMsgSwitchThread(uint32_t opcode, MfPoolTask func, void *task)
{
    (void)opcode;
    return threadpool_add(GetMfThreadPool(MF_POOL_IPC), func, task, 0);
}

extern "C" void SetIpcRecvHandle(RyxRpcServerCtx ctx, void *data, uint64_t len)
{
    // Counted before the flag is read, so the exit cannot miss a request.
    InFlight inFlight;
    if (gClosing.load()) {
        RyxRpcServerCleanupCtx(ctx);
        return;
    }
    if (len < MF_IPC_REQ_MIN_LEN || data == nullptr) {
        MF_LOG_ERR("Server ipc recv msg data is invalid.");
        RyxRpcServerCleanupCtx(ctx);
        return;
    }
    MfIpcMsgHead head;
    (void)memcpy(&head, data, sizeof(head));
    if (head.totalLen != static_cast<uint32_t>(len)) {
        MF_LOG_ERR("Server ipc recv msg data is invalid.");
        RyxRpcServerCleanupCtx(ctx);
        return;
    }
    MfIpcHandleFunc handler = MF_SearchModuleIpcHandle(head.module);
    if (handler == nullptr) {
        MF_LOG_ERR("Server search handle func is NULL.");
        RyxRpcServerCleanupCtx(ctx);
        return;
    }
    auto *queued = static_cast<QueuedTask *>(malloc(sizeof(QueuedTask)));
    if (queued == nullptr) {
        MF_LOG_ERR("Server ipc malloc context failed.");
        RyxRpcServerCleanupCtx(ctx);
        return;
    }
    queued->task = MfIpcTask{0, ctx, len, data};
    queued->handler = handler;
    int ret = IpcMsgSwitchThread(head.opcode, RunQueuedTask, queued);
    if (ret != 0) {
        MF_LOG_ERR("Server add event to thread pool failed(%d).", ret);
        RyxRpcServerCleanupCtx(ctx);
        free(queued);
        return;
    }
    inFlight.Keep();
}

extern "C" int MF_SendIpcMsg(RyxRpcServerCtx ctx, void *reply, uint32_t length)
{
    RyxRpcServerSetTimeout(ctx, static_cast<int64_t>(MfConfigTimeOut()));
    RyxRpcMessage rsp{reply, length};
    int ret = RyxRpcServerReply(ctx, static_cast<uint16_t>(MF_IPC_SERVICE_ID), &rsp, nullptr);
    if (ret != 0) {
        MF_LOG_ERR("Failed to reply (%d).", ret);
    }
    RyxRpcServerCleanupCtx(ctx);
    return ret;
}
