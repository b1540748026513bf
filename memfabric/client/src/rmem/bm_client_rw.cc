// Read and write calls of the client library.
#include <stdlib.h>
#include <string.h>

#include "chkmem.h"
#include "memfabric/client/src/rmem/bm_client_log.h"
#include "memfabric/client/src/rmem/bm_client_msg.h"
#include "memfabric/client/src/rmem/bm_client_req.h"

namespace {

// The fabric drops reads it cannot answer in one reply.
constexpr uint64_t BM_READ_LENGTH_MAX = 0x3FFFFFFFULL;

// Rejects only a length strictly above limit, so a length equal to the limit passes; for example,
// with limit 0x3FFFFFFF the length 0x40000000 gives BM_ERR_TOO_LARGE and 0x3FFFFFFF gives 0.
int CheckLength(uint64_t length, uint64_t limit)
{
    if (length > limit) {
        MC_LOG("Length(%llu) is max than %llu.", static_cast<unsigned long long>(length),
               static_cast<unsigned long long>(limit));
        return BM_ERR_TOO_LARGE;
    }
    return 0;
}

// The raw id of the request: copied as it stands with BM_FLAG_RAW_ID, else
// decoded from the text.
int FillId(uint8_t *field, const char *bmId, uint32_t flags)
{
    // Here bmId is taken as BM_RAW_ID_LEN raw bytes rather than text, and memcpy_s's result (0 on
    // success) becomes the caller's result.
    if ((flags & BM_FLAG_RAW_ID) != 0) {
        return memcpy_s(field, BM_RAW_ID_LEN, bmId, BM_RAW_ID_LEN);
    }
    return BmClientDecodeId(bmId, field);
}

// A text id is printed up to 64 characters; a raw id is printed from fixed offsets of its bytes:
// node from the first 2 bytes, root from the first 8 (which overlap node), slice from offset 16
// and serial from offset 32.
void LogFailedObject(const char *what, const char *bmId, uint32_t flags)
{
    if ((flags & BM_FLAG_RAW_ID) == 0) {
        MC_LOG("Memclient %s fail: bmId(%.64s) failed.", what, bmId);
        return;
    }
    uint16_t node = 0;
    uint32_t serial = 0;
    uint64_t root = 0;
    uint64_t slice = 0;
    (void)memcpy(&node, bmId, sizeof(node));
    (void)memcpy(&root, bmId, sizeof(root));
    (void)memcpy(&slice, bmId + 16, sizeof(slice));
    (void)memcpy(&serial, bmId + 32, sizeof(serial));
    MC_LOG("Memclient %s fail: bm(%u-%u-%lld-%lld) failed.", what, static_cast<unsigned>(node), serial,
           static_cast<long long>(root), static_cast<long long>(slice));
}

// The request and the reply's head live on the stack, and the reply's data
// lands in the caller's buffer: no reply-sized buffer and no second copy.
int ReadInner(BmInfo *handle, uint64_t offset, uint64_t length, void *buffer, uint32_t flags)
{
    // The request is padded to BM_READ_REQ_LEN, so the wire length stays fixed whatever the size
    // of BmcRwReq.
    struct {
        BmcRwReq fields;
        uint8_t pad[BM_READ_REQ_LEN - sizeof(BmcRwReq)];
    } req{};
    static_assert(sizeof(req) == BM_READ_REQ_LEN, "read request");
    BmcRsp rsp{};
    // The reply is received in three pieces: the head, then exactly length bytes into the caller's
    // buffer, then this tail for whatever the reply holds past the data.
    uint8_t tail[BM_RSP_LEN - BM_READ_DATA_OFFSET] = {};
    // The data piece starts right after the head only because the head is exactly
    // BM_READ_DATA_OFFSET bytes long.
    static_assert(sizeof(BmcRsp) == BM_READ_DATA_OFFSET, "read reply head");
    // Each call takes one sequence number here, even when a later step fails before anything is
    // sent.
    BmIpcInitContext(&req, MF_IPC_OP_READ, BM_READ_REQ_LEN);
    int ret = FillId(req.fields.id, handle->bmId, flags);
    if (ret != 0) {
        MC_LOG("Memclient read: mem cpy failed(%d).", ret);
        return ret;
    }
    req.fields.offset = offset;
    req.fields.length = length;
    req.fields.flags = flags;
    ret = BM_PasterNsAndSecId(handle->nsName, handle->token, req.fields.ns, req.fields.token, "read");
    if (ret != 0) {
        return ret;
    }
    RyxRpcMessage out[] = {{&req, sizeof(req)}};
    RyxRpcMessage in[] = {{&rsp, sizeof(rsp)}, {buffer, length}, {tail, sizeof(tail)}};
    // The node comes from the first 16 bits of the raw id, so the id must be filled before this
    // line.
    auto nodeId = static_cast<uint32_t>(ClientProcessIpcGetNodeId(req.fields.id));
    ret = ClientProcessIpcMsgGathered(nodeId, {1, out}, {3, in});
    if (ret != 0) {
        MC_LOG("Memclient read: process msg failed(%d).", ret);
    } else if (rsp.result != 0) {
        ret = rsp.result;
        MC_LOG("Memclient read: server response result failed(%d).", ret);
    }
    return ret;
}

int WriteInner(BmInfo *handle, uint64_t offset, uint64_t length, const void *buffer, uint32_t flags)
{
    // The caller has already checked length against BM_LENGTH_MAX, and the payload follows the
    // fixed part in a single request buffer.
    uint64_t reqSize = BM_WRITE_FIXED_LEN + length;
    void *reqBuf = nullptr;
    void *rspBuf = nullptr;
    // A size beyond INT32_MAX is passed as -1, which BmAllocContext rejects, since it takes no
    // size that is not above 0.
    int ret = BmAllocContext(reqSize <= INT32_MAX ? static_cast<int>(reqSize) : -1, BM_RSP_LEN, &reqBuf, &rspBuf);
    if (ret != 0) {
        MC_LOG("Memclient write: alloc context failed(%d).", ret);
        return ret;
    }
    auto *req = static_cast<BmcRwReq *>(reqBuf);
    auto *rsp = static_cast<BmcRsp *>(rspBuf);
    // The cast cannot truncate, because reqSize reached this point only at or below INT32_MAX.
    BmIpcInitContext(req, MF_IPC_OP_WRITE, static_cast<uint32_t>(reqSize));
    ret = FillId(req->id, handle->bmId, flags);
    if (ret != 0) {
        MC_LOG("Memclient write: mem cpy failed(%d).", ret);
    } else {
        req->offset = offset;
        req->length = length;
        req->flags = flags;
        ret = BM_PasterNsAndSecId(handle->nsName, handle->token, req->ns, req->token, "write");
    }
    // Each step runs only while ret is still 0, so every path reaches BmFreeContext exactly once.
    if (ret == 0) {
        // Copies the caller's data right behind the fixed request fields.
        ret = memcpy_s(static_cast<char *>(reqBuf) + sizeof(BmcRwReq), length, buffer, length);
        if (ret != 0) {
            MC_LOG("buffer memcpy failed (%d).", ret);
        }
    }
    if (ret == 0) {
        ret = ClientProcessIpcMsg(static_cast<uint32_t>(ClientProcessIpcGetNodeId(req->id)), req, reqSize, rsp,
                                  BM_RSP_LEN);
        if (ret != 0) {
            MC_LOG("Memclient write: process msg failed(%d).", ret);
        } else if (rsp->result != 0) {
            ret = rsp->result;
            MC_LOG("Memclient write: server response result failed(%d).", ret);
        }
    }
    BmFreeContext(reqBuf, rspBuf);
    return ret;
}

}  // namespace

