/* C entry points of libsafewire's secured UCX transport, for the memory
 * fabric and the big-memory client, which are plain C. The handles they give
 * back are those of libfabrpc's C adapter (fabrpc_c.h): callers add services,
 * start, call, read and write by RDMA and disconnect with the adapter's own
 * functions. Results are RyxRpcStatus values: 0 success, -1 "RPC Error",
 * -2 "Invalid arguments", -4 "Client unconnected", -7 "No memory", or the
 * status a reconnect leaves. Compiles as C and C++. */
#ifndef RYX_SECURED_RPC_C_H
#define RYX_SECURED_RPC_C_H

#include <stdint.h>

#include "comm/fabrpc_lib/cadapter/fabrpc_c.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SECURED_RPC_C_API __attribute__((visibility("default")))

/* One option: both texts NUL-terminated and owned by the caller. */
typedef struct {
    const char *key;
    const char *value;
} SecuredRyxRpcKeyValue;

/* Switches are non-zero for on. options may be null only when optionCount is
 * 0. The record and its texts need only live for the duration of the call. */
typedef struct {
    int32_t tls;
    int32_t authentication;
    int32_t authorization; /* server only */
    const SecuredRyxRpcKeyValue *options;
    uint64_t optionCount;
} SecuredRyxRpcConfig;

/* Makes (does not start) a secured server; *server is the caller's. */
SECURED_RPC_C_API int SecuredRyxRpcServerCreate(const char *ip, uint16_t port, const SecuredRyxRpcConfig *config,
                                                RyxRpcServer *server);
/* Connects and authenticates a secured client; *client is the caller's and is
 * destroyed with the adapter's disconnect. */
SECURED_RPC_C_API int SecuredRyxRpcClientConnect(const char *ip, uint16_t port, const SecuredRyxRpcConfig *config,
                                                 RyxRpcClient *client);
/* Reconnects and authenticates again a client made by SecuredRyxRpcClientConnect. */
SECURED_RPC_C_API int SecuredRyxRpcClientReconnect(RyxRpcClient client);

#ifdef __cplusplus
}
#endif

#endif
