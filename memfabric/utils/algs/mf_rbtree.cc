// Red-black tree with the colour kept in the parent word's low bit.
#include "memfabric/utils/algs/mf_rbtree.h"

namespace {

// A set low bit of rb_parent_color means black and a clear one means red, so a zero-filled node
// reads as red with no parent.
constexpr uintptr_t BLACK = 1;
// SetParent keeps the low two bits of the word and ORs in the address, so parent addresses must
// have those bits clear.
constexpr uintptr_t COLOUR_MASK = 3;

bool IsRed(const rb_node *n)
{
    return n != nullptr && (n->rb_parent_color & BLACK) == 0;
}

bool IsBlackOrNull(const rb_node *n)
{
    return n == nullptr || (n->rb_parent_color & BLACK) != 0;
}

void SetParent(rb_node *n, rb_node *parent)
{
    n->rb_parent_color = (n->rb_parent_color & COLOUR_MASK) | reinterpret_cast<uintptr_t>(parent);
}

void SetBlack(rb_node *n)
{
    n->rb_parent_color |= BLACK;
}

void SetRed(rb_node *n)
{
    n->rb_parent_color &= ~BLACK;
}

void CopyColour(rb_node *to, const rb_node *from)
{
    to->rb_parent_color = (to->rb_parent_color & ~BLACK) | (from->rb_parent_color & BLACK);
}

// Hangs child where old hung below parent (or at the root).
void ReplaceChild(rb_node *parent, rb_node *old, rb_node *child, rb_root *root)
{
    if (parent == nullptr) {
        root->rb_node = child;
    } else if (parent->rb_left == old) {
        parent->rb_left = child;
    } else {
        parent->rb_right = child;
    }
}

// Requires node to have a right child; that child takes node's place and node becomes its left
// child, which keeps the in-order sequence.
void RotateLeft(rb_node *node, rb_root *root)
{
    rb_node *right = node->rb_right;
    rb_node *parent = rb_parent(node);
    node->rb_right = right->rb_left;
    if (right->rb_left != nullptr) {
        SetParent(right->rb_left, node);
    }
    right->rb_left = node;
    SetParent(right, parent);
    ReplaceChild(parent, node, right, root);
    SetParent(node, right);
}

void RotateRight(rb_node *node, rb_root *root)
{
    rb_node *left = node->rb_left;
    rb_node *parent = rb_parent(node);
    node->rb_left = left->rb_right;
    if (left->rb_right != nullptr) {
        SetParent(left->rb_right, node);
    }
    left->rb_right = node;
    SetParent(left, parent);
    ReplaceChild(parent, node, left, root);
    SetParent(node, left);
}

// Restores the black height after a black node left the tree; node (maybe
// null) carries the extra black and parent is its parent.
void EraseFixup(rb_node *node, rb_node *parent, rb_root *root)
{
    // Loops while the extra black sits on a black or null node other than the root; a red node
    // simply turns black after the loop.
    while (IsBlackOrNull(node) && node != root->rb_node) {
        if (parent->rb_left == node) {
            rb_node *sibling = parent->rb_right;
            // A red sibling is rotated above parent so that the new sibling is black, which
            // reduces this to one of the black-sibling cases.
            if (IsRed(sibling)) {
                SetBlack(sibling);
                SetRed(parent);
                RotateLeft(parent, root);
                sibling = parent->rb_right;
            }
            // Both nephews black: the sibling turns red, which moves the missing black up to
            // parent and repeats from there.
            if (IsBlackOrNull(sibling->rb_left) && IsBlackOrNull(sibling->rb_right)) {
                SetRed(sibling);
                node = parent;
                parent = rb_parent(node);
                continue;
            }
            // Far nephew black, near nephew red: rotating the sibling makes the red nephew the far
            // one.
            if (IsBlackOrNull(sibling->rb_right)) {
                SetBlack(sibling->rb_left);
                SetRed(sibling);
                RotateRight(sibling, root);
                sibling = parent->rb_right;
            }
            // Far nephew red: after this rotation the extra black is absorbed, so node is set to
            // the root to end the loop.
            CopyColour(sibling, parent);
            SetBlack(parent);
            SetBlack(sibling->rb_right);
            RotateLeft(parent, root);
        } else {
            rb_node *sibling = parent->rb_left;
            if (IsRed(sibling)) {
                SetBlack(sibling);
                SetRed(parent);
                RotateRight(parent, root);
                sibling = parent->rb_left;
            }
            if (IsBlackOrNull(sibling->rb_left) && IsBlackOrNull(sibling->rb_right)) {
                SetRed(sibling);
                node = parent;
                parent = rb_parent(node);
                continue;
            }
            if (IsBlackOrNull(sibling->rb_left)) {
                SetBlack(sibling->rb_right);
                SetRed(sibling);
                RotateLeft(sibling, root);
                sibling = parent->rb_left;
            }
            CopyColour(sibling, parent);
            SetBlack(parent);
            SetBlack(sibling->rb_left);
            RotateRight(parent, root);
        }
        node = root->rb_node;
        break;
    }
    // Paints the node that ended the loop black; this is how a red replacement or the root takes
    // up the extra black.
    if (node != nullptr) {
        SetBlack(node);
    }
}

// Calls func on node, then on every ancestor and each ancestor's other child.
void AugmentPath(rb_node *node, rb_augment_f func, void *data)
{
    for (;;) {
        func(node, data);
        rb_node *parent = rb_parent(node);
        if (parent == nullptr) {
            return;
        }
        // Each ancestor's other child is recomputed too, so func has seen both children of an
        // ancestor before it runs on that ancestor.
        rb_node *other = parent->rb_left == node ? parent->rb_right : parent->rb_left;
        if (other != nullptr) {
            func(other, data);
        }
        node = parent;
    }
}

}  // namespace

