// Blob sizes chosen from the number of reduce partitions: the more
// partitions, the smaller each blob, so one blob per partition stays
// affordable.
#pragma once

#include <cstdint>

namespace ryx::quarn {

class AllocStrategy {
public:
    // 2 MiB up to 2000 partitions, 1 MiB up to 4000, 512 KiB up to 8000,
    // 256 KiB above.
    static uint32_t FuzzyCalculateByPartition(uint32_t partitionNum);
};

}  // namespace ryx::quarn
