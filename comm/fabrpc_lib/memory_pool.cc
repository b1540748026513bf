/*
 * Hands out memory for discarding data: any length up to INNER_SIZE gets the same static
 * 64-byte-aligned area, and longer ones up to MAX_BLACK_HOLE get a fresh heap block. PutBlackHole
 * tells the two apart by address, so it frees only heap blocks.
 */
#include "comm/fabrpc_lib/memory_pool.h"

#include <cstdlib>

#include "common/util/log_line.h"

namespace ryx::rpc {

namespace {
alignas(64) unsigned char gInnerBlackHole[MemoryPool::INNER_SIZE];
}

MemoryPool::~MemoryPool()
{
    mInited.store(false, std::memory_order_release);
}

bool MemoryPool::Init()
{
    if (!mInited.load(std::memory_order_acquire)) {
        mInited.store(true, std::memory_order_release);
    }
    return true;
}

void *MemoryPool::InnerBlackHole()
{
    return gInnerBlackHole;
}

void *MemoryPool::GetBlackHole(uint64_t len)
{
    RYX_LOG_DEBUG("Get black hole len:" << len);
    if (len <= INNER_SIZE) {
        return gInnerBlackHole;
    }
    // Exactly MAX_BLACK_HOLE still goes to the heap; one byte more returns null.
    if (len > MAX_BLACK_HOLE) {
        return nullptr;
    }
    void *mem = std::malloc(len);
    if (mem == nullptr) {
        RYX_LOG_ERROR("Memory pool alloc failed.");
    }
    return mem;
}

void MemoryPool::PutBlackHole(void *addr)
{
    if (addr == nullptr) {
        return;
    }
    RYX_LOG_DEBUG("Put black hole addr :" << addr);
    if (addr == gInnerBlackHole) {
        return;
    }
    std::free(addr);
}

}  // namespace ryx::rpc
