#include "common/util/turn_lock.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

// The state letter of one of this process's threads.
char ThreadState(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// The election loops hold the lock through a sleep and ask for it again as
// soon as they let go: a thread that waited meanwhile must come first.
TEST(TurnLockTest, AWaiterGoesBeforeAHolderThatAsksAgainAtOnce)
{
    ryx::common::TurnLock lock;
    for (int round = 0; round < 3; ++round) {
        std::atomic<pid_t> waiterTid{0};
        std::atomic<bool> served{false};
        lock.lock();
        std::thread waiter([&] {
            waiterTid.store(static_cast<pid_t>(syscall(SYS_gettid)));
            lock.lock();
            served.store(true);
            lock.unlock();
        });
        // Between the id and the sleep in lock() the waiter makes no call
        // that could sleep, so a sleeping waiter waits for the lock.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((waiterTid.load() == 0 || ThreadState(waiterTid.load()) != 'S') &&
               std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        lock.unlock();
        lock.lock();
        EXPECT_TRUE(served.load()) << round;
        lock.unlock();
        waiter.join();
    }
}

}  // namespace
