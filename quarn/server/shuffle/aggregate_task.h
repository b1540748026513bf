// One committed local blob on its way into shuffle blobs, and the bounded
// queue the aggregators' workers take such tasks from. A task aggregates,
// sends the bag's new blobs to the metadata leader, frees the local blob and
// answers the map task's waiting commit. The aggregation body belongs to the
// hash task; a plain task's body does nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "common/util/ref.h"
#include "common/util/referable.h"
#include "quarn/message/shuffle/shuffle_application.h"
#include "quarn/message/shuffle/shuffle_local_blob.h"
#include "quarn/sdk/shuffle/base/aggregate_type.h"
#include "quarn/server/shuffle/blob_manager.h"

namespace ryx::quarn {

class ShuffleServer;

// Step durations of one task, touched only by its own worker.
class AggregateTaskTimeCount : public common::Referable {
public:
    int64_t mIndexRead = 0;
    int64_t mMemoryRegionGet = 0;
    int64_t mBlobNew = 0;
    int64_t mBagIdGet = 0;
    int64_t mBmCopy = 0;
    int64_t mHeaderUpdate = 0;
    int64_t mWriteRecordUpdate = 0;
    int64_t mMetaUpdate = 0;
    uint64_t mFlushedBlobCount = 0;
    std::string mLeaderText;
};

class AggregateTask : public common::Referable {
public:
    static constexpr uint32_t KIND_AGGREGATE = 0;
    static constexpr uint32_t KIND_STOP = 1;

    AggregateTask() = default;  // a bare task is a worker's stop notification
    AggregateTask(const LocalBlobCommitRequest &request, const common::Ref<LocalBlob> &localBlob,
                  const common::Ref<BlobManager> &blobManager, uint8_t aggregateType);

    // Finds the application and the shuffle (from the task name) and files
    // the task id under the shuffle. 0, 1 or 2000057.
    uint32_t Initialize();
    virtual uint32_t DoAggregate() { return 0; }

    // Aggregate, flush, free, reply; results travel only in the reply.
    void Run();
    // DoAggregate when the task's type is the local blob's; else 2040009.
    uint32_t Aggregate();
    // Sends the bag's blobs made since the last flush to the leader and
    // stores their indexes; on a failure they go back to the bag's list.
    // Stores the reply context when the commit waits. 0 or the failure.
    uint32_t FlushMeta();
    uint32_t FreeLocalBlob();
    // Answers the map task's waiting commit once its last local blob is
    // through, with the first failure recorded for the task, else r.
    void Reply(uint32_t r);

    // One partition's bytes [s, s + len) of the local blob into a region of
    // the partition's writable shuffle blob.
    uint32_t AggregatePartition(uint32_t partitionId, const std::string &bagName, common::Ref<ShuffleBlob> &blob,
                                uint64_t sourceOffset, uint32_t length);
    uint32_t CopyPartition(const common::Ref<ShuffleBlob> &blob, uint64_t sourceOffset, uint64_t destinationOffset,
                           uint32_t length, uint32_t partitionId);
    // Reserves length bytes at the end of the writable blob of (bag,
    // partition), or retires it and makes a new one. Under the stripe lock.
    uint32_t GetMemoryRegion(const std::string &bagName, uint32_t length, common::Ref<ShuffleBlob> &blob,
                             uint64_t &offset, uint32_t partitionId);
    uint32_t NewShuffleBlob(const std::string &bagName, uint32_t partitionId, uint32_t length,
                            common::Ref<ShuffleBlob> &blob);
    // Waits while the fabric is full and the application stays registered.
    uint32_t AllocMemoryForShuffleBlob(uint64_t allocSize, std::string &bmId);

    // Where a shuffle blob keeps the fabric's fast form of its object id.
    static char *FastId(ShuffleBlob &blob) { return reinterpret_cast<char *>(blob.mServerWords); }
    static constexpr uint64_t FAST_ID_SIZE = sizeof(ShuffleBlob::mServerWords);
    static constexpr uint8_t FULL_FLAG = 0x80;
    static constexpr uint32_t BLOB_META_FLAG = 8;
    static constexpr uint32_t ALLOC_PAUSE_MS = 1;

    // Shortened in tests: the pause between allocation tries while the
    // fabric is full.
    struct TestAccess {
        static inline std::atomic<uint32_t> gAllocPauseMs{ALLOC_PAUSE_MS};
    };

    BlobManager::ContextPtr mReplyContext;
    std::string mAppId;
    common::Ref<LocalBlob> mLocalBlob;
    common::Ref<BlobManager> mBlobManager;
    common::Ref<ApplicationInfo> mAppInfo;
    common::Ref<ShuffleInfo> mShuffleInfo;
    uint32_t mPartitionNum = 0;
    std::string mTaskName;
    std::string mBagName;
    uint8_t mAggregateType = HASH;
    uint32_t mShuffleId = 0;
    uint32_t mMapId = 0;
    uint32_t mTaskId = 0;
    uint32_t mStageId = 0;
    uint8_t mStageAttempt = 0;
    bool mCompressed = true;
    uint32_t mDefaultBlobSize = 0;
    common::Ref<AggregateTaskTimeCount> mTimeCount;
    uint32_t mKind = KIND_AGGREGATE;
    bool mReplyOnFlush = false;
    // Set by the server that queues the task: the leader's bag ids and the
    // metadata flush go through it. The server outlives its aggregators'
    // workers, so the task holds no count on it.
    ShuffleServer *mShuffleServer = nullptr;

private:
    // Gives back a failed copy's reservation, or retires the blob when later
    // reservations lie behind it. Under the stripe lock.
    void ReleaseFailedSegment(const common::Ref<ShuffleBlob> &blob, uint64_t destinationOffset, uint32_t length,
                              uint32_t partitionId);
    // 0 or the write's result.
    uint32_t WriteHeader(const common::Ref<ShuffleBlob> &blob);
};

class AggregateTaskQueue : public common::Referable {
public:
    explicit AggregateTaskQueue(uint32_t capacity) : mCapacity(capacity) {}
    // Queued tasks are released without running.
    ~AggregateTaskQueue() override;

    // False when the queue is full; else queues the task and wakes one worker.
    bool Push(const common::Ref<AggregateTask> &task);
    // Ahead of every queued task, past the capacity; wakes one worker.
    void PushFront(const common::Ref<AggregateTask> &task);
    // The front task. timeoutMs 0 waits without limit; otherwise, when the
    // time passes with the queue empty, out is a new stop notice (empty when
    // memory is short).
    void Take(common::Ref<AggregateTask> &out, uint16_t timeoutMs);

    const uint32_t mCapacity;
    std::list<common::Ref<AggregateTask>> mTasks;
    uint64_t mCount = 0;
    std::mutex mMutex;
    std::condition_variable mCondition;
};

}  // namespace ryx::quarn
