// Broadcast variables in the blob manager: registration, placeholders, block
// marking, the exact per-application clean, and waiting requests racing the
// completion.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "comm/fabrpc_lib/context.h"
#include "common/util/alloc_fault.h"
#include "quarn/server/big_memory/bm_server_api.h"
#include "quarn/server/shuffle/blob_manager.h"
#include "shared_fake_bm.h"
#include "support/log_capture.h"

namespace {

using ryx::common::MakeRef;
using ryx::common::Ref;
using ryx::quarn::BlobManager;
using ryx::quarn::BroadcastBlockInfo;
using ryx::quarn::BroadcastCacheInfo;
using ContextPtr = BlobManager::ContextPtr;

// Builds a record of count blocks with ids "bm-0", "bm-1" and so on, and sizes 100 + i. For
// example, Blocks(3) has sizes 100, 101 and 102.
Ref<BroadcastBlockInfo> Blocks(size_t count)
{
    auto info = MakeRef<BroadcastBlockInfo>();
    for (size_t i = 0; i < count; ++i) {
        info->mBmIds.push_back("bm-" + std::to_string(i));
        info->mSizes.push_back(100 + i);
    }
    return info;
}

// Reads the state under the record's shared lock, so the read cannot race a writer that holds
// mLock.
int StateOf(const Ref<BroadcastCacheInfo> &info)
{
    std::shared_lock<std::shared_mutex> guard(info->mLock);
    return info->mFetchState;
}

TEST(BroadcastVariables, RegistrationPlaceholdersAndMarking)
{
    BlobManager manager(1);
    // Registered with state 2. The fetched count starts at the block count (3) and the completion
    // time at 0.
    ASSERT_EQ(manager.AddBroadcastVariable("k", Blocks(3), 2), 0u);
    auto complete = manager.GetBroadcastVariable("k", false);
    ASSERT_TRUE(complete);
    EXPECT_EQ(StateOf(complete), 2);
    EXPECT_EQ(complete->mFetchedCount, 3u);
    EXPECT_EQ(complete->mCompletionTime, 0u);
    EXPECT_EQ(manager.GetBroadcastFetchState(complete), 2);
    // A null record reads as state 1.
    EXPECT_EQ(manager.GetBroadcastFetchState(Ref<BroadcastCacheInfo>()), 1);

    // The first lookup with true creates a placeholder but returns nothing. The second lookup
    // returns that placeholder in state 0.
    EXPECT_FALSE(manager.GetBroadcastVariable("p", true));
    auto placeholder = manager.GetBroadcastVariable("p", true);
    ASSERT_TRUE(placeholder);
    EXPECT_EQ(StateOf(placeholder), 0);
    EXPECT_FALSE(manager.GetBroadcastVariable("absent", false));

    {
        ryx::test::LogCapture capture;
        // Valid block ids are 0 to 2, so block 3 is refused and logged, and the fetched count
        // stays at 3.
        EXPECT_FALSE(manager.MarkBroadcastBlockFetched("k", complete, 3, true));
        EXPECT_TRUE(capture.HasLineEndingWith("] Broadcast variable k has no block 3 max block id is 3"));
        // A null record with an unknown name is refused and logged as missing.
        EXPECT_FALSE(manager.MarkBroadcastBlockFetched("gone", Ref<BroadcastCacheInfo>(), 0, true));
        EXPECT_TRUE(capture.HasLineEndingWith("] Broadcast variable gone not exist."));
    }
    EXPECT_EQ(complete->mFetchedCount, 3u);

    // Registered with state 1. Marking block 0 twice succeeds both times, and the first mark
    // stamps mFirstFetchTime. Marking block 1 with false returns false and moves the state to 3. A
    // later successful mark leaves the state at 3.
    ASSERT_EQ(manager.AddBroadcastVariable("f", Blocks(3), 1), 0u);
    auto fetching = manager.GetBroadcastVariable("f", false);
    EXPECT_TRUE(manager.MarkBroadcastBlockFetched("f", fetching, 0, true));
    EXPECT_NE(fetching->mFirstFetchTime, 0u);
    EXPECT_TRUE(manager.MarkBroadcastBlockFetched("f", fetching, 0, true));
    EXPECT_EQ(StateOf(fetching), 1);
    EXPECT_FALSE(manager.MarkBroadcastBlockFetched("f", fetching, 1, false));
    EXPECT_EQ(StateOf(fetching), 3);
    EXPECT_TRUE(manager.MarkBroadcastBlockFetched("f", fetching, 2, true));
    EXPECT_EQ(StateOf(fetching), 3);
    EXPECT_EQ(fetching->mFetchedCount, 3u);
}

TEST(BroadcastVariables, ReRegistrationKeepsQueuedContexts)
{
    BlobManager manager(1);
    Ref<BroadcastCacheInfo> out;
    auto context = std::make_shared<ryx::rpc::ServerContext>();
    // Two asks from the same context before registration return 0 and then 1. After registration,
    // the take hands back exactly one context.
    EXPECT_EQ(manager.GetBroadcastVariableState("k", out, context, true), 0);
    EXPECT_EQ(manager.GetBroadcastVariableState("k", out, context, true), 1);
    ASSERT_EQ(manager.AddBroadcastVariable("k", Blocks(2), 1), 0u);
    {
        ryx::test::LogCapture capture;
        // Adding an existing name returns 0 and only logs. The queued context is kept.
        ASSERT_EQ(manager.AddBroadcastVariable("k", Blocks(2), 1), 0u);
        EXPECT_TRUE(capture.HasLineEndingWith("] broadcast variable: k already exists."));
    }
    auto record = manager.GetBroadcastVariable("k", false);
    std::vector<ContextPtr> taken;
    manager.TakeBroadcastWaitingContexts("k", record, taken);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0], context);
    std::vector<ContextPtr> none;
    // A second take finds nothing, so a take empties the waiting list.
    manager.TakeBroadcastWaitingContexts("k", record, none);
    EXPECT_TRUE(none.empty());

    ryx::test::LogCapture capture;
    // When the record allocation fails, the add returns 2040007, and the earlier "k" record is no
    // longer found afterwards.
    ryx::common::FailNextAllocation();
    EXPECT_EQ(manager.AddBroadcastVariable("k", Blocks(2), 1), 2040007u);
    EXPECT_TRUE(capture.HasLineEndingWith("] Failed to new BroadcastCacheInfoPtr."));
    EXPECT_FALSE(manager.GetBroadcastVariable("k", false));
}

