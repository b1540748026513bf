// The aggregators' worker pools: core workers, temporary
// workers added by Resize, and Stop with busy and temporary workers. Tasks
// here record where they ran and can be held at a gate.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quarn/server/shuffle/aggregator.h"
#include "shared_fake_bm.h"
#include "support/log_capture.h"

namespace {

using ryx::common::MakeRef;
using ryx::common::Ref;
using namespace ryx::quarn;

// Compared with the level of each captured log line to find the error that an escaping exception
// leaves behind.
constexpr int LEVEL_ERROR = 4;  // spdlog's err

// Shared by the probe tasks of one case.
struct Probe {
    // Guards open, inside and threads. The condition variable changed is signalled both when a
    // task enters the gate and when the gate opens, so WaitInside and the gated tasks share it.
    std::mutex mutex;
    std::condition_variable changed;
    // Starts open, so tests call Close before queuing GATED tasks they want held.
    bool open = true;
    int inside = 0;  // tasks held at the gate
    // Atomic so the tests can poll it without taking the mutex. A run is counted only after the
    // task passes the gate.
    std::atomic<int> runs{0};
    std::vector<std::string> threads;

    // No notify is needed here: closing only makes later GATED tasks block, and tasks already past
    // the gate go on.
    void Close()
    {
        std::lock_guard<std::mutex> guard(mutex);
        open = false;
    }
    // notify_all wakes every GATED task waiting in DoAggregate; each then rechecks its predicate
    // and leaves.
    void Open()
    {
        std::lock_guard<std::mutex> guard(mutex);
        open = true;
        changed.notify_all();
    }
    // Returns false if fewer than count tasks reach the gate within 30 seconds; each entering task
    // signals changed.
    bool WaitInside(int count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return inside >= count; });
    }
};

