// An executor of the broadcast client against the node's fabric (bm_host)
// and engine stubs as its shuffle server (127.0.0.1) and leader
// (127.0.0.2): start-up, registration, fetch, mapping and release of blocks
// the fabric holds, and the refusals on the way. Each case runs in a
// network namespace of its own (the fabric's descriptor socket).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <functional>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quarn/sdk/broadcast/broadcast_lib.h"
#include "support/fresh_process.h"
#include "support/own_netns.h"
#include "support/self_maps.h"

namespace {

using namespace ryx::test;
namespace op = ryx::common;

// Shared mappings only: blocks are mapped MAP_SHARED, while the allocator and
// thread stacks of a loaded machine add private ones at any time.
size_t MapsLines()
{
    std::ifstream maps("/proc/self/maps");
    size_t n = 0;
    for (std::string line; std::getline(maps, line);) {
        size_t perms = line.find(' ');
        if (perms != std::string::npos && perms + 4 < line.size() && line[perms + 4] == 's') {
            ++n;
        }
    }
    return n;
}

TEST(BroadcastExecutor, FetchesMapsAndReleasesTheFabricsBlocks)
{
    RYX_RUN_IN_OWN_NETNS();
    BroadcastExecutorCase e(std::vector<std::pair<std::string, std::string>>{{"ryx.log.level", "DEBUG"}});
    LogCapture logs(0, true);
    ASSERT_TRUE(e.Start(FetchAnswers));
    auto &api = e.Api();
    // Start-up asked "sdk", then the metadata engine its own "meta".
    ASSERT_GE(e.server.mLines.size(), 2U);
    // Ready: a second start sends nothing.
    EXPECT_EQ(e.tree.Initialize(BC_EXECUTOR), 0U);

    std::vector<uint64_t> sizes(3, 0);
    ASSERT_EQ(api.FetchBroadcastBlockBatch(kApp, 7, sizes.data()), 0U) << api.LastError();
    EXPECT_EQ(sizes, kSizes);
    StubRequest request;
    ASSERT_TRUE(e.server.NextRequest(request));
    EXPECT_EQ(request.id, op::BROADCAST_BLOCK_BATCH_FETCH);
    auto asked = Decode<ryx::quarn::BroadcastVar>(request);
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(asked->mAppId, kApp);
    EXPECT_EQ(asked->mBroadcastId, 7U);

    std::vector<uint64_t> addrs(3, 0);
    for (uint32_t b = 0; b < 3; ++b) {
        ASSERT_EQ(api.ObtainBroadcastBlockAddr(kApp, 7, b, &addrs[b]), 0U) << api.LastError();
        ASSERT_NE(addrs[b], 0U);
        const auto *bytes = reinterpret_cast<const uint8_t *>(addrs[b]);
        for (uint64_t i = 0; i < kSizes[b]; i += 997) {
            ASSERT_EQ(bytes[i], FabricPattern(i, b + 1)) << b << " " << i;
        }
        // A reader cannot change a block every other reader sees.
        EXPECT_EQ(PermsAt(addrs[b]), "r--s") << b;
        EXPECT_EQ(PermsAt(addrs[b] + kSizes[b] - 1), "r--s") << b;
    }
    // Sixteen threads get the same three mappings, and nothing more is mapped.
    // Thread stacks stay cached after a join: a first round of idle threads
    // makes the stacks the counted round reuses.
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([] {});
    }
    for (auto &thread : threads) {
        thread.join();
    }
    threads.clear();
    const size_t mapsBefore = MapsLines();
    std::atomic<int> wrong{0};
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&] {
            for (uint32_t b = 0; b < 3; ++b) {
                uint64_t addr = 0;
                if (api.ObtainBroadcastBlockAddr(kApp, 7, b, &addr) != 0 || addr != addrs[b]) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(MapsLines(), mapsBefore);

    // Mended limits: an id past the blocks, another block's address.
    uint64_t addr = 99;
    EXPECT_EQ(api.ObtainBroadcastBlockAddr(kApp, 7, 3, &addr), 2120001U);
    EXPECT_EQ(addr, 0U);
    EXPECT_EQ(api.LastError(), "Invalid params: block id 3 is out of range for broadcast variable app_1-7");
    EXPECT_EQ(api.ReleaseBroadcastBlockAddr(kApp, 7, 3, addrs[0]), 2120001U);
    EXPECT_EQ(api.ReleaseBroadcastBlockAddr(kApp, 7, 0, addrs[1]), 2120001U);
    EXPECT_EQ(api.LastError(), "Invalid params: address to release is not the mapped address of block id: 0");
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(addrs[0])[5], FabricPattern(5, 1));  // still mapped
    EXPECT_EQ(api.ReleaseBroadcastBlockAddr(kApp, 7, 0, 0), 2120001U);

    EXPECT_EQ(api.ReleaseBroadcastBlockAddr(kApp, 7, 0, addrs[0]), 0U) << api.LastError();
    EXPECT_EQ(api.ReleaseBroadcastBlockAddr(kApp, 7, 0, addrs[0]), 0U);
    EXPECT_TRUE(HasLine(logs, "Release don't exist raw address of block id: 0"));
    EXPECT_EQ(api.ReleaseBroadcastBlockAddr(kApp, 8, 0, addrs[0]), 0U);  // not cached

    // Cached: the second fetch sends nothing.
    sizes.assign(3, 0);
    EXPECT_EQ(api.FetchBroadcastBlockBatch(kApp, 7, sizes.data()), 0U);
    EXPECT_EQ(sizes, kSizes);
    EXPECT_TRUE(HasLine(logs, "Local cached, broadcastID 7"));
    e.server.Drain();
    EXPECT_EQ(e.server.SeenRequests(), 4U);

    for (uint32_t b = 1; b < 3; ++b) {
        EXPECT_EQ(api.ReleaseBroadcastBlockAddr(kApp, 7, b, addrs[b]), 0U) << api.LastError();
    }
    // A re-initialisation asks again and starts from an empty cache.
    EXPECT_EQ(api.BroadcastUninitialize(), 0U);
    EXPECT_EQ(api.BroadcastUninitialize(), 0U);
    ASSERT_EQ(e.tree.Initialize(BC_EXECUTOR), 0U) << api.LastError();
    ASSERT_TRUE(e.server.NextRequest(request));
    EXPECT_EQ(LeaderText(request), "sdk");
    EXPECT_EQ(api.ObtainBroadcastBlockAddr(kApp, 7, 1, &addr), 2120013U);
    EXPECT_EQ(api.LastError(), "Internal error, hasn't find record for broadcast variable: app_1-7");
}

