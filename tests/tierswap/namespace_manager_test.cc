// The namespace manager against a recording fake swapper.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "tierswap/src/namespace_manager.h"
#include "tierswap/src/tier_swapper.h"
#include "tierswap/ts_test_util.h"

using namespace ryx::tierswap;
using ryx::tierswap::test::TsLogSink;
using ryx::tierswap::test::WaitFor;

namespace {

// Records the releases; optionally holds them at a gate, or passes them
// through a bounded queue of 4 whose consumer forgets them in the manager,
// as a submit thread would.
class FakeSwapper : public TierSwapper {
public:
    // Holds the manager so the consumer thread can forget buckets in it, as a submit thread would.
    explicit FakeSwapper(NamespaceManager &ns) : TierSwapper("fake"), mNs(ns) {}
    // Stops and joins the consumer before the members it uses are destroyed.
    ~FakeSwapper() override { StopConsumer(); }

    int32_t AsyncRemove(uint64_t buckId, uint64_t usrCtx) override
    {
        // The entry count is raised before the lock, so a test can see a call waiting at a closed
        // gate.
        ++mEntered;
        std::unique_lock<std::mutex> lock(mMutex);
        // A call waits while the gate is closed or, in bounded mode, while 4 ids are queued. It
        // always returns 0.
        mCond.wait(lock, [&] { return mGateOpen && (!mBounded || mQueue.size() < 4); });
        mCalls.emplace_back(buckId, usrCtx);
        if (mBounded) {
            mQueue.push_back(buckId);
            mCond.notify_all();
        }
        return 0;
    }
    void CloseGate()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mGateOpen = false;
    }
    void OpenGate()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mGateOpen = true;
        mCond.notify_all();
    }
    void StartConsumer()
    {
        mBounded = true;
        mConsumer = std::thread([this] {
            std::unique_lock<std::mutex> lock(mMutex);
            while (true) {
                // The consumer drains every queued id before honouring mStop, and wakes
                // AsyncRemove after each pop to free a slot. The lock is dropped around
                // RemoveBucket so the manager is never called with the fake's mutex held.
                mCond.wait(lock, [&] { return mStop || !mQueue.empty(); });
                if (mQueue.empty()) {
                    return;
                }
                uint64_t id = mQueue.front();
                mQueue.pop_front();
                mCond.notify_all();
                lock.unlock();
                if (mNs.RemoveBucket(id)) {
                    ++mForgotten;
                }
                lock.lock();
            }
        });
    }
    void StopConsumer()
    {
        if (mConsumer.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mMutex);
                mStop = true;
                mCond.notify_all();
            }
            mConsumer.join();
        }
    }
    std::vector<std::pair<uint64_t, uint64_t>> Calls()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }

    // The remaining overrides do nothing; only removals matter here.
    int32_t Initialize(const _ts_option_ &) override { return 0; }
    int32_t UnInitialize() override { return 0; }
    int32_t Start() override { return 0; }
    int32_t Stop() override { return 0; }
    int32_t CreateNamespace(const std::string &, uint16_t &) override { return 0; }
    int32_t RemoveNamespace(const std::string &) override { return 0; }
    int32_t AsyncAlloc(uint16_t, uint64_t, uint32_t) override { return 0; }
    int32_t AsyncWrite(uint16_t, uint64_t, uint64_t, uint32_t) override { return 0; }
    int32_t AsyncWrite2(uint64_t, uint64_t, uint32_t, uint64_t, uint32_t) override { return 0; }
    int32_t AsyncRead(uint64_t, uint64_t, uint64_t, uint32_t) override { return 0; }
    const std::string &GetFilePath(uint64_t) override { return mName; }
    uint64_t GetFileOffset(uint64_t) override { return 0; }
    std::string ToString() override { return ""; }

    // Atomic so WaitFor can read them from the test thread.
    std::atomic<int> mForgotten{0};
    std::atomic<int> mEntered{0};

private:
    NamespaceManager &mNs;
    std::mutex mMutex;
    std::condition_variable mCond;
    bool mGateOpen = true;
    bool mBounded = false;
    bool mStop = false;
    std::deque<uint64_t> mQueue;
    std::vector<std::pair<uint64_t, uint64_t>> mCalls;
    std::thread mConsumer;
};

