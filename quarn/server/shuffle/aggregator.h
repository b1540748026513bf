// Stand-in for the aggregator until its workers land: Resize only counts
// its calls, so the local-blob capacity path can be observed.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/util/referable.h"

namespace ryx::quarn {

class Aggregator : public common::Referable {
public:
    void Resize() { mResizeCalls.fetch_add(1, std::memory_order_relaxed); }

    std::atomic<uint32_t> mResizeCalls{0};
};

}  // namespace ryx::quarn
