// The module-0 handler of the client IPC servers: one task per request on an
// "MfIpc" thread builds the reply, checks the request's length and text
// fields, runs the object operation and answers.
#include "memfabric/vexl/rmem/bmobj_ipc.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "common/util/bulk_pages.h"
#include "memfabric/common/mf_log.h"
#include "memfabric/control/cluster/cluster_link.h"
#include "memfabric/gtm/spa/lva/lva_hold.h"
#include "memfabric/platform/communication/trans_ipc.h"
#include "memfabric/utils/algs/mf_base64.h"
#include "memfabric/vexl/rmem/bm_server_internal.h"
#include "memfabric/vexl/rmem/bmobj_alloc.h"
#include "memfabric/vexl/rmem/bmobj_data.h"
#include "memfabric/vexl/rmem/bmobj_ipc_gather.h"
#include "memfabric/vexl/rmem/bmobj_map.h"
#include "memfabric/vexl/rmem/bmobj_ns.h"
#include "memfabric/vexl/rmem/bmobj_swap_ops.h"

namespace {

// Result placed in the reply header when the local node's link state is reported down;
// BmobjProcessMsg then sends the reply without running any handler.
constexpr int32_t IPC_LINK_DOWN = -193;
// Exact size of a read request and the minimum size of a write request; a write's data starts
// right after these bytes.
constexpr uint32_t READ_REQ_LEN = sizeof(BmIpcRwReq) + 8;
// A read reply is the 168-byte head, the data, then 4 bytes.
constexpr uint32_t READ_RSP_TAIL = 4;
// Smallest valid free-array request: the fixed part with no ids. Any extra length must hold whole
// BmInnerId entries.
constexpr uint32_t FREE_ARRAY_MIN_LEN = sizeof(BmIpcFreeArrayReq) + 4;
// Smallest valid gather request: the fixed part with an empty info buffer.
constexpr uint32_t GATHER_MIN_LEN = sizeof(BmIpcGatherReq) + 4;

// Process-wide flag written by BmObjSkipFdSocketForTest and read by BmObjSkipFdSocket. It is a
// lone flag with no data published alongside it, so relaxed ordering is enough.
std::atomic<int> gSkipFdSocket{0};

using PreCheck = int (*)(MfIpcMsgHead *req);
using Handler = int (*)(MfIpcMsgHead *req, MfIpcMsgHead **rsp);

// Views a message through a request or reply layout without checking anything; the pre-check for
// the opcode must already have proved the length covers the fields that are read.
template <typename T>
T *As(MfIpcMsgHead *msg)
{
    return reinterpret_cast<T *>(msg);
}

void Terminate(MfIpcMsgHead *req, uint32_t pos)
{
    // Forces a NUL at a fixed byte offset of the request, so a text field read later as a C string
    // stops inside the checked length. Every offset used is below the exact or minimum length
    // checked just before.
    reinterpret_cast<char *>(req)[pos] = '\0';
}

bool Isolated()
{
    // Non-zero switch means namespaces are isolated per tenant: ns and object requests then carry
    // tokens that are checked.
    return BmObjGetMultiUserSecSwitch() != 0;
}

bool IsGather(uint32_t opcode)
{
    // Relies on the gather opcodes forming one contiguous range from the default-memory gather to
    // the slice gather.
    return opcode >= MF_IPC_OP_GATHER_DEFAULT_MEM && opcode <= MF_IPC_OP_GATHER_SLICE;
}

// The result of a request: header and body word, opcode 2 in the body only,
// the gathers' body word at 236.
int SetResult(MfIpcMsgHead *rsp, int32_t code)
{
    // Gather replies use a different body layout, so their body result is written through
    // BmIpcGatherRsp rather than BmIpcRsp.
    if (IsGather(rsp->opcode)) {
        As<BmIpcGatherRsp>(rsp)->result = code;
    } else {
        As<BmIpcRsp>(rsp)->result = code;
    }
    // For the namespace query only the body carries the code. The header keeps the 0 the pre-check
    // stored, and ProcessRow returns that header value.
    if (rsp->opcode != MF_IPC_OP_QUERY_NS) {
        rsp->result = code;
    }
    return code;
}

// ---- pre-checks ----

int ExactLen(const MfIpcMsgHead *req, uint32_t need)
{
    // Any mismatch gives -1, so a fixed-size request one byte short or one byte long is refused
    // before its fields are read.
    return req->totalLen == need ? 0 : -1;
}

// Create and destroy share one layout, so both run this check.
int BmPreHandleNsMsg(MfIpcMsgHead *req)
{
    if (ExactLen(req, sizeof(BmIpcNsReq)) != 0) {
        return -1;
    }
    // Offset 227 is also terminated for the query, alloc and gather requests, so those layouts
    // share a text field that ends there.
    Terminate(req, 227);
    return 0;
}

int BmPreHandleCreateNsMsg(MfIpcMsgHead *req)
{
    return BmPreHandleNsMsg(req);
}

int BmPreHandleDestoryNsMsg(MfIpcMsgHead *req)
{
    return BmPreHandleNsMsg(req);
}

int BmPreHandleQueryNSMsg(MfIpcMsgHead *req)
{
    if (ExactLen(req, sizeof(BmIpcQueryNsReq)) != 0) {
        return -1;
    }
    Terminate(req, 227);
    return 0;
}

int BmPreHandleAllocMsg(MfIpcMsgHead *req)
{
    if (ExactLen(req, sizeof(BmIpcAllocReq)) != 0) {
        return -1;
    }
    Terminate(req, 227);
    return 0;
}

int BmPreHandleAllocRemoteMsg(MfIpcMsgHead *req)
{
    return BmPreHandleAllocMsg(req);
}

int BmPreHandleFreeMsg(MfIpcMsgHead *req)
{
    if (ExactLen(req, sizeof(BmIpcFreeReq)) != 0) {
        return -1;
    }
    // The free request layout puts its terminated text field at a different offset from the alloc
    // and ns requests.
    Terminate(req, 275);
    return 0;
}

int BmPreHandleFreeArrayMsg(MfIpcMsgHead *req)
{
    // The minimum length is tested first, so the subtraction cannot wrap. Because of the integer
    // division, trailing bytes shorter than one id are tolerated: a total of FREE_ARRAY_MIN_LEN +
    // 2 * sizeof(BmInnerId) + 1 still passes with count 2.
    if (req->totalLen < FREE_ARRAY_MIN_LEN ||
        As<BmIpcFreeArrayReq>(req)->count != (req->totalLen - FREE_ARRAY_MIN_LEN) / sizeof(BmInnerId)) {
        return -1;
    }
    Terminate(req, 235);
    return 0;
}

int BmPreHandleCopyMsg(MfIpcMsgHead *req)
{
    if (ExactLen(req, sizeof(BmIpcCopyReq)) != 0) {
        return -1;
    }
    // The copy request names two objects, and each has its own text field to bound.
    Terminate(req, 271);
    Terminate(req, 423);
    return 0;
}

int BmPreHandleMmapMsg(MfIpcMsgHead *req)
{
    if (ExactLen(req, sizeof(BmIpcMmapReq)) != 0) {
        return -1;
    }
    Terminate(req, 271);
    return 0;
}

int BmPreHandleExpandMsg(MfIpcMsgHead *req)
{
    if (ExactLen(req, sizeof(BmIpcExpandReq)) != 0) {
        return -1;
    }
    Terminate(req, 287);
    return 0;
}

int BmPreHandleSpecificSwapInMsg(MfIpcMsgHead *req)
{
    if (ExactLen(req, sizeof(BmIpcSwapInReq)) != 0) {
        return -1;
    }
    // The swap-in request carries several text fields (file, namespace, object id and others);
    // each one is ended at its fixed offset.
    for (uint32_t pos : {203U, 267U, 299U, 379U, 475U}) {
        Terminate(req, pos);
    }
    return 0;
}

int BmPreHandleReadMsg(MfIpcMsgHead *req)
{
    // A read request carries no data, so its length is exact. The bytes asked for are bounded
    // separately in BmobjAllocRsp.
    if (ExactLen(req, READ_REQ_LEN) != 0) {
        return -1;
    }
    Terminate(req, 295);
    return 0;
}

int BmPreHandleWriteMsg(MfIpcMsgHead *req)
{
    // Compared as total - 336, so no data length can wrap the sum.
    if (req->totalLen < READ_REQ_LEN || As<BmIpcRwReq>(req)->length != req->totalLen - READ_REQ_LEN) {
        return -1;
    }
    Terminate(req, 295);
    return 0;
}

int BmPreHandleResAttriMsg(MfIpcMsgHead *req)
{
    // Only the length is checked; this request has no text field to terminate.
    return ExactLen(req, sizeof(BmIpcResAttriReq));
}

int BmPreHandleGather(MfIpcMsgHead *req, uint32_t kind)
{
    auto *body = As<BmIpcGatherReq>(req);
    // infoLen must account for every byte after the fixed part. The cast to uint32_t further down
    // is exact because infoLen then equals a uint32_t difference.
    if (req->totalLen < GATHER_MIN_LEN || body->infoLen != req->totalLen - GATHER_MIN_LEN) {
        return -1;
    }
    // Beyond the length check, the info buffer's contents are validated according to kind. All
    // three default gather opcodes pass kind 0 here, and the slice gather passes 3.
    if (BmIpcGatherCheckInfo(kind, body->info, static_cast<uint32_t>(body->infoLen)) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather check decode buff failed.");
        return -1;
    }
    Terminate(req, 227);
    Terminate(req, 291);
    return 0;
}

int BmPreHandleGatherDefaultMsg(MfIpcMsgHead *req)
{
    return BmPreHandleGather(req, 0);
}

int BmPreHandleGatherGatherSliceMsg(MfIpcMsgHead *req)
{
    return BmPreHandleGather(req, 3);
}

// ---- handlers ----

int BmCreateNsMsg(MfIpcMsgHead *req, MfIpcMsgHead **rsp)
{
    // Creation always goes through the token-taking call, whether or not isolation is on.
    auto *body = As<BmIpcNsReq>(req);
    return SetResult(*rsp, BmObj_CreateNSSec(body->ns, body->token));
}

int BmDestoryNsMsg(MfIpcMsgHead *req, MfIpcMsgHead **rsp)
{
    auto *body = As<BmIpcNsReq>(req);
    // Without isolation the token is ignored and any caller may destroy the namespace.
    int ret = Isolated() ? BmObj_DestroyNSChecked(body->ns, body->token) : BmObj_DestroyNS(body->ns);
    if (ret == BM_ERR_SEC) {
        MF_LOG_LIMIT(MF_LOG_ERROR,
                     "Bm destory ns Msg process: multi user security check failed, ns(%s), token(len:%d).", body->ns,
                     static_cast<int>(BM_TOKEN_LEN));
    }
    return SetResult(*rsp, ret);
}

int BmHandleQueryNSMsg(MfIpcMsgHead *req, MfIpcMsgHead **rsp)
{
    auto *body = As<BmIpcQueryNsReq>(req);
    auto *out = As<BmIpcValueRsp>(*rsp);
    uint8_t *list = nullptr;
    uint32_t count = 0;
    // The list holds count ids followed by count 64-bit lengths in one buffer that this handler
    // frees. Elements are read with memcpy, so no alignment of the buffer is assumed.
    int ret = BmMetaNsTraverseItem(body->ns, &list, &count);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "diagnose bm query NS failed(%d), ns(%s).", ret, body->ns);
        return SetResult(*rsp, ret);
    }
    // The listing is a diagnosis dump, logged at error level so it shows under the limited logger.
    MF_LOG_LIMIT(MF_LOG_ERROR, " NameSpace     :%s BmNum         :%d", body->ns, static_cast<int>(count));
    uint64_t total = 0;
    const uint8_t *lengths = list + static_cast<size_t>(count) * sizeof(BmInnerId);
    for (uint32_t i = 0; i < count; ++i) {
        BmInnerId id;
        uint64_t len = 0;
        memcpy(&id, list + static_cast<size_t>(i) * sizeof(BmInnerId), sizeof(id));
        memcpy(&len, lengths + static_cast<size_t>(i) * sizeof(len), sizeof(len));
        char text[BM_IPC_ID_TEXT_LEN] = {0};
        MfBase64EncodeUuid(reinterpret_cast<const uint8_t *>(&id), text, sizeof(id), sizeof(text));
        MF_LOG_LIMIT(MF_LOG_ERROR, " [%d] bmId      :%s    (%u-%u)", static_cast<int>(i), text, BmInnerIdNodeId(&id),
                     id.serial);
        MF_LOG_LIMIT(MF_LOG_ERROR, " [%d] bmSize    :%lu         ", static_cast<int>(i),
                     static_cast<unsigned long>(len));
        total += len;
    }
    free(list);
    // Reply value is the summed size of all objects: two objects of 4096 and 8192 bytes give
    // 12288. An empty namespace gives 0.
    out->value = total;
    return SetResult(*rsp, 0);
}

