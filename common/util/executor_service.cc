#include "common/util/executor_service.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>

#include "common/util/error_info.h"
#include "common/util/log_line.h"

namespace ryx::common {
namespace {

const char *const DEFAULT_NAME = "executor";
constexpr size_t THREAD_NAME_MAX = 15;  // what Linux keeps of a thread name
// How long an emptied worker watches the queue before it sleeps: a task
// queued meanwhile is taken without a wake-up, which costs a producer a
// system call and the task tens of microseconds.
constexpr auto POLL_TIME = std::chrono::microseconds(50);
constexpr uint32_t POLL_CLOCK_EVERY = 64;  // spins between clock reads

inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

}  // namespace

// Linux refuses names over 15 bytes; keep their head as prctl would.
void SetCurrentThreadName(const std::string &name)
{
    (void)pthread_setname_np(pthread_self(), name.substr(0, THREAD_NAME_MAX).c_str());
}

ExecutorService::ExecutorService(uint16_t threadCount, uint32_t capacity) : mQueue(capacity), mThreadCount(threadCount)
{
    // The queue's lock is held for a few pointer moves. A pool's only worker
    // that sleeps on it stalls the whole pool, so there both sides spin a
    // little first, which spares most futex calls when producers meet it.
    // With more workers than free CPUs the spinning costs more than it saves.
    // std::mutex has no destructor work to undo this.
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
    if (threadCount != 1) {
        return;
    }
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(mQueue.mMutex.native_handle(), &attr);
    pthread_mutexattr_destroy(&attr);
#endif
}

ExecutorService::~ExecutorService()
{
    if (!mStopped.load()) {
        Stop();
    }
}

Ref<ExecutorService> ExecutorService::Create(uint16_t threadCount, uint32_t capacity)
{
    if (threadCount > MAX_THREADS) {
        RYX_LOG_ERROR("The num of executor service thread must less than " << MAX_THREADS);
        return Ref<ExecutorService>();
    }
    return Ref<ExecutorService>(new (std::nothrow) ExecutorService(threadCount, capacity));
}

bool ExecutorService::Start()
{
    if (mStarted.load()) {
        return true;
    }
    while (mThreads.size() < mThreadCount) {
        try {
            mThreads.emplace_back([this] { WorkerLoop(); });
        } catch (const std::exception &) {
            RYX_LOG_ERROR("Unexpected nullptr value "
                          << "thr");
            return false;
        }
    }
    while (mStartedWorkers.load() < mThreadCount) {
        std::this_thread::sleep_for(std::chrono::microseconds(1));
    }
    mStarted.store(true);
    return true;
}

bool ExecutorService::Execute(const Ref<Runable> &runable)
{
    return Enqueue(Ref<Runable>(runable));
}

bool ExecutorService::Execute(Ref<Runable> &&runable)
{
    return Enqueue(std::move(runable));
}

bool ExecutorService::Enqueue(Ref<Runable> &&runable)
{
    if (!mStarted.load()) {
        RYX_LOG_ERROR("Failed assert as "
                      << "mStarted");
    }
    if (runable == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "runable");
        return false;
    }
    bool wake;
    {
        std::lock_guard<std::mutex> guard(mQueue.mMutex);
        // A stopping pool would never run the task: refuse it, so the caller
        // knows (callers log their own line).
        size_t queued = mQueue.mTasks.size();
        // What the only worker took but has not started still counts; it
        // can matter only within a batch of the limit.
        if (mStopping || queued >= mQueue.mCapacity ||
            (queued + SOLE_WORKER_BATCH > mQueue.mCapacity &&
             queued + mTaken.load(std::memory_order_relaxed) >= mQueue.mCapacity)) {
            return false;
        }
        mQueue.mTasks.push_back(std::move(runable));
        if (mPollers > 0) {
            mPosted.fetch_add(1, std::memory_order_relaxed);
        }
        // A busy worker looks at the queue before it waits, and a polling one
        // takes the task by itself: only the entries beyond the pollers need a
        // waiting worker woken.
        wake = mIdleWorkers > 0 && mQueue.mTasks.size() > mPollers;
    }
    if (wake) {
        mQueue.mNotEmpty.notify_one();
    }
    return true;
}

