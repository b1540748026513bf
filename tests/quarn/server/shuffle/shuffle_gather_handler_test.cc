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
#include "shared_fake_bm.h"
#include "support/fresh_process.h"

namespace {

using ryx::common::MakeRef;
using ryx::common::Ref;
using ryx::test::CountLines;
using ryx::test::HasLine;
using namespace ryx::quarn;

constexpr uint64_t BUFFER_SIZE = 2 * 1024 * 1024;
constexpr uint8_t GATHERED = 0x40;

struct Segment {
    uint32_t task;
    uint32_t offset;
    uint32_t length;
};

std::string BmIdOf(uint64_t inner)
{
    std::string id(60, 'B');
    std::string digits = std::to_string(inner);
    id.replace(60 - digits.size(), digits.size(), digits);
    return id;
}

Ref<ShuffleBlob> MakeBlob(uint64_t inner, uint32_t blobSize, const std::vector<Segment> &segments)
{
    auto blob = MakeRef<ShuffleBlob>();
    blob->SetId(MakeRef<ShuffleBlobId>(7, inner));
    blob->SetBmId(BmIdOf(inner));
    blob->SetBlobSize(blobSize);
    blob->SetBlobStateIndex(static_cast<uint32_t>(100 + inner));
    for (const auto &segment : segments) {
        blob->mTaskRecords[segment.task].push_back(TaskRecord{segment.task, segment.offset, segment.length});
    }
    return blob;
}

// The fabric's context block: u64 node id, u64 length L, L request bytes.
std::string ContextOfBytes(const std::string &bytes)
{
    std::string context(16, '\0');
    uint64_t node = 5;
    uint64_t length = bytes.size();
    std::memcpy(&context[0], &node, 8);
    std::memcpy(&context[8], &length, 8);
    return context + bytes;
}

std::string Context(ShuffleGatherRequest &request)
{
    EXPECT_EQ(request.Serialize(), 0u);
    return ContextOfBytes(
        std::string(reinterpret_cast<const char *>(request.SerializedData()), request.SerializedDataSize()));
}

struct Answer {
    std::vector<uint64_t> whole;  // inner ids
    std::vector<Ref<SliceGroup>> inMemory;
    std::vector<Ref<SliceGroup>> inFile;
};

// Decodes [N][response]; false when it is not one.
bool Decode(const char *buffer, uint64_t length, Answer &answer)
{
    uint32_t n = 0;
    if (length < 4) {
        return false;
    }
    std::memcpy(&n, buffer, 4);
    if (uint64_t{n} + 4 != length) {
        return false;
    }
    ShuffleGatherResponse response;
    if (response.SetInputRawData(const_cast<char *>(buffer + 4), n, true) != 0 || response.Deserialize() != 0) {
        return false;
    }
    for (const auto &blob : response.mShuffleBlobList) {
        answer.whole.push_back(blob->GetInnerId());
    }
    auto groups = [](const std::vector<std::string> &texts, std::vector<Ref<SliceGroup>> &out) {
        for (const auto &text : texts) {
            auto group = MakeRef<SliceGroup>();
            if (group->SetInputRawData(const_cast<char *>(text.data()), static_cast<uint32_t>(text.size()), true) !=
                    0 ||
                group->Deserialize() != 0) {
                return false;
            }
            out.push_back(group);
        }
        return true;
    };
    return groups(response.mSliceGroupInMemory, answer.inMemory) && groups(response.mSliceGroupInFile, answer.inFile);
}

std::vector<SliceItem> Items(std::initializer_list<SliceItem> items)
{
    return items;
}

class ShuffleGatherHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ryx::test::ResetSharedFakeBm(mFake));
        mApp = MakeRef<ApplicationInfo>("app1", false);
        mManager->AddApplication("app1", mApp);
        mShuffle = mApp->GetOrCreateShuffleInfo(3);
        mShuffle->mTaskIds = {1, 2, 3, 4};
        mBlobs = {
            MakeBlob(1, 150, {{1, 8, 100}, {2, 108, 50}}),
            MakeBlob(2, 40, {{3, 8, 40}}),
            MakeBlob(3, 60, {{1, 8, 30}, {4, 38, 20}, {2, 58, 10}}),
            MakeBlob(4, 40, {{4, 8, 16}, {3, 24, 24}}),
            MakeBlob(5, 10, {{1, 8, 10}}),
        };
        mBlobs[3]->SetStateEnum(ShuffleBlob::FILE_ONLY);
        mBlobs[3]->mBucketId = 77;
        const uint32_t partitions[] = {0, 0, 1, 2, 5};
        for (size_t i = 0; i < mBlobs.size(); ++i) {
            mShuffle->AddNewShuffleBlob(partitions[i], mBlobs[i]);
        }
        ASSERT_EQ(mHandler->InitSliceGroupPool(ShuffleGatherHandler::SLICE_GROUP_POOL_CAPACITY), 0u);
    }
    void TearDown() override { ryx::common::TimeCounter::timeCounterLevel = 0; }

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
        std::vector<char> buffer(size);
        int32_t rc = HandleGatherSlice(context.data(), mHandler.Get(), buffer.data(), size, &outLen);
        written.assign(buffer.data(), rc == 0 ? outLen : 0);
        return rc;
    }
    bool Gather(ShuffleGatherRequest &request, Answer &answer)
    {
        uint64_t outLen = 0;
        std::string written;
        return Call(Context(request), BUFFER_SIZE, outLen, written) == 0 &&
               Decode(written.data(), written.size(), answer);
    }

    FakeBm *mFake = nullptr;
    ryx::test::LogCapture mLog;
    Ref<BlobManager> mManager = MakeRef<BlobManager>(5);
    Ref<ShuffleGatherHandler> mHandler = MakeRef<ShuffleGatherHandler>(mManager);
    Ref<ApplicationInfo> mApp;
    Ref<ShuffleInfo> mShuffle;
    std::vector<Ref<ShuffleBlob>> mBlobs;
};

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
    EXPECT_EQ(answer.whole, (std::vector<uint64_t>{3, 4, 5}));
}

