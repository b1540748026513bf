// Namespace and resource calls of the client library.
#include <string.h>
#include <time.h>

#include "chkmem.h"
#include "memfabric/client/src/rmem/bm_client_log.h"
#include "memfabric/client/src/rmem/bm_client_msg.h"
#include "memfabric/client/src/rmem/bm_client_req.h"

namespace {

// Accepts a namespace name only when it is non-null and 1 to BM_NS_FIELD_LEN - 1 characters long,
// so it fits the fixed ns field with its terminator; any other name gives BM_ERR_PARAM.
int CheckNs(const char *nsName)
{
    if (nsName == nullptr) {
        MC_LOG("Memclient check ns:param ns is null.");
        return BM_ERR_PARAM;
    }
    // strnlen stops at BM_NS_FIELD_LEN, so an unterminated or overlong name reads at most that
    // many bytes and reports exactly BM_NS_FIELD_LEN, which the next check rejects.
    size_t length = strnlen(nsName, BM_NS_FIELD_LEN);
    if (length == 0 || length >= BM_NS_FIELD_LEN) {
        MC_LOG("Memclient check ns:length(%d) is 0 or over limit(%d).", static_cast<int>(length),
               static_cast<int>(BM_NS_FIELD_LEN));
        return BM_ERR_PARAM;
    }
    return 0;
}

}  // namespace

// Sends a create-namespace request to nodeId and blocks for the answer. It returns the link or
// send code, or the head result; when the head result is 0 it returns the body result of the
// reply. Both reserved arguments are ignored.
extern "C" int BM_CreateNSSec(uint16_t nodeId, const char *reserved, const char *nsName, uint32_t reservedFlag,
                              const char *token)
{
    (void)reserved;
    (void)reservedFlag;
    int ret = CheckNs(nsName);
    if (ret != 0) {
        MC_LOG("Memclient create ns, param is invalid, ret(%d).", ret);
        // Whatever code CheckNs gave, the caller sees BM_ERR_PARAM.
        return BM_ERR_PARAM;
    }
    void *reqBuf = nullptr;
    void *rspBuf = nullptr;
    if (BmAllocContext(sizeof(BmcNsReq), BM_RSP_LEN, &reqBuf, &rspBuf) != 0) {
        MC_LOG("Memclient create ns: alloc context failed.");
        return BM_ERR_CONTEXT;
    }
    auto *req = static_cast<BmcNsReq *>(reqBuf);
    BmIpcInitContext(req, MF_IPC_OP_CREATE_NS, sizeof(BmcNsReq));
    // Copies the name, and either the caller's token or the default one when isolation is off,
    // into the fixed fields. On failure the context is freed here because nothing else owns it.
    if (BM_PasterNsAndSecId(nsName, token, req->ns, req->token, "create ns") != 0) {
        MC_LOG("Memclient create ns fail: paste NS(%s) and token failed.", nsName);
        BmFreeContext(reqBuf, rspBuf);
        return BM_ERR_CONTEXT;
    }
    // A 0 from ClientProcessIpcMsg only means the head result was 0, so the body result is read
    // next and becomes the return value.
    ret = ClientProcessIpcMsg(nodeId, req, sizeof(BmcNsReq), rspBuf, BM_RSP_LEN);
    if (ret == 0) {
        ret = static_cast<BmcRsp *>(rspBuf)->result;
    }
    BmFreeContext(reqBuf, rspBuf);
    return ret;
}

// Follows the same steps as BM_CreateNSSec with the destroy opcode, and adds a bounded wait for
// owed one-way answers before the request is sent.
extern "C" int BM_DestroyNSSec(uint16_t nodeId, const char *reserved, const char *nsName, const char *token)
{
    (void)reserved;
    int ret = CheckNs(nsName);
    if (ret != 0) {
        MC_LOG("Memclient destory ns, param is invalid, ret(%d).", ret);
        return BM_ERR_PARAM;
    }
    void *reqBuf = nullptr;
    void *rspBuf = nullptr;
    if (BmAllocContext(sizeof(BmcNsReq), BM_RSP_LEN, &reqBuf, &rspBuf) != 0) {
        MC_LOG("Memclient destory ns: alloc context failed.");
        return -1;
    }
    auto *req = static_cast<BmcNsReq *>(reqBuf);
    BmIpcInitContext(req, MF_IPC_OP_DESTROY_NS, sizeof(BmcNsReq));
    if (BM_PasterNsAndSecId(nsName, token, req->ns, req->token, "destory ns") != 0) {
        MC_LOG("Memclient destory ns fail: paste NS(%s) and token failed.", nsName);
        BmFreeContext(reqBuf, rspBuf);
        return BM_ERR_PARAM;
    }
    // One-way frees answer once done: wait for those answers, so no free
    // sent before the destroy reaches the fabric after its namespace is gone.
    BmClientAwaitOwedReplies(BM_CLIENT_OWED_REPLY_WAIT_MS);
    // The wait above is capped at BM_CLIENT_OWED_REPLY_WAIT_MS and its outcome is not checked, so
    // the destroy goes out even when answers are still owed at the limit.
    ret = ClientProcessIpcMsg(nodeId, req, sizeof(BmcNsReq), rspBuf, BM_RSP_LEN);
    if (ret == 0) {
        ret = static_cast<BmcRsp *>(rspBuf)->result;
    }
    BmFreeContext(reqBuf, rspBuf);
    return ret;
}

