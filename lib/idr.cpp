// Identifier allocators: idr (identifier -> pointer) and ida (bits only).
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/err.h>
#include <ulvek/export.h>
#include <ulvek/idr.h>
#include <ulvek/kernel.h>
#include <ulvek/percpu.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

// Maps integer identifiers to pointers with a radix tree whose layers each resolve IDR_BITS of the
// identifier, and builds a bits-only allocator on the same tree. Allocation grows the tree at the
// top, descends to the lowest free slot from the start given and records the path, along which
// full marks are carried upward. Removal clears those marks on the way down and frees emptied
// layers after an RCU grace period, so lookups may overlap changes. Outside the spare lists and
// the ida_simple functions no lock is taken, so callers serialise changes themselves.
constinit kmem_cache* idr_layer_cache;
// Layers set aside by idr_preload for allocations that may not sleep.
constinit DEFINE_PER_CPU(idr_layer*, idr_preload_head);
constinit DEFINE_PER_CPU(int, idr_preload_cnt);
// guards: every ida reached through ida_simple_get and ida_simple_remove
DEFINE_SPINLOCK(simple_ida_lock);

// The path of layers from a leaf (entry 0) up to the top; null above it.
using layer_path = idr_layer* [MAX_IDR_LEVEL + 1];

// Largest identifier a tree of the given number of layers can hold.
inline int idr_max(int layers) {
    // Capped because the layers may cover more bits than MAX_IDR_SHIFT. With no layers the result
    // is 0, so id 0 passes the range check on an empty tree and callers must still test for a null
    // layer.
    int bits = min(layers * IDR_BITS, MAX_IDR_SHIFT);
    return static_cast<int>((1U << bits) - 1);
}

inline void mark_bit(unsigned long* map, unsigned n) { map[BIT_WORD(n)] |= BIT_MASK(n); }
inline void unmark_bit(unsigned long* map, unsigned n) { map[BIT_WORD(n)] &= ~BIT_MASK(n); }

idr_layer* cache_alloc(gfp_t gfp) { return static_cast<idr_layer*>(kmem_cache_zalloc(idr_layer_cache, gfp)); }

// Spare layers are chained through slot 0.
void move_to_free_list(idr* idp, idr_layer* p) {
    spin_irqsave_guard guard(&idp->spare_lock);
    p->slots[0] = idp->spare_layers;
    idp->spare_layers = p;
    idp->spare_count++;
}

idr_layer* get_from_free_list(idr* idp) {
    spin_irqsave_guard guard(&idp->spare_lock);
    idr_layer* p = idp->spare_layers;
    if (p) {
        idp->spare_layers = p->slots[0];
        idp->spare_count--;
        // The link must go, or slot 0 of the reused layer would look like a child.
        p->slots[0] = nullptr;
    }
    return p;
}

// The ida (layer_idr set) uses only its own spare layers; everyone else asks
// the cache, then this CPU's preloaded layers, then the cache once more so
// that the failure is reported.
idr_layer* idr_layer_alloc(gfp_t gfp, idr* layer_idr) {
    if (layer_idr) return get_from_free_list(layer_idr);
    if (idr_layer* n = cache_alloc(gfp | __GFP_NOWARN)) return n;
    // The per-CPU list is changed without disabling interrupts, so an interrupt handler must leave
    // it alone.
    if (!in_interrupt()) {
        unsigned cpu = smp_processor_id();
        if (idr_layer* n = per_cpu(idr_preload_head, cpu)) {
            per_cpu(idr_preload_head, cpu) = n->slots[0];
            per_cpu(idr_preload_cnt, cpu)--;
            n->slots[0] = nullptr;
            return n;
        }
    }
    return cache_alloc(gfp);
}

void idr_layer_rcu_free(rcu_callback* head) {
    kmem_cache_free(idr_layer_cache, container_of(head, idr_layer, rcu));
}

