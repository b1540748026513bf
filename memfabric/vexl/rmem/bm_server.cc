// The server interface for the objects' life cycle: argument checks, id
// texts to inner ids, the object operation, a logged failure.
#include "memfabric/vexl/rmem/bm_server.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "memfabric/common/mf_config.h"
#include "memfabric/common/mf_log.h"
#include "memfabric/control/cluster/cluster_meta.h"
#include "memfabric/gtm/spa/lva/lva_region.h"
#include "memfabric/platform/adapter/compute/mf_module.h"
#include "memfabric/utils/algs/mf_base64.h"
#include "memfabric/vexl/rmem/bm_server_internal.h"
#include "memfabric/vexl/rmem/bmobj_alloc.h"
#include "memfabric/vexl/rmem/bmobj_map.h"
#include "memfabric/vexl/rmem/bmobj_ns.h"
#include "memfabric/vexl/rmem/bmobj_registry.h"

// The base64 UUID helpers encode and decode the inner id, so its byte size and its text length
// must equal theirs; a mismatch stops the build.
static_assert(BM_INNER_ID_SIZE == MF_UUID_LEN && BM_ID_TEXT_LEN == MF_UUID_TEXT_LEN, "id sizes");

namespace {

// The free-capacity query sums media 0 up to, but not including, this count.
constexpr uint32_t MEDIUM_NUM = 3;
// Passed as the NUMA argument of every capacity query.
constexpr uint32_t ALL_NUMA = 255;
// Bounds how far the token length scan reads; any length other than BM_TOKEN_LEN is refused,
// including a scan that reaches this bound.
constexpr size_t TOKEN_SCAN_MAX = 4096;

}  // namespace

// Reads at most BM_ID_BUF_LEN bytes: the text must end exactly after BM_ID_TEXT_LEN characters,
// and its last character must be '='. For example, 61 characters fail, and 60 characters ending in
// 'A' fail.
extern "C" int BmIdTextWellFormed(const char *text)
{
    return text != nullptr && strnlen(text, BM_ID_BUF_LEN) == BM_ID_TEXT_LEN && text[BM_ID_TEXT_LEN - 1] == '=';
}

extern "C" int BmIdTextDecode(const char *text, BmInnerId *innerId)
{
    // On failure a zeroed copy one byte longer than the scan limit is logged, so the logged text
    // is terminated even when the input is not. The logged length scans one byte further: a
    // 100-character text shows its first 64 characters and len(65).
    if (!BmIdTextWellFormed(text)) {
        char shown[BM_ID_BUF_LEN + 1] = {};
        if (text != nullptr) {
            memcpy(shown, text, strnlen(text, BM_ID_BUF_LEN));
        }
        MF_LOG_LIMIT(MF_LOG_ERROR, "Param invalid, bmId(%s), len(%d).", shown,
                     static_cast<int>(text != nullptr ? strnlen(text, BM_ID_BUF_LEN + 1) : 0));
        return BM_ERR_PARAM;
    }
    // Decodes into an 8-aligned local buffer and then copies, so the caller's innerId may sit at
    // any alignment.
    alignas(8) uint8_t raw[BM_INNER_ID_SIZE] = {};
    MfBase64DecodeUuid(text, raw);
    memcpy(innerId, raw, sizeof(*innerId));
    return BM_OK;
}

// Does not check value; BM_ServerResAttri rejects a null value and any attri outside 0..2 before
// calling here.
extern "C" int BmObj_ResAttri(int32_t attri, uint64_t *value)
{
    switch (attri) {
        case 0:
            *value = ClusterMetaGetLocalNodeId();
            return BM_OK;
        case 1:
            *value = MfConfigFileSize();
            return BM_OK;
        // A medium whose query fails is logged and skipped, so the sum covers only the media that
        // answered.
        case 2: {
            uint64_t remain = 0;
            for (uint32_t medium = 0; medium < MEDIUM_NUM; ++medium) {
                uint64_t total = 0;
                uint64_t used = 0;
                int ret = LvaGetCapacity(medium, ALL_NUMA, &total, &used);
                if (ret != 0) {
                    MF_LOG_LIMIT(MF_LOG_ERROR, "Query capacity failed, medium(%d) ret(%d).", static_cast<int>(medium),
                                 ret);
                    continue;
                }
                // Only consistent figures count: total 100 with used 30 adds 70, while total 10
                // with used 20, or total 0, adds nothing.
                if (total != 0 && total >= used) {
                    remain += total - used;
                }
            }
            *value = remain;
            return BM_OK;
        }
        default:
            MF_LOG_LIMIT(MF_LOG_ERROR, "Impossible, attri(%d).", attri);
            return BM_ERR_PARAM;
    }
}

