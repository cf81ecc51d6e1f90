// The associative array.
#include <ulvek/assoc_array.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

using ptr_t = assoc_array_ptr;

// Keeps object pointers in a tree of fixed-size nodes indexed by successive bits of a key, which
// readers may walk under RCU during a change. Tag bits in a pointer tell leaves, nodes and
// shortcuts apart; a shortcut stands for a run of key bits with no branch. Insert, delete and
// clear only prepare an assoc_array_change, which assoc_array_apply_edit publishes, freeing what
// it replaced after a grace period, or assoc_array_cancel_edit drops. Garbage collection builds a
// second tree and publishes it the same way. No lock is taken here, so callers must serialise
// their changes.
inline ptr_t* leaf_to_ptr(const void* p) { return static_cast<ptr_t*>(const_cast<void*>(p)); }
// Tag 1 marks a node and 3 a shortcut, so bit 0 alone says that a pointer is metadata. Blocks must
// be aligned to 4 bytes for this, and objects must have bit 0 clear.
inline ptr_t* node_to_ptr(const assoc_node* p) {
    return reinterpret_cast<ptr_t*>(reinterpret_cast<unsigned long>(p) | 1);
}
inline ptr_t* shortcut_to_ptr(const assoc_shortcut* p) {
    return reinterpret_cast<ptr_t*>(reinterpret_cast<unsigned long>(p) | 3);
}
inline bool is_meta(const ptr_t* x) { return assoc_array_ptr_is_meta(x); }
inline bool is_leaf(const ptr_t* x) { return assoc_array_ptr_is_leaf(x); }
inline bool is_shortcut(const ptr_t* x) { return assoc_array_ptr_is_shortcut(x); }
inline bool is_node(const ptr_t* x) { return assoc_array_ptr_is_node(x); }
inline assoc_node* to_node(const ptr_t* x) { return assoc_array_ptr_to_node(x); }
inline assoc_shortcut* to_shortcut(const ptr_t* x) { return assoc_array_ptr_to_shortcut(x); }
// Strips both tag bits, so it serves nodes and shortcuts alike; kfree needs the bare address.
inline void* to_block(const ptr_t* x) { return reinterpret_cast<void*>(reinterpret_cast<unsigned long>(x) & ~3UL); }

// Words needed to hold the key bits below level, rounded up. With 64-bit chunks, level 8 and level
// 64 both need 1 word, level 68 needs 2.
inline unsigned key_words_for(int level) {
    return (level + ASSOC_ARRAY_KEY_CHUNK_SIZE - 1) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
}

// The zeroing counts: empty slots must be null, and a block without a parent must have a null back
// link.
assoc_node* node_alloc() { return static_cast<assoc_node*>(kzalloc(sizeof(assoc_node), GFP_KERNEL)); }
assoc_shortcut* shortcut_alloc(unsigned words) {
    return static_cast<assoc_shortcut*>(kzalloc(sizeof(assoc_shortcut) + words * sizeof(unsigned long), GFP_KERNEL));
}

// Clears the bits of a shortcut's key from its target level on.
void trim_key(assoc_shortcut* s, unsigned words) {
    // With 64-bit chunks a target of 72 gives word 1 and bit 8, so the low 8 bits of that word
    // stay. A target of 64 gives bit 0, and no word is masked because only whole words come before
    // it.
    unsigned w = s->target_level >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
    unsigned bit = s->target_level & ASSOC_ARRAY_KEY_CHUNK_MASK;
    if (w < words && bit) s->key_words[w] &= (1UL << bit) - 1;
}

// The slot (or root, or shortcut's onward) that refers to a block with this back link.
ptr_t** referrer(assoc_array* array, ptr_t* back_link, int slot_in_parent) {
    // A null back link means that the block is the root. The slot number matters only below a
    // node, as a shortcut has a single onward pointer.
    if (!back_link) return &array->root;
    if (is_node(back_link)) return &to_node(back_link)->slots[slot_in_parent];
    return &to_shortcut(back_link)->onward;
}

enum class walk_status { tree_empty, terminal_node, wrong_shortcut };

// Only the member that matches the returned status is filled in; after tree_empty neither may be
// read.
struct walk_result {
    struct {
        assoc_node* node;
        int level;
        int slot;
    } terminal_node;
    struct {
        assoc_shortcut* shortcut;
        // Level of the node that the shortcut hangs from, or 0 for a shortcut at the root;
        // sc_level is where the comparison of the differing word began.
        int level;
        int sc_level;
        unsigned long sc_segments;
        unsigned long dissimilarity;
    } wrong_shortcut;
};

