// Glue between a swapper's completion callable and the host's handler
// function: one adapter per registration, and the registry of adapters not
// yet freed.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "tierswap/src/capi/tierswap_api.h"
#include "tierswap/src/ts_types.h"

namespace ryx::tierswap {

class EpHdlAdp {
public:
    EpHdlAdp(TsCompletionFunc handler, uint64_t usrCtx) : mHandler(handler), mUsrCtx(usrCtx) {}
    // Engine threads, once per completion; no lock, no allocation.
    void SwapCompletion(const _swap_completion_ctx_ &ctx) const;

private:
    TsCompletionFunc mHandler;
    uint64_t mUsrCtx;
};

struct EpHdlMgr {
    std::mutex mutex;
    std::unordered_set<uint64_t> handlers;
};

extern EpHdlMgr gEpHdlMgr;

}  // namespace ryx::tierswap
