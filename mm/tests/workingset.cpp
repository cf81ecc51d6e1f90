// Working-set shadows: eviction clock distances decide activation on
// refault, across the clock's wrap; pages of a block device's cache
// evicted by reclaim leave shadows and come back active when read again.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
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
