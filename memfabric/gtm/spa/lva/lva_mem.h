/* The local memory of a node's fabric: the "lva" module's start and exit,
 * and the allocator every global address of this node is backed by.
 * DRAM requests up to 262143 bytes go to the fine-grained allocator; larger
 * ones, and every request for media 1 and 2, to the region layer in
 * multiples of 256 KiB. */
#ifndef LVA_MEM_H
#define LVA_MEM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Builders, areas, descriptor table, pool, regions, fine-grained allocator,
 * in that order; 0 or the failing step's result. A failed start leaves
 * nothing behind. */
int LvaMemInit(void);
/* Empties the descriptor table, then forgets media areas, regions, areas,
 * heaps, builders and the notification function and drops the pool, so a
 * later LvaMemInit starts from empty state. Harmless when never started. */
void LvaMemExit(void);

void *LvaMalloc(uint32_t medium, uint32_t numaMask, uint64_t size);
/* size is the one the block was allocated with. */
int LvaFree(uint32_t medium, uint32_t numaMask, uint64_t size, void *addr);
/* The bytes LvaFree(medium, ., size, .) gives back: the class's block size on
 * the fine-grained path, else size rounded up to 256 KiB; 0 when none. */
uint64_t LvaFreeLength(uint32_t medium, uint64_t size);
/* 0 when the bytes such a free gives back lie inside one area's data range,
 * else -1; nothing is logged. */
int LvaCheckFreeRange(uint32_t medium, uint64_t addr, uint64_t size);

#ifdef __cplusplus
}
#endif

#endif
