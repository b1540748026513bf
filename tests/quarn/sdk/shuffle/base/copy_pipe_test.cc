#include "quarn/sdk/shuffle/base/copy_pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using ryx::quarn::CopyPipe;

// Jobs that hold until three run at once: the pipe gives each its thread,
// never more than its limit, and Finish returns after the last.
TEST(CopyPipe, RunsUpToItsLimitAtOnceAndFinishWaitsForEveryJob)
{
    std::mutex lock;
    std::condition_variable changed;
    int running = 0;
    int most = 0;
    int done = 0;
    bool released = false;
    {
        CopyPipe pipe(3);
        for (int i = 0; i < 12; ++i) {
            pipe.Run([&] {
                std::unique_lock<std::mutex> guard(lock);
                ++running;
                most = std::max(most, running);
                changed.notify_all();
                // The first three meet; later ones find the gate open.
                changed.wait(guard, [&] { return released || running == 3; });
                released = true;
                changed.notify_all();
                --running;
                ++done;
            });
        }
        pipe.Finish();
        EXPECT_EQ(done, 12);
    }
    EXPECT_EQ(most, 3);
}

TEST(CopyPipe, WithoutThreadsEveryJobRunsOnTheCaller)
{
    CopyPipe pipe(0);
    std::thread::id ranOn;
    pipe.Run([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

}  // namespace