// The check only runs with isolation on. On failure the error is returned without touching the
// reply, and the caller sets BM_ERR_SEC.
int AllocSecCheck(BmIpcAllocReq *body, const char *what)
{
    if (Isolated() && BmObjMultiUserSecCheck(body->ns, body->token) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm %s Msg process: multi user security check failed, ns(%s), token(len:%d).", what,
                     body->ns, static_cast<int>(BM_TOKEN_LEN));
        return BM_ERR_SEC;
    }
    return 0;
}

int BmAllocMsg(MfIpcMsgHead *req, MfIpcMsgHead **rsp)
{
    auto *body = As<BmIpcAllocReq>(req);
    if (AllocSecCheck(body, "alloc") != 0) {
        return SetResult(*rsp, BM_ERR_SEC);
    }
    BmInnerId id{};
    // The id is written to the reply only after the allocation succeeds, so a failed reply keeps
    // the zeroed id from BmobjAllocRsp.
    int ret = BmObj_Alloc(body->ns, body->size, body->flags, body->affinity, &id);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm alloc msg process failed (%d).", ret);
        return SetResult(*rsp, ret);
    }
    memcpy(&As<BmIpcAllocRsp>(*rsp)->id, &id, sizeof(id));
    return SetResult(*rsp, 0);
}

