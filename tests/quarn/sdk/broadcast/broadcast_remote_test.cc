// A driver outside the memory fabric placing a variable's blocks on a
// remote node itself: the leader's node proposal, the link, namespace and
// allocations on bm_host (whose port lies above 32767), reads and writes
// by copy, address refusals, and the mended roll-back that frees only the
// failing call's objects. Everything runs in a network namespace of the
// case's own, with a ZooKeeper server of its own there.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cluster/cluster_test_util.h"
#include "common/util/functions.h"
#include "quarn/sdk/broadcast/broadcast_remote.h"
#include "support/own_netns.h"

namespace {

using namespace ryx::test;
namespace op = ryx::common;

std::string RemoteNodes()
{
    ryx::quarn::BroadcastRemoteNodeRsp reply;
    reply.mSelectedNodes = {kRemote, "127.0.0.3:40000"};
    reply.mNodeIds = {0, 3};
    reply.mHostNames = {"node0", "node3"};
    return SerializedBytes(reply);
}

std::vector<uint8_t> Bytes(size_t n, uint8_t seed)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = FabricPattern(i, seed);
    }
    return bytes;
}

TEST(BroadcastRemote, BlocksOnARemoteNode)
{
    RYX_RUN_IN_OWN_NETNS();
    RemoteDriver d;
    ASSERT_TRUE(d.Start({StubScript(op::BROADCAST_REMOTE_NODE_GET, 0, 0, RemoteNodes()),
                         StubScript(op::BROADCAST_REMOTE_NODE_GET, 0, 1), StubScript(op::BROADCAST_VAR_INFO_ADD, 0, 0),
                         StubScript(op::BROADCAST_VAR_INFO_ADD, 0, 1)}));
    auto &api = d.Api();
    LogCapture logs(2, false);

    // The leader's proposal, as it gave it.
    std::vector<std::string> candidates{"n1", "n2"}, addresses, hosts;
    std::vector<uint16_t> ids;
    ASSERT_EQ(api.GetRemoteNodeInfo("app_1", candidates, addresses, ids, hosts, true), 0U) << api.LastError();
    EXPECT_TRUE(candidates.empty());
    EXPECT_EQ(addresses, (std::vector<std::string>{kRemote, "127.0.0.3:40000"}));
    EXPECT_EQ(ids, (std::vector<uint16_t>{0, 3}));
    EXPECT_EQ(hosts, (std::vector<std::string>{"node0", "node3"}));
    StubRequest request;
    ASSERT_TRUE(d.leader.NextRequest(request));
    auto asked = Decode<ryx::quarn::BroadcastRemoteNodeReq>(request);
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(asked->mCandidateNodes, (std::vector<std::string>{"n1", "n2"}));
    EXPECT_TRUE(asked->mNeedTwoNodes);
    candidates = {"n1"};
    EXPECT_EQ(api.GetRemoteNodeInfo("app_1", candidates, addresses, ids, hosts, false), 2120013U);
    EXPECT_TRUE(candidates.empty());
    EXPECT_TRUE(HasLine(logs, "Failed to get remote node info"));
    ASSERT_TRUE(d.leader.NextRequest(request));

    // Address refusals come before any link.
    const std::vector<uint64_t> sizes = {4096, 65536, 1048576, 1};
    std::vector<std::string> bmIds;
    struct Row {
        const char *address;
        uint32_t result;
    };
    for (const Row &row : {Row{"127.0.0.1", 2000039}, Row{"127.0.0.1:0", 2000013}, Row{"127.0.0.1:65536", 2000013}}) {
        EXPECT_EQ(api.CreateBroadcastBlockBatchRemote("app_1", kToken.c_str(), 9, sizes.data(), 4, row.address, "node0",
                                                      0, bmIds),
                  row.result)
            << row.address;
    }
    ASSERT_EQ(api.CreateBroadcastBlockBatchRemote("app_1", kToken.c_str(), 9, sizes.data(), 4, kRemote.c_str(), "node0",
                                                  0, bmIds),
              0U)
        << api.LastError();
    ASSERT_EQ(bmIds.size(), 4U);
    for (const auto &id : bmIds) {
        EXPECT_EQ(id.size(), 64U);
        EXPECT_EQ(strlen(id.c_str()), 60U);
    }
    ASSERT_TRUE(d.leader.NextRequest(request));
    ASSERT_EQ(request.id, op::BROADCAST_VAR_INFO_ADD);
    auto info = Decode<ryx::quarn::BroadcastBlockInfo>(request);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->mAppId, "app_1");
    EXPECT_EQ(info->mBroadcastId, 9U);
    EXPECT_EQ(info->mBmIds, bmIds);
    EXPECT_EQ(info->mSizes, sizes);
    EXPECT_EQ(info->mNodeId, 0U);

    for (size_t b = 0; b < sizes.size(); ++b) {
        auto data = Bytes(sizes[b], static_cast<uint8_t>(b + 1));
        ASSERT_EQ(api.WriteRemoteBlock("app_1", bmIds[b].c_str(), data.data(), data.size(), kToken.c_str()), 0U)
            << api.LastError();
        std::vector<uint8_t> back(sizes[b], 0);
        ASSERT_EQ(api.ReadRemoteBlock("app_1", 9, static_cast<uint32_t>(b), back.data(), kToken.c_str()), 0U)
            << api.LastError();
        EXPECT_EQ(back, data) << b;
    }
    // Reads the cache cannot place leave the buffer alone.
    std::vector<uint8_t> untouched(16, 0xAB);
    EXPECT_EQ(api.ReadRemoteBlock("app_1", 9, 4, untouched.data(), kToken.c_str()), 1U);
    EXPECT_TRUE(HasLine(logs, "Can not found BM for broadcast variable app_1-9 block 4"));
    EXPECT_EQ(api.ReadRemoteBlock("app_1", 10, 0, untouched.data(), kToken.c_str()), 1U);
    EXPECT_TRUE(HasLine(logs, "Can not found cache info for broadcast variable app_1-10"));
    EXPECT_EQ(untouched, std::vector<uint8_t>(16, 0xAB));

    // Mended roll-back: a block the pool cannot hold frees only this call's
    // objects; variable 9 and the fabric's capacity stay as they were.
    const auto capacity = d.fabric.Cmd("attr 2");
    ASSERT_EQ(capacity.size(), 2U);
    ASSERT_EQ(capacity[0], "0");
    const std::vector<uint64_t> tooBig = {4096, 4096, 1ULL << 40};
    std::vector<std::string> none;
    EXPECT_EQ(api.CreateBroadcastBlockBatchRemote("app_1", kToken.c_str(), 10, tooBig.data(), 3, kRemote.c_str(),
                                                  "node0", 0, none),
              2120027U);
    EXPECT_EQ(api.LastError(), "Error to allocate BM on 127.0.0.1 remotely for broadcast variable app_1-10");
    EXPECT_TRUE(none.empty());
    std::vector<uint8_t> back(4096, 0);
    ASSERT_EQ(api.ReadRemoteBlock("app_1", 9, 0, back.data(), kToken.c_str()), 0U) << api.LastError();
    EXPECT_EQ(back, Bytes(4096, 1));
    // The batch free is one-way: the fabric gets its capacity back shortly.
    EXPECT_TRUE(WaitFor([&] { return d.fabric.Cmd("attr 2") == capacity; }, std::chrono::seconds(20)));
    std::vector<uint64_t> one = {4096};

    // A leader refusing the block infos: the ids are returned all the same.
    std::vector<std::string> kept;
    EXPECT_NE(api.CreateBroadcastBlockBatchRemote("app_1", kToken.c_str(), 11, one.data(), 1, kRemote.c_str(), "node0",
                                                  0, kept),
              0U);
    EXPECT_EQ(kept.size(), 1U);
    EXPECT_EQ(d.peer.Finish(), 0);
}

TEST(BroadcastRemote, CoLocatedDriverMakesNoLinks)
{
    RYX_RUN_IN_OWN_NETNS();
    RemoteDriver d;
    ASSERT_TRUE(d.Start({}, true));
    auto &api = d.Api();
    const std::vector<uint64_t> sizes = {4096};
    std::vector<std::string> bmIds;
    EXPECT_EQ(api.CreateBroadcastBlockBatchRemote("app_1", kToken.c_str(), 9, sizes.data(), 1, kRemote.c_str(), "node0",
                                                  0, bmIds),
              2120025U);
    EXPECT_EQ(api.LastError(), "Failed to create link to " + kRemote + ", ret=-1");
    EXPECT_EQ(d.peer.Finish(), 0);
}

}  // namespace
