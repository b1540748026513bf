// The requests the client library sends, byte by byte, as fake_mf_ipc
// records them: one golden row per call, the gathers, the token rules and
// the calls refused before anything is sent. Each case runs in a network
// namespace (and a process) of its own.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client_fixture.h"
#include "support/log_capture.h"

namespace {

using namespace ryx::test;

// The head is bytes 0 to 163; every body field in the rows starts at 164 or later.
constexpr size_t HEAD_LEN = 164;

// The exact bytes a request must hold starting at offset.
struct Expect {
    size_t offset;
    std::string bytes;
};

// Why msg is not the request of opcode and size carrying fields, with the
// sequence number seq and every byte no field or head word covers zero.
std::string CheckMessage(const std::vector<char> &msg, uint32_t opcode, size_t size, uint64_t seq,
                         const std::vector<Expect> &fields)
{
    // why collects one line per mismatch, and an empty result means the message matches. A wrong
    // size returns at once, before any field is read.
    std::string why;
    if (msg.size() != size) {
        return "size " + std::to_string(msg.size()) + ", want " + std::to_string(size) + "\n";
    }
    // Checks the head words: module at 0 must be 0, opcode at 4, the 8-byte sequence at 16, and
    // the total length at 160.
    Want(why, "module", FieldAt<uint32_t>(msg, 0), 0U);
    Want(why, "opcode", FieldAt<uint32_t>(msg, 4), opcode);
    Want(why, "sequence", FieldAt<uint64_t>(msg, 16), seq);
    Want(why, "total length", FieldAt<uint32_t>(msg, 160), static_cast<uint32_t>(size));
    std::vector<bool> covered(size, false);
    // Marks the opcode, sequence and length bytes as covered. The module word is left unmarked,
    // because its required value of 0 is also enforced by the zero scan.
    for (size_t i : {4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23, 160, 161, 162, 163}) {
        covered[i] = true;
    }
    for (const auto &f : fields) {
        if (BytesAt(msg, f.offset, f.bytes.size()) != f.bytes) {
            why += "bytes at " + std::to_string(f.offset) + " differ\n";
        }
        // Coverage is clipped at size, so a field that runs past the end cannot index outside
        // covered; its mismatch has already been reported.
        for (size_t i = f.offset; i < f.offset + f.bytes.size() && i < size; ++i) {
            covered[i] = true;
        }
    }
    // Reports only the first stray nonzero byte, then stops.
    for (size_t i = 0; i < size; ++i) {
        if (!covered[i] && msg[i] != 0) {
            why += "byte " + std::to_string(i) + " not zero\n";
            break;
        }
    }
    return why;
}

struct Row {
    std::string name;
    std::function<int()> call;
    uint32_t opcode;
    size_t size;
    std::vector<Expect> fields;
    bool counted = true;  // draws a sequence number (the one-way frees do not)
};

TEST(ClientLayoutTest, EveryCallSendsItsGoldenRequest)
{
    // Each case gets its own network namespace and process, so the fake, the client and the
    // sequence counter all start new.
    RYX_RUN_IN_OWN_NETNS();
    CoLocated client;
    ASSERT_EQ(client.Start(), 0);
    const RawId rawA = MakeRawId(0, 11);
    const RawId rawB = MakeRawId(0, 77);
    Handle a(rawA, NS, TOKEN);
    Handle b(rawB, "other_ns", TOKEN);
    // fresh shares rawA with a, but the alloc reply overwrites its id, which is checked after the
    // loop.
    Handle fresh(rawA, NS, TOKEN);
    std::vector<char> data(100);
    for (size_t i = 0; i < data.size(); ++i) {
        // A position-dependent byte pattern, so a shifted or truncated copy in the write request
        // shows as a mismatch.
        data[i] = static_cast<char>(i * 3 + 1);
    }
    char readBack[100] = {0};
    uint64_t value = 0;
    char *ids[] = {a.id, b.id};
    DiskFileDesc desc{7, "unread", "/swap/f1", "rw", 4096, 8192, 99};
    BmSliceDesc memSlices[] = {{10, 20}, {30, 40}};
    BmSliceDesc fileSlice[] = {{50, 60}};
    // A BmSlicesGroupInfo followed directly by room for two groups, 8-byte aligned and zeroed.
    alignas(8) char groupsBuf[sizeof(BmSlicesGroupInfo) + 2 * sizeof(BmSliceGroup)] = {0};
    auto *groups = reinterpret_cast<BmSlicesGroupInfo *>(groupsBuf);
    groups->groupNum = 2;
    groups->groups[0].location = 0;
    // Group 0 (location 0) is a memory source with id, namespace, token and two slices. Group 1
    // (location 1) is a file source with node, path, mode, two values, bucket and one slice.
    groups->groups[0].src.bmId = b.id;
    groups->groups[0].ns = "other_ns";
    groups->groups[0].textA = TOKEN.c_str();
    groups->groups[0].sliceNum = 2;
    groups->groups[0].slices = memSlices;
    groups->groups[1].location = 1;
    groups->groups[1].src.nodeId = 5;
    groups->groups[1].textA = "/swap/f2";
    groups->groups[1].textB = "r";
    groups->groups[1].values[0] = 1;
    groups->groups[1].values[1] = 2;
    groups->groups[1].buckId = 3;
    groups->groups[1].sliceNum = 1;
    groups->groups[1].slices = fileSlice;
    // A 16-byte context head followed by a 100-byte payload of 0x5a. All 116 bytes are sent, which
    // is why the length field at 332 expects 116.
    alignas(8) char contextBuf[16 + 100] = {0};
    auto *context = reinterpret_cast<BmGatherContext *>(contextBuf);
    context->type = 4;
    context->length = 100;
    std::memset(context->payload, 0x5a, 100);

    // The namespace is zero-padded to 64 bytes. The token is placed as is, so the rows assume it
    // fills its 32-byte slot from 228 to 259.
    const std::string ns = Field(NS, 64);
    const std::string token = TOKEN;
    const std::string idText = std::string(a.id, 64);
    // Each row gives the call, opcode, total size and body fields. For the mixed gather, the size
    // is a 352-byte head, a 169-byte memory entry with 2 slices of 16 bytes (32), and a 137-byte
    // file entry with 1 slice (16), for 706 in all. The word at 332 holds 706 minus 344, which is
    // 362.
    const std::vector<Row> rows = {
        {"create ns",
         [] { return BM_CreateNSSec(0, "", NS.c_str(), 0, TOKEN.c_str()); },
         0,
         264,
         {{164, ns}, {228, token}}},
        {"destroy ns",
         [] { return BM_DestroyNSSec(0, "", NS.c_str(), TOKEN.c_str()); },
         1,
         264,
         {{164, ns}, {228, token}}},
        {"query ns", [&] { return BM_QueryNsInner(NS.c_str(), &value); }, 2, 236, {{164, ns}}},
        {"alloc",
         [&] { return BM_AllocSec(fresh.Info(), 5000000, 7, nullptr); },
         3,
         288,
         {{164, ns}, {228, token}, {260, Le<uint64_t>(5000000)}, {268, Le<uint32_t>(7)}, {272, Le<uint32_t>(0)}}},
        {"free",
         [&] { return BM_FreeSec(a.Info(), 3); },
         5,
         312,
         {{164, Raw(rawA)}, {208, Le<uint32_t>(3)}, {212, ns}, {276, token}},
         false},
        {"free with reply",
         [&] { return BM_FreeInnerWithCallBack(a.id, 3, NS.c_str(), TOKEN.c_str()); },
         5,
         312,
         {{164, Raw(rawA)}, {208, Le<uint32_t>(3)}, {212, ns}, {276, token}}},
        {"batch free",
         [&] { return BM_BatchFreeSec(ids, 2, 1, NS.c_str(), TOKEN.c_str()); },
         6,
         360,
         {{164, Le<uint32_t>(1)}, {168, Le<uint32_t>(2)}, {172, ns}, {236, token}, {268, Raw(rawA) + Raw(rawB)}},
         false},
        {"free array with reply",
         [&] { return BM_FreeArrayInnerWithCallBack(ids, 2, 1, NS.c_str(), TOKEN.c_str()); },
         6,
         360,
         {{164, Le<uint32_t>(1)}, {168, Le<uint32_t>(2)}, {172, ns}, {236, token}, {268, Raw(rawA) + Raw(rawB)}}},
        {"copy",
         [&] { return BM_CopySec(a.Info(), 10, b.Info(), 20, 4096, 1); },
         7,
         480,
         {{164, Raw(rawA)},
          {208, ns},
          {272, token},
          {308, Le<uint64_t>(10)},
          {316, Raw(rawB)},
          {360, Field("other_ns", 64)},
          {424, token},
          {460, Le<uint64_t>(20)},
          {468, Le<uint64_t>(4096)}}},
        {"expand",
         [&] { return BM_ExpandSec(a.Info(), 8192, 5); },
         11,
         328,
         {{164, Raw(rawA)}, {212, Le<uint64_t>(8192)}, {220, Le<uint32_t>(5)}, {224, ns}, {288, token}}},
        {"swap in",
         [&] { return BM_SpecificObjSwapInSec(&desc, a.Info(), 9, 111, 222); },
         13,
         512,
         {{164, Le<uint64_t>(7)},
          {204, Field("/swap/f1", 64)},
          {268, Field("rw", 32)},
          {300, Le<uint64_t>(4096)},
          {308, Le<uint64_t>(8192)},
          {316, idText},
          {380, Le<uint64_t>(111)},
          {388, Le<uint64_t>(222)},
          {396, Le<uint32_t>(9)},
          {404, Le<uint64_t>(99)},
          {412, ns},
          {476, token}}},
        {"read",
         [&] { return BM_ReadSec(a.Info(), 16, 100, readBack, 0); },
         14,
         336,
         {{164, Raw(rawA)},
          {212, Le<uint64_t>(16)},
          {220, Le<uint64_t>(100)},
          {228, Le<uint32_t>(0)},
          {232, ns},
          {296, token}}},
        {"write",
         [&] { return BM_WriteSec(a.Info(), 16, 100, data.data(), 0); },
         15,
         436,
         {{164, Raw(rawA)},
          {212, Le<uint64_t>(16)},
          {220, Le<uint64_t>(100)},
          {228, Le<uint32_t>(0)},
          {232, ns},
          {296, token},
          {328, std::string(data.data(), data.size())}}},
        {"attribute", [&] { return BM_QueryResAttri(1, &value); }, 16, 172, {{164, Le<uint32_t>(1)}}},
        {"gather, memory and file",
         [&] { return BM_GatherSec(groups, 0, 128, a.Info(), &value); },
         19,
         352 + 169 + 32 + 137 + 16,
         {{164, idText},
          {228, ns},
          {292, token},
          {324, Le<uint32_t>(128)},
          {332, Le<uint64_t>(352 + 169 + 32 + 137 + 16 - 344)},
          {340, Le<uint64_t>(2)},
          {348, std::string(1, '\0') + Field(b.id, 64) + Field("other_ns", 64) + token + Le<uint64_t>(2) +
                    Le<uint64_t>(10) + Le<uint64_t>(20) + Le<uint64_t>(30) + Le<uint64_t>(40)},
          {348 + 169 + 32, std::string(1, '\1') + Le<uint64_t>(5) + Field("/swap/f2", 64) + Field("r", 32) +
                               Le<uint64_t>(1) + Le<uint64_t>(2) + Le<uint64_t>(3) + Le<uint64_t>(1) +
                               Le<uint64_t>(50) + Le<uint64_t>(60)}}},
        {"gather, slices",
         [&] { return BM_GatherSec(context, 1, 256, a.Info(), &value); },
         20,
         460,
         {{164, idText},
          {228, ns},
          {292, token},
          {324, Le<uint32_t>(256)},
          {332, Le<uint64_t>(116)},
          {340, std::string(contextBuf, sizeof(contextBuf))}}},
    };
    // seq advances only for counted rows, so each one-way free is expected to carry 0 in the
    // sequence field while the next counted call takes the following number.
    uint64_t seq = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row &row = rows[i];
        EXPECT_EQ(row.call(), 0) << row.name;
        // Waits until i + 1 requests are recorded, so request i is the one this row's call sent.
        ASSERT_TRUE(client.Fake().WaitRequests(i + 1)) << row.name;
        EXPECT_EQ(CheckMessage(client.Fake().Requests()[i], row.opcode, row.size, row.counted ? seq : 0, row.fields),
                  "")
            << row.name;
        seq += row.counted ? 1 : 0;
    }
    // The allocation's reply id (all zero bytes) came back as text.
    EXPECT_EQ(std::string(fresh.id), std::string(59, 'A') + "=");
}

