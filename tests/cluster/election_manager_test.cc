// Meta nodes as real processes (meta_node, and ryxd itself) against the
// fixture server: the election at start, a leader's orderly stop and its
// death, and the recovery of an expired session.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "cluster_test_util.h"
#include "support/run_process.h"

namespace ryx::test {
namespace {

constexpr int kStartMs = 60000;
// The leader's status listener and the checker take turns on one lock, five
// seconds each; a loaded machine stretches their cycles.
constexpr int kElectionMs = 60000;
constexpr const char *kAllRunning = "All of metadata node is running, allowed to provide metadata service";

// Expires the node's session: the node is frozen until the server has
// dropped its leader record, the ephemeral node of its session.
void ExpireByFreezing(ClusterPeer &node, ZkRawClient &zk)
{
    ASSERT_TRUE(zk.Exists("/meta/election/leader_info"));
    ASSERT_EQ(node.Ask("expired", "NOTED"), "NOTED");
    node.Signal(SIGSTOP);
    bool expired = WaitFor([&] { return !zk.Exists("/meta/election/leader_info"); }, std::chrono::seconds(60));
    node.Signal(SIGCONT);
    ASSERT_TRUE(expired);
}

std::vector<std::string> EnvFor(const TestRyxHome &home)
{
    std::vector<std::string> env;
    for (char **item = environ; *item != nullptr; ++item) {
        std::string text = *item;
        if (text.rfind("RYX_HOME=", 0) != 0 && text.rfind("RYX_VERSION=", 0) != 0 &&
            text.rfind("RYX_BINARY_TYPE=", 0) != 0) {
            env.push_back(text);
        }
    }
    auto own = home.Env();
    env.insert(env.end(), own.begin(), own.end());
    return env;
}

std::unique_ptr<TestRyxHome> NodeHome(const std::string &hosts, const std::string &metaList,
                                      std::vector<std::pair<std::string, std::string>> extra = {})
{
    TestRyxHomeOptions options;
    options.libDir = kZkLibDir;
    options.zkHosts = hosts;
    options.extraConf = {{"ryx.quarn.meta.node_lists", metaList}, {"ryx.quarn.rpc.transport.protocol", "tcp"}};
    options.extraConf.insert(options.extraConf.end(), extra.begin(), extra.end());
    return std::make_unique<TestRyxHome>(options);
}

struct State {
    std::string role;
    std::string ready;
    std::string leader;
    std::string slaves;
    uint64_t health = 0;
};

State Ask(ClusterPeer &node)
{
    std::string line = node.Ask("state", "STATE");
    return {Field(line, 1), Field(line, 2), Field(line, 3), Field(line, 4),
            std::strtoull(Field(line, 5).c_str(), nullptr, 10)};
}

std::string ReadFileText(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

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

// Lines read so far that hold text, after taking in what has arrived.
size_t Lines(ClusterPeer &node, const std::string &text)
{
    node.WaitLine("\x01", 0);
    return static_cast<size_t>(std::count_if(node.Seen().begin(), node.Seen().end(), [&](const std::string &line) {
        return line.find(text) != std::string::npos;
    }));
}

TEST(ClusterElection, ThreeMetaNodesElectAndHandOver)
{
    RYX_REQUIRE_ZK_SERVER();
    std::string hosts = CaseHosts();
    const std::vector<std::string> addresses = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
    std::vector<std::unique_ptr<TestRyxHome>> homes;
    std::vector<std::unique_ptr<ClusterPeer>> nodes;
    for (const auto &address : addresses) {
        homes.push_back(NodeHome(hosts, "127.0.0.1,127.0.0.2,127.0.0.3"));
        nodes.push_back(std::make_unique<ClusterPeer>());
        ASSERT_TRUE(nodes.back()->Start(RYX_META_NODE, address, kStartMs, EnvFor(*homes.back()))) << address;
    }
    int leaders = 0;
    int followers = 0;
    size_t leader = 0;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i]->SawText("Current metadata node changed from LOOKING to LEADER")) {
            ++leaders;
            leader = i;
        }
        followers += nodes[i]->SawText("Current metadata node changed from LOOKING to FOLLOWER");
    }
    ASSERT_EQ(leaders, 1);
    EXPECT_EQ(followers, 2);
    ASSERT_TRUE(nodes[leader]->SawText(kAllRunning, kElectionMs));
    ZkRawClient zk(hosts);
    ASSERT_TRUE(zk.Ok());
    for (const auto &address : addresses) {
        EXPECT_EQ(zk.Get("/meta/status/" + address).value_or("?"), "2") << address;
    }
    std::vector<std::string> others;
    for (size_t i = 0; i < nodes.size(); ++i) {
        State state = Ask(*nodes[i]);
        EXPECT_EQ(state.ready, "1");
        EXPECT_EQ(state.leader, addresses[leader]);
        if (i != leader) {
            others.push_back(addresses[i]);
        }
    }
    EXPECT_EQ(Ask(*nodes[leader]).slaves, others[0] + "," + others[1]);

