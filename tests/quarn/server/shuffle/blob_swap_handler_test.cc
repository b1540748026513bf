// The swap handler's set-up, its water-mark dispatch, the swap out and the
// bucket-id conversion, driven through the callbacks the fake fabric keeps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "swap_handler_fixture.h"

namespace {

using ryx::common::MakeRef;
using ryx::common::Ref;
using ryx::test::BlobSpec;
using ryx::test::BmIdFor;
using ryx::test::BodiesFrom;
using ryx::test::CountBodies;
using ryx::test::MakeBlob;
using namespace ryx::quarn;
namespace fs = std::filesystem;

using Ids = std::vector<uint64_t>;
using Texts = std::vector<std::string>;

// Short name for the common batch-mode value, passed as the first argument of each stub leader
// script below.
constexpr uint16_t MARK_AND_FETCH = ryx::common::BLOB_BATCH_MARK_AND_FETCH;

// Set-up cases: each one writes the swap path setting, builds a new handle and reads the outcome
// from the captured log and the calls the fake fabric recorded.
class BlobSwapSetUpTest : public ryx::test::SwapHandlerFixture {
protected:
    // Returns Initialize()'s code for a comma-separated path list. The cases expect 0 when at
    // least one path survives and 1 when set-up is refused.
    uint32_t InitializeWith(const std::string &paths)
    {
        ryx::common::Configuration::GetInstance()->Set("ryx.quarn.server.swap.path", paths);
        // No metadata engine is given, and set-up still succeeds without one in these cases.
        auto handle = MakeRef<BlobSwapHandle>(Ref<ShuffleMetaRPCEngine>(), mManager);
        return handle->Initialize();
    }
    // True when at least one captured log body matches. The count is ignored, so several set-ups
    // in one case still pass.
    bool Logged(const std::string &body) { return CountBodies(mLog, body) > 0; }
    // A directory below the swap directory whose path has exactly length characters.
    std::string DirOfLength(size_t length)
    {
        std::string path = mSwapDir.Path();
        // Steps of 100 while more than one step of at most 201 is left.
        while (length - path.size() > 201) {
            path += "/" + std::string(99, 'd');
        }
        // The last component closes the gap exactly. With a 40-character swap directory and length
        // 255, one 100-character step gives 140, then a slash and 114 d's give 255. A remainder of
        // at most 201 keeps every component at most 200 characters.
        path += "/" + std::string(length - path.size() - 1, 'd');
        // The directory really exists, so only its length decides whether set-up accepts it.
        fs::create_directories(path);
        return path;
    }
};

// Accepted paths reach the fabric sorted, each once and joined by commas, together with the low
// and high marks.
TEST_F(BlobSwapSetUpTest, AcceptedDirectoriesReachTheFabricJoined)
{
    const std::string a = mSwapDir / "a";
    const std::string b = mSwapDir / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    // b is listed before a, and a is listed twice.
    EXPECT_EQ(InitializeWith(b + "," + a + "," + a), 0u);
    auto calls = CallsOf("MF_RegisterWaterMarkCallBack");
    ASSERT_EQ(calls.size(), 1u);
    // The low mark comes before the high mark, then a and b once each.
    EXPECT_EQ(calls[0].args, (Texts{"20", "60", a + "," + b}));
    // The pool size is queried with the single argument "1", and the bucket-id conversion is
    // registered once.
    EXPECT_EQ(CallsOf("BM_QueryResAttri").at(0).args, Texts{"1"});
    EXPECT_EQ(CallsOf("MF_RegisterBuckIdConvFunc").size(), 1u);
    EXPECT_TRUE(Logged("Success to set swap params, water high mark: 60, low mark 20, disk size: 67108864Byte."));
    EXPECT_TRUE(
        Logged("Register for memory fabric water mark cb, high mark 60 and low mark 20 valid path " + a + "," + b));
}

// A skipped path is logged and dropped. Initialize still returns 0 while any path remains, and 1
// once none does.
TEST_F(BlobSwapSetUpTest, PathsThatAreSkipped)
{
    {
        SCOPED_TRACE("a missing directory, 255 characters accepted, 256 skipped");
        const std::string exact = DirOfLength(255);
        const std::string longer = exact + "e";
        // The 256-character path is never created, yet it is logged as too long, so length is
        // checked before existence. Only the 255-character directory reaches the fabric.
        EXPECT_EQ(InitializeWith(mSwapDir / "missing" + "," + exact + "," + longer), 0u);
        EXPECT_TRUE(Logged("Configured swap path doesn't exist, ignored"));
        EXPECT_TRUE(Logged("The path for swap out is too long, which should be less than 255"));
        EXPECT_EQ(CallsOf("MF_RegisterWaterMarkCallBack").at(0).args[2], exact);
    }
    // Root ignores permission bits, so the access case only runs for other users.
    if (geteuid() != 0) {
        SCOPED_TRACE("no access rights");
        const std::string closed = mSwapDir / "closed";
        fs::create_directories(closed);
        chmod(closed.c_str(), 0500);  // listed, not writable
        // closed is skipped, and the swap directory itself keeps set-up successful.
        EXPECT_EQ(InitializeWith(closed + "," + mSwapDir.Path()), 0u);
        EXPECT_TRUE(Logged("No read and write permission for directory"));
        // Write access is given back so the directory can be removed afterwards.
        chmod(closed.c_str(), 0700);
    }
    {
        SCOPED_TRACE("every path skipped");
        // Neither directory exists.
        const std::string text = mSwapDir / "gone1" + "," + mSwapDir / "gone2";
        // With no path left, the count check fails at zero and the refusal travels up through
        // GetConfig() to Initialize().
        EXPECT_EQ(InitializeWith(text), 1u);
        EXPECT_TRUE(Logged("Invalid number of swap path  <0>, which should not be zero or more than 256"));
        EXPECT_TRUE(Logged("Invalid swap path setting: " + text));
        EXPECT_TRUE(Logged("Failed to execute GetConfig()"));
    }
}

// The count limit of 256 and the length limit of the joined list are separate. 257 paths fail the
// first, while 256 pass it and then fail the second at registration.
TEST_F(BlobSwapSetUpTest, CountAndLengthOfTheDirectoryList)
{
    std::vector<std::string> dirs;
    std::string text;
    // 1000 + i keeps every name four digits wide for all 257 entries.
    for (int i = 0; i < 257; ++i) {
        dirs.push_back(mSwapDir / ("swap-directory-" + std::to_string(1000 + i)));
        fs::create_directories(dirs.back());
        text += (i == 0 ? "" : ",") + dirs.back();
    }
    // The list is refused before registration, so the fabric sees no call.
    EXPECT_EQ(InitializeWith(text), 1u);
    EXPECT_TRUE(Logged("Invalid number of swap path  <257>, which should not be zero or more than 256"));
    EXPECT_TRUE(CallsOf("MF_RegisterWaterMarkCallBack").empty());

    // 256 pass the count; their joined text is longer than the fabric keeps.
    text = text.substr(0, text.rfind(','));
    // Each entry holds at least "/swap-directory-NNNN", which is 20 characters, so 256 entries and
    // 255 commas make at least 5375.
    ASSERT_GT(text.size(), 4095u);
    // This time the list is refused at registration, after the count and path checks have passed.
    EXPECT_EQ(InitializeWith(text), 1u);
    EXPECT_TRUE(Logged("Invalid water matk setting:" + text));
    EXPECT_TRUE(Logged("Failed to execute RegisterMfCallback()"));
}

// A high mark equal to the low mark is refused, so high must be strictly greater. A failing pool
// query also stops set-up before any registration.
TEST_F(BlobSwapSetUpTest, RefusedSettings)
{
    SetMarks(40, 40, 80);
    EXPECT_EQ(InitializeWith(mSwapDir.Path()), 1u);
    EXPECT_TRUE(
        Logged("Invalid setting for memory fabric water mark, high water mark 40 must bigger than low mark "
               "40 and range at [0, 100]"));
    SetMarks(60, 20, 80);
    // Makes the fake's pool-size query return -1.
    mFake->Fix("BM_QueryResAttri", -1);
    EXPECT_EQ(InitializeWith(mSwapDir.Path()), 1u);
    EXPECT_TRUE(Logged("Failed to query memory fabric pool size at this node"));
    EXPECT_TRUE(CallsOf("MF_RegisterWaterMarkCallBack").empty());
}

// Set-up empties and recreates only the tierswap folder under the path, with mode 0700, and leaves
// every other entry of the directory as it was.
TEST_F(BlobSwapSetUpTest, OnlyTheSwapFolderIsReset)
{
    const std::string dir = mSwapDir / "s";
    fs::create_directories(dir + "/keep-dir");
    std::ofstream(dir + "/keep-file") << "kept";
    fs::create_directories(dir + "/tierswap/level");
    std::ofstream(dir + "/tierswap/level/old") << "old";
    EXPECT_EQ(InitializeWith(dir), 0u);
    EXPECT_TRUE(fs::exists(dir + "/keep-dir"));
    EXPECT_TRUE(fs::exists(dir + "/keep-file"));
    // The old nested level and its file are gone.
    EXPECT_TRUE(fs::is_empty(dir + "/tierswap"));
    struct stat info {};
    ASSERT_EQ(stat((dir + "/tierswap").c_str(), &info), 0);
    // Only the owner may read, write and enter the folder.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A link in the folder's place is neither followed nor removed.
    const std::string target = mSwapDir / "target";
    fs::create_directories(target);
    std::ofstream(target + "/precious") << "data";
    fs::remove_all(dir + "/tierswap");
    // tierswap becomes a link to a directory that holds a file.
    fs::create_directory_symlink(target, dir + "/tierswap");
    // The failed removal is logged, but set-up still returns 0.
    EXPECT_EQ(InitializeWith(dir), 0u);
    EXPECT_TRUE(fs::is_symlink(dir + "/tierswap"));
    EXPECT_TRUE(fs::exists(target + "/precious"));
    EXPECT_TRUE(Logged("Failed to remove swap path " + dir + "/tierswap"));
}

// A handle whose test reference is dropped still answers the fabric. A falling mark only logs, and
// an unknown id is refused with -1.
TEST_F(BlobSwapSetUpTest, TheFabricKeepsCallingADroppedHandler)
{
    AddApp("app-1");
    StartHandler();  // the test keeps no reference
    EXPECT_TRUE(mFake->CallWaterMark(-1, 10));
    EXPECT_TRUE(Logged("Lower water mark handler not registered, current water mark: 10"));
    uint64_t id = 77;
    EXPECT_EQ(mFake->ConvertBucketId("app-1", &id), -1);
    EXPECT_TRUE(Logged("Don't exist shuffle blob 77"));
}

// Water-mark cases, each starting with app-1 registered with the manager.
class WaterMarkTest : public ryx::test::SwapHandlerFixture {
protected:
    void SetUp() override
    {
        SwapHandlerFixture::SetUp();
        AddApp("app-1");
    }
    // The names of the fabric's object calls, in order.
    Texts ObjectCalls()
    {
        Texts names;
        for (const auto &call : mFake->Calls()) {
            if (call.name == "BM_FreeSec" || call.name == "BM_SwapoutToFile") {
                names.push_back(call.name);
            }
        }
        return names;
    }
};

// Each row is a call that must do nothing but log: an out-of-range percent, trend 0, or a falling
// mark. 2^32 + 70 is logged as 4294967366 and refused, rather than being read as 70 after a cut to
// 32 bits.
TEST_F(WaterMarkTest, BadCallsAndTheLowMarkOnlyLog)
{
    auto handle = StartHandler();
    // A queued candidate makes any stray swap-out show up as a fabric call.
    handle->mCandidateBlobs.push_back(MakeBlob({"app-1", 1}));
    struct Row {
        int32_t trend;
        uint64_t percent;
        Texts lines;
    };
    for (const Row &row : {Row{1, 101, {"Invalid water mark is 101 must in range of [0, 100]"}},
                           Row{1, (1ULL << 32) + 70, {"Invalid water mark is 4294967366 must in range of [0, 100]"}},
                           Row{0, 70, {"Invalid param for trend 0"}},
                           Row{-1, 10, {"Lower water mark handler not registered, current water mark: 10"}}}) {
        SCOPED_TRACE(row.percent);
        // A fresh capture per row means lines holds only this row's output.
        ryx::test::LogCapture log;
        mFake->Reset();
        ASSERT_TRUE(mFake->CallWaterMark(row.trend, row.percent));
        Texts lines;
        // Lines are gathered file by file, and each row expects exactly one line across the three
        // files.
        for (const char *file : {"blob_swap_handler.cc", "blob_swap_out.cc", "blob_swap_release.cc"}) {
            auto some = BodiesFrom(log, file);
            lines.insert(lines.end(), some.begin(), some.end());
        }
        EXPECT_EQ(lines, row.lines);
        EXPECT_TRUE(ObjectCalls().empty());
        // The busy flag is cleared again on each rejecting path.
        EXPECT_FALSE(handle->mHandling.load());
    }
}

// At 70 percent, below the free mark of 80, only swap-out runs and the leader is never asked.
// Above the free mark (85 over 80, 61 over 50), the release's free comes before the swap-out.
TEST_F(WaterMarkTest, ReleaseComesBeforeSwapOutAtTheFreeMark)
{
    StartLeader(ryx::test::StubCasScript(MARK_AND_FETCH, 0, 0));
    {
        SCOPED_TRACE("below the free mark: a swap-out pass only");
        auto handle = StartHandler();
        AddSwapped(*handle, {"app-1", 1});
        mManager->AddFullShuffleBlob("Spark_app-1_0_0", MakeBlob({"app-1", 2}));
        ASSERT_TRUE(mFake->CallWaterMark(1, 70));
        EXPECT_EQ(ObjectCalls(), Texts{"BM_SwapoutToFile"});
        mLeader.Drain(200);
        EXPECT_EQ(mLeader.SeenRequests(), 0u);
        // Fails the held swap-out with ret -1 so no request stays in flight.
        mFake->CompleteSwapOuts(1, -1, 0);
    }
    for (auto [free, percent] : {std::pair{80, 85}, std::pair{50, 61}}) {
        SCOPED_TRACE(percent);
        // The marks stay at 60 and 20, and only the free mark moves below the percent.
        SetMarks(60, 20, free);
        mFake->Reset();
        auto handle = StartHandler();
        AddSwapped(*handle, {"app-1", 3});
        mManager->AddFullShuffleBlob("Spark_app-1_0_0", MakeBlob({"app-1", 4}));
        ASSERT_TRUE(mFake->CallWaterMark(1, static_cast<uint64_t>(percent)));
        ShuffleBlobStateIndexCASList asked;
        // The release asks the leader first, and NextCas takes that request.
        EXPECT_TRUE(NextCas(asked));
        EXPECT_EQ(ObjectCalls(), (Texts{"BM_FreeSec", "BM_SwapoutToFile"}));
        mFake->CompleteSwapOuts(1, -1, 0);
    }
}

// A second call made while the first waits on the leader returns at once with a log line and frees
// nothing. Once the first has finished, the next call runs fully again.
TEST_F(WaterMarkTest, AnOverlappingCallIsTurnedAway)
{
    StartLeader(ryx::test::StubCasScript(MARK_AND_FETCH, 1500, 0));
    auto handle = StartHandler();
    AddSwapped(*handle, {"app-1", 1});
    std::thread first([&] { mFake->CallWaterMark(1, 85); });
    ShuffleBlobStateIndexCASList asked;
    ASSERT_TRUE(NextCas(asked));  // the first call now waits on the leader
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(mFake->CallWaterMark(1, 85));
    // The second call does not wait for the first to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(CountBodies(mLog,
                          "Exit memory fabric water mark callback as someone executing, current water mark: "
                          "85 trend: 1"),
              1u);
    first.join();
    // Only the first call freed memory.
    EXPECT_EQ(mFake->Count("BM_FreeSec"), 1u);
    AddSwapped(*handle, {"app-1", 2});
    ASSERT_TRUE(mFake->CallWaterMark(1, 85));
    EXPECT_TRUE(NextCas(asked));
    // The busy state was released, so this pass freed the newly swapped blob.
    EXPECT_EQ(mFake->Count("BM_FreeSec"), 2u);
}

