// Allocate, expand, free and copy calls of the client library.
#include <stdlib.h>
#include <string.h>

#include "memfabric/client/src/rmem/bm_client_log.h"
#include "memfabric/client/src/rmem/bm_client_msg.h"
#include "memfabric/client/src/rmem/bm_client_req.h"
#include "memfabric/utils/algs/mf_base64.h"

namespace {

// True for a 60-character text id ending in "="; its length in *length.
bool TextIdValid(const char *bmId, size_t *length)
{
    *length = bmId == nullptr ? 0 : strnlen(bmId, BM_ID_BUFFER_LEN);
    // When bmId is null, the length is 0 and the comparison short-circuits, so the index is never
    // read. The last character is read only after the length matched, so it lies inside the
    // string.
    return *length == BM_ID_TEXT_CHARS && bmId[BM_ID_TEXT_CHARS - 1] == '=';
}

// The head of the one-way frees: built field by field, without the counter.
void InitOneWayHead(void *req, uint32_t opcode, uint32_t size)
{
    // Zero initialisation leaves sequence and result at 0. The head is copied over the first bytes
    // of req, so req must hold at least sizeof(MfIpcMsgHead).
    MfIpcMsgHead head{};
    head.module = MF_IPC_MODULE_BMOBJ;
    head.opcode = opcode;
    head.totalLen = size;
    (void)memcpy(req, &head, sizeof(head));
}

// A free request of bmId; 0 or the paste's code.
int FillFree(BmcFreeReq *req, const char *bmId, uint32_t flags, const char *nsName, const char *token)
{
    (void)BmClientDecodeId(bmId, req->id);
    // The raw id was decoded into req->id on the line above, and its return value was discarded;
    // every caller checks the text form with TextIdValid first. The free senders route by the
    // first two bytes of req->id.
    req->flags = flags;
    // The return value is the paste's code: -1 for a null name or output field, BM_ERR_PARAM for a
    // token of the wrong length under isolation, or the strcpy_s or memcpy_s code.
    int ret = BM_PasterNsAndSecId(nsName, token, req->ns, req->token, "free");
    if (ret != 0) {
        MC_LOG("Memclient free fail: paste NS(%s) and token failed.", nsName != nullptr ? nsName : "");
    }
    return ret;
}

// The fixed part and the raw ids of a free-array request; 0 or the paste's code.
int FillFreeArray(void *reqBuf, char **bmIds, int count, uint32_t flags, const char *nsName, const char *token)
{
    // The buffer holds BmcFreeArrayReq followed by count raw ids of BM_RAW_ID_LEN bytes each,
    // sized by FreeArraySize; with count 3, the ids fill 3 * BM_RAW_ID_LEN bytes starting at
    // sizeof(BmcFreeArrayReq).
    auto *req = static_cast<BmcFreeArrayReq *>(reqBuf);
    req->flags = flags;
    req->count = static_cast<uint32_t>(count);
    auto *ids = static_cast<uint8_t *>(reqBuf) + sizeof(BmcFreeArrayReq);
    // The text ids are checked only for null, which FreeArraySize does; they are not
    // length-checked as the single free does.
    for (int i = 0; i < count; ++i) {
        (void)BmClientDecodeId(bmIds[i], ids + static_cast<size_t>(i) * BM_RAW_ID_LEN);
    }
    int ret = BM_PasterNsAndSecId(nsName, token, req->ns, req->token, "freeArray");
    if (ret != 0) {
        MC_LOG("Memclient freeArray fail: paste NS(%s) failed.", nsName != nullptr ? nsName : "");
    }
    return ret;
}

// Size of a free-array request; 0 when count is out of range.
uint64_t FreeArraySize(char **bmIds, int count)
{
    // A null array, a count of zero or less, or any null entry gives size 0, which both callers
    // treat as a parameter error.
    if (bmIds == nullptr || count <= 0) {
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        if (bmIds[i] == nullptr) {
            return 0;
        }
    }
    // For example, count 2 gives BM_FREE_ARRAY_FIXED_LEN + 2 * BM_RAW_ID_LEN. The 64-bit product
    // of a positive int cannot overflow, and the INT32_MAX cap lets BmAllocContext take the size
    // as an int.
    uint64_t size = BM_FREE_ARRAY_FIXED_LEN + static_cast<uint64_t>(count) * BM_RAW_ID_LEN;
    return size <= INT32_MAX ? size : 0;
}

// Sends an alloc request to nodeId and blocks for the answer. On success it writes the text id of
// the new object into handle->bmId, which must hold BM_ID_BUFFER_LEN bytes.
int AllocInner(BmInfo *handle, uint64_t size, uint32_t flags, uint32_t nodeId)
{
    void *reqBuf = nullptr;
    void *rspBuf = nullptr;
    int ret = BmAllocContext(sizeof(BmcAllocReq), BM_ALLOC_RSP_LEN, &reqBuf, &rspBuf);
    if (ret != 0) {
        MC_LOG("Memclient alloc: alloc context failed(%d).", ret);
        return ret;
    }
    auto *req = static_cast<BmcAllocReq *>(reqBuf);
    auto *rsp = static_cast<BmcAllocRsp *>(rspBuf);
    BmIpcInitContext(req, MF_IPC_OP_ALLOC, sizeof(BmcAllocReq));
    // Any paste failure is reported as BM_ERR_PARAM, not the paste's own code.
    if (BM_PasterNsAndSecId(handle->nsName, handle->token, req->ns, req->token, "alloc") != 0) {
        MC_LOG("Memclient alloc fail: paste src NS(%s) and token failed.", handle->nsName);
        BmFreeContext(reqBuf, rspBuf);
        return BM_ERR_PARAM;
    }
    req->size = size;
    req->flags = flags;
    // nodeId is carried in the body and also picks the link on the next line.
    req->nodeId = nodeId;
    ret = ClientProcessIpcMsg(nodeId, req, sizeof(BmcAllocReq), rsp, BM_ALLOC_RSP_LEN);
    if (ret != 0) {
        MC_LOG("Memclient alloc:process msg failed(%d).", ret);
    } else if (rsp->result != 0) {
        ret = rsp->result;
        MC_LOG("Memclient alloc failed, result(%d).", ret);
    } else {
        // The raw id in the reply is encoded as text into handle->bmId. A text length other than
        // BM_ID_TEXT_CHARS is only logged; the call still returns 0.
        MfBase64EncodeUuid(rsp->id, handle->bmId, BM_RAW_ID_LEN, BM_ID_BUFFER_LEN);
        size_t length = strnlen(handle->bmId, BM_ID_BUFFER_LEN);
        if (length != BM_ID_TEXT_CHARS) {
            MC_LOG("Memclient debug alloc:uuid(%.64s), len(%lu).", handle->bmId, static_cast<unsigned long>(length));
        }
    }
    BmFreeContext(reqBuf, rspBuf);
    return ret;
}

}  // namespace