    // An orderly stop hands the leadership over.
    nodes[leader]->Signal(SIGTERM);
    EXPECT_EQ(nodes[leader]->WaitExit(), 0);
    EXPECT_TRUE(nodes[leader]->SawText("Meta leader try delete leader information in zookeeper", 5000));
    EXPECT_TRUE(nodes[leader]->SawText("Success to delete meta leader information in zookeeper", 5000));
    size_t next = nodes.size();
    ASSERT_TRUE(WaitFor(
        [&] {
            for (size_t i = 0; i < nodes.size(); ++i) {
                if (i != leader && nodes[i]->SawText("Current metadata node changed from FOLLOWER to LEADER", 50)) {
                    next = i;
                    return true;
                }
            }
            return false;
        },
        std::chrono::milliseconds(kElectionMs)));
    size_t last = 3 - leader - next;
    EXPECT_TRUE(WaitFor([&] { return zk.Get("/meta/status/" + addresses[leader]).value_or("") == "3"; }));
    EXPECT_FALSE(zk.Exists("/meta/election/follower_info/" + addresses[next]));
    EXPECT_TRUE(WaitFor([&] { return Ask(*nodes[last]).leader == addresses[next]; }));
    EXPECT_TRUE(WaitFor([&] { return Ask(*nodes[next]).slaves == addresses[last]; }));

    // A leader that dies leaves with its session.
    nodes[next]->Signal(SIGKILL);
    nodes[next]->WaitExit();
    EXPECT_TRUE(nodes[last]->SawText("Current metadata node changed from FOLLOWER to LEADER", 10000 + kElectionMs));
    nodes[last]->Signal(SIGTERM);
    EXPECT_EQ(nodes[last]->WaitExit(), 0);
}

TEST(ClusterElection, ExpiredSessionRecovers)
{
    RYX_REQUIRE_ZK_SERVER();
    std::string hosts = CaseHosts();
    auto home = NodeHome(hosts, "127.0.0.1");
    ClusterPeer node;
    ASSERT_TRUE(node.Start(RYX_META_NODE, "127.0.0.1", kStartMs, EnvFor(*home)));
    ASSERT_TRUE(node.SawText(kAllRunning, kElectionMs));
    uint64_t before = Ask(node).health;
    ZkRawClient zk(hosts);
    ASSERT_TRUE(zk.Ok());
    ExpireByFreezing(node, zk);
    ASSERT_TRUE(node.SawText("ZK Client recovered from brokenDown, Zk meta client success to reconnect to Server",
                             kElectionMs));
    // The recovery started a new status listener while the checker held the
    // election lock; the checker takes the lock again at once, and the
    // listener still gets its turn.
    EXPECT_TRUE(WaitFor([&] { return Lines(node, kAllRunning) == 2; }, std::chrono::milliseconds(kElectionMs)));
    EXPECT_EQ(zk.Get("/meta/status/127.0.0.1").value_or("?"), "2");
    EXPECT_EQ(Ask(node).health, before + 1);
    // The status thread runs on the new session.
    ASSERT_EQ(zk.CreateAll("/mf/node/7", NodeRecord(7007, "10.1.0.7", "late")), 0);
    // The status thread takes its turn on the election lock: allow it the
    // same cycles as an election on a loaded machine.
    EXPECT_TRUE(WaitFor([&] { return node.Ask("hosts", "HOSTS").find("late:1:7:") != std::string::npos; },
                        std::chrono::milliseconds(kElectionMs)));
    node.Signal(SIGTERM);
    EXPECT_EQ(node.WaitExit(), 0);
}

