// The hash-write aggregation task: the local blob holds one slot per reduce
// partition followed by an index region of 8 bytes per partition.
#pragma once

#include <cstdint>
#include <string>

#include "quarn/server/shuffle/aggregate_task.h"

namespace ryx::quarn {

class AggregateTaskHash : public AggregateTask {
public:
    AggregateTaskHash(const LocalBlobCommitRequest &request, const common::Ref<LocalBlob> &localBlob,
                      const common::Ref<BlobManager> &blobManager);

    // Reads the index region and aggregates every non-empty slot, stopping
    // at the first failure; slots before it stay aggregated.
    uint32_t DoAggregate() override;

    uint32_t mIndexRegionSize = 0;
    int32_t mDataRegionSize = 0;  // negative when the blob is smaller than its index region
};

// "local blob info: id <..> Capacity <..> PartitionNum < ..> TaskId <..> BmId <..>"
std::string LocalBlobInfoText(const LocalBlob &blob);

}  // namespace ryx::quarn