int BmAllocRemoteMsg(MfIpcMsgHead *req, MfIpcMsgHead **rsp)
{
    auto *body = As<BmIpcAllocReq>(req);
    // The token is checked as for a local allocation: the object lands in
    // the named namespace all the same.
    if (AllocSecCheck(body, "alloc remote") != 0) {
        return SetResult(*rsp, BM_ERR_SEC);
    }
    BmInnerId id{};
    int ret = BmObj_RemoteAlloc(body->ns, body->size, body->flags, body->affinity, &id);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm alloc remote msg process failed %d.", ret);
        return SetResult(*rsp, ret);
    }
    memcpy(&As<BmIpcAllocRsp>(*rsp)->id, &id, sizeof(id));
    return SetResult(*rsp, 0);
}

// Returns 0 without looking at the token when isolation is off. Otherwise it checks that the token
// grants op on this object in ns, passing a local copy so anything MultiUserCheck does to its
// argument never reaches the caller's id.
int ObjectCheck(const BmInnerId *id, const char *ns, const uint8_t *token, const char *op)
{
    if (!Isolated()) {
        return 0;
    }
    BmInnerId copy;
    memcpy(&copy, id, sizeof(copy));
    return MultiUserCheck(&copy, ns, token, op);
}

int BmFreeMsg(MfIpcMsgHead *req, MfIpcMsgHead **rsp)
{
    auto *body = As<BmIpcFreeReq>(req);
    BmInnerId id;
    // The id is copied out of the request with memcpy, so no aligned access to the message field
    // is assumed.
    memcpy(&id, &body->id, sizeof(id));
    int ret = ObjectCheck(&id, body->ns, body->token, "Free");
    if (ret == 0) {
        ret = BmObj_Free(&id, body->flags);
    }
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm free Msg process failed %d.", ret);
    }
    return SetResult(*rsp, ret);
}

int BmFreeArrayMsg(MfIpcMsgHead *req, MfIpcMsgHead **rsp)
{
    auto *body = As<BmIpcFreeArrayReq>(req);
    // With count 0 the vector is empty, the copy and the checks are skipped, and BmObj_FreeArray
    // is called with 0 ids.
    std::vector<BmInnerId> ids(body->count);
    if (body->count != 0) {
        memcpy(ids.data(), body->ids, static_cast<size_t>(body->count) * sizeof(BmInnerId));
    }
    // Every id is checked before any is freed: one id of another tenant
    // among the array must not be freed with the rest.
    int ret = 0;
    for (uint32_t i = 0; i < body->count && ret == 0; ++i) {
        ret = ObjectCheck(&ids[i], body->ns, body->token, "FreeArray");
    }
    if (ret == 0) {
        // The cast is exact: the pre-check ties count to the message length, which fits in 32
        // bits.
        ret = BmObj_FreeArray(ids.data(), static_cast<int32_t>(body->count), body->flags);
    }
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm free Msg process failed %d.", ret);
    }
    return SetResult(*rsp, ret);
}

