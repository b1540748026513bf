// The shuffle client's API unit. So far: the sort step a commit runs on a
// sort-mode local blob before compressing it.
//
// Sort-mode local blob (S bytes, N elements; every number u32 big-endian):
//   [S-4, S)              N
//   [S-4-12N, S-4)        N entries {partition id, data offset, data length}
//   before the index      the elements' data, anywhere
// After sorting, the elements lie back to back from offset 0 in ascending
// partition order (equal ids keep their index order) and entry j describes
// the j-th of them; N is unchanged.
#pragma once

#include <cstdint>

#include "common/util/referable.h"
#include "common/util/result.h"

namespace ryx::quarn {

// Where one element lies in the blob before sorting (host order).
class SortMetaInfo : public common::Referable {
public:
    SortMetaInfo(uint32_t offset, uint32_t length) : mOffset(offset), mLength(length) {}
    ~SortMetaInfo() override = default;

    uint32_t mOffset;
    uint32_t mLength;
};

// Sorts the blob mapped at baseAddr in place. 0, or a result word with the
// blob unchanged: 2000057 (null address, no memory for the order), 2080001
// (too small, an index that does not fit, elements outside the data or
// longer together than it), 2080017 (no temporary buffer). Runs on the
// committing thread; the map task does not write the blob meanwhile.
common::RyxResult SortShuffleLocalBlob(char *baseAddr, uint64_t blobSize);

}  // namespace ryx::quarn
