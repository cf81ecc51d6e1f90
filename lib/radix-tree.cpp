// The radix tree.
#include <ulvek/bug.h>
#include <ulvek/cpu.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/percpu.h>
#include <ulvek/radix-tree.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

constinit DEFINE_PER_CPU(radix_tree_preloads, radix_tree_preloads_pcpu);

static_assert(RADIX_TREE_CPU_DEAD == CPU_DEAD && RADIX_TREE_CPU_TASKS_FROZEN == CPU_TASKS_FROZEN);

namespace {

constinit kmem_cache* radix_tree_node_cachep;
// Largest index of a tree of each height.
constinit unsigned long height_to_maxindex[RADIX_TREE_MAX_PATH + 1];

inline void* ptr_to_indirect(void* p) {
    return reinterpret_cast<void*>(reinterpret_cast<unsigned long>(p) | RADIX_TREE_INDIRECT_PTR);
}
inline radix_tree_node* indirect_to_ptr(void* p) {
    return reinterpret_cast<radix_tree_node*>(reinterpret_cast<unsigned long>(p) & ~RADIX_TREE_INDIRECT_PTR);
}
inline unsigned node_height(const radix_tree_node* n) { return n->position & RADIX_TREE_HEIGHT_MASK; }
inline unsigned node_offset(const radix_tree_node* n) { return n->position >> RADIX_TREE_HEIGHT_SHIFT; }
inline unsigned long maxindex(unsigned height) { return height_to_maxindex[height]; }

inline void tag_set(radix_tree_node* n, unsigned tag, unsigned off) { n->tag_bits[tag][off / 32] |= 1U << (off % 32); }
inline void tag_clear(radix_tree_node* n, unsigned tag, unsigned off) {
    n->tag_bits[tag][off / 32] &= ~(1U << (off % 32));
}
inline bool tag_get(const radix_tree_node* n, unsigned tag, unsigned off) {
    return (n->tag_bits[tag][off / 32] >> (off % 32)) & 1;
}
inline bool any_tag_set(const radix_tree_node* n, unsigned tag) {
    return n->tag_bits[tag][0] | n->tag_bits[tag][1];
}
inline unsigned find_tag(const radix_tree_node* n, unsigned tag, unsigned from) {
    return find_next_bit(reinterpret_cast<const unsigned long*>(n->tag_bits[tag]), RADIX_TREE_MAP_SIZE, from);
}

inline u32 root_tag_bit(unsigned tag) { return 1U << (RADIX_TREE_GFP_BITS + tag); }
inline bool root_tag_get(const radix_tree* r, unsigned tag) { return r->alloc_flags & root_tag_bit(tag); }
inline void root_tag_set(radix_tree* r, unsigned tag) { r->alloc_flags |= root_tag_bit(tag); }
inline void root_tag_clear(radix_tree* r, unsigned tag) { r->alloc_flags &= ~root_tag_bit(tag); }
inline void root_tag_clear_all(radix_tree* r) { r->alloc_flags &= RADIX_TREE_GFP_MASK; }
inline gfp_t root_gfp(const radix_tree* r) { return r->alloc_flags & RADIX_TREE_GFP_MASK; }

radix_tree_node* radix_tree_node_alloc(radix_tree* root) {
    gfp_t gfp = root_gfp(root);
    radix_tree_node* n = nullptr;
    // Callers that cannot sleep insert from the nodes they preloaded.
    if (!(gfp & __GFP_WAIT) && !in_interrupt()) {
        radix_tree_preloads& rtp = this_cpu(radix_tree_preloads_pcpu);
        if (rtp.nr) {
            n = rtp.nodes[--rtp.nr];
            rtp.nodes[rtp.nr] = nullptr;
        }
    }
    if (!n) n = static_cast<radix_tree_node*>(kmem_cache_alloc(radix_tree_node_cachep, gfp));
    BUG_ON(radix_tree_is_indirect_ptr(n));
    return n;
}

void radix_tree_node_rcu_free(rcu_callback* head) {
    auto* n = container_of(head, radix_tree_node, rcu);
    // Back to the cache fully zeroed, as the constructor left it.
    memset(n->tag_bits, 0, sizeof(n->tag_bits));
    n->slots[0] = nullptr;
    n->used = 0;
    n->shadows = 0;
    n->parent = nullptr;
    n->owner_data = nullptr;
    kmem_cache_free(radix_tree_node_cachep, n);
}

void radix_tree_node_free(radix_tree_node* n) {
    BUG_ON(!list_empty(&n->owner_link));  // its owner still lists it
    call_rcu_sched(&n->rcu, radix_tree_node_rcu_free);
}

void radix_tree_node_ctor(void* arg) {
    auto* n = static_cast<radix_tree_node*>(arg);
    memset(n, 0, sizeof(*n));
    INIT_LIST_HEAD(&n->owner_link);
}

// Grows the tree at the top until it covers index.
int radix_tree_extend(radix_tree* root, unsigned long index) {
    unsigned height = root->height + 1;
    while (index > maxindex(height)) height++;
    if (!root->root_entry) {
        root->height = height;
        return 0;
    }
    do {
        unsigned newheight = root->height + 1;
        radix_tree_node* n = radix_tree_node_alloc(root);
        if (!n) return -ENOMEM;
        for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
            if (root_tag_get(root, tag)) tag_set(n, tag, 0);
        n->position = newheight;
        n->used = 1;
        n->parent = nullptr;
        void* slot = root->root_entry;
        if (newheight > 1) {
            radix_tree_node* old = indirect_to_ptr(slot);
            old->parent = n;
            slot = old;
        }
        n->slots[0] = slot;
        rcu_assign_pointer(root->root_entry, ptr_to_indirect(n));
        root->height = newheight;
    } while (height > root->height);
    return 0;
}

// Makes the top hold its single entry when that is all it holds in slot 0.
bool radix_tree_shrink(radix_tree* root) {
    bool shrunk = false;
    while (root->height > 0) {
        radix_tree_node* to_free = indirect_to_ptr(root->root_entry);
        // A node counting a shadow is known to the page cache by its
        // address: it stays (its one entry is a shadow, not a page).
        if (to_free->used != 1 || !to_free->slots[0] || to_free->shadows) break;
        void* slot = to_free->slots[0];
        if (root->height > 1) {
            static_cast<radix_tree_node*>(slot)->parent = nullptr;
            slot = ptr_to_indirect(slot);
        }
        write_once(root->root_entry, slot);
        root->height--;
        // A reader still holding the old slot 0 must look again.
        if (root->height == 0)
            to_free->slots[0] = reinterpret_cast<void*>(reinterpret_cast<unsigned long>(to_free->slots[0]) |
                                                        RADIX_TREE_INDIRECT_PTR);
        radix_tree_node_free(to_free);
        shrunk = true;
    }
    return shrunk;
}

int radix_tree_cpu_notify(notifier*, unsigned long action, void* hcpu) {
    radix_tree_callback(action, static_cast<unsigned>(reinterpret_cast<unsigned long>(hcpu)));
    return NOTIFY_OK;
}

constinit notifier radix_tree_cpu_nb = {.notifier_call = radix_tree_cpu_notify, .next = nullptr,
                                              .priority = 0};

}  // namespace

