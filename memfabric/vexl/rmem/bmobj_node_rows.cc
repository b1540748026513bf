// The module-3 rows: what this node does for another node's allocation,
// free, free array, specific swap-in and gathers. A failing pre-check drops
// the request unanswered.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "memfabric/common/mf_config.h"
#include "memfabric/common/mf_log.h"
#include "memfabric/platform/communication/trans_mgmt.h"
#include "memfabric/platform/communication/trans_msg.h"
#include "memfabric/vexl/rmem/bm_server_internal.h"
#include "memfabric/vexl/rmem/bmobj_alloc.h"
#include "memfabric/vexl/rmem/bmobj_gather.h"
#include "memfabric/vexl/rmem/bmobj_module.h"
#include "memfabric/vexl/rmem/bmobj_remote.h"
#include "memfabric/vexl/rmem/bmobj_swap.h"
#include "memfabric/vexl/rmem/bmobj_swap_ops.h"

namespace {

// Upper bound on a swap-in's length field; the pre-check drops anything larger.
constexpr uint32_t SWAP_IN_LEN_MAX = 0x40000000U;

uint8_t *Body(const MfMsgData *req)
{
    return static_cast<uint8_t *>(req->data) + req->offset;
}

int CheckLen(const MfMsgData *req, uint32_t need)
{
    // Rejects a missing body or one shorter than the fixed message, so handlers can copy a whole
    // struct from Body without reading past the end.
    if (req->data == nullptr || req->len < need) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Check len fail, real(%u) need(%u).", req->len, need);
        return -1;
    }
    return 0;
}

// Hands the buffer to the response. Rows with a release function free it after the reply through
// BmObjMsgRspRelease.
void SetData(MfMsgData *rsp, void *data, uint32_t offset, uint32_t len)
{
    rsp->data = data;
    rsp->offset = offset;
    rsp->len = len;
}

int BmObjAllocRemoteMsgReqPreHandle(MfMsgData *req)
{
    if (CheckLen(req, sizeof(BmAllocMsg)) != 0) {
        return -1;
    }
    // Writes a zero into byte 63 of the body in place, before the handler copies it.
    Body(req)[BM_NS_NAME_LEN - 1] = '\0';
    return 0;
}

int BmObjAllocRemoteMsgReqHandle(MfMsgData *req, MfMsgData *rsp)
{
    BmAllocMsg body;
    memcpy(&body, Body(req), sizeof(body));
    // The id is heap-allocated because it becomes the response data. On success BmObjMsgRspRelease
    // frees it; on failure it is freed here.
    auto *id = static_cast<BmInnerId *>(calloc(1, sizeof(BmInnerId)));
    if (id == nullptr) {
        return BM_ERR_NO_BUFFER;
    }
    int ret = BmObj_Alloc(body.ns, body.size, static_cast<uint32_t>(body.flags), body.affinity, id);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Get gva meta error(%d).", ret);
        free(id);
        return ret;
    }
    SetData(rsp, id, 0, sizeof(BmInnerId));
    return 0;
}

int BmObjFreeHandleMsgReqPreHandle(MfMsgData *req)
{
    return CheckLen(req, sizeof(BmFreeMsg));
}

int BmObjFreeHandleMsgReqHandle(MfMsgData *req, MfMsgData *)
{
    BmFreeMsg body;
    memcpy(&body, Body(req), sizeof(body));
    int ret = BmMfFreeLocal(&body.innerId, body.flags);
    if (ret != 0) {
        uint32_t tail = 0;
        // Only the first four reserved bytes are read, and only for the log line.
        memcpy(&tail, body.innerId.reserved, sizeof(tail));
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm free failed(%d),bmId(0x%llx-%llx 0x%llx-%llx 0x%x).", ret,
                     static_cast<unsigned long long>(body.innerId.root.word0),
                     static_cast<unsigned long long>(body.innerId.root.localAddr),
                     static_cast<unsigned long long>(body.innerId.firstSlice.word0),
                     static_cast<unsigned long long>(body.innerId.firstSlice.localAddr), body.innerId.serial);
    }
    return ret;
}

int BmObjFreeArrayMsgReqPreHandle(MfMsgData *req)
{
    if (CheckLen(req, sizeof(uint32_t)) != 0) {
        return -1;
    }
    int32_t count = 0;
    memcpy(&count, Body(req), sizeof(count));
    // The count is read signed, so zero and negative counts are rejected. The division avoids
    // overflowing a multiply. With len 92, (92-4)/44 is 2, so a count of 1 or 2 passes and 3
    // fails.
    if (count <= 0 || (req->len - sizeof(uint32_t)) / sizeof(BmInnerId) < static_cast<uint32_t>(count)) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Check num fail, num(%d).", count);
        return -1;
    }
    return 0;
}

