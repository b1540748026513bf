// Default and slice gathers on the requesting node, the remote sends of
// 304 to 306 with their reply handling, and the work done for another node.
#include "memfabric/vexl/rmem/bmobj_gather.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "memfabric/common/mf_config.h"
#include "memfabric/common/mf_log.h"
#include "memfabric/control/cluster/cluster_link.h"
#include "memfabric/control/cluster/cluster_meta.h"
#include "memfabric/utils/algs/mf_base64.h"
#include "memfabric/vexl/rmem/bm_server_internal.h"
#include "memfabric/vexl/rmem/bmobj_alloc.h"
#include "memfabric/vexl/rmem/bmobj_data.h"
#include "memfabric/vexl/rmem/bmobj_ns.h"
#include "memfabric/vexl/rmem/bmobj_registry.h"
#include "memfabric/vexl/rmem/bmobj_remote.h"
#include "memfabric/vexl/rmem/bmobj_swap.h"

namespace {

// The largest span one swap read may take, because BmSwapData carries the length as a 32-bit
// value.
constexpr uint64_t ENGINE_LEN_MAX = 0xFFFFFFFFULL;
// The alignment and rounding unit for the swap read buffer.
constexpr uint64_t PAGE = 4096;

// A caller's id text, safe to log.
struct Shown {
    char text[BM_ID_BUF_LEN] = {};
    explicit Shown(const char *id)
    {
        // Copies the id only when its terminator falls inside BM_ID_BUF_LEN. Otherwise the text
        // stays empty, so a log line never reads past the caller's string.
        if (id != nullptr && strnlen(id, BM_ID_BUF_LEN) < BM_ID_BUF_LEN) {
            strcpy(text, id);
        }
    }
};

bool TcpProtocol()
{
    return MfConfigRpcProtocol() == MF_PROTOCOL_TCP;
}

const BmSliceItem *Items(const BmSliceGroup *group)
{
    // Reinterprets the group's slice descriptors as BmSliceItem for the copy and read calls. This
    // holds only while the two layouts match field for field.
    return reinterpret_cast<const BmSliceItem *>(group->slices);
}

// The bytes one group adds to the destination. Every gather advances its write position by this
// amount after each group.
uint64_t GroupLength(const BmSliceGroup *group)
{
    uint64_t sum = 0;
    for (uint64_t i = 0; i < group->sliceNum; i++) {
        sum += group->slices[i].length;
    }
    return sum;
}

void *NewReply(uint64_t total, uint64_t dataLen, uint32_t *rspLen)
{
    // Returns null when the header plus the data would not fit the 32-bit reply length. On success
    // the caller owns the zeroed block, and the data follows the header.
    if (dataLen > UINT32_MAX - sizeof(BmGatherRsp)) {
        return nullptr;
    }
    auto *rsp = static_cast<BmGatherRsp *>(calloc(1, sizeof(BmGatherRsp) + dataLen));
    if (rsp != nullptr) {
        rsp->total = total;
        rsp->dataLen = dataLen;
        *rspLen = static_cast<uint32_t>(sizeof(BmGatherRsp) + dataLen);
    }
    return rsp;
}

// The destination of a gather needing required bytes: created with 0x100,
// else an existing valid object of this node at least that long.
int BmObj_GatherPreCheck(uint64_t required, uint32_t flags, BmDestHandle *dst, uint64_t *outSize)
{
    // A zero total is refused before anything is allocated.
    if (required == 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather failed, total slice len is %lu.", required);
        return -1;
    }
    // With the create flag set, the allocation writes the new id text back into dst->bmId. The
    // size reported is exactly the amount required.
    if ((flags & BM_GATHER_FLAG_CREATE) != 0) {
        int ret = BM_ServerAlloc(dst->ns, required, 0, 0, dst->bmId);
        if (ret != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather, bm alloc failed, size(%lu).", required);
            return ret;
        }
        *outSize = required;
        return 0;
    }
    alignas(8) BmInnerId id{};
    int ret = BmIdTextDecode(dst->bmId, &id);
    if (ret != 0) {
        return ret;
    }
    Shown shown(dst->bmId);
    uint32_t localNid = ClusterMetaGetLocalNodeId();
    if (localNid == UINT32_MAX) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj get local nid failed, bmId(%s).", shown.text);
        return -1;
    }
    // An existing destination must belong to this node; an id owned by another node fails with
    // BM_ERR_PARAM.
    if (BmInnerIdNodeId(&id) != localNid) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj gather, bmId(%s) bmIdInner(%u-%u) is not local(%u).", shown.text,
                     BmInnerIdNodeId(&id), id.serial, localNid);
        return BM_ERR_PARAM;
    }
    ret = BmCheckBmIdValid(&id);
    uint64_t length = 0;
    if (ret == 0) {
        // The mapped length is asked for only when the id passes the validity check. Either
        // failure returns its own code.
        ret = BmObjMappedLength(&id, &length);
    }
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj gather check id failed(%d), bmId(%s).", ret, shown.text);
        return ret;
    }
    if (length < required) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj gather, bmId(%s) bmIdInner(%u-%u) size(%lu) not enough, need(%lu).",
                     shown.text, BmInnerIdNodeId(&id), id.serial, length, required);
        return BM_ERR_PARAM;
    }
    *outSize = length;
    return 0;
}

