/* Mapping of big-memory objects into the calling process (co-located mode):
 * the fabric names the pieces of its media files that make up an object,
 * and the client maps them one behind the other over one reserved range,
 * which a forked child does not inherit. The mapping tree remembers each
 * range's length and segments for BM_Unmap and BM_Exit, which tell the
 * fabric what this process no longer maps. */
#ifndef BM_CLIENT_MAP_H
#define BM_CLIENT_MAP_H

#include <stdint.h>

#include "memfabric/include/bm_api.h"
#include "memfabric/utils/algs/mf_avl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reply of the map request (opcode 9): result at 164, total length at 172,
 * segment count at 180, segments of 16 bytes from 188. */
#define BM_MAP_REQ_LEN 308U
#define BM_MAP_RSP_MIN_LEN 192U
#define BM_MAP_RSP_DEFAULT_LEN 352U /* the fabric's reply for up to 10 segments */
#define BM_MAP_RSP_DEFAULT_SEGS 10U
#define BM_MAP_SEG_LEN 16U

/* Reserves a shared anonymous read-write range of length rounded up to
 * whole pages. 0 or -1. */
int FileMapBySize(uint64_t length, void **address);
/* Asks the fabric for the object's segments and maps them over one range of
 * the object's total length; 0 with *address set, or the failure's code.
 * Nothing stays mapped on failure. Not recorded in the tree. */
int BM_MapInner(const BmInfo *handle, void **address, uint64_t *length);
/* Unmaps [address, address + length). 0, -9999 or the munmap failure. */
int BM_UnmapInner(void *address, uint64_t length);

int BmInitMapTree(void);
/* Unmaps every recorded range and empties the tree. */
void BmDestroyMapTree(void);
AvlTree *BmGetMapAvlTreeMgr(void);
/* Records a range; an address already recorded keeps its item. 0, -9997 or
 * -79996. */
int StoreBmMapItem(void *address, uint64_t length);
/* The same with the map reply's segments (count of 16 bytes, malloc'd),
 * which the item owns once recorded. */
int StoreBmMapItemSegments(void *address, uint64_t length, uint8_t *segments, uint32_t count);
/* Removes the item of address and hands out its length; 0 or -79996. */
int BmQueryAndDelMapItem(void *address, uint64_t *length);
/* The same, handing out its segments too (the caller frees them). */
int TakeMapItem(void *address, uint64_t *length, uint8_t **segments, uint32_t *count);

/* Called in BM_MapSec between the fabric's reply and the mapping; null for
 * none. */
typedef void (*BmClientMapReplyHook)(void);
void BmClientSetMapReplyHookForTest(BmClientMapReplyHook hook);
/* Recorded ranges. */
uint64_t BmMapItemCount(void);

#ifdef __cplusplus
}
#endif

#endif
