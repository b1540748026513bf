// Request context, head, link choice and senders of the client library.
#include "memfabric/client/src/rmem/bm_client_req.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "chkmem.h"
#include "common/util/bulk_pages.h"
#include "memfabric/client/src/rmem/bm_client_log.h"
#include "memfabric/client/src/rmem/bm_client_state.h"
#include "memfabric/common/mf_config.h"
#include "memfabric/platform/communication/trans_ipc_msg.h"
#include "memfabric/utils/algs/mf_base64.h"

// Sequence source for BmIpcInitContext. Each call takes the next value starting at 0; heads built
// by InitOneWayHead do not use it.
std::atomic<uint64_t> g_contextIpcCount{0};

namespace {

// Layout of the block built by CreateBmInfoInClient: the id at offset 0, the name at 64 and the
// token at 128.
constexpr uint64_t BM_INFO_BLOCK_LEN = 160;
constexpr uint64_t BM_INFO_NS_OFFSET = 64;
constexpr uint64_t BM_INFO_TOKEN_OFFSET = 128;

// Test hook. When it is set, every RpcCall goes through it instead of RyxRpcClientCall;
// ClientProcessIpcMsgGathered calls the library directly and bypasses it.
std::atomic<BmClientRpcCallFn> gRpcCall{nullptr};

RyxRpcCStatus RpcCall(RyxRpcClient client, const RyxRpcMessage *req, RyxRpcMessage *rsp, RyxRpcCallDone *done = nullptr)
{
    BmClientRpcCallFn call = gRpcCall.load();
    if (call != nullptr) {
        return call(client, MF_IPC_SERVICE_ID, req, rsp, done);
    }
    return RyxRpcClientCall(client, MF_IPC_SERVICE_ID, req, rsp, done);
}

// The fabric answers one-way requests as well. Each answer is read into a
// buffer of its own and dropped, so none is left unread in the link's
// transport; the links are dropped only after the answers still owed came.
struct OwedReply {
    RyxRpcMessage rsp;  // the call reads it until its completion
};

// This mutex guards gOwed and gOwedTo; gOwedCv is signalled when gOwed drops to 0.
std::mutex gOwedMutex;
std::condition_variable gOwedCv;
uint64_t gOwed = 0;
pid_t gOwedTo = 0;  // a forked child is owed nothing: the answers go to its parent's links

void Owe()
{
    std::lock_guard<std::mutex> guard(gOwedMutex);
    // The first Owe in a forked child sees a different pid and discards the count copied from the
    // parent.
    if (gOwedTo != getpid()) {
        gOwedTo = getpid();
        gOwed = 0;
    }
    ++gOwed;
}

// Frees the answer buffer, then decrements the count under the lock; waiters are woken only when
// the count reaches 0. Each Owe is matched by one Settle.
void Settle(OwedReply *owed)
{
    free(owed);
    std::lock_guard<std::mutex> guard(gOwedMutex);
    if (--gOwed == 0) {
        gOwedCv.notify_all();
    }
}

// The result in the answer is not the caller's: a one-way request does not
// see its operation fail.
void OwedReplyArrived(int32_t status, void *arg)
{
    (void)status;
    Settle(static_cast<OwedReply *>(arg));
}

// Size of the answer buffer for a one-way request: the per-opcode reply length from
// MfIpcReplyInfo, or MF_IPC_REQ_MIN_LEN when the request is shorter than a head or its opcode has
// no row.
uint64_t ReplyLength(const void *req, uint64_t size)
{
    const MfIpcReplyRow *row =
        size >= sizeof(MfIpcMsgHead) ? MfIpcReplyInfo(static_cast<const MfIpcMsgHead *>(req)->opcode) : nullptr;
    return row != nullptr ? row->replyLen : MF_IPC_REQ_MIN_LEN;
}

// The link of nodeId: links[nodeId] in remote mode, the local link otherwise.
int ChooseLink(uint32_t nodeId, bool logMissing, RyxRpcClient *client)
{
    // The node is checked before links is indexed. In local mode every valid node maps to the same
    // local link.
    if (nodeId > BM_NODE_ID_MAX) {
        MC_LOG("Invalid, nodeId(%d).", static_cast<int>(nodeId));
        return BM_ERR_NODE_ID;
    }
    IpcClientState &s = BmClientState();
    IpcLink &link = s.remoteMode != 0 ? s.links[nodeId] : s.local;
    *client = link.client.load(std::memory_order_acquire);
    // A null client means no link exists for that node; one-way sends pass logMissing false and
    // stay silent.
    if (*client == nullptr) {
        if (logMissing) {
            MC_LOG("No create link, nodeId(%d).", static_cast<int>(nodeId));
        }
        return BM_ERR_NO_LINK;
    }
    return 0;
}

// Always logs the status. An unconnected, timed-out or broken link maps to BM_ERR_UNCONNECTED, and
// any other status maps to BM_ERR_SEND.
int SendStatus(RyxRpcCStatus status)
{
    MC_LOG("Failed to send (%d).", status);
    bool retry = status == BM_RPC_UNCONNECTED || status == BM_RPC_TIMEOUT || status == BM_RPC_CONN_BROKEN;
    return retry ? BM_ERR_UNCONNECTED : BM_ERR_SEND;
}

}  // namespace

