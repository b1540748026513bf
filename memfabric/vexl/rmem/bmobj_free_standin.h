/* Stand-ins for the allocation and query units, so the namespace code's
 * destroy and object check work before those units exist: a local-only free
 * and metadata query. The allocation unit replaces this header and its body
 * file with the real functions of the same names and forms. */
#ifndef BMOBJ_FREE_STANDIN_H
#define BMOBJ_FREE_STANDIN_H

#include <stdint.h>

#include "memfabric/vexl/rmem/bmobj_meta.h"

#ifdef __cplusplus
extern "C" {
#endif

int BmObj_Free(const BmInnerId *innerId, uint32_t flags);
int BmQueryMetaInfo(BmObjQuery *query);
void BmFreeItemMem(BmObjQuery *query);

#ifdef __cplusplus
}
#endif

#endif
