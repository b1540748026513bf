// Gather and swap-in calls of the client library.
#include <string.h>

#include "chkmem.h"
#include "memfabric/client/src/rmem/bm_client_log.h"
#include "memfabric/client/src/rmem/bm_client_msg.h"
#include "memfabric/client/src/rmem/bm_client_req.h"

namespace {

// The terms follow the order of PutMemGroup's writes: location, id field, ns field, token, slice
// count. Slices are added per group in EntriesSize, and any mismatch would make the sent length
// disagree with the bytes written.
constexpr uint64_t MEM_ENTRY_FIXED = 1 + BM_ID_BUFFER_LEN + BM_NS_FIELD_LEN + BM_TOKEN_CHARS + 8;  // 169
// The same for PutFileGroup: location, node id, the 64-byte name and 32-byte mode fields,
// values[0], values[1] and buckId, then the slice count.
constexpr uint64_t FILE_ENTRY_FIXED = 1 + 8 + 64 + 32 + 3 * 8 + 8;                                 // 137
constexpr uint64_t FILE_NAME_FIELD = 64;
constexpr uint64_t FILE_MODE_FIELD = 32;
constexpr uint64_t SLICE_LEN = sizeof(BmSliceDesc);
// The largest request accepted, since its size is handed to BmAllocContext as an int.
constexpr uint64_t REQUEST_LIMIT = INT32_MAX;

// The opcode of a default gather: the first group in memory or in a file
// decides, a later group of the other kind makes it mixed; 0 when no group
// is in either.
uint32_t GatherOpcode(const BmSlicesGroupInfo *info)
{
    bool mem = false;
    bool file = false;
    for (uint64_t i = 0; i < info->groupNum; ++i) {
        uint8_t location = info->groups[i].location;
        // Locations other than memory and file set neither flag; for example groups in a file and
        // then in memory give the mixed opcode.
        mem = mem || location == BM_SLICE_LOC_MEM;
        file = file || location == BM_SLICE_LOC_FILE;
    }
    if (mem && file) {
        return MF_IPC_OP_GATHER_DEFAULT_MULTI;
    }
    if (mem) {
        return MF_IPC_OP_GATHER_DEFAULT_MEM;
    }
    return file ? MF_IPC_OP_GATHER_DEFAULT_FILE : 0;
}

// Bytes of the encoded entries; above REQUEST_LIMIT when they cannot fit.
uint64_t EntriesSize(const BmSlicesGroupInfo *info)
{
    uint64_t total = 0;
    // The loop stops once total passes the limit, and each group adds at most its fixed part plus
    // INT32_MAX bytes, so the uint64 sum cannot wrap. Example: one memory group of 2 slices gives
    // 169 + 2 * SLICE_LEN.
    for (uint64_t i = 0; i < info->groupNum && total <= REQUEST_LIMIT; ++i) {
        const BmSliceGroup &group = info->groups[i];
        if (group.sliceNum > REQUEST_LIMIT / SLICE_LEN) {
            return REQUEST_LIMIT + 1;
        }
        // Any group not in memory is sized as a file group, matching PutGroups, which encodes
        // every such group with PutFileGroup.
        total += (group.location == BM_SLICE_LOC_MEM ? MEM_ENTRY_FIXED : FILE_ENTRY_FIXED) + group.sliceNum * SLICE_LEN;
    }
    return total;
}

// Appends fields to a request buffer with no bound of its own: the buffer must be at least the
// size EntriesSize planned.
class Writer {
public:
    explicit Writer(char *at) : mAt(at) {}
    template <typename T>
    void Put(const T &value)
    {
        (void)memcpy(mAt, &value, sizeof(value));
        mAt += sizeof(value);
    }
    // text and its NUL in a zeroed field of size bytes; the copy's code.
    int Text(const char *text, uint64_t size)
    {
        int ret = strcpy_s(mAt, size, text);
        // The cursor skips the whole field even when the copy fails, which does no harm because
        // every caller stops on a non-zero code.
        mAt += size;
        return ret;
    }
    // Exactly size bytes of text (fewer when it ends sooner, the rest zero).
    void Fixed(const char *text, uint64_t size)
    {
        (void)memcpy(mAt, text, strnlen(text, size));
        mAt += size;
    }
    int Slices(const BmSliceGroup &group)
    {
        // An empty group writes nothing, so its slices pointer may be null.
        if (group.sliceNum == 0) {
            return 0;
        }
        if (group.slices == nullptr) {
            return BM_ERR_PARAM;
        }
        uint64_t bytes = group.sliceNum * SLICE_LEN;
        int ret = memcpy_s(mAt, bytes, group.slices, bytes);
        mAt += bytes;
        return ret;
    }

private:
    char *mAt;
};

int PutMemGroup(Writer &out, const BmSliceGroup &group)
{
    // All three pointers are checked before anything is written, so a refused group leaves none of
    // its own fields written.
    if (group.src.bmId == nullptr) {
        MC_LOG("Memclient gather: fill mem slice info, bm id is null.");
        return BM_ERR_PARAM;
    }
    if (group.ns == nullptr) {
        MC_LOG("Memclient gather: fill mem slice info, ns is null.");
        return BM_ERR_PARAM;
    }
    if (group.textA == nullptr) {
        MC_LOG("Memclient gather: fill mem slice info, token is null.");
        return BM_ERR_PARAM;
    }
    out.Put(group.location);
    int ret = out.Text(group.src.bmId, BM_ID_BUFFER_LEN);
    if (ret == 0) {
        ret = out.Text(group.ns, BM_NS_FIELD_LEN);
    }
    if (ret != 0) {
        MC_LOG("Memclient gather: fill mem slice info failed(%d).", ret);
        return ret;
    }
    out.Fixed(group.textA, BM_TOKEN_CHARS);
    out.Put(group.sliceNum);
    ret = out.Slices(group);
    if (ret != 0) {
        MC_LOG("Memclient gather: fill bm slice info failed(%d).", ret);
    }
    return ret;
}

int PutFileGroup(Writer &out, const BmSliceGroup &group)
{
    if (group.textA == nullptr) {
        MC_LOG("Memclient gather: fill file slice info, file name is null.");
        return BM_ERR_PARAM;
    }
    if (group.textB == nullptr) {
        MC_LOG("Memclient gather: fill file slice info, file mode is null.");
        return BM_ERR_PARAM;
    }
    out.Put(group.location);
    out.Put(group.src.nodeId);
    int ret = out.Text(group.textA, FILE_NAME_FIELD);
    if (ret == 0) {
        ret = out.Text(group.textB, FILE_MODE_FIELD);
    }
    if (ret != 0) {
        MC_LOG("Memclient gather: fill file slice info failed(%d).", ret);
        return ret;
    }
    out.Put(group.values[0]);
    out.Put(group.values[1]);
    out.Put(group.buckId);
    out.Put(group.sliceNum);
    ret = out.Slices(group);
    if (ret != 0) {
        MC_LOG("Memclient gather: fill bm slice info failed(%d).", ret);
    }
    return ret;
}

int PutGroups(char *at, const BmSlicesGroupInfo *info)
{
    Writer out(at);
    // The group count comes first, then each group in order; the first failing group ends the
    // encoding with its code.
    out.Put(info->groupNum);
    for (uint64_t i = 0; i < info->groupNum; ++i) {
        const BmSliceGroup &group = info->groups[i];
        int ret = group.location == BM_SLICE_LOC_MEM ? PutMemGroup(out, group) : PutFileGroup(out, group);
        if (ret != 0) {
            MC_LOG("Memclient gather: file msg failed(%d).", ret);
            return ret;
        }
    }
    return 0;
}

// Size and opcode of the request; 0 on success, else the call's result.
int PlanGather(const void *input, uint32_t type, uint64_t *size, uint32_t *opcode)
{
    // Type 0 input is a group list; BM_GatherSec admits only one other type, 1, whose input is a
    // context carrying a ready payload length.
    if (type == 0) {
        const auto *info = static_cast<const BmSlicesGroupInfo *>(input);
        // Checked before GatherOpcode and EntriesSize walk the groups, which bounds that walk.
        if (info->groupNum > BM_SLICE_GROUP_MAX) {
            MC_LOG("Memclient gather: slice group num(%llu) max than range(%d).",
                   static_cast<unsigned long long>(info->groupNum), static_cast<int>(BM_SLICE_GROUP_MAX));
            return BM_ERR_TOO_LARGE;
        }
        // A list with no group in memory or in a file has no opcode the
        // fabric answers: refused before anything is sent.
        *opcode = GatherOpcode(info);
        if (*opcode == 0) {
            MC_LOG("Memclient sec gather: invalid param.");
            return BM_ERR_PARAM;
        }
        *size = BM_GATHER_DEFAULT_FIXED_LEN + EntriesSize(info);
    } else {
        *opcode = MF_IPC_OP_GATHER_SLICE;
        uint64_t length = static_cast<const BmGatherContext *>(input)->length;
        *size = length > REQUEST_LIMIT ? REQUEST_LIMIT + 1 : BM_GATHER_SLICE_FIXED_LEN + length;
    }
    return 0;
}

int GatherInner(void *input, uint32_t type, uint32_t flags, BmInfo *dst, uint64_t *out)
{
    uint64_t size = 0;
    uint32_t opcode = 0;
    int ret = PlanGather(input, type, &size, &opcode);
    if (ret != 0) {
        return ret;
    }
    void *reqBuf = nullptr;
    void *rspBuf = nullptr;
    // A size past REQUEST_LIMIT goes in as -1 rather than being cut down to an int.
    ret = BmAllocContext(size <= REQUEST_LIMIT ? static_cast<int>(size) : -1, BM_GATHER_RSP_LEN, &reqBuf, &rspBuf);
    if (ret != 0) {
        return ret;
    }
    auto *req = static_cast<BmcGatherReq *>(reqBuf);
    auto *rsp = static_cast<BmcGatherRsp *>(rspBuf);
    BmIpcInitContext(req, opcode, static_cast<uint32_t>(size));
    (void)memcpy(req->idText, dst->bmId, BM_ID_BUFFER_LEN);
    // ns and token are copied in before the payload; a failure there skips the send but still
    // frees both buffers below.
    ret = BM_PasterNsAndSecId(dst->nsName, dst->token, req->ns, req->token, "gather");
    if (ret == 0) {
        req->flags = flags;
        req->payloadLen = size - BM_GATHER_FIXED_LEN;
        char *payload = static_cast<char *>(reqBuf) + sizeof(BmcGatherReq);
        if (type == 0) {
            ret = PutGroups(payload, static_cast<const BmSlicesGroupInfo *>(input));
        } else {
            (void)memcpy(payload, input, req->payloadLen);
        }
    }
    if (ret == 0) {
        ret = ClientProcessIpcMsg(static_cast<uint32_t>(ClientProcessIpcGetNodeIdLocal()), req, size, rsp,
                                  BM_GATHER_RSP_LEN);
        if (ret != 0) {
            MC_LOG("Memclient gather: process msg failed(%d).", ret);
        } else if (rsp->result != 0) {
            ret = rsp->result;
            MC_LOG("Memclient gather: server response result failed(%d).", ret);
        } else {
            // With the flag set, the fabric's id replaces dst->bmId, cut to the buffer with a
            // forced terminator; *out is written only on success.
            if ((flags & BM_GATHER_FLAG_RETURN_ID) != 0) {
                (void)memcpy(dst->bmId, rsp->idText, BM_ID_BUFFER_LEN);
                dst->bmId[BM_ID_BUFFER_LEN - 1] = '\0';
            }
            *out = rsp->out;
        }
    }
    // Every path after the allocation ends here, freeing both buffers.
    BmFreeContext(reqBuf, rspBuf);
    return ret;
}

// Fields of a swap-in request from its work copies; -9999 when one is refused.
int FillSwapIn(BmcSwapInReq *req, const DiskFileDesc &desc, const char *bmId)
{
    // Fields are checked in the order name, mode, id; a strcpy_s failure, such as a text that with
    // its NUL exceeds the field, is turned into BM_ERR_PARAM.
    if (desc.fileName == nullptr || desc.fileName[0] == '\0') {
        MC_LOG("Param file name is invalid.");
        return BM_ERR_PARAM;
    }
    int ret = strcpy_s(req->fileName, sizeof(req->fileName), desc.fileName);
    if (ret != 0) {
        // The precision caps the logged text at the field's size.
        MC_LOG("Param file name(%.64s) is invalid(%d).", desc.fileName, ret);
        return BM_ERR_PARAM;
    }
    if (desc.fileMode == nullptr || desc.fileMode[0] == '\0') {
        MC_LOG("Param file mode is invalid.");
        return BM_ERR_PARAM;
    }
    ret = strcpy_s(req->fileMode, sizeof(req->fileMode), desc.fileMode);
    if (ret != 0) {
        MC_LOG("Param file mode(%.32s) is invalid(%d).", desc.fileMode, ret);
        return BM_ERR_PARAM;
    }
    ret = strcpy_s(req->idText, sizeof(req->idText), bmId);
    if (ret != 0) {
        MC_LOG("Param bm id(%.64s) is invalid(%d).", bmId, ret);
        return BM_ERR_PARAM;
    }
    return 0;
}

}  // namespace