void radix_tree_init() {
    radix_tree_node_cachep = kmem_cache_create("radix_tree_node", sizeof(radix_tree_node), 0,
                                               SLAB_PANIC | SLAB_RECLAIM_ACCOUNT, radix_tree_node_ctor);
    for (unsigned h = 0; h <= RADIX_TREE_MAX_PATH; h++) {
        unsigned bits = h * RADIX_TREE_MAP_SHIFT;
        height_to_maxindex[h] = bits >= 32 ? ~0UL : (1UL << bits) - 1;
    }
    register_cpu_notifier(&radix_tree_cpu_nb);
}

void radix_tree_callback(unsigned long action, unsigned int cpu) {
    if (action != RADIX_TREE_CPU_DEAD && action != (RADIX_TREE_CPU_DEAD | RADIX_TREE_CPU_TASKS_FROZEN)) return;
    radix_tree_preloads& rtp = per_cpu(radix_tree_preloads_pcpu, cpu);
    while (rtp.nr) {
        kmem_cache_free(radix_tree_node_cachep, rtp.nodes[--rtp.nr]);
        rtp.nodes[rtp.nr] = nullptr;
    }
}

int __radix_tree_preload(gfp_t gfp) {
    preempt_disable();
    while (this_cpu(radix_tree_preloads_pcpu).nr < static_cast<int>(RADIX_TREE_PRELOAD_SIZE)) {
        preempt_enable();
        auto* n = static_cast<radix_tree_node*>(kmem_cache_alloc(radix_tree_node_cachep, gfp));
        if (!n) return -ENOMEM;
        preempt_disable();
        radix_tree_preloads& rtp = this_cpu(radix_tree_preloads_pcpu);
        if (rtp.nr < static_cast<int>(RADIX_TREE_PRELOAD_SIZE))
            rtp.nodes[rtp.nr++] = n;
        else
            kmem_cache_free(radix_tree_node_cachep, n);
    }
    return 0;
}

