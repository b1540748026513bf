// The InfiniBand check: while enabled, the link and GID-table flags follow
// the asynchronous events of the kept devices, and mVersion grows when the
// network comes back. Disabled (no RC transport, no verbs library, no usable
// port), the network always counts as active and the version never moves.
// Flags and version are atomics read from any thread; the daemon may add 1
// to mVersion to force a worker rebuild.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "comm/fabrpc_lib/fabrpc_api.h"
#include "comm/fabrpc_lib/netstack/health/ibv_hook.h"

namespace ryx::rpc {

class EventManager;

class FABRPC_API IBCheck {
public:
    virtual ~IBCheck() = default;
    bool RegisterEvent(EventManager *eventManager);
    void DeregisterEvent(EventManager *eventManager);
    bool NetActive() const { return !mEnabled.load() || (mPortActive.load() && mGidActive.load()); }
    uint64_t GetVersion() const { return mVersion.load(); }
    // Read handler of one device's asynchronous-event descriptor.
    bool AsyncEventHandler(ibv_context *ctx);

    std::atomic<uint64_t> mVersion{0};

private:
    std::mutex mMutex;
    std::unordered_map<int32_t, uint64_t> mRegistrations;
    std::atomic<bool> mPortActive{false};
    std::atomic<bool> mGidActive{false};
    IBVHook mHook;
    std::atomic<bool> mEnabled{false};
};

}  // namespace ryx::rpc
