// Small integer identifier allocators.
//
// An idr hands out identifiers 0 .. 2^31 - 1 and stores a pointer under
// each; an ida hands out identifiers only, one bit each. Both are radix
// trees of 256-slot layers whose full_bits mark slots below which nothing is
// free, so the lowest free identifier is found by skipping full subtrees.
//
// Changes are serialised by the caller; lookups may run under
// rcu_read_lock while a writer works.
#pragma once

#include <ulvek/compiler.h>

#include <ulvek/bitmap.h>
#include <ulvek/gfp.h>
#include <ulvek/preempt.h>
#include <ulvek/rcupdate.h>
#include <ulvek/spinlock.h>

#define IDR_BITS 8
#define IDR_SIZE (1 << IDR_BITS)
#define IDR_MASK (IDR_SIZE - 1)
#define MAX_IDR_SHIFT 31
#define MAX_IDR_BIT (1U << MAX_IDR_SHIFT)
#define MAX_IDR_LEVEL ((MAX_IDR_SHIFT + IDR_BITS - 1) / IDR_BITS)
#define MAX_IDR_FREE (MAX_IDR_LEVEL * 2)

struct idr_layer {
    int id_prefix;  // identifier bits above this layer's span
    int height;     // 0 for a leaf
    idr_layer* slots[IDR_SIZE];
    int used;
    union {
        DECLARE_BITMAP(full_bits, IDR_SIZE);
        rcu_callback rcu;  // once the layer is being freed
    };
};
static_assert(sizeof(idr_layer) == 8 + 4 * IDR_SIZE + 4 + IDR_SIZE / 8);

struct idr {
    idr_layer* last_leaf;
    idr_layer* top_layer;
    int depth;
    int next_cyclic;
    spinlock spare_lock;  // guards: spare_count, spare_layers
    int spare_count;
    idr_layer* spare_layers;
};

#define IDR_INIT {nullptr, nullptr, 0, 0, SPINLOCK_UNLOCKED, 0, nullptr}
#define DEFINE_IDR(name) idr name = IDR_INIT

#define IDA_CHUNK_SIZE 128
#define IDA_BITMAP_LONGS (IDA_CHUNK_SIZE / sizeof(long) - 1)
#define IDA_BITMAP_BITS (IDA_BITMAP_LONGS * BITS_PER_LONG)

struct ida_chunk {
    int busy_count;
    unsigned long bits[IDA_BITMAP_LONGS];
};
static_assert(sizeof(ida_chunk) == IDA_CHUNK_SIZE && IDA_BITMAP_BITS == 992);

struct ida {
    idr tree;
    ida_chunk* spare_chunk;
};

#define IDA_INIT {IDR_INIT, nullptr}
#define DEFINE_IDA(name) ida name = IDA_INIT

extern "C" {
void idr_init_cache();
void idr_init(idr* idp);
void idr_preload(gfp_t gfp);
__must_check int idr_alloc(idr* idp, void* ptr, int start, int end, gfp_t gfp);
__must_check int idr_alloc_cyclic(idr* idp, void* ptr, int start, int end, gfp_t gfp);
void* idr_find_slowpath(idr* idp, int id);
void* idr_replace(idr* idp, void* ptr, int id);
void idr_remove(idr* idp, int id);
int idr_for_each(idr* idp, int (*fn)(int id, void* p, void* data), void* data);
void* idr_get_next(idr* idp, int* nextid);
bool idr_is_empty(idr* idp);
void idr_destroy(idr* idp);

void ida_init(ida* a);
int ida_pre_get(ida* a, gfp_t gfp);
__must_check int ida_get_new_above(ida* a, int starting_id, int* p_id);
void ida_remove(ida* a, int id);
void ida_destroy(ida* a);
__must_check int ida_simple_get(ida* a, unsigned int start, unsigned int end, gfp_t gfp);
void ida_simple_remove(ida* a, unsigned int id);
}

// Ends the section that idr_preload opened.
static inline void idr_preload_done() { preempt_enable(); }

// The fast lookup: one comparison against the leaf of the last allocation.
static inline void* idr_lookup(idr* idp, int id) {
    idr_layer* hint = rcu_dereference(idp->last_leaf);
    if (hint && (id & ~IDR_MASK) == hint->id_prefix) return rcu_dereference(hint->slots[id & IDR_MASK]);
    return idr_find_slowpath(idp, id);
}
static inline void* idr_find(idr* idp, int id) { return idr_lookup(idp, id); }

static inline int ida_get_new(ida* a, int* p_id) { return ida_get_new_above(a, 0, p_id); }

#define idr_for_each_entry(idp, entry, id) \
    for (id = 0; ((entry) = static_cast<__typeof__(entry)>(idr_get_next((idp), &(id)))) != nullptr; ++id)
