// Fixtures of the local-memory tests: a pool started from the settings
// record (sizes below mf.conf's minimum included), test memfds joined as
// other (medium, NUMA) pairs, and small readers of the pool file. Every start
// is process-wide, so callers run inside RYX_EXPECT_IN_FRESH_PROCESS.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "memfabric/common/mf_config.h"
#include "memfabric/common/mf_config_settings.h"
#include "memfabric/gtm/spa/lva/lva_id_builder.h"
#include "memfabric/gtm/spa/lva/lva_media.h"
#include "memfabric/gtm/spa/lva/lva_mem.h"
#include "memfabric/gtm/spa/lva/lva_mem_area.h"
#include "memfabric/gtm/spa/lva/lva_optimal.h"
#include "memfabric/gtm/spa/lva/lva_region.h"

namespace ryx::test {

constexpr uint64_t KiB = 1024ULL;
constexpr uint64_t MiB = 1024ULL * KiB;
constexpr uint64_t GiB = 1024ULL * MiB;

inline int StartPool(uint64_t size, uint32_t protocol = MF_PROTOCOL_RC)
{
    MfConfigSettings *settings = MfConfigSettingsForTest();
    settings->fileSize = size;
    settings->protocol = protocol;
    return LvaMemInit();
}

// The module's tables without a pool, for layouts made only of test memfds.
inline void StartWithoutPool()
{
    LvaIdBuilderInit();
    (void)LvaMemAreaInit();
    (void)LvaMemMediaFdInit();
    (void)LvaNumaInitOptimal();
}

inline uint64_t AllocatedBytes(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

inline uint64_t FileSize(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

inline uint64_t PoolBegin()
{
    return reinterpret_cast<uintptr_t>(LvaShmAddr());
}

inline uint64_t AlignUp(uint64_t value, uint64_t align)
{
    return (value + align - 1) / align * align;
}

// A sparse memfd mapped shared, its descriptor registered.
struct TestMedia {
    int fd = -1;
    uint64_t begin = 0;
    uint64_t size = 0;
    uint32_t fdId = 0;
};

inline bool MapMemfd(uint64_t size, TestMedia *out)
{
    out->fd = memfd_create("lva_test_media", MFD_CLOEXEC);
    if (out->fd < 0 || ftruncate(out->fd, static_cast<off_t>(size)) != 0) {
        return false;
    }
    void *addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, out->fd, 0);
    if (addr == MAP_FAILED) {
        return false;
    }
    out->begin = reinterpret_cast<uintptr_t>(addr);
    out->size = size;
    return LvaMemMediaFdInsert(out->fd, &out->fdId) == 0;
}

// Joins a memfd as (medium, numa) and, with region set, makes a memory region
// of it at once; "" or what failed.
inline std::string JoinMemfd(uint32_t medium, uint32_t numa, uint64_t size, TestMedia *out, bool region = true)
{
    if (!MapMemfd(size, out)) {
        return "memfd not mapped\n";
    }
    LvaMediaJoin join = {medium, numa, out->begin, out->begin + size, out->fdId};
    if (MediaRegionJoin(&join) != 0) {
        return "join failed\n";
    }
    if (!region) {
        return "";
    }
    LvaMediaRegion mr = {medium, numa, 0, 0, 0, 0};
    if (MediaRegionMalloc(&mr) != 0 || MemoryRegionJoin(&mr) != 0) {
        return "region not made\n";
    }
    return "";
}

// Waits, bounded, until no expansion of the medium runs.
inline bool WaitExpansionEnd(uint32_t medium)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (LvaIsMemExpand(medium, LVA_NUMA_MASK_ALL) != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline uint64_t Remain(uint32_t medium, uint32_t numa)
{
    LvaMemoryRegion *region = LvaGetMemoryRegion(medium, numa);
    return region == nullptr ? 0 : region->remain;
}

}  // namespace ryx::test
