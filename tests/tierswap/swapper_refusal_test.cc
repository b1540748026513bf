// Refusals and life cycle of the NVMe file swapper, through the C functions.
#include <gtest/gtest.h>

#include "tierswap/swapper_fixture.h"

using namespace ryx::tierswap;
using namespace ryx::tierswap::test;

namespace {

// 2097152 bytes is 2 MiB, the bucket size these cases probe; one byte more is refused by the size
// checks below.
constexpr uint32_t BUCK = 2097152;

// Refused calls return their code at once and never complete; accepted edge calls each complete
// once with status 0. The C wrappers either pass the swapper's code through or turn it into -1.
TEST_F(SwapperTest, SizesIdsAndOffsets)
{
    StartSwapper(Options(2));
    std::vector<char> buf(BUCK + 1, 'x');
    uintptr_t data = reinterpret_cast<uintptr_t>(buf.data());
    NVMeFileSwapper *s = Swapper();

    // This bucket gives the test a real id to build neighbouring ids from, and it is read back as
    // a valid target.
    _swap_completion_rec_ written = WriteOne(std::vector<char>(BUCK, 'w'), 1);
    ASSERT_EQ(written.status, 0);
    FBId id(written.buckId);
    FBId onOtherPath = FBId::Make(mNs, 1 - id.PathIndex(), 0, 0);
    // This equals the number of paths started, so index 2 is the first one the swapper must
    // refuse.
    uint16_t good = 2;

    struct Case {
        const char *what;
        int32_t expected;
        std::function<int32_t()> call;
    } cases[] = {
        {"write 2097153", -3, [&] { return s->AsyncWrite(mNs, 0, data, BUCK + 1); }},
        {"write of no data", -3, [&] { return s->AsyncWrite(mNs, 0, 0, 16); }},
        {"write2 of 2 at the last byte", -3, [&] { return s->AsyncWrite2(id.Whole(), 0, BUCK - 1, data, 2); }},
        {"write2 of 0", -3, [&] { return s->AsyncWrite2(id.Whole(), 0, 0, data, 0); }},
        {"alloc above the bucket", -1, [&] { return s->AsyncAlloc(mNs, 0, BUCK + 1); }},
        {"unknown namespace", -9, [&] { return s->AsyncWrite(777, 0, data, 16); }},
        {"unknown namespace of an id", -9, [&] { return s->AsyncRead(FBId::Make(777, 0, 0, 0).Whole(), 0, data, 16); }},
        {"file index = file count", -3, [&] { return s->AsyncRead(FBId::Make(mNs, 0, 32, 0).Whole(), 0, data, 16); }},
        {"bucket index = capacity", -3,
         [&] { return s->AsyncWrite2(FBId::Make(mNs, 0, 0, 32768).Whole(), 0, 0, data, 16); }},
        {"path index = good paths", -3, [&] { return s->AsyncRead(FBId::Make(mNs, good, 0, 0).Whole(), 0, data, 16); }},
        {"remove on path index = good paths", -3,
         [&] { return s->AsyncRemove(FBId::Make(mNs, good, 0, 0).Whole(), 0); }},
        {"read of no data", -3, [&] { return s->AsyncRead(id.Whole(), 0, 0, 16); }},
    };
    // Each lambda runs only here, after every capture is set up. The label is printed when a code
    // differs.
    for (const auto &c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.what;
    }
    // The refused file index 32 is logged with the whole id and all three indexes.
    EXPECT_TRUE(TsLogSink::Has("Invalid buck id for bucketId " + std::to_string(FBId::Make(mNs, 0, 32, 0).Whole()) +
                               " as good_path_idx 0 expect less than 2 fileIdx 32 bucketIdx 0"));

    // Accepted edges, each completing once.
    size_t before = mRecorder.Records().size();
    // Exactly BUCK bytes is accepted, while BUCK + 1 is refused above.
    EXPECT_EQ(s->AsyncWrite(mNs, 10, data, BUCK), 0);
    // Offset plus size may reach the bucket end but not pass it: 2097151 + 1 = 2097152 passes, and
    // 2097151 + 2 was refused.
    EXPECT_EQ(s->AsyncWrite2(id.Whole(), 11, BUCK - 1, data, 1), 0);
    EXPECT_EQ(s->AsyncAlloc(mNs, 12, 0), 0);
    EXPECT_EQ(s->AsyncRead(onOtherPath.Whole(), 13, data, 16), 0);
    ASSERT_TRUE(mRecorder.WaitFor(before + 4));
    auto recs = mRecorder.Records();
    for (size_t i = before; i < recs.size(); ++i) {
        EXPECT_EQ(recs[i].status, 0) << recs[i].usrCtx;
        if (recs[i].usrCtx == 12) {
            EXPECT_EQ(recs[i].ioType, 3u);
            EXPECT_EQ(recs[i].size, 0u);
            EXPECT_EQ(recs[i].data, 0u);
            EXPECT_EQ(recs[i].nsId, mNs);
        }
    }

    // Offsets and paths.
    EXPECT_EQ(TierSwapGetFileOffset(mSwap, FBId::Make(mNs, 0, 0, 3).Whole()), 6291456u);
    // The offset is the bucket index times the bucket size, whatever the path: 3 × 2097152 =
    // 6291456 and 2048 × 2097152 = 4294967296.
    EXPECT_EQ(TierSwapGetFileOffset(mSwap, FBId::Make(mNs, 1, 0, 2048).Whole()), 4294967296u);
    EXPECT_EQ(TierSwapGetFileOffset(mSwap, FBId::Make(mNs, 2, 0, 1).Whole()), ~0ULL);
    EXPECT_STREQ(TierSwapGetFilePath(mSwap, FBId::Make(mNs, 0, 32, 0).Whole()), "");
    EXPECT_NE(std::string(TierSwapGetFilePath(mSwap, id.Whole())).find("/tierswap/"), std::string::npos);

    // Through the API: refused write -1, refused read the swapper's code.
    EXPECT_EQ(TierSwapAsyncWrite(mSwap, mNs, 0, data, BUCK + 1), -1);
    // A refused write returns -1 here, not the swapper's -3, and is logged with the namespace.
    EXPECT_TRUE(TsLogSink::Has("Failed to submit async write for nsId " + std::to_string(mNs)));
    EXPECT_EQ(TierSwapAsyncRead(mSwap, id.Whole(), 0, 0, 16), -3);
    EXPECT_EQ(TierSwapAsyncRead(mSwap, FBId::Make(777, 0, 0, 0).Whole(), 0, data, 16), -9);
    // Write2, alloc and remove also flatten any refusal to -1. Read, on the lines above, keeps -3
    // and -9.
    EXPECT_EQ(TierSwapAsyncWrite2(mSwap, id.Whole(), 0, 0, data, 0), -1);
    EXPECT_EQ(TierSwapAsyncAlloc(mSwap, mNs, 0, BUCK + 1), -1);
    EXPECT_EQ(TierSwapAsyncRemove(mSwap, FBId::Make(mNs, good, 0, 0).Whole(), 0), -1);
    // A zero handle.
    EXPECT_EQ(TierSwapAsyncWrite(0, mNs, 0, data, 16), -3);
    EXPECT_EQ(TierSwapAsyncRead(0, id.Whole(), 0, data, 16), -3);
    EXPECT_EQ(TierSwapAsyncRemove(0, id.Whole(), 0), -3);
    EXPECT_STREQ(TierSwapGetFilePath(0, id.Whole()), "");
    EXPECT_EQ(TierSwapGetFileOffset(0, id.Whole()), ~0ULL);
    EXPECT_TRUE(TsLogSink::Has("Invalid param, swap must be correct swap address", TS_LOG_ERROR));
    EXPECT_EQ(TierSwapCreateNamespace(mSwap, "", &mNs), -3);
    EXPECT_EQ(TierSwapRemoveNamespace(mSwap, nullptr), -3);
    uint16_t again = 0;
    // A duplicate name is refused with -1, but the existing namespace's id is still written out.
    EXPECT_EQ(TierSwapCreateNamespace(mSwap, "ns", &again), -1);
    EXPECT_EQ(again, mNs);

    // Nothing refused has completed.
    usleep(50000);
    // The 50 ms sleep gives any wrongly queued refusal time to complete before the count is
    // checked.
    EXPECT_EQ(mRecorder.Records().size(), before + 4);
}

// Covers each Initialize refusal, none of which starts the swapper, then a repeated Initialize
// that succeeds quietly.
TEST_F(SwapperTest, InitializeRefusals)
{
    _ts_option_ o = Options(1);
    ASSERT_EQ(TierSwapCreate(TS_TYPE_NVME_FILE, "init-refusals", &mSwap), 0);
    // No completion handler is registered yet, so Initialize refuses.
    EXPECT_EQ(TierSwapInitialize(mSwap, o), -1);
    EXPECT_TRUE(TsLogSink::Has("Failed to initialize swapper.", TS_LOG_ERROR));
    EXPECT_TRUE(TsLogSink::Has("as swap completion handler is nullptr"));
    // A null handler is not registered and yields handle 0.
    EXPECT_EQ(TierSwapRegisterSwapCompletionHandler(mSwap, nullptr, 0), 0u);
    mHandler = TierSwapRegisterSwapCompletionHandler(mSwap, &CompletionRecorder::Handler,
                                                     reinterpret_cast<uintptr_t>(&mRecorder));
    ASSERT_NE(mHandler, 0u);

    _ts_option_ big = o;
    big.buckSize = 1048576;
    big.swapQueueCapacityPerPath = 100000;
    big.swapThreadCpuIdStartIndex = -5;
    TsLogSink::Clear();
    EXPECT_EQ(TierSwapInitialize(mSwap, big), -1);
    // The options are logged as the swapper holds them: queue capacity 65536 and cpu start index
    // -1, not the 100000 and -5 passed in.
    EXPECT_TRUE(
        TsLogSink::Has("buck-size: 655360 KB, swap-queue-capacity-per-path: 65536, "
                       "swap-thread-cpu-id-start-index: -1,"));
    EXPECT_TRUE(TsLogSink::Has("Invalid buck size"));

    _ts_option_ noNul = o;
    // Without a terminating NUL the paths cannot be copied, so Initialize refuses before the start
    // message.
    std::memset(noNul.paths, 'a', sizeof(noNul.paths));
    TsLogSink::Clear();
    EXPECT_EQ(TierSwapInitialize(mSwap, noNul), -1);
    EXPECT_TRUE(TsLogSink::Has("error to strcopy options.paths"));
    EXPECT_FALSE(TsLogSink::Has("Try to start nvme file swapper"));
    EXPECT_EQ(TierSwapInitialize(0, noNul), -3);

    ASSERT_EQ(TierSwapInitialize(mSwap, o), 0);
    TsLogSink::Clear();
    // A second Initialize on a running swapper returns 0 and only logs that it is already
    // initialized and started.
    EXPECT_EQ(TierSwapInitialize(mSwap, o), 0);
    EXPECT_TRUE(TsLogSink::Has("is already initialized"));
    EXPECT_TRUE(TsLogSink::Has("has been started already"));
}

TEST_F(SwapperTest, RoundRobinOverThePathsInService)
{
    StartSwapper(Options(3));
    // Writes are spread over the paths in this order: writes 0 to 5 land on order[0], [1], [2],
    // [0], [1], [2].
    std::vector<uint16_t> order = Swapper()->QueuesInService();
    ASSERT_EQ(order.size(), 3u);
    std::vector<char> buf(4096, 'r');
    for (int i = 0; i < 6; ++i) {
        _swap_completion_rec_ rec = WriteOne(buf, static_cast<uint64_t>(i));
        ASSERT_EQ(rec.status, 0);
        EXPECT_EQ(FBId(rec.buckId).PathIndex(), order[i % 3]) << i;
    }
}

TEST_F(SwapperTest, UnusableCpuAndPathIndexes)
{
    _ts_option_ o = Options(2);
    // A failed CPU bind only warns. Thread n binds to start index + n, so callback thread 1 tries
    // cpu 2001, and writes still work.
    o.swapThreadCpuIdStartIndex = 2000;
    o.swapHarvestThreadCpuIdStartIndex = 2000;
    StartSwapper(o);
    EXPECT_TRUE(TsLogSink::Has("Failed to bind swap thread 0 << to cpu 2000", TS_LOG_WARN));
    EXPECT_TRUE(TsLogSink::Has("Failed to bind swap callback thread 1 << to cpu 2001", TS_LOG_WARN));
    EXPECT_EQ(WriteOne(std::vector<char>(4096, 'c'), 1).status, 0);
    NVMeFileSwapTask task;
    // Path index 2 with two queues is refused, and so is a null task.
    EXPECT_EQ(Swapper()->SubmitTask(2, &task, false), -3);
    EXPECT_TRUE(TsLogSink::Has("Invalid path_index<2> must less than queue_capacity<2>.", TS_LOG_ERROR));
    EXPECT_EQ(Swapper()->SubmitTask(0, nullptr, false), -3);
    EXPECT_TRUE(TsLogSink::Has("Invalid task as null."));
}

TEST_F(SwapperTest, NotRunningSwapper)
{
    StartSwapper(Options(1));
    std::vector<char> buf(4096, 'n');
    _swap_completion_rec_ rec = WriteOne(buf, 1);
    NVMeFileSwapper *s = Swapper();
    // After Stop, every async call returns -7. Path and offset lookups fail, but RemoveNamespace
    // still returns 0.
    EXPECT_EQ(s->Stop(), 0);
    uintptr_t data = reinterpret_cast<uintptr_t>(buf.data());
    EXPECT_EQ(s->AsyncWrite(mNs, 0, data, 16), -7);
    EXPECT_EQ(s->AsyncRead(rec.buckId, 0, data, 16), -7);
    EXPECT_EQ(s->AsyncAlloc(mNs, 0, 0), -7);
    EXPECT_EQ(s->AsyncRemove(rec.buckId, 0), -7);
    EXPECT_EQ(s->GetFilePath(rec.buckId), "");
    EXPECT_EQ(s->GetFileOffset(rec.buckId), ~0ULL);
    EXPECT_EQ(s->RemoveNamespace("ns"), 0);
    TsLogSink::Clear();
    // A stopped swapper cannot be restarted (-3). After UnInitialize, namespace creation and Start
    // return -7, and a second UnInitialize only logs.
    EXPECT_EQ(s->Start(), -3);
    EXPECT_TRUE(TsLogSink::Has("has been stopped", TS_LOG_ERROR));
    s->UnInitialize();
    uint16_t id = 0;
    EXPECT_EQ(s->CreateNamespace("x", id), -7);
    TsLogSink::Clear();
    s->UnInitialize();
    EXPECT_TRUE(TsLogSink::Has(" is already unInitialized"));
    EXPECT_EQ(s->Start(), -7);
}

// Counters of the AIO hooks, reset at the start of each run.
std::atomic<int> gSetups{0};
std::atomic<int> gDestroys{0};

TEST_F(SwapperTest, FailedAioSetUpReleasesWhatItMade)
{
    gSetups = 0;
    gDestroys = 0;
    // The second io_setup fails with -EAGAIN. With two paths, the first context exists by then and
    // must be destroyed, so gDestroys becomes 1. The retry's setups are calls 3 and 4, so both
    // succeed.
    gTsAioOps.setup = [](int n, io_context_t *ctx) { return ++gSetups == 2 ? -EAGAIN : io_setup(n, ctx); };
    gTsAioOps.destroy = [](io_context_t ctx) {
        ++gDestroys;
        return io_destroy(ctx);
    };
    _ts_option_ o = Options(2);
    ASSERT_EQ(TierSwapCreate(TS_TYPE_NVME_FILE, "aio-setup", &mSwap), 0);
    mHandler = TierSwapRegisterSwapCompletionHandler(mSwap, &CompletionRecorder::Handler,
                                                     reinterpret_cast<uintptr_t>(&mRecorder));
    EXPECT_EQ(TierSwapInitialize(mSwap, o), -1);
    EXPECT_TRUE(
        TsLogSink::Has("Failed to setup io context as error " + std::string(strerror(EAGAIN)) + ", result -11"));
    EXPECT_EQ(gDestroys.load(), 1);
    // The failed attempt leaves no queue behind.
    EXPECT_NE(Swapper()->ToString().find("\"swap-queue-sizes\": \"\","), std::string::npos);  // no queue kept
    // The next attempt starts afresh and works.
    ASSERT_EQ(TierSwapInitialize(mSwap, o), 0);
    ASSERT_EQ(TierSwapCreateNamespace(mSwap, "ns", &mNs), 0);
    EXPECT_EQ(WriteOne(std::vector<char>(4096, 'a'), 1).status, 0);
    TierSwapUnInitialize(mSwap, mHandler);
    mHandler = 0;
    // The retry's two contexts are destroyed at UnInitialize: 1 + 2 = 3.
    EXPECT_EQ(gDestroys.load(), 3);
}

// After un-initialising, the freed adapter is no longer called: Initialize
// refuses until a new registration, then everything works afresh.
TEST_F(SwapperTest, ReInitialising)
{
    _ts_option_ o = Options(2);
    StartSwapper(o);
    std::vector<char> buf(8192, 'a');
    ASSERT_EQ(WriteOne(buf, 1).status, 0);
    TierSwapUnInitialize(mSwap, mHandler);
    mHandler = 0;
    // UnInitialize with the handle dropped the registration, so Initialize refuses until a new
    // handler is registered.
    EXPECT_EQ(TierSwapInitialize(mSwap, o), -1);
    mHandler = TierSwapRegisterSwapCompletionHandler(mSwap, &CompletionRecorder::Handler,
                                                     reinterpret_cast<uintptr_t>(&mRecorder));
    ASSERT_EQ(TierSwapInitialize(mSwap, o), 0);
    ASSERT_EQ(TierSwapCreateNamespace(mSwap, "ns2", &mNs), 0);
    // Namespace ids restart from 0 after UnInitialize.
    EXPECT_EQ(mNs, 0);  // the namespaces started afresh
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(WriteOne(buf, 10 + i).status, 0);
    }
    EXPECT_EQ(Swapper()->QueuesInService().size(), 2u);
}

// Each cycle's AIO contexts are destroyed: 40 cycles of 8 paths make 320
// contexts of 256 events, more than fs.aio-max-nr (65536) could hold.
TEST_F(SwapperTest, RepeatedCycles)
{
    _ts_option_ o = Options(8);
    StartSwapper(o);
    std::vector<char> buf(4096, 'c');
    for (int cycle = 0; cycle < 40; ++cycle) {
        TierSwapUnInitialize(mSwap, 0);  // keeps the registration
        ASSERT_EQ(TierSwapInitialize(mSwap, o), 0) << "cycle " << cycle;
    }
    // The namespace is created only after the last cycle. A completed write proves the final
    // contexts work.
    ASSERT_EQ(TierSwapCreateNamespace(mSwap, "ns", &mNs), 0);
    EXPECT_EQ(WriteOne(buf, 1).status, 0);
}

}  // namespace
