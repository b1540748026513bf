/* The RPC side of the node transport: the node's server with its receive
 * routines for modules 0 to 7, the client table (one or two connections per
 * peer), requests and responses, and the connect and reconnect rule.
 *
 * Client slots are written by add events (under the membership lock) and
 * read by senders without a lock; a slot, once set, is cleared only by the
 * module's exit. */
#ifndef TRANS_UCX_H
#define TRANS_UCX_H

#include <stdint.h>

#include "comm/fabrpc_lib/cadapter/fabrpc_c.h"
#include "memfabric/platform/communication/trans_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TRANS_MAX_NODE_NUM 1024U
#define TRANS_MAX_CONN_NUM 2U
/* Longer messages and transfers take the second connection (multi-group). */
#define TRANS_SECOND_CONN_LEN 2048U

/* A call in flight: the requester's own completion and the response slot
 * the framework fills. */
typedef struct {
    MfMsgCompleteFunc func;
    void *arg;
    RyxRpcMessage rsp;
    RyxRpcCallDone done;
} TransRpcCallRecord;

/* The endpoints of one add event's connections; cached regions hold
 * references to it, and the last one frees it. */
typedef struct {
    int32_t refs;
    uint32_t count;
    RyxRpcRdmaEndpoint ep[TRANS_MAX_CONN_NUM];
} TransConnCtx;

void TransConnCtxGet(TransConnCtx *ctx);
void TransConnCtxPut(TransConnCtx *ctx);

/* Receive routine of a module: (server context, message, length); the bytes
 * are valid only during the call. The routine owns the context and one
 * TransUcxRecvEnter, given back with TransUcxRecvLeave when it is done. */
typedef void (*TransRecvRoutine)(RyxRpcServerCtx ctx, void *data, uint64_t len);

int TransUcxInit(void);
int TransUcxStart(void);
/* Stops taking requests (arriving ones are released at once), waits for the
 * queued ones and for the calls and reads in flight. */
void TransUcxQuiesce(void);
/* Disconnects every client and destroys the server. */
void TransUcxExit(void);

int RegUcxRpcHandle(uint32_t moduleId, TransRecvRoutine routine);
TransRecvRoutine GetUcxRpcHandle(uint32_t moduleId);
void SetRpcRecvHandle(uint32_t moduleId, RyxRpcServerCtx ctx, void *data, uint64_t len);
void TransUcxRecvLeave(void);

/* 0, or the mapped status of a refused call (-1 for a refused argument);
 * func(arg, ...) runs once for an accepted call. */
int SendRpcReq(uint32_t moduleId, uint32_t nid, void *msg, uint32_t len, MfMsgCompleteFunc func, void *arg);
/* Completion of SendRpcReq; frees the response and the record. */
void SendRpcReqCb(int32_t status, void *record);
int SendRpcRsp(RyxRpcServerCtx ctx, uint32_t moduleId, void *data, uint32_t len);
void FreeRpcCtx(RyxRpcServerCtx ctx);

/* Transfers in flight (asynchronous reads), counted for the exit. */
void TransUcxSendEnter(void);
void TransUcxSendLeave(void);

RyxRpcRdmaEndpoint TransUcxServerEndpoint(void);
/* 2 with the multi-group switch, else 1. */
uint32_t TransUcxConnNum(void);
/* The connection a message or transfer of len bytes takes. */
uint32_t TransUcxChooseConn(uint64_t len, int32_t multiGroups);
RyxRpcClient TransUcxGetClient(uint32_t nid, uint32_t index);

/* Test hook: the sleep between connect attempts (seconds); null puts the
 * real one back. */
void TransUcxSetConnectSleepForTest(void (*sleeper)(uint32_t seconds));

#ifdef __cplusplus
}
#endif

#endif
