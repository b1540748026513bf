/*
 * Orders records by partition and then by key, cuts the ordered list into per-blob runs that fit
 * each partition's slot, and copies each run into its slot with a trailing index. SortEntries must
 * run first, since the cutter expects records grouped by partition. SortedBlobCutter keeps a
 * reference to that sorted vector, so the vector must outlive the cutter and stay unchanged. Each
 * Next call's runs go to WriteSortedRuns together with the same vector.
 */
#include "tools/cluster/job_demo/sort_writer.h"

#include <algorithm>
#include <cstring>

namespace ryx::tools {

namespace {

// Writes value big-endian, most significant byte first: 0x01020304 becomes the bytes 01 02 03 04.
void PutBe32(char *at, uint32_t value)
{
    for (int b = 0; b < 4; ++b) {
        at[b] = static_cast<char>(value >> (24 - 8 * b));
    }
}

}  // namespace

void SortEntries(std::vector<SortEntry> &entries)
{
    // Partitions by counting (a pass, no comparisons), then each
    // partition's run by key: small runs that stay in cache.
    uint32_t partitions = 0;
    for (const auto &entry : entries) {
        partitions = std::max(partitions, entry.partition + 1);
    }
    // After counting and the prefix sum, starts[p] is partition p's first index and starts[p+1]
    // its end. For partitions 1,0,1 the counts {0,1,2} become {0,1,3}. Empty input gives one entry
    // and no work.
    std::vector<size_t> starts(partitions + 1, 0);
    for (const auto &entry : entries) {
        ++starts[entry.partition + 1];
    }
    for (uint32_t p = 0; p < partitions; ++p) {
        starts[p + 1] += starts[p];
    }
    std::vector<SortEntry> sorted(entries.size());
    // Write cursors per partition; placing records in input order keeps equal keys in their
    // original order, which stable_sort then preserves.
    std::vector<size_t> at(starts.begin(), starts.end() - 1);
    for (const auto &entry : entries) {
        sorted[at[entry.partition]++] = entry;
    }
    for (uint32_t p = 0; p < partitions; ++p) {
        std::stable_sort(sorted.begin() + static_cast<std::ptrdiff_t>(starts[p]),
                         sorted.begin() + static_cast<std::ptrdiff_t>(starts[p + 1]),
                         [](const SortEntry &a, const SortEntry &b) { return a.key < b.key; });
    }
    entries.swap(sorted);
}

// Each partition starts at sorted.size(), meaning it has no records. The backward scan leaves each
// at its partition's first index, and partitions at or above partitions are skipped.
SortedBlobCutter::SortedBlobCutter(const std::vector<SortEntry> &sorted, uint32_t partitions, uint64_t slotWidth)
    : mSorted(sorted), mSlotWidth(slotWidth), mNext(partitions, sorted.size()), mLeft(sorted.size())
{
    for (size_t i = sorted.size(); i-- > 0;) {
        if (sorted[i].partition < partitions) {
            mNext[sorted[i].partition] = i;
        }
    }
}

bool SortedBlobCutter::Next(std::vector<SortRun> &runs)
{
    // A run grows while records stay in the partition and fit the slot. With slotWidth 10 and
    // sizes 4,4,4, two fit (8) and the third (12) breaks. The break skips the increment, so that
    // record waits for the next blob. A record wider than the slot never advances.
    runs.assign(mNext.size(), SortRun());
    bool any = false;
    for (uint32_t p = 0; p < mNext.size(); ++p) {
        size_t &next = mNext[p];
        uint64_t used = 0;
        runs[p].begin = next;
        for (; next < mSorted.size() && mSorted[next].partition == p; ++next, --mLeft) {
            if (used + mSorted[next].size > mSlotWidth) {
                break;
            }
            used += mSorted[next].size;
        }
        runs[p].end = next;
        any = any || runs[p].end != runs[p].begin;
    }
    return any;
}

void WriteSortedRuns(const HashLayout &layout, char *blob, const std::vector<SortEntry> &sorted,
                     const std::vector<SortRun> &runs)
{
    // The index sits at the blob's end: ids fill the 4*P bytes just before the lengths, and
    // lengths fill the last 4*P bytes.
    char *ids = blob + layout.mCapacity - uint64_t{8} * layout.mPartitions;
    char *lengths = blob + layout.mCapacity - uint64_t{4} * layout.mPartitions;
    for (uint32_t p = 0; p < layout.mPartitions; ++p) {
        uint64_t length = 0;
        // The run's total length is summed first because SlotStart needs it before any bytes are
        // copied.
        for (size_t i = runs[p].begin; i < runs[p].end; ++i) {
            length += sorted[i].size;
        }
        char *at = blob + layout.SlotStart(p, length);
        for (size_t i = runs[p].begin; i < runs[p].end; ++i) {
            std::memcpy(at, sorted[i].bytes, sorted[i].size);
            at += sorted[i].size;
        }
        PutBe32(ids + uint64_t{4} * p, p);
        // The length is cast to 32 bits for the index.
        PutBe32(lengths + uint64_t{4} * p, static_cast<uint32_t>(length));
    }
}

}  // namespace ryx::tools
