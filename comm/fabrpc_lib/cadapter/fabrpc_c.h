/* Plain-function interface of libfabrpc: servers with C request handlers,
 * clients and calls, RDMA registration and transfers, and the data-path
 * cipher switches. Compiles as C and C++. Every function reports failures as
 * RyxRpcStatus values (0 "Ok", negative codes of rpc_status.h) or as null
 * handles; none throws. */
#ifndef RYX_FABRPC_C_H
#define RYX_FABRPC_C_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RYX_RPC_C_API __attribute__((visibility("default")))

typedef int32_t RyxRpcCStatus;

typedef void *RyxRpcServer;    /* a server */
typedef void *RyxRpcServerCtx; /* the context of one request */
typedef void *RyxRpcClient;    /* a connected client handle */
typedef void *RyxRpcClientCtx; /* a client call context */
typedef void *RyxRpcMr;        /* a registered memory region */
typedef void *RyxRpcRkey;      /* an unpacked remote key */

typedef struct {
    void *data;
    uint64_t len;
} RyxRpcMessage;

typedef struct {
    void (*cb)(int32_t status, void *arg);
    void *arg;
} RyxRpcCallDone;

typedef struct {
    const char *key;
    const char *value;
} RyxRpcOption;

typedef struct {
    int32_t count;
    RyxRpcOption *options;
} RyxRpcConfig;

typedef RyxRpcServerCtx (*RyxRpcCtxBuilder)(RyxRpcServer server);
typedef void (*RyxRpcCtxCleanup)(RyxRpcServer server, RyxRpcServerCtx ctx);
/* All three out-values are required; the texts stay the caller's. */
typedef void (*RyxRpcTlsCaCallback)(const char **caPath, const char **crlPath, int (**verify)(void *, const char *));
typedef void (*RyxRpcTlsCertCallback)(const char **certPath);
/* The erase function wipes the password once the key is loaded. */
typedef void (*RyxRpcTlsKeyCallback)(const char **keyPath, char **keyPass, void (**erase)(char *));

#define RYX_RPC_CFG_OPTIONS 1ULL
#define RYX_RPC_CFG_CTX_CALLBACKS 2ULL
#define RYX_RPC_CFG_TLS 4ULL

typedef struct {
    uint64_t flags;
    int32_t count;
    RyxRpcOption *options;
    RyxRpcCtxBuilder ctxBuilder;
    RyxRpcCtxCleanup ctxCleanup;
    RyxRpcTlsCaCallback caCallback;
    RyxRpcTlsCertCallback certCallback;
    RyxRpcTlsKeyCallback keyCallback;
} RyxRpcCreateConfig;

typedef void (*RyxRpcServiceHandler)(RyxRpcServerCtx ctx, void *data, uint64_t len);

typedef struct {
    uint16_t id; /* 0 to 1023 */
    RyxRpcServiceHandler handler;
} RyxRpcService;

typedef struct {
    uint64_t count;
    RyxRpcMessage *msgs;
} RyxRpcMessageIov;

typedef struct {
    uint64_t reserved; /* must be 0 */
    RyxRpcClient client;
    RyxRpcClientCtx ctx; /* null: the library chooses and writes it back */
    uint16_t msgId;
    RyxRpcMessageIov req;
    RyxRpcMessageIov rsp; /* first entry {NULL, 0}: a response the caller frees with free() */
    RyxRpcCallDone *done; /* null: synchronous */
} RyxRpcCallParam;

/* side 0: client (handle a RyxRpcClient); side 1: server (handle the
 * RyxRpcServer for registration, a dispatched RyxRpcServerCtx for keys and
 * transfers). */
typedef struct {
    int32_t side;
    void *handle;
} RyxRpcRdmaEndpoint;

typedef struct {
    void *addr;
    uint64_t len;
    void *rkey;
    uint64_t rkeyLen;
} RyxRpcMrInfo;

/* Servers and services. */
RYX_RPC_C_API RyxRpcCStatus RyxRpcServerCreate(const char *ip, uint16_t port, RyxRpcServer *server);
RYX_RPC_C_API RyxRpcCStatus RyxRpcServerCreateWithConfig(const char *ip, uint16_t port, RyxRpcServer *server,
                                                         const RyxRpcConfig *config);
RYX_RPC_C_API RyxRpcCStatus RyxRpcServerCreateWithCfg(const char *ip, uint16_t port, RyxRpcServer *server,
                                                      const RyxRpcCreateConfig *cfg);