// Replies whose id and size counts differ are refused whole.
TEST(BroadcastExecutor, MismatchedRepliesCacheNothing)
{
    RYX_RUN_IN_OWN_NETNS();
    BroadcastExecutorCase e;
    ASSERT_TRUE(e.Start([](const std::vector<std::string> &ids) {
        std::vector<std::string> three{WireId(ids[0]), WireId(ids[1]), WireId(ids[2])};
        return std::vector<std::string>{
            StubScript(op::BROADCAST_BLOCK_BATCH_FETCH, 0, 0, BlockInfoBytes(three, {4096, 1048576})),
            StubScript(op::BROADCAST_BLOCK_BATCH_CREATE, 0, 0, BlockInfoBytes({three[0], three[1]}, {}))};
    }));
    auto &api = e.Api();
    std::vector<uint64_t> sizes(3, 5);
    EXPECT_EQ(api.FetchBroadcastBlockBatch(kApp, 7, sizes.data()), 1U);
    EXPECT_EQ(api.LastError(), "Mismatched block infos for app_1-7");
    EXPECT_EQ(sizes, std::vector<uint64_t>(3, 5));
    uint64_t addr = 0;
    EXPECT_EQ(api.ObtainBroadcastBlockAddr(kApp, 7, 0, &addr), 2120013U);

    EXPECT_EQ(api.CreateBroadcastBlockBatch(kApp, 9, kSizes.data(), 3), 1U);
    EXPECT_EQ(api.LastError(), "Mismatched block infos for app_1-9");
    EXPECT_EQ(api.ObtainBroadcastBlockAddr(kApp, 9, 0, &addr), 2120013U);
    e.leader.Drain();
    EXPECT_EQ(e.leader.SeenRequests(), 0U);  // no VAR_INFO_ADD
}

// The caller tells how many sizes and bytes it holds: a reply or a cached
// variable with more blocks, or a block larger than the buffer, fails the
// call and writes nothing (ASan watches the exactly sized buffers).
TEST(BroadcastExecutor, CallersRoomBoundsWhatIsWritten)
{
    RYX_RUN_IN_OWN_NETNS();
    BroadcastExecutorCase e;
    constexpr size_t MANY = 64;
    ASSERT_TRUE(e.Start([](const std::vector<std::string> &ids) {
        std::vector<std::string> wire(MANY, WireId(ids[0]));
        std::vector<uint64_t> sizes(MANY, 4096);
        sizes.back() = 4097;
        return std::vector<std::string>{StubScript(op::BROADCAST_BLOCK_BATCH_FETCH, 0, 0, BlockInfoBytes(wire, sizes))};
    }));
    auto &api = e.Api();
    for (size_t room : {size_t{1}, MANY - 1}) {
        SCOPED_TRACE(room);
        std::unique_ptr<uint64_t[]> sizes(new uint64_t[room]);
        std::fill(sizes.get(), sizes.get() + room, 5);
        EXPECT_EQ(api.FetchBroadcastBlockBatchWithin(kApp, 7, sizes.get(), room), 2120001U);
        EXPECT_EQ(api.LastError(), "Invalid params: broadcast variable app_1-7 has 64 blocks, more than the " +
                                       std::to_string(room) + " the caller holds");
        EXPECT_TRUE(std::all_of(sizes.get(), sizes.get() + room, [](uint64_t v) { return v == 5; }));
        uint64_t addr = 0;
        EXPECT_EQ(api.ObtainBroadcastBlockAddr(kApp, 7, 0, &addr), 2120013U);  // nothing cached
    }
    std::vector<uint64_t> all(MANY, 0);
    ASSERT_EQ(api.FetchBroadcastBlockBatchWithin(kApp, 7, all.data(), all.size()), 0U) << api.LastError();
    EXPECT_EQ(all.back(), 4097U);
    // Cached now: the same bound, without a request.
    std::unique_ptr<uint64_t[]> one(new uint64_t[1]{5});
    EXPECT_EQ(api.FetchBroadcastBlockBatchWithin(kApp, 7, one.get(), 1), 2120001U);
    EXPECT_EQ(one[0], 5U);
    e.server.Drain();
    EXPECT_EQ(e.server.SeenRequests(), 3U + 3U);  // start-up and registration, then three fetches

    // A block larger than the buffer is refused before the read.
    std::unique_ptr<char[]> buffer(new char[4096]);
    EXPECT_EQ(api.ReadRemoteBlockWithin(kApp, 7, MANY - 1, buffer.get(), 4096, kToken.c_str()), 2120001U);
    EXPECT_EQ(api.LastError(),
              "Invalid params: block 63 of broadcast variable app_1-7 holds 4097 bytes, more than the 4096 the caller "
              "holds");
}

