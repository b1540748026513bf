// A lock granted in the order it was asked for (BasicLockable). For holders
// that keep a lock through a long wait and ask for it again right after
// releasing it: with a plain mutex the releasing thread wins the lock back
// before a woken waiter runs, so that waiter may never get it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ryx::common {

class TurnLock {
public:
    TurnLock() = default;
    TurnLock(const TurnLock &) = delete;
    TurnLock &operator=(const TurnLock &) = delete;

    void lock()
    {
        std::unique_lock<std::mutex> guard(mMutex);
        uint64_t ticket = mNextTicket++;
        mTurn.wait(guard, [&] { return mServing == ticket; });
    }

    void unlock()
    {
        {
            std::lock_guard<std::mutex> guard(mMutex);
            ++mServing;
        }
        mTurn.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable mTurn;
    uint64_t mNextTicket = 0;
    uint64_t mServing = 0;
};

}  // namespace ryx::common