TEST(ClientLayoutTest, RepliesReachTheCaller)
{
    RYX_RUN_IN_OWN_NETNS();
    CoLocated client;
    ASSERT_EQ(client.Start(), 0);
    Handle a(MakeRawId(0, 1), NS, TOKEN);
    std::string data = "read back through the reply";
    std::string hex;
    // Hex-encodes the expected read data for the fake's script, two digits per byte.
    for (unsigned char c : data) {
        char two[3];
        snprintf(two, sizeof(two), "%02x", c);
        hex += two;
    }
    // The read reply carries the data from byte 168. The attribute reply holds 8 little-endian
    // bytes at 168, read back as 0x0102030405060708, and the namespace query reply holds 42 at
    // 172.
    ASSERT_TRUE(client.Fake().Script("reply 14 set 168 " + hex));
    ASSERT_TRUE(client.Fake().Script("reply 16 set 168 0807060504030201"));
    ASSERT_TRUE(client.Fake().Script("reply 2 set 172 2a00000000000000"));
    std::string gatherId(63, 'G');
    std::string gatherHex;
    for (int i = 0; i < 64; ++i) {
        gatherHex += "47";
    }
    // 64 bytes of 'G' at 164 of the gather reply, with 9 at 228 as the value.
    ASSERT_TRUE(client.Fake().Script("reply 20 set 164 " + gatherHex));
    ASSERT_TRUE(client.Fake().Script("reply 20 set 228 0900000000000000"));
    std::vector<char> out(data.size());
    EXPECT_EQ(BM_ReadSec(a.Info(), 0, out.size(), out.data(), 0), 0);
    EXPECT_EQ(std::string(out.data(), out.size()), data);
    uint64_t value = 0;
    EXPECT_EQ(BM_QueryResAttri(2, &value), 0);
    EXPECT_EQ(value, 0x0102030405060708ULL);
    EXPECT_EQ(BM_QueryNsInner(NS.c_str(), &value), 0);
    EXPECT_EQ(value, 42U);
    // With flag 256 the reply names the destination: its id lands in the
    // handle, cut at byte 63.
    alignas(8) char contextBuf[16] = {0};
    // With flag 256, the reply id is copied into a.id, which keeps its first 63 bytes plus a
    // terminator.
    EXPECT_EQ(BM_GatherSec(contextBuf, 1, 256, a.Info(), &value), 0);
    EXPECT_EQ(std::string(a.id), gatherId);
    EXPECT_EQ(value, 9U);
    // Without it the handle stays.
    Handle b(MakeRawId(0, 2), NS, TOKEN);
    std::string before = b.id;
    EXPECT_EQ(BM_GatherSec(contextBuf, 1, 128, b.Info(), &value), 0);
    EXPECT_EQ(std::string(b.id), before);
    // A body result is returned; the gathers carry theirs at byte 236.
    ASSERT_TRUE(client.Fake().Script("reply 16 body -79998"));
    EXPECT_EQ(BM_QueryResAttri(2, &value), -79998);
    ASSERT_TRUE(client.Fake().Script("reply 20 body -9998"));
    EXPECT_EQ(BM_GatherSec(contextBuf, 1, 256, b.Info(), &value), -9998);
    ASSERT_TRUE(client.Fake().Script("reply 3 head -193"));
    EXPECT_EQ(BM_AllocSec(b.Info(), 10, 0, nullptr), -193);
}

