// Red-black tree (with subtree sums kept by the augmented calls) against std::map.
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <random>
#include <vector>

#include "memfabric/utils/algs/mf_rbtree.h"

namespace {

// Each Entry embeds its tree node, and sum holds the total value of the subtree rooted at it.
struct Entry {
    rb_node node;
    int key;
    long value;
    long sum;  // value of the subtree: the augmented aggregate
};

Entry *EntryOf(rb_node *n)
{
    return rb_entry(n, Entry, node);
}

long SumOf(rb_node *n)
{
    // A null child contributes 0 to a parent's sum.
    return n == nullptr ? 0 : EntryOf(n)->sum;
}

// Augment callback: rebuilds one node's sum from its own value and its children's sums; the second
// argument is unused.
void Recompute(rb_node *n, void *)
{
    EntryOf(n)->sum = EntryOf(n)->value + SumOf(n->rb_left) + SumOf(n->rb_right);
}

void Insert(rb_root *root, Entry *e)
{
    // Descends to an empty link; equal keys go right, though the test never inserts duplicates.
    rb_node **link = &root->rb_node;
    rb_node *parent = nullptr;
    while (*link != nullptr) {
        parent = *link;
        link = e->key < EntryOf(parent)->key ? &parent->rb_left : &parent->rb_right;
    }
    // A new node is a leaf, so its sum starts as its own value.
    e->sum = e->value;
    rb_link_node(&e->node, parent, link);
    rb_insert_color(&e->node, root);
    // Sums are repaired only after rb_insert_color, so the callback sees the shape left by
    // rotations.
    rb_augment_insert(&e->node, Recompute, nullptr);
}

void Erase(rb_root *root, Entry *e)
{
    // The node to start repairing from must be taken before rb_erase changes the links; sums are
    // then recomputed from it once the erase is done.
    rb_node *deepest = rb_augment_erase_begin(&e->node);
    rb_erase(&e->node, root);
    rb_augment_erase_end(deepest, Recompute, nullptr);
    // Clearing the node lets RB_EMPTY_NODE report that the entry is out of the tree, which drives
    // the test's toggle.
    RB_CLEAR_NODE(&e->node);
}

// Black height; checks links, colours, order and sums.
int Check(rb_node *n, rb_node *parent, std::vector<int> &keys)
{
    // Null leaves count as black, giving black height 1.
    if (n == nullptr) {
        return 1;
    }
    EXPECT_EQ(rb_parent(n), parent);
    // A red node must have black or null children.
    if (!rb_is_black(n)) {
        EXPECT_TRUE(n->rb_left == nullptr || rb_is_black(n->rb_left));
        EXPECT_TRUE(n->rb_right == nullptr || rb_is_black(n->rb_right));
    }
    int left = Check(n->rb_left, n, keys);
    keys.push_back(EntryOf(n)->key);
    int right = Check(n->rb_right, n, keys);
    EXPECT_EQ(left, right);
    EXPECT_EQ(EntryOf(n)->sum, EntryOf(n)->value + SumOf(n->rb_left) + SumOf(n->rb_right));
    // E.g. a black node with two null children has height 1 + 1 = 2.
    return left + (rb_is_black(n) ? 1 : 0);
}

TEST(RbTreeTest, RandomRunsMatchAStdMapWithSubtreeSums)
{
    std::mt19937 rng(11);
    constexpr int range = 500;
    std::vector<Entry> entries(range);
    for (int i = 0; i < range; ++i) {
        entries[i].key = i;
        // Key i has value 3i + 1, e.g. key 0 has value 1 and key 2 has value 7.
        entries[i].value = i * 3 + 1;
        RB_CLEAR_NODE(&entries[i].node);
    }
    rb_root root = RB_ROOT_INIT;
    std::map<int, long> model;
    for (int step = 0; step < 8000; ++step) {
        int key = static_cast<int>(rng() % range);
        Entry *e = &entries[key];
        // An entry not in the tree is inserted, otherwise erased, so keys toggle in and out.
        if (RB_EMPTY_NODE(&e->node)) {
            Insert(&root, e);
            model[key] = e->value;
        } else {
            Erase(&root, e);
            model.erase(key);
        }
        std::vector<int> keys;
        if (root.rb_node != nullptr) {
            ASSERT_TRUE(rb_is_black(root.rb_node));
        }
        Check(root.rb_node, nullptr, keys);
        long total = 0;
        std::vector<int> want;
        for (auto &kv : model) {
            want.push_back(kv.first);
            total += kv.second;
        }
        ASSERT_EQ(keys, want);
        // The root's sum must equal the total of all values in the model.
        ASSERT_EQ(SumOf(root.rb_node), total);
        if (HasFailure()) {
            return;
        }
    }
    // Both walking directions.
    std::vector<int> forward;
    for (rb_node *n = rb_first(&root); n != nullptr; n = rb_next(n)) {
        forward.push_back(EntryOf(n)->key);
    }
    std::vector<int> backward;
    for (rb_node *n = rb_last(&root); n != nullptr; n = rb_prev(n)) {
        // Prepending makes the backward walk comparable with the forward one, so rb_prev must
        // mirror rb_next exactly.
        backward.insert(backward.begin(), EntryOf(n)->key);
    }
    EXPECT_EQ(forward, backward);
    EXPECT_EQ(forward.size(), model.size());
}

TEST(RbTreeTest, ReplacedNodeTakesTheOldPlace)
{
    rb_root root = RB_ROOT_INIT;
    Entry entries[5];
    for (int i = 0; i < 5; ++i) {
        entries[i] = Entry{{}, i, 1, 1};
        Insert(&root, &entries[i]);
    }
    // Same key 2 but sum 0, so the walk checks that the replacement takes the old node's place in
    // order.
    Entry fresh{{}, 2, 1, 0};
    rb_replace_node(&entries[2].node, &fresh.node, &root);
    std::vector<Entry *> walked;
    for (rb_node *n = rb_first(&root); n != nullptr; n = rb_next(n)) {
        walked.push_back(EntryOf(n));
    }
    ASSERT_EQ(walked.size(), 5U);
    EXPECT_EQ(walked[2], &fresh);
    std::vector<int> keys;
    // The old node's sum is copied in before Check, which also checks sums.
    fresh.sum = entries[2].sum;
    Check(root.rb_node, nullptr, keys);
}

}  // namespace