int BmObjFreeArrayMsgReqHandle(MfMsgData *req, MfMsgData *)
{
    uint32_t count = 0;
    // Read unsigned here. After the pre-check passed it is a positive value of at most (len-4)/44,
    // so the copy below stays inside the body.
    memcpy(&count, Body(req), sizeof(count));
    std::vector<BmInnerId> ids(count);
    memcpy(ids.data(), Body(req) + sizeof(count), count * sizeof(BmInnerId));
    // The group covers all count ids starting at index 0.
    BmFreeGroup group{0, count, ids.data()};
    int ret = BmFreeArrayLocal(&group);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm free array failed(%d), num(%d).", ret, static_cast<int>(count));
    }
    return ret;
}

int BmObjSpecificSwapInMsgReqPreHandle(MfMsgData *req)
{
    if (CheckLen(req, sizeof(BmSwapInMsg)) != 0) {
        return -1;
    }
    uint8_t *body = Body(req);
    // The namespace field reaches the host's conversion as a text too.
    for (size_t end : {offsetof(BmSwapInMsg, fileName) + 63, offsetof(BmSwapInMsg, fileMode) + 31,
                       offsetof(BmSwapInMsg, bmId) + 63, offsetof(BmSwapInMsg, ns) + 63}) {
        body[end] = '\0';
    }
    uint64_t length = 0;
    memcpy(&length, body + offsetof(BmSwapInMsg, length), sizeof(length));
    return length > SWAP_IN_LEN_MAX ? -1 : 0;
}

int BmObjSpecificSwapInMsgReqHandle(MfMsgData *req, MfMsgData *rsp)
{
    BmSwapInMsg body;
    memcpy(&body, Body(req), sizeof(body));
    alignas(8) BmInnerId id{};
    (void)BmIdTextDecode(body.bmId, &id);
    uint64_t bucket = body.buckId;
    // Replaces the request's bucket id with the one the registered conversion gives for this
    // namespace; a conversion failure ends the request.
    int ret = BmObj_UseRegisteredFuncConvBuckId(&bucket, body.ns);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm specific swap in process failed (%d).", ret);
        return ret;
    }
    DiskFileDesc src = {0, nullptr, body.fileName, body.fileMode, body.fileOffset, body.length, bucket};
    BmSwapDest dst = {body.bmId, body.ns, body.dstOffset, body.dstLength};
    // Over TCP the swapped-in data travels back in the response, as a buffer with an offset and
    // length. Otherwise the local swap-in runs with no response data.
    if (MfConfigRpcProtocol() == MF_PROTOCOL_TCP) {
        void *buffer = nullptr;
        uint64_t length = 0;
        uint64_t offset = 0;
        ret = BmObjSpecificSwapInLocalTcp(&src, &dst, body.flags, &buffer, &length, &offset);
        if (ret == 0) {
            SetData(rsp, buffer, static_cast<uint32_t>(offset), static_cast<uint32_t>(length));
        }
    } else {
        ret = BmObjSpecificSwapInLocal(&src, &dst, body.flags);
    }
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm specific swap in failed(%d), bmId(%u-%u), file(%s).", ret, BmInnerIdNodeId(&id),
                     id.serial, body.fileName);
        // Only a -12 result is reported to the caller as -79988; other failures pass through
        // unchanged.
        if (ret == -12) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm specific swapin fail, origin ret(%d), transfered ret(%d).", ret, -79988);
            ret = -79988;
        }
    }
    return ret;
}

int GatherPre(MfMsgData *req, uint32_t kind)
{
    if (CheckLen(req, sizeof(BmGatherMsg)) != 0) {
        return -1;
    }
    uint8_t *body = Body(req);
    // Terminates the header's bmId text at its last byte, in place.
    body[sizeof(BmGatherMsg::bmId) - 1] = '\0';
    uint64_t infoLen = 0;
    memcpy(&infoLen, body + offsetof(BmGatherMsg, infoLen), sizeof(infoLen));
    // Cannot wrap, because CheckLen already ensured len is at least the header size. The encoded
    // info must fill exactly the bytes after the header.
    uint32_t real = req->len - sizeof(BmGatherMsg);
    if (infoLen != real) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Check len fail, real(%u) need(%u).", real, static_cast<uint32_t>(infoLen));
        return -1;
    }
    if (BmGatherPreHandleInfo(kind, body + sizeof(BmGatherMsg), real) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather check decode buff failed.");
        return -1;
    }
    return 0;
}

