// Test hooks of the object service.
#include "memfabric/vexl/rmem/bmobj_test_hooks.h"

#include <atomic>

namespace {

std::atomic<uint32_t> gNsDestroyDelay{60};
std::atomic<uint64_t> gChunks{0};
std::atomic<uint64_t> gRemoteMetaReads{0};

}  // namespace

extern "C" void BmObjSetNsDestroyDelayForTest(uint32_t seconds)
{
    gNsDestroyDelay.store(seconds);
}

extern "C" uint32_t BmObjNsDestroyDelay(void)
{
    return gNsDestroyDelay.load();
}

extern "C" void BmObjCountChunk(void)
{
    gChunks.fetch_add(1, std::memory_order_relaxed);
}

extern "C" void BmObjCountRemoteMetaRead(void)
{
    gRemoteMetaReads.fetch_add(1, std::memory_order_relaxed);
}

extern "C" uint64_t BmObjChunkCountForTest(void)
{
    return gChunks.load();
}

extern "C" uint64_t BmObjRemoteMetaReadCountForTest(void)
{
    return gRemoteMetaReads.load();
}

extern "C" void BmObjResetCountersForTest(void)
{
    gChunks.store(0);
    gRemoteMetaReads.store(0);
}
