/* Node messages: the 192-byte header every node-to-node request and response
 * starts with, the handler rows a module registers for its opcodes, and the
 * request side of the transport.
 *
 * opcode = module * 100 + index (modules 0 to 7). A response is the request's
 * header with result and data length replaced, followed by its data. */
#ifndef TRANS_MSG_H
#define TRANS_MSG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MF_MSG_HEAD_LEN 192U
#define MF_MSG_MODULE_NUM 8U
#define MF_MSG_OPCODE_PER_MODULE 100U

/* Completion of a request: (argument, result, response data, its length). */
typedef void (*MfMsgCompleteFunc)(void *arg, int32_t result, void *rspData, uint32_t rspLen);

typedef struct {
    uint64_t msgId;       /* source, target, seconds clock and counter */
    uint32_t srcNid;      /* sender of the request */
    uint32_t dstNid;      /* receiver of the request */
    uint8_t reserved0[8]; /* not interpreted */
    uint64_t recvWord;    /* set to 0 by the receiver on arrival */
    uint32_t opCode;      /* module * 100 + index */
    int32_t result;       /* 0 in requests; the handler's result in responses */
    uint64_t serverCtx;   /* receiver-local RPC server context */
    uint64_t cbFunc;      /* requester-local MfMsgCompleteFunc, carried unchanged */
    uint64_t cbArg;       /* requester-local completion argument, carried unchanged */
    uint8_t reserved1[120];
    uint32_t reserved2; /* set to 0 before sending */
    uint32_t dataLen;   /* bytes after the header */
} MfMsgHead;

/* A view of message data: for a request the data part, offset 0 and the
 * header's data length. */
typedef struct {
    void *data;
    uint32_t offset;
    uint32_t len;
} MfMsgData;

/* 0 lets the request proceed; anything else drops it unanswered. */
typedef int (*MfMsgPreCheckFunc)(MfMsgData *req);
/* The result goes back to the requester; on 0 rsp may name response data. */
typedef int (*MfMsgHandleFunc)(MfMsgData *req, MfMsgData *rsp);
/* Frees what the handler allocated for rsp, after the response was sent. */
typedef void (*MfMsgReleaseFunc)(MfMsgData *rsp);

typedef struct {
    uint32_t opCode;
    MfMsgPreCheckFunc preCheck; /* may be null */
    MfMsgHandleFunc handle;     /* may be null */
    MfMsgReleaseFunc release;   /* may be null */
} MfMsgHandleRow;

/* Registers rows of one module (0..7, at most 100 rows, each opcode inside the
 * module's range); 0 or -1. */
int MF_RegisterMsg(uint32_t moduleId, MfMsgHandleRow *rows, uint32_t rowNum);

/* Checks the target is online and the local link state up (-194, -193), then
 * sends msg (header and dataLen bytes of data); 0 or the transport's code. The
 * completion in the header runs once, on a transport thread. */
int MF_SendMsg(MfMsgHead *msg);

#ifdef __cplusplus
}
#endif

#endif
