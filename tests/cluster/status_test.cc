// The meta status nodes and the list-to-map split.
#include "cluster_test_util.h"
#include "common/util/log_line.h"
#include "support/audit_capture.h"
#include "support/log_capture.h"

namespace ryx::test {
namespace {

using cluster::ClusterZKAdapter;
using cluster::MetaStatusList;
using cluster::MetaStatusMap;
using common::BROKEN;
using common::RUNNING;
using common::STARTING;

// PutMetaIntoContainer appends the separator to the text in place, then adds each piece between
// separators as a key. New keys start as STARTING, and a key already present keeps its status. For
// "a,,b" that gives the keys a, "" and b, and an empty text yields the single key "". An empty
// separator returns 1 and changes neither the text nor the map.
TEST(ClusterStatus, PutMetaIntoContainerTable)
{
    struct Row {
        std::string text;
        std::string separator;
        MetaStatusMap before;
        uint32_t result;
        MetaStatusMap after;
        std::string textAfter;
    };
    const Row rows[] = {
        {"a,b", ",", {}, 0, {{"a", STARTING}, {"b", STARTING}}, "a,b,"},
        {"a", ",", {{"a", RUNNING}}, 0, {{"a", RUNNING}}, "a,"},
        {"a,,b", ",", {}, 0, {{"a", STARTING}, {"", STARTING}, {"b", STARTING}}, "a,,b,"},
        {"", ",", {}, 0, {{"", STARTING}}, ","},
        {"a::b", "::", {}, 0, {{"a", STARTING}, {"b", STARTING}}, "a::b::"},
        {"a,b", "", {}, 1, {}, "a,b"},
    };
    for (const auto &row : rows) {
        // A copy, since the call rewrites its text argument.
        std::string text = row.text;
        MetaStatusMap map = row.before;
        EXPECT_EQ(ClusterZKAdapter::PutMetaIntoContainer(text, row.separator, map), row.result) << row.text;
        EXPECT_EQ(map, row.after) << row.text;
        EXPECT_EQ(text, row.textAfter);
    }
}

// ZKClearAndCreateStatusDynamic makes /meta/status if needed and leaves no child there but the
// map's keys. Each key is written with the text 1, whatever status the map holds. A null meta
// reference returns 2000057.
TEST(ClusterStatus, RebuildReplacesEveryChild)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_CLUSTER_FRESH_PROCESS({
        CaseProcess proc;
        ASSERT_TRUE(proc.Open());
        ZkRawClient raw(proc.hosts);
        auto meta = common::MetaNodeInfo::GetInstance();
        meta->mNodeStatusMap = {{"a", RUNNING}, {"b", BROKEN}, {"c", STARTING}};

        // No directory yet.
        {
            LogCapture log;
            EXPECT_EQ(ClusterZKAdapter::ZKClearAndCreateStatusDynamic(meta), 0u);
            EXPECT_TRUE(log.HasLineEndingWith("] Nodes in /meta/status cleared"));
        }
        EXPECT_EQ(raw.Children("/meta/status"), (std::set<std::string>{"a", "b", "c"}));

        // Over a directory with other children.
        for (const auto &name : {"a", "b", "c"}) {
            // Only x and y remain before the second call, so it must drop them as well as recreate
            // a, b and c.
            raw.Delete(std::string("/meta/status/") + name);
        }
        raw.Create("/meta/status/x", std::string("2"));
        raw.Create("/meta/status/y", std::string("3"));
        EXPECT_EQ(ClusterZKAdapter::ZKClearAndCreateStatusDynamic(meta), 0u);
        EXPECT_EQ(raw.Children("/meta/status"), (std::set<std::string>{"a", "b", "c"}));
        for (const auto &name : {"a", "b", "c"}) {
            EXPECT_EQ(raw.Get(std::string("/meta/status/") + name), std::string("1")) << name;
        }
        EXPECT_EQ(ClusterZKAdapter::ZKClearAndCreateStatusDynamic(common::Ref<common::MetaNodeInfo>()), 2000057u);
    });
}

// With a and b already present, ZKCreateStatus creates only c. It leaves a's data as 2 even though
// the map says RUNNING, and c gets 1 even though the map marks it BROKEN. The counts pin down one
// node-creation audit, two status audits and three warnings.
TEST(ClusterStatus, CreateOverExistingNodes)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_CLUSTER_FRESH_PROCESS({
        AuditCapture audit;
        CaseProcess proc;
        ASSERT_TRUE(proc.Open());
        ZkRawClient raw(proc.hosts);
        raw.Create("/meta/status");
        raw.Create("/meta/status/a", std::string("2"));
        raw.Create("/meta/status/b", std::string("3"));
        LogCapture log;
        EXPECT_EQ(ClusterZKAdapter::ZKCreateStatus({{"a", RUNNING}, {"b", RUNNING}, {"c", BROKEN}}), 0u);
        EXPECT_EQ(raw.Get("/meta/status/c"), std::string("1"));
        EXPECT_EQ(raw.Get("/meta/status/a"), std::string("2"));
        EXPECT_EQ(audit.Count("[create_node][zookeeper][SUCCESS]"), 1u);
        EXPECT_EQ(audit.Count("[create_status][zookeeper][SUCCESS]"), 2u);
        size_t warnings = 0;
        for (const auto &line : log.Lines()) {
            // Log lines are pairs of level and text; only the warning level is counted.
            warnings += line.first == common::LOG_LEVEL_WARN ? 1 : 0;
        }
        EXPECT_EQ(warnings, 3u);
    });
}

