// Small epoll reactor with periodic timers on one to four threads of its own.
//
// Users register an EventHandlers record and get a 64-bit id (0 = refused).
// Callbacks run on the event thread without any manager lock held, so they
// may add events, DelEvent without waiting, or DelayDelEvent themselves. A
// callback returns true to stay registered for that kind of event.
// A registration made from another thread is armed at that thread's next
// turn (at most 100 ms later): there is no wake-up descriptor.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <vector>

#include "comm/fabrpc_lib/fabrpc_api.h"

struct epoll_event;

namespace ryx::rpc {

struct EventUserData {
    int mFd = -1;  // -1 for timers and delay-delete records
};

using EventHandler = std::function<bool(const EventUserData *)>;

struct FABRPC_API EventHandlers {
    EventHandlers() = default;
    EventHandlers(const EventHandlers &other);
    EventHandlers &operator=(const EventHandlers &) = delete;

    uint64_t mEventId = 0;
    uint64_t mDelEventId = 0;
    EventUserData mUserData;
    uint64_t mTimeout = 0;  // ms; 0 = no timer
    EventHandler mTimeoutHandler;
    EventHandler mReadHandler;
    EventHandler mWriteHandler;
    EventHandler mErrorHandler;
    std::atomic<int32_t> mRef{0};

    bool WatchesFd() const { return mUserData.mFd >= 0 && (mReadHandler || mWriteHandler || mErrorHandler); }
    bool HasTimer() const { return mTimeoutHandler && mTimeout > 0; }
    bool Valid() const { return WatchesFd() || HasTimer() || mDelEventId != 0; }
};

struct EventTimer {
    uint64_t mEventId;
    uint64_t mTimeout;
    uint64_t mExpireTime;  // ms of RyxRpcNowUs
    bool operator>(const EventTimer &other) const { return mExpireTime > other.mExpireTime; }
};

class FABRPC_API EventManager {
public:
    enum DeleteStatus : int32_t { DEL_NOT_FOUND = 0, DEL_BUSY = 1, DEL_SUCCESS = 2 };
    static constexpr int MAX_THREADS = 4;
    static constexpr uint16_t UNBOUND_CPU = 0xFFFF;

    EventManager();
    ~EventManager();

    // Before Start only.
    void SetThreadNum(int n);
    // lock false: the caller holds the start mutex already.
    bool Start(bool lock);
    // Start with one thread on first use; false when the start failed.
    bool EnsureStarted();
    void SetCpuSet(const std::vector<uint16_t> &cpus);
    void Stop();

    // Registers a copy of h; tid outside 0..threads-1 picks round-robin. 0 = refused.
    uint64_t AddEvent(EventHandlers &h, int tid);
    // fn runs every periodMs on the event thread until it returns false.
    uint64_t AddTimer(std::function<bool()> fn, unsigned long periodMs);
    // Removes at once; with wait it retries while the callback runs (never
    // from inside that registration's own callback).
    bool DelEvent(unsigned long id, bool wait, DeleteStatus *status);
    // Removes at once when idle, else has the event thread remove it before
    // its next dispatch. The form to use from inside a callback.
    bool DelayDelEvent(unsigned long id);

    int ThreadNum() const { return mThreadNum; }

private:
    bool InnerStart();
    void Process(int tid);
    bool ProcessRegisterQueue(int tid);
    void HandleEvent(int tid, struct epoll_event *events, int n);
    void HandleTimeoutEvent(int tid);
    EventHandlers *GetHandler(int tid, unsigned long id, bool lock);
    void CheckHandler(int tid, EventHandlers *h, unsigned long id);
    void InternalDelEvent(int tid, unsigned long id, bool lock);
    void CleanupEfd();
    static void TakeOut(std::unordered_map<uint64_t, std::unique_ptr<EventHandlers>> &table, uint64_t id,
                        std::vector<std::unique_ptr<EventHandlers>> &dropped);
    void JoinThreads();
    bool ValidTid(int tid) const;
    static bool WrapperTimeout(const std::function<bool()> &fn, const EventUserData *data);

    using TimerHeap = std::priority_queue<EventTimer, std::vector<EventTimer>, std::greater<EventTimer>>;

    bool mStarted = false;
    std::atomic<bool> mStopping{false};
    int32_t mThreadNum = 1;
    std::atomic<uint32_t> mNextTid{0};
    std::mutex mStartMutex;
    std::vector<int> mEpollFds;
    std::thread mThreads[MAX_THREADS];
    std::mutex mMutexes[MAX_THREADS];
    std::unordered_map<uint64_t, std::unique_ptr<EventHandlers>> mHandlers[MAX_THREADS];
    std::deque<uint64_t> mRegisterQueues[MAX_THREADS];
    TimerHeap mTimers[MAX_THREADS];
    std::atomic<uint64_t> mNextEventId{1};
};

}  // namespace ryx::rpc
