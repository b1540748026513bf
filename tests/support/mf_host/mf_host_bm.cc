// Object commands of the fabric host (mf_host): the namespace table, module-3
// rows for 300 to 302 that call the object service's handler bodies, and
// object operations by id text.
#include "support/mf_host/mf_host_bm.h"

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <sstream>
#include <vector>

#include "memfabric/common/mf_config_settings.h"
#include "memfabric/platform/communication/trans_msg.h"
#include "memfabric/utils/algs/mf_base64.h"
#include "memfabric/vexl/rmem/bmobj_alloc.h"
#include "memfabric/vexl/rmem/bmobj_data.h"
#include "memfabric/vexl/rmem/bmobj_ns.h"
#include "memfabric/vexl/rmem/bmobj_registry.h"
#include "memfabric/vexl/rmem/bmobj_remote.h"
#include "memfabric/vexl/rmem/bmobj_test_hooks.h"

namespace {

const char *Body(const MfMsgData *req)
{
    return static_cast<const char *>(req->data) + req->offset;
}

int AllocPre(MfMsgData *req)
{
    if (req->len < sizeof(BmAllocMsg)) {
        return -1;
    }
    static_cast<char *>(req->data)[req->offset + BM_NS_NAME_LEN - 1] = '\0';
    return 0;
}

int AllocHandle(MfMsgData *req, MfMsgData *rsp)
{
    BmAllocMsg body;
    memcpy(&body, Body(req), sizeof(body));
    auto *id = static_cast<BmInnerId *>(calloc(1, sizeof(BmInnerId)));
    if (id == nullptr) {
        return -9997;
    }
    int ret = BmObj_Alloc(body.ns, body.size, static_cast<uint32_t>(body.flags), body.affinity, id);
    if (ret != 0) {
        free(id);
        return ret;
    }
    rsp->data = id;
    rsp->offset = 0;
    rsp->len = sizeof(BmInnerId);
    return 0;
}

void Release(MfMsgData *rsp)
{
    free(rsp->data);
}

int FreePre(MfMsgData *req)
{
    return req->len < sizeof(BmFreeMsg) ? -1 : 0;
}

int FreeHandle(MfMsgData *req, MfMsgData *)
{
    BmFreeMsg body;
    memcpy(&body, Body(req), sizeof(body));
    return BmMfFreeLocal(&body.innerId, body.flags);
}

int FreeArrayPre(MfMsgData *req)
{
    uint32_t count = 0;
    if (req->len < sizeof(count)) {
        return -1;
    }
    memcpy(&count, Body(req), sizeof(count));
    return count > 0 && (req->len - sizeof(count)) / sizeof(BmInnerId) >= count ? 0 : -1;
}

int FreeArrayHandle(MfMsgData *req, MfMsgData *)
{
    uint32_t count = 0;
    memcpy(&count, Body(req), sizeof(count));
    std::vector<BmInnerId> ids(count);
    memcpy(ids.data(), Body(req) + sizeof(count), count * sizeof(BmInnerId));
    BmFreeGroup group{0, count, ids.data()};
    return BmFreeArrayLocal(&group);
}

MfMsgHandleRow gRows[] = {
    {BM_MSG_ALLOC, AllocPre, AllocHandle, Release},
    {BM_MSG_FREE, FreePre, FreeHandle, nullptr},
    {BM_MSG_FREE_ARRAY, FreeArrayPre, FreeArrayHandle, nullptr},
};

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

}  // namespace

std::string BmExecute(const std::string &cmd, std::istringstream &in)
{
    if (cmd == "bminit") {
        int ret = NsMetaInit();
        return std::to_string(ret != 0 ? ret : MF_RegisterMsg(BM_MSG_MODULE, gRows, 3));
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
    if (cmd == "bmmetareads") {
        return std::to_string(BmObjRemoteMetaReadCountForTest());
    }
    return "";
}
