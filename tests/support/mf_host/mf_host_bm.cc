// Object commands of the fabric host (mf_host): the namespace table, the
// object service's module-3 rows, and object operations by id text.
#include "support/mf_host/mf_host_bm.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/rpc/engine_stub_hex.h"
#include "memfabric/common/mf_config_settings.h"
#include "memfabric/platform/communication/trans_ipc.h"
#include "memfabric/platform/communication/trans_mgmt.h"
#include "memfabric/platform/communication/trans_msg.h"
#include "memfabric/utils/algs/mf_base64.h"
#include "memfabric/vexl/rmem/bmobj_alloc.h"
#include "memfabric/vexl/rmem/bm_server_internal.h"
#include "memfabric/vexl/rmem/bmobj_data.h"
#include "memfabric/vexl/rmem/bmobj_gather.h"
#include "memfabric/vexl/rmem/bmobj_ipc.h"
#include "memfabric/vexl/rmem/bmobj_map.h"
#include "memfabric/vexl/rmem/bmobj_swap_ops.h"
#include "memfabric/vexl/rmem/bmobj_module.h"
#include "memfabric/vexl/rmem/bmobj_ns.h"
#include "memfabric/vexl/rmem/bmobj_registry.h"
#include "memfabric/vexl/rmem/bmobj_remote.h"
#include "memfabric/vexl/rmem/bmobj_test_hooks.h"