extern "C" int BM_ServerInit(const char *home, uint32_t flags)
{
    // The flags are recorded before MF_Init runs, so they stay set even when init fails; the
    // result is MF_Init's code.
    BMSetInitFlags(flags);
    int ret = MF_Init(home, flags);
    if (ret != 0) {
        MF_LOG_ERR("Mem fabric init failed.");
    }
    return ret;
}

// Does nothing and always reports success.
extern "C" int BM_ServerExit(void)
{
    return 0;
}

extern "C" int BM_ServerCreateNS(const char *, const char *ns)
{
    return BmObj_CreateNS(ns);
}

// The token is checked only while the multi-user switch is on: it must then be non-null and
// exactly BM_TOKEN_LEN characters. With the switch off it is passed on unchecked, even when null.
extern "C" int BM_ServerCreateNSSec(const char *, const char *ns, uint32_t, const char *token)
{
    if (BmObjGetMultiUserSecSwitch() != 0) {
        if (token == nullptr) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Muilt user switch is open, but token is null.");
            return BM_ERR_PARAM;
        }
        size_t len = strnlen(token, TOKEN_SCAN_MAX);
        if (len != BM_TOKEN_LEN) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj token length(%u) is invalid.", static_cast<unsigned>(len));
            return BM_ERR_PARAM;
        }
    }
    return BmObj_CreateNSSec(ns, reinterpret_cast<const uint8_t *>(token));
}

extern "C" int BM_ServerDestroyNS(const char *, const char *ns)
{
    return BmObj_DestroyNS(ns);
}

extern "C" int BM_ServerQueryNsCache(uint64_t *buffer, uint64_t length)
{
    return BmObj_QueryNsCache(buffer, length);
}

extern "C" int BM_ServerAlloc(const char *ns, uint64_t size, uint32_t flags, uint32_t affinity, char bmId[64])
{
    // These early refusals are not logged, and bmId stays untouched on every failure, because it
    // is written only after a successful allocation.
    if (bmId == nullptr || size == 0) {
        return BM_ERR_PARAM;
    }
    const char *name = ns != nullptr && ns[0] != '\0' ? ns : BM_DEFAULT_NS;
    alignas(8) BmInnerId innerId{};
    int ret = BmObj_Alloc(name, size, flags, affinity, &innerId);
    if (ret != 0) {
        return ret;
    }
    // The text goes into bmId, bounded by BM_ID_BUF_LEN.
    MfBase64EncodeUuid(reinterpret_cast<const uint8_t *>(&innerId), bmId, BM_INNER_ID_SIZE, BM_ID_BUF_LEN);
    return BM_OK;
}

extern "C" int BM_ServerExpand(const char *bmId, uint64_t size, uint32_t flags)
{
    if (bmId == nullptr || size == 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Param invalid.");
        return BM_ERR_PARAM;
    }
    alignas(8) BmInnerId innerId{};
    int ret = BmIdTextDecode(bmId, &innerId);
    if (ret != 0) {
        return ret;
    }
    uint64_t newLength = 0;
    // The new length is received here but not returned to the caller.
    ret = BmObj_Expand(&innerId, size, flags, &newLength);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm server expand bmId(%u-%u) failed.", BmInnerIdNodeId(&innerId), innerId.serial);
    }
    return ret;
}

extern "C" int BM_ServerFree(const char *bmId, int32_t flags)
{
    if (bmId == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Param invalid.");
        return BM_ERR_PARAM;
    }
    alignas(8) BmInnerId innerId{};
    int ret = BmIdTextDecode(bmId, &innerId);
    if (ret != 0) {
        return ret;
    }
    // The signed flags reach BmObj_Free reinterpreted as unsigned.
    ret = BmObj_Free(&innerId, static_cast<uint32_t>(flags));
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm server free uuid failed(%d), bmId(%u-%u).", ret, BmInnerIdNodeId(&innerId),
                     innerId.serial);
    }
    return ret;
}

extern "C" int BM_ServerBatchFree(char **bmIds, int32_t count, uint32_t flags)
{
    if (bmIds == nullptr || count <= 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm invalid param.");
        return BM_ERR_PARAM;
    }
    // Every text is decoded into this array before anything is freed, so one malformed id returns
    // its decode error and frees no object.
    auto *ids = static_cast<BmInnerId *>(calloc(static_cast<size_t>(count), sizeof(BmInnerId)));
    if (ids == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm malloc failed.");
        return BM_ERR_NO_BUFFER;
    }
    for (int32_t i = 0; i < count; ++i) {
        int ret = BmIdTextDecode(bmIds[i], &ids[i]);
        if (ret != 0) {
            free(ids);
            return ret;
        }
    }
    // Its result covers grouping and hand-off only; each group's frees run in BmFreeArrayHandle,
    // which only logs their results.
    int ret = BmObj_FreeArray(ids, count, flags);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm free array failed(%d).", ret);
    }
    free(ids);
    return ret;
}

