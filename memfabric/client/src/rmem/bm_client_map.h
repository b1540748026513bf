/* Mapping of objects into the client's address space and the tree of the
 * mappings made (start address and length), from BM_Init to BM_Exit. The
 * map request goes out through ClientSendIpcMsgEx (bm_client_req.h). */
#ifndef BM_CLIENT_MAP_H
#define BM_CLIENT_MAP_H

#include <stdint.h>

/* 0 or the tree's failure code. A repeated BM_Init calls it again: an
 * existing tree stays, with its mappings. */
int BmInitMapTree(void);
/* Unmaps every recorded range and empties the tree. */
void BmDestroyMapTree(void);
/* Reserves a page-rounded shared anonymous range: 0 or -1. */
int FileMapBySize(uint64_t length, void **address);

#endif