extern "C" int BM_AllocSec(BmInfo *handle, uint64_t size, uint32_t flags, BmAffinity *affinity)
{
    // Without affinity the request targets node 0; the node is checked before the handle is.
    uint32_t nodeId = affinity != nullptr ? affinity->nodeId : 0;
    if (nodeId > BM_NODE_ID_MAX) {
        MC_LOG("Memclient alloc: invalid, affinity nodeId(%d).", static_cast<int>(nodeId));
        return BM_ERR_PARAM;
    }
    if (handle == nullptr || handle->bmId == nullptr || size == 0) {
        MC_LOG("Memclient alloc: invalid param.");
        return BM_ERR_PARAM;
    }
    // BmClientNsCheck applies the same 1 to BM_NS_FIELD_LEN - 1 length rule as the namespace
    // calls.
    if (BmClientNsCheck(handle->nsName) != 0) {
        MC_LOG("Memclient alloc fail: param invalid.");
        return BM_ERR_PARAM;
    }
    int ret = AllocInner(handle, size, flags, nodeId);
    if (ret != 0) {
        MC_LOG("Memclient alloc: ret(%d).", ret);
    }
    return ret;
}

// Sends an expand request with size and flags for the object in handle to the local link and
// blocks. It returns the link or send code, the head result, or the body result, in that order of
// precedence.
extern "C" int BM_ExpandSec(BmInfo *handle, uint64_t size, uint32_t flags)
{
    if (handle == nullptr || handle->bmId == nullptr || size == 0) {
        MC_LOG("Memclient expend fail: invalid param.");
        return BM_ERR_PARAM;
    }
    size_t length = 0;
    if (!TextIdValid(handle->bmId, &length)) {
        MC_LOG("Memclient expend fail: bmId(%.64s) invalid, len(%d).", handle->bmId, static_cast<int>(length));
        return BM_ERR_PARAM;
    }
    void *reqBuf = nullptr;
    void *rspBuf = nullptr;
    int ret = BmAllocContext(sizeof(BmcExpandReq), BM_EXPAND_RSP_LEN, &reqBuf, &rspBuf);
    if (ret != 0) {
        MC_LOG("Memclient expand: alloc context failed(%d).", ret);
        return ret;
    }
    auto *req = static_cast<BmcExpandReq *>(reqBuf);
    auto *rsp = static_cast<BmcRsp *>(rspBuf);
    BmIpcInitContext(req, MF_IPC_OP_EXPAND, sizeof(BmcExpandReq));
    (void)BmClientDecodeId(handle->bmId, req->id);
    req->size = size;
    req->flags = flags;
    ret = BM_PasterNsAndSecId(handle->nsName, handle->token, req->ns, req->token, "expend");
    if (ret != 0) {
        MC_LOG("Memclient expend fail: paste NS(%s) failed.", handle->nsName != nullptr ? handle->nsName : "");
        BmFreeContext(reqBuf, rspBuf);
        return ret;
    }
    ret = ClientProcessIpcMsg(static_cast<uint32_t>(ClientProcessIpcGetNodeIdLocal()), req, sizeof(BmcExpandReq), rsp,
                              BM_EXPAND_RSP_LEN);
    if (ret != 0) {
        MC_LOG("Memclient expand:process msg failed(%d).", ret);
    } else if (rsp->result != 0) {
        ret = rsp->result;
        MC_LOG("Memclient expand:server response result failed(%d).", ret);
    }
    BmFreeContext(reqBuf, rspBuf);
    return ret;
}

