// The cluster service's meta-node check, its settings and the slave list;
// each case runs in a process of its own with the address source it sets.
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "cluster/cluster_election_manager.h"
#include "cluster/cluster_service.h"
#include "cluster_test_util.h"
#include "support/log_capture.h"

namespace ryx::test {
namespace {

using cluster::ClusterService;

// CaseAddresses reports these addresses as the node's own; each case sets them before it builds a
// service.
std::set<std::string> gNodeAddresses;

std::string ReadFileText(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// CaseAddresses copies the case's addresses into ips and always reports success.
uint32_t CaseAddresses(std::set<std::string> &ips)
{
    ips.insert(gNodeAddresses.begin(), gNodeAddresses.end());
    return 0;
}

// An install tree whose ZooKeeper address refuses connections; without a
// meta list when dropMetaList.
std::unique_ptr<TestRyxHome> OfflineHome(const std::vector<std::pair<std::string, std::string>> &conf,
                                         bool dropMetaList = false)
{
    // Closed loopback hosts with a one-second timeout make any connection attempt fail quickly.
    TestRyxHomeOptions options;
    options.libDir = kZkLibDir;
    options.zkHosts = ClosedLoopbackHosts();
    options.connectTimeout = 1;
    options.extraConf = conf;
    auto home = std::make_unique<TestRyxHome>(options);
    // Erasing this line leaves ryx.quarn.meta.node_lists absent from the written configuration.
    if (dropMetaList) {
        std::string text = ReadFileText(home->ConfPath());
        std::string line = "ryx.quarn.meta.node_lists = 127.0.0.1\n";
        text.erase(text.find(line), line.size());
        std::ofstream(home->ConfPath(), std::ios::trunc) << text;
    }
    home->Export();
    // The configuration singleton is loaded only after the home is exported.
    common::Configuration::GetInstance(home->ConfPath());
    return home;
}

TEST(ClusterServiceCheck, MetaNodeListAgainstTheNodesAddresses)
{
    struct Row {
        const char *list;  // nullptr: key absent
        std::set<std::string> addresses;
        common::RyxResult result;
        bool meta;
        std::string metaIp;
    };
    // A node is meta when one of its addresses appears in the list, and the matching address
    // becomes metaIp. When two addresses match, the third row expects 10.0.0.7. An absent key
    // fails with 2000011.
    const Row rows[] = {
        {"10.0.0.5,10.0.0.7", {"10.0.0.7", "127.0.0.1"}, 0, true, "10.0.0.7"},
        {"10.0.0.5,10.0.0.7", {"127.0.0.1"}, 0, false, ""},
        {"10.0.0.9,10.0.0.7", {"10.0.0.9", "10.0.0.7"}, 0, true, "10.0.0.7"},
        {nullptr, {"127.0.0.1"}, 2000011, false, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.list != nullptr ? row.list : "(absent)");
        // Each row runs in a fresh process, so the singletons and configuration of one row never
        // reach the next.
        RYX_CLUSTER_FRESH_PROCESS({
            LogCapture log;
            std::vector<std::pair<std::string, std::string>> conf;
            if (row.list != nullptr) {
                conf.emplace_back("ryx.quarn.meta.node_lists", row.list);
            }
            auto home = OfflineHome(conf, row.list == nullptr);
            gNodeAddresses = row.addresses;
            ClusterService::SetNodeAddressSource(&CaseAddresses);
            ClusterService service;
            ASSERT_EQ(service.GetConfig(), 0u);
            EXPECT_EQ(service.CheckMetaNode(), row.result);
            EXPECT_EQ(service.IsMetaNode(), row.meta);
            EXPECT_EQ(service.MetaServerIp(), row.metaIp);
            if (row.result != 0) {
                EXPECT_TRUE(
                    log.HasLineEndingWith("] Can't to get info about meta info lists, please set in ryx.conf as format "
                                          "\"ryx.quarn.meta.node_lists = ip\""));
            }
            if (row.result == 0 && !row.meta) {
                // A worker's whole life cycle stays away from ZooKeeper.
                EXPECT_EQ(service.ServiceInitialize(), 0u);
                // A worker node's initialize, start and shutdown all succeed, and no log line may
                // show an attempt to reach ZooKeeper.
                EXPECT_EQ(service.ServiceStart(), 0u);
                EXPECT_EQ(service.ServiceShutdown(), 0u);
                for (const auto &text : log.Texts()) {
                    EXPECT_EQ(text.find("Trying to connect zk server"), std::string::npos) << text;
                }
            }
        });
    }
}

// A missing worker directory makes ServiceInitialize return 1 whether or not this node's address
// is in the meta list, with the three log lines naming the failing step.
TEST(ClusterServiceCheck, MissingWorkerListFailsInitializeOnEveryNode)
{
    for (const char *list : {"127.0.0.1", "192.0.2.1"}) {
        SCOPED_TRACE(list);
        RYX_CLUSTER_FRESH_PROCESS({
            LogCapture log;
            auto home = OfflineHome({{"ryx.quarn.meta.node_lists", list}, {"ryx.workers.dir", "/nonexistent/workers"}});
            gNodeAddresses = {"127.0.0.1"};
            ClusterService::SetNodeAddressSource(&CaseAddresses);
            ClusterService service;
            EXPECT_EQ(service.ServiceInitialize(), 1u);
            EXPECT_TRUE(log.HasLineEndingWith("] Failed to execute FileUtil::RealPath(mWorkerPath, realPath)"));
            EXPECT_TRUE(
                log.HasLineEndingWith("] The worker list ryx.workers.dir = /nonexistent/workers cannot be used: "
                                      "No such file or directory; it holds the workers' host names, one a "
                                      "line"));
            EXPECT_TRUE(log.HasLineEndingWith("] Failed to execute GetConfig()"));
        });
    }
}

// The slave list leaves out the leader, this node and broken nodes, and
// each caller gets a list of its own while the statuses change.
TEST(ClusterElectionSlaves, SlaveListAndConcurrentReaders)
{
    // Initialize is expected to fail without a reachable server; the test then needs only the meta
    // record it bound.
    RYX_CLUSTER_FRESH_PROCESS({
        LogCapture log;
        auto home = OfflineHome({});
        auto manager = cluster::ClusterElectionManager::GetInstance();
        ASSERT_NE(manager, nullptr);
        // No server: the set-up stops at the session, after the record is bound.
        EXPECT_NE(manager->Initialize(cluster::ClusterStatusManager::GetInstance(), "e", "a,b,c,d,e"), 0u);
        auto meta = manager->GetMetaNodeInfo();
        ASSERT_NE(meta, nullptr);
        {
            std::unique_lock<std::shared_mutex> guard(meta->mLeaderLock);
            meta->mLeaderIp = "d";
        }
        auto fill = [&](common::MetaNodeStatus b) {
            // The writer replaces the whole map under the exclusive status lock, so a reader sees
            // either the old map or the new one.
            std::unique_lock<std::shared_mutex> guard(meta->mStatusLock);
            meta->mNodeStatusMap = {{"a", common::RUNNING},
                                    {"b", b},
                                    {"c", common::STARTING},
                                    {"d", common::RUNNING},
                                    {"e", common::RUNNING}};
        };
        fill(common::BROKEN);
        EXPECT_EQ(manager->GetSlaveNodes(), (std::vector<std::string>{"a", "c"}));

        std::atomic<bool> stop{false};
        std::atomic<int> torn{0};
        std::vector<std::thread> readers;
        for (int i = 0; i < 8; ++i) {
            // With the leader d and the node itself e left out, each reader must always get a, c
            // or a, b, c. Any other list counts as torn.
            readers.emplace_back([&] {
                for (int round = 0; round < 2000; ++round) {
                    auto slaves = manager->GetSlaveNodes();
                    if (slaves != std::vector<std::string>{"a", "c"} &&
                        slaves != std::vector<std::string>{"a", "b", "c"}) {
                        torn.fetch_add(1);
                    }
                }
            });
        }
        std::thread writer([&] {
            // The writer keeps toggling b between RUNNING and BROKEN until every reader has
            // finished its 2000 rounds.
            for (int round = 0; !stop.load(); ++round) {
                fill(round % 2 == 0 ? common::RUNNING : common::BROKEN);
            }
        });
        for (auto &reader : readers) {
            reader.join();
        }
        stop.store(true);
        writer.join();
        EXPECT_EQ(torn.load(), 0);
    });
}

}  // namespace
}  // namespace ryx::test
