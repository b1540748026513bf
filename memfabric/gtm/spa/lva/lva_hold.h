/* Pool blocks held back from reuse while a client process may still map them.
 *
 * Co-located clients map objects themselves with the pool descriptors the
 * descriptor socket handed them; nothing tells the node when they unmap. A
 * block that was given out in a map reply and is freed while a process that
 * took the descriptors still maps any of it is not returned to the allocator:
 * it stays held (counted as used) until no such process maps it any more or
 * the process has ended. Whether a process maps a block is read from its
 * /proc/<pid>/maps; a process whose maps cannot be read holds everything
 * until it ends. Held blocks are given back by LvaHoldReap, which the
 * allocation path runs when it finds no memory and at most once a second
 * while something is held. */
#ifndef LVA_HOLD_H
#define LVA_HOLD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A process that received the pool descriptors (pid as its socket's peer
 * credentials gave it). */
void LvaHoldAddHolder(int32_t pid);
/* The block at addr was given out in a map reply; length bytes are mapped. */
void LvaHoldMarkMapped(uint64_t addr, uint64_t length);
/* At the free of the block (medium, addr, size) that passed the range check:
 * 1 when it stays held (LvaFree runs later, from a reap), 0 when the caller
 * frees it now. */
int LvaHoldKeep(uint32_t medium, uint64_t addr, uint64_t size);
/* Frees the held blocks that no holder maps any more; the bytes given back. */
uint64_t LvaHoldReap(void);
/* LvaHoldReap when something is held and the last reap is a second old. */
void LvaHoldReapDue(void);
/* Bytes of held blocks. */
uint64_t LvaHeldBytes(void);
/* Forgets everything (the pool is gone); at the memory layer's exit. */
void LvaHoldReset(void);

#ifdef __cplusplus
}
#endif

#endif
