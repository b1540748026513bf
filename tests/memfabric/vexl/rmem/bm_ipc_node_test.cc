// Client allocations through host A's IPC server that land on host B: the
// affinity node's 300 and its refusal for a namespace B lacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memfabric/vexl/rmem/bmobj_ipc.h"
#include "memfabric/vexl/rmem/bmobj_ns.h"
#include "support/mf_ipc_client.h"
#include "support/two_node.h"

namespace {

using namespace ryx::test;

int32_t HeadResult(const std::vector<char> &rsp)
{
    return rsp.size() >= sizeof(MfIpcMsgHead) ? ReplyAs<MfIpcMsgHead>(rsp).result : -1000;
}

TEST(BmIpcNodeTest, AllocationWithAffinityLandsOnTheOtherNode)
{
    RYX_TWO_NODE_CASE();
    TwoNodes nodes;
    ASSERT_TRUE(nodes.Up());
    FabricHost &a = *nodes.a;
    FabricHost &b = *nodes.b;
    ASSERT_EQ(a.Cmd("bminit"), "0");
    ASSERT_EQ(b.Cmd("bminit"), "0");
    ASSERT_EQ(a.Cmd("bmipc"), "0");
    {
        MfIpcClient client;
        ASSERT_EQ(client.Connect("127.0.0.1", static_cast<uint16_t>(nodes.portA + 1), 20000), 0);
        uint32_t onB = 0x80000000U | b.Nid();
        std::vector<char> rsp;
        ASSERT_EQ(client.Call(BmAllocReq(MF_IPC_OP_ALLOC, "default", BM_DEFAULT_TOKEN, 4 << 20, 0, onB), &rsp), 0);
        EXPECT_EQ(HeadResult(rsp), 0);
        auto got = ReplyAs<BmIpcAllocRsp>(rsp);
        BmInnerId id;
        memcpy(&id, &got.id, sizeof(id));
        EXPECT_EQ(BmInnerIdNodeId(&id), b.Nid());

        // A namespace only A has: B's allocation fails and no id comes back.
        ASSERT_EQ(client.Call(BmNsReq(MF_IPC_OP_CREATE_NS, "onlyA", std::string(32, 'a')), &rsp), 0);
        ASSERT_EQ(HeadResult(rsp), 0);
        ASSERT_EQ(client.Call(BmAllocReq(MF_IPC_OP_ALLOC, "onlyA", std::string(32, 'a'), 4 << 20, 0, onB), &rsp), 0);
        EXPECT_NE(HeadResult(rsp), 0);
        BmInnerId none{};
        got = ReplyAs<BmIpcAllocRsp>(rsp);
        EXPECT_EQ(memcmp(&got.id, &none, sizeof(none)), 0);
    }
    EXPECT_EQ(a.Cmd("bmipcstop"), "0");
}

}  // namespace
