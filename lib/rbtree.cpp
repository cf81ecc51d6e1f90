// Red-black tree rebalancing and walks.
//
// Rules: every path from a node down to its leaves crosses the same number
// of black nodes, no red node has a red child, and the top node is black.
#include <ulvek/export.h>
#include <ulvek/rbtree.h>

namespace {

// One word holds the parent pointer and the colour. Bit 0 is the colour and the erase code masks
// off two bits, so nodes must be aligned to at least four bytes.
inline unsigned long colour_of(const rbtree_node* n) { return n->parent_colour & 1; }
inline void set_parent(rbtree_node* n, rbtree_node* p) {
    n->parent_colour = colour_of(n) | reinterpret_cast<unsigned long>(p);
}
inline void set_parent_colour(rbtree_node* n, rbtree_node* p, unsigned long colour) {
    n->parent_colour = reinterpret_cast<unsigned long>(p) | colour;
}
inline void set_black(rbtree_node* n) { n->parent_colour |= RB_BLACK; }
// Only valid while the node is red: red is a zero colour bit, so the word is the pointer without
// masking. On a black node the result would be off by one.
inline rbtree_node* red_parent(const rbtree_node* red) { return reinterpret_cast<rbtree_node*>(red->parent_colour); }

// Must run while parent still points at old, since that comparison picks the side. A null parent
// means old was the top node, so the root pointer changes instead.
inline void change_child(rbtree_node* old, rbtree_node* n, rbtree_node* parent, rbtree_root* root) {
    if (parent) {
        if (parent->left == old)
            write_once(parent->left, n);
        else
            write_once(parent->right, n);
    } else {
        write_once(root->top_node, n);
    }
}

// new takes old's parent and colour; old gets new as parent with colour.
inline void rotate_set_parents(rbtree_node* old, rbtree_node* n, rbtree_root* root, unsigned long colour) {
    rbtree_node* parent = rb_parent(old);
    // Copied before the next line overwrites old's word, which is the only source of the inherited
    // parent and colour.
    n->parent_colour = old->parent_colour;
    set_parent_colour(old, n, colour);
    change_child(old, n, parent, root);
}

void dummy_rotate(rbtree_node*, rbtree_node*) {}
void dummy_propagate(rbtree_node*, rbtree_node*) {}
void dummy_copy(rbtree_node*, rbtree_node*) {}
// Filled by position, and propagate and rotate share a signature, so a swapped order here would
// still compile.
constexpr rb_augment_callbacks dummy_callbacks = {dummy_propagate, dummy_copy, dummy_rotate};

// The child on one side: the fix-ups below are written once for a node on
// the left and mirrored by flipping the side.
inline rbtree_node*& kid(rbtree_node* n, bool left) { return left ? n->left : n->right; }

// Expects node already linked in as a red node with its parent set. On each pass node is red, and
// the only rule that can be broken is that its parent is red too.
template <typename Rotate>
__always_inline void insert_fixup(rbtree_node* node, rbtree_root* root, Rotate augment_rotate) {
    rbtree_node* parent = red_parent(node);
    for (;;) {
        if (!parent) {
            set_parent_colour(node, nullptr, RB_BLACK);
            return;
        }
        if (rb_is_black(parent)) return;
        // A red parent cannot be the top node, so gparent exists, and it is black.
        rbtree_node* gparent = red_parent(parent);
        bool left = parent != gparent->right;  // the parent's side
        rbtree_node* tmp = kid(gparent, !left);
        if (tmp && rb_is_red(tmp)) {
            // Red uncle: recolour and continue two levels up.
            set_parent_colour(tmp, gparent, RB_BLACK);
            set_parent_colour(parent, gparent, RB_BLACK);
            node = gparent;
            // gparent is still black here, so its parent has to be read with the mask. It turns
            // red next: its black moved down to both children, leaving path counts as they were,
            // but its own parent may be red.
            parent = rb_parent(node);
            set_parent_colour(node, parent, RB_RED);
            continue;
        }
        tmp = kid(parent, !left);
        // For example, with 30 over 10 over 20, 20 is an inner node. This step gives 30 over 20
        // over 10, and the final rotation puts 20 above 10 and 30.
        if (node == tmp) {
            // The node is on the inner side: rotate it up at the parent first.
            tmp = kid(node, left);
            write_once(kid(parent, !left), tmp);
            write_once(kid(node, left), parent);
            if (tmp) set_parent_colour(tmp, parent, RB_BLACK);
            set_parent_colour(parent, node, RB_RED);
            augment_rotate(parent, node);
            parent = node;
            tmp = kid(node, !left);
        }
        // Rotate the parent up at the grandparent.
        write_once(kid(gparent, left), tmp);
        write_once(kid(parent, !left), gparent);
        if (tmp) set_parent_colour(tmp, gparent, RB_BLACK);
        // parent inherits gparent's black and its place, and gparent turns red, so nothing above
        // can notice a change and the loop ends.
        rotate_set_parents(gparent, parent, root, RB_RED);
        augment_rotate(gparent, parent);
        return;
    }
}

// Restores the black height after a black node was removed below parent.
template <typename Rotate>
__always_inline void erase_fixup(rbtree_node* parent, rbtree_root* root, Rotate augment_rotate) {
    rbtree_node *node = nullptr, *sibling, *tmp1, *tmp2;
    for (;;) {
        // On the first pass node is null and stands for the emptied link. Testing the right link
        // is enough, because the other side still has a black node to its credit and cannot be
        // empty.
        bool left = node != parent->right;  // the side of the short path
        sibling = kid(parent, !left);
        // A red sibling implies a black parent and two real black children. Rotating makes one of
        // those the new sibling under a now red parent, so one of the cases below can finish.
        if (rb_is_red(sibling)) {
            tmp1 = kid(sibling, left);
            write_once(kid(parent, !left), tmp1);
            write_once(kid(sibling, left), parent);
            set_parent_colour(tmp1, parent, RB_BLACK);
            rotate_set_parents(parent, sibling, root, RB_RED);
            augment_rotate(parent, sibling);
            sibling = tmp1;
        }
        tmp1 = kid(sibling, !left);
        if (!tmp1 || rb_is_black(tmp1)) {
            tmp2 = kid(sibling, left);
            if (!tmp2 || rb_is_black(tmp2)) {
                // Black sibling with black children: recolour and climb.
                set_parent_colour(sibling, parent, RB_RED);
                // Both sides are now equally one black short. A red parent repays that by turning
                // black; a black one passes the shortage up, until at the top it applies to all
                // paths alike.
                if (rb_is_red(parent)) {
                    set_black(parent);
                } else {
                    node = parent;
                    parent = rb_parent(node);
                    if (parent) continue;
                }
                break;
            }
            // Only the near child is red: rotate it above sibling so that the red ends up on the
            // far side. Parent words stay stale until the final rotation sets them, so the rotate
            // callback must not rely on them here.
            tmp1 = kid(tmp2, !left);
            write_once(kid(sibling, left), tmp1);
            write_once(kid(tmp2, !left), sibling);
            write_once(kid(parent, !left), tmp2);
            if (tmp1) set_parent_colour(tmp1, sibling, RB_BLACK);
            augment_rotate(sibling, tmp2);
            tmp1 = sibling;
            sibling = tmp2;
        }
        tmp2 = kid(sibling, left);
        write_once(kid(parent, !left), tmp2);
        write_once(kid(sibling, left), parent);
        set_parent_colour(tmp1, sibling, RB_BLACK);
        // tmp2 may be red or black, so its colour is kept.
        if (tmp2) set_parent(tmp2, parent);
        // sibling takes parent's colour and parent turns black below it, giving the short side its
        // missing black. The far child, blackened above, replaces the black that sibling used to
        // supply there.
        rotate_set_parents(parent, sibling, root, RB_BLACK);
        augment_rotate(parent, sibling);
        break;
    }
}

// Unlinks node; returns where rebalancing must start (null: none needed).
// Inlined, so the plain erase (the scheduler's timeline, on every switch)
// carries no calls to the empty augment callbacks.
__always_inline rbtree_node* erase_unlink(rbtree_node* node, rbtree_root* root, const rb_augment_callbacks* augment) {
    rbtree_node* child = node->right;
    rbtree_node* tmp = node->left;
    rbtree_node *parent, *rebalance;
    unsigned long pc;

    if (!tmp) {
        // At most one child, and it is the right one.
        pc = node->parent_colour;
        parent = reinterpret_cast<rbtree_node*>(pc & ~3UL);
        change_child(node, child, parent, root);
        if (child) {
            // A lone child must be red under a black node, so taking over node's whole word makes
            // it black and no path loses a black.
            child->parent_colour = pc;
            rebalance = nullptr;
        } else {
            // Removing a red leaf costs nothing. A black leaf leaves parent's side one short,
            // unless parent is null and the tree is now empty.
            rebalance = (pc & RB_BLACK) ? parent : nullptr;
        }
        tmp = parent;
    } else if (!child) {
        // Left child only: it is red, the node black.
        pc = node->parent_colour;
        tmp->parent_colour = pc;
        parent = reinterpret_cast<rbtree_node*>(pc & ~3UL);
        change_child(node, tmp, parent, root);
        rebalance = nullptr;
        tmp = parent;
    } else {
        // The in-order successor, which has no left child, takes over node's place and colour. The
        // black that may go missing is therefore at the successor's old position, and parent
        // tracks the node above it.
        rbtree_node *successor = child, *child2;
        tmp = child->left;
        if (!tmp) {
            // The right child is the successor.
            parent = successor;
            child2 = successor->right;
            augment->copy(node, successor);
        } else {
            do {
                parent = successor;
                successor = tmp;
                tmp = tmp->left;
            } while (tmp);
            child2 = successor->right;
            write_once(parent->left, child2);
            write_once(successor->right, child);
            set_parent(child, successor);
            augment->copy(node, successor);
            // Refreshes the stretch from the old position up to successor; the call at the end
            // carries on from successor.
            augment->propagate(parent, successor);
        }
        tmp = node->left;
        write_once(successor->left, tmp);
        set_parent(tmp, successor);

        pc = node->parent_colour;
        tmp = reinterpret_cast<rbtree_node*>(pc & ~3UL);
        // successor has both subtrees before it is linked from above, so a descent through the new
        // link finds them.
        change_child(node, successor, tmp, root);
        if (child2) {
            successor->parent_colour = pc;
            set_parent_colour(child2, parent, RB_BLACK);
            rebalance = nullptr;
        } else {
            // The successor's own colour decides whether a black was lost, so it is saved before
            // node's word replaces it.
            unsigned long pc2 = successor->parent_colour;
            successor->parent_colour = pc;
            rebalance = (pc2 & RB_BLACK) ? parent : nullptr;
        }
        tmp = successor;
    }
    augment->propagate(tmp, nullptr);
    return rebalance;
}

inline rbtree_node* leftmost_deepest(const rbtree_node* n) {
    for (;;) {
        if (n->left)
            n = n->left;
        else if (n->right)
            n = n->right;
        else
            return const_cast<rbtree_node*>(n);
    }
}

}  // namespace

