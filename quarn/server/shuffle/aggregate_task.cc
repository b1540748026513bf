#include "quarn/server/shuffle/aggregate_task.h"

#include <chrono>
#include <limits>
#include <new>

#include "common/util/alloc_fault.h"
#include "common/util/log_line.h"
#include "common/util/time_counter.h"
#include "quarn/sdk/shuffle/base/alloc_strategy.h"

namespace ryx::quarn {

AggregateTask::AggregateTask(const LocalBlobCommitRequest &request, const common::Ref<LocalBlob> &localBlob,
                             const common::Ref<BlobManager> &blobManager, uint8_t aggregateType)
    : mAppId(request.mNs),
      mLocalBlob(localBlob),
      mBlobManager(blobManager),
      mAggregateType(aggregateType),
      mMapId(request.mMapId),
      mTaskId(request.mTaskId),
      mStageId(request.mStageId),
      mStageAttempt(request.mStageAttempt)
{
    if (localBlob) {
        mPartitionNum = localBlob->mPartitionNum;
        mTaskName = localBlob->mTaskId;
    }
    auto cut = mTaskName.rfind('_');
    mBagName = (cut == std::string::npos ? mTaskName : mTaskName.substr(0, cut)) + "_" + std::to_string(mStageId) +
               "_" + std::to_string(static_cast<int>(mStageAttempt));
}

bool ParseShuffleIdFromTaskName(const std::string &taskName, uint32_t &shuffleId)
{
    size_t start = std::string::npos;
    size_t pos = 0;
    for (int seen = 0; seen < 4; ++seen) {
        pos = taskName.find('_', pos);
        if (pos == std::string::npos) {
            return false;
        }
        start = ++pos;
    }
    size_t end = taskName.find('_', start);
    if (end == std::string::npos || end == start) {
        return false;
    }
    const std::string text = taskName.substr(start, end - start);
    if (text.size() > 10 || (text.size() > 1 && text[0] == '0')) {
        return false;
    }
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > std::numeric_limits<uint32_t>::max()) {
        return false;
    }
    shuffleId = static_cast<uint32_t>(value);
    return true;
}

uint32_t AggregateTask::Initialize()
{
    if (common::TimeCounter::timeCounterLevel.load(std::memory_order_relaxed) != 0) {
        mTimeCount = common::MakeRefOrFault<AggregateTaskTimeCount>();
        if (!mTimeCount) {
            RYX_LOG_ERROR("Unexpected nullptr value "
                          << "mTimeCount");
            return 2000057;
        }
    }
    mAppInfo = mBlobManager ? mBlobManager->GetApplication(mAppId) : ApplicationInfo::NULL_APPLICATION;
    if (!mAppInfo) {
        RYX_LOG_WARN("Don't exist application for " << mAppId << " when aggregate local blob.");
        return 1;
    }
    if (!ParseShuffleIdFromTaskName(mTaskName, mShuffleId)) {
        RYX_LOG_ERROR("Failed to get shuffleId from taskId " << mTaskName);
        return 1;
    }
    mShuffleInfo = mAppInfo->GetOrCreateShuffleInfo(mShuffleId);
    if (!mShuffleInfo) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mShuffleInfo");
        return 2000057;
    }
    {
        std::lock_guard<std::mutex> guard(mShuffleInfo->mTaskMutex);
        mShuffleInfo->mTaskIds.insert(mTaskId);
    }
    mDefaultBlobSize = AllocStrategy::FuzzyCalculateByPartition(mPartitionNum);
    return 0;
}

AggregateTaskQueue::~AggregateTaskQueue()
{
    std::lock_guard<std::mutex> guard(mMutex);
    mTasks.clear();
    mCount = 0;
}

bool AggregateTaskQueue::Push(const common::Ref<AggregateTask> &task)
{
    {
        std::lock_guard<std::mutex> guard(mMutex);
        if (mCount >= mCapacity) {
            return false;
        }
        mTasks.push_back(task);
        ++mCount;
    }
    mCondition.notify_one();
    return true;
}

void AggregateTaskQueue::PushFront(const common::Ref<AggregateTask> &task)
{
    {
        std::lock_guard<std::mutex> guard(mMutex);
        mTasks.push_front(task);
        ++mCount;
    }
    mCondition.notify_one();
}

void AggregateTaskQueue::Take(common::Ref<AggregateTask> &out, uint16_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(mMutex);
    if (timeoutMs == 0) {
        mCondition.wait(lock, [this]() { return !mTasks.empty(); });
    } else {
        auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (mTasks.empty()) {
            if (mCondition.wait_until(lock, deadline) == std::cv_status::timeout && mTasks.empty()) {
                out = common::Ref<AggregateTask>(new (std::nothrow) AggregateTask());
                if (out == nullptr) {
                    RYX_LOG_ERROR("Unexpected nullptr value for "
                                  << "aggregateTask");
                    return;
                }
                out->mKind = AggregateTask::KIND_STOP;
                return;
            }
        }
    }
    out = std::move(mTasks.front());
    mTasks.pop_front();
    --mCount;
}

}  // namespace ryx::quarn