void BmClientSetRpcCallForTest(BmClientRpcCallFn call)
{
    gRpcCall.store(call);
}

// Allocates zeroed request and reply buffers for BmFreeContext to release. On failure both outputs
// are null and nothing stays allocated.
int BmAllocContext(int reqSize, int rspSize, void **req, void **rsp)
{
    *req = nullptr;
    *rsp = nullptr;
    // Sizes are ints, so zero and negative values are rejected before any allocation.
    if (reqSize <= 0 || rspSize <= 0) {
        MC_LOG("Memclient Alloc reqSize(%d), rspSize(%d).", reqSize, rspSize);
        return BM_ERR_CONTEXT;
    }
    void *request = calloc(1, static_cast<size_t>(reqSize));
    void *reply = calloc(1, static_cast<size_t>(rspSize));
    if (request == nullptr || reply == nullptr) {
        MC_LOG("Memclient Alloc context failed.");
        free(request);
        free(reply);
        return BM_ERR_OUT_OF_MEMORY;
    }
    // calloc leaves a fresh mapping untouched, so the advice comes in time.
    ryx::common::AdviseBulkPages(request, static_cast<size_t>(reqSize));
    ryx::common::AdviseBulkPages(reply, static_cast<size_t>(rspSize));
    *req = request;
    *rsp = reply;
    return 0;
}

void BmFreeContext(void *req, void *rsp)
{
    free(req);
    free(rsp);
}

void BmIpcInitContext(void *req, uint32_t opcode, uint32_t size)
{
    MfIpcMsgHead head{};
    head.module = MF_IPC_MODULE_BMOBJ;
    head.opcode = opcode;
    head.result = 0;
    // fetch_add returns the previous value, so the first request gets sequence 0.
    head.sequence = g_contextIpcCount.fetch_add(1);
    head.totalLen = size;
    (void)memcpy(req, &head, sizeof(head));
}

int ClientProcessIpcGetNodeIdLocal(void)
{
    // Returns node 0 when the local link exists and -1 otherwise. Callers cast the result to
    // uint32_t, so -1 becomes 4294967295, which ChooseLink checks against BM_NODE_ID_MAX.
    return BmClientState().local.client.load(std::memory_order_acquire) != nullptr ? 0 : -1;
}

// Reads the node from the first two raw bytes, little-endian: 0x05 0x01 gives 5 + 256 = 261. rawId
// must hold at least two bytes.
int ClientProcessIpcGetNodeId(const void *rawId)
{
    const auto *bytes = static_cast<const uint8_t *>(rawId);
    return static_cast<int>(static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8));
}

// One-way send. It returns once the call is issued, and the answer lands in a heap buffer that
// OwedReplyArrived frees. A missing link returns BM_ERR_NO_LINK without a log.
int ClientSendIpcMsg(uint32_t nodeId, void *req, uint64_t size)
{
    RyxRpcClient client = nullptr;
    int ret = ChooseLink(nodeId, false, &client);
    if (ret != 0) {
        return ret;
    }
    uint64_t replyLen = ReplyLength(req, size);
    // One allocation holds the OwedReply header followed by replyLen bytes; owed + 1 points just
    // past the header, where the answer is read.
    auto *owed = static_cast<OwedReply *>(calloc(1, sizeof(OwedReply) + replyLen));
    if (owed == nullptr) {
        MC_LOG("Memclient Alloc context failed.");
        return BM_ERR_OUT_OF_MEMORY;
    }
    owed->rsp = RyxRpcMessage{owed + 1, replyLen};
    RyxRpcCallDone done{OwedReplyArrived, owed};
    RyxRpcMessage in{req, size};
    Owe();  // the answer may be read before the call returns
    RyxRpcCStatus status = RpcCall(client, &in, &owed->rsp, &done);
    if (status != 0) {
        // On a failed call, the count taken by Owe is undone and the buffer freed here before the
        // status is mapped.
        Settle(owed);
        return SendStatus(status);
    }
    return 0;
}

