// The hash-write aggregation task: the local blob holds one slot per reduce
// partition followed by an index region of 8 bytes per partition.
#pragma once

#include <cstdint>

#include "quarn/server/shuffle/aggregate_task.h"

namespace ryx::quarn {

class AggregateTaskHash : public AggregateTask {
public:
    AggregateTaskHash(const LocalBlobCommitRequest &request, const common::Ref<LocalBlob> &localBlob,
                      const common::Ref<BlobManager> &blobManager);

    uint32_t mIndexRegionSize = 0;
    int32_t mDataRegionSize = 0;  // negative when the blob is smaller than its index region
};

}  // namespace ryx::quarn