// Memory groups in order into dst from dstOffset on.
int BmObj_GatherDefaultMemLocal(const BmSlicesGroupInfo *info, const BmInnerId *dst)
{
    // Keeps a running destination offset, so each group lands right after the one before it. For
    // example, groups of 10 and 6 bytes are copied at offsets 0 and 10. The first failing group
    // stops the loop, and the groups before it stay copied.
    uint64_t offset = 0;
    for (uint64_t i = 0; i < info->groupNum; i++) {
        const BmSliceGroup *group = &info->groups[i];
        alignas(8) BmInnerId src{};
        int ret = BmIdTextDecode(group->src.bmId, &src);
        if (ret == 0) {
            ret = BmObj_CopySlice(&src, Items(group), group->sliceNum, dst, offset);
        }
        if (ret != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm copy from bm(%u-%u) to bm(%u-%u) failed(%d).", BmInnerIdNodeId(&src),
                         src.serial, BmInnerIdNodeId(dst), dst->serial, ret);
            return ret;
        }
        offset += GroupLength(group);
    }
    return 0;
}

int BmObj_GatherSliceReadMem(const BmSlicesGroupInfo *info, uint8_t *out)
{
    // Same walk, but the groups are read into a flat buffer. The buffer must hold the sum of all
    // group lengths.
    uint64_t offset = 0;
    for (uint64_t i = 0; i < info->groupNum; i++) {
        const BmSliceGroup *group = &info->groups[i];
        alignas(8) BmInnerId src{};
        int ret = BmIdTextDecode(group->src.bmId, &src);
        if (ret == 0) {
            ret = BmObj_ReadSlice(&src, Items(group), group->sliceNum, out + offset, 0);
        }
        if (ret != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather slice read from bm(%u-%u) to buffer failed(%d).",
                         BmInnerIdNodeId(&src), src.serial, ret);
            return ret;
        }
        offset += GroupLength(group);
    }
    return 0;
}

// The slices of one swapped object: its bucket read from byte 0 to the end of
// the furthest slice, then each slice copied out in order.
int BmObj_ReadSliceFromTierswapToBuffer(const BmSliceGroup *group, uint8_t *out)
{
    if (group->sliceNum == 0) {
        return BM_ERR_PARAM;
    }
    // The span is the furthest slice end. The wrap check keeps offset plus length from overflowing
    // before the comparison.
    uint64_t span = 0;
    for (uint64_t i = 0; i < group->sliceNum; i++) {
        const BmSliceDesc *item = &group->slices[i];
        if (item->offset > UINT64_MAX - item->length) {
            return BM_ERR_OVER_LIMIT;
        }
        span = item->offset + item->length > span ? item->offset + item->length : span;
    }
    // When every slice is empty at offset 0, the span is 0 and the call is refused.
    if (span == 0) {
        return BM_ERR_PARAM;
    }
    if (span > ENGINE_LEN_MAX) {
        return BM_ERR_OVER_LIMIT;
    }
    void *buf = nullptr;
    // The buffer is page-aligned and rounded up to whole pages; for example, a span of 5000
    // allocates 8192 bytes.
    if (posix_memalign(&buf, PAGE, (span + PAGE - 1) / PAGE * PAGE) != 0) {
        return BM_ERR_NO_BUFFER;
    }
    // The wait object is set up before the read is issued and destroyed on every path. The
    // bucket's bytes are used only after BmSwapWaitFor returns 0.
    BmSwapWait wait;
    int ret = BmSwapWaitInit(&wait);
    if (ret == 0) {
        // The bucket is read from byte 0 through the span, so every slice lies inside the buffer.
        BmSwapData data = {static_cast<uint32_t>(span), buf, 0};
        ret = BmReadTierswapObj(group->buckId, &data, &wait);
        if (ret != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm read tierswap obj failed, bucketId(%llu).",
                         static_cast<unsigned long long>(group->buckId));
        } else {
            ret = BmSwapWaitFor(&wait);
            if (ret != 0) {
                MF_LOG_LIMIT(MF_LOG_ERROR, "Bm read tierswap obj failed(%d), bucketId(%llu).", ret,
                             static_cast<unsigned long long>(group->buckId));
            }
        }
        BmSwapWaitDestroy(&wait);
    }
    // Slices are copied back to back in the order listed, and only when every step above
    // succeeded. The buffer is freed whatever the result.
    for (uint64_t i = 0; ret == 0 && i < group->sliceNum; i++) {
        memcpy(out, static_cast<uint8_t *>(buf) + group->slices[i].offset, group->slices[i].length);
        out += group->slices[i].length;
    }
    free(buf);
    return ret;
}