void free_layer(idr* idp, idr_layer* p) {
    // The cached leaf is dropped before the layer goes, and freeing waits for an RCU grace period
    // because lookups may still stand on the layer.
    if (idp->last_leaf == p) RCU_INIT_POINTER(idp->last_leaf, nullptr);
    call_rcu_sched(&p->rcu, idr_layer_rcu_free);
}

// Marks the identifier's leaf slot full and each ancestor slot whose layer
// became full.
void idr_mark_full(layer_path pa, int id) {
    // A set bit means that nothing is free anywhere below that slot, which lets sub_alloc skip
    // whole subtrees. Climbing stops at the first layer with a free slot, or at the null above the
    // top.
    idr_layer* p = pa[0];
    int l = 0;
    mark_bit(p->full_bits, id & IDR_MASK);
    while (bitmap_full(p->full_bits, IDR_SIZE)) {
        if (!(p = pa[++l])) break;
        id >>= IDR_BITS;
        mark_bit(p->full_bits, id & IDR_MASK);
    }
}

// Descends from the top to the lowest free leaf slot at or above
// *starting_id, allocating missing layers on the way. Returns the id, or
// -EAGAIN with *starting_id raised when the tree must grow first.
int sub_alloc(idr* idp, int* starting_id, layer_path pa, gfp_t gfp, idr* layer_idr) {
    int id = *starting_id;
restart:
    idr_layer* p = idp->top_layer;
    int l = idp->depth;
    pa[l--] = nullptr;
    for (;;) {
        int n = (id >> (IDR_BITS * l)) & IDR_MASK;
        int m = find_next_zero_bit(p->full_bits, IDR_SIZE, n);
        if (m == IDR_SIZE) {
            // Nothing free below this layer: next slot of the parent.
            l++;
            int oid = id;
            // Clears the digits below the parent's and adds one to its digit. With 8 bits a layer,
            // say, id 0x305 and a leaf with nothing free from 5 on give 0x400. 64 bits keep the
            // step past the highest id from overflowing.
            u64 next = ((static_cast<u64>(id) >> (IDR_BITS * l)) + 1) << (IDR_BITS * l);
            if (next > static_cast<u64>(idr_max(idp->depth))) {
                if (next >= MAX_IDR_BIT) return -ENOSPC;
                *starting_id = static_cast<int>(next);
                return -EAGAIN;
            }
            id = static_cast<int>(next);
            p = pa[l];
            BUG_ON(!p);
            // pa[l] fits just while the digits above it are unchanged. A carry, such as 0x1fff0 to
            // 0x20000, leads into another subtree, so the path is built again from the top.
            if ((id ^ oid) >> (IDR_BITS * (l + 1))) goto restart;
            continue;
        }
        if (m != n) {
            int sh = IDR_BITS * l;
            // Swaps digit n for m and zeroes the digits below, so the search goes on at the lowest
            // id under slot m: with 8-bit digits, 0x305 and m = 7 at layer 1 give 0x700.
            id = ((id >> sh) ^ n ^ m) << sh;
        }
        if (static_cast<unsigned>(id) >= MAX_IDR_BIT) return -ENOSPC;
        if (l == 0) break;
        if (!p->slots[m]) {
            idr_layer* n = idr_layer_alloc(gfp, layer_idr);
            if (!n) return -ENOMEM;
            n->id_prefix = id & ~idr_max(l);
            n->height = l - 1;
            // Prefix and height are set before this store, since RCU readers can reach the layer
            // from here on.
            rcu_assign_pointer(p->slots[m], n);
            p->used++;
        }
        pa[l--] = p;
        p = p->slots[m];
    }
    pa[l] = p;
    return id;
}

