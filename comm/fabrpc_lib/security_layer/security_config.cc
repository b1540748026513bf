#include "comm/fabrpc_lib/security_layer/security_config.h"

namespace ryx::rpc {

// A function-local static is built once on first call, and C++11 makes that initialisation
// thread-safe.
SecurityConfig &SecurityConfig::GetInstance()
{
    static SecurityConfig config;
    return config;
}

}  // namespace ryx::rpc
