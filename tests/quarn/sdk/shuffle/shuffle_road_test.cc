// The main road on production daemons: a meta-node ryxd and a worker ryxd
// (the real fabric libraries) on one ZooKeeper chroot, in a network
// namespace of the case's own with a ZooKeeper server there; a driver and
// an executor, each a process of its own (this binary again, in a role),
// run an application through the library copied into the worker's tree.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarn/sdk/shuffle/base/hash_blob_fixture.h"
#include "quarn/sdk/shuffle/daemon_road.h"
#include "support/scoped_env.h"
#include "support/two_node.h"

extern char **environ;

namespace {

using namespace ryx::test;

const std::string NS = "app_7_1";
const std::string TOKEN = "0123456789abcdefghijklmnopqrstuv";

// The client roles; the process's exit code tells how they went.
[[noreturn]] void RunRole(const std::string &role, const std::string &lib, const std::string &home)
{
    ShuffleApi api;
    auto fail = [&](const std::string &step) {
        std::cerr << "ROLE " << role << " failed at " << step << ": "
                  << (api.ShuffleGetLastErrorMessage != nullptr ? api.LastError() : dlerror()) << std::endl;
        std::exit(2);
    };
    if (!api.Open(lib)) {
        fail("open");
    }
    const char *ns = NS.c_str();
    if (role == "driver") {
        if (api.ShuffleInitialize(home.c_str(), "24.0.0", "linux-x86_64", 0) != 0) {
            fail("initialize");
        }
        if (api.ShuffleBagBatchCreate(ns, "Spark_app_7_1_3", 4, 1, 0) != 0) {
            fail("bag batch create");
        }
        std::exit(0);
    }
    int32_t node = -1;
    uint64_t blob = 0;
    void *address = nullptr;
    uint32_t total = 0;
    HashBlob layout(1048576, 131072, {std::string(40000, 'a'), std::string(3000, 'b'), "", std::string(9, 'c')});
    auto step = [&](const char *name, uint32_t result) {
        if (result != 0) {
            fail(name);
        }
    };
    step("initialize", api.ShuffleInitialize(home.c_str(), "24.0.0", "linux-x86_64", 1));
    step("register", api.RegisterShuffleApp(ns, false, TOKEN.c_str(), &node));
    step("heartbeat start", api.HeartBeat(ns, 0, "exec1", "content1", 1));
    step("get", api.ShuffleLocalBlobGet(ns, "Spark_app_7_1_3_12", 1048576, 4, 0, &blob));
    step("obtain", api.ShuffleBlobObtainRawAddress(blob, &address, ns));
    std::memcpy(address, layout.bytes.data(), layout.bytes.size());
    step("commit", api.ShuffleLocalBlobCommit(ns, blob, 0, 12, 12, 4, 3, 0, 131072, &total));
    if (total == 0) {
        fail("commit total");
    }
    step("release", api.ShuffleBlobReleaseRawAddress(blob, address));
    step("map status", api.MapTaskStatusUpdate(ns, 1, 3, 2, 12, 12, 1));
    step("heartbeat stop", api.HeartBeat(ns, 0, "exec1", "content1", 0));
    // The metadata service names a stage's application "Spark_" + application.
    step("stage shuffle id", api.SetStageShuffleId("Spark_app_7_1", 2, 3));
    step("bag batch remove", api.ShuffleBagBatchRemove(ns, "Spark_app_7_1_3", 4));
    step("application completed", api.MarkApplicationCompleted(ns));
    step("unregister", api.UnRegisterShuffleApp(ns));
    step("uninitialize", api.ShuffleUninitialize());
    std::exit(0);
}

int RunClient(const std::string &role, const std::string &lib, const std::string &home)
{
    char self[4096] = {0};
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) {
        return -1;
    }
    const auto *info = testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> env{"RYX_ROAD_ROLE=" + role, "RYX_ROAD_LIB=" + lib, "RYX_ROAD_HOME=" + home};
    for (char **e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    auto run = RunProcess({self, std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()}, env);
    if (run.status != 0) {
        std::cerr << run.out << std::endl;
    }
    return run.status;
}

TEST(ShuffleRoad, ApplicationRunsOnProductionDaemons)
{
    if (const char *role = getenv("RYX_ROAD_ROLE")) {
        RunRole(role, getenv("RYX_ROAD_LIB"), getenv("RYX_ROAD_HOME"));
    }
    RYX_TWO_NODE_CASE();
    NetnsZooKeeper zk;
    ASSERT_FALSE(zk.Hosts().empty());
    ScopedEnv zkHosts(kZkHostsVar, zk.Hosts());

    DaemonRoad road;
    std::string why = road.Start();
    ASSERT_EQ(why, "");
    const std::string &lib = road.mLib;
    const std::string &home = road.mWorker->Path();
    EXPECT_EQ(RunClient("driver", lib, home), 0);
    EXPECT_EQ(RunClient("executor", lib, home), 0);
    EXPECT_EQ(road.mWorkerDaemon->Stop(), 0);
    EXPECT_EQ(road.mMetaDaemon->Stop(), 0);
}

}  // namespace
