// Each memory group's own LRU lists: pages lie on the lists of the group
// they are charged to, a group's reclaim takes only its own (another
// group's keep their place and count), and global reclaim reaches every
// group (a removed one that still holds pages too) and the root; a
// group's reclaim walks its subtree from where the last one stopped and
// spares children under their low boundary until nothing else frees; and
// how one lruvec's scan stops in balance once reclaim has enough.
#include <ulvek/ktest.h>
#include <ulvek/memcontrol.h>
#include <ulvek/pagemap.h>
#include <ulvek/pagevec.h>
#include <ulvek/swap.h>
#include <ulvek/workqueue.h>

#include "../../block/tests/ram_disk_fixture.h"
#include "memcg_fixture.h"
#include "../internal.h"
#include "../vmscan_internal.h"
#include "vm_fixture.h"

using namespace vm_test;

namespace {

constexpr unsigned long P = PAGE_SIZE;

// The order of a group's inactive file list in one zone, up to n pages.
unsigned snapshot(mem_cgroup* m, zone* z, page** out, unsigned n) {
    unsigned k = 0;
    spin_lock_irq(&z->lru_list_lock);
    page* p;
    list_for_each_entry(p, &mem_cgroup_zone_lruvec(z, m)->lists[LRU_INACTIVE_FILE], lru) {
        if (k == n) break;
        out[k++] = p;
    }
    spin_unlock_irq(&z->lru_list_lock);
    return k;
}

void read_pages(long fd, unsigned n) {
    char c;
    for (unsigned k = 0; k < n; k++) ignore_result(pread_at(fd, &c, 1, k * P));
}

}  // namespace

KTEST_SUITE(memcg_lru_per_group) {
    kernel_ds_scope ds;
    group_a g;
    KT_ASSERT(t, g.ok);
    ram_disk_node disk_a("lrudisk_a", 73, 64 * (P >> 9)), disk_b("lrudisk_b", 74, 96 * (P >> 9)),
        disk_r("lrudisk_r", 75, 16 * (P >> 9));
    KT_ASSERT(t, disk_a.ok() && disk_b.ok() && disk_r.ok());
    KT_ASSERT(t, !sys_mkdir("/cgm/b", 0755));
    long fd_a = disk_a.open(O_RDONLY), fd_b = disk_b.open(O_RDONLY), fd_r = disk_r.open(O_RDONLY);
    KT_ASSERT(t, fd_a >= 0 && fd_b >= 0 && fd_r >= 0);
    mem_cgroup* a_grp = mem_cgroup_from_task(current);
    mem_cgroup* b_grp = nullptr;
    {
        user_space us;
        KT_ASSERT(t, us.mm);
        read_pages(fd_a, 64);
        KT_ASSERT(t, g.put("/cgm/b/tasks", current->pid));
        b_grp = mem_cgroup_from_task(current);
        read_pages(fd_b, 96);
        KT_ASSERT(t, g.put("/cgm/tasks", current->pid));
        read_pages(fd_r, 16);
    }
    lru_add_drain_all();
    // Held past its removal below: its pages keep it alive anyway.
    css_get(&b_grp->css);
    KT_EXPECT_EQ(t, file_pages(a_grp), 64UL);
    KT_EXPECT_EQ(t, file_pages(b_grp), 96UL);
    KT_EXPECT_EQ(t, g.stat("inactive_file") + g.stat("active_file"), 64LL * 4096);
    KT_EXPECT_EQ(t, g.stat("total_inactive_file") + g.stat("total_active_file"), 64LL * 4096);
    KT_EXPECT(t, lists_consistent(a_grp) && lists_consistent(b_grp) && lists_consistent(root_mem_cgroup));

    // b's own reclaim takes b's pages and leaves a's where they were.
    zone* z = cached_page_zone(fd_a);
    KT_ASSERT(t, z);
    static page* before[64];
    static page* after[64];
    unsigned n_before = snapshot(a_grp, z, before, 64);
    unsigned long got = try_to_free_mem_cgroup_pages(b_grp, 16, gfp_kernel, true);
    KT_EXPECT(t, got >= 16 && got < 96);
    KT_EXPECT_EQ(t, file_pages(b_grp), 96UL - got);
    KT_EXPECT_EQ(t, file_pages(a_grp), 64UL);
    unsigned n_after = snapshot(a_grp, z, after, 64);
    KT_EXPECT_EQ(t, n_after, n_before);
    KT_EXPECT(t, !memcmp(before, after, n_before * sizeof(page*)));
    KT_EXPECT_EQ(t, mem_cgroup_read_stat(a_grp, MEMCG_CACHE), 64L);

    // A removed group that still holds pages is no longer walked by
    // anyone's name, but global reclaim still reaches it; so is the root.
    KT_EXPECT_EQ(t, sys_rmdir("/cgm/b"), 0L);
    KT_EXPECT(t, file_pages(b_grp) > 0);
    unsigned long root_before = file_pages(root_mem_cgroup);
    for (int k = 0; k < 4 && (file_pages(a_grp) || file_pages(b_grp)); k++) shrink_all_memory(1UL << 20);
    KT_EXPECT_EQ(t, file_pages(a_grp), 0UL);
    KT_EXPECT_EQ(t, file_pages(b_grp), 0UL);
    KT_EXPECT(t, file_pages(root_mem_cgroup) < root_before);
    KT_EXPECT(t, lists_consistent(a_grp) && lists_consistent(root_mem_cgroup));
    css_put(&b_grp->css);
    ignore_result(sys_close(static_cast<unsigned>(fd_a)));
    ignore_result(sys_close(static_cast<unsigned>(fd_b)));
    ignore_result(sys_close(static_cast<unsigned>(fd_r)));
}

