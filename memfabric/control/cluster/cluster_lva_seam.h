/* What cluster membership reads of the local memory: the pool's capacity.
 * The local memory layer owns the body. */
#ifndef CLUSTER_LVA_SEAM_H
#define CLUSTER_LVA_SEAM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Total and used bytes over every medium; 0 or -1. */
int LvaGetTotalCapacity(uint64_t *total, uint64_t *used);

#ifdef __cplusplus
}
#endif

#endif
