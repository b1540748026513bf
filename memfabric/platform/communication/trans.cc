// The "trans_rpc" row and the data path: one-sided reads and writes into the
// peers' registered regions, and the two-sided form over opcodes 700 and 701.
#include "memfabric/platform/communication/trans.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "memfabric/common/mf_config.h"
#include "memfabric/common/mf_exit_hook.h"
#include "memfabric/common/mf_log.h"
#include "memfabric/control/cluster/cluster_meta.h"
#include "memfabric/gtm/spa/lva/lva_mem_area.h"
#include "memfabric/platform/communication/trans_link_internal.h"
#include "memfabric/platform/communication/trans_mgmt.h"
#include "memfabric/platform/communication/trans_msg_internal.h"
#include "memfabric/platform/communication/trans_ucx.h"

// The payload is copied byte for byte into request messages and out again on the owning node, so
// both sides depend on this 48-byte layout, with the node id at 16 and the length last at 40.
static_assert(sizeof(MfIoPayload) == 48 && offsetof(MfIoPayload, nid) == 16 &&
                  offsetof(MfIoPayload, remoteAddr) == 24 && offsetof(MfIoPayload, localBuf) == 32 &&
                  offsetof(MfIoPayload, len) == 40,
              "IO payload");

namespace {

// Test override of the transfer form: -1 follows the secured switch of the configuration, 0 forces
// one-sided transfers and any positive value forces two-sided ones.
std::atomic<int32_t> gTwoSideOverride{-1};
// The host's server exit leaves the fabric running until the process ends.
// Before the image's statics go (the local registrations' table among them),
// the pool's registrations are released with UCX and the links closed;
// nothing is left to a forked child, which does not own them.
void ReleaseAtProcessExit()
{
    MF_TransExit();
}

// The requester's own record of a two-sided transfer; the message it sent
// is freed with it.
struct IoRecord {
    MfTransCallback user;
    void *local;
    // The requested length; a read reply of any other length fails.
    uint64_t len;
    // The whole request allocation from NewIoMsg. The two-sided callback frees it together with
    // the record.
    MfMsgHead *msg;
};

// An asynchronous one-sided read: the user's completion and the region it
// holds until the transfer has ended.
struct ReadRecord {
    MfTransCallback user;
    // The cache reference taken by LookUp; CallbackOneSideAdapter puts it back once the read has
    // ended.
    TransMrCacheEntry *entry;
    // The completion handed to the RPC read; its arg points back at this record.
    RyxRpcCallDone done;
};

bool TwoSided()
{
    int32_t forced = gTwoSideOverride.load();
    return forced >= 0 ? forced != 0 : MfConfigSecuredSwitch() == 1;
}

// Common checks of both directions; 0 to go on.
int CheckTransfer(const void *data, const MfRemoteAddr *remote, const MfTransCallback *cb, const char *addrText)
{
    if (data == nullptr) {
        MF_LOG_ERR("Trans input param, data is null.");
        return -1;
    }
    if (remote == nullptr) {
        MF_LOG_ERR("%s", addrText);
        return -1;
    }
    if (cb == nullptr) {
        MF_LOG_ERR("Trans input param, cb is null.");
        return -1;
    }
    if (cb->func == nullptr) {
        MF_LOG_ERR("Trans input param, pri cb is null.");
        return -1;
    }
    if (remote->nid == ClusterMetaGetLocalNodeId()) {
        MF_LOG_ERR("Trans not support to local operate, nid(%u).", remote->nid);
        return -1;
    }
    // The result of the node-state check is passed through as this function's result.
    return TransCheckNodeState(remote->nid);
}

// The cached region for the transfer and the connection it takes; -190
// (completion run) or -1 (completion run) when there is none.
int LookUp(const MfRemoteAddr *remote, uint64_t len, const MfTransCallback *cb, TransMrCacheEntry **entry,
           uint32_t *conn)
{
    // On success the query leaves a referenced entry in *entry. Every later path puts it back
    // exactly once: here on a node mismatch, or in the caller.
    if (TransMrCacheQuery(remote->nid, remote->addr, len, entry) != 0) {
        MF_LOG_LIMIT(MF_LOG_WARN, "Trans nid(%u) remote(0x%llx) is invalid addr.", remote->nid,
                     static_cast<unsigned long long>(remote->addr));
        cb->func(cb->arg, MF_TRANS_ERR_ADDR, nullptr, 0);
        return MF_TRANS_ERR_ADDR;
    }
    if ((*entry)->nid != remote->nid) {
        MF_LOG_ERR("Trans query nid(%u) is different from cache nid(%u).", remote->nid, (*entry)->nid);
        TransMrCachePut(*entry);
        cb->func(cb->arg, -1, nullptr, 0);
        return -1;
    }
    *conn = TransUcxChooseConn(len, MfConfigMultiGroupsSwitch());
    // The connection must index both ep and rkey of the entry. An index at or above keyNum falls
    // back to 0, so conn 1 with keyNum 1 uses connection 0.
    if (*conn >= (*entry)->keyNum) {
        *conn = 0;
    }
    return 0;
}

int PutUcxBuffer(void *data, uint64_t len, const MfRemoteAddr *dst, const MfTransCallback *cb)
{
    TransMrCacheEntry *entry = nullptr;
    uint32_t conn = 0;
    int ret = LookUp(dst, len, cb, &entry, &conn);
    if (ret != 0) {
        return ret;
    }
    // Neither the write nor the fence read passes a completion record; the entry is put back and
    // cb runs right after the read returns.
    const RyxRpcRdmaEndpoint *ep = &entry->ctx->ep[conn];
    ret = RyxRpcRdmaWrite(ep, data, len, dst->addr, entry->rkey[conn], nullptr);
    if (ret != 0) {
        MF_LOG_ERR("Trans failed to rpc rdma write, ret(%d).", ret);
        TransMrCachePut(entry);
        // A failed write returns the mapped status (-195 or -191) without running the completion.
        return TransMapStatus(ret);
    }
    // Reading a byte back fences the write; it goes into a scratch byte, so
    // the caller's buffer (possibly read-only) is never written.
    uint8_t fence = 0;
    ret = RyxRpcRdmaRead(ep, &fence, 1, dst->addr, entry->rkey[conn], nullptr);
    TransMrCachePut(entry);
    if (ret != 0) {
        MF_LOG_ERR("Trans failed to rpc rdma read, ret(%d).", ret);
        return TransMapStatus(ret);
    }
    // The completion runs before the return, so for a one-sided write cb has already run when 0
    // comes back.
    cb->func(cb->arg, 0, nullptr, 0);
    return 0;
}

void CallbackOneSideAdapter(int32_t status, void *arg)
{
    auto *record = static_cast<ReadRecord *>(arg);
    // The region is put back before the user completion runs. The record is freed only afterwards,
    // because record->user is read from it.
    TransMrCachePut(record->entry);
    int32_t result = 0;
    if (status != 0) {
        MF_LOG_ERR("Trans rpc result error(%d).", status);
        result = TransMapStatus(status);
    }
    record->user.func(record->user.arg, result, nullptr, 0);
    free(record);
    // Pairs with the TransUcxSendEnter that GetUcxBuffer made before it issued the read.
    TransUcxSendLeave();
}

int GetUcxBuffer(const MfRemoteAddr *src, uint64_t len, void *data, const MfTransCallback *cb)
{
    TransMrCacheEntry *entry = nullptr;
    uint32_t conn = 0;
    int ret = LookUp(src, len, cb, &entry, &conn);
    if (ret != 0) {
        return ret;
    }
    auto *record = static_cast<ReadRecord *>(calloc(1, sizeof(ReadRecord)));
    if (record == nullptr) {
        MF_LOG_ERR("Trans failed to rpc rdma read, ret(%d).", -7);
        TransMrCachePut(entry);
        return -1;
    }
    record->user = *cb;
    record->entry = entry;
    record->done.cb = CallbackOneSideAdapter;
    record->done.arg = record;
    // If the issue fails, Leave runs below; otherwise it runs in the adapter. Either way each
    // Enter gets exactly one Leave.
    TransUcxSendEnter();
    ret = RyxRpcRdmaRead(&entry->ctx->ep[conn], data, len, src->addr, entry->rkey[conn], &record->done);
    if (ret != 0) {
        MF_LOG_ERR("Trans failed to rpc rdma read, ret(%d).", ret);
        TransMrCachePut(entry);
        free(record);
        TransUcxSendLeave();
        return TransMapStatus(ret);
    }
    return 0;
}

// A two-sided message with the IO payload and extra bytes of room.
MfMsgHead *NewIoMsg(uint32_t opCode, const MfRemoteAddr *remote, void *local, uint64_t len, uint64_t extra,
                    IoRecord **record, const MfTransCallback *cb)
{
    // One allocation holds the header, the 48-byte payload and extra bytes. For a write, extra is
    // len and the caller's data follows the payload; for a read, extra is 0.
    auto *msg = static_cast<MfMsgHead *>(calloc(1, MF_MSG_HEAD_LEN + sizeof(MfIoPayload) + extra));
    auto *rec = static_cast<IoRecord *>(calloc(1, sizeof(IoRecord)));
    if (msg == nullptr || rec == nullptr) {
        MF_LOG_ERR("Trans user msg info malloc failed.");
        free(msg);
        free(rec);
        return nullptr;
    }
    rec->user = *cb;
    rec->local = local;
    rec->len = len;
    rec->msg = msg;
    msg->srcNid = ClusterMetaGetLocalNodeId();
    msg->dstNid = remote->nid;
    msg->opCode = opCode;
    msg->dataLen = static_cast<uint32_t>(sizeof(MfIoPayload) + extra);
    // The requester callback is chosen by opcode, and cbArg is the record, which that callback
    // receives as its arg.
    msg->cbFunc =
        reinterpret_cast<uint64_t>(opCode == MF_IO_READ_OPCODE ? MF_ReadDataTwoSideCb : MF_WriteDataTwoSideCb);
    msg->cbArg = reinterpret_cast<uint64_t>(rec);
    MfIoPayload payload{};
    payload.cbFunc = reinterpret_cast<uint64_t>(cb->func);
    payload.cbArg = reinterpret_cast<uint64_t>(cb->arg);
    payload.nid = remote->nid;
    payload.remoteAddr = remote->addr;
    payload.localBuf = reinterpret_cast<uint64_t>(local);
    payload.len = len;
    memcpy(reinterpret_cast<char *>(msg) + MF_MSG_HEAD_LEN, &payload, sizeof(payload));
    *record = rec;
    return msg;
}

int SendIo(MfMsgHead *msg, IoRecord *record)
{
    // On failure both allocations are freed here and the user completion is not run. On success
    // they stay alive until the two-sided callback frees them.
    int ret = TransMsgSendReqMsg(msg);
    if (ret != 0) {
        MF_LOG_ERR("Trans send msg failed, ret(%d).", ret);
        free(msg);
        free(record);
    }
    return ret;
}

int MF_WriteDataTwoSide(void *data, uint64_t len, const MfRemoteAddr *dst, const MfTransCallback *cb)
{
    // Lengths travel in the 32-bit data length field.
    if (len > UINT32_MAX - sizeof(MfIoPayload)) {
        // With the 48-byte payload, the largest write is UINT32_MAX - 48 = 4294967247 bytes, so
        // dataLen = 48 + len still fits in 32 bits.
        MF_LOG_ERR("Trans write len(%llu) over limit.", static_cast<unsigned long long>(len));
        return -1;
    }
    IoRecord *record = nullptr;
    MfMsgHead *msg = NewIoMsg(MF_IO_WRITE_OPCODE, dst, data, len, len, &record, cb);
    if (msg == nullptr) {
        return -1;
    }
    // The caller's bytes are copied into the message before sending; the write callback never
    // reads record->local.
    memcpy(reinterpret_cast<char *>(msg) + MF_MSG_HEAD_LEN + sizeof(MfIoPayload), data, len);
    return SendIo(msg, record);
}

int MF_ReadDataTwoSide(const MfRemoteAddr *src, uint64_t len, void *data, const MfTransCallback *cb)
{
    // A read request carries no data, so len is bounded only by the 32-bit length of the reply.
    if (len > UINT32_MAX) {
        MF_LOG_ERR("Trans read len(%llu) over limit.", static_cast<unsigned long long>(len));
        return -1;
    }
    IoRecord *record = nullptr;
    MfMsgHead *msg = NewIoMsg(MF_IO_READ_OPCODE, src, data, len, 0, &record, cb);
    if (msg == nullptr) {
        return -1;
    }
    return SendIo(msg, record);
}

// The read row frees the reply copy that IoReadHandle allocates. Write replies carry no data, so
// that row has no release.
MfMsgHandleRow gIoRows[] = {
    {MF_IO_READ_OPCODE, IoReadPreHandle, IoReadHandle, IoReadRelease},
    {MF_IO_WRITE_OPCODE, IoWritePreHandle, IoWriteHandle, nullptr},
};

bool PayloadOf(const MfMsgData *req, MfIoPayload *payload)
{
    // Only the leading 48 bytes are checked here; the write handlers also check the bytes that
    // follow them.
    if (req->len < sizeof(MfIoPayload)) {
        MF_LOG_ERR("Check len fail, real(%u) need(%u).", req->len, static_cast<uint32_t>(sizeof(MfIoPayload)));
        return false;
    }
    memcpy(payload, static_cast<const char *>(req->data) + req->offset, sizeof(*payload));
    // Rejects a range whose end wraps past 2^64, such as remoteAddr 0xFFFFFFFFFFFFFFF0 with len
    // 0x20.
    if (payload->remoteAddr + payload->len < payload->remoteAddr) {
        MF_LOG_ERR("Invalid.");
        return false;
    }
    return true;
}

bool InLocalMemory(const MfIoPayload &payload)
{
    // Both the start address and remoteAddr + len, one past the last byte, must pass the LVA
    // check.
    if (LvaCheckAddrValid(payload.remoteAddr) != 0 || LvaCheckAddrValid(payload.remoteAddr + payload.len) != 0) {
        MF_LOG_ERR("Addr check failed, nid(%lu).", static_cast<unsigned long>(payload.nid));
        return false;
    }
    return true;
}

}  // namespace

