// Allocation and free on another node: wait records and completions.
#include "memfabric/gtm/spa/gva/gva_remote.h"

#include <errno.h>
#include <stdlib.h>

#include "chkmem.h"
#include "memfabric/common/mf_log.h"
#include "memfabric/control/cluster/cluster_meta.h"
#include "memfabric/gtm/spa/lva/lva_mem.h"

// The semaphore starts at 0, so a wait blocks until a completion posts it; pshared 0 limits it to
// this process's threads. If sem_init fails, the record is freed and null is returned.
extern "C" GvaWaitRecord *GvaWaitRecordNew(GvaAddr *out)
{
    auto *record = static_cast<GvaWaitRecord *>(calloc(1, sizeof(GvaWaitRecord)));
    if (record == nullptr) {
        return nullptr;
    }
    // The completion always overwrites this before posting; the -1 is only seen when sem_wait
    // fails for a reason other than a signal.
    record->result = -1;
    record->out = out;
    if (sem_init(&record->sem, 0, 0) != 0) {
        free(record);
        return nullptr;
    }
    return record;
}

extern "C" int32_t GvaWaitRecordWait(GvaWaitRecord *record)
{
    // Only EINTR is retried; any other failure ends the loop and the current result is returned
    // without a completion having run.
    while (sem_wait(&record->sem) != 0 && errno == EINTR) {
    }
    return record->result;
}

extern "C" void GvaWaitRecordFree(GvaWaitRecord *record)
{
    if (record == nullptr) {
        return;
    }
    // A failed destroy is only logged; the memory is freed either way.
    if (sem_destroy(&record->sem) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Mf destory lwtSem failed(%d).", errno);
    }
    free(record);
}

// A nonzero remote result is logged and passed on unchanged. A zero result becomes -1 when the
// response is not exactly sizeof(GvaAddr) (16) bytes, is null, or the record has no out buffer.
// Otherwise the address is copied into out before the post.
extern "C" void GvaMallocRemoteHandleCb(void *arg, int32_t result, const void *data, uint32_t length)
{
    auto *record = static_cast<GvaWaitRecord *>(arg);
    if (record == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Gva malloc handle cb ctx is null.");
        return;
    }
    if (result != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Gva malloc handle failed, ret(%d).", result);
    } else if (length != sizeof(GvaAddr) || data == nullptr || record->out == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Check failed, real(%u) need(%u).", length, static_cast<uint32_t>(sizeof(GvaAddr)));
        result = -1;
    } else if (memcpy_s(record->out, sizeof(GvaAddr), data, sizeof(GvaAddr)) != 0) {
        result = -1;
    }
    // Stored before the post so the waiter, which reads result right after sem_wait returns, sees
    // it.
    record->result = result;
    // The caller may free the record as soon as it is posted.
    if (sem_post(&record->sem) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Mf up lwtSem failed(%d).", errno);
    }
}

// A free response carries no data, so only the result is forwarded.
extern "C" void GvaFreeRemoteHandleCb(void *arg, int32_t result, const void *data, uint32_t length)
{
    (void)data;
    (void)length;
    auto *record = static_cast<GvaWaitRecord *>(arg);
    if (record == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Gva free handle cb ctx is null.");
        return;
    }
    if (result != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Gva free handle failed, ret(%d).", result);
    }
    record->result = result;
    if (sem_post(&record->sem) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Mf up lwtSem failed(%d).", errno);
    }
}

namespace {

// The transport's completion type takes writable data; the completions
// above only read it.
void MallocDone(void *arg, int32_t result, void *data, uint32_t length)
{
    GvaMallocRemoteHandleCb(arg, result, data, length);
}

void FreeDone(void *arg, int32_t result, void *data, uint32_t length)
{
    GvaFreeRemoteHandleCb(arg, result, data, length);
}

// Sends opCode with the 16-byte body to nid and waits for its completion;
// the result, or the send's code (no completion then).
int SendAndWait(uint32_t opCode, uint32_t nid, const void *body, GvaAddr *out, MfMsgCompleteFunc done,
                const char *recordText, const char *msgText, const char *failText)
{
    // The record is owned here and freed only after the wait returns. That is why a completion
    // must not touch it after posting.
    GvaWaitRecord *record = GvaWaitRecordNew(out);
    if (record == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "%s", recordText);
        return -1;
    }
    // One buffer holds the header followed directly by the 16-byte body. The completion and the
    // record travel as integers in cbFunc and cbArg, so the completion is later called with the
    // record as its argument.
    auto *msg = static_cast<MfMsgHead *>(calloc(1, MF_MSG_HEAD_LEN + GVA_MSG_BODY_LEN));
    if (msg == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "%s", msgText);
        GvaWaitRecordFree(record);
        return -1;
    }
    msg->srcNid = ClusterMetaGetLocalNodeId();
    msg->dstNid = nid;
    msg->opCode = opCode;
    msg->dataLen = GVA_MSG_BODY_LEN;
    msg->cbFunc = reinterpret_cast<uint64_t>(done);
    msg->cbArg = reinterpret_cast<uint64_t>(record);
    (void)memcpy_s(reinterpret_cast<char *>(msg) + MF_MSG_HEAD_LEN, GVA_MSG_BODY_LEN, body, GVA_MSG_BODY_LEN);
    // When the send fails no completion will run, so the wait is skipped and the send's code is
    // returned.
    int ret = MF_SendMsg(msg);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Gva send msg failed(%d).", ret);
    } else {
        ret = GvaWaitRecordWait(record);
        if (ret != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, failText, ret, static_cast<unsigned long long>(msg->msgId));
        }
    }
    GvaWaitRecordFree(record);
    free(msg);
    return ret;
}

