/*
 * A bit set stored in 64-bit atomic words, with a 32-bit use count for each 32768-bit box when the
 * capacity is larger than one box. FindAndSet skips boxes whose count is full, then scans words
 * for the lowest clear bit. Each successful set or unset updates the word, the true count and the
 * box count together.
 */
#include "tierswap/src/dynamic_bitset.h"

#include <new>

#include "tierswap/src/tierswap_log.h"

namespace ryx::tierswap {

int32_t DynamicBitSet::Initialize(uint32_t capacity)
{
    // A bitset that is already set up returns 0 without resizing, even when a different capacity
    // is passed.
    if (mChucks != nullptr) {
        return 0;
    }
    mCapacity = capacity;
    if (capacity == 0) {
        TS_LOG_E("Invalid zero capacity, must large than zero.");
        return -3;
    }
    mBoxCount = 0;
    mTrueCount.store(0, std::memory_order_relaxed);
    // Rounds up to whole words: 100 bits need (100+63)/64 = 2 words. The 64-bit sum keeps a
    // capacity near UINT32_MAX from wrapping.
    mChuckCount = static_cast<uint32_t>((static_cast<uint64_t>(capacity) + 63) / 64);
    mChucks = new (std::nothrow) std::atomic<uint64_t>[mChuckCount];
    if (mChucks == nullptr) {
        TS_LOG_E("Failed to new chuck bits.");
        return -4;
    }
    // Boxes exist only above 32768 bits. Capacity 40000 gives (40000+32767)/32768 = 2 boxes; 32768
    // or less gives none, and mBoxCount 0 turns off all box bookkeeping.
    if (capacity > BOX_BITS) {
        mBoxCount = static_cast<uint16_t>((static_cast<uint64_t>(capacity) + BOX_BITS - 1) / BOX_BITS);
        mBoxes = new (std::nothrow) uint32_t[mBoxCount];
        if (mBoxes == nullptr) {
            TS_LOG_E("Failed to new box bits.");
            return -4;
        }
    }
    for (uint32_t i = 0; i < mChuckCount; ++i) {
        mChucks[i].store(0, std::memory_order_relaxed);
    }
    for (uint16_t b = 0; b < mBoxCount; ++b) {
        mBoxes[b] = 0;
    }
    return 0;
}

void DynamicBitSet::Release()
{
    delete[] mChucks;
    mChucks = nullptr;
    delete[] mBoxes;
    mBoxes = nullptr;
    mTrueCount.store(0, std::memory_order_relaxed);
}

void DynamicBitSet::Clear()
{
    if (mChucks == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < mChuckCount; ++i) {
        mChucks[i].store(0, std::memory_order_relaxed);
    }
    for (uint16_t b = 0; b < mBoxCount; ++b) {
        mBoxes[b] = 0;
    }
    mTrueCount.store(0, std::memory_order_relaxed);
}

bool DynamicBitSet::FindAndSet(uint32_t start, uint32_t &pos)
{
    // A full set, or a start at or past capacity, fails at once without scanning.
    if (mChucks == nullptr || mCapacity <= start || TrueCount() == mCapacity) {
        TS_LOG_E("Invalid params, may be start pos or true count exceed capacity.");
        return false;
    }
    uint64_t from = start;
    if (mBoxCount > 0) {
        uint32_t box = static_cast<uint32_t>(from / BOX_BITS);
        // A box whose count has reached 32768 is full, so the search moves to the first bit of the
        // next box; start 100 in a full box 0 becomes 32768.
        while (box < mBoxCount && mBoxes[box] >= BOX_BITS) {
            ++box;
            from = static_cast<uint64_t>(box) * BOX_BITS;
        }
    }
    uint64_t word = from / 64;
    // Every box from the start on was full.
    if (word >= mChuckCount) {
        return false;
    }
    for (; word < mChuckCount; ++word) {
        uint64_t bits = mChucks[word].load(std::memory_order_relaxed);
        if (bits == ~0ULL) {
            continue;
        }
        // ~bits has a 1 at each free bit, and its count of trailing zeros is the lowest free bit.
        // Bits 0b0111 give 3, so the position is word*64+3.
        uint64_t found = word * 64 + static_cast<uint64_t>(__builtin_ctzll(~bits));
        // Bits past capacity in the last word read as free. With capacity 100, bits 36..63 of word
        // 1 lie beyond the end; reaching them means every real bit from start on is used.
        if (found >= mCapacity) {
            pos = 0;  // only the tail of the last word was free
            return false;
        }
        // A plain load then store, not an atomic OR, because the owner serialises all writers.
        mChucks[word].store(bits | (1ULL << (found % 64)), std::memory_order_relaxed);
        mTrueCount.fetch_add(1, std::memory_order_relaxed);
        if (mBoxCount > 0) {
            ++mBoxes[found / BOX_BITS];
        }
        pos = static_cast<uint32_t>(found);
        return true;
    }
    return false;
}

bool DynamicBitSet::Unset(uint32_t pos)
{
    if (mChucks == nullptr || pos >= mCapacity) {
        return false;
    }
    uint64_t mask = 1ULL << (pos % 64);
    uint64_t bits = mChucks[pos / 64].load(std::memory_order_relaxed);
    // A free position stays free and changes no count.
    if ((bits & mask) == 0) {
        return false;
    }
    mChucks[pos / 64].store(bits & ~mask, std::memory_order_relaxed);
    mTrueCount.fetch_sub(1, std::memory_order_relaxed);
    if (mBoxCount > 0) {
        --mBoxes[pos / BOX_BITS];
    }
    return true;
}

bool DynamicBitSet::Test(uint32_t pos) const
{
    if (mChucks == nullptr || pos >= mCapacity) {
        return false;
    }
    return (mChucks[pos / 64].load(std::memory_order_relaxed) & (1ULL << (pos % 64))) != 0;
}

}  // namespace ryx::tierswap
