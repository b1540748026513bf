// The index cache: first record wins, unknown ids leave outputs alone,
// references outlive removal, and concurrent callers keep exactly theirs.
#include "quarn/sdk/shuffle/base/index_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace {

using ryx::quarn::BlobInfo;
using ryx::quarn::HASH;
using ryx::quarn::IndexCache;
using ryx::quarn::SORT;

TEST(IndexCache, SecondInsertKeepsTheFirstRecord)
{
    ryx::test::LogCapture logs;
    IndexCache cache;
    EXPECT_EQ(cache.InsertBlobRecord(7, "first", 100, HASH), 0U);
    // The second insert with the same id still returns 0 and only logs; the first record's fields
    // remain.
    EXPECT_EQ(cache.InsertBlobRecord(7, "second", 200, SORT), 0U);
    auto info = cache.GetBlobInfo(7);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->mBmId, "first");
    EXPECT_EQ(info->mSize, 100U);
    EXPECT_TRUE(logs.HasLineEndingWith("Already exist record for blobId 7 with bmId first"));
}

TEST(IndexCache, SortQueryReportsOnlyKnownRecords)
{
    IndexCache cache;
    int marker = 0;
    void *address = &marker;
    uint64_t size = 42;
    EXPECT_EQ(cache.GetBlobInfo(9), nullptr);
    // An unknown id gives false and leaves address and size as they were passed in.
    EXPECT_FALSE(cache.IsLocalBlobNeedSort(9, address, size));
    EXPECT_EQ(address, &marker);
    EXPECT_EQ(size, 42U);

    ASSERT_EQ(cache.InsertBlobRecord(1, "sorted", 4096, SORT), 0U);
    // A sort record gives true and its size, with a null address since none was set.
    EXPECT_TRUE(cache.IsLocalBlobNeedSort(1, address, size));
    EXPECT_EQ(address, nullptr);
    EXPECT_EQ(size, 4096U);

    ASSERT_EQ(cache.InsertBlobRecord(2, "hashed", 8192, HASH), 0U);
    address = &marker;
    // A hash record gives false and also overwrites address.
    EXPECT_FALSE(cache.IsLocalBlobNeedSort(2, address, size));
    EXPECT_EQ(address, nullptr);
}

TEST(IndexCache, HeldReferenceOutlivesRemovalAndCleaning)
{
    IndexCache cache;
    ASSERT_EQ(cache.InsertBlobRecord(1, "one", 1, HASH), 0U);
    ASSERT_EQ(cache.InsertBlobRecord(2, "two", 2, HASH), 0U);
    auto one = cache.GetBlobInfo(1);
    auto two = cache.GetBlobInfo(2);
    cache.RemoveBlobInfo(1);
    cache.RemoveBlobInfo(1);  // gone already: nothing happens
    // CleanTable clears id 2 as well, although it was never removed.
    cache.CleanTable();
    EXPECT_EQ(cache.GetBlobInfo(1), nullptr);
    EXPECT_EQ(cache.GetBlobInfo(2), nullptr);
    EXPECT_EQ(one->mBmId, "one");  // ASan reports a use after free here
    EXPECT_EQ(two->mBmId, "two");
}

TEST(IndexCache, ConcurrentCallersKeepExactlyTheirRecords)
{
    IndexCache cache;
    constexpr uint64_t PER_THREAD = 2000;
    std::vector<std::thread> threads;
    for (uint64_t t = 0; t < 8; ++t) {
        // t is copied into each thread, so each thread's ids, from t * 2000 to t * 2000 + 1999,
        // are disjoint from the others'.
        threads.emplace_back([&cache, t] {
            for (uint64_t i = 0; i < PER_THREAD; ++i) {
                uint64_t id = t * PER_THREAD + i;
                EXPECT_EQ(cache.InsertBlobRecord(id, std::to_string(id), id, HASH), 0U);
                auto info = cache.GetBlobInfo(id);
                EXPECT_TRUE(info != nullptr && info->mBmId == std::to_string(id));
                // Since 2000 is even, i and id have the same parity, so the odd ids are exactly
                // the removed ones checked below.
                if (i % 2 == 1) {
                    cache.RemoveBlobInfo(id);
                }
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    // After the joins, every even id must remain with its size equal to its id, and every odd id
    // must be gone.
    for (uint64_t id = 0; id < 8 * PER_THREAD; ++id) {
        auto info = cache.GetBlobInfo(id);
        if (id % 2 == 1) {
            EXPECT_EQ(info, nullptr) << id;
        } else {
            ASSERT_NE(info, nullptr) << id;
            EXPECT_EQ(info->mSize, id);
        }
    }
}

}  // namespace
