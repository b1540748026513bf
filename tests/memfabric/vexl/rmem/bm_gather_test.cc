// Gathers on one node: slices of objects or of swapped-out objects into one
// destination, the slice gather through the type-1 operator with growth, the
// work another node's 304 to 306 asks for, and the checks of received lists.
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "memfabric/vexl/rmem/bm_server_internal.h"
#include "memfabric/vexl/rmem/bmobj_gather.h"
#include "memfabric/vexl/rmem/bmobj_ns.h"
#include "memfabric/vexl/rmem/bmobj_registry.h"
#include "memfabric/vexl/rmem/bmobj_swap_ops.h"
#include "tests/memfabric/vexl/rmem/bm_server_env.h"

namespace {

using namespace ryx::test;

// KiB and MB2 (2 MiB) size the slices and objects; MB2 is also the first buffer size the slice
// gather offers the operator, as the recorded sizes show.
constexpr uint64_t KiB = 1024;
constexpr uint64_t MB2 = 2 * 1024 * 1024;

// The text id that BM_ServerAlloc fills, and the inner id BM_IdTranslate derives from it; groups
// built by MemGroup point into id, so an Obj must outlive any list that names it.
struct Obj {
    char id[64] = {0};
    BmInnerId inner{};
};

// Allocates size bytes in "default", translates the id and writes Pattern(size, seed) at offset 0,
// so later reads can be checked against the same pattern; returns the first nonzero result of the
// three steps.
int NewObj(uint64_t size, uint64_t seed, Obj *obj)
{
    int ret = BM_ServerAlloc("default", size, 0, 0, obj->id);
    if (ret == 0) {
        ret = BM_IdTranslate(obj->id, &obj->inner, sizeof(obj->inner));
    }
    std::vector<uint8_t> bytes = Pattern(size, seed);
    return ret != 0 ? ret : BmObj_Write(&obj->inner, 0, size, bytes.data(), 0);
}

// Any failure gives an empty vector, which compares unequal to every non-empty expectation, so a
// failed read shows up as a mismatch.
std::vector<uint8_t> ReadId(const char *text, uint64_t offset, uint64_t length)
{
    BmInnerId id{};
    std::vector<uint8_t> out(length);
    if (BM_IdTranslate(text, &id, sizeof(id)) != 0 || BmObj_Read(&id, offset, length, out.data(), 0) != 0) {
        return {};
    }
    return out;
}

// The bytes the slices pick out of patterns of the given seeds.
std::vector<uint8_t> Expect(const std::vector<std::pair<uint64_t, std::vector<BmSliceDesc>>> &groups, uint64_t size)
{
    std::vector<uint8_t> out;
    for (const auto &g : groups) {
        std::vector<uint8_t> src = Pattern(size, g.first);
        for (const auto &s : g.second) {
            // Slices are written {length, offset}: {20, 100} takes bytes 100 to 119 of the
            // pattern, and the first test's groups add up to 10 + 20 + 5 = 35 bytes.
            out.insert(out.end(), src.begin() + s.offset, src.begin() + s.offset + s.length);
        }
    }
    return out;
}

// A slice-group list owning its records.
struct List {
    // raw holds the BmSlicesGroupInfo header followed by groupNum BmSliceGroup records; it is
    // resized on every Add, so a pointer from info() is only good until the next Add.
    std::vector<uint8_t> raw;
    std::vector<std::vector<BmSliceDesc>> slices;
    BmSlicesGroupInfo *info() { return reinterpret_cast<BmSlicesGroupInfo *>(raw.data()); }
    // Appends the group, sets groupNum and the new group's sliceNum, then points every group's
    // slices at its own vector in slices.
    void Add(BmSliceGroup group, std::vector<BmSliceDesc> items)
    {
        slices.push_back(std::move(items));
        uint64_t n = slices.size();
        raw.resize(sizeof(BmSlicesGroupInfo) + n * sizeof(BmSliceGroup));
        info()->groupNum = n;
        group.sliceNum = slices.back().size();
        info()->groups[n - 1] = group;
        for (uint64_t i = 0; i < n; i++) {
            info()->groups[i].slices = slices[i].data();
        }
    }
};

// A memory group (location left 0) naming obj by its text id in "default" with the default token;
// src.bmId points into obj.id.
BmSliceGroup MemGroup(const Obj &obj)
{
    BmSliceGroup g{};
    g.src.bmId = obj.id;
    g.ns = "default";
    g.textA = BM_DEFAULT_TOKEN;
    return g;
}

// A swap-file group (location 1) for a node and bucket; the decode check expects node, both texts
// and the bucket back unchanged.
BmSliceGroup FileGroup(uint64_t node, uint64_t bucket)
{
    BmSliceGroup g{};
    g.location = 1;
    g.src.nodeId = node;
    g.textA = "carried";
    g.textB = "along";
    g.values[0] = 7;
    g.buckId = bucket;
    return g;
}

// The call's result is ignored, so a failed count reads as 0; the tests compare counts to show
// refused gathers leave no created destination.
uint32_t Count()
{
    uint32_t count = 0;
    (void)BmMetaNsObjectCount("default", &count);
    return count;
}

// Builds objects x (200 bytes, seed 1) and y (20 bytes, seed 2) and gathers 10 bytes at 0 and 20
// bytes at 100 of x, then 5 bytes at 7 of y. That is first into a new destination, then an
// existing one, then one too short. Refused gathers must leave the object count unchanged, and the
// per-node tcp and rc work must yield the same 35 bytes.
TEST(BmGatherTest, MemoryGatherConcatenatesSlicesAndLeavesNothingOnFailure)
{
    RYX_TWO_NODE_CASE();
    OnServer(false, [](const std::string &) {
        std::string why;
        LogCapture log;
        Obj x;
        Obj y;
        Want(why, "x", NewObj(200, 1, &x), 0);
        Want(why, "y", NewObj(20, 2, &y), 0);
        List list;
        list.Add(MemGroup(x), {{10, 0}, {20, 100}});
        list.Add(MemGroup(y), {{5, 7}});
        std::vector<uint8_t> want = Expect({{1, {{10, 0}, {20, 100}}}, {2, {{5, 7}}}}, 200);

        char dstId[64] = {0};
        BmDestHandle dst = {dstId, const_cast<char *>("default")};
        uint64_t out = 0;
        // With BM_GATHER_FLAG_CREATE and an empty dstId the gather creates the destination and
        // fills dstId, which ReadId then uses; out receives 35.
        Want(why, "gather", BmObj_GatherDefault(0, list.info(), BM_GATHER_FLAG_CREATE, &dst, &out), 0);
        Want(why, "output", out, 35ULL);
        Want(why, "bytes", ReadId(dstId, 0, 35) == want, true);

        // Into the existing destination, and into one too short for it.
        Want(why, "existing", BmObj_GatherDefault(0, list.info(), 0, &dst, &out), 0);
        Obj small;
        Want(why, "small", NewObj(34, 3, &small), 0);
        BmDestHandle tooSmall = {small.id, nullptr};
        // The 34-byte object is one byte short of the 35 the slices need, and no namespace is
        // given; the gather refuses with -9999.
        Want(why, "too small", BmObj_GatherDefault(0, list.info(), 0, &tooSmall, &out), -9999);

        // Refusals leave no created destination behind.
        uint32_t before = Count();
        // dstId is cleared so each create below would start a new destination, and the count shows
        // whether one remained.
        memset(dstId, 0, sizeof(dstId));
        // 5 bytes at offset 18 of the 20-byte y end at 23, past y's end; the copy fails and the
        // unchanged count shows no destination is left.
        list.slices[1][0] = {5, 18};
        list.info()->groups[1].slices = list.slices[1].data();
        Want(why, "past y's end", BmObj_GatherDefault(0, list.info(), BM_GATHER_FLAG_CREATE, &dst, &out) != 0, true);
        Want(why, "count after copy failure", Count(), before);
        // A slice of 134217728 bytes is refused with -1 before any copy, and the two expected log
        // lines follow.
        list.slices[1][0] = {134217728, 0};
        Want(why, "slice too long", BmObj_GatherDefault(0, list.info(), BM_GATHER_FLAG_CREATE, &dst, &out), -1);
        why += WantLines(log, {"Invaid, 134217728-30.", "Bm gather failed, total slice len is 0."});
        // One memory and one swap-file group: a memory gather (kind 0) and a swap-file gather
        // (kind 1) each refuse the group of the other kind with -9999.
        List mixed;
        mixed.Add(MemGroup(x), {{10, 0}});
        mixed.Add(FileGroup(0, 5), {{10, 0}});
        Want(why, "swap-file group in a memory gather",
             BmObj_GatherDefault(0, mixed.info(), BM_GATHER_FLAG_CREATE, &dst, &out), -9999);
        Want(why, "memory group in a swap-file gather",
             BmObj_GatherDefault(1, mixed.info(), BM_GATHER_FLAG_CREATE, &dst, &out), -9999);
        Want(why, "count after refusals", Count(), before);

        // The work for another node: "tcp" carries the bytes in the reply,
        // "rc" copies them into the named destination.
        list.slices[1][0] = {5, 7};
        void *rsp = nullptr;
        uint32_t rspLen = 0;
        Want(why, "tcp work", BmObj_GatherDefaultMemLocalTcp(list.info(), &rsp, &rspLen), 0);
        BmGatherRsp head{};
        memcpy(&head, rsp, sizeof(head));
        // The tcp reply is a BmGatherRsp head followed by the data at offset 24: 24 + 35 = 59
        // bytes, with total and dataLen both 35.
        Want(why, "tcp reply",
             std::to_string(rspLen) + " " + std::to_string(head.total) + " " + std::to_string(head.dataLen),
             std::string("59 35 35"));
        Want(why, "tcp bytes", memcmp(static_cast<uint8_t *>(rsp) + 24, want.data(), 35), 0);
        free(rsp);
        Obj target;
        Want(why, "target", NewObj(64, 4, &target), 0);
        // The rc form copies into target (64 bytes, room for 35) and replies with the 24-byte head
        // alone; the bytes are checked by reading target.
        Want(why, "rc work", BmObj_GatherDefaultMemLocalRoce(list.info(), target.id, &rsp, &rspLen), 0);
        Want(why, "rc reply", rspLen, 24U);
        free(rsp);
        Want(why, "rc bytes", ReadId(target.id, 0, 35) == want, true);
        // before + 1 is target itself, so the rc copy leaves no further object.
        Want(why, "rc leaves no temporary", Count(), before + 1);
        return why;
    });
}

TEST(BmGatherTest, ReceivedListsAreCheckedBeforeDecoding)
{
    RYX_TWO_NODE_CASE();
    OnServer(false, [](const std::string &) {
        std::string why;
        LogCapture log;
        Obj x;
        Want(why, "x", NewObj(64, 1, &x), 0);
        List list;
        BmSliceGroup mem = MemGroup(x);
        list.Add(mem, {{4, 0}, {8, 16}});
        list.Add(FileGroup(3, 99), {{1, 2}});
        uint32_t len = 0;
        // The encoded list comes back in a buffer the caller frees; len receives its size.
        auto *enc = static_cast<uint8_t *>(BmGatherEncodeInfo(0, list.info(), &len, 0));
        // 8 + (137 + 32 + 32) + (137 + 16)
        Want(why, "encoded length", len, 362U);
        // The checks run on a copy, wire, because BmGatherPreHandleInfo writes into its input, as
        // the terminator checks show.
        std::vector<uint8_t> wire(enc, enc + len);
        free(enc);
        // Unterminated texts get their last byte cleared.
        wire[8 + 1 + 63] = 'x';
        wire[8 + 1 + 64 + 63] = 'y';
        Want(why, "whole list", BmGatherPreHandleInfo(0, wire.data(), len), 0);
        Want(why, "id terminated", wire[8 + 1 + 63], uint8_t{0});
        Want(why, "ns terminated", wire[8 + 1 + 64 + 63], uint8_t{0});
        uint32_t decLen = 0;
        // The decoded list is compared on the first group's id, namespace and second slice offset
        // (16) and the file group's node, texts, bucket and slice offset (2).
        auto *dec = static_cast<BmSlicesGroupInfo *>(BmGatherDecodeInfo(0, wire.data(), &decLen, 0));
        std::string got = dec == nullptr
                              ? "none"
                              : std::string(dec->groups[0].src.bmId) + " " + dec->groups[0].ns + " " +
                                    std::to_string(dec->groups[0].slices[1].offset) + " " +
                                    std::to_string(dec->groups[1].src.nodeId) + " " + dec->groups[1].textA + " " +
                                    dec->groups[1].textB + " " + std::to_string(dec->groups[1].buckId) + " " +
                                    std::to_string(dec->groups[1].slices[0].offset);
        Want(why, "decoded", got, std::string(x.id) + " default 16 3 carried along 99 2");
        free(dec);

        // An 8-byte count of 0 is a whole empty list; cut to 7 bytes it is refused.
        std::vector<uint8_t> zero(8, 0);
        // First byte 1 (a count of 1 on a little-endian host), then a group whose slice count at 8
        // + 1 + 160 is 10241, with room for all 10241 16-byte slices, so only the count can cause
        // the refusal.
        std::vector<uint8_t> many(8 + 1 + 160 + 8 + 10241 * 16, 0);
        many[0] = 1;
        uint64_t n = 10241;
        memcpy(many.data() + 8 + 1 + 160, &n, 8);
        // A 16-byte slice head whose second 8 bytes claim 11 payload bytes, followed by only 10,
        // so 26 bytes in all.
        std::vector<uint8_t> slice(16 + 10, 0);
        uint64_t payload = 11;
        memcpy(slice.data() + 8, &payload, 8);
        struct Case {
            const char *what;
            uint32_t type;
            uint8_t *data;
            uint32_t len;
            int want;
        } cases[] = {
            {"count 0", 0, zero.data(), 8, 0},
            {"count short", 0, zero.data(), 7, -1},
            {"10241 items", 0, many.data(), static_cast<uint32_t>(many.size()), -1},
            {"one byte short", 1, wire.data(), len - 1, -1},
            {"slice payload past the end", 3, slice.data(), static_cast<uint32_t>(slice.size()), -1},
            {"slice payload fits", 3, slice.data(), static_cast<uint32_t>(slice.size() + 1), 0},
            {"slice head short", 3, slice.data(), 15, -1},
        };
        // "slice payload fits" passes 27 bytes, so it gets a 27-byte copy of the same head; slice
        // itself holds only 26.
        std::vector<uint8_t> longer(slice.size() + 1, 0);
        memcpy(longer.data(), slice.data(), slice.size());
        cases[5].data = longer.data();
        for (const Case &c : cases) {
            Want(why, c.what, BmGatherPreHandleInfo(c.type, c.data, c.len), c.want);
        }
        why += WantLines(log, {"Check fail."});
        return why;
    });
}

// gSizes records the buffer size of every operator call, gNeed (5 MiB) is what the operator needs
// to write, and a nonzero gFail makes every call fail.
std::vector<uint64_t> gSizes;
uint64_t gNeed = 5 * 1024 * 1024;
int gFail = 0;

// A buffer below gNeed gets -1 with produced set to gNeed, the length to retry with; a large
// enough one gets Pattern(gNeed, payload[0]); with gFail set it answers gFail and produced 0.
int Operator(const void *request, void *, void *buffer, uint64_t size, uint64_t *produced)
{
    gSizes.push_back(size);
    if (gFail != 0) {
        *produced = 0;
        return gFail;
    }
    if (size < gNeed) {
        *produced = gNeed;
        return -1;
    }
    const auto *req = static_cast<const BmGatherSliceReq *>(request);
    std::vector<uint8_t> bytes = Pattern(gNeed, req->payload[0]);
    memcpy(buffer, bytes.data(), gNeed);
    *produced = gNeed;
    return 0;
}

TEST(BmGatherTest, SliceGatherGrowsTheDestinationForTheOperator)
{
    RYX_TWO_NODE_CASE();
    OnServer(false, [](const std::string &) {
        std::string why;
        LogCapture log;
        // raw holds the request head and its 8-byte payload; payload[0] = 9 becomes the pattern
        // seed the operator writes.
        alignas(8) uint8_t raw[24] = {0};
        auto *req = reinterpret_cast<BmGatherSliceReq *>(raw);
        req->nodeId = 0;
        req->payloadLen = 8;
        req->payload[0] = 9;
        char dstId[64] = {0};
        BmDestHandle dst = {dstId, const_cast<char *>("default")};
        uint64_t out = 0;
        uint32_t before = Count();

        // Before registration there is no operator: -1, one log line and no destination left
        // behind.
        Want(why, "no operator", BmObj_GatherGatherSlice(req, BM_GATHER_FLAG_CREATE, &dst, &out), -1);
        why += WantLines(log, {"Bm gather slice get hook func failed."});
        Want(why, "no destination left", Count(), before);

        BM_RegisterOperatorFunc(BM_HOOK_SLICE_GATHER, Operator, nullptr, 0);
        memset(dstId, 0, sizeof(dstId));
        // The gather offers 2 MiB, gets -1 asking for 5 MiB, grows the destination and calls
        // again: sizes {MB2, gNeed}, 5 MiB output, mapped length 2 + 3 = 5 MiB.
        Want(why, "grown gather", BmObj_GatherGatherSlice(req, BM_GATHER_FLAG_CREATE, &dst, &out), 0);
        Want(why, "operator sizes", gSizes == std::vector<uint64_t>{MB2, gNeed}, true);
        Want(why, "output", out, gNeed);
        BmInnerId id{};
        uint64_t length = 0;
        (void)BM_IdTranslate(dstId, &id, sizeof(id));
        Want(why, "destination length", BmObjMappedLength(&id, &length), 0);
        Want(why, "grown by 3 MiB", length, gNeed);
        Want(why, "bytes", ReadId(dstId, 0, gNeed) == Pattern(gNeed, 9), true);

        // The operator fails with -5 and no length; the gather answers -79989 and only the earlier
        // grown destination remains (before + 1).
        gFail = -5;
        memset(dstId, 0, sizeof(dstId));
        Want(why, "operator failing without a length", BmObj_GatherGatherSlice(req, BM_GATHER_FLAG_CREATE, &dst, &out),
             -79989);
        Want(why, "count", Count(), before + 1);
        // Cleared so the per-node calls below reach a working operator.
        gFail = 0;

        // The work for another node: "tcp" runs the operator a second time
        // with what it asked for; "rc" answers the needed length.
        gSizes.clear();
        void *rsp = nullptr;
        uint32_t rspLen = 0;
        // With a 2 MiB offer the tcp form retries with 5 MiB itself and replies with the head plus
        // all gNeed bytes, 24 + gNeed.
        Want(why, "tcp work", BmObj_GatherGatherLocalTcp(req, MB2, &rsp, &rspLen), 0);
        Want(why, "tcp sizes", gSizes == std::vector<uint64_t>{MB2, gNeed}, true);
        BmGatherRsp head{};
        memcpy(&head, rsp, sizeof(head));
        Want(why, "tcp reply", head.total == gNeed && head.dataLen == gNeed && rspLen == 24 + gNeed, true);
        free(rsp);
        // The rc form does not retry: its head carries -79990 and total gNeed for the asking node.
        Want(why, "rc work", BmObj_GatherGatherLocalRoce(req, dstId, MB2, &rsp, &rspLen), 0);
        memcpy(&head, rsp, sizeof(head));
        Want(why, "rc asks for more", std::to_string(head.ret) + " " + std::to_string(head.total),
             "-79990 " + std::to_string(gNeed));
        free(rsp);
        return why;
    });
}

// A water-mark callback that does nothing and reports 0.
int NoCapacityCall(void *, int32_t, uint64_t)
{
    return 0;
}

// Collects (result, bucket) from each swap-out completion under lock; Wait blocks up to 60 seconds
// for n completions and gives false on timeout.
struct Swapped {
    std::mutex lock;
    std::condition_variable cond;
    std::vector<std::pair<int32_t, uint64_t>> done;
    static void Out(void *user, int32_t result, uint64_t bucket)
    {
        auto *self = static_cast<Swapped *>(user);
        std::lock_guard<std::mutex> hold(self->lock);
        self->done.emplace_back(result, bucket);
        // notify_all wakes Wait, whose predicate rechecks the count under the lock.
        self->cond.notify_all();
    }
    bool Wait(size_t n)
    {
        std::unique_lock<std::mutex> hold(lock);
        return cond.wait_for(hold, std::chrono::seconds(60), [&] { return done.size() >= n; });
    }
};

TEST(BmGatherTest, SwapFileGatherReadsSlicesOfSwappedObjects)
{
    RYX_TWO_NODE_CASE();
    OnServer(false, [](const std::string &) {
        std::string why;
        TempDir dir;
        int32_t marks[2] = {0, 100};
        // Marks {0, 100} and the temporary directory are passed when registering the engine that
        // the swap-outs need.
        Want(why, "engine", MF_ServerRegisterWaterMarkCallBack(NoCapacityCall, marks, nullptr, dir.Path().c_str()), 0);
        Obj a;
        Obj b;
        Want(why, "a", NewObj(MB2, 21, &a), 0);
        Want(why, "b", NewObj(MB2, 22, &b), 0);
        Swapped sw;
        // Each swap-out is waited for before the next, so done[0] is a's bucket and done[1] is
        // b's.
        Want(why, "swap a", BmObjSwapOut(a.id, MB2, &sw, Swapped::Out, 0), 0);
        Want(why, "swapped a", sw.Wait(1), true);
        Want(why, "swap b", BmObjSwapOut(b.id, MB2, &sw, Swapped::Out, 0), 0);
        Want(why, "swapped b", sw.Wait(2), true);
        Want(why, "swap results", sw.done[0].first == 0 && sw.done[1].first == 0, true);

        List list;
        // 100 bytes at 4 KiB and 7 at 0 of a, then the last 3000 bytes of b: 100 + 7 + 3000 =
        // 3107.
        list.Add(FileGroup(0, sw.done[0].second), {{100, 4 * KiB}, {7, 0}});
        list.Add(FileGroup(0, sw.done[1].second), {{3000, MB2 - 3000}});
        std::vector<uint8_t> want = Expect({{21, {{100, 4 * KiB}, {7, 0}}}, {22, {{3000, MB2 - 3000}}}}, MB2);
        char dstId[64] = {0};
        BmDestHandle dst = {dstId, const_cast<char *>("default")};
        uint64_t out = 0;
        Want(why, "gather", BmObj_GatherDefault(1, list.info(), BM_GATHER_FLAG_CREATE, &dst, &out), 0);
        Want(why, "output", out, uint64_t{3107});
        Want(why, "bytes", ReadId(dstId, 0, 3107) == want, true);

        void *rsp = nullptr;
        uint32_t rspLen = 0;
        // The tcp reply is the 24-byte head followed by the 3107 bytes.
        Want(why, "tcp work", BmObj_GatherDefaultFileLocalTcp(list.info(), &rsp, &rspLen), 0);
        Want(why, "tcp bytes", rspLen == 24 + 3107 && memcmp(static_cast<uint8_t *>(rsp) + 24, want.data(), 3107) == 0,
             true);
        free(rsp);
        // A slice whose end wraps is refused, not read.
        list.slices[0][0] = {16, UINT64_MAX - 8};
        list.info()->groups[0].slices = list.slices[0].data();
        Want(why, "wrapping slice", BmObj_GatherDefaultFileLocalTcp(list.info(), &rsp, &rspLen), -9998);
        return why;
    });
}

TEST(BmServerDataTest, GatherIsClassifiedByLocationAndIdsAreChecked)
{
    RYX_TWO_NODE_CASE();
    OnServer(false, [](const std::string &) {
        std::string why;
        LogCapture log;
        Obj x;
        Want(why, "x", NewObj(64, 1, &x), 0);
        char dstId[64] = {0};
        BmDestHandle dst = {dstId, const_cast<char *>("default")};
        uint64_t out = 0;
        struct Case {
            std::vector<uint8_t> locations;
            int want;
            const char *code;
        } cases[] = {
            {{0, 0, 1}, -1, "code(2)"},
            {{}, -1, "code(4)"},
            {{5, 1, 1}, -1, "code(1)"},
            {{0, 7}, -9999, nullptr},
        };
        // Location 0 gets a memory group for x, any other a file group relabelled with that
        // location; where a code is given, a log line must hold "bmId(" + dstId and that code.
        for (const Case &c : cases) {
            List list;
            for (uint8_t location : c.locations) {
                BmSliceGroup g = location == 0 ? MemGroup(x) : FileGroup(0, 1);
                g.location = location;
                list.Add(g, {{4, 0}});
            }
            // No locations: raw becomes a zeroed header alone, a groupNum of 0.
            if (c.locations.empty()) {
                list.raw.assign(sizeof(BmSlicesGroupInfo), 0);
            }
            // Cleared so every case creates afresh and its log line is matched against this case's
            // dstId.
            memset(dstId, 0, sizeof(dstId));
            std::string what = "locations of " + std::to_string(c.locations.size());
            Want(why, what, BM_ServerGather(list.info(), 0, BM_GATHER_FLAG_CREATE, &dst, &out), c.want);
            if (c.code != nullptr) {
                bool seen = false;
                for (const auto &line : log.Texts()) {
                    seen = seen || (line.find(std::string("bmId(") + dstId) != std::string::npos &&
                                    line.find(c.code) != std::string::npos);
                }
                Want(why, what + " " + c.code, seen, true);
            }
        }
        // groupNum 100001 goes in the first 8 bytes, with room for every record; refused with
        // -9998.
        std::vector<uint8_t> many(sizeof(BmSlicesGroupInfo) + 100001 * sizeof(BmSliceGroup), 0);
        uint64_t n = 100001;
        memcpy(many.data(), &n, sizeof(n));
        Want(why, "too many groups", BM_ServerGather(many.data(), 0, BM_GATHER_FLAG_CREATE, &dst, &out), -9998);

        Obj y;
        Want(why, "y", NewObj(64, 2, &y), 0);
        // A copy from x to itself is refused; to y, 8 bytes from offset 0 land at offset 32.
        Want(why, "copy self", BM_ServerCopy(x.id, 0, x.id, 32, 8), -9999);
        Want(why, "copy", BM_ServerCopy(x.id, 0, y.id, 32, 8), 0);
        std::vector<uint8_t> byText(8);
        std::vector<uint8_t> byInner(8);
        Want(why, "read by text", BM_ServerRead(y.id, 32, 8, byText.data(), 0), 0);
        // With BM_FLAG_ID_TRANSLATED the inner id's bytes go in place of the text id; both reads
        // must give x's first 8 bytes.
        Want(why, "read by inner id",
             BM_ServerRead(reinterpret_cast<const char *>(&y.inner), 32, 8, byInner.data(), BM_FLAG_ID_TRANSLATED), 0);
        std::vector<uint8_t> src = Pattern(64, 1);
        Want(why, "copied bytes", byText == std::vector<uint8_t>(src.begin(), src.begin() + 8) && byInner == byText,
             true);
        // A 59-character id is refused with -9999.
        std::string shortId(x.id, 59);
        Want(why, "write malformed id", BM_ServerWrite(shortId.c_str(), 0, 8, src.data(), 0), -9999);
        return why;
    });
}

}  // namespace
