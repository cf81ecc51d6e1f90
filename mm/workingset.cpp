// Working-set detection: a page-cache page evicted from the file LRU leaves
// a shadow entry holding its zone's eviction clock; when it is read back,
// the distance on that clock since the eviction says whether it would
// still have been in memory had the active list been that much smaller,
// and so whether it goes straight to the active list.
//
// Shadows of pages long gone would pile up in the trees of files nobody
// reads again, so the radix-tree nodes that hold nothing but shadows are
// kept on a list, and a shrinker frees the oldest of them once there are
// more than a sixteenth of the memory's pages. A page refaulting into a
// freed node's range finds no shadow: it comes back as a new page.
#include <ulvek/bug.h>
#include <ulvek/init.h>
#include <ulvek/list_lru.h>
#include <ulvek/mm.h>
#include <ulvek/mmzone.h>
#include <ulvek/pagemap.h>
#include <ulvek/radix-tree.h>
#include <ulvek/sched.h>
#include <ulvek/swap.h>
#include <ulvek/vmstat.h>

namespace {

// Shadow entry: bit 1 marks it exceptional, bit 2 is the zone index, bits
// 3-31 the zone's eviction clock (29 bits, wrapping).
constexpr unsigned SHADOW_ZONE_SHIFT = 2;
constexpr unsigned SHADOW_CLOCK_SHIFT = 3;
constexpr unsigned long SHADOW_CLOCK_MASK = (1UL << (32 - SHADOW_CLOCK_SHIFT)) - 1;

zone* shadow_zone(unsigned idx) { return &NODE_DATA(0)->node_zones[idx]; }

}  // namespace

void* workingset_eviction(address_space*, page* p) {
    zone* z = page_zone(p);
    unsigned long clock = static_cast<unsigned long>(atomic_add_return(1, &z->eviction_clock));
    return reinterpret_cast<void*>((((clock << 1) | zone_idx(z)) << SHADOW_ZONE_SHIFT) | 2);
}

bool workingset_refault(void* shadow) {
    unsigned long e = reinterpret_cast<unsigned long>(shadow);
    zone* z = shadow_zone((e >> SHADOW_ZONE_SHIFT) & 1);
    unsigned long eviction = e >> SHADOW_CLOCK_SHIFT;
    unsigned long now = static_cast<unsigned long>(atomic_read(&z->eviction_clock));
    // Masking absorbs the clock's wrap-around.
    unsigned long distance = (now - eviction) & SHADOW_CLOCK_MASK;
    inc_zone_state(z, WORKINGSET_REFAULT);
    if (distance <= static_cast<unsigned long>(zone_page_state(z, NR_ACTIVE_FILE))) {
        inc_zone_state(z, WORKINGSET_ACTIVATE);
        return true;
    }
    return false;
}

void workingset_activation(page* p) { atomic_inc(&page_zone(p)->eviction_clock); }

// ---- nodes holding only shadows ----

constinit list_lru workingset_shadow_nodes = {};

namespace {

// Puts a leaf node on the shadow list when it holds shadows and nothing
// else, and takes it off otherwise; the mapping's tree_lock held.
void track_node(address_space* mapping, radix_tree_node* node) {
    if (node->shadows && node->shadows == node->used) {
        node->owner_data = mapping;
        list_lru_add(&workingset_shadow_nodes, &node->owner_link);
    } else if (!list_empty(&node->owner_link)) {
        list_lru_del(&workingset_shadow_nodes, &node->owner_link);
    }
}

}  // namespace

void page_cache_store_shadow(address_space* mapping, page* p, void* shadow) {
    radix_tree_node* node;
    void** slot;
    void* entry = __radix_tree_lookup(&mapping->page_tree, p->index, &node, &slot);
    BUG_ON(entry != p);
    if (!node) {
        // The lone entry of a tree without nodes: a shadow there would be
        // carried uncounted into the first node a later insertion adds.
        radix_tree_delete_item(&mapping->page_tree, p->index, p);
        return;
    }
    // The page's tags go with it: a shadow is never dirty, under
    // writeback or still to write.
    for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
        if (radix_tree_tag_get(&mapping->page_tree, p->index, tag))
            radix_tree_tag_clear(&mapping->page_tree, p->index, tag);
    radix_tree_replace_slot(slot, shadow);
    mapping->nrshadows++;
    node->shadows++;
    track_node(mapping, node);
}

