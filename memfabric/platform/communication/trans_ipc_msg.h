/* The client IPC format of service 777, shared by the fabric's IPC servers,
 * the object service's module-0 handler and the big-memory client library:
 * the 164-byte message header, the opcode numbers, the reply table and the
 * descriptor-socket constants. Fixed little-endian layouts; senders zero the
 * reserved bytes. Compiles as C and C++. */
#ifndef TRANS_IPC_MSG_H
#define TRANS_IPC_MSG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define MF_IPC_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define MF_IPC_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif

#define MF_IPC_SERVICE_ID 777U
#define MF_IPC_HEAD_LEN 164U
/* Every request carries at least four body bytes. */
#define MF_IPC_REQ_MIN_LEN 168U
/* Only module 0, the big-memory object module, is served. */
#define MF_IPC_MODULE_BMOBJ 0U
#define MF_IPC_MODULE_LIMIT 1U

typedef struct __attribute__((packed, aligned(4))) {
    uint32_t module;
    uint32_t opcode;
    int32_t result; /* 0 in requests */
    uint8_t reserved0[4];
    uint64_t sequence; /* the client's; copied unchanged into the reply */
    /* Requests: the key the descriptor socket gave the sending process, 0
     * when it has none. A map reply counts as mapped by that process. */
    uint64_t holderKey;
    uint8_t reserved1[128];
    uint32_t totalLen; /* the whole message, header included */
} MfIpcMsgHead;

MF_IPC_STATIC_ASSERT(sizeof(MfIpcMsgHead) == MF_IPC_HEAD_LEN, "IPC header is 164 bytes");
MF_IPC_STATIC_ASSERT(offsetof(MfIpcMsgHead, module) == 0, "module at 0");
MF_IPC_STATIC_ASSERT(offsetof(MfIpcMsgHead, opcode) == 4, "opcode at 4");
MF_IPC_STATIC_ASSERT(offsetof(MfIpcMsgHead, result) == 8, "result at 8");
MF_IPC_STATIC_ASSERT(offsetof(MfIpcMsgHead, sequence) == 16, "sequence at 16");
MF_IPC_STATIC_ASSERT(offsetof(MfIpcMsgHead, holderKey) == 24, "holder key at 24");
MF_IPC_STATIC_ASSERT(offsetof(MfIpcMsgHead, totalLen) == 160, "total length at 160");

typedef enum {
    MF_IPC_OP_CREATE_NS = 0,
    MF_IPC_OP_DESTROY_NS = 1,
    MF_IPC_OP_QUERY_NS = 2,
    MF_IPC_OP_ALLOC = 3,
    MF_IPC_OP_ALLOC_REMOTE = 4,
    MF_IPC_OP_FREE = 5,
    MF_IPC_OP_FREE_ARRAY = 6,
    MF_IPC_OP_COPY = 7,
    MF_IPC_OP_GATHER_COPY = 8,
    MF_IPC_OP_MMAP = 9,
    MF_IPC_OP_NONE = 10, /* neither pre-check nor handler; never answered */
    MF_IPC_OP_EXPAND = 11,
    MF_IPC_OP_QUERY = 12, /* no reply row: never answered */
    MF_IPC_OP_SPECIFIC_SWAP_IN = 13,
    MF_IPC_OP_READ = 14,
    MF_IPC_OP_WRITE = 15,
    MF_IPC_OP_RES_ATTRI = 16,
    MF_IPC_OP_GATHER_DEFAULT_MEM = 17,
    MF_IPC_OP_GATHER_DEFAULT_FILE = 18,
    MF_IPC_OP_GATHER_DEFAULT_MULTI = 19,
    MF_IPC_OP_GATHER_SLICE = 20,
    MF_IPC_OP_UNMAP = 21, /* one-way: the sender unmapped what map replies gave it */
    MF_IPC_OPCODE_NUM = 22
} MfIpcOpcode;

/* A read's reply grows by the u64 read length at this offset of the request,
 * which may be at most MF_IPC_READ_LEN_MAX. */
#define MF_IPC_READ_LEN_OFFSET 220U
#define MF_IPC_READ_LEN_MAX 0x3fffffffU

typedef struct {
    uint32_t opcode;
    uint32_t needReply; /* 0: the request context is only released */
    uint32_t replyLen;  /* total length of the reply (a read adds its length) */
} MfIpcReplyRow;

/* The unmap report: the u32 region count at 164, then the regions as the map
 * reply gave them (u64 offset, u32 length, u32 descriptor id) from 168. */
#define MF_IPC_UNMAP_COUNT_AT 164U
#define MF_IPC_UNMAP_REGIONS_AT 168U
#define MF_IPC_UNMAP_REGION_LEN 16U

/* The row of opcode, or null for an opcode above 21 and for opcode 12,
 * which has no row. */
static inline const MfIpcReplyRow *MfIpcReplyInfo(uint32_t opcode)
{
    static const MfIpcReplyRow rows[] = {
        {MF_IPC_OP_CREATE_NS, 1, 172},
        {MF_IPC_OP_DESTROY_NS, 1, 172},
        {MF_IPC_OP_QUERY_NS, 1, 184},
        {MF_IPC_OP_ALLOC, 1, 216},
        {MF_IPC_OP_ALLOC_REMOTE, 1, 216},
        {MF_IPC_OP_FREE, 1, 168},
        {MF_IPC_OP_FREE_ARRAY, 1, 172},
        {MF_IPC_OP_COPY, 1, 172},
        {MF_IPC_OP_GATHER_COPY, 1, 176},
        {MF_IPC_OP_MMAP, 1, 352},
        {MF_IPC_OP_NONE, 0, 168},
        {MF_IPC_OP_EXPAND, 1, 184},
        {MF_IPC_OP_SPECIFIC_SWAP_IN, 1, 184},
        {MF_IPC_OP_READ, 1, 172},
        {MF_IPC_OP_WRITE, 1, 172},
        {MF_IPC_OP_RES_ATTRI, 1, 180},
        {MF_IPC_OP_GATHER_DEFAULT_MEM, 1, 248},
        {MF_IPC_OP_GATHER_DEFAULT_FILE, 1, 248},
        {MF_IPC_OP_GATHER_DEFAULT_MULTI, 1, 248},
        {MF_IPC_OP_GATHER_SLICE, 1, 248},
        {MF_IPC_OP_UNMAP, 1, 168},
    };
    MF_IPC_STATIC_ASSERT(sizeof(rows) / sizeof(rows[0]) == MF_IPC_OPCODE_NUM - 1, "every opcode but 12 has a row");
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
        if (rows[i].opcode == opcode) {
            return &rows[i];
        }
    }
    return NULL;
}

/* Descriptor socket: an abstract unix stream socket. On each accepted
 * connection of the daemon's primary group the server sends the u32 count,
 * then the table (u32 count, count pairs of u32 descriptor id and the
 * server's u32 descriptor number, ids ascending), then one message of
 * MF_FD_FILLER_LEN filler bytes whose SCM_RIGHTS control data carries the
 * count descriptors in table order, then the peer process's u64 holder key
 * (the same for each connection of that process). */
#define MF_FD_SOCKET_NAME "/fd.socket"
#define MF_FD_FILLER_LEN 256U
#define MF_FD_TABLE_MAX 1024U     /* entries a receiver accepts; ids 0 to 1023 */
#define MF_FD_CTL_MAX_BYTES 4080U /* at most 1020 descriptors in one message */

#ifdef __cplusplus
}
#endif

#endif
