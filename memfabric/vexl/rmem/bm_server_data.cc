// The data-movement half of the server interface: copy, read, write, gather
// and swap by id text, each checking its arguments before the operation.
#include <string.h>

#include "memfabric/common/mf_log.h"
#include "memfabric/vexl/rmem/bm_server.h"
#include "memfabric/vexl/rmem/bm_server_internal.h"
#include "memfabric/vexl/rmem/bmobj_data.h"
#include "memfabric/vexl/rmem/bmobj_gather.h"
#include "memfabric/vexl/rmem/bmobj_ns.h"
#include "memfabric/vexl/rmem/bmobj_swap_ops.h"

namespace {

// Upper bound on groupNum for an opCode 0 gather; it also bounds the scan in BmServerGatherCode.
constexpr uint64_t GATHER_GROUPS_MAX = 100000;

// The id text's length for a log line, and a copy safe to print.
int ShownText(const char *text, char shown[BM_ID_BUF_LEN])
{
    int len = static_cast<int>(strnlen(text, BM_ID_BUF_LEN));
    shown[0] = '\0';
    // Copies only when the text ended within BM_ID_BUF_LEN bytes; otherwise shown stays empty and
    // len equals BM_ID_BUF_LEN. The text must not be null.
    if (len < static_cast<int>(BM_ID_BUF_LEN)) {
        memcpy(shown, text, static_cast<size_t>(len) + 1);
    }
    return len;
}

// what is the log format and takes the shown text and then its length. A well-formed text goes on
// to BmIdTextDecode, which checks it again.
int DecodeNamed(const char *text, BmInnerId *id, const char *what)
{
    if (!BmIdTextWellFormed(text)) {
        char shown[BM_ID_BUF_LEN];
        int len = ShownText(text, shown);
        MF_LOG_LIMIT(MF_LOG_ERROR, what, shown, len);
        return BM_ERR_PARAM;
    }
    return BmIdTextDecode(text, id);
}

int IdArgument(const char *bmId, uint32_t flags, BmInnerId *id)
{
    // With the translated flag, bmId is taken as BM_INNER_ID_SIZE raw bytes and copied without any
    // form check; otherwise it is decoded as text.
    if ((flags & BM_FLAG_ID_TRANSLATED) != 0) {
        memcpy(id, bmId, BM_INNER_ID_SIZE);
        return 0;
    }
    return BmIdTextDecode(bmId, id);
}

}  // namespace

// Only locations 0 and 1 take part; other values are skipped. All taking part agree: that
// location. A mix: 2. None: 4. For example {0,5,0} gives 0, {0,1} gives 2, and {} or {3} gives 4.
extern "C" uint32_t BmServerGatherCode(const BmSlicesGroupInfo *info)
{
    int kind = -1;
    for (uint64_t i = 0; i < info->groupNum; i++) {
        uint8_t location = info->groups[i].location;
        if (location > 1) {
            continue;
        }
        if (kind < 0) {
            kind = location;
        } else if (kind != location) {
            return 2;
        }
    }
    return kind < 0 ? 4U : static_cast<uint32_t>(kind);
}

extern "C" int BM_ServerCopy(const char *srcBmId, uint64_t srcOffset, const char *dstBmId, uint64_t dstOffset,
                             uint64_t length)
{
    // Null ids and a zero length are refused before either id is decoded; offsets are left to
    // BmObj_Copy.
    if (dstBmId == nullptr || length == 0 || srcBmId == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Param invalid.");
        return BM_ERR_PARAM;
    }
    alignas(8) BmInnerId src{};
    alignas(8) BmInnerId dst{};
    if (DecodeNamed(srcBmId, &src, "Param invalid, srcBmStr(%s), len(%d).") != 0 ||
        DecodeNamed(dstBmId, &dst, "Param invalid, dstBmId(%s), len(%d).") != 0) {
        return BM_ERR_PARAM;
    }
    // Both texts are well formed by this point, so equal texts mean the same object, and copying
    // an object onto itself is refused.
    if (strcmp(srcBmId, dstBmId) == 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm can not copy self, srcBmId(%s), dstBmId(%s).", srcBmId, dstBmId);
        return BM_ERR_PARAM;
    }
    // With isolation on the daemon copies only within one owner: a fetch of
    // another node's object into this node's namespace must not lend it
    // the bytes of an application registered here under another token.
    int ret = BmObjGetMultiUserSecSwitch() != 0 ? BmObjSameOwnerCheck(&src, &dst, "ServerCopy") : 0;
    if (ret == 0) {
        ret = BmObj_Copy(&src, srcOffset, &dst, dstOffset, length);
    }
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm server copy failed(%d), srcBmId(%u-%u), dstBmId(%u-%u).", ret,
                     BmInnerIdNodeId(&src), src.serial, BmInnerIdNodeId(&dst), dst.serial);
    }
    return ret;
}

