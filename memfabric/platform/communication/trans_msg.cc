// Node messages: sending with the node-state checks, and on the receiving
// side queueing, processing and answering each request on "MfRpc".
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "memfabric/common/mf_log.h"
#include "memfabric/common/mf_thread.h"
#include "memfabric/common/mf_threadpool.h"
#include "memfabric/control/cluster/cluster_link.h"
#include "memfabric/control/cluster/cluster_meta.h"
#include "memfabric/platform/communication/trans.h"
#include "memfabric/platform/communication/trans_mgmt.h"
#include "memfabric/platform/communication/trans_msg_internal.h"
#include "memfabric/platform/communication/trans_ucx.h"

// Sends node messages and serves the ones that arrive. MF_SendMsg checks both nodes' state,
// TransMsgSendReqMsg validates and stamps the header, and SendRpcReq carries it with the
// completion named in the header. On receipt, TransMsgRecvCb is registered for every module; it
// copies the request and queues it on the MF_POOL_RPC pool. TransMsgReqHandle then runs the
// opcode's row and answers with the request's own header, carrying the result and data length.
// Every request reaching TransMsgRecvCb ends in one TransUcxRecvLeave, which TransUcxQuiesce waits
// for; the static_asserts pin the 192-byte header layout.
static_assert(sizeof(MfMsgHead) == MF_MSG_HEAD_LEN, "node message header");
static_assert(offsetof(MfMsgHead, srcNid) == 8 && offsetof(MfMsgHead, dstNid) == 12 &&
                  offsetof(MfMsgHead, recvWord) == 24 && offsetof(MfMsgHead, opCode) == 32 &&
                  offsetof(MfMsgHead, result) == 36 && offsetof(MfMsgHead, serverCtx) == 40 &&
                  offsetof(MfMsgHead, cbFunc) == 48 && offsetof(MfMsgHead, cbArg) == 56 &&
                  offsetof(MfMsgHead, reserved2) == 184 && offsetof(MfMsgHead, dataLen) == 188,
              "node message header fields");

namespace {

// Source of message ids; only its low 16 bits reach an id, so ids repeat their counter part every
// 65536 messages.
std::atomic<uint32_t> gMsgCounter{0};

// A received request, copied out of the framework's buffer.
struct RecvTask {
    // Server context the answer goes out on; it must be freed exactly once.
    RyxRpcServerCtx ctx;
    // Heap copy of the whole request, header and data, freed at the end of TransMsgReqHandle.
    MfMsgHead *msg;
};

// Both node-state warnings share one rate limit.
void NodeStateWarn(const char *text)
{
    MF_LOG_LIMIT(MF_LOG_WARN, "%s", text);
}

// Writes the request header, then rsp->len bytes from rsp->data at rsp->offset. The caller must
// already have set the header's dataLen. Returns -1 when the data is null or would not fit after
// the header.
int TransMsgPrepareData(char *out, uint64_t outLen, const MfMsgData *rsp, const MfMsgHead *req)
{
    memcpy(out, req, MF_MSG_HEAD_LEN);
    if (rsp->len == 0) {
        return 0;
    }
    if (rsp->data == nullptr || outLen - MF_MSG_HEAD_LEN < rsp->len) {
        MF_LOG_ERR("Trans dest buffer memcpy fail, data len(%llu) ret(%d).", static_cast<unsigned long long>(rsp->len),
                   -1);
        return -1;
    }
    memcpy(out + MF_MSG_HEAD_LEN, static_cast<const char *>(rsp->data) + rsp->offset, rsp->len);
    return 0;
}

// Answers req with rsp (result already in the header) and releases the
// request's context in every case.
int TransMsgSendRspMsg(const MfMsgData *rsp, MfMsgHead *req, RyxRpcServerCtx ctx)
{
    // Header plus data, computed in 64 bits; for example, a 40-byte answer needs a 232-byte
    // buffer.
    uint64_t total = MF_MSG_HEAD_LEN + static_cast<uint64_t>(rsp->len);
    int ret = -1;
    char *buf = static_cast<char *>(malloc(total));
    if (buf == nullptr) {
        MF_LOG_ERR("Trans alloc mem failed, opCode(%u) msgLen(%d).", req->opCode, static_cast<int>(total));
    } else {
        // The request header is copied into the answer as it is, so dataLen is replaced first. The
        // opcode, msgId and completion fields go back unchanged.
        req->dataLen = rsp->len;
        ret = TransMsgPrepareData(buf, total, rsp, req);
        if (ret != 0) {
            MF_LOG_ERR("Trans prepare rsp data failed, ret(%d), opCode(%u).", ret, req->opCode);
        } else {
            // The opcode divided by 100 selects the module's service; opcode 305 answers on module
            // 3.
            ret = SendRpcRsp(ctx, req->opCode / MF_MSG_OPCODE_PER_MODULE, buf, static_cast<uint32_t>(total));
            if (ret != 0) {
                MF_LOG_ERR("Trans send rsp msg failed, ret(%d), opCode(%u).", ret, req->opCode);
            }
        }
        free(buf);
    }
    // The context is freed on every path, including a failed allocation, preparation or send.
    FreeRpcCtx(ctx);
    return ret;
}

// Answers with no data and the given result, for example -1 when no handler row exists.
void AnswerFailure(MfMsgHead *msg, RyxRpcServerCtx ctx, int32_t result, const char *step)
{
    msg->result = result;
    MfMsgData none{nullptr, 0, 0};
    int ret = TransMsgSendRspMsg(&none, msg, ctx);
    if (ret != 0) {
        MF_LOG_ERR("Trans send uc failed after step(%s) fail, return(%d), opCode(%u).", step, ret, msg->opCode);
    }
}

void TransMsgReqHandle(void *arg)
{
    auto *task = static_cast<RecvTask *>(arg);
    MfMsgHead *msg = task->msg;
    RyxRpcServerCtx ctx = task->ctx;
    // The task only carried the two values copied out above; msg itself lives until the end of
    // this function.
    free(task);
    const MfMsgHandleRow *row = TransMgmtGetHandle(msg->opCode);
    // Handlers see the request data in place inside msg, right after the header, with offset 0.
    MfMsgData req{reinterpret_cast<char *>(msg) + MF_MSG_HEAD_LEN, 0, msg->dataLen};
    if (row == nullptr) {
        AnswerFailure(msg, ctx, -1, "get msg handle");
    } else if (row->preCheck != nullptr && row->preCheck(&req) != 0) {
        // Dropped: the requester's call ends by its time-out.
        FreeRpcCtx(ctx);
    } else if (row->handle == nullptr) {
        MF_LOG_ERR("Trans handle req opCode(%u) failed for reqHandle NULL.", msg->opCode);
        AnswerFailure(msg, ctx, -1, "do msg handle");
    } else {
        // The handler may leave rsp empty, and then only the header goes back.
        MfMsgData rsp{nullptr, 0, 0};
        int32_t result = row->handle(&req, &rsp);
        if (result != 0) {
            // A nonzero handler result is returned as the response result with no data, and
            // release is not called on this path.
            AnswerFailure(msg, ctx, result, "do msg handle");
        } else {
            msg->result = 0;
            int ret = TransMsgSendRspMsg(&rsp, msg, ctx);
            if (ret != 0) {
                MF_LOG_ERR("Trans handle req failed, ret(%d), opCode(%u), step(%s).", ret, msg->opCode, "send rsp msg");
            }
            // Release runs after the send, whether or not the send succeeded.
            if (row->release != nullptr) {
                row->release(&rsp);
            }
        }
    }
    // msg is freed last because the failure paths write result into its header before replying.
    free(msg);
    TransUcxRecvLeave();
}

}  // namespace

