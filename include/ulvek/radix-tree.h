// Radix tree: 32-bit index -> pointer, 64 slots a node, three tag bits a
// slot summarised up to the root.
//
// One writer at a time (under the user's lock) inserts, deletes and tags;
// lookups and walks may run under rcu_read_lock alone. Stored entries never
// have bit 0 set; bit 1 alone marks an exceptional (non-pointer) entry.
#pragma once

#include <ulvek/compiler.h>

#include <ulvek/gfp.h>
#include <ulvek/list.h>
#include <ulvek/percpu.h>
#include <ulvek/preempt.h>
#include <ulvek/rcupdate.h>

#define RADIX_TREE_MAP_SHIFT 6
#define RADIX_TREE_MAP_SIZE (1UL << RADIX_TREE_MAP_SHIFT)
#define RADIX_TREE_MAP_MASK (RADIX_TREE_MAP_SIZE - 1)
#define RADIX_TREE_MAX_TAGS 3
#define RADIX_TREE_TAG_LONGS 2
#define RADIX_TREE_MAX_PATH 6
#define RADIX_TREE_HEIGHT_SHIFT 7
#define RADIX_TREE_HEIGHT_MASK ((1UL << RADIX_TREE_HEIGHT_SHIFT) - 1)
#define RADIX_TREE_PRELOAD_SIZE (RADIX_TREE_MAX_PATH * 2 - 1)
#define RADIX_TREE_INDIRECT_PTR 1UL
#define RADIX_TREE_EXCEPTIONAL_ENTRY 2UL
#define RADIX_TREE_EXCEPTIONAL_SHIFT 2
// alloc_flags: bits 0-24 allocation flags, bits 25-27 the root tags.
#define RADIX_TREE_GFP_BITS 25
#define RADIX_TREE_CPU_DEAD 7
#define RADIX_TREE_CPU_TASKS_FROZEN 0x10
#define RADIX_TREE_GFP_MASK ((1U << RADIX_TREE_GFP_BITS) - 1)

struct radix_tree_node {
    u32 position;  // height in bits 0-6 (a leaf is 1), slot in the parent above
    u16 used;      // slots in use
    u16 shadows;   // of those, the page cache's working-set shadows (kept by the page cache)
    union {
        struct {
            radix_tree_node* parent;
            void* owner_data;  // the page cache: the mapping of a node on the shadow list
        };
        rcu_callback rcu;  // once the node is being freed
    };
    list_link owner_link;  // the page cache: on the shadow list while it holds only shadows
    void* slots[RADIX_TREE_MAP_SIZE];
    u32 tag_bits[RADIX_TREE_MAX_TAGS][RADIX_TREE_TAG_LONGS];
};
static_assert(sizeof(radix_tree_node) == 24 + 4 * 64 + 24);

struct radix_tree {
    u32 height;
    u32 alloc_flags;
    void* root_entry;  // height 0: the entry of index 0; else top node | 1
};
using radix_tree_root = radix_tree;

// Nodes each CPU sets aside for insertions that may not sleep (a stack).
struct radix_tree_preloads {
    int nr;
    radix_tree_node* nodes[RADIX_TREE_PRELOAD_SIZE];
};
DECLARE_PER_CPU(radix_tree_preloads, radix_tree_preloads_pcpu);

#define RADIX_TREE_INIT(flags) {0, (flags), nullptr}
#define RADIX_TREE(name, flags) radix_tree name = RADIX_TREE_INIT(flags)
static inline void INIT_RADIX_TREE(radix_tree* r, gfp_t flags) {
    r->height = 0;
    r->alloc_flags = flags;
    r->root_entry = nullptr;
}

// Chunk iterator; the walk helpers below step through one chunk's slots.
struct radix_cursor {
    unsigned long index;
    unsigned long chunk_end;
    unsigned long tag_bits;
};
using radix_tree_iter = radix_cursor;

#define RADIX_TREE_ITER_TAG_MASK 0x00FFu
#define RADIX_TREE_ITER_TAGGED 0x0100u
#define RADIX_TREE_ITER_CONTIG 0x0200u