// Finds a free slot at or above starting_id and fills pa, but stores nothing in the slot: the
// caller sets it, counts it in used and marks it full. Returns the id or a negative errno. Layers
// added on the way may stay even if the caller gives up.
int idr_get_empty_slot(idr* idp, int starting_id, layer_path pa, gfp_t gfp, idr* layer_idr) {
    int id = starting_id;
build_up:
    idr_layer* p = idp->top_layer;
    int layers = idp->depth;
    if (!p) {
        if (!(p = idr_layer_alloc(gfp, layer_idr))) return -ENOMEM;
        p->height = 0;
        layers = 1;
    }
    // Grow at the top until the tree covers id.
    while (id > idr_max(layers)) {
        layers++;
        if (!p->used) {
            // A fresh empty top is raised rather than stacked.
            WARN_ON_ONCE(p->id_prefix);
            p->height++;
            continue;
        }
        idr_layer* n = idr_layer_alloc(gfp, layer_idr);
        if (!n) {
            // Give back what this call added, keeping the tree as it was.
            for (; p && p != idp->top_layer; p = n) {
                n = p->slots[0];
                p->slots[0] = nullptr;
                p->used = 0;
                bitmap_zero(p->full_bits, IDR_SIZE);
                move_to_free_list(idp, p);
            }
            return -ENOMEM;
        }
        n->slots[0] = p;
        n->used = 1;
        n->height = layers - 1;
        n->id_prefix = id & ~idr_max(layers);
        // A full old top must appear full in slot 0 of the new one, or sub_alloc would descend
        // into it in vain.
        if (bitmap_full(p->full_bits, IDR_SIZE)) mark_bit(n->full_bits, 0);
        p = n;
    }
    rcu_assign_pointer(idp->top_layer, p);
    idp->depth = layers;
    int v = sub_alloc(idp, &id, pa, gfp, layer_idr);
    if (v == -EAGAIN) goto build_up;
    return v;
}

void idr_remove_warning(int id) { WARN(1, "idr_remove called for id=%d which is not allocated.\n", id); }

// Frees the identifier's leaf slot and every layer that became empty.
void sub_remove(idr* idp, int shift, int id) {
    // refs[k] is the slot (or top_layer) that refers to the layer on the
    // path at depth k; refs[0] is a null sentinel.
    idr_layer** refs[MAX_IDR_LEVEL + 2];
    int k = 0;
    refs[k] = nullptr;
    refs[++k] = &idp->top_layer;
    idr_layer* p = idp->top_layer;
    // Full bits are cleared before the id is known to be allocated. For a free id this changes
    // nothing: a set bit would mean that the whole subtree is in use, so they are clear already.
    while (shift > 0 && p) {
        int n = (id >> shift) & IDR_MASK;
        unmark_bit(p->full_bits, n);
        refs[++k] = &p->slots[n];
        p = p->slots[n];
        shift -= IDR_BITS;
    }
    int n = id & IDR_MASK;
    if (!p || !bitmap_test(p->full_bits, n)) {
        idr_remove_warning(id);
        return;
    }
    unmark_bit(p->full_bits, n);
    RCU_INIT_POINTER(p->slots[n], nullptr);
    idr_layer* to_free = nullptr;
    // An emptied layer takes one off its parent's used count, so the climb goes on while counts
    // reach 0. Each layer is unlinked before it goes to free_layer, so no new reader can reach it.
    while (refs[k] && !--((*refs[k])->used)) {
        if (to_free) free_layer(idp, to_free);
        to_free = *refs[k];
        *refs[k--] = nullptr;
    }
    if (!refs[k]) idp->depth = 0;
    if (to_free) free_layer(idp, to_free);
}

void free_subtree(idr* idp, idr_layer* p) {
    // Slots of a leaf hold callers' pointers, which must not be followed as layers.
    if (p->height > 0)
        for (int i = 0; i < IDR_SIZE; i++)
            if (p->slots[i]) free_subtree(idp, p->slots[i]);
    free_layer(idp, p);
}

int idr_has_entry(int, void*, void*) { return 1; }

int fill_spares(idr* idp, gfp_t gfp) {
    while (idp->spare_count < MAX_IDR_FREE) {
        idr_layer* n = cache_alloc(gfp);
        if (!n) return 0;
        move_to_free_list(idp, n);
    }
    return 1;
}

