/* The memory-region exchange inside the transport: the node's own
 * registered regions, the list it publishes, and the cache of the peers'
 * regions the one-sided path looks addresses up in. */
#ifndef TRANS_LINK_INTERNAL_H
#define TRANS_LINK_INTERNAL_H

#include <stdint.h>

#include "memfabric/gtm/spa/lva/lva_mem_area.h"
#include "memfabric/platform/communication/trans_ucx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Published list: this head, then per region a TransMrListEntry and its key
 * bytes; little-endian. */
typedef struct {
    uint16_t count;
    uint8_t pad[6];
} TransMrListHead;

typedef struct {
    uint64_t start;
    uint64_t len;
    uint64_t keyLen;
} TransMrListEntry;

/* One registered local region; the key bytes live as long as mr. */
typedef struct {
    uint64_t start;
    uint64_t len;
    const void *rkey;
    uint64_t rkeyLen;
    RyxRpcMr mr;
} TransLocalMr;

/* A cached region of a peer. refs: one for the cache, one per transfer
 * that looked it up; the last put destroys its keys and drops its context. */
typedef struct {
    uint32_t nid;
    uint64_t start;
    uint64_t len;
    RyxRpcRkey rkey[TRANS_MAX_CONN_NUM];
    TransConnCtx *ctx;
    uint32_t keyNum;
    int32_t refs;
} TransMrCacheEntry;

int TransLinkInit(void);
/* Deregisters and forgets every local region; empties every peer's cache. */
void TransLinkExit(void);

/* Registers the regions of info not yet registered, then with publish scans,
 * packs and hands the list to cluster membership. */
int InitMem(LvaRegMemInfo *info, int publish);
/* The local memory's notification for areas added later. */
int SyncInitAddMem(LvaRegMemInfo *info);
/* Start-up: the power-on regions without publication, and the notification. */
int TransLinkInitMem(void);

/* Builds the list from items (in address order) as the last built list;
 * 0 or -1. */
int TrankLinkPackMr(const TransLocalMr *items, uint32_t num);
/* A copy of the last built list into buf (at most size bytes); its length,
 * or 0 when none was built. */
uint32_t TransLinkCopyLastList(char *buf, uint32_t size);
/* Hands the last built list to cluster membership. */
int TransLinkNotifyChange(void);

/* Caches a peer's list, all or nothing; 0 or -1. */
int TransLinkUnpackMr(TransConnCtx *ctx, uint32_t connNum, uint32_t nid, const char *list, uint32_t len);
/* The cached region holding [addr, addr + len) whole, with a reference the
 * caller puts back; -1 when none. */
int TransMrCacheQuery(uint32_t nid, uint64_t addr, uint64_t len, TransMrCacheEntry **out);
void TransMrCachePut(TransMrCacheEntry *entry);
int TransMrCacheClean(uint32_t nid);
/* Regions cached for nid (tests and the host program). */
uint32_t TransMrCacheCount(uint32_t nid);

#ifdef __cplusplus
}
#endif

#endif