int radix_tree_preload(gfp_t gfp) {
    WARN_ON_ONCE(!(gfp & __GFP_WAIT));
    return __radix_tree_preload(gfp);
}
EXPORT_SYMBOL(radix_tree_preload);

int radix_tree_maybe_preload(gfp_t gfp) {
    if (gfp & __GFP_WAIT) return __radix_tree_preload(gfp);
    preempt_disable();
    return 0;
}
EXPORT_SYMBOL(radix_tree_maybe_preload);

int __radix_tree_create(radix_tree* root, unsigned long index, radix_tree_node** nodep, void*** slotp) {
    if (index > maxindex(root->height)) {
        if (int error = radix_tree_extend(root, index)) return error;
    }
    radix_tree_node* slot = indirect_to_ptr(root->root_entry);
    radix_tree_node* node = nullptr;
    unsigned height = root->height;
    unsigned shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
    unsigned offset = 0;
    while (height > 0) {
        if (!slot) {
            if (!(slot = radix_tree_node_alloc(root))) return -ENOMEM;
            slot->position = height;
            slot->parent = node;
            if (node) {
                slot->position |= offset << RADIX_TREE_HEIGHT_SHIFT;
                rcu_assign_pointer(node->slots[offset], slot);
                node->used++;
            } else {
                rcu_assign_pointer(root->root_entry, ptr_to_indirect(slot));
            }
        }
        offset = (index >> shift) & RADIX_TREE_MAP_MASK;
        node = slot;
        slot = static_cast<radix_tree_node*>(node->slots[offset]);
        shift -= RADIX_TREE_MAP_SHIFT;
        height--;
    }
    if (nodep) *nodep = node;
    if (slotp) *slotp = node ? node->slots + offset : &root->root_entry;
    return 0;
}

int radix_tree_insert(radix_tree* root, unsigned long index, void* item) {
    BUG_ON(radix_tree_is_indirect_ptr(item));
    radix_tree_node* node;
    void** slot;
    if (int error = __radix_tree_create(root, index, &node, &slot)) return error;
    if (*slot) return -EEXIST;
    rcu_assign_pointer(*slot, item);
    if (node) {
        node->used++;
        BUG_ON(tag_get(node, 0, index & RADIX_TREE_MAP_MASK));
        BUG_ON(tag_get(node, 1, index & RADIX_TREE_MAP_MASK));
    } else {
        BUG_ON(root_tag_get(root, 0));
        BUG_ON(root_tag_get(root, 1));
    }
    return 0;
}

void* __radix_tree_lookup(radix_tree* root, unsigned long index, radix_tree_node** nodep, void*** slotp) {
restart:
    void* entry = rcu_dereference(root->root_entry);
    if (!entry) return nullptr;
    if (!radix_tree_is_indirect_ptr(entry)) {
        if (index > 0) return nullptr;
        if (nodep) *nodep = nullptr;
        if (slotp) *slotp = &root->root_entry;
        return entry;
    }
    radix_tree_node* node = indirect_to_ptr(entry);
    // The height comes from the node itself: the root's may be changing.
    unsigned height = node_height(node);
    if (index > maxindex(height)) return nullptr;
    unsigned shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
    radix_tree_node* parent;
    void** slot;
    do {
        parent = node;
        slot = node->slots + ((index >> shift) & RADIX_TREE_MAP_MASK);
        entry = rcu_dereference(*slot);
        if (!entry) return nullptr;
        node = static_cast<radix_tree_node*>(entry);
        shift -= RADIX_TREE_MAP_SHIFT;
        height--;
    } while (height > 0);
    // The tree shrank to height 0 under us.
    if (radix_tree_is_indirect_ptr(entry)) goto restart;
    if (nodep) *nodep = parent;
    if (slotp) *slotp = slot;
    return entry;
}

