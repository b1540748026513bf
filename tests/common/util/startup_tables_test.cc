/*
 * Pins the fixed tables and constants the daemon uses at startup: the opcode name maps, the
 * coordination paths in ClusterZKAdapter, the compression codec names, and the input patterns and
 * message from the util headers. Names walks a std::map in key order, checks that the keys run 0,
 * 1, 2 without gaps, and returns the names in that order so that a whole table compares against
 * one vector. OpcodeName looks up one opcode in a table and gives a pointer to its name, or null
 * when the opcode is not in the table.
 */
#include <gtest/gtest.h>

#include "cluster/cluster_zk_adapter.h"
#include "common/compress/compressor.h"
#include "common/rpc/opcodes.h"
#include "common/util/error_info.h"
#include "common/util/functions.h"

using namespace ryx::common;

namespace {

// std::map iterates in ascending key order, so a gap, or a table not starting at 0, fails the
// expectation at the first misplaced key while the remaining entries are still collected.
template <typename Op>
std::vector<std::string> Names(const std::map<Op, std::string> &table)
{
    std::vector<std::string> names;
    uint32_t expected = 0;
    for (const auto &entry : table) {
        EXPECT_EQ(static_cast<uint32_t>(entry.first), expected++);  // dense from 0
        names.push_back(entry.second);
    }
    return names;
}

TEST(StartupTablesTest, OpcodeTablesNameEveryOpcode)
{
    // The server table has 9 names at opcodes 0 to 8, the meta table 31 at 0 to 30 and the fetch
    // table 8 at 0 to 7. Adding, removing or reordering an opcode means updating these lists.
    EXPECT_EQ(Names(SHUFFLE_SERVER_NAMES),
              (std::vector<std::string>{"APP_REGISTER", "APP_UNREGISTER", "BLOB_CREATE", "BLOB_BATCH_DELETE",
                                        "LOCAL_BLOB_GET", "LOCAL_BLOB_COMMIT", "META_LEADER_INFO",
                                        "BROADCAST_BLOCK_BATCH_CREATE", "BROADCAST_BLOCK_BATCH_FETCH"}));
    EXPECT_EQ(Names(SHUFFLE_META_NAMES), (std::vector<std::string>{"APP_REMOVE",
                                                                   "BAG_GETID",
                                                                   "BAG_BATCH_DISTRIBUTE",
                                                                   "BAG_BATCH_GETID",
                                                                   "BAG_BATCH_NEW",
                                                                   "BAG_BATCH_REMOVE",
                                                                   "BLOB_LIST_MARK_READING",
                                                                   "BLOB_BATCH_REMOVE",
                                                                   "BLOB_BATCH_UPDATE",
                                                                   "STAGE_DAG_SET",
                                                                   "STAGE_SHUFFLEID_SET",
                                                                   "MAP_TASK_STATUS_UPDATE",
                                                                   "BAG_BATCH_LIST_GET",
                                                                   "BLOB_BATCH_MARK_AND_FETCH",
                                                                   "MARK_WORKER_REMOVED",
                                                                   "FIND_WORKER",
                                                                   "EXECUTORS_GET",
                                                                   "CHECK_VALID_APP",
                                                                   "MARK_STAGE_HAS_FAILED_TASK",
                                                                   "MARK_STAGE_ALL_TASKS_DONE",
                                                                   "GET_UNAVAILABLE_NODE_LIST",
                                                                   "HEART_BEAT",
                                                                   "BROADCAST_VAR_NEW",
                                                                   "BROADCAST_VAR_REMOVE",
                                                                   "BROADCAST_VAR_GET",
                                                                   "BROADCAST_VAR_INFO_ADD",
                                                                   "BROADCAST_BLOCK_INFO_ADD",
                                                                   "BROADCAST_BLOCK_INFO_GET",
                                                                   "BROADCAST_REMOTE_NODE_GET",
                                                                   "IS_MF_NODE",
                                                                   "GET_MF_CAPACITY_LIST"}));
    EXPECT_EQ(Names(FETCH_OPS_NAMES),
              (std::vector<std::string>{"GET_BLOCK_META", "INDEX_SHUFFLE", "BM_COPY", "SET_STATUS", "GET_STATUS",
                                        "GET_CONTEXT", "REPLY", "BLOCK_TOTAL"}));
    // 30 is the last meta opcode, so it resolves; 31 is one past the end, and 101 is far past the
    // server table's last opcode 8, so both give null.
    ASSERT_NE(OpcodeName(SHUFFLE_META_NAMES, 30), nullptr);
    EXPECT_EQ(*OpcodeName(SHUFFLE_META_NAMES, 30), "GET_MF_CAPACITY_LIST");
    EXPECT_EQ(OpcodeName(SHUFFLE_META_NAMES, 31), nullptr);
    EXPECT_EQ(OpcodeName(SHUFFLE_SERVER_NAMES, 101), nullptr);
}

TEST(StartupTablesTest, PathsCodecsAndTexts)
{
    using ryx::cluster::ClusterZKAdapter;
    // The election, status and mutex paths all sit under /meta, and the leader and follower nodes
    // sit under /meta/election.
    EXPECT_EQ(ClusterZKAdapter::mMetaPath, "/meta");
    EXPECT_EQ(ClusterZKAdapter::mMetaElectionPath, "/meta/election");
    EXPECT_EQ(ClusterZKAdapter::mMetaLeaderPath, "/meta/election/leader_info");
    EXPECT_EQ(ClusterZKAdapter::mMetaFollowerPath, "/meta/election/follower_info");
    EXPECT_EQ(ClusterZKAdapter::mMetaStatusPath, "/meta/status");
    EXPECT_EQ(ClusterZKAdapter::mMetaMutexPath, "/meta/mutex");
    // zstd is both the default and the only codec in the supported set.
    EXPECT_EQ(Compressor::DEFAULT_CODEC, "zstd");
    EXPECT_EQ(Compressor::SUPPORT_CODEC, std::set<std::string>{"zstd"});
    // Both patterns accept 1 to 1024 characters drawn from letters, digits, underscore and hyphen;
    // the first also allows semicolons and dots.
    EXPECT_STREQ(INPUT_PATTERN_WITH_SEPARATORS, "([A-Za-z0-9_-]|[;]|[.]){1,1024}");
    EXPECT_STREQ(INPUT_PATTERN_PLAIN, "([A-Za-z0-9_-]){1,1024}");
    EXPECT_STREQ(UNKNOWN_EXCEPTION_MSG, "unknown exception msg");
}

}  // namespace
