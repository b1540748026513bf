/* The object service's module-0 handler of the client IPC servers: the
 * request and reply bodies of the 21 opcodes (packed little-endian layouts,
 * offsets from the start of the message, header included), the reply
 * building, the per-opcode length checks and the handlers.
 *
 * Replies are zero-filled. A handler's code goes into the header's result
 * and the body word at 164; opcode 2 reports only in the body and the
 * gathers at 236. Length-check failures and a down link are answered in the
 * header only. */
#ifndef BMOBJ_IPC_H
#define BMOBJ_IPC_H

#include <stddef.h>
#include <stdint.h>

#include "memfabric/platform/communication/trans_ipc_msg.h"
#include "memfabric/vexl/rmem/bmobj_meta.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BM_IPC_ID_TEXT_LEN 64U
#define BM_IPC_INFO_BLOCK_LEN 140U
#define BM_IPC_MMAP_INLINE_REGIONS 10U
/* Gather flags: the target id text is given / is returned in the reply. */
#define BM_IPC_GATHER_FLAG_TARGET 0x80U
#define BM_IPC_GATHER_FLAG_RETURN_ID 0x100U
/* Swap-in flag: the object id text names the object for the check. */
#define BM_IPC_SWAPIN_FLAG_ID 0x80U

/* Packed, aligned as the header. */

/* Opcodes 0 and 1. */
typedef struct __attribute__((packed, aligned(4))) {
    MfIpcMsgHead head;
    char ns[BM_NS_NAME_LEN];
    uint8_t token[BM_TOKEN_LEN];
    uint8_t pad[4];
} BmIpcNsReq;

/* Opcode 2. */
typedef struct __attribute__((packed, aligned(4))) {
    MfIpcMsgHead head;
    char ns[BM_NS_NAME_LEN];
    uint8_t unused[8];
} BmIpcQueryNsReq;

/* Opcodes 3 and 4. */
typedef struct __attribute__((packed, aligned(4))) {
    MfIpcMsgHead head;
    char ns[BM_NS_NAME_LEN];
    uint8_t token[BM_TOKEN_LEN];
    uint64_t size;
    uint32_t flags;
    uint32_t affinity;
    uint8_t pad[12];
} BmIpcAllocReq;

/* Opcode 5. */
typedef struct __attribute__((packed, aligned(4))) {
    MfIpcMsgHead head;
    BmInnerId id;
    uint32_t flags;
    char ns[BM_NS_NAME_LEN];
    uint8_t token[BM_TOKEN_LEN];
    uint8_t pad[4];
} BmIpcFreeReq;

/* Opcode 6: the fixed part; count ids follow, then 4 bytes. */
typedef struct __attribute__((packed, aligned(4))) {
    MfIpcMsgHead head;
    uint32_t flags;
    uint32_t count;
    char ns[BM_NS_NAME_LEN];
    uint8_t token[BM_TOKEN_LEN];
    BmInnerId ids[];
} BmIpcFreeArrayReq;

/* Opcode 7. */
typedef struct __attribute__((packed, aligned(4))) {
    MfIpcMsgHead head;
    BmInnerId srcId;
    char srcNs[BM_NS_NAME_LEN];
    uint8_t srcToken[BM_TOKEN_LEN];
    uint8_t pad0[4];
    uint64_t srcOffset;
    BmInnerId dstId;
    char dstNs[BM_NS_NAME_LEN];
    uint8_t dstToken[BM_TOKEN_LEN];
    uint8_t pad1[4];
    uint64_t dstOffset;
    uint64_t length;
    uint8_t pad2[4];
} BmIpcCopyReq;

/* Opcode 9. */
typedef struct __attribute__((packed, aligned(4))) {
    MfIpcMsgHead head;
    BmInnerId id;
    char ns[BM_NS_NAME_LEN];
    uint8_t token[BM_TOKEN_LEN];
    uint8_t pad[4];
} BmIpcMmapReq;

/* Opcode 11. */
typedef struct __attribute__((packed, aligned(4))) {
    MfIpcMsgHead head;
    BmInnerId id;
    uint8_t pad0[4];
    uint64_t length;
    uint32_t flags;
    char ns[BM_NS_NAME_LEN];
    uint8_t token[BM_TOKEN_LEN];
    uint8_t pad1[8];
} BmIpcExpandReq;

