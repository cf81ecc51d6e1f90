// Working-set shadows: eviction clock distances decide activation on
// refault, across the clock's wrap; pages of a block device's cache
// evicted by reclaim leave shadows and come back active when read again;
// nodes holding only shadows are freed under pressure beyond their share.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/list_lru.h>
#include <ulvek/slab.h>
#include <ulvek/pagemap.h>
#include <ulvek/radix-tree.h>
#include <ulvek/swap.h>
#include <ulvek/vmstat.h>

#include "../../block/tests/ram_disk_fixture.h"

extern "C" long sys_fadvise64_64(int fdn, long, u32 off_lo, u32 off_hi, u32 len_lo, u32 len_hi, int advice);

namespace {

zone* normal_zone() { return &NODE_DATA(0)->node_zones[ZONE_NORMAL]; }
long zone_events(zone_stat_item item) { return zone_page_state_snapshot(normal_zone(), item); }

}  // namespace

KTEST_SUITE(workingset_refault_distance) {
    page* p = alloc_page(gfp_kernel);
    KT_ASSERT(t, p);
    zone* z = page_zone(p);
    int saved = atomic_read(&z->eviction_clock);
    long active = zone_page_state(z, NR_ACTIVE_FILE);
    struct {
        const char* what;
        int clock_before;  // -1: leave the clock as it is
        long events_after;  // activations between eviction and refault
        bool activates;
    } const cases[] = {
        {"refault at once", -1, 0, true},
        {"within the active list", -1, active, true},
        {"one past the active list", -1, active + 1, false},
        {"evicted as the clock wrapped", (1 << 29) - 1, 0, true},
    };
    for (const auto& c : cases) {
        if (c.clock_before >= 0) atomic_set(&z->eviction_clock, c.clock_before);
        void* shadow = workingset_eviction(nullptr, p);
        KT_EXPECT(t, radix_tree_exceptional_entry(shadow));
        for (long k = 0; k < c.events_after; k++) workingset_activation(p);
        long refaults = zone_page_state_snapshot(z, WORKINGSET_REFAULT);
        KT_EXPECT_EQ(t, workingset_refault(shadow), c.activates);
        KT_EXPECT_EQ(t, zone_page_state_snapshot(z, WORKINGSET_REFAULT) - refaults, 1L);
    }
    atomic_set(&z->eviction_clock, saved);
    __free_page(p);
}

// Reclaim evicts a block device's cached pages, leaving shadows in their
// places; reading them back soon after finds the shadows and puts the
// pages on the active list.
KTEST_SUITE(workingset_shadows_in_page_cache) {
    constexpr unsigned N = 8;
    ram_disk_node disk("wsdisk", 70, N * (PAGE_SIZE >> 9));
    KT_ASSERT(t, disk.ok());
    kernel_ds_scope ds;
    long fd = disk.open(O_RDONLY);
    KT_ASSERT(t, fd >= 0);
    // Page by page: readahead would bring neighbours back with their own refaults.
    KT_ASSERT(t, sys_fadvise64_64(static_cast<int>(fd), 0, 0, 0, 0, 0, 1 /* POSIX_FADV_RANDOM */) == 0);
    char buf[16];
    for (unsigned k = 0; k < N; k++) KT_EXPECT_EQ(t, pread_at(fd, buf, sizeof(buf), k * PAGE_SIZE), 16L);
    file* f = fget(static_cast<unsigned>(fd));
    KT_ASSERT(t, f);
    address_space* mapping = f->f_mapping;
    lru_add_drain_all();
    for (int k = 0; k < 8 && mapping->nrpages; k++) shrink_all_memory(1UL << 20);
    KT_EXPECT_EQ(t, mapping->nrpages, 0UL);
    KT_EXPECT_EQ(t, mapping->nrshadows, static_cast<unsigned long>(N));
    // Every eviction since ours moved the clock on; set it back so that
    // page 2 refaults at distance 0 and page 3 just beyond the active list.
    zone* z = normal_zone();
    int saved = atomic_read(&z->eviction_clock);
    auto evicted_at = [&](unsigned long index) {
        return static_cast<int>(reinterpret_cast<unsigned long>(radix_tree_lookup(&mapping->page_tree, index)) >> 3);
    };
    long refaults = zone_events(WORKINGSET_REFAULT);
    atomic_set(&z->eviction_clock, evicted_at(2));
    KT_EXPECT_EQ(t, pread_at(fd, buf, sizeof(buf), 2 * PAGE_SIZE), 16L);
    atomic_set(&z->eviction_clock, evicted_at(3) + static_cast<int>(zone_page_state(z, NR_ACTIVE_FILE)) + 64);
    KT_EXPECT_EQ(t, pread_at(fd, buf, sizeof(buf), 3 * PAGE_SIZE), 16L);
    atomic_set(&z->eviction_clock, saved);
    KT_EXPECT_EQ(t, zone_events(WORKINGSET_REFAULT) - refaults, 2L);
    KT_EXPECT_EQ(t, mapping->nrshadows, static_cast<unsigned long>(N - 2));
    page* p = find_get_page(mapping, 2);
    KT_ASSERT(t, p);
    KT_EXPECT(t, PageFlag(p, PG_active));
    put_page(p);
    p = find_get_page(mapping, 3);
    KT_ASSERT(t, p);
    KT_EXPECT(t, !PageFlag(p, PG_active));
    put_page(p);
    fput(f);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
}