extern "C" void TransSetTwoSideForTest(int32_t twoSide)
{
    gTwoSideOverride.store(twoSide);
}

extern "C" int MF_TransInit(void)
{
    // Steps run in this order: management, UCX, messages, UCX start, then the module 7 rows. A UCX
    // init failure undoes only management; any later failure hands the cleanup to MF_TransExit.
    int ret = TransMgmtInit();
    if (ret != 0) {
        MF_LOG_ERR("Trans mgmt init failed(%d).", ret);
        return -1;
    }
    ret = TransUcxInit();
    if (ret != 0) {
        MF_LOG_ERR("Trans ucx init failed(%d).", ret);
        TransMgmtExit();
        return -1;
    }
    ret = TransMsgInit();
    if (ret != 0) {
        MF_LOG_ERR("Trans msg init failed(%d).", ret);
        MF_TransExit();
        return -1;
    }
    ret = TransUcxStart();
    if (ret != 0) {
        MF_LOG_ERR("Trans ucx start failed(%d).", ret);
        MF_TransExit();
        return -1;
    }
    ret = MF_RegisterMsg(MF_IO_MODULE, gIoRows, sizeof(gIoRows) / sizeof(gIoRows[0]));
    if (ret != 0) {
        MF_LOG_ERR("Trans register io msg failed(%d).", ret);
        MF_TransExit();
        return -1;
    }
    // A failed hook registration is only logged, and init still returns 0.
    if (MfRegisterExitHook(ReleaseAtProcessExit) != 0) {
        MF_LOG_WARNING("Trans exit hook not registered.");
    }
    return 0;
}

