// Fixed pool of objects handed out last-in first-out from one contiguous
// block; when it runs dry, heap objects are used and freed again on return.
// Get/Return: any thread (spin lock). Initialize/Release: the owner's
// life-cycle operations only.
#pragma once

#include <cstdint>
#include <mutex>
#include <new>
#include <string>

#include "tierswap/src/tierswap_log.h"
#include "tierswap/src/ts_ref.h"

namespace ryx::tierswap {

template <typename T>
class TsObjPool {
public:
    TsObjPool() = default;
    ~TsObjPool() { Release(); }
    TsObjPool(const TsObjPool &) = delete;
    TsObjPool &operator=(const TsObjPool &) = delete;

    void SetName(const std::string &name) { mName = name; }
    void SetCapacity(uint32_t capacity) { mCapacity = capacity; }

    // 0; -2 out of memory; -3 zero capacity. A second call changes nothing.
    int32_t Initialize()
    {
        std::lock_guard<std::mutex> guard(mMutex);
        if (mObjs != nullptr) {
            TS_LOG_I("Obj pool already initialized");
            return 0;
        }
        // A zero capacity still asks for one element, so the block is never of zero length;
        // InitRing then rejects it and the block is freed again.
        mObjs = new (std::nothrow) T[mCapacity == 0 ? 1 : mCapacity];
        if (mObjs == nullptr) {
            TS_LOG_E("Failed to new objects for pool, probably out of memory");
            return -2;
        }
        int32_t ret = InitRing();
        if (ret != 0) {
            TS_LOG_E("Failed to initialize ring buffer, result " << ret);
            delete[] mObjs;
            mObjs = nullptr;
            return ret;
        }
        for (uint32_t i = 0; i < mCapacity; ++i) {
            // The spin lock guards the ring against a concurrent Get or Return while it is being
            // filled.
            std::lock_guard<TsSpinLock> lock(mLock);
            mRing[mTail] = &mObjs[i];
            mTail = mTail + 1 == mCapacity ? 0 : mTail + 1;
            ++mCount;
        }
        // IsPooled compares addresses against this element, so it must be the block's last one;
        // capacity is nonzero here because InitRing succeeded.
        mLast = &mObjs[mCapacity - 1];
        return 0;
    }

    // Frees the block and the ring; name, capacity and counters stay.
    void Release()
    {
        std::lock_guard<std::mutex> guard(mMutex);
        delete[] mObjs;
        mObjs = nullptr;
        mLast = nullptr;
        delete[] mRing;
        mRing = nullptr;
        // With the count at 0, a later Get falls back to heap objects until Initialize fills the
        // ring again.
        std::lock_guard<TsSpinLock> lock(mLock);
        mCount = 0;
    }

    // False only when neither a pooled nor a heap object could be had.
    bool Get(T *&out)
    {
        {
            std::lock_guard<TsSpinLock> lock(mLock);
            // Takes from the head, so the object returned most recently is the next one handed
            // out: with capacity 4, Get takes element 0 and moves head to 1, and Return of element
            // 0 moves head back to 0 and puts it there.
            if (mCount > 0) {
                out = mRing[mHead];
                mHead = mHead + 1 == mCapacity ? 0 : mHead + 1;
                --mCount;
                return true;
            }
        }
        TS_LOG_D("Create new object from malloc lib for pool " << mName << " as pool is fully");
        out = new (std::nothrow) T();
        if (out == nullptr) {
            TS_LOG_E("Create new object from malloc lib for pool " << mName << ", probably out of memory");
            return false;
        }
        return true;
    }

    void Return(T *obj)
    {
        if (obj == nullptr) {
            return;
        }
        // Only the address tells pooled from heap objects, so each object has to come back to the
        // pool it was taken from. A pooled object that finds the ring already holding capacity
        // entries is neither stored nor deleted, since its storage belongs to the block.
        if (IsPooled(obj)) {
            std::lock_guard<TsSpinLock> lock(mLock);
            if (mCount < mCapacity) {
                mHead = mHead == 0 ? mCapacity - 1 : mHead - 1;
                mRing[mHead] = obj;
                ++mCount;
            }
            return;
        }
        delete obj;
    }

    // Both ends are inclusive, and a pool that is not initialized reports nothing as pooled, so
    // its heap objects are deleted on return.
    bool IsPooled(const T *obj) const { return mObjs != nullptr && obj >= mObjs && obj <= mLast; }

    const std::string &Name() const { return mName; }
    uint32_t Capacity() const { return mCapacity; }
    uint32_t Size()
    {
        std::lock_guard<TsSpinLock> lock(mLock);
        return mCount;
    }
    const T *First() const { return mObjs; }
    const T *Last() const { return mLast; }
    uint32_t Head() const { return mHead; }
    uint32_t Tail() const { return mTail; }

private:
    int32_t InitRing()
    {
        // Checked before the ring is touched, so a zero capacity leaves any existing ring as it
        // was.
        if (mCapacity == 0) {
            return -3;
        }
        std::lock_guard<TsSpinLock> lock(mLock);
        mCount = 0;
        mHead = 0;
        mTail = 0;
        // A ring that is already there is reused as it is, and the indices and count start again
        // from 0.
        if (mRing == nullptr) {
            mRing = new (std::nothrow) T *[mCapacity];
            if (mRing == nullptr) {
                return -2;
            }
        }
        return 0;
    }

    std::mutex mMutex;
    std::string mName;
    T *mObjs = nullptr;
    T *mLast = nullptr;
    T **mRing = nullptr;
    TsSpinLock mLock;
    uint32_t mCapacity = 0;
    uint32_t mCount = 0;
    uint32_t mHead = 0;
    uint32_t mTail = 0;
};

}  // namespace ryx::tierswap
