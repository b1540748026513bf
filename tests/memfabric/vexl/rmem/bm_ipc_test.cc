// The object service's module-0 handler: the length checks and reply
// building on crafted requests in a process where nothing is started (so
// every request that passes its check meets the missing namespace table),
// and the opcodes over the real IPC server of a node started through
// BM_ServerInit in local mode, with isolation off and on.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "memfabric/control/cluster/cluster_link.h"
#include "memfabric/utils/algs/mf_base64.h"
#include "memfabric/vexl/rmem/bm_server.h"
#include "memfabric/vexl/rmem/bmobj_gather.h"
#include "memfabric/vexl/rmem/bmobj_ipc.h"
#include "support/mf_ipc_client.h"
#include "support/run_process.h"
#include "support/two_node_tls.h"
#include "tests/memfabric/vexl/rmem/bm_server_env.h"

namespace {

using namespace ryx::test;

// IPC_PORT is the node's IPC server port; ANSWER_MS is the wait for replies, DROP_MS the shorter
// wait where no reply should come.
constexpr uint16_t IPC_PORT = 4001;
constexpr int64_t ANSWER_MS = 20000;
constexpr int64_t DROP_MS = 1000;

// BM_TOKEN_LEN copies of c; 'w' serves as the wrong token beside the tokens namespaces are made
// with.
std::string Tok(char c)
{
    return std::string(BM_TOKEN_LEN, c);
}

// Runs a crafted request through the reply building and the handler table;
// -1000 when no reply would be built.
struct Local {
    // head stays -1000 when no reply is built; body is the reply's result word; bodyZero is
    // cleared by any other nonzero byte past the head.
    int32_t head = -1000;
    int32_t body = 0;
    uint32_t replyLen = 0;
    bool bodyZero = true;  // every body byte but the result word is 0
};

// BmobjAllocRsp checks the length and builds the reply; if it fails, head stays -1000. Otherwise
// the handler runs, and the result word is read at byte 236 of a gather opcode's reply, 164
// otherwise.
Local RunLocal(std::vector<char> &req)
{
    Local out;
    auto *head = BodyOf<MfIpcMsgHead>(req);
    MfIpcMsgHead *rsp = nullptr;
    if (BmobjAllocRsp(head, static_cast<uint32_t>(req.size()), &rsp) != 0) {
        return out;
    }
    out.head = BmProcessIpcMsg(head, &rsp);
    out.replyLen = rsp->totalLen;
    const auto *bytes = reinterpret_cast<const uint8_t *>(rsp);
    bool gather = head->opcode >= MF_IPC_OP_GATHER_DEFAULT_MEM && head->opcode <= MF_IPC_OP_GATHER_SLICE;
    uint32_t word = gather ? 236 : 164;
    memcpy(&out.body, bytes + word, sizeof(out.body));
    for (uint32_t i = MF_IPC_HEAD_LEN; i < rsp->totalLen; ++i) {
        if ((i < word || i >= word + 4) && bytes[i] != 0) {
            out.bodyZero = false;
        }
    }
    // The reply comes from BmobjAllocRsp and is released here.
    free(rsp);
    return out;
}

TEST(BmIpcLocalTest, LengthChecksTerminatorsAndAnswersBeforeTheNamespaceTable)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why;
        BmIpcObj obj{{}, std::string(64, 'n'), Tok('t')};
        struct Exact {
            std::vector<char> req;
            std::vector<uint32_t> nulBytes;
        };
        // Each row pairs a request of exact length with the positions that must read 0 after
        // handling.
        std::vector<Exact> exact = {
            {BmNsReq(MF_IPC_OP_CREATE_NS, std::string(64, 'a'), Tok('t')), {227}},
            {BmNsReq(MF_IPC_OP_DESTROY_NS, std::string(64, 'a'), Tok('t')), {227}},
            {BmQueryNsReq(std::string(64, 'a')), {227}},
            {BmAllocReq(MF_IPC_OP_ALLOC, std::string(64, 'a'), Tok('t'), 4096), {227}},
            {BmAllocReq(MF_IPC_OP_ALLOC_REMOTE, std::string(64, 'a'), Tok('t'), 4096), {227}},
            {BmFreeReq(obj.id, obj.ns, obj.token), {275}},
            {BmCopyReq(obj, 0, obj, 0, 1), {271, 423}},
            {BmMmapReq(obj), {271}},
            {BmExpandReq(obj, 4096), {287}},
            {BmSpecificSwapInReq(std::string(64, 'i'), obj, 1, 0, 1, 0), {203, 267, 299, 379, 475}},
            {BmRwReq(MF_IPC_OP_READ, obj, 0, 4096), {295}},
            {BmResAttriReq(3), {}},
        };
        for (auto &c : exact) {
            // Every text field full, so the terminators show.
            if (BodyOf<MfIpcMsgHead>(c.req)->opcode == MF_IPC_OP_SPECIFIC_SWAP_IN) {
                auto *b = BodyOf<BmIpcSwapInReq>(c.req);
                memset(b->text, 'x', sizeof(b->text));
                memset(b->fileName, 'f', sizeof(b->fileName));
                memset(b->fileMode, 'm', sizeof(b->fileMode));
            }
            uint32_t op = BodyOf<MfIpcMsgHead>(c.req)->opcode;
            auto size = static_cast<uint32_t>(c.req.size());
            // One byte short and one long: refused with -1 and a zero body, except a read, which
            // gets no reply at all.
            for (int delta : {-1, 1}) {
                std::vector<char> bad = c.req;
                bad.resize(size + delta);
                SetTotalLen(bad, size + delta);
                Local r = RunLocal(bad);
                // A read of the wrong length gets no reply at all.
                Want(why, "op " + std::to_string(op) + " len " + std::to_string(size + delta), r.head,
                     op == MF_IPC_OP_READ ? -1000 : -1);
                Want(why, "op " + std::to_string(op) + " refused body", r.bodyZero && r.body == 0, true);
            }
            Local r = RunLocal(c.req);
            // At exact length the body word is namespace-not-found (attribute 3 is BM_ERR_PARAM);
            // the namespace query puts it in the body only, with header 0.
            int32_t want = op == MF_IPC_OP_RES_ATTRI ? BM_ERR_PARAM : BM_ERR_NS_NOT_FOUND;
            Want(why, "op " + std::to_string(op) + " exact", r.head, op == MF_IPC_OP_QUERY_NS ? 0 : want);
            Want(why, "op " + std::to_string(op) + " body word", r.body, want);
            Want(why, "op " + std::to_string(op) + " zero-filled", r.bodyZero, true);
            // The handler writes 0 at each listed position of the request.
            for (uint32_t pos : c.nulBytes) {
                Want(why, "op " + std::to_string(op) + " byte " + std::to_string(pos), static_cast<int>(c.req[pos]), 0);
            }
        }

