// Single-use latch: Await returns once CountDown has been called count times.
// CountDown may come from any thread, before or after Await; there is no
// time-out, so users count down on their failure paths too.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/util/referable.h"

namespace ryx::common {

class CountDownLatch : public Referable {
public:
    explicit CountDownLatch(int32_t count);
    ~CountDownLatch() override = default;

    void Await();
    void CountDown();

private:
    std::atomic<int32_t> mCount;
    std::mutex mMutex;
    std::condition_variable mZero;
};

}  // namespace ryx::common
