// An executor's start-up against the node's fabric (bm_host) and engine
// stubs: leader discovery through the shuffle server, the leader's worker
// group, the failures of each peer, and re-initialisation on several threads.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "quarn/sdk/shuffle/shuffle_peers.h"
#include "support/fresh_process.h"
#include "support/own_netns.h"

namespace {

using namespace ryx::test;

TEST(ShuffleExecutor, FindsTheLeaderThroughItsShuffleServer)
{
    RYX_RUN_IN_OWN_NETNS();
    ExecutorTree tree;
    ASSERT_TRUE(tree.tree->Open());
    BmHost fabric;
    ASSERT_TRUE(fabric.Start(tree.Home()));
    EngineStub server;
    ASSERT_TRUE(server.Start(tree.serverPort, {LeaderAnswer("127.0.0.2")}));
    EngineStub leader;
    ASSERT_TRUE(leader.Start(tree.metaPort, {"--ip=127.0.0.2", "--net:worker.thread.groups=1,1"}));
    LogCapture logs(2, false);
    auto &api = tree.Api();

    ASSERT_EQ(tree.Initialize(), 0U) << api.LastError();
    StubRequest request;
    ASSERT_TRUE(server.NextRequest(request));
    EXPECT_EQ(request.id, ryx::common::META_LEADER_INFO);
    EXPECT_EQ(LeaderText(request), "sdk");
    ASSERT_TRUE(server.NextRequest(request));
    EXPECT_EQ(LeaderText(request), "meta");
    EXPECT_TRUE(MapsHold("libmemclient.so"));
    // An executor reaches the leader on the leader's worker group 1.
    EXPECT_EQ(api.MarkApplicationCompleted(kAppNs.c_str()), 0U) << api.LastError();
    ASSERT_TRUE(leader.NextRequest(request));
    EXPECT_EQ(request.id, ryx::common::APP_REMOVE);
    EXPECT_EQ(request.thread, "worker1");

    EXPECT_EQ(api.ShuffleUninitialize(), 0U);
    // The big-memory client stays loaded: its link threads outlive this.
    EXPECT_TRUE(MapsHold("libmemclient.so"));
    EXPECT_EQ(api.ShuffleUninitialize(), 0U);

    // A re-initialisation whose leader answer takes a second: its concurrent
    // callers return once it has ended, and none rewrites the environment.
    server.Kill(SIGKILL);
    ASSERT_TRUE(server.Start(tree.serverPort, {LeaderAnswer("127.0.0.2", 1000)}));
    std::vector<uint32_t> results(4, 99);
    std::vector<size_t> registered(4, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            results[t] = tree.Initialize();
            registered[t] = CountLines(logs, "Register signal handle to shuffle sdk");
        });
    }
    ASSERT_TRUE(server.WaitFor("REQ "));
    uint32_t fifth = tree.Initialize(EXECUTOR, "25.0.0");
    for (auto &thread : threads) {
        thread.join();
    }
    for (size_t t = 0; t < 4; ++t) {
        EXPECT_EQ(results[t], 0U) << t;
        EXPECT_EQ(registered[t], 2U) << t;
    }
    EXPECT_EQ(fifth, 0U);
    EXPECT_STREQ(getenv("RYX_VERSION"), "24.0.0");
    EXPECT_EQ(api.ShuffleUninitialize(), 0U);
}

TEST(ShuffleExecutor, EachMissingPeerFailsItsStep)
{
    RYX_RUN_IN_OWN_NETNS();
    ExecutorTree tree;
    ASSERT_TRUE(tree.tree->Open());
    auto &api = tree.Api();
    LogCapture logs(2, false);
    // No fabric yet: the big-memory client does not start.
    EXPECT_EQ(tree.Initialize(), 2100021U);
    EXPECT_TRUE(HasLine(logs, "Failed to initialize memory fabric module."));

    BmHost fabric;
    ASSERT_TRUE(fabric.Start(tree.Home()));
    // No shuffle server: no leader address.
    EXPECT_EQ(tree.Initialize(), 1U);
    EXPECT_EQ(api.LastError(), "Failed to get meta leader ip from shuffle service");
    // The shuffle server answers; no leader runs, which start-up does not need.
    EngineStub server;
    ASSERT_TRUE(server.Start(tree.serverPort, {LeaderAnswer("127.0.0.2")}));
    EXPECT_EQ(tree.Initialize(), 0U) << api.LastError();
    EXPECT_EQ(api.ShuffleUninitialize(), 0U);
}

}  // namespace
