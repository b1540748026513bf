// A service-777 client with the security switches off, and builders of the
// object service's request bodies (each message's total length is its size;
// tests change either to craft bad requests). Link libsafewire and, for the
// builders, include only where the object service's layouts are reachable.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "comm/secured/ucx/secured_rpc_c.h"
#include "memfabric/vexl/rmem/bmobj_ipc.h"

namespace ryx::test {

// Owns one client handle from Connect until destruction; copying is deleted so that only one
// object ever disconnects a given handle. Connect has to succeed before SetTimeout or Call are
// used.
class MfIpcClient {
public:
    MfIpcClient() = default;
    MfIpcClient(const MfIpcClient &) = delete;
    MfIpcClient &operator=(const MfIpcClient &) = delete;
    ~MfIpcClient() { RyxRpcClientDisconnect(mClient); }
    // Over TLS when caPath (the CA of the server's certificate) is given.
    int Connect(const std::string &ip, uint16_t port, int64_t timeoutMs, const std::string &caPath = "")
    {
        // The CA pair points into caPath's buffer and is handed over only when caPath is
        // non-empty; otherwise the zeroed config leaves tls at 0 with no options.
        SecuredRyxRpcKeyValue ca{"tls.ca.cert.path", caPath.c_str()};
        SecuredRyxRpcConfig config{};
        if (!caPath.empty()) {
            config.tls = 1;
            config.options = &ca;
            config.optionCount = 1;
        }
        // The timeout is applied only after a successful connect, so a failed Connect returns the
        // connect result alone.
        int ret = SecuredRyxRpcClientConnect(ip.c_str(), port, &config, &mClient);
        if (ret == 0) {
            RyxRpcClientSetTimeout(mClient, timeoutMs);
        }
        return ret;
    }
    void SetTimeout(int64_t ms) { RyxRpcClientSetTimeout(mClient, ms); }
    // The call's result; the reply (empty when none came) in rsp.
    int Call(const std::vector<char> &req, std::vector<char> *rsp)
    {
        // The request goes out byte for byte, so a total length a test altered with SetTotalLen
        // reaches the server unchanged; the const_cast is there only because the message type
        // takes a non-const pointer.
        RyxRpcMessage in{const_cast<char *>(req.data()), req.size()};
        RyxRpcMessage out{nullptr, 0};
        int ret = RyxRpcClientCall(mClient, MF_IPC_SERVICE_ID, &in, &out, nullptr);
        // rsp is cleared first, so a call that gets no reply leaves it empty rather than holding
        // an earlier reply; a reply buffer is copied and then released with free.
        rsp->clear();
        if (out.data != nullptr) {
            rsp->assign(static_cast<char *>(out.data), static_cast<char *>(out.data) + out.len);
            free(out.data);
        }
        return ret;
    }

private:
    RyxRpcClient mClient = nullptr;
};

// The length of a message of fixed bytes and a variable part. Its header
// holds 32 bits of length; checked before adding, the sum can neither pass
// them nor wrap into a buffer shorter than the fixed part the builders write.
inline size_t MessageLength(size_t fixed, size_t variable)
{
    // Comparing against UINT32_MAX - fixed keeps the check itself from wrapping, which assumes
    // fixed is at most UINT32_MAX. For example, fixed 100 and variable UINT32_MAX - 50 throws here
    // instead of yielding a wrapped or oversized length.
    if (variable > UINT32_MAX - fixed) {
        throw std::length_error("an IPC message longer than its 32-bit length field");
    }
    return fixed + variable;
}

// A message of length bytes (header included) for opcode, zero-filled.
inline std::vector<char> IpcMessage(uint32_t opcode, size_t length, uint64_t sequence = 1)
{
    // Zero-filling leaves every field a builder does not set at 0, including trailing padding
    // bytes. length must be at least the header size for the memcpy below, and totalLen keeps only
    // its low 32 bits.
    std::vector<char> msg(length, 0);
    MfIpcMsgHead head{};
    head.module = MF_IPC_MODULE_BMOBJ;
    head.opcode = opcode;
    head.sequence = sequence;
    head.totalLen = static_cast<uint32_t>(length);
    memcpy(msg.data(), &head, sizeof(head));
    return msg;
}

template <typename T>
T *BodyOf(std::vector<char> &msg)
{
    // Reinterprets the message from its first byte, so T must be a request layout that begins with
    // the header. The pointer dies when the vector reallocates.
    return reinterpret_cast<T *>(msg.data());
}

template <typename T>
T ReplyAs(const std::vector<char> &rsp)
{
    // At most sizeof(T) bytes are copied, and a short or empty reply leaves the rest zero; a
    // 4-byte reply into a 16-byte T fills only the first 4 bytes.
    T out{};
    memcpy(&out, rsp.data(), rsp.size() < sizeof(T) ? rsp.size() : sizeof(T));
    return out;
}

inline void SetTotalLen(std::vector<char> &msg, uint32_t length)
{
    // Rewrites only the header's length and leaves the buffer size alone, so the two can be made
    // to disagree.
    BodyOf<MfIpcMsgHead>(msg)->totalLen = length;
}

// Copies text into a fixed field without a terminator when it fills it.
inline void PutText(char *field, size_t size, const std::string &text)
{
    // The field is cleared first, so shorter text is NUL-padded. With size 8, "abcdefghij" is
    // stored as the 8 bytes "abcdefgh" and nothing follows them.
    memset(field, 0, size);
    memcpy(field, text.data(), text.size() < size ? text.size() : size);
}

inline void PutToken(uint8_t *field, const std::string &token)
{
    // Tokens are padded or cut to BM_TOKEN_LEN bytes by the same rule as text.
    PutText(reinterpret_cast<char *>(field), BM_TOKEN_LEN, token);
}

inline std::vector<char> BmNsReq(uint32_t opcode, const std::string &ns, const std::string &token)
{
    // One builder serves every namespace opcode that shares the name-plus-token body.
    auto msg = IpcMessage(opcode, sizeof(BmIpcNsReq));
    auto *b = BodyOf<BmIpcNsReq>(msg);
    PutText(b->ns, sizeof(b->ns), ns);
    PutToken(b->token, token);
    return msg;
}

inline std::vector<char> BmQueryNsReq(const std::string &ns)
{
    auto msg = IpcMessage(MF_IPC_OP_QUERY_NS, sizeof(BmIpcQueryNsReq));
    PutText(BodyOf<BmIpcQueryNsReq>(msg)->ns, BM_NS_NAME_LEN, ns);
    return msg;
}

inline std::vector<char> BmAllocReq(uint32_t opcode, const std::string &ns, const std::string &token, uint64_t size,
                                    uint32_t flags = 0, uint32_t affinity = 0)
{
    auto msg = IpcMessage(opcode, sizeof(BmIpcAllocReq));
    auto *b = BodyOf<BmIpcAllocReq>(msg);
    PutText(b->ns, sizeof(b->ns), ns);
    PutToken(b->token, token);
    b->size = size;
    b->flags = flags;
    b->affinity = affinity;
    return msg;
}

inline std::vector<char> BmFreeReq(const BmInnerId &id, const std::string &ns, const std::string &token,
                                   uint32_t flags = 0)
{
    auto msg = IpcMessage(MF_IPC_OP_FREE, sizeof(BmIpcFreeReq));
    auto *b = BodyOf<BmIpcFreeReq>(msg);
    memcpy(&b->id, &id, sizeof(id));
    b->flags = flags;
    PutText(b->ns, sizeof(b->ns), ns);
    PutToken(b->token, token);
    return msg;
}

// extra: bytes beyond the ids and the 4 that end the message.
inline std::vector<char> BmFreeArrayReq(const std::vector<BmInnerId> &ids, const std::string &ns,
                                        const std::string &token, size_t extra = 0, uint32_t flags = 0)
{
    // The layout is the fixed struct, then the ids, then extra zero bytes, then 4 zero bytes. For
    // 2 ids and no extra, the length is sizeof(BmIpcFreeArrayReq) + 4 + 2 * sizeof(BmInnerId).
    // count follows the ids alone, so extra makes the length disagree with count.
    auto msg = IpcMessage(MF_IPC_OP_FREE_ARRAY,
                          MessageLength(sizeof(BmIpcFreeArrayReq) + 4, ids.size() * sizeof(BmInnerId) + extra));
    auto *b = BodyOf<BmIpcFreeArrayReq>(msg);
    b->flags = flags;
    b->count = static_cast<uint32_t>(ids.size());
    PutText(b->ns, sizeof(b->ns), ns);
    PutToken(b->token, token);
    // Skipping the copy for no ids avoids handing memcpy the data pointer of an empty vector.
    if (!ids.empty()) {
        memcpy(msg.data() + sizeof(BmIpcFreeArrayReq), ids.data(), ids.size() * sizeof(BmInnerId));
    }
    return msg;
}

// Holds an id together with the namespace and token the request body carries for it.
struct BmIpcObj {
    BmInnerId id;
    std::string ns;
    std::string token;
};

inline std::vector<char> BmCopyReq(const BmIpcObj &src, uint64_t srcOffset, const BmIpcObj &dst, uint64_t dstOffset,
                                   uint64_t length)
{
    auto msg = IpcMessage(MF_IPC_OP_COPY, sizeof(BmIpcCopyReq));
    auto *b = BodyOf<BmIpcCopyReq>(msg);
    memcpy(&b->srcId, &src.id, sizeof(src.id));
    PutText(b->srcNs, sizeof(b->srcNs), src.ns);
    PutToken(b->srcToken, src.token);
    b->srcOffset = srcOffset;
    memcpy(&b->dstId, &dst.id, sizeof(dst.id));
    PutText(b->dstNs, sizeof(b->dstNs), dst.ns);
    PutToken(b->dstToken, dst.token);
    b->dstOffset = dstOffset;
    b->length = length;
    return msg;
}

inline std::vector<char> BmMmapReq(const BmIpcObj &obj)
{
    auto msg = IpcMessage(MF_IPC_OP_MMAP, sizeof(BmIpcMmapReq));
    auto *b = BodyOf<BmIpcMmapReq>(msg);
    memcpy(&b->id, &obj.id, sizeof(obj.id));
    PutText(b->ns, sizeof(b->ns), obj.ns);
    PutToken(b->token, obj.token);
    return msg;
}

inline std::vector<char> BmExpandReq(const BmIpcObj &obj, uint64_t length, uint32_t flags = 0)
{
    auto msg = IpcMessage(MF_IPC_OP_EXPAND, sizeof(BmIpcExpandReq));
    auto *b = BodyOf<BmIpcExpandReq>(msg);
    memcpy(&b->id, &obj.id, sizeof(obj.id));
    b->length = length;
    b->flags = flags;
    PutText(b->ns, sizeof(b->ns), obj.ns);
    PutToken(b->token, obj.token);
    return msg;
}

// A bucket's bytes into a range of the object named by its id text.
inline std::vector<char> BmSpecificSwapInReq(const std::string &idText, const BmIpcObj &obj, uint64_t buckId,
                                             uint64_t offset, uint64_t length, uint32_t flags)
{
    auto msg = IpcMessage(MF_IPC_OP_SPECIFIC_SWAP_IN, sizeof(BmIpcSwapInReq));
    auto *b = BodyOf<BmIpcSwapInReq>(msg);
    // File length and object length are both taken from length, so the builder cannot express a
    // mismatch between them.
    b->fileLength = length;
    PutText(b->idText, sizeof(b->idText), idText);
    b->objOffset = offset;
    b->objLength = length;
    b->flags = flags;
    b->buckId = buckId;
    PutText(b->ns, sizeof(b->ns), obj.ns);
    PutToken(b->token, obj.token);
    return msg;
}

inline std::vector<char> BmRwReq(uint32_t opcode, const BmIpcObj &obj, uint64_t offset, uint64_t length,
                                 const std::vector<uint8_t> &data = {}, uint32_t flags = 0)
{
    // Data starts right after the fixed struct and is followed by 8 zero bytes. The length field
    // is set independently of the data size, so a read carries no data and a test can send a write
    // whose length and payload differ.
    auto msg = IpcMessage(opcode, MessageLength(sizeof(BmIpcRwReq) + 8, data.size()));
    auto *b = BodyOf<BmIpcRwReq>(msg);
    memcpy(&b->id, &obj.id, sizeof(obj.id));
    b->offset = offset;
    b->length = length;
    b->flags = flags;
    PutText(b->ns, sizeof(b->ns), obj.ns);
    PutToken(b->token, obj.token);
    if (!data.empty()) {
        memcpy(msg.data() + sizeof(BmIpcRwReq), data.data(), data.size());
    }
    return msg;
}

inline std::vector<char> BmResAttriReq(uint32_t attri)
{
    auto msg = IpcMessage(MF_IPC_OP_RES_ATTRI, sizeof(BmIpcResAttriReq));
    BodyOf<BmIpcResAttriReq>(msg)->attri = attri;
    return msg;
}

inline std::vector<char> BmGatherReq(uint32_t opcode, const std::string &idText, const std::string &ns,
                                     const std::string &token, uint32_t flags, const std::vector<uint8_t> &info)
{
    // infoLen always equals the bytes appended, and 4 zero bytes end the message.
    auto msg = IpcMessage(opcode, MessageLength(sizeof(BmIpcGatherReq) + 4, info.size()));
    auto *b = BodyOf<BmIpcGatherReq>(msg);
    PutText(b->idText, sizeof(b->idText), idText);
    PutText(b->ns, sizeof(b->ns), ns);
    PutToken(b->token, token);
    b->flags = flags;
    b->infoLen = info.size();
    if (!info.empty()) {
        memcpy(msg.data() + sizeof(BmIpcGatherReq), info.data(), info.size());
    }
    return msg;
}

}  // namespace ryx::test
