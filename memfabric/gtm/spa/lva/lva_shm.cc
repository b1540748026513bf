// The node's pool: one anonymous shared-memory file, mapped whole and joined
// as DRAM of NUMA node 0.
#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include "memfabric/common/mf_config.h"
#include "memfabric/common/mf_log.h"
#include "memfabric/common/mf_thread.h"
#include "memfabric/gtm/spa/lva/lva_media.h"

namespace {

// Touch writes one byte per TOUCH_STEP bytes of the mapping.
constexpr uint64_t TOUCH_STEP = 4096;

int gShmFd = -1;
void *gShmAddr = nullptr;
uint64_t gShmLength = 0;

uint64_t PhysicalMemory()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    // If sysconf fails this returns 0, so under TCP any pool is then refused.
    return pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) : 0;
}

void Touch(char *addr, uint64_t length)
{
    for (uint64_t off = 0; off < length; off += TOUCH_STEP) {
        // Each write makes the kernel back that page now rather than on first use.
        addr[off] = 0;
    }
}

}  // namespace

extern "C" void LvaShmExit(void)
{
    // Exit tolerates partial setup, so every failure path in LvaShmInit can call it. The mapping
    // stays valid after the descriptor is closed.
    if (gShmFd >= 0) {
        (void)close(gShmFd);
        gShmFd = -1;
    }
    if (gShmAddr != nullptr) {
        (void)munmap(gShmAddr, gShmLength);
        gShmAddr = nullptr;
    }
    gShmLength = 0;
}

extern "C" int LvaShmInit(void)
{
    uint64_t length = MfConfigFileSize();
    if (length == 0) {
        length = LVA_DEFAULT_POOL_SIZE;
    }
    // Under the TCP protocol every page is written at start; a pool the
    // machine cannot back would get the process killed part-way.
    bool touch = MfConfigRpcProtocol() == MF_PROTOCOL_TCP;
    if (touch && length > PhysicalMemory()) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Pool size(%llu) exceeds physical memory(%llu), refused to touch it.",
                     static_cast<unsigned long long>(length), static_cast<unsigned long long>(PhysicalMemory()));
        return -1;
    }
    // Close-on-exec: a program this process starts must not inherit the pool.
    // Descriptor passing to clients is unaffected.
    gShmFd = memfd_create(LVA_POOL_FILE_NAME, MFD_CLOEXEC);
    if (gShmFd < 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Open file failed, errno(%d).", errno);
        return -1;
    }
    if (ftruncate(gShmFd, static_cast<off_t>(length)) != 0) {
        // errno is saved first because LvaShmExit's close and munmap may overwrite it.
        int err = errno;
        LvaShmExit();
        MF_LOG_LIMIT(MF_LOG_ERROR, "Ftruncate file failed with errno(%d).", err);
        return -1;
    }
    void *addr = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, gShmFd, 0);
    if (addr == MAP_FAILED) {
        int err = errno;
        LvaShmExit();
        MF_LOG_LIMIT(MF_LOG_ERROR, "Mmap file to memory failed with errno (%d).", err);
        return -1;
    }
    gShmAddr = addr;
    gShmLength = length;
    if (touch) {
        uint64_t start = MfGetNanoTime();
        Touch(static_cast<char *>(addr), length);
        MF_LOG_LIMIT(MF_LOG_WARN, "Init cost(%lu)(ns).", static_cast<unsigned long>(MfGetNanoTime() - start));
    }
    uint32_t fdId = 0;
    // The returned fdId is recorded with the joined media region.
    if (LvaMemMediaFdInsert(gShmFd, &fdId) != 0) {
        LvaShmExit();
        return -1;
    }
    uintptr_t begin = reinterpret_cast<uintptr_t>(addr);
    // The whole mapping joins as DRAM of NUMA node 0. A failure here unmaps and closes the pool.
    LvaMediaJoin join = {LVA_MEDIUM_DRAM, 0, begin, begin + length, fdId};
    if (MediaRegionJoin(&join) != 0) {
        LvaShmExit();
        return -1;
    }
    return 0;
}

extern "C" int LvaShmFd(void)
{
    return gShmFd;
}

extern "C" void *LvaShmAddr(void)
{
    return gShmAddr;
}

extern "C" uint64_t LvaShmLength(void)
{
    return gShmLength;
}