extern "C" void MF_TransExit(void)
{
    // Does no teardown while the server endpoint has no handle.
    if (TransUcxServerEndpoint().handle == nullptr) {
        return;
    }
    // The LVA registration notifier is cleared and UCX quiesced; then the links, UCX and
    // management are shut down, in that order.
    LvaSetRegMemInfoNotifyFp(nullptr);
    TransUcxQuiesce();
    TransLinkExit();
    TransUcxExit();
    TransMgmtExit();
}

extern "C" int MF_WriteData(void *data, uint64_t len, MfRemoteAddr *dst, MfTransCallback *cb)
{
    // A failed argument or node check returns its code and runs no completion.
    int ret = CheckTransfer(data, dst, cb, "Trans input param, dst addr is null.");
    if (ret != 0) {
        return ret;
    }
    // libfabrpc refuses empty transfers; nothing to move is done at once.
    if (len == 0) {
        cb->func(cb->arg, 0, nullptr, 0);
        return 0;
    }
    return TwoSided() ? MF_WriteDataTwoSide(data, len, dst, cb) : PutUcxBuffer(data, len, dst, cb);
}

extern "C" int MF_ReadData(MfRemoteAddr *src, uint64_t len, void *data, uint64_t *outLen, MfTransCallback *cb)
{
    int ret = CheckTransfer(data, src, cb, "Trans input param, src addr is null.");
    if (ret != 0) {
        return ret;
    }
    // *outLen is set to the asked length before any transfer, so it holds len even when the
    // transfer later fails.
    if (outLen != nullptr) {
        *outLen = len;
    }
    if (len == 0) {
        cb->func(cb->arg, 0, nullptr, 0);
        return 0;
    }
    return TwoSided() ? MF_ReadDataTwoSide(src, len, data, cb) : GetUcxBuffer(src, len, data, cb);
}

