/*
 * Carries the data path of UCXEventConnection: tagged send and receive and RDMA put and get over
 * the connection's UCX endpoint, each either blocking or finished through a callback. The four
 * public entry points run Enter to check arguments and state and to turn the buffer list into one
 * UCX operand, then pick the blocking or callback variant by whether a callback was given.
 * Blocking variants post and hand the request to FinishSync, which waits or cancels through
 * WaitRequest and CancelAndFree. Callback variants go Begin, post, Settle: Begin registers the
 * callback and wraps a new AsyncCall in a heap CallHolder given to UCX as user data, and Settle
 * either ends the call at once or arms a timer, so the completion callbacks (through Complete) and
 * AsyncTimeoutCb (through ClaimAndCancel) race to claim it. RecvHinted receives a small hint and
 * posts the body receive from the hint's completion; UCXPollConnection's entry points only refuse.
 */
#include "comm/fabrpc_lib/netstack/ucx/ucx_event_connection.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "comm/fabrpc_lib/global.h"
#include "comm/fabrpc_lib/netstack/event_manager.h"
#include "comm/fabrpc_lib/netstack/ucx/ucx_worker.h"
#include "comm/fabrpc_lib/rpc_status.h"
#include "common/util/log_line.h"

namespace ryx::rpc {

namespace {
// Sizes the scratch iov array: three buffers need 3 * sizeof(ucp_dt_iov_t) bytes of ctx->mIovBuf.
constexpr uint64_t IOV_ENTRY_SIZE = sizeof(ucp_dt_iov_t);
// Every tag bit must match, so a receive takes only a message carrying exactly its tag.
constexpr uint64_t TAG_MASK_ALL = ~0ULL;

// Element size 1 makes lengths byte counts; comparing a datatype with Contig() is how the code
// tells the single-buffer operand from an iov array.
ucp_datatype_t Contig()
{
    return ucp_dt_make_contig(1);
}

// A receive being posted on this thread, and what its callback found when
// UCX ran it inside the posting call.
struct InlineRecv {
    // The CallHolder passed as user data; RecvCompletionCb compares it so that only the callback
    // of this very receive is captured, not one of another request progressed on the same thread.
    const void *holder;
    bool ran = false;
    ucs_status_t status = UCS_OK;
    size_t length = 0;
};
// Non-null only across the ucp_tag_recv_nbx call in PostRecv, so a callback run later from
// progress takes the normal path.
thread_local InlineRecv *tInlineRecv = nullptr;

// A wait ended by the connection's break reports what an asynchronous call gets then.
int32_t ErrorStatus(ucs_status_t status, int32_t otherwise)
{
    if (status == UCS_ERR_NOT_CONNECTED) {
        return RYX_RPC_UNCONNECTED;
    }
    return status == UCS_ERR_TIMED_OUT ? RYX_RPC_TIMEOUT : otherwise;
}

// Returns nullptr instead of throwing when the allocation fails; Begin reports that as
// RYX_RPC_NO_MEMORY and undoes the registration.
std::shared_ptr<AsyncCall> NewCall(UCXConnection *owner, Context *ctx, Callback *done, UCXWorker *worker, bool rdma)
{
    std::shared_ptr<AsyncCall> call;
    try {
        call = std::make_shared<AsyncCall>();
    } catch (...) {
        return nullptr;
    }
    call->mCtx = ctx;
    // Read now: once posted, the completion may free ctx before the timer is set.
    call->mLimitMs = ctx->mTimeout;
    call->mCb = done;
    call->mWorker = worker;
    call->mOwner = owner;
    call->mRdma = rdma;
    return call;
}
}  // namespace

// One buffer becomes a contiguous operand pointing straight at it. Several become an iov array
// written into scratch, and the operand then holds the array's address and its entry count, not a
// byte length: buffers of 100 and 200 bytes give out.Len() == 2. Recv and Rdma later walk
// buffer.Len() entries for this reason.
bool ConvertToUcpDatatype(Buffer &scratch, const std::vector<Buffer> &bl, Buffer &out, ucp_datatype_t &datatype)
{
    if (bl.size() == 1) {
        out = Buffer(bl[0].Addr(), bl[0].Len());
        datatype = Contig();
        return true;
    }
    // May reallocate scratch; a failure ends here and Enter reports RYX_RPC_NO_MEMORY.
    if (!scratch.SetLenMayRealloc(bl.size() * IOV_ENTRY_SIZE)) {
        return false;
    }
    auto *iov = static_cast<ucp_dt_iov_t *>(scratch.Addr());
    for (size_t i = 0; i < bl.size(); ++i) {
        iov[i].buffer = bl[i].Addr();
        iov[i].length = bl[i].Len();
    }
    out = Buffer(iov, bl.size());
    datatype = ucp_dt_make_iov();
    return true;
}

namespace {
// Steps shared by the four entry points: arguments, state, the UCX operand.
bool Enter(UCXConnection *conn, Context *ctx, const std::vector<Buffer> *bl, bool missingKey, Buffer &operand,
           ucp_datatype_t &datatype)
{
    if (ctx == nullptr) {
        return false;
    }
    if (bl == nullptr || bl->empty() || missingKey) {
        RYX_LOG_ERROR("Invalid arguments");
        ctx->mStatus = RYX_RPC_INVALID_ARGS;
        return false;
    }
    if (!conn->IsEstablished()) {
        RYX_LOG_ERROR(conn->Description() << " is not established.");
        ctx->mStatus = RYX_RPC_UNCONNECTED;
        return false;
    }
    if (!ConvertToUcpDatatype(ctx->mIovBuf, *bl, operand, datatype)) {
        RYX_LOG_ERROR("Failed to convert to ucp datatype.");
        ctx->mStatus = RYX_RPC_NO_MEMORY;
        return false;
    }
    return true;
}
}  // namespace

bool UCXEventConnection::Send(Context *ctx, Tag tag, const std::vector<Buffer> *buffers, Callback *done)
{
    Buffer operand;
    ucp_datatype_t datatype;
    if (!Enter(this, ctx, buffers, false, operand, datatype)) {
        return false;
    }
    uint64_t ucxTag = ConvertToSendUcpTag(tag);
    // With a callback the send still blocks; the callback variant runs done after the blocking
    // send succeeds.
    return done == nullptr ? Send(ctx, ucxTag, operand, datatype) : Send(ctx, ucxTag, operand, datatype, done);
}

bool UCXEventConnection::Recv(Context *ctx, Tag tag, std::vector<Buffer> *buffers, Callback *done)
{
    Buffer operand;
    ucp_datatype_t datatype;
    if (!Enter(this, ctx, buffers, false, operand, datatype)) {
        return false;
    }
    uint64_t ucxTag = ConvertToRecvUcpTag(tag);
    return done == nullptr ? Recv(ctx, ucxTag, operand, datatype) : Recv(ctx, ucxTag, operand, datatype, done);
}

bool UCXEventConnection::Put(Context *ctx, const std::vector<Buffer> *local, uint64_t remoteAddr, void *rkey,
                             Callback *done)
{
    Buffer operand;
    ucp_datatype_t datatype;
    if (!Enter(this, ctx, local, rkey == nullptr, operand, datatype)) {
        return false;
    }
    // The first argument true selects ucp_put_nbx in RdmaPost::Make; Get passes false for
    // ucp_get_nbx.
    return done == nullptr ? Rdma(true, ctx, operand, remoteAddr, rkey, datatype)
                           : Rdma(true, ctx, operand, remoteAddr, rkey, datatype, done);
}

bool UCXEventConnection::Get(Context *ctx, std::vector<Buffer> *local, uint64_t remoteAddr, void *rkey, Callback *done)
{
    Buffer operand;
    ucp_datatype_t datatype;
    if (!Enter(this, ctx, local, rkey == nullptr, operand, datatype)) {
        return false;
    }
    return done == nullptr ? Rdma(false, ctx, operand, remoteAddr, rkey, datatype)
                           : Rdma(false, ctx, operand, remoteAddr, rkey, datatype, done);
}

// A null result means UCX finished the post at once, an error pointer carries its status, and
// anything else is a request in flight that must be waited for or cancelled before the caller's
// buffer may be reused. Passing this as watched ends the wait with UCS_ERR_NOT_CONNECTED once the
// connection breaks.
ucs_status_t UCXEventConnection::FinishSync(Context *ctx, ucs_status_ptr_t result, ucp_tag_recv_info_t *received)
{
    if (result == nullptr) {
        return UCS_OK;
    }
    if (UCS_PTR_IS_ERR(result)) {
        return UCS_PTR_STATUS(result);
    }
    UCXWorker *worker = mWorker;
    if (ctx->mTimeout == 0) {
        // No waiting allowed: cancel now so the request never outlives the caller's buffer.
        ucs_status_t status = CancelAndFree(worker, result, received);
        // A request that completes before the cancel takes effect still counts as success;
        // otherwise UCS_INPROGRESS is returned as a failure, which ErrorStatus maps to the
        // caller's own error code.
        return status == UCS_OK ? UCS_OK : UCS_INPROGRESS;
    }
    // Any negative time-out becomes -1, no limit; zero was handled above, so a positive value is a
    // limit in milliseconds.
    return WaitRequest(worker, result, ctx->mTimeout < 0 ? -1 : ctx->mTimeout, this, received);
}

bool UCXEventConnection::Send(Context *ctx, uint64_t tag, Buffer &buffer, ucp_datatype_t datatype)
{
    RYX_LOG_DEBUG("Block sending message(" << UCXTagHelper::String(tag) << ")");
    if (ctx == nullptr) {
        return false;
    }
    ucs_status_ptr_t posted = nullptr;
    // When the worker leaves progress to its own thread, that thread makes the send; otherwise it
    // is posted here, with PostScope covering only the post while the wait runs outside it.
    if (mWorker->LeavesProgressToItsThread()) {
        posted = mWorker->SendOnThread(mEp, buffer.Addr(), buffer.Len(), tag, datatype);
    } else {
        ucp_request_param_t param = BlockingSendParam(datatype);
        UCXWorker::PostScope posting(mWorker);
        posted = ucp_tag_send_nbx(mEp, buffer.Addr(), buffer.Len(), tag, &param);
    }
    ucs_status_t status = FinishSync(ctx, posted);
    if (status == UCS_OK) {
        return true;
    }
    RYX_LOG_ERROR("Failed to send, " << ucs_status_string(status));
    ctx->mStatus = ErrorStatus(status, RYX_RPC_TAG_SEND_ERROR);
    return false;
}

// On failure done is not run and ctx->mStatus was already set by the blocking Send; on success
// done runs on this thread before returning.
bool UCXEventConnection::Send(Context *ctx, uint64_t tag, Buffer &buffer, ucp_datatype_t datatype, Callback *done)
{
    if (ctx == nullptr || done == nullptr) {
        return false;
    }
    RYX_LOG_DEBUG("Switch to block sending");
    if (!Send(ctx, tag, buffer, datatype)) {
        return false;
    }
    RYX_LOG_DEBUG("It's done directly.");
    done->Run();
    return true;
}

bool UCXEventConnection::Recv(Context *ctx, uint64_t tag, Buffer &buffer, ucp_datatype_t datatype)
{
    RYX_LOG_DEBUG("Block receiving message(" << UCXTagHelper::String(tag) << ").");
    if (ctx == nullptr) {
        return false;
    }
    // Byte count the receive can take: a contiguous operand's length, or the sum of the iov
    // entries, for example 4096 + 8192 = 12288.
    uint64_t expected = 0;
    if (datatype == Contig()) {
        expected = buffer.Len();
    } else {
        auto *iov = static_cast<const ucp_dt_iov_t *>(buffer.Addr());
        for (uint64_t i = 0; i < buffer.Len(); ++i) {
            expected += iov[i].length;
        }
    }
    // Above the threshold the receive is posted as an asynchronous call and this thread sleeps
    // until its callback runs; the completion then comes from progress elsewhere rather than from
    // this thread's waiting.
    if (expected > mReceiveModeThreshold) {
        RYX_LOG_DEBUG("Switch mode for large message, threshold is " << mReceiveModeThreshold);
        // These live on this frame and the callback captures them by reference; the wait below
        // keeps them alive until the callback has set finished.
        std::mutex mutex;
        std::condition_variable cond;
        bool finished = false;
        Callback *wake = NewCallback([&mutex, &cond, &finished]() {
            std::lock_guard<std::mutex> guard(mutex);
            finished = true;
            cond.notify_one();
        });
        if (wake == nullptr) {
            ctx->mStatus = RYX_RPC_NO_MEMORY;
            return false;
        }
        std::shared_ptr<AsyncCall> call;
        // When PostRecv fails, wake has not run and nothing else holds it, so it is deleted here.
        if (!PostRecv(ctx, tag, buffer, datatype, wake, &call)) {
            delete wake;
            return false;
        }
        // call is set only when the request is in flight. A zero time-out allows no waiting, so
        // the call is claimed at once with RYX_RPC_TAG_RECV_ERROR; the wait below still lasts
        // until the claim's callback has run.
        if (call && ctx->mTimeout == 0) {
            ClaimAndCancel(call, RYX_RPC_TAG_RECV_ERROR, this, nullptr);
        }
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait(lock, [&finished]() { return finished; });
        // An immediate completion already ran wake inside PostRecv, so finished is true and the
        // wait returns at once; success is read from the status the claim or completion left in
        // ctx.
        return ctx->mStatus == 0;
    }
    // The length comes from the request: a receive that UCX completes inside
    // the call (the message was there already) leaves recv_info unfilled in
    // the UCX of this platform, and a message shorter than the buffer (the
    // reply to a refused read) would read as the buffer's whole length.
    ucp_tag_recv_info_t received{};
    ucp_request_param_t param{};
    // UCP_OP_ATTR_FLAG_NO_IMM_CMPL keeps UCX from finishing the receive inside the call, so a
    // request always comes back and WaitRequest or CancelAndFree fills received from it.
    param.op_attr_mask = UCP_OP_ATTR_FIELD_DATATYPE | UCP_OP_ATTR_FLAG_NO_IMM_CMPL;
    param.datatype = datatype;
    ucs_status_ptr_t posted = nullptr;
    {
        UCXWorker::PostScope posting(mWorker);
        posted = ucp_tag_recv_nbx(mWorker->mUcpWorker, buffer.Addr(), buffer.Len(), tag, TAG_MASK_ALL, &param);
    }
    ucs_status_t status = FinishSync(ctx, posted, &received);
    if (status == UCS_OK) {
        // received was zero-initialised and is filled only when the request ended well, so
        // mRecvLen is set only on this path.
        ctx->mRecvLen = received.length;
        return true;
    }
    RYX_LOG_ERROR("Failed to receive, " << ucs_status_string(status));
    ctx->mStatus = ErrorStatus(status, RYX_RPC_TAG_RECV_ERROR);
    return false;
}

// State shared by RecvHinted's frame and HintArrived, which may run on another thread. bodyBl
// stays null when the body producer refuses; posted says whether PostBody posted the body receive,
// with bodyResult its UCX result; settled is written last, with release order, so the rest is
// visible once it reads true.
struct UCXEventConnection::Hinted {
    UCXEventConnection *conn = nullptr;
    uint64_t ucxTag = 0;
    const std::function<std::vector<Buffer> *()> *body = nullptr;
    std::vector<Buffer> *bodyBl = nullptr;
    bool posted = false;
    ucs_status_ptr_t bodyResult = nullptr;
    std::atomic<bool> settled{false};
};

// Asks the caller for the body's buffer list now that the hint is in. Only a single buffer no
// larger than mReceiveModeThreshold is posted here, without a callback: with a threshold of 65536,
// a 4096-byte body is posted and a 1 MiB body is left to RecvHinted's full Recv. A null list is
// left for RecvHinted to report as a refusal.
void UCXEventConnection::PostBody(Hinted &hinted)
{
    hinted.bodyBl = (*hinted.body)();
    if (hinted.bodyBl == nullptr || hinted.bodyBl->size() != 1 ||
        hinted.bodyBl->front().Len() > mReceiveModeThreshold) {
        return;
    }
    Buffer &body = hinted.bodyBl->front();
    ucp_request_param_t param{};
    param.op_attr_mask = UCP_OP_ATTR_FIELD_DATATYPE;
    param.datatype = Contig();
    hinted.bodyResult =
        ucp_tag_recv_nbx(mWorker->mUcpWorker, body.Addr(), body.Len(), hinted.ucxTag, TAG_MASK_ALL, &param);
    hinted.posted = true;
}

// The hint receive's UCX completion. With any status but UCS_OK, a time-out's cancel included,
// nothing is posted, and settled is set in every case so that RecvHinted's spin ends.
void UCXEventConnection::HintArrived(void *request, ucs_status_t status, const ucp_tag_recv_info_t *info,
                                     void *userData)
{
    auto *hinted = static_cast<Hinted *>(userData);
    // A cancelled hint (time-out) posts nothing: the waiter is leaving.
    if (status == UCS_OK) {
        hinted->conn->PostBody(*hinted);
    }
    hinted->settled.store(true, std::memory_order_release);
}

// stage tells how far the call got: NONE when the checks or the hint receive failed, REFUSED when
// the hint arrived but the producer gave no body (ctx->mStatus is not set then), BODY once the
// body receive was attempted, whatever its outcome.
bool UCXEventConnection::RecvHinted(Context *ctx, Tag tag, std::vector<Buffer> *hint,
                                    const std::function<std::vector<Buffer> *()> &body, HintStage *stage)
{
    *stage = HintStage::NONE;
    Buffer operand;
    ucp_datatype_t datatype;
    if (!Enter(this, ctx, hint, false, operand, datatype)) {
        return false;
    }
    Hinted hinted;
    hinted.conn = this;
    hinted.ucxTag = ConvertToRecvUcpTag(tag);
    hinted.body = &body;
    // One scope over both receives: the worker's thread stays parked between them.
    std::optional<UCXWorker::CallerScope> driving(std::in_place, mWorker);
    ucp_request_param_t param{};
    param.op_attr_mask = UCP_OP_ATTR_FIELD_CALLBACK | UCP_OP_ATTR_FIELD_USER_DATA | UCP_OP_ATTR_FIELD_DATATYPE;
    param.cb.recv = HintArrived;
    param.user_data = &hinted;
    param.datatype = datatype;
    ucs_status_ptr_t result =
        ucp_tag_recv_nbx(mWorker->mUcpWorker, operand.Addr(), operand.Len(), hinted.ucxTag, TAG_MASK_ALL, &param);
    if (result == nullptr) {
        PostBody(hinted);  // the hint was waiting already: no callback comes
        hinted.settled.store(true, std::memory_order_release);
    }
    // If the hint fails or times out, WaitRequest or CancelAndFree has freed the request and
    // HintArrived posted nothing, so returning with hinted on this frame leaves no body receive
    // behind.
    ucs_status_t status = FinishSync(ctx, result);
    if (status != UCS_OK) {
        RYX_LOG_ERROR("Failed to receive, " << ucs_status_string(status));
        ctx->mStatus = ErrorStatus(status, RYX_RPC_TAG_RECV_ERROR);
        return false;
    }
    // UCX marks a request complete only after its callback returned; this
    // orders what the callback wrote when another thread ran it.
    while (!hinted.settled.load(std::memory_order_acquire)) {
        std::this_thread::yield();
    }
    if (hinted.bodyBl == nullptr) {
        *stage = HintStage::REFUSED;
        return false;
    }
    *stage = HintStage::BODY;
    if (!hinted.posted) {
        driving.reset();  // a large reply waits for the worker's thread to move it
        // A body PostBody did not post (too large or more than one buffer) gets a fresh receive
        // with the same tag and the same context, so a large one takes the asynchronous path of
        // the blocking Recv.
        return Recv(ctx, tag, hinted.bodyBl, nullptr);
    }
    // The body receive gets the context's whole time-out again, separate from the hint's wait; a
    // body that came in during the post has a null bodyResult and is OK at once.
    status = FinishSync(ctx, hinted.bodyResult);
    if (status != UCS_OK) {
        RYX_LOG_ERROR("Failed to receive, " << ucs_status_string(status));
        ctx->mStatus = ErrorStatus(status, RYX_RPC_TAG_RECV_ERROR);
        return false;
    }
    return true;
}

bool UCXEventConnection::Recv(Context *ctx, uint64_t tag, Buffer &buffer, ucp_datatype_t datatype, Callback *done)
{
    return PostRecv(ctx, tag, buffer, datatype, done, nullptr);
}

// posted, when given, receives the in-flight call so that the blocking large-message Recv can
// claim it; it stays untouched when the call ends inside this function.
bool UCXEventConnection::PostRecv(Context *ctx, uint64_t tag, Buffer &buffer, ucp_datatype_t datatype, Callback *done,
                                  std::shared_ptr<AsyncCall> *posted)
{
    RYX_LOG_DEBUG("Non block receiving message(" << UCXTagHelper::String(tag) << ").");
    if (ctx == nullptr || done == nullptr) {
        return false;
    }
    CallHolder *holder = Begin(ctx, done, false);
    if (holder == nullptr) {
        return false;
    }
    std::shared_ptr<AsyncCall> call = *holder;  // the completion may delete the holder once posted
    // A receive UCX could complete inside the call (the message was there
    // already) gets no recv_info from the UCX of this platform, so it may
    // not complete there: UCX then runs the callback inside the call, which
    // leaves the request and its length to this thread.
    InlineRecv inlineRecv{holder};
    ucp_request_param_t param{};
    param.op_attr_mask = UCP_OP_ATTR_FIELD_CALLBACK | UCP_OP_ATTR_FIELD_USER_DATA | UCP_OP_ATTR_FIELD_DATATYPE |
                         UCP_OP_ATTR_FLAG_NO_IMM_CMPL;
    param.cb.recv = RecvCompletionCb;
    param.user_data = holder;
    param.datatype = datatype;
    ucs_status_ptr_t result = nullptr;
    {
        UCXWorker::PostScope posting(mWorker);
        // Set only around the post, so only a callback that UCX runs inside this very call is
        // diverted to inlineRecv.
        tInlineRecv = &inlineRecv;
        result = ucp_tag_recv_nbx(mWorker->mUcpWorker, buffer.Addr(), buffer.Len(), tag, TAG_MASK_ALL, &param);
        tInlineRecv = nullptr;
    }
    // The callback returned early without taking the holder, so the request UCX returned is freed
    // here and the outcome turns into an immediate result: null for success, an error pointer
    // otherwise. Settle then deletes the holder and runs done or reports the failure on this
    // thread; mRecvLen is 0 after a failure.
    if (inlineRecv.ran) {
        ucp_request_free(result);
        result = inlineRecv.status == UCS_OK ? nullptr : UCS_STATUS_PTR(inlineRecv.status);
        ctx->mRecvLen = inlineRecv.length;
    }
    return Settle(ctx, done, holder, call, result, RYX_RPC_TAG_RECV_ERROR, "Failed to receive, ", posted);
}

namespace {
// The UCX call of a transfer; an asynchronous one may be made by the worker's thread.
struct RdmaPost {
    bool put;
    ucp_ep_h ep;
    void *addr;
    size_t len;
    uint64_t remote;
    ucp_rkey_h rkey;
    ucp_request_param_t param;

