/* Objects used in place: the mapping triples of a local object (descriptor
 * id, offset in that file, length; one per data slice, in object order), the
 * mapping of such triples into one reserved range of the calling process, the
 * object module's copy of the descriptor table, and the capacity counters of
 * the allocation path. */
#ifndef BMOBJ_MAP_H
#define BMOBJ_MAP_H

#include <stdint.h>

#include "memfabric/vexl/rmem/bmobj_meta.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Builds the triples of a local object; the three arrays are the caller's
 * to free. 0, -9999, -9997, -79996, -79998 or the address layer's code. */
int BmObj_Map(const BmInnerId *innerId, uint32_t **descriptorIds, uint32_t *count, uint64_t *objectLength,
              uint64_t **offsets, uint32_t **lengths);
/* Allocates the three arrays for count triples; 0, -79996 (count 0) or
 * -9997 with the outputs cleared. */
int BmMapPrepareResource(uint32_t count, uint64_t **offsets, uint32_t **lengths, uint32_t **descriptorIds);
/* Reserves a range of length rounded up to the page and maps the triples
 * over it; the two unnamed arguments are not read. 0 or -1, and nothing of
 * the range stays mapped on failure. */
int BmObj_SysFileMap(uint64_t length, uint32_t count, const uint64_t *offsets, const uint32_t *lengths,
                     const uint32_t *descriptorIds, uint64_t unused1, uint64_t unused2, void **address);
/* Maps the triples over the reserved range [base, base + length); 0 or -1. */
int BmObjSysFileMapHandle(uint64_t length, uint32_t count, const uint64_t *offsets, const uint32_t *lengths,
                          const uint32_t *descriptorIds, void *base);

/* Fills the descriptor table once from the media layer and starts the
 * descriptor socket; 0, -1 or the socket's code. */
int BmObj_FdTableInit(void);
/* The descriptor of an id; -1 (and fd -1) above 1023 or when never filled. */
int BmObj_FdTableGetFd(uint32_t descriptorId, int *fd);
/* Empties the table at the module's exit (the descriptor socket stays);
 * the next start fills it again. */
void BmObj_FdTableExit(void);

typedef struct {
    uint8_t enabled;
    uint64_t requested;
    uint64_t peakRequested;
    uint64_t allocated;
    uint64_t peakAllocated;
    uint64_t peakDiff;
} BmCapacityStat;

void BmInitCapacityStat(void);
void BmCapacityStatInc(uint64_t requested, uint64_t allocated);
void BmCapacityStatDec(uint64_t requested, uint64_t allocated);
/* A copy of the counters. */
BmCapacityStat BmGetCapacityStat(void);
/* Nothing in the service sets it; tests do. */
void BmCapacityStatEnableForTest(uint8_t enabled);

#ifdef __cplusplus
}
#endif

#endif