// Bodies longer than 16 bytes pass; handlers read only the first 16.
int CheckLen(const MfMsgData *req)
{
    if (req->len < GVA_MSG_BODY_LEN) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Check len fail, real(%u) need(%u).", req->len, GVA_MSG_BODY_LEN);
        return -1;
    }
    return 0;
}

// Each row is opcode, pre-handle, handle, response free. Only malloc allocates its response, so
// only its row has a free function.
MfMsgHandleRow gGvaRows[] = {
    {GVA_MSG_MALLOC, GvaMallocMsgReqPreHandle, GvaMallocMsgReqHandle, GvaReqCommonHandleFree},
    {GVA_MSG_FREE, GvaFreeMsgReqPreHandle, GvaFreeMsgReqHandle, nullptr},
};

}  // namespace

extern "C" int GvaMallocRemote(const GvaAllocReq *req, GvaAddr *out)
{
    // SendAndWait copies exactly GVA_MSG_BODY_LEN bytes from the body pointer. Both structs must
    // therefore be 16 bytes; for example 4 + 2 + 2 + 8 for the request.
    static_assert(sizeof(GvaAllocReq) == GVA_MSG_BODY_LEN && sizeof(GvaAddr) == GVA_MSG_BODY_LEN, "gva bodies");
    return SendAndWait(GVA_MSG_MALLOC, req->nodeId, req, out, MallocDone, "Gva cb ctx malloc failed.",
                       "Gva user msg info malloc failed.", "Gva malloc failed, ret(%d), req id(%llu).");
}

extern "C" int GvaFreeRemote(const GvaAddr *addr)
{
    // The target node comes from bits 0-15 of word0. out is null because the free's response
    // carries no address.
    return SendAndWait(GVA_MSG_FREE, GvaGetNodeId(addr), addr, nullptr, FreeDone, "Gva cb ctx alloc failed.",
                       "Gva user msg info alloc failed.", "Gva free failed, ret(%d), req id(%llu).");
}

extern "C" int GvaMallocMsgReqPreHandle(MfMsgData *req)
{
    return CheckLen(req);
}

extern "C" int GvaMallocMsgReqHandle(MfMsgData *req, MfMsgData *rsp)
{
    GvaAllocReq request;
    (void)memcpy_s(&request, sizeof(request), static_cast<char *>(req->data) + req->offset, sizeof(request));
    auto *addr = static_cast<GvaAddr *>(calloc(1, sizeof(GvaAddr)));
    // A calloc failure reports -1. Otherwise GvaMallocLocal's code, including -1998 or -1999, goes
    // back to the requester as is.
    int ret = addr == nullptr ? -1 : GvaMallocLocal(&request, addr);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Gva malloc failed, size(%llu) nodeId(%u) numaId(%u) type(%d) ret(%d).",
                     static_cast<unsigned long long>(request.size), request.nodeId, request.numaId, request.medium,
                     ret);
        free(addr);
        return ret;
    }
    // The response now owns the calloc'd address; the malloc row's GvaReqCommonHandleFree releases
    // it.
    rsp->data = addr;
    rsp->offset = 0;
    rsp->len = sizeof(GvaAddr);
    return 0;
}

extern "C" void GvaReqCommonHandleFree(MfMsgData *rsp)
{
    // Nulling the pointer makes a second call free null, which does nothing.
    free(rsp->data);
    rsp->data = nullptr;
}

extern "C" int GvaFreeMsgReqPreHandle(MfMsgData *req)
{
    if (CheckLen(req) != 0) {
        return -1;
    }
    GvaAddr addr;
    (void)memcpy_s(&addr, sizeof(addr), static_cast<char *>(req->data) + req->offset, sizeof(addr));
    // The bytes the free would return must lie inside one area: a peer naming
    // an area's end, or a block running past it, is dropped.
    if (LvaCheckFreeRange(GvaGetMedium(&addr), addr.localAddr, GvaGetFreeSize(&addr)) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Addr check failed.");
        return -1;
    }
    return 0;
}

extern "C" int GvaFreeMsgReqHandle(MfMsgData *req, MfMsgData *rsp)
{
    GvaAddr addr;
    (void)memcpy_s(&addr, sizeof(addr), static_cast<char *>(req->data) + req->offset, sizeof(addr));
    // GvaFreeLocal itself returns -1 unless the freed bytes lie within one area and the memory
    // layer takes them back.
    int ret = GvaFreeLocal(&addr);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Gva free failed, gva id(0x%llx-0x%llx) ret(%d).",
                     static_cast<unsigned long long>(addr.word0), static_cast<unsigned long long>(addr.localAddr), ret);
        return ret;
    }
    // The empty response is why the free row needs no free function.
    rsp->data = nullptr;
    rsp->len = 0;
    return 0;
}

extern "C" int GVA_init(void)
{
    // The count comes from the array's size, here 2 rows.
    int ret = MF_RegisterMsg(GVA_MSG_MODULE, gGvaRows, sizeof(gGvaRows) / sizeof(gGvaRows[0]));
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Gva register rpc failed, ret(%d).", ret);
    }
    return ret;
}

extern "C" void GVA_Exit(void)
{
    // The rows live in the transport's handler table, which its exit frees.
}
