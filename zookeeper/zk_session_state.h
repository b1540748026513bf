// The process's one ZooKeeper session, kept in one place: the handle, whether
// its set-up completed, and whether that very session has connected.
//
// The connected state belongs to a session: it is recorded against the handle
// the watcher reports (the first event may come before the handle is stored)
// and cleared before a new session is created, so a new or adopted session is
// never taken as connected because an earlier one was.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "zookeeper/zkglue.h"

namespace ryx::zk {

class SessionState {
public:
    static SessionState &Get();

    zhandle_t *Handle() const { return mHandle.load(std::memory_order_acquire); }
    // A new session's handle (set-up completed or not) or null.
    void SetHandle(zhandle_t *zh, bool setUpCompleted);
    bool SetUpCompleted() const { return mSetUpCompleted.load(std::memory_order_acquire); }

    // Forgets any earlier session's connected state; call before creating one.
    void ClearConnected();
    // Watcher side: `zh` reached (or left) the connected state.
    void MarkConnected(zhandle_t *zh);
    void MarkNotConnected(zhandle_t *zh);
    // True when the current handle is the session that connected.
    bool Connected() const;
    // Waits until Connected() or the limit passes; returns Connected().
    bool WaitConnected(std::chrono::milliseconds limit);

private:
    SessionState() = default;

    std::atomic<zhandle_t *> mHandle{nullptr};
    std::atomic<bool> mSetUpCompleted{false};
    std::atomic<zhandle_t *> mConnectedHandle{nullptr};
    std::mutex mWaitLock;
    std::condition_variable mWaitCond;
};

}  // namespace ryx::zk