// Follows the key down, one segment of bits per node, until its slot holds a leaf or nothing, or a
// shortcut disagrees with it. A terminal node does not mean that the key is present: a leaf may
// sit in any slot of its node, so callers must compare all of them.
walk_status assoc_array_walk(const assoc_array* array, const assoc_array_ops* ops, const void* index_key, walk_result* result) {
    ptr_t* cursor = rcu_dereference(array->root);
    if (!cursor) return walk_status::tree_empty;
    int level = 0;
    unsigned long segments = ops->get_key_chunk(index_key, 0);
    for (;;) {
        if (is_shortcut(cursor)) {
            assoc_shortcut* s = to_shortcut(cursor);
            // The slot in the node above has already used up the bits at level, so the shortcut
            // begins one step further down.
            int sc_level = level + ASSOC_ARRAY_LEVEL_STEP;
            BUG_ON(sc_level > s->target_level);
            // Compare word by word up to the target; bits of the last word
            // from the target level on do not count.
            unsigned long key_chunk = segments;
            do {
                if (!(sc_level & ASSOC_ARRAY_KEY_CHUNK_MASK) || sc_level == level + ASSOC_ARRAY_LEVEL_STEP)
                    key_chunk = ops->get_key_chunk(index_key, sc_level);
                unsigned long sc_segments = s->key_words[sc_level >> ASSOC_ARRAY_KEY_CHUNK_SHIFT];
                // Bits below sc_level take part as well. Below a node they match already, since
                // the walk came down that path; for a shortcut at the root this is the only place
                // where the first segment is checked.
                unsigned long dissimilarity = key_chunk ^ sc_segments;
                int next_sc_level;
                // The + 1 keeps a level on a chunk boundary in its own word. With 64-bit chunks
                // and a target of 68, level 4 rounds up to 64 and the whole word counts; then
                // level 64 rounds up to 128, and only the low 4 bits of the next word count.
                if (ALIGN_UP(sc_level + 1, ASSOC_ARRAY_KEY_CHUNK_SIZE) > s->target_level) {
                    int shift = s->target_level & ASSOC_ARRAY_KEY_CHUNK_MASK;
                    if (shift) dissimilarity &= (1UL << shift) - 1;
                    next_sc_level = s->target_level;
                } else {
                    next_sc_level = ALIGN_DOWN(sc_level + ASSOC_ARRAY_KEY_CHUNK_SIZE, ASSOC_ARRAY_KEY_CHUNK_SIZE);
                }
                if (dissimilarity) {
                    result->wrong_shortcut = {s, level, sc_level, sc_segments, dissimilarity};
                    return walk_status::wrong_shortcut;
                }
                sc_level = next_sc_level;
            } while (sc_level < s->target_level);
            cursor = rcu_dereference(s->onward);
            // The loaded chunk stays good while both levels lie in the same word. With 64-bit
            // chunks, going from 4 to 12 keeps it, going from 60 to 72 needs the next one.
            if ((level ^ sc_level) & ~ASSOC_ARRAY_KEY_CHUNK_MASK) segments = ops->get_key_chunk(index_key, sc_level);
            level = sc_level;
        }
        assoc_node* node = to_node(cursor);
        // With 64-bit chunks and 4-bit segments, level 68 shifts by 4 and so takes bits 4 to 7 of
        // the second word.
        int slot = (segments >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK;
        ptr_t* p = rcu_dereference(node->slots[slot]);
        if (!p || is_leaf(p)) {
            result->terminal_node = {node, level, slot};
            return walk_status::terminal_node;
        }
        cursor = p;
        if (is_node(p)) {
            level += ASSOC_ARRAY_LEVEL_STEP;
            if (!(level & ASSOC_ARRAY_KEY_CHUNK_MASK)) segments = ops->get_key_chunk(index_key, level);
        }
        // A shortcut in this slot is followed from this node's level.
    }
}

// Calls iterator on every leaf below root, stopping when climbing past stop.
int assoc_array_subtree_iterate(ptr_t* root, const ptr_t* stop, int (*iterator)(const void*, void*), void* data) {
    ptr_t* cursor = root;
    if (!cursor) return 0;
    assoc_node* node;
    int slot;
begin_node:
    // A shortcut leads to exactly one node and holds no leaves, so it can be stepped over.
    if (is_shortcut(cursor)) cursor = rcu_dereference(to_shortcut(cursor)->onward);
    node = to_node(cursor);
    {
        // Leaves first: a split while we assoc_array_walk cannot hide any of them.
        unsigned long has_meta = 0;
        for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
            ptr_t* p = rcu_dereference(node->slots[slot]);
            // ORing the pointers gathers their tags: bit 0 of the result is set if the node has at
            // least one child to descend into.
            has_meta |= reinterpret_cast<unsigned long>(p);
            if (p && is_leaf(p)) {
                if (int ret = iterator(assoc_array_ptr_to_leaf(p), data)) return ret;
            }
        }
        if (!(has_meta & 1)) goto finished_node;
    }
    slot = 0;
continue_node:
    node = to_node(cursor);
    // Starts at 0 for a new node, or just behind the child that was finished last.
    for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        ptr_t* p = rcu_dereference(node->slots[slot]);
        if (is_meta(p)) {
            cursor = p;
            goto begin_node;
        }
    }
finished_node:
    {
        ptr_t* parent = rcu_dereference(node->back_link);
        // Must be read after the back link. assoc_array_apply_edit writes the two in the opposite
        // order, so a reader that sees a new back link also sees the slot number that belongs to
        // it.
        slot = node->slot_in_parent;
        if (parent == stop) return 0;
        // Behind a shortcut the node's own slot number means nothing; the shortcut holds the one
        // to go on from. The test for stop is repeated because stop may be the block above the
        // shortcut.
        if (is_shortcut(parent)) {
            assoc_shortcut* s = to_shortcut(parent);
            cursor = parent;
            parent = rcu_dereference(s->back_link);
            slot = s->slot_in_parent;
            if (parent == stop) return 0;
        }
        cursor = parent;
        slot++;
        goto continue_node;
    }
}