class SwapOutTest : public WaterMarkTest {
protected:
    // Full blobs queued by aggregation, ids first..last.
    std::vector<Ref<ShuffleBlob>> QueueFull(uint64_t first, uint64_t last, uint32_t capacity = 2097152)
    {
        std::vector<Ref<ShuffleBlob>> blobs;
        for (uint64_t id = first; id <= last; ++id) {
            BlobSpec spec{"app-1", id};
            spec.capacity = capacity;
            blobs.push_back(MakeBlob(spec));
            mManager->AddFullShuffleBlob("Spark_app-1_0_0", blobs.back());
        }
        return blobs;
    }
};

// With a pool size of 0, both sizes come out as 0: each part logs once and makes no fabric call.
TEST_F(SwapOutTest, AnEmptyPoolGivesNothingToDo)
{
    mFake->poolSize = 0;
    auto handle = StartHandler();
    AddSwapped(*handle, {"app-1", 1});
    QueueFull(2, 2);
    ASSERT_TRUE(mFake->CallWaterMark(1, 85));
    EXPECT_EQ(BodiesFrom(mLog, "blob_swap_release.cc"), Texts{"Don't execute free memory as free size is 0"});
    EXPECT_EQ(BodiesFrom(mLog, "blob_swap_out.cc"), Texts{"Don't execute swap out as swap out size is 0"});
    EXPECT_EQ(BodiesFrom(mLog, "blob_swap_handler.cc").size(), 2u);  // the set-up's
    EXPECT_TRUE(ObjectCalls().empty());
}

