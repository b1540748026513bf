// The abstract swapper and the process-wide registry of swappers by name.
// Instance: any thread (registry mutex). The operations are specified by
// each implementation; their results are 0 or a negative engine code.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "tierswap/src/capi/tierswap_api.h"
#include "tierswap/src/ts_types.h"

namespace ryx::tierswap {

using SwapCompletionHandler = std::function<void(const _swap_completion_ctx_ &)>;

const char *TsTypeName(int32_t type);

class TierSwapper {
public:
    explicit TierSwapper(const std::string &name);
    virtual ~TierSwapper() = default;
    TierSwapper(const TierSwapper &) = delete;
    TierSwapper &operator=(const TierSwapper &) = delete;

    virtual int32_t Initialize(const _ts_option_ &options) = 0;
    virtual int32_t UnInitialize() = 0;
    virtual int32_t Start() = 0;
    virtual int32_t Stop() = 0;
    virtual int32_t CreateNamespace(const std::string &name, uint16_t &id) = 0;
    virtual int32_t RemoveNamespace(const std::string &name) = 0;
    virtual int32_t AsyncAlloc(uint16_t nsId, uint64_t usrCtx, uint32_t capacity) = 0;
    virtual int32_t AsyncWrite(uint16_t nsId, uint64_t usrCtx, uint64_t data, uint32_t size) = 0;
    virtual int32_t AsyncWrite2(uint64_t buckId, uint64_t usrCtx, uint32_t offset, uint64_t data, uint32_t size) = 0;
    virtual int32_t AsyncRead(uint64_t buckId, uint64_t usrCtx, uint64_t data, uint32_t size) = 0;
    virtual int32_t AsyncRemove(uint64_t buckId, uint64_t usrCtx) = 0;
    virtual const std::string &GetFilePath(uint64_t buckId) = 0;
    virtual uint64_t GetFileOffset(uint64_t buckId) = 0;
    virtual std::string ToString() = 0;

    // Registers the completion callable, replacing the earlier one whole;
    // owner tags who it calls (the adapter address), so that the adapter's
    // release can clear it. Only while the swapper's threads do not run.
    void SetCompletionHandler(SwapCompletionHandler handler, uint64_t owner)
    {
        mCompletionHandler = std::move(handler);
        mHandlerOwner = owner;
    }
    void ClearCompletionHandlerOf(uint64_t owner)
    {
        if (owner != 0 && mHandlerOwner == owner) {
            mCompletionHandler = nullptr;
            mHandlerOwner = 0;
        }
    }
    const std::string &Name() const { return mName; }
    const _ts_option_ &Options() const { return mOptions; }

    // The swapper registered under the name, a new one of the type, or null.
    static TierSwapper *Instance(int32_t type, const std::string &name);
    // Takes the swapper out of the registry (by name) without deleting it.
    static void Unregister(TierSwapper *swapper);

    static std::map<std::string, TierSwapper *> gInstances;
    static std::mutex gMutex;

protected:
    std::string mName;
    _ts_option_ mOptions;
    SwapCompletionHandler mCompletionHandler;
    uint64_t mHandlerOwner = 0;
};

// Process-wide unique-id record; nothing draws from it.
struct TsUId {
    uint32_t counter = 1;
    uint64_t createSeconds = 0;
    uint64_t base = 1ULL << 32;
    static TsUId *Instance();
};

}  // namespace ryx::tierswap
