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

/* Make and release the context of each request, on the thread that
 * dispatches it (with RYX_RPC_CFG_CTX_CALLBACKS; else the library's own). */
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

/* Runs on a network worker thread of the server. data is valid only during
 * the call; ctx is the handler's from then on: reply with it (from any
 * thread) and release it with RyxRpcServerCleanupCtx. */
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
/* A server object, not yet listening, into *server; -2 for a null argument
 * or option, -7 without memory. The caller destroys it. */
RYX_RPC_C_API RyxRpcCStatus RyxRpcServerCreate(const char *ip, uint16_t port, RyxRpcServer *server);
/* The same with options (of equal keys the last counts); config may be null. */
RYX_RPC_C_API RyxRpcCStatus RyxRpcServerCreateWithConfig(const char *ip, uint16_t port, RyxRpcServer *server,
                                                         const RyxRpcConfig *config);
/* The same with what cfg->flags select: options, context callbacks, TLS
 * (certificate and key callbacks required, CA optional: with it clients must
 * show a certificate). -2 for a missing callback. */
RYX_RPC_C_API RyxRpcCStatus RyxRpcServerCreateWithCfg(const char *ip, uint16_t port, RyxRpcServer *server,
                                                      const RyxRpcCreateConfig *cfg);
/* Listens and serves; -1 when the address cannot be taken or TLS is missing. */
RYX_RPC_C_API RyxRpcCStatus RyxRpcServerStart(RyxRpcServer server);
/* Stops serving and frees the server; null is ignored. Clean up every
 * context it dispatched before. */
RYX_RPC_C_API void RyxRpcServerDestroy(RyxRpcServer server);
/* Before Start. -2 for an id over 1023, -15 for an id already served. */
RYX_RPC_C_API RyxRpcCStatus RyxRpcServerAddService(RyxRpcServer server, const RyxRpcService *service);
/* Sends rsp (copied or sent before the return; the caller keeps its bytes)
 * as the answer to ctx's request. done, when given, runs on this thread
 * before the return. The context stays the caller's to clean up. */
RYX_RPC_C_API RyxRpcCStatus RyxRpcServerReply(RyxRpcServerCtx ctx, uint16_t msgId, const RyxRpcMessage *rsp,
                                              const RyxRpcCallDone *done);
/* Time-out in ms of what is sent or transferred with ctx; negative: none. */
RYX_RPC_C_API void RyxRpcServerSetTimeout(RyxRpcServerCtx ctx, int64_t timeout);
/* A context owned by the caller (a context builder may hand it out). */
RYX_RPC_C_API RyxRpcCStatus RyxRpcServerCreateCtx(RyxRpcServerCtx *ctx);
/* Releases a dispatched context through the server's clean-up (builder
 * contexts go back to their builder) or frees one made by CreateCtx. */
RYX_RPC_C_API void RyxRpcServerCleanupCtx(RyxRpcServerCtx ctx);
/* A ready-made builder and clean-up pair: contexts kept per dispatching
 * thread and reused, freed when that thread ends. */
RYX_RPC_C_API RyxRpcServerCtx RyxRpcServerCtxBuilderThreadLocal(RyxRpcServer server);
RYX_RPC_C_API void RyxRpcServerCtxCleanupThreadLocal(RyxRpcServer server, RyxRpcServerCtx ctx);

/* Clients and calls. */
/* Connects and hands out a client the caller disconnects; -4 when the
 * server cannot be reached (or the TLS set-up fails), -2, -7 as for servers. */
RYX_RPC_C_API RyxRpcCStatus RyxRpcClientConnect(const char *ip, uint16_t port, RyxRpcClient *client);
RYX_RPC_C_API RyxRpcCStatus RyxRpcClientConnectWithConfig(const char *ip, uint16_t port, RyxRpcClient *client,
                                                          const RyxRpcConfig *config);
/* With TLS the CA callback is required; certificate and key only together. */
RYX_RPC_C_API RyxRpcCStatus RyxRpcClientConnectWithCfg(const char *ip, uint16_t port, RyxRpcClient *client,
                                                       const RyxRpcCreateConfig *cfg);
/* Closes the connection and frees the client; null is ignored. Not while a
 * call on it is still running. */
RYX_RPC_C_API void RyxRpcClientDisconnect(RyxRpcClient client);
/* Time-out in ms of later calls and transfers that bring no context;
 * negative: none. */
