// The gather operator in process: the tests build an application's records
// and the fabric's context block, call the operator as the fabric does and
// decode the [N][answer] it writes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/util/alloc_fault.h"
#include "common/util/time_counter.h"
#include "engine_test_env.h"
#include "quarn/server/shuffle/shuffle_gather_handler.h"
#include "quarn/server/shuffle/shuffle_server.h"
#include "gather_fixture.h"
#include "shared_fake_bm.h"
#include "support/fresh_process.h"

namespace {

using ryx::common::MakeRef;
using ryx::common::Ref;
using ryx::test::CountLines;
using ryx::test::HasLine;
using namespace ryx::quarn;
using ryx::test::Answer;
using ryx::test::BmIdOf;
using ryx::test::Context;
using ryx::test::ContextOfBytes;
using ryx::test::Decode;
using ryx::test::MakeBlob;

// A 2 MiB buffer; the bad-input log shows it as bufLen 2097152.
constexpr uint64_t BUFFER_SIZE = 2 * 1024 * 1024;
// The flag bit a gather sets on each blob it visits.
constexpr uint8_t GATHERED = 0x40;

// Turns a brace list into a vector so EXPECT_EQ can compare it with mSliceItems.
std::vector<SliceItem> Items(std::initializer_list<SliceItem> items)
{
    return items;
}

class ShuffleGatherHandlerTest : public ::testing::Test {
protected:
    // Each test starts from the shared fake with its calls cleared, a new manager holding the
    // gather fixture, and a filled slice-group pool.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ryx::test::ResetSharedFakeBm(mFake));
        auto fixture = ryx::test::AddGatherFixture(*mManager, [](uint64_t inner) { return BmIdOf(inner); });
        mApp = fixture.app;
        mShuffle = fixture.shuffle;
        mBlobs = fixture.blobs;
        ASSERT_EQ(mHandler->InitSliceGroupPool(ShuffleGatherHandler::SLICE_GROUP_POOL_CAPACITY), 0u);
    }
    // Restores the profiling level that some tests raise.
    void TearDown() override { ryx::common::TimeCounter::timeCounterLevel = 0; }

    // Defaults target the fixture's application and shuffle 3.
    static Ref<ShuffleGatherRequest> Request(bool partial, uint32_t start, uint32_t end, std::vector<uint32_t> tasks,
                                             const std::string &app = "app1", uint32_t shuffle = 3)
    {
        auto request = MakeRef<ShuffleGatherRequest>();
        request->mAppId = app;
        request->mShuffleId = shuffle;
        request->mIsPartialMapIndex = partial;
        request->mPartitionStart = start;
        request->mPartitionEnd = end;
        request->mTaskIds = std::move(tasks);
        return request;
    }
    // One operator call with a buffer of `size` bytes.
    int32_t Call(const std::string &context, uint64_t size, uint64_t &outLen, std::string &written)
    {
        // written is kept only when rc is 0. On failure it stays empty and outLen holds what the
        // operator reported.
        std::vector<char> buffer(size);
        int32_t rc = HandleGatherSlice(context.data(), mHandler.Get(), buffer.data(), size, &outLen);
        written.assign(buffer.data(), rc == 0 ? outLen : 0);
        return rc;
    }
    // True only when the operator succeeds and its output decodes as [N][answer].
    bool Gather(ShuffleGatherRequest &request, Answer &answer)
    {
        uint64_t outLen = 0;
        std::string written;
        return Call(Context(request), BUFFER_SIZE, outLen, written) == 0 &&
               Decode(written.data(), written.size(), answer);
    }

    FakeBm *mFake = nullptr;
    ryx::test::LogCapture mLog;
    // Node 5, the same node Context writes by default.
    Ref<BlobManager> mManager = MakeRef<BlobManager>(5);
    Ref<ShuffleGatherHandler> mHandler = MakeRef<ShuffleGatherHandler>(mManager);
    Ref<ApplicationInfo> mApp;
    Ref<ShuffleInfo> mShuffle;
    std::vector<Ref<ShuffleBlob>> mBlobs;
};