    static ucs_status_ptr_t Make(void *arg)
    {
        auto *post = static_cast<RdmaPost *>(arg);
        return post->put ? ucp_put_nbx(post->ep, post->addr, post->len, post->remote, post->rkey, &post->param)
                         : ucp_get_nbx(post->ep, post->addr, post->len, post->remote, post->rkey, &post->param);
    }
};
}  // namespace

// A contiguous operand is one transfer; an iov operand is one transfer per entry at consecutive
// remote offsets, each waited for before the next, so entries of 4096 and 8192 bytes go to
// remoteAddr and remoteAddr + 4096. The context's time-out applies to each transfer, and the first
// failure stops the run.
bool UCXEventConnection::Rdma(bool put, Context *ctx, Buffer &buffer, uint64_t remoteAddr, void *rkey,
                              ucp_datatype_t datatype)
{
    if (ctx == nullptr || rkey == nullptr) {
        return false;
    }
    auto rkeyHandle = static_cast<ucp_rkey_h>(rkey);
    // A run of transfers is driven by its caller alone: the worker's thread
    // stays parked instead of waking for every acknowledgement the target
    // sends and taking UCX's worker lock from under the caller's next post.
    UCXWorker::CallerScope driving(mWorker);
    auto post = [&](void *addr, size_t len, uint64_t remote) {
        ucs_status_ptr_t result = nullptr;
        {
            RdmaPost one{put, mEp, addr, len, remote, rkeyHandle, {}};
            UCXWorker::PostScope posting(mWorker);
            result = RdmaPost::Make(&one);
        }
        // A write done at once (copied out) still has its acknowledgement
        // coming. The caller takes them in now and then: the parked thread
        // would leave them queued. Rarely, so that the target's small
        // acknowledgements reach a socket nobody is reading and TCP packs
        // them: reading each one as it comes doubled the segments per write.
        if (result == nullptr && driving.Active() &&
            mUnreapedTransfers.fetch_add(1, std::memory_order_relaxed) + 1 >= REAP_EVERY) {
            mUnreapedTransfers.store(0, std::memory_order_relaxed);
            mWorker->ProgressOnce();
        }
        return result;
    };
    ucs_status_t status = UCS_OK;
    if (datatype == Contig()) {
        RYX_LOG_DEBUG((put ? "Block put contig datatype." : "Block get contig datatype."));
        status = FinishSync(ctx, post(buffer.Addr(), buffer.Len(), remoteAddr));
        if (status != UCS_OK) {
            RYX_LOG_ERROR(
                (put ? "Failed to put data to remote addrress, " : "Failed to get data from remote addrress, ")
                << ucs_status_string(status));
        }
    } else {
        RYX_LOG_DEBUG((put ? "Block put iov datatype." : "Block get iov datatype."));
        auto *iov = static_cast<const ucp_dt_iov_t *>(buffer.Addr());
        uint64_t offset = 0;
        for (uint64_t i = 0; i < buffer.Len(); ++i) {
            status = FinishSync(ctx, post(iov[i].buffer, iov[i].length, remoteAddr + offset));
            if (status != UCS_OK) {
                RYX_LOG_ERROR(
                    (put ? "Failed to put data to remote adderress, " : "Failed to get data from remote adderress, ")
                    << ucs_status_string(status));
                break;
            }
            offset += iov[i].length;
        }
    }
    // status is that of the last transfer tried: the loop breaks on the first failure, so a
    // failure is never overwritten by later success.
    if (status == UCS_OK) {
        return true;
    }
    ctx->mStatus = ErrorStatus(status, put ? RYX_RPC_PUT_ERROR : RYX_RPC_GET_ERROR);
    return false;
}

// Only a contiguous operand is taken; an iov one fails with RYX_RPC_UNSUPPORTED before anything is
// registered. The call is posted with SendCompletionCb, which finishes it later unless Settle ends
// it at once.
bool UCXEventConnection::Rdma(bool put, Context *ctx, Buffer &buffer, uint64_t remoteAddr, void *rkey,
                              ucp_datatype_t datatype, Callback *done)
{
    if (ctx == nullptr || rkey == nullptr || done == nullptr) {
        return false;
    }
    int32_t failure = put ? RYX_RPC_PUT_ERROR : RYX_RPC_GET_ERROR;
    if (datatype != Contig()) {
        RYX_LOG_ERROR(
            (put ? "Non block put does not support iov datatype." : "Non block get does not support iov datatype."));
        ctx->mStatus = RYX_RPC_UNSUPPORTED;
        return false;
    }
    RYX_LOG_DEBUG((put ? "Non block put contig datatype." : "Non block get contig datatype."));
    CallHolder *holder = Begin(ctx, done, true);
    if (holder == nullptr) {
        return false;
    }
    std::shared_ptr<AsyncCall> call = *holder;  // the completion may delete the holder once posted
    RdmaPost post{put, mEp, buffer.Addr(), buffer.Len(), remoteAddr, static_cast<ucp_rkey_h>(rkey), {}};
    post.param.op_attr_mask = UCP_OP_ATTR_FIELD_CALLBACK | UCP_OP_ATTR_FIELD_USER_DATA;
    post.param.cb.send = SendCompletionCb;
    post.param.user_data = holder;
    // When PostOnThread reports true, the worker's thread has made the call and left its result in
    // op.result; otherwise the call is made here under PostScope. post is on this frame and is
    // read only while posting.
    UCXWorker::PostedOp op{RdmaPost::Make, &post, nullptr, {false}};
    ucs_status_ptr_t result = nullptr;
    if (mWorker->PostOnThread(op)) {
        result = op.result;
    } else {
        UCXWorker::PostScope posting(mWorker);
        result = RdmaPost::Make(&post);
    }
    return Settle(ctx, done, holder, call, result, failure, put ? "Failed to put, " : "Failed to get, ", nullptr);
}

// Registers done in the connection's registry, then creates the arbiter and its holder; if either
// allocation fails the registration is undone. An AddAsyncCall refusal reports
// RYX_RPC_INVALID_ARGS. Each AsyncPosted here is matched by exactly one AsyncEnded, on whichever
// path deletes the holder: Settle's immediate exits or a completion callback.
CallHolder *UCXEventConnection::Begin(Context *ctx, Callback *done, bool rdma)
{
    ctx->mCallback = done;
    if (!AddAsyncCall(done)) {
        ctx->mStatus = RYX_RPC_INVALID_ARGS;
        return nullptr;
    }
    auto call = NewCall(this, ctx, done, mWorker, rdma);
    auto *holder = call ? new (std::nothrow) CallHolder(call) : nullptr;
    if (holder == nullptr) {
        DelAsyncCall(done);
        ctx->mStatus = RYX_RPC_NO_MEMORY;
        return nullptr;
    }
    // Open until the holder goes: its completion may come to the worker's thread alone.
    mWorker->AsyncPosted();
    return holder;
}

// Three outcomes. An error pointer undoes Begin and fails with the given code without running
// done. A null result undoes Begin and runs done on this thread. A request in flight is recorded
// in the call, handed out through posted, and timed by AddTimer; the call then ends through its
// completion or the timer.
bool UCXEventConnection::Settle(Context *ctx, Callback *done, CallHolder *holder,
                                const std::shared_ptr<AsyncCall> &call, ucs_status_ptr_t result, int32_t failure,
                                const char *failText, std::shared_ptr<AsyncCall> *posted)
{
    if (UCS_PTR_IS_ERR(result)) {
        RYX_LOG_ERROR(failText << ucs_status_string(UCS_PTR_STATUS(result)));
        ctx->mStatus = failure;
        DelAsyncCall(done);
        delete holder;
        mWorker->AsyncEnded();
        return false;
    }
    if (result == nullptr) {
        RYX_LOG_DEBUG("It's done directly.");
        DelAsyncCall(done);
        delete holder;
        mWorker->AsyncEnded();
        done->Run();
        return true;
    }
    call->mRequest = result;
    if (posted != nullptr) {
        *posted = call;
    }
    AddTimer(ctx, call->mLimitMs, call, done);
    return true;
}

// A negative limit sets no timer and leaves eventId 0; a limit of 500 sets one firing after 500
// ms. The timer holds a reference to the connection and shares the call, so both outlive the
// registry entry until it fires. The event id and request are then attached to done's registry
// entry; an early false attaches nothing.
bool UCXEventConnection::AddTimer(Context *ctx, int64_t limitMs, const std::shared_ptr<AsyncCall> &call, Callback *done)
{
    EventManager *eventManager = Global::GetEventManager();
    if (eventManager == nullptr || !eventManager->EnsureStarted()) {
        return false;
    }
    if (done == nullptr || !call || call->mRequest == nullptr) {
        return false;
    }
    uint64_t eventId = 0;
    if (limitMs >= 0) {
        SharedReference<UCXConnection> self(this);
        eventId = eventManager->AddTimer([self, call]() { return AsyncTimeoutCb(self, call); },
                                         static_cast<unsigned long>(limitMs));
        if (eventId == 0) {
            RYX_LOG_WARN("Add to timer failed!! It can't timeout.");
        }
    }
    call->mEventId = eventId;
    AttachAsyncCall(done, AsyncData{ctx, call->mRequest, eventId}, call);
    return true;
}

// Runs from worker progress, or inside the post in PostRecv, where it only records the outcome and
// leaves the holder to the posting thread. Otherwise it takes and deletes the holder, ends the
// worker's count, sets mRecvLen only on success and passes RYX_RPC_OK or RYX_RPC_TAG_RECV_ERROR (a
// cancel included) to Complete.
void UCXEventConnection::RecvCompletionCb(void *request, ucs_status_t status, const ucp_tag_recv_info_t *info,
                                          void *userData)
{
    if (request == nullptr || info == nullptr || userData == nullptr) {
        RYX_LOG_ERROR("RecvCompletionCb invalid params");
        return;
    }
    if (tInlineRecv != nullptr && tInlineRecv->holder == userData) {
        tInlineRecv->ran = true;
        tInlineRecv->status = status;
        tInlineRecv->length = status == UCS_OK ? info->length : 0;
        return;  // the posting thread settles it as an immediate completion
    }
    std::unique_ptr<CallHolder> holder(static_cast<CallHolder *>(userData));
    (*holder)->mWorker->AsyncEnded();
    RYX_LOG_DEBUG("Tag receive completed");
    if (status != UCS_OK && status != UCS_ERR_CANCELED) {
        RYX_LOG_ERROR("UCX failed to tag recv: " << ucs_status_string(status));
    }
    if (status == UCS_OK) {
        (*holder)->mCtx->mRecvLen = info->length;
    }
    Complete(*holder, request, status == UCS_OK ? RYX_RPC_OK : RYX_RPC_TAG_RECV_ERROR);
}

void UCXEventConnection::SendCompletionCb(void *request, ucs_status_t status, void *userData)
{
    if (request == nullptr || userData == nullptr) {
        RYX_LOG_ERROR("SendCompletionCb invalid params");
        return;
    }
    // Owns and deletes the holder whatever the status, after ending the worker's count of open
    // asynchronous calls.
    std::unique_ptr<CallHolder> holder(static_cast<CallHolder *>(userData));
    (*holder)->mWorker->AsyncEnded();
    RYX_LOG_DEBUG("Put/Get Completed");
    if (status != UCS_OK) {
        RYX_LOG_ERROR("UCX failed to put/get: " << ucs_status_string(status));
    }
    Complete(*holder, request, status == UCS_OK ? RYX_RPC_OK : RYX_RPC_PUT_ERROR);
}

// Fires from the event manager's timer. A broken connection reports RYX_RPC_UNCONNECTED rather
// than RYX_RPC_TIMEOUT; if the completion has claimed the call first, nothing changes. The shared
// reference keeps the connection alive for this callback, and false is returned on every path.
bool UCXEventConnection::AsyncTimeoutCb(const SharedReference<UCXConnection> &conn,
                                        const std::shared_ptr<AsyncCall> &call)
{
    UCXConnection *self = conn.Get();
    if (call->mCtx == nullptr) {
        RYX_LOG_ERROR("Ctx is nullptr.");
        return false;
    }
    RYX_LOG_DEBUG("Async timeout callback is calling, request:" << call->mRequest);
    int32_t status = self->IsEstablished() ? RYX_RPC_TIMEOUT : RYX_RPC_UNCONNECTED;
    bool claimed = ClaimAndCancel(call, status, self, [self, &call]() {
        RYX_LOG_WARN(self->Description() << " async message timeout! (DiscardMessage:" << call->mCtx->mDiscard << ")");
    });
    if (!claimed) {
        RYX_LOG_DEBUG("Callback is done, but still timeout, it maybe a concurrency situation.");
    }
    return false;
}

// Each of the four entry points below logs and returns false without touching ctx, its status or
// the callback.
bool UCXPollConnection::Send(Context *, Tag, const std::vector<Buffer> *, Callback *)
{
    RYX_LOG_ERROR("NOT IMPL");
    return false;
}

bool UCXPollConnection::Recv(Context *, Tag, std::vector<Buffer> *, Callback *)
{
    RYX_LOG_ERROR("NOT IMPL");
    return false;
}

bool UCXPollConnection::Put(Context *, const std::vector<Buffer> *, uint64_t, void *, Callback *)
{
    RYX_LOG_ERROR("NOT IMPL");
    return false;
}

bool UCXPollConnection::Get(Context *, std::vector<Buffer> *, uint64_t, void *, Callback *)
{
    RYX_LOG_ERROR("NOT IMPL");
    return false;
}

}  // namespace ryx::rpc