void rb_insert_color(rbtree_node* node, rbtree_root* root) { insert_fixup(node, root, dummy_rotate); }
EXPORT_SYMBOL(rb_insert_color);

void __rb_insert_augmented(rbtree_node* node, rbtree_root* root, void (*rotate)(rbtree_node*, rbtree_node*)) {
    insert_fixup(node, root, rotate);
}
EXPORT_SYMBOL(__rb_insert_augmented);

// Leaves node's own links and colour as they were, so an erased node still points into the tree.
void rb_erase(rbtree_node* node, rbtree_root* root) {
    if (rbtree_node* rebalance = erase_unlink(node, root, &dummy_callbacks))
        erase_fixup(rebalance, root, dummy_rotate);
}
EXPORT_SYMBOL(rb_erase);

void rb_erase_augmented(rbtree_node* node, rbtree_root* root, const rb_augment_callbacks* augment) {
    if (rbtree_node* rebalance = erase_unlink(node, root, augment))
        erase_fixup(rebalance, root, augment->rotate);
}

// For callers that did the unlinking themselves. parent must not be null, and one of its sides
// must be one black short.
void __rb_erase_color(rbtree_node* parent, rbtree_root* root, void (*rotate)(rbtree_node*, rbtree_node*)) {
    erase_fixup(parent, root, rotate);
}
EXPORT_SYMBOL(__rb_erase_color);