extern "C" int BM_ReadSec(BmInfo *handle, uint64_t offset, uint64_t length, void *buffer, uint32_t flags)
{
    // A zero length counts as a parameter error, not a length error.
    if (handle == nullptr || handle->bmId == nullptr || length == 0) {
        MC_LOG("Memclient sec read, param invalid.");
        return BM_ERR_PARAM;
    }
    // Reads must fit both the general limit and the limit of a single reply; the smaller one
    // decides.
    int ret = CheckLength(length, BM_LENGTH_MAX);
    if (ret == 0) {
        ret = CheckLength(length, BM_READ_LENGTH_MAX);
    }
    if (ret != 0) {
        return ret;
    }
    // The buffer is checked after the length, so an oversized length with a null buffer reports
    // BM_ERR_TOO_LARGE.
    if (buffer == nullptr) {
        MC_LOG("Memclient sec read: buffer is NULL.");
        return BM_ERR_PARAM;
    }
    ret = ReadInner(handle, offset, length, buffer, flags);
    if (ret != 0) {
        LogFailedObject("read", handle->bmId, flags);
    }
    return ret;
}

extern "C" int BM_WriteSec(BmInfo *handle, uint64_t offset, uint64_t length, const void *buffer, uint32_t flags)
{
    if (handle == nullptr || handle->bmId == nullptr || length == 0) {
        MC_LOG("Memclient sec write: bmId is NULL.");
        return BM_ERR_PARAM;
    }
    // Writes are checked only against BM_LENGTH_MAX, since their data travels in the request and
    // not in a reply.
    int ret = CheckLength(length, BM_LENGTH_MAX);
    if (ret != 0) {
        return ret;
    }
    if (buffer == nullptr) {
        MC_LOG("Memclient sec write: buffer is NULL.");
        return BM_ERR_PARAM;
    }
    ret = WriteInner(handle, offset, length, buffer, flags);
    if (ret != 0) {
        LogFailedObject("write", handle->bmId, flags);
    }
    return ret;
}