// Takes ownership of chunk: it becomes the one spare or, if there is a spare already, is freed
// once the lock is released. kfree of null does nothing, which covers the first case.
void keep_spare_chunk(ida* a, ida_chunk* chunk) {
    {
        spin_irqsave_guard guard(&a->tree.spare_lock);
        if (!a->spare_chunk) {
            a->spare_chunk = chunk;
            chunk = nullptr;
        }
    }
    kfree(chunk);
}

}  // namespace

// Must run before the first layer is allocated. SLAB_PANIC turns a failure into a panic, so no
// result is checked.
void idr_init_cache() {
    idr_layer_cache = kmem_cache_create("idr_layer_cache", sizeof(idr_layer), 0, SLAB_PANIC, nullptr);
}

void idr_init(idr* idp) {
    memset(idp, 0, sizeof(*idp));
    spin_lock_init(&idp->spare_lock);
}
EXPORT_SYMBOL(idr_init);

// Sets layers aside while sleeping is still allowed, ahead of an idr_alloc that may not sleep.
// Returns with preemption disabled, even when memory ran out, and the caller must enable it again
// after allocating.
void idr_preload(gfp_t gfp) {
    WARN_ON_ONCE(in_interrupt());
    preempt_disable();
    unsigned cpu = smp_processor_id();
    while (per_cpu(idr_preload_cnt, cpu) < MAX_IDR_FREE) {
        preempt_enable();
        idr_layer* n = cache_alloc(gfp);
        preempt_disable();
        if (!n) break;
        n->slots[0] = per_cpu(idr_preload_head, cpu);
        per_cpu(idr_preload_head, cpu) = n;
        per_cpu(idr_preload_cnt, cpu)++;
    }
}
EXPORT_SYMBOL(idr_preload);

// end is exclusive, and 0 or less means no limit. The id found is the lowest free one from start,
// so if it exceeds max the range is full and the slot is left unfilled.
int idr_alloc(idr* idp, void* ptr, int start, int end, gfp_t gfp) {
    int max = end > 0 ? end - 1 : 0x7fffffff;
    if (WARN_ON_ONCE(start < 0)) return -EINVAL;
    if (max < start) return -ENOSPC;
    layer_path pa;
    int id = idr_get_empty_slot(idp, start, pa, gfp, nullptr);
    if (id < 0) return id;
    if (id > max) return -ENOSPC;
    rcu_assign_pointer(idp->last_leaf, pa[0]);
    rcu_assign_pointer(pa[0]->slots[id & IDR_MASK], static_cast<idr_layer*>(ptr));
    pa[0]->used++;
    // One pointer fills a leaf slot, so its full bit doubles as the record that the id is
    // allocated, even when ptr is null.
    idr_mark_full(pa, id);
    return id;
}
EXPORT_SYMBOL(idr_alloc);

int idr_alloc_cyclic(idr* idp, void* ptr, int start, int end, gfp_t gfp) {
    // With start 1, end 5 and the cursor at 5, this try fails with -ENOSPC and the second looks
    // from 1 again.
    int id = idr_alloc(idp, ptr, max(start, idp->next_cyclic), end, gfp);
    if (id == -ENOSPC) id = idr_alloc(idp, ptr, start, end, gfp);
    // After 2^31 - 1 the cursor wraps negative, and start wins next time.
    if (id >= 0) idp->next_cyclic = static_cast<int>(static_cast<unsigned>(id) + 1);
    return id;
}
EXPORT_SYMBOL(idr_alloc_cyclic);

void* idr_find_slowpath(idr* idp, int id) {
    if (id < 0) return nullptr;
    idr_layer* p = rcu_dereference(idp->top_layer);
    if (!p) return nullptr;
    // The height comes from the layer in hand, not from idp->depth, which may change while a
    // lookup runs under RCU.
    int n = (p->height + 1) * IDR_BITS;
    if (id > idr_max(p->height + 1)) return nullptr;
    while (n > 0 && p) {
        n -= IDR_BITS;
        p = rcu_dereference(p->slots[(id >> n) & IDR_MASK]);
    }
    return p;
}
EXPORT_SYMBOL(idr_find_slowpath);

