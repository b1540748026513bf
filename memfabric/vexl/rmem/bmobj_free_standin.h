/* The free and the metadata query, for units that included them from here
 * before the allocation and data units existed. */
#ifndef BMOBJ_FREE_STANDIN_H
#define BMOBJ_FREE_STANDIN_H

#include "memfabric/vexl/rmem/bmobj_alloc.h"
#include "memfabric/vexl/rmem/bmobj_data.h"

#endif
