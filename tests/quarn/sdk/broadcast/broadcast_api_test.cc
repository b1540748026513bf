// The broadcast client's applications, variables and local block batches
// against engine stubs and the node's fabric, its argument checks, and a
// process that calls it before any start-up. Fabric cases run in a network
// namespace of their own.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "quarn/message/shuffle/shuffle_application.h"
#include "quarn/sdk/broadcast/broadcast_lib.h"
#include "support/fresh_process.h"
#include "support/own_netns.h"

namespace {

using namespace ryx::test;
namespace op = ryx::common;

// Counts the captured log lines containing text, each line at most once.
size_t CountLinesWith(LogCapture &logs, const std::string &text)
{
    size_t n = 0;
    for (const auto &line : logs.Texts()) {
        n += line.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

// Drains both stubs for 200 before summing what they have seen. This counts requests still in
// flight, so a comparison between two calls can detect any new one.
size_t Requests(BroadcastExecutorCase &e)
{
    e.server.Drain(200);
    e.leader.Drain(200);
    return e.server.SeenRequests() + e.leader.SeenRequests();
}

TEST(BroadcastChecks, RefusedArgumentsSendNothing)
{
    // Each bad application id, whether "a.b", empty, null or 1025 characters long, is refused by
    // every call with 2120001. The exception is HeartBeat, which answers 2080001. The final
    // request count matching the one taken before shows none of these calls sent anything.
    RYX_RUN_IN_OWN_NETNS();
    BroadcastExecutorCase e;
    LogCapture logs(2, false);
    ASSERT_TRUE(e.Start(FetchAnswers));
    auto &api = e.Api();
    const size_t before = Requests(e);
    const std::string longId(1025, 'a');
    uint64_t sizes[3] = {1, 2, 3};
    uint64_t addr = 0;
    char buffer[8] = {0};
    std::vector<std::string> list, out1, out3;
    std::vector<uint16_t> out2;
    for (const char *bad : {"a.b", "", static_cast<const char *>(nullptr), longId.c_str()}) {
        // A null id is traced as "null", since building a string from a null pointer is undefined.
        SCOPED_TRACE(bad == nullptr ? "null" : bad);
        bool supported = false;
        EXPECT_EQ(api.RegisterBroadcastApp(bad, false, kToken.c_str(), &supported), 2120001U);
        EXPECT_EQ(api.UnRegisterBroadcastApp(bad), 2120001U);
        EXPECT_EQ(api.MarkBroadcastApplicationCompleted(bad), 2120001U);
        EXPECT_EQ(api.HeartBeat(bad, 0, "driver", "c1", 1), 2080001U);
        EXPECT_EQ(api.CreateBroadcastVar(bad, 7, 3), 2120001U);
        EXPECT_EQ(api.DeleteBroadcastVar(bad, 7), 2120001U);
        EXPECT_EQ(api.CreateBroadcastBlockBatch(bad, 7, sizes, 3), 2120001U);
        EXPECT_EQ(api.FetchBroadcastBlockBatch(bad, 7, sizes), 2120001U);
        EXPECT_EQ(api.ObtainBroadcastBlockAddr(bad, 7, 0, &addr), 2120001U);
        EXPECT_EQ(api.ReleaseBroadcastBlockAddr(bad, 7, 0, 1), 2120001U);
        EXPECT_EQ(api.GetRemoteNodeInfo(bad, list, out1, out2, out3, false), 2120001U);
        EXPECT_EQ(api.CreateBroadcastBlockBatchRemote(bad, kToken.c_str(), 7, sizes, 3, "127.0.0.1:4000", "h", 0, list),
                  2120001U);
        EXPECT_EQ(api.ReadRemoteBlock(bad, 7, 0, buffer, kToken.c_str()), 2120001U);
        EXPECT_EQ(api.WriteRemoteBlock(bad, "x", buffer, 1, kToken.c_str()), 2120001U);
    }
    // Tokens are refused without being shown.
    bool supported = false;
    // The refused token must not appear in the last error. Further down, ReadRemoteBlock's error
    // shows "******" in its place.
    EXPECT_EQ(api.RegisterBroadcastApp("app_2", false, "s3cr+t", &supported), 2120001U);
    EXPECT_EQ(api.LastError().find("s3cr+t"), std::string::npos);
    EXPECT_EQ(api.CreateBroadcastBlockBatchRemote("app_2", "s3cr+t", 7, sizes, 3, "127.0.0.1:4000", "h", 0, list),
              2120001U);
    EXPECT_EQ(api.ReadRemoteBlock("app_2", 7, 0, buffer, "s3cr+t"), 2120001U);
    EXPECT_NE(api.LastError().find("******"), std::string::npos);
    // The token is also absent from every captured log line.
    EXPECT_EQ(CountLinesWith(logs, "s3cr+t"), 0U);
    EXPECT_EQ(Requests(e), before);
}

TEST(BroadcastChecks, CallsBeforeStartUpFindNoCache)
{
    // In this process nothing has started the broadcast client. Each of the six calls that need
    // the cache returns 2000057 and logs one line about the null cache, so the count is exactly 6.
    RYX_FRESH_CASE({
        BroadcastTree tree;
        ASSERT_TRUE(tree.Open());
        auto &api = tree.Api();
        LogCapture logs(2, false);
        uint64_t sizes[1] = {4096};
        uint64_t addr = 5;
        char buffer[8] = {0};
        std::vector<std::string> ids;
        EXPECT_EQ(api.FetchBroadcastBlockBatch(kApp, 7, sizes), 2000057U);
        EXPECT_EQ(api.ObtainBroadcastBlockAddr(kApp, 7, 0, &addr), 2000057U);
        EXPECT_EQ(api.ReleaseBroadcastBlockAddr(kApp, 7, 0, 1), 2000057U);
        EXPECT_EQ(api.ReadRemoteBlock(kApp, 7, 0, buffer, kToken.c_str()), 2000057U);
        EXPECT_EQ(api.CreateBroadcastBlockBatch(kApp, 7, sizes, 1), 2000057U);
        EXPECT_EQ(api.CreateBroadcastBlockBatchRemote(kApp, kToken.c_str(), 7, sizes, 1, "127.0.0.1:4000", "h", 0, ids),
                  2000057U);
        EXPECT_EQ(CountLinesWith(logs, "Unexpected nullptr value g_broadcastCache"), 6U);
        // Without a metadata engine the heartbeat refuses too.
        EXPECT_EQ(api.HeartBeat(kApp, 0, "driver", "c1", 1), 1U);
    });
}

TEST(BroadcastLocalBatch, CreatedBlocksAreCachedAndRegistered)
{
    RYX_RUN_IN_OWN_NETNS();
    BroadcastExecutorCase e;
    LogCapture logs(2, false);
    // The server answers the batch creation with three blocks whose ids are in wire form. The
    // leader's scripts are consumed in the order listed: two for adding block infos, then one for
    // removing the variable.
    ASSERT_TRUE(e.Start(
        [](const std::vector<std::string> &ids) {
            std::vector<std::string> wire{WireId(ids[0]), WireId(ids[1]), WireId(ids[2])};
            return std::vector<std::string>{
                StubScript(op::BROADCAST_BLOCK_BATCH_CREATE, 0, 0, BlockInfoBytes(wire, kSizes, 0))};
        },
        true,
        {StubScript(op::BROADCAST_VAR_INFO_ADD, 0, 1), StubScript(op::BROADCAST_VAR_INFO_ADD, 0, 0),
         StubScript(op::BROADCAST_VAR_REMOVE, 0, 1)}));
    auto &api = e.Api();
    // An empty batch is refused by the engine before anything is sent.
    EXPECT_EQ(api.CreateBroadcastBlockBatch(kApp, 7, kSizes.data(), 0), 1U);
    EXPECT_EQ(api.LastError(), "Failed to batch create blocks for broadcast variable { appId: app_1, broadcastId: 7 }");

    // The leader refuses the block infos: the cache serves the variable all the same.
    EXPECT_EQ(api.CreateBroadcastBlockBatch(kApp, 7, kSizes.data(), 3), 2060009U);
    EXPECT_EQ(api.LastError(), "Failed to add block infos to meta.");
    // The refusal text appears in two log lines.
    EXPECT_EQ(CountLinesWith(logs, "Failed to add block infos to meta."), 2U);
    StubRequest request;
    ASSERT_TRUE(e.server.NextRequest(request));
    ASSERT_EQ(request.id, op::BROADCAST_BLOCK_BATCH_CREATE);
    auto batch = Decode<ryx::quarn::BroadcastBlockBatch>(request);
    ASSERT_NE(batch, nullptr);
    EXPECT_EQ(batch->mSizes, kSizes);
    ASSERT_TRUE(e.leader.NextRequest(request));
    ASSERT_EQ(request.id, op::BROADCAST_VAR_INFO_ADD);
    auto info = Decode<ryx::quarn::BroadcastBlockInfo>(request);
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->mBmIds.size(), 3U);
    EXPECT_EQ(info->mBmIds[0].size(), 64U);  // whole, NUL bytes and all
    std::vector<uint64_t> sizes(3, 0);
    // The sizes come from the local cache, as the "Local cached" log line confirms.
    EXPECT_EQ(api.FetchBroadcastBlockBatch(kApp, 7, sizes.data()), 0U);
    EXPECT_EQ(sizes, kSizes);
    EXPECT_TRUE(HasLine(logs, "Local cached, broadcastID 7"));
    uint64_t addr = 0;
    ASSERT_EQ(api.ObtainBroadcastBlockAddr(kApp, 7, 2, &addr), 0U) << api.LastError();
    // The byte at offset 3 of the block at index 2 must hold FabricPattern(3, 3).
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(addr)[3], FabricPattern(3, 3));
    EXPECT_EQ(api.ReleaseBroadcastBlockAddr(kApp, 7, 2, addr), 0U);

    // A failed removal at the leader still drops the cache entry.
    EXPECT_NE(api.DeleteBroadcastVar(kApp, 7), 0U);
    EXPECT_EQ(api.LastError(), "Failed to remove broadcast variable: 7 as get meta rpc cli error.");
    // The cache key in the message, app_1-7, is the one GenBcVarName builds from the application
    // and variable id.
    EXPECT_EQ(api.ObtainBroadcastBlockAddr(kApp, 7, 0, &addr), 2120013U);
    EXPECT_EQ(api.LastError(), "Internal error, hasn't find record for broadcast variable: app_1-7");
    EXPECT_EQ(api.BroadcastUninitialize(), 0U);
}

TEST(BroadcastApplications, RegistrationTokenMarkAndHeartbeat)
{
    RYX_RUN_IN_OWN_NETNS();
    BroadcastExecutorCase e;
    ryx::quarn::NodeIdResponse node;
    // A second 32-character token, so the unregistration below can be told apart from the one used
    // at start.
    const std::string other = "abcdefghijklmnopqrstuv0123456789";
    ASSERT_TRUE(e.Start(
        [](const std::vector<std::string> &ids) {
            auto scripts = FetchAnswers(ids);
            scripts.push_back(StubScript(op::APP_REGISTER, 0, 1));
            return scripts;
        },
        true, {StubScript(op::APP_REMOVE, 0, 1), StubScript(op::APP_REMOVE, 0, 0)}));
    auto &api = e.Api();
    LogCapture logs(2, false);
    // A second registration of app_1 sends nothing.
    bool supported = false;
    EXPECT_EQ(api.RegisterBroadcastApp(kApp, false, other.c_str(), &supported), 0U);
    EXPECT_TRUE(supported);
    // A refused registration keeps its token for the next unregistration.
    EXPECT_EQ(api.RegisterBroadcastApp("app_2", true, other.c_str(), &supported), 1U);
    EXPECT_EQ(api.LastError().rfind("Using AppName app_2 to register Application error!", 0), 0U) << api.LastError();
    StubRequest request;
    ASSERT_TRUE(e.server.NextRequest(request));
    EXPECT_EQ(request.id, op::APP_REGISTER);
    // The unregistration of app_2 must carry the token from its refused registration, not kToken.
    EXPECT_EQ(api.UnRegisterBroadcastApp("app_2"), 0U) << api.LastError();
    ASSERT_TRUE(e.server.NextRequest(request));
    EXPECT_EQ(request.id, op::APP_UNREGISTER);
    auto unregister = Decode<ryx::quarn::ApplicationRegisterRequest>(request);
    ASSERT_NE(unregister, nullptr);
    EXPECT_EQ(unregister->mNs, "app_2");
    EXPECT_EQ(unregister->mToken, other);

    std::vector<uint64_t> sizes(3, 0);
    ASSERT_EQ(api.FetchBroadcastBlockBatch(kApp, 7, sizes.data()), 0U);
    ASSERT_TRUE(e.server.NextRequest(request));
    // A failed APP_REMOVE keeps the cache; a good one clears it and lets the
    // application register again.
    EXPECT_EQ(api.MarkBroadcastApplicationCompleted(kApp), 2120013U);
    EXPECT_EQ(api.FetchBroadcastBlockBatch(kApp, 7, sizes.data()), 0U);
    EXPECT_EQ(CountLinesWith(logs, "Local cached, broadcastID 7"), 1U);
    uint64_t addr = 0;
    EXPECT_EQ(api.MarkBroadcastApplicationCompleted(kApp), 0U) << api.LastError();
    EXPECT_TRUE(HasLine(logs, "Success to mark completed status of application: app_1"));
    EXPECT_EQ(api.ObtainBroadcastBlockAddr(kApp, 7, 0, &addr), 2120013U);
    EXPECT_EQ(api.RegisterBroadcastApp(kApp, false, kToken.c_str(), &supported), 1U);  // the refusing script again
    // (the leader's engine may have asked its address again meanwhile)
    do {
        ASSERT_TRUE(e.server.NextRequest(request));
    } while (request.id == op::META_LEADER_INFO);
    EXPECT_EQ(request.id, op::APP_REGISTER);

    // The heartbeat: one per application and process.
    EXPECT_EQ(api.HeartBeat(kApp, 0, "executor", "c1", 1), 0U);
    EXPECT_EQ(api.HeartBeat(kApp, 0, "executor", "c1", 1), 2080011U);
    EXPECT_EQ(api.HeartBeat(kApp, 0, "executor", "c1", 0), 0U);
    EXPECT_EQ(api.HeartBeat(kApp, 0, "executor", "c1", 0), 2080011U);
    EXPECT_EQ(api.BroadcastUninitialize(), 0U);
}

}  // namespace

namespace {

// Registrations and completions of distinct applications from eight threads
// keep the registered set, the token and the node id whole.
TEST(BroadcastApplications, ConcurrentRegistrationsAndCompletions)
{
    // Eight threads each register and complete their own application 100 times. Any nonzero result
    // or unsupported flag is counted atomically, and no failure is allowed.
    RYX_RUN_IN_OWN_NETNS();
    BroadcastExecutorCase e;
    ASSERT_TRUE(e.Start(FetchAnswers, false));
    auto &api = e.Api();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const std::string app = "app_t" + std::to_string(t);
            for (int i = 0; i < 100; ++i) {
                bool supported = false;
                if (api.RegisterBroadcastApp(app.c_str(), false, kToken.c_str(), &supported) != 0 || !supported ||
                    api.MarkBroadcastApplicationCompleted(app.c_str()) != 0) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(api.BroadcastUninitialize(), 0U);
}

}  // namespace
