/* The bottom layer of a node's local memory: the shared-memory pool file, the
 * table of registered descriptors handed to client processes, and one media
 * area per (medium, NUMA node) that keeps the joined file ranges and the
 * parts of them not yet given to the region layer.
 *
 * Media types: 0 DRAM, 1 AEP, 2 a third type; tables have 3 x 8 slots.
 * Free extents are whole multiples of 2 MiB; their bookkeeping lives in
 * their own first bytes, so only those pages of a sparse pool are touched. */
#ifndef LVA_MEDIA_H
#define LVA_MEDIA_H

#include <pthread.h>
#include <stdint.h>

#include "memfabric/utils/algs/mf_rbtree.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LVA_MEDIUM_DRAM 0U
#define LVA_MEDIUM_AEP 1U
#define LVA_MEDIUM_NUM 3U
#define LVA_NUMA_NUM 8U
#define LVA_MEDIA_ALIGN 2097152ULL            /* 2 MiB */
#define LVA_MEDIA_REGION_MAX 343597383680ULL  /* 320 GiB */
#define LVA_DEFAULT_POOL_SIZE 137438953472ULL /* 128 GiB */
#define LVA_POOL_FILE_NAME "mf_mapping_file"
#define LVA_FD_MAX 1024U

/* The descriptor table as sent to clients: 8196 bytes, pairs in ascending id
 * order. */
typedef struct {
    uint32_t id;
    uint32_t fd; /* the server's number */
} LvaMediaFdPair;

typedef struct {
    uint32_t count;
    LvaMediaFdPair pairs[LVA_FD_MAX];
} LvaMediaFdTable;

/* A file range joined to a media area. */
typedef struct {
    uint32_t medium;
    uint32_t numa;
    uint64_t begin;
    uint64_t end;
    uint32_t fdId;
} LvaMediaJoin;

/* A piece handed to the region layer. */
typedef struct {
    uint32_t medium;
    uint32_t numa;
    uint64_t begin;
    uint64_t end;
    uint64_t fdId;
    uint64_t offset; /* of begin within the file */
} LvaMediaRegion;

typedef struct {
    struct rb_node tree;
    uint32_t fdId;
    uint64_t fileBegin;
    uint64_t fileEnd;
    uint64_t dataBegin;
    uint64_t dataEnd;
} LvaMediaFile;

/* Written into the first bytes of the free extent it describes. */
typedef struct {
    struct rb_node tree;
    uint64_t start;
    uint64_t end;
    uint64_t length;
} LvaMediaExtent;

typedef struct {
    pthread_rwlock_t lock;
    uint32_t medium;
    uint32_t numa;
    uint64_t total;
    uint64_t free;
    struct rb_root files;
    struct rb_root extents;
} LvaMediaArea;

/* Pool file */
int LvaShmInit(void);
void LvaShmExit(void);
/* The pool's descriptor (-1), mapping (null) and length (0) while none. */
int LvaShmFd(void);
void *LvaShmAddr(void);
uint64_t LvaShmLength(void);

/* Descriptor table */
int LvaMemMediaFdInit(void);
/* Empties the table and drops its builder; queries then give count 0. */
void LvaMemMediaFdExit(void);
int LvaMemMediaFdInsert(int fd, uint32_t *id);
int LvaMemMediaFdQuery(LvaMediaFdTable *table);

/* Media areas. Joins and withdrawals take no media-area lock: they run while
 * nothing else uses the pair. */
int MediaRegionJoin(const LvaMediaJoin *join);
int MediaRegionMalloc(LvaMediaRegion *region);
int MediaRegionFree(const LvaMediaRegion *region);
void MediaRegionCapInfo(uint32_t medium, uint32_t numa, uint64_t *total, uint64_t *free);
int MediaRegionExit(const LvaMediaJoin *join);
LvaMediaArea *LvaGetMediaRegionTree(uint32_t medium, uint32_t numa);
/* Forgets every media area (their extents lie in memory about to go). */
void LvaMediaAreasReset(void);

#ifdef __cplusplus
}
#endif

#endif