// Sends a one-way free: it returns once the request is handed to the link, without the server's
// result. The answer is counted as owed, which BM_DestroyNSSec later waits for.
extern "C" int BM_FreeSec(BmInfo *handle, uint32_t flags)
{
    if (handle == nullptr || handle->bmId == nullptr) {
        MC_LOG("Memclient free fail: invalid param.");
        return BM_ERR_PARAM;
    }
    size_t length = 0;
    if (!TextIdValid(handle->bmId, &length)) {
        MC_LOG("Param invalid, bmId(%.64s), len(%d).", handle->bmId, static_cast<int>(length));
        return BM_ERR_PARAM;
    }
    // A plain buffer replaces a context here because the answer buffer is allocated inside
    // ClientSendIpcMsg.
    auto *req = static_cast<BmcFreeReq *>(calloc(1, sizeof(BmcFreeReq)));
    if (req == nullptr) {
        MC_LOG("Memclient free: alloc memory failed.");
        return BM_ERR_OUT_OF_MEMORY;
    }
    InitOneWayHead(req, MF_IPC_OP_FREE, sizeof(BmcFreeReq));
    int ret = FillFree(req, handle->bmId, flags, handle->nsName, handle->token);
    if (ret == 0) {
        // The target node comes from the first two raw id bytes, read little-endian: bytes 0x03
        // 0x00 give node 3.
        ret = ClientSendIpcMsg(static_cast<uint32_t>(ClientProcessIpcGetNodeId(req->id)), req, sizeof(BmcFreeReq));
        if (ret != 0) {
            MC_LOG("Memclient free:process msg failed(%d).", ret);
        }
    }
    free(req);
    return ret;
}

