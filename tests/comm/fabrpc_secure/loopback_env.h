// Loopback UCX for every test process and the peers it spawns, unless the
// caller chose otherwise: the CTest environment property carries one
// variable only (UCX_TLS for the .tcp variant).
#pragma once

#include <cstdlib>

namespace ryx::test {

struct LoopbackEnv {
    LoopbackEnv()
    {
        setenv("UCX_NET_DEVICES", "lo", 0);
        setenv("UCX_WARN_UNUSED_ENV_VARS", "n", 0);
    }
};

inline LoopbackEnv gLoopbackEnv;

}  // namespace ryx::test