extern "C" void MF_WriteDataTwoSideCb(void *arg, int32_t result, void *, uint32_t)
{
    auto *record = static_cast<IoRecord *>(arg);
    if (result != 0) {
        MF_LOG_ERR("Trans write cb failed, ret(%d).", result);
    }
    record->user.func(record->user.arg, result, nullptr, 0);
    // The request message and record made by NewIoMsg are freed only after the user completion has
    // run.
    free(record->msg);
    free(record);
}

extern "C" void MF_ReadDataTwoSideCb(void *arg, int32_t result, void *data, uint32_t len)
{
    auto *record = static_cast<IoRecord *>(arg);
    // Only a response of exactly the asked length is copied.
    if (result == 0 && (data == nullptr || len != record->len)) {
        // For an asked length of 100, a successful reply of 64 bytes becomes -1 and nothing is
        // copied into record->local.
        result = -1;
    }
    if (result == 0) {
        memcpy(record->local, data, len);
    } else {
        MF_LOG_ERR("Trans Read cb failed(%d).", result);
    }
    record->user.func(record->user.arg, result, nullptr, 0);
    free(record->msg);
    free(record);
}

extern "C" void *TransIoReadRecordNewForTest(MfTransCallback *cb, void *local, uint64_t len)
{
    // Made without a message, so msg stays null from calloc, and the callback's free of it does
    // nothing.
    auto *record = static_cast<IoRecord *>(calloc(1, sizeof(IoRecord)));
    if (record != nullptr) {
        record->user = *cb;
        record->local = local;
        record->len = len;
    }
    return record;
}

