// Multiplicative hashing of (id, key) into circular bucket lists.
#include "memfabric/utils/algs/mf_hash_table.h"

#include <stdlib.h>

namespace {

constexpr uint64_t GOLDEN = 0x9E37FFFFFFFC0001ULL;
constexpr uint32_t MAX_BITS = 64;
constexpr uint32_t MAX_LIMIT = 1024;

int BucketOf(const HashTable *table, uint32_t id, uint64_t key, HtNode **bucket)
{
    // id fills the high 32 bits and only the low 32 bits of key are mixed, so keys that differ
    // only above bit 31 share a bucket; FindIn still tells them apart by comparing the full key.
    uint64_t mixed = ((static_cast<uint64_t>(id) << 32) + (key & 0xFFFFFFFFULL)) * GOLDEN;
    // The top bits of the product pick the bucket, giving 0 to 2^bits - 1; with bits 0, every pair
    // goes to bucket 0.
    uint32_t index = table->bits == 0 ? 0 : static_cast<uint32_t>(mixed >> (MAX_BITS - table->bits));
    // Buckets are not sized from bits, so with bits 8 and bucketNum 100 the indices 100 to 255
    // report HT_NOT_FOUND.
    if (index >= table->bucketNum) {
        return HT_NOT_FOUND;
    }
    *bucket = &table->buckets[index];
    return HT_OK;
}

HtNode *FindIn(HtNode *bucket, uint32_t id, uint64_t key)
{
    // Each bucket is the sentinel head of a circular list, so the walk stops when it returns to
    // the head; an empty bucket points at itself.
    for (HtNode *n = bucket->next; n != bucket; n = n->next) {
        if (n->id == id && n->key == key) {
            return n;
        }
    }
    return nullptr;
}

}  // namespace

extern "C" int HT_New(uint32_t bucketNum, uint32_t bits, HashTable **table, uint32_t limit)
{
    // limit is only range-checked and is not stored.
    if (table == nullptr || bucketNum == 0 || bits > MAX_BITS || limit >= MAX_LIMIT) {
        return HT_INVALID;
    }
    *table = nullptr;
    auto *made = static_cast<HashTable *>(calloc(1, sizeof(HashTable)));
    if (made == nullptr) {
        return HT_NO_MEMORY;
    }
    made->buckets = static_cast<HtNode *>(calloc(bucketNum, sizeof(HtNode)));
    if (made->buckets == nullptr) {
        free(made);
        return HT_NO_MEMORY;
    }
    // Every head starts pointing at itself, which is the empty-bucket state that FindIn and the
    // linking code expect.
    for (uint32_t i = 0; i < bucketNum; ++i) {
        made->buckets[i].next = &made->buckets[i];
        made->buckets[i].prev = &made->buckets[i];
    }
    made->bucketNum = bucketNum;
    made->bits = bits;
    *table = made;
    return HT_OK;
}

extern "C" void HT_Destroy(HashTable **table)
{
    if (table == nullptr || *table == nullptr) {
        return;
    }
    free((*table)->buckets);
    free(*table);
    *table = nullptr;
}

extern "C" int HT_Insert(HashTable *table, HtNode *node)
{
    if (table == nullptr || node == nullptr) {
        return HT_INVALID;
    }
    HtNode *bucket = nullptr;
    int ret = BucketOf(table, node->id, node->key, &bucket);
    if (ret != HT_OK) {
        return ret;
    }
    // Duplicates are refused before linking, so a pair appears at most once in the table.
    if (FindIn(bucket, node->id, node->key) != nullptr) {
        return HT_EXISTS;
    }
    // Links node at the tail, just before the head.
    node->prev = bucket->prev;
    node->next = bucket;
    bucket->prev->next = node;
    bucket->prev = node;
    return HT_OK;
}

extern "C" int HT_Delete(HashTable *table, uint32_t id, uint64_t key)
{
    if (table == nullptr) {
        return HT_INVALID;
    }
    HtNode *bucket = nullptr;
    int ret = BucketOf(table, id, key, &bucket);
    if (ret != HT_OK) {
        return ret;
    }
    HtNode *node = FindIn(bucket, id, key);
    if (node == nullptr) {
        return HT_NOT_FOUND;
    }
    node->prev->next = node->next;
    node->next->prev = node->prev;
    // The unlinked node is left pointing at itself, so its old links no longer reach the bucket.
    node->next = node;
    node->prev = node;
    return HT_OK;
}

extern "C" int HT_Search(HashTable *table, uint32_t id, uint64_t key, HtNode **node)
{
    if (table == nullptr || node == nullptr) {
        return HT_INVALID;
    }
    *node = nullptr;
    HtNode *bucket = nullptr;
    int ret = BucketOf(table, id, key, &bucket);
    if (ret != HT_OK) {
        return ret;
    }
    *node = FindIn(bucket, id, key);
    return *node != nullptr ? HT_OK : HT_NOT_FOUND;
}
