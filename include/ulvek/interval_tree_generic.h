// Trees of closed intervals [start, last] on the red-black tree. Each node
// also keeps the largest `last` of its subtree, so a query for the
// intervals that overlap a range enters no subtree ending below it. Nodes
// are ordered by start; equal starts go right, so they stay in insertion
// order.
//
// An instance names its record and how to reach the node, the subtree
// value and the interval through a traits type:
//   struct traits {
//       using type = record;
//       static rbtree_node* node(record*);
//       static record* entry(rbtree_node*);
//       static unsigned long& subtree_last(record*);
//       static unsigned long start(const record*);
//       static unsigned long last(const record*);
//   };
#pragma once

#include <ulvek/kernel.h>
#include <ulvek/rbtree.h>

template <typename Traits>
struct interval_tree {
    using T = typename Traits::type;

    static unsigned long& sub(T* x) { return Traits::subtree_last(x); }
    static T* child(rbtree_node* n) { return n ? Traits::entry(n) : nullptr; }

    static unsigned long compute_subtree_last(T* x) {
        unsigned long m = Traits::last(x);
        if (T* l = child(Traits::node(x)->left)) m = max(m, sub(l));
        if (T* r = child(Traits::node(x)->right)) m = max(m, sub(r));
        return m;
    }

    // The augmentation hooks: a node's value is recomputed walking up
    // until one is unchanged; a rotation hands the old top's value, which
    // covers the same nodes, to the new top.
    static void propagate(rbtree_node* n, rbtree_node* stop) {
        while (n != stop) {
            T* x = Traits::entry(n);
            unsigned long v = compute_subtree_last(x);
            if (sub(x) == v) break;
            sub(x) = v;
            n = rb_parent(n);
        }
    }
    static void copy(rbtree_node* old, rbtree_node* n) { sub(Traits::entry(n)) = sub(Traits::entry(old)); }
    static void rotate(rbtree_node* old, rbtree_node* n) {
        sub(Traits::entry(n)) = sub(Traits::entry(old));
        sub(Traits::entry(old)) = compute_subtree_last(Traits::entry(old));
    }
    static constexpr rb_augment_callbacks callbacks = {propagate, copy, rotate};

    static void insert(T* x, rbtree_root* root) {
        unsigned long start = Traits::start(x), last = Traits::last(x);
        rbtree_node** link = &root->top_node;
        rbtree_node* parent = nullptr;
        while (*link) {
            parent = *link;
            T* p = Traits::entry(parent);
            if (sub(p) < last) sub(p) = last;
            link = start < Traits::start(p) ? &parent->left : &parent->right;
        }
        sub(x) = last;
        rb_link_node(Traits::node(x), parent, link);
        __rb_insert_augmented(Traits::node(x), root, rotate);
    }

    // Places x directly after prev in the order; x's interval must sort
    // there (a copy of prev's own interval does).
    static void insert_after(T* x, T* prev, rbtree_root* root) {
        unsigned long last = Traits::last(x);
        rbtree_node* parent = Traits::node(prev);
        rbtree_node** link;
        if (!parent->right) {
            link = &parent->right;
        } else {
            parent = parent->right;
            while (parent->left) parent = parent->left;
            link = &parent->left;
        }
        // Every node from prev down to the new leaf now holds x below it.
        for (rbtree_node* n = parent;; n = rb_parent(n)) {
            T* p = Traits::entry(n);
            if (sub(p) < last) sub(p) = last;
            if (n == Traits::node(prev)) break;
        }
        sub(x) = last;
        rb_link_node(Traits::node(x), parent, link);
        __rb_insert_augmented(Traits::node(x), root, rotate);
    }

    static void remove(T* x, rbtree_root* root) { rb_erase_augmented(Traits::node(x), root, &callbacks); }

    // The first node in order in x's subtree that overlaps [first, last],
    // given that the subtree holds some node ending at or after first.
    static T* subtree_search(T* x, unsigned long first, unsigned long last) {
        for (;;) {
            T* l = child(Traits::node(x)->left);
            if (l && sub(l) >= first) {
                x = l;
                continue;
            }
            if (Traits::start(x) > last) return nullptr;
            if (Traits::last(x) >= first) return x;
            T* r = child(Traits::node(x)->right);
            if (!r || sub(r) < first) return nullptr;
            x = r;
        }
    }

    static T* iter_first(rbtree_root* root, unsigned long first, unsigned long last) {
        T* top = child(root->top_node);
        if (!top || sub(top) < first) return nullptr;
        return subtree_search(top, first, last);
    }

    // The next node in order after x that overlaps [first, last].
    static T* iter_next(T* x, unsigned long first, unsigned long last) {
        rbtree_node* n = Traits::node(x);
        for (;;) {
            if (T* r = child(n->right); r && sub(r) >= first) return subtree_search(r, first, last);
            // Up to the first ancestor reached from its left side: the
            // next node in order with the right subtree exhausted.
            rbtree_node* from;
            do {
                from = n;
                n = rb_parent(n);
                if (!n) return nullptr;
            } while (n->right == from);
            T* y = Traits::entry(n);
            if (Traits::start(y) > last) return nullptr;
            if (Traits::last(y) >= first) return y;
        }
    }
};
