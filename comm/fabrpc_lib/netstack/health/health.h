// The process's network health monitor: the InfiniBand check on an event
// manager of its own (one thread). Start and Stop are serialised; a start
// that failed is not retried (every later Start is false).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "comm/fabrpc_lib/fabrpc_api.h"
#include "comm/fabrpc_lib/netstack/health/ib_check.h"

namespace ryx::rpc {

class EventManager;

class FABRPC_API Health {
public:
    Health();
    virtual ~Health();
    bool Start();
    void Stop();
    IBCheck &GetIBCheck() { return mIbCheck; }

    IBCheck mIbCheck;

private:
    enum : int32_t { STOPPED = 0, STARTED = 1, STARTING = 2 };
    std::mutex mMutex;
    int32_t mState = STOPPED;
    std::unique_ptr<EventManager> mEventManager;
};

}  // namespace ryx::rpc