// Reclaim of a group walks its subtree: successive reclaims that each stop
// at their target go on from the child the last one ended at, and a child
// under its low boundary is spared until nothing else can be freed.
KTEST_SUITE(memcg_lru_hierarchy_walk) {
    kernel_ds_scope ds;
    group_a g;
    KT_ASSERT(t, g.ok);
    KT_ASSERT(t, g.put("/cgm/tasks", current->pid));
    KT_ASSERT(t, g.put("/cgm/a/memory.use_hierarchy", 1));
    KT_ASSERT(t, !sys_mkdir("/cgm/a/x", 0755) && !sys_mkdir("/cgm/a/y", 0755));
    ram_disk_node disk_x("lrudisk_x", 77, 96 * (P >> 9)), disk_y("lrudisk_y", 78, 96 * (P >> 9));
    KT_ASSERT(t, disk_x.ok() && disk_y.ok());
    long fd_x = disk_x.open(O_RDONLY), fd_y = disk_y.open(O_RDONLY);
    KT_ASSERT(t, fd_x >= 0 && fd_y >= 0);
    mem_cgroup *a_grp = nullptr, *x_grp = nullptr, *y_grp = nullptr;
    {
        user_space us;
        KT_ASSERT(t, us.mm);
        KT_ASSERT(t, g.put("/cgm/a/x/tasks", current->pid));
        x_grp = mem_cgroup_from_task(current);
        read_pages(fd_x, 96);
        KT_ASSERT(t, g.put("/cgm/a/y/tasks", current->pid));
        y_grp = mem_cgroup_from_task(current);
        read_pages(fd_y, 96);
        KT_ASSERT(t, g.put("/cgm/tasks", current->pid));
    }
    lru_add_drain_all();
    a_grp = parent_mem_cgroup(x_grp);
    KT_ASSERT(t, a_grp && a_grp == parent_mem_cgroup(y_grp));
    KT_EXPECT(t, file_pages(x_grp) == 96 && file_pages(y_grp) == 96);
    // Two reclaims of a, each met within one child: one child each.
    unsigned long got = try_to_free_mem_cgroup_pages(a_grp, 32, gfp_kernel, true);
    got += try_to_free_mem_cgroup_pages(a_grp, 32, gfp_kernel, true);
    KT_EXPECT_EQ(t, file_pages(x_grp) + file_pages(y_grp), 192 - got);
    KT_EXPECT(t, file_pages(x_grp) < 96 && file_pages(y_grp) < 96);

    // x under its low boundary is not protected while a, whose reclaim
    // this is, is above its own; x alone as the reclaim root is, whatever
    // lies above it.
    x_grp->low = PAGE_COUNT_UNLIMITED;
    KT_EXPECT(t, !mem_cgroup_low(a_grp, x_grp));
    KT_EXPECT(t, mem_cgroup_low(x_grp, x_grp));
    // With a under its low too: a's reclaim takes y's pages only, then,
    // with y empty, x's after all (counted as a low event of x).
    a_grp->low = PAGE_COUNT_UNLIMITED;
    KT_EXPECT(t, mem_cgroup_low(a_grp, x_grp));
    unsigned long x_left = file_pages(x_grp);
    for (int k = 0; k < 8 && file_pages(y_grp); k++) try_to_free_mem_cgroup_pages(a_grp, 64, gfp_kernel, true);
    KT_EXPECT_EQ(t, file_pages(y_grp), 0UL);
    KT_EXPECT_EQ(t, file_pages(x_grp), x_left);
    KT_EXPECT_EQ(t, mem_cgroup_read_events(x_grp, MEMCG_LOW), 0UL);
    KT_EXPECT(t, try_to_free_mem_cgroup_pages(a_grp, 32, gfp_kernel, true) > 0);
    KT_EXPECT(t, file_pages(x_grp) < x_left);
    KT_EXPECT(t, mem_cgroup_read_events(x_grp, MEMCG_LOW) > 0);
    KT_EXPECT(t, lists_consistent(x_grp) && lists_consistent(y_grp) && lists_consistent(a_grp));
    ignore_result(sys_close(static_cast<unsigned>(fd_x)));
    ignore_result(sys_close(static_cast<unsigned>(fd_y)));
    flush_scheduled_work();
    KT_EXPECT_EQ(t, sys_rmdir("/cgm/a/x"), 0L);
    KT_EXPECT_EQ(t, sys_rmdir("/cgm/a/y"), 0L);
}