class NamespaceManagerTest : public testing::Test {
protected:
    void SetUp() override
    {
        TsLogSink::Install();
        ASSERT_EQ(mNs.Initialize(), 0);
    }
    // The gate is opened first, so a clean thread held in AsyncRemove can finish before
    // UnInitialize waits for it.
    void TearDown() override
    {
        mFake.OpenGate();
        if (mNs.IsInitialized()) {
            mNs.UnInitialize();
        }
    }
    uint16_t Create(const std::string &name)
    {
        // 0xFFFF marks an id that CreateNamespace never set.
        uint16_t id = 0xFFFF;
        EXPECT_EQ(mNs.CreateNamespace(name, id), 0) << name;
        return id;
    }
    bool Removed(const std::string &name)
    {
        // Removal runs on the manager's clean thread, so completion is seen by waiting for its log
        // line.
        return WaitFor([&] { return TsLogSink::Has("Namespace '" + name + "' removed, id is "); });
    }

    NamespaceManager mNs;
    // Declared after mNs: it is built with a reference to mNs and destroyed first, so its consumer
    // is joined while mNs still exists.
    FakeSwapper mFake{mNs};
};

TEST_F(NamespaceManagerTest, IdsAreDrawnLowestFirst)
{
    EXPECT_EQ(Create("a"), 0);
    EXPECT_EQ(Create("b"), 1);
    EXPECT_EQ(Create("c"), 2);
    EXPECT_TRUE(TsLogSink::Has("Namespace 'b' created, id is 1", TS_LOG_INFO));
    uint16_t id = 0;
    // A duplicate name returns -9 and leaves id alone; an empty name returns -3.
    EXPECT_EQ(mNs.CreateNamespace("a", id), -9);
    EXPECT_EQ(id, 0);
    EXPECT_TRUE(TsLogSink::Has("Namespace 'a' already existed", TS_LOG_WARN));
    EXPECT_EQ(mNs.CreateNamespace("", id), -3);
    EXPECT_TRUE(TsLogSink::Has("Namespace '' is empty", TS_LOG_ERROR));
    ASSERT_EQ(mNs.AsyncRemoveNamespace(&mFake, "b", 0), 0);
    EXPECT_TRUE(TsLogSink::Has("Will async remove namespace b  with 0", TS_LOG_INFO));
    ASSERT_TRUE(Removed("b"));
    EXPECT_FALSE(mNs.IsNamespaceIdValid(1));
    // Ids come lowest free first: after b's id 1 is freed, d takes 1 and e takes 3.
    EXPECT_EQ(Create("d"), 1);
    EXPECT_EQ(Create("e"), 3);

    // Removing an unknown name is still accepted (0); the failure only shows in the log.
    ASSERT_EQ(mNs.AsyncRemoveNamespace(&mFake, "zz", 0), 0);
    EXPECT_TRUE(WaitFor([] { return TsLogSink::Has("Namespace 'zz' doesn't exist", TS_LOG_WARN); }));
}

TEST_F(NamespaceManagerTest, AllIdsInUse)
{
    uint16_t id = 0;
    for (uint32_t i = 0; i < NamespaceManager::MAX_NAMESPACES; ++i) {
        ASSERT_EQ(mNs.CreateNamespace("n" + std::to_string(i), id), 0);
    }
    // All 65536 ids are given out, the last being 65535, and one more returns -10.
    EXPECT_EQ(id, 65535);
    EXPECT_EQ(mNs.CreateNamespace("one-more", id), -10);
    EXPECT_TRUE(TsLogSink::Has("Failed to create namespace 'one-more' as the total namespaces >= 65536", TS_LOG_ERROR));
}

TEST_F(NamespaceManagerTest, RemovalReleasesEveryRecordedBucketOnce)
{
    uint16_t ns = Create("a");
    uint16_t other = Create("o");
    std::vector<uint64_t> ids;
    for (uint32_t b = 0; b < 3; ++b) {
        ids.push_back(FBId::Make(ns, 0, 0, b).Whole());
        EXPECT_EQ(mNs.AddBucket(ids.back()), 0);
    }
    // A bucket whose namespace field names no namespace is refused with -9.
    EXPECT_EQ(mNs.AddBucket(FBId::Make(77, 0, 0, 1).Whole()), -9);
    EXPECT_TRUE(TsLogSink::Has("NamespaceId '77' doesn't exist", TS_LOG_WARN));
    EXPECT_EQ(mNs.AddBucket(FBId::Make(other, 0, 0, 9).Whole()), 0);

    ASSERT_EQ(mNs.AsyncRemoveNamespace(&mFake, "a", 0), 0);
    ASSERT_TRUE(Removed("a"));
    auto calls = mFake.Calls();
    ASSERT_EQ(calls.size(), 3u);
    std::set<uint64_t> released;
    for (const auto &call : calls) {
        // Each recorded bucket of a is released once, with its id passed as the user context too;
        // the other namespace's bucket is not touched.
        EXPECT_EQ(call.first, call.second);
        released.insert(call.first);
    }
    EXPECT_EQ(released, std::set<uint64_t>(ids.begin(), ids.end()));
    // The "removed" line follows the releases.
    auto lines = TsLogSink::Snapshot();
    EXPECT_EQ(lines.back().second.find("Namespace 'a' removed, id is 0") != std::string::npos, true);

    // After removal the namespace's id no longer accepts buckets. Its drained ids are still
    // tracked until each is forgotten once by RemoveBucket.
    EXPECT_EQ(mNs.AddBucket(ids[0]), -9);
    // Each drained id is forgotten once; the other namespace keeps its own.
    EXPECT_TRUE(mNs.RemoveBucket(ids[1]));
    EXPECT_FALSE(mNs.RemoveBucket(ids[1]));
    EXPECT_TRUE(mNs.RemoveBucket(FBId::Make(other, 0, 0, 9).Whole()));
    EXPECT_FALSE(mNs.RemoveBucket(FBId::Make(other, 0, 0, 9).Whole()));
}

