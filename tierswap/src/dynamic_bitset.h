// Fixed-capacity bit set with per-box counts of 32768 positions, so a search
// jumps over full boxes. The owner serialises Initialize, FindAndSet and
// Unset; Test and the counters may be read from other threads meanwhile
// (relaxed atomics: a reader sees a value from before or after a change).
#pragma once

#include <atomic>
#include <cstdint>

namespace ryx::tierswap {

class DynamicBitSet {
public:
    static constexpr uint32_t BOX_BITS = 32768;
    static constexpr uint32_t MAX_CAPACITY = 33554432;

    DynamicBitSet() = default;
    ~DynamicBitSet() { Release(); }
    DynamicBitSet(const DynamicBitSet &) = delete;
    DynamicBitSet &operator=(const DynamicBitSet &) = delete;

    // 0; -3 zero capacity; -4 out of memory. A set-up bitset stays as it is.
    int32_t Initialize(uint32_t capacity);
    // Frees the arrays; true count 0, capacity kept.
    void Release();
    // Frees every position, keeping the arrays.
    void Clear();

    // Takes the lowest free position from the start's word on; false when
    // none (pos 0 when only a tail bit was found, else unchanged).
    bool FindAndSet(uint32_t start, uint32_t &pos);
    // Frees a position; true only when it was used.
    bool Unset(uint32_t pos);
    bool Test(uint32_t pos) const;

    bool IsSetUp() const { return mChucks != nullptr; }
    uint32_t Capacity() const { return mCapacity; }
    uint32_t TrueCount() const { return mTrueCount.load(std::memory_order_relaxed); }
    uint16_t BoxCount() const { return mBoxCount; }
    uint32_t BoxUsed(uint16_t box) const { return mBoxes[box]; }

private:
    std::atomic<uint64_t> *mChucks = nullptr;
    uint32_t *mBoxes = nullptr;
    uint32_t mChuckCount = 0;
    uint32_t mCapacity = 0;
    std::atomic<uint32_t> mTrueCount{0};
    uint16_t mBoxCount = 0;
};

}  // namespace ryx::tierswap
