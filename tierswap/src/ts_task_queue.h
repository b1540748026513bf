// Bounded ring of task pointers between any number of producers and one
// consumer thread. Producers wait in 1 ms steps while it is full; the
// consumer sleeps on a semaphore while it is empty. A stop request and a
// close never need room in the ring.
#pragma once

#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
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

    // Puts a task in, waiting for room; TS_ERR_PATH_DOWN once closed.
    int32_t Push(T *task, bool front)
    {
        while (true) {
            {
                std::lock_guard<TsSpinLock> lock(mLock);
                if (mClosed) {
                    return TS_ERR_PATH_DOWN;
                }
                if (mCount < mCapacity) {
                    PutLocked(task, front);
                    break;
                }
            }
            usleep(1000);
        }
        sem_post(&mSem);
        return 0;
    }

    // Puts a task in only when there is room now.
    bool TryPush(T *task, bool front)
    {
        {
            std::lock_guard<TsSpinLock> lock(mLock);
            if (mClosed || mCount >= mCapacity) {
                return false;
            }
            PutLocked(task, front);
        }
        sem_post(&mSem);
        return true;
    }

    // Consumer: takes the next task, sleeping while the ring is empty.
    // False once a stop was requested: with stopFirst at once, otherwise
    // when the ring is empty.
    bool Pop(T *&out, bool stopFirst)
    {
        while (true) {
            {
                std::lock_guard<TsSpinLock> lock(mLock);
                bool stop = mStop.load(std::memory_order_acquire);
                if (stop && (stopFirst || mCount == 0)) {
                    return false;
                }
                if (mCount > 0) {
                    out = mRing[mHead];
                    mHead = mHead + 1 == mCapacity ? 0 : mHead + 1;
                    --mCount;
                    return true;
                }
            }
            while (sem_wait(&mSem) != 0) {
            }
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
        rest.reserve(mCount);
        while (mCount > 0) {
            rest.push_back(mRing[mHead]);
            mHead = mHead + 1 == mCapacity ? 0 : mHead + 1;
            --mCount;
        }
        return rest;
    }

    uint32_t Size()
    {
        std::lock_guard<TsSpinLock> lock(mLock);
        return mCount;
    }
    uint32_t Capacity() const { return mCapacity; }
    // Ring positions, for tests of the insertion order.
    uint32_t Head() const { return mHead; }
    T *At(uint32_t pos) const { return mRing[pos]; }

private:
    void PutLocked(T *task, bool front)
    {
        if (front) {
            mHead = mHead == 0 ? mCapacity - 1 : mHead - 1;
            mRing[mHead] = task;
        } else {
            mRing[mTail] = task;
            mTail = mTail + 1 == mCapacity ? 0 : mTail + 1;
        }
        ++mCount;
    }

    T **mRing = nullptr;
    TsSpinLock mLock;
    uint32_t mCapacity = 0;
    uint32_t mCount = 0;
    uint32_t mHead = 0;
    uint32_t mTail = 0;
    sem_t mSem;
    bool mSemReady = false;
    bool mClosed = false;
    std::atomic<bool> mStop{false};
};

}  // namespace ryx::tierswap
