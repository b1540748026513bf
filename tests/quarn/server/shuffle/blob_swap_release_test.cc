// The release of swapped-out blobs' memory, checked at a stub metadata
// leader, at 85 percent of a 64 MiB pool (marks 60, 20, free 80).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "swap_handler_fixture.h"

namespace {

using ryx::common::MakeRef;
using ryx::common::Ref;
using ryx::test::BlobSpec;
using ryx::test::BmIdFor;
using ryx::test::CountBodies;
using ryx::test::StubCasScript;
using namespace ryx::quarn;

using Ids = std::vector<uint64_t>;
using Indexes = std::vector<uint32_t>;

// Short name for the batch-mode value passed to each stub leader script.
constexpr uint16_t MARK_AND_FETCH = ryx::common::BLOB_BATCH_MARK_AND_FETCH;
// One MiB in bytes, the default data size and capacity of a swapped blob.
constexpr uint32_t MIB = 1048576;

// Release cases with two applications, so requests can be checked per application.
class BlobReleaseTest : public ryx::test::SwapHandlerFixture {
protected:
    void SetUp() override
    {
        SwapHandlerFixture::SetUp();
        AddApp("app-1");
        AddApp("app-2");
    }
    // Adds a blob to the handler's swapped list with the given index, and with a data size equal
    // to its capacity.
    Ref<ShuffleBlob> Swapped(const std::string &app, uint64_t id, uint32_t index, uint32_t dataSize = MIB)
    {
        BlobSpec spec{app, id, index};
        spec.dataSize = dataSize;
        spec.capacity = dataSize;
        return AddSwapped(*mHandle, spec);
    }
    // Blob ids of the recorded frees in call order, parsed after the leading 'B' characters of
    // each first argument.
    Ids FreedIds()
    {
        Ids ids;
        for (const auto &call : CallsOf("BM_FreeSec")) {
            ids.push_back(std::stoull(call.args[0].substr(call.args[0].find_first_not_of('B'))));
        }
        return ids;
    }
    // The blob still holds its memory and sits in no queue.
    void ExpectHeldOutside(const Ref<ShuffleBlob> &blob, ShuffleBlob::StorageState state)
    {
        EXPECT_EQ(blob->GetStateEnum(), state);
        // The blob keeps its bm id.
        EXPECT_EQ(blob->BmId(), BmIdFor(blob->GetInnerId()));
        EXPECT_TRUE(ryx::test::SwappedIds(*mHandle).empty());
        EXPECT_TRUE(ryx::test::FreeQueueIds(*mHandle).empty());
    }

