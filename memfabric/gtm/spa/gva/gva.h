/* Global addresses: 16 bytes naming memory in the pool of any node.
 *
 * Word 0 (little-endian u64): bits 0-15 node id, 16-17 flags, 18-21 size
 * exponent e, 22-31 size mantissa m, 32-47 NUMA id, 48-63 medium. Word 1:
 * the owner's address of the memory inside its own pool.
 * Size rule: with both flag bits 0 the size is m x 1024^e, otherwise 2 to the
 * power of bits 18-23. A free always returns m x 1024^e. */
#ifndef GVA_H
#define GVA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint64_t word0;
    uint64_t localAddr;
} GvaAddr;

/* The body of an allocation request: target node, NUMA id, medium, bytes. */
typedef struct {
    uint32_t nodeId;
    uint16_t numaId;
    uint16_t medium;
    uint64_t size;
} GvaAllocReq;

/* Where a client maps an address: descriptor id, offset in that file, size. */
typedef struct {
    uint64_t fdId;
    uint64_t offset;
    uint64_t size;
} GvaMmapInfo;

#define GVA_NO_MEMORY (-1999)
#define GVA_NO_MEMORY_EXPANDING (-1998)
#define GVA_SIZE_ROUND 2097152ULL /* sizes above it round up to a multiple */
#define GVA_ANY_NUMA 0xffU

uint32_t GvaGetNodeId(const GvaAddr *addr);
uint32_t GvaGetNumaId(const GvaAddr *addr);
uint32_t GvaGetMedium(const GvaAddr *addr);
/* The size rule above; 0 when m x 1024^e does not fit in 64 bits. */
uint64_t GvaGetSize(const GvaAddr *addr);
/* m x 1024^e, what a free returns; 0 when it does not fit in 64 bits. */
uint64_t GvaGetFreeSize(const GvaAddr *addr);
/* The (m, e) pair a request of size bytes is allocated as; -1 when the
 * rounded size does not fit. */
int GvaSizeEncode(uint64_t size, uint32_t *m, uint32_t *e);

/* Allocates on this node; 0, -1998 (the medium is being expanded) or -1999. */
int GvaMallocLocal(const GvaAllocReq *req, GvaAddr *out);
/* Frees on this node; -1 unless the bytes the free returns lie inside one
 * area's data range and the memory layer takes them back. */
int GvaFreeLocal(const GvaAddr *addr);

int GVA_Malloc(const GvaAllocReq *req, GvaAddr *out);
/* Test hook: while set, a request for which it returns nonzero fails with
 * that result before any memory is taken. Null removes it. */
typedef int (*GvaMallocFailHook)(const GvaAllocReq *req);
void GvaSetMallocFailHookForTest(GvaMallocFailHook hook);
int GVA_Free(const GvaAddr *addr);
/* Only the local address is consulted: the address must be this node's. */
int GVA_TransToMmapInfo(const GvaAddr *addr, GvaMmapInfo *out);

#ifdef __cplusplus
}
#endif

#endif
