/* The descriptor table: duplicates of the memory fabric's shared-memory
 * descriptors, fetched over the abstract socket "/fd.socket" and indexed by
 * the fabric's descriptor id (0 to 1023). */
#ifndef BM_CLIENT_FD_TABLE_H
#define BM_CLIENT_FD_TABLE_H

#include <stdint.h>

/* Empties the table; in co-located mode (flags bit 0 clear) fetches it. 0, or
 * the fetch's failure (BM_Init then fails with it). */
int BM_ClientFdTableInit(uint32_t flags);
/* The descriptor of id (fetching once when its slot is empty), also stored
 * in *fd; -1 when there is none. */
int BM_ClientFdTableGetFd(uint32_t id, int32_t *fd);
/* Closes every known descriptor and marks all slots empty. */
void BM_ClientResetFdTable(void);
void BM_ClientFdTableExit(void);

#endif