void IdText(const BmInnerId *id, char *text)
{
    // Fills text with the base64 form of the id, bounded to BM_IPC_ID_TEXT_LEN bytes.
    MfBase64EncodeUuid(reinterpret_cast<const uint8_t *>(id), text, sizeof(BmInnerId), BM_IPC_ID_TEXT_LEN);
}

// With isolation on, each side of the copy is packed with its own namespace and token into a block
// from CreateBmInfo. Both sides are then passed by id text to BmObj_CopySec. Every path that
// created a block destroys it: the source is destroyed if the destination fails, and both are
// destroyed after the copy.
int CopySecured(BmIpcCopyReq *body)
{
    BmInfo src{};
    BmInfo dst{};
    char srcText[BM_IPC_ID_TEXT_LEN] = {0};
    char dstText[BM_IPC_ID_TEXT_LEN] = {0};
    IdText(&body->srcId, srcText);
    IdText(&body->dstId, dstText);
    int ret = CreateBmInfo(&src, &body->srcId, body->srcNs, body->srcToken, BM_IPC_INFO_BLOCK_LEN);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Memclient copy fail: createSrcBmInfo, bmId(%s), ns(%s), token(len:%d) failed.",
                     srcText, body->srcNs, static_cast<int>(BM_TOKEN_LEN));
        return ret;
    }
    ret = CreateBmInfo(&dst, &body->dstId, body->dstNs, body->dstToken, BM_IPC_INFO_BLOCK_LEN);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Memclient copy fail: createDstBmInfo, bmId(%s), ns(%s), token(len:%d) failed.",
                     dstText, body->dstNs, static_cast<int>(BM_TOKEN_LEN));
        DestroyBmInfo(&src);
        return ret;
    }
    // The handles point into the two info blocks and the local text buffers, so they are only used
    // before DestroyBmInfo runs.
    BmObjHandle s{srcText, src.ns, src.token};
    BmObjHandle d{dstText, dst.ns, dst.token};
    ret = BmObj_CopySec(&s, body->srcOffset, &d, body->dstOffset, body->length);
    DestroyBmInfo(&src);
    DestroyBmInfo(&dst);
    return ret;
}

int BmCopyMsg(MfIpcMsgHead *req, MfIpcMsgHead **rsp)
{
    auto *body = As<BmIpcCopyReq>(req);
    int ret;
    if (Isolated()) {
        ret = CopySecured(body);
    } else {
        BmInnerId src;
        BmInnerId dst;
        memcpy(&src, &body->srcId, sizeof(src));
        memcpy(&dst, &body->dstId, sizeof(dst));
        // Without isolation the tokens in the request are not looked at, and the copy runs on the
        // raw ids.
        ret = BmObj_Copy(&src, body->srcOffset, &dst, body->dstOffset, body->length);
    }
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm copy msg failed %d.", ret);
    }
    return SetResult(*rsp, ret);
}

// Accepts the request and does nothing with it; only the header result is set.
int BmGatherCopyMsg(MfIpcMsgHead *, MfIpcMsgHead **rsp)
{
    (*rsp)->result = 0;
    return 0;
}

int BmMmapMsg(MfIpcMsgHead *req, MfIpcMsgHead **rsp)
{
    auto *body = As<BmIpcMmapReq>(req);
    BmInnerId id;
    memcpy(&id, &body->id, sizeof(id));
    int ret = ObjectCheck(&id, body->ns, body->token, "Map");
    uint32_t *descriptorIds = nullptr;
    uint64_t *offsets = nullptr;
    uint32_t *lengths = nullptr;
    uint32_t count = 0;
    uint64_t length = 0;
    if (ret == 0) {
        // The reply's blocks count as mapped by the asking process from now.
        LvaHoldBeginReply(req->holderKey);
        ret = BmObj_Map(&id, &descriptorIds, &count, &length, &offsets, &lengths);
        if (ret != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm mmap process failed %d.", ret);
        }
    }
    // The fixed reply has room for BM_IPC_MMAP_INLINE_REGIONS regions. More regions need the reply
    // replaced first, and a failure there turns the whole map into -1.
    if (ret == 0 && count > BM_IPC_MMAP_INLINE_REGIONS) {
        int up = BmMmapUpdateRspContext(count, rsp);
        if (up != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "update rsp context failed, ret %d.", up);
            ret = -1;
        }
    }
    // Reports 1 only when the map succeeded and the reply can carry every region; a failed check,
    // map or reply growth reports 0.
    LvaHoldEndReply(ret == 0 ? 1 : 0);
    if (ret == 0) {
        // The reply pointer is read again here because BmMmapUpdateRspContext may have replaced
        // *rsp.
        auto *out = As<BmIpcMmapRsp>(*rsp);
        out->length = length;
        out->count = count;
        for (uint32_t i = 0; i < count; ++i) {
            BmIpcMmapRegion region{offsets[i], lengths[i], descriptorIds[i]};
            memcpy(&out->regions[i], &region, sizeof(region));
        }
    }
    // The arrays are freed on every path. On failure they may still be null, which free accepts.
    free(descriptorIds);
    free(offsets);
    free(lengths);
    return SetResult(*rsp, ret);
}

int BmPreHandleUnmapMsg(MfIpcMsgHead *req)
{
    // The count sits before the regions, so any length shorter than the regions' start cannot hold
    // it and is refused.
    if (req->totalLen < MF_IPC_UNMAP_REGIONS_AT) {
        return -1;
    }
    uint32_t count = 0;
    memcpy(&count, reinterpret_cast<uint8_t *>(req) + MF_IPC_UNMAP_COUNT_AT, sizeof(count));
    // Computed in 64 bits, so a huge count cannot wrap. A count of 3 needs exactly
    // MF_IPC_UNMAP_REGIONS_AT + 3 * MF_IPC_UNMAP_REGION_LEN bytes, with no extra bytes allowed.
    uint64_t need = MF_IPC_UNMAP_REGIONS_AT + static_cast<uint64_t>(count) * MF_IPC_UNMAP_REGION_LEN;
    return need == req->totalLen ? 0 : -1;
}

