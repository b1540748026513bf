// The production daemons of a node pair for the shuffle client: a meta-node
// ryxd and a worker ryxd (the real fabric libraries) on one ZooKeeper
// chroot, and the client library copied into the worker's tree. The caller
// runs in a network namespace of its own with a ZooKeeper server there
// (RYX_TEST_ZK_HOSTS names it); the daemons are killed by their pids at the
// latest when the road goes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "quarn/sdk/shuffle/shuffle_lib.h"
#include "shuffle_host_fixture.h"
#include "support/bm_host.h"
#include "support/mf_tree.h"

namespace ryx::test {

constexpr auto kDaemonStart = std::chrono::seconds(120);

inline std::string DaemonLog(const std::string &home, bool audit)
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

// Both daemons started, the leader elected, the library in the worker's tree.
class DaemonRoad {
public:
    // "" when the road is up, else what failed.
    std::string Start()
    {
        ShuffleHostOptions metaOptions;
        metaOptions.metaList = "127.0.0.1";
        metaOptions.leader = "";
        metaOptions.extraConf = {{"ryx.tuning.enabled", "false"},
                                 {"ryx.quarn.rpc.manager.port", std::to_string(FreePort())}};
        mMeta = std::make_unique<ShuffleHostTree>(metaOptions);
        std::filesystem::create_directories(mMeta->Path() + "/leveldb");
        AddRyxConf(mMeta->Path(), {"ryx.kv.levelDB.path = " + mMeta->Path() + "/leveldb"});
        mMetaDaemon = std::make_unique<Daemon>(*mMeta, "ShuffleMetaService");
        if (!mMetaDaemon->Started()) {
            return "meta node: " + DaemonLog(mMeta->Path(), false);
        }
        if (!WaitFor([&] { return ZkRawClient(mMeta->mHosts).Exists(kLeaderPath); }, kDaemonStart)) {
            return "no leader record";
        }
        ShuffleHostOptions workerOptions;
        workerOptions.leader = "";
        workerOptions.extraConf = {{"ryx.tuning.enabled", "false"},
                                   {"ryx.quarn.rpc.shuffle_meta.port", std::to_string(mMeta->mMetaPort)}};
        for (const auto &item : mWorkerConf) {
            workerOptions.extraConf.push_back(item);
        }
        mWorker = std::make_unique<ShuffleHostTree>(workerOptions);
        std::error_code ec;
        std::filesystem::remove_all(FakeBmLibDir(mWorker->Path()), ec);
        if (InstallMfTree(mWorker->Path()).empty()) {
            return "lib/mf";
        }
        std::ofstream(mWorker->Path() + "/conf/mf.conf") << BmHostConf();
        mWorkerDaemon = std::make_unique<Daemon>(*mWorker, "shuffleService");
        if (!mWorkerDaemon->Started()) {
            return "worker: " + DaemonLog(mWorker->Path(), false);
        }
        mLib = InstallShuffleLib(mWorker->Path());
        return mLib.empty() ? "library copy" : "";
    }

    // Settings the worker's tree gets besides the road's own.
    std::vector<std::pair<std::string, std::string>> mWorkerConf;
    std::unique_ptr<ShuffleHostTree> mMeta;
    std::unique_ptr<ShuffleHostTree> mWorker;
    std::unique_ptr<Daemon> mMetaDaemon;
    std::unique_ptr<Daemon> mWorkerDaemon;
    std::string mLib;
};

}  // namespace ryx::test
