/* The process-wide record of the client library: its mode and its IPC links
 * to memory fabrics (one local link when co-located, one per node id in
 * remote mode), and the security options every link is connected with.
 *
 * BM_Init, BM_Exit and BM_CreateLink are serialised by their callers. A link
 * handle is published with a release store once its time-out is set, and
 * requests read it with an acquire load; a set handle is not replaced before
 * BM_Exit. */
#ifndef BM_CLIENT_STATE_H
#define BM_CLIENT_STATE_H

#include <stdint.h>

#include <atomic>

#include "comm/secured/ucx/secured_rpc_c.h"

#define BM_CLIENT_LINK_NUM 1024U
#define BM_CLIENT_IP_LEN 16U
#define BM_CLIENT_PRINCIPAL_LEN 512U
#define BM_CLIENT_DEFAULT_TIMEOUT_MS 600000U

struct IpcLink {
    std::atomic<RyxRpcClient> client{nullptr};
    uint32_t nodeId = 0;
    uint32_t port = 0;
    char ip[BM_CLIENT_IP_LEN] = {0};
};

struct IpcClientState {
    uint32_t remoteMode = 0;
    uint32_t timeoutMs = 0;
    IpcLink local;
    IpcLink links[BM_CLIENT_LINK_NUM];
};

IpcClientState &BmClientState(void);

/* Zeroes the record (after disconnecting what an earlier start left) and, in
 * co-located mode, connects the local link. 0 or -1. */
int IpcClientInit(uint32_t flags);
/* Disconnects every link and forgets the handles; 0. */
int IpcClientExit(void);

/* The security option record of a client link: 0, or -1 when its array cannot
 * be allocated. The caller frees options->options. */
int BmClientSecurityOptions(SecuredRyxRpcConfig *options);

/* The connect every link goes through; tests replace it to see what a link
 * is opened with (null puts the secured connect back). */
using BmClientConnectFn = int (*)(const char *ip, uint16_t port, const SecuredRyxRpcConfig *config,
                                  RyxRpcClient *client);
void BmClientSetConnectForTest(BmClientConnectFn connect);

#endif