void* radix_tree_lookup(radix_tree* root, unsigned long index) {
    return __radix_tree_lookup(root, index, nullptr, nullptr);
}

void** radix_tree_lookup_slot(radix_tree* root, unsigned long index) {
    void** slot;
    if (!__radix_tree_lookup(root, index, nullptr, &slot)) return nullptr;
    return slot;
}
EXPORT_SYMBOL(radix_tree_lookup_slot);

void* radix_tree_tag_set(radix_tree* root, unsigned long index, unsigned int tag) {
    unsigned height = root->height;
    BUG_ON(index > maxindex(height));
    void* slot = indirect_to_ptr(root->root_entry);
    unsigned shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
    while (height > 0) {
        auto* node = static_cast<radix_tree_node*>(slot);
        unsigned offset = (index >> shift) & RADIX_TREE_MAP_MASK;
        if (!tag_get(node, tag, offset)) tag_set(node, tag, offset);
        slot = node->slots[offset];
        BUG_ON(!slot);
        shift -= RADIX_TREE_MAP_SHIFT;
        height--;
    }
    if (slot && !root_tag_get(root, tag)) root_tag_set(root, tag);
    return slot;
}
EXPORT_SYMBOL(radix_tree_tag_set);

void* radix_tree_tag_clear(radix_tree* root, unsigned long index, unsigned int tag) {
    radix_tree_node* node;
    void* item = __radix_tree_lookup(root, index, &node, nullptr);
    if (!item) return nullptr;
    unsigned offset = index & RADIX_TREE_MAP_MASK;
    while (node) {
        if (!tag_get(node, tag, offset)) return item;
        tag_clear(node, tag, offset);
        if (any_tag_set(node, tag)) return item;
        offset = node_offset(node);
        node = node->parent;
    }
    if (root_tag_get(root, tag)) root_tag_clear(root, tag);
    return item;
}
EXPORT_SYMBOL(radix_tree_tag_clear);

int radix_tree_tag_get(radix_tree* root, unsigned long index, unsigned int tag) {
    if (!root_tag_get(root, tag)) return 0;
    void* entry = rcu_dereference(root->root_entry);
    if (!entry) return 0;
    if (!radix_tree_is_indirect_ptr(entry)) return index == 0;
    radix_tree_node* node = indirect_to_ptr(entry);
    unsigned height = node_height(node);
    if (index > maxindex(height)) return 0;
    unsigned shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
    for (;;) {
        if (!node) return 0;
        unsigned offset = (index >> shift) & RADIX_TREE_MAP_MASK;
        if (!tag_get(node, tag, offset)) return 0;
        if (height == 1) return 1;
        node = static_cast<radix_tree_node*>(rcu_dereference(node->slots[offset]));
        shift -= RADIX_TREE_MAP_SHIFT;
        height--;
    }
}
EXPORT_SYMBOL(radix_tree_tag_get);

int radix_tree_tagged(radix_tree* root, unsigned int tag) { return root_tag_get(root, tag); }
EXPORT_SYMBOL(radix_tree_tagged);

unsigned long radix_tree_range_tag_if_tagged(radix_tree* root, unsigned long* first_indexp,
                                             unsigned long last_index, unsigned long nr_to_tag,
                                             unsigned int iftag, unsigned int settag) {
    unsigned height = root->height;
    unsigned long index = *first_indexp;
    last_index = min(last_index, maxindex(height));
    if (index > last_index || !nr_to_tag) return 0;
    if (!root_tag_get(root, iftag)) {
        *first_indexp = last_index + 1;
        return 0;
    }
    if (height == 0) {
        *first_indexp = last_index + 1;
        root_tag_set(root, settag);
        return 1;
    }
    unsigned long tagged = 0;
    unsigned shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
    radix_tree_node* node = indirect_to_ptr(root->root_entry);
    for (;;) {
        unsigned offset = (index >> shift) & RADIX_TREE_MAP_MASK;
        if (node->slots[offset] && tag_get(node, iftag, offset)) {
            if (shift) {
                node = static_cast<radix_tree_node*>(node->slots[offset]);
                shift -= RADIX_TREE_MAP_SHIFT;
                continue;
            }
            // A leaf slot: tag it and its ancestors up to one already tagged.
            tagged++;
            tag_set(node, settag, offset);
            for (radix_tree_node* n = node; n->parent; n = n->parent) {
                unsigned up = node_offset(n);
                if (tag_get(n->parent, settag, up)) break;
                tag_set(n->parent, settag, up);
            }
        }
        // The next slot at this level.
        u64 next = ((static_cast<u64>(index) >> shift) + 1) << shift;
        if (next > 0xffffffffULL) {
            index = 0;
            break;
        }
        index = static_cast<unsigned long>(next);
        if (index > last_index || tagged >= nr_to_tag) break;
        // Climb out of finished nodes.
        while (((index >> shift) & RADIX_TREE_MAP_MASK) == 0 && node->parent) {
            node = node->parent;
            shift += RADIX_TREE_MAP_SHIFT;
        }
    }
    if (tagged > 0) root_tag_set(root, settag);
    *first_indexp = index;
    return tagged;
}
EXPORT_SYMBOL(radix_tree_range_tag_if_tagged);