int BmObj_GatherFileToBuffer(const BmSlicesGroupInfo *info, uint8_t *out)
{
    // Each swap group is read in turn, with out advanced by the group's length, so the groups sit
    // next to each other. The first failure stops the loop.
    for (uint64_t i = 0; i < info->groupNum; i++) {
        int ret = BmObj_ReadSliceFromTierswapToBuffer(&info->groups[i], out);
        if (ret != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm read slice from tierswap obj(%llu) to bm failed(%d).",
                         static_cast<unsigned long long>(info->groups[i].buckId), ret);
            return ret;
        }
        out += GroupLength(&info->groups[i]);
    }
    return 0;
}

int BmObj_GatherDefaultFileLocal(const BmSlicesGroupInfo *info, const BmInnerId *dst, uint64_t total)
{
    // Stages the whole gather in one heap buffer of total bytes, then writes it to dst at offset 0
    // in a single call. A failed write returns -1 instead of the write's own code.
    auto *buf = static_cast<uint8_t *>(malloc(total));
    if (buf == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather file alloc tmp buf failed, total slice len(%llu).",
                     static_cast<unsigned long long>(total));
        return BM_ERR_NO_BUFFER;
    }
    int ret = BmObj_GatherFileToBuffer(info, buf);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather file to tmp buff failed(%d), total slice len(%llu).", ret,
                     static_cast<unsigned long long>(total));
    } else if ((ret = BmObj_Write(dst, 0, total, buf, 0)) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather file write buf to bmobj(%u-%u) failed, ret(%d), total slice len(%llu).",
                     BmInnerIdNodeId(dst), dst->serial, ret, static_cast<unsigned long long>(total));
        ret = -1;
    }
    free(buf);
    return ret;
}

// Travels with a request into the reply callback. opCode selects the reply handling, bmId and
// dstLen describe the destination, and total receives the size the remote reports.
struct GatherReplyCtx {
    uint32_t opCode;
    const char *bmId;
    uint64_t dstLen;
    uint64_t total;
};

int BmGatherWriteDst(const char *bmId, const uint8_t *data, uint64_t len)
{
    alignas(8) BmInnerId id{};
    // Decodes the id and writes len bytes at offset 0; any failure becomes -1.
    if (BmIdTextDecode(bmId, &id) != 0 || BmObj_Write(&id, 0, len, data, 0) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather write failed, bmId(%s) len(%lu-%lu).", Shown(bmId).text, 0UL, len);
        return -1;
    }
    return 0;
}