// Checks a group against MakeBlob's conventions: id from BmIdOf and state index 100 + inner.
void ExpectGroup(const Ref<SliceGroup> &group, uint64_t inner, bool inMemory, uint64_t bucket,
                 const std::vector<SliceItem> &items, uint32_t total)
{
    SCOPED_TRACE("blob " + std::to_string(inner));
    EXPECT_EQ(group->mBlobInnerId, inner);
    EXPECT_EQ(group->mBmId, BmIdOf(inner));
    EXPECT_EQ(group->mBlobStateIndex, 100 + inner);
    EXPECT_EQ(group->mIsInMemory, inMemory);
    EXPECT_EQ(group->mBucketId, bucket);
    EXPECT_EQ(group->mSliceItems, items);
    EXPECT_EQ(group->mTotalSize, total);
}

// The end is exclusive, so 0..3 covers partitions 0, 1 and 2 and blobs 1 to 4 go whole. Blob 5 in
// partition 5 is never visited, so only it lacks GATHERED.
TEST_F(ShuffleGatherHandlerTest, FullRangeWithoutAbnormalTasksSendsWholeBlobs)
{
    Answer answer;
    ASSERT_TRUE(Gather(*Request(false, 0, 3, {1, 2, 3, 4}), answer));
    EXPECT_EQ(answer.whole, (std::vector<uint64_t>{1, 2, 3, 4}));
    EXPECT_TRUE(answer.inMemory.empty());
    EXPECT_TRUE(answer.inFile.empty());
    EXPECT_TRUE(HasLine(mLog, "There are no abnormal tasks for app<app1> shuffleId<3>"));
    for (size_t i = 0; i < mBlobs.size(); ++i) {
        EXPECT_EQ((mBlobs[i]->GetFlags() & GATHERED) != 0, i < 4) << "blob " << i + 1;
    }
}

// Task 4 is missing. Blobs 1 and 2 have no task 4 segment and go whole. Blob 3 drops {38, 20},
// leaving 30 + 10 = 40 bytes. File-only blob 4 keeps task 3's {24, 24} under bucket 77.
TEST_F(ShuffleGatherHandlerTest, AbnormalTaskSlicesAreLeftOut)
{
    Answer answer;
    ASSERT_TRUE(Gather(*Request(false, 0, 3, {1, 2, 3}), answer));
    EXPECT_EQ(answer.whole, (std::vector<uint64_t>{1, 2}));
    ASSERT_EQ(answer.inMemory.size(), 1u);
    ExpectGroup(answer.inMemory[0], 3, true, UINT64_MAX, Items({{8, 30}, {58, 10}}), 40);
    ASSERT_EQ(answer.inFile.size(), 1u);
    ExpectGroup(answer.inFile[0], 4, false, 77, Items({{24, 24}}), 24);
    EXPECT_FALSE(HasLine(mLog, "There are no abnormal tasks"));
    EXPECT_EQ(mBlobs[4]->GetFlags() & GATHERED, 0);
}

// Blob 1's {8, 100} and {108, 50} touch and merge into {8, 150}. Blob 3's {8, 30} and {58, 10}
// leave a gap at 38 to 58, so they stay apart. Blobs 2 and 4 hold no segments of tasks 1 or 2.
TEST_F(ShuffleGatherHandlerTest, PartialRequestSendsTheWantedSlicesMerged)
{
    Answer answer;
    ASSERT_TRUE(Gather(*Request(true, 0, 3, {1, 2}), answer));
    EXPECT_TRUE(answer.whole.empty());
    EXPECT_TRUE(answer.inFile.empty());
    ASSERT_EQ(answer.inMemory.size(), 2u);
    ExpectGroup(answer.inMemory[0], 1, true, UINT64_MAX, Items({{8, 150}}), 150);
    ExpectGroup(answer.inMemory[1], 3, true, UINT64_MAX, Items({{8, 30}, {58, 10}}), 40);
    // Every visited blob is marked, also those the answer leaves out.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_NE(mBlobs[i]->GetFlags() & GATHERED, 0) << "blob " << i + 1;
    }
}

TEST_F(ShuffleGatherHandlerTest, EmptyAndWideRanges)
{
    // 1-1 is empty because the end is exclusive, 7-9 holds no partitions, and 3-1 is reversed;
    // each gives an empty answer, full or partial.
    for (auto [start, end] : {std::pair<uint32_t, uint32_t>{1, 1}, {7, 9}, {3, 1}}) {
        for (bool partial : {false, true}) {
            SCOPED_TRACE(std::to_string(start) + "-" + std::to_string(end) + (partial ? " partial" : " full"));
            Answer answer;
            ASSERT_TRUE(Gather(*Request(partial, start, end, {1, 2, 3}), answer));
            EXPECT_TRUE(answer.whole.empty());
            EXPECT_TRUE(answer.inMemory.empty());
            EXPECT_TRUE(answer.inFile.empty());
        }
    }
    // A range to the largest id reads the table, in ascending order.
    Answer answer;
    ASSERT_TRUE(Gather(*Request(false, 1, 4294967295U, {1, 2, 3, 4}), answer));
    // Partitions 1, 2 and 5 give blobs 3, 4 and 5.
    EXPECT_EQ(answer.whole, (std::vector<uint64_t>{3, 4, 5}));
}