void** radix_tree_next_chunk(radix_tree* root, radix_cursor* iter, unsigned flags) {
    unsigned tag = flags & RADIX_TREE_ITER_TAG_MASK;
    bool tagged = flags & RADIX_TREE_ITER_TAGGED;
    if (tagged && !root_tag_get(root, tag)) return nullptr;
    unsigned long index = iter->chunk_end;
    // The previous chunk ended at the top of the index space.
    if (!index && iter->index) return nullptr;
    void* entry = rcu_dereference(root->root_entry);
    if (!radix_tree_is_indirect_ptr(entry)) {
        if (entry && !index) {
            iter->index = 0;
            iter->chunk_end = 1;
            iter->tag_bits = 1;
            return &root->root_entry;
        }
        return nullptr;
    }
    radix_tree_node* rnode = indirect_to_ptr(entry);
    radix_tree_node* node;
    unsigned shift, offset;
restart:
    shift = (node_height(rnode) - 1) * RADIX_TREE_MAP_SHIFT;
    offset = static_cast<u64>(index) >> shift;
    if (offset >= RADIX_TREE_MAP_SIZE) return nullptr;
    node = rnode;
    for (;;) {
        bool present = tagged ? tag_get(node, tag, offset) : node->slots[offset] != nullptr;
        if (!present) {
            if (flags & RADIX_TREE_ITER_CONTIG) return nullptr;
            if (tagged) {
                offset = find_tag(node, tag, offset + 1);
            } else {
                while (++offset < RADIX_TREE_MAP_SIZE)
                    if (node->slots[offset]) break;
            }
            u64 span_mask = (static_cast<u64>(RADIX_TREE_MAP_SIZE) << shift) - 1;
            u64 next = (static_cast<u64>(index) & ~span_mask) + (static_cast<u64>(offset) << shift);
            if (next > 0xffffffffULL || next == 0) return nullptr;  // wrapped
            index = static_cast<unsigned long>(next);
            if (offset == RADIX_TREE_MAP_SIZE) goto restart;
        }
        if (!shift) break;
        node = static_cast<radix_tree_node*>(rcu_dereference(node->slots[offset]));
        // A concurrent deletion took the subtree away.
        if (!node || radix_tree_is_indirect_ptr(node)) goto restart;
        shift -= RADIX_TREE_MAP_SHIFT;
        offset = (index >> shift) & RADIX_TREE_MAP_MASK;
    }
    iter->index = index;
    iter->chunk_end = (index | RADIX_TREE_MAP_MASK) + 1;
    if (tagged) {
        unsigned word = offset / 32, bit = offset % 32;
        iter->tag_bits = node->tag_bits[tag][word] >> bit;
        // At most 32 slots a chunk: the tag word is 32 bits.
        if (word < RADIX_TREE_TAG_LONGS - 1) {
            if (bit) iter->tag_bits |= node->tag_bits[tag][word + 1] << (32 - bit);
            iter->chunk_end = index + 32;
        }
    }
    return node->slots + offset;
}
EXPORT_SYMBOL(radix_tree_next_chunk);

