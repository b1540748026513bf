// AVL tree against std::set, with its invariants checked after every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <set>
#include <vector>

#include "memfabric/utils/algs/mf_avl.h"

namespace {

// The node sits after a pad field rather than at offset 0, so converting between an element and
// its node really depends on the offsets passed to createAvl, and a plain cast would fail the
// tests.
struct Item {
    uint64_t pad;
    AvlNode node;
    int key;
};

// Three-way comparison of the searched int key, given first, against the key of the element, given
// second; it returns -1, 0 or 1.
int CompareItem(const void *key, const void *element)
{
    int k = *static_cast<const int *>(key);
    int e = static_cast<const Item *>(element)->key;
    return k < e ? -1 : (k > e ? 1 : 0);
}

class AvlTest : public ::testing::Test {
protected:
    // Every test starts from an empty tree that knows the comparator and where key and node lie in
    // an Item, so the tree API takes and returns Item pointers.
    void SetUp() override { ASSERT_EQ(createAvl(&mTree, CompareItem, offsetof(Item, key), offsetof(Item, node)), 0); }
    static Item *ItemOf(AvlNode *node)
    {
        // Goes back from an embedded node to its Item by subtracting the node's offset, the
        // inverse of what the tree does with the offset given at creation.
        return reinterpret_cast<Item *>(reinterpret_cast<char *>(node) - offsetof(Item, node));
    }
    // Height of the subtree; checks links, sides, balances and order.
    int Check(AvlNode *node, AvlNode *parent, uint64_t &count, std::vector<int> &keys)
    {
        // An empty subtree has height 0, so a leaf's balance is 0 - 0 = 0.
        if (node == nullptr) {
            return 0;
        }
        // The parent link must point back to the caller, and side 0 must mean the node is its
        // parent's left child.
        EXPECT_EQ(node->parent, parent);
        if (parent != nullptr) {
            EXPECT_EQ(node->side == 0 ? parent->left : parent->right, node);
        }
        // In-order recursion pushes keys left, own, right, so an ordered tree yields a sorted
        // vector that Verify compares with the model.
        int left = Check(node->left, node, count, keys);
        keys.push_back(ItemOf(node)->key);
        count++;
        int right = Check(node->right, node, count, keys);
        // Balance is right height minus left height, e.g. a node with only a leaf on its right has
        // 1 - 0 = 1.
        EXPECT_EQ(node->balance, right - left);
        EXPECT_LE(std::abs(right - left), 1);
        return 1 + std::max(left, right);
    }
    void Verify(const std::set<int> &model)
    {
        uint64_t count = 0;
        std::vector<int> keys;
        // Three counts must agree with the model: keys found by the walk, the library's own node
        // count, and nodes visited.
        Check(mTree.root, nullptr, count, keys);
        ASSERT_EQ(keys, std::vector<int>(model.begin(), model.end()));
        ASSERT_EQ(getAvlNodeNum(&mTree), model.size());
        ASSERT_EQ(count, model.size());
    }
    AvlTree mTree{};
};

TEST_F(AvlTest, ThreeAscendingKeysBalanceAroundTheMiddle)
{
    // The position starts at 99 so the test sees findAvlNode overwrite it; in an empty tree it
    // becomes 0.
    AvlPosition position = 99;
    int missing = 5;
    EXPECT_EQ(findAvlNode(&mTree, &missing, &position), nullptr);
    EXPECT_EQ(position, 0U);
    Item items[3] = {{0, {}, 1}, {0, {}, 2}, {0, {}, 3}};
    for (auto &item : items) {
        // Ascending inserts of 1, 2, 3 would form a chain without rebalancing; the next two checks
        // expect a rotation that makes 2 the root with balance 0.
        ASSERT_EQ(addAvlNodeSafe(&mTree, &item), 0);
    }
    EXPECT_EQ(mTree.root, &items[1].node);
    EXPECT_EQ(mTree.root->balance, 0);
    // An item whose key is already present is refused with -1.
    EXPECT_EQ(addAvlNodeSafe(&mTree, &items[0]), -1);
    // Direction 1 walks to the next larger element and 0 to the next smaller, so from the largest
    // key forward there is nothing.
    EXPECT_EQ(walkAvlNode(&mTree, &items[2], 1), nullptr);
    EXPECT_EQ(walkAvlNode(&mTree, &items[2], 0), &items[1]);
    EXPECT_EQ(getAvlFirstNode(&mTree), &items[0]);
    EXPECT_EQ(getAvlLastNode(&mTree), &items[2]);
    int above = 10;
    // A miss above every key still leaves a position: nothing lies to its right, and to its left
    // is the largest element, key 3.
    ASSERT_EQ(findAvlNode(&mTree, &above, &position), nullptr);
    EXPECT_EQ(findAvlNearestNode(&mTree, position, 1), nullptr);
    EXPECT_EQ(findAvlNearestNode(&mTree, position, 0), &items[2]);
    // A null tree reports all ones instead of 0.
    EXPECT_EQ(getAvlNodeNum(nullptr), 0xFFFFFFFFULL);
    EXPECT_EQ(insertAvlNodeSpecified(&mTree, &items[0], &items[1], 2), -1);
}

TEST_F(AvlTest, RandomRunsMatchAStdSet)
{
    // Fixed seed, so every run repeats the same 6000 steps.
    std::mt19937 rng(7);
    constexpr int range = 400;
    // One Item per key 0..399, reused each time its key is inserted again after a removal.
    std::vector<Item> items(range);
    std::set<int> model;
    for (int i = 0; i < range; ++i) {
        items[i].key = i;
    }
    for (int step = 0; step < 6000; ++step) {
        int key = static_cast<int>(rng() % range);
        Item &item = items[key];
        AvlPosition position = 0;
        void *found = findAvlNode(&mTree, &key, &position);
        // Before each step, tree membership must match the model.
        ASSERT_EQ(found != nullptr, model.count(key) == 1);
        if (found == nullptr) {
            // Probe the neighbours the position names before inserting.
            auto next = model.upper_bound(key);
            // The position from the failed find must name the slot whose right neighbour is the
            // smallest model key above key, or null when there is none.
            void *nearRight = findAvlNearestNode(&mTree, position, 1);
            ASSERT_EQ(nearRight, next == model.end() ? nullptr : &items[*next]);
            // About a quarter of inserts go in relative to that neighbour with argument 0 instead
            // of by position; Verify then checks that both paths keep the same order.
            if (rng() % 4 == 0 && next != model.end()) {
                ASSERT_EQ(insertAvlNodeSpecified(&mTree, &item, &items[*next], 0), 0);
            } else {
                ASSERT_EQ(insertAvlNode(&mTree, &item, position), 0);
            }
            model.insert(key);
        } else {
            ASSERT_EQ(removeAvlNode(&mTree, found), 0);
            model.erase(key);
        }
        // Full invariants after every step; stopping on a fatal failure keeps one broken tree from
        // causing thousands of follow-on failures.
        Verify(model);
        if (HasFatalFailure()) {
            return;
        }
    }
    std::vector<int> walked;
    for (void *e = getAvlFirstNode(&mTree); e != nullptr; e = walkAvlNode(&mTree, e, 1)) {
        walked.push_back(static_cast<Item *>(e)->key);
    }
    EXPECT_EQ(walked, std::vector<int>(model.begin(), model.end()));
    // Destroying the tree brings the count back to 0.
    EXPECT_EQ(destroyAvl(&mTree), 0);
    EXPECT_EQ(getAvlNodeNum(&mTree), 0U);
}

}  // namespace