// Waits up to limitMs for every owed answer. It returns early when the count reaches 0 or when the
// caller is a forked child whose count belongs to its parent; a timeout is silent.
void BmClientAwaitOwedReplies(uint32_t limitMs)
{
    std::unique_lock<std::mutex> lock(gOwedMutex);
    (void)gOwedCv.wait_for(lock, std::chrono::milliseconds(limitMs), [] { return gOwed == 0 || gOwedTo != getpid(); });
}

// Blocking call that writes the reply into the caller's rsp of rspSize bytes. It returns the link
// code, the mapped send status, or the head result; rsp must therefore begin with an MfIpcMsgHead.
int ClientProcessIpcMsg(uint32_t nodeId, void *req, uint64_t size, void *rsp, uint64_t rspSize)
{
    RyxRpcClient client = nullptr;
    int ret = ChooseLink(nodeId, true, &client);
    if (ret != 0) {
        return ret;
    }
    RyxRpcMessage in{req, size};
    RyxRpcMessage out{rsp, rspSize};
    RyxRpcCStatus status = RpcCall(client, &in, &out);
    if (status != 0) {
        return SendStatus(status);
    }
    return static_cast<const MfIpcMsgHead *>(rsp)->result;
}

int ClientProcessIpcMsgGathered(uint32_t nodeId, RyxRpcMessageIov req, RyxRpcMessageIov rsp)
{
    RyxRpcClient client = nullptr;
    int ret = ChooseLink(nodeId, true, &client);
    if (ret != 0) {
        return ret;
    }
    RyxRpcCallParam param{};
    param.client = client;
    param.msgId = MF_IPC_SERVICE_ID;
    param.req = req;
    param.rsp = rsp;
    RyxRpcCStatus status = RyxRpcClientCallWithParam(&param);
    if (status != 0) {
        return SendStatus(status);
    }
    // The result is read from the head of the first reply segment, which must hold an
    // MfIpcMsgHead.
    return static_cast<const MfIpcMsgHead *>(rsp.msgs[0].data)->result;
}

// Call whose reply size is unknown: out starts empty, and out.data is freed on every path. On
// success the caller receives a malloc copy in *rsp, with its length in *rspLen, and must free it.
int ClientSendIpcMsgEx(uint32_t nodeId, void *req, uint64_t size, void **rsp, uint64_t *rspLen)
{
    *rsp = nullptr;
    *rspLen = 0;
    RyxRpcClient client = nullptr;
    int ret = ChooseLink(nodeId, true, &client);
    if (ret != 0) {
        return ret;
    }
    RyxRpcMessage in{req, size};
    RyxRpcMessage out{nullptr, 0};
    RyxRpcCStatus status = RpcCall(client, &in, &out);
    if (status != 0) {
        free(out.data);
        return SendStatus(status);
    }
    // An empty reply, or one shorter than MF_IPC_REQ_MIN_LEN, gives -1. A nonzero head result is
    // returned before the BM_CLIENT_RSP_MAX cap is checked.
    if (out.data == nullptr || out.len == 0) {
        free(out.data);
        return -1;
    }
    if (out.len < MF_IPC_REQ_MIN_LEN) {
        free(out.data);
        return -1;
    }
    int32_t result = static_cast<const MfIpcMsgHead *>(out.data)->result;
    if (result != 0) {
        free(out.data);
        return result;
    }
    if (out.len > BM_CLIENT_RSP_MAX) {
        MC_LOG("Too big, len(%u).", static_cast<uint32_t>(out.len));
        free(out.data);
        return -1;
    }
    void *copy = malloc(out.len);
    if (copy == nullptr) {
        MC_LOG("Malloc rsp buff failed, len(%d).", static_cast<int>(out.len));
        free(out.data);
        return -1;
    }
    (void)memcpy(copy, out.data, out.len);
    free(out.data);
    *rsp = copy;
    *rspLen = out.len;
    return 0;
}

// Nonzero when the multi-user switch is on, in which case callers must supply tokens.
int BmClientIsolated(void)
{
    return MfConfigMuiltUserSwitch();
}