/* Opcode 13. */
typedef struct __attribute__((packed, aligned(4))) {
    MfIpcMsgHead head;
    uint64_t nodeId;
    char text[32];
    char fileName[64];
    char fileMode[32];
    uint64_t fileOffset;
    uint64_t fileLength;
    char idText[BM_IPC_ID_TEXT_LEN];
    uint64_t objOffset;
    uint64_t objLength;
    uint32_t flags;
    uint8_t pad0[4];
    uint64_t buckId;
    char ns[BM_NS_NAME_LEN];
    uint8_t token[BM_TOKEN_LEN];
    uint8_t pad1[4];
} BmIpcSwapInReq;

/* Opcodes 14 and 15: a read is this and 8 bytes; a write adds its data
 * (length bytes) before them. */
typedef struct __attribute__((packed, aligned(4))) {
    MfIpcMsgHead head;
    BmInnerId id;
    uint8_t pad0[4];
    uint64_t offset;
    uint64_t length;
    uint32_t flags;
    char ns[BM_NS_NAME_LEN];
    uint8_t token[BM_TOKEN_LEN];
    uint8_t data[];
} BmIpcRwReq;

/* Opcode 16. */
typedef struct __attribute__((packed, aligned(4))) {
    MfIpcMsgHead head;
    uint32_t attri;
    uint8_t pad[4];
} BmIpcResAttriReq;

/* Opcodes 17 to 20: infoLen bytes of encoded gather information follow,
 * then 4 bytes. */
typedef struct __attribute__((packed, aligned(4))) {
    MfIpcMsgHead head;
    char idText[BM_IPC_ID_TEXT_LEN];
    char ns[BM_NS_NAME_LEN];
    uint8_t token[BM_TOKEN_LEN];
    uint32_t flags;
    uint8_t pad[4];
    uint64_t infoLen;
    uint8_t info[];
} BmIpcGatherReq;

/* Replies. */
typedef struct __attribute__((packed, aligned(4))) {
    MfIpcMsgHead head;
    int32_t result;
} BmIpcRsp;

typedef struct __attribute__((packed, aligned(4))) {
    MfIpcMsgHead head;
    int32_t result;
    uint8_t pad[4];
    uint64_t value; /* opcode 2's total length, opcode 11's expansion */
} BmIpcValueRsp;

typedef struct __attribute__((packed, aligned(4))) {
    MfIpcMsgHead head;
    int32_t result;
    BmInnerId id;
} BmIpcAllocRsp;

typedef struct __attribute__((packed, aligned(4))) {
    uint64_t offset;
    uint32_t length;
    uint32_t descriptorId;
} BmIpcMmapRegion;

typedef struct __attribute__((packed, aligned(4))) {
    MfIpcMsgHead head;
    int32_t result;
    uint8_t pad[4];
    uint64_t length;
    uint64_t count;
    BmIpcMmapRegion regions[];
} BmIpcMmapRsp;

typedef struct __attribute__((packed, aligned(4))) {
    MfIpcMsgHead head;
    int32_t result;
    uint64_t value; /* opcode 16's attribute */
} BmIpcResAttriRsp;

typedef struct __attribute__((packed, aligned(4))) {
    MfIpcMsgHead head;
    char idText[BM_IPC_ID_TEXT_LEN];
    uint64_t length;
    int32_t result;
} BmIpcGatherRsp;

#ifdef __cplusplus
static_assert(sizeof(BmIpcNsReq) == 264 && offsetof(BmIpcNsReq, token) == 228, "namespace request");
static_assert(sizeof(BmIpcQueryNsReq) == 236, "query request");
static_assert(sizeof(BmIpcAllocReq) == 288 && offsetof(BmIpcAllocReq, size) == 260 &&
                  offsetof(BmIpcAllocReq, flags) == 268 && offsetof(BmIpcAllocReq, affinity) == 272,
              "alloc request");
static_assert(sizeof(BmIpcFreeReq) == 312 && offsetof(BmIpcFreeReq, flags) == 208 &&
                  offsetof(BmIpcFreeReq, ns) == 212 && offsetof(BmIpcFreeReq, token) == 276,
              "free request");
static_assert(sizeof(BmIpcFreeArrayReq) == 268 && offsetof(BmIpcFreeArrayReq, count) == 168 &&
                  offsetof(BmIpcFreeArrayReq, ns) == 172 && offsetof(BmIpcFreeArrayReq, token) == 236,
              "free-array request");
static_assert(sizeof(BmIpcCopyReq) == 480 && offsetof(BmIpcCopyReq, srcNs) == 208 &&
                  offsetof(BmIpcCopyReq, srcToken) == 272 && offsetof(BmIpcCopyReq, srcOffset) == 308 &&
                  offsetof(BmIpcCopyReq, dstId) == 316 && offsetof(BmIpcCopyReq, dstNs) == 360 &&
                  offsetof(BmIpcCopyReq, dstToken) == 424 && offsetof(BmIpcCopyReq, dstOffset) == 460 &&
                  offsetof(BmIpcCopyReq, length) == 468,
              "copy request");