int32_t BmObj_GatherSendRemoteCb(void *arg, int32_t status, const void *data, uint32_t len)
{
    auto *ctx = static_cast<GatherReplyCtx *>(arg);
    int32_t origin = status;
    // A transport status of -194 also sets the link state to 2 and is then treated as -193.
    if (status == -194) {
        ClusterLinkUpdateState(2);
        status = -193;
    }
    if (status != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm obj gather send remote failed, origin ret(%d), trans ret(%d).", origin, status);
        return status;
    }
    BmGatherRsp rsp{};
    // The reply must hold at least a header, and its dataLen must equal exactly the bytes after
    // the header. For example, len equal to sizeof(rsp) + 4096 needs a dataLen of 4096.
    if (data == nullptr || len < sizeof(rsp)) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Check len fail, real(%u) need(%u).", len, static_cast<uint32_t>(sizeof(rsp)));
        return -1;
    }
    memcpy(&rsp, data, sizeof(rsp));
    if (rsp.dataLen != len - sizeof(rsp)) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Check len fail, real(%u) need(%u).", len,
                     static_cast<uint32_t>(sizeof(rsp) + rsp.dataLen));
        return -1;
    }
    const uint8_t *bytes = static_cast<const uint8_t *>(data) + sizeof(rsp);
    bool tcp = TcpProtocol();
    ctx->total = rsp.total;
    // Over TCP the gathered bytes arrive in the reply and are written here. On other protocols the
    // remote side has already copied into the target, so memory and file gathers finish without a
    // write.
    if (ctx->opCode == BM_MSG_GATHER_MEM || ctx->opCode == BM_MSG_GATHER_FILE) {
        return tcp ? BmGatherWriteDst(ctx->bmId, bytes, rsp.dataLen) : 0;
    }
    if (ctx->opCode != BM_MSG_GATHER_SLICE) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather fail, opcode(%u) bmId(%s) ret(%d).", ctx->opCode, Shown(ctx->bmId).text,
                     rsp.ret);
        return -1;
    }
    // Passes a remote "more room" answer back to the retry loop. ctx->total now holds the size the
    // operator needs.
    if (!tcp) {
        return rsp.ret == BM_GATHER_MORE_ROOM ? BM_GATHER_MORE_ROOM : 0;
    }
    // Over TCP, the destination is grown by the shortfall before the write. For example, dstLen
    // 4096 and total 6000 expand it by 1904.
    if (ctx->dstLen < rsp.total) {
        int ret = BM_ServerExpand(ctx->bmId, rsp.total - ctx->dstLen, 0);
        if (ret != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather, bm expand failed, size(%lu).", rsp.total - ctx->dstLen);
            return ret;
        }
    }
    return BmGatherWriteDst(ctx->bmId, bytes, rsp.dataLen);
}

// Sends an encoded request (its first 80 bytes the body head) to nid.
int BmObj_GatherSendRemote(uint32_t nid, uint32_t opCode, uint8_t *msg, uint32_t msgLen, GatherReplyCtx *ctx)
{
    auto *head = reinterpret_cast<BmGatherMsg *>(msg);
    Shown shown(ctx->bmId);
    // The header sits at the front of msg. The destination id is copied only if it fits in
    // head->bmId with its terminator, and infoLen counts the encoded bytes after the header.
    if (ctx->bmId == nullptr || strnlen(ctx->bmId, sizeof(head->bmId)) >= sizeof(head->bmId)) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather copy bm id failed, bmId(%s) ret(%d).", shown.text, BM_ERR_PARAM);
        return -1;
    }
    strcpy(head->bmId, ctx->bmId);
    head->dstLen = ctx->dstLen;
    head->infoLen = msgLen - sizeof(BmGatherMsg);
    BmRemoteTexts texts = {"Bm alloc msg ctx failed.", "Bm send gather to remote failed, ret(%d), req(%llu)."};
    // The callback receives ctx and records the reply's total in it, which the slice path reads
    // after this returns.
    int ret = BmRemoteCall(nid, opCode, msg, msgLen, BmObj_GatherSendRemoteCb, ctx, &texts);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather send failed, bmId(%s) ret(%d).", shown.text, ret);
    }
    return ret;
}

int BmObj_GatherDefaultRemote(uint32_t nid, uint32_t opCode, const BmSlicesGroupInfo *info, const BmDestHandle *dst,
                              uint64_t dstLen)
{
    uint32_t msgLen = 0;
    // The group info is encoded after room left for a BmGatherMsg header; opCode selects the
    // memory or the file encoding. The message is freed after the send, whatever the result.
    auto *msg = static_cast<uint8_t *>(BmGatherEncodeInfo(
        opCode == BM_MSG_GATHER_MEM ? BM_GATHER_TYPE_MEM : BM_GATHER_TYPE_FILE, info, &msgLen, sizeof(BmGatherMsg)));
    if (msg == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather encode failed, bmId(%s).", Shown(dst->bmId).text);
        return -1;
    }
    GatherReplyCtx ctx = {opCode, dst->bmId, dstLen, 0};
    int ret = BmObj_GatherSendRemote(nid, opCode, msg, msgLen, &ctx);
    free(msg);
    return ret;
}