TEST(BroadcastVariables, CleanMatchesOnlyTheApplicationsOwnKeys)
{
    BlobManager manager(1);
    // Only "app-1-7" counts as one of app-1's keys. "app-10-7" has another prefix, "app-1-" has
    // nothing after the dash, "app-1-7x" has a letter after the 7, and "app-1_7" uses an
    // underscore.
    for (const char *name : {"app-1-7", "app-10-7", "app-1-", "app-1-7x", "app-1_7"}) {
        ASSERT_EQ(manager.AddBroadcastVariable(name, Blocks(1), 2), 0u);
    }
    {
        ryx::test::LogCapture capture;
        manager.CleanApplicationBroadcastVariables("app-1");
        EXPECT_TRUE(capture.HasLineEndingWith("] Number of broadcast variables cleaned: 1"));
    }
    EXPECT_FALSE(manager.GetBroadcastVariable("app-1-7", false));
    for (const char *name : {"app-10-7", "app-1-", "app-1-7x", "app-1_7"}) {
        EXPECT_TRUE(manager.GetBroadcastVariable(name, false)) << name;
    }
    ryx::test::LogCapture capture;
    // An application without variables cleans nothing and logs 0.
    manager.CleanApplicationBroadcastVariables("none");
    EXPECT_TRUE(capture.HasLineEndingWith("] Number of broadcast variables cleaned: 0"));
}

