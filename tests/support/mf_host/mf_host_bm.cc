// Object commands of the fabric host (mf_host): the namespace table, the
// object service's module-3 rows, and object operations by id text.
#include "support/mf_host/mf_host_bm.h"

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <sstream>
#include <vector>

#include "memfabric/common/mf_config_settings.h"
#include "memfabric/platform/communication/trans_ipc.h"
#include "memfabric/platform/communication/trans_mgmt.h"
#include "memfabric/platform/communication/trans_msg.h"
#include "memfabric/utils/algs/mf_base64.h"
#include "memfabric/vexl/rmem/bmobj_alloc.h"
#include "memfabric/vexl/rmem/bmobj_data.h"
#include "memfabric/vexl/rmem/bmobj_ipc.h"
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