RYX_RPC_C_API RyxRpcCStatus RyxRpcServerStart(RyxRpcServer server);
RYX_RPC_C_API void RyxRpcServerDestroy(RyxRpcServer server);
RYX_RPC_C_API RyxRpcCStatus RyxRpcServerAddService(RyxRpcServer server, const RyxRpcService *service);
RYX_RPC_C_API RyxRpcCStatus RyxRpcServerReply(RyxRpcServerCtx ctx, uint16_t msgId, const RyxRpcMessage *rsp,
                                              const RyxRpcCallDone *done);
RYX_RPC_C_API void RyxRpcServerSetTimeout(RyxRpcServerCtx ctx, int64_t timeout);
RYX_RPC_C_API RyxRpcCStatus RyxRpcServerCreateCtx(RyxRpcServerCtx *ctx);
RYX_RPC_C_API void RyxRpcServerCleanupCtx(RyxRpcServerCtx ctx);
RYX_RPC_C_API RyxRpcServerCtx RyxRpcServerCtxBuilderThreadLocal(RyxRpcServer server);
RYX_RPC_C_API void RyxRpcServerCtxCleanupThreadLocal(RyxRpcServer server, RyxRpcServerCtx ctx);

/* Clients and calls. */
RYX_RPC_C_API RyxRpcCStatus RyxRpcClientConnect(const char *ip, uint16_t port, RyxRpcClient *client);
RYX_RPC_C_API RyxRpcCStatus RyxRpcClientConnectWithConfig(const char *ip, uint16_t port, RyxRpcClient *client,
                                                          const RyxRpcConfig *config);
RYX_RPC_C_API RyxRpcCStatus RyxRpcClientConnectWithCfg(const char *ip, uint16_t port, RyxRpcClient *client,
                                                       const RyxRpcCreateConfig *cfg);
RYX_RPC_C_API void RyxRpcClientDisconnect(RyxRpcClient client);
RYX_RPC_C_API void RyxRpcClientSetTimeout(RyxRpcClient client, int64_t timeout);
RYX_RPC_C_API void RyxRpcClientSetCtxTimeout(RyxRpcClientCtx ctx, int64_t timeout);
RYX_RPC_C_API void RyxRpcClientSetMaxReconnectTimes(RyxRpcClient client, int32_t times);
RYX_RPC_C_API RyxRpcCStatus RyxRpcClientCreateCtx(RyxRpcClientCtx *ctx);
RYX_RPC_C_API void RyxRpcClientCleanupCtx(RyxRpcClientCtx ctx);
RYX_RPC_C_API RyxRpcCStatus RyxRpcClientCall(RyxRpcClient client, uint16_t msgId, const RyxRpcMessage *req,
                                             RyxRpcMessage *rsp, RyxRpcCallDone *done);
RYX_RPC_C_API RyxRpcCStatus RyxRpcClientCallWithParam(RyxRpcCallParam *param);

/* RDMA. */
RYX_RPC_C_API RyxRpcMr RyxRpcRdmaRegMr(const RyxRpcRdmaEndpoint *endpoint, void *addr, uint64_t len);
RYX_RPC_C_API void RyxRpcRdmaDeregMr(const RyxRpcRdmaEndpoint *endpoint, RyxRpcMr mr);
RYX_RPC_C_API void RyxRpcRdmaGetMrInfo(RyxRpcMr mr, RyxRpcMrInfo *info);
RYX_RPC_C_API RyxRpcRkey RyxRpcRdmaUnpackRkey(const RyxRpcRdmaEndpoint *endpoint, const void *packed, uint64_t len);
RYX_RPC_C_API void RyxRpcRdmaDestroyRkey(const RyxRpcRdmaEndpoint *endpoint, RyxRpcRkey rkey);
RYX_RPC_C_API RyxRpcCStatus RyxRpcRdmaWrite(const RyxRpcRdmaEndpoint *endpoint, void *local, uint64_t len,
                                            uint64_t remote, RyxRpcRkey rkey, const RyxRpcCallDone *done);
RYX_RPC_C_API RyxRpcCStatus RyxRpcRdmaRead(const RyxRpcRdmaEndpoint *endpoint, void *local, uint64_t len,
                                           uint64_t remote, RyxRpcRkey rkey, const RyxRpcCallDone *done);

/* Data-path cipher switches: suite 1 AES-128-GCM (default), 2 AES-256-GCM. */
RYX_RPC_C_API void RyxRpcSetCipherSuite(int32_t id);
RYX_RPC_C_API void RyxRpcEnableSecureHmac(void);
RYX_RPC_C_API void RyxRpcDisableSecureHmac(void);

#ifdef __cplusplus
}
#endif

#endif /* RYX_FABRPC_C_H */