        // Free array: count 2 needs 272 + 88 bytes, extra bytes short of a
        // whole id are allowed.
        BmInnerId id{};
        struct Arr {
            uint32_t count;
            int32_t lenDelta;
            int32_t want;
        };
        // Exact and 10 extra bytes pass, one short fails, a count of 3 with 10 extra fails because
        // 10 bytes are not a whole id, and count 0 at 272 bytes passes.
        for (const Arr &a : std::vector<Arr>{{2, 0, BM_ERR_NS_NOT_FOUND},
                                             {2, 10, BM_ERR_NS_NOT_FOUND},
                                             {2, -1, -1},
                                             {3, 10, -1},
                                             {0, 0, BM_ERR_NS_NOT_FOUND}}) {
            // Built for 2 ids, then resized and given a count, so count and length can disagree.
            auto req = BmFreeArrayReq(std::vector<BmInnerId>(2, id), "n", Tok('t'));
            req.resize(req.size() + a.lenDelta);
            SetTotalLen(req, static_cast<uint32_t>(req.size()));
            BodyOf<BmIpcFreeArrayReq>(req)->count = a.count;
            // Count 0 is also cut to 272 bytes, the size with no ids.
            if (a.count == 0) {
                req.resize(272);
                SetTotalLen(req, 272);
            }
            Want(why, "free array " + std::to_string(a.count) + "/" + std::to_string(a.lenDelta), RunLocal(req).head,
                 a.want);
        }
        // 271 bytes, one below the size without ids, is refused.
        auto tooShort = BmFreeArrayReq({}, "n", Tok('t'));
        tooShort.resize(271);
        SetTotalLen(tooShort, 271);
        Want(why, "free array of 271 bytes", RunLocal(tooShort).head, -1);

        // Write: the length field against the data that came, without wrap.
        auto write = BmRwReq(MF_IPC_OP_WRITE, obj, 0, 100, std::vector<uint8_t>(99, 1));
        // A length of 100 with 99 data bytes is refused; with 100 it passes and meets the missing
        // namespace.
        Want(why, "write 100 with 99 bytes", RunLocal(write).head, -1);
        write = BmRwReq(MF_IPC_OP_WRITE, obj, 0, 100, std::vector<uint8_t>(100, 1));
        Want(why, "write 100 with 100 bytes", RunLocal(write).head, BM_ERR_NS_NOT_FOUND);
        // A length this close to 2^64 is refused, not allowed to wrap the length arithmetic.
        BodyOf<BmIpcRwReq>(write)->length = ~0ULL - 335;
        Want(why, "write whose length wraps", RunLocal(write).head, -1);

        // Read: refused here, so the head alone; above 0x3fffffff no reply.
        auto read = BmRwReq(MF_IPC_OP_READ, obj, 0, 4096);
        // A refused read is answered with 172 bytes, the head and 4 zero bytes, not room for 4096
        // bytes of data.
        Want(why, "refused read reply length", RunLocal(read).replyLen, 172U);
        // 0x40000000, one above 0x3fffffff, builds no reply.
        BodyOf<BmIpcRwReq>(read)->length = 0x40000000;
        Want(why, "read of 0x40000000", RunLocal(read).head, -1000);