TEST_F(ShuffleGatherHandlerTest, UnknownApplicationOrShuffleFailsAndCreatesNothing)
{
    uint64_t outLen = 0;
    std::string written;
    EXPECT_EQ(Call(Context(*Request(false, 0, 3, {1}, "app2")), BUFFER_SIZE, outLen, written), -1);
    EXPECT_EQ(outLen, BUFFER_SIZE);
    EXPECT_TRUE(HasLine(mLog, "Can't find application record for request { mAppId: app2, mShuffleId: 3, "));
    EXPECT_EQ(Call(Context(*Request(false, 0, 3, {1}, "app1", 4)), BUFFER_SIZE, outLen, written), -1);
    EXPECT_TRUE(HasLine(mLog, "Can't find shuffleInfo record for request { mAppId: app1, mShuffleId: 4, "));
    EXPECT_EQ(CountLines(mLog, "Failed to generate gather information"), 2u);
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
    EXPECT_EQ(Call(context, needed, outLen, again), 0);
    EXPECT_EQ(again, full);
}

TEST_F(ShuffleGatherHandlerTest, BadInputIsRefused)
{
    std::vector<char> buffer(BUFFER_SIZE);
    uint64_t outLen = 12345;
    EXPECT_EQ(HandleGatherSlice(nullptr, mHandler.Get(), buffer.data(), BUFFER_SIZE, &outLen), -1);
    EXPECT_TRUE(HasLine(mLog, "Invalid input param, as inPara is 1, ctx is 0, dstBuf 0, bufLen 2097152"));
    EXPECT_EQ(outLen, 12345u);

    // A request without task ids.
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(CreateTGatherRequest(builder, builder.CreateString("app1"), 3, false, 0, 0, 3));
    const std::string noTasks(reinterpret_cast<const char *>(builder.GetBufferPointer()), builder.GetSize());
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
    EXPECT_EQ(CountLines(mLog, "TimeCount GATHER_SLICE_HANDLE for shuffleId 3: parse_request "), 1u);
}

TEST_F(ShuffleGatherHandlerTest, InitializeRegistersTheOperatorAndFillsThePool)
{
    auto handler = MakeRef<ShuffleGatherHandler>(mManager);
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
    ryx::common::FailAllocationNamed("sliceGroup", 500);
    EXPECT_EQ(handler->Initialize(), 1u);
    EXPECT_TRUE(HasLine(mLog, "Unexpected nullptr value sliceGroup"));
    EXPECT_TRUE(HasLine(mLog, "Failed to initialize slice group for capacity 1000"));
    EXPECT_EQ(ShuffleGatherHandler::TestAccess::PoolSize(*handler), 499u);
}

// The server's start-up stops at a handler whose pool cannot be filled.
TEST(ShuffleGatherStartTest, ServerInitializationFailsWithThePool)
{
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
    const std::map<uint64_t, uint64_t> sizes{{1, 150}, {2, 40}, {3, 60}, {4, 40}};
    std::vector<std::thread> threads;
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
    threads.emplace_back([&] {
        for (uint32_t id = 100; id < 100 + ROUNDS; ++id) {
            (void)mApp->GetOrCreateShuffleInfo(id);
        }
    });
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
    EXPECT_GE(ShuffleGatherHandler::TestAccess::PoolSize(*mHandler), 1000u);
}

}  // namespace