// Frees a detached subtree post-order, checking its links on the way.
void assoc_array_destroy_subtree(ptr_t* root, const assoc_array_ops* ops) {
    ptr_t* cursor = root;
    if (!cursor) return;
    // The back link that the next block is expected to have. It starts as null, so the caller must
    // have cleared the back link of root, which is also what ends the climb.
    ptr_t* parent = nullptr;
    assoc_node* node;
    int slot = 0;
move_to_meta:
    if (is_shortcut(cursor)) {
        assoc_shortcut* s = to_shortcut(cursor);
        BUG_ON(s->back_link != parent);
        BUG_ON(s->onward && !is_node(s->onward));
        if (!s->onward) goto ascend;  // a partial copy may end at a shortcut
        parent = cursor;
        cursor = s->onward;
    }
    node = to_node(cursor);
    BUG_ON(node->back_link != parent);
    slot = 0;
continue_node:
    for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        ptr_t* p = node->slots[slot];
        if (!p) continue;
        if (is_meta(p)) {
            BUG_ON(is_node(p) && to_node(p)->slot_in_parent != slot);
            BUG_ON(is_shortcut(p) && to_shortcut(p)->slot_in_parent != slot);
            parent = cursor;
            cursor = p;
            goto move_to_meta;
        }
        // With null ops the blocks go but the objects stay, as is needed when they have moved to
        // another node.
        if (ops) ops->free_object(assoc_array_ptr_to_leaf(p));
    }
    // Both links are the only way back up, so they are read before the node is freed.
    parent = node->back_link;
    slot = node->slot_in_parent;
    kfree(node);
    cursor = parent;
    if (!parent) return;
ascend:
    if (is_shortcut(cursor)) {
        assoc_shortcut* s = to_shortcut(cursor);
        parent = s->back_link;
        slot = s->slot_in_parent;
        kfree(s);
        if (!parent) return;
        BUG_ON(!is_node(parent));
        cursor = parent;
    }
    node = to_node(cursor);
    parent = node->back_link;
    // The slot still holds the address of the child just freed, so the scan must resume behind it.
    slot++;
    goto continue_node;
}

// Zeroing leaves the target addresses null, which assoc_array_apply_edit takes as nothing to
// store, so callers fill in just what they need. delta is what the leaf counts change by: 1 for an
// insert, -1 for a delete, otherwise 0.
assoc_array_change* new_change(assoc_array* array, const assoc_array_ops* ops, int delta) {
    auto* edit = static_cast<assoc_array_change*>(kzalloc(sizeof(assoc_array_change), GFP_KERNEL));
    if (!edit) return nullptr;
    edit->array = array;
    edit->ops = ops;
    edit->count_delta = delta;
    return edit;
}

// The first leaf goes into slot 0 whatever its key, since lookups scan the whole node.
// leaves_below stays 0 here; applying the change raises it through count_from.
bool insert_in_empty_tree(assoc_array_change* edit) {
    assoc_node* n0 = node_alloc();
    if (!n0) return false;
    edit->new_blocks[0] = node_to_ptr(n0);
    edit->leaf_slot = &n0->slots[0];
    edit->count_from = n0;
    edit->pointer_stores[0] = {&edit->array->root, node_to_ptr(n0)};
    return true;
}

inline u8 segment_of(const assoc_array_ops* ops, const void* object, int level) {
    return (ops->get_object_key_chunk(object, level) >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK;
}

// Splits a full node (into n0 replacing it, and n1 hanging under n0) once
// the segment table holds the slot of every old leaf and the new key.
void split_node(assoc_array_change* edit, assoc_node* node, assoc_node* n0, assoc_node* n1) {
    // Neither count includes the new leaf. Applying the change adds it from count_from upwards, so
    // a leaf that lands in n1 is counted in n1 and then in n0.
    n1->leaves_below = 0;
    n0->leaves_below = node->leaves_below;
    // Some segment is shared: N remaining leaf slots hold N + 1 leaves.
    int slot = -1;
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT && slot < 0; i++) {
        u8 s = edit->segments[i];
        // 0xff marks a slot with metadata, which has no segment to compare.
        if (s == 0xff) continue;
        for (int j = i + 1; j < ASSOC_ARRAY_FAN_OUT + 1; j++) {
            if (edit->segments[j] == s) {
                slot = s;
                break;
            }
        }
    }
    BUG_ON(slot < 0);
    n1->slot_in_parent = slot;
    // Metadata keeps its slot.
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) n0->slots[i] = is_meta(node->slots[i]) ? node->slots[i] : nullptr;
    // The shared slot cannot hold metadata: the walk for a key with that segment would have gone
    // down through it, and no leaf with that segment would be left here.
    BUG_ON(n0->slots[slot]);
    n0->slots[slot] = node_to_ptr(n1);
    int free_slot = -1, next_slot = 0;
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        ptr_t* p = node->slots[i];
        if (is_meta(p)) continue;
        // Leaves with the shared segment move to n1, packed from slot 0. The others stay in n0 but
        // may change slots, since only metadata is tied to the slot its segment names.
        if (edit->segments[i] == slot) {
            n1->slots[next_slot++] = p;
            n1->leaves_below++;
        } else {
            do free_slot++;
            while (n0->slots[free_slot]);
            n0->slots[free_slot] = p;
        }
    }
    if (edit->segments[ASSOC_ARRAY_FAN_OUT] == slot) {
        edit->leaf_slot = &n1->slots[next_slot++];
        edit->count_from = n1;
    } else {
        do free_slot++;
        while (n0->slots[free_slot]);
        edit->leaf_slot = &n0->slots[free_slot];
        edit->count_from = n0;
    }
    BUG_ON(next_slot <= 1);
    // The children that n0 takes over still point back at the old node. The stores are only noted
    // here, because the live tree must not change before the edit is applied.
    edit->backlink_target = node_to_ptr(n0);
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        ptr_t* p = node->slots[i];
        if (!is_meta(p)) continue;
        edit->backlink_fixes[i] = is_node(p) ? &to_node(p)->back_link : &to_shortcut(p)->back_link;
    }
}

