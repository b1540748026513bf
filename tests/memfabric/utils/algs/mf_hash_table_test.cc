// Hash table of intrusive nodes against std::map.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <utility>
#include <vector>

#include "memfabric/utils/algs/mf_hash_table.h"

namespace {

TEST(HashTableTest, BucketsDuplicatesAndRefusals)
{
    HashTable *table = nullptr;
    // Zero buckets, a second argument of 65, a fourth argument of 1024 and a null out-pointer are
    // each refused, while 1024, 10 and 0 succeed.
    EXPECT_EQ(HT_New(0, 10, &table, 0), HT_INVALID);
    EXPECT_EQ(HT_New(1024, 65, &table, 0), HT_INVALID);
    EXPECT_EQ(HT_New(1024, 10, &table, 1024), HT_INVALID);
    EXPECT_EQ(HT_New(1024, 10, nullptr, 0), HT_INVALID);
    ASSERT_EQ(HT_New(1024, 10, &table, 0), HT_OK);

    // Going by the later search and delete calls, the third field is the key and the fourth the
    // id, so one and again are both (id 0, key 1).
    HtNode zero{nullptr, nullptr, 0, 0};
    HtNode one{nullptr, nullptr, 1, 0};
    HtNode again{nullptr, nullptr, 1, 0};
    ASSERT_EQ(HT_Insert(table, &zero), HT_OK);
    ASSERT_EQ(HT_Insert(table, &one), HT_OK);
    // Each bucket is a circular list whose head is its sentinel, so the only node in a bucket
    // links forward to that head.
    EXPECT_EQ(zero.next, &table->buckets[0]);   // (0, 0) falls into bucket 0
    EXPECT_EQ(one.next, &table->buckets[632]);  // (0, 1) into bucket 632
    // A second node with the same (id, key) pair is refused, even though it is a different node.
    EXPECT_EQ(HT_Insert(table, &again), HT_EXISTS);
    HtNode *found = nullptr;
    ASSERT_EQ(HT_Search(table, 0, 1, &found), HT_OK);
    EXPECT_EQ(found, &one);
    EXPECT_EQ(HT_Delete(table, 7, 1), HT_NOT_FOUND);
    EXPECT_EQ(HT_Search(table, 0, 1, nullptr), HT_INVALID);
    EXPECT_EQ(HT_Insert(table, nullptr), HT_INVALID);
    EXPECT_EQ(HT_Delete(table, 0, 1), HT_OK);
    // A deleted node is left linked to itself.
    EXPECT_EQ(one.next, &one);
    HT_Destroy(&table);
    // Destroy also nulls the caller's pointer.
    EXPECT_EQ(table, nullptr);

    // A bucket index outside a short table is "not found".
    ASSERT_EQ(HT_New(10, 10, &table, 0), HT_OK);
    // Key (0, 1) maps to bucket 632, which lies past the 10 buckets of this table.
    EXPECT_EQ(HT_Insert(table, &one), HT_NOT_FOUND);
    HT_Destroy(&table);
}

TEST(HashTableTest, RandomRunsMatchAStdMap)
{
    HashTable *table = nullptr;
    ASSERT_EQ(HT_New(256, 8, &table, 0), HT_OK);
    std::mt19937_64 rng(3);
    // 600 nodes with ids cycling 0, 1, 2 and random 64-bit keys.
    std::vector<HtNode> nodes(600);
    std::map<std::pair<uint32_t, uint64_t>, HtNode *> model;
    for (size_t i = 0; i < nodes.size(); ++i) {
        nodes[i].id = static_cast<uint32_t>(i % 3);
        nodes[i].key = rng();
    }
    for (int step = 0; step < 5000; ++step) {
        // A node not in the model is inserted; one already present is deleted half the time and
        // otherwise only searched.
        HtNode &n = nodes[rng() % nodes.size()];
        auto pair = std::make_pair(n.id, n.key);
        if (model.count(pair) == 0) {
            ASSERT_EQ(HT_Insert(table, &n), HT_OK);
            model[pair] = &n;
        } else if (rng() % 2 == 0) {
            ASSERT_EQ(HT_Delete(table, n.id, n.key), HT_OK);
            model.erase(pair);
        }
        HtNode *found = nullptr;
        // After every step, search must agree with the model in both status and node pointer; a
        // miss leaves found null.
        ASSERT_EQ(HT_Search(table, n.id, n.key, &found), model.count(pair) != 0 ? HT_OK : HT_NOT_FOUND);
        ASSERT_EQ(found, model.count(pair) != 0 ? model[pair] : nullptr);
    }
    size_t linked = 0;
    // Walks each bucket's ring from its sentinel, checking back links, and counts the nodes, which
    // must equal the model size.
    for (uint32_t b = 0; b < table->bucketNum; ++b) {
        for (HtNode *n = table->buckets[b].next; n != &table->buckets[b]; n = n->next) {
            ASSERT_EQ(n->next->prev, n);
            linked++;
        }
    }
    EXPECT_EQ(linked, model.size());
    HT_Destroy(&table);
}

}  // namespace