RYX_RPC_C_API void RyxRpcClientSetTimeout(RyxRpcClient client, int64_t timeout);
/* Time-out in ms of the calls made with ctx; negative: none. */
RYX_RPC_C_API void RyxRpcClientSetCtxTimeout(RyxRpcClientCtx ctx, int64_t timeout);
/* How often a call may reconnect a broken connection before it fails
 * (at most 128; larger values are ignored). */
RYX_RPC_C_API void RyxRpcClientSetMaxReconnectTimes(RyxRpcClient client, int32_t times);
/* A call context owned by the caller: one call at a time, freed with CleanupCtx. */
RYX_RPC_C_API RyxRpcCStatus RyxRpcClientCreateCtx(RyxRpcClientCtx *ctx);
RYX_RPC_C_API void RyxRpcClientCleanupCtx(RyxRpcClientCtx ctx);
/* One request and at most one response. rsp null: one-way. rsp->data null:
 * the library allocates the response, which the caller frees with free();
 * else it is read into the caller's buffer. done null: the call blocks and
 * returns the outcome (-19 time-out, -4/-21 connection lost, ...). With done:
 * 0 means started, and done runs exactly once with the outcome on a library
 * thread (for a one-way call, on this thread before the return); rsp and req
 * buffers must stay valid until then. A non-zero result never runs done. */
RYX_RPC_C_API RyxRpcCStatus RyxRpcClientCall(RyxRpcClient client, uint16_t msgId, const RyxRpcMessage *req,
                                             RyxRpcMessage *rsp, RyxRpcCallDone *done);
/* The same with gathered request and response entries and an optional own
 * context (param->ctx; when null one is chosen and written back). */
RYX_RPC_C_API RyxRpcCStatus RyxRpcClientCallWithParam(RyxRpcCallParam *param);

/* RDMA. */
/* Registers addr..addr+len (the caller keeps the memory) with the endpoint's
 * network stack; null on failure. Deregister with the same endpoint. */
RYX_RPC_C_API RyxRpcMr RyxRpcRdmaRegMr(const RyxRpcRdmaEndpoint *endpoint, void *addr, uint64_t len);
RYX_RPC_C_API void RyxRpcRdmaDeregMr(const RyxRpcRdmaEndpoint *endpoint, RyxRpcMr mr);
/* Address, length and packed remote key of mr; they live as long as mr. */
RYX_RPC_C_API void RyxRpcRdmaGetMrInfo(RyxRpcMr mr, RyxRpcMrInfo *info);
/* A peer's packed key made usable on the endpoint's connection; null on
 * failure. The caller destroys it with the same endpoint. */
RYX_RPC_C_API RyxRpcRkey RyxRpcRdmaUnpackRkey(const RyxRpcRdmaEndpoint *endpoint, const void *packed, uint64_t len);
RYX_RPC_C_API void RyxRpcRdmaDestroyRkey(const RyxRpcRdmaEndpoint *endpoint, RyxRpcRkey rkey);
/* Copies len bytes from local to the peer's remote address (Write) or back
 * (Read); -2 for a null or empty argument. done null: blocks and returns the
 * outcome. Else 0 means started: done runs once on a library thread when
 * the transfer has ended, and local must stay valid until then. */
RYX_RPC_C_API RyxRpcCStatus RyxRpcRdmaWrite(const RyxRpcRdmaEndpoint *endpoint, void *local, uint64_t len,
                                            uint64_t remote, RyxRpcRkey rkey, const RyxRpcCallDone *done);
RYX_RPC_C_API RyxRpcCStatus RyxRpcRdmaRead(const RyxRpcRdmaEndpoint *endpoint, void *local, uint64_t len,
                                           uint64_t remote, RyxRpcRkey rkey, const RyxRpcCallDone *done);

/* Data-path cipher switches, process-wide: suite 1 AES-128-GCM (default),
 * 2 AES-256-GCM (other ids are logged and ignored); the HMAC switch adds or
 * drops the per-message HMAC. */
RYX_RPC_C_API void RyxRpcSetCipherSuite(int32_t id);
RYX_RPC_C_API void RyxRpcEnableSecureHmac(void);
RYX_RPC_C_API void RyxRpcDisableSecureHmac(void);

#ifdef __cplusplus
}
#endif

#endif /* RYX_FABRPC_C_H */