// Swap-out walks the queued blobs in order until its limit is reached. After 127 go out, the walk
// keeps the gathered and aggregating blobs, drops the released one and sends x. The limit is then
// reached, so 204 and 205 wait.
TEST_F(SwapOutTest, SelectionWithinTheFreeSlots)
{
    auto handle = StartHandler();
    QueueFull(1, 127);
    ASSERT_TRUE(mFake->CallWaterMark(1, 70));
    // The fake holds the requests without completing them, so they stay in flight.
    ASSERT_EQ(mFake->HeldSwapOuts(), 127u);
    EXPECT_EQ(handle->mSwapOutCount.load(), 127);

    // G gathered, A being aggregated into, R removed, X larger than the budget.
    auto g = MakeBlob({"app-1", 200, 0, 2097152, 1, 0x80 | BlobSwapHandle::GATHERED_MARK});
    auto a = MakeBlob({"app-1", 201});
    a->mAggregatingCount = 1;
    auto r = MakeBlob({"app-1", 202});
    r->mReleased = true;
    BlobSpec xSpec{"app-1", 203};
    xSpec.capacity = 4194304;
    auto x = MakeBlob(xSpec);
    for (const auto &blob : {g, a, r, x}) {
        mManager->AddFullShuffleBlob("Spark_app-1_0_0", blob);
    }
    QueueFull(204, 205);
    mFake->Reset();
    ASSERT_TRUE(mFake->CallWaterMark(1, 70));
    auto requests = CallsOf("BM_SwapoutToFile");
    ASSERT_EQ(requests.size(), 1u);
    // The single request carries x's bm id and its 4 MiB size.
    EXPECT_EQ(requests[0].args, (Texts{BmIdFor(203), "4194304", "", "8"}));
    // g and a stay queued for later passes, while r is gone for good.
    EXPECT_EQ(ryx::test::CandidateIds(*handle), (Ids{200, 201, 204, 205}));
    EXPECT_EQ(handle->mSwapOutCount.load(), 128);

    {
        SCOPED_TRACE("128 in flight: nothing, silently");
        ryx::test::LogCapture log;
        mFake->Reset();
        ASSERT_TRUE(mFake->CallWaterMark(1, 70));
        EXPECT_TRUE(BodiesFrom(log, "blob_swap_out.cc").empty());
        EXPECT_TRUE(ObjectCalls().empty());
    }
    // Completing all 128 returns the in-flight count to 0.
    EXPECT_EQ(mFake->CompleteSwapOuts(128, 0, 7, 4), 128u);
    EXPECT_EQ(handle->mSwapOutCount.load(), 0);
    mFake->Reset();
    ASSERT_TRUE(mFake->CallWaterMark(1, 70));
    requests = CallsOf("BM_SwapoutToFile");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].args[0], BmIdFor(204));
    // 204 and 205 go out in queue order, and g and a are still passed over.
    EXPECT_EQ(requests[1].args[0], BmIdFor(205));
    EXPECT_EQ(ryx::test::CandidateIds(*handle), (Ids{200, 201}));
}