rbtree_node* rb_first(const rbtree_root* root) {
    rbtree_node* n = root->top_node;
    if (!n) return nullptr;
    while (n->left) n = n->left;
    return n;
}
EXPORT_SYMBOL(rb_first);

rbtree_node* rb_last(const rbtree_root* root) {
    rbtree_node* n = root->top_node;
    if (!n) return nullptr;
    while (n->right) n = n->right;
    return n;
}
EXPORT_SYMBOL(rb_last);

rbtree_node* rb_next(const rbtree_node* node) {
    if (RB_EMPTY_NODE(node)) return nullptr;
    if (node->right) {
        node = node->right;
        while (node->left) node = node->left;
        return const_cast<rbtree_node*>(node);
    }
    // Climb out of right subtrees; the first ancestor reached from its left is next. With 20 over
    // 10 and 30, 10 leads to 20, while 30 climbs past the top and gives null.
    rbtree_node* parent;
    while ((parent = rb_parent(node)) && node == parent->right) node = parent;
    return parent;
}
EXPORT_SYMBOL(rb_next);

rbtree_node* rb_prev(const rbtree_node* node) {
    if (RB_EMPTY_NODE(node)) return nullptr;
    if (node->left) {
        node = node->left;
        while (node->right) node = node->right;
        return const_cast<rbtree_node*>(node);
    }
    rbtree_node* parent;
    while ((parent = rb_parent(node)) && node == parent->left) node = parent;
    return parent;
}
EXPORT_SYMBOL(rb_prev);

