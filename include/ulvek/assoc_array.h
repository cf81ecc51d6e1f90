// Associative array: objects under index keys of any length, in a tree of
// 16-slot nodes routing on 4 key bits a level, with shortcuts over runs of
// key bits that everything below them shares.
//
// Readers (find, iterate) run under RCU. Every change is prepared as an
// assoc_array_change (all allocation happens then, the live tree is not
// touched), then applied in one short step that only stores pointers, or
// cancelled. The user serialises changes from preparation to application.
#pragma once

#include <ulvek/compiler.h>

#include <ulvek/gfp.h>
#include <ulvek/rcupdate.h>
#include <ulvek/types.h>

#define ASSOC_ARRAY_FAN_OUT 16
#define ASSOC_ARRAY_FAN_MASK (ASSOC_ARRAY_FAN_OUT - 1)
#define ASSOC_ARRAY_LEVEL_STEP 4
#define ASSOC_ARRAY_LEVEL_STEP_MASK (ASSOC_ARRAY_LEVEL_STEP - 1)
#define ASSOC_ARRAY_KEY_CHUNK_SIZE 32
#define ASSOC_ARRAY_KEY_CHUNK_SHIFT 5
#define ASSOC_ARRAY_KEY_CHUNK_MASK (ASSOC_ARRAY_KEY_CHUNK_SIZE - 1)

// A tagged pointer: bit 0 clear is a leaf (an object); bit 0 set is
// metadata, a shortcut when bit 1 is set too, else a node.
struct assoc_array_ptr;

struct assoc_array {
    assoc_array_ptr* root;
    unsigned long leaf_count;
};

struct assoc_node {
    assoc_array_ptr* back_link;
    u8 slot_in_parent;
    assoc_array_ptr* slots[ASSOC_ARRAY_FAN_OUT];
    unsigned long leaves_below;
};

struct assoc_shortcut {
    assoc_array_ptr* back_link;
    int slot_in_parent;
    int target_level;
    assoc_array_ptr* onward;
    unsigned long key_words[];
};

struct assoc_array_ops {
    unsigned long (*get_key_chunk)(const void* index_key, int level);
    unsigned long (*get_object_key_chunk)(const void* object, int level);
    bool (*compare_object)(const void* object, const void* index_key);
    int (*diff_objects)(const void* object, const void* index_key);
    void (*free_object)(void* object);
};

struct assoc_array_change {
    rcu_callback rcu;
    assoc_array* array;
    const assoc_array_ops* ops;
    const assoc_array_ops* ops_for_retired;
    assoc_array_ptr* new_leaf;
    assoc_array_ptr** leaf_slot;
    assoc_array_ptr* old_leaf;
    assoc_array_ptr* new_blocks[3];
    assoc_array_ptr* retired_block;
    assoc_array_ptr* retired_subtree;
    assoc_array_ptr** backlink_fixes[ASSOC_ARRAY_FAN_OUT];
    assoc_array_ptr* backlink_target;
    assoc_node* count_from;
    int count_delta;
    struct {
        assoc_array_ptr** address;
        assoc_array_ptr* value;
    } pointer_stores[2];
    struct {
        u8* address;
        u8 value;
    } slot_number_store;
    u8 segments[ASSOC_ARRAY_FAN_OUT + 1];
};
using assoc_array_edit = assoc_array_change;

extern "C" {
void* assoc_array_find(const assoc_array* array, const assoc_array_ops* ops, const void* index_key);
int assoc_array_iterate(const assoc_array* array, int (*iterator)(const void* object, void* data), void* data);
__must_check assoc_array_change* assoc_array_insert(assoc_array* array, const assoc_array_ops* ops, const void* index_key,
                                       void* object);
void assoc_array_insert_set_object(assoc_array_change* edit, void* object);
__must_check assoc_array_change* assoc_array_delete(assoc_array* array, const assoc_array_ops* ops, const void* index_key);
__must_check assoc_array_change* assoc_array_clear(assoc_array* array, const assoc_array_ops* ops);
void assoc_array_apply_edit(assoc_array_change* edit);
void assoc_array_cancel_edit(assoc_array_change* edit);
void assoc_array_destroy(assoc_array* array, const assoc_array_ops* ops);
__must_check int assoc_array_gc(assoc_array* array, const assoc_array_ops* ops, bool (*keep)(void* object, void* data),
                   void* data);
}

static inline void assoc_array_init(assoc_array* array) {
    array->root = nullptr;
    array->leaf_count = 0;
}

// Tagged-pointer helpers, for users that look inside (tests, debug dumps).
static inline bool assoc_array_ptr_is_meta(const assoc_array_ptr* x) { return reinterpret_cast<unsigned long>(x) & 1; }
static inline bool assoc_array_ptr_is_leaf(const assoc_array_ptr* x) { return !assoc_array_ptr_is_meta(x); }
static inline bool assoc_array_ptr_is_shortcut(const assoc_array_ptr* x) {
    return (reinterpret_cast<unsigned long>(x) & 3) == 3;
}
static inline bool assoc_array_ptr_is_node(const assoc_array_ptr* x) { return (reinterpret_cast<unsigned long>(x) & 3) == 1; }
static inline void* assoc_array_ptr_to_leaf(const assoc_array_ptr* x) { return const_cast<assoc_array_ptr*>(x); }
static inline assoc_node* assoc_array_ptr_to_node(const assoc_array_ptr* x) {
    return reinterpret_cast<assoc_node*>(reinterpret_cast<unsigned long>(x) & ~3UL);
}
static inline assoc_shortcut* assoc_array_ptr_to_shortcut(const assoc_array_ptr* x) {
    return reinterpret_cast<assoc_shortcut*>(reinterpret_cast<unsigned long>(x) & ~3UL);
}
