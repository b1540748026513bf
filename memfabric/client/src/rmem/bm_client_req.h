/* What every object call of the client library shares: the request context
 * (one request and one reply buffer), the 164-byte head with the process-wide
 * sequence counter, the choice of the link by node id, the three senders, the
 * namespace and token fields and the handle checks.
 *
 * Reentrant: each call allocates its own context; the counter is atomic and
 * the link table is only written by start-up and BM_CreateLink. */
#ifndef BM_CLIENT_REQ_H
#define BM_CLIENT_REQ_H

#include <stdint.h>

#include <atomic>

#include "comm/fabrpc_lib/cadapter/fabrpc_c.h"
#include "memfabric/include/bm_api.h"

/* Sequence number of the next request; the first is 0. */
extern std::atomic<uint64_t> g_contextIpcCount;

/* RPC statuses the senders map to -195 (callers retry), any other to -192:
 * not connected, timed out, and a connection lost during the call (which
 * libfabrpc reports apart from "not connected"). */
#define BM_RPC_UNCONNECTED (-4)
#define BM_RPC_TIMEOUT (-19)
#define BM_RPC_CONN_BROKEN (-21)
/* The largest reply ClientSendIpcMsgEx takes. */
#define BM_CLIENT_RSP_MAX 0x3FFFFFFFU

/* Both buffers zeroed: -79996 for a size not above 0, -9997 without memory
 * (the outputs are then null). */
int BmAllocContext(int reqSize, int rspSize, void **req, void **rsp);
void BmFreeContext(void *req, void *rsp);
/* Module 0, opcode, result 0, the next sequence number, total length size. */
void BmIpcInitContext(void *req, uint32_t opcode, uint32_t size);

/* The local link's node id (0) while it is set, else -1. */
int ClientProcessIpcGetNodeIdLocal(void);
/* The node that holds the object: the first 16 bits of the raw id. */
int ClientProcessIpcGetNodeId(const void *rawId);

/* One-way: 0 once the request left. The fabric's answer is read and dropped
 * when it comes. */
int ClientSendIpcMsg(uint32_t nodeId, void *req, uint64_t size);
/* Waits up to limitMs until every answer to a one-way request came (or its
 * call ended otherwise). */
void BmClientAwaitOwedReplies(uint32_t limitMs);
/* How long BM_Exit and a namespace destroy wait for those answers. */
#define BM_CLIENT_OWED_REPLY_WAIT_MS 5000U
/* Into the caller's reply buffer: the reply head's result, or a send code. */
int ClientProcessIpcMsg(uint32_t nodeId, void *req, uint64_t size, void *rsp, uint64_t rspSize);
/* The same with the request and the reply in pieces, each piece a buffer of
 * its own (the reply's first piece holds the head): bulk data moves between
 * the caller's buffer and the wire with no copy in between. */
int ClientProcessIpcMsgGathered(uint32_t nodeId, RyxRpcMessageIov req, RyxRpcMessageIov rsp);
/* A reply of the server's length in a buffer the caller frees: 0, the reply
 * head's result, -1 for a missing, short (< 168) or oversized reply, or a
 * send code. */
int ClientSendIpcMsgEx(uint32_t nodeId, void *req, uint64_t size, void **rsp, uint64_t *rspLen);

/* The namespace field (64 bytes, name and NUL) and the token field (32 bytes,
 * no NUL): the caller's token under isolation, else the default one. */
int BM_PasterNsAndSecId(const char *nsName, const char *token, char *nsField, uint8_t *tokenField, const char *label);
/* 0 for a 60-character text id ending in "=", else -9999. */
int BmInfoCheck(const BmInfo *handle, const char *label);
/* A handle in one 160-byte block (id 64, namespace 64, token 32); the caller
 * frees handle->bmId. */
int CreateBmInfoInClient(BmInfo *handle, const char *bmId, const char *nsName, const char *token, uint64_t blockSize);

/* 0, or -9999 when nsName is null or not 1 to 63 characters long. */
int BmClientNsCheck(const char *nsName);
/* The text id decoded into 44 bytes: 0 or -1. */
int BmClientDecodeId(const char *bmId, uint8_t rawId[BM_RAW_ID_LEN]);
/* Multi-user isolation as this process read it from "mf.conf". */
int BmClientIsolated(void);

/* The RPC call the senders make; tests replace it (null restores). */
using BmClientRpcCallFn = RyxRpcCStatus (*)(RyxRpcClient client, uint16_t msgId, const RyxRpcMessage *req,
                                            RyxRpcMessage *rsp, RyxRpcCallDone *done);
void BmClientSetRpcCallForTest(BmClientRpcCallFn call);

#endif
