// What the C client handle points to.
#pragma once

#include <cstdint>

#include "comm/fabrpc_lib/client.h"

namespace ryx::rpc {

struct ClientHandle {
    Client *mClient = nullptr;  // owned
    int64_t mTimeout = -1;      // ms, copied into the contexts the library chooses
};

}  // namespace ryx::rpc
