// How a map task lays out a local blob; shared by the shuffle client and the
// daemon's aggregation. One byte on the wire and in the index cache.
#pragma once

#include <cstdint>

namespace ryx::quarn {

// HASH: partitions in fixed slots (the only type the shuffle server grants);
// SORT: elements followed by a sortable element index.
enum AggregateType : uint8_t { HASH = 0, SORT = 1 };

}  // namespace ryx::quarn
