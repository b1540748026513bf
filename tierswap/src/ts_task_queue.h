// Bounded ring of task pointers between any number of producers and one
// consumer thread. Producers wait in 1 ms steps while it is full; the
// consumer, once the ring is empty, polls it for its idle spin time and then
// sleeps on a semaphore, which producers post only while it sleeps. A stop
// request and a close never need room in the ring. The consumer itself (a
// completion handler it runs) never waits for room: what finds the ring full
// goes to an overflow list behind it, and other producers wait until that
// list is taken, so the order of the queue holds.
#pragma once

#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "tierswap/src/ts_ref.h"
#include "tierswap/src/ts_types.h"

namespace ryx::tierswap {

template <typename T>
class TsTaskQueue : public TsCounted {
public:
    TsTaskQueue() = default;
    ~TsTaskQueue() override
    {
        delete[] mRing;
        if (mSemReady) {
            sem_destroy(&mSem);
        }
    }

    // 0; -1 semaphore; -2 memory; -3 zero capacity.
    int32_t Initialize(uint32_t capacity)
    {
        if (!mSemReady) {
            if (sem_init(&mSem, 0, 0) != 0) {
                return -1;
            }
            mSemReady = true;
        }
        if (capacity == 0) {
            return -3;
        }
        mRing = new (std::nothrow) T *[capacity];
        if (mRing == nullptr) {
            return -2;
        }
        mCapacity = capacity;
        return 0;
    }

    // How long an idle consumer keeps polling before it sleeps: a request
    // that follows within it is taken without a wake-up. 0: sleep at once.
    void SetIdleSpin(std::chrono::nanoseconds spin) { mIdleSpin = spin; }

    // Puts a task in, waiting for room; TS_ERR_PATH_DOWN once closed.
    int32_t Push(T *task, bool front)
    {
        while (true) {
            {
                std::lock_guard<TsSpinLock> lock(mLock);
                if (mClosed) {
                    return TS_ERR_PATH_DOWN;
                }
                if (mOverflow.empty() && Count() < mCapacity) {
                    PutLocked(task, front);
                    break;
                }
                if (mConsumer.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
                    mOverflow.push_back(task);
                    return 0;  // the consumer is awake: it is the caller
                }
            }
            usleep(1000);
        }
        WakeConsumer();
        return 0;
    }

    // Puts a task in only when there is room now.
    bool TryPush(T *task, bool front)
    {
        {
            std::lock_guard<TsSpinLock> lock(mLock);
            if (mClosed || Count() >= mCapacity || !mOverflow.empty()) {
                return false;
            }
            PutLocked(task, front);
        }
        WakeConsumer();
        return true;
    }

    // Consumer: takes the next task, sleeping while the ring is empty.
    // False once a stop was requested: with stopFirst at once, otherwise
    // when the ring is empty.
    bool Pop(T *&out, bool stopFirst)
    {
        mConsumer.store(std::this_thread::get_id(), std::memory_order_relaxed);
        while (true) {
            {
                std::lock_guard<TsSpinLock> lock(mLock);
                bool stop = mStop.load(std::memory_order_acquire);
                if (stop && (stopFirst || (Count() == 0 && mOverflow.empty()))) {
                    return false;
                }
                if (Count() > 0) {
                    out = mRing[mHead];
                    mHead = mHead + 1 == mCapacity ? 0 : mHead + 1;
                    mCount.store(Count() - 1, std::memory_order_relaxed);
                    return true;
                }
                if (!mOverflow.empty()) {
                    out = mOverflow.front();
                    mOverflow.pop_front();
                    return true;
                }
            }
            if (SpinForWork()) {
                continue;
            }
            // Announced before the last look under the lock: a producer that
            // puts a task in after that look sees the flag and posts.
            mSleeping.store(true, std::memory_order_seq_cst);
            bool empty;
            {
                std::lock_guard<TsSpinLock> lock(mLock);
                empty = Count() == 0 && mOverflow.empty() && !mStop.load(std::memory_order_acquire);
            }
            if (empty) {
                while (sem_wait(&mSem) != 0) {
                }
            }
            mSleeping.store(false, std::memory_order_relaxed);
        }
    }

    void RequestStop()
    {
        mStop.store(true, std::memory_order_release);
        sem_post(&mSem);
    }
    bool StopRequested() const { return mStop.load(std::memory_order_acquire); }

    // Refuses every later Push and hands back what is still queued.
    std::vector<T *> Close()
    {
        std::vector<T *> rest;
        std::lock_guard<TsSpinLock> lock(mLock);
        mClosed = true;
        rest.reserve(Count());
        while (Count() > 0) {
            rest.push_back(mRing[mHead]);
            mHead = mHead + 1 == mCapacity ? 0 : mHead + 1;
            mCount.store(Count() - 1, std::memory_order_relaxed);
        }
        rest.insert(rest.end(), mOverflow.begin(), mOverflow.end());
        mOverflow.clear();
        return rest;
    }

    uint32_t Size()
    {
        std::lock_guard<TsSpinLock> lock(mLock);
        return Count() + static_cast<uint32_t>(mOverflow.size());
    }
    uint32_t Capacity() const { return mCapacity; }
    // Ring positions, for tests of the insertion order.
    uint32_t Head() const { return mHead; }
    T *At(uint32_t pos) const { return mRing[pos]; }

private:
    uint32_t Count() const { return mCount.load(std::memory_order_relaxed); }

    void WakeConsumer()
    {
        if (mSleeping.load(std::memory_order_seq_cst)) {
            sem_post(&mSem);
        }
    }

    // Polls for a task or a stop for the idle spin time: true when one came.
    bool SpinForWork()
    {
        if (mIdleSpin.count() <= 0) {
            return false;
        }
        auto until = std::chrono::steady_clock::now() + mIdleSpin;
        do {
            for (int i = 0; i < 64; ++i) {
                if (Count() > 0 || mStop.load(std::memory_order_acquire)) {
                    return true;
                }
                TsCpuRelax();
            }
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }

    void PutLocked(T *task, bool front)
    {
        if (front) {
            mHead = mHead == 0 ? mCapacity - 1 : mHead - 1;
            mRing[mHead] = task;
        } else {
            mRing[mTail] = task;
            mTail = mTail + 1 == mCapacity ? 0 : mTail + 1;
        }
        mCount.store(Count() + 1, std::memory_order_relaxed);
    }

    T **mRing = nullptr;
    TsSpinLock mLock;
    uint32_t mCapacity = 0;
    // Changed under the lock only; read without it while spinning.
    std::atomic<uint32_t> mCount{0};
    uint32_t mHead = 0;
    uint32_t mTail = 0;
    sem_t mSem;
    bool mSemReady = false;
    std::atomic<bool> mSleeping{false};
    std::atomic<std::thread::id> mConsumer{};
    std::deque<T *> mOverflow;  // only the consumer adds to it
    std::chrono::nanoseconds mIdleSpin{0};
    bool mClosed = false;
    std::atomic<bool> mStop{false};
};

}  // namespace ryx::tierswap
