// Intrusive AVL tree with parent links and per-node sides.
#include "memfabric/utils/algs/mf_avl.h"

#include <stddef.h>

#include <initializer_list>

namespace {

// Sides are 0 and 1 so that side ^ 1 gives the opposite side and a side fits in the low bit of an
// AvlPosition.
constexpr uint32_t LEFT = 0;
constexpr uint32_t RIGHT = 1;

// The node is embedded in the element at nodeOffset bytes, so the two convert by pointer
// arithmetic alone.
AvlNode *NodeOf(const AvlTree *tree, void *element)
{
    return reinterpret_cast<AvlNode *>(static_cast<char *>(element) + tree->nodeOffset);
}

void *ElementOf(const AvlTree *tree, AvlNode *node)
{
    // A null node maps to null, so a walk that runs off either end gives a null element.
    return node == nullptr ? nullptr : reinterpret_cast<char *>(node) - tree->nodeOffset;
}

AvlNode *&ChildRef(AvlNode *node, uint32_t side)
{
    return side == LEFT ? node->left : node->right;
}

// Puts child where the subtree hanging at (parent, side) was.
void Relink(AvlTree *tree, AvlNode *parent, uint32_t side, AvlNode *child)
{
    // A null parent means child becomes the new root.
    if (parent == nullptr) {
        tree->root = child;
    } else {
        ChildRef(parent, side) = child;
    }
    if (child != nullptr) {
        child->parent = parent;
        child->side = side;
    }
}

// node must be non-null; the loop follows one side down to a leaf on that side.
AvlNode *Extreme(AvlNode *node, uint32_t side)
{
    while (ChildRef(node, side) != nullptr) {
        node = ChildRef(node, side);
    }
    return node;
}

// In-order neighbour in the given direction.
AvlNode *Neighbour(AvlNode *node, uint32_t direction)
{
    // With a subtree in that direction, the neighbour is that subtree's extreme on the opposite
    // side. Otherwise the loop climbs while the node hangs on the direction side, and the first
    // parent reached from the other side is the neighbour, or null past the end.
    if (ChildRef(node, direction) != nullptr) {
        return Extreme(ChildRef(node, direction), direction ^ 1);
    }
    while (node->parent != nullptr && node->side == direction) {
        node = node->parent;
    }
    return node->parent;
}

// Rotations keep the balances right for any starting balances.
AvlNode *RotateLeft(AvlTree *tree, AvlNode *x)
{
    // Requires a right child. Balance is right height minus left height.
    AvlNode *y = x->right;
    AvlNode *parent = x->parent;
    uint32_t side = x->side;
    x->right = y->left;
    if (y->left != nullptr) {
        y->left->parent = x;
        y->left->side = RIGHT;
    }
    y->left = x;
    x->parent = y;
    x->side = LEFT;
    Relink(tree, parent, side, y);
    // Example: x at +2 with y at +1 gives x 0 and y 0; x at +2 with y at 0 gives x +1 and y -1.
    x->balance = x->balance - 1 - (y->balance > 0 ? y->balance : 0);
    y->balance = y->balance - 1 + (x->balance < 0 ? x->balance : 0);
    return y;
}

AvlNode *RotateRight(AvlTree *tree, AvlNode *x)
{
    AvlNode *y = x->left;
    AvlNode *parent = x->parent;
    uint32_t side = x->side;
    x->left = y->right;
    if (y->right != nullptr) {
        y->right->parent = x;
        y->right->side = LEFT;
    }
    y->right = x;
    x->parent = y;
    x->side = RIGHT;
    Relink(tree, parent, side, y);
    // Mirror of the left rotation: x at -2 with y at -1 gives 0 and 0.
    x->balance = x->balance + 1 - (y->balance < 0 ? y->balance : 0);
    y->balance = y->balance + 1 + (x->balance > 0 ? x->balance : 0);
    return y;
}

// Rebalances a node at -2 or +2; gives the subtree's new root.
AvlNode *Rebalance(AvlTree *tree, AvlNode *x)
{
    // When the heavy child leans the other way, it is rotated first (a double rotation). For
    // example, x at +2 with a right child at -1 turns right at the child, then left at x.
    if (x->balance > 0) {
        if (x->right->balance < 0) {
            (void)RotateRight(tree, x->right);
        }
        return RotateLeft(tree, x);
    }
    if (x->left->balance > 0) {
        (void)RotateLeft(tree, x->left);
    }
    return RotateRight(tree, x);
}

// Makes y, a descendant of x, take x's place and x take y's; only links,
// sides and balances change.
void SwapPlaces(AvlTree *tree, AvlNode *x, AvlNode *y)
{
    AvlNode *xParent = x->parent;
    uint32_t xSide = x->side;
    AvlNode *xLeft = x->left;
    AvlNode *xRight = x->right;
    AvlNode *yParent = y->parent;
    uint32_t ySide = y->side;
    AvlNode *yLeft = y->left;
    AvlNode *yRight = y->right;

    // When y is x's direct child, y takes x in the slot where y hung and x's other child in the
    // opposite slot; otherwise y takes both of x's children and x hangs under y's old parent.
    if (yParent == x) {
        ChildRef(y, ySide) = x;
        ChildRef(y, ySide ^ 1) = ySide == LEFT ? xRight : xLeft;
        x->parent = y;
    } else {
        y->left = xLeft;
        y->right = xRight;
        ChildRef(yParent, ySide) = x;
        x->parent = yParent;
    }
    x->side = ySide;
    x->left = yLeft;
    x->right = yRight;
    Relink(tree, xParent, xSide, y);
    // Re-points the children's parent links. x under y is skipped because its link was already set
    // above.
    for (uint32_t side : {LEFT, RIGHT}) {
        if (ChildRef(y, side) != nullptr && ChildRef(y, side) != x) {
            ChildRef(y, side)->parent = y;
        }
        if (ChildRef(x, side) != nullptr) {
            ChildRef(x, side)->parent = x;
        }
    }
    // Balances are swapped so that each tree position keeps its balance.
    int32_t balance = x->balance;
    x->balance = y->balance;
    y->balance = balance;
}

}  // namespace