extern "C" int IoReadPreHandle(MfMsgData *req)
{
    MfIoPayload payload;
    return PayloadOf(req, &payload) ? 0 : -1;
}

extern "C" int IoReadHandle(MfMsgData *req, MfMsgData *rsp)
{
    MfIoPayload payload;
    // The reply's length field is 32 bits, so longer reads are refused.
    if (!PayloadOf(req, &payload) || payload.len > UINT32_MAX) {
        return -1;
    }
    if (!InLocalMemory(payload)) {
        return MF_TRANS_ERR_ADDR;
    }
    // At least one byte is allocated, so a zero-length read does not fail on a null result from
    // malloc(0).
    void *copy = malloc(payload.len != 0 ? payload.len : 1);
    if (copy == nullptr) {
        return -1;
    }
    // The owner copies out of its own memory at remoteAddr; IoReadRelease frees this copy.
    memcpy(copy, reinterpret_cast<const void *>(payload.remoteAddr), payload.len);
    rsp->data = copy;
    rsp->offset = 0;
    rsp->len = static_cast<uint32_t>(payload.len);
    return 0;
}

extern "C" void IoReadRelease(MfMsgData *rsp)
{
    free(rsp->data);
    // Nulling the pointer leaves the reply without a reference to the freed copy.
    rsp->data = nullptr;
}

extern "C" int IoWritePreHandle(MfMsgData *req)
{
    MfIoPayload payload;
    if (req->len < sizeof(MfIoPayload)) {
        MF_LOG_ERR("Check len fail, real(%u) need(%u).", req->len, static_cast<uint32_t>(sizeof(MfIoPayload)));
        return -1;
    }
    memcpy(&payload, static_cast<const char *>(req->data) + req->offset, sizeof(payload));
    // The request must be exactly the payload plus payload.len bytes; a 100-byte write needs
    // req->len 148. The subtraction cannot wrap after the check above.
    if (req->len - sizeof(MfIoPayload) != payload.len) {
        MF_LOG_ERR("Check len fail, real(%u) need(%u).", req->len,
                   static_cast<uint32_t>(sizeof(MfIoPayload) + payload.len));
        return -1;
    }
    return PayloadOf(req, &payload) ? 0 : -1;
}

extern "C" int IoWriteHandle(MfMsgData *req, MfMsgData *rsp)
{
    MfIoPayload payload;
    // The handler repeats the pre-handler's checks before it writes anything.
    if (!PayloadOf(req, &payload) || req->len - sizeof(MfIoPayload) != payload.len) {
        return -1;
    }
    if (!InLocalMemory(payload)) {
        return MF_TRANS_ERR_ADDR;
    }
    // The bytes after the payload go straight into local memory at remoteAddr, and the reply is
    // empty.
    memcpy(reinterpret_cast<void *>(payload.remoteAddr),
           static_cast<const char *>(req->data) + req->offset + sizeof(MfIoPayload), payload.len);
    rsp->data = nullptr;
    rsp->len = 0;
    return 0;
}