namespace {

BmInnerId IdOf(const std::string &text)
{
    BmInnerId id{};
    MfBase64DecodeUuid(text.c_str(), reinterpret_cast<uint8_t *>(&id));
    return id;
}

std::string TextOf(const BmInnerId &id)
{
    char text[64] = {0};
    MfBase64EncodeUuid(reinterpret_cast<const uint8_t *>(&id), text, BM_INNER_ID_SIZE, sizeof(text));
    return text;
}

uint8_t PatternByte(uint64_t i, uint64_t seed)
{
    return static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
}

uint64_t gOperatorNeed = 0;
uint64_t gOperatorSeed = 0;

int PatternOperator(const void *, void *, void *buffer, uint64_t size, uint64_t *produced)
{
    *produced = gOperatorNeed;
    if (size < gOperatorNeed) {
        return -1;
    }
    for (uint64_t i = 0; i < gOperatorNeed; ++i) {
        static_cast<uint8_t *>(buffer)[i] = PatternByte(i, gOperatorSeed);
    }
    return 0;
}

// The answer the operator gives, and the payload of the last request it got.
std::mutex gOperatorLock;
std::string gOperatorAnswer;
std::string gOperatorSeen;

int AnsweringOperator(const void *request, void *, void *buffer, uint64_t size, uint64_t *produced)
{
    const auto *req = static_cast<const BmGatherSliceReq *>(request);
    std::lock_guard<std::mutex> hold(gOperatorLock);
    gOperatorSeen.assign(reinterpret_cast<const char *>(req->payload), req->payloadLen);
    *produced = gOperatorAnswer.size();
    if (size < gOperatorAnswer.size()) {
        return -1;
    }
    memcpy(buffer, gOperatorAnswer.data(), gOperatorAnswer.size());
    return 0;
}

int FailingOperator(const void *, void *, void *, uint64_t, uint64_t *produced)
{
    *produced = 0;
    return -1;
}

// One swap-out's report, waited for by the command that started it.
struct SwapReport {
    std::mutex lock;
    std::condition_variable cond;
    bool done = false;
    int32_t result = 1;
    uint64_t bucket = 0;
    static void Out(void *user, int32_t result, uint64_t bucket)
    {
        auto *self = static_cast<SwapReport *>(user);
        std::lock_guard<std::mutex> hold(self->lock);
        self->result = result;
        self->bucket = bucket;
        self->done = true;
        self->cond.notify_all();
    }
};

// One bucket for every namespace and id, or (with a table) the bucket of
// each listed id; an id outside the table fails.
std::mutex gConvLock;
uint64_t gConvBucket = 0;
std::map<uint64_t, uint64_t> gConvTable;
std::atomic<long> gConvNsLen{-1};
std::atomic<int> gConvCalls{0};

int ConvToBucket(void *, const char *ns, uint64_t *bucket)
{
    gConvNsLen = ns != nullptr ? static_cast<long>(strlen(ns)) : -1;
    ++gConvCalls;
    std::lock_guard<std::mutex> hold(gConvLock);
    if (gConvTable.empty()) {
        *bucket = gConvBucket;
        return 0;
    }
    auto found = gConvTable.find(*bucket);
    if (found == gConvTable.end()) {
        return -1;
    }
    *bucket = found->second;
    return 0;
}

// bmconv BUCKET, or bmconv ID=BUCKET...: the conversion registered.
std::string Conv(std::istringstream &in)
{
    std::lock_guard<std::mutex> hold(gConvLock);
    gConvTable.clear();
    std::string word;
    while (in >> word) {
        size_t eq = word.find('=');
        if (eq == std::string::npos) {
            gConvBucket = std::strtoull(word.c_str(), nullptr, 10);
        } else {
            gConvTable[std::strtoull(word.substr(0, eq).c_str(), nullptr, 10)] =
                std::strtoull(word.substr(eq + 1).c_str(), nullptr, 10);
        }
    }
    (void)MF_ServerRegisterBuckIdConvFunc(ConvToBucket, nullptr);
    return "0";
}

int IgnoreMarks(void *, int32_t, uint64_t)
{
    return 0;
}

// bmswapengine DIR: the swap side started over DIR, and the descriptor table
// a swap-out maps objects through (the socket may be another host's).
std::string SwapEngine(std::istringstream &in)
{
    std::string dir;
    in >> dir;
    (void)BmObj_FdTableInit();
    int32_t marks[2] = {0, 100};
    return std::to_string(MF_ServerRegisterWaterMarkCallBack(IgnoreMarks, marks, nullptr, dir.c_str()));
}

// bmswapout ID SIZE [FLAGS]: "ret result bucket" once the swap-out called
// back (flags 4 frees the object after a good write).
std::string SwapOut(std::istringstream &in)
{
    std::string text;
    uint64_t size = 0;
    int32_t flags = 0;
    in >> text >> size;
    if (!(in >> flags)) {
        flags = 0;
    }
    SwapReport report;
    int ret = BmObjSwapOut(text.c_str(), size, &report, SwapReport::Out, flags);
    std::unique_lock<std::mutex> hold(report.lock);
    bool done = report.cond.wait_for(hold, std::chrono::seconds(60), [&report] { return report.done; });
    return std::to_string(ret) + " " + std::to_string(done ? report.result : 1) + " " + std::to_string(report.bucket);
}

// bmspecswapin NODE ID OFFSET LEN: LEN bytes of NODE's converted bucket into
// ID at OFFSET.
std::string SpecificSwapIn(std::istringstream &in)
{
    uint64_t node = 0;
    std::string text;
    uint64_t offset = 0;
    uint64_t len = 0;
    in >> node >> text >> offset >> len;
    DiskFileDesc src = {node, nullptr, "file", "r", 0, len, 12345};
    BmSwapDest dst = {text.c_str(), "default", offset, len};
    return std::to_string(BmObj_SpecificObjectSwapIn(&src, &dst, 0));
}

// A default gather of kind into a new object: "ret out same", same when the
// object holds want.
std::string GatherInto(uint32_t kind, const BmSlicesGroupInfo *info, const std::vector<uint8_t> &want)
{
    char dstId[64] = {0};
    BmDestHandle dst = {dstId, const_cast<char *>("default")};
    uint64_t out = 0;
    int ret = BmObj_GatherDefault(kind, info, BM_GATHER_FLAG_CREATE, &dst, &out);
    std::vector<uint8_t> got(want.size());
    BmInnerId did = IdOf(dstId);
    bool same = ret == 0 && BmObj_Read(&did, 0, got.size(), got.data(), 0) == 0 && got == want;
    return std::to_string(ret) + " " + std::to_string(out) + " " + std::to_string(same ? 1 : 0);
}

// bmgather ID:OFF:LEN ...: a memory gather, one slice per group, into a new
// object; "ret out same" where same compares it with the slices read one by
// one.
std::string Gather(std::istringstream &in)
{
    std::vector<std::string> ids;
    std::vector<BmSliceDesc> items;
    std::string word;
    while (in >> word) {
        size_t a = word.find(':');
        size_t b = word.find(':', a + 1);
        ids.push_back(word.substr(0, a));
        items.push_back({std::stoull(word.substr(b + 1)), std::stoull(word.substr(a + 1, b - a - 1))});
    }
    std::vector<uint8_t> raw(sizeof(BmSlicesGroupInfo) + ids.size() * sizeof(BmSliceGroup));
    auto *info = reinterpret_cast<BmSlicesGroupInfo *>(raw.data());
    info->groupNum = ids.size();
    std::vector<uint8_t> want;
    for (size_t i = 0; i < ids.size(); ++i) {
        BmSliceGroup &g = info->groups[i];
        g.src.bmId = ids[i].c_str();
        g.ns = "default";
        g.sliceNum = 1;
        g.slices = &items[i];
        BmInnerId id = IdOf(ids[i]);
        std::vector<uint8_t> part(items[i].length);
        (void)BmObj_Read(&id, items[i].offset, items[i].length, part.data(), 0);
        want.insert(want.end(), part.begin(), part.end());
    }
    return GatherInto(0, info, want);
}

// bmfilegather NODE BUCKET:SEED:OFF:LEN ...: a swap-file gather of NODE's
// buckets, one slice per group, into a new object; the bucket's object held
// SEED pattern bytes from 0. "ret out same" as for bmgather.
std::string FileGather(std::istringstream &in)
{
    uint64_t node = 0;
    in >> node;
    std::vector<BmSliceDesc> items;
    std::vector<uint64_t> buckets;
    std::vector<uint8_t> want;
    std::string word;
    while (in >> word) {
        std::istringstream fields(word);
        uint64_t v[4] = {0, 0, 0, 0};
        char colon = 0;
        fields >> v[0] >> colon >> v[1] >> colon >> v[2] >> colon >> v[3];
        buckets.push_back(v[0]);
        items.push_back({v[3], v[2]});
        for (uint64_t i = 0; i < v[3]; ++i) {
            want.push_back(PatternByte(v[2] + i, v[1]));
        }
    }
    std::vector<uint8_t> raw(sizeof(BmSlicesGroupInfo) + items.size() * sizeof(BmSliceGroup));
    auto *info = reinterpret_cast<BmSlicesGroupInfo *>(raw.data());
    info->groupNum = items.size();
    for (size_t i = 0; i < items.size(); ++i) {
        BmSliceGroup &g = info->groups[i];
        g.location = 1;
        g.src.nodeId = node;
        g.textA = "carried";
        g.textB = "along";
        g.buckId = buckets[i];
        g.sliceNum = 1;
        g.slices = &items[i];
    }
    return GatherInto(1, info, want);
}

// bmslicegather NODE NEED SEED: a slice gather whose operator runs on NODE
// into a new object; "ret out length same" against NEED pattern bytes.
std::string SliceGather(std::istringstream &in)
{
    uint32_t node = 0;
    uint64_t need = 0;
    uint64_t seed = 0;
    in >> node >> need >> seed;
    alignas(8) uint8_t raw[sizeof(BmGatherSliceReq) + 8] = {0};
    auto *req = reinterpret_cast<BmGatherSliceReq *>(raw);
    req->nodeId = node;
    req->payloadLen = 8;
    char dstId[64] = {0};
    BmDestHandle dst = {dstId, const_cast<char *>("default")};
    uint64_t out = 0;
    int ret = BmObj_GatherGatherSlice(req, BM_GATHER_FLAG_CREATE, &dst, &out);
    uint64_t length = 0;
    BmInnerId id = IdOf(dstId);
    (void)BmObjMappedLength(&id, &length);
    std::vector<uint8_t> got(need);
    bool same = ret == 0 && BmObj_Read(&id, 0, got.size(), got.data(), 0) == 0;
    for (uint64_t i = 0; same && i < need; ++i) {
        same = got[i] == PatternByte(i, seed);
    }
    return std::to_string(ret) + " " + std::to_string(out) + " " + std::to_string(length) + " " +
           std::to_string(same ? 1 : 0);
}

// bmgatherrate NODE GROUPS PIECE COUNT: MB/s of COUNT memory gathers of
// GROUPS objects of PIECE bytes allocated on NODE into one destination here,
// or "failed".
std::string GatherRate(std::istringstream &in)
{
    uint32_t node = 0;
    uint64_t groups = 0;
    uint64_t piece = 0;
    uint32_t count = 0;
    in >> node >> groups >> piece >> count;
    std::vector<std::string> ids(groups);
    std::vector<BmSliceDesc> items(groups, BmSliceDesc{piece, 0});
    std::vector<uint8_t> raw(sizeof(BmSlicesGroupInfo) + groups * sizeof(BmSliceGroup));
    auto *info = reinterpret_cast<BmSlicesGroupInfo *>(raw.data());
    info->groupNum = groups;
    for (uint64_t i = 0; i < groups; ++i) {
        BmInnerId id{};
        if (BmObj_Alloc("default", piece, 0, 0x80000000U | node, &id) != 0) {
            return "failed";
        }
        ids[i] = TextOf(id);
        BmSliceGroup &g = info->groups[i];
        g.src.bmId = ids[i].c_str();
        g.ns = "default";
        g.sliceNum = 1;
        g.slices = &items[i];
    }
    BmInnerId target{};
    if (BmObj_Alloc("default", groups * piece, 0, 0, &target) != 0) {
        return "failed";
    }
    std::string text = TextOf(target);
    char dstId[64] = {0};
    memcpy(dstId, text.c_str(), text.size());
    BmDestHandle dst = {dstId, const_cast<char *>("default")};
    auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t out = 0;
        if (BmObj_GatherDefault(0, info, 0, &dst, &out) != 0) {
            return "failed";
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return std::to_string(static_cast<double>(groups * piece) * count / 1e6 / seconds);
}

// bmraw NODE OP HEX [OP HEX ...]: each body sent to NODE at once, from a
// thread of its own, so that dropped ones wait out one time-out together;
// the results in order.
std::string RawSends(std::istringstream &in)
{
    uint32_t node = 0;
    in >> node;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> sends;
    uint32_t op = 0;
    std::string hex;
    while (in >> op >> hex) {
        std::vector<uint8_t> body(hex.size() / 2);
        for (size_t i = 0; i < body.size(); ++i) {
            body[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
        }
        sends.emplace_back(op, std::move(body));
    }
    std::vector<int> results(sends.size(), 1);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < sends.size(); ++i) {
        threads.emplace_back([&, i] {
            BmRemoteTexts texts = {"no memory", "raw send failed, ret(%d), req(%llu)."};
            const auto &body = sends[i].second;
            results[i] = BmRemoteCall(node, sends[i].first, body.data(), static_cast<uint32_t>(body.size()), nullptr,
                                      nullptr, &texts);
        });
    }
    std::string answer;
    for (size_t i = 0; i < threads.size(); ++i) {
        threads[i].join();
        answer += (i == 0 ? "" : " ") + std::to_string(results[i]);
    }
    return answer;
}

}  // namespace

std::string BmExecute(const std::string &cmd, std::istringstream &in)
{
    if (cmd == "bminit") {
        int ret = NsMetaInit();
        // The object service's own module-3 rows, unless its start registered them.
        if (ret == 0 && !TransMgmtIsRegistered(BM_MSG_ALLOC)) {
            ret = BmObjRpcHandlersRegister();
        }
        return std::to_string(ret);
    }
    if (cmd == "bmns") {
        // bmns NS TOKEN: the namespace made on this node, as a client's
        // namespace call at this node would (the token is 32 bytes).
        std::string ns;
        std::string token;
        in >> ns >> token;
        token.resize(32, '\0');
        return std::to_string(BmObj_CreateNSSec(ns.c_str(), reinterpret_cast<const uint8_t *>(token.data())));
    }
    if (cmd == "bmnofdsocket") {
        // Leaves the descriptor socket out of a later bmswapengine: the name
        // is one per network namespace, and another node's process may serve it.
        BmObjSkipFdSocketForTest(1);
        return "0";
    }
    if (cmd == "bmipc") {
        // The client IPC servers ("ryx.mf.port" + 1) with the object
        // service's module-0 handler.
        int ret = MF_IpcInit();
        if (ret == 0) {
            ret = MF_RegModuleIpcHandle(MF_IPC_MODULE_BMOBJ, BmobjProcessMsg);
        }
        return std::to_string(ret);
    }
    if (cmd == "bmipcstop") {
        MF_IpcExit();
        return "0";
    }
    if (cmd == "bmalloc") {
        // bmalloc SIZE AFFINITY: "= ret idtext"
        uint64_t size = 0;
        uint32_t affinity = 0;
        in >> size >> affinity;
        BmInnerId id{};
        int ret = BmObj_Alloc("default", size, 0, affinity, &id);
        return std::to_string(ret) + " " + TextOf(id);
    }
    if (cmd == "bmallocin") {
        // bmallocin NS SIZE: "= ret idtext", an object of this node in NS
        // (as a process registered here would allocate it).
        std::string ns;
        uint64_t size = 0;
        in >> ns >> size;
        BmInnerId id{};
        int ret = BmObj_LocalAlloc(ns.c_str(), size, 0, 0, &id);
        return std::to_string(ret) + " " + TextOf(id);
    }
    if (cmd == "bmput") {
        // bmput ID OFFSET HEX: writes those bytes; "= ret".
        std::string text;
        uint64_t offset = 0;
        std::string hex;
        in >> text >> offset >> hex;
        std::string bytes;
        if (!ryx::test::FromHex(hex, bytes) || bytes.empty()) {
            return "bad hex";
        }
        BmInnerId id = IdOf(text);
        return std::to_string(BmObj_Write(&id, offset, bytes.size(), bytes.data(), 0));
    }
    if (cmd == "bmwrite" || cmd == "bmread") {
        // bmwrite|bmread ID OFFSET LEN SEED: "= ret" / "= ret matches"
        std::string text;
        uint64_t offset = 0;
        uint64_t len = 0;
        uint64_t seed = 0;
        in >> text >> offset >> len >> seed;
        BmInnerId id = IdOf(text);
        std::vector<uint8_t> buf(len);
        if (cmd == "bmwrite") {
            for (uint64_t i = 0; i < len; ++i) {
                buf[i] = PatternByte(i, seed);
            }
            return std::to_string(BmObj_Write(&id, offset, len, buf.data(), 0));
        }
        int ret = BmObj_Read(&id, offset, len, buf.data(), 0);
        bool same = true;
        for (uint64_t i = 0; i < len && same; ++i) {
            same = buf[i] == PatternByte(i, seed);
        }
        return std::to_string(ret) + " " + std::to_string(same ? 1 : 0);
    }
    if (cmd == "bmcopy") {
        // bmcopy SRC SOFF DST DOFF LEN
        std::string src;
        std::string dst;
        uint64_t srcOffset = 0;
        uint64_t dstOffset = 0;
        uint64_t len = 0;
        in >> src >> srcOffset >> dst >> dstOffset >> len;
        BmInnerId s = IdOf(src);
        BmInnerId d = IdOf(dst);
        return std::to_string(BmObj_Copy(&s, srcOffset, &d, dstOffset, len));
    }
    if (cmd == "bmfree" || cmd == "bmcheck") {
        std::string text;
        in >> text;
        BmInnerId id = IdOf(text);
        return std::to_string(cmd == "bmfree" ? BmObj_Free(&id, 0) : BmCheckBmIdValid(&id));
    }
    if (cmd == "bmexpand") {
        std::string text;
        uint64_t size = 0;
        in >> text >> size;
        BmInnerId id = IdOf(text);
        uint64_t length = 0;
        return std::to_string(BmObj_Expand(&id, size, 0, &length));
    }
    if (cmd == "bmzoneentries") {
        // bmzoneentries ID N: sets the root zone's entry count, as a client
        // mapping the pool could; answers the old count.
        std::string text;
        uint32_t entries = 0;
        in >> text >> entries;
        BmInnerId id = IdOf(text);
        GvaAddr root = id.root;
        BmMetaZone *zone = BmMetaZoneOf(&root);
        if (zone == nullptr) {
            return "none";
        }
        uint32_t old = zone->head.entryNum;
        zone->head.entryNum = entries;
        return std::to_string(old);
    }
    if (cmd == "bmfreearray") {
        std::vector<BmInnerId> ids;
        std::string text;
        while (in >> text) {
            ids.push_back(IdOf(text));
        }
        return std::to_string(BmObj_FreeArray(ids.data(), static_cast<int32_t>(ids.size()), 0));
    }
    if (cmd == "bmperf") {
        // bmperf SWITCH ISOLATED
        int32_t perf = 0;
        int32_t isolated = 1;
        in >> perf >> isolated;
        BmObj_SetPerfSwitch(perf);
        MfConfigSettingsForTest()->isolated = isolated;
        return "0";
    }
    if (cmd == "bmreadrate") {
        // bmreadrate ID LEN COUNT: "= MB/s" of COUNT reads of LEN bytes, or "failed"
        std::string text;
        uint64_t len = 0;
        uint32_t count = 0;
        in >> text >> len >> count;
        BmInnerId id = IdOf(text);
        std::vector<uint8_t> buf(len);
        auto start = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < count; ++i) {
            if (BmObj_Read(&id, 0, len, buf.data(), 0) != 0) {
                return "failed";
            }
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return std::to_string(static_cast<double>(len) * count / 1e6 / seconds);
    }
    if (cmd == "bmswapengine") {
        return SwapEngine(in);
    }
    if (cmd == "bmswapout") {
        return SwapOut(in);
    }
    if (cmd == "bmconv") {
        return Conv(in);
    }
    if (cmd == "bmconvns") {
        // "calls length": the conversions run and the length of the
        // namespace text the last one was handed.
        return std::to_string(gConvCalls.load()) + " " + std::to_string(gConvNsLen.load());
    }
    if (cmd == "bmgatherrate") {
        return GatherRate(in);
    }
    if (cmd == "bmraw") {
        return RawSends(in);
    }
    if (cmd == "bmspecswapin") {
        return SpecificSwapIn(in);
    }
    if (cmd == "bmgather") {
        return Gather(in);
    }
    if (cmd == "bmfilegather") {
        return FileGather(in);
    }
    if (cmd == "bmoperator") {
        // bmoperator NEED SEED: the type-1 operator produces NEED pattern
        // bytes; bmoperator fail: it fails every request; bmoperator answer
        // HEX: it answers those bytes; bmoperator seen: the hex payload of
        // the last request the answering operator got.
        std::string first;
        in >> first;
        if (first == "fail") {
            BM_RegisterOperatorFunc(BM_HOOK_SLICE_GATHER, FailingOperator, nullptr, 0);
            return "0";
        }
        if (first == "answer") {
            std::string hex;
            in >> hex;
            std::lock_guard<std::mutex> hold(gOperatorLock);
            if (!ryx::test::FromHex(hex, gOperatorAnswer)) {
                return "bad hex";
            }
            BM_RegisterOperatorFunc(BM_HOOK_SLICE_GATHER, AnsweringOperator, nullptr, 0);
            return "0";
        }
        if (first == "seen") {
            std::lock_guard<std::mutex> hold(gOperatorLock);
            return gOperatorSeen.empty() ? "none" : ryx::test::ToHex(gOperatorSeen);
        }
        gOperatorNeed = std::strtoull(first.c_str(), nullptr, 10);
        in >> gOperatorSeed;
        BM_RegisterOperatorFunc(BM_HOOK_SLICE_GATHER, PatternOperator, nullptr, 0);
        return "0";
    }
    if (cmd == "bmslicegather") {
        return SliceGather(in);
    }
    if (cmd == "bmcount") {
        // bmcount [NS]: the objects of NS ("default" when none is named).
        std::string ns = "default";
        in >> ns;
        uint32_t count = 0;
        int ret = BmMetaNsObjectCount(ns.c_str(), &count);
        return ret != 0 ? std::to_string(ret) : std::to_string(count);
    }
    if (cmd == "bmmetareads") {
        return std::to_string(BmObjRemoteMetaReadCountForTest());
    }
    return "";
}
