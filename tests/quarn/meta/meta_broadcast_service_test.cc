// The broadcast opcodes through a leader and a follower (meta_service_node
// processes sharing one metadata port), with node records 1 -> a at
// 10.0.0.1 and 3 -> c at 10.0.0.3 in the case's ZooKeeper chroot.
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "common/rpc/opcodes.h"
#include "meta_node_fixture.h"
#include "quarn/message/broadcast/broadcast_block.h"
#include "quarn/message/broadcast/broadcast_var.h"

namespace ryx::test {
namespace {

using common::Ref;
using namespace ryx::quarn;
using Ids = std::vector<std::string>;

// Result words the service answers with: reading before VAR_NEW made a manager, adding to an
// unknown broadcast id, and the empty id and size lists below.
constexpr uint32_t NO_MANAGER = 2060205;
constexpr uint32_t NOT_FOUND = 2060411;
constexpr uint32_t BAD_LISTS = 2060413;
const char *const APP = "app_7_1";

// Synchronous call with a 5000 ms timeout; calls that expect no reply body pass the null message.
uint32_t Call(const Ref<common::RpcEngine> &client, uint16_t opcode, const Ref<common::BaseMessage> &request,
              const Ref<common::BaseMessage> &reply = common::BaseMessage::gNullPtr)
{
    return client->SyncRpcCall(opcode, request, reply, 5000);
}

// mBlockNum is the block count for VAR_NEW and the asking node for VAR_GET.
Ref<BroadcastVar> Var(uint32_t broadcastId, uint32_t blockNum)
{
    Ref<BroadcastVar> var(new BroadcastVar());
    var->mAppId = APP;
    var->mBroadcastId = broadcastId;
    var->mBlockNum = blockNum;
    return var;
}

Ref<BroadcastBlockInfo> Info(uint32_t broadcastId, uint32_t node, Ids ids, std::vector<uint64_t> sizes)
{
    Ref<BroadcastBlockInfo> info(new BroadcastBlockInfo());
    info->mAppId = APP;
    info->mBroadcastId = broadcastId;
    info->mNodeId = node;
    info->mBmIds = std::move(ids);
    info->mSizes = std::move(sizes);
    return info;
}

// The batch a node is answered by BROADCAST_VAR_GET (its id rides in mBlockNum).
Ids BatchFor(const Ref<common::RpcEngine> &client, uint32_t node)
{
    Ref<BroadcastBlockInfo> batch(new BroadcastBlockInfo());
    EXPECT_EQ(Call(client, common::BROADCAST_VAR_GET, Var(12, node), batch), 0u) << "node " << node;
    return batch->mBmIds;
}

// Asks for block blockId of broadcast 12, the only variable the test makes.
Ref<BlockBmInfo> Block(const Ref<common::RpcEngine> &client, uint32_t blockId)
{
    Ref<BlockInfoRequest> request(new BlockInfoRequest());
    request->mAppId = APP;
    request->mBroadcastId = 12;
    request->mBlockId = blockId;
    Ref<BlockBmInfo> reply(new BlockBmInfo());
    EXPECT_EQ(Call(client, common::BROADCAST_BLOCK_INFO_GET, request, reply), 0u);
    return reply;
}

// Requests one node, or two when two is set, chosen from the candidate IPs, or from all known
// nodes when the list is empty.
Ref<BroadcastRemoteNodeRsp> Remote(const Ref<common::RpcEngine> &client, const Ids &candidates, bool two)
{
    Ref<BroadcastRemoteNodeReq> request(new BroadcastRemoteNodeReq());
    request->mAppId = APP;
    request->mCandidateNodes = candidates;
    request->mNeedTwoNodes = two;
    Ref<BroadcastRemoteNodeRsp> reply(new BroadcastRemoteNodeRsp());
    EXPECT_EQ(Call(client, common::BROADCAST_REMOTE_NODE_GET, request, reply), 0u);
    return reply;
}

TEST(MetaBroadcast, VariablesBatchesCopiesAndNodeChoiceOverLeaderAndFollower)
{
    RYX_REQUIRE_ZK_SERVER();
    std::string hosts = CaseHosts();
    {
        ZkRawClient zk(hosts);
        ASSERT_TRUE(zk.Ok());
        // Node records 1 and 3 carry a port, IP and host name, which the node choice replies below
        // echo back.
        ASSERT_EQ(zk.CreateAll("/mf/node/1", NodeRecord(7001, "10.0.0.1", "a")), 0);
        ASSERT_EQ(zk.CreateAll("/mf/node/3", NodeRecord(7003, "10.0.0.3", "c")), 0);
    }
    MetaNodeGroup group;
    ASSERT_TRUE(group.Start(hosts, 2));
    Ref<common::RpcEngine> toLeader = group.Leader().Client();
    Ref<common::RpcEngine> toFollower = group.Followers()[0]->Client();
    ASSERT_NE(toLeader, nullptr);
    ASSERT_NE(toFollower, nullptr);
    const std::vector<Ref<common::RpcEngine>> both = {toLeader, toFollower};

    // A variable makes the application's manager.
    EXPECT_EQ(Call(toLeader, common::BROADCAST_VAR_GET, Var(12, 4)), NO_MANAGER);
    ASSERT_EQ(Call(toLeader, common::BROADCAST_VAR_NEW, Var(12, 2)), 0u);
    // Broadcast 13 was never created, and empty lists are rejected.
    EXPECT_EQ(Call(toLeader, common::BROADCAST_VAR_INFO_ADD, Info(13, 4, {"x0"}, {1})), NOT_FOUND);
    EXPECT_EQ(Call(toLeader, common::BROADCAST_VAR_INFO_ADD, Info(12, 4, {}, {})), BAD_LISTS);
    ASSERT_EQ(Call(toLeader, common::BROADCAST_VAR_INFO_ADD, Info(12, 4, {"a0", "a1"}, {10, 20})), 0u);
    ASSERT_EQ(Call(toLeader, common::BROADCAST_VAR_INFO_ADD, Info(12, 9, {"b0", "b1"}, {11, 21})), 0u);
    for (size_t i = 0; i < both.size(); ++i) {
        SCOPED_TRACE(i == 0 ? "leader" : "follower");
        // Node 9 gets its own batch; node 5 registered none and is answered with node 4's.
        EXPECT_EQ(BatchFor(both[i], 9), (Ids{"b0", "b1"}));
        EXPECT_EQ(BatchFor(both[i], 5), (Ids{"a0", "a1"}));
        Ref<BlockBmInfo> block = Block(both[i], 0);
        // Block 0 lists the first id of each registered batch, in the order the batches were
        // added.
        EXPECT_EQ(block->mBmIds, (Ids{"a0", "b0"}));
        EXPECT_FALSE(block->mRegisterCopy);
    }

    // Twenty candidates at 10 % still want three copies of each block; the
    // target is the leader's own, so the follower never asks for more.
    Ids twenty;
    for (int i = 0; i < 20; ++i) {
        twenty.push_back("10.1.0." + std::to_string(i));
    }
    (void)Remote(toLeader, twenty, false);
    // Only the leader, which answered the twenty-candidate request, asks for a copy of block 0.
    EXPECT_TRUE(Block(toLeader, 0)->mRegisterCopy);
    EXPECT_FALSE(Block(toFollower, 0)->mRegisterCopy);
    // Adding c0 as a copy of block 0 meets the target, and the follower sees all three holders.
    ASSERT_EQ(Call(toLeader, common::BROADCAST_BLOCK_INFO_ADD, Info(12, 5, {"c0"}, {0})), 0u);
    EXPECT_FALSE(Block(toLeader, 0)->mRegisterCopy);
    EXPECT_FALSE(Block(toFollower, 0)->mRegisterCopy);
    EXPECT_EQ(Block(toFollower, 0)->mBmIds, (Ids{"a0", "b0", "c0"}));
    // A further add of two ids is answered with result 1.
    EXPECT_EQ(Call(toLeader, common::BROADCAST_BLOCK_INFO_ADD, Info(12, 5, {"d0", "d1"}, {0, 1})), 1u);

    // A removed variable is listed for cleaning on its first block; what was
    // registered still answers.
    ASSERT_EQ(Call(toLeader, common::BROADCAST_VAR_REMOVE, Var(12, 0)), 0u);
    for (size_t i = 0; i < both.size(); ++i) {
        SCOPED_TRACE(i == 0 ? "leader" : "follower");
        // The name to clean joins the application id and broadcast id with a hyphen.
        EXPECT_EQ(Block(both[i], 0)->mVarToClean, (Ids{"app_7_1-12"}));
        EXPECT_EQ(BatchFor(both[i], 9), (Ids{"b0", "b1"}));
    }

    // Node choice from the status manager's map (read from ZooKeeper on its
    // own thread, so wait until it holds both records).
    ASSERT_TRUE(WaitFor([&] { return Remote(toLeader, {}, true)->mNodeIds.size() == 2; }, std::chrono::seconds(30)));
    struct Row {
        const char *name;
        Ids candidates;
        bool two;
        std::vector<uint16_t> ids;
        Ids addresses;
        Ids hostNames;
    };
    const Row rows[] = {
        {"no candidates, one", {}, false, {1}, {"10.0.0.1:7001"}, {"a"}},
        {"no candidates, two", {}, true, {1, 3}, {"10.0.0.1:7001", "10.0.0.3:7003"}, {"a", "c"}},
        {"unknown candidates", {"10.9.9.9", "10.9.9.8"}, true, {}, {}, {}},
        {"one known of two wanted", {"10.0.0.1"}, true, {3, 1}, {"10.0.0.3:7003", "10.0.0.1:7001"}, {"c", "a"}},
        {"one known candidate", {"10.9.9.9", "10.0.0.3"}, false, {3}, {"10.0.0.3:7003"}, {"c"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Ref<BroadcastRemoteNodeRsp> reply = Remote(toLeader, row.candidates, row.two);
        EXPECT_EQ(reply->mNodeIds, row.ids);
        EXPECT_EQ(reply->mSelectedNodes, row.addresses);
        EXPECT_EQ(reply->mHostNames, row.hostNames);
    }

    // Releases both clients before stopping the nodes they talk to.
    toLeader = nullptr;
    toFollower = nullptr;
    group.StopAll();
}

}  // namespace
}  // namespace ryx::test