// Asks the local link for the total of nsName and stores it in *total. It returns 0 with the
// total, or a nonzero code; once the request is built, every failure leaves *total at 0.
extern "C" int BM_QueryNsInner(const char *nsName, uint64_t *total)
{
    if (total == nullptr) {
        return BM_ERR_PARAM;
    }
    void *reqBuf = nullptr;
    void *rspBuf = nullptr;
    int ret = BmAllocContext(sizeof(BmcQueryNsReq), BM_QUERY_NS_RSP_LEN, &reqBuf, &rspBuf);
    if (ret != 0) {
        return ret;
    }
    auto *req = static_cast<BmcQueryNsReq *>(reqBuf);
    auto *rsp = static_cast<BmcQueryNsRsp *>(rspBuf);
    BmIpcInitContext(req, MF_IPC_OP_QUERY_NS, sizeof(BmcQueryNsReq));
    // A null name yields -1 and takes the same failure path as a copy that fails; strcpy_s also
    // fails when the name does not fit req->ns.
    ret = nsName == nullptr ? -1 : strcpy_s(req->ns, sizeof(req->ns), nsName);
    if (ret != 0) {
        MC_LOG("Memclient alloc:mem cpy failed(%d).", ret);
        BmFreeContext(reqBuf, rspBuf);
        return BM_ERR_OUT_OF_MEMORY;
    }
    // The body result is preset to -1 so that a reply which never overwrites it is not read as
    // success; *total is cleared so that failures below return 0 in it.
    rsp->result = -1;
    *total = 0;
    ret = ClientProcessIpcMsg(static_cast<uint32_t>(ClientProcessIpcGetNodeIdLocal()), req, sizeof(BmcQueryNsReq), rsp,
                              BM_QUERY_NS_RSP_LEN);
    // ClientProcessIpcMsg returns either a link or send code, or the head result of the reply.
    // When ret equals head.result the answer did arrive, so this branch logs only calls that
    // failed before a reply; a head result of 5 falls through to the next branch with ret 5.
    if (ret != 0 && ret != rsp->head.result) {
        MC_LOG("Memclient qn:process msg failed(%d).", ret);
    } else if (rsp->head.result != 0 || rsp->result != 0) {
        MC_LOG("Memclient qn:process msg ctx ret(%d-%d).", rsp->head.result, rsp->result);
        // The head result takes precedence over the body result: head 0 with body 7 gives 7, and
        // head 3 with body 7 gives 3.
        ret = rsp->head.result != 0 ? rsp->head.result : rsp->result;
    } else {
        *total = rsp->total;
    }
    BmFreeContext(reqBuf, rspBuf);
    return ret;
}

// Queries one resource attribute over the local link. The attribute must be 0, 1 or 2, and *value
// is written only when the call, the head result and the body result all succeed.
extern "C" int BM_QueryResAttri(int attribute, uint64_t *value)
{
    if (value == nullptr || attribute < 0 || attribute > 2) {
        MC_LOG("Invalid para, attri(%d).", attribute);
        return BM_ERR_PARAM;
    }
    void *reqBuf = nullptr;
    void *rspBuf = nullptr;
    int ret = BmAllocContext(sizeof(BmcResAttriReq), BM_RES_ATTRI_RSP_LEN, &reqBuf, &rspBuf);
    if (ret != 0) {
        MC_LOG("Memclient res attri: alloc context failed(%d).", ret);
        MC_LOG("Memclient query res attri: ret(%d).", ret);
        return ret;
    }
    auto *req = static_cast<BmcResAttriReq *>(reqBuf);
    auto *rsp = static_cast<BmcResAttriRsp *>(rspBuf);
    BmIpcInitContext(req, MF_IPC_OP_RES_ATTRI, sizeof(BmcResAttriReq));
    // The range check above keeps attribute between 0 and 2, so the cast to unsigned is exact.
    req->attribute = static_cast<uint32_t>(attribute);
    ret = ClientProcessIpcMsg(static_cast<uint32_t>(ClientProcessIpcGetNodeIdLocal()), req, sizeof(BmcResAttriReq), rsp,
                              BM_RES_ATTRI_RSP_LEN);
    // Link errors, send errors and nonzero head results all arrive through ret; the body result is
    // checked only when ret is 0.
    if (ret != 0) {
        MC_LOG("Memclient res attri: process msg failed(%d).", ret);
    } else if (rsp->result != 0) {
        ret = rsp->result;
        MC_LOG("Memclient res attri: server response result failed(%d).", ret);
    } else {
        *value = rsp->value;
    }
    if (ret != 0) {
        MC_LOG("Memclient query res attri: ret(%d).", ret);
    }
    BmFreeContext(reqBuf, rspBuf);
    return ret;
}

extern "C" {
// The exported flag is written and read only through the relaxed atomics below, which make each
// access indivisible but order no other memory.
BM_API_EXPORT int g_showTqvsSwitch = 0;
}

extern "C" void BmSetTqvsSwitch(int value)
{
    __atomic_store_n(&g_showTqvsSwitch, value, __ATOMIC_RELAXED);
}

extern "C" int BmGetTqvsSwitch(void)
{
    return __atomic_load_n(&g_showTqvsSwitch, __ATOMIC_RELAXED);
}

// Wall-clock time in nanoseconds since the Unix epoch, so it jumps when the system clock is set.
// For example, tv_sec 2 and tv_nsec 500 give 2000000500. If clock_gettime fails, the zeroed struct
// makes the result 0.
extern "C" int64_t BmGetNanoTime(void)
{
    timespec now{};
    (void)clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}