// Tries the cheap ways first: the same key, then a free slot, and only then new nodes. Returns
// false just for a failed allocation, and the caller then cancels the edit.
bool insert_into_terminal_node(assoc_array_change* edit, const assoc_array_ops* ops, const void* index_key,
                               walk_result* result) {
    assoc_node* node = result->terminal_node.node;
    int level = result->terminal_node.level;
    edit->segments[ASSOC_ARRAY_FAN_OUT] = result->terminal_node.slot;

    // Replace a leaf with the same key in place; else take a free slot.
    int free_slot = -1;
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        ptr_t* p = node->slots[i];
        if (!p) {
            free_slot = i;
            continue;
        }
        if (is_leaf(p) && ops->compare_object(assoc_array_ptr_to_leaf(p), index_key)) {
            edit->leaf_slot = &node->slots[i];
            // count_from stays null, so replacing a leaf changes no count although count_delta is
            // 1. The old object is freed after the grace period.
            edit->old_leaf = p;
            return true;
        }
    }
    if (free_slot >= 0) {
        edit->leaf_slot = &node->slots[free_slot];
        edit->count_from = node;
        return true;
    }

    // Full: two new nodes whatever happens.
    assoc_node* n0 = node_alloc();
    if (!n0) return false;
    // Noted at once, so that cancelling the edit frees this node if a later allocation fails.
    edit->new_blocks[0] = node_to_ptr(n0);
    assoc_node* n1 = node_alloc();
    if (!n1) return false;
    edit->new_blocks[1] = node_to_ptr(n1);

    bool have_meta = false;
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        ptr_t* p = node->slots[i];
        if (is_meta(p)) {
            edit->segments[i] = 0xff;
            have_meta = true;
        } else {
            edit->segments[i] = segment_of(ops, assoc_array_ptr_to_leaf(p), level);
        }
    }
    // Found before any block is linked: this is the one live pointer that has to change for
    // readers to enter the new blocks.
    ptr_t** ref = referrer(edit->array, node->back_link, node->slot_in_parent);
    edit->retired_block = node_to_ptr(node);

    // True if the node holds leaves only and they all have the same segment. Segments 5, 5, 5
    // throughout make a cluster; a single 7 or one metadata slot does not.
    bool cluster = !have_meta;
    for (int i = 1; i < ASSOC_ARRAY_FAN_OUT && cluster; i++) cluster = edit->segments[i] == edit->segments[0];

    if (cluster && edit->segments[ASSOC_ARRAY_FAN_OUT] != edit->segments[0]) {
        // The old leaves share one slot, the new leaf wants another: n0
        // takes the node's place with the new leaf, n1 all the old leaves.
        u8 s = edit->segments[0];
        n0->back_link = node->back_link;
        n0->slot_in_parent = node->slot_in_parent;
        n0->leaves_below = node->leaves_below;
        n1->back_link = node_to_ptr(n0);
        n1->slot_in_parent = s;
        n1->leaves_below = node->leaves_below;
        for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) n1->slots[i] = node->slots[i];
        n0->slots[s] = node_to_ptr(n1);
        // This slot is free, because the new segment differs from s and n0 holds nothing else.
        edit->leaf_slot = &n0->slots[edit->segments[ASSOC_ARRAY_FAN_OUT]];
        edit->count_from = n0;
        edit->pointer_stores[0] = {ref, node_to_ptr(n0)};
        return true;
    }

    if (cluster) {
        // Old and new leaves all share one slot: a shortcut skips the key
        // bits they have in common, and the split happens behind it.
        int diff = 0x7fffffff;
        for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
            // The smallest result is the first key bit at which some old leaf parts from the new
            // key. Results of 37, 22 and 30 leave 22, and with 4-bit segments the target level
            // becomes 20.
            int x = ops->diff_objects(assoc_array_ptr_to_leaf(node->slots[i]), index_key);
            if (x < diff) {
                BUG_ON(x < 0);
                diff = x;
            }
        }
        BUG_ON(diff == 0x7fffffff);
        // All of them share the segment at level, so the first difference cannot come before the
        // next step.
        BUG_ON(diff < level + ASSOC_ARRAY_LEVEL_STEP);
        unsigned words = key_words_for(diff);
        assoc_shortcut* s0 = shortcut_alloc(words);
        if (!s0) return false;
        edit->new_blocks[2] = shortcut_to_ptr(s0);
        s0->back_link = node->back_link;
        s0->slot_in_parent = node->slot_in_parent;
        s0->target_level = diff & ~ASSOC_ARRAY_LEVEL_STEP_MASK;
        s0->onward = node_to_ptr(n0);
        // The split takes place at the shortcut's target. The segments worked out for the old
        // level were all equal and are of no use there, so the table is filled again below.
        level = s0->target_level;
        BUG_ON(level <= 0);
        for (unsigned i = 0; i < words; i++) s0->key_words[i] = ops->get_key_chunk(index_key, i * ASSOC_ARRAY_KEY_CHUNK_SIZE);
        trim_key(s0, words);
        n0->back_link = shortcut_to_ptr(s0);
        n0->slot_in_parent = 0;
        n1->back_link = node_to_ptr(n0);
        for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
            edit->segments[i] = segment_of(ops, assoc_array_ptr_to_leaf(node->slots[i]), level);
        edit->segments[ASSOC_ARRAY_FAN_OUT] =
            (ops->get_key_chunk(index_key, level) >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK;
        split_node(edit, node, n0, n1);
        edit->pointer_stores[0] = {ref, shortcut_to_ptr(s0)};
        return true;
    }

    n0->back_link = node->back_link;
    n0->slot_in_parent = node->slot_in_parent;
    n1->back_link = node_to_ptr(n0);
    // The node keeps its level here, so the segments worked out above still hold. Metadata or a
    // differing leaf takes at least one slot out of the shared group, so n1 has room for that
    // group and the new leaf.
    split_node(edit, node, n0, n1);
    edit->pointer_stores[0] = {ref, node_to_ptr(n0)};
    return true;
}

