/* An intrusive red-black tree. The caller descends by its own keys, links a
 * new node with rb_link_node and then calls rb_insert_color. The augmented
 * calls keep per-node aggregates (for example a subtree maximum) up to date
 * through a callback. Not locked: the owning module serialises access. */
#ifndef MF_RBTREE_H
#define MF_RBTREE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct rb_node {
    uintptr_t rb_parent_color; /* parent address; bit 0 set for black */
    uintptr_t rb_reserved;     /* not used by the tree */
    struct rb_node *rb_left;
    struct rb_node *rb_right;
} __attribute__((aligned(sizeof(long))));

struct rb_root {
    struct rb_node *rb_node;
};

typedef void (*rb_augment_f)(struct rb_node *node, void *data);

#define RB_ROOT_INIT \
    {                \
        NULL         \
    }
#define rb_parent(n) ((struct rb_node *)((n)->rb_parent_color & ~(uintptr_t)3))
#define rb_is_black(n) (((n)->rb_parent_color & 1) != 0)
/* A node outside any tree points at itself. */
#define RB_CLEAR_NODE(n) ((n)->rb_parent_color = (uintptr_t)(n))
#define RB_EMPTY_NODE(n) ((n)->rb_parent_color == (uintptr_t)(n))
#define rb_entry(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))

/* Links node, red, as the child at *link of parent. */
static inline void rb_link_node(struct rb_node *node, struct rb_node *parent, struct rb_node **link)
{
    node->rb_parent_color = (uintptr_t)parent;
    node->rb_left = node->rb_right = NULL;
    *link = node;
}

void rb_insert_color(struct rb_node *node, struct rb_root *root);
void rb_erase(struct rb_node *node, struct rb_root *root);
struct rb_node *rb_first(const struct rb_root *root);
struct rb_node *rb_last(const struct rb_root *root);
struct rb_node *rb_next(const struct rb_node *node);
struct rb_node *rb_prev(const struct rb_node *node);
/* Puts newNode in old's place, copying old's four words. */
void rb_replace_node(struct rb_node *old, struct rb_node *newNode, struct rb_root *root);

/* After rb_insert_color: refreshes the new node's path. */
void rb_augment_insert(struct rb_node *node, rb_augment_f func, void *data);
/* Before rb_erase: the deepest node that stays on the rebalancing path; hand
 * it to rb_augment_erase_end after the erase (null refreshes nothing). */
struct rb_node *rb_augment_erase_begin(struct rb_node *node);
void rb_augment_erase_end(struct rb_node *node, rb_augment_f func, void *data);

#ifdef __cplusplus
}
#endif

#endif
