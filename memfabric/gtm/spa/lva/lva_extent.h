// Coalescing insert of a free range into an address-ordered red-black tree
// whose nodes live in the first bytes of the free ranges themselves.
//
// Node needs `struct rb_node tree` and u64 start, end, length. Hooks get
// Removed(node) before a node's length changes or it leaves the tree, and
// Added(node) once it has its new length in the tree.
#pragma once

#include <stdint.h>

#include "memfabric/common/mf_log.h"
#include "memfabric/utils/algs/mf_rbtree.h"

namespace lva {

template <typename Node>
Node *ExtentOf(struct rb_node *node)
{
    return node == nullptr ? nullptr : rb_entry(node, Node, tree);
}

// The free range that holds [start, start + length), or null.
template <typename Node>
Node *ExtentHolding(struct rb_root *root, uint64_t start, uint64_t length)
{
    struct rb_node *n = root->rb_node;
    while (n != nullptr) {
        Node *e = ExtentOf<Node>(n);
        if (start < e->start) {
            n = n->rb_left;
        } else if (start >= e->end) {
            n = n->rb_right;
        } else {
            return start + length <= e->end ? e : nullptr;
        }
    }
    return nullptr;
}

// Links a node whose start is not in the tree yet.
template <typename Node>
void ExtentLink(struct rb_root *root, Node *node)
{
    struct rb_node **link = &root->rb_node;
    struct rb_node *parent = nullptr;
    while (*link != nullptr) {
        parent = *link;
        link = node->start < ExtentOf<Node>(parent)->start ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(&node->tree, parent, link);
    rb_insert_color(&node->tree, root);
}

// 0, or -1 with "Areas overlapped failed, length(%llu)." when the range
// overlaps a free one.
template <typename Node, typename Hooks>
int ExtentInsert(struct rb_root *root, uint64_t start, uint64_t length, Hooks &hooks)
{
    uint64_t end = start + length;
    Node *prev = nullptr;
    Node *next = nullptr;
    struct rb_node *n = root->rb_node;
    while (n != nullptr) {
        Node *e = ExtentOf<Node>(n);
        if (e->start < start) {
            prev = e;
            n = n->rb_right;
        } else {
            next = e;
            n = n->rb_left;
        }
    }
    if (length == 0 || end < start || (prev != nullptr && prev->end > start) ||
        (next != nullptr && next->start < end)) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Areas overlapped failed, length(%llu).", static_cast<unsigned long long>(length));
        return -1;
    }
    bool joinPrev = prev != nullptr && prev->end == start;
    bool joinNext = next != nullptr && next->start == end;
    if (joinPrev) {
        hooks.Removed(prev);
        if (joinNext) {
            hooks.Removed(next);
            prev->end = next->end;
            rb_erase(&next->tree, root);
        } else {
            prev->end = end;
        }
        prev->length = prev->end - prev->start;
        hooks.Added(prev);
        return 0;
    }
    auto *node = reinterpret_cast<Node *>(static_cast<uintptr_t>(start));
    node->start = start;
    if (joinNext) {
        hooks.Removed(next);
        node->end = next->end;
        node->length = node->end - start;
        rb_replace_node(&next->tree, &node->tree, root);
    } else {
        node->end = end;
        node->length = length;
        ExtentLink(root, node);
    }
    hooks.Added(node);
    return 0;
}

}  // namespace lva