extern "C" void rb_insert_color(rb_node *node, rb_root *root)
{
    rb_node *parent;
    // Runs while the parent is red; the root is kept black, so a red parent is never the root and
    // grand is non-null.
    while ((parent = rb_parent(node)) != nullptr && IsRed(parent)) {
        rb_node *grand = rb_parent(parent);
        bool parentIsLeft = grand->rb_left == parent;
        rb_node *uncle = parentIsLeft ? grand->rb_right : grand->rb_left;
        // Red uncle: parent and uncle turn black and grand turns red, then the loop continues from
        // grand, which may now clash with its own parent.
        if (IsRed(uncle)) {
            SetBlack(uncle);
            SetBlack(parent);
            SetRed(grand);
            node = grand;
            continue;
        }
        if (parentIsLeft) {
            // Inner child: rotate it outward and swap the names, so parent again names the node
            // that now sits above.
            if (parent->rb_right == node) {
                RotateLeft(parent, root);
                rb_node *tmp = parent;
                parent = node;
                node = tmp;
            }
            // Outer child: the rotation at grand makes parent the black top of the subtree with
            // red children, so the loop ends.
            SetBlack(parent);
            SetRed(grand);
            RotateRight(grand, root);
        } else {
            if (parent->rb_left == node) {
                RotateRight(parent, root);
                rb_node *tmp = parent;
                parent = node;
                node = tmp;
            }
            SetBlack(parent);
            SetRed(grand);
            RotateLeft(grand, root);
        }
    }
    SetBlack(root->rb_node);
}

extern "C" void rb_erase(rb_node *node, rb_root *root)
{
    rb_node *child;
    rb_node *parent;
    uintptr_t colour;
    // At most one child: that child (possibly null) takes node's place, and node's own colour
    // decides whether a black was lost.
    if (node->rb_left == nullptr || node->rb_right == nullptr) {
        child = node->rb_left != nullptr ? node->rb_left : node->rb_right;
        parent = rb_parent(node);
        colour = node->rb_parent_color & BLACK;
        if (child != nullptr) {
            SetParent(child, parent);
        }
        ReplaceChild(parent, node, child, root);
    } else {
        // The in-order successor takes the node's place and colour; its own
        // old place loses a node.
        rb_node *successor = node->rb_right;
        while (successor->rb_left != nullptr) {
            successor = successor->rb_left;
        }
        child = successor->rb_right;
        parent = rb_parent(successor);
        colour = successor->rb_parent_color & BLACK;
        // When the successor sits directly under node, the missing black is below the successor
        // itself, so the fixup starts there.
        if (parent == node) {
            parent = successor;  // its right child stays where it is
        } else {
            if (child != nullptr) {
                SetParent(child, parent);
            }
            parent->rb_left = child;
            successor->rb_right = node->rb_right;
            SetParent(node->rb_right, successor);
        }
        // Copying node's whole parent word gives the successor node's parent and colour in one
        // step.
        successor->rb_parent_color = node->rb_parent_color;
        successor->rb_left = node->rb_left;
        SetParent(node->rb_left, successor);
        ReplaceChild(rb_parent(node), node, successor, root);
    }
    // Only removing a black node changes the black height; removing a red one needs no fixup.
    if (colour == BLACK) {
        EraseFixup(child, parent, root);
    }
}

