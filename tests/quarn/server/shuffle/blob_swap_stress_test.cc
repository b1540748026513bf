// The swap handler under load: water marks every millisecond, completions
// from four threads with random status, a leader answering at random, and
// a bag clean and an application clean at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quarn/server/shuffle/app_cleaner.h"
#include "quarn/server/shuffle/background_services.h"
#include "quarn/server/shuffle/blob_cleaner.h"
#include "swap_handler_fixture.h"

namespace {

using ryx::common::MakeRef;
using ryx::common::Ref;
using namespace ryx::quarn;

// Short name for the batch opcode that the stub leader script is built for.
constexpr uint16_t MARK_AND_FETCH = ryx::common::BLOB_BATCH_MARK_AND_FETCH;

class BlobSwapStressTest : public ryx::test::SwapHandlerFixture {};

TEST_F(BlobSwapStressTest, QueuesStayDisjointAndTheCountReturnsToZero)
{
    StartLeader(ryx::test::StubCasScript(MARK_AND_FETCH, 3, 1, "", true));
    const std::vector<std::string> apps{"app-a", "app-b", "app-c", "app-d"};
    for (const auto &app : apps) {
        // Each application is registered before any of its blobs is added.
        mManager->AddApplication(app, MakeRef<ApplicationInfo>(app, true));
    }
    auto handle = StartHandler();
    // Gives every blob an id that no other blob shares. With 4 applications of 500 blobs each, the
    // ids run 1 to 2000, the same range the reader thread draws from.
    uint64_t next = 1;
    for (const auto &app : apps) {
        for (uint32_t i = 0; i < 500; ++i) {
            // Both size fields of the spec are 1048576, which is 1 MiB.
            ryx::test::BlobSpec spec{app, next++, i, 1048576, 1048576};
            mManager->AddFullShuffleBlob("Spark_" + app + "_0_0", ryx::test::MakeBlob(spec));
        }
    }

    std::atomic<bool> stop{false};
    // Sends a water mark call about once a millisecond until stop is set, so swap-outs keep being
    // started while the cleans run.
    std::thread marks([&] {
        while (!stop.load()) {
            mFake->CallWaterMark(1, 85);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::thread> completers;
    for (uint32_t t = 0; t < 4; ++t) {
        completers.emplace_back([&, t] {
            std::mt19937 random(t + 1);
            // Completers keep going after stop until no swap-out is held. This way the final
            // HeldSwapOuts check sees work that was drained, not work that was cut off.
            while (!stop.load() || mFake->HeldSwapOuts() != 0) {
                // Each thread seeds its generator with t + 1, so its sequence repeats from run to
                // run. About one completion in four gets status -1 and the rest get 0.
                if (mFake->CompleteSwapOuts(4, random() % 4 == 0 ? -1 : 0, random()) == 0) {
                    // Sleeps only when there was nothing to complete, so a busy queue is drained
                    // without pauses.
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
    }
    std::thread readers([&] {
        std::mt19937 random(99);
        while (!stop.load()) {
            // Looks up random ids while the queues change underneath. The answer is ignored: only
            // the concurrent access matters here.
            uint64_t id = 1 + random() % 2000;
            (void)mFake->ConvertBucketId(apps[random() % 4].c_str(), &id);
        }
    });

    // Lets swap-outs and completions build up before the two cleans start.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto blobClean = MakeRef<ShuffleBlobCleanTask>();
    blobClean->mBlobManager = mManager;
    blobClean->mAppId = "app-a";
    blobClean->mBagNames = {"Spark_app-a_0_0"};
    auto blobCleaner = MakeRef<ShuffleBlobCleanService>();
    ASSERT_TRUE(blobCleaner->Start());
    ASSERT_TRUE(blobCleaner->Execute(blobClean));
    // Unlike the bag clean, the application clean is given the swap handle along with the manager.
    auto appClean = MakeRef<ApplicationCleanTask>();
    appClean->mBlobManager = mManager;
    appClean->mBlobSwapHandle = handle;
    appClean->mAppIds = {"app-b"};
    auto appCleaner = MakeRef<ApplicationCleanService>();
    ASSERT_TRUE(appCleaner->Start());
    ASSERT_TRUE(appCleaner->Execute(appClean));
    blobCleaner->Stop();
    appCleaner->Stop();
    // Leaves the cleans and the swap traffic one second to overlap before everything stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));

    // The mark and reader loops end at once. The completers end only after every held swap-out is
    // answered, so they are joined last.
    stop = true;
    marks.join();
    readers.join();
    for (auto &completer : completers) {
        completer.join();
    }
    EXPECT_EQ(mFake->HeldSwapOuts(), 0u);
    EXPECT_EQ(handle->mSwapOutCount.load(), 0);
    // Counts each blob pointer across all three queues. A count above 1 means a blob sits in two
    // queues, or twice in one.
    std::map<ShuffleBlob *, int> seen;
    for (auto [mutex, queue] : {std::pair{&handle->mCandidateMutex, &handle->mCandidateBlobs},
                                std::pair{&handle->mSwappedMutex, &handle->mSwappedBlobs},
                                std::pair{&handle->mFreeQueueMutex, &handle->mFreeQueue}}) {
        // Each queue is read under its own mutex, the same one the handler locks.
        std::lock_guard<std::mutex> guard(*mutex);
        for (const auto &blob : *queue) {
            EXPECT_EQ(++seen[blob.Get()], 1) << blob->GetInnerId();
        }
    }
    // Shows that swap-outs to file and frees both really happened during the run.
    EXPECT_GT(mFake->Count("BM_SwapoutToFile"), 0u);
    EXPECT_GT(mFake->Count("BM_FreeSec"), 0u);
}

}  // namespace