        // Gathers: the length must match the encoded information exactly.
        auto gather = BmGatherReq(MF_IPC_OP_GATHER_DEFAULT_MEM, "", "n", Tok('t'), 0x80, std::vector<uint8_t>(8, 0));
        // totalLen one below the real size fails the exact-length check.
        SetTotalLen(gather, static_cast<uint32_t>(gather.size() - 1));
        Want(why, "gather one byte short", RunLocal(gather).head, -1);

        // An unmap report holds as many regions as its count says.
        auto unmap = IpcMessage(MF_IPC_OP_UNMAP, 168 + 16);
        // A 168 + 16 byte report with count 0 is refused; count 1 passes.
        Want(why, "unmap report without its region", RunLocal(unmap).head, -1);
        uint32_t one = 1;
        memcpy(unmap.data() + MF_IPC_UNMAP_COUNT_AT, &one, sizeof(one));
        Want(why, "unmap report of one region", RunLocal(unmap).head, 0);

        // No pre-check: 8 answers 0, 10 has no handler, 12 and 22 no reply.
        auto none = IpcMessage(MF_IPC_OP_GATHER_COPY, 168);
        Want(why, "op 8", RunLocal(none).head, 0);
        none = IpcMessage(MF_IPC_OP_NONE, 168);
        Want(why, "op 10", RunLocal(none).head, -1);
        for (uint32_t op : {12U, 22U}) {
            none = IpcMessage(op, 168);
            Want(why, "op " + std::to_string(op), RunLocal(none).head, -1000);
        }
        return why;
    });
}

// A reply over the server: header result, body word and length.
struct Answer {
    // call holds the client call's result; head and body stay -1000 unless a reply of at least
    // BmIpcRsp's size arrives.
    int call = -1;
    int32_t head = -1000;
    int32_t body = -1000;
    std::vector<char> raw;
};

Answer Ask(MfIpcClient &client, const std::vector<char> &req)
{
    Answer a;
    a.call = client.Call(req, &a.raw);
    if (a.raw.size() >= sizeof(BmIpcRsp)) {
        auto rsp = ReplyAs<BmIpcRsp>(a.raw);
        a.head = rsp.head.result;
        a.body = rsp.result;
    }
    return a;
}

// A refused read is answered with the reply head alone (and its 4 zero
// bytes): no data part, so nothing the server's heap held leaves with it.
bool HeadAlone(const Answer &a)
{
    // 172 bytes with everything from 168 on zero.
    return a.raw.size() == 172 && std::all_of(a.raw.begin() + 168, a.raw.end(), [](char c) { return c == 0; });
}

// A failed allocation is recorded in why; the id is read from the reply either way.
BmInnerId AllocOver(MfIpcClient &client, const std::string &ns, const std::string &token, uint64_t size,
                    std::string &why)
{
    Answer a = Ask(client, BmAllocReq(MF_IPC_OP_ALLOC, ns, token, size));
    Want(why, "alloc in " + ns, a.head, 0);
    return ReplyAs<BmIpcAllocRsp>(a.raw).id;
}

// v[i] = (i * 7 + seed) mod 256: seed 3 gives 3, 10, 17, 24 and so on.
std::vector<uint8_t> Bytes(uint64_t len, uint8_t seed)
{
    std::vector<uint8_t> v(len);
    for (uint64_t i = 0; i < len; ++i) {
        v[i] = static_cast<uint8_t>(i * 7 + seed);
    }
    return v;
}

