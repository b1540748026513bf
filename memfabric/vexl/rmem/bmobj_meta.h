/* Object identity and metadata: the 44-byte inner id, the 2048-byte metadata
 * zones in the shared pool (a tree of up to 73, each with a copy of the
 * 176-byte head and up to 96 data addresses), and the steps that store,
 * extend, read back, search, check and release them.
 *
 * Zones lie in the pool file that co-located clients map read-write, so
 * every walk checks the counts it reads, and an id is trusted only while it
 * is in the set of live ids of this node. */
#ifndef BMOBJ_META_H
#define BMOBJ_META_H

#include <stddef.h>
#include <stdint.h>

#include "memfabric/gtm/spa/gva/gva.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BM_META_ZONE_SIZE 2048U
#define BM_META_HEAD_SIZE 176U
#define BM_INNER_ID_SIZE 44U
#define BM_ZONE_ENTRY_MAX 96U
#define BM_ZONE_EXT_MAX 8U
#define BM_ZONE_NUM_MAX 73U
#define BM_SLICE_NUM_MAX (BM_ZONE_NUM_MAX * BM_ZONE_ENTRY_MAX) /* 7008 */
#define BM_NS_NAME_LEN 64U
#define BM_TOKEN_LEN 32U

/* Result codes of the object service. */
#define BM_OK 0
#define BM_ERR_FAIL (-1)
#define BM_ERR_SEC (-2)
#define BM_ERR_ADDR (-190)
#define BM_ERR_NO_BUFFER (-9997)
#define BM_ERR_OVER_LIMIT (-9998)
#define BM_ERR_PARAM (-9999)
#define BM_ERR_NS_NOT_FOUND (-79994)
#define BM_ERR_NS_EXIST (-79995)
#define BM_ERR_OBJ (-79996)
#define BM_ERR_NO_ID (-79998)
#define BM_ERR_NO_SLICE (-79999)

#pragma pack(push, 1)

typedef struct {
    GvaAddr root;       /* the root metadata zone */
    GvaAddr firstSlice; /* the first slice allocated */
    uint32_t serial;
    uint8_t reserved[8];
} BmInnerId;

typedef struct {
    uint8_t reserved0[4];
    uint16_t ownerNid;
    uint8_t extNum; /* children in this zone's extension table */
    uint8_t reserved1;
    uint64_t length;   /* current in the root zone */
    uint64_t spare;    /* allocated beyond the length */
    uint32_t entryNum; /* data entries of this zone */
    BmInnerId innerId;
    uint32_t serial;
    uint32_t flags;
    char ns[BM_NS_NAME_LEN];
    uint8_t token[BM_TOKEN_LEN]; /* SHA-256 of the namespace token */
} BmMetaHead;

typedef struct {
    uint64_t totalLen; /* the child's slice bytes at allocation, 0 for an expansion's */
    uint8_t zero[6];
    uint16_t entryNum; /* the child's entries at allocation, 0 for an expansion's */
    GvaAddr zone;
} BmExtEntry;

typedef struct {
    BmMetaHead head;
    GvaAddr data[BM_ZONE_ENTRY_MAX];
    BmExtEntry ext[BM_ZONE_EXT_MAX];
    uint8_t unused[80];
} BmMetaZone;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(BmInnerId) == 44, "inner id");
static_assert(offsetof(BmInnerId, firstSlice) == 16 && offsetof(BmInnerId, serial) == 32 &&
                  offsetof(BmInnerId, reserved) == 36,
              "inner id offsets");
static_assert(sizeof(BmMetaHead) == 176, "head");
static_assert(offsetof(BmMetaHead, ownerNid) == 4 && offsetof(BmMetaHead, extNum) == 6 &&
                  offsetof(BmMetaHead, length) == 8 && offsetof(BmMetaHead, spare) == 16 &&
                  offsetof(BmMetaHead, entryNum) == 24 && offsetof(BmMetaHead, innerId) == 28 &&
                  offsetof(BmMetaHead, serial) == 72 && offsetof(BmMetaHead, flags) == 76 &&
                  offsetof(BmMetaHead, ns) == 80 && offsetof(BmMetaHead, token) == 144,
              "head offsets");