int BmObj_GatherDefaultMem(const BmSlicesGroupInfo *info, const BmDestHandle *dst, uint64_t dstLen)
{
    alignas(8) BmInnerId first{};
    int ret = BmIdTextDecode(info->groups[0].src.bmId, &first);
    if (ret != 0) {
        return ret;
    }
    // The whole gather is routed by the first group's source id. If that node is this one, every
    // group is copied locally; otherwise the full request goes to that node.
    uint32_t nid = BmInnerIdNodeId(&first);
    if (nid == ClusterMetaGetLocalNodeId()) {
        alignas(8) BmInnerId target{};
        ret = BmIdTextDecode(dst->bmId, &target);
        return ret != 0 ? ret : BmObj_GatherDefaultMemLocal(info, &target);
    }
    return BmObj_GatherDefaultRemote(nid, BM_MSG_GATHER_MEM, info, dst, dstLen);
}

int BmObj_GatherDefaultFile(const BmSlicesGroupInfo *info, const BmDestHandle *dst, uint64_t total, uint64_t dstLen)
{
    // Swap groups carry a node id rather than an object id, so the route comes from src.nodeId. A
    // value that does not fit 32 bits is refused before the send.
    uint64_t nid = info->groups[0].src.nodeId;
    if (nid == ClusterMetaGetLocalNodeId()) {
        alignas(8) BmInnerId target{};
        int ret = BmIdTextDecode(dst->bmId, &target);
        return ret != 0 ? ret : BmObj_GatherDefaultFileLocal(info, &target, total);
    }
    if (nid >= UINT32_MAX) {
        return BM_ERR_PARAM;
    }
    return BmObj_GatherDefaultRemote(static_cast<uint32_t>(nid), BM_MSG_GATHER_FILE, info, dst, dstLen);
}

// A memory gather takes only memory groups and a swap-file gather none: the
// id field of one is the node id of the other.
int BmGatherCheckGroups(uint32_t kind, const BmSlicesGroupInfo *info)
{
    // An empty group list passes here.
    if (info->groupNum == 0) {
        return 0;
    }
    for (uint64_t i = 0; i < info->groupNum; i++) {
        const BmSliceGroup *group = &info->groups[i];
        bool memory = group->location == 0;
        // Kind 0 accepts only memory groups (location 0), and kind 1 accepts only non-memory
        // groups. A group with slices but no slice array also fails, as does a memory group
        // without a source id.
        if ((kind == 0 && !memory) || (kind == 1 && memory) || (group->sliceNum != 0 && group->slices == nullptr) ||
            (memory && group->src.bmId == nullptr)) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather group(%lu) location(%u) invalid for kind(%u).", i,
                         static_cast<uint32_t>(group->location), kind);
            return BM_ERR_PARAM;
        }
    }
    return 0;
}

// Runs the type-1 operator into a buffer of size bytes; -79990 with the
// needed length in *produced when it asks for more room.
int BmObj_GatherSliceHook(const BmGatherSliceReq *req, uint8_t *buf, uint64_t size, uint64_t *produced)
{
    const BmHookFuncInfo *hook = getBmHookFuncInfo(BM_HOOK_SLICE_GATHER);
    if (hook == nullptr || hook->func == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather slice get hook func failed.");
        return -1;
    }
    *produced = 0;
    // Maps the operator's result. Success within size returns 0, and success that claims more than
    // size counts as a failure. A failure with produced above size asks for more room. For
    // example, size 4096 with a failing hook that reports 6000 returns "more room", and the caller
    // retries at 6000.
    int ret = hook->func(req, hook->userData, buf, size, produced);
    if (ret == 0) {
        return *produced <= size ? 0 : BM_GATHER_HOOK_FAILED;
    }
    return *produced > size ? BM_GATHER_MORE_ROOM : BM_GATHER_HOOK_FAILED;
}

int BmObj_GatherSliceLocal(const BmGatherSliceReq *req, const char *dstId, uint64_t *size, uint64_t *written)
{
    auto *buf = static_cast<uint8_t *>(malloc(*size));
    if (buf == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather slice, alloc buff failed, len(%lu).", *size);
        return BM_ERR_NO_BUFFER;
    }
    uint64_t produced = 0;
    int ret = BmObj_GatherSliceHook(req, buf, *size, &produced);
    // When more room is needed, nothing is written and *size becomes the needed length. On
    // success, the produced bytes go to the destination at offset 0 and are reported through
    // *written.
    if (ret == BM_GATHER_MORE_ROOM) {
        *size = produced;
    } else if (ret == 0) {
        alignas(8) BmInnerId id{};
        ret = BmIdTextDecode(dstId, &id);
        if (ret == 0 && (ret = BmObj_Write(&id, 0, produced, buf, 0)) != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather slice write to dst bmobj(%u-%u) failed(%d), len(%lu).",
                         BmInnerIdNodeId(&id), id.serial, ret, produced);
        }
        *written = produced;
    }
    free(buf);
    return ret;
}

