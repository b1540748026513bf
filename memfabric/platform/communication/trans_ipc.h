/* The client IPC servers of the fabric ("trans_ipc"): an inner server on
 * "ryx.mf.ip" and, with init flag bit 0, an outer one on the host address,
 * both on "ryx.mf.port" + 1 and serving service 777. A request passes the
 * header checks, is wrapped in a task and runs on the "MfIpc" pool through
 * the one registered module handler, which answers with MF_SendIpcMsg or
 * only releases the context.
 *
 * The descriptor socket that hands co-located clients the media descriptors
 * is in trans_fd_socket.h. */
#ifndef TRANS_IPC_H
#define TRANS_IPC_H

#include <stdint.h>

#include "comm/fabrpc_lib/cadapter/fabrpc_c.h"
#include "memfabric/common/mf_threadpool.h"
#include "memfabric/platform/communication/trans_ipc_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the module handler receives; it owns the record and frees it with
 * free(). The request stays the framework's and is valid until ctx is
 * released. */
typedef struct {
    uint64_t statTime; /* always 0 */
    RyxRpcServerCtx ctx;
    uint64_t len; /* received length */
    void *request;
} MfIpcTask;

/* Runs on an "MfIpc" pool thread with an MfIpcTask; it answers or releases
 * the context before it returns. */
typedef MfPoolTask MfIpcHandleFunc;

/* Init of "trans_ipc": the inner server, then the outer one with flag bit 0
 * (one server serves both roles when both addresses are equal); 0 or -1. */
int MF_IpcInit(void);
/* Exit of "trans_ipc": stops taking requests (one arriving is released at
 * once), waits for those already queued, destroys the servers. Nothing for a
 * module never started. */
void MF_IpcExit(void);
/* inner 1: "ryx.mf.ip"; 0: the host address. 0 or -1. */
int InitIpcServer(uint32_t inner);

/* 0 for module 0 (replaces an earlier handler), else -1. */
int MF_RegModuleIpcHandle(uint32_t moduleId, MfIpcHandleFunc handler);
/* The handler of module 0, null for another id or before registration. */
MfIpcHandleFunc MF_SearchModuleIpcHandle(uint32_t moduleId);

/* The service-777 callback. */
void SetIpcRecvHandle(RyxRpcServerCtx ctx, void *data, uint64_t len);
/* Queues func(task) on "MfIpc"; the pool's result. */
int IpcMsgSwitchThread(uint32_t opcode, MfPoolTask func, void *task);
/* Replies with the one buffer (the caller keeps and frees it) and always
 * releases ctx; 0 or the framework's failure. */
int MF_SendIpcMsg(RyxRpcServerCtx ctx, void *reply, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif
