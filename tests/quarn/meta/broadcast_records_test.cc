// Broadcast variables, block batches and block copies of one application.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "meta_fixture.h"

namespace ryx::quarn {
namespace {

using common::MakeRef;
using common::Ref;
using Ids = std::vector<std::string>;

// Result the manager gives when a broadcast variable or block is not registered.
constexpr uint32_t NOT_FOUND = 2060411;
// Result for bm id and size lists that are empty or differ in length.
constexpr uint32_t BAD_LISTS = 2060413;

class BroadcastRecordsTest : public metatest::ManagerTest {
protected:
    // Registers variable broadcastId of app "app_7" and requires success.
    void NewVar(uint32_t broadcastId, uint32_t blocks)
    {
        auto request = MakeRef<BroadcastVar>();
        request->mAppId = "app_7";
        request->mBroadcastId = broadcastId;
        request->mBlockNum = blocks;
        request->mFlag = false;
        ASSERT_EQ(mManager->AddBroadcastVar(request, MakeRef<BroadcastVarEntry>()), 0u);
    }

    // ids and sizes are parallel lists; batches give one size per block, while copies use the size
    // to name a block.
    static Ref<BroadcastBlockInfo> Info(uint32_t broadcastId, uint32_t node, Ids ids, std::vector<uint64_t> sizes)
    {
        auto info = MakeRef<BroadcastBlockInfo>();
        info->mAppId = "app_7";
        info->mBroadcastId = broadcastId;
        info->mNodeId = node;
        info->mBmIds = std::move(ids);
        info->mSizes = std::move(sizes);
        return info;
    }

    // The batch answered to a node, or empty.
    Ref<BroadcastBlockInfo> BatchFor(uint32_t broadcastId, uint32_t node)
    {
        auto request = MakeRef<BroadcastVar>();
        request->mAppId = "app_7";
        request->mBroadcastId = broadcastId;
        // For this lookup mBlockNum carries the asking node's id, not a block count.
        request->mBlockNum = node;
        Ref<BroadcastBlockInfo> out;
        RyxResult result = mManager->GetBroadcastVarInfo(request, out);
        // A lookup succeeds exactly when it hands back a batch.
        EXPECT_EQ(result == 0, out != nullptr);
        return out;
    }

    Ref<BlockBmInfo> Block(uint32_t broadcastId, uint32_t index, RyxResult expected = 0)
    {
        auto out = MakeRef<BlockBmInfo>();
        EXPECT_EQ(mManager->GetBroadcastBlockInfo(broadcastId, index, out), expected);
        return out;
    }

    // Entries are keyed "<appId>-<broadcastId>"; a missing key yields an empty ref.
    Ref<BroadcastVarEntry> Entry(const std::string &name)
    {
        auto &entries = mManager->mBroadcastManager->mVarEntries;
        auto found = entries.find(name);
        return found == entries.end() ? Ref<BroadcastVarEntry>() : found->second;
    }
};

TEST_F(BroadcastRecordsTest, BatchesCopiesAndRemoval)
{
    NewVar(12, 5);
    ASSERT_NE(Entry("app_7-12"), nullptr);
    EXPECT_EQ(Entry("app_7-12")->mBlockNum, 5u);
    EXPECT_FALSE(Entry("app_7-12")->mFlag);
    auto first = Info(12, 4, {"a0", "a1", "a2"}, {10, 20, 30});
    auto second = Info(12, 9, {"b0", "b1", "b2"}, {11, 21, 31});
    ASSERT_EQ(mManager->AddBroadcastVarInfo(first), 0u);
    ASSERT_EQ(mManager->AddBroadcastVarInfo(second), 0u);
    // The latest batch sets the entry's block count, 3, and its sizes, replacing the 5 given at
    // registration.
    EXPECT_EQ(Entry("app_7-12")->mBlockNum, 3u);
    EXPECT_EQ(Entry("app_7-12")->mSizes, (std::vector<uint64_t>{11, 21, 31}));

    // Nodes 9 and 4 get their own batches; node 5 registered none and is answered with the first
    // batch.
    struct {
        uint32_t node;
        Ref<BroadcastBlockInfo> batch;
    } lookups[] = {{9, second}, {4, first}, {5, first}};
    auto check = [&] {
        for (const auto &l : lookups) {
            EXPECT_EQ(BatchFor(12, l.node).Get(), l.batch.Get()) << "node " << l.node;
        }
        // Block i collects the bm id at position i of every batch, in the order the batches came.
        for (uint32_t i = 0; i < 3; i++) {
            auto suffix = std::to_string(i);
            EXPECT_EQ(Block(12, i)->mBmIds, (Ids{"a" + suffix, "b" + suffix})) << "block " << i;
        }
    };
    check();

    // Removed: later batches are refused, what was registered still answers.
    test::LogCapture log;
    ASSERT_EQ(mManager->RemoveBroadcastVar("app_7", 12), 0u);
    EXPECT_EQ(mManager->AddBroadcastVarInfo(Info(12, 4, {"c0"}, {1})), NOT_FOUND);
    EXPECT_TRUE(log.HasLineEndingWith("Broadcast variable app_7-12 is not cached in meta."));
    check();

    // A copy needs no batch of its block.
    ASSERT_EQ(mManager->AddBroadcastBlockInfo(Info(12, 4, {"c5"}, {5})), 0u);
    EXPECT_EQ(Block(12, 5)->mBmIds, Ids{"c5"});
    // Block 6 has neither batch nor copy, so the lookup fails and the out value stays empty.
    EXPECT_EQ(Block(12, 6, NOT_FOUND)->mBmIds, Ids{});
    EXPECT_TRUE(log.HasLineEndingWith("Block info not found in meta server. broadcastId 12 block 6"));
    // An unregistered variable yields no batch and a logged line.
    EXPECT_EQ(BatchFor(13, 4), nullptr);
    EXPECT_TRUE(log.HasLineEndingWith("Broadcast variable 13 not founded."));
}

TEST_F(BroadcastRecordsTest, RemovedVariablesAreListedOnce)
{
    NewVar(12, 1);
    // Registering the same variable twice keeps a single entry.
    NewVar(12, 1);
    ASSERT_EQ(mManager->mBroadcastManager->mVarEntries.size(), 1u);
    ASSERT_EQ(mManager->AddBroadcastVarInfo(Info(12, 4, {"a0", "a1"}, {1, 2})), 0u);
    test::LogCapture log;
    // Remove twice: the second removal finds no entry but still returns 0.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(mManager->RemoveBroadcastVar("app_7", 12), 0u);
        mManager->AddRemovedBroadcastKey("app_7-12");  // as BROADCAST_VAR_REMOVE does
    }
    // Only the second removal logs a failure.
    EXPECT_EQ(metatest::CountLines(log, "Failed to remove broadcast variable entry for app_7-12"), 1u);
    // The key was added twice but is listed once, with the first block lookup; the next lookup
    // gets an empty list.
    EXPECT_EQ(Block(12, 0)->mVarToClean, Ids{"app_7-12"});
    EXPECT_EQ(Block(12, 1)->mVarToClean, Ids{});
}

TEST_F(BroadcastRecordsTest, RefusedBatchesAndCopies)
{
    NewVar(12, 2);
    test::LogCapture log;
    // Empty lists are refused like unequal ones.
    EXPECT_EQ(mManager->AddBroadcastVarInfo(Info(12, 4, {}, {})), BAD_LISTS);
    EXPECT_TRUE(log.HasLineEndingWith("The number of element in bm id vector 0 and size vector 0 is not equal."));
    EXPECT_EQ(mManager->AddBroadcastVarInfo(Info(12, 4, {"a0", "a1"}, {1})), BAD_LISTS);
    EXPECT_TRUE(log.HasLineEndingWith("The number of element in bm id vector 2 and size vector 1 is not equal."));
    // A refused batch leaves nothing stored, neither a batch nor a copy.
    EXPECT_TRUE(mManager->mBroadcastManager->mBlockBatches.empty());
    EXPECT_TRUE(mManager->mBroadcastManager->mBlockCopies.empty());

    // One size names the block of the first id; more of both is refused.
    EXPECT_EQ(mManager->AddBroadcastBlockInfo(Info(12, 4, {"x", "y"}, {1})), 0u);
    // The size 1 chose block 1, which takes "x"; "y" is ignored.
    EXPECT_EQ(Block(12, 1)->mBmIds, Ids{"x"});
    // A copy with two sizes is refused with result 1.
    EXPECT_EQ(mManager->AddBroadcastBlockInfo(Info(12, 4, {"x", "y"}, {1, 2})), 1u);
    EXPECT_TRUE(log.HasLineEndingWith("More than one block infos are provided."));
    // A copy with no ids is refused as well, and block 1 keeps its earlier copy.
    EXPECT_EQ(mManager->AddBroadcastBlockInfo(Info(12, 4, {}, {1})), 1u);
    EXPECT_EQ(Block(12, 1)->mBmIds, Ids{"x"});
}

TEST_F(BroadcastRecordsTest, MoreCopiesWantedBelowTheTarget)
{
    // registerCopy is expected only while copies are below a positive target: 2 of 3 asks for
    // more, while 3 of 3 or a target of 0 does not.
    struct {
        int32_t target;
        int copies;
        bool registerCopy;
    } cases[] = {{0, 0, false}, {0, 2, false}, {3, 2, true}, {3, 3, false}};
    uint32_t broadcastId = 0;
    for (const auto &c : cases) {
        // Each case uses a new broadcast id, so copies from earlier cases do not add up.
        broadcastId++;
        for (int i = 0; i < c.copies; i++) {
            // Size 0 places every copy in block 0.
            auto copy = Info(broadcastId, 4, {"bm" + std::to_string(i)}, {0});
            ASSERT_EQ(mManager->AddBroadcastBlockInfo(copy), 0u);
        }
        // The target is set after the copies are added and before the lookup that reads it.
        mManager->mBroadcastHolderCount.store(c.target, std::memory_order_release);
        // With no copies, block 0 does not exist, so the lookup expects NOT_FOUND.
        auto block = Block(broadcastId, 0, c.copies == 0 ? NOT_FOUND : 0);
        if (c.copies != 0) {
            EXPECT_EQ(block->mRegisterCopy, c.registerCopy) << c.target << " " << c.copies;
        }
    }
}

}  // namespace
}  // namespace ryx::quarn
