// The engine's sort shuffle writer on this system's local blobs. The daemon
// grants hash-layout local blobs only, so a sort-mode map task sorts its
// records by partition and key itself and lays them out in the plain hash
// layout, committed without compression as a sort-mode blob always is:
// each local blob takes, partition after partition, the next run of sorted
// records that fits the partition's slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/cluster/job_demo/shuffle_records.h"

namespace ryx::tools {

// One record as the sort writer orders it; the bytes stay the caller's.
struct SortEntry {
    uint32_t partition = 0;
    uint32_t size = 0;
    uint64_t key = 0;  // the record's key, or a number ordered as the keys are
    const char *bytes = nullptr;
};

// The sorted entries [begin, end) of one partition in one local blob.
struct SortRun {
    size_t begin = 0;
    size_t end = 0;
};

// By partition, then key; records of equal keys keep their order.
void SortEntries(std::vector<SortEntry> &entries);

// Cuts entries sorted by partition into local blobs whose slots hold
// slotWidth bytes each.
class SortedBlobCutter {
public:
    SortedBlobCutter(const std::vector<SortEntry> &sorted, uint32_t partitions, uint64_t slotWidth);

    // The next blob's run of each partition (runs gets one per partition);
    // false, with every run empty, when no record fits: none left, or the
    // next one is larger than a slot (Left() tells).
    bool Next(std::vector<SortRun> &runs);
    // Records not yet handed out.
    size_t Left() const { return mLeft; }

private:
    const std::vector<SortEntry> &mSorted;
    uint64_t mSlotWidth;
    std::vector<size_t> mNext;  // per partition, its next record
    size_t mLeft;
};

// Writes the runs (runs[p] into slot p of the plain layout) and the index
// into blob.
void WriteSortedRuns(const HashLayout &layout, char *blob, const std::vector<SortEntry> &sorted,
                     const std::vector<SortRun> &runs);

}  // namespace ryx::tools
