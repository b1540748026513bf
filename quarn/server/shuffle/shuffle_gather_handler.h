// The gather operator of shuffle blobs. The memory fabric runs it on its
// request threads for a reducer's slice gather (type 1): it chooses the blobs
// of a shuffle to read whole and the byte ranges to read of the others, and
// writes [u32 N, host order][N bytes of ShuffleGatherResponse] into the
// fabric's buffer. It copies no blob data.
//
// Reads of the application's records take each table's own lock and work on
// copied references, so aggregation may add blobs, tasks and segments while a
// gather runs.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "common/util/ref.h"
#include "common/util/referable.h"
#include "common/util/result.h"
#include "quarn/message/shuffle/shuffle_gather.h"
#include "quarn/server/shuffle/blob_manager.h"

namespace ryx::quarn {

// (context, handler, buffer, buffer length, out-length) -> 0, or -1 with the
// out-length telling the fabric how large a buffer to offer next.
int32_t HandleGatherSlice(const void *inPara, void *ctx, void *dstBuf, uint64_t bufLen, uint64_t *outLen);

using GatherOperator = int32_t (*)(const void *, void *, void *, uint64_t, uint64_t *);
// Gather type -> operator; Initialize registers every entry.
extern const std::map<uint8_t, GatherOperator> gGatherOperatorTable;

class ShuffleGatherHandler : public common::Referable {
public:
    static constexpr uint32_t SLICE_GROUP_POOL_CAPACITY = 1000;

    explicit ShuffleGatherHandler(common::Ref<BlobManager> blobManager) : mBlobManager(std::move(blobManager)) {}
    ~ShuffleGatherHandler() override = default;

    // Registers the operators and fills the pool: 0, or 1 when the pool
    // cannot be filled.
    common::RyxResult Initialize();
    common::RyxResult InitSliceGroupPool(uint32_t capacity);

    // The operator's steps; each returns 0 or the failure code.
    common::RyxResult ParseRequest(const void *context, common::Ref<ShuffleGatherRequest> &request);
    common::RyxResult GenerateGatherInfo(ShuffleGatherRequest &request, ShuffleGatherResponse &response);
    common::RyxResult ParseGatherInfoWithFailedTasks(ShuffleGatherRequest &request, ShuffleInfo &shuffle,
                                                     ShuffleGatherResponse &response);
    common::RyxResult CollectWholeBlobs(ShuffleGatherRequest &request, ShuffleInfo &shuffle,
                                        ShuffleGatherResponse &response);
    common::RyxResult ParseGatherInfoByRange(ShuffleGatherRequest &request, ShuffleInfo &shuffle,
                                             ShuffleGatherResponse &response);
    common::RyxResult ParseGatherInfoByPartition(ShuffleGatherRequest &request, PartitionInfo &partitionInfo,
                                                 ShuffleGatherResponse &response);
    common::RyxResult FillSliceGroup(ShuffleGatherRequest &request, ShuffleBlob &blob, SliceGroup &group);
    common::RyxResult AppendSliceGroup(SliceGroup &group, ShuffleGatherResponse &response);
    common::RyxResult WriteGatherResult(ShuffleGatherResponse &response, void *dstBuf, uint64_t bufLen,
                                        uint64_t *outLen);

    struct TestAccess {
        static size_t PoolSize(ShuffleGatherHandler &h)
        {
            std::lock_guard<std::mutex> guard(h.mPoolMutex);
            return h.mSliceGroupPool.size();
        }
        static void DrainPool(ShuffleGatherHandler &h)
        {
            std::lock_guard<std::mutex> guard(h.mPoolMutex);
            h.mSliceGroupPool.clear();
        }
        // The handler the fabric's registration keeps alive, or empty.
        static common::Ref<ShuffleGatherHandler> Registered();
    };

    common::Ref<BlobManager> mBlobManager;

private:
    // The shuffle's partition records within [start, end), by ascending id.
    static std::vector<common::Ref<PartitionInfo>> PartitionsInRange(ShuffleInfo &shuffle, uint32_t start,
                                                                     uint32_t end);
    static std::vector<common::Ref<ShuffleBlob>> BlobsOf(PartitionInfo &partition);
    common::Ref<SliceGroup> TakeSliceGroup();
    void ReturnSliceGroup(common::Ref<SliceGroup> group);

    std::mutex mPoolMutex;
    std::vector<common::Ref<SliceGroup>> mSliceGroupPool;
};

}  // namespace ryx::quarn
