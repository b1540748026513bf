#include "common/util/count_down_latch.h"

#include "common/util/log_line.h"

namespace ryx::common {

CountDownLatch::CountDownLatch(int32_t count) : mCount(count)
{
    if (count == 0) {
        RYX_LOG_WARN("Slave Node Quantity is Zero !");
    }
}

void CountDownLatch::Await()
{
    if (mCount.load() == 0) {
        return;
    }
    std::unique_lock<std::mutex> lock(mMutex);
    mZero.wait(lock, [this] { return mCount.load() == 0; });
}

void CountDownLatch::CountDown()
{
    int32_t current = mCount.load();
    while (current > 0) {
        if (mCount.compare_exchange_weak(current, current - 1)) {
            if (current == 1) {
                // Under the mutex: a waiter between its test and its wait
                // cannot miss this wake-up.
                std::lock_guard<std::mutex> guard(mMutex);
                mZero.notify_all();
            }
            return;
        }
    }
}

}  // namespace ryx::common
