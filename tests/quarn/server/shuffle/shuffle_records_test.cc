// The application records: one shuffle record per id under races, the
// allocation-failure path, and records outliving their table entry.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "common/util/alloc_fault.h"
#include "quarn/message/shuffle/shuffle_application.h"
#include "quarn/server/shuffle/blob_manager.h"
#include "support/log_capture.h"

namespace {

using ryx::common::MakeRef;
using ryx::common::Ref;
using ryx::quarn::ApplicationInfo;
using ryx::quarn::BlobManager;
using ryx::quarn::ShuffleBlob;
using ryx::quarn::ShuffleInfo;

TEST(ApplicationInfo, RacingCallersShareOneShuffleRecord)
{
    // Covers 0, a middle value and the largest id, so neither end of the range is treated
    // specially.
    for (uint32_t id : {0u, 12u, 0xffffffffu}) {
        auto app = MakeRef<ApplicationInfo>("app-1", false);
        std::vector<ShuffleInfo *> seen(16);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < seen.size(); ++i) {
            // The raw pointer stays valid after the temporary Ref goes, because the application
            // keeps the record in `mShuffleInfos`.
            threads.emplace_back([&, i] { seen[i] = app->GetOrCreateShuffleInfo(id).Get(); });
        }
        for (auto &t : threads) {
            t.join();
        }
        // All 16 racing callers got the same record, and the table holds exactly one entry.
        EXPECT_EQ(std::set<ShuffleInfo *>(seen.begin(), seen.end()).size(), 1u) << id;
        ASSERT_NE(seen[0], nullptr);
        EXPECT_EQ(seen[0]->mShuffleId, id);
        EXPECT_EQ(app->mShuffleInfos.size(), 1u);
        EXPECT_EQ(app->GetOrCreateShuffleInfo(id).Get(), seen[0]);
    }
}

TEST(ApplicationInfo, FailedAllocationInsertsNothing)
{
    auto app = MakeRef<ApplicationInfo>("app-1", false);
    {
        ryx::test::LogCapture capture;
        // Makes the next allocation fail, so creating the record fails: the call returns a null
        // Ref and logs.
        ryx::common::FailNextAllocation();
        EXPECT_FALSE(app->GetOrCreateShuffleInfo(3));
        EXPECT_TRUE(capture.HasLineEndingWith("] Unexpected nullptr error for create new shuffle info"));
    }
    // The failed creation left no entry behind, so the next call below creates id 3 afresh.
    EXPECT_TRUE(app->mShuffleInfos.empty());
    auto created = app->GetOrCreateShuffleInfo(3);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->mShuffleId, 3u);
}

TEST(ApplicationInfo, RecordsOutliveTheirTableEntryWhileATaskHoldsThem)
{
    auto manager = MakeRef<BlobManager>(1);
    // Counts live ShuffleBlob objects, so the checks below see whether the blob was freed.
    const uint64_t before = ShuffleBlob::GLOBAL_COUNT.load();
    Ref<ApplicationInfo> held;
    {
        auto app = MakeRef<ApplicationInfo>("app-1", false);
        manager->AddApplication("app-1", app);
        auto shuffle = app->GetOrCreateShuffleInfo(4);
        auto blob = MakeRef<ShuffleBlob>();
        shuffle->AddNewShuffleBlob(9, blob);
        // After this scope ends, `held` is the only Ref outside the manager that keeps the
        // application alive.
        held = manager->GetApplication("app-1");
    }
    // The table entry goes away, but the application, its record for shuffle 4 and the blob under
    // partition 9 stay alive through `held`.
    manager->RemoveApplication("app-1");
    EXPECT_FALSE(manager->HasApplication("app-1"));
    EXPECT_EQ(ShuffleBlob::GLOBAL_COUNT.load(), before + 1);
    auto shuffle = held->GetOrCreateShuffleInfo(4);
    ASSERT_EQ(shuffle->mPartitions.count(9), 1u);
    EXPECT_EQ(shuffle->mPartitions[9]->mBlobs.size(), 1u);
    // Dropping the last two Refs frees the chain down to the blob, and the count returns to its
    // starting value.
    shuffle.Release();
    held.Release();
    EXPECT_EQ(ShuffleBlob::GLOBAL_COUNT.load(), before);
}

}  // namespace
