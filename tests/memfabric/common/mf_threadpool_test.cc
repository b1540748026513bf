// Thread pools: hand-off, full rings, limits, shutdown modes and many producers.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "memfabric/common/mf_threadpool.h"
#include "support/log_capture.h"

namespace {

// A task that holds its worker until released.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    // Number of tasks that have reached Hold on this gate. One gate can hold many workers at once.
    int entered = 0;
    std::thread::id runner;

    // Counts itself in and notifies before it waits, so WaitEntered wakes as soon as this worker
    // is pinned. It then blocks until Open sets the flag.
    static void Hold(void *arg)
    {
        auto *gate = static_cast<Gate *>(arg);
        std::unique_lock<std::mutex> lock(gate->mutex);
        gate->entered++;
        gate->cv.notify_all();
        gate->cv.wait(lock, [gate] { return gate->open; });
    }
    void WaitEntered(int n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Returns once at least n holders are inside, i.e. n workers are known to be busy.
        cv.wait(lock, [&] { return entered >= n; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The flag is set under the mutex, so a holder between its check and its wait cannot miss
        // the wake-up.
        open = true;
        cv.notify_all();
    }
};

void Count(void *arg)
{
    static_cast<std::atomic<int> *>(arg)->fetch_add(1);
}

struct Ran {
    std::promise<std::thread::id> done;
    // A promise can be set only once, so each Ran must be run by exactly one task. The recorded
    // thread id shows where the task ran.
    static void Run(void *arg) { static_cast<Ran *>(arg)->done.set_value(std::this_thread::get_id()); }
};

TEST(MfThreadPoolTest, FullRingWaitsOrRunsDetached)
{
    // One worker with a queue size of 2 leaves one free ring slot, so a pinned worker plus one
    // queued task makes the ring full.
    threadpool_t *pool = threadpool_create(1, 2, 0, "tiny");
    ASSERT_NE(pool, nullptr);
    Gate gate;
    ASSERT_EQ(threadpool_add(pool, Gate::Hold, &gate, 0), 0);
    gate.WaitEntered(1);  // the worker is busy, the ring is empty
    std::atomic<int> queued{0};
    ASSERT_EQ(threadpool_add(pool, Count, &queued, 0), 0);  // the one slot of the ring

    // Full: with the detach flag the task runs at once on its own thread.
    Ran detached;
    auto detachedDone = detached.done.get_future();
    ASSERT_EQ(threadpool_add(pool, Ran::Run, &detached, MF_POOL_ADD_DETACH_WHEN_FULL), 0);
    // The detached task runs even though the only worker is held, and 30 seconds only bounds a
    // hang.
    EXPECT_EQ(detachedDone.wait_for(std::chrono::seconds(30)), std::future_status::ready);

    // Without it the caller waits until the worker is released.
    std::atomic<bool> added{false};
    std::atomic<int> waited{0};
    std::thread adder([&] {
        EXPECT_EQ(threadpool_add(pool, Count, &waited, 0), 0);
        added = true;
    });
    // The sleep only gives a wrongly returning add time to show up: passing does not prove that
    // the add blocks.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // only to give a wrong add a chance
    EXPECT_FALSE(added.load());
    gate.Open();
    adder.join();
    // A graceful destroy runs what is still queued, so both Count tasks end at exactly 1.
    EXPECT_EQ(threadpool_destroy(pool, 0), 0);
    EXPECT_EQ(queued.load(), 1);
    EXPECT_EQ(waited.load(), 1);
}

TEST(MfThreadPoolTest, RefusesBadArgumentsAndCutsTheThreadCount)
{
    ryx::test::LogCapture log;
    // A thread count or queue size of zero yields no pool, and a null pool or null task function
    // is refused with -1.
    EXPECT_EQ(threadpool_create(0, 8, 0, "bad"), nullptr);
    EXPECT_TRUE(log.HasLineEndingWith("create thread pool, invalid param, thread_num 0, queue_size 8."));
    EXPECT_EQ(threadpool_create(1, 0, 0, "bad"), nullptr);
    EXPECT_EQ(threadpool_add(nullptr, Count, nullptr, 0), -1);
    EXPECT_EQ(threadpool_destroy(nullptr, 0), -1);

    // 5000 threads are asked for. The test shows 2048 workers can each hold a task at once, while
    // a 2049th task stays queued.
    threadpool_t *pool = threadpool_create(5000, 8, 0, "many");
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(threadpool_add(pool, nullptr, nullptr, 0), -1);
    // Every started worker must be able to hold a task at once.
    Gate gate;
    std::atomic<int> spare{0};
    for (int i = 0; i < 2048; ++i) {
        ASSERT_EQ(threadpool_add(pool, Gate::Hold, &gate, 0), 0);
    }
    gate.WaitEntered(2048);
    ASSERT_EQ(threadpool_add(pool, Count, &spare, 0), 0);
    // Like the earlier sleep, this only gives a 2049th worker time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(spare.load(), 0);  // no 2049th worker
    gate.Open();
    EXPECT_EQ(threadpool_destroy(pool, 0), 0);
    // After the gates open, the graceful destroy runs the spare task that no worker could take
    // before.
    EXPECT_EQ(spare.load(), 1);
}

// Each pool test below runs once plain and once with idle workers polling.
constexpr uint32_t kCreateFlags[] = {0U, MF_POOL_CREATE_SPIN_WHEN_IDLE};

TEST(MfThreadPoolTest, GracefulDestroyRunsQueuedTasksImmediateDropsThem)
{
    for (uint32_t flags : kCreateFlags) {
        for (int immediate : {0, 1}) {
            SCOPED_TRACE("flags " + std::to_string(flags));
            // A ring of 1024 takes all 1000 Count tasks while the single worker is pinned, so none
            // of the adds block.
            threadpool_t *pool = threadpool_create(1, 1024, flags, "drain");
            ASSERT_NE(pool, nullptr);
            Gate gate;
            ASSERT_EQ(threadpool_add(pool, Gate::Hold, &gate, 0), 0);
            gate.WaitEntered(1);
            std::atomic<int> ran{0};
            for (int i = 0; i < 1000; ++i) {
                ASSERT_EQ(threadpool_add(pool, Count, &ran, 0), 0);
            }
            std::thread opener([&] {
                // Release the worker only once the shutdown is under way.
                while (MfThreadPoolStateForTest(pool) == 0) {
                    std::this_thread::yield();
                }
                gate.Open();
            });
            EXPECT_EQ(threadpool_destroy(pool, immediate), 0);
            opener.join();
            EXPECT_EQ(ran.load(), immediate != 0 ? 0 : 1000) << "immediate " << immediate;
        }
    }
}

void OpenGate(void *arg)
{
    static_cast<Gate *>(arg)->Open();
}

// A task held until the next one runs: the second needs a sleeping worker
// woken even while an idle worker polls the ring (it may take only the first).
TEST(MfThreadPoolTest, TaskWaitingForTheNextOneGetsASecondWorkerWhilePolling)
{
    // If one worker took both tasks of a round, Hold would wait forever for the OpenGate queued
    // behind it. Each round therefore needs the second worker to run OpenGate.
    threadpool_t *pool = threadpool_create(2, 64, MF_POOL_CREATE_SPIN_WHEN_IDLE, "pair");
    ASSERT_NE(pool, nullptr);
    constexpr int ROUNDS = 300;
    std::vector<Gate> gates(ROUNDS);
    for (int i = 0; i < ROUNDS; ++i) {
        ASSERT_EQ(threadpool_add(pool, Gate::Hold, &gates[i], 0), 0);
        ASSERT_EQ(threadpool_add(pool, OpenGate, &gates[i], 0), 0);
        if (i % 2 == 0) {
            // Even rounds wait until the hold has started, so the other worker may be idle and
            // polling when OpenGate arrives.
            gates[i].WaitEntered(1);  // every other round lets the workers go idle in between
        }
    }
    // One deadline is shared by all gates, so the whole check is bounded by 60 seconds, not 60 per
    // gate.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (auto &gate : gates) {
        std::unique_lock<std::mutex> lock(gate.mutex);
        ASSERT_TRUE(gate.cv.wait_until(lock, deadline, [&gate] { return gate.open; }));
    }
    EXPECT_EQ(threadpool_destroy(pool, 0), 0);
}

struct Counters {
    // One run counter per job index. Any entry other than 1 after both destroys means a task was
    // lost or ran twice.
    std::vector<std::atomic<int>> runs;
    threadpool_t *other = nullptr;
    std::atomic<int> forwarded{0};
    explicit Counters(size_t n) : runs(n) {}
};

struct Job {
    Counters *counters;
    size_t index;
};

void RunJob(void *arg)
{
    auto *job = static_cast<Job *>(arg);
    job->counters->runs[job->index].fetch_add(1);
    // Indices 0, 1000, ... 79000 each forward one Count to the second pool, giving 80 forwarded
    // tasks for the 80000 jobs.
    if (job->index % 1000 == 0) {  // tasks may queue work on another pool
        ASSERT_EQ(threadpool_add(job->counters->other, Count, &job->counters->forwarded, 0), 0);
    }
}

// The flags test takes each value of kCreateFlags as its parameter.
class MfThreadPoolFlagsTest : public ::testing::TestWithParam<uint32_t> {};

INSTANTIATE_TEST_SUITE_P(PlainAndPolling, MfThreadPoolFlagsTest, ::testing::ValuesIn(kCreateFlags));

TEST_P(MfThreadPoolFlagsTest, ManyProducersRunEachTaskExactlyOnce)
{
    constexpr size_t producers = 8;
    constexpr size_t perProducer = 10000;
    threadpool_t *pool = threadpool_create(4, 512, GetParam(), "busy");
    threadpool_t *other = threadpool_create(2, 64, 0, "other");
    ASSERT_NE(pool, nullptr);
    ASSERT_NE(other, nullptr);
    Counters counters(producers * perProducer);
    counters.other = other;
    // The jobs are sized before the producers start, so their addresses stay fixed, and each
    // producer writes only its own slice of p * perProducer indices.
    std::vector<Job> jobs(producers * perProducer);
    std::vector<std::thread> threads;
    for (size_t p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (size_t i = 0; i < perProducer; ++i) {
                size_t index = p * perProducer + i;
                jobs[index] = Job{&counters, index};
                EXPECT_EQ(threadpool_add(pool, RunJob, &jobs[index], 0), 0);
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    // The busy pool is destroyed first because its tasks still add to the second pool, which must
    // stay alive until every forward has been queued.
    EXPECT_EQ(threadpool_destroy(pool, 0), 0);
    EXPECT_EQ(threadpool_destroy(other, 0), 0);
    size_t wrong = 0;
    for (auto &r : counters.runs) {
        wrong += r.load() != 1 ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0U);
    // 8 producers × 10000 jobs / 1000 = 80 forwarded tasks, all run by the graceful destroy of the
    // second pool.
    EXPECT_EQ(counters.forwarded.load(), static_cast<int>(producers * perProducer / 1000));
}

}  // namespace