void page_cache_delete_page(address_space* mapping, page* p) {
    radix_tree_node* node;
    void** slot;
    __radix_tree_lookup(&mapping->page_tree, p->index, &node, &slot);
    radix_tree_delete_item(&mapping->page_tree, p->index, p);
    // A node counting shadows outlives the deletion; it may now hold only those.
    if (node && node->shadows) track_node(mapping, node);
}

void page_cache_page_added(address_space* mapping, unsigned long index) {
    if (!mapping->nrshadows) return;
    radix_tree_node* node;
    void** slot;
    if (__radix_tree_lookup(&mapping->page_tree, index, &node, &slot) && node) track_node(mapping, node);
}

bool page_cache_clear_shadow(address_space* mapping, unsigned long index, void* shadow) {
    radix_tree_node* node;
    void** slot;
    if (__radix_tree_lookup(&mapping->page_tree, index, &node, &slot) != shadow) return false;
    if (node) {
        BUG_ON(!node->shadows);
        node->shadows--;
        // Off the list before the deletion may free it; one still holding
        // shadows keeps used == shadows as it was, and so its place.
        if (!node->shadows && !list_empty(&node->owner_link))
            list_lru_del(&workingset_shadow_nodes, &node->owner_link);
    }
    radix_tree_delete_item(&mapping->page_tree, index, shadow);
    mapping->nrshadows--;
    return true;
}

namespace {

unsigned long count_shadow_nodes(shrinker*, shrink_request*) {
    // The list nests inside tree locks, which are taken with interrupts off.
    local_irq_disable();
    unsigned long count = list_lru_count(&workingset_shadow_nodes);
    local_irq_enable();
    unsigned long max_nodes = NODE_DATA(0)->node_present_frames >> 4;
    return count > max_nodes ? count - max_nodes : 0;
}

isolate_result shadow_lru_isolate(list_link* item, list_lru_part* part, spinlock* lock, void*) {
    auto* node = container_of(item, radix_tree_node, owner_link);
    auto* mapping = static_cast<address_space*>(node->owner_data);
    isolate_result ret;
    // The page cache takes the tree lock first: here only try it.
    if (!spin_trylock(&mapping->tree_lock)) {
        spin_unlock(lock);
        ret = isolate_result::retry;
    } else {
        list_lru_isolate(part, item);
        spin_unlock(lock);
        BUG_ON(!node->shadows || node->shadows != node->used);
        for (void*& slot : node->slots) {
            if (!slot) continue;
            BUG_ON(!radix_tree_exceptional_entry(slot));
            slot = nullptr;
            BUG_ON(!mapping->nrshadows);
            node->used--;
            node->shadows--;
            mapping->nrshadows--;
        }
        BUG_ON(node->used);
        inc_zone_state(page_zone(virt_to_page(node)), WORKINGSET_NODERECLAIM);
        BUG_ON(!__radix_tree_delete_node(&mapping->page_tree, node));
        spin_unlock(&mapping->tree_lock);
        ret = isolate_result::removed_retry;
    }
    local_irq_enable();
    cond_resched();
    local_irq_disable();
    spin_lock(lock);
    return ret;
}

unsigned long scan_shadow_nodes(shrinker*, shrink_request* sc) {
    local_irq_disable();
    unsigned long freed = list_lru_walk_node(&workingset_shadow_nodes, 0, shadow_lru_isolate, nullptr, &sc->scan_target);
    local_irq_enable();
    return freed;
}

constinit shrinker workingset_shadow_shrinker = {
    .count_items = count_shadow_nodes,
    .scan_items = scan_shadow_nodes,
    .seek_cost = DEFAULT_SEEKS,
    .batch = 0,
    .flags = 1,  // node-aware (cleared at registration: one node)
    .list = {},
    .deferred_count = nullptr,
};

}  // namespace

shrinker* workingset_shadow_shrinker_of() { return &workingset_shadow_shrinker; }

int __init workingset_init() {
    int err = __list_lru_init(&workingset_shadow_nodes);
    if (err) return err;
    err = register_shrinker(&workingset_shadow_shrinker);
    if (err) list_lru_destroy(&workingset_shadow_nodes);
    return err;
}
device_initcall(workingset_init);