int BmObj_GatherGatherRemote(const BmGatherSliceReq *req, const char *dstId, uint64_t *size)
{
    uint32_t msgLen = 0;
    auto *msg = static_cast<uint8_t *>(BmGatherEncodeInfo(BM_GATHER_TYPE_SLICE, req, &msgLen, sizeof(BmGatherMsg)));
    if (msg == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather encode failed, bmId(%s).", Shown(dstId).text);
        return -1;
    }
    GatherReplyCtx ctx = {BM_MSG_GATHER_SLICE, dstId, *size, 0};
    int ret = BmObj_GatherSendRemote(req->nodeId, BM_MSG_GATHER_SLICE, msg, msgLen, &ctx);
    free(msg);
    // Raises *size to the remote's reported total, so the caller can expand the destination by the
    // difference.
    if ((ret == 0 || ret == BM_GATHER_MORE_ROOM) && ctx.total > *size) {
        *size = ctx.total;
    }
    return ret;
}

}  // namespace

extern "C" int BmObj_GatherDefault(uint32_t kind, const BmSlicesGroupInfo *info, uint32_t flags, BmDestHandle *dst,
                                   uint64_t *outSize)
{
    // Validates the request, sizes it, and prepares the destination, then dispatches by kind. A
    // destination created by this call is freed again on failure. *outSize is set only on success,
    // to the destination's length.
    if (info == nullptr || dst == nullptr || dst->bmId == nullptr || outSize == nullptr) {
        return BM_ERR_PARAM;
    }
    int ret = BmGatherCheckGroups(kind, info);
    if (ret != 0) {
        return ret;
    }
    uint64_t total = BmObj_GatherSliceSize(info);
    uint64_t dstLen = 0;
    ret = BmObj_GatherPreCheck(total, flags, dst, &dstLen);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj gather default check failed(%d), bmId(%s) code(%d).", ret,
                     Shown(dst->bmId).text, static_cast<int>(kind));
        return ret;
    }
    if (kind == 0) {
        ret = BmObj_GatherDefaultMem(info, dst, dstLen);
    } else if (kind == 1) {
        ret = BmObj_GatherDefaultFile(info, dst, total, dstLen);
    } else {
        ret = -1;
    }
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather default failed(%d), bmId(%s) code(%d) flags(%d).", ret,
                     Shown(dst->bmId).text, static_cast<int>(kind), static_cast<int>(flags));
        if ((flags & BM_GATHER_FLAG_CREATE) != 0) {
            (void)BM_ServerFree(dst->bmId, static_cast<int32_t>(flags));
        }
        return ret;
    }
    *outSize = dstLen;
    return 0;
}

extern "C" int BmObj_GatherGatherSlice(const BmGatherSliceReq *req, uint32_t flags, BmDestHandle *dst,
                                       uint64_t *outSize)
{
    if (req == nullptr || dst == nullptr || dst->bmId == nullptr || outSize == nullptr) {
        return BM_ERR_PARAM;
    }
    // Each round checks the destination for BM_GATHER_SLICE_START bytes, creating it on the first
    // round if the create flag is set. The operator then runs here or on req->nodeId. For example,
    // a destination of size S with the operator asking for 3S expands by 2S. The next round then
    // reuses the existing object under the retry flag. Any other failure frees the destination.
    for (;;) {
        uint64_t size = 0;
        int ret = BmObj_GatherPreCheck(BM_GATHER_SLICE_START, flags, dst, &size);
        if (ret != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj gather slice check failed(%d), bmId(%s).", ret, Shown(dst->bmId).text);
            return ret;
        }
        uint64_t current = size;
        uint32_t localNid = ClusterMetaGetLocalNodeId();
        if (localNid == UINT32_MAX) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj get local nid failed, bmId(%s).", Shown(dst->bmId).text);
            (void)BM_ServerFree(dst->bmId, 0);
            return -1;
        }
        uint64_t written = 0;
        ret = req->nodeId == localNid ? BmObj_GatherSliceLocal(req, dst->bmId, &size, &written)
                                      : BmObj_GatherGatherRemote(req, dst->bmId, &size);
        if (ret == 0) {
            *outSize = size;
            return 0;
        }
        // Grows only when the requested size exceeds the current one; otherwise the answer is
        // treated as a failure.
        if (ret == BM_GATHER_MORE_ROOM && size > current) {
            // Grown by what the operator still lacks, then tried again on the
            // existing object.
            ret = BM_ServerExpand(dst->bmId, size - current, 0);
            if (ret == 0) {
                flags = BM_GATHER_FLAG_RETRY;
                continue;
            }
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather, bm expand failed, size(%lu).", size - current);
        }
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather slice failed(%d), bmId(%s).", ret, Shown(dst->bmId).text);
        (void)BM_ServerFree(dst->bmId, 0);
        return ret;
    }
}