extern "C" int BM_ServerSpecificObjectSwapIn(const DiskFileDesc *src, const BmSwapDest *dst, int32_t flags)
{
    return BmObj_SpecificObjectSwapIn(src, dst, flags);
}

extern "C" int BM_ServerRead(const char *bmId, uint64_t offset, uint64_t length, void *buffer, uint32_t flags)
{
    if (buffer == nullptr || length == 0 || bmId == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Param is invalid.");
        return BM_ERR_PARAM;
    }
    alignas(8) BmInnerId id{};
    int ret = IdArgument(bmId, flags, &id);
    if (ret != 0) {
        return ret;
    }
    // The flags go on unchanged, including the translated-id bit.
    ret = BmObj_Read(&id, offset, length, buffer, static_cast<int32_t>(flags));
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm server read uuid failed(%d), bmId(%u-%u).", ret, BmInnerIdNodeId(&id),
                     id.serial);
    }
    return ret;
}

extern "C" int BM_ServerWrite(const char *bmId, uint64_t offset, uint64_t length, const void *buffer, uint32_t flags)
{
    if (buffer == nullptr || length == 0 || bmId == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Param is invalid.");
        return BM_ERR_PARAM;
    }
    alignas(8) BmInnerId id{};
    int ret = IdArgument(bmId, flags, &id);
    if (ret != 0) {
        return ret;
    }
    ret = BmObj_Write(&id, offset, length, buffer, static_cast<int32_t>(flags));
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm server write uuid failed(%d), bmId(%u-%u).", ret, BmInnerIdNodeId(&id),
                     id.serial);
    }
    return ret;
}

extern "C" int BM_ServerGather(const void *info, uint32_t opCode, uint32_t flags, BmDestHandle *dst, uint64_t *outSize)
{
    if (info == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Param invalid.");
        return BM_ERR_PARAM;
    }
    int ret = 0;
    // A non-zero opCode takes the slice-gather request form; dst and outSize are not checked here
    // in either branch.
    if (opCode != 0) {
        ret = BmObj_GatherGatherSlice(static_cast<const BmGatherSliceReq *>(info), flags, dst, outSize);
    } else {
        const auto *groups = static_cast<const BmSlicesGroupInfo *>(info);
        // The cap is checked before BmServerGatherCode walks the groups, so that walk is bounded.
        if (groups->groupNum > GATHER_GROUPS_MAX) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm server gather: slice group num(%llu) max than range(%d).",
                         static_cast<unsigned long long>(groups->groupNum), static_cast<int>(GATHER_GROUPS_MAX));
            return BM_ERR_OVER_LIMIT;
        }
        ret = BmObj_GatherDefault(BmServerGatherCode(groups), groups, flags, dst, outSize);
    }
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm server gather failed(%d), opcode(%u).", ret, opCode);
    }
    return ret;
}

extern "C" int BM_ServerSwapoutToFile(const char *bmId, uint64_t size, const void *, void *userData,
                                      BmSwapOutCallBack callback, int32_t flags)
{
    // The third argument is ignored.
    return BmObjSwapOut(bmId, size, userData, callback, flags);
}

extern "C" int BM_ServerSwapInFromFile(const char *ns, const char *filePath, void *userData, BmSwapInCallBack callback,
                                       uint32_t affinity, uint32_t flags)
{
    return BmObjSwapInFromFile(ns, filePath, userData, callback, affinity, flags);
}