extern "C" uint64_t TransMsgMakeId(uint32_t srcNid, uint32_t dstNid)
{
    // The incremented value is used, so the first id after init carries count 1.
    uint64_t count = gMsgCounter.fetch_add(1) + 1;
    uint64_t seconds = MfGetSecondsTime();
    // Bits 63..48 hold the source, 47..32 the target, 31..16 the seconds and 15..0 the counter.
    // For example, src 3, dst 5, seconds 0x12345 and count 7 give 0x0003000523450007.
    return (static_cast<uint64_t>(srcNid & 0xFFFFU) << 48) | (static_cast<uint64_t>(dstNid & 0xFFFFU) << 32) |
           ((seconds & 0xFFFFU) << 16) | (count & 0xFFFFU);
}

extern "C" int TransMsgInit(void)
{
    gMsgCounter.store(0);
    // The same receive routine serves all eight modules; the opcode in each header picks the
    // handler row.
    for (uint32_t module = 0; module < MF_MSG_MODULE_NUM; ++module) {
        int ret = RegUcxRpcHandle(module, TransMsgRecvCb);
        if (ret != 0) {
            MF_LOG_ERR("Trans failed to register handle(%u), ret(%d).", module, ret);
            return -1;
        }
    }
    return 0;
}

extern "C" int TransMsgSendReqMsg(MfMsgHead *msg)
{
    // Messages to the own node are refused, since they would go through the peer clients.
    if (msg->srcNid == msg->dstNid) {
        MF_LOG_ERR("Trans not support same node msg transport.");
        return -1;
    }
    // cbFunc travels in the header as an integer and becomes the completion the transport calls.
    if (msg->cbFunc == 0) {
        MF_LOG_ERR("Trans callback func is null.");
        return -1;
    }
    if (msg->opCode >= MF_MSG_OPCODE_MAX) {
        MF_LOG_ERR("Trans opcode(%u) over max(%u).", msg->opCode, MF_MSG_OPCODE_MAX);
        return -1;
    }
    // The id is stamped before the registration check, so a refused message still has its msgId
    // changed.
    msg->msgId = TransMsgMakeId(msg->srcNid, msg->dstNid);
    if (!TransMgmtIsRegistered(msg->opCode)) {
        MF_LOG_ERR("Trans invalid opcode(%u).", msg->opCode);
        return -1;
    }
    // Reserved bytes leave the node as zeros.
    memset(msg->reserved0, 0, sizeof(msg->reserved0));
    memset(msg->reserved1, 0, sizeof(msg->reserved1));
    msg->reserved2 = 0;
    // The sum is taken in 64 bits so a dataLen near UINT32_MAX cannot wrap; such messages are
    // refused.
    uint64_t total = MF_MSG_HEAD_LEN + static_cast<uint64_t>(msg->dataLen);
    if (total > UINT32_MAX) {
        MF_LOG_ERR("Trans send req failed, opcode(%u) ret(%d).", msg->opCode, -1);
        return -1;
    }
    // The module is opcode / 100, and the completion and its argument are the header's own fields.
    int ret = SendRpcReq(msg->opCode / MF_MSG_OPCODE_PER_MODULE, msg->dstNid, msg, static_cast<uint32_t>(total),
                         reinterpret_cast<MfMsgCompleteFunc>(msg->cbFunc), reinterpret_cast<void *>(msg->cbArg));
    if (ret != 0) {
        MF_LOG_ERR("Trans send req failed, opcode(%u) ret(%d).", msg->opCode, ret);
    }
    return ret;
}

