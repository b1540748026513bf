// Test hook: makes the next guarded non-throwing allocation report no memory,
// so the callers' out-of-memory paths can be exercised.
#pragma once

#include <atomic>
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

// MakeRef that honours the hook.
template <typename T, typename... Args>
Ref<T> MakeRefOrFault(Args &&...args)
{
    if (TakeAllocFault()) {
        return Ref<T>();
    }
    return MakeRef<T>(std::forward<Args>(args)...);
}

}  // namespace ryx::common
