#include "comm/fabrpc_lib/netstack/ucx/ucx_event_worker.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "comm/fabrpc_lib/netstack/ucx/ucx_event_connection.h"
#include "comm/fabrpc_lib/rpc_status.h"
#include "common/util/log_line.h"

namespace ryx::rpc {

namespace {
UCXConnection *MakeEventConnection()
{
    auto *conn = new (std::nothrow) UCXEventConnection();
    if (conn != nullptr) {
        conn->SetReceiveModeThreshold(UCXEventConnection::DEFAULT_RECV_MODE_THRESHOLD);
    }
    return conn;
}
}  // namespace

bool DrainWorker(UCXWorker &worker)
{
    bool any = false;
    uint32_t progress = 0;
    do {
        if (worker.CallerDriving()) {
            break;  // the waiting caller progresses; its thread gets the lock to itself
        }
        if (!worker.BeginLook()) {
            break;  // a thread is posting; the next pass looks
        }
        ucp_tag_recv_info_t info{};
        ucp_tag_message_h msg =
            ucp_tag_probe_nb(worker.mUcpWorker, UCXTagHelper::RequestTag(), UCXTagHelper::MsgTypeMask(), 1, &info);
        if (msg != nullptr) {
            worker.EndLook();
            worker.Dispatch(msg, info);
            progress = 1;
        } else {
            progress = worker.Progress();
            worker.EndLook();
        }
        any = any || progress != 0;
    } while (progress != 0);
    return any;
}

UCXEventWorker::~UCXEventWorker()
{
    if (mEpollFd != -1) {
        RYX_LOG_ERROR("efd error.");
    }
}

bool UCXEventWorker::Start()
{
    RYX_LOG_DEBUG("Worker start :" << static_cast<const void *>(this));
    if (!CreateEpoll()) {
        RYX_LOG_ERROR("Failed to create epoll");
        return false;
    }
    if (!CommonStart()) {
        DestroyEpoll();
        return false;
    }
    return true;
}

void UCXEventWorker::Stop()
{
    RYX_LOG_DEBUG("Worker stop:" << static_cast<const void *>(this));
    CommonStop();
    DestroyEpoll();
}

void UCXEventWorker::Process()
{
    if (StepAside()) {
        return;
    }
    // Awake, this thread makes the UCX calls of other threads' asynchronous
    // operations (PostOnThread) until it sleeps.
    TakePosts(true);
    // A client's waiting callers progress for themselves; this thread only
    // delivers what arrives for nobody waiting (asynchronous replies).
    if (!mServing.load() && !DrainWorker(*this)) {
        TakePosts(false);
        Wait(WAIT_MS);
        return;
    }
    // The next request of a burst, or the next reply of a window of
    // asynchronous calls, is usually microseconds away (and RMA over TCP
    // needs the target to progress for every operation): the worker stays
    // awake a little before sleeping on the descriptor.
    // Idle looks are spaced out: UCX's own worker lock is held through every
    // progress, and callers posting operations need it as well.
    uint64_t idleSince = RyxRpcNowUs();
    uint64_t nextLook = idleSince;
    bool idle = false;
    while (!mStopped.load() && !CallerDriving()) {
        uint64_t now = RyxRpcNowUs();
        // A handed-over send or post is made at once: its poster is spinning for it.
        if (now < nextLook && !PostsWaiting()) {
            continue;
        }
        if (DrainWorker(*this)) {
            idleSince = now;
            nextLook = now;
        } else if (now - idleSince >= HOT_US) {
            idle = true;
            break;
        } else {
            nextLook = now + IDLE_LOOK_US;
        }
    }
    TakePosts(false);
    if (idle) {
        Wait(WAIT_MS);
    }
}

UCXConnection *UCXEventWorker::NewConnection()
{
    return MakeEventConnection();
}

bool UCXEventWorker::CreateEpoll()
{
    int efd = -1;
    ucs_status_t status = ucp_worker_get_efd(mUcpWorker, &efd);
    if (status != UCS_OK) {
        RYX_LOG_ERROR("Failed to get worker fd, " << ucs_status_string(status));
        return false;
    }
    mEpollFd = epoll_create(1);
    if (mEpollFd < 0) {
        mEpollFd = -1;
        return false;
    }
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.fd = efd;
    if (epoll_ctl(mEpollFd, EPOLL_CTL_ADD, efd, &ev) != 0) {
        RYX_LOG_ERROR("Failed to add worker fd to epoll");
        close(mEpollFd);
        mEpollFd = -1;
        return false;
    }
    return true;
}

void UCXEventWorker::DestroyEpoll()
{
    if (mEpollFd != -1) {
        close(mEpollFd);
        mEpollFd = -1;
    }
}

void UCXEventWorker::Wait(int timeoutMs)
{
    if (!MayWait()) {
        return;
    }
    if (ucp_worker_arm(mUcpWorker) != UCS_ERR_BUSY) {
        struct epoll_event ev {};
        int rc;
        do {
            rc = epoll_wait(mEpollFd, &ev, 1, timeoutMs);
        } while (rc < 0 && errno == EINTR);
    }
    DoneWaiting();
}

void UCXPollWorker::Process()
{
    if (!StepAside()) {
        DrainWorker(*this);
    }
}

UCXConnection *UCXPollWorker::NewConnection()
{
    return MakeEventConnection();
}

}  // namespace ryx::rpc