// compare is stored without a null check.
extern "C" int createAvl(AvlTree *tree, AvlCompare compare, uint32_t keyOffset, uint32_t nodeOffset)
{
    if (tree == nullptr) {
        return -1;
    }
    tree->root = nullptr;
    tree->compare = compare;
    tree->keyOffset = keyOffset;
    tree->nodeOffset = nodeOffset;
    tree->count = 0;
    return 0;
}

extern "C" int destroyAvl(AvlTree *tree)
{
    if (tree == nullptr) {
        return -1;
    }
    // Only forgets the nodes; the elements and their embedded links are not touched.
    tree->root = nullptr;
    tree->count = 0;
    return 0;
}

extern "C" void *findAvlNode(AvlTree *tree, const void *key, AvlPosition *position)
{
    if (tree == nullptr) {
        return nullptr;
    }
    AvlNode *node = tree->root;
    AvlNode *last = nullptr;
    uint32_t side = LEFT;
    while (node != nullptr) {
        int cmp = tree->compare(key, ElementOf(tree, node));
        if (cmp == 0) {
            return ElementOf(tree, node);
        }
        // compare is expected to return -1, 0 or 1. Any other value keeps the previous step's
        // side, which is LEFT on the first step.
        if (cmp == -1) {
            side = LEFT;
        } else if (cmp == 1) {
            side = RIGHT;
        }
        last = node;
        node = ChildRef(node, side);
    }
    if (position != nullptr) {
        *position = last == nullptr ? 0 : (reinterpret_cast<uintptr_t>(last) | side);
    }
    return nullptr;
}

extern "C" int insertAvlNode(AvlTree *tree, void *element, AvlPosition position)
{
    if (tree == nullptr || element == nullptr) {
        return -1;
    }
    AvlNode *node = NodeOf(tree, element);
    node->left = nullptr;
    node->right = nullptr;
    node->balance = 0;
    tree->count++;
    // A position of 0 or 1 makes the element the root outright.
    if (position < 2) {
        node->parent = nullptr;
        node->side = LEFT;
        tree->root = node;
        return 0;
    }
    auto *parent = reinterpret_cast<AvlNode *>(position & ~static_cast<uintptr_t>(1));
    uint32_t side = static_cast<uint32_t>(position & 1);
    Relink(tree, parent, side, node);
    // Retracing: a balance of 0 means the subtree height is unchanged, so stop. A balance of ±1
    // means it grew, so go up. A balance of ±2 needs a rotation.
    while (parent != nullptr) {
        parent->balance += side == LEFT ? -1 : 1;
        if (parent->balance == 0) {
            break;
        }
        if (parent->balance == 1 || parent->balance == -1) {
            side = parent->side;
            parent = parent->parent;
            continue;
        }
        (void)Rebalance(tree, parent);  // an insert's rotation restores the old height
        break;
    }
    return 0;
}

