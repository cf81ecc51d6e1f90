// Red-black trees of nodes embedded in the users' records.
//
// The tree code neither searches nor allocates: a user walks down with its
// own comparison, links the new node at the leaf it found (rb_link_node),
// then calls rb_insert_color to rebalance.
#pragma once

#include <ulvek/kernel.h>
#include <ulvek/list.h>
#include <ulvek/types.h>

struct rbtree_node {
    unsigned long parent_colour;  // parent address | colour (bit 0: 1 black, 0 red)
    rbtree_node* right;
    rbtree_node* left;
} __aligned(sizeof(long));

struct rbtree_root {
    rbtree_node* top_node;
};

using rb_node = rbtree_node;
using rb_root = rbtree_root;

// The user's hooks for trees that keep a per-node value over each subtree.
struct rb_augment_callbacks {
    void (*propagate)(rbtree_node* node, rbtree_node* stop);
    void (*copy)(rbtree_node* old, rbtree_node* n);
    void (*rotate)(rbtree_node* old, rbtree_node* n);
};

#define RB_RED 0
#define RB_BLACK 1
#define RB_ROOT {nullptr}

static inline rbtree_node* rb_parent(const rbtree_node* n) {
    return reinterpret_cast<rbtree_node*>(n->parent_colour & ~3UL);
}
static inline bool rb_is_black(const rbtree_node* n) { return n->parent_colour & RB_BLACK; }
static inline bool rb_is_red(const rbtree_node* n) { return !rb_is_black(n); }

#define rb_entry(ptr, type, member) container_of(ptr, type, member)
#define rb_entry_safe(ptr, type, member)                      \
    ({                                                        \
        __typeof__(ptr) ____p = (ptr);                        \
        ____p ? rb_entry(____p, type, member) : nullptr;      \
    })

static inline bool RB_EMPTY_ROOT(const rbtree_root* r) { return r->top_node == nullptr; }
// A node in no tree carries its own address as parent word.
static inline bool RB_EMPTY_NODE(const rbtree_node* n) {
    return n->parent_colour == reinterpret_cast<unsigned long>(n);
}
static inline void RB_CLEAR_NODE(rbtree_node* n) { n->parent_colour = reinterpret_cast<unsigned long>(n); }

// Links node as a red leaf under parent at *link (a child pointer or top_node).
static inline void rb_link_node(rbtree_node* node, rbtree_node* parent, rbtree_node** link) {
    node->parent_colour = reinterpret_cast<unsigned long>(parent);
    node->left = node->right = nullptr;
    *link = node;
}

extern "C" {
void rb_insert_color(rbtree_node* node, rbtree_root* root);
void __rb_insert_augmented(rbtree_node* node, rbtree_root* root,
                           void (*rotate)(rbtree_node* old, rbtree_node* n));
void rb_erase(rbtree_node* node, rbtree_root* root);
void __rb_erase_color(rbtree_node* parent, rbtree_root* root,
                      void (*rotate)(rbtree_node* old, rbtree_node* n));
rbtree_node* rb_first(const rbtree_root* root);
rbtree_node* rb_last(const rbtree_root* root);
rbtree_node* rb_next(const rbtree_node* node);
rbtree_node* rb_prev(const rbtree_node* node);
rbtree_node* rb_first_postorder(const rbtree_root* root);
rbtree_node* rb_next_postorder(const rbtree_node* node);
void rb_replace_node(rbtree_node* old, rbtree_node* n, rbtree_root* root);
// Erase for augmented trees: the steps of rb_erase with the user's hooks.
void rb_erase_augmented(rbtree_node* node, rbtree_root* root, const rb_augment_callbacks* augment);
}

// Post-order walk that tolerates freeing each record as it is visited.
#define rbtree_postorder_for_each_entry_safe(pos, n, root, field)                                  \
    for (pos = rb_entry_safe(rb_first_postorder(root), __typeof__(*pos), field);                  \
         pos && ({                                                                                 \
             n = rb_entry_safe(rb_next_postorder(&pos->field), __typeof__(*pos), field);           \
             1;                                                                                    \
         });                                                                                       \
         pos = n)

// A tree that also keeps its leftmost node, so the first record is found
// without a walk. `before(a, b)` orders two nodes; equal keys go right, so
// records of one key stay in insertion order.
template <typename Before>
inline void rb_insert_leftmost(rbtree_node* node, rbtree_root* root, rbtree_node** leftmost, Before before) {
    rbtree_node** link = &root->top_node;
    rbtree_node* parent = nullptr;
    bool only_left = true;
    while (*link) {
        parent = *link;
        if (before(node, parent)) {
            link = &parent->left;
        } else {
            link = &parent->right;
            only_left = false;
        }
    }
    if (only_left) *leftmost = node;
    rb_link_node(node, parent, link);
    rb_insert_color(node, root);
}

inline void rb_erase_leftmost(rbtree_node* node, rbtree_root* root, rbtree_node** leftmost) {
    if (*leftmost == node) *leftmost = rb_next(node);
    rb_erase(node, root);
    RB_CLEAR_NODE(node);
}

// In-order walk over the records of a tree for C++ callers:
//   for (item* it : rb_entries<&item::rb>(&root)) ...
namespace ulvek_list_detail {
struct rb_cursor {
    rbtree_node* at;
    void advance() { at = rb_next(at); }
};
}  // namespace ulvek_list_detail

template <auto Member>
inline auto rb_entries(const rbtree_root* root) {
    static_assert(ulvek_list_detail::member_is<Member, rbtree_node>, "rb_entries: the member must be an rbtree_node");
    return intrusive_range<Member, ulvek_list_detail::rb_cursor>({rb_first(root)}, {nullptr});
}
