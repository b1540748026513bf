// The memory fabric's node and capacity records as the adapter reads them.
#include <cstdlib>
#include <ctime>

#include "cluster_test_util.h"
#include "support/audit_capture.h"
#include "support/log_capture.h"

namespace ryx::test {
namespace {

using cluster::ClusterZKAdapter;
using cluster::NodeInfo;

// Both getters fill the same NodeInfo: ClusterZKGetNodeInfo fills the address fields and the
// status, and ClusterZKGetMemInfo fills the sizes and the start time, so after the two calls one
// struct holds the whole record. TZ is set to UTC so that a start timestamp of 0 formats as
// exactly 1970-01-01 00:00:00, whatever zone the host uses.
TEST(ClusterRecords, NodeAndCapacityRecordsRead)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_CLUSTER_FRESH_PROCESS({
        setenv("TZ", "UTC", 1);
        tzset();
        CaseProcess proc;
        ASSERT_TRUE(proc.Open());
        ZkRawClient raw(proc.hosts);
        ASSERT_EQ(raw.CreateAll("/mf/node/7", NodeRecord(9000, "127.0.0.7", "node7")), 0);
        ASSERT_EQ(raw.CreateAll("/mf/capacity/7", CapacityRecord(1073741824ull, 4096, 0)), 0);
        NodeInfo info;
        EXPECT_EQ(proc.adapter->ClusterZKGetNodeInfo(7, info), 0u);
        EXPECT_EQ(proc.adapter->ClusterZKGetMemInfo(7, info), 0u);
        EXPECT_EQ(info.nodeId, 7u);
        EXPECT_EQ(info.ip, "127.0.0.7");
        EXPECT_EQ(info.port, 9000u);
        EXPECT_EQ(info.hostname, "node7");
        EXPECT_EQ(info.nodeStatus, 1u);
        EXPECT_EQ(info.memTotalSize, 1073741824ull);
        EXPECT_EQ(info.memUsedSize, 4096u);
        EXPECT_EQ(info.startTimestamp, 0u);
        EXPECT_EQ(info.startTime, "1970-01-01 00:00:00");
    });
}

TEST(ClusterRecords, MissingShortAndUnterminatedRecords)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_CLUSTER_FRESH_PROCESS({
        CaseProcess proc;
        ASSERT_TRUE(proc.Open());
        ZkRawClient raw(proc.hosts);
        LogCapture log;

        // An offline node is no error worth a line.
        NodeInfo info;
        info.ip = "kept";
        EXPECT_EQ(proc.adapter->ClusterZKGetNodeInfo(8, info), 2000045u);
        EXPECT_EQ(info.nodeId, 8u);
        EXPECT_EQ(info.nodeStatus, 0u);
        EXPECT_EQ(info.ip, "kept");
        info.memTotalSize = 5;
        EXPECT_EQ(proc.adapter->ClusterZKGetMemInfo(8, info), 1u);
        EXPECT_EQ(info.memTotalSize, 5u);
        EXPECT_TRUE(log.Texts().empty());

        // Eight bytes: the port, the rest keeps the defaults.
        uint32_t head[2] = {9, 9100};
        ASSERT_EQ(raw.CreateAll("/mf/node/9", std::string(reinterpret_cast<char *>(head), sizeof(head))), 0);
        EXPECT_EQ(proc.adapter->ClusterZKGetNodeInfo(9, info), 0u);
        EXPECT_EQ(info.port, 9100u);
        EXPECT_EQ(info.ip, "127.0.0.1");
        EXPECT_EQ(info.hostname, "hostname");

        // A host field filled to its end: read to the end of the field only.
        std::string record = NodeRecord(9200, "127.0.0.10", std::string(64, 'h'));
        ASSERT_EQ(raw.CreateAll("/mf/node/10", record), 0);
        EXPECT_EQ(proc.adapter->ClusterZKGetNodeInfo(10, info), 0u);
        EXPECT_EQ(info.hostname, std::string(64, 'h'));
        EXPECT_EQ(info.ip, "127.0.0.10");
    });
}

// Each row gives the child names under /mf/node, the set passed in, the return code and the set
// afterwards. Ids are added to the caller's set, not swapped in: {1} plus "3" and "10" gives {1,
// 3, 10}. "0" parses, but "00", "x" and 4294967296 (one past the uint32 range) each fail the whole
// call. An empty directory returns 0 and leaves the set as given.
TEST(ClusterRecords, NodeListTable)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_CLUSTER_FRESH_PROCESS({
        AuditCapture audit;
        CaseProcess proc;
        ASSERT_TRUE(proc.Open());
        ZkRawClient raw(proc.hosts);
        raw.CreateAll("/mf/node");
        struct Row {
            std::vector<std::string> children;
            std::set<uint32_t> before;
            uint32_t result;
            std::set<uint32_t> after;  // checked when the result is 0
        };
        const Row rows[] = {
            {{"3", "10"}, {1}, 0, {1, 3, 10}}, {{"0"}, {}, 0, {0}},         {{"00"}, {}, 1, {}},
            {{"3", "x"}, {}, 1, {}},           {{"4294967296"}, {}, 1, {}}, {{}, {7}, 0, {7}},
        };
        for (const auto &row : rows) {
            // Children left by the previous row are removed first, so each row sees only its own
            // names.
            for (const auto &name : raw.Children("/mf/node")) {
                raw.Delete("/mf/node/" + name);
            }
            for (const auto &name : row.children) {
                ASSERT_EQ(raw.Create("/mf/node/" + name), 0) << name;
            }
            // Made per row so the parse-failure check below sees only this row's lines.
            LogCapture log;
            // The audit capture spans all rows, so the success count is taken before the call and
            // compared after it.
            size_t successes = audit.Count("[get_node_list][zookeeper][SUCCESS]");
            std::set<uint32_t> ids = row.before;
            EXPECT_EQ(proc.adapter->ClusterZKGetNodeList(ids), row.result) << ::testing::PrintToString(row.children);
            // On failure the set's contents are left unchecked; only the return code and the log
            // line are checked.
            if (row.result == 0) {
                EXPECT_EQ(ids, row.after);
                EXPECT_EQ(audit.Count("[get_node_list][zookeeper][SUCCESS]"), successes + 1);
            }
            // The parse-failure line appears exactly when the call fails, so an empty directory or
            // a valid list logs nothing.
            EXPECT_EQ(log.HasLineEndingWith("] Failed to parse node id from zookeeper."), row.result != 0);
        }
    });
}

}  // namespace
}  // namespace ryx::test
