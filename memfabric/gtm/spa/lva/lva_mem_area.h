/* The memory-area manager: every area of the node in one address-ordered
 * registry with an id of 0..255, and the address questions of the rest of
 * the fabric. An address belongs to the area whose begin <= address <= end,
 * the end included. */
#ifndef LVA_MEM_AREA_H
#define LVA_MEM_AREA_H

#include <pthread.h>
#include <stdint.h>

#include "memfabric/gtm/spa/lva/lva_id_builder.h"
#include "memfabric/utils/algs/mf_rbtree.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LVA_MEM_AREA_MAX 256U

typedef struct {
    struct rb_node tree;
    uint32_t id;
    uint32_t numa;
    uint64_t begin;
    uint64_t end;
    uint64_t headBegin;
    uint64_t headEnd;
    uint64_t dataStart;
    uint64_t dataEnd;
    uint64_t fdId;
    uint64_t fileOffset; /* of begin within the file */
} LvaMemArea;

/* The argument of LvaMemAreaAdd. */
typedef struct {
    uint64_t numa;
    uint64_t begin;
    uint64_t end;
    uint64_t headBegin;
    uint64_t headEnd;
    uint64_t dataStart;
    uint64_t dataEnd;
    uint64_t fdId;
    uint64_t fileOffset;
} LvaMemAreaDesc;

/* RDMA registration information: entry i is one area's data range. */
typedef struct {
    uint32_t count;
    uint64_t addr[LVA_MEM_AREA_MAX];
    uint64_t len[LVA_MEM_AREA_MAX];
} LvaRegMemInfo;

typedef int (*LvaRegMemInfoNotifyFp)(LvaRegMemInfo *info);

typedef struct {
    pthread_rwlock_t lock;
    struct rb_root tree;
    LvaIdBuilder *ids;
    LvaRegMemInfoNotifyFp notify;
} LvaMemAreaMgr;

int LvaMemAreaInit(void);
/* Forgets every area, the id builder and the notification function. */
void LvaMemAreaExit(void);
int LvaMemAreaAdd(const LvaMemAreaDesc *desc);
void LvaMemAreaSetRegMemInfoNotifyFp(LvaRegMemInfoNotifyFp fp);
void LvaSetRegMemInfoNotifyFp(LvaRegMemInfoNotifyFp fp);
int LvaMemAreaGetRegMemInfo(LvaRegMemInfo *info);
int LvaGetRegMemInfo(LvaRegMemInfo *info);
LvaMemAreaMgr *LvaGetMemAreaMgr(void);

/* Lookups by address */
int LvaMemAreaCheckAddrValid(uint64_t addr);
int LvaCheckAddrValid(uint64_t addr);
int LvaMemAreaTransAddrToOffset(uint64_t addr, uint32_t *id, uint64_t *offset);
int LvaMemAreaDataTransAddrToOffset(uint64_t addr, uint32_t *id, uint64_t *offset);
int LvaTransLocalToRdma(uint64_t addr, uint32_t *id, uint64_t *offset);
int LvaMemAreaTransAddrToMmap(uint64_t addr, uint64_t *fdId, uint64_t *offset);
int LvaTransLocalToMmapInfo(uint64_t addr, uint64_t *fdId, uint64_t *offset);
int LvaMemAreaGetMetaAddr(uint64_t addr, uint64_t *headBegin, uint64_t *headEnd);
int LvaMemAreaGetDataAddr(uint64_t addr, uint64_t *dataStart, uint64_t *dataEnd);
int LvaMemAreaGetNumaId(uint64_t addr, uint32_t *numa);
/* 0 when [addr, addr + length) lies inside one area's data range; no log. */
int LvaMemAreaCheckDataRange(uint64_t addr, uint64_t length);

/* Lookups by area id */
int LvaMemAreaTransOffsetToAddr(uint32_t id, uint64_t offset, uint64_t *addr);
int LvaMemAreaDataTransOffsetToAddr(uint32_t id, uint64_t offset, uint64_t *addr);
int LvaMemAreaTransOffsetToMmap(uint32_t id, uint64_t offset, uint64_t *fdId, uint64_t *fileOffset);

#ifdef __cplusplus
}
#endif

#endif
