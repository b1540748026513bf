// Health of the network under UCX. Until the InfiniBand monitor is built the
// network always counts as active and its version never changes, so stacks
// never rebuild their workers.
#pragma once

#include <cstdint>

#include "comm/fabrpc_lib/fabrpc_api.h"

namespace ryx::rpc {

class FABRPC_API IBCheck {
public:
    virtual ~IBCheck() = default;
    bool NetActive() const { return true; }
    uint64_t GetVersion() const { return 0; }
};

class FABRPC_API Health {
public:
    virtual ~Health() = default;
    // Nothing to watch yet; reports started.
    bool Start() { return true; }
    void Stop() {}
    IBCheck &GetIBCheck() { return mIbCheck; }

private:
    IBCheck mIbCheck;
};

}  // namespace ryx::rpc