void ExecutorService::Stop()
{
    if (mStopped.load()) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(mQueue.mMutex);
        mStopping = true;
        for (uint16_t i = 0; i < mThreads.size(); i++) {
            Ref<Runable> marker(new (std::nothrow) Runable());
            if (marker == nullptr) {
                // The worker still ends once the queue has drained.
                RYX_LOG_ERROR("Unexpected nullptr error for task, maybe out of memory");
                continue;
            }
            marker->mKind = Runable::STOP_MARKER;
            mQueue.mTasks.push_back(marker);
        }
        mPosted.fetch_add(1, std::memory_order_relaxed);
    }
    mQueue.mNotEmpty.notify_all();
    for (auto &thread : mThreads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    mStopped.store(true);
}

void ExecutorService::WorkerLoop()
{
    uint16_t number = mStartedWorkers.fetch_add(1);
    const std::string &name = mName.empty() ? std::string(DEFAULT_NAME) : mName;
    SetCurrentThreadName(name);
    RYX_LOG_INFO("Thread NO." << number << " is started for executor service <" << name << ">.");
    uint32_t result = 0;
    Taken taken;
    while (RunNext(result, taken)) {
        if (result == 0) {
            continue;
        }
        const ErrorInfo *error = RetrieveErrorInfo();
        if (error == nullptr) {
            RYX_LOG_ERROR("Failed assert as "
                          << "error != nullptr");
            continue;
        }
        RYX_LOG_ERROR(error->mErrorMessage << " with error code " << (error->mErrorCode >> 1));
        // The worker goes on with the next task: a one-thread pool must not
        // lose its only worker to one failing task.
        RyxSetErrorInfo(nullptr);
    }
}

bool ExecutorService::RunNext(uint32_t &result, Taken &taken)
{
    result = 0;
    Ref<Runable> task;
    if (taken.next < taken.count) {
        task = std::move(taken.entries[taken.next++]);
        mTaken.fetch_sub(1, std::memory_order_relaxed);
    } else {
        std::unique_lock<std::mutex> lock(mQueue.mMutex);
        bool poll = true;
        while (mQueue.mTasks.empty() && !mStopping) {
            // One worker at a time polls; it polls again when another worker
            // took the entry it saw, and sleeps once a poll found nothing.
            if (poll && mPollers == 0) {
                ++mPollers;
                uint32_t seen = mPosted.load(std::memory_order_relaxed);
                lock.unlock();
                poll = PollForTask(seen);
                lock.lock();
                --mPollers;
                continue;
            }
            ++mIdleWorkers;
            mQueue.mNotEmpty.wait(lock);
            --mIdleWorkers;
            poll = true;
        }
        if (mQueue.mTasks.empty()) {
            return false;  // stopping and drained
        }
        task = std::move(mQueue.mTasks.front());
        mQueue.mTasks.pop_front();
        // A pool's only worker takes what follows as well: one lock for a
        // batch instead of one per task, where producers meet it.
        if (mThreadCount == 1) {
            size_t n = std::min(mQueue.mTasks.size(), SOLE_WORKER_BATCH);
            for (size_t i = 0; i < n; i++) {
                taken.entries[i] = std::move(mQueue.mTasks.front());
                mQueue.mTasks.pop_front();
            }
            taken.next = 0;
            taken.count = n;
            mTaken.store(static_cast<uint32_t>(n), std::memory_order_relaxed);
        }
    }
    switch (task->mKind) {
        case Runable::TASK:
            try {
                task->Run();
            } catch (...) {
                result = RYX_RESULT_OF_CURRENT_EXCEPTION();
            }
            return true;
        case Runable::STOP_MARKER:
            return false;
        default:
            RYX_LOG_ERROR("Failed assert as "
                          << "false");
            return true;
    }
}

bool ExecutorService::PollForTask(uint32_t seen) const
{
    auto deadline = std::chrono::steady_clock::now() + POLL_TIME;
    for (uint32_t spins = 1;; ++spins) {
        if (mPosted.load(std::memory_order_relaxed) != seen) {
            return true;
        }
        CpuRelax();
        if (spins % POLL_CLOCK_EVERY == 0 && std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
    }
}

}  // namespace ryx::common
