// One UCX worker and the thread that progresses it: connection set-up on
// both sides, the connection tables, receipt and dispatch of requests, and
// endpoint errors. Event and polling workers supply the thread loop.
#pragma once

#include <ucp/api/ucp.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "comm/fabrpc_lib/context.h"
#include "comm/fabrpc_lib/netstack/ucx/oob_tcp.h"
#include "comm/fabrpc_lib/reference.h"

namespace ryx::rpc {

class Server;
class UCXConnection;

// The parameters of a blocking tag send. No fast-completion flag: over TCP
// it has UCX copy sends up to 256 KiB out in 8 KiB segments, one system call
// each, where the protocols the peer expects move 64 KiB per call; calls of
// 16 KiB to 128 KiB took 1.3-2.4 times as long (256 KiB: the same).
inline ucp_request_param_t BlockingSendParam(ucp_datatype_t datatype)
{
    ucp_request_param_t param{};
    param.op_attr_mask = UCP_OP_ATTR_FIELD_DATATYPE;
    param.datatype = datatype;
    return param;
}

// One served address of a network stack. Accepted connections hold it, so
// it outlives RmServer until the last of them is gone; mServer is cleared
// when the address stops being served.
struct UCXServer : std::enable_shared_from_this<UCXServer> {
    std::unique_ptr<OOBServer> mOobServer;
    std::atomic<Server *> mServer{nullptr};
};

class FABRPC_API UCXWorker : public Reference {
public:
    static constexpr uint32_t CONN_ID_LIMIT = 1U << 20;  // ids travel in 20 bits

    explicit UCXWorker(ucp_worker_h worker);
    ~UCXWorker() override;
    virtual bool Start() = 0;
    virtual void Stop() = 0;
    virtual void Process() = 0;
    virtual UCXConnection *NewConnection() { return nullptr; }

    bool CommonStart();
    void CommonStop();
    void Run();
    uint32_t Progress();
    // Every progress and every cancel of this UCX worker goes through these.
    // UCX checks a request's completion before it takes its own lock in
    // ucp_request_cancel, so a cancel racing a completion on another thread
    // trips its assertions; one lock around both keeps them apart.
    unsigned ProgressOnce();
    // For a thread other than the worker's own on a serving worker: when the
    // worker's thread is progressing, it drives the request too; queueing on
    // the lock would only hold up the requests it takes in. False: busy.
    bool TryProgressOnce(unsigned &progressed);
    // The calling thread waits on a worker that serves others: see TryProgressOnce.
    bool LeavesProgressToItsThread() const { return mServing.load() && mThreadId.load() != std::this_thread::get_id(); }
    void Cancel(void *request);
    // A blocking send of a thread other than the worker's own on a serving
    // worker: the worker's thread makes the UCX call (woken for it when it
    // sleeps), so a handler thread's reply does not contend for UCX's worker
    // lock with the thread taking requests in (each contended hand-over
    // sleeps and wakes a thread). A send the thread has not taken within a
    // millisecond, or once it stops, is made by the caller. The UCX result:
    // null when done, an error, or a request to wait on.
    ucs_status_ptr_t SendOnThread(ucp_ep_h ep, void *addr, size_t len, uint64_t tag, ucp_datatype_t datatype);
    // The UCX call that posts an asynchronous operation, made for another thread.
    struct PostedOp {
        ucs_status_ptr_t (*make)(void *arg);
        void *arg;
        ucs_status_ptr_t result;
        std::atomic<bool> done;
    };
    // While the worker's thread polls (a burst keeps it awake), it makes the
    // call and the poster waits for the result: the poster does not take
    // UCX's worker lock from under the thread's progress, where every
    // contended hand-over puts one of the two to sleep. False when the thread
    // is not polling, or stops polling or is held up before it took the call,
    // or the caller is a callback inside a progress (it holds the lock the
    // thread would need): the caller then makes the call itself.
    bool PostOnThread(PostedOp &op);
    // On the worker's thread: the span of its polling loop, and the calls posted meanwhile.
    void TakePosts(bool on) { mTakingPosts.store(on); }
    bool PostsWaiting() const { return mPostedCount.load() != 0; }
    // On the worker's thread: makes the posted sends' and operations' calls; how many.
    uint32_t RunPostedOps();
    // The worker's thread is about to sleep on its descriptor; false when a
    // posted send needs it first. Paired with DoneWaiting.
    bool MayWait();
    void DoneWaiting() { mWaiting.store(false); }

    // A thread that waits for its own request progresses the worker itself
    // for as long as the scope lives; the worker's thread stays out of its
    // way instead of waking for the same messages and queueing on the
    // progress lock. Inactive on the worker's own thread and on workers that
    // serve: their thread must keep taking requests in.
    class CallerScope {
    public:
        explicit CallerScope(UCXWorker *worker);
        ~CallerScope();
        CallerScope(const CallerScope &) = delete;
        CallerScope &operator=(const CallerScope &) = delete;
        // The calling thread drives: the worker's thread stays out of its way.
        bool Active() const { return mWorker != nullptr; }