TEST(ClientLayoutTest, ANamespaceIsDestroyedOnlyAfterTheFreesSentBeforeAreDone)
{
    RYX_RUN_IN_OWN_NETNS();
    CoLocated client;
    ASSERT_EQ(client.Start(), 0);
    // The fabric answers a one-way free once it is done; slow ones here.
    ASSERT_TRUE(client.Fake().Script("reply 5 late 600"));
    ASSERT_TRUE(client.Fake().Script("reply 6 late 300"));
    Handle a(MakeRawId(0, 1), NS, TOKEN);
    Handle b(MakeRawId(0, 2), NS, TOKEN);
    Handle c(MakeRawId(0, 3), NS, TOKEN);
    char *ids[] = {b.id, c.id};
    ASSERT_EQ(BM_FreeSec(a.Info(), 0), 0);
    ASSERT_EQ(BM_BatchFreeSec(ids, 2, 0, NS.c_str(), TOKEN.c_str()), 0);
    ASSERT_EQ(BM_DestroyNSSec(0, "", NS.c_str(), TOKEN.c_str()), 0);
    // Both frees were answered before the destroy arrived.
    std::vector<std::string> journal = client.Fake().Journal();
    // Returns the index of the first journal line that starts with prefix and ends with suffix, or
    // -1 when there is none. The suffixes " 1", " 5" and " 6" are the opcodes of destroy, free and
    // batch free.
    auto at = [&](const std::string &prefix, const std::string &suffix) {
        for (size_t i = 0; i < journal.size(); ++i) {
            const std::string &line = journal[i];
            if (line.rfind(prefix, 0) == 0 && line.size() >= suffix.size() &&
                line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
                return static_cast<int>(i);
            }
        }
        return -1;
    };
    int destroy = at("req ", " 1");
    ASSERT_GE(destroy, 0);
    int freed = at("rsp ", " 5");
    int freedArray = at("rsp ", " 6");
    // The destroy request must come after both delayed free responses in the journal, so the
    // client held it until the outstanding frees were answered.
    EXPECT_TRUE(freed >= 0 && freed < destroy);
    EXPECT_TRUE(freedArray >= 0 && freedArray < destroy);
}

