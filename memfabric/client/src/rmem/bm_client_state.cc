// Start-up, shut-down and links of the client library.
#include "memfabric/client/src/rmem/bm_client_state.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "chkmem.h"
#include "memfabric/client/src/rmem/bm_client_fd_table.h"
#include "memfabric/client/src/rmem/bm_client_log.h"
#include "memfabric/client/src/rmem/bm_client_map.h"
#include "memfabric/client/src/rmem/bm_client_req.h"
#include "memfabric/common/mf_config.h"

namespace {

// A fabric answers in milliseconds; one that is stuck does not hold the
// exit longer than this.

IpcClientState gState;
std::atomic<BmClientConnectFn> gConnect{nullptr};

int Connect(const char *ip, uint16_t port, const SecuredRyxRpcConfig *config, RyxRpcClient *client)
{
    BmClientConnectFn connect = gConnect.load();
    return connect != nullptr ? connect(ip, port, config, client)
                              : SecuredRyxRpcClientConnect(ip, port, config, client);
}

void DropLink(IpcLink &link, bool disconnect)
{
    RyxRpcClient client = link.client.exchange(nullptr, std::memory_order_acq_rel);
    if (client != nullptr && disconnect) {
        RyxRpcClientDisconnect(client);
    }
}

void ResetLink(IpcLink &link)
{
    link.client.store(nullptr, std::memory_order_relaxed);
    link.nodeId = 0;
    link.port = 0;
    (void)memset(link.ip, 0, sizeof(link.ip));
}

int ConnectLocal(IpcClientState &s)
{
    int ret = strcpy_s(s.local.ip, sizeof(s.local.ip), MfConfigIpv4AddrStrLoop());
    if (ret != 0) {
        MC_LOG("strcpy failed, ret(%d).", ret);
        return -1;
    }
    s.local.port = static_cast<uint16_t>(MfConfigLocalPort() + 1);
    SecuredRyxRpcConfig options{};
    ret = BmClientSecurityOptions(&options);
    if (ret != 0) {
        MC_LOG("Failed to gen options (%d).", ret);
        return -1;
    }
    RyxRpcClient client = nullptr;
    ret = Connect(s.local.ip, static_cast<uint16_t>(s.local.port), &options, &client);
    free(const_cast<SecuredRyxRpcKeyValue *>(options.options));
    if (ret != 0) {
        MC_LOG("Failed to connect (%d).", ret);
        return -1;
    }
    s.timeoutMs = static_cast<uint32_t>(MfConfigTimeOut());
    if (s.timeoutMs == 0) {
        s.timeoutMs = BM_CLIENT_DEFAULT_TIMEOUT_MS;
    }
    RyxRpcClientSetTimeout(client, s.timeoutMs);
    RyxRpcClientSetMaxReconnectTimes(client, 0);
    s.local.client.store(client, std::memory_order_release);
    return 0;
}

// Puts a principal naming hostName in place of the server principal row; the
// buffer is the caller's to free.
int UpdateRemotePrincipal(SecuredRyxRpcConfig &options, const char *hostName, char **principal)
{
    auto *pairs = const_cast<SecuredRyxRpcKeyValue *>(options.options);
    for (uint64_t i = 0; i < options.optionCount; ++i) {
        if (strcmp(pairs[i].key, "auth.kerb.server.principal") != 0) {
            continue;
        }
        *principal = static_cast<char *>(calloc(1, BM_CLIENT_PRINCIPAL_LEN));
        if (*principal == nullptr) {
            MC_LOG("Update server principle malloc failed.");
            return -1;
        }
        if (GenRemoteServerPrinciple(hostName, *principal, BM_CLIENT_PRINCIPAL_LEN) != 0) {
            MC_LOG("Update server principle failed.");
            return -1;
        }
        pairs[i].value = *principal;
        return 0;
    }
    return -1;
}

// A task that ends without BM_Exit (an engine task never calls it): a link
// left connected keeps its UCX worker and UCX's async thread, which
// libfabrpc's unload cannot stop, running through the rest of the exit. A
// forked child owns none of the links' threads and leaves them alone.
pid_t gExitOwner = 0;
std::once_flag gExitHookOnce;

void ReleaseAtProcessExit()
{
    if (getpid() == gExitOwner) {
        (void)IpcClientExit();
    }
}

void RegisterExitRelease()
{
    std::call_once(gExitHookOnce, [] {
        gExitOwner = getpid();
        if (atexit(ReleaseAtProcessExit) != 0) {
            MC_LOG("Memclient exit hook not registered.");
        }
    });
}

}  // namespace

