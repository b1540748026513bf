// Page tables of a freshly mapped blob filled in one call, so that the
// first touch of each page is not a fault of its own: a blob is mapped
// anew for every task, and a write fault on a shared mapping maps a single
// page. Best effort: where the kernel lacks it, the first touches fault as
// before.
#pragma once

#include <sys/mman.h>

#include <cstdint>

namespace ryx::quarn {

// address: the page-aligned start of a mapping; length: the bytes about to
// be read (or written) from there.
inline void PrefaultRange(void *address, uint64_t length, bool forWrite)
{
    if (address == nullptr || length == 0) {
        return;
    }
    (void)madvise(address, length, forWrite ? MADV_POPULATE_WRITE : MADV_POPULATE_READ);
}

}  // namespace ryx::quarn