// Copies the name into nsField (BM_NS_FIELD_LEN bytes) and BM_TOKEN_CHARS token bytes into
// tokenField, without a terminator. With isolation off, the default token is used and the caller's
// token may be null.
int BM_PasterNsAndSecId(const char *nsName, const char *token, char *nsField, uint8_t *tokenField, const char *label)
{
    if (nsField == nullptr || tokenField == nullptr || nsName == nullptr) {
        MC_LOG("Memclient %s fail: param is NULL.", label);
        return -1;
    }
    // strcpy_s fails on a name of BM_NS_FIELD_LEN characters or more and returns its own nonzero
    // code.
    int ret = strcpy_s(nsField, BM_NS_FIELD_LEN, nsName);
    if (ret != 0) {
        MC_LOG("Memclient %s fail: memcpy_s ns(%.64s) failed.", label, nsName);
        return ret;
    }
    const char *source = BM_DEFAULT_TOKEN;
    if (BmClientIsolated() != 0) {
        if (token == nullptr) {
            MC_LOG("Memclient %s fail: MuiltUserSwitch is open, but srcToken ==  NULL.", label);
            return -1;
        }
        size_t length = strlen(token);
        // Under isolation the token must be exactly BM_TOKEN_CHARS long; a shorter or longer token
        // gives BM_ERR_PARAM.
        if (length != BM_TOKEN_CHARS) {
            MC_LOG("BmObj token length(%u) over limit.", static_cast<uint32_t>(length));
            return BM_ERR_PARAM;
        }
        source = token;
    }
    ret = memcpy_s(tokenField, BM_TOKEN_CHARS, source, BM_TOKEN_CHARS);
    if (ret != 0) {
        MC_LOG("Memclient %s fail: memcpy_s token failed.", label);
        return ret;
    }
    return 0;
}

// Applies the same text-id rule as TextIdValid, and also rejects a null handle.
int BmInfoCheck(const BmInfo *handle, const char *label)
{
    if (handle == nullptr || handle->bmId == nullptr) {
        MC_LOG("Memclient check fail: %s is NULL.", label);
        return BM_ERR_PARAM;
    }
    size_t length = strnlen(handle->bmId, BM_ID_BUFFER_LEN);
    if (length != BM_ID_TEXT_CHARS || handle->bmId[BM_ID_TEXT_CHARS - 1] != '=') {
        MC_LOG("%s Param invalid, srcBmStr(%.64s), len(%d).", label, handle->bmId, static_cast<int>(length));
        return BM_ERR_PARAM;
    }
    return 0;
}

// Builds one zeroed 160-byte block holding the id, the name and the token; the handle's three
// pointers all point into it, so freeing handle->bmId releases all three. blockSize must equal
// 160.
int CreateBmInfoInClient(BmInfo *handle, const char *bmId, const char *nsName, const char *token, uint64_t blockSize)
{
    if (blockSize != BM_INFO_BLOCK_LEN) {
        MC_LOG("CreateBmInfo invalid bmInfoLen, inputLen(%d), rigthLen(%llu).", static_cast<int>(blockSize),
               static_cast<unsigned long long>(BM_INFO_BLOCK_LEN));
        return -1;
    }
    auto *block = static_cast<char *>(calloc(1, BM_INFO_BLOCK_LEN));
    if (block == nullptr) {
        return BM_ERR_OUT_OF_MEMORY;
    }
    // Sources shorter than their field are copied up to their end only.
    struct {
        const char *source;
        uint64_t offset;
        uint64_t size;
    } const fields[] = {{bmId, 0, BM_ID_BUFFER_LEN},
                        {nsName, BM_INFO_NS_OFFSET, BM_NS_FIELD_LEN},
                        {token, BM_INFO_TOKEN_OFFSET, BM_TOKEN_CHARS}};
    // Because calloc zeroed the block, each field is terminated unless its source fills the whole
    // field; a null source leaves an empty string.
    for (const auto &field : fields) {
        if (field.source != nullptr) {
            (void)memcpy(block + field.offset, field.source, strnlen(field.source, field.size));
        }
    }
    handle->bmId = block;
    handle->nsName = block + BM_INFO_NS_OFFSET;
    handle->token = block + BM_INFO_TOKEN_OFFSET;
    return 0;
}

// Accepts names 1 to BM_NS_FIELD_LEN - 1 characters long; only the over-limit case is logged.
int BmClientNsCheck(const char *nsName)
{
    if (nsName == nullptr) {
        return BM_ERR_PARAM;
    }
    size_t length = strnlen(nsName, BM_NS_FIELD_LEN);
    if (length >= BM_NS_FIELD_LEN) {
        MC_LOG("Memclient ns check fail: ns(%.64s) length(%d) is over limit(%d).", nsName, static_cast<int>(length),
               static_cast<int>(BM_NS_FIELD_LEN));
        return BM_ERR_PARAM;
    }
    return length == 0 ? BM_ERR_PARAM : 0;
}

// Returns -1 only for a null id and 0 otherwise, whatever the decode finds; it writes
// BM_RAW_ID_LEN bytes into rawId.
int BmClientDecodeId(const char *bmId, uint8_t rawId[BM_RAW_ID_LEN])
{
    if (bmId == nullptr) {
        return -1;
    }
    MfBase64DecodeUuid(bmId, rawId);
    return 0;
}