// The buffer is zero-filled, so the result is an empty string rather than garbage if the name
// cannot be read.
std::string ThreadName()
{
    char name[32] = {0};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

// GATED waits until the probe is open, FREE passes at once, and THROW passes at once and then
// throws after its run is counted.
enum class Mode { GATED, FREE, THROW };

class ProbeTask : public AggregateTask {
public:
    // Every probe carries the same request and blob; only the shared probe and the mode differ
    // between tasks.
    ProbeTask(std::shared_ptr<Probe> probe, const Ref<BlobManager> &manager, Mode mode)
        : AggregateTask(LocalBlobCommitRequest("app", 1, 0, 0, 1, 0, 0, "", false), Blob(), manager, HASH),
          mProbe(std::move(probe)),
          mMode(mode)
    {}

    // Records the worker's thread name and raises inside under the lock before waiting, so
    // WaitInside sees a held task as soon as it is held. It lowers inside and counts the run only
    // after passing the gate.
    uint32_t DoAggregate() override
    {
        std::unique_lock<std::mutex> lock(mProbe->mutex);
        mProbe->threads.push_back(ThreadName());
        ++mProbe->inside;
        mProbe->changed.notify_all();
        // The mode is checked first, so FREE and THROW tasks never block, even while the gate is
        // closed.
        mProbe->changed.wait(lock, [this] { return mMode != Mode::GATED || mProbe->open; });
        --mProbe->inside;
        mProbe->runs.fetch_add(1);
        if (mMode == Mode::THROW) {
            throw std::runtime_error("boom");
        }
        return 0;
    }

private:
    // A fresh local blob for each task, so no two probes share blob state.
    static Ref<LocalBlob> Blob()
    {
        auto blob = MakeRef<LocalBlob>();
        blob->mBmId = std::string(59, 'L') + "=";
        blob->mTaskId = "Spark_app_0_1_2_3";
        return blob;
    }

    std::shared_ptr<Probe> mProbe;
    Mode mMode;
};

// Threads of this process with the given name.
size_t ThreadsNamed(const std::string &name)
{
    // Reads the comm file of each entry under /proc/self/task. The "." and ".." entries have no
    // comm file, so getline fails and they are not counted. Returns 0 if the directory cannot be
    // opened.
    size_t count = 0;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return 0;
    }
    while (dirent *entry = readdir(dir)) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string text;
        if (std::getline(comm, text) && text == name) {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

// Polls every 10 ms, up to 3000 times (about 30 seconds), then checks once more, so a condition
// that turns true during the last sleep still counts.
template <typename Condition>
bool WaitFor(Condition condition)
{
    for (int i = 0; i < 3000; ++i) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

class AggregatorTest : public ::testing::Test {
protected:
    // Wrapped so that a fatal assertion inside the reset ends SetUp.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ryx::test::ResetSharedFakeBm(mFake));
        mFake->record = false;  // the local blobs' frees answer 0 quietly
    }
    void TearDown() override
    {
        // Puts the tuning statics back to their defaults so a test that shortens the idle time or
        // the window does not affect the next test.
        Aggregator::TestAccess::gIdleMs = Aggregator::TEMPORARY_IDLE_MS;
        Aggregator::TestAccess::gResizeWindowMs = Aggregator::RESIZE_WINDOW_MS;
        mFake->record = true;
    }
    // Create may return null; the name is set only on success, and the tests find worker threads
    // by this name.
    Ref<Aggregator> Make(uint16_t core, uint32_t max, const std::string &name = "shuffleAggrN")
    {
        auto aggregator = Aggregator::Create(core, mQueue, max);
        if (aggregator) {
            aggregator->mName = name;
        }
        return aggregator;
    }
    // An ASSERT here returns only from this helper. Every pushed task shares mProbe, so runs and
    // threads add up across all of them.
    void Queue(int count, Mode mode = Mode::GATED)
    {
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(mQueue->Push(MakeRef<ProbeTask>(mProbe, mManager, mode)));
        }
    }
    // Resize once the window since the previous start has passed.
    void ResizeTo(Aggregator &aggregator, uint16_t running)
    {
        // The 20 ms margin puts the Resize call just past the window. The running count is
        // streamed so a failure shows the actual value.
        std::this_thread::sleep_for(std::chrono::milliseconds(Aggregator::TestAccess::gResizeWindowMs + 20));
        aggregator.Resize();
        EXPECT_TRUE(WaitFor([&] { return aggregator.mRunningThreadNum.load() == running; }))
            << aggregator.mRunningThreadNum.load();
    }

    FakeBm *mFake = nullptr;
    Ref<AggregateTaskQueue> mQueue = MakeRef<AggregateTaskQueue>(2000);
    Ref<BlobManager> mManager = MakeRef<BlobManager>(7);
    std::shared_ptr<Probe> mProbe = std::make_shared<Probe>();
};

TEST_F(AggregatorTest, StartBringsUpNamedCoreWorkersAndCoreZeroQueuesNothing)
{
    {
        ryx::test::LogCapture log;
        // Four core workers, with room for 16 temporary workers up to the maximum of 20; the count
        // is already 4 when Start returns.
        auto aggregator = Make(4, 20, "shuffleAggrN");
        ASSERT_TRUE(aggregator->Start());
        EXPECT_EQ(aggregator->mRunningThreadNum.load(), 4);
        // A worker counts itself before it takes its name and logs.
        EXPECT_TRUE(WaitFor([] { return ThreadsNamed("shuffleAggrN") == 4; }));
        for (int n = 0; n < 4; ++n) {
            const std::string line = "] Thread NO." + std::to_string(n) + " is started for shuffle data aggregator";
            EXPECT_TRUE(WaitFor([&] { return log.HasLineEndingWith(line); }));
        }
        // A second Start returns true without starting more workers.
        EXPECT_TRUE(aggregator->Start());  // once
        aggregator->Stop();
        // Read right after Stop, with no wait, so Stop is expected to have ended the core workers
        // before returning.
        EXPECT_EQ(ThreadsNamed("shuffleAggrN"), 0u);
        EXPECT_EQ(mQueue->mCount, 0u);
    }
    // With no core workers, Stop has no worker to signal, so the queue stays empty.
    auto idle = Make(0, 20);
    EXPECT_TRUE(idle->Start());
    idle->Stop();
    EXPECT_EQ(mQueue->mCount, 0u);
}

TEST_F(AggregatorTest, ResizeAddsTemporaryWorkersOncePerWindowThenHelpsAtTheMaximum)
{
    // A long idle time keeps the temporary workers alive for the whole test; a 300 ms window keeps
    // the waits short.
    Aggregator::TestAccess::gIdleMs = 60000;
    Aggregator::TestAccess::gResizeWindowMs = 300;
    auto aggregator = Make(6, 20);
    ASSERT_TRUE(aggregator->Start());
    // Each Resize outside the window adds as many workers as the core count, capped at the
    // maximum: 6 to 12, then 18, then 20, not 24.
    aggregator->Resize();
    EXPECT_TRUE(WaitFor([&] { return aggregator->mRunningThreadNum.load() == 12; }));
    aggregator->Resize();  // inside the window: nothing starts
    ResizeTo(*aggregator, 18);
    ResizeTo(*aggregator, 20);
    EXPECT_TRUE(WaitFor([] { return ThreadsNamed("shuffleAggrN") == 20; }));

    // Every worker held: at the maximum the caller runs one queued task
    // itself, and the next call outside the window does so again.
    mProbe->Close();
    // Twenty gated tasks take every worker, so no worker is free for the FREE tasks queued below.
    Queue(20);
    ASSERT_TRUE(mProbe->WaitInside(20));
    const std::string self = ThreadName();
    // In each round the FREE task can only run on the thread calling Resize; runs then equals the
    // round number, and the last recorded thread is the test's own.
    for (int round = 1; round <= 2; ++round) {
        Queue(1, Mode::FREE);
        std::this_thread::sleep_for(std::chrono::milliseconds(Aggregator::TestAccess::gResizeWindowMs + 20));
        aggregator->Resize();
        EXPECT_EQ(mProbe->runs.load(), round);
        EXPECT_EQ(mProbe->threads.back(), self);
    }
    EXPECT_EQ(aggregator->mRunningThreadNum.load(), 20);
    mProbe->Open();
    // Twenty gated tasks plus the two FREE tasks the caller ran gives 22.
    ASSERT_TRUE(WaitFor([&] { return mProbe->runs.load() == 22; }));

    // 14 temporary workers alive: Stop ends them all, and the aggregator can
    // go at once.
    aggregator->Stop();
    EXPECT_EQ(aggregator->mRunningThreadNum.load(), 0);
    EXPECT_TRUE(WaitFor([] { return ThreadsNamed("shuffleAggrN") == 0; }));
    // Releasing the aggregator right after Stop checks that nothing still running depends on it.
    aggregator = nullptr;
}

TEST_F(AggregatorTest, IdleTemporaryWorkerEnds)
{
    // With a 100 ms idle time, the one temporary worker that Resize adds (numbered 1, after core
    // worker 0) ends soon after it starts, having nothing to run.
    Aggregator::TestAccess::gIdleMs = 100;
    ryx::test::LogCapture log;
    auto aggregator = Make(1, 2);
    ASSERT_TRUE(aggregator->Start());
    aggregator->Resize();
    EXPECT_TRUE(WaitFor([&] { return log.HasLineEndingWith("] Thread NO.1 is ended"); }));
    EXPECT_TRUE(WaitFor([&] { return aggregator->mRunningThreadNum.load() == 1; }));
    aggregator->Stop();
}

TEST_F(AggregatorTest, StopEndsBusyWorkersWithoutRunningQueuedTasks)
{
    auto aggregator = Make(4, 20);
    ASSERT_TRUE(aggregator->Start());
    // Four gated tasks hold all four core workers, so the 100 tasks queued next have no worker to
    // run them.
    mProbe->Close();
    Queue(4);
    ASSERT_TRUE(mProbe->WaitInside(4));
    Queue(100);
    // Kept to check afterwards that the queue, not the aggregator, holds the queued tasks.
    Ref<AggregateTask> queued = mQueue->mTasks.back();
    std::atomic<bool> stopped{false};
    // Stop runs on its own thread because it does not return while the workers are held at the
    // gate.
    std::thread stopper([&] {
        aggregator->Stop();
        stopped = true;
    });
    EXPECT_TRUE(WaitFor([&] { return mQueue->mCount == 104; }));  // the four notices go first
    // The workers are still held, so Stop has not returned yet.
    EXPECT_FALSE(stopped.load());
    mProbe->Open();
    stopper.join();
    // Only the four held tasks ran; the workers ended on Stop's notices instead of taking the 100
    // queued tasks.
    EXPECT_EQ(mProbe->runs.load(), 4);
    // Back to 100: the four notices were consumed and the queued tasks were left in place.
    EXPECT_EQ(mQueue->mCount, 100u);
    aggregator->Stop();  // a second Stop does nothing
    EXPECT_EQ(mQueue->mCount, 100u);
    aggregator = nullptr;
    // Two references: this one and the queue's. The released aggregator holds none.
    EXPECT_EQ(queued->RefCount(), 2);
    mQueue = nullptr;
    EXPECT_EQ(queued->RefCount(), 1);
    // Destroying the queue did not run any of its tasks.
    EXPECT_EQ(mProbe->runs.load(), 4);
}

TEST_F(AggregatorTest, EscapingExceptionIsLoggedAndTheWorkerGoesOn)
{
    ryx::test::LogCapture log;
    // One core worker and no Resize, so both tasks must run on that single worker.
    auto aggregator = Make(1, 20);
    ASSERT_TRUE(aggregator->Start());
    Queue(1, Mode::THROW);
    Queue(1, Mode::FREE);
    // The THROW task counts its run before throwing, so 2 means the worker went on to the FREE
    // task after the exception.
    EXPECT_TRUE(WaitFor([&] { return mProbe->runs.load() == 2; }));
    aggregator->Stop();
    bool logged = false;
    for (const auto &line : log.Lines()) {
        logged = logged || (line.first == LEVEL_ERROR && line.second.find("boom") != std::string::npos);
    }
    EXPECT_TRUE(logged);
    // Both entries carry the worker's name, not the test thread's, showing the worker survived the
    // exception.
    EXPECT_EQ(mProbe->threads, (std::vector<std::string>{"shuffleAggrN", "shuffleAggrN"}));
}

}  // namespace