extern "C" int TransCheckNodeState(uint32_t nid)
{
    if (!ClusterMetaNodeIsOnline(nid)) {
        // The remote check comes first, so a down peer reports the remote code even when the local
        // link is also down.
        char text[64];
        (void)snprintf(text, sizeof(text), "Rmt node state is down, nid(%d).", static_cast<int>(nid));
        NodeStateWarn(text);
        return MF_TRANS_ERR_REMOTE_DOWN;
    }
    if (ClusterLinkDetectState() != 0) {
        NodeStateWarn("Loc node state is down.");
        return MF_TRANS_ERR_LOCAL_DOWN;
    }
    return 0;
}

extern "C" int MF_SendMsg(MfMsgHead *msg)
{
    if (msg == nullptr) {
        MF_LOG_ERR("Trans input param, msg is null.");
        return -1;
    }
    int ret = TransCheckNodeState(msg->dstNid);
    if (ret != 0) {
        return ret;
    }
    return TransMsgSendReqMsg(msg);
}

extern "C" void TransMsgRecvCb(RyxRpcServerCtx ctx, void *data, uint64_t len)
{
    // head is only dereferenced after data and the length have been checked.
    const auto *head = static_cast<const MfMsgHead *>(data);
    bool ok = false;
    if (data == nullptr) {
        MF_LOG_ERR("Trans invalid param, msg is null.");
    } else if (len < MF_MSG_HEAD_LEN) {
        MF_LOG_ERR("Trans invalid param, length(%d) datalen(%d).", static_cast<int>(len),
                   static_cast<int>(MF_MSG_HEAD_LEN));
    } else if (len != MF_MSG_HEAD_LEN + static_cast<uint64_t>(head->dataLen)) {
        // The length must equal header plus dataLen exactly; dataLen 40 needs exactly 232 bytes.
        MF_LOG_ERR("Trans invalid param, length(%d) datalen(%d).", static_cast<int>(len),
                   static_cast<int>(head->dataLen));
    } else {
        ok = true;
    }
    // The framework's buffer lives only during this call: the request is
    // copied for the pool.
    auto *msg = ok ? static_cast<MfMsgHead *>(malloc(len)) : nullptr;
    // The task is allocated only when the copy was. A rejected request and a failed allocation
    // share the cleanup below, which frees the context and leaves the reception.
    auto *task = msg != nullptr ? static_cast<RecvTask *>(malloc(sizeof(RecvTask))) : nullptr;
    if (task == nullptr) {
        if (ok) {
            MF_LOG_ERR("Trans recv msg add pthread pool failed, opcode(%u) ret(%d).", head->opCode, -1);
        }
        // msg is null for rejected requests, and free ignores null.
        free(msg);
        FreeRpcCtx(ctx);
        TransUcxRecvLeave();
        return;
    }
    memcpy(msg, data, len);
    // Only the copy is stamped: recvWord is cleared and serverCtx set to this node's context.
    msg->recvWord = 0;
    msg->serverCtx = reinterpret_cast<uint64_t>(ctx);
    task->ctx = ctx;
    task->msg = msg;
    // After a successful add, the pool task owns both task and msg; TransMsgReqHandle frees them.
    int ret = threadpool_add(GetMfThreadPool(MF_POOL_RPC), TransMsgReqHandle, task, 0);
    if (ret != 0) {
        MF_LOG_ERR("Trans recv msg add pthread pool failed, opcode(%u) ret(%d).", msg->opCode, ret);
        free(msg);
        free(task);
        FreeRpcCtx(ctx);
        TransUcxRecvLeave();
    }
}