// Children come before their parent: 20 over 10 and 30 is visited as 10, 30, 20. A caller freeing
// nodes must fetch the next one first, since that step reads the current node.
rbtree_node* rb_first_postorder(const rbtree_root* root) {
    if (!root || !root->top_node) return nullptr;
    return leftmost_deepest(root->top_node);
}
EXPORT_SYMBOL(rb_first_postorder);

rbtree_node* rb_next_postorder(const rbtree_node* node) {
    if (!node) return nullptr;
    rbtree_node* parent = rb_parent(node);
    // After a left child the right sibling's subtree comes first; otherwise both sides are done
    // and the parent is due.
    if (parent && node == parent->left && parent->right) return leftmost_deepest(parent->right);
    return parent;
}
EXPORT_SYMBOL(rb_next_postorder);

// No keys are compared and nothing is rebalanced, so n must sort exactly where old did.
void rb_replace_node(rbtree_node* old, rbtree_node* n, rbtree_root* root) {
    rbtree_node* parent = rb_parent(old);
    *n = *old;
    if (old->left) set_parent(old->left, n);
    if (old->right) set_parent(old->right, n);
    // Done last, so n already carries its links when the tree starts pointing at it.
    change_child(old, n, parent, root);
}
EXPORT_SYMBOL(rb_replace_node);
