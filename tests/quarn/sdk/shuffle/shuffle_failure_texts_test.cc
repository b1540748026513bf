// Each refusal of the shuffle client library names its cause in the last
// error: a token or an application name no node takes, the word a worker
// refused a commit with, a read of no open sequence, an application the
// leader no longer holds because this process completed it or lost it, a
// local blob refused for its size or its namespace token, a CA certificate
// this process may not read.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cluster/cluster_test_util.h"
#include "quarn/message/big_memory.h"
#include "quarn/message/shuffle/shuffle_local_blob.h"
#include "quarn/sdk/shuffle/read_api.h"
#include "quarn/sdk/shuffle/shuffle_peers.h"
#include "support/last_error_rows.h"
#include "support/own_netns.h"
#include "support/without_file_override.h"

namespace {

using namespace ryx::test;
namespace op = ryx::common;

// The stubs answer from the scripts passed to Start below, in the listed order for each operation:
// the first APP_REGISTER answers the short token's registration with 1, and the second answers the
// real one with node id 3. The LOCAL_BLOB_GET scripts serve the three gets in turn, and the one
// LOCAL_BLOB_COMMIT script answers the refused commit, so the calls below must keep this order.
TEST(ShuffleFailureTexts, EachRefusalNamesItsCause)
{
    RYX_RUN_IN_OWN_NETNS();
    // The leader stub answers both of its scripts with this code, yet the library turns it into
    // two different texts: "completed or was removed" after a stage-done call, and "this process
    // marked it completed" once MarkApplicationCompleted has run.
    constexpr uint32_t NO_MANAGER = 2060205;
    constexpr uint32_t REFUSED = 2040001;  // the worker's word for any check a local-blob request fails
    ryx::quarn::NodeIdResponse node;
    node.mNodeId = 3;
    ryx::quarn::LocalBlob blob;
    blob.mBlobId = 90;
    // Capacity and partition count match the size 1048576 and the 4 partitions the successful get
    // asks for, so that get is answered with blob 90.
    blob.mCapacity = 1048576;
    blob.mPartitionNum = 4;
    blob.mBmId = std::string(60, 'B');  // never mapped: compression off
    blob.mNs = kAppNs;
    ExecutorCase c;
    ASSERT_TRUE(c.Start(
        {StubScript(op::APP_REGISTER, 0, 1), StubScript(op::APP_REGISTER, 0, 0, SerializedBytes(node)),
         StubScript(op::LOCAL_BLOB_GET, 0, 0, SerializedBytes(blob)), StubScript(op::LOCAL_BLOB_GET, 0, REFUSED),
         StubScript(op::LOCAL_BLOB_GET, 0, REFUSED), StubScript(op::LOCAL_BLOB_COMMIT, 0, 2040009)},
        {StubScript(op::BLOB_LIST_MARK_READING, 0, NO_MANAGER),
         StubScript(op::MARK_STAGE_ALL_TASKS_DONE, 0, NO_MANAGER)}));
    auto &api = c.Api();
    // Six characters of "app_1_" plus 58 of 'x' make 64, one past the limit of 63 the expected
    // text names.
    const std::string longName = "app_1_" + std::string(58, 'x');  // 64 characters
    // The same text is expected from registration and from the driver's first call, so both entry
    // points check the length before sending.
    const std::string nameLimit = "application name " + longName +
                                  " has 64 characters: it names the application's memory-fabric namespace, which "
                                  "takes at most 63";
    int32_t id = -1;
    // Both stubs are drained before the counts are taken, so the comparison after the first table
    // counts only requests that the table's calls caused.
    c.shuffleServer.Drain(300);
    c.leader.Drain(300);
    const size_t serverSeen = c.shuffleServer.SeenRequests();
    const size_t leaderSeen = c.leader.SeenRequests();
    // Each row gives a label, the call, the code it must return, and the texts the last error is
    // checked against; texts starting with "; " are tails that follow the call's own failure text.
    CheckTextRows(
        api, kAppToken,
        {
            {"token of 3 characters",
             [&] { return api.RegisterShuffleApp(kAppNs.c_str(), false, "abc", &id); },
             1,
             {"Using AppName app_7_1 to register Application error!",
              "the token must be 32 letters or digits, and it has 3 characters"}},
            {"name too long at registration",
             [&] { return api.RegisterShuffleApp(longName.c_str(), false, kAppToken.c_str(), &id); },
             2080001,
             {nameLimit}},
            {"name too long at the driver's first call",
             [&] { return api.ShuffleBagBatchCreate(longName.c_str(), ("Spark_" + longName + "_3").c_str(), 4, 1, 0); },
             2080001,
             {nameLimit}},
        });
    // Only the short token's registration was sent: neither long name reached a peer.
    c.shuffleServer.Drain(300);
    c.leader.Drain(300);
    // The one extra request is the "abc" registration: it reached the shuffle server and took the
    // APP_REGISTER script that answers 1.
    EXPECT_EQ(c.shuffleServer.SeenRequests(), serverSeen + 1);
    EXPECT_EQ(c.leader.SeenRequests(), leaderSeen);
    // This registration takes the second APP_REGISTER script, whose reply carries node id 3.
    ASSERT_EQ(api.RegisterShuffleApp(kAppNs.c_str(), false, kAppToken.c_str(), &id), 0U) << api.LastError();

    // With compression disabled, the refused commit below never reads the blob, which is why blob
    // 90's fabric object never has to be mapped.
    api.ShuffleSetArg(0, "disable");
    uint64_t got = 0;
    // The task key's fifth "_"-separated field, 3, is where the shuffle server reads the shuffle
    // id; the map-side test covers keys that break this.
    ASSERT_EQ(api.ShuffleLocalBlobGet(kAppNs.c_str(), "Spark_app_7_1_3_12", 1048576, 4, 0, &got), 0U);
    ASSERT_EQ(got, 90U);
    // The reader shares the library handle and so the last error; result is filled only by OneBlob
    // and is checked after the table.
    ReadApi read(api.handle);
    ASSERT_TRUE(read.Bound());
    StreamReadResult result{};
    CheckTextRows(
        api, kAppToken,
        {
            {"commit the worker refused",
             [&] {
                 uint32_t total = 0;
                 // Compared with the expected text, the arguments in order are blob 90, flag 1,
                 // map id 12, task id 12, then stage id 2 and stage attempt 0; the script's
                 // 2040009 is what the text explains.
                 return api.ShuffleLocalBlobCommit(kAppNs.c_str(), 90, 1, 12, 12, 4, 2, 0, 0, &total);
             },
             1,
             {"Failed to commit local blob id: 90 flag: 1 map id: 12 task id: 12 stage attempt 0 stage id: 2; "
              "the worker answered 2040009: its aggregation could not place a partition of the blob in a bag"}},
            {"local blob whose namespace token the worker refused",
             [&] { return api.ShuffleLocalBlobGet(kAppNs.c_str(), "Spark_app_7_1_3_13", 1048576, 4, 0, &got); },
             1,
             {"Failed to get local blob for { namespace: app_7_1, size: 1048576, flags: 0 }; the worker answered "
              "2040001: the node refused this process's namespace token for app_7_1: a node's namespace token is "
              "fixed by the first registration of the application on that node"}},
            {"local blob too small for its partitions",
             [&] { return api.ShuffleLocalBlobGet(kAppNs.c_str(), "Spark_app_7_1_3_14", 35, 4, 0, &got); },
             1,
             {"; the worker answered 2040001: a local blob of 4 partitions needs at least 36 bytes"}},
            {"stage done after the leader lost the application",
             [&] { return api.MarkStageAllTaskDone("Spark_app_7_1", 3); },
             2080013,
             {"Failed to mark stage 3 has done all tasks as the metadata leader does not know application app_7_1: "
              "it completed or was removed"}},
            {"a read of no open sequence",
             [&] { return read.OneBlob("seq-9", &result); },
             1,
             {"Failed to find task seq-9: no read sequence of that id is open"}},
            {"removal after this process completed the application",
             [&] {
                 // Completion must succeed inside the row, before the removal, because the
                 // removal's text then blames this process's own completion rather than an unknown
                 // cause.
                 EXPECT_EQ(api.MarkApplicationCompleted(kAppNs.c_str()), 0U);
                 return api.ShuffleBagBatchRemove(kAppNs.c_str(), "Spark_app_7_1_3", 1);
             },
             2080001,
             {"Failed to get blobs info batches: Spark_app_7_1_3_0 as the metadata leader does not know application "
              "app_7_1: this process marked it completed"}},
        });
    // A read of an unopened sequence fails without filling result, which then reports status -1.
    EXPECT_EQ(result.status, -1);

    // A reduce task of a process that registered the application under
    // another token than the node's first registration: the fabric refuses
    // its gather.
    const std::string otherToken = "vutsrqponmlkjihgfedcba9876543210";
    // Registration under a second token still returns 0; the refusal only surfaces later, when the
    // reduce read's gather reaches the fabric.
    ASSERT_EQ(api.RegisterShuffleApp(kAppNs.c_str(), false, otherToken.c_str(), &id), 0U) << api.LastError();
    auto tasks = ryx::common::MakeRef<ryx::quarn::ShuffleMapTaskInfo>();
    tasks->mNodeTaskMap[0][5] = 41;
    FetchParameters parameters{3, 0, false, 1, 3, 0, 4};
    uint64_t count = 0;
    // This table is checked with otherToken, the token this process now holds, instead of
    // kAppToken.
    CheckTextRows(api, otherToken,
                  {
                      {"reduce read under another token than the node's",
                       [&] { return read.SizesGet("seq-7", &count, &parameters, tasks.Get()); },
                       2080021,
                       {"Failed to gather bm as dst bmId: (a new object) ns: app_7_1",
                        "; the node refused this process's namespace token for app_7_1: a node's namespace token is "
                        "fixed by the first registration of the application on that node"}},
                  });
}

// The CA certificate the clients trust sits where this process may not
// read it: a driver's first call sets up its secured client and fails, an
// executor's start fails in BM_Init; each says which set-up failed and why.
TEST(ShuffleFailureTexts, UnreadableCaCertificateNamesPathAndReason)
{
    // Unlike the first test, the driver here locates its leader through ZooKeeper, so a server
    // must be reachable.
    RYX_REQUIRE_ZK_SERVER();
    RYX_FRESH_CASE({
        ClosedCa ca;
        ASSERT_TRUE(ca.Make());
        std::vector<std::pair<std::string, std::string>> conf = ca.Settings();
        conf.emplace_back("ryx.quarn.rpc.shuffle_meta.port", std::to_string(FreePort()));
        TestRyxHomeOptions options = ShuffleTreeOptions(conf);
        options.zkHosts = CaseHosts();
        options.libDir = kZkLibDir;
        ShuffleTree driver(options);
        ASSERT_TRUE(driver.Open());
        setenv("RYX_HOME", driver.Home().c_str(), 1);
        ZkRawClient zk(options.zkHosts, kZkLibDir);
        ASSERT_EQ(zk.CreateAll("/meta/election/leader_info", "127.0.0.2"), 0);
        WithoutFileOverride asAnyUser;
        ASSERT_TRUE(asAnyUser.Ok());
        auto &api = driver.Api();
        ASSERT_EQ(api.ShuffleInitialize(driver.Home().c_str(), "24.0.0", "linux-x86_64", DRIVER), 0U)
            << api.LastError();
        CheckTextRows(api, kAppToken,
                      {
                          {"driver's first call",
                           [&] { return api.ShuffleBagBatchCreate(kAppNs.c_str(), "Spark_app_7_1_3", 4, 1, 2); },
                           2060009,
                           {" as rpc request return error.; " + SECURITY_SET_UP_FAILED, ca.Why()}},
                      });
    });
    RYX_FRESH_CASE({
        ClosedCa ca;
        ASSERT_TRUE(ca.Make());
        ExecutorTree executor;
        std::string mf = BmHostConf();
        mf.replace(mf.find("ryx.quarn.rpc.enableTLS = false\n"),
                   std::string("ryx.quarn.rpc.enableTLS = false\n").size(), "");
        for (const auto &[key, value] : ca.Settings()) {
            // Each CA setting is appended as a "key = value" line, the same form as the rest of
            // mf.conf.
            mf += key + " = " + value + "\n";
        }
        std::ofstream(executor.Home() + "/conf/mf.conf") << mf;
        ASSERT_TRUE(executor.tree->Open());
        WithoutFileOverride asAnyUser;
        ASSERT_TRUE(asAnyUser.Ok());
        CheckTextRows(executor.Api(), kAppToken,
                      {
                          {"executor's start",
                           [&] { return executor.Initialize(); },
                           2100021,
                           {"Call BM_Init failed: " + SECURITY_SET_UP_FAILED, ca.Why()}},
                      });
    });
}

}  // namespace
