// Each refusal of the broadcast client library names its cause in the last
// error: a token or an application name no node takes, a variable the
// leader holds no blocks of, a read this process holds no record for, a
// mapping that fails because this process completed the application or
// because its token is not the one the namespace was made with, a start
// beside a fabric of another group, and a start that may not read the CA
// certificate.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cluster/cluster_test_util.h"
#include "quarn/sdk/broadcast/broadcast_lib.h"
#include "support/last_error_rows.h"
#include "support/own_netns.h"
#include "support/without_file_override.h"

namespace {

using namespace ryx::test;
namespace op = ryx::common;

TEST(BroadcastFailureTexts, EachRefusalNamesItsCause)
{
    RYX_RUN_IN_OWN_NETNS();
    constexpr uint32_t NO_MANAGER = 2060205;
    constexpr uint32_t NO_VARIABLE = 2060411;
    BroadcastExecutorCase e;
    ASSERT_TRUE(e.Start(
        [](const std::vector<std::string> &ids) {
            std::vector<std::string> wire;
            for (const auto &id : ids) {
                wire.push_back(WireId(id));
            }
            return std::vector<std::string>{
                StubScript(op::APP_REGISTER, 0, 1), StubScript(op::BROADCAST_BLOCK_BATCH_FETCH, 0, 1),
                StubScript(op::BROADCAST_BLOCK_BATCH_FETCH, 0, 0, BlockInfoBytes(wire, kSizes))};
        },
        true, {StubScript(op::BROADCAST_VAR_GET, 0, NO_VARIABLE), StubScript(op::BROADCAST_VAR_GET, 0, NO_MANAGER)}));
    auto &api = e.Api();
    const std::string longName = "app_1_" + std::string(58, 'x');  // 64 characters
    const std::string nameLimit = "application name " + longName +
                                  " has 64 characters: it names the application's memory-fabric namespace, which "
                                  "takes at most 63";
    bool supported = false;
    std::vector<uint64_t> sizes(3, 0);
    std::vector<char> buffer(16);
    uint64_t address = 0;
    CheckTextRows(
        api, kToken,
        {
            {"token of 3 characters",
             [&] { return api.RegisterBroadcastApp("app_2", false, "abc", &supported); },
             1,
             {"Using AppName app_2 to register Application error!",
              "the token must be 32 letters or digits, and it has 3 characters"}},
            {"name too long at registration",
             [&] { return api.RegisterBroadcastApp(longName.c_str(), false, kToken.c_str(), &supported); },
             2120001,
             {nameLimit}},
            {"name too long at the driver's first call",
             [&] { return api.CreateBroadcastVar(longName.c_str(), 7, 3); },
             2120001,
             {nameLimit}},
            {"fetch of a variable the leader holds no blocks of",
             [&] { return api.FetchBroadcastBlockBatch(kApp, 8, sizes.data()); },
             1,
             {"Failed to batch fetch blocks for broadcast variable { appId: app_1, broadcastId: 8 } as the metadata "
              "leader holds no blocks of broadcast variable 8 of application app_1"}},
            {"read of a variable this process holds no record of",
             [&] { return api.ReadRemoteBlock(kApp, 9, 0, buffer.data(), kToken.c_str()); },
             1,
             {"Can not found cache info for broadcast variable ", ": this process holds no record of it"}},
        });

    // The node still answers the variable after the application completed;
    // its objects went with the application.
    ASSERT_EQ(api.MarkBroadcastApplicationCompleted(kApp), 0U) << api.LastError();
    ASSERT_EQ(api.FetchBroadcastBlockBatch(kApp, 7, sizes.data()), 0U) << api.LastError();
    ASSERT_EQ(e.fabric.Cmd("free " + e.ids[0] + " " + kApp), std::vector<std::string>{"0"});
    ASSERT_TRUE(WaitFor([&] { return e.fabric.Cmd("check " + e.ids[0] + " " + kApp + " 0 16 1")[0] != "0"; },
                        std::chrono::seconds(10)));
    CheckTextRows(api, kToken,
                  {
                      {"mapping after this process completed the application",
                       [&] { return api.ObtainBroadcastBlockAddr(kApp, 7, 0, &address); },
                       2080007,
                       {"Failed to obtain the raw address of block 0 for broadcast variable ",
                        " as the metadata leader does not know application app_1: this process marked it completed"}},
                  });
    EXPECT_EQ(address, 0U);
}

}  // namespace