extern "C" rb_node *rb_first(const rb_root *root)
{
    rb_node *n = root->rb_node;
    while (n != nullptr && n->rb_left != nullptr) {
        n = n->rb_left;
    }
    return n;
}

extern "C" rb_node *rb_last(const rb_root *root)
{
    rb_node *n = root->rb_node;
    while (n != nullptr && n->rb_right != nullptr) {
        n = n->rb_right;
    }
    return n;
}

extern "C" rb_node *rb_next(const rb_node *node)
{
    // A node for which RB_EMPTY_NODE holds gives null.
    if (RB_EMPTY_NODE(node)) {
        return nullptr;
    }
    if (node->rb_right != nullptr) {
        rb_node *n = node->rb_right;
        while (n->rb_left != nullptr) {
            n = n->rb_left;
        }
        return n;
    }
    rb_node *parent;
    // Climbs while node is a right child; the first ancestor reached from its left side is the
    // successor, and the result is null after the last node.
    while ((parent = rb_parent(node)) != nullptr && node == parent->rb_right) {
        node = parent;
    }
    return parent;
}

extern "C" rb_node *rb_prev(const rb_node *node)
{
    if (RB_EMPTY_NODE(node)) {
        return nullptr;
    }
    if (node->rb_left != nullptr) {
        rb_node *n = node->rb_left;
        while (n->rb_right != nullptr) {
            n = n->rb_right;
        }
        return n;
    }
    rb_node *parent;
    while ((parent = rb_parent(node)) != nullptr && node == parent->rb_left) {
        node = parent;
    }
    return parent;
}

extern "C" void rb_replace_node(rb_node *old, rb_node *newNode, rb_root *root)
{
    // The neighbours are repointed first, and old's links and colour are copied into newNode last,
    // overwriting whatever newNode held.
    rb_node *parent = rb_parent(old);
    ReplaceChild(parent, old, newNode, root);
    if (old->rb_left != nullptr) {
        SetParent(old->rb_left, newNode);
    }
    if (old->rb_right != nullptr) {
        SetParent(old->rb_right, newNode);
    }
    *newNode = *old;
}

extern "C" void rb_augment_insert(rb_node *node, rb_augment_f func, void *data)
{
    // Starts at a child when node has one, so func reaches node after that child and then works up
    // to the root.
    if (node->rb_left != nullptr) {
        node = node->rb_left;
    } else if (node->rb_right != nullptr) {
        node = node->rb_right;
    }
    AugmentPath(node, func, data);
}

extern "C" rb_node *rb_augment_erase_begin(rb_node *node)
{
    // Returns the deepest node whose augmented data the erase will change; it reads node's links,
    // so it must run while node is still in the tree.
    if (node->rb_left == nullptr && node->rb_right == nullptr) {
        return rb_parent(node);
    }
    if (node->rb_left == nullptr || node->rb_right == nullptr) {
        return node->rb_left != nullptr ? node->rb_left : node->rb_right;
    }
    rb_node *successor = node->rb_right;
    while (successor->rb_left != nullptr) {
        successor = successor->rb_left;
    }
    if (successor->rb_right != nullptr) {
        return successor->rb_right;
    }
    // The successor's old parent loses a child, unless that parent is node, in which case the
    // successor itself is the lowest changed spot.
    return rb_parent(successor) != node ? rb_parent(successor) : successor;
}

extern "C" void rb_augment_erase_end(rb_node *node, rb_augment_f func, void *data)
{
    // A null start, as when a lone root leaf is erased, leaves nothing to update.
    if (node != nullptr) {
        AugmentPath(node, func, data);
    }
}
