// Bulk buffers (message bodies of several MiB) are fresh mappings each time:
// faulting them in page by page costs far more than the copies into them, so
// the 2 MiB-aligned middle of such a buffer asks for huge pages before its
// first touch. Smaller buffers are left alone.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace ryx::common {

inline void AdviseBulkPages(void *addr, size_t len)
{
    constexpr uintptr_t HUGE_PAGE = 2U << 20;
    constexpr size_t BULK_MIN = 4U << 20;
    if (addr == nullptr || len < BULK_MIN) {
        return;
    }
    uintptr_t begin = (reinterpret_cast<uintptr_t>(addr) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(addr) + len) & ~(HUGE_PAGE - 1);
    if (end > begin) {
        // Only a hint: without transparent huge pages the buffer works as before.
        (void)madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
    }
}

}  // namespace ryx::common
