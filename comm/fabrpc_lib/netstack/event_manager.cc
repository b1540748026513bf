/*
 * Runs up to MAX_THREADS event threads, each with its own epoll descriptor, handler table,
 * registration queue and timer heap, and with that slot's mutex guarding the table and queue.
 * AddEvent copies a record into a slot's table and queues its id. At the top of its next turn that
 * slot's thread arms it, then fires expired timers, waits at most WAIT_MS on epoll and dispatches.
 * mRef counts the uses in progress: GetHandler raises it under the lock, and callbacks run after
 * the lock is gone. Deletion from other threads waits for mRef to fall to zero, while the owning
 * thread removes records between dispatches.
 */
#include "comm/fabrpc_lib/netstack/event_manager.h"

#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "comm/fabrpc_lib/rpc_status.h"
#include "common/util/log_line.h"

namespace ryx::rpc {

namespace {
// At most ten ready descriptors per wait; the rest stay ready and are returned on the next turn.
constexpr int EVENTS_PER_WAIT = 10;
// Also bounds how late a timer fires, since the wait does not shorten for the next expiry: a 10 ms
// timer on an idle thread fires about every 100 ms.
constexpr int WAIT_MS = 100;
constexpr int MAX_CPU = 1023;
constexpr const char *THREAD_NAME = "event-manger";

// Millisecond clock for timer expiry, truncated from the microsecond clock: 2500 us gives 2 ms.
uint64_t NowMs()
{
    return RyxRpcNowUs() / 1000;
}
}  // namespace

// The copy starts with mRef 0, because the atomic cannot be copied and a new registration has no
// use in progress.
EventHandlers::EventHandlers(const EventHandlers &other)
    : mEventId(other.mEventId),
      mDelEventId(other.mDelEventId),
      mUserData(other.mUserData),
      mTimeout(other.mTimeout),
      mTimeoutHandler(other.mTimeoutHandler),
      mReadHandler(other.mReadHandler),
      mWriteHandler(other.mWriteHandler),
      mErrorHandler(other.mErrorHandler),
      mRef(0)
{}

EventManager::EventManager() : mEpollFds(MAX_THREADS, -1) {}

// Stop joins the threads first, so no event thread touches the tables while they are cleared; the
// queues and timer heaps are reset only here.
EventManager::~EventManager()
{
    Stop();
    for (int t = 0; t < MAX_THREADS; ++t) {
        std::lock_guard<std::mutex> guard(mMutexes[t]);
        mHandlers[t].clear();
        mRegisterQueues[t].clear();
        mTimers[t] = TimerHeap();
    }
}

// Bad input never fails: n of 0 or less keeps the current count, and n of MAX_THREADS or more
// gives MAX_THREADS, so 7 becomes 4.
void EventManager::SetThreadNum(int n)
{
    if (n <= 0) {
        RYX_LOG_WARN("Invalid params, so use default thread num " << mThreadNum);
        return;
    }
    if (n >= MAX_THREADS) {
        RYX_LOG_WARN("Set too many Event-Thread, so use " << MAX_THREADS << " threads.");
        mThreadNum = MAX_THREADS;
        return;
    }
    mThreadNum = n;
}

bool EventManager::Start(bool lock)
{
    if (!lock) {
        return InnerStart();
    }
    std::lock_guard<std::mutex> guard(mStartMutex);
    return InnerStart();
}

// Checks and starts under one lock, so concurrent first users start the threads once. Start(false)
// is used because mStartMutex is not recursive.
bool EventManager::EnsureStarted()
{
    std::lock_guard<std::mutex> guard(mStartMutex);
    if (mStarted) {
        return true;
    }
    SetThreadNum(1);
    return Start(false);
}

bool EventManager::InnerStart()
{
    if (mStarted) {
        return true;
    }
    mStopping = false;
    for (int tid = 0; tid < mThreadNum; ++tid) {
        mEpollFds[tid] = epoll_create(1);
        if (mEpollFds[tid] < 0) {
            RYX_LOG_ERROR("EventManager failed to create epoll");
            mStopping = true;
            // Threads of the lower slots leave their loops; join them so the
            // manager can be destroyed safely.
            JoinThreads();
            CleanupEfd();
            return false;
        }
        mThreads[tid] = std::thread(&EventManager::Process, this, tid);
        if (pthread_setname_np(mThreads[tid].native_handle(), THREAD_NAME) != 0) {
            RYX_LOG_WARN("Change EventManager thread name failed.");
        }
    }
    RYX_LOG_INFO("EventManager is initialized successfully.");
    mStarted = true;
    return true;
}

// Index i is for thread i. UNBOUND_CPU leaves a thread as it is, and a slot without a running
// thread is passed over.
void EventManager::SetCpuSet(const std::vector<uint16_t> &cpus)
{
    if (cpus.size() != static_cast<size_t>(mThreadNum)) {
        RYX_LOG_WARN("Invalid cpu set for event manager, the size " << cpus.size() << " is not equal to thread number "
                                                                    << mThreadNum);
        return;
    }
    for (int i = 0; i < mThreadNum; ++i) {
        if (cpus[i] == UNBOUND_CPU || !mThreads[i].joinable()) {
            continue;
        }
        cpu_set_t set;
        CPU_ZERO(&set);
        // A number above MAX_CPU leaves the set empty, which pthread_setaffinity_np rejects, so
        // that thread only gets the warning.
        if (cpus[i] <= MAX_CPU) {
            CPU_SET(cpus[i], &set);
        }
        if (pthread_setaffinity_np(mThreads[i].native_handle(), sizeof(set), &set) != 0) {
            RYX_LOG_WARN("Failed to bind event manager thread to " << cpus[i]);
        }
    }
}

void EventManager::JoinThreads()
{
    for (auto &thread : mThreads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

// Each loop sees mStopping within one WAIT_MS wait plus the running callback. The descriptors are
// closed only after the join, so no thread is left waiting on a closed one.
void EventManager::Stop()
{
    if (!mStarted) {
        return;
    }
    mStopping = true;
    JoinThreads();
    CleanupEfd();
    for (int t = 0; t < MAX_THREADS; ++t) {
        // Declared before the guard, so the swapped-out records are destroyed after the mutex is
        // released.
        std::unordered_map<uint64_t, std::unique_ptr<EventHandlers>> dropped;
        std::lock_guard<std::mutex> guard(mMutexes[t]);
        dropped.swap(mHandlers[t]);
    }
}

// Moves the record out rather than freeing it, so the caller destroys it after its lock is
// released; an absent id is ignored.
void EventManager::TakeOut(std::unordered_map<uint64_t, std::unique_ptr<EventHandlers>> &table, uint64_t id,
                           std::vector<std::unique_ptr<EventHandlers>> &dropped)
{
    auto it = table.find(id);
    if (it != table.end()) {
        dropped.push_back(std::move(it->second));
        table.erase(it);
    }
}

void EventManager::CleanupEfd()
{
    for (auto &fd : mEpollFds) {
        if (fd > 0) {
            close(fd);
        }
        fd = -1;
    }
}

bool EventManager::ValidTid(int tid) const
{
    if (tid < 0 || tid >= mThreadNum) {
        RYX_LOG_ERROR("Invalid tid.");
        return false;
    }
    return true;
}

// Each turn arms new registrations and fires expired timers before the thread may sleep in
// epoll_wait; an epoll error or a timeout just starts the next turn.
void EventManager::Process(int tid)
{
    if (!ValidTid(tid)) {
        return;
    }
    RYX_LOG_INFO("EventManager thread " << tid << " start.");
    struct epoll_event events[EVENTS_PER_WAIT];
    while (!mStopping) {
        if (!ProcessRegisterQueue(tid)) {
            break;
        }
        HandleTimeoutEvent(tid);
        int n = epoll_wait(mEpollFds[tid], events, EVENTS_PER_WAIT, WAIT_MS);
        if (n > EVENTS_PER_WAIT) {
            RYX_LOG_ERROR("Invalid count.");
            return;
        }
        if (n <= 0) {
            continue;
        }
        HandleEvent(tid, events, n);
    }
    RYX_LOG_INFO("Event manager is stop !");
}

// Runs on thread tid and holds its mutex throughout, which is why GetHandler is called without
// locking. The ref it takes is dropped on every path except the delay-delete one, where the
// records are removed outright.
bool EventManager::ProcessRegisterQueue(int tid)
{
    // Records are destroyed after the lock is released: their callbacks may
    // hold the last reference of objects whose teardown calls back in here.
    std::vector<std::unique_ptr<EventHandlers>> dropped;
    std::lock_guard<std::mutex> guard(mMutexes[tid]);
    auto &queue = mRegisterQueues[tid];
    auto &table = mHandlers[tid];
    while (!queue.empty()) {
        uint64_t id = queue.front();
        queue.pop_front();
        EventHandlers *h = GetHandler(tid, id, false);
        if (h == nullptr) {
            continue;
        }
        // A delete record reaches this point only on the target's own thread, so no callback of
        // the target is running; both the target and the record go.
        if (h->mDelEventId != 0) {
            RYX_LOG_DEBUG("Delay delete event " << h->mEventId);
            uint64_t target = h->mDelEventId;
            TakeOut(table, target, dropped);
            TakeOut(table, id, dropped);
            continue;
        }
        if (h->HasTimer()) {
            // The first expiry comes a full period after arming: with mTimeout 50 at NowMs 1000,
            // it fires once the clock passes 1050.
            mTimers[tid].push(EventTimer{id, h->mTimeout, NowMs() + h->mTimeout});
        }
        int fd = h->mUserData.mFd;
        uint32_t mask = 0;
        if (fd >= 0) {
            mask |= h->mReadHandler ? static_cast<uint32_t>(EPOLLIN) : 0U;
            mask |= h->mWriteHandler ? static_cast<uint32_t>(EPOLLOUT) : 0U;
            mask |= h->mErrorHandler ? static_cast<uint32_t>(EPOLLERR) : 0U;
        }
        // A mask of 0 means a timer-only record. It needs no epoll entry and is reached through
        // the timer heap.
        if (mask == 0) {
            h->mRef--;
            continue;
        }
        RYX_LOG_DEBUG("Epoll_ctl add fd: " << fd << " tid: [" << tid << "]");
        struct epoll_event ev {};
        ev.events = mask;
        // The id, not a pointer, travels with the event, so a record erased in the meantime is
        // simply not found by HandleEvent.
        ev.data.u64 = id;
        int rc = epoll_ctl(mEpollFds[tid], EPOLL_CTL_ADD, fd, &ev);
        h->mRef--;
        if (rc != 0) {
            // Only this registration is lost; the thread keeps serving the others.
            RYX_LOG_ERROR("Event manager failed to add epoll event");
            TakeOut(table, id, dropped);
        }
    }
    return true;
}

// The pointer stays valid only because of the mRef raised here. Every caller lowers it again,
// directly or through InternalDelEvent.
EventHandlers *EventManager::GetHandler(int tid, unsigned long id, bool lock)
{
    if (!ValidTid(tid)) {
        return nullptr;
    }
    std::unique_lock<std::mutex> guard(mMutexes[tid], std::defer_lock);
    if (lock) {
        guard.lock();
    }
    auto it = mHandlers[tid].find(id);
    if (it == mHandlers[tid].end()) {
        return nullptr;
    }
    it->second->mRef++;
    return it->second.get();
}

// The slot lock is held only inside GetHandler, so callbacks run unlocked. A callback that returns
// false clears its own handler; an error runs the error handler once and clears all three.
void EventManager::HandleEvent(int tid, struct epoll_event *events, int n)
{
    for (int i = 0; i < n; ++i) {
        uint64_t id = events[i].data.u64;
        EventHandlers *h = GetHandler(tid, id, true);
        if (h == nullptr) {
            continue;
        }
        uint32_t ev = events[i].events;
        if ((ev & EPOLLIN) && h->mReadHandler) {
            if (!h->mReadHandler(&h->mUserData)) {
                h->mReadHandler = nullptr;
            }
        }
        if ((ev & EPOLLOUT) && h->mWriteHandler) {
            if (!h->mWriteHandler(&h->mUserData)) {
                h->mWriteHandler = nullptr;
            }
        }
        if ((ev & EPOLLERR) && h->mErrorHandler) {
            h->mErrorHandler(&h->mUserData);
            h->mWriteHandler = nullptr;
            h->mReadHandler = nullptr;
            h->mErrorHandler = nullptr;
        }
        CheckHandler(tid, h, id);
    }
}

// Once the read, write and error handlers are all gone, the descriptor leaves epoll and the record
// goes to InternalDelEvent, which keeps it while a timer is still pending.
void EventManager::CheckHandler(int tid, EventHandlers *h, unsigned long id)
{
    if (h->WatchesFd()) {
        h->mRef--;
        return;
    }
    int fd = h->mUserData.mFd;
    RYX_LOG_DEBUG("Remove epoll fd:" << fd << " tid: [" << tid << "]");
    epoll_ctl(mEpollFds[tid], EPOLL_CTL_DEL, fd, nullptr);
    InternalDelEvent(tid, id, true);
}

// Called on the owning thread with one ref held. A record that still watches its fd or has a timer
// only loses that ref; any other record is erased and destroyed after the unlock, because dropped
// outlives the guard.
void EventManager::InternalDelEvent(int tid, unsigned long id, bool lock)
{
    if (!ValidTid(tid)) {
        return;
    }
    std::unique_ptr<EventHandlers> dropped;
    std::unique_lock<std::mutex> guard(mMutexes[tid], std::defer_lock);
    if (lock) {
        guard.lock();
    }
    auto it = mHandlers[tid].find(id);
    if (it == mHandlers[tid].end()) {
        return;
    }
    EventHandlers *h = it->second.get();
    if (h->mRef.load() != 1) {
        RYX_LOG_ERROR("Invalid ref.");
    }
    if (h->WatchesFd() || h->HasTimer()) {
        h->mRef--;
    } else {
        dropped = std::move(it->second);
        mHandlers[tid].erase(it);
        if (guard.owns_lock()) {
            guard.unlock();
        }
    }
}

// Only thread tid uses this heap, so it takes no lock. Entries whose record was deleted in the
// meantime are popped and forgotten.
void EventManager::HandleTimeoutEvent(int tid)
{
    if (!ValidTid(tid)) {
        return;
    }
    auto &timers = mTimers[tid];
    while (!timers.empty()) {
        // The heap top is the earliest expiry, because TimerHeap orders by std::greater. A timer
        // fires only once the clock is strictly past its expiry.
        if (timers.top().mExpireTime >= NowMs()) {
            return;
        }
        EventTimer timer = timers.top();
        timers.pop();
        EventHandlers *h = GetHandler(tid, timer.mEventId, true);
        if (h == nullptr) {
            continue;
        }
        if (!h->mTimeoutHandler) {
            h->mRef--;
            continue;
        }
        if (h->mTimeoutHandler(&h->mUserData)) {
            // The next expiry counts from now, not from the old expiry, so a late firing shifts
            // the schedule rather than catching up.
            timers.push(EventTimer{timer.mEventId, h->mTimeout, NowMs() + h->mTimeout});
            h->mRef--;
        } else {
            // Cleared first, so HasTimer is false inside InternalDelEvent and a timer-only record
            // is erased.
            h->mTimeoutHandler = nullptr;
            InternalDelEvent(tid, timer.mEventId, true);
        }
    }
}

uint64_t EventManager::AddEvent(EventHandlers &h, int tid)
{
    if (!h.Valid()) {
        RYX_LOG_ERROR("Use invalid event handler, please check it");
        return 0;
    }
    // The record is copied, so the caller's record may go out of scope; the id is returned before
    // the thread arms it.
    std::unique_ptr<EventHandlers> copy(new (std::nothrow) EventHandlers(h));
    if (!copy) {
        return 0;
    }
    if (tid < 0 || tid >= mThreadNum) {
        // Round robin over the running threads: with 3 threads the calls get tids 1, 2, 0, 1 and
        // so on.
        uint32_t next = mNextTid.fetch_add(1, std::memory_order_relaxed) + 1;
        tid = static_cast<int>(next % static_cast<uint32_t>(mThreadNum));
    }
    uint64_t id = mNextEventId.fetch_add(1);
    // 0 means refused, so a counter that wraps to 0 skips that value.
    if (id == 0) {
        id = mNextEventId.fetch_add(1);
    }
    copy->mEventId = id;
    std::lock_guard<std::mutex> guard(mMutexes[tid]);
    if (mHandlers[tid].count(id) != 0) {
        RYX_LOG_WARN("Register the same eventId: [" << id << "] failed.");
        return 0;
    }
    // Table and queue change under the same lock, so the thread never sees a queued id without its
    // record.
    mHandlers[tid].emplace(id, std::move(copy));
    mRegisterQueues[tid].push_back(id);
    return id;
}

bool EventManager::WrapperTimeout(const std::function<bool()> &fn, const EventUserData *data)
{
    return fn();
}

// An empty fn or a periodMs of 0 fails Valid, so AddEvent returns 0.
uint64_t EventManager::AddTimer(std::function<bool()> fn, unsigned long periodMs)
{
    EventHandlers h;
    h.mUserData.mFd = -1;
    h.mTimeout = periodMs;
    if (fn) {
        h.mTimeoutHandler = [fn = std::move(fn)](const EventUserData *data) { return WrapperTimeout(fn, data); };
    }
    return AddEvent(h, -1);
}

bool EventManager::DelEvent(unsigned long id, bool wait, DeleteStatus *status)
{
    auto report = [status](DeleteStatus s) {
        if (status != nullptr) {
            *status = s;
        }
    };
    if (id == 0 || mThreadNum <= 0) {
        report(DEL_NOT_FOUND);
        return false;
    }
    // The owning thread of an id is not recorded, so each table is searched in turn.
    for (int tid = 0; tid < mThreadNum; ++tid) {
        while (true) {
            std::unique_lock<std::mutex> guard(mMutexes[tid]);
            auto it = mHandlers[tid].find(id);
            if (it == mHandlers[tid].end()) {
                break;
            }
            // A positive mRef means a callback or an arming is in progress. Waiting releases the
            // lock and yields so the event thread can finish and drop its ref.
            if (it->second->mRef.load() > 0) {
                if (wait) {
                    guard.unlock();
                    std::this_thread::yield();
                    continue;
                }
                report(DEL_BUSY);
                return false;
            }
            RYX_LOG_DEBUG("Success delete eventID " << id);
            std::unique_ptr<EventHandlers> dropped = std::move(it->second);
            mHandlers[tid].erase(it);
            guard.unlock();
            report(DEL_SUCCESS);
            return true;
        }
    }
    report(DEL_NOT_FOUND);
    return false;
}

bool EventManager::DelayDelEvent(unsigned long id)
{
    if (id == 0) {
        return false;
    }
    RYX_LOG_DEBUG("Call delay event: " << id);
    for (int tid = 0; tid < mThreadNum; ++tid) {
        std::unique_lock<std::mutex> guard(mMutexes[tid]);
        auto it = mHandlers[tid].find(id);
        if (it == mHandlers[tid].end()) {
            continue;
        }
        if (it->second->mRef.load() <= 0) {
            std::unique_ptr<EventHandlers> dropped = std::move(it->second);
            mHandlers[tid].erase(it);
            guard.unlock();
            return true;
        }
        guard.unlock();
        EventHandlers record;
        record.mDelEventId = id;
        record.mUserData.mFd = -1;
        // The delete record goes to the target's own thread, which removes the target between its
        // dispatches.
        return AddEvent(record, tid) != 0;
    }
    return false;
}

}  // namespace ryx::rpc