TEST_F(ShuffleGatherHandlerTest, UnknownApplicationOrShuffleFailsAndCreatesNothing)
{
    uint64_t outLen = 0;
    std::string written;
    EXPECT_EQ(Call(Context(*Request(false, 0, 3, {1}, "app2")), BUFFER_SIZE, outLen, written), -1);
    // On failure outLen is set to the buffer size.
    EXPECT_EQ(outLen, BUFFER_SIZE);
    EXPECT_TRUE(HasLine(mLog, "Can't find application record for request { mAppId: app2, mShuffleId: 3, "));
    EXPECT_EQ(Call(Context(*Request(false, 0, 3, {1}, "app1", 4)), BUFFER_SIZE, outLen, written), -1);
    EXPECT_TRUE(HasLine(mLog, "Can't find shuffleInfo record for request { mAppId: app1, mShuffleId: 4, "));
    EXPECT_EQ(CountLines(mLog, "Failed to generate gather information"), 2u);
    // mShuffleInfos is read under its mutex; shuffle 4 must not have been created by the lookup.
    std::lock_guard<std::mutex> guard(mApp->mShuffleMutex);
    EXPECT_EQ(mApp->mShuffleInfos.count(4), 0u);
}

TEST_F(ShuffleGatherHandlerTest, ShortBufferReportsTheLengthNeeded)
{
    const std::string context = Context(*Request(false, 0, 3, {1, 2, 3}));
    uint64_t outLen = 0;
    std::string full;
    ASSERT_EQ(Call(context, BUFFER_SIZE, outLen, full), 0);
    const uint64_t needed = full.size();
    std::string exact;
    EXPECT_EQ(Call(context, needed, outLen, exact), 0);
    EXPECT_EQ(outLen, needed);
    EXPECT_EQ(exact, full);
    // A buffer one byte short, or one holding only the count, fails. outLen still reports the size
    // needed, so the caller can retry with a larger buffer.
    for (uint64_t size : {needed - 1, uint64_t{4}}) {
        SCOPED_TRACE(size);
        std::string none;
        EXPECT_EQ(Call(context, size, outLen, none), -1);
        EXPECT_EQ(outLen, needed);
        EXPECT_TRUE(HasLine(mLog, "Buffer size: " + std::to_string(size) +
                                      " Bytes less than gather slices response size: " + std::to_string(needed) +
                                      "Bytes, or less than 4, will re-alloc the buffer."));
    }
    EXPECT_EQ(CountLines(mLog, "Failed to write result to buffer."), 2u);
    std::string again;
    // The failed calls leave the handler able to produce the same answer again.
    EXPECT_EQ(Call(context, needed, outLen, again), 0);
    EXPECT_EQ(again, full);
}

TEST_F(ShuffleGatherHandlerTest, BadInputIsRefused)
{
    std::vector<char> buffer(BUFFER_SIZE);
    uint64_t outLen = 12345;
    // A null context is refused before outLen is touched.
    EXPECT_EQ(HandleGatherSlice(nullptr, mHandler.Get(), buffer.data(), BUFFER_SIZE, &outLen), -1);
    EXPECT_TRUE(HasLine(mLog, "Invalid input param, as inPara is 1, ctx is 0, dstBuf 0, bufLen 2097152"));
    EXPECT_EQ(outLen, 12345u);

    // A request without task ids.
    flatbuffers::FlatBufferBuilder builder;
    // A request built with the flatbuffer API but with no task ids.
    builder.Finish(CreateTGatherRequest(builder, builder.CreateString("app1"), 3, false, 0, 0, 3));
    const std::string noTasks(reinterpret_cast<const char *>(builder.GetBufferPointer()), builder.GetSize());
    // An empty request, bytes that are no request, and a request without tasks must all fail to
    // parse, with outLen set to the buffer size.
    const std::string cases[] = {ContextOfBytes(""), ContextOfBytes("no request here at all"), ContextOfBytes(noTasks)};
    for (const auto &context : cases) {
        std::string written;
        EXPECT_EQ(Call(context, BUFFER_SIZE, outLen, written), -1);
        EXPECT_EQ(outLen, BUFFER_SIZE);
    }
    EXPECT_EQ(CountLines(mLog, "Failed to parse request from gather context."), 3u);
}