// A page-cache page replaced in place hands its charge to the new page;
// the old one, still on an LRU list, moves to the root's lists with it.
KTEST_SUITE(memcg_lru_page_replacement) {
    kernel_ds_scope ds;
    group_a g;
    KT_ASSERT(t, g.ok);
    ram_disk_node disk("lrudisk_m", 79, 8 * (P >> 9));
    KT_ASSERT(t, disk.ok());
    long fd = disk.open(O_RDONLY);
    KT_ASSERT(t, fd >= 0);
    mem_cgroup* a_grp = mem_cgroup_from_task(current);
    {
        user_space us;
        KT_ASSERT(t, us.mm);
        read_pages(fd, 8);
    }
    lru_add_drain_all();
    KT_EXPECT_EQ(t, file_pages(a_grp), 8UL);
    file* f = fget(static_cast<unsigned>(fd));
    KT_ASSERT(t, f);
    page* old = find_get_page(f->f_mapping, 3);
    page* np = alloc_page(GFP_KERNEL);
    KT_ASSERT(t, old && np);
    SetPageFlag(np, PG_uptodate);
    lock_page(old);
    KT_ASSERT(t, trylock_page(np));
    KT_EXPECT_EQ(t, replace_page_cache_page(old, np, GFP_KERNEL), 0);
    KT_EXPECT(t, page_memcg(np) == a_grp && !page_memcg(old));
    KT_EXPECT_EQ(t, file_pages(a_grp), 7UL);
    lru_cache_add_file(np);
    lru_add_drain();
    KT_EXPECT_EQ(t, file_pages(a_grp), 8UL);
    KT_EXPECT_EQ(t, mem_cgroup_read_stat(a_grp, MEMCG_CACHE), 8L);
    KT_EXPECT(t, lists_consistent(a_grp) && lists_consistent(root_mem_cgroup));
    unlock_page(np);
    unlock_page(old);
    put_page(old);
    put_page(np);
    fput(f);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
}

