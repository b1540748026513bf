// Starts the daemon's binding over the real libmemobj in one call: an install
// tree at home whose mf.conf describes a host on 127.0.0.1, the RYX_*
// environment naming it, a ZooKeeper session at hosts and the binding's
// start. For a process that runs inside a network namespace of its own.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "quarn/server/big_memory/bm_server_api.h"
#include "support/mf_tree.h"
#include "support/two_node.h"
#include "zookeeper/zkglue.h"

#ifndef RYX_ZK_FIXTURE_DIR
#error "RYX_ZK_FIXTURE_DIR names the ZooKeeper client library fixture"
#endif

namespace ryx::test {

// "" once the binding runs, else why not.
inline std::string StartFabricBinding(const std::string &home, const char *hosts)
{
    if (InstallMfTree(home).empty()) {
        return "tree not made\n";
    }
    mkdir((home + "/conf").c_str(), 0700);
    std::ofstream(home + "/conf/mf.conf") << HostConf("127.0.0.1", 4000, "ryx.quarn.server.isIsolated = true\n");
    setenv("RYX_HOME", home.c_str(), 1);
    setenv("RYX_VERSION", "24.0.0", 1);
    setenv("RYX_BINARY_TYPE", "linux-x86_64", 1);
    AuthParamsStuc auth{};
    RyxZkConfParams conf{};
    conf.connectTimeout = 20;
    if (hosts == nullptr || RyxZookeeperInit(hosts, 10000, &auth, &conf, RYX_ZK_FIXTURE_DIR) != 0) {
        return "no ZooKeeper session\n";
    }
    if (quarn::BmServerInitialize(home.c_str()) != 0) {
        const char *error = quarn::BmServerGetLastErrorMessage();
        return std::string("binding not started: ") + (error == nullptr ? "" : error) + "\n";
    }
    return "";
}

}  // namespace ryx::test