TEST_F(ShuffleGatherHandlerTest, ProfileLevelAddsOneTimingLine)
{
    Answer answer;
    ASSERT_TRUE(Gather(*Request(false, 0, 3, {1, 2, 3}), answer));
    EXPECT_FALSE(HasLine(mLog, "TimeCount GATHER_SLICE_HANDLE"));
    ryx::common::TimeCounter::timeCounterLevel = 1;
    ASSERT_TRUE(Gather(*Request(false, 0, 3, {1, 2, 3}), answer));
    // Exactly one timing line per gather when the level is 1.
    EXPECT_EQ(CountLines(mLog, "TimeCount GATHER_SLICE_HANDLE for shuffleId 3: parse_request "), 1u);
}

TEST_F(ShuffleGatherHandlerTest, InitializeRegistersTheOperatorAndFillsThePool)
{
    auto handler = MakeRef<ShuffleGatherHandler>(mManager);
    // Initialize registers HandleGatherSlice once, with the handler as user data, and fills the
    // pool to 1000.
    ASSERT_EQ(handler->Initialize(), 0u);
    auto calls = mFake->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "BM_RegisterOperatorFunc");
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"1", "0"}));
    EXPECT_EQ(mFake->operatorFunc.load(), reinterpret_cast<void *>(&HandleGatherSlice));
    EXPECT_EQ(mFake->operatorUserData.load(), handler.Get());
    EXPECT_EQ(ShuffleGatherHandler::TestAccess::PoolSize(*handler), 1000u);
}

TEST_F(ShuffleGatherHandlerTest, PoolThatCannotBeFilledFailsInitialize)
{
    auto handler = MakeRef<ShuffleGatherHandler>(mManager);
    // Allocation 500 of sliceGroup fails, so 499 groups are pooled and Initialize returns 1.
    ryx::common::FailAllocationNamed("sliceGroup", 500);
    EXPECT_EQ(handler->Initialize(), 1u);
    EXPECT_TRUE(HasLine(mLog, "Unexpected nullptr value sliceGroup"));
    EXPECT_TRUE(HasLine(mLog, "Failed to initialize slice group for capacity 1000"));
    EXPECT_EQ(ShuffleGatherHandler::TestAccess::PoolSize(*handler), 499u);
}

// The server's start-up stops at a handler whose pool cannot be filled.
TEST(ShuffleGatherStartTest, ServerInitializationFailsWithThePool)
{
    // The check runs in a fresh process, where a new ShuffleServer is initialized with the
    // allocation fault in place. An even result counts as success and fails the test; an empty
    // string means every check held.
    RYX_EXPECT_IN_FRESH_PROCESS([]() -> std::string {
        if (ryx::test::GetSharedFakeBm().initResult != 0) {
            return "the fake fabric did not bind";
        }
        ryx::test::LogCapture log;
        ryx::common::FailAllocationNamed("sliceGroup", 500);
        auto server = MakeRef<ShuffleServer>();
        uint32_t result = server->Initialize();
        if (result % 2 == 0) {
            return "initialized: " + std::to_string(result);
        }
        if (!HasLine(log, "Failed to initialize slice group for capacity 1000") ||
            !HasLine(log, "Failed to execute mShuffleGatherHandle->Initialize()")) {
            return "lines missing";
        }
        return "";
    });
}

TEST_F(ShuffleGatherHandlerTest, EmptyPoolMakesAGroupAndKeepsIt)
{
    // With an empty pool, the gather makes a group and returns it to the pool afterwards, leaving
    // one.
    ShuffleGatherHandler::TestAccess::DrainPool(*mHandler);
    Answer answer;
    ASSERT_TRUE(Gather(*Request(true, 1, 2, {1}), answer));
    EXPECT_EQ(answer.inMemory.size(), 1u);
    EXPECT_EQ(ShuffleGatherHandler::TestAccess::PoolSize(*mHandler), 1u);
}