    private:
        UCXWorker *mWorker = nullptr;
    };
    bool CallerDriving() const { return mCallers.load() > 0; }
    // A thread other than the worker's own posting an operation (send or
    // receive) while the worker's thread may be awake: the thread starts no
    // look while the scope lives, and the scope waits out a look under way, so
    // neither queues on UCX's worker lock, a sleeping mutex that puts one of
    // them to sleep on every contended hand-over. A look that takes long is
    // not waited out further: the poster then queues on the lock as before.
    class PostScope {
    public:
        explicit PostScope(UCXWorker *worker);
        ~PostScope();
        PostScope(const PostScope &) = delete;
        PostScope &operator=(const PostScope &) = delete;

    private:
        UCXWorker *mWorker = nullptr;
    };
    // The worker's thread, around each look at the UCX worker: false, and no
    // look, while a post is under way.
    bool BeginLook();
    void EndLook() { mInLook.store(false); }
    // The worker's thread: waits while callers drive, and stays parked for a
    // short while after the last one left, so synchronous calls made back to
    // back never wake it; false when none drove. Operations that complete
    // through a callback call it back at once (AsyncPosted/AsyncEnded).
    bool StepAside();
    // An operation posted with a completion callback, and its end: while any
    // is open, the worker's thread does not linger once the callers are gone.
    void AsyncPosted();
    void AsyncEnded() { mAsyncOpen.fetch_sub(1); }
    bool BindTo(uint16_t cpu);

    bool AddConn(UCXConnection *conn);
    void RmConn(UCXConnection *const &conn);
    // The three look-ups hand the caller one reference (DecRef when done), taken under the map lock.
    UCXConnection *FindConn(uint32_t id);
    UCXConnection *FindExistConn(const std::string &ip, uint16_t port);

    bool Accept(UCXServer *server, const std::shared_ptr<OOBConnection> &oob);
    // The established connection with one reference for the caller, or null.
    UCXConnection *Connect(const std::shared_ptr<OOBConnection> &oob);
    bool ShakeHands(UCXServer *server, const std::shared_ptr<OOBConnection> &oob, UCXConnection *conn);
    bool ExchangeAddress(const std::shared_ptr<OOBConnection> &oob, Buffer &peerAddress);
    ucp_ep_h CreateEp(Buffer &address);
    bool PreApplyForResource();

    void Dispatch(ucp_tag_message_h msg, ucp_tag_recv_info_t &info);
    void Dispatch(ServerContext *ctx, uint64_t ucxTag);
    void DropTagMessage(ucp_tag_message_h msg, ucp_tag_recv_info_t &info, const std::string &reason);

    static void RecvCompletionCb(void *request, ucs_status_t status, const ucp_tag_recv_info_t *info, void *userData);
    static void DropMessageCompletionCb(void *request, ucs_status_t status, const ucp_tag_recv_info_t *info,
                                        void *userData);
    static void HandConnError(void *arg, ucp_ep_h ep, ucs_status_t status);

    ucp_worker_h mUcpWorker;
    uint64_t mRecvModeThreshold = 1048576;
    std::thread mThread;
    std::atomic<bool> mStopped{false};
    ucp_address_t *mWorkerAddress = nullptr;
    uint64_t mWorkerAddressLen = 0;
    std::mutex mMapMutex;
    uint32_t mConnIdGen = 0;
    std::map<uint32_t, UCXConnection *> mConnById;
    std::map<ucp_ep_h, UCXConnection *> mConnByEp;
    std::map<std::string, UCXConnection *> mConnByPeer;
    std::recursive_mutex mProgressMutex;  // callbacks run under it and may progress again
    std::mutex mPendingMutex;             // completions may be queued from any progressing thread
    std::deque<std::pair<uint64_t, ServerContext *>> mPendingDispatch;
    uint16_t mWorkerIndex = 0;
    std::atomic<bool> mServing{false};  // accepted a connection: requests arrive here
    std::atomic<std::thread::id> mThreadId{};

private:
    // Under mPendingMutex; the count is also read without it.
    std::deque<PostedOp *> mPostedOps;
    std::atomic<uint32_t> mPostedCount{0};
    std::atomic<bool> mWaiting{false};
    std::atomic<bool> mTakingPosts{false};
    void Enqueue(PostedOp &op);
    // Out of the queue again when the thread has not taken it yet.
    bool TakeBack(PostedOp *op);
    // A poster's wait for the thread to make its call (spinning, then
    // yielding); false when the call was taken back and is the poster's.
    // onlyWhileTaking: taken back as soon as the thread stops taking posts.
    bool AwaitTaken(PostedOp &op, bool onlyWhileTaking);

    std::atomic<int32_t> mCallers{0};
    std::atomic<uint64_t> mCallerEntries{0};
    std::atomic<int32_t> mPosting{0};
    std::atomic<bool> mInLook{false};
    uint32_t mLooksDeferred = 0;  // the worker's thread only
    std::atomic<int32_t> mAsyncOpen{0};
    std::atomic<bool> mParked{false};
    std::mutex mParkMutex;
    std::condition_variable mParkCond;

    // New connection, id, exchange, endpoint, barrier, handshake; one reference for the caller.
    UCXConnection *SetUp(UCXServer *server, const std::shared_ptr<OOBConnection> &oob);
    // A set-up that failed after its endpoint was entered: out of the map, and
    // the endpoint closed with the connection's last reference.
    void AbandonEp(UCXConnection *conn, ucp_ep_h ep);
};

}  // namespace ryx::rpc
