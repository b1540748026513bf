/* Memory regions: the allocator of large blocks, one per (medium, NUMA node).
 * A region owns areas made from media regions, hands out multiples of
 * 256 KiB from free areas kept in 1024 length buckets, coalesces on free and
 * grows by another media region on a detached thread once less than 20 % of
 * it is left. Free-area bookkeeping lives in the free areas' first bytes.
 *
 * Lock order: a region's lock is taken alone, or inside a fine-grained heap
 * lock; the expansion thread joins under it like any other caller. */
#ifndef LVA_REGION_H
#define LVA_REGION_H

#include <pthread.h>
#include <stdint.h>

#include "memfabric/gtm/spa/lva/lva_media.h"
#include "memfabric/utils/algs/mf_rbtree.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LVA_GRANULE 262144ULL /* 256 KiB */
#define LVA_BUCKET_NUM 1024U
#define LVA_NUMA_MASK_ALL 0xffU
#define LVA_REGION_STAT_BANDS 3U

/* Written into the first bytes of the free area it describes. */
typedef struct LvaFreeArea {
    struct rb_node tree;
    struct LvaFreeArea *prev;
    struct LvaFreeArea *next;
    uint64_t start;
    uint64_t end;
    uint64_t length;
    uint64_t bucket;
} LvaFreeArea;

typedef struct {
    LvaFreeArea *head;
    LvaFreeArea *tail;
} LvaFreeBucket;

typedef struct {
    pthread_rwlock_t lock;
    struct rb_root tree;
    LvaFreeBucket buckets[LVA_BUCKET_NUM];
    uint64_t bucketCount[LVA_BUCKET_NUM];
    uint64_t medium;
    uint64_t numa;
    uint64_t total;
    uint64_t remain;
    uint64_t expanding; /* 1 while an expansion is under way */
} LvaMemoryRegion;

typedef struct {
    uint64_t count;
    uint64_t bytes;
} LvaRegionStat;

int LvaMemoryRegionInit(void);
/* Forgets every region, the NUMA tables and the band statistics, after any
 * running expansion has ended. */
void LvaMemoryRegionExit(void);
int MemoryRegionJoin(const LvaMediaRegion *region);
void RegionExpand(LvaMemoryRegion *region);
void *RegionExpandHandle(void *region);

void *RegionMalloc(uint32_t medium, uint32_t numa, uint64_t length);
int RegionFree(uint32_t medium, uint32_t numa, void *addr, uint64_t length);
void *RegionMallocByMask(uint32_t medium, uint32_t numaMask, uint64_t length);
int RegionFreeByMask(uint32_t medium, uint32_t numaMask, void *addr, uint64_t length);
int LvaIsMemExpand(uint32_t medium, uint32_t numaMask);
LvaMemoryRegion *LvaGetMemoryRegion(uint32_t medium, uint32_t numa);

void RegionNumaMaxNumberUpdate(void);
void RegionNumaNumberUpdate(void);
void RegionNumaMaskUpdate(void);
uint32_t RegionNumaMaxNumberGet(uint32_t medium);
uint32_t RegionNumaNumberGet(uint32_t medium);
uint32_t RegionNumaMaskGet(uint32_t medium);
uint32_t LvaGetNumaNumber(uint32_t medium);
uint32_t LvaGetNumaMask(uint32_t medium);
/* Band 0: 2 MiB up to 64 MiB - 1; band 1: below 128 MiB; band 2: from
 * 128 MiB. Null for another index. */
const LvaRegionStat *LvaGetRegionStat(uint32_t index);

int MemoryRegionCapacity(uint32_t medium, uint32_t numaMask, uint64_t *total, uint64_t *used);
int LvaGetCapacity(uint32_t medium, uint32_t numaMask, uint64_t *total, uint64_t *used);
int LvaGetTotalCapacity(uint64_t *total, uint64_t *used);

/* Test hooks: while held, a started expansion thread waits before it takes
 * its media region; the count of expansion threads started so far. */
void LvaRegionHoldExpandForTest(int hold);
uint64_t LvaRegionExpandStartsForTest(void);

#ifdef __cplusplus
}
#endif

#endif
