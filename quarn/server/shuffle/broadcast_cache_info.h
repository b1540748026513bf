// What this node holds of one broadcast variable: its block objects, how far
// fetching them has come, and the fetch state.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/util/referable.h"

namespace ryx::quarn {

class BroadcastCacheInfo : public common::Referable {
public:
    enum FetchState : int8_t { PLACEHOLDER = 0, FETCHING = 1, COMPLETE = 2, FAILED = 3 };

    // Written before the record is stored, read without the lock.
    std::vector<std::string> mBmIds;
    std::vector<uint64_t> mSizes;
    // Guarded by mLock.
    uint32_t mFetchedCount = 0;
    int8_t mFetchState = PLACEHOLDER;
    uint64_t mFirstFetchTime = 0;  // monotonic ns of the first fetched block
    uint64_t mCompletionTime = 0;  // set by the fetch tasks when the last block lands
    std::shared_mutex mLock;
};

}  // namespace ryx::quarn