void* idr_replace(idr* idp, void* ptr, int id) {
    if (id < 0) return ERR_PTR(-EINVAL);
    idr_layer* p = idp->top_layer;
    if (!p) return ERR_PTR(-ENOENT);
    if (id > idr_max(p->height + 1)) return ERR_PTR(-ENOENT);
    for (int n = p->height * IDR_BITS; n > 0 && p; n -= IDR_BITS) p = p->slots[(id >> n) & IDR_MASK];
    int n = id & IDR_MASK;
    // The full bit, not the pointer, decides whether the id is allocated, so an entry holding null
    // can be replaced.
    if (!p || !bitmap_test(p->full_bits, n)) return ERR_PTR(-ENOENT);
    void* old = p->slots[n];
    rcu_assign_pointer(p->slots[n], static_cast<idr_layer*>(ptr));
    return old;
}
EXPORT_SYMBOL(idr_replace);

void idr_remove(idr* idp, int id) {
    if (id < 0) return;
    if (id > idr_max(idp->depth)) {
        idr_remove_warning(id);
        return;
    }
    sub_remove(idp, (idp->depth - 1) * IDR_BITS, id);
    idr_layer* top = idp->top_layer;
    // Shrink by one level when everything sits under slot 0.
    if (top && top->used == 1 && idp->depth > 1 && top->slots[0]) {
        // Slot 0 of the old top is kept: readers that already hold that layer still find the tree
        // through it.
        rcu_assign_pointer(idp->top_layer, top->slots[0]);
        --idp->depth;
        top->used = 0;
        bitmap_zero(top->full_bits, IDR_SIZE);
        free_layer(idp, top);
    }
}
EXPORT_SYMBOL(idr_remove);

// Visits entries in ascending id order and stops at the first nonzero result of fn, returning it.
// Entries holding null are passed over, since the walk sees just pointers.
int idr_for_each(idr* idp, int (*fn)(int, void*, void*), void* data) {
    idr_layer* pa[MAX_IDR_LEVEL + 1];
    idr_layer** paa = &pa[0];
    // The number of layers comes from the top the walk holds: under RCU,
    // depth may already describe a top that has grown or shrunk since.
    idr_layer* p = rcu_dereference(idp->top_layer);
    if (!p) return 0;
    int layers = p->height + 1;
    int n = layers * IDR_BITS;
    int max = idr_max(layers);
    int id = 0;
    while (id >= 0 && id <= max) {
        while (n > 0 && p) {
            n -= IDR_BITS;
            *paa++ = p;
            p = rcu_dereference(p->slots[(id >> n) & IDR_MASK]);
        }
        if (p) {
            if (int error = fn(id, p, data)) return error;
        }
        // Past 2^31 - 1 the id turns negative and the walk ends.
        id = static_cast<int>(static_cast<unsigned>(id) + (1u << n));
        // Climb while the step carried out of the current layer's span.
        while (paa > pa && n < 32 - __builtin_clz(id)) {
            n += IDR_BITS;
            p = *--paa;
        }
        if (paa == pa && n < 32 - __builtin_clz(id)) break;
    }
    return 0;
}
EXPORT_SYMBOL(idr_for_each);

// *nextid is the start and, on a hit, the id found. To go on, the caller adds one first, or the
// same entry comes back.
void* idr_get_next(idr* idp, int* nextid) {
    int id = *nextid;
    if (id < 0) return nullptr;
    idr_layer* pa[MAX_IDR_LEVEL + 1];
    idr_layer** paa = &pa[0];
    idr_layer* p = *paa = rcu_dereference(idp->top_layer);
    if (!p) return nullptr;
    int n = (p->height + 1) * IDR_BITS;
    int max = idr_max(p->height + 1);
    while (id >= 0 && id <= max) {
        p = *paa;
        while (n > 0 && p) {
            n -= IDR_BITS;
            p = rcu_dereference(p->slots[(id >> n) & IDR_MASK]);
            *++paa = p;
        }
        if (p) {
            *nextid = id;
            return p;
        }
        // Round up so that an unaligned start cannot skip identifiers.
        u64 next = ALIGN_UP(static_cast<u64>(id) + 1, 1ULL << n);
        if (next > static_cast<u64>(max)) break;
        id = static_cast<int>(next);
        // id is at least 1 here, as __builtin_clz needs. The climb ends at a layer whose span of
        // 2^n ids from 0 takes in the new id.
        while (n < 32 - __builtin_clz(id)) {
            n += IDR_BITS;
            --paa;
        }
    }
    return nullptr;
}
EXPORT_SYMBOL(idr_get_next);