TEST(BmIpcServerTest, ObjectOperationsAnswerAsTheirOperationsDo)
{
    RYX_TWO_NODE_CASE();
    OnServer(false, [](const std::string &) -> std::string {
        std::string why;
        MfIpcClient client;
        if (client.Connect("127.0.0.1", IPC_PORT, ANSWER_MS) != 0) {
            return "no connection\n";
        }
        const std::string token = Tok('k');
        Want(why, "create ns", Ask(client, BmNsReq(MF_IPC_OP_CREATE_NS, "ipcns", token)).head, 0);
        BmIpcObj obj{AllocOver(client, "ipcns", token, 5000000, why), "ipcns", token};

        auto data = Bytes(4096, 3);
        // 4096 bytes at offset 1000; a read's reply is 172 + 4096 bytes with the data from byte
        // 168.
        Want(why, "write", Ask(client, BmRwReq(MF_IPC_OP_WRITE, obj, 1000, data.size(), data)).head, 0);
        Answer read = Ask(client, BmRwReq(MF_IPC_OP_READ, obj, 1000, data.size()));
        Want(why, "read result", read.head, 0);
        Want(why, "read reply length", read.raw.size(), 172U + data.size());
        Want(why, "read data",
             read.raw.size() >= 168 + data.size() && memcmp(read.raw.data() + 168, data.data(), data.size()) == 0,
             true);

        // A copy within the object, then the bytes at the destination.
        Want(why, "copy", Ask(client, BmCopyReq(obj, 1000, obj, 3000000, data.size())).head, 0);
        read = Ask(client, BmRwReq(MF_IPC_OP_READ, obj, 3000000, data.size()));
        Want(why, "copied data",
             read.raw.size() >= 168 + data.size() && memcmp(read.raw.data() + 168, data.data(), data.size()) == 0,
             true);

        // With 4 regions the map reply is 352 bytes, the same size as with up to ten.
        Answer map = Ask(client, BmMmapReq(obj));
        auto mapped = ReplyAs<BmIpcMmapRsp>(map.raw);
        Want(why, "map", map.head, 0);
        Want(why, "map length", mapped.length >= 5000000, true);
        Want(why, "map reply length", map.raw.size(), 352U);
        // 4 MiB, 512 KiB and two 256 KiB slices.
        Want(why, "map regions", mapped.count, 4ULL);
        uint64_t sum = 0;
        // At most ten regions are read, the most the 352-byte reply holds.
        for (uint64_t i = 0; i < mapped.count && i < 10; ++i) {
            BmIpcMmapRegion region;
            memcpy(&region, map.raw.data() + sizeof(BmIpcMmapRsp) + i * sizeof(region), sizeof(region));
            sum += region.length;
        }
        Want(why, "map regions cover the object", sum >= 5000000, true);

        // A co-located process maps an object from its map reply through the
        // descriptor socket and sees what was written over IPC.
        {
            constexpr uint64_t LEN = 5000000;
            BmIpcObj whole{AllocOver(client, "ipcns", token, LEN, why), "ipcns", token};
            auto ref = Pattern(LEN, 9);
            Want(why, "write whole", Ask(client, BmRwReq(MF_IPC_OP_WRITE, whole, 0, LEN, ref)).head, 0);
            Answer m = Ask(client, BmMmapReq(whole));
            auto triples = ReplyAs<BmIpcMmapRsp>(m.raw);
            // The client gets the length, seed 9, offset 4194400 (4 MiB + 96, past the first 4 MiB
            // region) and one descriptorId:offset:length per region; it must print OK.
            std::vector<std::string> argv{BM_MAP_CLIENT, std::to_string(LEN), "9", "4194400"};
            for (uint64_t i = 0; i < triples.count && i < BM_IPC_MMAP_INLINE_REGIONS; ++i) {
                BmIpcMmapRegion r;
                memcpy(&r, m.raw.data() + sizeof(BmIpcMmapRsp) + i * sizeof(r), sizeof(r));
                argv.push_back(std::to_string(r.descriptorId) + ":" + std::to_string(r.offset) + ":" +
                               std::to_string(r.length));
            }
            Want(why, "client mapping", RunProcess(argv, {"PATH=/usr/bin:/bin"}).out, std::string("OK\n"));
            // After the client ran, byte 4194400 read over IPC must be 0x5A.
            Answer poke = Ask(client, BmRwReq(MF_IPC_OP_READ, whole, 4194400, 1));
            Want(why, "poked byte", poke.raw.size() > 168 ? static_cast<int>(static_cast<uint8_t>(poke.raw[168])) : -1,
                 0x5A);
            Want(why, "free whole", Ask(client, BmFreeReq(whole.id, "ipcns", token)).head, 0);
        }

        // Expansion by 1 MiB answers a nonzero value.
        Answer expand = Ask(client, BmExpandReq(obj, 1048576));
        Want(why, "expand", expand.head, 0);
        Want(why, "expand value", ReplyAs<BmIpcValueRsp>(expand.raw).value != 0, true);

        Answer attri = Ask(client, BmResAttriReq(1));
        // Attribute 1 is SERVER_POOL_SIZE; attribute 3 is refused with BM_ERR_PARAM.
        Want(why, "attribute 1", ReplyAs<BmIpcResAttriRsp>(attri.raw).value, SERVER_POOL_SIZE);
        Want(why, "attribute 3", Ask(client, BmResAttriReq(3)).head, BM_ERR_PARAM);

        // The namespace query answers in the body only. An allocation is
        // indexed with its reserved bytes, an expansion with its new length.
        BmInnerId small = AllocOver(client, "ipcns", token, 262144, why);
        Answer query = Ask(client, BmQueryNsReq("ipcns"));
        Want(why, "query", query.head, 0);
        // 5000000 + 1048576 + 262144 = 6310720; the 5000000-byte object freed above is not
        // counted.
        Want(why, "query sum", ReplyAs<BmIpcValueRsp>(query.raw).value, 5000000ULL + 1048576ULL + 262144ULL);
        query = Ask(client, BmQueryNsReq("nosuchns"));
        Want(why, "query of no namespace, header", query.head, 0);
        Want(why, "query of no namespace, body", query.body < 0, true);

        Want(why, "op 8", Ask(client, IpcMessage(MF_IPC_OP_GATHER_COPY, 168)).head, 0);
        // Short timeout where no reply is expected: each raw must come back empty.
        client.SetTimeout(DROP_MS);
        for (uint32_t op : {10U, 12U}) {
            Want(why, "op " + std::to_string(op) + " answered", Ask(client, IpcMessage(op, 168)).raw.empty(), true);
        }
        auto huge = BmRwReq(MF_IPC_OP_READ, obj, 0, 0x40000000);
        Want(why, "read of 0x40000000 answered", Ask(client, huge).raw.empty(), true);
        client.SetTimeout(ANSWER_MS);

        // Isolation off: a wrong token does not stop a free.
        Want(why, "free with a wrong token", Ask(client, BmFreeReq(small, "ipcns", Tok('w'))).head, 0);
        // A read of the freed object is refused with the head alone.
        Answer gone = Ask(client, BmRwReq(MF_IPC_OP_READ, BmIpcObj{small, "ipcns", token}, 0, 4096));
        Want(why, "read of the freed object", gone.head != 0, true);
        Want(why, "read of the freed object, head alone", HeadAlone(gone), true);

        // A map of more than ten regions gets a longer reply.
        BmIpcObj grown{AllocOver(client, "ipcns", token, 262144, why), "ipcns", token};
        // 262144 bytes plus nine expansions; the reply stays 352 bytes (192 + 16 × 10) up to ten
        // regions and grows past ten, 11 regions giving 368.
        for (int i = 0; i < 9; ++i) {
            (void)Ask(client, BmExpandReq(grown, 262144));
        }
        map = Ask(client, BmMmapReq(grown));
        uint64_t regions = ReplyAs<BmIpcMmapRsp>(map.raw).count;
        Want(why, "reply of " + std::to_string(regions) + " regions", map.raw.size(),
             regions > 10 ? 192 + 16 * regions : 352U);
        (void)Ask(client, BmExpandReq(grown, 262144));
        map = Ask(client, BmMmapReq(grown));
        regions = ReplyAs<BmIpcMmapRsp>(map.raw).count;
        Want(why, "regions after growing", regions > 10, true);
        Want(why, "reply of " + std::to_string(regions) + " regions", map.raw.size(), 192 + 16 * regions);

        // A 64-character name without its NUL is its first 63 characters.
        Want(why, "create long ns", Ask(client, BmNsReq(MF_IPC_OP_CREATE_NS, std::string(64, 'L'), token)).head, 0);
        Want(why, "long ns as 63", Ask(client, BmQueryNsReq(std::string(63, 'L'))).body, 0);

        Want(why, "free", Ask(client, BmFreeReq(obj.id, "ipcns", token)).head, 0);
        Want(why, "destroy ns", Ask(client, BmNsReq(MF_IPC_OP_DESTROY_NS, "ipcns", token)).head, 0);

        // Local link down: every opcode with a reply row answers -193 in the
        // header, its length check not run.
        ClusterLinkUpdateState(CLUSTER_LINK_DOWN);
        for (uint32_t op = 0; op <= MF_IPC_OP_GATHER_SLICE; ++op) {
            const MfIpcReplyRow *row = MfIpcReplyInfo(op);
            if (row == nullptr || row->needReply == 0) {
                continue;
            }
            auto req = IpcMessage(op, op == MF_IPC_OP_READ ? 336 : 169);
            Answer a = Ask(client, req);
            Want(why, "link down, op " + std::to_string(op), a.head, -193);
            Want(why, "link down body, op " + std::to_string(op), op >= 17 ? 0 : a.body, 0);
        }
        // A real read with the link down also gets the head alone.
        Answer downRead = Ask(client, BmRwReq(MF_IPC_OP_READ, obj, 0, 4096));
        Want(why, "link down read", downRead.head, -193);
        Want(why, "link down read, head alone", HeadAlone(downRead), true);
        // The link goes back up before the node is stopped.
        ClusterLinkUpdateState(CLUSTER_LINK_UP);
        return why;
    });
}