TEST(ClientLayoutTest, SequenceNumbersStayDistinctAcrossThreads)
{
    RYX_RUN_IN_OWN_NETNS();
    CoLocated client;
    ASSERT_EQ(client.Start(), 0);
    constexpr int THREADS = 8;
    constexpr int CALLS = 100;
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < THREADS; ++t) {
        // Eight threads each send 100 attribute queries at the same time.
        threads.emplace_back([&] {
            uint64_t value = 0;
            for (int i = 0; i < CALLS; ++i) {
                failed += BM_QueryResAttri(0, &value) != 0 ? 1 : 0;
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(failed.load(), 0);
    ASSERT_TRUE(client.Fake().WaitRequests(THREADS * CALLS));
    std::set<uint64_t> seqs;
    for (const auto &req : client.Fake().Requests()) {
        seqs.insert(FieldAt<uint64_t>(req, 16));
    }
    // 800 distinct values with a minimum of 0 and a maximum of 799 mean exactly 0 to 799, with no
    // number reused or skipped.
    EXPECT_EQ(seqs.size(), static_cast<size_t>(THREADS * CALLS));
    EXPECT_EQ(*seqs.begin(), 0U);
    EXPECT_EQ(*seqs.rbegin(), static_cast<uint64_t>(THREADS * CALLS - 1));
}

// Gathers by the locations of their groups: the opcode and the entry sizes,
// and lists the fabric would never answer refused before a request.
TEST(ClientLayoutTest, GatherOpcodesFollowTheGroupLocations)
{
    RYX_RUN_IN_OWN_NETNS();
    CoLocated client;
    ASSERT_EQ(client.Start(), 0);
    LogCapture log;
    Handle dst(MakeRawId(0, 3), NS, TOKEN);
    BmSliceDesc slices[3] = {{1, 2}, {3, 4}, {5, 6}};
    // Every group points at dst and the same slice array, with 1 + i % 3 slices. Location 0 groups
    // carry the token, and all others carry a file path.
    auto makeGroups = [&](const std::vector<uint8_t> &locations, std::vector<char> &buf) {
        buf.assign(sizeof(BmSlicesGroupInfo) + locations.size() * sizeof(BmSliceGroup), 0);
        auto *info = reinterpret_cast<BmSlicesGroupInfo *>(buf.data());
        info->groupNum = locations.size();
        for (size_t i = 0; i < locations.size(); ++i) {
            BmSliceGroup &g = info->groups[i];
            g.location = locations[i];
            g.src.bmId = dst.id;
            g.ns = NS.c_str();
            g.textA = locations[i] == 0 ? TOKEN.c_str() : "/swap/file";
            g.textB = "rw";
            g.sliceNum = 1 + i % 3;
            g.slices = slices;
        }
        return info;
    };
    // Location 0 alone gives opcode 17, location 1 alone gives 18, and both give 19. Groups at
    // location 5 do not affect the opcode, so {5, 0} gives 17. Only 5s or an empty list are
    // refused.
    struct GatherRow {
        std::vector<uint8_t> locations;
        uint32_t opcode;  // 0: refused with -9999, nothing sent
    } const rows[] = {
        {{0, 0}, 17},    {{1}, 18},       {{0, 1}, 19}, {{1, 0}, 19}, {{5, 0}, 17},
        {{5, 1, 5}, 18}, {{0, 5, 1}, 19}, {{5, 5}, 0},  {{}, 0},
    };
    size_t sent = 0;
    for (const auto &row : rows) {
        std::vector<char> buf;
        auto *info = makeGroups(row.locations, buf);
        uint64_t out = 0;
        int ret = BM_GatherSec(info, 0, 128, dst.Info(), &out);
        std::string name = "locations of " + std::to_string(row.locations.size()) + " groups, want opcode " +
                           std::to_string(row.opcode);
        if (row.opcode == 0) {
            EXPECT_EQ(ret, -9999) << name;
            continue;
        }
        EXPECT_EQ(ret, 0) << name;
        ASSERT_TRUE(client.Fake().WaitRequests(++sent)) << name;
        auto req = client.Fake().Requests()[sent - 1];
        // For example, {0, 1} gives 352 + (169 + 16) + (137 + 32) = 706. Groups at location 5 are
        // sized like file entries and still count toward the group number at 340.
        size_t want = 352;
        for (size_t i = 0; i < row.locations.size(); ++i) {
            want += (row.locations[i] == 0 ? 169 : 137) + 16 * (1 + i % 3);
        }
        EXPECT_EQ(FieldAt<uint32_t>(req, 4), row.opcode) << name;
        EXPECT_EQ(req.size(), want) << name;
        EXPECT_EQ(FieldAt<uint64_t>(req, 332), want - 344) << name;
        EXPECT_EQ(FieldAt<uint64_t>(req, 340), row.locations.size()) << name;
    }
    EXPECT_TRUE(log.HasLineEndingWith("Memclient sec gather: invalid param."));
    // The total equals the accepted rows, so refused lists sent nothing.
    EXPECT_EQ(client.Fake().Requests().size(), sent);
}

// Calls refused before a request: each is followed by a sentinel request,
// which must be the next one the fake records.
TEST(ClientLayoutTest, RefusedCallsSendNothing)
{
    RYX_RUN_IN_OWN_NETNS();
    CoLocated client;
    ASSERT_EQ(client.Start(), 0);
    LogCapture log;
    Handle a(MakeRawId(0, 5), NS, TOKEN);
    Handle b(MakeRawId(0, 6), NS, TOKEN);
    Handle shortToken(MakeRawId(0, 7), NS, TOKEN.substr(0, 31));
    Handle noToken(MakeRawId(0, 8), NS, "");
    // A 63-character namespace is accepted and a 64-character one refused, which places the limit
    // exactly.
    Handle ns63(MakeRawId(0, 9), std::string(63, 'n'), TOKEN);
    Handle ns64(MakeRawId(0, 9), std::string(64, 'n'), TOKEN);
    std::vector<char> buf(16);
    struct Refused {
        std::string name;
        std::function<int()> call;
        int result;
        std::string line;  // "" when none is checked
    } const refused[] = {
        {"31-character token", [&] { return BM_AllocSec(shortToken.Info(), 10, 0, nullptr); }, -9999,
         "BmObj token length(31) over limit."},
        {"copy without token", [&] { return BM_CopySec(noToken.Info(), 0, b.Info(), 0, 10, 0); }, -1,
         "Memclient copy src fail: MuiltUserSwitch is open, but srcToken ==  NULL."},
        {"copy of 0 bytes", [&] { return BM_CopySec(a.Info(), 0, b.Info(), 0, 0, 0); }, -9999, ""},
        {"copy of 4 GiB + 1", [&] { return BM_CopySec(a.Info(), 0, b.Info(), 0, 4294967297ULL, 0); }, -9999, ""},
        {"read of 4 GiB + 1", [&] { return BM_ReadSec(a.Info(), 0, 4294967297ULL, buf.data(), 0); }, -9998,
         "Length(4294967297) is max than 4294967296."},
        {"read of 1 GiB", [&] { return BM_ReadSec(a.Info(), 0, 1073741824ULL, buf.data(), 0); }, -9998,
         "Length(1073741824) is max than 1073741823."},
        {"write of 4 GiB + 1", [&] { return BM_WriteSec(a.Info(), 0, 4294967297ULL, buf.data(), 0); }, -9998, ""},
        {"attribute 3",
         [&] {
             uint64_t v = 0;
             return BM_QueryResAttri(3, &v);
         },
         -9999, "Invalid para, attri(3)."},
        {"64-character namespace", [&] { return BM_AllocSec(ns64.Info(), 10, 0, nullptr); }, -9999,
         "Memclient alloc fail: param invalid."},
        {"affinity node 1024",
         [&] {
             BmAffinity affinity{{0, 0}, 1024};
             return BM_AllocSec(a.Info(), 10, 0, &affinity);
         },
         -9999, "Memclient alloc: invalid, affinity nodeId(1024)."},
        {"id without its =",
         [&] {
             Handle bad(MakeRawId(0, 1), NS, TOKEN);
             bad.id[59] = 'A';
             return BM_CopySec(bad.Info(), 0, b.Info(), 0, 10, 0);
         },
         -9999, ""},
        {"empty namespace on create", [] { return BM_CreateNSSec(0, "", "", 0, TOKEN.c_str()); }, -9999,
         "Memclient check ns:length(0) is 0 or over limit(64)."},
        {"64-character namespace on destroy",
         [] { return BM_DestroyNSSec(0, "", std::string(64, 'n').c_str(), TOKEN.c_str()); }, -9999,
         "Memclient destory ns, param is invalid, ret(-9999)."},
        {"expand of a short id",
         [&] {
             Handle bad(MakeRawId(0, 1), NS, TOKEN);
             bad.id[30] = '\0';
             return BM_ExpandSec(bad.Info(), 10, 0);
         },
         -9999, "len(30)."},
        {"batch free of no ids", [&] { return BM_BatchFreeSec(nullptr, 0, 0, NS.c_str(), TOKEN.c_str()); }, -9999,
         "Param is invalid."},
        {"swap in without a file name",
         [&] {
             DiskFileDesc desc{0, nullptr, "", "rw", 0, 0, 0};
             return BM_SpecificObjSwapInSec(&desc, a.Info(), 0, 1, 2);
         },
         -9999, "Memclient swap in: init req faile(-9999))."},
        {"gather type 2",
         [&] {
             uint64_t v = 0;
             return BM_GatherSec(buf.data(), 2, 0, a.Info(), &v);
         },
         -9999, "Memclient sec gather: invalid param."},
    };
    // An attribute query, opcode 16. After each refused call, the next recorded request must be
    // this sentinel.
    auto sentinel = [] {
        uint64_t v = 0;
        return BM_QueryResAttri(0, &v);
    };
    size_t sent = 0;
    for (const auto &row : refused) {
        EXPECT_EQ(row.call(), row.result) << row.name;
        if (!row.line.empty()) {
            EXPECT_TRUE(log.HasLineEndingWith(row.line)) << row.name << ": no line " << row.line;
        }
        ASSERT_EQ(sentinel(), 0);
        ASSERT_TRUE(client.Fake().WaitRequests(++sent));
        EXPECT_EQ(FieldAt<uint32_t>(client.Fake().Requests()[sent - 1], 4), 16U) << row.name << " sent a request";
    }
    // The bounds themselves are sent: a 63-character namespace, a copy of
    // 4 GiB and a read of 1 GiB - 1 (answered short, with a failure).
    ASSERT_TRUE(client.Fake().Script("reply 14 len 172"));
    ASSERT_TRUE(client.Fake().Script("reply 14 result -9998"));
    std::vector<char> big;
    struct Sent {
        std::string name;
        std::function<int()> call;
        uint32_t opcode;
    } const accepted[] = {
        {"63-character namespace", [&] { return BM_AllocSec(ns63.Info(), 10, 0, nullptr); }, 3},
        {"copy of 4 GiB", [&] { return BM_CopySec(a.Info(), 0, b.Info(), 0, 4294967296ULL, 0); }, 7},
        {"read of 1 GiB - 1", [&] { return BM_ReadSec(a.Info(), 0, 1073741823ULL, buf.data(), 0); }, 14},
    };
    for (const auto &row : accepted) {
        (void)row.call();
        ASSERT_TRUE(client.Fake().WaitRequests(++sent)) << row.name;
        EXPECT_EQ(FieldAt<uint32_t>(client.Fake().Requests()[sent - 1], 4), row.opcode) << row.name;
    }
    // No captured log line may contain the token.
    for (const auto &text : log.Texts()) {
        EXPECT_EQ(text.find(TOKEN), std::string::npos) << "a line shows the token: " << text;
    }
}

TEST(ClientLayoutTest, WithoutIsolationTheDefaultTokenGoesOut)
{
    RYX_RUN_IN_OWN_NETNS();
    // false turns isolation off. Every alloc then sends BM_DEFAULT_TOKEN in the 32 bytes at 228,
    // whatever token the handle holds, empty and short ones included.
    CoLocated client(false);
    ASSERT_EQ(client.Start(), 0);
    Handle noToken(MakeRawId(0, 1), NS, "");
    Handle ownToken(MakeRawId(0, 2), NS, TOKEN);
    Handle shortToken(MakeRawId(0, 3), NS, "short");
    EXPECT_EQ(BM_AllocSec(noToken.Info(), 10, 0, nullptr), 0);
    EXPECT_EQ(BM_AllocSec(ownToken.Info(), 10, 0, nullptr), 0);
    EXPECT_EQ(BM_AllocSec(shortToken.Info(), 10, 0, nullptr), 0);
    ASSERT_TRUE(client.Fake().WaitRequests(3));
    for (const auto &req : client.Fake().Requests()) {
        EXPECT_EQ(BytesAt(req, 228, 32), BM_DEFAULT_TOKEN);
    }
}

TEST(ClientLayoutTest, ARawIdReadSendsTheHandlesFirst44Bytes)
{
    RYX_RUN_IN_OWN_NETNS();
    CoLocated client;
    ASSERT_EQ(client.Start(), 0);
    // Node 0 so that the read goes over the local link as any other.
    RawId raw = MakeRawId(0, 200);
    Handle h(raw, NS, TOKEN);
    // h.id holds the raw id bytes followed by zeros, with one 'x' at byte 50.
    std::memset(h.id, 0, sizeof(h.id));
    std::memcpy(h.id, raw.data(), raw.size());
    h.id[50] = 'x';  // past the raw id: not sent
    char out[8];
    EXPECT_EQ(BM_ReadSec(h.Info(), 0, sizeof(out), out, 2), 0);
    EXPECT_EQ(BM_WriteSec(h.Info(), 0, sizeof(out), out, 2), 0);
    ASSERT_TRUE(client.Fake().WaitRequests(2));
    for (const auto &req : client.Fake().Requests()) {
        // The 44 bytes from 164 must equal the raw id, and the flag 2 must land at 228.
        EXPECT_EQ(BytesAt(req, 164, 44), Raw(raw));
        EXPECT_EQ(FieldAt<uint32_t>(req, 228), 2U);
    }
}

}  // namespace
