// A node started through BM_ServerInit in local mode (a sparse pool under
// "rc") in a fresh process; callers run inside RYX_TWO_NODE_CASE, since the
// descriptor socket's name is one per network namespace.
#pragma once

#include <string>

#include "memfabric/vexl/rmem/bm_server.h"
#include "support/two_node.h"
#include "tests/memfabric/vexl/rmem/bm_local_env.h"

namespace ryx::test {

constexpr uint64_t SERVER_POOL_SIZE = 53687091200ULL;

inline std::string ServerConf(bool isolated)
{
    return DropKey(BaseMfConf(), "ryx.mf.protocol") +
           "ryx.mf.protocol = rc\nryx.quarn.server.isIsolated = " + (isolated ? "true" : "false") + "\n";
}

// Starts the node through the server interface on the mf.conf conf and runs check.
template <typename Check>
void OnServerConf(const std::string &conf, Check check)
{
    RYX_EXPECT_IN_FRESH_PROCESS([&check, &conf] {
        static MfHome *home = new MfHome(conf);
        MfLogSetLimitClockForTest(BmTestLogClock);
        MfSetInitExitDelayForTest(0);
        int ret = BM_ServerInit(home->Path().c_str(), MF_INIT_FLAG_LOCAL_MODE);
        return ret != 0 ? "BM_ServerInit gave " + std::to_string(ret) + "\n" : check(home->Path());
    });
}

template <typename Check>
void OnServer(bool isolated, Check check)
{
    OnServerConf(ServerConf(isolated), check);
}

}  // namespace ryx::test