// Blocking variant of the free. It takes the id, name and token separately instead of a BmInfo,
// uses a sequenced head, and returns the link, head or body result.
extern "C" int BM_FreeInnerWithCallBack(char *bmId, uint32_t flags, const char *nsName, const char *token)
{
    size_t length = 0;
    if (!TextIdValid(bmId, &length)) {
        MC_LOG("Param invalid, bmId(%.64s), len(%d).", bmId != nullptr ? bmId : "", static_cast<int>(length));
        return BM_ERR_PARAM;
    }
    void *reqBuf = nullptr;
    void *rspBuf = nullptr;
    int ret = BmAllocContext(sizeof(BmcFreeReq), BM_RSP_LEN, &reqBuf, &rspBuf);
    if (ret != 0) {
        MC_LOG("Memclient free: alloc context failed(%d).", ret);
        return ret;
    }
    auto *req = static_cast<BmcFreeReq *>(reqBuf);
    auto *rsp = static_cast<BmcRsp *>(rspBuf);
    BmIpcInitContext(req, MF_IPC_OP_FREE, sizeof(BmcFreeReq));
    ret = FillFree(req, bmId, flags, nsName, token);
    if (ret == 0) {
        ret = ClientProcessIpcMsg(static_cast<uint32_t>(ClientProcessIpcGetNodeId(req->id)), req, sizeof(BmcFreeReq),
                                  rsp, BM_RSP_LEN);
        if (ret != 0) {
            MC_LOG("Memclient free:process msg failed(%d).", ret);
        } else if (rsp->result != 0) {
            ret = rsp->result;
            MC_LOG("Memclient alloc:server response result failed(%d).", ret);
        }
    }
    BmFreeContext(reqBuf, rspBuf);
    return ret;
}

// One-way free of count ids in a single request. A null nsName is rejected up front, and like
// BM_FreeSec, a 0 return only means the send was issued.
extern "C" int BM_BatchFreeSec(char **bmIds, int count, uint32_t flags, const char *nsName, const char *token)
{
    uint64_t size = FreeArraySize(bmIds, count);
    if (nsName == nullptr || size == 0) {
        MC_LOG("Param is invalid.");
        return BM_ERR_PARAM;
    }
    void *req = calloc(1, size);
    if (req == nullptr) {
        MC_LOG("Memclient free array: alloc memory failed.");
        return BM_ERR_OUT_OF_MEMORY;
    }
    InitOneWayHead(req, MF_IPC_OP_FREE_ARRAY, static_cast<uint32_t>(size));
    int ret = FillFreeArray(req, bmIds, count, flags, nsName, token);
    if (ret == 0) {
        const uint8_t *first = static_cast<uint8_t *>(req) + sizeof(BmcFreeArrayReq);
        // The whole batch goes to the node encoded in the first id; the nodes of the other ids are
        // not consulted.
        ret = ClientSendIpcMsg(static_cast<uint32_t>(ClientProcessIpcGetNodeId(first)), req, size);
        if (ret != 0) {
            MC_LOG("Memclient free array:process msg failed(%d).", ret);
        }
    }
    free(req);
    return ret;
}