// The fabric cannot forget the operator: the handler it was given outlives
// its owner.
TEST_F(ShuffleGatherHandlerTest, RegisteredOperatorOutlivesItsOwner)
{
    {
        auto owner = MakeRef<ShuffleGatherHandler>(mManager);
        ASSERT_EQ(owner->Initialize(), 0u);
    }
    // The owner is gone, but the pointer the fabric holds still serves a full gather.
    auto function = reinterpret_cast<GatherOperator>(mFake->operatorFunc.load());
    ASSERT_NE(function, nullptr);
    const std::string context = Context(*Request(false, 0, 3, {1, 2, 3, 4}));
    std::vector<char> buffer(BUFFER_SIZE);
    uint64_t outLen = 0;
    ASSERT_EQ(function(context.data(), mFake->operatorUserData.load(), buffer.data(), BUFFER_SIZE, &outLen), 0);
    Answer answer;
    ASSERT_TRUE(Decode(buffer.data(), outLen, answer));
    EXPECT_EQ(answer.whole, (std::vector<uint64_t>{1, 2, 3, 4}));
}

// Gathers while aggregation adds blobs, tasks and segments to the same
// shuffle under the record locks, and new shuffles to the application.
TEST_F(ShuffleGatherHandlerTest, GathersRunWhileAggregationAdds)
{
    ryx::test::LogCapture quiet(3, false);  // 2000 rounds of debug lines would swamp the capture
    constexpr int ROUNDS = 2000;            // gathers in all, and blobs added in all
    std::atomic<bool> failed{false};
    std::atomic<uint64_t> nextInner{1000};
    // The fixture blobs' sizes; blobs added by the test are 64 bytes.
    const std::map<uint64_t, uint64_t> sizes{{1, 150}, {2, 40}, {3, 60}, {4, 40}};
    std::vector<std::thread> threads;
    // Four adders put 500 blobs each into partitions 0 to 2. Each blob gets a 16-byte segment at 8
    // + t * 16, under the same mutexes gathers use.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < ROUNDS / 4; ++round) {
                uint64_t inner = nextInner.fetch_add(1);
                auto blob = MakeBlob(inner, 64, {});
                mShuffle->AddNewShuffleBlob(static_cast<uint32_t>(round % 3), blob);
                uint32_t task = static_cast<uint32_t>(10 + (round % 50));
                {
                    std::lock_guard<std::mutex> guard(mShuffle->mTaskMutex);
                    mShuffle->mTaskIds.insert(task);
                }
                std::lock_guard<std::mutex> guard(blob->mTaskMutex);
                blob->mTaskRecords[task].push_back(TaskRecord{task, 8 + static_cast<uint32_t>(t) * 16, 16});
            }
        });
    }
    // One thread adds 2000 shuffles to the application while gathers look shuffle 3 up.
    threads.emplace_back([&] {
        for (uint32_t id = 100; id < 100 + ROUNDS; ++id) {
            (void)mApp->GetOrCreateShuffleInfo(id);
        }
    });
    // Sixteen gatherers run 125 gathers each, alternating partial and full requests.
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            std::vector<char> buffer(BUFFER_SIZE);
            for (int round = 0; round < ROUNDS / 16 && !failed; ++round) {
                auto request = Request(t % 2 == 0, 0, 3, {1, 2, 10, 11});
                const std::string context = Context(*request);
                uint64_t outLen = 0;
                int32_t rc = HandleGatherSlice(context.data(), mHandler.Get(), buffer.data(), BUFFER_SIZE, &outLen);
                Answer answer;
                if (rc != 0 || !Decode(buffer.data(), outLen, answer)) {
                    failed = true;
                    continue;
                }
                for (const auto *groups : {&answer.inMemory, &answer.inFile}) {
                    for (const auto &group : *groups) {
                        const uint64_t size = group->mBlobInnerId >= 1000 ? 64 : sizes.at(group->mBlobInnerId);
                        for (const auto &item : group->mSliceItems) {
                            // Each slice must lie inside its blob, e.g. a 64-byte blob allows
                            // offsets from 8 to ending at 72.
                            if (item.offset < 8 || item.size == 0 || uint64_t{item.offset} + item.size > 8 + size) {
                                failed = true;
                            }
                        }
                    }
                }
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(failed);
    // Groups taken during the gathers are all back in the pool.
    EXPECT_GE(ShuffleGatherHandler::TestAccess::PoolSize(*mHandler), 1000u);
}

}  // namespace