// The key left a shortcut's path: a node goes in where they part.
bool insert_mid_shortcut(assoc_array_change* edit, const assoc_array_ops*, walk_result* result) {
    assoc_shortcut* s = result->wrong_shortcut.shortcut;
    int level = result->wrong_shortcut.level;
    int sc_level = result->wrong_shortcut.sc_level;
    unsigned long sc_segments = result->wrong_shortcut.sc_segments;
    int diff = (__builtin_ctz(result->wrong_shortcut.dissimilarity) & ~ASSOC_ARRAY_LEVEL_STEP_MASK) +
               (sc_level & ~ASSOC_ARRAY_KEY_CHUNK_MASK);

    // This lets the code below treat the parent as a node or the root, and link a new shortcut
    // there without making two in a row.
    BUG_ON(s->back_link && !is_node(s->back_link));  // a shortcut never follows a shortcut
    ptr_t** ref = referrer(edit->array, s->back_link, s->slot_in_parent);
    edit->retired_block = shortcut_to_ptr(s);

    assoc_node* n0 = node_alloc();
    if (!n0) return false;
    edit->new_blocks[0] = node_to_ptr(n0);
    edit->count_from = n0;

    // Brings level to the first bits that the shortcut itself covers. With 4-bit segments and a
    // parent node at level 4 that is 8: a diff of 12 leaves bits 8 to 11 for s0, while a diff of 8
    // leaves none and n0 takes the shortcut's place.
    level += ASSOC_ARRAY_LEVEL_STEP;
    if (diff > level) {
        // The shared part before the new node keeps a shortcut of its own.
        unsigned words = key_words_for(diff);
        assoc_shortcut* s0 = shortcut_alloc(words);
        if (!s0) return false;
        edit->new_blocks[1] = shortcut_to_ptr(s0);
        edit->pointer_stores[0] = {ref, shortcut_to_ptr(s0)};
        s0->back_link = s->back_link;
        s0->slot_in_parent = s->slot_in_parent;
        s0->onward = node_to_ptr(n0);
        s0->target_level = diff;
        n0->back_link = shortcut_to_ptr(s0);
        n0->slot_in_parent = 0;
        // The words of a shortcut begin at bit 0 of the key, not at its own level, so the copy
        // needs no shifting.
        memcpy(s0->key_words, s->key_words, words * sizeof(unsigned long));
        trim_key(s0, words);
    } else {
        edit->pointer_stores[0] = {ref, node_to_ptr(n0)};
        n0->back_link = s->back_link;
        n0->slot_in_parent = s->slot_in_parent;
    }

    assoc_node* side = to_node(s->onward);
    // Takes over the count of the old branch; the new leaf is added when the edit is applied,
    // starting at n0.
    n0->leaves_below = side->leaves_below;
    // sc_segments comes from the shortcut, not from the new key, so this is the slot for the old
    // branch.
    int sc_slot = (sc_segments >> (diff & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK;

    // n0 uses up one step itself. With 4-bit segments and a diff of 8, a target of 12 is reached
    // directly, while a target of 20 leaves bits 12 to 19 for s1.
    if (s->target_level - diff > ASSOC_ARRAY_LEVEL_STEP) {
        // The rest of the old path needs a shortcut too.
        unsigned words = key_words_for(s->target_level);
        assoc_shortcut* s1 = shortcut_alloc(words);
        if (!s1) return false;
        edit->new_blocks[2] = shortcut_to_ptr(s1);
        s1->back_link = node_to_ptr(n0);
        s1->slot_in_parent = sc_slot;
        s1->onward = s->onward;
        s1->target_level = s->target_level;
        memcpy(s1->key_words, s->key_words, words * sizeof(unsigned long));
        n0->slots[sc_slot] = shortcut_to_ptr(s1);
        // The slot number of the onward node can stay as it is, since climbing through a shortcut
        // uses the shortcut's number.
        edit->pointer_stores[1] = {&side->back_link, shortcut_to_ptr(s1)};
    } else {
        // The onward node hangs in n0 directly: its slot number changes
        // first, then its back link.
        edit->slot_number_store = {&side->slot_in_parent, static_cast<u8>(sc_slot)};
        edit->backlink_fixes[0] = &side->back_link;
        edit->backlink_target = node_to_ptr(n0);
        n0->slots[sc_slot] = s->onward;
    }
    // Leaves are not tied to a slot, so the first one that the old branch does not use will do.
    edit->leaf_slot = &n0->slots[sc_slot == 0 ? 1 : 0];
    return true;
}

// Runs after the grace period, when readers that could have seen the replaced leaf or blocks are
// done.
void assoc_array_rcu_cleanup(rcu_callback* head) {
    auto* edit = container_of(head, assoc_array_change, rcu);
    if (edit->old_leaf) edit->ops->free_object(assoc_array_ptr_to_leaf(edit->old_leaf));
    if (edit->retired_block) kfree(to_block(edit->retired_block));
    if (ptr_t* sub = edit->retired_subtree) {
        BUG_ON(is_leaf(sub));
        // assoc_array_destroy_subtree expects a null back link at the top and stops climbing
        // there. With the old link it would hit its own check instead of ending at this block.
        if (is_node(sub))
            to_node(sub)->back_link = nullptr;
        else
            to_shortcut(sub)->back_link = nullptr;
        assoc_array_destroy_subtree(sub, edit->ops_for_retired);
    }
    kfree(edit);
}

struct collapse_context {
    assoc_node* node;
    // The leaf being deleted. It still sits in the old nodes while the collapsed copy is filled,
    // so it has to be passed over.
    const void* skip_leaf;
    int slot;
};

int assoc_array_delete_collapse_iterator(const void* leaf, void* data) {
    auto* c = static_cast<collapse_context*>(data);
    if (leaf == c->skip_leaf) return 0;
    // The caller collapses only branches that fit in one node once skip_leaf is gone.
    BUG_ON(c->slot >= ASSOC_ARRAY_FAN_OUT);
    c->node->slots[c->slot++] = leaf_to_ptr(leaf);
    return 0;
}

}  // namespace

// Call it under the RCU read lock or with changes excluded; the returned object is protected no
// longer than that unless the caller takes a reference. Null means that the key is not there.
void* assoc_array_find(const assoc_array* array, const assoc_array_ops* ops, const void* index_key) {
    walk_result result;
    if (assoc_array_walk(array, ops, index_key, &result) != walk_status::terminal_node) return nullptr;
    assoc_node* node = result.terminal_node.node;
    for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        ptr_t* p = rcu_dereference(node->slots[slot]);
        if (p && is_leaf(p) && ops->compare_object(assoc_array_ptr_to_leaf(p), index_key))
            return assoc_array_ptr_to_leaf(p);
    }
    return nullptr;
}

