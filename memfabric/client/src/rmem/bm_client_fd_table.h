/* The client's copy of the memory fabric's descriptor table: duplicates of
 * the media descriptors, fetched over the abstract socket "/fd.socket" and
 * indexed by the fabric's descriptor id (0 to 1023). Co-located mode only.
 *
 * A refresh replaces every descriptor. Readers hold the table's read lock
 * from the lookup of a descriptor to the end of the system call that uses
 * it; a refresh swaps the new table in under the write lock and closes the
 * old descriptors only afterwards, so no reader can meet a number that was
 * closed (or reused) under it. */
#ifndef BM_CLIENT_FD_TABLE_H
#define BM_CLIENT_FD_TABLE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BM_CLIENT_FD_MAX 1024U

/* Empties the table; in co-located mode (flags bit 0 clear) fetches it.
 * 0, or the fetch's -1 ("Bm client fd table update failed."). */
int BM_ClientFdTableInit(uint32_t flags);
/* Closes every known descriptor and marks all slots empty. */
void BM_ClientResetFdTable(void);
void BM_ClientFdTableExit(void);

/* Read lock of the table; the map holds it around each segment. */
void BmClientFdTableReadLock(void);
void BmClientFdTableReadUnlock(void);
/* The descriptor of an id, called with the read lock held. An empty slot
 * triggers one fetch, for which the lock is let go and taken again. The
 * descriptor (or -1) is returned and stored in *fd (which may be null). */
int BM_ClientFdTableGetFd(uint32_t id, int32_t *fd);

/* One fetch, one thread at a time: a caller that finds a fetch running
 * sleeps one second and returns 0 without fetching. */
int MemClientFdTableUpdateFd(void);
/* The fetch itself: -1 when nothing could be read (no socket, no peer of
 * our group, no or a bad count); 0 otherwise, also when a later step failed
 * and left the table empty or as it was. */
int MemClientFdTableUpdateHandle(void);

/* The key the fabric gave this process with its descriptors (its map
 * replies count as this process's own under it), 0 for none. */
uint64_t BmClientHolderKey(void);

/* Entries of the last complete fetch. */
uint64_t BmClientFdTableCount(void);

#ifdef __cplusplus
}
#endif

#endif
