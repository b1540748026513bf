// The blob state bits of one application: two bits per registered blob (the
// reading bit at 2 x slot, the claimed bit after it) in up to 16 segments of
// 25,000,000 slots, and the readers of each stage attempt.
//
// A state index is slot x 32 + segment; bit 4 is always 0. mSegments[n] is
// segment n (null while it is not allocated). Everything is guarded by
// mMutex; the bit helpers expect the caller to hold it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/util/referable.h"
#include "common/util/result.h"
#include "common/util/reverse_string_comparator.h"

namespace ryx::quarn {

class ShuffleBlobStates : public common::Referable {
public:
    static constexpr uint32_t SEGMENT_COUNT = 16;
    static constexpr uint32_t SEGMENT_SLOTS = 25000000;
    static constexpr uint32_t SEGMENT_BYTES = SEGMENT_SLOTS / 4;
    static constexpr uint32_t TOTAL_SLOTS = SEGMENT_COUNT * SEGMENT_SLOTS;
    static constexpr uint32_t MAX_INDEX = (SEGMENT_SLOTS - 1) * 32 + (SEGMENT_COUNT - 1);  // 799,999,983

    using ReaderMap =
        std::unordered_map<std::string, std::set<uint32_t>, std::hash<std::string>, common::ReverseStringComparator>;

    ShuffleBlobStates();
    ~ShuffleBlobStates() override;
    ShuffleBlobStates(const ShuffleBlobStates &) = delete;
    ShuffleBlobStates &operator=(const ShuffleBlobStates &) = delete;

    // Appends the next segment; logs and appends nothing when memory is short.
    void AddSegment();

    // Hands out count consecutive slots starting at (segment, slot). Every
    // segment that receives one exists before a counter moves. 2060405 with
    // the counters unchanged when space or memory runs out. Takes mMutex.
    common::RyxResult AllocateSlots(uint32_t count, uint8_t &segment, uint32_t &slot);

    // Bit 4 clear and the slot inside a segment.
    static bool ValidIndex(uint32_t index) { return (index & 0x10u) == 0 && (index >> 5) < SEGMENT_SLOTS; }
    static uint32_t MakeIndex(uint32_t segment, uint32_t slot) { return slot * 32 + (segment & 0xFu); }

    // Under mMutex. A valid index whose segment is allocated.
    bool HasSegment(uint32_t index) const;
    // Under mMutex, for indexes that HasSegment.
    bool IsReading(uint32_t index) const { return TestBit(index, 0); }
    bool IsClaimed(uint32_t index) const { return TestBit(index, 1); }
    void SetReading(uint32_t index) { SetBit(index, 0); }
    void ClearReading(uint32_t index) { ClearBit(index, 0); }
    void SetClaimed(uint32_t index) { SetBit(index, 1); }
    void ClearClaimed(uint32_t index) { ClearBit(index, 1); }

    // Test only: places the counters, allocating the segment they name.
    void SetCountersForTest(uint8_t segmentNo, uint32_t nextSlot, uint32_t freeSlots);

    ReaderMap mReaders;
    std::mutex mMutex;
    uint8_t mSegmentNo = 0;
    uint32_t mNextSlot = 0;
    uint32_t mFreeSlots = TOTAL_SLOTS;
    std::vector<uint8_t *> mSegments;

private:
    // Makes segment n exist; false when memory is short.
    bool EnsureSegment(uint32_t n);
    bool TestBit(uint32_t index, uint32_t which) const;
    void SetBit(uint32_t index, uint32_t which);
    void ClearBit(uint32_t index, uint32_t which);
};

}  // namespace ryx::quarn
