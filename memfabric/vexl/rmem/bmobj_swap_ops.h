/* Whole objects to swap buckets and files and back: swap-outs queued on
 * "MfSwapOut", swap-ins from files on "MfSwapIn", each reporting once
 * through the host's callback; the specific swap-in of a bucket into a range
 * of an object, in the calling thread.
 *
 * Lengths handed to the swap engine are 32-bit: anything longer is refused
 * with -9998 rather than cut. */
#ifndef BMOBJ_SWAP_OPS_H
#define BMOBJ_SWAP_OPS_H

#include <stddef.h>
#include <stdint.h>

#include "memfabric/vexl/rmem/bm_server.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Swap-out flags: free the object after a good write; write files without
 * O_DIRECT. */
#define BM_SWAP_FLAG_FREE 4
#define BM_SWAP_FLAG_NO_DIRECT 8
#define BM_SWAP_PATH_LEN 256U

int BmObjSwapOut(const char *bmId, uint64_t size, void *userData, BmSwapOutCallBack callback, int32_t flags);
int BmObjSwapInFromFile(const char *ns, const char *filePath, void *userData, BmSwapInCallBack callback,
                        uint32_t affinity, uint32_t flags);
int BmObj_SpecificObjectSwapIn(const DiskFileDesc *src, const BmSwapDest *dst, int32_t flags);

/* Reads length bytes of a bucket into the object at offset (mapped here). */
int BmSwapInLocalReadFileToBmObj(const char *bmId, uint64_t buckId, uint64_t offset, uint64_t length);
/* The work for another node's specific swap-in. "rc": the bucket read into
 * a temporary object and copied into the requester's range; "tcp": the
 * bucket read into a page-aligned buffer (freed by the caller) whose bytes
 * start at *offset. A source longer than the range is refused with -9999. */
int BmObjSpecificSwapInLocal(const DiskFileDesc *src, const BmSwapDest *dst, int32_t flags);
int BmObjSpecificSwapInLocalTcp(const DiskFileDesc *src, const BmSwapDest *dst, int32_t flags, void **buffer,
                                uint64_t *length, uint64_t *offset);
#define BM_MSG_SWAP_IN 303U

#pragma pack(push, 1)
/* Body of opcode 303. */
typedef struct {
    char fileName[64];
    char fileMode[32];
    uint64_t fileOffset;
    uint64_t length;
    char bmId[64];
    char ns[64];
    uint64_t dstOffset;
    uint64_t dstLength;
    int32_t flags;
    uint8_t pad[4];
    uint64_t buckId;
} BmSwapInMsg;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(BmSwapInMsg) == 272 && offsetof(BmSwapInMsg, fileOffset) == 96 &&
                  offsetof(BmSwapInMsg, bmId) == 112 && offsetof(BmSwapInMsg, ns) == 176 &&
                  offsetof(BmSwapInMsg, dstOffset) == 240 && offsetof(BmSwapInMsg, flags) == 256 &&
                  offsetof(BmSwapInMsg, buckId) == 264,
              "swap-in body");
#endif

/* A specific swap-in from another node's bucket: opcode 303 to that node. */
int BmObjSpecificSwapInRemote(const DiskFileDesc *src, const BmSwapDest *dst, int32_t flags);
/* What the reply of a 303 fills. */
typedef struct {
    const char *bmId;
    uint64_t offset;
    uint64_t length;
} BmSwapInReplyCtx;

/* Its reply: -194 marks the local link down and gives -193; under "tcp" the
 * data must be exactly the range's length and is copied in, under "rc" no
 * data may come. */
int32_t BmObj_SpecificSwapInCb(void *ctx, int32_t status, const void *data, uint32_t len);

#ifdef __cplusplus
}
#endif

#endif