// 300 blobs of 1 MiB stop at 256 in flight, with 44 left queued. The limit is counted in bytes, so
// smaller blobs let more requests out at once.
TEST_F(SwapOutTest, SmallBlobsFillTheByteBudget)
{
    auto handle = StartHandler();
    QueueFull(1, 300, 1048576);
    ASSERT_TRUE(mFake->CallWaterMark(1, 70));
    EXPECT_EQ(mFake->HeldSwapOuts(), 256u);
    EXPECT_EQ(handle->mSwapOutCount.load(), 256);
    EXPECT_EQ(handle->mCandidateBlobs.size(), 44u);
}

// A completion with ret 0 marks the blob as in memory and file, sets flag 0x80 and its bucket id,
// moves it to the swapped list and lowers the in-flight count. A failure logs, puts the blob back
// to memory only and also lowers the count. Completions follow request order: blob 1, blob 2, then
// app-2's blob 3.
TEST_F(SwapOutTest, CompletionsAndTheConversion)
{
    AddApp("app-2");
    auto handle = StartHandler();
    auto blobs = QueueFull(1, 2);
    BlobSpec other{"app-2", 3};
    mManager->AddFullShuffleBlob("Spark_app-2_0_0", MakeBlob(other));
    ASSERT_TRUE(mFake->CallWaterMark(1, 70));
    ASSERT_EQ(mFake->HeldSwapOuts(), 3u);
    EXPECT_EQ(mFake->CompleteSwapOuts(1, 0, 4242), 1u);
    EXPECT_EQ(blobs[0]->GetStateEnum(), ShuffleBlob::MEM_AND_FILE);
    EXPECT_EQ(blobs[0]->GetFlags() & 0x80, 0x80);
    EXPECT_EQ(blobs[0]->mBucketId, 4242);
    EXPECT_EQ(ryx::test::SwappedIds(*handle), Ids{1});
    EXPECT_EQ(handle->mSwapOutCount.load(), 2);

    EXPECT_EQ(mFake->CompleteSwapOuts(1, -1, ~0ULL), 1u);
    EXPECT_EQ(CountBodies(mLog, "Failed to swap out the blob 2 in the application app-1, ret -1"), 1u);
    EXPECT_EQ(blobs[1]->GetStateEnum(), ShuffleBlob::MEM_ONLY);
    EXPECT_EQ(handle->mSwapOutCount.load(), 1);
    EXPECT_EQ(mFake->CompleteSwapOuts(1, 0, 99), 1u);

    // Conversion finds blob 1 of app-1 and writes its bucket id over the given id.
    uint64_t id = 1;
    EXPECT_EQ(mFake->ConvertBucketId("app-1", &id), 0);
    EXPECT_EQ(id, 4242u);
    struct Refused {
        const char *ns;
        uint64_t id;
        bool pointer;
        std::string line;
    };
    // The rows cover an unknown id, an unknown application, a null pointer, and id 3, which
    // belongs to app-2 and so is unknown in app-1. Each returns -1 and logs its line once.
    for (const auto &row : {Refused{"app-1", 77, true, "Don't exist shuffle blob 77"},
                            Refused{"app-x", 1, true, "Don't exist application app-x"},
                            Refused{"app-1", 1, false, "Invalid bucketId address as nullptr."},
                            Refused{"app-1", 3, true, "Don't exist shuffle blob 3"}}) {
        SCOPED_TRACE(row.line);
        uint64_t asked = row.id;
        EXPECT_EQ(mFake->ConvertBucketId(row.ns, row.pointer ? &asked : nullptr), -1);
        EXPECT_EQ(CountBodies(mLog, row.line), 1u);
    }
    // The failed blob is never offered again.
    mFake->Reset();
    ASSERT_TRUE(mFake->CallWaterMark(1, 70));
    EXPECT_TRUE(CallsOf("BM_SwapoutToFile").empty());
}

