// The fixture's ZooKeeper server (scripts/services/zookeeper.sh), started
// inside a case's own network namespace, where the shared one cannot be
// reached. The including binary names RYX_SOURCE_DIR.
#pragma once

#include <stdlib.h>

#include <string>

#include "support/run_process.h"
#include "support/temp_dir.h"

namespace ryx::test {

// Start() exports its address as RYX_TEST_ZK_HOSTS; stopped when it goes.
class NamespaceZooKeeper {
public:
    bool Start()
    {
        auto run = RunProcess(
            {"/bin/bash", std::string(RYX_SOURCE_DIR) + "/scripts/services/zookeeper.sh", "start", mDir.Path() + "/zk"},
            {});
        const std::string tag = "RYX_TEST_ZK_HOSTS=";
        size_t at = run.out.find(tag);
        if (run.status != 0 || at == std::string::npos) {
            return false;
        }
        std::string hosts = run.out.substr(at + tag.size());
        hosts = hosts.substr(0, hosts.find_first_of("\r\n"));
        mStarted = true;
        return setenv("RYX_TEST_ZK_HOSTS", hosts.c_str(), 1) == 0;
    }
    ~NamespaceZooKeeper()
    {
        if (mStarted) {
            (void)RunProcess({"/bin/bash", std::string(RYX_SOURCE_DIR) + "/scripts/services/zookeeper.sh", "stop",
                              mDir.Path() + "/zk"},
                             {});
        }
    }

private:
    TempDir mDir;
    bool mStarted = false;
};

}  // namespace ryx::test
