// Failure paths of the NVMe file swapper, through the libaio seam or on
// real paths: every accepted request completes exactly once.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <thread>

#include "tierswap/swapper_fixture.h"

using namespace ryx::tierswap;
using namespace ryx::tierswap::test;

namespace {

std::atomic<int> gFailSubmits{0};
std::atomic<int> gSubmitError{0};
std::atomic<int> gSubmitDelayUs{0};
std::atomic<int> gEventOverrides{0};
std::atomic<long> gEventResult{0};
std::atomic<bool> gHideAtSubmit{false};
std::atomic<bool> gHoldEvents{false};

bool IsWake(const void *data)
{
    return data == &NVMeFileSwapper::HARVEST_WAKE;
}

int FakeSubmit(io_context_t ctx, long nr, struct iocb **iocbs)
{
    if (!IsWake(iocbs[0]->data)) {
        if (gSubmitDelayUs.load() > 0) {
            usleep(static_cast<useconds_t>(gSubmitDelayUs.load()));
        }
        int left = gFailSubmits.load();
        while (left > 0 && !gFailSubmits.compare_exchange_weak(left, left - 1)) {
        }
        if (left > 0) {
            return -gSubmitError.load();
        }
    }
    return io_submit(ctx, nr, iocbs);
}

int FakeGetevents(io_context_t ctx, long minNr, long nr, struct io_event *events, struct timespec *timeout)
{
    // The submit thread's look right after a submission does not wait: as
    // if the request were still on its way.
    if (gHideAtSubmit.load() && timeout != nullptr && timeout->tv_sec == 0 && timeout->tv_nsec == 0) {
        return 0;
    }
    // Every completion stays in the context until released: requests stay in flight.
    if (gHoldEvents.load()) {
        usleep(1000);
        return 0;
    }
    int n = io_getevents(ctx, minNr, nr, events, timeout);
    for (int i = 0; i < n; ++i) {
        if (!IsWake(events[i].data) && gEventOverrides.load() > 0) {
            gEventOverrides.fetch_sub(1);
            events[i].res = static_cast<unsigned long>(gEventResult.load());
        }
    }
    return n;
}

class SwapperFailureTest : public SwapperTest {
protected:
    void SetUp() override
    {
        SwapperTest::SetUp();
        gFailSubmits = 0;
        gSubmitDelayUs = 0;
        gEventOverrides = 0;
        gHideAtSubmit = false;
        gHoldEvents = false;
        gTsAioOps.submit = FakeSubmit;
        gTsAioOps.getevents = FakeGetevents;
    }
    uint16_t PathOf(const _swap_completion_rec_ &rec) { return FBId(rec.buckId).PathIndex(); }
};

TEST_F(SwapperFailureTest, FailedSubmissionTakesThePathOut)
{
    StartSwapper(Options(2));
    std::vector<uint16_t> order = Swapper()->QueuesInService();
    std::vector<char> buf(8192, 's');
    _swap_completion_rec_ a = WriteOne(buf, 1);
    _swap_completion_rec_ b = WriteOne(buf, 2);
    ASSERT_EQ(PathOf(a), order[0]);
    ASSERT_EQ(PathOf(b), order[1]);

    gSubmitError = EIO;
    gFailSubmits = 1;
    _swap_completion_rec_ c = WriteOne(buf, 3);
    EXPECT_EQ(c.status, -12);
    EXPECT_EQ(c.ioType, 2u);
    EXPECT_EQ(c.size, 8192u);
    EXPECT_EQ(c.usrCtx, 3u);
    EXPECT_TRUE(TsLogSink::Has("thread NO." + std::to_string(order[0]) + " device error", TS_LOG_WARN));
    EXPECT_TRUE(TsLogSink::Has("failed to submit io errno "));
    EXPECT_EQ(Swapper()->QueuesInService(), std::vector<uint16_t>{order[1]});

    for (int i = 0; i < 3; ++i) {
        _swap_completion_rec_ rec = WriteOne(buf, 10 + i);
        EXPECT_EQ(rec.status, 0);
        EXPECT_EQ(PathOf(rec), order[1]);
    }
    // What the bad path holds is still read; nothing more is written there.
    std::vector<char> back(8192, 0);
    EXPECT_EQ(TierSwapAsyncWrite2(mSwap, a.buckId, 19, 0, reinterpret_cast<uintptr_t>(buf.data()), 8192), -1);
    EXPECT_EQ(TierSwapAsyncRead(mSwap, a.buckId, 20, reinterpret_cast<uintptr_t>(back.data()), 8192), 0);
    EXPECT_EQ(TierSwapAsyncRead(mSwap, b.buckId, 21, reinterpret_cast<uintptr_t>(buf.data()), 8192), 0);
    ASSERT_TRUE(mRecorder.WaitFor(8));
    EXPECT_EQ(back, buf);
    for (const auto &rec : mRecorder.Records()) {
        if (rec.usrCtx == 20) {
            EXPECT_EQ(rec.status, 0);
        }
    }
    for (const auto &entry : mRecorder.ByCtx()) {
        EXPECT_EQ(entry.second, 1) << entry.first;
    }
}

// A request not done when its submission returns is delivered by the
// harvest thread, which sleeps while nothing is in flight and must wake for
// it; a short one found there still fails.
TEST_F(SwapperFailureTest, LateCompletionsWakeTheIdleHarvestThread)
{
    StartSwapper(Options(1));
    gHideAtSubmit = true;
    std::vector<char> buf(8192, 'l');
    std::vector<_swap_completion_rec_> written;
    for (uint64_t i = 0; i < 3; ++i) {
        written.push_back(WriteOne(buf, i));
        EXPECT_EQ(written.back().status, 0);
    }
    gEventResult = 4096;
    gEventOverrides = 1;
    EXPECT_EQ(WriteOne(buf, 3).status, 1);
    EXPECT_EQ(mRecorder.Threads(), (std::map<std::string, int>{{"tierswapHav0", 4}}));

    gHideAtSubmit = false;
    std::vector<char> back(8192, 0);
    ASSERT_EQ(TierSwapAsyncRead(mSwap, written[1].buckId, 4, reinterpret_cast<uintptr_t>(back.data()), 8192), 0);
    ASSERT_TRUE(mRecorder.WaitForCtx(4));
    EXPECT_EQ(back, buf);
    for (const auto &entry : mRecorder.ByCtx()) {
        EXPECT_EQ(entry.second, 1) << entry.first;
    }
}

// A handler the submit thread runs may queue more requests than the queue
// holds: the submit thread must never wait for room only it can make.
TEST_F(SwapperFailureTest, HandlerOnTheSubmitThreadQueuesPastTheCapacity)
{
    struct Chain {
        uint64_t swap = 0;
        uint16_t ns = 0;
        CompletionRecorder *recorder = nullptr;
        std::vector<char> buf = std::vector<char>(4096, 'c');
        static void Handler(const _swap_completion_rec_ *rec, uint64_t ctx)
        {
            auto *chain = reinterpret_cast<Chain *>(ctx);
            for (uint64_t next = 1; rec->usrCtx == 0 && next <= 6; ++next) {
                EXPECT_EQ(TierSwapAsyncWrite(chain->swap, chain->ns, next,
                                             reinterpret_cast<uintptr_t>(chain->buf.data()), 4096),
                          0);
            }
            chain->recorder->Add(*rec);
        }
    } chain;
    chain.recorder = &mRecorder;
    _ts_option_ options = Options(1);
    options.swapQueueCapacityPerPath = 2;
    std::string name = "chain-" + std::to_string(getpid());
    ASSERT_EQ(TierSwapCreate(TS_TYPE_NVME_FILE, name.c_str(), &mSwap), 0);
    mHandler = TierSwapRegisterSwapCompletionHandler(mSwap, &Chain::Handler, reinterpret_cast<uintptr_t>(&chain));
    ASSERT_NE(mHandler, 0u);
    ASSERT_EQ(TierSwapInitialize(mSwap, options), 0);
    ASSERT_EQ(TierSwapCreateNamespace(mSwap, "ns", &chain.ns), 0);
    chain.swap = mSwap;
    ASSERT_EQ(TierSwapAsyncWrite(mSwap, chain.ns, 0, reinterpret_cast<uintptr_t>(chain.buf.data()), 4096), 0);
    ASSERT_TRUE(mRecorder.WaitFor(7));
    for (const auto &entry : mRecorder.ByCtx()) {
        EXPECT_EQ(entry.second, 1) << entry.first;
    }
    for (const auto &rec : mRecorder.Records()) {
        EXPECT_EQ(rec.status, 0);
    }
    TierSwapUnInitialize(mSwap, mHandler);  // no completion may reach chain once it is gone
    mHandler = 0;
}

TEST_F(SwapperFailureTest, FailedOrShortRequests)
{
    StartSwapper(Options(2));
    std::vector<uint16_t> order = Swapper()->QueuesInService();
    std::vector<char> buf(8192, 'f');

    // 4096 bytes moved of 8192: status 1, the path stays.
    gEventResult = 4096;
    gEventOverrides = 1;
    _swap_completion_rec_ shortRec = WriteOne(buf, 1);
    EXPECT_EQ(shortRec.status, 1);
    EXPECT_EQ(Swapper()->QueuesInService().size(), 2u);
    EXPECT_FALSE(TsLogSink::Has("device error"));

    // An error result: status 1 and the path leaves service, before the
    // completion reports the failure.
    gEventResult = -5;
    gEventOverrides = 1;
    _swap_completion_rec_ failed = WriteOne(buf, 2);
    EXPECT_EQ(failed.status, 1);
    EXPECT_TRUE(TsLogSink::Has("thread NO." + std::to_string(PathOf(failed)) + " device error", TS_LOG_WARN));
    EXPECT_EQ(Swapper()->QueuesInService().size(), 1u);
    for (int i = 0; i < 3; ++i) {
        _swap_completion_rec_ rec = WriteOne(buf, 10 + i);
        EXPECT_EQ(rec.status, 0);
        EXPECT_NE(PathOf(rec), PathOf(failed));
    }
}

// No space (also past the file-size limit or a quota) is not a device
// error: the write fails, its path takes no new buckets until a removal, and
// everything it holds stays readable.
TEST_F(SwapperFailureTest, SpaceErrorsMarkThePathFullAndKeepItsData)
{
    StartSwapper(Options(2));
    std::vector<char> buf(8192, 'k');
    uint64_t ctx = 100;
    for (int err : {ENOSPC, EFBIG, EDQUOT}) {
        SCOPED_TRACE(err);
        _swap_completion_rec_ kept = WriteOne(buf, ctx++);
        ASSERT_EQ(kept.status, 0);
        ASSERT_EQ(WriteOne(buf, ctx++).status, 0);  // on the other path: the next comes back to kept's
        gEventResult = -err;
        gEventOverrides = 1;
        _swap_completion_rec_ failed = WriteOne(buf, ctx++);
        EXPECT_EQ(failed.status, 1);
        uint16_t full = PathOf(failed);
        EXPECT_EQ(PathOf(kept), full);
        EXPECT_EQ(Swapper()->FullPaths(), std::vector<uint16_t>{full});
        EXPECT_EQ(Swapper()->QueuesInService().size(), 2u);
        for (int i = 0; i < 3; ++i) {
            _swap_completion_rec_ rec = WriteOne(buf, ctx++);
            EXPECT_EQ(rec.status, 0);
            EXPECT_NE(PathOf(rec), full);
        }
        std::vector<char> back(8192, 0);
        size_t before = mRecorder.Records().size();
        ASSERT_EQ(TierSwapAsyncRead(mSwap, kept.buckId, ctx++, reinterpret_cast<uintptr_t>(back.data()), 8192), 0);
        ASSERT_TRUE(mRecorder.WaitFor(before + 1));
        EXPECT_EQ(mRecorder.Records().back().status, 0);
        EXPECT_EQ(back, buf);
        // A removal on the full path frees a bucket: it takes new ones again.
        ASSERT_EQ(TierSwapAsyncRemove(mSwap, failed.buckId, ctx++), 0);
        ASSERT_TRUE(WaitFor([&] { return Swapper()->FullPaths().empty(); }));
    }
    EXPECT_FALSE(TsLogSink::Has("device error"));
    EXPECT_TRUE(TsLogSink::Has(" out of space (", TS_LOG_WARN));
}

// With every path full a new bucket is refused at once.
TEST_F(SwapperFailureTest, EveryPathFullRefusesNewBuckets)
{
    StartSwapper(Options(1));
    std::vector<char> buf(4096, 'n');
    gEventResult = -ENOSPC;
    gEventOverrides = 1;
    EXPECT_EQ(WriteOne(buf, 1).status, 1);
    EXPECT_EQ(TierSwapAsyncWrite(mSwap, mNs, 2, reinterpret_cast<uintptr_t>(buf.data()), 4096), -1);
    EXPECT_EQ(TierSwapAsyncAlloc(mSwap, mNs, 3, 0), -1);
    EXPECT_TRUE(TsLogSink::Has("Failed to create swap task for write, every path in service is out of space"));
    // A failed submission for lack of space is the same: status 1, not "not submitted".
    gTsAioOps.getevents = TsRealAioOps().getevents;
    ASSERT_EQ(TierSwapAsyncRemove(mSwap, mRecorder.Records().back().buckId, 4), 0);
    ASSERT_TRUE(WaitFor([&] { return Swapper()->FullPaths().empty(); }));
    gSubmitError = EDQUOT;
    gFailSubmits = 1;
    _swap_completion_rec_ rec = WriteOne(buf, 5);
    EXPECT_EQ(rec.status, 1);
    EXPECT_EQ(Swapper()->FullPaths(), std::vector<uint16_t>{0});
    EXPECT_EQ(Swapper()->QueuesInService().size(), 1u);
}

TEST_F(SwapperFailureTest, FullContextIsBackPressure)
{
    StartSwapper(Options(1));
    gSubmitError = EAGAIN;
    gFailSubmits = 5;
    std::vector<char> buf(4096, 'e');
    for (uint64_t i = 0; i < 20; ++i) {
        ASSERT_EQ(TierSwapAsyncWrite(mSwap, mNs, i, reinterpret_cast<uintptr_t>(buf.data()), 4096), 0);
    }
    ASSERT_TRUE(mRecorder.WaitFor(20));
    EXPECT_EQ(gFailSubmits.load(), 0);
    for (const auto &rec : mRecorder.Records()) {
        EXPECT_EQ(rec.status, 0);
    }
    EXPECT_EQ(mRecorder.ByCtx().size(), 20u);
    EXPECT_EQ(Swapper()->QueuesInService().size(), 1u);
    EXPECT_FALSE(TsLogSink::Has("device error"));
}

TEST_F(SwapperFailureTest, ThousandWritesWhileTheHandlerHoldsItsFirstCall)
{
    gTsAioOps = TsRealAioOps();
    StartSwapper(Options(1));
    mRecorder.HoldFirst();
    std::vector<char> buf(1000 * 4096);
    for (uint64_t i = 0; i < 1000; ++i) {
        std::memset(&buf[i * 4096], static_cast<int>(i), 4096);
        ASSERT_EQ(TierSwapAsyncWrite(mSwap, mNs, i, reinterpret_cast<uintptr_t>(&buf[i * 4096]), 4096), 0);
    }
    usleep(100000);
    mRecorder.Release();
    ASSERT_TRUE(mRecorder.WaitFor(1000));
    auto byCtx = mRecorder.ByCtx();
    EXPECT_EQ(byCtx.size(), 1000u);
    for (const auto &rec : mRecorder.Records()) {
        EXPECT_EQ(rec.status, 0);
        EXPECT_EQ(byCtx[rec.usrCtx], 1);
    }
    EXPECT_EQ(Swapper()->QueuesInService().size(), 1u);
}

TEST_F(SwapperFailureTest, FullGroupCompletesTheLastAllocWithFailure)
{
    StartSwapper(Options(1, 524288));  // 128 buckets per file, 4096 per path
    for (uint64_t i = 0; i < 4097; ++i) {
        ASSERT_EQ(TierSwapAsyncAlloc(mSwap, mNs, i, 0), 0);
    }
    ASSERT_TRUE(mRecorder.WaitFor(4097));
    int failed = 0;
    for (const auto &rec : mRecorder.Records()) {
        EXPECT_EQ(rec.ioType, 3u);
        failed += rec.status == 1 ? 1 : 0;
    }
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(mRecorder.Records().back().status, 1);
    EXPECT_EQ(TsLogSink::Count("Failed to alloc bucket."), 4u);  // the first try and three retries
    EXPECT_EQ(FreeBucks(), std::vector<uint64_t>{0});
}

TEST_F(SwapperFailureTest, UnInitializeCompletesQueuedAndFlyingRequests)
{
    StartSwapper(Options(2));
    gSubmitDelayUs = 2000;
    std::vector<char> buf(4096, 'u');
    for (uint64_t i = 0; i < 300; ++i) {
        ASSERT_EQ(TierSwapAsyncWrite(mSwap, mNs, i, reinterpret_cast<uintptr_t>(buf.data()), 4096), 0);
    }
    TierSwapUnInitialize(mSwap, mHandler);
    mHandler = 0;
    auto byCtx = mRecorder.ByCtx();
    EXPECT_EQ(byCtx.size(), 300u);
    int notSubmitted = 0;
    for (const auto &rec : mRecorder.Records()) {
        EXPECT_EQ(byCtx[rec.usrCtx], 1);
        EXPECT_TRUE(rec.status == 0 || rec.status == -12) << static_cast<int>(rec.status);
        notSubmitted += rec.status == -12 ? 1 : 0;
    }
    EXPECT_GT(notSubmitted, 0);
}

TEST_F(SwapperFailureTest, DoubleRemovalFreesOnce)
{
    StartSwapper(Options(1));
    std::vector<char> buf(4096, 'd');
    ASSERT_EQ(FreeBucks(), std::vector<uint64_t>{1048576});
    _swap_completion_rec_ a = WriteOne(buf, 1);
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(FreeBucks(), std::vector<uint64_t>{1048575});
    EXPECT_EQ(TierSwapAsyncRemove(mSwap, a.buckId, 2), 0);
    EXPECT_EQ(TierSwapAsyncRemove(mSwap, a.buckId, 3), 0);
    // The queue is served in order: once b completes, both removals ran.
    _swap_completion_rec_ b = WriteOne(buf, 4);
    ASSERT_EQ(b.status, 0);
    EXPECT_EQ(b.buckId, a.buckId);
    EXPECT_EQ(FreeBucks(), std::vector<uint64_t>{1048575});
    EXPECT_EQ(mRecorder.Records().size(), 2u);  // removals complete nothing
}

// A stop while a path is at its in-flight limit: the task held there ends
// as its type does. A removal completes nothing (its context is no
// caller's), the write in flight completes once.
TEST_F(SwapperFailureTest, StopAtTheInFlightLimitEndsAHeldRemovalWithoutCompletion)
{
    _ts_option_ options = Options(1);
    options.maxAioFlyRequestCountPerThread = 1;
    StartSwapper(options);
    std::vector<char> buf(4096, 'h');
    _swap_completion_rec_ a = WriteOne(buf, 1);
    ASSERT_EQ(a.status, 0);
    gHoldEvents = true;
    ASSERT_EQ(TierSwapAsyncWrite(mSwap, mNs, 2, reinterpret_cast<uintptr_t>(buf.data()), 4096), 0);
    ASSERT_EQ(TierSwapAsyncRemove(mSwap, a.buckId, 3), 0);
    // The removal left the queue and waits for room behind the write.
    bool held = false;
    for (int i = 0; i < 20000 && !held; ++i) {
        std::string state = Swapper()->ToString();
        held = state.find("\"swap-queue-sizes\": \"0,\"") != std::string::npos &&
               state.find("\"flying-io-counter\": \"1,\"") != std::string::npos;
        if (!held) {
            usleep(1000);
        }
    }
    ASSERT_TRUE(held) << Swapper()->ToString();
    std::thread stop([this] { TierSwapUnInitialize(mSwap, mHandler); });
    bool submitEnded = false;
    for (int i = 0; i < 20000 && !submitEnded; ++i) {
        submitEnded = TsLogSink::Has("for io submission of swapper");
        if (!submitEnded) {
            usleep(1000);
        }
    }
    gHoldEvents = false;
    stop.join();
    mHandler = 0;
    EXPECT_TRUE(submitEnded);
    auto byCtx = mRecorder.ByCtx();
    EXPECT_EQ(byCtx, (std::map<uint64_t, int>{{1, 1}, {2, 1}}));
    for (const auto &rec : mRecorder.Records()) {
        EXPECT_NE(rec.ioType, 4u) << rec.usrCtx;
    }
}

}  // namespace
