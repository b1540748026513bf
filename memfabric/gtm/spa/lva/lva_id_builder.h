/* Id builders: a fixed id space 0..size-1, each id carrying a 64-bit value.
 * Free ids are handed out first in, first out, so a returned id is reused
 * only after every id returned before it. The records come from a
 * process-wide pool of 1024. */
#ifndef LVA_ID_BUILDER_H
#define LVA_ID_BUILDER_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LVA_ID_BUILDER_POOL_SIZE 1024U

typedef struct LvaIdEntry {
    uint32_t inUse;
    uint32_t id; /* the entry's index */
    uint64_t value;
    struct LvaIdEntry *next;
} LvaIdEntry;

typedef struct LvaIdBuilder {
    pthread_rwlock_t lock;
    uint64_t size;
    LvaIdEntry *freeHead;
    LvaIdEntry *freeTail;
    LvaIdEntry *entries;
    struct LvaIdBuilder *poolNext;
} LvaIdBuilder;

/* Readies the pool once per process; later calls keep builders in use. */
void LvaIdBuilderInit(void);
/* Null with "Free buff malloc failed, size(%u)." or "Lva id builder mgr is
 * empty.". */
LvaIdBuilder *LvaIdBuilderCreate(uint32_t size);
void LvaIdBuilderDestory(LvaIdBuilder *builder);
/* Under the builder's write lock: 0 and the first free id, or -1. */
int LvaIdBuilderMalloc(LvaIdBuilder *builder, uint32_t *id);
/* Under the builder's write lock; an id out of range or not in use is
 * ignored, so a double free cannot link an entry twice. */
void LvaIdBuilderFree(LvaIdBuilder *builder, uint32_t id);
/* No lock: the caller holds the one that guards its table. -1 for an id out
 * of range or not in use. */
int LvaIdBuilderUpdateValue(LvaIdBuilder *builder, uint32_t id, uint64_t value);
int LvaIdBuilderQueryValue(LvaIdBuilder *builder, uint32_t id, uint64_t *value);

#ifdef __cplusplus
}
#endif

#endif
