// Process-wide objects of the library, created at load and destroyed at unload.
#pragma once

#include "comm/fabrpc_lib/fabrpc_api.h"

namespace ryx::rpc {

class EventManager;
class NetStackFactory;
class Health;

class FABRPC_API Global {
public:
    // Null when it could not be allocated at load.
    static EventManager *GetEventManager();
    // Starts the health monitor first; null when it could not be allocated.
    static NetStackFactory *GetNetStackFactory();
    // Never null.
    static Health *GetHealth();
};

}  // namespace ryx::rpc
