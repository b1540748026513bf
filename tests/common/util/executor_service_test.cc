#include "common/util/executor_service.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "common/util/error_info.h"
#include "support/log_capture.h"

using namespace ryx::common;

namespace {

std::vector<std::string> ThreadNames()
{
    std::vector<std::string> names;
    DIR *dir = opendir("/proc/self/task");
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    closedir(dir);
    return names;
}

size_t CountNamed(const std::string &name)
{
    auto names = ThreadNames();
    return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

// Workers count themselves in before they name themselves and log, so Start
// may return a moment before both are visible.
template <typename Pred>
bool Eventually(Pred pred)
{
    for (int i = 0; i < 500 && !pred(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

struct Recorder : Runable {
    Recorder(std::vector<int> *out, std::mutex *mu, int id) : mOut(out), mMu(mu), mId(id) {}
    void Run() override
    {
        std::lock_guard<std::mutex> guard(*mMu);
        mOut->push_back(mId);
    }
    std::vector<int> *mOut;
    std::mutex *mMu;
    int mId;
};

struct Gate : Runable {
    void Run() override
    {
        mEntered.set_value();
        mOpen.get_future().wait();
    }
    std::promise<void> mEntered;
    std::promise<void> mOpen;
};

struct Counter : Runable {
    explicit Counter(std::atomic<int> *n, std::atomic<int> *released = nullptr) : mN(n), mReleased(released) {}
    ~Counter() override
    {
        if (mReleased != nullptr) {
            mReleased->fetch_add(1);
        }
    }
    void Run() override { mN->fetch_add(1); }
    std::atomic<int> *mN;
    std::atomic<int> *mReleased;
};

template <typename F>
struct Lambda : Runable {
    explicit Lambda(F f) : mF(std::move(f)) {}
    void Run() override { mF(); }
    F mF;
};
template <typename F>
Ref<Runable> Task(F f)
{
    return Ref<Runable>(new Lambda<F>(std::move(f)));
}

TEST(ExecutorServiceTest, CreateLimitsThreadCount)
{
    ryx::test::LogCapture capture;
    EXPECT_NE(ExecutorService::Create(100, 1).Get(), nullptr);
    EXPECT_EQ(ExecutorService::Create(101, 1).Get(), nullptr);
    EXPECT_TRUE(capture.HasLineEndingWith("] The num of executor service thread must less than 100"));
}

TEST(ExecutorServiceTest, QueueCapacityAndOrder)
{
    auto zero = ExecutorService::Create(1, 0);
    ASSERT_TRUE(zero->Start());
    std::atomic<int> n{0};
    EXPECT_FALSE(zero->Execute(Ref<Runable>(new Counter(&n))));

    auto pool = ExecutorService::Create(1, 2);
    ASSERT_TRUE(pool->Start());
    Ref<Gate> gate(new Gate);
    auto entered = gate->mEntered.get_future();
    ASSERT_TRUE(pool->Execute(Ref<Runable>(gate.Get())));
    entered.wait();
    std::vector<int> order;
    std::mutex mu;
    EXPECT_TRUE(pool->Execute(Ref<Runable>(new Recorder(&order, &mu, 1))));
    EXPECT_TRUE(pool->Execute(Ref<Runable>(new Recorder(&order, &mu, 2))));
    EXPECT_FALSE(pool->Execute(Ref<Runable>(new Recorder(&order, &mu, 3))));
    gate->mOpen.set_value();
    pool->Stop();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(ExecutorServiceTest, ExecuteBeforeStartRunsAfterStart)
{
    ryx::test::LogCapture capture;
    auto pool = ExecutorService::Create(1, 10);
    std::atomic<int> n{0};
    EXPECT_TRUE(pool->Execute(Ref<Runable>(new Counter(&n))));
    EXPECT_TRUE(capture.HasLineEndingWith("] Failed assert as mStarted"));
    EXPECT_EQ(n.load(), 0);
    ASSERT_TRUE(pool->Start());
    size_t threads = ThreadNames().size();
    ASSERT_TRUE(pool->Start());
    EXPECT_EQ(ThreadNames().size(), threads);
    pool->Stop();
    EXPECT_EQ(n.load(), 1);
    EXPECT_EQ(pool->Execute(Ref<Runable>()), false);
}

TEST(ExecutorServiceTest, ThreadNamesAndStartLine)
{
    ryx::test::LogCapture capture;
    auto plain = ExecutorService::Create(1, 1);
    ASSERT_TRUE(plain->Start());
    EXPECT_TRUE(Eventually(
        [&] { return capture.HasLineEndingWith("] Thread NO.0 is started for executor service <executor>."); }));
    EXPECT_TRUE(Eventually([] { return CountNamed("executor") == 1u; }));
    auto named = ExecutorService::Create(2, 1);
    named->mName = "metaServiceCleaner";
    ASSERT_TRUE(named->Start());
    EXPECT_TRUE(Eventually([] { return CountNamed("metaServiceClea") == 2u; }));
    EXPECT_TRUE(Eventually([&] {
        return capture.HasLineEndingWith("] Thread NO.1 is started for executor service <metaServiceCleaner>.");
    }));
    named->Stop();
    EXPECT_EQ(CountNamed("metaServiceClea"), 0u);
}

TEST(ExecutorServiceTest, StopRunsEverythingQueuedAndRefusesAfter)
{
    auto pool = ExecutorService::Create(4, 2000);
    std::atomic<int> n{0};
    for (int i = 0; i < 1000; i++) {
        ASSERT_TRUE(pool->Execute(Ref<Runable>(new Counter(&n))));
    }
    ASSERT_TRUE(pool->Start());
    pool->Stop();
    EXPECT_EQ(n.load(), 1000);
    pool->Stop();  // second call: nothing
    std::atomic<int> late{0};
    EXPECT_FALSE(pool->Execute(Ref<Runable>(new Counter(&late))));
    EXPECT_EQ(late.load(), 0);
}

TEST(ExecutorServiceTest, FailingTasksAreLoggedAndTheWorkerGoesOn)
{
    ryx::test::LogCapture capture;
    auto pool = ExecutorService::Create(1, 10);
    ASSERT_TRUE(pool->Start());
    std::atomic<int> n{0};
    ASSERT_TRUE(pool->Execute(Task([] { throw std::runtime_error("boom"); })));
    ASSERT_TRUE(pool->Execute(Ref<Runable>(new Counter(&n))));
    ASSERT_TRUE(pool->Execute(Task([] { throw 5; })));
    ASSERT_TRUE(pool->Execute(Ref<Runable>(new Counter(&n))));
    pool->Stop();
    EXPECT_EQ(n.load(), 2);
    EXPECT_TRUE(capture.HasLineEndingWith("] boom with error code 0"));
    EXPECT_TRUE(capture.HasLineEndingWith("] Failed assert as error != nullptr"));
}

TEST(ExecutorServiceTest, DroppingAStartedPoolRunsAndReleasesItsTasks)
{
    std::atomic<int> n{0}, released{0};
    {
        auto pool = ExecutorService::Create(2, 100);
        ASSERT_TRUE(pool->Start());
        for (int i = 0; i < 50; i++) {
            pool->Execute(Ref<Runable>(new Counter(&n, &released)));
        }
    }
    EXPECT_EQ(n.load(), 50);
    EXPECT_EQ(released.load(), 50);
}

// Signals its run; the promise lives in the task, so the worker's last touch
// of it happens while the pool still holds the task.
struct Signal : Runable {
    void Run() override { mRan.set_value(); }
    bool RanWithin(std::chrono::seconds limit) { return mDone.wait_for(limit) == std::future_status::ready; }
    std::promise<void> mRan;
    std::future<void> mDone = mRan.get_future();
};

// An emptied worker watches the queue a while before it sleeps, and a
// producer wakes a sleeper only for entries beyond the watcher. Tasks queued
// before, during and after that watch must all run, one at a time (nothing
// else is queued), whether the watcher or a woken sleeper takes them.
TEST(ExecutorServiceTest, TasksQueuedAroundAnEmptiedWorkersWatchAllRun)
{
    const std::chrono::microseconds gaps[] = {std::chrono::microseconds(0), std::chrono::microseconds(30),
                                              std::chrono::microseconds(50), std::chrono::microseconds(70),
                                              std::chrono::microseconds(300)};
    for (uint16_t workers : {1, 4}) {
        auto pool = ExecutorService::Create(workers, 16);
        ASSERT_TRUE(pool->Start());
        for (int round = 0; round < 40; round++) {
            for (auto gap : gaps) {
                std::this_thread::sleep_for(gap);
                Ref<Signal> task(new Signal);
                ASSERT_TRUE(pool->Execute(Ref<Runable>(task.Get())));
                ASSERT_TRUE(task->RanWithin(std::chrono::seconds(10)))
                    << workers << " workers, gap " << gap.count() << " us";
            }
        }
        // A second task queued while one runs goes to another worker when
        // there is one, not behind the running task.
        if (workers > 1) {
            Ref<Gate> gate(new Gate);
            auto entered = gate->mEntered.get_future();
            ASSERT_TRUE(pool->Execute(Ref<Runable>(gate.Get())));
            entered.wait();
            Ref<Signal> task(new Signal);
            ASSERT_TRUE(pool->Execute(Ref<Runable>(task.Get())));
            EXPECT_TRUE(task->RanWithin(std::chrono::seconds(10)));
            gate->mOpen.set_value();
        }
        pool->Stop();  // with a worker watching the queue
    }
}

// A one-worker pool takes what is queued behind a task in one go. What it
// took and has not started still counts against the capacity, and runs in
// the queue's order, before a Stop's marker.
TEST(ExecutorServiceTest, EntriesTheOnlyWorkerTookAheadCountAndKeepTheirOrder)
{
    auto pool = ExecutorService::Create(1, 3);
    ASSERT_TRUE(pool->Start());
    std::vector<int> order;
    std::mutex mu;
    Ref<Gate> first(new Gate);
    auto firstEntered = first->mEntered.get_future();
    ASSERT_TRUE(pool->Execute(Ref<Runable>(first.Get())));
    firstEntered.wait();
    // Queued behind the first gate: a second gate and two recorders.
    Ref<Gate> second(new Gate);
    auto secondEntered = second->mEntered.get_future();
    ASSERT_TRUE(pool->Execute(Ref<Runable>(second.Get())));
    ASSERT_TRUE(pool->Execute(Ref<Runable>(new Recorder(&order, &mu, 1))));
    ASSERT_TRUE(pool->Execute(Ref<Runable>(new Recorder(&order, &mu, 2))));
    EXPECT_FALSE(pool->Execute(Ref<Runable>(new Recorder(&order, &mu, 9))));
    first->mOpen.set_value();
    secondEntered.wait();
    // The second gate runs, the two recorders wait: room for one more.
    EXPECT_TRUE(pool->Execute(Ref<Runable>(new Recorder(&order, &mu, 3))));
    EXPECT_FALSE(pool->Execute(Ref<Runable>(new Recorder(&order, &mu, 9))));
    std::thread stopper([&] { pool->Stop(); });
    second->mOpen.set_value();
    stopper.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
