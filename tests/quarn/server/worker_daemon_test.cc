// The production ryxd in an install tree: on a worker node (the fake
// big-memory libraries answering success) it runs the shuffle service with
// its threads on 127.0.0.1, answers the leader the ZooKeeper record names
// and stops cleanly on SIGTERM after serving; on a meta node it runs the
// metadata service instead.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/rpc/opcodes.h"
#include "quarn/message/shuffle/meta_leader_info.h"
#include "shuffle_host_fixture.h"
#include "support/run_process.h"
#include "support/tcp_table.h"

namespace ryx::test {
namespace {

constexpr auto kDaemonStart = std::chrono::seconds(90);

// The daemon's run log (or its audit log) under home/logs.
std::string DaemonLog(const std::string &home, bool audit = false)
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

// Local addresses (hex, as /proc/net/tcp writes them) listening on port.
std::vector<std::string> ListeningAddresses(uint16_t port)
{
    return ryx::test::TcpSockets(port, "0A");
}

// How many threads of pid carry each name.
std::map<std::string, int> ThreadNames(pid_t pid)
{
    std::map<std::string, int> names;
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string name = ReadFileText(task.path().string() + "/comm");
        if (!name.empty() && name.back() == '\n') {
            name.pop_back();
        }
        ++names[name];
    }
    return names;
}

class Daemon {
public:
    explicit Daemon(const ShuffleHostTree &tree)
    {
        auto env = tree.Env();
        mPid = SpawnProcess({RYX_DAEMON}, &env);
    }
    ~Daemon()
    {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
    }
    // SIGTERM; the exit code, -1 when it did not exit normally in time.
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
    pid_t mPid = -1;
};

TEST(WorkerDaemonTest, RunsTheShuffleServiceAndStopsCleanly)
{
    ShuffleHostOptions options;
    options.extraConf = {{"ryx.tuning.enabled", "false"}};
    ShuffleHostTree tree(options);
    EngineStub leader;
    ASSERT_TRUE(leader.Start(tree.mMetaPort));
    Daemon daemon(tree);
    ASSERT_GT(daemon.mPid, 0);
    const std::string pid = std::to_string(daemon.mPid);
    const std::string started = "[" + pid + "][start][shuffleService][SUCCESS]";
    ASSERT_TRUE(WaitFor([&] { return DaemonLog(tree.Path(), true).find(started) != std::string::npos; }, kDaemonStart))
        << DaemonLog(tree.Path());
    const auto listening = ListeningAddresses(tree.mServerPort);
    EXPECT_EQ(listening, std::vector<std::string>{"0100007F"});

    const std::map<std::string, int> expected = {{"reqProc", 1},         {"shuffleAggrN", 4},    {"shuffleAggrQ", 4},
                                                 {"broadcastCleane", 1}, {"broadcastVarFet", 1}, {"blockFetcher", 8},
                                                 {"blobCleaner", 1},     {"appCleaner", 1},      {"periodicTask", 1}};
    auto names = ThreadNames(daemon.mPid);
    for (const auto &entry : expected) {
        EXPECT_EQ(names[entry.first], entry.second) << entry.first;
    }

    // META_LEADER_INFO answers the recorded leader and follows a new one.
    auto client = ShuffleHostClient(tree.mServerPort, 5000);
    ASSERT_NE(client, nullptr);
    auto leaderOf = [&client] {
        common::Ref<quarn::MetaLeaderInformation> leader(new quarn::MetaLeaderInformation());
        return client->SyncRpcCall(common::META_LEADER_INFO, leader, leader, 5000) == 0 ? leader->mMetaLeaderInfo
                                                                                        : std::string("<none>");
    };
    EXPECT_EQ(leaderOf(), "127.0.0.1");
    tree.SetLeader("127.0.0.7");
    EXPECT_TRUE(WaitFor([&] { return leaderOf() == "127.0.0.7"; }, std::chrono::seconds(30)));
    client = nullptr;
    // Exit 0 also means no sanitizer report: each makes the exit status non-zero.
    EXPECT_EQ(daemon.Stop(), 0);
    // The run log is complete once the daemon has ended.
    const std::string log = DaemonLog(tree.Path());
    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    for (const std::string &line :
         {std::string("Success to get machine information, hostname ") + host + ", nodeId 7",
          std::string("Shuffle Server initialized. Application cleaner periodic checking is 10s"),
          "Shuffle server rpc(127.0.0.1:" + std::to_string(tree.mServerPort) + ") is initialized",
          std::string("Shuffle service is initialized."), std::string("Shuffle service start successfully"),
          std::string("Shuffle service stop successfully")}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    EXPECT_NE(DaemonLog(tree.Path(), true).find("[" + pid + "][stop][shuffleService][SUCCESS]"), std::string::npos);
}

TEST(WorkerDaemonTest, MetaNodeRunsTheMetadataServiceInstead)
{
    ShuffleHostOptions options;
    options.metaList = "127.0.0.1";
    options.leader = "";
    options.extraConf = {{"ryx.tuning.enabled", "false"}, {"ryx.quarn.rpc.manager.port", std::to_string(FreePort())}};
    ShuffleHostTree tree(options);
    const std::string store = tree.Path() + "/leveldb";
    std::filesystem::create_directories(store);
    AddRyxConf(tree.Path(), {"ryx.kv.levelDB.path = " + store});
    Daemon daemon(tree);
    ASSERT_GT(daemon.mPid, 0);
    const std::string started = "[" + std::to_string(daemon.mPid) + "][start][ShuffleMetaService][SUCCESS]";
    ASSERT_TRUE(WaitFor([&] { return DaemonLog(tree.Path(), true).find(started) != std::string::npos; }, kDaemonStart))
        << DaemonLog(tree.Path());
    EXPECT_TRUE(ListeningAddresses(tree.mServerPort).empty());
    EXPECT_EQ(daemon.Stop(), 0);
    EXPECT_EQ(DaemonLog(tree.Path()).find("Shuffle service"), std::string::npos);
}

}  // namespace
}  // namespace ryx::test