// A refused request is dropped at once: one call, a logged line, no slot held and no candidate
// left to retry. Blobs of an application removed before the request get no fabric call. A blob
// whose application is removed before the completion still ends in the swapped list, but not back
// in its old table.
TEST_F(SwapOutTest, RefusedRequestsAndGoneApplications)
{
    auto handle = StartHandler();
    QueueFull(1, 1);
    mFake->Fix("BM_SwapoutToFile", -1);
    ASSERT_TRUE(mFake->CallWaterMark(1, 70));
    EXPECT_EQ(mFake->Count("BM_SwapoutToFile"), 1u);
    bool found = false;
    for (const auto &line : BodiesFrom(mLog, "blob_swap_out.cc")) {
        // A prefix match is used because the errno text at the end varies.
        found = found || line.rfind("Failed to swap out blob 1 in application app-1 as Failed to swap out bmId " +
                                        BmIdFor(1) + " to file , errno is ",
                                    0) == 0;
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(handle->mSwapOutCount.load(), 0);
    EXPECT_TRUE(ryx::test::CandidateIds(*handle).empty());
    mFake->Unfix("BM_SwapoutToFile");

    // Gone before the request: no fabric call.
    QueueFull(2, 2);
    mManager->RemoveApplication("app-1");
    mFake->Reset();
    ASSERT_TRUE(mFake->CallWaterMark(1, 70));
    // The removed application's blob gets no request.
    EXPECT_TRUE(ObjectCalls().empty());
    EXPECT_EQ(handle->mSwapOutCount.load(), 0);

    // Gone before the completion: queued, but no table entry.
    AddApp("app-1");
    auto blobs = QueueFull(3, 3);
    ASSERT_TRUE(mFake->CallWaterMark(1, 70));
    // Taken before removal so its blob table can still be checked.
    auto app = mManager->GetApplication("app-1");
    mManager->RemoveApplication("app-1");
    EXPECT_EQ(mFake->CompleteSwapOuts(1, 0, 5), 1u);
    EXPECT_EQ(ryx::test::SwappedIds(*handle), Ids{3});
    EXPECT_TRUE(app->mShuffleBlobs.empty());
    EXPECT_EQ(handle->mSwapOutCount.load(), 0);
}

}  // namespace