// The sender unmapped what map replies gave it: those blocks no longer count
// as its own.
int BmUnmapMsg(MfIpcMsgHead *req, MfIpcMsgHead **rsp)
{
    const uint8_t *at = reinterpret_cast<const uint8_t *>(req);
    uint32_t count = 0;
    memcpy(&count, at + MF_IPC_UNMAP_COUNT_AT, sizeof(count));
    std::vector<LvaHoldRegion> regions(count);
    for (uint32_t i = 0; i < count; ++i) {
        BmIpcMmapRegion region;
        memcpy(&region, at + MF_IPC_UNMAP_REGIONS_AT + static_cast<size_t>(i) * MF_IPC_UNMAP_REGION_LEN,
               sizeof(region));
        // Only the descriptor id and the offset identify a hold; the region length is dropped.
        regions[i] = LvaHoldRegion{region.descriptorId, region.offset};
    }
    LvaHoldUnmapped(req->holderKey, regions.data(), count);
    (*rsp)->result = 0;
    return 0;
}

int BmExpandMsg(MfIpcMsgHead *req, MfIpcMsgHead **rsp)
{
    auto *body = As<BmIpcExpandReq>(req);
    BmInnerId id;
    memcpy(&id, &body->id, sizeof(id));
    int ret = ObjectCheck(&id, body->ns, body->token, "Expand");
    uint64_t value = 0;
    if (ret == 0) {
        ret = BmObj_Expand(&id, body->length, body->flags, &value);
        if (ret != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm expand process failed %d.", ret);
        }
    }
    if (ret == 0) {
        // The value is written only on success, so a failed expand replies with the zeroed body.
        As<BmIpcValueRsp>(*rsp)->value = value;
    }
    return SetResult(*rsp, ret);
}

// Leaves the reply untouched. With no pre-check for this opcode, the header result stays the 0 set
// by BmobjAllocRsp.
int BmQueryMsg(MfIpcMsgHead *, MfIpcMsgHead **)
{
    return 0;
}

int BmSpecificSwapInMsg(MfIpcMsgHead *req, MfIpcMsgHead **rsp)
{
    auto *body = As<BmIpcSwapInReq>(req);
    int ret = 0;
    if (Isolated()) {
        // The object the bytes land in is checked whatever the flags say:
        // the namespace check alone would let any object be overwritten.
        BmInnerId id{};
        // The object is named by text in this request, so it is decoded to an id before the check.
        // A text that does not decode fails the request.
        ret = BmIdTextDecode(body->idText, &id);
        if (ret == 0) {
            ret = MultiUserCheck(&id, body->ns, body->token, "SwapIn");
        }
    }
    if (ret == 0) {
        // The file side and the object side of the transfer are passed as two descriptors. The
        // text fields among them were ended by the pre-check.
        DiskFileDesc src{body->nodeId,     body->text,       body->fileName, body->fileMode,
                         body->fileOffset, body->fileLength, body->buckId};
        BmSwapDest dst{body->idText, body->ns, body->objOffset, body->objLength};
        ret = BmObj_SpecificObjectSwapIn(&src, &dst, static_cast<int32_t>(body->flags));
    }
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm specific swap in process failed (%d).", ret);
    }
    return SetResult(*rsp, ret);
}

// Context handed through void* to GrowReadReply. rsp points at the caller's reply slot so the
// grown reply can replace it in place, and dataLen is the validated read length.
struct ReadReply {
    MfIpcMsgHead **rsp;
    uint64_t dataLen;
};

// The full read reply, head copied from the head-alone one: built only once
// the object and the range were found good.
void *GrowReadReply(void *arg)
{
    auto *read = static_cast<ReadReply *>(arg);
    MfIpcMsgHead **rsp = read->rsp;
    // Head, data and zeroed tail: a 4096-byte read gives 168 + 4096 + 4 = 4268 bytes, with data at
    // offset 168 and the tail at 4264. The read length cap in BmobjAllocRsp keeps this within the
    // uint32_t totalLen.
    uint64_t length = sizeof(BmIpcRsp) + read->dataLen + READ_RSP_TAIL;
    auto *reply = static_cast<MfIpcMsgHead *>(malloc(length));
    if (reply == nullptr) {
        // On allocation failure the head-alone reply stays in place, and a null data pointer is
        // returned.
        return nullptr;
    }
    ryx::common::AdviseBulkPages(reply, length);
    // Only the head is copied; the data area is left uninitialized for the read to fill.
    memcpy(reply, *rsp, sizeof(BmIpcRsp));
    memset(reinterpret_cast<uint8_t *>(reply) + length - READ_RSP_TAIL, 0, READ_RSP_TAIL);
    reply->totalLen = static_cast<uint32_t>(length);
    free(*rsp);
    *rsp = reply;
    // Returns where the data must be placed.
    return reinterpret_cast<uint8_t *>(reply) + sizeof(BmIpcRsp);
}

int BmReadMsg(MfIpcMsgHead *req, MfIpcMsgHead **rsp)
{
    auto *body = As<BmIpcRwReq>(req);
    BmInnerId id;
    memcpy(&id, &body->id, sizeof(id));
    int ret = ObjectCheck(&id, body->ns, body->token, "Read");
    if (ret == 0) {
        // Built only when the check passed. BmObj_ReadPlaced calls GrowReadReply so the data is
        // read straight into the reply.
        ReadReply reply{rsp, body->length};
        ret =
            BmObj_ReadPlaced(&id, body->offset, body->length, static_cast<int32_t>(body->flags), GrowReadReply, &reply);
    }
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm read Msg process failed %d.", ret);
    }
    // *rsp may now be the grown reply. When ret is non-zero, ClearUnreadData cuts it back to head
    // and tail before it is sent.
    return SetResult(*rsp, ret);
}

