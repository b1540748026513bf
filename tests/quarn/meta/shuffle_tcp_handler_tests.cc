// The node query over a real TCP server on 127.0.0.1: its options, its
// set-up failures, and its answers from a status manager that reads node
// records from the fixture ZooKeeper server (one process and chroot per case).
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "cluster/cluster_status_manager.h"
#include "cluster/cluster_test_util.h"
#include "comm/tcp/tcp_test_util.h"
#include "common/util/functions.h"
#include "quarn/http/shuffle_http_json_proto.h"
#include "quarn/meta/shuffle_tcp_request_handler.h"
#include "support/log_capture.h"

namespace ryx::quarn {
namespace {

using common::Configuration;
using test::LogCapture;

// Tests the node-list query of ShuffleTcpRequestHandler over a real loopback TCP connection.
// RunningQuery initializes and starts a handler on a free port with all three security switches
// off. Ask sends one request ending in NUL and collects the reply byte by byte up to the reply's
// own NUL. The cases check the security option map built from the registry, the failure codes of
// Initialize and Start, the failure text for an empty host map, and the JSON node list built from
// node records that the cluster status manager reads from ZooKeeper.
const std::string NODES = ShuffleTcpRequestHandler::NODES_PATH;
// The NUL is part of the expected reply because Ask keeps the terminator, so a reply compares as
// one whole string.
const std::string FAILED = std::string(ShuffleTcpRequestHandler::FAILED_REPLY) + '\0';

// A registry with the three switches off unless a case sets them.
Ref<Configuration> PlainConfig()
{
    // Each switch is set to false explicitly. The last block of OptionMapHoldsItsSixteenKeys shows
    // that a Configuration without these keys turns all three on.
    Ref<Configuration> config = new Configuration();
    for (const char *key :
         {"ryx.quarn.rpc.enableTLS", "ryx.quarn.rpc.enableAuthentication", "ryx.quarn.rpc.enableAuthorization"}) {
        config->Set(key, false);
    }
    return config;
}

// One request on a fresh connection; the answer up to and with its NUL.
std::string Ask(uint16_t port, const std::string &text)
{
    test::RawPeer peer;
    // A failed connect or send returns a marker with no trailing NUL. It can never equal a full
    // reply, so the comparing EXPECT fails and prints a readable value.
    if (!peer.Connect(port) || !peer.Send(text + '\0')) {
        return "<no connection>";
    }
    std::string answer;
    // Reading one byte per call stops right at the terminator. An empty Receive result ends the
    // loop early and returns the partial text, which then fails the comparison.
    while (answer.empty() || answer.back() != '\0') {
        std::string byte = peer.Receive(1);
        if (byte.empty()) {
            break;
        }
        answer += byte;
    }
    return answer;
}

// Holds a started handler for the rest of a test. Set-up checks are non-fatal EXPECTs, so a failed
// start still lets the test run and shows up as the marker answer from Ask.
struct RunningQuery {
    Ref<ShuffleTcpRequestHandler> handler;
    uint16_t port = 0;

