/*
 * Runs one UCP worker with its own thread, the connections made on it and the delivery of incoming
 * tag messages to servers. A connection is set up over an out-of-band channel: worker addresses
 * are swapped, an endpoint is made and mapped, both sides meet at a barrier, and only then is a
 * break handler armed. Connections live in three maps under mMapMutex (by endpoint, by id, by
 * peer); the endpoint map holds one reference, which AbandonEp or HandConnError drops. Completed
 * receives are queued by the completion callback and served in Progress. Other threads can hand
 * sends to the worker thread through a posted-op queue, and the thread parks (StepAside) while
 * synchronous callers drive progress themselves.
 */
#include "comm/fabrpc_lib/netstack/ucx/ucx_worker.h"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "comm/fabrpc_lib/memory_pool.h"
#include "comm/fabrpc_lib/netstack/ucx/secure_channel.h"
#include "comm/fabrpc_lib/netstack/ucx/ucx_connection.h"
#include "comm/fabrpc_lib/netstack/ucx/worker_address_check.h"
#include "comm/fabrpc_lib/rpc_status.h"
#include "comm/fabrpc_lib/server.h"
#include "common/util/log_line.h"

namespace ryx::rpc {

namespace {
// Set while this thread is inside a progress or cancel of some worker: a
// completion callback running there holds UCX's worker lock, which the
// worker's thread needs before it can take a post.
thread_local int tInProgress = 0;
// Counts instead of flagging, so nested progress on one thread (the progress mutex is recursive)
// stays marked until the outermost scope ends.
struct InProgress {
    InProgress() { ++tInProgress; }
    ~InProgress() { --tInProgress; }
};

// AddConn makes attempts 0 through 1000, so 1001 ids are tried before it gives up.
constexpr int MAX_ID_RETRY = 1000;
constexpr int WARN_ID_RETRY = 100;
// With the length - 1 check in ExchangeAddress, accepted peer address lengths are 1 through
// 1048576.
constexpr uint64_t MAX_ADDRESS_LEN = 1048576;
// Compared with the endpoint creation time in whole milliseconds.
constexpr uint64_t SLOW_EP_MS = 2000;
// A cpu number above this leaves the affinity set empty.
constexpr int MAX_CPU = 1023;
// Only the size of the word received back is checked, not its value.
constexpr int32_t BARRIER_WORD = 1;
// StepAside waits this long per round while parked.
constexpr int64_t LINGER_US = 1000;
// A poster looks this many times before it yields between looks, and makes
// its send itself when the worker's thread has not taken it after this long.
constexpr uint32_t SEND_SPINS = 2000;
// Counted from the start of AwaitTaken but checked only once SEND_SPINS spins have passed.
constexpr int64_t TAKE_BACK_US = 1000;
// How long a poster waits for the worker thread's look to end.
constexpr uint64_t LOOK_WAIT_US = 20;
// BeginLook skips at most this many looks in a row for active posters; the next one looks
// regardless.
constexpr uint32_t MAX_LOOKS_DEFERRED = 16;

// The endpoint of a failed set-up still in the map is released by HandConnError or CommonStop.
void CloseEpNow(ucp_ep_h ep)
{
    ucp_request_param_t param{};
    param.op_attr_mask = UCP_OP_ATTR_FIELD_FLAGS;
    param.flags = UCP_EP_CLOSE_FLAG_FORCE;
    // The force flag closes without flushing; any request returned is freed at once rather than
    // waited on.
    void *request = ucp_ep_close_nbx(ep, &param);
    if (UCS_PTR_IS_ERR(request)) {
        RYX_LOG_ERROR("Failed to close ucp ep, " << ucs_status_string(UCS_PTR_STATUS(request)));
    } else if (request != nullptr) {
        ucp_request_free(request);
    }
}

// mServer is read atomically; a null record gives a null server, the same result as a removed
// server.
Server *ServerOf(const UCXServer *record)
{
    return record != nullptr ? record->mServer.load() : nullptr;
}
}  // namespace

UCXWorker::UCXWorker(ucp_worker_h worker) : mUcpWorker(worker) {}

// Stops first if still running (joins the thread and fails every mapped connection), then releases
// the address before destroying the worker it came from.
UCXWorker::~UCXWorker()
{
    if (!mStopped) {
        CommonStop();
    }
    if (mWorkerAddress != nullptr) {
        ucp_worker_release_address(mUcpWorker, mWorkerAddress);
        mWorkerAddress = nullptr;
    }
    if (mUcpWorker != nullptr) {
        ucp_worker_destroy(mUcpWorker);
        mUcpWorker = nullptr;
    }
    RYX_LOG_DEBUG("UCXWorker is destroyed.");
}

// Order matters: the address is needed by the loopback endpoint in PreApplyForResource, and the
// thread starts last, so a failure returns with no thread running. An address obtained before a
// failed pre-apply is released by the destructor.
bool UCXWorker::CommonStart()
{
    size_t len = 0;
    if (ucp_worker_get_address(mUcpWorker, &mWorkerAddress, &len) != UCS_OK) {
        mWorkerAddress = nullptr;
        RYX_LOG_ERROR("Failed to get worker address.");
        return false;
    }
    mWorkerAddressLen = len;
    if (!PreApplyForResource()) {
        RYX_LOG_ERROR("Failed to pre-apply for resource.");
        return false;
    }
    mThread = std::thread(&UCXWorker::Run, this);
    std::string name = "worker" + std::to_string(mWorkerIndex);
    int rc = pthread_setname_np(mThread.native_handle(), name.c_str());
    if (rc != 0) {
        RYX_LOG_WARN("Failed to set thread name, " << strerror(rc));
    }
    return true;
}

void UCXWorker::CommonStop()
{
    mStopped = true;
    {
        // Notified under the park mutex: StepAside sets mParked and checks mStopped under it, so
        // the wake-up cannot fall between its check and its wait.
        std::lock_guard<std::mutex> guard(mParkMutex);
        mParkCond.notify_all();
    }
    if (mThread.joinable()) {
        mThread.join();
    }
    std::map<ucp_ep_h, UCXConnection *> copy;
    {
        std::lock_guard<std::mutex> guard(mMapMutex);
        // Swept from a copy because HandConnError takes mMapMutex itself and erases from this map.
        copy = mConnByEp;
    }
    for (const auto &entry : copy) {
        RYX_LOG_DEBUG("UCXWorker stop and clear all ucx-conn");
        HandConnError(this, entry.first, UCS_ERR_CONNECTION_RESET);
    }
}

void UCXWorker::Run()
{
    RYX_LOG_INFO("UCXWorker thread start");
    RYX_LOG_DEBUG("Enter ucx worker thread.");
    // The stored id is what RunPostedOps, PostOnThread, CallerScope and PostScope compare against
    // to recognise the worker thread.
    mThreadId.store(std::this_thread::get_id());
    while (!mStopped) {
        Process();
    }
    RYX_LOG_DEBUG("Leave ucx worker thread.");
}

// The return value adds posts run, dispatches queued at the start and UCX progress events; for
// example two posts, three queued receives and one event give 6.
uint32_t UCXWorker::Progress()
{
    uint32_t queued = RunPostedOps();
    {
        std::lock_guard<std::mutex> guard(mPendingMutex);
        queued += static_cast<uint32_t>(mPendingDispatch.size());
    }
    while (true) {
        std::pair<uint64_t, ServerContext *> entry;
        {
            std::lock_guard<std::mutex> guard(mPendingMutex);
            if (mPendingDispatch.empty()) {
                break;
            }
            // Taken one at a time and served outside the lock, so completion callbacks appending
            // under mPendingMutex are not held up; entries they add meanwhile are served by this
            // same loop.
            entry = mPendingDispatch.front();
            mPendingDispatch.pop_front();
        }
        Dispatch(entry.second, entry.first);
    }
    return queued + ProgressOnce();
}

unsigned UCXWorker::ProgressOnce()
{
    // Serialises UCX progress across threads; recursive so the owning thread can progress again
    // from inside a callback.
    std::lock_guard<std::recursive_mutex> guard(mProgressMutex);
    InProgress inside;
    return ucp_worker_progress(mUcpWorker);
}

// Non-blocking form: when another thread is progressing it returns false with progressed set to 0.
bool UCXWorker::TryProgressOnce(unsigned &progressed)
{
    std::unique_lock<std::recursive_mutex> guard(mProgressMutex, std::try_to_lock);
    if (!guard.owns_lock()) {
        progressed = 0;
        return false;
    }
    InProgress inside;
    progressed = ucp_worker_progress(mUcpWorker);
    return true;
}

namespace {
// Packs the send arguments so the worker thread can make the send through a plain function
// pointer.
struct TagSend {
    ucp_ep_h ep;
    void *addr;
    size_t len;
    uint64_t tag;
    ucp_datatype_t datatype;
};

ucs_status_ptr_t MakeTagSend(void *arg)
{
    auto *send = static_cast<TagSend *>(arg);
    ucp_request_param_t param = BlockingSendParam(send->datatype);
    return ucp_tag_send_nbx(send->ep, send->addr, send->len, send->tag, &param);
}
}  // namespace

// The op and its arguments live on this stack frame, which is safe only because AwaitTaken returns
// just when the thread has finished with the op or it has been taken back.
ucs_status_ptr_t UCXWorker::SendOnThread(ucp_ep_h ep, void *addr, size_t len, uint64_t tag, ucp_datatype_t datatype)
{
    TagSend send{ep, addr, len, tag, datatype};
    PostedOp op{MakeTagSend, &send, nullptr, {false}};
    Enqueue(op);
    // Posted first, then looked: a thread going to sleep sees the post (MayWait).
    if (mWaiting.load()) {
        (void)ucp_worker_signal(mUcpWorker);
    }
    // Taken back (stop, or not taken within TAKE_BACK_US after the spins), the caller makes the
    // same send itself.
    return AwaitTaken(op, false) ? op.result : MakeTagSend(&send);
}

void UCXWorker::Enqueue(PostedOp &op)
{
    // Relaxed is enough: the push under mPendingMutex orders it before RunPostedOps can see the
    // pointer.
    op.done.store(false, std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(mPendingMutex);
    mPostedOps.push_back(&op);
    // Kept beside the list so RunPostedOps and MayWait can test for posts without the mutex.
    mPostedCount.fetch_add(1);
}

// True once the thread ran the op; the acquire load pairs with the release in RunPostedOps, so
// op.result is visible. False only when TakeBack removed it, e.g. at once when onlyWhileTaking is
// set and the thread stops taking posts.
bool UCXWorker::AwaitTaken(PostedOp &op, bool onlyWhileTaking)
{
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::microseconds(TAKE_BACK_US);
    for (uint32_t spins = 0; !op.done.load(std::memory_order_acquire); ++spins) {
        // Stopping, held up (a full request pool blocks its dispatch, a
        // callback of ours blocks), or no longer taking posts: the call is
        // the poster's again, unless the thread took it meanwhile.
        if ((onlyWhileTaking && !mTakingPosts.load()) || mStopped.load() ||
            (spins >= SEND_SPINS && std::chrono::steady_clock::now() >= giveUp)) {
            // A failed take-back means the thread already popped the op and will still write its
            // result and done flag, so waiting must go on.
            if (TakeBack(&op)) {
                return false;
            }
        }
        if (spins < SEND_SPINS) {
            // Spins with pause for the first SEND_SPINS rounds, then yields the CPU on each round.
            __builtin_ia32_pause();
        } else {
            std::this_thread::yield();
        }
    }
    return true;
}

bool UCXWorker::PostOnThread(PostedOp &op)
{
    // Refused without posting inside a progress or cancel (the worker thread would need the UCX
    // lock this thread holds) and on the worker thread itself (it would wait on itself); the
    // caller then runs the op itself.
    if (!mTakingPosts.load() || tInProgress > 0 || mThreadId.load() == std::this_thread::get_id()) {
        return false;
    }
    Enqueue(op);
    // Posted first, then looked: a thread leaving its loop (to sleep or to
    // park for a waiting caller) clears the flag before it looks for posts
    // on its way to sleep (MayWait).
    return AwaitTaken(op, true);
}

// Shares mPendingMutex with the pop in RunPostedOps, so exactly one of the two gets each op.
bool UCXWorker::TakeBack(PostedOp *op)
{
    std::lock_guard<std::mutex> guard(mPendingMutex);
    for (auto it = mPostedOps.begin(); it != mPostedOps.end(); ++it) {
        if (*it == op) {
            mPostedOps.erase(it);
            mPostedCount.fetch_sub(1);
            return true;
        }
    }
    return false;
}

uint32_t UCXWorker::RunPostedOps()
{
    // The unlocked count is a fast path; only the worker thread runs posts, because posters wait
    // for it by thread.
    if (mPostedCount.load() == 0 || mThreadId.load() != std::this_thread::get_id()) {
        return 0;
    }
    uint32_t ran = 0;
    while (true) {
        PostedOp *op = nullptr;
        {
            std::lock_guard<std::mutex> guard(mPendingMutex);
            if (mPostedOps.empty()) {
                break;
            }
            op = mPostedOps.front();
            mPostedOps.pop_front();
            mPostedCount.fetch_sub(1);
        }
        // Run outside the mutex so posters can enqueue or take back meanwhile.
        op->result = op->make(op->arg);
        // The poster's stack record: not touched after this.
        op->done.store(true, std::memory_order_release);
        ++ran;
    }
    return ran;
}

// Sets mWaiting before reading the count, the reverse of SendOnThread; with sequentially
// consistent atomics either the thread sees the post and does not sleep, or the poster sees
// mWaiting and signals the worker.
bool UCXWorker::MayWait()
{
    mWaiting.store(true);
    if (mPostedCount.load() != 0) {
        mWaiting.store(false);
        return false;
    }
    return true;
}

// Marked in progress like ProgressOnce, so callbacks fired by the cancel cannot post to the thread
// and wait on it.
void UCXWorker::Cancel(void *request)
{
    std::lock_guard<std::recursive_mutex> guard(mProgressMutex);
    InProgress inside;
    ucp_request_cancel(mUcpWorker, request);
}

UCXWorker::CallerScope::CallerScope(UCXWorker *worker)
{
    // Not counted on a serving worker (Accept sets mServing) or on the worker thread;
    // mCallerEntries only grows, which lets StepAside tell whether a caller came during a linger.
    if (worker == nullptr || worker->mServing.load() || worker->mThreadId.load() == std::this_thread::get_id()) {
        return;
    }
    mWorker = worker;
    mWorker->mCallers.fetch_add(1);
    mWorker->mCallerEntries.fetch_add(1);
}

UCXWorker::CallerScope::~CallerScope()
{
    if (mWorker == nullptr) {
        return;
    }
    // Pairs with StepAside: it marks itself parked before it looks at the counts.
    // Without open asynchronous operations the thread lingers and the next
    // synchronous call finds it still parked: nothing to wake.
    if (mWorker->mCallers.fetch_sub(1) == 1 && mWorker->mParked.load() && mWorker->mAsyncOpen.load() > 0) {
        std::lock_guard<std::mutex> guard(mWorker->mParkMutex);
        mWorker->mParkCond.notify_all();
    }
}

UCXWorker::PostScope::PostScope(UCXWorker *worker)
{
    // The worker thread never waits on its own look.
    if (worker == nullptr || worker->mThreadId.load() == std::this_thread::get_id()) {
        return;
    }
    mWorker = worker;
    // Sequentially consistent with BeginLook: one of the two sees the other.
    mWorker->mPosting.fetch_add(1);
    if (!mWorker->mInLook.load()) {
        return;
    }
    // Waits at most LOOK_WAIT_US (20 µs) for a look already under way; after that it proceeds
    // anyway.
    uint64_t giveUp = RyxRpcNowUs() + LOOK_WAIT_US;
    while (mWorker->mInLook.load() && RyxRpcNowUs() < giveUp) {
        __builtin_ia32_pause();
    }
}

UCXWorker::PostScope::~PostScope()
{
    if (mWorker != nullptr) {
        mWorker->mPosting.fetch_sub(1);
    }
}

// Called by the worker thread before looking. With posters active it defers: for example after 16
// deferrals in a row the 17th call looks even with mPosting at 1, and the counter resets.
bool UCXWorker::BeginLook()
{
    mInLook.store(true);
    // Posters that never pause must not keep completions from being delivered.
    if (mPosting.load() != 0 && mLooksDeferred < MAX_LOOKS_DEFERRED) {
        mInLook.store(false);
        ++mLooksDeferred;
        return false;
    }
    mLooksDeferred = 0;
    return true;
}

void UCXWorker::AsyncPosted()
{
    // Pairs with StepAside as the last caller's leaving does.
    if (mAsyncOpen.fetch_add(1) == 0 && mParked.load() && mCallers.load() == 0) {
        std::lock_guard<std::mutex> guard(mParkMutex);
        mParkCond.notify_all();
    }
}

// Returns false without parking when CallerDriving says no. Parked, it leaves on stop, when
// callers are gone with asynchronous work open, or after a whole linger with no caller present and
// none entering; a caller who came and left inside the linger changes the entry count and keeps it
// parked another round.
bool UCXWorker::StepAside()
{
    if (!CallerDriving()) {
        return false;
    }
    std::unique_lock<std::mutex> lock(mParkMutex);
    // Set under mParkMutex, so a waker that saw it true blocks on the mutex until the wait has
    // begun and cannot notify too early.
    mParked.store(true);
    auto released = [this]() { return mStopped.load() || (mCallers.load() == 0 && mAsyncOpen.load() > 0); };
    // Looks once a linger: a thread that stayed parked through a whole one
    // with no caller coming takes the worker again.
    while (!released()) {
        uint64_t entries = mCallerEntries.load();
        mParkCond.wait_for(lock, std::chrono::microseconds(LINGER_US), released);
        if (mCallers.load() == 0 && mCallerEntries.load() == entries) {
            break;
        }
    }
    mParked.store(false);
    return true;
}

// Pins mThread, so it is meaningful only after CommonStart has created the thread.
bool UCXWorker::BindTo(uint16_t cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (cpu <= MAX_CPU) {
        CPU_SET(cpu, &set);
    }
    if (pthread_setaffinity_np(mThread.native_handle(), sizeof(set), &set) != 0) {
        RYX_LOG_ERROR("Failed to bind worker" << mWorkerIndex << " to cpu " << cpu);
        return false;
    }
    RYX_LOG_INFO("Bound worker" << mWorkerIndex << " to cpu " << cpu);
    return true;
}

bool UCXWorker::AddConn(UCXConnection *conn)
{
    if (conn == nullptr) {
        return false;
    }
    // The lock is dropped between attempts. For example a generator at CONN_ID_LIMIT - 1 moves to
    // 0 and then 1, and the attempt retries if 1 is still taken.
    for (int attempt = 0; attempt <= MAX_ID_RETRY; ++attempt) {
        {
            std::lock_guard<std::mutex> guard(mMapMutex);
            // Ids wrap within 20 bits, the width that travels in UCX tags, and skip 0.
            mConnIdGen = (mConnIdGen + 1) % CONN_ID_LIMIT;
            if (mConnIdGen == 0) {
                mConnIdGen = 1;
            }
            conn->SetId(mConnIdGen);
            // The map is keyed by what GetId returns, not by the generator value.
            uint32_t id = conn->GetId();
            if (mConnById.count(id) == 0) {
                mConnById[id] = conn;
                return true;
            }
        }
        if (attempt == WARN_ID_RETRY) {
            RYX_LOG_WARN("Retry " << WARN_ID_RETRY << " times to find a unique id.");
        }
    }
    RYX_LOG_ERROR("Can not find a unique id after retry " << MAX_ID_RETRY << " times");
    return false;
}

void UCXWorker::RmConn(UCXConnection *const &conn)
{
    if (conn == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(mMapMutex);
    auto it = mConnById.find(conn->GetId());
    // Erased only when the entry still names this connection, so a stale call cannot drop a newer
    // connection holding the same id.
    if (it != mConnById.end() && it->second == conn) {
        mConnById.erase(it);
    }
}

UCXConnection *UCXWorker::FindConn(uint32_t id)
{
    std::lock_guard<std::mutex> guard(mMapMutex);
    auto it = mConnById.find(id);
    if (it == mConnById.end()) {
        return nullptr;
    }
    // The reference is taken under the map lock, so the entry cannot be released between the find
    // and IncRef; the caller must DecRef it.
    it->second->IncRef();
    return it->second;
}

UCXConnection *UCXWorker::FindExistConn(const std::string &ip, uint16_t port)
{
    std::lock_guard<std::mutex> guard(mMapMutex);
    // Keyed "ip:port"; in this file only Connect adds entries, so server-side connections are
    // never found here.
    auto it = mConnByPeer.find(ip + ":" + std::to_string(port));
    if (it == mConnByPeer.end()) {
        return nullptr;
    }
    it->second->IncRef();
    return it->second;
}

ucp_ep_h UCXWorker::CreateEp(Buffer &address)
{
    ucp_ep_params_t params{};
    params.field_mask = UCP_EP_PARAM_FIELD_REMOTE_ADDRESS | UCP_EP_PARAM_FIELD_ERR_HANDLING_MODE |
                        UCP_EP_PARAM_FIELD_ERR_HANDLER | UCP_EP_PARAM_FIELD_FLAGS;
    params.address = static_cast<const ucp_address_t *>(address.Addr());
    params.err_mode = UCP_ERR_HANDLING_MODE_PEER;
    // Peer-mode error handling makes UCX report endpoint failures to HandConnError with this
    // worker as argument.
    params.err_handler.cb = HandConnError;
    params.err_handler.arg = this;
    params.flags = UCP_EP_PARAMS_FLAGS_NO_LOOPBACK;
    uint64_t start = RyxRpcNowUs();
    ucp_ep_h ep = nullptr;
    ucs_status_t status = ucp_ep_create(mUcpWorker, &params, &ep);
    if (status != UCS_OK) {
        RYX_LOG_ERROR("Failed to create ucp ep, " << ucs_status_string(status));
        return nullptr;
    }
    // Each time is cut to milliseconds before subtracting: 1000500 µs and 3001700 µs give 3001 -
    // 1000 = 2001, which warns.
    uint64_t elapsed = RyxRpcNowUs() / 1000 - start / 1000;
    if (elapsed > SLOW_EP_MS) {
        RYX_LOG_WARN("It takes " << elapsed << " ms to create ucp ep, maybe there's not enough memory.");
    }
    return ep;
}

// Makes an endpoint to the worker's own address and force-closes it; a failure here fails
// CommonStart.
bool UCXWorker::PreApplyForResource()
{
    if (mWorkerAddress == nullptr) {
        RYX_LOG_ERROR("Address is nullptr.");
        return false;
    }
    RYX_LOG_DEBUG("Start pre-apply for resource");
    Buffer own(mWorkerAddress, mWorkerAddressLen);
    ucp_ep_h ep = CreateEp(own);
    if (ep == nullptr) {
        return false;
    }
    CloseEpNow(ep);
    RYX_LOG_DEBUG("End pre-apply for resource");
    return true;
}

// Each side sends its length and address before reading the peer's. A length of 0 wraps in length
// - 1 to the largest value and is refused like one above the limit; the length itself must arrive
// in one read.
bool UCXWorker::ExchangeAddress(const std::shared_ptr<OOBConnection> &oob, Buffer &peerAddress)
{
    if (!oob) {
        return false;
    }
    if (oob->Send(&mWorkerAddressLen, sizeof(mWorkerAddressLen)) != static_cast<int64_t>(sizeof(mWorkerAddressLen))) {
        RYX_LOG_ERROR("Failed to send address length.");
        return false;
    }
    if (oob->Send(mWorkerAddress, mWorkerAddressLen) != static_cast<int64_t>(mWorkerAddressLen)) {
        RYX_LOG_ERROR("Failed to send address.");
        return false;
    }
    uint64_t length = 0;
    int64_t got = oob->Recv(&length, sizeof(length));
    if (got != static_cast<int64_t>(sizeof(length))) {
        RYX_LOG_ERROR("Failed to receive address length. " << got);
        return false;
    }
    if (length - 1 >= MAX_ADDRESS_LEN) {
        RYX_LOG_ERROR("Recive wrong address length :" << length << ". Maybe client enable SSL.");
        return false;
    }
    if (!peerAddress.Alloc(length)) {
        RYX_LOG_ERROR("Failed to allocate memory. Len: " << length);
        return false;
    }
    // MSG_WAITALL is not ours to choose; gather the address across short reads.
    uint64_t received = 0;
    auto *dest = static_cast<unsigned char *>(peerAddress.Addr());
    while (received < length) {
        int64_t n = oob->Recv(dest + received, length - received);
        if (n <= 0) {
            RYX_LOG_ERROR("Failed to receive address.");
            return false;
        }
        received += static_cast<uint64_t>(n);
    }
    return true;
}

bool UCXWorker::ShakeHands(UCXServer *server, const std::shared_ptr<OOBConnection> &oob, UCXConnection *conn)
{
    if (conn == nullptr || !oob) {
        return false;
    }
    conn->mUcxServer = server;
    if (server != nullptr) {
        // The shared hold keeps the server record alive as long as the connection, since
        // mUcxServer is a raw pointer.
        conn->mUcxServerHold = server->shared_from_this();
    }
    conn->SetWorker(this);
    conn->mPeerIp = oob->mIp;
    conn->mPeerPort = oob->mPort;
    Buffer peerAddress;
    if (!ExchangeAddress(oob, peerAddress)) {
        return false;
    }
    // UCX trusts every byte of a worker address; a forged one must never reach it.
    std::string malformed =
        CheckWorkerAddress(peerAddress.Addr(), peerAddress.Len(), mWorkerAddress, mWorkerAddressLen);
    if (!malformed.empty()) {
        RYX_LOG_ERROR("Refused the worker address of " << oob->mIp << ":" << oob->mPort << ", " << malformed);
        return false;
    }
    ucp_ep_h ep = CreateEp(peerAddress);
    if (ep == nullptr) {
        return false;
    }
    conn->mEp = ep;
    {
        std::lock_guard<std::mutex> guard(mMapMutex);
        // The map's reference is taken under the same lock that inserts, and is dropped by
        // AbandonEp or HandConnError, whichever removes the entry.
        mConnByEp[ep] = conn;
        conn->IncRef();
    }
    if (oob->EnableSSL()) {
        SecureChannel *channel = GetSecureChannel();
        if (channel == nullptr || !channel->BindChannel(conn, oob)) {
            RYX_LOG_ERROR("No TLS channel for an encrypted connection from " << oob->mIp << ":" << oob->mPort);
            AbandonEp(conn, ep);
            return false;
        }
    }
    // Sent after the endpoint and any TLS binding exist, so neither side goes on before both are
    // ready.
    int32_t barrier = BARRIER_WORD;
    if (oob->Send(&barrier, sizeof(barrier)) != static_cast<int64_t>(sizeof(barrier))) {
        RYX_LOG_ERROR("Failed to barrier send.");
        AbandonEp(conn, ep);
        return false;
    }
    if (oob->Recv(&barrier, sizeof(barrier)) != static_cast<int64_t>(sizeof(barrier))) {
        RYX_LOG_ERROR("Failed to barrier receive.");
        AbandonEp(conn, ep);
        return false;
    }
    if (!conn->ShakeHands()) {
        AbandonEp(conn, ep);
        return false;
    }
    bool armed = false;
    {
        // Armed only while the endpoint is still ours: a worker stopped (or a break
        // handled) during the set-up has already swept it, and nothing would disarm it.
        std::lock_guard<std::mutex> guard(mMapMutex);
        auto it = mConnByEp.find(ep);
        if (!mStopped && it != mConnByEp.end() && it->second == conn) {
            conn->mOobConn = oob;
            // The handler holds the worker: a break reported late must never reach a freed one.
            SharedReference<UCXWorker> self(this);
            oob->SetConnErrHandler([self, ep]() { HandConnError(self.Get(), ep, UCS_ERR_CONNECTION_RESET); });
            armed = true;
        }
    }
    if (!armed) {
        RYX_LOG_ERROR("Connection from " << oob->mIp << ":" << oob->mPort << " broke during its set-up.");
        AbandonEp(conn, ep);
        return false;
    }
    RYX_LOG_DEBUG(conn->Description() << " is established on worker " << static_cast<const void *>(this));
    return true;
}

// Drops the map's reference only if the entry was still there, since HandConnError may already
// have removed it and dropped that reference itself.
void UCXWorker::AbandonEp(UCXConnection *conn, ucp_ep_h ep)
{
    bool held = false;
    {
        std::lock_guard<std::mutex> guard(mMapMutex);
        auto it = mConnByEp.find(ep);
        if (it != mConnByEp.end() && it->second == conn) {
            mConnByEp.erase(it);
            held = true;
        }
    }
    // Never established: nothing to flush, and a peer that walked away would hold a flush up.
    conn->ChangeToError();
    if (held) {
        conn->DecRef();
    }
}

namespace {
// The connection class of the worker, wrapped when its out-of-band channel is TLS.
UCXConnection *MakeConnection(UCXWorker *worker, const std::shared_ptr<OOBConnection> &oob, bool server,
                              uint64_t threshold)
{
    UCXConnection *conn = worker->NewConnection();
    if (conn == nullptr) {
        return nullptr;
    }
    // The receive-mode threshold is applied to server-side connections only.
    if (server) {
        conn->SetReceiveModeThreshold(threshold);
    }
    if (oob->EnableSSL()) {
        SecureChannel *channel = GetSecureChannel();
        UCXConnection *wrapper = channel != nullptr ? channel->WrapConnection(conn) : nullptr;
        if (wrapper == nullptr) {
            RYX_LOG_ERROR("No TLS channel for an encrypted connection from " << oob->mIp << ":" << oob->mPort);
            // Not yet in any map or referenced elsewhere here, so it is deleted directly.
            delete conn;
            return nullptr;
        }
        conn = wrapper;
    }
    return conn;
}
}  // namespace

// local keeps a reference until return; success adds one for the caller. A failed AddConn needs no
// clean-up of maps; after a failed handshake RmConn clears the id entry, the endpoint map having
// been cleared by AbandonEp.
UCXConnection *UCXWorker::SetUp(UCXServer *server, const std::shared_ptr<OOBConnection> &oob)
{
    UCXConnection *conn = MakeConnection(this, oob, server != nullptr, mRecvModeThreshold);
    if (conn == nullptr) {
        return nullptr;
    }
    // Held throughout, so a concurrent break cannot free it under the caller.
    SharedReference<UCXConnection> local(conn);
    if (!AddConn(conn)) {
        RYX_LOG_ERROR("Failed to add connection");
        return nullptr;
    }
    if (!ShakeHands(server, oob, conn)) {
        RYX_LOG_ERROR("Failed to shake hands.");
        RmConn(conn);
        return nullptr;
    }
    conn->IncRef();
    return conn;
}

bool UCXWorker::Accept(UCXServer *server, const std::shared_ptr<OOBConnection> &oob)
{
    if (server == nullptr || !oob) {
        return false;
    }
    // From now on CallerScope ignores this worker.
    mServing.store(true);
    UCXConnection *conn = SetUp(server, oob);
    if (conn == nullptr) {
        return false;
    }
    conn->DecRef();  // the worker's endpoint map keeps it
    return true;
}

UCXConnection *UCXWorker::Connect(const std::shared_ptr<OOBConnection> &oob)
{
    if (!oob) {
        return nullptr;
    }
    UCXConnection *conn = SetUp(nullptr, oob);
    if (conn != nullptr) {
        std::lock_guard<std::mutex> guard(mMapMutex);
        // emplace never replaces: with an entry already present for the peer, the earlier
        // connection stays the one FindExistConn returns.
        mConnByPeer.emplace(conn->PeerAddr(), conn);
    }
    return conn;  // with the reference SetUp took for the caller
}

void UCXWorker::Dispatch(ucp_tag_message_h msg, ucp_tag_recv_info_t &info)
{
    uint64_t tag = info.sender_tag;
    RYX_LOG_DEBUG("Receiving message(" << UCXTagHelper::String(tag) << "), length=" << info.length);
    // The connection id is carried in the tag; the look-up returns a reference, traded below for
    // the scoped hold.
    UCXConnection *conn = FindConn(UCXTagHelper::GetConnId(tag));
    if (conn == nullptr) {
        DropTagMessage(msg, info, "there is no corresponding connection");
        return;
    }
    SharedReference<UCXConnection> hold(conn);
    conn->DecRef();  // the look-up's reference; hold keeps one
    Server *server = ServerOf(conn->mUcxServer);
    // Tested before the server, since ServerOf gives null for both a client-side connection and a
    // removed server.
    if (conn->mUcxServer == nullptr) {
        DropTagMessage(msg, info, "the connection is a client-side connection");
        return;
    }
    if (server == nullptr) {
        DropTagMessage(msg, info, "the server of the connection has been removed");
        return;
    }
    ServerContext *ctx = server->BuildContext();
    if (ctx == nullptr) {
        DropTagMessage(msg, info, "build server context failed");
        return;
    }
    ctx->mServer = server;
    ctx->BindConn(conn);
    // Encrypted connections receive into the cipher buffer; Dispatch decrypts it into mRecvBuf
    // later.
    Buffer &target = conn->NeedDecrypt() ? ctx->mCipherBuf : ctx->mRecvBuf;
    if (!target.SetLenMayRealloc(info.length)) {
        DropTagMessage(msg, info, "allocate tag message buffer failed");
        server->CleanupContext(ctx);
        return;
    }
    ucp_request_param_t param{};
    param.op_attr_mask = UCP_OP_ATTR_FIELD_CALLBACK | UCP_OP_ATTR_FIELD_USER_DATA;
    param.cb.recv = RecvCompletionCb;
    param.user_data = ctx;
    ucs_status_ptr_t result = ucp_tag_msg_recv_nbx(mUcpWorker, target.Addr(), target.Len(), msg, &param);
    // Null means received at once and served inline; a request pointer means RecvCompletionCb
    // finishes it; an error releases the context.
    if (result == nullptr) {
        Dispatch(ctx, tag);
    } else if (UCS_PTR_IS_ERR(result)) {
        RYX_LOG_ERROR("Failed to receive message(" << UCXTagHelper::String(tag) << "), "
                                                   << ucs_status_string(UCS_PTR_STATUS(result)));
        server->CleanupContext(ctx);
    }
}

// Runs inside UCX progress, so it only queues the context; serving happens in Progress after the
// callback returns. The request is freed on both outcomes.
void UCXWorker::RecvCompletionCb(void *request, ucs_status_t status, const ucp_tag_recv_info_t *info, void *userData)
{
    auto *ctx = static_cast<ServerContext *>(userData);
    if (ctx == nullptr || info == nullptr || request == nullptr) {
        RYX_LOG_ERROR("RecvCompletionCb invalid params");
        return;
    }
    auto *conn = static_cast<UCXConnection *>(ctx->mConn);
    if (status != UCS_OK) {
        RYX_LOG_ERROR("Failed to receive message(" << UCXTagHelper::String(info->sender_tag) << "), "
                                                   << ucs_status_string(status));
        ctx->mServer->CleanupContext(ctx);
    } else {
        RYX_LOG_DEBUG("Received message(" << UCXTagHelper::String(info->sender_tag) << "), length=" << info->length);
        UCXWorker *worker = conn->mWorker;
        std::lock_guard<std::mutex> guard(worker->mPendingMutex);
        worker->mPendingDispatch.emplace_back(info->sender_tag, ctx);
    }
    ucp_request_free(request);
}

// Server::Dispatch takes the context by address; a context still set afterwards, including one
// that failed decryption, is cleaned up here.
void UCXWorker::Dispatch(ServerContext *ctx, uint64_t ucxTag)
{
    auto *conn = ctx->mConn;
    Server *server = ctx->mServer;
    Server::DispatchScope scope(server);
    bool plain = true;
    if (conn->NeedDecrypt()) {
        if (!conn->Decrypt(ctx, ctx->mCipherBuf, ctx->mRecvBuf)) {
            RYX_LOG_WARN("Decrypt failed! Maybe receive a tampered data. So discard it");
            plain = false;
        }
    }
    if (plain) {
        Tag tag = UCXTagHelper::GetUserTag(ucxTag);
        server->Dispatch(&ctx, tag, ctx->mRecvBuf);
    }
    if (ctx != nullptr) {
        server->CleanupContext(ctx);
    }
}

// The message must still be received to be consumed, so it is read into a scratch buffer of its
// length; without one it is left unreceived.
void UCXWorker::DropTagMessage(ucp_tag_message_h msg, ucp_tag_recv_info_t &info, const std::string &reason)
{
    std::string tagText = UCXTagHelper::String(info.sender_tag);
    RYX_LOG_ERROR("Server will drop tag message(" << tagText << ") because " << reason);
    void *hole = MemoryPool::GetBlackHole(info.length);
    if (hole == nullptr) {
        return;
    }
    ucp_request_param_t param{};
    param.op_attr_mask = UCP_OP_ATTR_FIELD_CALLBACK | UCP_OP_ATTR_FIELD_USER_DATA;
    param.cb.recv = DropMessageCompletionCb;
    param.user_data = hole;
    ucs_status_ptr_t result = ucp_tag_msg_recv_nbx(mUcpWorker, hole, info.length, msg, &param);
    // Finished at once returns the buffer here; a pending request returns it in
    // DropMessageCompletionCb.
    if (result == nullptr) {
        RYX_LOG_DEBUG("Server drop message(" << tagText << ")");
        MemoryPool::PutBlackHole(hole);
    } else if (UCS_PTR_IS_ERR(result)) {
        RYX_LOG_WARN("Drop tag memsage(" << tagText << ") failed, " << ucs_status_string(UCS_PTR_STATUS(result)));
        MemoryPool::PutBlackHole(hole);
    }
}

void UCXWorker::DropMessageCompletionCb(void *request, ucs_status_t status, const ucp_tag_recv_info_t *info,
                                        void *userData)
{
    if (request == nullptr || info == nullptr || userData == nullptr) {
        RYX_LOG_ERROR("DropMessageCompletionCb invalid params");
        return;
    }
    RYX_LOG_DEBUG("Server drop message(" << UCXTagHelper::String(info->sender_tag) << ")");
    MemoryPool::PutBlackHole(userData);
    ucp_request_free(request);
}

// Reached from UCX, from the out-of-band break handler and from CommonStop. Only the first call
// for an endpoint finds it in the map, so later calls return at once; each map entry is erased
// only if it names this connection.
void UCXWorker::HandConnError(void *arg, ucp_ep_h ep, ucs_status_t status)
{
    auto *worker = static_cast<UCXWorker *>(arg);
    UCXConnection *conn = nullptr;
    {
        std::lock_guard<std::mutex> guard(worker->mMapMutex);
        auto it = worker->mConnByEp.find(ep);
        if (it == worker->mConnByEp.end()) {
            return;
        }
        conn = it->second;
        worker->mConnByEp.erase(it);
        auto byId = worker->mConnById.find(conn->GetId());
        if (byId != worker->mConnById.end() && byId->second == conn) {
            worker->mConnById.erase(byId);
        }
        auto byPeer = worker->mConnByPeer.find(conn->PeerAddr());
        if (byPeer != worker->mConnByPeer.end() && byPeer->second == conn) {
            worker->mConnByPeer.erase(byPeer);
        }
    }
    conn->ChangeToError();
    conn->CleanAllAsyncCall();
    // Out of the map, nothing may report on it any more; the handler's hold on the worker goes now.
    if (conn->mOobConn) {
        conn->mOobConn->DropConnErrHandler();
    }
    conn->OOBCleanUp();
    // UCS_ERR_CONNECTION_RESET is the status CommonStop and the out-of-band handler pass, so it is
    // logged at debug level only.
    if (status != UCS_ERR_CONNECTION_RESET) {
        RYX_LOG_WARN(conn->Description() << " is closed, because " << ucs_status_string(status));
    } else {
        RYX_LOG_DEBUG(conn->Description() << " is closed, because " << ucs_status_string(status));
    }
    conn->DecRef();
}

}  // namespace ryx::rpc
