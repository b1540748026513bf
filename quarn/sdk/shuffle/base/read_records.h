// Records that cross between the shuffle client library and the shuffle
// bridge on the reduce side. The bridge includes this header unchanged: it
// fills FetchParameters and makes and fills ShuffleMapTaskInfo; the library
// fills StreamReadResult and only reads the other two.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "common/util/ref.h"
#include "common/util/referable.h"

// Parameters of one read sequence, filled by the caller before
// ShuffleStreamReadSizesGet.
struct FetchParameters {
    uint32_t shuffleId;
    uint32_t listRequestValue;  // sent unchanged with every blob-list request
    bool bridgeFlag;            // carried, not read
    uint32_t startMapId;
    uint32_t endMapId;  // 2147483647 with startMapId 0: every map task
    uint32_t startPartition;
    uint32_t endPartition;  // exclusive
};

// One blob handed out by ShuffleStreamReadGatherOneBlob.
struct StreamReadResult {
    int32_t status;  // 1 more follow, 0 the last, -1 failure (no blob)
    uint64_t blobId;
    uint32_t size;
    uint64_t capacity;
    void *address;  // left as the caller set it on failure
};

namespace ryx::quarn {

// Which map tasks ran where: node id -> (task id -> executor id), and task
// id -> executor id. The reading side calls the executor id the node's
// map-status value. Made and filled by the bridge before it is handed over;
// not locked.
class ShuffleMapTaskInfo : public common::Referable {
public:
    using TaskMap = std::unordered_map<int32_t, int32_t>;
    using NodeMap = std::unordered_map<int32_t, TaskMap>;

    ShuffleMapTaskInfo()
    {
        mNodeTaskMap.max_load_factor(1.0F);
        mTaskMap.max_load_factor(1.0F);
    }
    ~ShuffleMapTaskInfo() override = default;

    NodeMap mNodeTaskMap;
    TaskMap mTaskMap;
};

}  // namespace ryx::quarn
