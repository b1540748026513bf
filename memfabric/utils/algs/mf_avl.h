/* An intrusive AVL tree: each element embeds an AvlNode at the tree's node
 * offset and is ordered by the tree's compare function. Not locked: the
 * owning module serialises access. Functions give -1 (or null) for a null
 * tree or element.
 *
 * A position (from findAvlNode for a missing key) is the would-be parent's
 * node address with the side in bit 0 (1 = right); below 2 means the tree is
 * empty and the element becomes the root. */
#ifndef MF_AVL_H
#define MF_AVL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AvlNode {
    struct AvlNode *left;
    struct AvlNode *right;
    struct AvlNode *parent;
    uint32_t side;   /* 0: its parent's left child, 1: right */
    int32_t balance; /* right height minus left height */
} AvlNode;

/* -1 when key sorts before element, 0 equal, 1 after. */
typedef int (*AvlCompare)(const void *key, const void *element);

typedef struct {
    AvlNode *root;
    AvlCompare compare;
    uint32_t nodeOffset;
    uint32_t keyOffset; /* recorded for users; addAvlNode reads the key there */
    uint64_t count;
} AvlTree;

typedef uintptr_t AvlPosition;

int createAvl(AvlTree *tree, AvlCompare compare, uint32_t keyOffset, uint32_t nodeOffset);
/* Forgets every element; the elements themselves are left alone. */
int destroyAvl(AvlTree *tree);
/* The equal element, or null with *position (may be null) where key would go. */
void *findAvlNode(AvlTree *tree, const void *key, AvlPosition *position);
int insertAvlNode(AvlTree *tree, void *element, AvlPosition position);
/* Inserts element unless an equal one is present; addAvlNodeSafe then gives -1. */
int addAvlNode(AvlTree *tree, void *element);
int addAvlNodeSafe(AvlTree *tree, void *element);
/* Inserts element right before (side 0) or after (side 1) neighbour without
 * comparing keys; -1 for a side of 2 or more. */
int insertAvlNodeSpecified(AvlTree *tree, void *element, void *neighbour, uint32_t side);
int removeAvlNode(AvlTree *tree, void *element);
/* In-order successor (direction 1) or predecessor (0), or null. */
void *walkAvlNode(AvlTree *tree, void *element, uint32_t direction);
/* The element next to a missing key in the given direction, from its position. */
void *findAvlNearestNode(AvlTree *tree, AvlPosition position, uint32_t direction);
void *getAvlFirstNode(AvlTree *tree);
void *getAvlLastNode(AvlTree *tree);
/* The element count, 0xFFFFFFFF for a null tree. */
uint64_t getAvlNodeNum(AvlTree *tree);

#ifdef __cplusplus
}
#endif

#endif
