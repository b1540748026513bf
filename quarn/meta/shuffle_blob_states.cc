/*
 * Manages the segment memory and slot counters of ShuffleBlobStates. EnsureSegment allocates
 * zeroed segments of SEGMENT_BYTES on demand, and the destructor frees them. AllocateSlots hands
 * out consecutive slots by advancing mSegmentNo, mNextSlot and mFreeSlots together under mMutex.
 * EnsureSegment takes no lock itself, so every caller shown holds mMutex first.
 */
#include "quarn/meta/shuffle_blob_states.h"

#include <cstdlib>
#include <new>

#include "common/util/log_line.h"
#include "quarn/meta/meta_result.h"

namespace ryx::quarn {

ShuffleBlobStates::ShuffleBlobStates()
{
    mSegments.reserve(SEGMENT_COUNT);
}

ShuffleBlobStates::~ShuffleBlobStates()
{
    for (uint8_t *segment : mSegments) {
        std::free(segment);
    }
}

void ShuffleBlobStates::AddSegment()
{
    std::lock_guard<std::mutex> guard(mMutex);
    if (mSegments.size() >= SEGMENT_COUNT) {
        RYX_LOG_ERROR("New shuffle blob state failed.");
        return;
    }
    if (!EnsureSegment(static_cast<uint32_t>(mSegments.size()))) {
        RYX_LOG_ERROR("New shuffle blob state failed.");
    }
}

bool ShuffleBlobStates::EnsureSegment(uint32_t n)
{
    if (n >= SEGMENT_COUNT) {
        return false;
    }
    if (n < mSegments.size() && mSegments[n] != nullptr) {
        return true;
    }
    // calloc zero-fills the segment, so every slot starts with both its reading and claimed bits
    // clear.
    auto *segment = static_cast<uint8_t *>(std::calloc(SEGMENT_BYTES, 1));
    if (segment == nullptr) {
        return false;
    }
    if (mSegments.size() <= n) {
        mSegments.resize(n + 1, nullptr);  // within the reserved 16: no throw
    }
    mSegments[n] = segment;
    return true;
}

common::RyxResult ShuffleBlobStates::AllocateSlots(uint32_t count, uint8_t &segment, uint32_t &slot)
{
    std::lock_guard<std::mutex> guard(mMutex);
    // Positions count across segments; the end may be the first slot of a
    // segment that does not need to exist yet.
    uint64_t start = static_cast<uint64_t>(mSegmentNo) * SEGMENT_SLOTS + mNextSlot;
    uint64_t end = start + count;
    // Both limits are checked before any segment is made or any counter moves.
    if (mFreeSlots < count || end > TOTAL_SLOTS) {
        RYX_LOG_ERROR("Failed to allocate blob states, probably out of space");
        return RYX_ERR_META_NOT_FOUND;
    }
    // A count of zero makes no segment and returns the current position with the counters
    // unchanged.
    if (count > 0) {
        // For example, at segment 1, slot 24,999,998, a request for 5 gives end 50,000,003 and
        // last 2. Segments 1 and 2 are therefore made before the counters move to segment 2, slot
        // 3.
        auto last = static_cast<uint32_t>((end - 1) / SEGMENT_SLOTS);
        for (uint32_t n = mSegmentNo; n <= last; ++n) {
            if (!EnsureSegment(n)) {
                RYX_LOG_ERROR("Unexpected nullptr value bs");
                RYX_LOG_ERROR("Failed to allocate blob states, probably out of space");
                return RYX_ERR_META_NOT_FOUND;
            }
        }
    }
    segment = mSegmentNo;
    slot = mNextSlot;
    // When end reaches TOTAL_SLOTS, mSegmentNo becomes 16, past the last segment; after that, any
    // nonzero request fails the end check above.
    mSegmentNo = static_cast<uint8_t>(end / SEGMENT_SLOTS);
    mNextSlot = static_cast<uint32_t>(end % SEGMENT_SLOTS);
    mFreeSlots -= count;
    return 0;
}

ShuffleBlobStates::Table ShuffleBlobStates::Segments() const
{
    Table table;
    // Unallocated segments stay null in the copy, which StateBits reads as "no segment".
    for (size_t n = 0; n < mSegments.size() && n < SEGMENT_COUNT; ++n) {
        table.segments[n] = mSegments[n];
    }
    return table;
}

bool ShuffleBlobStates::HasSegment(uint32_t index)
{
    std::lock_guard<std::mutex> guard(mMutex);
    return Segments().StateBits(index) != nullptr;
}

void ShuffleBlobStates::SetCountersForTest(uint8_t segmentNo, uint32_t nextSlot, uint32_t freeSlots)
{
    std::lock_guard<std::mutex> guard(mMutex);
    EnsureSegment(segmentNo);
    mSegmentNo = segmentNo;
    mNextSlot = nextSlot;
    mFreeSlots = freeSlots;
}

}  // namespace ryx::quarn