static_assert(sizeof(BmExtEntry) == 32, "extension entry");
static_assert(offsetof(BmExtEntry, entryNum) == 14 && offsetof(BmExtEntry, zone) == 16, "extension offsets");
static_assert(sizeof(BmMetaZone) == 2048, "zone");
static_assert(offsetof(BmMetaZone, data) == 176 && offsetof(BmMetaZone, ext) == 1712 &&
                  offsetof(BmMetaZone, unused) == 1968,
              "zone offsets");
#endif

/* The allocation's slice list: new slices go to the front, so the slice
 * allocated first is the tail. Nodes come from malloc. */
typedef struct BmSliceNode {
    struct BmSliceNode *next; /* towards the tail (older) */
    struct BmSliceNode *prev; /* towards the head (newer) */
    uint64_t size;
    GvaAddr gva;
} BmSliceNode;

typedef struct {
    BmSliceNode *head;
    BmSliceNode *tail;
    uint32_t count;
} BmSliceList;

void BmSliceListPushFront(BmSliceList *list, BmSliceNode *node);
/* Unlinks node; the caller frees it. */
void BmSliceListUnlink(BmSliceList *list, BmSliceNode *node);

/* One object of a read, write, copy or map. */
typedef struct {
    BmInnerId innerId;
    uint64_t offset;
    uint64_t length;
    int32_t flags;
    BmMetaHead head;
    uint64_t objLen;  /* the head's length, or the first slice's on the shortcut */
    GvaAddr *gvaList; /* one per slice, in object order */
    uint32_t gvaNum;
    uint8_t ownList; /* the list is freed with the query */
} BmObjQuery;

/* The node id of an object: the low 16 bits of the root zone's word. */
static inline uint32_t BmInnerIdNodeId(const BmInnerId *id)
{
    return (uint32_t)(id->root.word0 & 0xffffU);
}
/* Order of the namespace index: node id, then serial; -1, 0 or 1. */
int BmInnerIdCompare(const BmInnerId *a, const BmInnerId *b);
/* The slice length its descriptor word encodes. */
uint64_t BmSliceLength(const GvaAddr *gva);

int RetCodeTransGvaToBm(int ret);
int BmObj_MetaGvaAlloc(GvaAddr *gva);
int BmObj_StoreMeta(const BmInnerId *innerId, const BmMetaHead *head, const GvaAddr *rootZone,
                    const BmSliceList *slices);
/* Appends the slices of an expansion, taking each recorded slice off the
 * list; a failure rolls the zones back and releases the dropped slices. */
int BmObj_UpdateMetaUseGvalist(const BmInnerId *innerId, BmSliceList *slices);
int GetBmGvaItem(BmObjQuery *query);
int FindStartGvaIdx(const BmObjQuery *query, uint64_t offset, uint32_t *index, uint64_t *offsetInSlice);
int BmCheckBmIdValid(const BmInnerId *innerId);
int FreeBmDataSpace(BmMetaZone *zone);
int FreeBmAllSpace(const BmInnerId *innerId);

/* The local zone a global address of this node names; null unless the
 * whole zone lies inside one area of this node. */
BmMetaZone *BmMetaZoneOf(const GvaAddr *gva);
/* Collects the zones breadth-first from the root (a zone's children in
 * table order): at most 73, at most 8 children and 96 entries each, else
 * -79996. zones receives the zones' addresses. */
int BmMetaCollectZones(BmMetaZone *root, BmMetaZone **zones, uint32_t *zoneNum);
/* Checks one zone's counts: at most 8 children and 96 entries. */
int BmMetaZoneCountsValid(const BmMetaZone *zone);

/* Live ids: an id passes the check only while it is in this set. The set
 * has a lock of its own, taken alone. */
int BmLiveIdAdd(const BmInnerId *innerId);
void BmLiveIdRemove(const BmInnerId *innerId);
int BmLiveIdContains(const BmInnerId *innerId);

#ifdef __cplusplus
}
#endif

#endif