// The inner id encoded as text in a 64-byte buffer, the form gathers and swap-ins name objects by.
std::string IdText(const BmInnerId &id)
{
    char text[64] = {0};
    MfBase64EncodeUuid(reinterpret_cast<const uint8_t *>(&id), text, sizeof(id), sizeof(text));
    return text;
}

TEST(BmIpcServerTest, IsolationRefusesAWrongTokenOrAnotherTenantsObject)
{
    RYX_TWO_NODE_CASE();
    OnServer(true, [](const std::string &) -> std::string {
        std::string why;
        MfIpcClient client;
        if (client.Connect("127.0.0.1", IPC_PORT, ANSWER_MS) != 0) {
            return "no connection\n";
        }
        const std::string ta = Tok('a');
        const std::string tb = Tok('b');
        const std::string bad = Tok('w');
        Want(why, "create A", Ask(client, BmNsReq(MF_IPC_OP_CREATE_NS, "tenA", ta)).head, 0);
        Want(why, "create B", Ask(client, BmNsReq(MF_IPC_OP_CREATE_NS, "tenB", tb)).head, 0);
        BmIpcObj a{AllocOver(client, "tenA", ta, 1048576, why), "tenA", ta};
        BmIpcObj b{AllocOver(client, "tenB", tb, 1048576, why), "tenB", tb};
        BmIpcObj aBad{a.id, "tenA", bad};
        auto data = Bytes(64, 9);

        struct Case {
            std::string what;
            std::vector<char> req;
        };
        // Each request is refused with BM_ERR_SEC: a wrong token, or tenA's token naming b, owned
        // by tenB.
        std::vector<Case> refused = {
            {"destroy", BmNsReq(MF_IPC_OP_DESTROY_NS, "tenA", bad)},
            {"alloc", BmAllocReq(MF_IPC_OP_ALLOC, "tenA", bad, 4096)},
            {"alloc through the owner", BmAllocReq(MF_IPC_OP_ALLOC_REMOTE, "tenA", bad, 4096)},
            {"free", BmFreeReq(a.id, "tenA", bad)},
            {"map", BmMmapReq(aBad)},
            {"expand", BmExpandReq(aBad, 4096)},
            {"read", BmRwReq(MF_IPC_OP_READ, aBad, 0, 64)},
            {"write", BmRwReq(MF_IPC_OP_WRITE, aBad, 0, data.size(), data)},
            {"copy into another tenant's object", BmCopyReq(a, 0, BmIpcObj{b.id, "tenA", ta}, 0, 64)},
            {"free array with another tenant's second id", BmFreeArrayReq({a.id, b.id}, "tenA", ta)},
            {"swap-in into another tenant's object",
             BmSpecificSwapInReq(IdText(b.id), BmIpcObj{b.id, "tenA", ta}, 1, 0, 64, 0)},
        };
        for (const auto &c : refused) {
            Want(why, c.what, Ask(client, c.req).head, BM_ERR_SEC);
        }
        // After the refusals both objects still read, so nothing refused freed or changed them.
        Want(why, "A still readable", Ask(client, BmRwReq(MF_IPC_OP_READ, a, 0, 64)).head, 0);
        Want(why, "B still readable", Ask(client, BmRwReq(MF_IPC_OP_READ, b, 0, 64)).head, 0);
        Want(why, "write with the right token", Ask(client, BmRwReq(MF_IPC_OP_WRITE, a, 0, 64, data)).head, 0);
        Want(why, "free with the right token", Ask(client, BmFreeReq(a.id, "tenA", ta)).head, 0);
        return why;
    });
}

