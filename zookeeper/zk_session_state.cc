#include "zookeeper/zk_session_state.h"

namespace ryx::zk {

SessionState &SessionState::Get()
{
    // Never destroyed: the client's threads may report events during exit.
    static SessionState *state = new SessionState;
    return *state;
}

void SessionState::SetHandle(zhandle_t *zh, bool setUpCompleted)
{
    mSetUpCompleted.store(setUpCompleted, std::memory_order_release);
    mHandle.store(zh, std::memory_order_release);
    std::lock_guard<std::mutex> guard(mWaitLock);
    mWaitCond.notify_all();
}

void SessionState::ClearConnected()
{
    mConnectedHandle.store(nullptr, std::memory_order_release);
}

void SessionState::MarkConnected(zhandle_t *zh)
{
    // A session that was removed but not closed may still report; only the
    // current session, or one being created (no handle stored yet), counts.
    zhandle_t *current = Handle();
    if (current != nullptr && current != zh) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(mWaitLock);
        mConnectedHandle.store(zh, std::memory_order_release);
    }
    mWaitCond.notify_all();
}

void SessionState::MarkNotConnected(zhandle_t *zh)
{
    std::lock_guard<std::mutex> guard(mWaitLock);
    zhandle_t *expected = zh;
    (void)mConnectedHandle.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

bool SessionState::Connected() const
{
    zhandle_t *zh = Handle();
    return zh != nullptr && mConnectedHandle.load(std::memory_order_acquire) == zh;
}

bool SessionState::WaitConnected(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mWaitLock);
    return mWaitCond.wait_for(lock, limit, [this] { return Connected(); });
}

}  // namespace ryx::zk
