/* libmemobj: the big-memory calls of the client library's names, run against
 * the memory fabric carried in the calling process. Each export checks its
 * arguments, then makes one call of libmemweave's server interface; a refused
 * call logs one line and returns -9999 (-9998 for a length above 4 GiB).
 * The prototypes are the family header's in-process ones: the daemon
 * binding's types, a handle read for bmId and nsName only. Attribute 0 of
 * BM_QueryResAttri writes the 32-bit node id, 1 and 2 a u64; BM_AllocSec
 * clears byte 0 of an affinity record and does not use its node id. */
#ifndef BMOBJ_SERVER_API_H
#define BMOBJ_SERVER_API_H

#ifndef RYX_BM_IN_PROCESS
#define RYX_BM_IN_PROCESS
#endif
#include "memfabric/include/bm_api.h"
#include "memfabric/vexl/rmem/bm_server.h"

#endif