extern "C" int BmObj_GatherDefaultMemLocalRoce(const BmSlicesGroupInfo *info, const char *dstId, void **rsp,
                                               uint32_t *rspLen)
{
    // Serves a memory gather for a requesting node without TCP. Groups are gathered into a
    // temporary local object in the default namespace, then copied to the target. The temporary
    // object is freed whatever the outcome. The reply is a header only, carrying the total.
    if (info == nullptr || rsp == nullptr || rspLen == nullptr || BmGatherCheckGroups(0, info) != 0) {
        return BM_ERR_PARAM;
    }
    uint64_t total = BmObj_GatherSliceSize(info);
    if (total == 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather mem failed, total slice len is %lu.", total);
        return -1;
    }
    alignas(8) BmInnerId target{};
    int ret = BmIdTextDecode(dstId, &target);
    if (ret != 0) {
        return ret;
    }
    alignas(8) BmInnerId temp{};
    ret = BmObj_LocalAlloc(BM_DEFAULT_NS, total, 0, 0, &temp);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather mem, alloc tmp bm failed(%d), total slice len(%lu).", ret, total);
        return ret;
    }
    ret = BmObj_GatherDefaultMemLocal(info, &temp);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather mem to tmp bmobj(%u-%u) failed.", BmInnerIdNodeId(&temp), temp.serial);
    } else if ((ret = BmObj_Copy(&temp, 0, &target, 0, total)) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm copy from bmobj(%u-%u) to remote bmobj(%u-%u) failed, ret(%d).",
                     BmInnerIdNodeId(&temp), temp.serial, BmInnerIdNodeId(&target), target.serial, ret);
    }
    if (BmObj_Free(&temp, 0) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather mem free tmp bmobj(%u-%u) failed.", BmInnerIdNodeId(&temp), temp.serial);
    }
    if (ret != 0) {
        return ret;
    }
    *rsp = NewReply(total, 0, rspLen);
    return *rsp != nullptr ? 0 : BM_ERR_NO_BUFFER;
}

extern "C" int BmObj_GatherDefaultMemLocalTcp(const BmSlicesGroupInfo *info, void **rsp, uint32_t *rspLen)
{
    // Serves a memory gather over TCP. Every group is read straight into the reply's payload, so
    // the requester can write it. The caller owns the reply.
    if (info == nullptr || rsp == nullptr || rspLen == nullptr || BmGatherCheckGroups(0, info) != 0) {
        return BM_ERR_PARAM;
    }
    uint64_t total = BmObj_GatherSliceSize(info);
    if (total == 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather mem failed, total slice len is %lu.", total);
        return -1;
    }
    auto *reply = static_cast<BmGatherRsp *>(NewReply(total, total, rspLen));
    if (reply == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather mem by tcp, alloc rsp buf failed, total slice len(%lu).", total);
        return BM_ERR_NO_BUFFER;
    }
    int ret = BmObj_GatherSliceReadMem(info, reinterpret_cast<uint8_t *>(reply + 1));
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather mem to buffer failed, ret(%d).", ret);
        free(reply);
        return ret;
    }
    *rsp = reply;
    return 0;
}

extern "C" int BmObj_GatherDefaultFileLocalRoce(const BmSlicesGroupInfo *info, const char *dstId, void **rsp,
                                                uint32_t *rspLen)
{
    // Serves a swap-file gather without TCP. The swapped bytes are staged and written into the
    // target here, and the reply is a header only carrying the total.
    if (info == nullptr || rsp == nullptr || rspLen == nullptr || BmGatherCheckGroups(1, info) != 0) {
        return BM_ERR_PARAM;
    }
    uint64_t total = BmObj_GatherSliceSize(info);
    if (total == 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather file failed, total slice len is %lu.", total);
        return -1;
    }
    alignas(8) BmInnerId target{};
    int ret = BmIdTextDecode(dstId, &target);
    if (ret == 0) {
        ret = BmObj_GatherDefaultFileLocal(info, &target, total);
    }
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather file failed, bmobj(%u-%u) ret(%d).", BmInnerIdNodeId(&target),
                     target.serial, ret);
        return ret;
    }
    *rsp = NewReply(total, 0, rspLen);
    return *rsp != nullptr ? 0 : BM_ERR_NO_BUFFER;
}

