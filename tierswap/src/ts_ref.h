// Counted reference of the swap engine. The count lives in the object
// (IncreaseRef/DecreaseRef, starting at 0); the holder that brings it to 0
// destroys the object. Ownership runs one way: swapper -> file manager ->
// groups -> level files, so there are no cycles.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace ryx::tierswap {

// Base for objects held through TsRef.
class TsCounted {
public:
    virtual ~TsCounted() = default;
    void IncreaseRef() { mRefCount.fetch_add(1, std::memory_order_relaxed); }
    void DecreaseRef()
    {
        if (mRefCount.fetch_sub(1, std::memory_order_release) == 1) {
            std::atomic_thread_fence(std::memory_order_acquire);
            delete this;
        }
    }
    uint32_t RefCount() const { return mRefCount.load(std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> mRefCount{0};
};

template <typename T>
class TsRef {
public:
    TsRef() = default;
    explicit TsRef(T *obj) : mObj(obj)
    {
        if (mObj != nullptr) {
            mObj->IncreaseRef();
        }
    }
    TsRef(const TsRef &other) : TsRef(other.mObj) {}
    TsRef(TsRef &&other) noexcept : mObj(std::exchange(other.mObj, nullptr)) {}
    ~TsRef() { Reset(); }
    TsRef &operator=(const TsRef &other)
    {
        if (this != &other) {
            TsRef copy(other);
            std::swap(mObj, copy.mObj);
        }
        return *this;
    }
    TsRef &operator=(TsRef &&other) noexcept
    {
        if (this != &other) {
            Reset();
            mObj = std::exchange(other.mObj, nullptr);
        }
        return *this;
    }
    void Reset()
    {
        if (mObj != nullptr) {
            std::exchange(mObj, nullptr)->DecreaseRef();
        }
    }
    T *Get() const { return mObj; }
    T *operator->() const { return mObj; }
    T &operator*() const { return *mObj; }
    explicit operator bool() const { return mObj != nullptr; }

private:
    T *mObj = nullptr;
};

// One-byte spin lock of the rings: taken for a handful of instructions only.
inline void TsCpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

class TsSpinLock {
public:
    void lock()
    {
        // Waiters read until the lock looks free rather than writing the
        // line over and over.
        while (mFlag.exchange(1, std::memory_order_acquire) != 0) {
            while (mFlag.load(std::memory_order_relaxed) != 0) {
                TsCpuRelax();
            }
        }
    }
    void unlock() { mFlag.store(0, std::memory_order_release); }

private:
    std::atomic<uint8_t> mFlag{0};
};

}  // namespace ryx::tierswap