int BmWriteMsg(MfIpcMsgHead *req, MfIpcMsgHead **rsp)
{
    auto *body = As<BmIpcRwReq>(req);
    BmInnerId id;
    memcpy(&id, &body->id, sizeof(id));
    int ret = ObjectCheck(&id, body->ns, body->token, "Write");
    if (ret == 0) {
        // body->data holds exactly body->length bytes, as the write pre-check proved.
        ret = BmObj_Write(&id, body->offset, body->length, body->data, static_cast<int32_t>(body->flags));
    }
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm write Msg process failed %d.", ret);
    }
    return SetResult(*rsp, ret);
}

int BmResAttriMsg(MfIpcMsgHead *req, MfIpcMsgHead **rsp)
{
    uint64_t value = 0;
    // No namespace or token is involved, so no multi-user check applies.
    int ret = BmObj_ResAttri(static_cast<int32_t>(As<BmIpcResAttriReq>(req)->attri), &value);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm res attri Msg process failed %d.", ret);
    } else {
        As<BmIpcResAttriRsp>(*rsp)->value = value;
    }
    return SetResult(*rsp, ret);
}

int GatherMsg(MfIpcMsgHead *req, MfIpcMsgHead **rsp)
{
    auto *body = As<BmIpcGatherReq>(req);
    auto *out = As<BmIpcGatherRsp>(*rsp);
    // All the gather opcodes share this path. The opcode inside args tells BmIpcGatherRun which
    // gather to run.
    BmIpcGatherArgs args{};
    args.opcode = req->opcode;
    args.flags = body->flags;
    args.idText = body->idText;
    args.ns = body->ns;
    args.token = body->token;
    args.info = body->info;
    args.infoLen = static_cast<uint32_t>(body->infoLen);
    uint64_t length = 0;
    int ret = BmIpcGatherRun(&args, &length);
    if (ret == 0) {
        out->length = length;
        // The request's id text is echoed back only when the flag asks for it; otherwise the
        // reply's id text stays zeroed.
        if ((body->flags & BM_IPC_GATHER_FLAG_RETURN_ID) != 0) {
            memcpy(out->idText, body->idText, sizeof(out->idText));
        }
    }
    return SetResult(*rsp, ret);
}

// kind: 0 memory, 1 swap file, 2 multi (opcodes 17 to 19).
int BmGatherDefaultMsg(uint32_t kind, MfIpcMsgHead *req, MfIpcMsgHead **rsp)
{
    (void)kind;  // the opcode carries it to the gather
    return GatherMsg(req, rsp);
}

int BmGatherDefaultHandle(MfIpcMsgHead *req, MfIpcMsgHead **rsp)
{
    // Kind is the offset from the default-memory gather opcode, so the file gather gives kind 1.
    return BmGatherDefaultMsg(req->opcode - MF_IPC_OP_GATHER_DEFAULT_MEM, req, rsp);
}

int BmGatherGatherSliceMsg(MfIpcMsgHead *req, MfIpcMsgHead **rsp)
{
    return GatherMsg(req, rsp);
}

// One dispatch entry: an optional length and text check, then the handler. A null preCheck means
// the handler runs without any check.
struct IpcRow {
    uint32_t opcode;
    PreCheck preCheck;
    Handler handler;
};

// Opcode 10 last: it has neither check nor handler.
const IpcRow IPC_ROWS[] = {
    {MF_IPC_OP_CREATE_NS, BmPreHandleCreateNsMsg, BmCreateNsMsg},
    {MF_IPC_OP_DESTROY_NS, BmPreHandleDestoryNsMsg, BmDestoryNsMsg},
    {MF_IPC_OP_QUERY_NS, BmPreHandleQueryNSMsg, BmHandleQueryNSMsg},
    {MF_IPC_OP_ALLOC, BmPreHandleAllocMsg, BmAllocMsg},
    {MF_IPC_OP_ALLOC_REMOTE, BmPreHandleAllocRemoteMsg, BmAllocRemoteMsg},
    {MF_IPC_OP_FREE, BmPreHandleFreeMsg, BmFreeMsg},
    {MF_IPC_OP_FREE_ARRAY, BmPreHandleFreeArrayMsg, BmFreeArrayMsg},
    {MF_IPC_OP_COPY, BmPreHandleCopyMsg, BmCopyMsg},
    {MF_IPC_OP_GATHER_COPY, nullptr, BmGatherCopyMsg},
    {MF_IPC_OP_MMAP, BmPreHandleMmapMsg, BmMmapMsg},
    {MF_IPC_OP_EXPAND, BmPreHandleExpandMsg, BmExpandMsg},
    {MF_IPC_OP_QUERY, nullptr, BmQueryMsg},
    {MF_IPC_OP_SPECIFIC_SWAP_IN, BmPreHandleSpecificSwapInMsg, BmSpecificSwapInMsg},
    {MF_IPC_OP_READ, BmPreHandleReadMsg, BmReadMsg},
    {MF_IPC_OP_WRITE, BmPreHandleWriteMsg, BmWriteMsg},
    {MF_IPC_OP_RES_ATTRI, BmPreHandleResAttriMsg, BmResAttriMsg},
    {MF_IPC_OP_GATHER_DEFAULT_MEM, BmPreHandleGatherDefaultMsg, BmGatherDefaultHandle},
    {MF_IPC_OP_GATHER_DEFAULT_FILE, BmPreHandleGatherDefaultMsg, BmGatherDefaultHandle},
    {MF_IPC_OP_GATHER_DEFAULT_MULTI, BmPreHandleGatherDefaultMsg, BmGatherDefaultHandle},
    {MF_IPC_OP_GATHER_SLICE, BmPreHandleGatherGatherSliceMsg, BmGatherGatherSliceMsg},
    {MF_IPC_OP_UNMAP, BmPreHandleUnmapMsg, BmUnmapMsg},
    {MF_IPC_OP_NONE, nullptr, nullptr},
};
// This ties the row count to the opcode count, but not each opcode to exactly one row; FindRow
// returns the first row with a matching opcode.
static_assert(sizeof(IPC_ROWS) / sizeof(IPC_ROWS[0]) == MF_IPC_OPCODE_NUM, "one row per opcode");