extern "C" int BmObj_GatherDefaultFileLocalTcp(const BmSlicesGroupInfo *info, void **rsp, uint32_t *rspLen)
{
    // Serves a swap-file gather over TCP. The reply carries all the gathered bytes after its
    // header.
    if (info == nullptr || rsp == nullptr || rspLen == nullptr || BmGatherCheckGroups(1, info) != 0) {
        return BM_ERR_PARAM;
    }
    uint64_t total = BmObj_GatherSliceSize(info);
    if (total == 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather file failed, total slice len is %llu.",
                     static_cast<unsigned long long>(total));
        return -1;
    }
    auto *reply = static_cast<BmGatherRsp *>(NewReply(total, total, rspLen));
    if (reply == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather file by tcp, alloc rsp buf failed, total slice len(%llu).",
                     static_cast<unsigned long long>(total));
        return BM_ERR_NO_BUFFER;
    }
    int ret = BmObj_GatherFileToBuffer(info, reinterpret_cast<uint8_t *>(reply + 1));
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather file to tmp buffer failed, total slice len(%llu).",
                     static_cast<unsigned long long>(total));
        free(reply);
        return ret;
    }
    *rsp = reply;
    return 0;
}

extern "C" int BmObj_GatherGatherLocalRoce(const BmGatherSliceReq *req, const char *dstId, uint64_t dstLen, void **rsp,
                                           uint32_t *rspLen)
{
    // Runs the slice operator here for a remote destination of dstLen bytes. A "more room" result
    // is still a successful reply, with ret set and total holding the needed size, so the
    // requester can expand and try again. Otherwise total reports the bytes written.
    if (req == nullptr || rsp == nullptr || rspLen == nullptr) {
        return BM_ERR_PARAM;
    }
    uint64_t size = dstLen;
    uint64_t written = 0;
    int ret = BmObj_GatherSliceLocal(req, dstId, &size, &written);
    if (ret == BM_GATHER_MORE_ROOM) {
        auto *reply = static_cast<BmGatherRsp *>(NewReply(size, 0, rspLen));
        if (reply == nullptr) {
            return BM_ERR_NO_BUFFER;
        }
        reply->ret = BM_GATHER_MORE_ROOM;
        *rsp = reply;
        return 0;
    }
    if (ret != 0) {
        return ret;
    }
    *rsp = NewReply(written, 0, rspLen);
    return *rsp != nullptr ? 0 : BM_ERR_NO_BUFFER;
}

extern "C" int BmObj_GatherGatherLocalTcp(const BmGatherSliceReq *req, uint64_t dstLen, void **rsp, uint32_t *rspLen)
{
    if (req == nullptr || rsp == nullptr || rspLen == nullptr) {
        return BM_ERR_PARAM;
    }
    uint64_t size = dstLen;
    uint64_t produced = 0;
    // At most two rounds are made. The first uses dstLen, and the second uses the size the first
    // round asked for; a second "more room" answer ends the call. On success the reply carries
    // exactly the produced bytes, and the caller owns it.
    for (int round = 0; round < 2; round++) {
        auto *reply = static_cast<BmGatherRsp *>(
            size <= UINT32_MAX - sizeof(BmGatherRsp) ? calloc(1, sizeof(BmGatherRsp) + size) : nullptr);
        if (reply == nullptr) {
            MF_LOG_LIMIT(MF_LOG_ERROR,
                         round == 0 ? "Bm gather slice, alloc buff failed, len(%lu)."
                                    : "Bm gather slice, alloc buf failed, len(%lu).",
                         size);
            return BM_ERR_NO_BUFFER;
        }
        int ret = BmObj_GatherSliceHook(req, reinterpret_cast<uint8_t *>(reply + 1), size, &produced);
        if (ret == 0) {
            reply->total = produced;
            reply->dataLen = produced;
            *rsp = reply;
            *rspLen = static_cast<uint32_t>(sizeof(BmGatherRsp) + produced);
            return 0;
        }
        free(reply);
        if (ret != BM_GATHER_MORE_ROOM) {
            return ret;
        }
        if (round == 1) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather slice, second call slice hook func return(%d), real slice len(%llu).",
                         ret, static_cast<unsigned long long>(produced));
            return ret;
        }
        size = produced;
    }
    return -1;
}
