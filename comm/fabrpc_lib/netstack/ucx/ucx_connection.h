// A connection to one peer process over one UCX endpoint: tags, the registry
// of operations in flight, the identity handshake, closing the endpoint.
// The data path lives in UCXEventConnection.
#pragma once

#include <ucp/api/ucp.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "comm/fabrpc_lib/connection.h"
#include "comm/fabrpc_lib/context.h"
#include "comm/fabrpc_lib/netstack/ucx/oob_tcp.h"

namespace ryx::rpc {

class UCXWorker;
struct UCXServer;
class UCXConnection;

// Private area UCX reserves in front of every request of this library.
struct UCXRequestData {
    std::atomic<int32_t> flag;
    uint64_t eventId;
};

// Arbiter of one asynchronous operation. It lives (shared) until the last of
// its parties is done: the UCX completion, the time-out timer, the registry
// entry. Exactly one party claims the call, sets the status and runs the
// callback; the request is freed once, and the callback runs only after UCX
// has finished with the caller's buffer.
struct AsyncCall {
    static constexpr uint32_t UCX_DONE = 1;
    static constexpr uint32_t CLAIMER_DONE = 2;

    std::atomic<int32_t> mClaim{0};
    std::atomic<uint32_t> mPhase{0};
    void *mRequest = nullptr;
    std::atomic<uint64_t> mEventId{0};
    Context *mCtx = nullptr;
    int64_t mLimitMs = -1;  // the context's time-out when the call was made
    Callback *mCb = nullptr;
    UCXWorker *mWorker = nullptr;     // alive while the owner is: the owner holds it
    UCXConnection *mOwner = nullptr;  // holds the registry entry; alive while the call is unclaimed
    bool mRdma = false;
};

// Identity package of the handshake; 16 bytes on the wire: pid and
// connection id big-endian, the start stamp in host order.
struct SyncPackage {
    uint32_t pid;
    uint32_t connId;
    uint64_t startTime;
};

class FABRPC_API UCXConnection : public Connection {
public:
    UCXConnection();
    ~UCXConnection() override;

    bool Send(Context *ctx, Tag tag, const std::vector<Buffer> *buffers, Callback *done) override;
    bool Recv(Context *ctx, Tag tag, std::vector<Buffer> *buffers, Callback *done) override;
    void *UnpackRkeyBuf(const void *packedKey, uint64_t len) override;
    void DestroyRkey(void *rkey) const override;
    bool Put(Context *ctx, const std::vector<Buffer> *local, uint64_t remoteAddr, void *rkey, Callback *done) override;
    bool Get(Context *ctx, std::vector<Buffer> *local, uint64_t remoteAddr, void *rkey, Callback *done) override;
    uint32_t NextSn() override { return mSn.fetch_add(1) + 1; }
    std::string Description() override;
    bool IsEstablished() const override { return mState.load() == STATE_ESTABLISHED; }
    uint32_t GetId() const override { return mId; }
    void GetPeerProcessId(uint32_t &pid, uint64_t &startTime) const override;
    void SetReceiveModeThreshold(uint64_t bytes) override {}
    bool NeedDecrypt() override { return false; }
    bool Decrypt(Context *ctx, Buffer &in, Buffer &out) override { return true; }
    bool AddAsyncCall(Callback *cb) override;
    bool AddAsyncCallData(Callback *cb, const AsyncData &data) override;
    bool DelAsyncCall(Callback *cb) override;
    void CleanAllAsyncCall() override;
    void OOBCleanUp() override;
    void SetId(uint32_t id) override { mId = id; }
    bool ShakeHands() override;
    void ChangeToError() override { mState.store(STATE_BROKEN); }

    bool SetWorker(UCXWorker *worker);
    std::string PeerAddr() const { return mPeerIp + ":" + std::to_string(mPeerPort); }
    uint64_t ConvertToSendUcpTag(Tag tag) const;
    uint64_t ConvertToRecvUcpTag(Tag tag) const;
    // Ends the receives still draining late replies of timed-out calls: once
    // no client holds the connection they only keep it and its endpoint alive.
    // A reply coming later finds nothing of ours: UCX keeps it with the worker.
    // The caller holds a reference.
    virtual void CancelDiscards();
    void HoldForClient() { mClientHolds.fetch_add(1); }
    // The last client to let go cancels the discards.
    void ReleaseByClient();
    // Attaches the arbiter of a registered callback; false when not registered.
    bool AttachAsyncCall(Callback *cb, const AsyncData &data, const std::shared_ptr<AsyncCall> &call);

    // Progresses until the request ends or limitMs passes (<= 0: no limit),
    // or until watched (when given) breaks: then UCS_ERR_NOT_CONNECTED.
    // The request is always freed and never left in flight. A tag receive
    // that ended well fills received (when given) before it is freed.
    static ucs_status_t WaitRequest(UCXWorker *worker, void *request, int64_t limitMs,
                                    const UCXConnection *watched = nullptr, ucp_tag_recv_info_t *received = nullptr);
    // Cancels, lets UCX release the buffer, frees; UCS_ERR_TIMED_OUT unless it
    // failed otherwise. received as for WaitRequest.
    static ucs_status_t CancelAndFree(UCXWorker *worker, void *request, ucp_tag_recv_info_t *received = nullptr);
    // Claims the call for a time-out or a broken link. False when another party claimed it.
    static bool ClaimAndCancel(const std::shared_ptr<AsyncCall> &call, int32_t status, UCXConnection *conn,
                               const std::function<void()> &onClaim);
    // The UCX completion's share of the arbiter.
    static void Complete(const std::shared_ptr<AsyncCall> &call, void *request, int32_t status);

    enum : int32_t { STATE_NEW = 0, STATE_ESTABLISHED = 1, STATE_BROKEN = 2 };

    UCXWorker *mWorker = nullptr;
    UCXServer *mUcxServer = nullptr;
    ucp_ep_h mEp = nullptr;
    std::atomic<uint32_t> mSn{0};
    std::atomic<int32_t> mState{STATE_NEW};
    uint32_t mId = 0;
    uint32_t mPeerId = 0;
    std::string mPeerIp;
    uint16_t mPeerPort = 0;
    uint32_t mPeerPid = 0;
    uint64_t mPeerStartTime = 0;
    std::mutex mAsyncMutex;
    struct Pending {
        AsyncData mData;
        std::shared_ptr<AsyncCall> mCall;
    };
    std::unordered_map<Callback *, Pending> mAsyncCalls;
    std::atomic<int32_t> mClientHolds{0};
    std::shared_ptr<OOBConnection> mOobConn;
    // Keeps the server record alive while this accepted connection exists.
    std::shared_ptr<UCXServer> mUcxServerHold;

private:
    bool ShakeHandsInner(SyncPackage *pkg);
    bool EstablishFence();
};

// Process start stamp carried by every identity package.
uint64_t ProcessStartStamp();

// For a thread looking for work that has not come: on a busy machine the
// thread it waits for may be waiting for this very CPU, so it gets it now
// rather than at the end of our time slice. A yield is a system call, so
// once one comes straight back (nobody was waiting) the next few
// milliseconds go without.
void YieldIfContended();

}  // namespace ryx::rpc