// Reclaim that met its target part-way stops the type with less left and
// scans the other only as far, in proportion, as that one got.
KTEST_SUITE(reclaim_proportional_stop) {
    struct {
        unsigned long nr[4], targets[4];
        bool balanced;
        unsigned long want[4];
    } cases[] = {
        // Anonymous has less left (10 of 41): file goes to 76% of its targets.
        {{10, 0, 50, 10}, {40, 0, 100, 20}, true, {0, 0, 26, 5}},
        // File has less left (5 of 97): anonymous goes to 95%.
        {{60, 20, 5, 0}, {64, 32, 96, 0}, true, {56, 18, 0, 0}},
        // File already past the 19% anonymous got: nothing more, not below.
        {{9, 0, 500, 0}, {10, 0, 1000, 0}, true, {0, 0, 0, 0}},
        // One type done already: nothing to balance, the loop ends.
        {{0, 0, 7, 3}, {32, 0, 32, 32}, false, {0, 0, 7, 3}},
    };
    for (auto& c : cases) {
        unsigned long nr[NR_LRU_LISTS] = {c.nr[0], c.nr[1], c.nr[2], c.nr[3], 0};
        unsigned long targets[NR_LRU_LISTS] = {c.targets[0], c.targets[1], c.targets[2], c.targets[3], 0};
        KT_EXPECT_EQ(t, scan_proportionally(nr, targets), c.balanced);
        for (int l = 0; l < 4; l++) KT_EXPECT_EQ(t, nr[l], c.want[l]);
    }
}

// A zone that global reclaim has given up on (scanned six times over with
// nothing freed) does not turn a group's reclaim away: its mapped pages,
// kept on the first pass for their young entries, are freed on a later
// pass at a lower priority.
KTEST_SUITE(memcg_lru_reclaim_in_hopeless_zone) {
    kernel_ds_scope ds;
    group_a g;
    KT_ASSERT(t, g.ok);
    constexpr unsigned kPages = 24;
    ram_disk_node disk("lrudisk_h", 76, kPages * (P >> 9));
    KT_ASSERT(t, disk.ok());
    long fd = disk.open(O_RDONLY);
    KT_ASSERT(t, fd >= 0);
    mem_cgroup* a_grp = mem_cgroup_from_task(current);
    file* f = fget(static_cast<unsigned>(fd));
    KT_ASSERT(t, f);
    unsigned long got = 0;
    zone* z = nullptr;
    {
        user_space us;
        KT_ASSERT(t, us.mm);
        KT_ASSERT(t, !IS_ERR_VALUE(map_file_and_touch(f, kPages)));
        lru_add_drain_all();
        KT_EXPECT_EQ(t, file_pages(a_grp), static_cast<unsigned long>(kPages));
        z = cached_page_zone(fd);
        KT_ASSERT(t, z);
        unsigned long flags;
        local_irq_save(flags);
        add_pages_scanned(z, 1UL << 30);
        local_irq_restore(flags);
        KT_EXPECT(t, !zone_reclaimable(z));
        got = try_to_free_mem_cgroup_pages(a_grp, kPages, gfp_kernel, true);
        local_irq_save(flags);
        reset_pages_scanned(z);
        local_irq_restore(flags);
    }
    KT_EXPECT(t, got >= kPages / 2);
    KT_EXPECT(t, lists_consistent(a_grp));
    fput(f);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
}
