// The data path of a UCX connection: tagged send and receive, RDMA write and
// read, synchronous on the caller's thread or asynchronous with a callback,
// a time-out timer on the process event manager and the claim protocol of
// AsyncCall. An accepted asynchronous operation ends in exactly one run of
// its callback.
#pragma once

#include <functional>

#include "comm/fabrpc_lib/netstack/ucx/ucx_connection.h"

namespace ryx::rpc {

// The arbiter share handed to UCX as user data; the completion deletes it.
using CallHolder = std::shared_ptr<AsyncCall>;

class FABRPC_API UCXEventConnection : public UCXConnection {
public:
    static constexpr uint64_t DEFAULT_RECV_MODE_THRESHOLD = 1048576;

    bool Send(Context *ctx, Tag tag, const std::vector<Buffer> *buffers, Callback *done) override;
    bool Recv(Context *ctx, Tag tag, std::vector<Buffer> *buffers, Callback *done) override;
    bool Put(Context *ctx, const std::vector<Buffer> *local, uint64_t remoteAddr, void *rkey, Callback *done) override;
    bool Get(Context *ctx, std::vector<Buffer> *local, uint64_t remoteAddr, void *rkey, Callback *done) override;
    void SetReceiveModeThreshold(uint64_t bytes) override { mReceiveModeThreshold = bytes; }

    // Single-operand forms: buffer is the contiguous range (datatype 8) or the
    // I/O-vector list with its entry count as length.
    bool Send(Context *ctx, uint64_t tag, Buffer &buffer, ucp_datatype_t datatype);
    bool Send(Context *ctx, uint64_t tag, Buffer &buffer, ucp_datatype_t datatype, Callback *done);
    bool Recv(Context *ctx, uint64_t tag, Buffer &buffer, ucp_datatype_t datatype);
    bool Recv(Context *ctx, uint64_t tag, Buffer &buffer, ucp_datatype_t datatype, Callback *done);
    bool Rdma(bool put, Context *ctx, Buffer &buffer, uint64_t remoteAddr, void *rkey, ucp_datatype_t datatype);
    bool Rdma(bool put, Context *ctx, Buffer &buffer, uint64_t remoteAddr, void *rkey, ucp_datatype_t datatype,
              Callback *done);
    bool AddTimer(Context *ctx, int64_t limitMs, const std::shared_ptr<AsyncCall> &call, Callback *done);
    // A length-hinted reply received synchronously in one drive of the worker:
    // the hint's completion asks body for the reply's buffers (called once,
    // perhaps on another thread progressing the worker; null refuses with
    // ctx's status set) and posts their receive at once, so the reply meets a
    // posted receive and the worker's thread is not woken in between. Replies
    // above the receive-mode threshold take the ordinary receive. False with
    // ctx's status set; *stage says how far it got.
    enum class HintStage { NONE, REFUSED, BODY };
    bool RecvHinted(Context *ctx, Tag tag, std::vector<Buffer> *hint,
                    const std::function<std::vector<Buffer> *()> &body, HintStage *stage);

    static void RecvCompletionCb(void *request, ucs_status_t status, const ucp_tag_recv_info_t *info, void *userData);
    static void SendCompletionCb(void *request, ucs_status_t status, void *userData);
    static bool AsyncTimeoutCb(const SharedReference<UCXConnection> &conn, const std::shared_ptr<AsyncCall> &call);

    uint64_t mReceiveModeThreshold = DEFAULT_RECV_MODE_THRESHOLD;

private:
    // Synchronous transfers done at once since a caller last progressed; a
    // few kilobytes of acknowledgements at most wait for the next progress.
    static constexpr uint32_t REAP_EVERY = 256;
    std::atomic<uint32_t> mUnreapedTransfers{0};

    // Registers done and makes the arbiter; null (status set) when refused.
    CallHolder *Begin(Context *ctx, Callback *done, bool rdma);
    // Handles the result of posting: refused, done at once, or in flight with its timer.
    bool Settle(Context *ctx, Callback *done, CallHolder *holder, const std::shared_ptr<AsyncCall> &call,
                ucs_status_ptr_t result, int32_t failure, const char *failText, std::shared_ptr<AsyncCall> *posted);
    bool PostRecv(Context *ctx, uint64_t tag, Buffer &buffer, ucp_datatype_t datatype, Callback *done,
                  std::shared_ptr<AsyncCall> *posted);
    // received: as for WaitRequest, for a tag receive.
    ucs_status_t FinishSync(Context *ctx, ucs_status_ptr_t result, ucp_tag_recv_info_t *received = nullptr);
    struct Hinted;
    static void HintArrived(void *request, ucs_status_t status, const ucp_tag_recv_info_t *info, void *userData);
    void PostBody(Hinted &hinted);
};

// Declared for completeness; no worker creates it and its data path refuses.
class FABRPC_API UCXPollConnection : public UCXConnection {
public:
    bool Send(Context *ctx, Tag tag, const std::vector<Buffer> *buffers, Callback *done) override;
    bool Recv(Context *ctx, Tag tag, std::vector<Buffer> *buffers, Callback *done) override;
    bool Put(Context *ctx, const std::vector<Buffer> *local, uint64_t remoteAddr, void *rkey, Callback *done) override;
    bool Get(Context *ctx, std::vector<Buffer> *local, uint64_t remoteAddr, void *rkey, Callback *done) override;
};

// Turns a buffer list into one UCX operand; several buffers use the
// context's scratch buffer for the I/O vector.
bool ConvertToUcpDatatype(Buffer &scratch, const std::vector<Buffer> &bl, Buffer &out, ucp_datatype_t &datatype);

}  // namespace ryx::rpc