bool idr_is_empty(idr* idp) { return !idr_for_each(idp, idr_has_entry, nullptr); }
EXPORT_SYMBOL(idr_is_empty);

void idr_destroy(idr* idp) {
    idr_layer* top = idp->top_layer;
    // Unlinked first, so that new lookups find an empty tree while the layers await their grace
    // period. The callers' own objects are not freed.
    RCU_INIT_POINTER(idp->top_layer, nullptr);
    if (top) free_subtree(idp, top);
    idp->depth = 0;
    while (idr_layer* p = get_from_free_list(idp)) kmem_cache_free(idr_layer_cache, p);
}
EXPORT_SYMBOL(idr_destroy);

// ---- ida ----

void ida_init(ida* a) {
    memset(a, 0, sizeof(*a));
    idr_init(&a->tree);
}
EXPORT_SYMBOL(ida_init);

// Allocates ahead of ida_get_new_above, which takes its memory from the spares alone. Returns 1
// when they are filled and 0 when memory ran out.
int ida_pre_get(ida* a, gfp_t gfp) {
    if (!fill_spares(&a->tree, gfp)) return 0;
    if (!a->spare_chunk) {
        auto* chunk = static_cast<ida_chunk*>(kmalloc(sizeof(ida_chunk), gfp));
        if (!chunk) return 0;
        keep_spare_chunk(a, chunk);
    }
    return 1;
}
EXPORT_SYMBOL(ida_pre_get);

// A tree slot stands for a chunk of IDA_BITMAP_BITS ids, so IDA_BITMAP_BITS + 5 is bit 5 of chunk
// 1. When a spare is lacking the result is -EAGAIN, and the caller runs ida_pre_get and tries
// again.
int ida_get_new_above(ida* a, int starting_id, int* p_id) {
    layer_path pa;
    int chunk = starting_id / IDA_BITMAP_BITS;
    int offset = starting_id % IDA_BITMAP_BITS;
    for (;;) {
        int t = idr_get_empty_slot(&a->tree, chunk, pa, 0, &a->tree);
        if (t < 0) return t == -ENOMEM ? -EAGAIN : t;
        if (static_cast<u64>(t) * IDA_BITMAP_BITS >= MAX_IDR_BIT) return -ENOSPC;
        // The offset applies just to the chunk asked for; in a later one the search starts at bit
        // 0.
        if (t != chunk) offset = 0;
        chunk = t;

        auto*& slot = reinterpret_cast<ida_chunk*&>(pa[0]->slots[t & IDR_MASK]);
        ida_chunk* bitmap = slot;
        if (!bitmap) {
            {
                spin_irqsave_guard guard(&a->tree.spare_lock);
                bitmap = a->spare_chunk;
                a->spare_chunk = nullptr;
            }
            if (!bitmap) return -EAGAIN;
            memset(bitmap, 0, sizeof(*bitmap));
            rcu_assign_pointer(slot, bitmap);
            pa[0]->used++;
        }
        unsigned bit = find_next_zero_bit(bitmap->bits, IDA_BITMAP_BITS, offset);
        // The chunk's free bits all lie below the offset, so the search moves to the next chunk.
        if (bit == IDA_BITMAP_BITS) {
            chunk = t + 1;
            offset = 0;
            continue;
        }
        int id = static_cast<int>(static_cast<unsigned>(t) * IDA_BITMAP_BITS + bit);
        if (id < 0) return -ENOSPC;
        mark_bit(bitmap->bits, bit);
        // Unlike an idr slot, a chunk is marked full when its last bit is taken, so until then the
        // tree keeps offering it.
        if (++bitmap->busy_count == static_cast<int>(IDA_BITMAP_BITS)) idr_mark_full(pa, t);
        *p_id = id;
        // Spare memory goes back one layer per allocation.
        if (a->tree.spare_count || a->spare_chunk) {
            if (idr_layer* p = get_from_free_list(&a->tree)) kmem_cache_free(idr_layer_cache, p);
        }
        return 0;
    }
}
EXPORT_SYMBOL(ida_get_new_above);

