/* Gather: slices of many objects, or of swapped-out objects, concatenated
 * into one destination object of the requesting node; and the slice gather,
 * whose bytes come from the host's type-1 operator. The work runs where the
 * data lies: another node is sent a 304, 305 or 306 and writes back by RDMA
 * ("rc") or inside its reply ("tcp"). */
#ifndef BMOBJ_GATHER_H
#define BMOBJ_GATHER_H

#include <stddef.h>
#include <stdint.h>

#include "memfabric/vexl/rmem/bm_server.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BM_MSG_GATHER_MEM 304U
#define BM_MSG_GATHER_FILE 305U
#define BM_MSG_GATHER_SLICE 306U

/* Encoded kinds: 0..2 a slice-group list, 3 a slice-gather request. */
#define BM_GATHER_TYPE_MEM 0U
#define BM_GATHER_TYPE_FILE 1U
#define BM_GATHER_TYPE_MULTI 2U
#define BM_GATHER_TYPE_SLICE 3U

/* Create the destination in the handle's namespace; the slice gather's
 * retry on its grown destination. */
#define BM_GATHER_FLAG_CREATE 0x100U
#define BM_GATHER_FLAG_RETRY 0x80U

#define BM_GATHER_MAX_SLICES 10240U
#define BM_GATHER_MAX_SLICE_LEN 0x7ffffffULL
#define BM_GATHER_MAX_TOTAL 0x3fffffffULL
#define BM_GATHER_SLICE_START (2ULL * 1024 * 1024)

#define BM_GATHER_MORE_ROOM (-79990)
#define BM_GATHER_HOOK_FAILED (-79989)

/* The slice-gather request, opaque to the fabric. */
typedef struct {
    uint32_t nodeId;
    uint8_t pad[4];
    uint64_t payloadLen;
    uint8_t payload[];
} BmGatherSliceReq;

#pragma pack(push, 1)
/* Body of 304 to 306; the encoded part follows. */
typedef struct {
    char bmId[64];
    uint64_t dstLen;
    uint64_t infoLen;
} BmGatherMsg;

/* Reply data of 304 to 306; dataLen gathered bytes follow ("tcp" only). */
typedef struct {
    int32_t ret;
    uint8_t pad[4];
    uint64_t total;
    uint64_t dataLen;
} BmGatherRsp;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(BmGatherSliceReq) == 16 && offsetof(BmGatherSliceReq, payloadLen) == 8, "slice request");
static_assert(sizeof(BmGatherMsg) == 80 && offsetof(BmGatherMsg, infoLen) == 72, "gather body");
static_assert(sizeof(BmGatherRsp) == 24 && offsetof(BmGatherRsp, dataLen) == 16, "gather reply");
#endif

/* A new malloc'd buffer: prefix bytes left for the caller, then the encoded
 * form; *len is the whole length. Null for other types or on failure. */
void *BmGatherEncodeInfo(uint32_t type, const void *info, uint32_t *len, uint32_t prefix);
/* A new malloc'd record after prefix bytes (BmSlicesGroupInfo for 0..2, a
 * copy of the request for 3); its texts and slices point into data, which
 * must outlive it. Validate with BmGatherPreHandleInfo first. */
void *BmGatherDecodeInfo(uint32_t type, const void *data, uint32_t *len, uint32_t prefix);
/* 0 when the received bytes hold what they claim; terminates the text
 * fields in place. */
int BmGatherPreHandleInfo(uint32_t type, void *data, uint32_t len);
void BmGatherPrintfInfo(uint32_t type, const void *info);

/* The sum of all slice lengths; 0 when a slice or the sum is too long. */
uint64_t BmObj_GatherSliceSize(const BmSlicesGroupInfo *info);

/* The kind of a default gather's list: 0 all memory, 1 all swap files, 2
 * mixed, 4 none of either (other locations are skipped). */
uint32_t BmServerGatherCode(const BmSlicesGroupInfo *info);
/* kind 0 memory groups, 1 swap-file groups. */
int BmObj_GatherDefault(uint32_t kind, const BmSlicesGroupInfo *info, uint32_t flags, BmDestHandle *dst,
                        uint64_t *outSize);
int BmObj_GatherGatherSlice(const BmGatherSliceReq *req, uint32_t flags, BmDestHandle *dst, uint64_t *outSize);

/* The work for another node's 304, 305 and 306: a malloc'd reply (freed by
 * the caller) in *rsp. */
int BmObj_GatherDefaultMemLocalRoce(const BmSlicesGroupInfo *info, const char *dstId, void **rsp, uint32_t *rspLen);
int BmObj_GatherDefaultMemLocalTcp(const BmSlicesGroupInfo *info, void **rsp, uint32_t *rspLen);
int BmObj_GatherDefaultFileLocalRoce(const BmSlicesGroupInfo *info, const char *dstId, void **rsp, uint32_t *rspLen);
int BmObj_GatherDefaultFileLocalTcp(const BmSlicesGroupInfo *info, void **rsp, uint32_t *rspLen);
int BmObj_GatherGatherLocalRoce(const BmGatherSliceReq *req, const char *dstId, uint64_t dstLen, void **rsp,
                                uint32_t *rspLen);
int BmObj_GatherGatherLocalTcp(const BmGatherSliceReq *req, uint64_t dstLen, void **rsp, uint32_t *rspLen);

#ifdef __cplusplus
}
#endif

#endif
