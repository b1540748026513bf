// Test hook: makes a chosen guarded non-throwing allocation (the next one,
// or the n-th of a name) report no memory, so the callers' out-of-memory
// paths can be exercised.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/util/ref.h"

namespace ryx::common {

inline std::atomic<bool> &AllocFaultFlag()
{
    static std::atomic<bool> flag{false};
    return flag;
}

inline void FailNextAllocation()
{
    AllocFaultFlag().store(true, std::memory_order_release);
}

// True once after FailNextAllocation: the caller then behaves as if allocating failed.
inline bool TakeAllocFault()
{
    auto &flag = AllocFaultFlag();
    return flag.load(std::memory_order_relaxed) && flag.exchange(false, std::memory_order_acq_rel);
}

// The name whose n-th next guarded allocation fails (MakeNamedRefOrFault).
struct AllocFaultByName {
    std::atomic<const char *> name{nullptr};
    std::atomic<uint64_t> countdown{0};
};
inline AllocFaultByName &AllocFaultNamed()
{
    static AllocFaultByName armed;
    return armed;
}

// Fails the n-th next allocation made under name (1: the next); name must
// outlive the arming (a literal).
inline void FailAllocationNamed(const char *name, uint64_t n = 1)
{
    auto &armed = AllocFaultNamed();
    armed.countdown.store(n, std::memory_order_release);
    armed.name.store(name, std::memory_order_release);
}

// MakeRef that honours the hook.
template <typename T, typename... Args>
Ref<T> MakeRefOrFault(Args &&...args)
{
    if (TakeAllocFault()) {
        return Ref<T>();
    }
    return MakeRef<T>(std::forward<Args>(args)...);
}

// MakeRefOrFault for an allocation the tests can also fail by its name.
template <typename T, typename... Args>
Ref<T> MakeNamedRefOrFault(const char *name, Args &&...args)
{
    auto &armed = AllocFaultNamed();
    const char *target = armed.name.load(std::memory_order_acquire);
    if (target != nullptr && std::strcmp(target, name) == 0) {
        uint64_t left = armed.countdown.load(std::memory_order_relaxed);
        while (left != 0 && !armed.countdown.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel)) {
        }
        if (left == 1) {
            armed.name.store(nullptr, std::memory_order_release);
            return Ref<T>();
        }
    }
    return MakeRefOrFault<T>(std::forward<Args>(args)...);
}

}  // namespace ryx::common