extern "C" int BM_GatherSec(void *input, uint32_t type, uint32_t flags, BmInfo *dst, uint64_t *out)
{
    // type must be 0 or 1; the rest is checked by PlanGather and the encoders.
    if (input == nullptr || type >= 2 || dst == nullptr || dst->bmId == nullptr || out == nullptr) {
        MC_LOG("Memclient sec gather: invalid param.");
        return BM_ERR_PARAM;
    }
    return GatherInner(input, type, flags, dst, out);
}

extern "C" int BM_SpecificObjSwapInSec(DiskFileDesc *desc, BmInfo *handle, uint32_t flags, uint64_t value1,
                                       uint64_t value2)
{
    // Only value2 must be non-zero; value1 is passed through unchecked.
    if (handle == nullptr || desc == nullptr || value2 == 0) {
        MC_LOG("Memclient invalid param.");
        return BM_ERR_PARAM;
    }
    // Every field below is read from this one copy of *desc.
    const DiskFileDesc work = *desc;
    // strnlen is bounded by the buffer, so the only id accepted is one of exactly BM_ID_TEXT_CHARS
    // chars, terminated inside BM_ID_BUFFER_LEN.
    if (handle->bmId == nullptr || strnlen(handle->bmId, BM_ID_BUFFER_LEN) != BM_ID_TEXT_CHARS) {
        MC_LOG("Param invalid.");
        return BM_ERR_PARAM;
    }
    void *reqBuf = nullptr;
    void *rspBuf = nullptr;
    int ret = BmAllocContext(sizeof(BmcSwapInReq), BM_SWAP_IN_RSP_LEN, &reqBuf, &rspBuf);
    if (ret != 0) {
        MC_LOG("Memclient swap in: alloc context failed.");
        return ret;
    }
    auto *req = static_cast<BmcSwapInReq *>(reqBuf);
    auto *rsp = static_cast<BmcRsp *>(rspBuf);
    BmIpcInitContext(req, MF_IPC_OP_SPECIFIC_SWAP_IN, sizeof(BmcSwapInReq));
    // Numeric fields are set before FillSwapIn checks the strings; a refused string still frees
    // the buffers below.
    req->nodeId = work.nodeId;
    req->fileOffset = work.offset;
    req->fileLength = work.length;
    req->value1 = value1;
    req->value2 = value2;
    req->flags = flags;
    req->buckId = work.buckId;
    ret = FillSwapIn(req, work, handle->bmId);
    if (ret != 0) {
        MC_LOG("Memclient swap in: init req faile(%d)).", ret);
    } else if (BM_PasterNsAndSecId(handle->nsName, handle->token, req->ns, req->token, "swapin") != 0) {
        ret = BM_ERR_PARAM;
    } else {
        ret = ClientProcessIpcMsg(static_cast<uint32_t>(ClientProcessIpcGetNodeIdLocal()), req, sizeof(BmcSwapInReq),
                                  rsp, BM_SWAP_IN_RSP_LEN);
        if (ret != 0) {
            MC_LOG("Memclient swapin:process msg failed(%d).", ret);
        } else if (rsp->result != 0) {
            ret = rsp->result;
            MC_LOG("Memclient swapin:server response result failed(%d).", ret);
        }
    }
    BmFreeContext(reqBuf, rspBuf);
    return ret;
}