// Stops at the first non-zero result of iterator and returns it; an empty array gives 0. If a node
// is split meanwhile, a leaf may be passed more than once, because it can turn up again in a new
// child.
int assoc_array_iterate(const assoc_array* array, int (*iterator)(const void*, void*), void* data) {
    ptr_t* root = rcu_dereference(array->root);
    if (!root) return 0;
    return assoc_array_subtree_iterate(root, nullptr, iterator, data);
}

// Leaves the live tree alone and returns an edit, or ERR_PTR(-ENOMEM), never null. The edit holds
// addresses inside the tree, so it must be applied or cancelled before another change to the array
// is prepared.
assoc_array_change* assoc_array_insert(assoc_array* array, const assoc_array_ops* ops, const void* index_key,
                                       void* object) {
    // An object address with bit 0 set would be taken for a node or a shortcut.
    BUG_ON(is_meta(leaf_to_ptr(object)));
    assoc_array_change* edit = new_change(array, ops, 1);
    if (!edit) return static_cast<assoc_array_change*>(ERR_PTR(-ENOMEM));
    edit->new_leaf = leaf_to_ptr(object);
    walk_result result;
    bool ok = false;
    switch (assoc_array_walk(array, ops, index_key, &result)) {
    case walk_status::tree_empty:
        ok = insert_in_empty_tree(edit);
        break;
    case walk_status::terminal_node:
        ok = insert_into_terminal_node(edit, ops, index_key, &result);
        break;
    case walk_status::wrong_shortcut:
        ok = insert_mid_shortcut(edit, ops, &result);
        break;
    }
    if (ok) return edit;
    assoc_array_cancel_edit(edit);
    return static_cast<assoc_array_change*>(ERR_PTR(-ENOMEM));
}

// Lets a caller do the allocating first and settle the object afterwards. The object must have the
// key given to assoc_array_insert, because the slot was chosen by that key.
void assoc_array_insert_set_object(assoc_array_change* edit, void* object) {
    BUG_ON(!object);
    edit->new_leaf = leaf_to_ptr(object);
}

// Null means that the key was not found, so callers have to tell null, an error pointer and an
// edit apart.
assoc_array_change* assoc_array_delete(assoc_array* array, const assoc_array_ops* ops, const void* index_key) {
    assoc_array_change* edit = new_change(array, ops, -1);
    if (!edit) return static_cast<assoc_array_change*>(ERR_PTR(-ENOMEM));
    walk_result result;
    if (assoc_array_walk(array, ops, index_key, &result) != walk_status::terminal_node) {
        kfree(edit);
        return nullptr;
    }
    assoc_node* node = result.terminal_node.node;
    int slot;
    for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        ptr_t* p = node->slots[slot];
        if (p && is_leaf(p) && ops->compare_object(assoc_array_ptr_to_leaf(p), index_key)) break;
    }
    if (slot == ASSOC_ARRAY_FAN_OUT) {
        kfree(edit);
        return nullptr;
    }
    BUG_ON(array->leaf_count == 0);
    edit->old_leaf = node->slots[slot];
    // This store alone is a complete delete; what follows only saves blocks.
    edit->pointer_stores[0] = {&node->slots[slot], nullptr};
    edit->count_from = node;

    if (array->leaf_count == 1) {
        // The last object: the whole tree goes, its objects are not freed.
        edit->pointer_stores[1] = {&array->root, nullptr};
        // With the root gone, applying the edit sets leaf_count to 0, and there is no node left to
        // count from.
        edit->count_from = nullptr;
        edit->retired_subtree = array->root;
        return edit;
    }

    // Collapse the highest ancestor whose branch then fits in one node.
    if (node->leaves_below <= ASSOC_ARRAY_FAN_OUT + 1) {
        bool has_meta = false;
        for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) has_meta |= is_meta(node->slots[i]);
        assoc_node* parent = node;
        for (;;) {
            ptr_t* p = parent->back_link;
            if (p && is_shortcut(p)) p = to_shortcut(p)->back_link;
            if (!p) break;
            assoc_node* grandparent = to_node(p);
            if (grandparent->leaves_below > ASSOC_ARRAY_FAN_OUT + 1) break;
            parent = grandparent;
        }
        // Without metadata in the node, and with no ancestor to merge into, a copy would replace
        // one node by another and gain nothing.
        if (has_meta || parent != node) {
            node = parent;
            assoc_node* n0 = node_alloc();
            if (!n0) {
                kfree(edit);
                return static_cast<assoc_array_change*>(ERR_PTR(-ENOMEM));
            }
            edit->new_blocks[0] = node_to_ptr(n0);
            n0->back_link = node->back_link;
            n0->slot_in_parent = node->slot_in_parent;
            // Still counts the leaf being deleted; applying the edit subtracts it, starting at n0.
            n0->leaves_below = node->leaves_below;
            edit->count_from = n0;
            collapse_context c = {n0, assoc_array_ptr_to_leaf(edit->old_leaf), 0};
            // Passing the back link as stop keeps the iteration inside this branch.
            assoc_array_subtree_iterate(node_to_ptr(node), node->back_link, assoc_array_delete_collapse_iterator, &c);
            BUG_ON(c.slot != static_cast<int>(n0->leaves_below) - 1);
            BUG_ON(node->back_link && is_leaf(node->back_link));
            edit->pointer_stores[1] = {referrer(array, node->back_link, node->slot_in_parent), node_to_ptr(n0)};
            // ops_for_retired stays null, so the old nodes are freed without their objects, which
            // now hang in n0. The deleted object goes separately through old_leaf.
            edit->retired_subtree = node_to_ptr(node);
        }
    }
    return edit;
}

