/*
 * The shared base of UCX connections: it tears down the endpoint, builds tags, keeps the book of
 * pending asynchronous calls, and waits on or cancels UCX requests. The base Send, Recv, Put and
 * Get refuse with an error log. A pending call is keyed by its done callback in mAsyncCalls under
 * mAsyncMutex. AddAsyncCall registers it only while established, AttachAsyncCall adds its request
 * later, and Complete or ClaimAndCancel removes it. Whichever of the UCX completion and a
 * canceller bumps mClaim first sets the call's status, and the mPhase bits make sure the request
 * is freed and the callback run exactly once. ShakeHands swaps a 16-byte package over the UCX
 * stream, records the peer, and then repeats the swap as a fence.
 */
#include "comm/fabrpc_lib/netstack/ucx/ucx_connection.h"

#include <arpa/inet.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "comm/fabrpc_lib/global.h"
#include "comm/fabrpc_lib/netstack/event_manager.h"
#include "comm/fabrpc_lib/netstack/ucx/ucx_worker.h"
#include "comm/fabrpc_lib/rpc_status.h"
#include "common/util/log_line.h"

namespace ryx::rpc {

namespace {
// Bounds each of the two stream operations of one package exchange, so one exchange can take up to
// twice this.
constexpr int64_t HANDSHAKE_LIMIT_MS = 5000;
// The destructor's flush waits at most this long, and only for an established endpoint.
constexpr int64_t FLUSH_LIMIT_MS = 500;
// A cancelled operation that UCX still holds gets this long to let go of the
// caller's buffer before the request is abandoned.
constexpr int64_t CANCEL_DRAIN_MS = 5000;
// fmemopen is given one byte less than this zeroed buffer, so the printed endpoint text always
// stays NUL-terminated.
constexpr size_t EP_INFO_SIZE = 10240;
constexpr int CLEAN_ALL_PAUSE_US = 100000;

// ProcessStartStamp computes its stamp once; the flag lets later calls skip the mutex.
std::mutex gStartStampMutex;
std::atomic<bool> gStartStampSet{false};
uint64_t gStartStamp = 0;

uint64_t NowMs()
{
    return RyxRpcNowUs() / 1000;
}

// The worker thread progresses the worker too, so a waiter that has found
// nothing to do for a while sleeps between looks, a little longer each time:
// short waits stay as fast as before, a long one (a slow or gone peer) costs
// next to no CPU.
class IdleBackoff {
public:
    // Call once per progress round with the number of events progressed; any progress resets the
    // state. The first idle round only records the time, and the first 1 ms of idleness only
    // yields. After that it sleeps 50, 100, 200, 400, 800, then 1000 µs on each round.
    void After(unsigned progressed)
    {
        if (progressed != 0) {
            mIdleSinceUs = 0;
            mPauseUs = 0;
            return;
        }
        uint64_t now = RyxRpcNowUs();
        if (mIdleSinceUs == 0) {
            mIdleSinceUs = now;
            return;
        }
        if (now - mIdleSinceUs < SPIN_US) {
            YieldIfContended();
            return;
        }
        mPauseUs = mPauseUs == 0 ? FIRST_PAUSE_US : std::min(mPauseUs * 2, MAX_PAUSE_US);
        usleep(static_cast<useconds_t>(mPauseUs));
    }

private:
    static constexpr uint64_t SPIN_US = 1000;
    static constexpr uint32_t FIRST_PAUSE_US = 50;
    static constexpr uint32_t MAX_PAUSE_US = 1000;
    uint64_t mIdleSinceUs = 0;
    uint32_t mPauseUs = 0;
};

// The outcome of a non-blocking UCX call, waiting for a returned request.
ucs_status_t Outcome(UCXWorker *worker, ucs_status_ptr_t result, int64_t limitMs)
{
    // An error pointer carries its status. Null means UCX finished at once and left no request to
    // free. Otherwise WaitRequest waits on the request within limitMs and frees it.
    if (UCS_PTR_IS_ERR(result)) {
        return UCS_PTR_STATUS(result);
    }
    if (result == nullptr) {
        return UCS_OK;
    }
    return UCXConnection::WaitRequest(worker, result, limitMs);
}
}  // namespace

// Yields, but if the yield came back within 8 µs no other thread wanted the CPU, so this thread
// skips yielding for the next 1 ms. Example: a yield at t=100 that returns at t=103 sets
// quietUntilUs to 1100, and calls before then return at once.
void YieldIfContended()
{
    // Shorter than any other thread's turn on the CPU, longer than the bare call.
    constexpr uint64_t RAN_OTHER_US = 8;
    constexpr uint64_t QUIET_US = 1000;
    thread_local uint64_t quietUntilUs = 0;
    uint64_t before = RyxRpcNowUs();
    if (before < quietUntilUs) {
        return;
    }
    std::this_thread::yield();
    if (RyxRpcNowUs() - before < RAN_OTHER_US) {
        quietUntilUs = before + QUIET_US;
    }
}

// The acquire load pairs with the release store, so a thread that sees the flag also sees
// gStartStamp. The value is wall-clock microseconds at the first call, and the handshake sends it
// to the peer.
uint64_t ProcessStartStamp()
{
    if (!gStartStampSet.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> guard(gStartStampMutex);
        if (!gStartStampSet.load(std::memory_order_relaxed)) {
            struct timeval tv {};
            gettimeofday(&tv, nullptr);
            gStartStamp = static_cast<uint64_t>(tv.tv_sec) * 1000000 + static_cast<uint64_t>(tv.tv_usec);
            gStartStampSet.store(true, std::memory_order_release);
        }
    }
    return gStartStamp;
}

UCXConnection::UCXConnection() = default;

// Order matters: flush and force-close the endpoint while holding the worker's progress mutex,
// then cancel leftover calls, then run the out-of-band clean-up. The worker reference is dropped
// last, because the closing above still used the worker.
UCXConnection::~UCXConnection()
{
    RYX_LOG_DEBUG("UCXConnection is destroyed.");
    if (mEp != nullptr && mWorker != nullptr) {
        std::lock_guard<std::recursive_mutex> guard(mWorker->mProgressMutex);
        // Only an established endpoint has anything to flush; a broken or
        // half-made one would hold the caller up for the whole flush limit.
        if (mState.load() == STATE_ESTABLISHED) {
            RYX_LOG_DEBUG("Now flush ep");
            ucp_request_param_t param{};
            ucs_status_t status = Outcome(mWorker, ucp_ep_flush_nbx(mEp, &param), FLUSH_LIMIT_MS);
            if (status != UCS_OK) {
                RYX_LOG_DEBUG("Failed to flush ucp ep, " << ucs_status_string(status));
            }
        }
        ucp_request_param_t closeParam{};
        // A forced close does not wait for the peer; a returned request is freed at once rather
        // than waited on.
        closeParam.op_attr_mask = UCP_OP_ATTR_FIELD_FLAGS;
        closeParam.flags = UCP_EP_CLOSE_FLAG_FORCE;
        void *closeRequest = ucp_ep_close_nbx(mEp, &closeParam);
        if (UCS_PTR_IS_ERR(closeRequest)) {
            RYX_LOG_ERROR("Failed to close ucp ep, " << ucs_status_string(UCS_PTR_STATUS(closeRequest)));
        } else if (closeRequest != nullptr) {
            ucp_request_free(closeRequest);
        }
        mEp = nullptr;
    }
    bool pending = false;
    {
        std::lock_guard<std::mutex> guard(mAsyncMutex);
        pending = !mAsyncCalls.empty();
    }
    // Nothing can register any more: without entries there is nothing to wait out.
    if (pending) {
        RYX_LOG_WARN("UCXConnection still have some async call !");
        CleanAllAsyncCall();
    }
    if (mOobConn) {
        // The local copy keeps the out-of-band connection alive while its own clean-up runs.
        auto oob = mOobConn;
        oob->OOBCleanUp();
        mOobConn.reset();
    }
    if (mWorker != nullptr) {
        mWorker->DecRef();
        mWorker = nullptr;
    }
    mUcxServer = nullptr;
}

bool UCXConnection::Send(Context *ctx, Tag tag, const std::vector<Buffer> *buffers, Callback *done)
{
    RYX_LOG_ERROR("Should use UCXEventConnection or UCXPollConnection.");
    return false;
}

bool UCXConnection::Recv(Context *ctx, Tag tag, std::vector<Buffer> *buffers, Callback *done)
{
    RYX_LOG_ERROR("Should use UCXEventConnection or UCXPollConnection.");
    return false;
}

bool UCXConnection::Put(Context *ctx, const std::vector<Buffer> *local, uint64_t remoteAddr, void *rkey, Callback *done)
{
    RYX_LOG_ERROR("Should use UCXEventConnection or UCXPollConnection.");
    return false;
}

bool UCXConnection::Get(Context *ctx, std::vector<Buffer> *local, uint64_t remoteAddr, void *rkey, Callback *done)
{
    RYX_LOG_ERROR("Should use UCXEventConnection or UCXPollConnection.");
    return false;
}

// Returns an opaque ucp_rkey_h tied to this endpoint, to be released with DestroyRkey. It returns
// null on empty input or a failed unpack.
void *UCXConnection::UnpackRkeyBuf(const void *packedKey, uint64_t len)
{
    if (packedKey == nullptr || len == 0) {
        return nullptr;
    }
    ucp_rkey_h rkey = nullptr;
    ucs_status_t status = ucp_ep_rkey_unpack(mEp, packedKey, &rkey);
    if (status != UCS_OK) {
        RYX_LOG_ERROR("Failed to unpack ucp rkey, " << ucs_status_string(status));
        return nullptr;
    }
    return rkey;
}

void UCXConnection::DestroyRkey(void *rkey) const
{
    if (rkey != nullptr) {
        ucp_rkey_destroy(static_cast<ucp_rkey_h>(rkey));
    }
}

std::string UCXConnection::Description()
{
    return std::string(mUcxServer != nullptr ? "[Server to " : "[Client to ") + mPeerIp + ":" +
           std::to_string(mPeerPort) + " (" + std::to_string(mId) + "-" + std::to_string(mPeerId) + ")]";
}

void UCXConnection::GetPeerProcessId(uint32_t &pid, uint64_t &startTime) const
{
    pid = mPeerPid;
    startTime = mPeerStartTime;
}

// The new reference is taken before the old one is dropped, so setting the same worker again never
// lets its count fall to zero in between.
bool UCXConnection::SetWorker(UCXWorker *worker)
{
    if (worker == nullptr) {
        RYX_LOG_ERROR("Worker is nullptr.");
        return false;
    }
    worker->IncRef();
    if (mWorker != nullptr) {
        mWorker->DecRef();
    }
    mWorker = worker;
    return true;
}

// The user tag, the message type (a response when this is a server-side connection, otherwise a
// request) and the peer's connection id mPeerId.
uint64_t UCXConnection::ConvertToSendUcpTag(Tag tag) const
{
    uint64_t ucxTag = 0;
    UCXTagHelper::Init(ucxTag);
    UCXTagHelper::SetUserTag(ucxTag, tag);
    UCXTagHelper::SetMsgType(ucxTag, mUcxServer != nullptr ? UCX_MSG_RESPONSE : UCX_MSG_REQUEST);
    UCXTagHelper::SetConnId(ucxTag, mPeerId);
    return ucxTag;
}

// A receive tag carries this side's own id mId and no message type. A server-side connection logs
// an error but still gets the tag.
uint64_t UCXConnection::ConvertToRecvUcpTag(Tag tag) const
{
    if (mUcxServer != nullptr) {
        RYX_LOG_ERROR("Server-side connection never receives actively.");
    }
    uint64_t ucxTag = 0;
    UCXTagHelper::Init(ucxTag);
    UCXTagHelper::SetUserTag(ucxTag, tag);
    UCXTagHelper::SetConnId(ucxTag, mId);
    return ucxTag;
}

// Registers cb with an empty Pending. The established check runs under mAsyncMutex, so it is
// ordered against the destructor's look at the map. A callback already pending is refused, since
// the map is keyed by callback.
bool UCXConnection::AddAsyncCall(Callback *cb)
{
    if (cb == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> guard(mAsyncMutex);
    if (!IsEstablished()) {
        return false;
    }
    RYX_LOG_DEBUG("Success add async call " << cb << " conn: " << this);
    if (mAsyncCalls.count(cb) != 0) {
        RYX_LOG_ERROR("Use the same done callback in differnt Call(), please check code.");
        return false;
    }
    mAsyncCalls.emplace(cb, Pending{});
    return true;
}

bool UCXConnection::AddAsyncCallData(Callback *cb, const AsyncData &data)
{
    return AttachAsyncCall(cb, data, nullptr);
}

// Fills in the request and shared call of an entry that AddAsyncCall made earlier; it fails for a
// null ctx or request, or an unregistered cb. AddAsyncCallData attaches no call, and both cancel
// paths skip such an entry.
bool UCXConnection::AttachAsyncCall(Callback *cb, const AsyncData &data, const std::shared_ptr<AsyncCall> &call)
{
    if (cb == nullptr || data.ctx == nullptr || data.request == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> guard(mAsyncMutex);
    auto it = mAsyncCalls.find(cb);
    if (it == mAsyncCalls.end()) {
        return false;
    }
    RYX_LOG_DEBUG("Add sync call request and id " << data.eventId << " " << data.request << " " << this);
    it->second.mData = data;
    it->second.mCall = call;
    return true;
}

bool UCXConnection::DelAsyncCall(Callback *cb)
{
    if (cb == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> guard(mAsyncMutex);
    auto it = mAsyncCalls.find(cb);
    if (it == mAsyncCalls.end()) {
        RYX_LOG_DEBUG("Don't find it " << cb << " conn : " << this);
        return false;
    }
    RYX_LOG_DEBUG("Success delete async call " << cb << " conn : " << this);
    mAsyncCalls.erase(it);
    return true;
}

// Entries with no context (registered but never attached) go back into the map. The rest are taken
// out under the lock and cancelled outside it, since ClaimAndCancel re-enters DelAsyncCall, which
// takes mAsyncMutex.
void UCXConnection::CleanAllAsyncCall()
{
    usleep(CLEAN_ALL_PAUSE_US);
    EventManager *eventManager = Global::GetEventManager();
    // With no started event manager nothing is cancelled and every entry stays.
    if (eventManager == nullptr || !eventManager->EnsureStarted()) {
        return;
    }
    std::unordered_map<Callback *, Pending> taken;
    {
        std::lock_guard<std::mutex> guard(mAsyncMutex);
        taken.swap(mAsyncCalls);
        for (auto it = taken.begin(); it != taken.end();) {
            if (it->second.mData.ctx == nullptr) {
                mAsyncCalls.emplace(it->first, std::move(it->second));
                it = taken.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &entry : taken) {
        const AsyncData &data = entry.second.mData;
        // eventId 0 means the call has no timer. A timed call is cancelled only if its timer event
        // could still be removed.
        if (data.eventId != 0 && !eventManager->DelEvent(data.eventId, false, nullptr)) {
            continue;  // the timer is running or has run: it finishes the call
        }
        if (!entry.second.mCall) {
            continue;
        }
        ClaimAndCancel(entry.second.mCall, RYX_RPC_UNCONNECTED, this,
                       []() { RYX_LOG_ERROR("Async call return, because connection is error. "); });
    }
}

// Only the release that takes the hold count from 1 to 0 cancels the receives whose context is
// marked discard.
void UCXConnection::ReleaseByClient()
{
    if (mClientHolds.fetch_sub(1) == 1) {
        CancelDiscards();
    }
}

// Collects under the lock and cancels outside it, as CleanAllAsyncCall does. With no event
// manager, only calls without a timer are cancelled.
void UCXConnection::CancelDiscards()
{
    std::vector<std::pair<uint64_t, std::shared_ptr<AsyncCall>>> discards;
    {
        // An entry keeps its context alive: the callback that frees it removes the entry first.
        std::lock_guard<std::mutex> guard(mAsyncMutex);
        for (const auto &entry : mAsyncCalls) {
            const Pending &pending = entry.second;
            if (pending.mCall && pending.mData.ctx != nullptr && pending.mData.ctx->mDiscard) {
                discards.emplace_back(pending.mData.eventId, pending.mCall);
            }
        }
    }
    EventManager *eventManager = Global::GetEventManager();
    for (const auto &discard : discards) {
        if (discard.first != 0 && (eventManager == nullptr || !eventManager->DelEvent(discard.first, false, nullptr))) {
            continue;  // the timer is running or has run: it finishes the receive
        }
        ClaimAndCancel(discard.second, RYX_RPC_UNCONNECTED, this, nullptr);
    }
}

// The first fetch_add on mClaim sees 0 and owns the call's status; a later one returns false.
// Example: the claim wins and Cancel completes a receive inside it. Complete then loses the claim,
// sets UCX_DONE, finds no CLAIMER_DONE and returns. The fetch_or below then sees UCX_DONE and runs
// the callback once.
bool UCXConnection::ClaimAndCancel(const std::shared_ptr<AsyncCall> &call, int32_t status, UCXConnection *conn,
                                   const std::function<void()> &onClaim)
{
    if (call->mClaim.fetch_add(1) != 0) {
        return false;
    }
    if (onClaim) {
        onClaim();
    }
    // The status is set before the entry is removed and before either path runs the callback.
    call->mCtx->mStatus = status;
    if (conn != nullptr) {
        conn->DelAsyncCall(call->mCb);
    }
    // The request is alive: the completion frees it only after CLAIMER_DONE.
    // A cancelled receive completes inside this call.
    call->mWorker->Cancel(call->mRequest);
    uint32_t before = call->mPhase.fetch_or(AsyncCall::CLAIMER_DONE);
    if ((before & AsyncCall::UCX_DONE) != 0) {
        ucp_request_free(call->mRequest);
        RYX_LOG_DEBUG("[Timer callback] Free request: " << call->mRequest);
        call->mCb->Run();
    } else {
        // RDMA cannot be cancelled: the completion runs the callback once UCX
        // has let go of the buffer.
        RYX_LOG_WARN("Request can't be canceled, so just call user's done");
    }
    return true;
}

// The UCX completion path. If it claims first, it sets the status, removes the entry, deletes any
// timer event, frees the request and runs the callback. If a canceller claimed first, it only
// marks UCX_DONE, and it finishes the call only if the canceller is already done.
void UCXConnection::Complete(const std::shared_ptr<AsyncCall> &call, void *request, int32_t status)
{
    if (call->mClaim.fetch_add(1) == 0) {
        Connection *conn = call->mOwner;
        call->mCtx->mStatus = status;
        if (conn != nullptr) {
            conn->DelAsyncCall(call->mCb);
        } else {
            RYX_LOG_WARN("Callback ctx's conn is nullptr, please check code and set it.");
        }
        uint64_t eventId = call->mEventId.load();
        if (eventId != 0) {
            EventManager *eventManager = Global::GetEventManager();
            if (eventManager != nullptr) {
                eventManager->DelEvent(eventId, false, nullptr);
            }
        }
        RYX_LOG_DEBUG("[Normal-callback] Free request: " << request);
        ucp_request_free(request);
        call->mCb->Run();
        return;
    }
    RYX_LOG_DEBUG("Request is timeout:" << request);
    uint32_t before = call->mPhase.fetch_or(AsyncCall::UCX_DONE);
    if ((before & AsyncCall::CLAIMER_DONE) != 0) {
        ucp_request_free(request);
        call->mCb->Run();
    }
}

// Drives the worker until the request leaves UCS_INPROGRESS, limitMs runs out (zero or less waits
// without a limit), or watched turns broken. A finished request is freed here; any other goes
// through CancelAndFree. A time-out caused by a broken connection is reported as
// UCS_ERR_NOT_CONNECTED.
ucs_status_t UCXConnection::WaitRequest(UCXWorker *worker, void *request, int64_t limitMs, const UCXConnection *watched,
                                        ucp_tag_recv_info_t *received)
{
    uint64_t start = NowMs();
    ucs_status_t status = UCS_INPROGRESS;
    bool broken = false;
    IdleBackoff backoff;
    UCXWorker::CallerScope driving(worker);
    // When the worker's own thread progresses it, this waiter only tries to progress, and never
    // blocks on the worker.
    bool defer = worker->LeavesProgressToItsThread();
    while (true) {
        unsigned progressed = 0;
        if (defer) {
            if (!worker->TryProgressOnce(progressed)) {
                // The worker's thread is progressing, for us too: no back-off.
                std::this_thread::yield();
                progressed = 1;
            }
        } else {
            progressed = worker->ProgressOnce();
        }
        status = ucp_request_check_status(request);
        if (status != UCS_INPROGRESS) {
            break;
        }
        if (limitMs > 0 && static_cast<int64_t>(NowMs() - start) >= limitMs) {
            break;
        }
        // A tag receive belongs to the worker, not to the endpoint: UCX never
        // ends it when the peer goes, so the connection's state has to.
        if (watched != nullptr && watched->mState.load() == STATE_BROKEN) {
            broken = true;
            break;
        }
        backoff.After(progressed);
    }
    // A request that ended by itself is freed here, unless it ended by time-out. A
    // UCS_ERR_TIMED_OUT from UCX takes the cancel path, as an expired wait does.
    if (status != UCS_INPROGRESS && status != UCS_ERR_TIMED_OUT) {
        if (status == UCS_OK && received != nullptr) {
            (void)ucp_tag_recv_request_test(request, received);
        }
        ucp_request_free(request);
        return status;
    }
    status = CancelAndFree(worker, request, received);
    return broken && status == UCS_ERR_TIMED_OUT ? UCS_ERR_NOT_CONNECTED : status;
}

// Cancels, then keeps progressing for up to CANCEL_DRAIN_MS while the request is still in flight.
// The request is freed in every case. A cancelled request, or one still in flight, yields
// UCS_ERR_TIMED_OUT. One that completed meanwhile returns its own status, along with its receive
// info.
ucs_status_t UCXConnection::CancelAndFree(UCXWorker *worker, void *request, ucp_tag_recv_info_t *received)
{
    UCXWorker::CallerScope driving(worker);
    worker->Cancel(request);
    ucs_status_t status = ucp_request_check_status(request);
    // UCX may still be reading or writing the caller's buffer; let it finish
    // before the caller gets its memory back.
    uint64_t drainStart = NowMs();
    IdleBackoff backoff;
    while (status == UCS_INPROGRESS && static_cast<int64_t>(NowMs() - drainStart) < CANCEL_DRAIN_MS) {
        unsigned progressed = worker->ProgressOnce();
        status = ucp_request_check_status(request);
        if (status == UCS_INPROGRESS) {
            backoff.After(progressed);
        }
    }
    if (status == UCS_INPROGRESS) {
        RYX_LOG_ERROR("Request " << request << " still in flight after cancel, abandoned");
    }
    if (status == UCS_OK && received != nullptr) {
        (void)ucp_tag_recv_request_test(request, received);
    }
    ucp_request_free(request);
    if (status == UCS_INPROGRESS || status == UCS_ERR_CANCELED) {
        return UCS_ERR_TIMED_OUT;
    }
    return status;
}

// mOobConn is reset afterwards, so a second call, or the destructor, finds nothing and the
// clean-up runs at most once from here.
void UCXConnection::OOBCleanUp()
{
    if (mOobConn) {
        auto oob = mOobConn;  // the clean-up may release the last other reference
        oob->OOBCleanUp();
        mOobConn.reset();
    }
}

// The package is the pid and connection id in network order, then the 8-byte start stamp copied as
// is. The peer's 16 bytes are read in the same layout, and each step waits up to
// HANDSHAKE_LIMIT_MS.
bool UCXConnection::ShakeHandsInner(SyncPackage *pkg)
{
    if (pkg == nullptr) {
        RYX_LOG_ERROR("Pkg is nullptr.");
        return false;
    }
    unsigned char out[16];
    uint32_t pid = htonl(static_cast<uint32_t>(getpid()));
    uint32_t id = htonl(mId);
    uint64_t stamp = ProcessStartStamp();
    std::memcpy(out, &pid, 4);
    std::memcpy(out + 4, &id, 4);
    std::memcpy(out + 8, &stamp, 8);
    ucp_request_param_t sendParam{};
    ucs_status_t status = Outcome(mWorker, ucp_stream_send_nbx(mEp, out, sizeof(out), &sendParam), HANDSHAKE_LIMIT_MS);
    if (status != UCS_OK) {
        GlobalError::mCode = 1;
        RYX_LOG_ERROR("Failed to send sync package, " << ucs_status_string(status));
        return false;
    }
    unsigned char in[16] = {0};
    size_t length = 0;
    ucp_request_param_t recvParam{};
    // All 16 bytes, never a part of the package.
    recvParam.op_attr_mask = UCP_OP_ATTR_FIELD_FLAGS;
    recvParam.flags = UCP_STREAM_RECV_FLAG_WAITALL;
    status = Outcome(mWorker, ucp_stream_recv_nbx(mEp, in, sizeof(in), &length, &recvParam), HANDSHAKE_LIMIT_MS);
    if (status != UCS_OK) {
        RYX_LOG_ERROR("Failed to receive sync package, " << ucs_status_string(status));
        return false;
    }
    std::memcpy(&pid, in, 4);
    std::memcpy(&id, in + 4, 4);
    std::memcpy(&pkg->startTime, in + 8, 8);
    pkg->pid = ntohl(pid);
    pkg->connId = ntohl(id);
    return true;
}

// A second exchange on an established connection. It holds only when the peer reports the same pid
// and connection id that ShakeHands recorded.
bool UCXConnection::EstablishFence()
{
    if (!IsEstablished()) {
        RYX_LOG_ERROR("Connection not established.");
        return false;
    }
    SyncPackage pkg{};
    if (!ShakeHandsInner(&pkg)) {
        return false;
    }
    return pkg.pid == mPeerPid && pkg.connId == mPeerId;
}

// Refused on an already established connection. The state is set to established before the fence
// because EstablishFence refuses otherwise. A failed fence leaves the connection broken.
bool UCXConnection::ShakeHands()
{
    if (mState.load() == STATE_ESTABLISHED) {
        return false;
    }
    SyncPackage pkg{};
    if (!ShakeHandsInner(&pkg)) {
        return false;
    }
    mPeerId = pkg.connId;
    mPeerStartTime = pkg.startTime;
    mPeerPid = pkg.pid;
    mState.store(STATE_ESTABLISHED);
    bool fenced = EstablishFence();
    if (fenced) {
        // The endpoint description is only built when debug logging is admitted.
        if (ryx::common::LogAdmits(ryx::common::LOG_LEVEL_DEBUG)) {
            char info[EP_INFO_SIZE] = {0};
            FILE *stream = fmemopen(info, sizeof(info) - 1, "w");
            if (stream != nullptr) {
                ucp_ep_print_info(mEp, stream);
                fclose(stream);
            }
            RYX_LOG_DEBUG("ep info: " << info);
        }
    } else {
        mState.store(STATE_BROKEN);
    }
    return fenced;
}

}  // namespace ryx::rpc
