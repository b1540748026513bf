// One committed local blob on its way into shuffle blobs, and the bounded
// queue the aggregators' workers take such tasks from. The aggregation body
// belongs to the hash task; a plain task's body does nothing.
#pragma once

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
};

// Parses the shuffle id: the text between the 4th and the 5th "_" of a task
// name, decimal digits only, within 32 bits. False when there is none.
bool ParseShuffleIdFromTaskName(const std::string &taskName, uint32_t &shuffleId);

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