extern "C" int addAvlNodeSafe(AvlTree *tree, void *element)
{
    if (tree == nullptr || element == nullptr) {
        return -1;
    }
    AvlPosition position = 0;
    // The key is read at keyOffset inside the element; a key already present is refused.
    if (findAvlNode(tree, static_cast<char *>(element) + tree->keyOffset, &position) != nullptr) {
        return -1;
    }
    return insertAvlNode(tree, element, position);
}

extern "C" int addAvlNode(AvlTree *tree, void *element)
{
    if (tree == nullptr || element == nullptr) {
        return -1;
    }
    (void)addAvlNodeSafe(tree, element);
    return 0;
}

extern "C" int insertAvlNodeSpecified(AvlTree *tree, void *element, void *neighbour, uint32_t side)
{
    if (tree == nullptr || element == nullptr || neighbour == nullptr || side > RIGHT) {
        return -1;
    }
    // No comparison is made: the element becomes neighbour's in-order neighbour on that side,
    // placed at the opposite extreme of the subtree already there.
    AvlNode *at = NodeOf(tree, neighbour);
    if (ChildRef(at, side) == nullptr) {
        return insertAvlNode(tree, element, reinterpret_cast<uintptr_t>(at) | side);
    }
    AvlNode *leaf = Extreme(ChildRef(at, side), side ^ 1);
    return insertAvlNode(tree, element, reinterpret_cast<uintptr_t>(leaf) | (side ^ 1));
}

extern "C" int removeAvlNode(AvlTree *tree, void *element)
{
    if (tree == nullptr || element == nullptr) {
        return -1;
    }
    AvlNode *node = NodeOf(tree, element);
    if (node->left != nullptr && node->right != nullptr) {
        // A node with two children first swaps places with its in-order neighbour on the heavier
        // side (right at +1, else left); that neighbour has at most one child.
        SwapPlaces(tree, node, Neighbour(node, node->balance == 1 ? RIGHT : LEFT));
    }
    AvlNode *child = node->left != nullptr ? node->left : node->right;
    AvlNode *parent = node->parent;
    uint32_t side = node->side;
    Relink(tree, parent, side, child);
    tree->count--;
    // A balance of ±1 keeps the height, so stop; 0 means the subtree shrank, so go up; ±2 rotates,
    // and a nonzero balance after rotation means the height held.
    while (parent != nullptr) {
        parent->balance += side == LEFT ? 1 : -1;
        if (parent->balance == 1 || parent->balance == -1) {
            break;  // height unchanged
        }
        if (parent->balance != 0) {
            parent = Rebalance(tree, parent);
            if (parent->balance != 0) {
                break;  // the rotation kept the height
            }
        }
        side = parent->side;
        parent = parent->parent;
    }
    // Links are cleared, but side and balance keep stale values.
    node->left = node->right = node->parent = nullptr;
    return 0;
}

extern "C" void *walkAvlNode(AvlTree *tree, void *element, uint32_t direction)
{
    if (tree == nullptr || element == nullptr) {
        return nullptr;
    }
    // Nonzero direction walks to the next element and zero to the previous; the ends give null.
    return ElementOf(tree, Neighbour(NodeOf(tree, element), direction != 0 ? RIGHT : LEFT));
}

extern "C" void *findAvlNearestNode(AvlTree *tree, AvlPosition position, uint32_t direction)
{
    if (tree == nullptr || position < 2) {
        return nullptr;
    }
    auto *node = reinterpret_cast<AvlNode *>(position & ~static_cast<uintptr_t>(1));
    uint32_t side = static_cast<uint32_t>(position & 1);
    uint32_t dir = direction != 0 ? RIGHT : LEFT;
    // The position comes from a failed find. If the key would hang on the asked side, the answer
    // is the node's neighbour that way; otherwise it is the node itself.
    return ElementOf(tree, dir == side ? Neighbour(node, dir) : node);
}

extern "C" void *getAvlFirstNode(AvlTree *tree)
{
    if (tree == nullptr || tree->root == nullptr) {
        return nullptr;
    }
    return ElementOf(tree, Extreme(tree->root, LEFT));
}

extern "C" void *getAvlLastNode(AvlTree *tree)
{
    if (tree == nullptr || tree->root == nullptr) {
        return nullptr;
    }
    return ElementOf(tree, Extreme(tree->root, RIGHT));
}

extern "C" uint64_t getAvlNodeNum(AvlTree *tree)
{
    // A null tree gives 0xFFFFFFFF, not 0.
    return tree == nullptr ? 0xFFFFFFFFULL : tree->count;
}
