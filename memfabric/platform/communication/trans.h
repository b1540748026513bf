/* The "trans_rpc" module: one secured RPC server per node, one or two client
 * connections per peer, node messages over them, and reads and writes of the
 * peers' registered memory (one-sided by RDMA, or two-sided over opcodes 700
 * and 701 when TLS is on).
 *
 * Result codes: -1 bad argument or local failure, -190 address outside the
 * peer's registered regions, -191 RPC failure, -193 local node down, -194
 * remote node down, -195 connection unconnected or timed out. */
#ifndef TRANS_H
#define TRANS_H

#include <stdint.h>

#include "memfabric/platform/communication/trans_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    MF_TRANS_ERR_ADDR = -190,
    MF_TRANS_ERR_RPC = -191,
    MF_TRANS_ERR_LOCAL_DOWN = -193,
    MF_TRANS_ERR_REMOTE_DOWN = -194,
    MF_TRANS_ERR_TIMEOUT = -195,
};

#define MF_IO_MODULE 7U
#define MF_IO_READ_OPCODE 700U
#define MF_IO_WRITE_OPCODE 701U

typedef struct {
    uint32_t nid;
    uint64_t addr;
} MfRemoteAddr;

/* Completion of a transfer: func(arg, result, null, 0), once. */
typedef struct {
    MfMsgCompleteFunc func;
    void *arg;
} MfTransCallback;

/* The payload in front of the bytes of opcodes 700 and 701. The completion
 * words and the local buffer are the requester's own and mean nothing to the
 * owner; the requester never reads them back. */
typedef struct {
    uint64_t cbFunc;
    uint64_t cbArg;
    uint32_t nid;
    uint32_t pad;
    uint64_t remoteAddr;
    uint64_t localBuf;
    uint64_t len;
} MfIoPayload;

/* Init and exit of the "trans_rpc" row. */
int MF_TransInit(void);
void MF_TransExit(void);

/* Writes len bytes of data to the peer's memory at dst. One-sided: 0 after
 * the completion ran; two-sided: 0 once sent. A refusal returns its code and
 * runs the completion only for -190. */
int MF_WriteData(void *data, uint64_t len, MfRemoteAddr *dst, MfTransCallback *cb);
/* Reads len bytes at src into data (*outLen = len); the completion runs when
 * the bytes are there. */
int MF_ReadData(MfRemoteAddr *src, uint64_t len, void *data, uint64_t *outLen, MfTransCallback *cb);

/* RPC status to fabric result: -4, -12, -19 give -195, any other non-zero
 * status -191. */
int32_t TransMapStatus(int32_t status);

/* Owner side of 700 and 701 (module 7 rows). */
int IoReadPreHandle(MfMsgData *req);
int IoReadHandle(MfMsgData *req, MfMsgData *rsp);
void IoReadRelease(MfMsgData *rsp);
int IoWritePreHandle(MfMsgData *req);
int IoWriteHandle(MfMsgData *req, MfMsgData *rsp);

/* Requester side of 700 and 701: arg is the call's own record. */
void MF_WriteDataTwoSideCb(void *arg, int32_t result, void *data, uint32_t len);
void MF_ReadDataTwoSideCb(void *arg, int32_t result, void *data, uint32_t len);
/* A read record as MF_ReadDataTwoSide makes it, for tests of the completion:
 * (user completion, local buffer, requested length). Freed by the callback. */
void *TransIoReadRecordNewForTest(MfTransCallback *cb, void *local, uint64_t len);

/* Benchmark hook: two-sided transfers also with TLS off (-1: follow TLS). */
void TransSetTwoSideForTest(int32_t twoSide);

#ifdef __cplusplus
}
#endif

#endif
