// The event manager on a private instance, and the network-stack options.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "comm/fabrpc_lib/netstack/event_manager.h"
#include "comm/fabrpc_lib/netstack/netstack_config.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace ryx::rpc {
namespace {

using namespace std::chrono_literals;

// Polls every 5 ms until the limit. A last check after the deadline counts a condition that turned
// true at the very end.
bool WaitFor(const std::function<bool()> &cond, std::chrono::milliseconds limit = 3000ms)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return cond();
}

class EventManagerTest : public ::testing::Test {
protected:
    // Each test gets a fresh, started manager. A failed start ends the test before its body runs.
    void SetUp() override { ASSERT_TRUE(mManager.Start(true)); }
    EventManager mManager;
};

TEST_F(EventManagerTest, TimerRunsUntilItReturnsFalse)
{
    std::atomic<int> runs{0};
    // The callback returns true on runs 1 to 3 and false on run 4. That removes the timer, so the
    // count must stay at 4 afterwards.
    uint64_t id = mManager.AddTimer([&runs]() { return ++runs < 4; }, 10);
    ASSERT_NE(id, 0U);
    ASSERT_TRUE(WaitFor([&]() { return runs.load() == 4; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(runs.load(), 4);
    EventManager::DeleteStatus status = EventManager::DEL_SUCCESS;
    // The timer removed itself, so a later delete finds nothing.
    EXPECT_FALSE(mManager.DelEvent(id, false, &status));
    EXPECT_EQ(status, EventManager::DEL_NOT_FOUND);
    // A period of 0 is refused with id 0.
    EXPECT_EQ(mManager.AddTimer([]() { return true; }, 0), 0U);
}

TEST_F(EventManagerTest, DelEventIsBusyWhileTheCallbackRuns)
{
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::atomic<bool> left{false};
    uint64_t id = mManager.AddTimer(
        [&]() {
            inside = true;
            while (!release) {
                std::this_thread::sleep_for(1ms);
            }
            left = true;
            return true;
        },
        10);
    ASSERT_TRUE(WaitFor([&]() { return inside.load(); }));
    EventManager::DeleteStatus status = EventManager::DEL_NOT_FOUND;
    // A delete while the callback is still running is refused as busy rather than waiting.
    EXPECT_FALSE(mManager.DelEvent(id, false, &status));
    EXPECT_EQ(status, EventManager::DEL_BUSY);
    release = true;
    ASSERT_TRUE(WaitFor([&]() { return left.load(); }));
    // The delete is retried because the callback's return may not yet be seen by the manager when
    // left turns true.
    ASSERT_TRUE(WaitFor([&]() { return mManager.DelEvent(id, false, &status); }));
    EXPECT_EQ(status, EventManager::DEL_SUCCESS);
}

TEST_F(EventManagerTest, DelayDelEventFromOwnCallbackStopsFurtherDispatch)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);  // stays readable: level-triggered
    std::atomic<int> runs{0};
    std::atomic<uint64_t> self{0};
    std::atomic<bool> delayed{false};
    EventHandlers handlers;
    handlers.mUserData.mFd = fds[0];
    handlers.mReadHandler = [&](const EventUserData *) {
        ++runs;
        // The handler can fire before AddEvent's id reaches self, so it spins until the id is
        // there.
        while (self.load() == 0) {
            std::this_thread::yield();
        }
        // Without this deferred delete, the pipe's unread byte would make the handler run again
        // and again.
        delayed = mManager.DelayDelEvent(self.load());
        return true;
    };
    self = mManager.AddEvent(handlers, -1);
    ASSERT_NE(self.load(), 0U);
    ASSERT_TRUE(WaitFor([&]() { return runs.load() >= 1; }));
    // This allows 300 ms for any second dispatch. The count must stay at 1.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(delayed.load());
    EventManager::DeleteStatus status;
    // Once the handler has returned, the deferred delete has removed the event.
    EXPECT_FALSE(mManager.DelEvent(self.load(), false, &status));
    EXPECT_EQ(status, EventManager::DEL_NOT_FOUND);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(EventManagerTest, FailedEpollRegistrationLeavesOthersServed)
{
    test::LogCapture capture;
    test::TempDir dir;
    std::string path = dir.Path() + "/plain";
    int file = open(path.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(file, 0);
    EventHandlers bad;
    bad.mUserData.mFd = file;  // regular files cannot be watched by epoll
    bad.mReadHandler = [](const EventUserData *) { return true; };
    // AddEvent still hands out an id. The epoll failure shows up only later, in the log from the
    // manager's thread.
    ASSERT_NE(mManager.AddEvent(bad, 0), 0U);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::atomic<int> reads{0};
    EventHandlers good;
    good.mUserData.mFd = fds[0];
    good.mReadHandler = [&](const EventUserData *data) {
        char c;
        EXPECT_EQ(read(data->mFd, &c, 1), 1);
        ++reads;
        return true;
    };
    ASSERT_NE(mManager.AddEvent(good, 0), 0U);
    std::atomic<int> ticks{0};
    ASSERT_NE(mManager.AddTimer([&]() { return ++ticks < 1000; }, 10), 0U);
    ASSERT_TRUE(WaitFor([&]() { return capture.HasLineEndingWith("Event manager failed to add epoll event"); }));
    ASSERT_EQ(write(fds[1], "y", 1), 1);
    EXPECT_TRUE(WaitFor([&]() { return reads.load() == 1; }));
    int before = ticks.load();
    // The timer keeps firing after the failed registration, so the manager's loop goes on.
    EXPECT_TRUE(WaitFor([&]() { return ticks.load() > before + 2; }));
    close(file);
    close(fds[0]);
    close(fds[1]);
}

TEST(EventManagerThreads, SetThreadNumLimits)
{
    test::LogCapture capture;
    EventManager manager;
    // The thread count is kept within 1 to 4: 0 becomes 1, and 9 becomes 4 with a warning.
    manager.SetThreadNum(0);
    EXPECT_EQ(manager.ThreadNum(), 1);
    manager.SetThreadNum(9);
    EXPECT_EQ(manager.ThreadNum(), 4);
    EXPECT_TRUE(capture.HasLineEndingWith("Set too many Event-Thread, so use 4 threads."));
    manager.SetThreadNum(2);
    ASSERT_TRUE(manager.Start(true));
    // A second Start on a running manager reports success.
    EXPECT_TRUE(manager.Start(true));
    // A CPU set whose size differs from the thread count (1 against 2) is rejected with a log
    // line.
    manager.SetCpuSet({0xFFFF});
    EXPECT_TRUE(
        capture.HasLineEndingWith("Invalid cpu set for event manager, the size 1 is not equal to thread number 2"));
}

// One row holds input options and the groups, total worker threads and per-thread CPUs expected
// after Load.
struct OptionCase {
    OptionMap options;
    std::vector<uint16_t> groups;
    uint32_t threads;
    std::vector<uint16_t> cpus;
};

TEST(NetStackOptions, Table)
{
    const uint16_t U = NetStackConfig::UNBOUND_CPU;
    // The thread count is the sum of the groups, 2 plus 3 makes 5. A CPU range binds only when its
    // length matches, so 4-8 (5 CPUs) binds and 4-7 leaves all unbound. A zero, oversized, too
    // long or non-numeric group list falls back to one group of one unbound thread.
    const OptionCase cases[] = {
        {{}, {1}, 1, {U}},
        {{{"worker.thread.groups", "2,3"}}, {2, 3}, 5, {U, U, U, U, U}},
        {{{"worker.thread.groups", "2,3"}, {"worker.thread.cpuset", "4-8"}}, {2, 3}, 5, {4, 5, 6, 7, 8}},
        {{{"worker.thread.groups", "2,3"}, {"worker.thread.cpuset", "4-7"}}, {2, 3}, 5, {U, U, U, U, U}},
        {{{"worker.thread.groups", "2,0"}}, {1}, 1, {U}},
        {{{"worker.thread.groups", "64,65"}}, {1}, 1, {U}},
        {{{"worker.thread.groups", "1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1"}}, {1}, 1, {U}},
        {{{"worker.thread.groups", "2,x"}}, {1}, 1, {U}},
    };
    for (const auto &c : cases) {
        OptionMap options = c.options;
        NetStackConfig config;
        // Load returns true even when values are refused and defaults are used.
        ASSERT_TRUE(config.Load(options));
        EXPECT_EQ(config.mWorkerGroups, c.groups);
        EXPECT_EQ(config.mWorkerThreadNum, c.threads);
        EXPECT_EQ(config.mWorkerCpuSet, c.cpus);
    }
}

// CPU numbers beyond what a CPU set holds leave the threads unbound, like a
// malformed range; the largest ones once overflowed the range's count or walk.
TEST(NetStackOptions, CpuRangesBeyondTheCpuSetAreRefused)
{
    const uint16_t U = NetStackConfig::UNBOUND_CPU;
    struct Case {
        const char *groups;
        const char *range;
        std::vector<uint16_t> cpus;
    };
    const Case cases[] = {
        {"1", "9223372036854775807-9223372036854775807", {U}},
        {"1", "99999999999999999999-99999999999999999999", {U}},
        {"1", "0-9223372036854775807", {U}},
        {"1", "1024-1024", {U}},
        {"4", "1021-1024", {U, U, U, U}},
        {"1", "1023-1023", {1023}},
        {"4", "1020-1023", {1020, 1021, 1022, 1023}},
        {"1", "0-0", {0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.range);
        // The same values go to the event-manager keys, so both CPU-set parsers must agree.
        OptionMap options = {{"worker.thread.groups", c.groups},
                             {"worker.thread.cpuset", c.range},
                             {"event.manager.thread.count", c.groups},
                             {"event.manager.thread.cpuset", c.range}};
        NetStackConfig config;
        ASSERT_TRUE(config.Load(options));
        EXPECT_EQ(config.mWorkerCpuSet, c.cpus);
        EXPECT_EQ(config.mEventMgrCpuSet, c.cpus);
    }
}

TEST(NetStackOptions, WarningScalarsAndKeysLeftToTheCaller)
{
    test::LogCapture capture;
    OptionMap options = {{"worker.thread.groups", "2,0"},
                         {"event.manager.thread.count", "127"},
                         {"peer.worker.group.index", "16"},
                         {"conn.recv_mode_threshold", "0"},
                         {"UCX_RNDV_THRESH", "8192"}};
    NetStackConfig config;
    config.Load(options);
    EXPECT_TRUE(capture.HasLineEndingWith("Invalid config in worker.thread.groups, the number less 1 is not allowed"));
    // The event-manager count is stored as given (127), with no clamp here.
    EXPECT_EQ(config.mEventMgrThreadNum, 127);
    // A group index of 16 is not kept and reads back as 0.
    EXPECT_EQ(config.mPeerWorkerGroupIndex, 0);
    EXPECT_EQ(config.mRecvModeThreshold, 0U);
    // Load removes each key it consumes and leaves unknown keys, as the UCX one, in the map for
    // the caller.
    EXPECT_EQ(options, (OptionMap{{"UCX_RNDV_THRESH", "8192"}}));
    long value = 0;
    // StringToLong allows leading whitespace. It rejects trailing characters and a redundant
    // leading zero ("00") but accepts a lone "0".
    EXPECT_TRUE(StringToLong(" 12", value));
    EXPECT_FALSE(StringToLong("12 ", value));
    EXPECT_FALSE(StringToLong("00", value));
    EXPECT_TRUE(StringToLong("0", value));
}

}  // namespace
}  // namespace ryx::rpc
