// The gather requests of the client IPC handler: the isolation checks, the
// decoding of the received information and the gather it asks for.
#include "memfabric/vexl/rmem/bmobj_ipc_gather.h"

#include <stdlib.h>

#include "memfabric/common/mf_log.h"
#include "memfabric/platform/communication/trans_ipc_msg.h"
#include "memfabric/vexl/rmem/bm_server_internal.h"
#include "memfabric/vexl/rmem/bmobj_gather.h"
#include "memfabric/vexl/rmem/bmobj_ipc.h"
#include "memfabric/vexl/rmem/bmobj_ns.h"

namespace {

// Runs the gather opcodes for the IPC handler. BmIpcGatherCheckInfo only hands the encoded
// information to the gather module's structural check. BmIpcGatherRun maps the opcode to a gather
// kind and applies the isolation checks when the multi-user switch is on. It then decodes the
// information into a heap block, runs the slice or default gather into the destination handle and
// frees the block. CheckObject decodes an id text and asks MultiUserCheck whether the namespace
// and token own it; a decode failure returns the decoder's code as it is.
int CheckObject(const char *idText, const char *ns, const uint8_t *token, const char *op)
{
    BmInnerId id{};
    int ret = BmIdTextDecode(idText, &id);
    return ret != 0 ? ret : MultiUserCheck(&id, ns, token, op);
}

// Every memory group names an object its requester must own as well as the
// target: otherwise a gather would copy another tenant's bytes out.
int CheckSources(const BmSlicesGroupInfo *info)
{
    for (uint64_t i = 0; i < info->groupNum; ++i) {
        const BmSliceGroup &group = info->groups[i];
        if (group.location != 0) {
            continue;
        }
        int ret =
            CheckObject(group.src.bmId, group.ns, reinterpret_cast<const uint8_t *>(group.textA), "GatherDefault");
        if (ret != 0) {
            return ret;
        }
    }
    return 0;
}

}  // namespace

extern "C" int BmIpcGatherCheckInfo(uint32_t kind, uint8_t *info, uint32_t infoLen)
{
    return BmGatherPreHandleInfo(kind, info, infoLen);
}

extern "C" int BmIpcGatherRun(const BmIpcGatherArgs *args, uint64_t *length)
{
    bool slice = args->opcode == MF_IPC_OP_GATHER_SLICE;
    // Every opcode but the slice one counts up from MF_IPC_OP_GATHER_DEFAULT_MEM: that opcode
    // gives kind 0 and the next one gives kind 1.
    uint32_t kind = slice ? BM_GATHER_TYPE_SLICE : args->opcode - MF_IPC_OP_GATHER_DEFAULT_MEM;
    bool isolated = BmObjGetMultiUserSecSwitch() != 0;
    if (isolated) {
        // With the target flag, the named target object must belong to the namespace and token.
        // Without it, only the pair itself is checked, and any failure becomes BM_ERR_SEC.
        int ret = (args->flags & BM_IPC_GATHER_FLAG_TARGET) != 0
                      ? CheckObject(args->idText, args->ns, args->token, slice ? "GatherSlice" : "GatherDefault")
                      : (BmObjMultiUserSecCheck(args->ns, args->token) != 0 ? BM_ERR_SEC : 0);
        if (ret != 0) {
            return ret;
        }
    }
    // The decoder may rewrite the length, so it gets a copy. The returned block belongs to the
    // caller and is freed on every path below.
    uint32_t len = args->infoLen;
    void *info = BmGatherDecodeInfo(kind, args->info, &len, 0);
    if (info == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather decode failed.");
        return -1;
    }
    BmGatherPrintfInfo(kind, info);
    // The handle points at the caller's idText buffer, so an id created by the gather lands there.
    BmDestHandle dst{args->idText, const_cast<char *>(args->ns)};
    int ret;
    if (slice) {
        if ((args->flags & BM_IPC_GATHER_FLAG_RETURN_ID) == 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather slice flags(%d) is invalid.", static_cast<int>(args->flags));
            ret = BM_ERR_PARAM;
        } else {
            ret = BmObj_GatherGatherSlice(static_cast<const BmGatherSliceReq *>(info), args->flags, &dst, length);
        }
    } else if ((args->flags & BM_IPC_GATHER_FLAG_TARGET) == 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm gather default flags(%d) is invalid.", static_cast<int>(args->flags));
        ret = BM_ERR_PARAM;
    } else {
        const auto *groups = static_cast<const BmSlicesGroupInfo *>(info);
        // Source checks run only under isolation, and file gathers skip them.
        ret = isolated && kind != BM_GATHER_TYPE_FILE ? CheckSources(groups) : 0;
        if (ret == 0) {
            ret = BmObj_GatherDefault(kind, groups, args->flags, &dst, length);
        }
    }
    free(info);
    return ret;
}