    Ref<BlobSwapHandle> mHandle;
};

// One pass sends one request per application, in mode 0, listing that application's indexes in
// swap order. The frees follow, one per blob with its application and "0", and leave each blob
// file-only with no bm id.
TEST_F(BlobReleaseTest, OneRequestPerApplicationThenTheFrees)
{
    StartLeader(StubCasScript(MARK_AND_FETCH, 0, 0));
    mHandle = StartHandler();
    auto a = Swapped("app-1", 1, 3);
    auto b = Swapped("app-2", 2, 9);
    auto c = Swapped("app-1", 3, 5);
    ASSERT_TRUE(mFake->CallWaterMark(1, 85));
    std::map<std::string, Indexes> asked;
    for (int i = 0; i < 2; ++i) {
        ShuffleBlobStateIndexCASList request;
        ASSERT_TRUE(NextCas(request));
        EXPECT_EQ(request.mCasMode, 0);
        asked[request.mNs] = request.mBlobIndex;
    }
    EXPECT_EQ(asked, (std::map<std::string, Indexes>{{"app-1", {3, 5}}, {"app-2", {9}}}));
    auto frees = CallsOf("BM_FreeSec");
    ASSERT_EQ(frees.size(), 3u);
    for (const auto &call : frees) {
        EXPECT_EQ(call.args[1], call.args[0] == BmIdFor(2) ? "app-2" : "app-1");
        EXPECT_EQ(call.args[2], "0");
    }
    for (const auto &blob : {a, b, c}) {
        EXPECT_EQ(blob->GetStateEnum(), ShuffleBlob::FILE_ONLY);
        EXPECT_TRUE(blob->BmId().empty());
    }
    uint64_t id = 3;
    EXPECT_EQ(mFake->ConvertBucketId("app-1", &id), 0);
    // Freeing the memory keeps the bucket id that conversion returns.
    EXPECT_EQ(id, 1003u);
    EXPECT_TRUE(ryx::test::FreeQueueIds(*mHandle).empty());
}

// A blob the leader refuses moves behind the waiting ones. Blob 2 is refused and blob 3 was beyond
// the budget, so the queue becomes 3, 2 and the next pass asks for 7, then 5.
TEST_F(BlobReleaseTest, RefusedBlobsWaitBehindTheOthers)
{
    // The free size is about 18.5 MiB: two 16 MiB blobs per pass.
    StartLeader(StubCasScript(MARK_AND_FETCH, 0, 0, "5"));
    mHandle = StartHandler();
    Swapped("app-1", 1, 3, 16 * MIB);
    Swapped("app-1", 2, 5, 16 * MIB);
    Swapped("app-1", 3, 7, 16 * MIB);
    ASSERT_TRUE(mFake->CallWaterMark(1, 85));
    ShuffleBlobStateIndexCASList request;
    ASSERT_TRUE(NextCas(request));
    EXPECT_EQ(request.mBlobIndex, (Indexes{3, 5}));
    EXPECT_EQ(FreedIds(), Ids{1});
    EXPECT_EQ(ryx::test::FreeQueueIds(*mHandle), (Ids{3, 2}));
    ASSERT_TRUE(mFake->CallWaterMark(1, 85));
    ASSERT_TRUE(NextCas(request));
    EXPECT_EQ(request.mBlobIndex, (Indexes{7, 5}));
    EXPECT_EQ(FreedIds(), (Ids{1, 3}));
    EXPECT_EQ(ryx::test::FreeQueueIds(*mHandle), Ids{2});
}

// A blob gathered after the request but before the reply is not freed. It stays queued in memory
// and file, and later passes skip it without asking the leader.
TEST_F(BlobReleaseTest, ABlobGatheredDuringTheCheckIsKept)
{
    StartLeader(StubCasScript(MARK_AND_FETCH, 1000, 0));
    mHandle = StartHandler();
    auto blob = Swapped("app-1", 1, 3);
    std::thread pass([&] { mFake->CallWaterMark(1, 85); });
    ShuffleBlobStateIndexCASList request;
    ASSERT_TRUE(NextCas(request));
    // Set while the pass waits for the leader's reply.
    blob->AddFlags(BlobSwapHandle::GATHERED_MARK);
    pass.join();
    EXPECT_TRUE(FreedIds().empty());
    EXPECT_EQ(ryx::test::FreeQueueIds(*mHandle), Ids{1});
    EXPECT_EQ(blob->GetStateEnum(), ShuffleBlob::MEM_AND_FILE);
    // Never offered again while gathered.
    ASSERT_TRUE(mFake->CallWaterMark(1, 85));
    mLeader.Drain(200);
    EXPECT_EQ(mLeader.SeenRequests(), 1u);
}

// In each failure the blob keeps its memory and bm id and leaves both queues.
TEST_F(BlobReleaseTest, FailuresLeaveTheMemoryHeld)
{
    {
        SCOPED_TRACE("a failing free");
        StartLeader(StubCasScript(MARK_AND_FETCH, 0, 0));
        mHandle = StartHandler();
        auto blob = Swapped("app-1", 1, 3);
        // Only blob 1's free returns -1.
        mFake->FixFor("BM_FreeSec", BmIdFor(1), -1);
        ASSERT_TRUE(mFake->CallWaterMark(1, 85));
        // The fabric's thread has no error record of its own.
        EXPECT_EQ(CountBodies(mLog, "Failed to free blob 1 in app-1 as "), 1u);
        ExpectHeldOutside(blob, ShuffleBlob::FILE_ONLY);
    }
    {
        SCOPED_TRACE("a failure word from the leader");
        StartLeader(ryx::test::StubScript(MARK_AND_FETCH, 0, 1));
        mFake->Reset();
        auto blob = Swapped("app-1", 2, 4);
        ASSERT_TRUE(mFake->CallWaterMark(1, 85));
        // A failure word from the leader stops every free in that request.
        EXPECT_EQ(CountBodies(mLog, "Failed to CAS batch check for memory free"), 1u);
        EXPECT_EQ(mFake->Count("BM_FreeSec"), 0u);
        ExpectHeldOutside(blob, ShuffleBlob::MEM_AND_FILE);
    }
    {
        SCOPED_TRACE("no metadata engine");
        // With the global engine cleared, the pass asks no leader; the one request seen comes from
        // the earlier scope.
        ShuffleMetaRPCEngine::gShuffleMetaRPCEngine = nullptr;
        auto blob = Swapped("app-1", 3, 5);
        ASSERT_TRUE(mFake->CallWaterMark(1, 85));
        mLeader.Drain(200);
        EXPECT_EQ(mLeader.SeenRequests(), 1u);
        EXPECT_EQ(mFake->Count("BM_FreeSec"), 0u);
        ExpectHeldOutside(blob, ShuffleBlob::MEM_AND_FILE);
    }
}

// The walk stops once the taken sizes reach the free size. The first blob is taken even when it is
// above the free size, so the 8 MiB blob waits and goes first on the next pass.
TEST_F(BlobReleaseTest, TheBudgetEndsTheWalk)
{
    StartLeader(StubCasScript(MARK_AND_FETCH, 0, 0));
    mHandle = StartHandler();
    // One blob above the whole free size is still taken, alone.
    Swapped("app-1", 1, 1, 32 * MIB);
    Swapped("app-1", 2, 2, 8 * MIB);
    ASSERT_TRUE(mFake->CallWaterMark(1, 85));
    ShuffleBlobStateIndexCASList request;
    ASSERT_TRUE(NextCas(request));
    EXPECT_EQ(request.mBlobIndex, Indexes{1});
    // 8 MiB blobs: the third reaches the free size.
    for (uint64_t id = 3; id <= 5; ++id) {
        Swapped("app-1", id, static_cast<uint32_t>(id), 8 * MIB);
    }
    ASSERT_TRUE(mFake->CallWaterMark(1, 85));
    ASSERT_TRUE(NextCas(request));
    EXPECT_EQ(request.mBlobIndex, (Indexes{2, 3, 4}));
    // The third 8 MiB blob reached the free size, so blob 5 waits.
    EXPECT_EQ(ryx::test::FreeQueueIds(*mHandle), Ids{5});
}

}  // namespace
