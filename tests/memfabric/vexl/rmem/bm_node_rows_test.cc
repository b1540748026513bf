// Gathers whose data lies on the other node and a specific swap-in from its
// swapped-out object (304, 305, 306 and 303 answered by the service's
// module-3 rows) under both protocols, and crafted requests the owner drops
// or carries out.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "memfabric/utils/algs/mf_base64.h"
#include "memfabric/vexl/rmem/bmobj_alloc.h"
#include "memfabric/vexl/rmem/bmobj_gather.h"
#include "memfabric/vexl/rmem/bmobj_remote.h"
#include "memfabric/vexl/rmem/bmobj_swap_ops.h"
#include "support/two_node.h"

namespace {

using namespace ryx::test;

std::string Alloc(FabricHost &host, uint64_t size, uint32_t affinity)
{
    auto w = host.Words("bmalloc " + std::to_string(size) + " " + std::to_string(affinity));
    return w.size() == 2 && w[0] == "0" ? w[1] : "";
}

void GatherFromTheOtherNode(const std::string &protocol)
{
    std::string conf = "ryx.mf.protocol = " + protocol + "\n";
    TwoNodes nodes(conf, conf);
    if (protocol == "tcp") {
        // Every page of a pool is touched under "tcp": a small one.
        nodes.a->args = {"pool=268435456"};
        nodes.b->args = {"pool=268435456"};
    }
    ASSERT_TRUE(nodes.Up());
    FabricHost &a = *nodes.a;
    FabricHost &b = *nodes.b;
    // Swap sides first, so that the namespaces get swap namespaces; A's
    // maps its object for a "tcp" reply.
    TempDir swapDirA;
    TempDir swapDirB;
    ASSERT_EQ(a.Cmd("bmswapengine " + swapDirA.Path()), "0");
    ASSERT_EQ(b.Cmd("bmswapengine " + swapDirB.Path()), "0");
    ASSERT_EQ(a.Cmd("bminit"), "0");
    ASSERT_EQ(b.Cmd("bminit"), "0");
    uint32_t onB = 0x80000000U | b.Nid();
    std::string x = Alloc(a, 4096, onB);
    std::string y = Alloc(a, 8192, onB);
    ASSERT_FALSE(x.empty() || y.empty());
    ASSERT_EQ(a.Cmd("bmwrite " + x + " 0 4096 3"), "0");
    ASSERT_EQ(a.Cmd("bmwrite " + y + " 0 8192 4"), "0");
    std::string countB = b.Cmd("bmcount");

    // 304: B gathers and A's new destination holds the slices in order.
    EXPECT_EQ(a.Cmd("bmgather " + x + ":10:100 " + y + ":5000:3000 " + x + ":0:7"), "0 3107 1");
    EXPECT_EQ(b.Cmd("bmcount"), countB);

    // 306: the operator on B needs 3 MiB; A's 2 MiB destination grows by
    // exactly the excess.
    ASSERT_EQ(b.Cmd("bmoperator 3145728 9"), "0");
    EXPECT_EQ(a.Cmd("bmslicegather " + std::to_string(b.Nid()) + " 3145728 9"), "0 3145728 3145728 1");
    EXPECT_EQ(b.Cmd("bmcount"), countB);

    // 305: slices of B's swapped-out object, the first group naming B.
    std::string z = Alloc(b, 2097152, 0);
    ASSERT_EQ(b.Cmd("bmwrite " + z + " 0 2097152 5"), "0");
    auto out = b.Words("bmswapout " + z + " 2097152");
    ASSERT_EQ(out.size(), 3U);
    ASSERT_EQ(out[0] + " " + out[1], "0 0");
    countB = b.Cmd("bmcount");
    const std::string &bucket = out[2];
    EXPECT_EQ(
        a.Cmd("bmfilegather " + std::to_string(b.Nid()) + " " + bucket + ":5:100:4096 " + bucket + ":5:3000:2094152"),
        "0 2098248 1");
    EXPECT_EQ(b.Cmd("bmcount"), countB);

    // 303: A's object takes B's swapped-out object by the bucket B's
    // conversion gives.
    ASSERT_EQ(b.Cmd("bmconv " + bucket), "0");
    std::string w = Alloc(a, 4194304, 0);
    EXPECT_EQ(a.Cmd("bmspecswapin " + std::to_string(b.Nid()) + " " + w + " 1048576 2097152"), "0");
    EXPECT_EQ(a.Cmd("bmread " + w + " 1048576 2097152 5"), "0 1");
}

TEST(BmNodeRowsTest, GathersOnTheOtherNodeOverRc)
{
    RYX_TWO_NODE_CASE();
    GatherFromTheOtherNode("rc");
}

TEST(BmNodeRowsTest, GathersOnTheOtherNodeOverTcp)
{
    RYX_TWO_NODE_CASE();
    GatherFromTheOtherNode("tcp");
}

std::vector<uint8_t> IdBytes(const std::string &text)
{
    std::vector<uint8_t> id(sizeof(BmInnerId), 0);
    MfBase64DecodeUuid(text.c_str(), id.data());
    return id;
}

std::vector<uint8_t> FreeBody(const std::string &id, size_t len)
{
    std::vector<uint8_t> body = IdBytes(id);
    body.resize(len, 0);
    return body;
}

std::vector<uint8_t> FreeArrayBody(uint32_t count, const std::vector<std::string> &ids)
{
    std::vector<uint8_t> body(4);
    memcpy(body.data(), &count, 4);
    for (const auto &id : ids) {
        auto bytes = IdBytes(id);
        body.insert(body.end(), bytes.begin(), bytes.end());
    }
    return body;
}

// A 303 for the first length bytes of a bucket into dst at 0; ns fills the
// whole namespace field.
std::vector<uint8_t> SwapInBody(uint64_t length, const std::string &dst, const std::string &ns)
{
    BmSwapInMsg msg{};
    strcpy(msg.fileName, "file");
    strcpy(msg.fileMode, "r");
    msg.length = length;
    strcpy(msg.bmId, dst.c_str());
    memcpy(msg.ns, ns.data(), std::min(ns.size(), sizeof(msg.ns)));
    msg.dstLength = length;
    std::vector<uint8_t> body(sizeof(msg));
    memcpy(body.data(), &msg, sizeof(msg));
    return body;
}

// A 304 gathering one byte of src whose L says one byte more than follows.
std::vector<uint8_t> GatherOneTooLongBody(const std::string &src)
{
    BmSliceDesc item = {1, 0};
    std::vector<uint8_t> raw(sizeof(BmSlicesGroupInfo) + sizeof(BmSliceGroup));
    auto *info = reinterpret_cast<BmSlicesGroupInfo *>(raw.data());
    info->groupNum = 1;
    info->groups[0].src.bmId = src.c_str();
    info->groups[0].ns = "default";
    info->groups[0].sliceNum = 1;
    info->groups[0].slices = &item;
    uint32_t len = 0;
    auto *msg = static_cast<uint8_t *>(BmGatherEncodeInfo(0, info, &len, sizeof(BmGatherMsg)));
    if (msg == nullptr) {
        return {};
    }
    auto *head = reinterpret_cast<BmGatherMsg *>(msg);
    memcpy(head->bmId, src.c_str(), src.size() + 1);
    head->infoLen = len - sizeof(BmGatherMsg) + 1;
    std::vector<uint8_t> body(msg, msg + len);
    free(msg);
    return body;
}

std::string Hex(const std::vector<uint8_t> &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// Node requests written by hand, all sent at once from A to B (so that the
// dropped ones wait out one time-out together): the dropped ones end at A's
// time-out (-195) with nothing done at B, the well-formed ones are carried
// out.
TEST(BmNodeRowsTest, CraftedRequestsAreDroppedOrCarriedOut)
{
    RYX_TWO_NODE_CASE();
    TwoNodes nodes;
    ASSERT_TRUE(nodes.Up());
    FabricHost &a = *nodes.a;
    FabricHost &b = *nodes.b;
    ASSERT_EQ(a.Cmd("bminit"), "0");
    ASSERT_EQ(b.Cmd("bminit"), "0");
    ASSERT_EQ(b.Cmd("bmconv 0"), "0");
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
        ids.push_back(Alloc(b, 4096, 0));
        ASSERT_FALSE(ids.back().empty());
    }
    std::string dst = Alloc(a, 4096, 0);
    ASSERT_FALSE(dst.empty());

    struct Row {
        const char *what;
        uint32_t op;
        std::vector<uint8_t> body;
        const char *want;  // "" for any result
    } rows[] = {
        {"free of 47 bytes", BM_MSG_FREE, FreeBody(ids[0], 47), "-195"},
        {"free", BM_MSG_FREE, FreeBody(ids[1], 48), "0"},
        {"free array count 0", BM_MSG_FREE_ARRAY, FreeArrayBody(0, {ids[0], ids[1]}), "-195"},
        {"free array count 2", BM_MSG_FREE_ARRAY, FreeArrayBody(2, {ids[2], ids[3]}), "0"},
        {"swap-in of 1 GiB + 1", BM_MSG_SWAP_IN, SwapInBody(0x40000001ULL, dst, "default"), "-195"},
        {"gather whose L is one too large", BM_MSG_GATHER_MEM, GatherOneTooLongBody(ids[4]), "-195"},
        // Runs; B's own swap side is down, so it fails after the conversion.
        {"swap-in with an unterminated namespace", BM_MSG_SWAP_IN, SwapInBody(4096, dst, std::string(64, 'n')), ""},
    };
    std::string command = "bmraw " + std::to_string(b.Nid());
    for (const Row &row : rows) {
        command += " " + std::to_string(row.op) + " " + Hex(row.body);
    }
    std::istringstream answer(a.Cmd(command));
    for (const Row &row : rows) {
        std::string got;
        answer >> got;
        if (*row.want != '\0') {
            EXPECT_EQ(got, row.want) << row.what;
        } else {
            EXPECT_NE(got, "-195") << row.what;
        }
    }
    // B: the dropped free and free array freed nothing, the others both of
    // theirs; only one swap-in reached its handler (the 1 GiB one was
    // dropped), and its conversion got the namespace cut at the field's
    // last byte.
    for (size_t i = 0; i < ids.size(); ++i) {
        bool freed = i >= 1 && i <= 3;
        EXPECT_EQ(b.Cmd("bmcheck " + ids[i]), freed ? "-79998" : "0") << i;
    }
    EXPECT_EQ(b.Cmd("bmconvns"), "1 63");
}

}  // namespace
