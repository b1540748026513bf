/*
 * Picks a blob size from fixed partition-count thresholds, each bound inclusive: 2000 partitions
 * get 2097152 bytes, 2001 get 1048576.
 */
#include "quarn/sdk/shuffle/base/alloc_strategy.h"

namespace ryx::quarn {

uint32_t AllocStrategy::FuzzyCalculateByPartition(uint32_t partitionNum)
{
    if (partitionNum <= 2000) {
        return 2097152;
    }
    if (partitionNum <= 4000) {
        return 1048576;
    }
    if (partitionNum <= 8000) {
        return 524288;
    }
    return 262144;
}

}  // namespace ryx::quarn
