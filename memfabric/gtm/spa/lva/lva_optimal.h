/* The fine-grained allocator: a slab allocator for DRAM blocks below
 * 256 KiB. 75 size classes, one heap per NUMA node, 4 MiB segments taken
 * from the region layer, and pages of 64 KiB, 512 KiB or 4 MiB that each
 * serve one block size. A block carries nothing while in use: its segment is
 * found from its address by the magic at a 256 KiB chunk head.
 *
 * Lock order: an allocation holds its heap lock and takes a segment, page,
 * region or statistics lock one at a time; a free takes only the page lock,
 * then the statistics lock. */
#ifndef LVA_OPTIMAL_H
#define LVA_OPTIMAL_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LVA_CLASS_NUM 75U
#define LVA_STAT_CLASS_NUM 69U
#define LVA_SEGMENT_SIZE 4194304ULL
#define LVA_SEGMENT_MAGIC 0xaabbccddddccbbaaULL
#define LVA_SMALL_MAX 262143ULL
enum { LVA_PAGE_SMALL = 0, LVA_PAGE_MEDIUM = 1, LVA_PAGE_LARGE = 2, LVA_PAGE_BUTT = 3 };

typedef struct LvaPage {
    pthread_rwlock_t lock;
    uint64_t state; /* u16 fields: index, in use, capacity, blocks in use */
    uint64_t blockSize;
    uint64_t freeHead;
    struct LvaPage *next; /* the class's page list */
    struct LvaSegment *segment;
} LvaPage;

typedef struct LvaSegment {
    pthread_rwlock_t lock;
    uint64_t magic;
    uint64_t addr;
    uint32_t size;
    uint32_t numa;
    uint32_t pagesInUse;
    uint32_t pageCount;
    uint32_t kind;
    struct LvaSegment *next; /* the heap's list of its kind */
    LvaPage pages[];
} LvaSegment;

typedef struct {
    LvaPage *pages; /* newest first */
    uint64_t blockSize;
    uint64_t spare;
} LvaHeapClass;

typedef struct {
    LvaHeapClass classes[LVA_CLASS_NUM];
    LvaSegment *segments[LVA_PAGE_BUTT];
    uint32_t numa;
    pthread_rwlock_t lock;
} LvaHeap;

typedef struct {
    uint64_t requested;
    uint64_t requestedPeak;
    uint64_t blocks;
    uint64_t blocksPeak;
    uint64_t allocs;
    uint64_t frees;
} LvaClassStat;

typedef struct {
    pthread_rwlock_t lock;
    uint8_t enabled;
    uint64_t segments;
    uint64_t requestedPeak;
    uint64_t requested;
    uint64_t blockBytesPeak;
    uint64_t blockBytes;
    uint64_t wastePeak;
    LvaClassStat classes[LVA_STAT_CLASS_NUM];
} LvaStat;

/* Page state fields. */
#define LVA_PAGE_INDEX(s) ((uint16_t)((s)&0xffff))
#define LVA_PAGE_IN_USE(s) ((uint16_t)(((s) >> 16) & 0xffff))
#define LVA_PAGE_CAPACITY(s) ((uint16_t)(((s) >> 32) & 0xffff))
#define LVA_PAGE_USED(s) ((uint16_t)(((s) >> 48) & 0xffff))

int LvaNumaInitOptimal(void);
int LvaNumaInitOptimalDram(void);
/* Forgets heaps, segments and statistics (their memory goes with the pool). */
void LvaOptimalExit(void);
void *LvaMallocOptimal(uint32_t medium, uint32_t numaMask, uint64_t size);
int LvaFreeOptimal(uint32_t medium, uint32_t numaMask, uint64_t size, void *addr);
uint32_t NeonBin(uint64_t size);
uint64_t LvaGetBlockSizeByIndex(uint32_t index);
uint64_t LvaGetPageSize(uint32_t kind);
LvaStat *LvaGetStat(void);
LvaHeap *LvaGetHeap(uint32_t numa);
void LvaStatSegmentCountInc(void);
void LvaStatSegmentCountDec(void);
uint64_t LvaMemGetGrainFreeSize(void);

#ifdef __cplusplus
}
#endif

#endif