TEST_F(NamespaceManagerTest, ManyBucketsThroughASmallQueue)
{
    uint16_t ns = Create("big");
    for (uint32_t b = 0; b < 10000; ++b) {
        // 10000 ids with varied file and path fields. The bounded queue of 4 makes the clean
        // thread wait on the consumer, which forgets ids while removal goes on.
        ASSERT_EQ(mNs.AddBucket(FBId::Make(ns, b % 2, b % 7, b).Whole()), 0);
    }
    mFake.StartConsumer();
    ASSERT_EQ(mNs.AsyncRemoveNamespace(&mFake, "big", 0), 0);
    ASSERT_TRUE(Removed("big"));
    ASSERT_TRUE(WaitFor([&] { return mFake.mForgotten.load() == 10000; })) << mFake.mForgotten.load();
    mFake.StopConsumer();
    EXPECT_EQ(mFake.Calls().size(), 10000u);
}

TEST_F(NamespaceManagerTest, UnInitializeWithAFullCleanQueueReturns)
{
    uint16_t ns = Create("held");
    ASSERT_EQ(mNs.AddBucket(FBId::Make(ns, 0, 0, 0).Whole()), 0);
    // With the gate closed, the clean thread blocks in its first AsyncRemove, and 2000 more
    // removal requests queue behind it.
    mFake.CloseGate();
    ASSERT_EQ(mNs.AsyncRemoveNamespace(&mFake, "held", 0), 0);
    ASSERT_TRUE(WaitFor([&] { return mFake.mEntered.load() == 1; }));  // the clean thread waits at the gate
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(mNs.AsyncRemoveNamespace(&mFake, "w" + std::to_string(i), 0), 0);
    }
    auto done = std::async(std::launch::async, [&] { mNs.UnInitialize(); });
    // The gate opens only once the manager is marked down: on a loaded
    // machine the clean thread could otherwise take "w0" first.
    ASSERT_TRUE(WaitFor([&] { return !mNs.IsInitialized(); }));
    // UnInitialize must still be waiting on the blocked clean thread after 50 ms, and it returns
    // once the gate opens.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    mFake.OpenGate();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(mNs.IsInitialized());
    // It ended at its flag test: none of the waiting requests ran.
    EXPECT_FALSE(TsLogSink::Has("Namespace 'w0' doesn't exist"));
}

TEST_F(NamespaceManagerTest, LifeCycle)
{
    EXPECT_EQ(mNs.Initialize(), 0);
    // A second Initialize only warns and returns 0.
    EXPECT_TRUE(TsLogSink::Has("Namespace manager already initialized", TS_LOG_WARN));
    Create("a");
    mNs.UnInitialize();
    // After UnInitialize the test expects the clean thread to log a null task and the namespaces
    // to be gone. A second UnInitialize only warns.
    EXPECT_TRUE(WaitFor([] { return TsLogSink::Has("Task dequeued for clean ns is null", TS_LOG_ERROR); }));
    EXPECT_FALSE(mNs.IsNamespaceIdValid(0));
    mNs.UnInitialize();
    EXPECT_TRUE(TsLogSink::Has("Namespace manager is not initialized", TS_LOG_WARN));
    ASSERT_EQ(mNs.Initialize(), 0);
    // After a restart, ids start again from 0 and removal works.
    EXPECT_EQ(Create("a"), 0);
    ASSERT_EQ(mNs.AsyncRemoveNamespace(&mFake, "a", 0), 0);
    EXPECT_TRUE(Removed("a"));
}

}  // namespace