void ida_remove(ida* a, int id) {
    idr* tree = &a->tree;
    int chunk = id / IDA_BITMAP_BITS;
    int offset = id % IDA_BITMAP_BITS;
    if (id < 0 || chunk > idr_max(tree->depth)) goto err;
    {
        idr_layer* p = tree->top_layer;
        for (int shift = (tree->depth - 1) * IDR_BITS; shift > 0 && p; shift -= IDR_BITS) {
            int n = (chunk >> shift) & IDR_MASK;
            unmark_bit(p->full_bits, n);
            p = p->slots[n];
        }
        if (!p) goto err;
        int n = chunk & IDR_MASK;
        unmark_bit(p->full_bits, n);
        auto* bitmap = reinterpret_cast<ida_chunk*>(p->slots[n]);
        if (!bitmap || !bitmap_test(bitmap->bits, offset)) goto err;
        unmark_bit(bitmap->bits, offset);
        if (--bitmap->busy_count == 0) {
            // idr_remove expects the chunk's slot to look allocated.
            mark_bit(p->full_bits, n);
            idr_remove(tree, chunk);
            keep_spare_chunk(a, bitmap);
        }
        return;
    }
err:
    WARN(1, "ida_remove called for id=%d which is not allocated.\n", id);
}
EXPORT_SYMBOL(ida_remove);

void ida_destroy(ida* a) {
    // Chunk bitmaps of identifiers still allocated are released too.
    idr_for_each(
        &a->tree, [](int, void* p, void*) { kfree(p); return 0; }, nullptr);
    // The chunks go first, as the walk over them needs the tree.
    idr_destroy(&a->tree);
    kfree(a->spare_chunk);
    a->spare_chunk = nullptr;
}
EXPORT_SYMBOL(ida_destroy);

// Allocates from start up to but not including end, with 0 for no limit. Spares are filled outside
// the lock and another caller may use them up before it is taken; -EAGAIN then repeats both steps.
int ida_simple_get(ida* a, unsigned int start, unsigned int end, gfp_t gfp) {
    BUG_ON(static_cast<int>(start) < 0);
    BUG_ON(static_cast<int>(end) < 0);
    unsigned max;
    if (end == 0) {
        max = 0x80000000;
    } else {
        BUG_ON(end < start);
        max = end - 1;
    }
    for (;;) {
        if (!ida_pre_get(a, gfp)) return -ENOMEM;
        int id, ret;
        {
            spin_irqsave_guard guard(&simple_ida_lock);
            ret = ida_get_new_above(a, start, &id);
            if (!ret) {
                // The id is the lowest free one from start, so beyond max means that the range is
                // full, and it is handed back.
                if (static_cast<unsigned>(id) > max) {
                    ida_remove(a, id);
                    ret = -ENOSPC;
                } else {
                    ret = id;
                }
            }
        }
        if (ret != -EAGAIN) return ret;
    }
}
EXPORT_SYMBOL(ida_simple_get);

void ida_simple_remove(ida* a, unsigned int id) {
    BUG_ON(static_cast<int>(id) < 0);
    spin_irqsave_guard guard(&simple_ida_lock);
    ida_remove(a, id);
}
EXPORT_SYMBOL(ida_simple_remove);