namespace {

constexpr address_space_ops no_aops = {};

// A bare page cache whose pages are put in and evicted as reclaim evicts
// them: locked, with the shadow the working-set code hands out.
struct shadow_cache {
    address_space* m = static_cast<address_space*>(kmalloc(sizeof(address_space), gfp_kernel));
    shadow_cache() {
        if (!m) return;
        address_space_init_once(m);
        m->a_ops = &no_aops;
    }
    ~shadow_cache() {
        if (!m) return;
        truncate_inode_pages(m, 0);
        kfree(m);
    }
    // A new page at index, locked, or null.
    page* add(unsigned long index) {
        page* p = alloc_page(gfp_kernel);
        if (p && add_to_page_cache_lru(p, m, index, gfp_kernel)) {
            __free_page(p);
            return nullptr;
        }
        return p;
    }
    void evict(page* p) {
        spin_lock_irq(&m->tree_lock);
        __delete_from_page_cache(p, workingset_eviction(m, p));
        spin_unlock_irq(&m->tree_lock);
        unlock_page(p);
        put_page(p);  // the cache's reference
        put_page(p);
    }
    bool add_and_evict(unsigned long index) {
        page* p = add(index);
        if (p) evict(p);
        return p;
    }
    // Reads a page back at index: whether it was taken for a refault.
    bool refault(unsigned long index, bool* active) {
        long before = zone_events(WORKINGSET_REFAULT);
        page* p = add(index);
        if (!p) return false;
        *active = PageFlag(p, PG_active);
        unlock_page(p);
        put_page(p);
        return zone_events(WORKINGSET_REFAULT) != before;
    }
};

unsigned long shadow_nodes() {
    local_irq_disable();
    unsigned long n = list_lru_count(&workingset_shadow_nodes);
    local_irq_enable();
    return n;
}

}  // namespace

// A node is listed once nothing but shadows is left in it. With a
// sixteenth of memory's pages in such nodes plus 64, reclaim's shrinker
// pass frees the oldest down to that share; a page read back where a
// freed node was is a new page, one read where a node survived refaults.
KTEST_SUITE(workingset_shadow_nodes_shrink) {
    shadow_cache c;
    KT_ASSERT(t, c.m);
    constexpr unsigned long STRIDE = RADIX_TREE_MAP_SIZE;  // one leaf node per page
    const unsigned long max_nodes = NODE_DATA(0)->node_present_frames >> 4;
    const unsigned long nodes = max_nodes + 64;
    // Node 0 holds pages 0 and 1: it is listed only when both are shadows.
    page* second = c.add(1);
    KT_ASSERT(t, second);
    unsigned long listed = shadow_nodes();
    KT_ASSERT(t, c.add_and_evict(0));
    KT_EXPECT_EQ(t, shadow_nodes(), listed);
    c.evict(second);
    KT_EXPECT_EQ(t, shadow_nodes(), listed + 1);
    unsigned long made = 1;
    for (unsigned long k = 1; k < nodes && made == k; k++) made += c.add_and_evict(k * STRIDE);
    KT_ASSERT(t, made == nodes);
    KT_EXPECT_EQ(t, c.m->nrshadows, nodes + 1);
    KT_EXPECT(t, shadow_nodes() >= nodes);

    long reclaimed = zone_events(WORKINGSET_NODERECLAIM);
    for (int k = 0; k < 8 && shadow_nodes() > max_nodes; k++) shrink_slab(gfp_kernel, 0, nullptr, 1000, 1000);
    KT_EXPECT(t, shadow_nodes() <= max_nodes);
    KT_EXPECT(t, zone_events(WORKINGSET_NODERECLAIM) - reclaimed >= 64);
    KT_EXPECT(t, c.m->nrshadows < nodes);
    // The oldest node went first; the newest stayed.
    KT_EXPECT(t, !radix_tree_lookup(&c.m->page_tree, 0) && !radix_tree_lookup(&c.m->page_tree, 1));
    unsigned long last = (nodes - 1) * STRIDE;
    KT_EXPECT(t, radix_tree_exceptional_entry(radix_tree_lookup(&c.m->page_tree, last)));

    bool active = true;
    KT_EXPECT(t, !c.refault(0, &active));
    KT_EXPECT(t, !active);
    unsigned long before = shadow_nodes();
    KT_EXPECT(t, c.refault(last, &active));
    // The node holds a page again: off the list.
    KT_EXPECT_EQ(t, shadow_nodes(), before - 1);
}