TEST(BroadcastExecutor, MissingPeersFailTheirSteps)
{
    RYX_RUN_IN_OWN_NETNS();
    BroadcastTree tree;
    ASSERT_TRUE(tree.Open());
    auto &api = tree.Api();
    LogCapture logs(2, false);
    // META_LEADER_INFO answered 1.
    EngineStub server;
    ASSERT_TRUE(server.Start(tree.serverPort, {StubScript(op::META_LEADER_INFO, 0, 1)}));
    EXPECT_EQ(tree.Initialize(BC_EXECUTOR), 1U);
    EXPECT_EQ(api.LastError(), "Failed to get Meta leader info");
    EXPECT_TRUE(HasLine(logs, "[Broadcast] Failed to get meta leader ip from shuffle service"));
    // The leader is told; no fabric runs.
    EngineStub leader;
    ASSERT_TRUE(leader.Start(tree.metaPort, {"--ip=127.0.0.2", "--net:worker.thread.groups=1,1"}));
    server.Kill(SIGKILL);
    ASSERT_TRUE(server.Start(tree.serverPort, {LeaderAnswer("127.0.0.2")}));
    EXPECT_EQ(tree.Initialize(BC_EXECUTOR), 2100021U);
    EXPECT_EQ(api.LastError(), "Call BM_Init failed");
    // The fabric comes: the next call starts.
    BmHost fabric;
    ASSERT_TRUE(fabric.Start(tree.Home()));
    EXPECT_EQ(tree.Initialize(BC_EXECUTOR), 0U) << api.LastError();
    EXPECT_EQ(api.BroadcastUninitialize(), 0U);
}

// Eight threads start while the shuffle server holds its answer: one
// question is asked and every caller takes its outcome; after a failed one
// a later call starts the library.
TEST(BroadcastExecutor, ConcurrentStartsShareOneOutcome)
{
    for (uint32_t word : {0U, 1U}) {
        SCOPED_TRACE(word);
        RYX_FRESH_CASE({
            RYX_RUN_IN_OWN_NETNS();
            BroadcastTree tree;
            ASSERT_TRUE(tree.Open());
            BmHost fabric;
            ASSERT_TRUE(fabric.Start(tree.Home()));
            EngineStub server;
            ryx::quarn::MetaLeaderInformation reply("127.0.0.2");
            ASSERT_TRUE(server.Start(
                tree.serverPort, {StubScript(op::META_LEADER_INFO, 1000, word, word == 0 ? SerializedBytes(reply) : ""),
                                  LeaderAnswer("127.0.0.2")}));
            EngineStub leader;
            ASSERT_TRUE(leader.Start(tree.metaPort, {"--ip=127.0.0.2", "--net:worker.thread.groups=1,1"}));
            std::vector<uint32_t> results(8, 99);
            std::vector<int64_t> tookMs(8, 0);
            const auto begin = std::chrono::steady_clock::now();
            std::vector<std::thread> threads;
            for (size_t t = 0; t < 8; ++t) {
                threads.emplace_back([&, t] {
                    results[t] = tree.Initialize(BC_EXECUTOR);
                    tookMs[t] =
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin)
                            .count();
                });
            }
            for (auto &thread : threads) {
                thread.join();
            }
            for (size_t t = 0; t < 8; ++t) {
                EXPECT_GE(tookMs[t], 1000) << t;  // none before the held answer
            }
            for (size_t t = 0; t < 8; ++t) {
                EXPECT_EQ(results[t], word == 0 ? 0U : 1U) << t;
            }
            server.Drain();
            const size_t questions = server.SeenRequests();
            EXPECT_EQ(questions, word == 0 ? 2U : 1U);  // "sdk" once (and "meta" when it went on)
            if (word != 0) {
                EXPECT_EQ(tree.Initialize(BC_EXECUTOR), 0U) << tree.Api().LastError();
            }
            EXPECT_EQ(tree.Api().BroadcastUninitialize(), 0U);
        });
    }
}

}  // namespace