int GatherHandle(MfMsgData *req, MfMsgData *rsp, uint32_t kind)
{
    BmGatherMsg head;
    uint8_t *body = Body(req);
    memcpy(&head, body, sizeof(head));
    uint32_t decodedLen = 0;
    // The decoded info is a fresh allocation that this function frees after the gather. For the
    // mem and file kinds it is read as groups, and for the slice kind as one slice request.
    void *info = BmGatherDecodeInfo(kind, body + sizeof(BmGatherMsg), &decodedLen, 0);
    if (info == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather decode failed.");
        return -1;
    }
    BmGatherPrintfInfo(kind, info);
    bool tcp = MfConfigRpcProtocol() == MF_PROTOCOL_TCP;
    auto *groups = static_cast<const BmSlicesGroupInfo *>(info);
    auto *slice = static_cast<const BmGatherSliceReq *>(info);
    void *out = nullptr;
    uint32_t outLen = 0;
    int ret = -1;
    const char *text = "Bm gather slice to bmId(%s) failed(%d).";
    if (kind == BM_GATHER_TYPE_MEM) {
        text = "Bm gather mem to bmId(%s) failed(%d).";
        // The RoCE variants also receive the target bmId, while the TCP variants return the
        // gathered data through out.
        ret = tcp ? BmObj_GatherDefaultMemLocalTcp(groups, &out, &outLen)
                  : BmObj_GatherDefaultMemLocalRoce(groups, head.bmId, &out, &outLen);
    } else if (kind == BM_GATHER_TYPE_FILE) {
        text = "Bm gather file to bmId(%s) failed(%d).";
        ret = tcp ? BmObj_GatherDefaultFileLocalTcp(groups, &out, &outLen)
                  : BmObj_GatherDefaultFileLocalRoce(groups, head.bmId, &out, &outLen);
    } else {
        ret = tcp ? BmObj_GatherGatherLocalTcp(slice, head.dstLen, &out, &outLen)
                  : BmObj_GatherGatherLocalRoce(slice, head.bmId, head.dstLen, &out, &outLen);
    }
    free(info);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, text, head.bmId, ret);
        // On failure the output is freed here and not attached to the response.
        free(out);
        return ret;
    }
    SetData(rsp, out, 0, outLen);
    return 0;
}

int BmObjGatherMemMsgReqPreHandle(MfMsgData *req)
{
    return GatherPre(req, BM_GATHER_TYPE_MEM);
}

int BmObjGatherMemMsgReqHandle(MfMsgData *req, MfMsgData *rsp)
{
    return GatherHandle(req, rsp, BM_GATHER_TYPE_MEM);
}

int BmObjGatherFileMsgReqPreHandle(MfMsgData *req)
{
    return GatherPre(req, BM_GATHER_TYPE_FILE);
}

int BmObjGatherFileMsgReqHandle(MfMsgData *req, MfMsgData *rsp)
{
    return GatherHandle(req, rsp, BM_GATHER_TYPE_FILE);
}

int BmObjGatherSliceMsgReqPreHandle(MfMsgData *req)
{
    return GatherPre(req, BM_GATHER_TYPE_SLICE);
}

int BmObjGatherSliceMsgReqHandle(MfMsgData *req, MfMsgData *rsp)
{
    return GatherHandle(req, rsp, BM_GATHER_TYPE_SLICE);
}

void BmObjMsgRspRelease(MfMsgData *rsp)
{
    // Frees whatever SetData attached and clears the pointer, so a second release does nothing.
    // The two free rows attach no data and have no release.
    free(rsp->data);
    rsp->data = nullptr;
}

MfMsgHandleRow gBmRows[] = {
    {BM_MSG_ALLOC, BmObjAllocRemoteMsgReqPreHandle, BmObjAllocRemoteMsgReqHandle, BmObjMsgRspRelease},
    {BM_MSG_FREE, BmObjFreeHandleMsgReqPreHandle, BmObjFreeHandleMsgReqHandle, nullptr},
    {BM_MSG_FREE_ARRAY, BmObjFreeArrayMsgReqPreHandle, BmObjFreeArrayMsgReqHandle, nullptr},
    {BM_MSG_SWAP_IN, BmObjSpecificSwapInMsgReqPreHandle, BmObjSpecificSwapInMsgReqHandle, BmObjMsgRspRelease},
    {BM_MSG_GATHER_MEM, BmObjGatherMemMsgReqPreHandle, BmObjGatherMemMsgReqHandle, BmObjMsgRspRelease},
    {BM_MSG_GATHER_FILE, BmObjGatherFileMsgReqPreHandle, BmObjGatherFileMsgReqHandle, BmObjMsgRspRelease},
    {BM_MSG_GATHER_SLICE, BmObjGatherSliceMsgReqPreHandle, BmObjGatherSliceMsgReqHandle, BmObjMsgRspRelease},
};

}  // namespace

extern "C" int BmObjRpcHandlersRegister(void)
{
    // Registers all seven rows under one module id in one call.
    return MF_RegisterMsg(BM_MSG_MODULE, gBmRows, sizeof(gBmRows) / sizeof(gBmRows[0]));
}

extern "C" void BmObjRpcHandlersUnregister(void)
{
    for (const MfMsgHandleRow &row : gBmRows) {
        // Removes the rows one opcode at a time, matching the table used for registration.
        TransMgmtUnregisterMsg(row.opCode);
    }
}