// The encoded form of memory groups {object, namespace, token, slices}.
struct Group {
    std::string idText;
    std::string ns;
    std::string token;
    std::vector<BmSliceDesc> slices;
    uint8_t location = 0;
};

// groups is taken by value, so the c_str pointers stay valid until encoding returns; texts are
// padded to 64 bytes because the encoder copies whole fields.
std::vector<uint8_t> Encode(std::vector<Group> groups)
{
    // The encoder copies whole fixed fields.
    for (auto &g : groups) {
        g.idText.resize(64, '\0');
        g.ns.resize(64, '\0');
        g.token.resize(64, '\0');
    }
    // All file groups share this 64-byte empty text for both of their texts.
    std::string fileText(64, '\0');
    std::vector<uint8_t> raw(sizeof(BmSlicesGroupInfo) + groups.size() * sizeof(BmSliceGroup));
    auto *info = reinterpret_cast<BmSlicesGroupInfo *>(raw.data());
    info->groupNum = groups.size();
    for (size_t i = 0; i < groups.size(); ++i) {
        BmSliceGroup &g = info->groups[i];
        g.location = groups[i].location;
        if (g.location == 0) {
            g.src.bmId = groups[i].idText.c_str();
            g.ns = groups[i].ns.c_str();
            g.textA = groups[i].token.c_str();
        } else {
            g.src.nodeId = 0;
            g.textA = fileText.c_str();
            g.textB = fileText.c_str();
        }
        g.sliceNum = groups[i].slices.size();
        g.slices = groups[i].slices.data();
    }
    uint32_t len = 0;
    auto *enc = static_cast<uint8_t *>(BmGatherEncodeInfo(0, info, &len, 0));
    std::vector<uint8_t> out(enc, enc + len);
    free(enc);
    return out;
}