// Dropping a range from the cache takes the range's shadows with it, by
// whichever of the three ways it is dropped, and no others; a node left
// with nothing leaves the shadow list and the tree.
KTEST_SUITE(dropping_a_range_clears_its_shadows) {
    enum class how { truncate, invalidate_clean, invalidate_all };
    struct {
        const char* what;
        how by;
        unsigned long first, last;  // page indices, inclusive
        unsigned kept;              // bit k: the shadow at index k stays
    } const cases[] = {
        {"truncating a byte range", how::truncate, 2, 5, 0xc3},
        {"truncating to the end", how::truncate, 3, ~0UL, 0x07},
        {"invalidating clean pages", how::invalidate_clean, 2, 5, 0xc3},
        {"invalidating clean pages, all", how::invalidate_clean, 0, ~0UL, 0},
        {"invalidating every page", how::invalidate_all, 1, 1, 0xfd},
        {"invalidating every page, all", how::invalidate_all, 0, ~0UL, 0},
    };
    for (const auto& c : cases) {
        shadow_cache sc;
        KT_ASSERT(t, sc.m);
        unsigned long listed = shadow_nodes();
        // All in first: a tree's lone entry leaves no shadow.
        page* pages[8];
        for (unsigned long k = 0; k < 8; k++) KT_ASSERT(t, (pages[k] = sc.add(k)));
        for (page* p : pages) sc.evict(p);
        KT_ASSERT(t, sc.m->nrshadows == 8);
        switch (c.by) {
            case how::truncate:
                truncate_inode_pages_range(sc.m, static_cast<loff_t>(c.first) << PAGE_CACHE_SHIFT,
                                           c.last == ~0UL ? -1 : (static_cast<loff_t>(c.last + 1) << PAGE_CACHE_SHIFT) - 1);
                break;
            case how::invalidate_clean:
                KT_EXPECT_EQ(t, invalidate_mapping_pages(sc.m, c.first, c.last), 0UL);
                break;
            case how::invalidate_all:
                KT_EXPECT_EQ(t, invalidate_inode_pages2_range(sc.m, c.first, c.last), 0);
                break;
        }
        unsigned kept = 0;
        for (unsigned k = 0; k < 8; k++)
            if (radix_tree_exceptional_entry(radix_tree_lookup(&sc.m->page_tree, k))) kept |= 1u << k;
        if (!KT_EXPECT_EQ(t, kept, c.kept)) printk(KERN_ERR "%s\n", c.what);
        KT_EXPECT_EQ(t, sc.m->nrshadows, static_cast<unsigned long>(__builtin_popcount(c.kept)));
        if (!c.kept) {
            KT_EXPECT(t, !sc.m->page_tree.root_entry);
            KT_EXPECT_EQ(t, shadow_nodes(), listed);
        }
    }
}

// A page evicted with a tag still on its slot (its dirty bit cleared
// without a write, say, when its buffers were found clean) leaves an
// untagged shadow: the mapping no longer looks dirty, or still to write.
KTEST_SUITE(shadow_takes_no_tag_of_the_evicted_page) {
    static constexpr unsigned tags[] = {PCTAG_DIRTY, PCTAG_WRITEBACK, PCTAG_TOWRITE};
    for (unsigned tag : tags) {
        shadow_cache sc;
        KT_ASSERT(t, sc.m);
        page* kept = sc.add(0);  // a node, so that the evicted page leaves a shadow
        page* p = sc.add(1);
        KT_ASSERT(t, kept && p);
        spin_lock_irq(&sc.m->tree_lock);
        radix_tree_tag_set(&sc.m->page_tree, 1, tag);
        spin_unlock_irq(&sc.m->tree_lock);
        sc.evict(p);
        KT_EXPECT(t, radix_tree_exceptional_entry(radix_tree_lookup(&sc.m->page_tree, 1)));
        KT_EXPECT_EQ(t, radix_tree_tag_get(&sc.m->page_tree, 1, tag), 0);
        KT_EXPECT_EQ(t, radix_tree_tagged(&sc.m->page_tree, tag), 0);
        unlock_page(kept);
        put_page(kept);
    }
}

// Replacing the last page of a node that otherwise holds shadows leaves a
// page in it: the node must not be on the shadow list, where the shrinker
// takes every node for one holding nothing else.
KTEST_SUITE(replaced_page_keeps_its_node_off_the_shadow_list) {
    shadow_cache sc;
    KT_ASSERT(t, sc.m);
    page* old = sc.add(1);
    KT_ASSERT(t, old && sc.add_and_evict(0));
    unsigned long listed = shadow_nodes();
    page* np = alloc_page(gfp_kernel);
    KT_ASSERT(t, np && trylock_page(np));
    KT_EXPECT_EQ(t, replace_page_cache_page(old, np, gfp_kernel), 0);
    KT_EXPECT_EQ(t, shadow_nodes(), listed);
    KT_EXPECT(t, find_get_entry(sc.m, 1) == np);
    put_page(np);  // the lookup's
    unlock_page(old);
    put_page(old);
    unlock_page(np);
    put_page(np);
}
