// One request of the NVMe file swapper, from the operation that accepts it
// through the path's queue and AIO back to the pool.
#pragma once

#include <cstdint>

#include "tierswap/src/ts_task_queue.h"
#include "tierswap/src/ts_types.h"

namespace ryx::tierswap {

enum TsIoType : uint8_t {
    TS_IO_READ = 0,
    TS_IO_WRITE = 1,
    TS_IO_ALLOC_WRITE = 2,
    TS_IO_ALLOC = 3,
    TS_IO_DELETE = 4,
};

const char *TsIoTypeName(uint8_t ioType);

struct NVMeFileSwapTask {
    uint64_t words[2] = {0, 0};
    uint64_t usrCtx = 0;
    FBId buckId;
    uint32_t offset = 0;
    uint64_t buffer = 0;
    uint32_t length = 0;
    uint16_t pathIdx = 0;
    uint8_t ioType = TS_IO_ALLOC_WRITE;
    uint8_t retryCount = 0;
    uint8_t stopFlag = 0;

    // Every field cleared: what a task from the pool or the heap starts as.
    void Clear() { *this = NVMeFileSwapTask(); }
    // Clears all but the retry count.
    void Reset()
    {
        uint8_t retries = retryCount;
        Clear();
        retryCount = retries;
    }
};

using FileSwapQueue = TsTaskQueue<NVMeFileSwapTask>;

}  // namespace ryx::tierswap
