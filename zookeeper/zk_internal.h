// Helpers shared by the files of libzkglue; nothing here is exported.
#pragma once

#include <stdlib.h>

#include <atomic>

#include "chkmem.h"
#include "ylog.h"

namespace ryx::zk {

constexpr int kYlogError = 4;

// One audit record: subject "zookeeper", the exported operation, the failing
// step and the outcome "failed".
inline void AuditFailed(const char *operation, const char *step)
{
    (void)YLOG_AuditLogMessageF("zookeeper", operation, step, "failed");
}

// Secrets are wiped over their whole length before their memory goes back.
inline void WipeAndFree(char *buffer, size_t length)
{
    if (buffer != nullptr) {
        if (length > 0) {
            (void)memset_s(buffer, length, 0, length);
        }
        free(buffer);
    }
}

// The bound pointers keep their exported C types; these give them atomic
// access without changing those types.
template <typename T>
inline T LoadBound(T &slot)
{
    return __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
}

template <typename T>
inline void StoreBound(T &slot, T value)
{
    __atomic_store_n(&slot, value, __ATOMIC_RELEASE);
}

}  // namespace ryx::zk
