/* A hash table of intrusive nodes keyed by (id, key). Not locked: the owning
 * module serialises access. Results: 0 done, 1 not found (or a bucket index
 * outside the table), 2 invalid parameter, 3 out of memory, 4 the pair is
 * already in the table. */
#ifndef MF_HASH_TABLE_H
#define MF_HASH_TABLE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { HT_OK = 0, HT_NOT_FOUND = 1, HT_INVALID = 2, HT_NO_MEMORY = 3, HT_EXISTS = 4 };

typedef struct HtNode {
    struct HtNode *next;
    struct HtNode *prev;
    uint64_t key;
    uint32_t id;
} HtNode;

typedef struct {
    HtNode *buckets; /* circular list heads */
    uint32_t bucketNum;
    uint32_t bits;
} HashTable;

/* limit is only checked (below 1024). */
int HT_New(uint32_t bucketNum, uint32_t bits, HashTable **table, uint32_t limit);
/* Frees the table and nulls *table; the nodes are the caller's. */
void HT_Destroy(HashTable **table);
int HT_Insert(HashTable *table, HtNode *node);
int HT_Delete(HashTable *table, uint32_t id, uint64_t key);
int HT_Search(HashTable *table, uint32_t id, uint64_t key, HtNode **node);

#ifdef __cplusplus
}
#endif

#endif