extern "C" int BM_ServerMap(const char *bmId, uint32_t unused1, uint32_t unused2, void **address)
{
    if (bmId == nullptr || address == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Param invalid.");
        return BM_ERR_PARAM;
    }
    alignas(8) BmInnerId innerId{};
    int ret = BmIdTextDecode(bmId, &innerId);
    if (ret != 0) {
        return ret;
    }
    uint32_t *descriptorIds = nullptr;
    uint64_t *offsets = nullptr;
    uint32_t *lengths = nullptr;
    uint32_t count = 0;
    uint64_t length = 0;
    // On success BmObj_Map hands back three arrays of count entries, plus the total length; this
    // function then owns the arrays.
    ret = BmObj_Map(&innerId, &descriptorIds, &count, &length, &offsets, &lengths);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Mf map failed(%d), bmId(%u-%u).", ret, BmInnerIdNodeId(&innerId), innerId.serial);
        return ret;
    }
    void *mapped = nullptr;
    // The two unused arguments are forwarded unchanged.
    ret = BmObj_SysFileMap(length, count, offsets, lengths, descriptorIds, unused1, unused2, &mapped);
    // The arrays are released whether the file map worked or not; they are not needed after
    // BmObj_SysFileMap returns.
    free(descriptorIds);
    free(offsets);
    free(lengths);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Mf file map failed, ret %d.", ret);
        return ret;
    }
    *address = mapped;
    return BM_OK;
}

extern "C" int BmObjMappedLength(const BmInnerId *innerId, uint64_t *length)
{
    // Validates the id before its root zone is looked up; a missing zone is reported as
    // BM_ERR_NO_ID.
    int ret = BmCheckBmIdValid(innerId);
    if (ret != 0) {
        return ret;
    }
    const BmMetaZone *root = BmMetaZoneOf(&innerId->root);
    if (root == nullptr) {
        return BM_ERR_NO_ID;
    }
    *length = root->head.length;
    return BM_OK;
}

extern "C" int BM_ServerUnmap(const char *bmId, void *address)
{
    if (bmId == nullptr || address == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Param invalid.");
        return BM_ERR_PARAM;
    }
    alignas(8) BmInnerId innerId{};
    int ret = BmIdTextDecode(bmId, &innerId);
    if (ret != 0) {
        return ret;
    }
    // The span comes from the object's recorded length, not from the caller, so it reflects the
    // length at the time of unmap.
    uint64_t length = 0;
    ret = BmObjMappedLength(&innerId, &length);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm unmap check bmId(%s) failed(%d).", bmId, ret);
        return ret;
    }
    long page = sysconf(_SC_PAGESIZE);
    // sysconf returns -1 on failure, and a zero size would make the rounding below divide by zero.
    if (page <= 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm server unmmap:check page size(%lu) failed.", static_cast<unsigned long>(page));
        return BM_ERR_OBJ;
    }
    uint64_t pageSize = static_cast<uint64_t>(page);
    // Rounds up to whole pages: a length of 5000 with 4096-byte pages gives 8192.
    uint64_t span = (length + pageSize - 1) / pageSize * pageSize;
    if (munmap(address, span) != 0) {
        return BM_ERR_OBJ;
    }
    return BM_OK;
}

extern "C" int BM_ServerResAttri(int32_t attri, uint64_t *value)
{
    // Only attributes 0, 1 and 2 pass, so the default branch of BmObj_ResAttri is never reached
    // from here.
    if (value == nullptr || attri < 0 || attri > 2) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Invalid para, attri(%d).", attri);
        return BM_ERR_PARAM;
    }
    int ret = BmObj_ResAttri(attri, value);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm server res attri query failed(%d).", ret);
    }
    return ret;
}

extern "C" int BM_IdTranslate(const char *bmId, void *out, uint64_t outLen)
{
    // The text's form is not examined, but it must hold the 60 characters
    // the decoder reads.
    if (outLen <= BM_INNER_ID_SIZE - 1 || out == nullptr || bmId == nullptr ||
        strnlen(bmId, BM_ID_TEXT_LEN) < BM_ID_TEXT_LEN) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Param is invalid, length(%llu).", static_cast<unsigned long long>(outLen));
        return BM_ERR_PARAM;
    }
    // Decodes straight into out, which the check above ensures holds at least BM_INNER_ID_SIZE
    // bytes; this raw id is what BM_FLAG_ID_TRANSLATED expects in BM_ServerRead and
    // BM_ServerWrite.
    MfBase64DecodeUuid(bmId, static_cast<uint8_t *>(out));
    return BM_OK;
}
