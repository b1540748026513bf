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
#include "quarn/sdk/shuffle/shuffle_lib.h"
#include "shuffle_host_fixture.h"
#include "support/bm_host.h"
#include "support/mf_tree.h"
#include "support/scoped_env.h"
#include "support/two_node.h"

extern char **environ;

namespace {

using namespace ryx::test;

const std::string NS = "app_7_1";
const std::string TOKEN = "0123456789abcdefghijklmnopqrstuv";
constexpr auto kDaemonStart = std::chrono::seconds(120);

std::string DaemonLog(const std::string &home, bool audit)
{
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(home + "/logs", ec)) {
        std::string name = entry.path().filename();
        if (name.rfind("ryxd.", 0) == 0 && (name.rfind("ryxd.audit.", 0) == 0) == audit) {
            return ReadFileText(entry.path());
        }
    }
    return "";
}

class Daemon {
public:
    Daemon(const ShuffleHostTree &tree, const std::string &service) : mHome(tree.Path())
    {
        auto env = tree.Env({std::string("LD_LIBRARY_PATH=") + RYX_BUILD_LIB_DIR});
        mPid = SpawnProcess({RYX_DAEMON}, &env);
        mStarted = "[" + std::to_string(mPid) + "][start][" + service + "][SUCCESS]";
    }
    ~Daemon()
    {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
    }
    bool Started()
    {
        return mPid > 0 &&
               WaitFor([&] { return DaemonLog(mHome, true).find(mStarted) != std::string::npos; }, kDaemonStart);
    }
    // SIGTERM; the exit code, -1 when it did not end normally in time.
    int Stop()
    {
        kill(mPid, SIGTERM);
        int status = -1;
        if (!WaitFor([&] { return waitpid(mPid, &status, WNOHANG) == mPid; }, std::chrono::seconds(60))) {
            return -1;
        }
        mPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string mHome;
    std::string mStarted;
    pid_t mPid = -1;
};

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
    step("heartbeat start", api.HeartBeat(ns, 0, "exec1", "", 1));
    step("get", api.ShuffleLocalBlobGet(ns, "Spark_app_7_1_3_12", 1048576, 4, 0, &blob));
    step("obtain", api.ShuffleBlobObtainRawAddress(blob, &address, ns));
    std::memcpy(address, layout.bytes.data(), layout.bytes.size());
    step("commit", api.ShuffleLocalBlobCommit(ns, blob, 0, 12, 12, 4, 3, 0, 131072, &total));
    if (total == 0) {
        fail("commit total");
    }
    step("release", api.ShuffleBlobReleaseRawAddress(blob, address));
    step("map status", api.MapTaskStatusUpdate(ns, 1, 3, 2, 12, 12, 1));
    step("heartbeat stop", api.HeartBeat(ns, 0, "exec1", "", 0));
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

    ShuffleHostOptions metaOptions;
    metaOptions.metaList = "127.0.0.1";
    metaOptions.leader = "";
    metaOptions.extraConf = {{"ryx.tuning.enabled", "false"},
                             {"ryx.quarn.rpc.manager.port", std::to_string(FreePort())}};
    ShuffleHostTree meta(metaOptions);
    std::filesystem::create_directories(meta.Path() + "/leveldb");
    AddRyxConf(meta.Path(), {"ryx.kv.levelDB.path = " + meta.Path() + "/leveldb"});
    Daemon metaDaemon(meta, "ShuffleMetaService");
    ASSERT_TRUE(metaDaemon.Started()) << DaemonLog(meta.Path(), false);
    ASSERT_TRUE(WaitFor([&] { return ZkRawClient(meta.mHosts).Exists(kLeaderPath); }, kDaemonStart));

    ShuffleHostOptions workerOptions;
    workerOptions.leader = "";
    workerOptions.extraConf = {{"ryx.tuning.enabled", "false"},
                               {"ryx.quarn.rpc.shuffle_meta.port", std::to_string(meta.mMetaPort)}};
    ShuffleHostTree worker(workerOptions);
    std::error_code ec;
    std::filesystem::remove_all(FakeBmLibDir(worker.Path()), ec);
    ASSERT_FALSE(InstallMfTree(worker.Path()).empty());
    std::ofstream(worker.Path() + "/conf/mf.conf") << BmHostConf();
    Daemon workerDaemon(worker, "shuffleService");
    ASSERT_TRUE(workerDaemon.Started()) << DaemonLog(worker.Path(), false);

    std::string lib = InstallShuffleLib(worker.Path());
    ASSERT_FALSE(lib.empty());
    EXPECT_EQ(RunClient("driver", lib, worker.Path()), 0);
    EXPECT_EQ(RunClient("executor", lib, worker.Path()), 0);
    EXPECT_EQ(workerDaemon.Stop(), 0);
    EXPECT_EQ(metaDaemon.Stop(), 0);
}

}  // namespace