static_assert(sizeof(BmIpcMmapReq) == 308 && offsetof(BmIpcMmapReq, token) == 272, "map request");
static_assert(sizeof(BmIpcExpandReq) == 328 && offsetof(BmIpcExpandReq, length) == 212 &&
                  offsetof(BmIpcExpandReq, flags) == 220 && offsetof(BmIpcExpandReq, ns) == 224 &&
                  offsetof(BmIpcExpandReq, token) == 288,
              "expand request");
static_assert(sizeof(BmIpcSwapInReq) == 512 && offsetof(BmIpcSwapInReq, text) == 172 &&
                  offsetof(BmIpcSwapInReq, fileName) == 204 && offsetof(BmIpcSwapInReq, fileMode) == 268 &&
                  offsetof(BmIpcSwapInReq, fileOffset) == 300 && offsetof(BmIpcSwapInReq, idText) == 316 &&
                  offsetof(BmIpcSwapInReq, objOffset) == 380 && offsetof(BmIpcSwapInReq, flags) == 396 &&
                  offsetof(BmIpcSwapInReq, buckId) == 404 && offsetof(BmIpcSwapInReq, ns) == 412 &&
                  offsetof(BmIpcSwapInReq, token) == 476,
              "swap-in request");
static_assert(sizeof(BmIpcRwReq) == 328 && offsetof(BmIpcRwReq, offset) == 212 &&
                  offsetof(BmIpcRwReq, length) == MF_IPC_READ_LEN_OFFSET && offsetof(BmIpcRwReq, flags) == 228 &&
                  offsetof(BmIpcRwReq, ns) == 232 && offsetof(BmIpcRwReq, token) == 296,
              "read and write request");
static_assert(sizeof(BmIpcResAttriReq) == 172, "attribute request");
static_assert(sizeof(BmIpcGatherReq) == 340 && offsetof(BmIpcGatherReq, ns) == 228 &&
                  offsetof(BmIpcGatherReq, token) == 292 && offsetof(BmIpcGatherReq, flags) == 324 &&
                  offsetof(BmIpcGatherReq, infoLen) == 332,
              "gather request");
static_assert(sizeof(BmIpcRsp) == 168 && sizeof(BmIpcValueRsp) == 180 && offsetof(BmIpcValueRsp, value) == 172,
              "replies");
static_assert(sizeof(BmIpcAllocRsp) == 212 && offsetof(BmIpcAllocRsp, id) == 168, "alloc reply");
static_assert(sizeof(BmIpcMmapRsp) == 188 && sizeof(BmIpcMmapRegion) == 16, "map reply");
static_assert(offsetof(BmIpcResAttriRsp, value) == 168, "attribute reply");
static_assert(offsetof(BmIpcGatherRsp, length) == 228 && offsetof(BmIpcGatherRsp, result) == 236, "gather reply");
#endif

/* The object named by a copy under isolation: one 140-byte block holding
 * id, namespace and token, and three pointers into it. */
typedef struct {
    uint8_t *block;
    BmInnerId *id;
    char *ns;
    uint8_t *token;
} BmInfo;

int CreateBmInfo(BmInfo *info, const BmInnerId *id, const char *ns, const uint8_t *token, uint32_t length);
void DestroyBmInfo(BmInfo *info);

/* The module-0 handler: runs one MfIpcTask. */
void BmobjProcessMsg(void *task);
/* A zero-filled reply for the request's opcode; a read's is the head alone
 * (172 bytes), which BmProcessIpcMsg grows by the data once the object and
 * the range were found good. 0 or -1 (never answered). */
int BmobjAllocRsp(const MfIpcMsgHead *req, uint32_t recvLen, MfIpcMsgHead **rsp);
/* Pre-check and handler of the request's opcode; the header result. A read
 * that does not succeed is answered with the head alone. */
int BmProcessIpcMsg(MfIpcMsgHead *req, MfIpcMsgHead **rsp);
/* Replaces the map reply by one with room for count regions when count is
 * above 10; 0 or -1. */
int BmMmapUpdateRspContext(uint32_t count, MfIpcMsgHead **rsp);

/* Test switch: BmObjInitIpc leaves the descriptor socket out. */
void BmObjSkipFdSocketForTest(int skip);
int BmObjSkipFdSocket(void);

#ifdef __cplusplus
}
#endif

#endif