extern "C" {
void radix_tree_init();
__must_check int radix_tree_preload(gfp_t gfp);
__must_check int __radix_tree_preload(gfp_t gfp);
__must_check int radix_tree_maybe_preload(gfp_t gfp);
__must_check int __radix_tree_create(radix_tree* root, unsigned long index, radix_tree_node** nodep, void*** slotp);
__must_check int radix_tree_insert(radix_tree* root, unsigned long index, void* item);
void* __radix_tree_lookup(radix_tree* root, unsigned long index, radix_tree_node** nodep, void*** slotp);
void* radix_tree_lookup(radix_tree* root, unsigned long index);
void** radix_tree_lookup_slot(radix_tree* root, unsigned long index);
void* radix_tree_tag_set(radix_tree* root, unsigned long index, unsigned int tag);
void* radix_tree_tag_clear(radix_tree* root, unsigned long index, unsigned int tag);
int radix_tree_tag_get(radix_tree* root, unsigned long index, unsigned int tag);
int radix_tree_tagged(radix_tree* root, unsigned int tag);
unsigned long radix_tree_range_tag_if_tagged(radix_tree* root, unsigned long* first_indexp,
                                             unsigned long last_index, unsigned long nr_to_tag,
                                             unsigned int iftag, unsigned int settag);
void** radix_tree_next_chunk(radix_tree* root, radix_cursor* iter, unsigned flags);
unsigned int radix_tree_gang_lookup(radix_tree* root, void** results, unsigned long first_index,
                                    unsigned int max_items);
unsigned int radix_tree_gang_lookup_slot(radix_tree* root, void*** results, unsigned long* indices,
                                         unsigned long first_index, unsigned int max_items);
unsigned int radix_tree_gang_lookup_tag(radix_tree* root, void** results, unsigned long first_index,
                                        unsigned int max_items, unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(radix_tree* root, void*** results,
                                             unsigned long first_index, unsigned int max_items,
                                             unsigned int tag);
void* radix_tree_delete_item(radix_tree* root, unsigned long index, void* item);
void* radix_tree_delete(radix_tree* root, unsigned long index);
bool __radix_tree_delete_node(radix_tree* root, radix_tree_node* node);
unsigned long radix_tree_locate_item(radix_tree* root, void* item);
// CPU hot-plug: a dead CPU's preloaded nodes go back to the cache.
void radix_tree_callback(unsigned long action, unsigned int cpu);
}

static inline void radix_tree_preload_end() { preempt_enable(); }

static inline bool radix_tree_is_indirect_ptr(const void* p) {
    return reinterpret_cast<unsigned long>(p) & RADIX_TREE_INDIRECT_PTR;
}
static inline bool radix_tree_exceptional_entry(const void* p) {
    return reinterpret_cast<unsigned long>(p) & RADIX_TREE_EXCEPTIONAL_ENTRY;
}
// A reader that loaded a slot holding bit 0 must restart its lookup.
static inline bool radix_tree_deref_retry(const void* p) { return radix_tree_is_indirect_ptr(p); }
static inline void* radix_tree_deref_slot(void** slot) { return rcu_dereference(*slot); }
static inline void radix_tree_replace_slot(void** slot, void* item) { rcu_assign_pointer(*slot, item); }

static inline void** radix_tree_iter_init(radix_cursor* iter, unsigned long start) {
    // chunk_end is where the next chunk starts; index 0 marks "not wrapped".
    iter->index = 0;
    iter->chunk_end = start;
    return nullptr;
}

// For a walk that read bit 0 in a slot (the tree grew or shrank under it):
// the walk looks the same index up again from the root.
static inline void** radix_tree_iter_retry(radix_cursor* iter) {
    iter->chunk_end = iter->index;
    iter->tag_bits = 0;
    return nullptr;
}

// Next slot inside the current chunk, or null when the chunk is done (at
// once after radix_tree_iter_retry).
static inline void** radix_tree_next_slot(void** slot, radix_cursor* iter, unsigned flags) {
    if (flags & RADIX_TREE_ITER_TAGGED) {
        iter->tag_bits >>= 1;
        if (iter->tag_bits & 1) {
            iter->index++;
            return slot + 1;
        }
        if (!(flags & RADIX_TREE_ITER_CONTIG) && iter->tag_bits) {
            unsigned offset = __builtin_ctz(iter->tag_bits);
            iter->tag_bits >>= offset;
            iter->index += offset + 1;
            return slot + offset + 1;
        }
    } else {
        long size = static_cast<long>(iter->chunk_end - iter->index) - 1;
        while (size-- > 0) {
            slot++;
            iter->index++;
            if (*slot) return slot;
            if (flags & RADIX_TREE_ITER_CONTIG) {
                iter->chunk_end = 0;  // ends the walk at the hole
                break;
            }
        }
    }
    return nullptr;
}

#define radix_tree_for_each_slot(slot, root, iter, start)                            \
    for (slot = radix_tree_iter_init(iter, start);                                   \
         slot || (slot = radix_tree_next_chunk(root, iter, 0));                      \
         slot = radix_tree_next_slot(slot, iter, 0))

#define radix_tree_for_each_contig(slot, root, iter, start)                          \
    for (slot = radix_tree_iter_init(iter, start);                                   \
         slot || (slot = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_CONTIG)); \
         slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_CONTIG))

#define radix_tree_for_each_tagged(slot, root, iter, start, tag)                                     \
    for (slot = radix_tree_iter_init(iter, start);                                                  \
         slot || (slot = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_TAGGED | (tag)));        \
         slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_TAGGED))