// Each waiting request is either answered by the taker or sees completion.
// The threads live across rounds and meet at a round counter.
TEST(BroadcastVariables, WaitersRaceTheLastBlock)
{
    constexpr int kRounds = 1000;
    constexpr int kWaiters = 32;
    std::unique_ptr<BlobManager> manager;
    std::vector<ContextPtr> contexts(kWaiters);
    std::vector<int> states(kWaiters, -1);
    std::vector<ContextPtr> taken;
    std::atomic<int> round{-1};
    std::atomic<int> done{0};
    // Waiters spin on the round counter with acquire loads. These pair with the release store of
    // each round, so they see the new manager and contexts.
    auto awaitRound = [&](int r) {
        while (round.load(std::memory_order_acquire) < r) {
            std::this_thread::yield();
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) {
        threads.emplace_back([&, i] {
            for (int r = 0; r < kRounds; ++r) {
                awaitRound(r);
                Ref<BroadcastCacheInfo> out;
                // Each waiter asks with its own context. If the variable is not complete, that
                // context can be queued.
                states[i] = manager->GetBroadcastVariableState("k", out, contexts[i], true);
                done.fetch_add(1, std::memory_order_acq_rel);
            }
        });
    }
    threads.emplace_back([&] {
        for (int r = 0; r < kRounds; ++r) {
            awaitRound(r);
            // The taker marks all four blocks. Only if it then reads state 2 does it take the
            // queued contexts.
            auto record = manager->GetBroadcastVariable("k", false);
            for (uint32_t block = 0; block < 4; ++block) {
                manager->MarkBroadcastBlockFetched("k", record, block, true);
            }
            if (manager->GetBroadcastFetchState(record) == 2) {
                manager->TakeBroadcastWaitingContexts("k", record, taken);
            }
            done.fetch_add(1, std::memory_order_acq_rel);
        }
    });
    bool failed = false;
    for (int r = 0; r < kRounds && !failed; ++r) {
        manager = std::make_unique<BlobManager>(1);
        // Each round starts with a fresh manager: 4 blocks in state 1, so completion comes from
        // the taker's marks.
        if (manager->AddBroadcastVariable("k", Blocks(4), 1) != 0) {
            ADD_FAILURE() << "registration failed in round " << r;
            break;
        }
        for (auto &c : contexts) {
            c = std::make_shared<ryx::rpc::ServerContext>();
        }
        taken.clear();
        done.store(0, std::memory_order_release);
        round.store(r, std::memory_order_release);
        // Waits for all 32 waiters and the taker before it checks the round.
        while (done.load(std::memory_order_acquire) < kWaiters + 1) {
            std::this_thread::yield();
        }
        for (int i = 0; i < kWaiters; ++i) {
            auto times = std::count(taken.begin(), taken.end(), contexts[i]);
            // A context taken once must have been told 1 (waiting), and one never taken must have
            // been told 2 (complete). Any other pair means a request was lost or answered twice.
            bool sound = (times == 1 && states[i] == 1) || (times == 0 && states[i] == 2);
            EXPECT_TRUE(sound) << "round " << r << " waiter " << i << " state " << states[i] << " taken " << times;
            failed = failed || !sound;
        }
    }
    // After a failed round, threads still waiting on later rounds pass straight through, so every
    // thread can be joined.
    round.store(kRounds, std::memory_order_release);  // lets the threads finish after a failed round
    for (auto &t : threads) {
        t.join();
    }
}

}  // namespace

namespace {

using ryx::common::MakeRef;
using ryx::quarn::BlobManager;
using ryx::quarn::BroadcastBlockInfo;

// The variable's blocks are freed through the real binding over the fake
// library; a block that cannot be freed is logged and skipped.
TEST(BroadcastVariables, RemoveFreesEachBlock)
{
    auto &shared = ryx::test::GetSharedFakeBm();
    FakeBm *fake = shared.fake;
    ASSERT_NE(fake, nullptr);
    // The shared fake library must have initialised, or the frees below would not go through it.
    ASSERT_EQ(shared.initResult, 0u);
    ryx::quarn::BmServerSetRetryPauseMs(1);

    BlobManager manager(1);
    auto info = MakeRef<BroadcastBlockInfo>();
    for (char c : {'A', 'B', 'C'}) {
        // Each id is 59 copies of one letter plus "=", which makes 60 characters.
        info->mBmIds.push_back(std::string(59, c) + "=");
        info->mSizes.push_back(64);
    }
    ASSERT_EQ(manager.AddBroadcastVariable("k", info, 2), 0u);
    // The second free answers -5. The expected result is that all three frees are still tried in
    // order, and only the second is logged as failed.
    fake->Reset({0, -5, 0});
    ryx::test::LogCapture capture;
    manager.RemoveBroadcastVariable("k", "ns1");
    std::vector<std::string> freed;
    for (const auto &call : fake->Calls()) {
        if (call.name == "BM_FreeSec") {
            freed.push_back(call.args.at(0));
        }
    }
    EXPECT_EQ(freed, info->mBmIds);
    EXPECT_TRUE(
        capture.HasLineEndingWith("] Failed to free memory for bmId: " + info->mBmIds[1] + " with flags: 0, ret:-5"));
    EXPECT_TRUE(capture.HasLineEndingWith("] Broadcast variable k is cleared."));
    EXPECT_FALSE(manager.GetBroadcastVariable("k", false));

    // Removing a name that is already gone only logs.
    manager.RemoveBroadcastVariable("k", "ns1");
    EXPECT_TRUE(capture.HasLineEndingWith("] broadcast variable k not exists."));
}

}  // namespace
