// Blob size by partition count at each bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "quarn/sdk/shuffle/base/alloc_strategy.h"

namespace {

TEST(AllocStrategy, SizeFallsAtEachInclusiveBound)
{
    // Each pair is a partition count and its expected size. Bounds are inclusive: 2000 still gets
    // 2097152, while 2001 halves it to 1048576. Every count above 8000, up to the uint32 maximum,
    // gets 262144.
    const std::vector<std::pair<uint32_t, uint32_t>> cases = {
        {0, 2097152},   {2000, 2097152}, {2001, 1048576}, {4000, 1048576},
        {4001, 524288}, {8000, 524288},  {8001, 262144},  {4294967295u, 262144},
    };
    for (const auto &[partitions, size] : cases) {
        // Streaming the partition count names the failing case.
        EXPECT_EQ(ryx::quarn::AllocStrategy::FuzzyCalculateByPartition(partitions), size) << partitions;
    }
}

}  // namespace