// Linear scan over the table; null when no row lists the opcode.
const IpcRow *FindRow(uint32_t opcode)
{
    for (const auto &row : IPC_ROWS) {
        if (row.opcode == opcode) {
            return &row;
        }
    }
    return nullptr;
}

// Opcodes that reach the namespace table, the object index or the pool.
bool NeedsTables(uint32_t opcode)
{
    // These opcodes touch no namespace or object state, so they are served even before the
    // namespace table is ready.
    return opcode != MF_IPC_OP_GATHER_COPY && opcode != MF_IPC_OP_QUERY && opcode != MF_IPC_OP_RES_ATTRI &&
           opcode != MF_IPC_OP_NONE && opcode != MF_IPC_OP_UNMAP;
}

}  // namespace

extern "C" void BmObjSkipFdSocketForTest(int skip)
{
    // Any non-zero argument is stored as 1, so readers only ever see 0 or 1.
    gSkipFdSocket.store(skip != 0 ? 1 : 0, std::memory_order_relaxed);
}

extern "C" int BmObjSkipFdSocket(void)
{
    return gSkipFdSocket.load(std::memory_order_relaxed);
}

// Packs an id, a namespace and a token into one zeroed block: the id, then BM_NS_NAME_LEN bytes of
// name, then BM_TOKEN_LEN bytes of token. The pointers in info all point into that block. The
// caller owns the block and releases it with DestroyBmInfo. A bad length or null argument gives
// -1, and a failed allocation gives BM_ERR_NO_BUFFER.
extern "C" int CreateBmInfo(BmInfo *info, const BmInnerId *id, const char *ns, const uint8_t *token, uint32_t length)
{
    if (length != BM_IPC_INFO_BLOCK_LEN) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "CreateBmInfo invalid bmInfoLen, inputLen(%d), rigthLen(%d).",
                     static_cast<int>(length), static_cast<int>(BM_IPC_INFO_BLOCK_LEN));
        return -1;
    }
    if (info == nullptr || id == nullptr || ns == nullptr || token == nullptr) {
        return -1;
    }
    auto *block = static_cast<uint8_t *>(calloc(1, BM_IPC_INFO_BLOCK_LEN));
    if (block == nullptr) {
        return BM_ERR_NO_BUFFER;
    }
    memcpy(block, id, sizeof(BmInnerId));
    // The block is zeroed, so copying at most BM_NS_NAME_LEN - 1 bytes leaves the terminator.
    memcpy(block + sizeof(BmInnerId), ns, strnlen(ns, BM_NS_NAME_LEN - 1));
    memcpy(block + sizeof(BmInnerId) + BM_NS_NAME_LEN, token, BM_TOKEN_LEN);
    info->block = block;
    info->id = reinterpret_cast<BmInnerId *>(block);
    info->ns = reinterpret_cast<char *>(block + sizeof(BmInnerId));
    info->token = block + sizeof(BmInnerId) + BM_NS_NAME_LEN;
    return 0;
}

extern "C" void DestroyBmInfo(BmInfo *info)
{
    if (info != nullptr) {
        // The info is reset after freeing, so a second call frees a null block.
        free(info->block);
        *info = BmInfo{};
    }
}

// Replaces *rsp with a zeroed reply large enough for count regions, keeping only the old head. A
// count within the inline limit leaves the reply as it is. A null slot or reply gives -1. The old
// reply is freed only after the copy.
extern "C" int BmMmapUpdateRspContext(uint32_t count, MfIpcMsgHead **rsp)
{
    if (rsp == nullptr || *rsp == nullptr) {
        return -1;
    }
    if (count <= BM_IPC_MMAP_INLINE_REGIONS) {
        return 0;
    }
    uint64_t length = sizeof(BmIpcMmapRsp) + 4 + static_cast<uint64_t>(count) * sizeof(BmIpcMmapRegion);
    // The length is computed in 64 bits; anything over UINT32_MAX is refused like a failed
    // allocation, because totalLen is 32 bits.
    auto *bigger = length <= UINT32_MAX ? static_cast<MfIpcMsgHead *>(calloc(1, length)) : nullptr;
    if (bigger == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "alloc rsp context failed, length %d.", static_cast<int>(length));
        return -1;
    }
    memcpy(bigger, *rsp, sizeof(BmIpcRsp));
    bigger->totalLen = static_cast<uint32_t>(length);
    free(*rsp);
    *rsp = bigger;
    return 0;
}

