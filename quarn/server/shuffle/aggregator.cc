/*
 * Runs a pool of threads that take aggregate tasks from one shared queue and run them until a stop
 * notice comes out. Create checks the thread counts and makes the one stop notice. Start brings up
 * the core workers. Stop puts one notice per worker at the queue's front, joins the core threads
 * and waits until no temporary worker is left. Resize either starts detached temporary workers,
 * which end when an idle Take hands them a stop notice, or, at the thread limit, runs one queued
 * task on the caller's thread.
 */
#include "quarn/server/shuffle/aggregator.h"

#include <unistd.h>

#include <chrono>
#include <exception>
#include <new>

#include "common/util/error_info.h"
#include "common/util/executor_service.h"
#include "common/util/log_line.h"

namespace ryx::quarn {

namespace {

int64_t MonotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Aggregator::Aggregator(uint16_t coreThreadNum, common::Ref<AggregateTaskQueue> queue, uint16_t maxThreadNum)
    : mTaskQueue(std::move(queue)), mCoreThreadNum(coreThreadNum), mMaxThreadNum(maxThreadNum)
{}

Aggregator::~Aggregator()
{
    // Stop must come first, because destroying a joinable std::thread ends the process; a second
    // Stop returns at once.
    Stop();
    mThreads.clear();
    mTaskQueue = nullptr;
}

common::Ref<Aggregator> Aggregator::Create(uint16_t coreThreadNum, const common::Ref<AggregateTaskQueue> &queue,
                                           uint32_t maxThreadNum)
{
    // Checked in this order: core 4 and max 8 passes, while core 10 and max 8 fails the second
    // check; maxThreadNum is narrowed to 16 bits only after it is known to be at most 20.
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
    common::Ref<Aggregator> aggregator(new (std::nothrow)
                                           Aggregator(coreThreadNum, queue, static_cast<uint16_t>(maxThreadNum)));
    if (aggregator == nullptr) {
        return {};
    }
    // Made here so that Stop never allocates; Stop queues this same object once per worker.
    aggregator->mStopNotice = common::Ref<AggregateTask>(new (std::nothrow) AggregateTask());
    if (aggregator->mStopNotice == nullptr) {
        return {};
    }
    aggregator->mStopNotice->mKind = AggregateTask::KIND_STOP;
    return aggregator;
}

bool Aggregator::Start()
{
    std::lock_guard<std::mutex> guard(mLifeLock);
    // A repeat call returns whether an earlier start succeeded, and nothing starts once Stop has
    // begun.
    if (mStarted.load() || mStopping) {
        return mStarted.load();
    }
    if (mTaskQueue == nullptr || mStopNotice == nullptr) {
        return false;
    }
    // Starts from the threads already made, so a call after a failed thread creation makes only
    // the missing ones.
    for (uint16_t i = mThreads.size(); i < mCoreThreadNum; ++i) {
        std::unique_ptr<std::thread> thr;
        try {
            thr = std::make_unique<std::thread>([this]() { WorkerLoop(false); });
        } catch (...) {
            RYX_LOG_ERROR("Unexpected nullptr value "
                          << "thr");
            return false;
        }
        mThreads.push_back(std::move(thr));
    }
    // Spins until every core worker has entered its loop and counted itself in mRunningThreadNum.
    while (mRunningThreadNum.load() < mCoreThreadNum) {
        std::this_thread::sleep_for(std::chrono::microseconds(1));
    }
    mStarted.store(true);
    return true;
}

void Aggregator::Stop()
{
    std::lock_guard<std::mutex> guard(mLifeLock);
    if (mStopping) {
        return;
    }
    mStopping = true;
    uint32_t workers = static_cast<uint32_t>(mThreads.size());
    {
        std::lock_guard<std::mutex> temporaryGuard(mTemporaryLock);
        workers += mTemporaryLive;
    }
    // One notice per worker still to end, ahead of the queued tasks; no
    // worker starts any more, and one ending by its idle time takes a notice
    // of its own, so each of the others finds one.
    for (uint32_t i = 0; i < workers; ++i) {
        // PushFront ignores the capacity, so the notices get in even when the queue is full.
        mTaskQueue->PushFront(mStopNotice);
    }
    for (auto &thr : mThreads) {
        if (thr->joinable()) {
            thr->join();
        }
    }
    std::unique_lock<std::mutex> temporaryLock(mTemporaryLock);
    // TemporaryEnded signals this each time a temporary worker leaves or fails to start.
    mTemporaryGone.wait(temporaryLock, [this]() { return mTemporaryLive == 0; });
    mStopped.store(true);
}

bool Aggregator::AddTask(const common::Ref<AggregateTask> &task)
{
    if (!mStarted.load()) {
        RYX_LOG_ERROR("Failed assert as "
                      << "mStarted");
    }
    return mTaskQueue->Push(task);
}

void Aggregator::Resize()
{
    mResizeCalls.fetch_add(1, std::memory_order_relaxed);
    // Only one caller resizes at a time; a concurrent call returns at once, and every later return
    // clears the claim.
    if (mTaskQueue == nullptr || mResizing.exchange(true)) {
        return;
    }
    if (mRunningThreadNum.load() >= mMaxThreadNum) {
        common::Ref<AggregateTask> task;
        // Waits at most RESIZE_TAKE_MS (20 ms); a stop notice the queue makes on timeout is
        // neither run nor put back.
        mTaskQueue->Take(task, RESIZE_TAKE_MS);
        if (task != nullptr && task->mKind == AggregateTask::KIND_AGGREGATE) {
            task->Run();
        } else if (task != nullptr && task.Get() == mStopNotice.Get()) {
            mTaskQueue->PushFront(task);  // meant for a worker that Stop waits for
        }
        mResizing.store(false);
        return;
    }
    const int64_t now = MonotonicNs();
    // Milliseconds to nanoseconds: the default 5000 ms gives 5,000,000,000 ns. A stored time of 0
    // means no earlier start.
    const int64_t window = static_cast<int64_t>(TestAccess::gResizeWindowMs.load()) * 1000000;
    if (mLastResizeNs != 0 && now - mLastResizeNs < window) {
        mResizing.store(false);
        return;
    }
    uint16_t count = mCoreThreadNum;
    const uint16_t running = mRunningThreadNum.load();
    // With core 4 and max 20: at 18 running, 4 + 18 >= 20, so count is 2; at 6 running, count
    // stays 4.
    if (mCoreThreadNum + running >= mMaxThreadNum) {
        count = running >= mMaxThreadNum ? 0 : static_cast<uint16_t>(mMaxThreadNum - running);
    }
    {
        // Under mLifeLock, so no worker starts after Stop has counted the workers and queued their
        // notices.
        std::lock_guard<std::mutex> guard(mLifeLock);
        if (!mStopping) {
            for (uint16_t i = 0; i < count; ++i) {
                if (!StartTemporary()) {
                    break;
                }
            }
        }
    }
    // Set even when no worker started, so the next try also waits out the window.
    mLastResizeNs = now;
    mResizing.store(false);
}

bool Aggregator::StartTemporary()
{
    {
        std::lock_guard<std::mutex> guard(mTemporaryLock);
        // Counted before the thread exists, so Stop, which reads this under the same lock, queues
        // a notice for it; a failed start takes it back through TemporaryEnded.
        ++mTemporaryLive;
    }
    try {
        // The detached thread holds a counted reference, which keeps the aggregator alive until
        // the thread has counted itself out.
        common::Ref<Aggregator> self(this);
        std::thread([self]() {
            self->WorkerLoop(true);
            self->TemporaryEnded();
        }).detach();
    } catch (...) {
        RYX_LOG_ERROR("Unexpected nullptr value for "
                      << "thr");
        TemporaryEnded();
        return false;
    }
    return true;
}

void Aggregator::TemporaryEnded()
{
    std::lock_guard<std::mutex> guard(mTemporaryLock);
    --mTemporaryLive;
    mTemporaryGone.notify_all();
}

void Aggregator::WorkerLoop(bool temporary)
{
    uint16_t number = mRunningThreadNum.fetch_add(1);
    common::SetCurrentThreadName(mName);
    RYX_LOG_INFO("Thread NO." << number << " is started for shuffle data aggregator");
    bool keepRunning = true;
    while (keepRunning) {
        // A failure thrown from a task is logged and its error info cleared, and the worker goes
        // on to the next task.
        try {
            RunNextTask(temporary, keepRunning);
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

void Aggregator::RunNextTask(bool temporary, bool &keepRunning)
{
    common::Ref<AggregateTask> task;
    // Core workers wait without limit. Temporary ones wait gIdleMs (20000 ms by default) and then
    // get a stop notice from the queue.
    mTaskQueue->Take(task, temporary ? TestAccess::gIdleMs.load() : 0);
    if (task == nullptr) {
        RYX_LOG_ERROR("Failed assert as "
                      << "task.Get() != nullptr");
    } else if (task->mKind == AggregateTask::KIND_AGGREGATE) {
        task->Run();
    } else if (task->mKind == AggregateTask::KIND_STOP) {
        keepRunning = false;
    } else {
        RYX_LOG_ERROR("Failed assert as "
                      << "false");
    }
}

}  // namespace ryx::quarn
