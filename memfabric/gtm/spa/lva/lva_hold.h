/* Pool blocks held back from reuse while a client process may still map them.
 *
 * Co-located clients map objects themselves with the pool descriptors the
 * descriptor socket handed them. Each such process gets a key there; a map
 * reply asked for under a process's key counts its blocks as mapped by that
 * process from the moment the reply is built until the process reports
 * their unmap or ends, whatever its user. A freed block that a living
 * process still counts as mapped is not returned to the allocator: it stays
 * held (counted as used) until then.
 *
 * Blocks given out without a known key (a client that sends none, a map
 * made in this process) are held as before: while a process that took the
 * descriptors maps them, as read from its /proc/<pid>/maps; a process whose
 * maps cannot be read holds those blocks until it ends. Held blocks are given
 * back at the unmap report that frees the last count, and by LvaHoldReap,
 * which the allocation path runs when it finds no memory and at most once a
 * second while something is held. */
#ifndef LVA_HOLD_H
#define LVA_HOLD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A process that received the pool descriptors (pid as its socket's peer
 * credentials gave it): its key, the same for each call while it lives, or
 * 0 when the process is this one or already gone. */
uint64_t LvaHoldAddHolder(int32_t pid);
/* The map replies this thread builds from now on are asked for under key
 * (0: by no known process) ... */
void LvaHoldBeginReply(uint64_t key);
/* ... until this; a reply that is not sent (kept 0) counts nothing. */
void LvaHoldEndReply(int kept);
/* The block at addr (file fdId at offset) was given out in a map reply;
 * length bytes are mapped. */
void LvaHoldMarkMapped(uint64_t addr, uint64_t length, uint64_t fdId, uint64_t offset);
/* The process of key unmapped blocks a map reply gave it, each named as the
 * reply named it; the held ones it was the last to map go back at once. */
typedef struct {
    uint64_t fdId;
    uint64_t offset;
} LvaHoldRegion;
void LvaHoldUnmapped(uint64_t key, const LvaHoldRegion *regions, uint32_t count);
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