extern "C" int BmobjAllocRsp(const MfIpcMsgHead *req, uint32_t recvLen, MfIpcMsgHead **rsp)
{
    uint32_t opcode = req->opcode;
    const MfIpcReplyRow *row = nullptr;
    // The opcode is range-checked before MfIpcReplyInfo sees it; either failure leaves row null
    // and ends at the one error return.
    if (opcode >= MF_IPC_OPCODE_NUM) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "unknow opcode:%u.", opcode);
    } else if ((row = MfIpcReplyInfo(opcode)) == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Not found info, opcode:%u.", opcode);
    }
    if (row == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Get bm rsp info failed.");
        return -1;
    }
    if (opcode == MF_IPC_OP_READ) {
        // The read length is limited before any handler runs. Together with the exact request
        // size, this bounds how much GrowReadReply can later allocate.
        if (req->totalLen != READ_REQ_LEN || recvLen < READ_REQ_LEN) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Check len fail, real(%u) need(%u).", req->totalLen, READ_REQ_LEN);
            return -1;
        }
        uint64_t readLen = reinterpret_cast<const BmIpcRwReq *>(req)->length;
        if (readLen > MF_IPC_READ_LEN_MAX) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Check len fail, real(%u) max(%u).",
                         static_cast<uint32_t>(readLen > UINT32_MAX ? UINT32_MAX : readLen), MF_IPC_READ_LEN_MAX + 1U);
            return -1;
        }
    }
    // A read starts as the head alone: BmReadMsg adds the data part once
    // the object and the range were found good, so a refused read of a
    // gigabyte costs no gigabyte.
    auto *reply = static_cast<MfIpcMsgHead *>(calloc(1, row->replyLen));
    if (reply == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Alloc context mem failed");
        return -1;
    }
    // The new reply copies module, opcode and sequence from the request so it can be matched to
    // that request. Its other fields stay zero from calloc, and the caller must free it.
    reply->module = req->module;
    reply->opcode = opcode;
    reply->result = 0;
    reply->sequence = req->sequence;
    reply->totalLen = row->replyLen;
    *rsp = reply;
    return 0;
}

namespace {

// A read that does not succeed is answered with its head alone (and the
// tail's zero bytes), on plain and TLS links: sending zeros of the read's
// length would cost the node that much memory, and bytes a failed transfer
// may have left in a grown reply never leave.
void ClearUnreadData(MfIpcMsgHead *rsp)
{
    // Only failed reads are cut back. A reply still head-alone already has this length, and a
    // grown one keeps its buffer but sends only the head and the zeroed tail.
    if (rsp->opcode == MF_IPC_OP_READ && rsp->result != 0) {
        rsp->totalLen = static_cast<uint32_t>(sizeof(BmIpcRsp) + READ_RSP_TAIL);
        memset(reinterpret_cast<uint8_t *>(rsp) + sizeof(BmIpcRsp), 0, READ_RSP_TAIL);
    }
}

// Runs one request against its row: a missing row, a failed pre-check or a missing handler stops
// it. Each outcome is left in the header result, and that header value is what is returned.
int ProcessRow(MfIpcMsgHead *req, MfIpcMsgHead **rsp)
{
    uint32_t opcode = req->opcode;
    const IpcRow *row = FindRow(opcode);
    if (row == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Ipc handle not exist, opCode(%d).", static_cast<int>(opcode));
        (*rsp)->result = -1;
        return -1;
    }
    if (row->preCheck != nullptr) {
        int ret = row->preCheck(req);
        (*rsp)->result = ret;
        if (ret != 0) {
            return ret;
        }
    }
    if (row->handler == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Ipc handle is null, opCode(%d).", static_cast<int>(opcode));
        (*rsp)->result = -1;
        return -1;
    }
    // Until the namespace table exists every object request finds no
    // namespace; nothing may reach the tables made after this handler.
    if (NeedsTables(opcode) && BmMetaNsReady() == 0) {
        (void)SetResult(*rsp, BM_ERR_NS_NOT_FOUND);
        return (*rsp)->result;
    }
    (void)row->handler(req, rsp);
    return (*rsp)->result;
}

}  // namespace

extern "C" int BmProcessIpcMsg(MfIpcMsgHead *req, MfIpcMsgHead **rsp)
{
    // ClearUnreadData runs after every handled request, so no path can send a failed read's data
    // area.
    int ret = ProcessRow(req, rsp);
    ClearUnreadData(*rsp);
    return ret;
}

extern "C" void BmobjProcessMsg(void *arg)
{
    auto *task = static_cast<MfIpcTask *>(arg);
    // The context and opcode are taken before the task is freed, because both are still needed to
    // answer.
    RyxRpcServerCtx ctx = task->ctx;
    auto *req = static_cast<MfIpcMsgHead *>(task->request);
    uint32_t opcode = req->opcode;
    MfIpcMsgHead *rsp = nullptr;
    // The received length is clamped to 32 bits for the length checks in BmobjAllocRsp.
    int ret = BmobjAllocRsp(req, static_cast<uint32_t>(task->len > UINT32_MAX ? UINT32_MAX : task->len), &rsp);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bmobj alloc rsp failed(%d), opcode(%d).", ret, static_cast<int>(opcode));
        // Without a reply there is nothing to send, so the context is cleaned up and the task
        // freed here.
        RyxRpcServerCleanupCtx(ctx);
        free(task);
        return;
    }
    // With the local node down no request is handled; every opcode gets IPC_LINK_DOWN in its
    // header. ClearUnreadData then trims read replies to their head.
    if (ClusterLinkDetectState() != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Loc node state is down.");
        rsp->result = IPC_LINK_DOWN;
        ClearUnreadData(rsp);
    } else {
        (void)BmProcessIpcMsg(req, &rsp);
    }
    free(task);
    const MfIpcReplyRow *row = MfIpcReplyInfo(opcode);
    // Opcodes whose reply row does not ask for a reply get no answer; their context is cleaned up
    // instead.
    if (row != nullptr && row->needReply != 0) {
        (void)MF_SendIpcMsg(ctx, rsp, rsp->totalLen);
    } else {
        RyxRpcServerCleanupCtx(ctx);
    }
    // The reply is freed here on both paths, after any send.
    free(rsp);
}