namespace {

// The entries of a plain or tagged walk (flags as for radix_tree_next_chunk).
unsigned gang_lookup_entries(radix_tree* root, void** results, unsigned long first_index, unsigned max_items,
                             unsigned flags) {
    if (!max_items) return 0;
    unsigned ret = 0;
    radix_cursor iter;
    for (void** slot = radix_tree_iter_init(&iter, first_index);
         slot || (slot = radix_tree_next_chunk(root, &iter, flags)); slot = radix_tree_next_slot(slot, &iter, flags)) {
        void* entry = rcu_dereference(*slot);
        if (!entry) continue;
        // The slot changed meaning since the walk found it: it is the
        // root's entry of a tree that has grown since (a node now), or the
        // freed top's slot 0 after a shrink to height 0.
        if (radix_tree_deref_retry(entry)) {
            slot = radix_tree_iter_retry(&iter);
            continue;
        }
        results[ret] = entry;
        if (++ret == max_items) break;
    }
    return ret;
}

}  // namespace

unsigned int radix_tree_gang_lookup(radix_tree* root, void** results, unsigned long first_index,
                                    unsigned int max_items) {
    return gang_lookup_entries(root, results, first_index, max_items, 0);
}

unsigned int radix_tree_gang_lookup_slot(radix_tree* root, void*** results, unsigned long* indices,
                                         unsigned long first_index, unsigned int max_items) {
    if (!max_items) return 0;
    unsigned ret = 0;
    radix_cursor iter;
    void** slot;
    radix_tree_for_each_slot(slot, root, &iter, first_index) {
        results[ret] = slot;
        if (indices) indices[ret] = iter.index;
        if (++ret == max_items) break;
    }
    return ret;
}
EXPORT_SYMBOL(radix_tree_gang_lookup_slot);

unsigned int radix_tree_gang_lookup_tag(radix_tree* root, void** results, unsigned long first_index,
                                        unsigned int max_items, unsigned int tag) {
    return gang_lookup_entries(root, results, first_index, max_items, RADIX_TREE_ITER_TAGGED | tag);
}
EXPORT_SYMBOL(radix_tree_gang_lookup_tag);

unsigned int radix_tree_gang_lookup_tag_slot(radix_tree* root, void*** results,
                                             unsigned long first_index, unsigned int max_items,
                                             unsigned int tag) {
    if (!max_items) return 0;
    unsigned ret = 0;
    radix_cursor iter;
    void** slot;
    radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
        results[ret] = slot;
        if (++ret == max_items) break;
    }
    return ret;
}
EXPORT_SYMBOL(radix_tree_gang_lookup_tag_slot);

bool __radix_tree_delete_node(radix_tree* root, radix_tree_node* node) {
    bool deleted = false;
    do {
        if (node->used) {
            if (node == indirect_to_ptr(root->root_entry)) deleted |= radix_tree_shrink(root);
            return deleted;
        }
        radix_tree_node* parent = node->parent;
        if (parent) {
            parent->slots[node_offset(node)] = nullptr;
            parent->used--;
        } else {
            root_tag_clear_all(root);
            root->height = 0;
            root->root_entry = nullptr;
        }
        radix_tree_node_free(node);
        deleted = true;
        node = parent;
    } while (node);
    return deleted;
}

void* radix_tree_delete_item(radix_tree* root, unsigned long index, void* item) {
    radix_tree_node* node;
    void** slot;
    void* entry = __radix_tree_lookup(root, index, &node, &slot);
    if (!entry || (item && entry != item)) return nullptr;
    if (!node) {
        root_tag_clear_all(root);
        root->root_entry = nullptr;
        return entry;
    }
    unsigned offset = index & RADIX_TREE_MAP_MASK;
    for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
        if (tag_get(node, tag, offset)) radix_tree_tag_clear(root, index, tag);
    node->slots[offset] = nullptr;
    node->used--;
    __radix_tree_delete_node(root, node);
    return entry;
}
EXPORT_SYMBOL(radix_tree_delete_item);

void* radix_tree_delete(radix_tree* root, unsigned long index) { return radix_tree_delete_item(root, index, nullptr); }

unsigned long radix_tree_locate_item(radix_tree* root, void* item) {
    radix_cursor iter;
    void** slot;
    rcu_read_lock();
    radix_tree_for_each_slot(slot, root, &iter, 0) {
        void* entry = rcu_dereference(*slot);
        if (radix_tree_deref_retry(entry)) {
            slot = radix_tree_iter_retry(&iter);
            continue;
        }
        if (entry == item) {
            rcu_read_unlock();
            return iter.index;
        }
    }
    rcu_read_unlock();
    return ~0UL;
}
