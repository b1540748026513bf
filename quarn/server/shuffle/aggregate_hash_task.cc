#include "quarn/server/shuffle/aggregate_hash_task.h"

#include "common/util/log_line.h"

namespace ryx::quarn {

AggregateTaskHash::AggregateTaskHash(const LocalBlobCommitRequest &request, const common::Ref<LocalBlob> &localBlob,
                                     const common::Ref<BlobManager> &blobManager)
    : AggregateTask(request, localBlob, blobManager, HASH)
{
    mCompressed = request.mCompressed;
    mIndexRegionSize = mPartitionNum * 8;
    const uint32_t capacity = localBlob ? localBlob->mCapacity : 0;
    mDataRegionSize = static_cast<int32_t>(static_cast<int64_t>(capacity) - mIndexRegionSize);
    if (capacity < mIndexRegionSize) {
        RYX_LOG_ERROR("Blob capacity is less than indexRegionSize");
    }
    RYX_LOG_DEBUG("Construct AggregateTaskHash as task id: " << mTaskId << ", index region size: " << mIndexRegionSize
                                                             << ", data region size: " << mDataRegionSize);
}

}  // namespace ryx::quarn