// Blocking variant of BM_BatchFreeSec. A null nsName is not rejected up front; it reaches the
// paste, which returns -1.
extern "C" int BM_FreeArrayInnerWithCallBack(char **bmIds, int count, uint32_t flags, const char *nsName,
                                             const char *token)
{
    uint64_t size = FreeArraySize(bmIds, count);
    if (size == 0) {
        MC_LOG("Param invalid.");
        return BM_ERR_PARAM;
    }
    void *reqBuf = nullptr;
    void *rspBuf = nullptr;
    // The cast to int is exact because FreeArraySize never returns more than INT32_MAX.
    int ret = BmAllocContext(static_cast<int>(size), BM_RSP_LEN, &reqBuf, &rspBuf);
    if (ret != 0) {
        MC_LOG("Memclient freeArray: alloc context failed(%d).", ret);
        return ret;
    }
    BmIpcInitContext(reqBuf, MF_IPC_OP_FREE_ARRAY, static_cast<uint32_t>(size));
    ret = FillFreeArray(reqBuf, bmIds, count, flags, nsName, token);
    if (ret == 0) {
        const uint8_t *first = static_cast<uint8_t *>(reqBuf) + sizeof(BmcFreeArrayReq);
        auto *rsp = static_cast<BmcRsp *>(rspBuf);
        ret =
            ClientProcessIpcMsg(static_cast<uint32_t>(ClientProcessIpcGetNodeId(first)), reqBuf, size, rsp, BM_RSP_LEN);
        if (ret != 0) {
            MC_LOG("Memclient freeArray array:process msg failed(%d).", ret);
        } else if (rsp->result != 0) {
            ret = rsp->result;
            MC_LOG("Memclient freeArray:server response result failed(%d).", ret);
        }
    }
    BmFreeContext(reqBuf, rspBuf);
    return ret;
}

// Sends one copy request holding both ids, both offsets and the length to the local link. Only the
// length range 1 to BM_LENGTH_MAX is checked here; the offsets go out as given.
extern "C" int BM_CopySec(BmInfo *src, uint64_t srcOffset, BmInfo *dst, uint64_t dstOffset, uint64_t length,
                          uint64_t unused)
{
    (void)unused;
    int ret = BmInfoCheck(src, "copy_srcBM");
    if (ret != 0) {
        return ret;
    }
    ret = BmInfoCheck(dst, "copy_dstBM");
    if (ret != 0) {
        return ret;
    }
    if (length == 0 || length > BM_LENGTH_MAX) {
        return BM_ERR_PARAM;
    }
    void *reqBuf = nullptr;
    void *rspBuf = nullptr;
    ret = BmAllocContext(sizeof(BmcCopyReq), BM_RSP_LEN, &reqBuf, &rspBuf);
    if (ret != 0) {
        MC_LOG("Memclient copy: alloc context failed(%d).", ret);
        return ret;
    }
    auto *req = static_cast<BmcCopyReq *>(reqBuf);
    auto *rsp = static_cast<BmcRsp *>(rspBuf);
    BmIpcInitContext(req, MF_IPC_OP_COPY, sizeof(BmcCopyReq));
    (void)BmClientDecodeId(src->bmId, req->srcId);
    (void)BmClientDecodeId(dst->bmId, req->dstId);
    req->srcOffset = srcOffset;
    req->dstOffset = dstOffset;
    req->length = length;
    // The source fields are pasted first; the destination is pasted only if that succeeded, so ret
    // holds the first failure.
    ret = BM_PasterNsAndSecId(src->nsName, src->token, req->srcNs, req->srcToken, "copy src");
    if (ret == 0) {
        ret = BM_PasterNsAndSecId(dst->nsName, dst->token, req->dstNs, req->dstToken, "copy dst");
    }
    if (ret == 0) {
        ret = ClientProcessIpcMsg(static_cast<uint32_t>(ClientProcessIpcGetNodeIdLocal()), req, sizeof(BmcCopyReq), rsp,
                                  BM_RSP_LEN);
        if (ret != 0) {
            MC_LOG("Memclient copy:process msg failed(%d).", ret);
        } else if (rsp->result != 0) {
            ret = rsp->result;
            MC_LOG("Memclient copy failed, result(%d).", ret);
        }
    }
    BmFreeContext(reqBuf, rspBuf);
    return ret;
}
