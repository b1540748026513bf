/* Allocation, expansion and free of objects: the slice plan over the size
 * classes of g_SegmentMarkTable, local allocation and allocation on another
 * node (opcode 300), expansion, free (301) and batch free (302, one detached
 * worker per owner node). */
#ifndef BMOBJ_ALLOC_H
#define BMOBJ_ALLOC_H

#include <stdint.h>

#include "memfabric/common/mf_export.h"
#include "memfabric/vexl/rmem/bmobj_meta.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BM_SEGMENT_ROWS 10U

/* One size class: requests of at least threshold bytes take a slice of size. */
typedef struct {
    uint64_t threshold;
    uint64_t size;
    uint64_t sizeClass;
    uint64_t classBit;
} BmSegmentMark;

extern MF_API BmSegmentMark g_SegmentMarkTable[BM_SEGMENT_ROWS];

#pragma pack(push, 1)
/* Body of opcode 300. */
typedef struct {
    char ns[BM_NS_NAME_LEN];
    uint32_t affinity;
    uint8_t pad[4];
    uint64_t size;
    uint64_t flags; /* the u32 flags, zero-extended */
} BmAllocMsg;

/* Body of opcode 301. */
typedef struct {
    BmInnerId innerId;
    uint32_t flags;
} BmFreeMsg;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(BmAllocMsg) == 88, "alloc body");
static_assert(sizeof(BmFreeMsg) == 48, "free body");
#endif

/* The ids of one owner node of a batch free. */
typedef struct {
    uint32_t nid;
    uint32_t count;
    BmInnerId *ids;
} BmFreeGroup;

/* The first row whose threshold is at most remaining and whose class bit is
 * not in failedMask; -1 when none. */
int BmObj_ChooseSeg(uint64_t remaining, uint64_t failedMask, uint64_t *sliceSize, uint64_t *sizeClass);
/* Takes slices for size bytes into slices (newest first) and reports the
 * bytes reserved; on failure nothing stays taken. 0, -79999, -79996, -9997. */
int BmObj_AllocGvaSlices(uint64_t size, BmSliceList *slices, uint64_t *reserved);
/* Frees every slice's address and the list nodes / only the list nodes. */
void BmObj_BatchFreeGvaSeg(BmSliceList *slices);
void BmObj_BatchDelGvaList(BmSliceList *slices);

int BmObj_GetAffinityNode(uint32_t affinity);
int BmObj_Alloc(const char *ns, uint64_t size, uint32_t flags, uint32_t affinity, BmInnerId *innerId);
int BmObj_LocalAlloc(const char *ns, uint64_t size, uint32_t flags, uint32_t affinity, BmInnerId *innerId);
int BmObj_RemoteAlloc(const char *ns, uint64_t size, uint32_t flags, uint32_t affinity, BmInnerId *innerId);
int BmObj_Expand(const BmInnerId *innerId, uint64_t size, uint32_t flags, uint64_t *newLength);
int BmObj_Free(const BmInnerId *innerId, uint32_t flags);
int BmMfFreeLocal(const BmInnerId *innerId, uint32_t flags);
int BmObj_FreeMsgReqHandle(const BmFreeMsg *body);
/* Hands each owner node's ids to its own detached worker and returns. */
int BmObj_FreeArray(const BmInnerId *ids, int32_t count, uint32_t flags);
/* Waits (at most 10 s) until the workers of this node's own ids handed over
 * so far have ended. */
void BmObj_WaitLocalFrees(void);
/* Frees a group's ids one by one, stopping at the first failure. */
int BmFreeArrayLocal(const BmFreeGroup *group);

#ifdef __cplusplus
}
#endif

#endif