IpcClientState &BmClientState(void)
{
    return gState;
}

void BmClientSetConnectForTest(BmClientConnectFn connect)
{
    gConnect.store(connect);
}

int BmClientSecurityOptions(SecuredRyxRpcConfig *options)
{
    return MfSdkClientOptionKeyValue(options);
}

int IpcClientInit(uint32_t flags)
{
    IpcClientState &s = gState;
    // A repeated start must not leak the links of the earlier one.
    (void)IpcClientExit();
    s.remoteMode = flags & 1U;
    s.timeoutMs = 0;
    ResetLink(s.local);
    for (auto &link : s.links) {
        ResetLink(link);
    }
    if (s.remoteMode != 0) {
        return 0;
    }
    if (ConnectLocal(s) != 0) {
        MC_LOG("Failed to connect (%d) server.", -1);
        return -1;
    }
    return 0;
}

int IpcClientExit(void)
{
    IpcClientState &s = gState;
    // An answer that comes after its link is gone would wait unread in the
    // transport until the process ends.
    BmClientAwaitOwedReplies(BM_CLIENT_OWED_REPLY_WAIT_MS);
    for (auto &link : s.links) {
        DropLink(link, true);
    }
    DropLink(s.local, s.remoteMode == 0);
    return 0;
}

extern "C" int BM_Init(const char *confDir, uint32_t flags)
{
    int ret = MfConfigInit(confDir);
    if (ret != 0) {
        MC_LOG("Memclient config init failed(%d).", ret);
        return ret;
    }
    ret = IpcClientInit(flags);
    if (ret != 0) {
        MC_LOG("Memclient init failed(%d).", ret);
        return ret;
    }
    ret = BM_ClientFdTableInit(flags);
    if (ret != 0) {
        // Without the table the start failed: its links go too.
        (void)IpcClientExit();
        return ret;
    }
    ret = BmInitMapTree();
    if (ret != 0) {
        MC_LOG("Memclient init failed(%d).", ret);
        (void)IpcClientExit();
        BM_ClientFdTableExit();
        return ret;
    }
    RegisterExitRelease();
    return 0;
}

extern "C" int BM_Exit(void)
{
    // The unmaps are reported on the link, before it goes.
    BmDestroyMapTree();
    int ret = IpcClientExit();
    if (ret != 0) {
        MC_LOG("Memclient ipc exit failed(%d).", ret);
    }
    BM_ClientFdTableExit();
    return 0;
}

extern "C" int BM_CreateLink(uint16_t nodeId, const char *hostName, const char *ip, uint16_t port, uint32_t unused)
{
    (void)unused;
    IpcClientState &s = gState;
    if (s.remoteMode == 0) {
        MC_LOG("Mixes deployment, no support create link.");
        return -1;
    }
    if (hostName == nullptr || ip == nullptr || nodeId > BM_NODE_ID_MAX) {
        MC_LOG("Invalid, nodeId(%d).", static_cast<int>(nodeId));
        return BM_ERR_NODE_ID;
    }
    IpcLink &link = s.links[nodeId];
    if (link.client.load(std::memory_order_acquire) != nullptr) {
        return 0;
    }
    link.nodeId = nodeId;
    link.port = static_cast<uint16_t>(port + 1);
    int ret = strcpy_s(link.ip, sizeof(link.ip), ip);
    if (ret != 0) {
        MC_LOG("strcpy failed, ret(%d), ip(%s).", ret, ip);
        return BM_ERR_NODE_ID;
    }
    SecuredRyxRpcConfig options{};
    ret = BmClientSecurityOptions(&options);
    if (ret != 0) {
        MC_LOG("failed to gen options(%d).", ret);
        return -1;
    }
    char *principal = nullptr;
    if (options.authentication != 0 && UpdateRemotePrincipal(options, hostName, &principal) != 0) {
        MC_LOG("failed to update remote server principal(%d).", -1);
        free(principal);
        free(const_cast<SecuredRyxRpcKeyValue *>(options.options));
        return -1;
    }
    RyxRpcClient client = nullptr;
    ret = Connect(link.ip, static_cast<uint16_t>(link.port), &options, &client);
    free(principal);
    free(const_cast<SecuredRyxRpcKeyValue *>(options.options));
    if (ret != 0) {
        MC_LOG("failed to connect (%d), ip(%s) port(%d).", ret, link.ip, static_cast<int>(link.port));
        return -1;
    }
    RyxRpcClientSetTimeout(client, static_cast<int64_t>(MfConfigTimeOut()));
    link.client.store(client, std::memory_order_release);
    return 0;
}
