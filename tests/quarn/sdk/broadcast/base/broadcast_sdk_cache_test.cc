// The broadcast client's cache: variable keys, first insert wins, exact
// application removal, references that outlive removal, and many threads.
#include "quarn/sdk/broadcast/base/broadcast_sdk_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/util/functions.h"

namespace {

using ryx::common::GenBcVarName;
using ryx::quarn::BroadcastSdkCache;

// A key is the application, a hyphen and the id in decimal. The largest uint32_t value prints in
// full.
TEST(BroadcastSdkCache, VariableKeys)
{
    struct Row {
        const char *app;
        uint32_t id;
        const char *key;
    };
    for (const Row &row :
         {Row{"app_7", 12, "app_7-12"}, Row{"app_7", 0, "app_7-0"}, Row{"a", 4294967295U, "a-4294967295"}}) {
        EXPECT_EQ(GenBcVarName(row.app, row.id), row.key);
    }
}

TEST(BroadcastSdkCache, SecondInsertKeepsTheFirstLists)
{
    BroadcastSdkCache cache;
    const std::string id1(60, 'a');
    std::string full = id1 + std::string(4, '\0');  // 64-byte id as the wire carries it
    // A 64-byte id with trailing NUL bytes is kept whole rather than cut at the first NUL.
    EXPECT_TRUE(cache.InsertVarInfo("app_1-7", {full}, {4096}));
    // The second insert still reports true, but the entry keeps the first call's ids and sizes.
    EXPECT_TRUE(cache.InsertVarInfo("app_1-7", {std::string(64, 'b'), std::string(64, 'c')}, {1, 2}));
    auto entry = cache.GetVarInfo("app_1-7");
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->mBmIds.size(), 1U);
    EXPECT_EQ(entry->mBmIds[0].size(), 64U);
    EXPECT_EQ(entry->mBmIds[0], full);
    EXPECT_EQ(entry->mSizes, std::vector<uint64_t>{4096});
    // Raw addresses start at zero, one per id.
    EXPECT_EQ(entry->mRawAddrs, std::vector<uint64_t>{0});

    // Empty lists are accepted and stored as an entry of their own.
    EXPECT_TRUE(cache.InsertVarInfo("app_1-8", {}, {}));
    auto empty = cache.GetVarInfo("app_1-8");
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->mBmIds.empty());
    EXPECT_TRUE(empty->mRawAddrs.empty());

    EXPECT_EQ(cache.GetVarInfo("never"), nullptr);
    // Removing an absent key leaves the cache untouched. CleanTable then empties the table, and a
    // second CleanTable on the empty table is also allowed.
    cache.RemoveVarInfo("never");
    cache.CleanTable();
    EXPECT_EQ(cache.GetVarInfo("app_1-7"), nullptr);
    cache.CleanTable();
}

TEST(BroadcastSdkCache, RemoveAppInfoTakesExactlyTheApplication)
{
    BroadcastSdkCache cache;
    for (const char *key : {"app_1-0", "app_1-5", "app_2-0", "app_10-0", "app_1-x", "app_1"}) {
        ASSERT_TRUE(cache.InsertVarInfo(key, {"id"}, {1}));
    }
    // Only keys of the form "app_1-<number>" go. "app_10-0" shares the prefix without the hyphen,
    // "app_1-x" has no numeric id, and bare "app_1" has no id at all, so all three stay.
    cache.RemoveAppInfo("app_1");
    EXPECT_EQ(cache.GetVarInfo("app_1-0"), nullptr);
    EXPECT_EQ(cache.GetVarInfo("app_1-5"), nullptr);
    for (const char *kept : {"app_2-0", "app_10-0", "app_1-x", "app_1"}) {
        EXPECT_NE(cache.GetVarInfo(kept), nullptr) << kept;
    }
}

TEST(BroadcastSdkCache, ReferenceOutlivesRemoval)
{
    BroadcastSdkCache cache;
    ASSERT_TRUE(cache.InsertVarInfo("app_1-3", {"id0", "id1"}, {10, 20}));
    // The reference taken before removal keeps its lists readable and writable after the key is
    // gone from the cache.
    auto held = cache.GetVarInfo("app_1-3");
    cache.RemoveVarInfo("app_1-3");
    EXPECT_EQ(cache.GetVarInfo("app_1-3"), nullptr);
    ASSERT_NE(held, nullptr);
    held->mRawAddrs[1] = 77;
    EXPECT_EQ(held->mBmIds[1], "id1");
    EXPECT_EQ(held->mSizes[1], 20U);
}

TEST(BroadcastSdkCache, ManyThreadsOverFewKeys)
{
    BroadcastSdkCache cache;
    constexpr int THREADS = 16;
    constexpr int ROUNDS = 10000;
    std::atomic<uint64_t> seen{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < ROUNDS; ++i) {
                // Four applications times sixteen ids give 64 keys. Each thread cycles through
                // insert, remove, whole-application remove and lookup, chosen by (i + t) % 4.
                const std::string key = GenBcVarName("app_" + std::to_string(i % 4), (i * 7 + t) % 16);
                switch ((i + t) % 4) {
                    case 0:
                        cache.InsertVarInfo(key, {key}, {static_cast<uint64_t>(i)});
                        break;
                    case 1:
                        cache.RemoveVarInfo(key);
                        break;
                    case 2:
                        cache.RemoveAppInfo("app_" + std::to_string(t % 4));
                        break;
                    default:
                        if (auto entry = cache.GetVarInfo(key); entry != nullptr) {
                            // An entry is whole: its id names its own key.
                            EXPECT_EQ(entry->mBmIds.at(0), key);
                            seen.fetch_add(1);
                        }
                        break;
                }
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    // After all the threads are joined, cleaning leaves no entry behind.
    cache.CleanTable();
    EXPECT_EQ(cache.GetVarInfo("app_0-0"), nullptr);
}

}  // namespace
