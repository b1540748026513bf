/*
 * Exercises three concurrency utilities: CountDownLatch, PeriodicManager and UidGenerator. The
 * latch tests check that Await blocks until the count reaches zero, that count-downs made before
 * Await still count, and that a zero count opens at once with a WARN line. The timer test runs a
 * repeating and a one-shot PeriodicManager whose callback, Record, stores the delay, kernel thread
 * id and thread name of its first call in a static Seen record. The id tests rebuild the expected
 * 64-bit layout with Expected and check that the sequence wraps and that ids from many threads
 * stay distinct. A probe run in a child process checks the shared instance.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <set>
#include <thread>

#include "common/util/count_down_latch.h"
#include "common/util/periodic_manager.h"
#include "common/util/log_line.h"
#include "common/util/uid_generator.h"
#include "support/log_capture.h"
#include "support/run_process.h"

using namespace ryx::common;
using Clock = std::chrono::steady_clock;

namespace {

TEST(CountDownLatchTest, ZeroLatchIsOpen)
{
    // The capture must exist before the latch is built so that it sees the warning logged by the
    // constructor.
    ryx::test::LogCapture capture;
    CountDownLatch latch(0);
    EXPECT_TRUE(capture.HasLineEndingWith("] Slave Node Quantity is Zero !"));
    // Lines() holds level and text pairs, and back() is the most recent one, which must be that
    // warning.
    EXPECT_EQ(capture.Lines().back().first, LOG_LEVEL_WARN);
    latch.Await();
}

TEST(CountDownLatchTest, WaitersWakeOnTheLastCountDownOnly)
{
    Ref<CountDownLatch> latch(new CountDownLatch(3));
    std::atomic<int> woken{0};
    std::thread w1([&] {
        latch->Await();
        woken++;
    });
    std::thread w2([&] {
        latch->Await();
        woken++;
    });
    // Two of the three count-downs leave the count at 1, so neither waiter may wake, and the 100
    // ms sleep gives a waiter that woke too early time to bump woken.
    latch->CountDown();
    latch->CountDown();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(woken.load(), 0);
    // The third count-down reaches zero and must release both waiters, or the joins hang.
    latch->CountDown();
    w1.join();
    w2.join();
    EXPECT_EQ(woken.load(), 2);
    // Counting down past zero must not make a later Await block again.
    latch->CountDown();  // already open
    latch->Await();

    CountDownLatch early(2);  // count-downs before Await are kept
    early.CountDown();
    early.CountDown();
    early.Await();
}

TEST(CountDownLatchTest, ManyThreadsCountDownExactly)
{
    // 16 threads times 1000 count-downs equal the starting 16000, so Await returns only if no
    // decrement is lost to a race; a lost one leaves the count above zero and the test hangs.
    CountDownLatch latch(16000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; i++) {
                latch.CountDown();
            }
        });
    }
    latch.Await();
    for (auto &t : threads) {
        t.join();
    }
}

// Filled by Record: calls counts every invocation, while firstMs, tid and name describe only the
// first. start is set by the test before the timers exist. The fields are atomic because the timer
// thread writes them while the test thread polls.
struct Seen {
    std::atomic<int> calls{0};
    std::atomic<long> tid{0};
    std::atomic<long long> firstMs{0};
    Clock::time_point start;
    char name[16] = {};
};
// The callback's argument must outlive the timer thread: statics.
Seen gPeriodic;
Seen gOnce;

// The int and short arguments are ignored. fetch_add returns the old count, so only the call that
// finds zero records the milliseconds since start, the gettid id and the calling thread's name.
void Record(int, short, void *arg)
{
    auto *seen = static_cast<Seen *>(arg);
    if (seen->calls.fetch_add(1) == 0) {
        seen->firstMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - seen->start).count();
        seen->tid = syscall(SYS_gettid);
        pthread_getname_np(pthread_self(), seen->name, sizeof(seen->name));
    }
}

// A thread of this process is listed under /proc/self/task/<tid> only while it exists, so this
// tells whether the timer thread has ended.
bool TaskExists(long tid)
{
    return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

TEST(PeriodicManagerTest, PeriodicAndOneShotTimers)
{
    gPeriodic.start = gOnce.start = Clock::now();
    {
        Ref<PeriodicManager> periodic(new PeriodicManager(true, 1, Record, &gPeriodic));
        ASSERT_TRUE(periodic->Start());
        Ref<PeriodicManager> once(new PeriodicManager(false, 1, Record, &gOnce));
        ASSERT_TRUE(once->Start());
    }  // released right after Start: the threads keep their own settings
    auto deadline = Clock::now() + std::chrono::seconds(15);
    // Waits for three periodic calls and one one-shot call, giving up after 15 s so that a stalled
    // timer fails the checks below instead of hanging.
    while ((gPeriodic.calls.load() < 3 || gOnce.calls.load() < 1) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(gPeriodic.calls.load(), 3);
    EXPECT_GE(gPeriodic.firstMs.load(), 900);
    EXPECT_STREQ(gPeriodic.name, "periodicTask");
    EXPECT_EQ(gOnce.calls.load(), 1);
    EXPECT_GE(gOnce.firstMs.load(), 900);
    deadline = Clock::now() + std::chrono::seconds(10);
    // After its single call, the one-shot timer's thread must end; this waits up to 10 s for its
    // /proc entry to go.
    while (TaskExists(gOnce.tid.load()) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(TaskExists(gOnce.tid.load()));
    // A further 1.2 s wait must bring no second one-shot call.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(gOnce.calls.load(), 1);
}

// seq sits above a 29-bit time field, and both sit above the 16-bit node field, so seq starts at
// bit 45. For seq 1, time T and node 7 the id is (1<<45) | ((T & 0x1FFFFFFF) << 16) | 7.
uint64_t Expected(uint32_t seq, uint64_t t, uint32_t node)
{
    return (((static_cast<uint64_t>(seq) << 29) | (t & 0x1FFFFFFF)) << 16) | (node & 0xFFFF);
}

TEST(UidGeneratorTest, LayoutOfIds)
{
    // Retried up to five times because the expected time field is known only when both ids are
    // drawn within one second, which the check before == after confirms.
    for (int attempt = 0; attempt < 5; attempt++) {
        UidGenerator gen;
        gen.SetNodeId(7);
        time_t before = time(nullptr);
        uint64_t first = gen.Generate();
        uint64_t second = gen.Generate();
        time_t after = time(nullptr);
        if (before != after) {
            continue;  // crossed a second boundary: try again
        }
        // A fresh generator numbers its ids from 1.
        EXPECT_EQ(first, Expected(1, static_cast<uint64_t>(before), 7));
        EXPECT_EQ(second, Expected(2, static_cast<uint64_t>(before), 7));
        break;
    }
    // Node 0x12345 is wider than 16 bits, so only its low bits, 0x2345, may appear in the id.
    UidGenerator wrap;
    wrap.SetNodeId(0x12345);
    uint64_t id = 0;
    // 131070 draws reach sequence 131070, read back from the 17 bits starting at bit 45; the next
    // draw must wrap to 1, and bits 62 and 63 must stay clear.
    for (uint32_t i = 1; i <= 131070; i++) {
        id = wrap.Generate();
    }
    EXPECT_EQ((id >> 45) & 0x1FFFF, 131070u);
    EXPECT_EQ(id & 0xFFFF, 0x2345u);
    id = wrap.Generate();
    EXPECT_EQ((id >> 45) & 0x1FFFF, 1u);
    EXPECT_EQ(id >> 62, 0u);
}

TEST(UidGeneratorTest, ConcurrentIdsAreDistinct)
{
    UidGenerator gen;
    gen.SetNodeId(3);
    // Each thread writes only its own vector, so no lock is needed. All 8 x 10000 = 80000 ids must
    // survive as distinct set entries.
    std::vector<std::vector<uint64_t>> drawn(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10000; i++) {
                drawn[t].push_back(gen.Generate());
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    std::set<uint64_t> all;
    for (auto &v : drawn) {
        all.insert(v.begin(), v.end());
    }
    EXPECT_EQ(all.size(), 80000u);
}

TEST(UidGeneratorTest, SharedInstanceIsCreatedOnce)
{
    // The check rests wholly on the stdout of the program RYX_DAEMON_UTIL_PROBE, run with the
    // argument uid-instance.
    auto r = ryx::test::RunProcess({RYX_DAEMON_UTIL_PROBE, "uid-instance"}, {});
    EXPECT_EQ(r.out, "one instance, time field ok\n");
}

}  // namespace