// Returns null for an empty array, where there is nothing to apply. Setting ops_for_retired makes
// the later cleanup free the objects along with the blocks.
assoc_array_change* assoc_array_clear(assoc_array* array, const assoc_array_ops* ops) {
    if (!array->root) return nullptr;
    assoc_array_change* edit = new_change(array, ops, 0);
    if (!edit) return static_cast<assoc_array_change*>(ERR_PTR(-ENOMEM));
    edit->pointer_stores[1] = {&array->root, nullptr};
    edit->retired_subtree = array->root;
    edit->ops_for_retired = ops;
    return edit;
}

// Publishes a prepared edit and cannot fail. The stores run from the leaf to the pointers that let
// readers in, with a barrier before each group, so that whoever follows a new pointer finds what
// lies behind it filled in. Ownership of the edit passes to the RCU callback.
void assoc_array_apply_edit(assoc_array_change* edit) {
    smp_wmb();
    if (edit->leaf_slot) write_once(*edit->leaf_slot, edit->new_leaf);
    smp_wmb();
    // Written before the back link. Until that link changes, readers climb through the old
    // shortcut and take its slot number, so they do not notice this store.
    if (edit->slot_number_store.address) *edit->slot_number_store.address = edit->slot_number_store.value;
    smp_wmb();
    for (auto* fix : edit->backlink_fixes)
        if (fix) write_once(*fix, edit->backlink_target);
    smp_wmb();
    for (auto& store : edit->pointer_stores)
        if (store.address) write_once(*store.address, store.value);

    assoc_array* array = edit->array;
    // Clearing the array and deleting its last object both end here. Edits without count_from,
    // such as replacing a leaf, leave the counts alone.
    if (!array->root) {
        array->leaf_count = 0;
    } else if (assoc_node* node = edit->count_from) {
        for (;;) {
            node->leaves_below += edit->count_delta;
            ptr_t* p = node->back_link;
            // Shortcuts carry no count, so the climb goes straight on to the node above.
            if (p && is_shortcut(p)) p = to_shortcut(p)->back_link;
            if (!p) break;
            BUG_ON(!is_node(p));
            node = to_node(p);
        }
        array->leaf_count += edit->count_delta;
    }
    call_rcu_sched(&edit->rcu, assoc_array_rcu_cleanup);
}

// Frees only the blocks made for the edit. The live tree was never touched, and the object meant
// for insertion stays with the caller.
void assoc_array_cancel_edit(assoc_array_change* edit) {
    for (ptr_t* p : edit->new_blocks)
        if (p) kfree(to_block(p));
    kfree(edit);
}

// Frees blocks and objects at once, without a grace period, so no reader may still be inside the
// array.
void assoc_array_destroy(assoc_array* array, const assoc_array_ops* ops) {
    assoc_array_destroy_subtree(array->root, ops);
    array->root = nullptr;
}

