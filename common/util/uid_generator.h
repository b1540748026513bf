// Cluster-unique 64-bit ids without coordination:
//   bits 0-15 node id, 16-44 seconds since the start time (mod 2^29),
//   45-61 sequence number (1..131070, then 1 again), 62-63 zero.
// Generate may be called from any number of threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/util/ref.h"
#include "common/util/referable.h"

namespace ryx::common {

class UidGenerator : public Referable {
public:
    UidGenerator() = default;
    ~UidGenerator() override = default;

    // The shared generator, counting time from its creation; empty when it
    // cannot be made.
    static Ref<UidGenerator> GetInstance();

    // Called once, before the first Generate.
    void SetNodeId(uint32_t nodeId);
    uint64_t Generate();

private:
    int64_t mStartTime = 0;
    uint32_t mNodeId = 0;
    // Ids handed out so far; the sequence number is derived from it, so
    // callers on many threads share one atomic add and no lock.
    std::atomic<uint64_t> mIssued{0};
};

}  // namespace ryx::common
