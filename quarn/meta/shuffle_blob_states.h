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

    // The segments as they stand, for one hold of mMutex: the bit work of a
    // request runs on this copy, so no store through a byte pointer makes
    // the compiler reload the vector.
    struct Table {
        uint8_t *segments[SEGMENT_COUNT] = {};

        // The byte holding both bits of index; null when the index is out of
        // range or its segment does not exist.
        uint8_t *StateBits(uint32_t index) const
        {
            uint8_t *segment = segments[index & 0xFu];
            return segment != nullptr && ValidIndex(index) ? segment + (index >> 7) : nullptr;
        }
    };
    // Under mMutex.
    Table Segments() const;
    static uint8_t ReadingMask(uint32_t index) { return static_cast<uint8_t>(1u << ((index >> 4) & 7u)); }
    static uint8_t ClaimedMask(uint32_t index) { return static_cast<uint8_t>(2u << ((index >> 4) & 7u)); }
    // Takes mMutex: whether the segment of a valid index exists.
    bool HasSegment(uint32_t index);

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
};

}  // namespace ryx::quarn