    // The port is taken from FreePort before Initialize, and the same value is kept in port for
    // Ask.
    explicit RunningQuery(const Ref<cluster::ClusterStatusManager> &status)
        : handler(new ShuffleTcpRequestHandler(new ShuffleMetaManagerFactory(), status)), port(test::FreePort())
    {
        EXPECT_EQ(handler->Initialize("127.0.0.1", port, PlainConfig()), 0u);
        EXPECT_EQ(handler->Start(), 0u);
    }
};

TEST(ShuffleTcpHandlerTest, OptionMapHoldsItsSixteenKeys)
{
    std::string host = common::RyxGetHostname();
    struct Row {
        const char *name;
        const char *domain;
        std::string principal;
    } rows[] = {{"meta", "EXAMPLE.COM", "meta/" + host + "@EXAMPLE.COM"}, {"", "", "/" + host + "@"}};
    for (const auto &row : rows) {
        Ref<Configuration> config = PlainConfig();
        config->Set("ryx.quarn.rpc.auth.server.principle.name", row.name);
        config->Set("ryx.quarn.rpc.auth.domain", row.domain);
        config->Set("ryx.quarn.rpc.tls.crl.path", "/x/crl.pem");
        config->Set("ryx.quarn.rpc.tls.ca.cert.path", "/x/ca.pem");
        config->Set("ryx.quarn.rpc.auth.kerb.server.keytab", "/x/server.keytab");
        config->Set("ryx.quarn.rpc.enableTLS", true);
        // Both constructor arguments are null. GetSecurityConf reads only the configuration, so
        // this case needs neither collaborator.
        ShuffleTcpRequestHandler handler(nullptr, nullptr);
        std::map<std::string, const std::string> options;
        handler.GetSecurityConf(config, options);
        // Only four of the sixteen entries are checked by value. The count catches any entry being
        // added or dropped.
        EXPECT_EQ(options.size(), 16u);
        EXPECT_EQ(options.at("auth.kerb.server.principal"), row.principal);
        EXPECT_EQ(options.at("tls.crl.path"), "/x/crl.pem");
        EXPECT_EQ(options.at("auth.kerb.keytab"), "/x/server.keytab");
        // The cluster's CA checks client certificates that are presented.
        EXPECT_EQ(options.at("tls.ca.cert.path"), "/x/ca.pem");
        // TLS is on only because each row sets it; the other two switches keep the false from
        // PlainConfig.
        EXPECT_TRUE(handler.mEnableTLS);
        EXPECT_FALSE(handler.mEnableAuthentication);
        EXPECT_FALSE(handler.mEnableAuthorization);
    }
    // The registry's own values hold for the switches: all on.
    ShuffleTcpRequestHandler handler(nullptr, nullptr);
    std::map<std::string, const std::string> options;
    handler.GetSecurityConf(new Configuration(), options);
    EXPECT_TRUE(handler.mEnableTLS && handler.mEnableAuthentication && handler.mEnableAuthorization);
}

TEST(ShuffleTcpHandlerTest, SetUpFailures)
{
    {
        // Authorization without authentication is refused by the server.
        LogCapture log;
        Ref<Configuration> config = PlainConfig();
        config->Set("ryx.quarn.rpc.enableAuthorization", true);
        ShuffleTcpRequestHandler handler(nullptr, new cluster::ClusterStatusManager());
        // With authorization on but authentication off, Initialize returns 1 and logs the server's
        // initialization failure.
        EXPECT_EQ(handler.Initialize("127.0.0.1", test::FreePort(), config), 1u);
        EXPECT_TRUE(log.HasLineEndingWith("TcpServer Initialize fail."));
    }
    {
        LogCapture log;
        // HeldPort keeps the port occupied. Initialize still returns 0 and logs the address, and
        // only Start fails with 1, so the port is not bound before Start.
        test::HeldPort held;
        ShuffleTcpRequestHandler handler(nullptr, new cluster::ClusterStatusManager());
        ASSERT_EQ(handler.Initialize("127.0.0.1", held.Port(), PlainConfig()), 0u);
        EXPECT_TRUE(
            log.HasLineEndingWith("TCP service is initialized. (127.0.0.1:" + std::to_string(held.Port()) + ")."));
        EXPECT_EQ(handler.Start(), 1u);
        EXPECT_TRUE(log.HasLineEndingWith("Failed to start ShuffleTcpRequestHandler"));
    }
    // A handler that was never initialized also gets 1 from Start.
    ShuffleTcpRequestHandler never(nullptr, nullptr);
    EXPECT_EQ(never.Start(), 1u);
}

TEST(ShuffleTcpHandlerTest, EmptyHostMapAnswersTheFailureText)
{
    LogCapture log;
    RunningQuery query(new cluster::ClusterStatusManager());
    // The status manager was never initialized, so its host map is empty and the reply is the
    // failure text. The two log lines show that the request was received and then refused.
    EXPECT_EQ(Ask(query.port, NODES), FAILED);
    EXPECT_TRUE(log.HasLineEndingWith("Node list empty."));
    EXPECT_TRUE(log.HasLineEndingWith("Metadata service receive get nodes request from cli"));
}

TEST(ShuffleTcpHandlerTest, NodesInHostOrderWithOfflineOnesMasked)
{
    RYX_REQUIRE_ZK_SERVER();
    // Node records exist for c (id 1) and a (id 3) but not for b, and the workers file lists c, b,
    // a. The reply is sorted by host name, a, b, c, while the ids run 3, 0, 1. Host b has no
    // record, so it reads Offline, ip "NA", id 0 and used memory 0, but its total memory and start
    // time come from the manager's map. Once both records are deleted, all three hosts are masked
    // this way. The manager's own map keeps its values because the masking is done on a copy.
    RYX_CLUSTER_FRESH_PROCESS({
        test::CaseProcess proc;
        test::ZkRawClient zk(proc.hosts);
        ASSERT_TRUE(zk.Ok());
        // Ids against host order: c has the lowest id.
        ASSERT_EQ(zk.CreateAll("/mf/node/1", test::NodeRecord(7001, "10.0.0.3", "c")), 0);
        ASSERT_EQ(zk.CreateAll("/mf/capacity/1", test::CapacityRecord(300, 30, 1700000000)), 0);
        ASSERT_EQ(zk.CreateAll("/mf/node/3", test::NodeRecord(7003, "10.0.0.1", "a")), 0);
        ASSERT_EQ(zk.CreateAll("/mf/capacity/3", test::CapacityRecord(100, 10, 1700000000)), 0);
        std::string workers = proc.home->Path() + "/conf/workers";
        std::ofstream(workers) << "c\nb\na\n";
        auto status = cluster::ClusterStatusManager::GetInstance();
        ASSERT_EQ(status->Initialize(workers), 0u);
        ASSERT_EQ(status->StartGetClusterStatusThread(), 0u);
        ASSERT_TRUE(test::WaitFor([&] { return status->GetUnavailableNodeList() == std::vector<std::string>{"b"}; },
                                  std::chrono::seconds(12)));
        auto recordedB = status->GetHostNodeMap().at("b");

        RunningQuery query(status);
        std::string answer = Ask(query.port, NODES);
        ASSERT_FALSE(answer.empty());
        EXPECT_EQ(answer.back(), '\0');
        ShuffleHttpNodeInfoList list;
        ASSERT_EQ(ShuffleHttpJsonProto::FromJson(list, answer.substr(0, answer.size() - 1)), 0u) << answer;
        EXPECT_EQ(list.mNodeNum, 3u);
        ASSERT_EQ(list.mNodeInfoList.size(), 3u);
        const auto &a = *list.mNodeInfoList[0];
        const auto &b = *list.mNodeInfoList[1];
        const auto &c = *list.mNodeInfoList[2];
        EXPECT_EQ(a.mHostName, "a");
        EXPECT_EQ(a.mNodeId, 3u);
        EXPECT_EQ(a.mIp, "10.0.0.1");
        EXPECT_EQ(a.mNodeStatus, "Online");
        EXPECT_EQ(a.mMemTotalSize, 100u);
        EXPECT_EQ(a.mMemUsedSize, 10u);
        EXPECT_FALSE(a.mStartTime.empty());
        EXPECT_EQ(b.mHostName, "b");
        EXPECT_EQ(b.mNodeId, 0u);
        EXPECT_EQ(b.mIp, "NA");
        EXPECT_EQ(b.mNodeStatus, "Offline");
        EXPECT_EQ(b.mMemUsedSize, 0u);
        EXPECT_EQ(b.mMemTotalSize, recordedB.memTotalSize);
        EXPECT_EQ(b.mStartTime, recordedB.startTime);
        EXPECT_EQ(c.mHostName, "c");
        EXPECT_EQ(c.mNodeId, 1u);
        EXPECT_EQ(c.mNodeStatus, "Online");
        // Query parameters change nothing; the masking stays in the copy.
        EXPECT_EQ(Ask(query.port, NODES + "?appname=x"), answer);
        EXPECT_EQ(status->GetHostNodeMap().at("b").ip, recordedB.ip);

        // Once every record is gone, every node is reported offline.
        ASSERT_EQ(zk.Delete("/mf/node/1"), 0);
        ASSERT_EQ(zk.Delete("/mf/node/3"), 0);
        ASSERT_TRUE(
            test::WaitFor([&] { return status->GetUnavailableNodeList().size() == 3; }, std::chrono::seconds(12)));
        ShuffleHttpNodeInfoList offline;
        std::string again = Ask(query.port, NODES);
        ASSERT_EQ(ShuffleHttpJsonProto::FromJson(offline, again.substr(0, again.size() - 1)), 0u) << again;
        ASSERT_EQ(offline.mNodeInfoList.size(), 3u);
        auto recorded = status->GetHostNodeMap();
        for (const auto &node : offline.mNodeInfoList) {
            SCOPED_TRACE(node->mHostName);
            EXPECT_EQ(node->mNodeStatus, "Offline");
            EXPECT_EQ(node->mIp, "NA");
            EXPECT_EQ(node->mNodeId, 0u);
            EXPECT_EQ(node->mMemUsedSize, 0u);
            // Only status, ip, id and used memory are masked. Total memory and start time still
            // match the manager's recorded entry for that host.
            ASSERT_EQ(recorded.count(node->mHostName), 1u);
            EXPECT_EQ(node->mMemTotalSize, recorded[node->mHostName].memTotalSize);
            EXPECT_EQ(node->mStartTime, recorded[node->mHostName].startTime);
        }
        query.handler = nullptr;
        status->Stop();
    });
}

}  // namespace
}  // namespace ryx::quarn