// Copies the tree with only the leaves that keep accepts, compacts it on the way up and swaps the
// root. Cleanup of the old tree calls free_object for every leaf in it, the accepted ones
// included, so keep must take a reference of its own for each object it accepts.
int assoc_array_gc(assoc_array* array, const assoc_array_ops* ops, bool (*keep)(void*, void*), void* data) {
    if (!array->root) return 0;
    assoc_array_change* edit = new_change(array, ops, 0);
    if (!edit) return -ENOMEM;
    edit->ops_for_retired = ops;
    edit->retired_subtree = array->root;

    ptr_t* new_root = nullptr;
    ptr_t* new_parent = nullptr;
    // Where the pointer to the next copied block has to go: the new root, the onward pointer of a
    // copied shortcut, or a slot of the parent's copy.
    ptr_t** new_ptr_pp = &new_root;
    ptr_t* cursor = array->root;
    assoc_node *node, *new_n;
    int slot;
    unsigned long leaf_count = 0;

descend:
    // Copy a shortcut on the way down.
    if (is_shortcut(cursor)) {
        assoc_shortcut* s = to_shortcut(cursor);
        unsigned words = key_words_for(s->target_level);
        assoc_shortcut* new_s = shortcut_alloc(words);
        if (!new_s) goto enomem;
        memcpy(new_s, s, sizeof(*s) + words * sizeof(unsigned long));
        // Nothing of the live tree may hang off the copy, or a failure
        // below would free it.
        new_s->onward = nullptr;
        new_s->back_link = new_parent;
        *new_ptr_pp = new_parent = shortcut_to_ptr(new_s);
        new_ptr_pp = &new_s->onward;
        cursor = s->onward;
    }
    node = to_node(cursor);
    new_n = node_alloc();
    if (!new_n) goto enomem;
    new_n->back_link = new_parent;
    new_n->slot_in_parent = node->slot_in_parent;
    *new_ptr_pp = new_parent = node_to_ptr(new_n);
    new_ptr_pp = nullptr;
    slot = 0;

continue_node:
    // The leaves that keep retains stay in their slots; subtrees are copied.
    for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        ptr_t* p = node->slots[slot];
        if (!p) continue;
        if (is_leaf(p)) {
            if (keep(assoc_array_ptr_to_leaf(p), data)) new_n->slots[slot] = p;
            continue;
        }
        // The copy goes into the same slot as the original, because that slot stands for bits of
        // the key.
        new_ptr_pp = &new_n->slots[slot];
        cursor = p;
        goto descend;
    }

    {
        int nr_free = 0;
        new_n->leaves_below = 0;
        for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
            ptr_t* p = new_n->slots[i];
            if (!p)
                nr_free++;
            else if (is_leaf(p))
                new_n->leaves_below++;
        }
        // Fold in children whose leaves fit in the free slots.
        int next_slot = 0;
        for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
            ptr_t* p = new_n->slots[i];
            if (!p || is_leaf(p)) continue;
            assoc_shortcut* s = nullptr;
            if (is_shortcut(p)) {
                s = to_shortcut(p);
                p = s->onward;
            }
            assoc_node* child = to_node(p);
            new_n->leaves_below += child->leaves_below;
            // The + 1 is the slot that the child itself gives back: with 3 free slots, a child
            // with 4 leaves still fits.
            if (child->leaves_below > static_cast<unsigned long>(nr_free + 1)) continue;
            // A shortcut before such a child was dropped on the way up.
            BUG_ON(s);
            new_n->slots[i] = nullptr;
            nr_free++;
            // The slot just freed may lie before the point that the search for free slots had
            // reached.
            if (i < next_slot) next_slot = i;
            for (ptr_t* q : child->slots) {
                if (!q) continue;
                BUG_ON(is_meta(q));
                while (new_n->slots[next_slot]) next_slot++;
                BUG_ON(next_slot >= ASSOC_ARRAY_FAN_OUT);
                new_n->slots[next_slot++] = q;
                nr_free--;
            }
            kfree(child);
        }
        // Overwritten for each finished node. The root is finished last, so its total is what
        // remains.
        leaf_count = new_n->leaves_below;

        // A node left with one pointer, a shortcut, gives way to it.
        if (nr_free == ASSOC_ARRAY_FAN_OUT - 1) {
            ptr_t* p = nullptr;
            for (ptr_t* q : new_n->slots)
                if ((p = q)) break;
            if (is_shortcut(p)) {
                // The shortcut's words hold the key from bit 0, so they already cover the path
                // through the node and through a shortcut before it. Both can go without changing
                // any key words.
                assoc_shortcut* new_s = to_shortcut(p);
                new_parent = new_n->back_link;
                slot = new_n->slot_in_parent;
                kfree(new_n);
                if (new_parent && is_shortcut(new_parent)) {
                    // The shortcut before the node goes too.
                    assoc_shortcut* before = to_shortcut(new_parent);
                    new_parent = before->back_link;
                    slot = before->slot_in_parent;
                    kfree(before);
                }
                // Still private to this function, so its links can be changed in place without
                // barriers.
                new_s->back_link = new_parent;
                new_s->slot_in_parent = new_parent ? slot : 0;
                if (!new_parent) {
                    new_root = p;
                    goto gc_complete;
                }
                new_n = to_node(new_parent);
                new_n->slots[slot] = p;
                goto ascend_old_tree;
            }
        }

        // A node of leaves only does not need the shortcut before it.
        ptr_t* up = new_n->back_link;
        if (!up) goto gc_complete;
        if (is_shortcut(up)) {
            assoc_shortcut* new_s = to_shortcut(up);
            new_parent = new_s->back_link;
            slot = new_s->slot_in_parent;
            if (new_n->leaves_below <= ASSOC_ARRAY_FAN_OUT) {
                new_n->back_link = new_parent;
                new_n->slot_in_parent = slot;
                kfree(new_s);
                if (!new_parent) {
                    new_root = node_to_ptr(new_n);
                    goto gc_complete;
                }
                to_node(new_parent)->slots[slot] = node_to_ptr(new_n);
            }
        } else {
            new_parent = up;
        }
        new_n = to_node(new_parent);
    }

ascend_old_tree:
    {
        // The position is kept in the old tree, whose links are intact, while new_n has already
        // moved up to the copy of the same parent.
        ptr_t* up = node->back_link;
        if (is_shortcut(up)) {
            assoc_shortcut* s = to_shortcut(up);
            slot = s->slot_in_parent;
            cursor = s->back_link;
            // The old root was a shortcut, so there is nothing above it to resume. If its copy was
            // kept, new_parent is null and new_n must not be used any more.
            if (!cursor) goto gc_complete;
        } else {
            slot = node->slot_in_parent;
            cursor = up;
        }
        BUG_ON(!cursor);
        node = to_node(cursor);
        slot++;
        goto continue_node;
    }

gc_complete:
    edit->pointer_stores[0] = {&array->root, new_root};
    assoc_array_apply_edit(edit);
    // The edit has no count_from, so applying it leaves the total alone and it is set here. The
    // edit itself now belongs to the RCU callback.
    array->leaf_count = leaf_count;
    return 0;

enomem:
    // Frees the unfinished copy and calls free_object for the leaves already in it, which gives
    // back the references that keep took. The live tree has not been changed.
    assoc_array_destroy_subtree(new_root, ops);
    kfree(edit);
    return -ENOMEM;
}