// ryxd itself on a one-node list that names its real interface.
TEST(ClusterElection, DaemonLeadsAndStepsDown)
{
    RYX_REQUIRE_ZK_SERVER();
    std::string hosts = CaseHosts();
    auto home = NodeHome(hosts, "127.0.0.1", {{"ryx.quarn.enabled", "false"}, {"ryx.tuning.enabled", "false"}});
    auto env = EnvFor(*home);
    pid_t pid = SpawnProcess({RYX_RYXD}, &env);
    ASSERT_GT(pid, 0);
    struct Reap {
        pid_t pid;
        ~Reap()
        {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reap{pid};
    ZkRawClient zk(hosts);
    ASSERT_TRUE(zk.Ok());
    // The start record is written once every service started.
    std::string started = "[" + std::to_string(pid) + "][start][ryxd][SUCCESS]";
    ASSERT_TRUE(WaitFor([&] { return DaemonLog(home->Path(), true).find(started) != std::string::npos; },
                        std::chrono::milliseconds(kStartMs)));
    EXPECT_EQ(zk.Get("/meta/status/127.0.0.1").value_or("?"), "2");
    EXPECT_TRUE(zk.Exists("/meta/election/leader_info"));
    kill(pid, SIGTERM);
    int status = -1;
    ASSERT_TRUE(WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30)));
    reap.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(zk.Exists("/meta/election/leader_info"));
    EXPECT_NE(DaemonLog(home->Path()).find("] Current metadata node changed from LOOKING to LEADER"),
              std::string::npos);
}

// A server of the case's own, frozen while the node re-opens its session:
// the failed re-open is retried once the server answers again.
TEST(ClusterElection, FailedReopenIsRetried)
{
    RYX_REQUIRE_ZK_SERVER();
    TempDir serverDir;
    ProcessResult started =
        RunProcess({"bash", RYX_ZK_SERVICE_SCRIPT, "start", serverDir.Path()},
                   {"PATH=" + std::string(getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin")});
    ASSERT_EQ(started.status, 0) << started.out;
    std::string exportLine = "export RYX_TEST_ZK_HOSTS=";
    ASSERT_EQ(started.out.rfind(exportLine, 0), 0u) << started.out;
    std::string server = started.out.substr(exportLine.size());
    server.erase(server.find_last_not_of("\n") + 1);
    pid_t serverPid = std::stoi(ReadFileText(serverDir.Path() + "/zk.pid"));
    struct StopServer {
        std::string dir;
        pid_t pid;
        ~StopServer()
        {
            kill(pid, SIGCONT);
            RunProcess({"bash", RYX_ZK_SERVICE_SCRIPT, "stop", dir}, {"PATH=/usr/bin:/bin"});
        }
    } stopServer{serverDir.Path(), serverPid};
    {
        ZkRawClient root(server);
        ASSERT_TRUE(root.Ok());
        root.Create("/case");
    }
    std::string hosts = server + "/case";
    auto home = NodeHome(hosts, "127.0.0.1", {{"ryx.zookeeper.connect.timeout", "2"}});
    ClusterPeer node;
    ASSERT_TRUE(node.Start(RYX_META_NODE, "127.0.0.1", kStartMs, EnvFor(*home)));
    const std::string expiredEvent = "ZOO_SESSION_EVENT, path: , state: -112";
    const std::string opened = "Successfully init zookeeper client";
    const std::string reopenFailed = "Failed to init zk adapter, waiting for reConnect";
    const std::string recovered = "ZK Client recovered from brokenDown, Zk meta client success to reconnect to Server";
    // The checker re-opens the session as soon as it finds it expired,
    // which on a loaded machine may come before the server is frozen: that
    // re-open goes through, and the new session is expired in turn.
    bool failed = false;
    size_t recoveries = 0;
    for (int round = 0; round < 3 && !failed; ++round) {
        size_t expiries = Lines(node, expiredEvent);
        size_t opens = Lines(node, opened);
        recoveries = Lines(node, recovered);
        {
            ZkRawClient zk(hosts);
            ASSERT_TRUE(zk.Ok());
            ASSERT_NO_FATAL_FAILURE(ExpireByFreezing(node, zk));
        }
        // Frozen once the node's client knows its session expired: only a
        // server that answers tells it so.
        ASSERT_TRUE(WaitFor([&] { return Lines(node, expiredEvent) > expiries; }, std::chrono::seconds(20)));
        ASSERT_EQ(kill(serverPid, SIGSTOP), 0);
        ASSERT_TRUE(WaitFor([&] { return Lines(node, reopenFailed) > 0 || Lines(node, opened) > opens; },
                            std::chrono::milliseconds(kElectionMs)));
        failed = Lines(node, reopenFailed) > 0;
        ASSERT_EQ(kill(serverPid, SIGCONT), 0);
        if (!failed) {
            ASSERT_TRUE(
                WaitFor([&] { return Lines(node, recovered) > recoveries; }, std::chrono::milliseconds(kElectionMs)));
        }
    }
    ASSERT_TRUE(failed) << "every re-open came before the server was frozen";
    EXPECT_TRUE(WaitFor([&] { return Lines(node, recovered) > recoveries; }, std::chrono::milliseconds(kElectionMs)));
    node.Signal(SIGTERM);
    EXPECT_EQ(node.WaitExit(), 0);
}

}  // namespace
}  // namespace ryx::test