// The node's fabric runs in another primary group than this process (as a
// daemon under its own group does for a client of root's): it serves this
// process no pool descriptors, and the start says why, naming both groups.
TEST(BroadcastFailureTexts, FabricOfAnotherGroupNamesBothGroups)
{
    RYX_RUN_IN_OWN_NETNS();
    const std::vector<std::string> otherGroup{"/usr/bin/setpriv", "--regid", "4242", "--clear-groups"};
    std::vector<std::string> probe = otherGroup;
    probe.emplace_back("/bin/true");
    if (getegid() == 4242 || RunProcess(probe, {}).status != 0) {
        GTEST_SKIP() << "the group cannot be changed here (setpriv --regid failed)";
    }
    BroadcastTree tree;
    ASSERT_TRUE(tree.Open());
    EngineStub server;
    EngineStub leader;
    ASSERT_TRUE(server.Start(tree.serverPort, {LeaderAnswer("127.0.0.2")}));
    ASSERT_TRUE(leader.Start(tree.metaPort, LeaderStubArgs({})));
    BmHost fabric;
    ASSERT_TRUE(fabric.Start(tree.Home(), otherGroup));
    auto &api = tree.Api();
    CheckTextRows(api, kToken,
                  {
                      {"executor start beside a fabric of gid 4242",
                       [&] { return tree.Initialize(BC_EXECUTOR); },
                       2100021,
                       {"Call BM_Init failed: the node's memory fabric refused this process's descriptor request: a "
                        "client must run in the daemon's primary group (gid 4242), and this process runs in gid " +
                        std::to_string(getegid())}},
                  });
}

// The CA certificate the clients trust sits where this process may not
// read it: both starts set up their secured clients and fail, each saying
// which set-up failed and why.
TEST(BroadcastFailureTexts, UnreadableCaCertificateNamesPathAndReason)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_FRESH_CASE({
        ClosedCa ca;
        ASSERT_TRUE(ca.Make());
        const std::string hosts = CaseHosts();
        BroadcastTree driver(ca.Settings(), hosts, kZkLibDir);
        ASSERT_TRUE(driver.Open());
        setenv("RYX_HOME", driver.Home().c_str(), 1);
        ZkRawClient zk(hosts, kZkLibDir);
        ASSERT_EQ(zk.CreateAll("/meta/election/leader_info", "127.0.0.2"), 0);
        WithoutFileOverride asAnyUser;
        ASSERT_TRUE(asAnyUser.Ok());
        CheckTextRows(
            driver.Api(), kToken,
            {
                {"driver's start",
                 [&] { return driver.Initialize(0); },
                 2120003,
                 {"Failed to judge whether this node is a MF node or not.; " + SECURITY_SET_UP_FAILED, ca.Why()}},
            });
    });
    RYX_FRESH_CASE({
        ClosedCa ca;
        ASSERT_TRUE(ca.Make());
        BroadcastTree reader(ca.Settings());
        ASSERT_TRUE(reader.Open());
        WithoutFileOverride asAnyUser;
        ASSERT_TRUE(asAnyUser.Ok());
        CheckTextRows(reader.Api(), kToken,
                      {
                          {"reader's start",
                           [&] { return reader.Initialize(BC_EXECUTOR); },
                           1,
                           {"Failed to get Meta leader info; " + SECURITY_SET_UP_FAILED, ca.Why()}},
                      });
    });
}

// A process that registers app_1 on a node whose namespace of it another
// token made: the node takes the registration, and the fabric refuses the
// process's mapping (a token that breaks the rule before it is sent).
void MapUnderAnotherToken(const std::string &token, const std::string &rule)
{
    RYX_RUN_IN_OWN_NETNS();
    BroadcastExecutorCase e;
    ASSERT_TRUE(e.Start(FetchAnswers, false));
    auto &api = e.Api();
    bool supported = false;
    ASSERT_EQ(api.RegisterBroadcastApp(kApp, false, token.c_str(), &supported), 0U) << api.LastError();
    std::vector<uint64_t> sizes(3, 0);
    ASSERT_EQ(api.FetchBroadcastBlockBatch(kApp, 7, sizes.data()), 0U) << api.LastError();
    uint64_t address = 0;
    CheckTextRows(
        api, token,
        {
            {"mapping under another token than the namespace's",
             [&] { return api.ObtainBroadcastBlockAddr(kApp, 7, 0, &address); },
             2080007,
             {"Failed to obtain the raw address of block 0 for broadcast variable app_1-7 as ",
              "; the node refused this process's namespace token for app_1: a node's namespace token is fixed "
              "by the first registration of the application on that node, and this process's token differs "
              "from it",
              rule}},
        });
    EXPECT_EQ(address, 0U);
}

TEST(BroadcastFailureTexts, MappingUnderAnotherTokenNamesTheFirstRegistration)
{
    MapUnderAnotherToken("abcdefghijklmnopqrstuvwxyz012345", "");
}

TEST(BroadcastFailureTexts, MappingUnderATokenOfTheWrongLengthNamesTheRule)
{
    MapUnderAnotherToken("wrongtoken", "the token must be 32 letters or digits, and it has 10 characters");
}
