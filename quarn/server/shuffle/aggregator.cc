#include "quarn/server/shuffle/aggregator.h"

#include <unistd.h>

#include <chrono>
#include <exception>
#include <new>

#include "common/util/error_info.h"
#include "common/util/executor_service.h"
#include "common/util/log_line.h"

namespace ryx::quarn {

Aggregator::Aggregator(uint16_t coreThreadNum, common::Ref<AggregateTaskQueue> queue, uint16_t maxThreadNum)
    : mTaskQueue(std::move(queue)), mCoreThreadNum(coreThreadNum), mMaxThreadNum(maxThreadNum)
{}

Aggregator::~Aggregator()
{
    Stop();
    mThreads.clear();
    mTaskQueue = nullptr;
}

common::Ref<Aggregator> Aggregator::Create(uint16_t coreThreadNum, const common::Ref<AggregateTaskQueue> &queue,
                                           uint32_t maxThreadNum)
{
    if (coreThreadNum > MAX_CORE_THREADS) {
        RYX_LOG_ERROR("The num of aggregate thread must less than " << MAX_CORE_THREADS);
        return {};
    }
    if (coreThreadNum > maxThreadNum) {
        RYX_LOG_ERROR("coreThreadNum should be less than  maxThreadNum");
        return {};
    }
    if (maxThreadNum > MAX_THREADS) {
        RYX_LOG_ERROR("The num of aggregate max thread must less than " << sysconf(_SC_NPROCESSORS_ONLN));
        return {};
    }
    return common::Ref<Aggregator>(new (std::nothrow)
                                       Aggregator(coreThreadNum, queue, static_cast<uint16_t>(maxThreadNum)));
}

bool Aggregator::Start()
{
    std::lock_guard<std::mutex> guard(mLifeLock);
    if (mStarted.load() || mStopped.load()) {
        return mStarted.load();
    }
    if (mTaskQueue == nullptr) {
        return false;
    }
    for (uint16_t i = mThreads.size(); i < mCoreThreadNum; ++i) {
        std::unique_ptr<std::thread> thr;
        try {
            thr = std::make_unique<std::thread>([this]() { WorkerLoop(); });
        } catch (...) {
            RYX_LOG_ERROR("Unexpected nullptr value "
                          << "thr");
            return false;
        }
        mThreads.push_back(std::move(thr));
    }
    while (mRunningThreadNum.load() < mCoreThreadNum) {
        std::this_thread::sleep_for(std::chrono::microseconds(1));
    }
    mStarted.store(true);
    return true;
}

void Aggregator::Stop()
{
    std::lock_guard<std::mutex> guard(mLifeLock);
    if (mStopped.exchange(true)) {
        return;
    }
    // One stop notice per worker, ahead of the queued tasks.
    for (size_t i = 0; i < mThreads.size(); ++i) {
        common::Ref<AggregateTask> stop(new (std::nothrow) AggregateTask());
        if (stop == nullptr) {
            continue;
        }
        stop->mKind = AggregateTask::KIND_STOP;
        mTaskQueue->PushFront(stop);
    }
    for (auto &thr : mThreads) {
        if (thr->joinable()) {
            thr->join();
        }
    }
}

void Aggregator::WorkerLoop()
{
    uint16_t number = mRunningThreadNum.fetch_add(1);
    common::SetCurrentThreadName(mName);
    RYX_LOG_INFO("Thread NO." << number << " is started for shuffle data aggregator");
    bool keepRunning = true;
    while (keepRunning) {
        try {
            common::Ref<AggregateTask> task;
            mTaskQueue->Take(task, 0);
            if (task == nullptr) {
                RYX_LOG_ERROR("Failed assert as "
                              << "task.Get() != nullptr");
            } else if (task->mKind == AggregateTask::KIND_AGGREGATE) {
                (void)task->DoAggregate();
            } else if (task->mKind == AggregateTask::KIND_STOP) {
                keepRunning = false;
            } else {
                RYX_LOG_ERROR("Failed assert as "
                              << "false");
            }
        } catch (...) {
            (void)RYX_RESULT_OF_CURRENT_EXCEPTION();
            const common::ErrorInfo *error = common::RetrieveErrorInfo();
            if (error == nullptr) {
                RYX_LOG_ERROR("Failed assert as "
                              << "error != nullptr");
            } else {
                RYX_LOG_ERROR(error->mErrorMessage);
                common::RyxSetErrorInfo(nullptr);
            }
        }
    }
    mRunningThreadNum.fetch_sub(1);
    RYX_LOG_INFO("Thread NO." << number << " is ended");
}

}  // namespace ryx::quarn