TEST(BmIpcServerTest, GathersCheckTheirFlagsKindsAndEveryObjectTheyName)
{
    RYX_TWO_NODE_CASE();
    OnServer(true, [](const std::string &) -> std::string {
        std::string why;
        MfIpcClient client;
        if (client.Connect("127.0.0.1", IPC_PORT, ANSWER_MS) != 0) {
            return "no connection\n";
        }
        const std::string ta = Tok('a');
        const std::string tb = Tok('b');
        Want(why, "create A", Ask(client, BmNsReq(MF_IPC_OP_CREATE_NS, "tenA", ta)).head, 0);
        Want(why, "create B", Ask(client, BmNsReq(MF_IPC_OP_CREATE_NS, "tenB", tb)).head, 0);
        BmIpcObj x{AllocOver(client, "tenA", ta, 262144, why), "tenA", ta};
        BmIpcObj y{AllocOver(client, "tenA", ta, 262144, why), "tenA", ta};
        BmIpcObj d{AllocOver(client, "tenA", ta, 262144, why), "tenA", ta};
        BmIpcObj z{AllocOver(client, "tenB", tb, 262144, why), "tenB", tb};
        auto px = Bytes(4096, 1);
        auto py = Bytes(4096, 2);
        Want(why, "write x", Ask(client, BmRwReq(MF_IPC_OP_WRITE, x, 0, px.size(), px)).head, 0);
        Want(why, "write y", Ask(client, BmRwReq(MF_IPC_OP_WRITE, y, 0, py.size(), py)).head, 0);

        // The same slices as the memory gather test: 10 at 0 and 20 at 100 of x, 5 at 7 of y, 35
        // bytes.
        std::vector<Group> good = {{IdText(x.id), "tenA", ta, {{10, 0}, {20, 100}}},
                                   {IdText(y.id), "tenA", ta, {{5, 7}}}};
        auto info = Encode(good);
        // Gathers into d in tenA under the given token; the reply's body word must equal its
        // header result.
        auto gather = [&](uint32_t op, uint32_t flags, const std::vector<uint8_t> &enc, const std::string &token) {
            Answer a = Ask(client, BmGatherReq(op, IdText(d.id), "tenA", token, flags, enc));
            if (a.raw.size() >= sizeof(BmIpcGatherRsp)) {
                auto rsp = ReplyAs<BmIpcGatherRsp>(a.raw);
                a.body = rsp.result;
                Want(why, "body word of op " + std::to_string(op), rsp.result, a.head);
            }
            return a;
        };
        Answer a = gather(MF_IPC_OP_GATHER_DEFAULT_MEM, BM_IPC_GATHER_FLAG_TARGET, info, ta);
        Want(why, "memory gather", a.head, 0);
        // The reported length is d's 262144 bytes, not the 35 gathered.
        Want(why, "gathered length", ReplyAs<BmIpcGatherRsp>(a.raw).length, 262144ULL);
        Answer read = Ask(client, BmRwReq(MF_IPC_OP_READ, d, 0, 35));
        std::vector<uint8_t> want(px.begin(), px.begin() + 10);
        want.insert(want.end(), px.begin() + 100, px.begin() + 120);
        want.insert(want.end(), py.begin() + 7, py.begin() + 12);
        Want(why, "gathered bytes",
             read.raw.size() >= 168 + 35 && memcmp(read.raw.data() + 168, want.data(), want.size()) == 0, true);

        // Without the target flag the request is refused with BM_ERR_PARAM; the multi kind with
        // -1.
        Want(why, "without the target flag", gather(MF_IPC_OP_GATHER_DEFAULT_MEM, 0, info, ta).head, BM_ERR_PARAM);
        Want(why, "multi kind", gather(MF_IPC_OP_GATHER_DEFAULT_MULTI, BM_IPC_GATHER_FLAG_TARGET, info, ta).head, -1);
        Want(why, "wrong token for the target",
             gather(MF_IPC_OP_GATHER_DEFAULT_MEM, BM_IPC_GATHER_FLAG_TARGET, info, Tok('w')).head, BM_ERR_SEC);
        // z belongs to tenB, so naming it with tenA's token refuses the whole gather with
        // BM_ERR_SEC.
        std::vector<Group> foreign = {good[0], {IdText(z.id), "tenA", ta, {{5, 7}}}};
        Want(why, "a source of another tenant",
             gather(MF_IPC_OP_GATHER_DEFAULT_MEM, BM_IPC_GATHER_FLAG_TARGET, Encode(foreign), ta).head, BM_ERR_SEC);
        std::vector<Group> file = {good[0], {"", "", "", {{5, 7}}, 1}};
        Want(why, "a swap-file group in a memory gather",
             gather(MF_IPC_OP_GATHER_DEFAULT_MEM, BM_IPC_GATHER_FLAG_TARGET, Encode(file), ta).head, BM_ERR_PARAM);
        Want(why, "slice gather without 0x100",
             gather(MF_IPC_OP_GATHER_SLICE, BM_IPC_GATHER_FLAG_TARGET, std::vector<uint8_t>(16, 0), ta).head,
             BM_ERR_PARAM);
        // After the refusals the node still answers.
        Want(why, "host still answers", Ask(client, BmResAttriReq(0)).head, 0);
        return why;
    });
}

// Peak resident size of this process since the last reset, in KiB.
long PeakKiB()
{
    // Reads VmHWM from /proc/self/status; -1 if the line is missing.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// Two lowercase digits per byte, the pairs the reader process parses back.
std::string HexOf(const std::vector<char> &bytes)
{
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        out += digits[static_cast<uint8_t>(c) >> 4];
        out += digits[static_cast<uint8_t>(c) & 15];
    }
    return out;
}