// Listing fails with 1 while /meta/status is absent and succeeds empty once it exists. ZKSetStatus
// writes the status as a number, RUNNING as 2 and BROKEN as 3, and for an absent node it fails
// without creating it.
TEST(ClusterStatus, SetStatusAndListStatuses)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_CLUSTER_FRESH_PROCESS({
        AuditCapture audit;
        CaseProcess proc;
        ASSERT_TRUE(proc.Open());
        ZkRawClient raw(proc.hosts);
        MetaStatusList list;
        EXPECT_EQ(ClusterZKAdapter::ZKGetNodeWithStatusList(list), 1u);  // no directory
        raw.Create("/meta/status");
        EXPECT_EQ(ClusterZKAdapter::ZKGetNodeWithStatusList(list), 0u);
        EXPECT_TRUE(list.empty());

        raw.Create("/meta/status/a", std::string("1"));
        EXPECT_EQ(ClusterZKAdapter::ZKSetStatus("a", RUNNING), 0u);
        EXPECT_EQ(raw.Get("/meta/status/a"), std::string("2"));
        EXPECT_EQ(ClusterZKAdapter::ZKSetStatus("a", BROKEN), 0u);
        EXPECT_EQ(raw.Get("/meta/status/a"), std::string("3"));
        {
            LogCapture log;
            EXPECT_EQ(ClusterZKAdapter::ZKSetStatus("nobody", RUNNING), 1u);
            EXPECT_FALSE(raw.Exists("/meta/status/nobody"));
            EXPECT_EQ(audit.Count("[get_status][zookeeper][FAILED]"), 1u);
            auto texts = log.Texts();
            ASSERT_FALSE(texts.empty());
            EXPECT_NE(texts.back().find("Failed to get status from path: /meta/status/nobody, ret is: -101"),
                      std::string::npos);
        }

        raw.Set("/meta/status/a", "2");
        raw.Create("/meta/status/b", std::string(" 2x"));
        list.clear();
        EXPECT_EQ(ClusterZKAdapter::ZKGetNodeWithStatusList(list), 0u);
        EXPECT_EQ(list.size(), 2u);
        for (const auto &entry : list) {
            // Both a with "2" and b with " 2x" read as RUNNING: the text is read the way std::stoi
            // reads it, skipping leading spaces and stopping at the first non-digit.
            EXPECT_EQ(entry.second, RUNNING) << entry.first;
        }

        // A text without digits fails; pairs read before it stay.
        raw.Create("/meta/status/c", std::string("x"));
        LogCapture log;
        list.clear();
        EXPECT_EQ(ClusterZKAdapter::ZKGetNodeWithStatusList(list), 1u);
        EXPECT_TRUE(log.HasLineEndingWith("] Failed to stoi status from path: /meta/status/c"));
        EXPECT_LE(list.size(), 2u);
        for (const auto &entry : list) {
            // Reading stops at c and returns 1; how many of a and b were read first depends on the
            // listing order, hence at most two entries and never c.
            EXPECT_NE(entry.first, "c");
            EXPECT_EQ(entry.second, RUNNING);
        }
    });
}

}  // namespace
}  // namespace ryx::test
