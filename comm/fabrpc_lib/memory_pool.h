// Black holes: memory whose content nobody reads, for draining messages that
// must leave the transport. Up to 4 MiB share one static area (any number of
// threads at once); longer ones get a heap block, up to 4 GiB. No locks.
#pragma once

#include <atomic>
#include <cstdint>

#include "comm/fabrpc_lib/fabrpc_api.h"

namespace ryx::rpc {

class FABRPC_API MemoryPool {
public:
    static constexpr uint64_t INNER_SIZE = 4194304;
    static constexpr uint64_t MAX_BLACK_HOLE = 1ULL << 32;

    MemoryPool() = default;
    ~MemoryPool();
    bool Init();

    static void *InnerBlackHole();
    // Null above 4 GiB or when the heap refuses.
    static void *GetBlackHole(uint64_t len);
    // Ignores null and the inner area; frees heap blocks.
    static void PutBlackHole(void *addr);

private:
    std::atomic<bool> mInited{false};
};

}  // namespace ryx::rpc