// Refused reads of 1 GiB - 1 (the largest), sent by another process over a
// plain and a TLS link, are answered with the head alone and leave the
// node's peak resident size where it was: nothing of their length is
// allocated, filled or encrypted.
TEST(BmIpcServerTest, RefusedReadsOfAGigabyteCostNoMemory)
{
    RYX_TWO_NODE_CASE();
    TlsRows tls;
    ASSERT_TRUE(tls.Make());
    const std::string ca = tls.stores.Dir() + "/ca.pem";
    for (bool overTls : {false, true}) {
        SCOPED_TRACE(overTls ? "TLS" : "plain");
        std::string conf = ServerConf(false);
        if (overTls) {
            // For TLS the enableTLS key is dropped and the TLS rows added; the client then trusts
            // ca.pem.
            conf = DropKey(conf, "ryx.quarn.rpc.enableTLS") + tls.rows;
        }
        const std::string clientCa = overTls ? ca : "";
        OnServerConf(conf, [&clientCa](const std::string &) -> std::string {
            std::string why;
            MfIpcClient client;
            if (client.Connect("127.0.0.1", IPC_PORT, ANSWER_MS, clientCa) != 0) {
                return "no connection\n";
            }
            const std::string token = Tok('k');
            Want(why, "create ns", Ask(client, BmNsReq(MF_IPC_OP_CREATE_NS, "bigns", token)).head, 0);
            BmIpcObj obj{AllocOver(client, "bigns", token, 4096, why), "bigns", token};
            BmIpcObj freed{AllocOver(client, "bigns", token, 4096, why), "bigns", token};
            Want(why, "free", Ask(client, BmFreeReq(freed.id, "bigns", token)).head, 0);
            Answer good = Ask(client, BmRwReq(MF_IPC_OP_READ, obj, 0, 4096));
            Want(why, "read within the object", good.head, 0);
            Want(why, "read within the object, length", good.raw.size(), 172U + 4096U);

            // Per round: from 0 and from 4096 of a 4096-byte object, from a freed object, and from
            // an offset near 2^64; two rounds give eight refused reads.
            constexpr uint64_t MOST = MF_IPC_READ_LEN_MAX;
            std::vector<std::string> argv{BM_IPC_READER, std::to_string(IPC_PORT)};
            if (!clientCa.empty()) {
                argv.push_back("--ca=" + clientCa);
            }
            for (int round = 0; round < 2; ++round) {
                argv.push_back(HexOf(BmRwReq(MF_IPC_OP_READ, obj, 0, MOST)));
                argv.push_back(HexOf(BmRwReq(MF_IPC_OP_READ, obj, 4096, MOST)));
                argv.push_back(HexOf(BmRwReq(MF_IPC_OP_READ, freed, 0, MOST)));
                argv.push_back(HexOf(BmRwReq(MF_IPC_OP_READ, obj, ~0ULL - 10, MOST)));
            }
            // Writing 5 to clear_refs resets VmHWM, so before and after bracket only the reader's
            // run.
            std::ofstream("/proc/self/clear_refs") << "5";
            long before = PeakKiB();
            // The reads are sent by a separate process, so the replies land in its memory and this
            // process's peak reflects only the serving side.
            auto run = RunProcess(
                argv, {"PATH=/usr/bin:/bin", "UCX_TLS=tcp", "UCX_NET_DEVICES=lo", "UCX_WARN_UNUSED_ENV_VARS=n"});
            long after = PeakKiB();
            std::istringstream lines(run.out);
            int refused = 0;
            for (std::string line; std::getline(lines, line);) {
                long head = 0;
                unsigned long size = 0;
                // A line counts when its head result is nonzero and its reply is the 172-byte head
                // alone.
                if (std::sscanf(line.c_str(), "%ld %lu", &head, &size) == 2 && head != 0 && size == 172) {
                    ++refused;
                }
            }
            Want(why, "refused reads answered with the head alone", refused, 8);
            // The allowance is 64 × 1024 KiB, 64 MiB, far below the 1 GiB each read names.
            if (before < 0 || after - before > 64 * 1024) {
                why += "peak resident size went from " + std::to_string(before) + " KiB to " + std::to_string(after) +
                       " KiB\n";
            }
            if (!why.empty()) {
                why += "reader: " + run.out;
            }
            return why;
        });
    }
}

// The test switch for second hosts in one network namespace: the node
// starts and serves requests without the descriptor socket.
TEST(BmIpcServerTest, TestSwitchLeavesTheDescriptorSocketOut)
{
    RYX_TWO_NODE_CASE();
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        // The home is never deleted, so it stays for the rest of the process.
        static MfHome *home = new MfHome(ServerConf(false));
        MfLogSetLimitClockForTest(BmTestLogClock);
        MfSetInitExitDelayForTest(0);
        // Set before BM_ServerInit so the node starts without the descriptor socket.
        BmObjSkipFdSocketForTest(1);
        int ret = BM_ServerInit(home->Path().c_str(), MF_INIT_FLAG_LOCAL_MODE);
        if (ret != 0) {
            return "BM_ServerInit gave " + std::to_string(ret) + "\n";
        }
        std::string why;
        int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        // An abstract socket address: sun_path[0] stays 0 and the name follows, with the length
        // covering 1 + the name and no trailing NUL.
        memcpy(addr.sun_path + 1, MF_FD_SOCKET_NAME, strlen(MF_FD_SOCKET_NAME));
        auto len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + strlen(MF_FD_SOCKET_NAME));
        // The connect must fail because no descriptor socket is listening, while the IPC server
        // still answers.
        Want(why, "descriptor socket answers", connect(sock, reinterpret_cast<struct sockaddr *>(&addr), len) == 0,
             false);
        close(sock);
        MfIpcClient client;
        Want(why, "connect", client.Connect("127.0.0.1", IPC_PORT, ANSWER_MS), 0);
        Want(why, "attribute 0", Ask(client, BmResAttriReq(0)).head, 0);
        return why;
    });
}

}  // namespace
