// Reclaim of page-cache pages that carry buffer heads: clean ones are freed
// with their buffers, dirty ones met by direct reclaim are left for the
// flushers, marked to go as soon as their write ends; a direct reclaimer
// waits while too many pages are isolated. And kswapd's CPUs and its stop
// and restart; pages put back as their last holder or their mlock goes.
#include <ulvek/buffer_head.h>
#include <ulvek/cpu.h>
#include <ulvek/err.h>
#include <ulvek/jiffies.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/memcontrol.h>
#include <ulvek/sched.h>
#include <ulvek/pagemap.h>
#include <ulvek/pagevec.h>
#include <ulvek/rmap.h>
#include <ulvek/slab.h>
#include <ulvek/swap.h>
#include <ulvek/vmstat.h>

#include "../../block/tests/ram_disk_fixture.h"
#include "../internal.h"
#include "../vmscan_internal.h"
#include "tests/kernel/cpu-pin.h"

namespace {

constexpr unsigned kPages = 16;
constexpr unsigned kBlock = 1024;
constexpr unsigned kPerPage = PAGE_SIZE / kBlock;

// Reads every block of the first kPages pages of the disk's cache through
// buffer heads, so that each page holds its buffers.
void read_through_buffers(bdev* b) {
    for (unsigned k = 0; k < kPages * kPerPage; k++) {
        buffer_head* bh = __bread(b, k, kBlock);
        if (bh) brelse(bh);
    }
}

unsigned long pages_with_buffers(address_space* mapping) {
    unsigned long n = 0;
    for (unsigned long i = 0; i < kPages; i++) {
        page* p = find_get_page(mapping, i);
        if (!p) continue;
        if (page_has_private(p)) n++;
        put_page(p);
    }
    return n;
}

// A ram disk whose first kPages pages of cache were read through buffer
// heads, open for reading and writing.
struct disk_with_buffers {
    ram_disk_node disk;
    bdev* b = nullptr;
    disk_with_buffers(const char* name, int minor) : disk(name, minor, kPages * (PAGE_SIZE >> 9)) {
        if (!disk.ok()) return;
        bdev* d = blkdev_get_by_dev(MKDEV(RAM_DISK_MAJOR, minor), FMODE_READ | FMODE_WRITE, nullptr);
        if (IS_ERR(d)) return;
        if (set_blocksize(d, kBlock)) {
            blkdev_put(d, FMODE_READ | FMODE_WRITE);
            return;
        }
        b = d;
        read_through_buffers(b);
    }
    ~disk_with_buffers() {
        if (b) blkdev_put(b, FMODE_READ | FMODE_WRITE);
    }
    bool ok() const { return b; }
    address_space* mapping() const { return b->bd_inode->i_mapping; }
};

}  // namespace

KTEST_SUITE(reclaim_frees_clean_pages_with_buffers) {
    disk_with_buffers disk("rcbh", 71);
    KT_ASSERT(t, disk.ok());
    bdev* b = disk.b;
    address_space* mapping = disk.mapping();
    KT_EXPECT_EQ(t, pages_with_buffers(mapping), static_cast<unsigned long>(kPages));
    // The per-CPU lookup cache holds references on the latest buffers.
    invalidate_bh_lrus();
    lru_add_drain_all();
    for (int k = 0; k < 8 && mapping->nrpages; k++) shrink_all_memory(1UL << 20);
    KT_EXPECT_EQ(t, mapping->nrpages, 0UL);

    // Dirty buffers: direct reclaim leaves the pages to the flushers and
    // marks them to be freed once written.
    read_through_buffers(b);
    for (unsigned k = 0; k < kPages * kPerPage; k += kPerPage) {
        buffer_head* bh = __getblk(b, k, kBlock);
        if (!KT_EXPECT(t, bh != nullptr)) continue;
        mark_buffer_dirty(bh);
        brelse(bh);
    }
    invalidate_bh_lrus();
    lru_add_drain_all();
    zone* z = &NODE_DATA(0)->node_zones[ZONE_NORMAL];
    long immediate = zone_page_state_snapshot(z, NR_VMSCAN_IMMEDIATE);
    long written = zone_page_state_snapshot(z, NR_VMSCAN_WRITE);
    shrink_all_memory(1UL << 20);
    KT_EXPECT_EQ(t, pages_with_buffers(mapping), static_cast<unsigned long>(kPages));
    KT_EXPECT_EQ(t, zone_page_state_snapshot(z, NR_VMSCAN_WRITE), written);
    unsigned long marked = 0, dirty = 0;
    for (unsigned long i = 0; i < kPages; i++) {
        page* p = find_get_page(mapping, i);
        if (!p) continue;
        if (PageFlag(p, PG_dirty)) dirty++;
        if (PageFlag(p, PG_dirty) && PageFlag(p, PG_reclaim)) marked++;
        put_page(p);
    }
    KT_EXPECT_EQ(t, dirty, static_cast<unsigned long>(kPages));
    KT_EXPECT(t, marked > 0);
    KT_EXPECT(t, zone_page_state_snapshot(z, NR_VMSCAN_IMMEDIATE) - immediate >= static_cast<long>(marked));
    // Once written they are clean, and go with their buffers.
    KT_EXPECT_EQ(t, sync_blockdev(b), 0);
    invalidate_bh_lrus();
    for (int k = 0; k < 8 && mapping->nrpages; k++) shrink_all_memory(1UL << 20);
    KT_EXPECT_EQ(t, mapping->nrpages, 0UL);
}

// kswapd may run on every online CPU, a CPU coming back online gets it
// back, and the thread can be stopped and started again.
KTEST_SUITE(kswapd_on_every_online_cpu) {
    task_struct* k = kswapd_thread();
    KT_ASSERT(t, k);
    KT_ASSERT(t, num_online_cpus() > 1);
    KT_EXPECT(t, cpumask_equal(&k->cpus_allowed, cpu_possible_mask));
    cpumask boot_only;
    cpumask_clear(&boot_only);
    cpumask_set_cpu(0, &boot_only);
    KT_ASSERT(t, set_cpus_allowed_ptr(k, &boot_only) == 0);
    KT_ASSERT(t, cpu_down(1) == 0);
    KT_ASSERT(t, cpu_up(1) == 0);
    KT_EXPECT(t, cpumask_equal(&k->cpus_allowed, cpu_possible_mask));

    kswapd_stop(0);
    KT_EXPECT(t, kswapd_thread() == nullptr);
    KT_EXPECT(t, !reclaim_available());
    KT_ASSERT(t, kswapd_run(0) == 0);
    k = kswapd_thread();
    KT_ASSERT(t, k);
    KT_EXPECT_STREQ(t, k->comm, "kswapd0");
    // A second start finds it running.
    KT_EXPECT_EQ(t, kswapd_run(0), 0);
    KT_EXPECT(t, kswapd_thread() == k);
    schedule_timeout_uninterruptible(2);
    KT_EXPECT(t, k->flags & PF_KSWAPD);
    KT_EXPECT(t, cpumask_equal(&k->cpus_allowed, cpu_possible_mask));
}

namespace {

struct reclaimer {
    unsigned long freed;
    int done;
};

int reclaim_in_thread(void* arg) {
    auto* r = static_cast<reclaimer*>(arg);
    r->freed = try_to_free_pages(&NODE_DATA(0)->node_zonelists[0], 0, gfp_kernel, nullptr);
    write_once(r->done, 1);
    return 0;
}

}  // namespace

// While more file pages are isolated than remain inactive, a direct
// reclaimer waits for the others instead of scanning an empty list and
// declaring the zone hopeless; it goes on once they are put back.
KTEST_SUITE(direct_reclaim_waits_while_too_many_isolated) {
    zone* z = &NODE_DATA(0)->node_zones[ZONE_NORMAL];
    // Some clean page cache for the reclaimer to find.
    disk_with_buffers disk("rcti", 72);
    KT_ASSERT(t, disk.ok());
    invalidate_bh_lrus();
    lru_add_drain_all();
    // Stand in for reclaimers holding more pages than the list has left.
    long held = zone_page_state_snapshot(z, NR_INACTIVE_FILE) + zone_page_state_snapshot(z, NR_ACTIVE_FILE) + 64;
    mod_zone_page_state(z, NR_ISOLATED_FILE, held);
    reclaimer r{0, 0};
    task_struct* k = kthread_create(reclaim_in_thread, &r, "kt-reclaimer");
    KT_ASSERT(t, !IS_ERR(k));
    if (num_online_cpus() > 1) kthread_bind(k, 1);
    wake_up_process(k);
    schedule_timeout_uninterruptible(HZ / 2);
    KT_EXPECT(t, !read_once(r.done));
    mod_zone_page_state(z, NR_ISOLATED_FILE, -held);
    unsigned long until = jiffies + 10 * HZ;
    while (!read_once(r.done) && time_before(jiffies, until)) schedule_timeout_uninterruptible(1);
    KT_EXPECT(t, read_once(r.done));
    KT_EXPECT(t, r.freed > 0);
}

namespace {

// Whether the zone looks worth scanning once reclaim has scanned six times
// every page left on its lists, and again once it has scanned six times
// the isolated ones as well. Interrupts stay off so that no frame freed
// here resets the count; a free on the other CPU can, so the look is
// taken a few times, until the second answer is "no".
struct scanned_through {
    bool past_the_lists;
    bool past_the_isolated;
};

scanned_through look_scanned_through(zone* z) {
    constexpr zone_stat_item lists[] = {NR_ACTIVE_FILE, NR_INACTIVE_FILE, NR_ACTIVE_ANON, NR_INACTIVE_ANON};
    scanned_through look = {false, true};
    for (int k = 0; k < 3 && look.past_the_isolated; k++) {
        unsigned long flags;
        local_irq_save(flags);
        reset_pages_scanned(z);
        unsigned long listed = 0;
        for (zone_stat_item item : lists) listed += zone_page_state_snapshot(z, item);
        unsigned long isolated = zone_page_state_snapshot(z, NR_ISOLATED_FILE) + zone_page_state_snapshot(z, NR_ISOLATED_ANON);
        add_pages_scanned(z, 6 * listed);
        look.past_the_lists = zone_reclaimable(z);
        add_pages_scanned(z, 6 * isolated);
        look.past_the_isolated = zone_reclaimable(z);
        reset_pages_scanned(z);
        local_irq_restore(flags);
    }
    return look;
}

}  // namespace

// Pages another reclaimer holds isolated go back to their lists or are
// freed: while they are out, a zone whose lists were scanned through is
// not hopeless yet (its allocators retry rather than kill), and once
// they too have been scanned six times over it is.
KTEST_SUITE(zone_with_isolated_pages_is_not_hopeless) {
    zone* z = &NODE_DATA(0)->node_zones[ZONE_NORMAL];
    disk_with_buffers disk("rcis", 84);
    KT_ASSERT(t, disk.ok());
    address_space* mapping = disk.mapping();
    invalidate_bh_lrus();
    lru_add_drain_all();
    page* held[kPages];
    unsigned n = 0;
    for (unsigned long i = 0; i < kPages; i++) {
        page* p = find_get_page(mapping, i);
        if (!p) continue;
        if (!isolate_lru_page(p)) {
            mod_zone_page_state(page_zone(p), NR_ISOLATED_FILE, 1);
            held[n++] = p;
        }
        put_page(p);
    }
    KT_EXPECT(t, n >= kPages / 2);
    scanned_through look = look_scanned_through(z);
    KT_EXPECT(t, look.past_the_lists);
    KT_EXPECT(t, !look.past_the_isolated);
    while (n) {
        page* p = held[--n];
        mod_zone_page_state(page_zone(p), NR_ISOLATED_FILE, -1);
        putback_lru_page(p);
    }
}

namespace {

// A page whose file system cannot release its private data, and whose
// other holder lets go while reclaim has it isolated: reclaim activates
// the page and its put-back drops the last reference.
page* last_ref_page;

int release_fails_and_holder_leaves(page* p, gfp_t) {
    if (p != last_ref_page) return 0;
    last_ref_page = nullptr;
    ClearPageFlag(p, PG_private);
    put_page(p);
    return 0;
}

constexpr address_space_ops busy_private_aops = {.releasepage = release_fails_and_holder_leaves};

// Whether each file list of the lruvec is as long as its counters say;
// the zone's counters are the lists' only without groups.
bool file_lists_match_counts(zone* z, lruvec* lv) {
    spin_irqsave_guard g(&z->lru_list_lock);
    constexpr lru_list file_lists[] = {LRU_INACTIVE_FILE, LRU_ACTIVE_FILE};
    for (lru_list l : file_lists) {
        unsigned long n = 0;
        for (list_link* pos = lv->lists[l].next; pos != &lv->lists[l]; pos = pos->next) n++;
        unsigned long counted = mem_cgroup_disabled() ? static_cast<unsigned long>(zone_page_state_snapshot(z, lru_stat(l)))
                                                      : mem_cgroup_get_lru_size(lv, l);
        if (n != counted) return false;
    }
    return true;
}

}  // namespace

// A page freed by its put-back after reclaim activated it leaves the
// active list's count, not the inactive one's.
KTEST_SUITE(reclaim_putback_of_a_last_reference_keeps_list_counts) {
    auto* m = static_cast<address_space*>(kzalloc(sizeof(address_space), gfp_kernel));
    KT_ASSERT(t, m);
    address_space_init_once(m);
    m->a_ops = &busy_private_aops;
    page* p = alloc_page(gfp_kernel);
    KT_ASSERT(t, p);
    zone* z = page_zone(p);
    lruvec* lv = mem_cgroup_page_lruvec(p, z);
    p->mapping = m;
    SetPageFlag(p, PG_private);
    last_ref_page = p;
    lru_cache_add_file(p);  // the holder's reference is the allocation's
    lru_add_drain_all();
    KT_EXPECT(t, file_lists_match_counts(z, lv));
    for (int k = 0; k < 8 && read_once(last_ref_page); k++) shrink_all_memory(1UL << 20);
    KT_ASSERT(t, !read_once(last_ref_page));
    KT_EXPECT(t, file_lists_match_counts(z, lv));
    kfree(m);
}

namespace {

// One side of the put-back race: CPU 1 munlocks the page as soon as CPU 0
// starts putting it back, as munlock does when its mapping goes away.
struct munlock_race {
    page* p;
    int go;      // round CPU 0 started
    int done;    // round CPU 1 finished
    int stop;
};

bool wait_for_round(const int* word, int round, const int* stop) {
    unsigned long until = jiffies + 5 * HZ;
    while (read_once(*word) != round) {
        if (read_once(*stop) || time_after(jiffies, until)) return false;
        cpu_relax();
    }
    return true;
}

int munlock_on_cue(void* arg) {
    auto* r = static_cast<munlock_race*>(arg);
    for (int round = 1; wait_for_round(&r->go, round, &r->stop); round++) {
        clear_page_mlock(r->p);
        lru_add_drain();
        write_once(r->done, round);
    }
    while (!kthread_should_stop()) schedule_timeout_interruptible(1);
    return 0;
}

}  // namespace

// A page reclaim puts back while it is mlocked goes to the unevictable
// list; a munlock on the other CPU at that moment finds it off every list
// and leaves it to the put-back. The put-back must then see that it is
// evictable after all: a page stranded on the unevictable list is never
// reclaimed.
KTEST_SUITE(putback_meets_a_racing_munlock) {
    KT_ASSERT(t, num_online_cpus() > 1);
    cpu_pin pin(0);
    page* p = alloc_page(gfp_kernel);
    KT_ASSERT(t, p);
    zone* z = page_zone(p);
    lru_cache_add_file(p);
    lru_add_drain();
    munlock_race r{p, 0, 0, 0};
    task_struct* k = kthread_create(munlock_on_cue, &r, "kt-munlock");
    KT_ASSERT(t, !IS_ERR(k));
    kthread_bind(k, 1);
    wake_up_process(k);
    constexpr int kRounds = 400;
    int stranded = 0, rounds = 0;
    for (int round = 1; round <= kRounds; round++) {
        if (!KT_EXPECT_EQ(t, isolate_lru_page(p), 0)) break;
        SetPageFlag(p, PG_mlocked);
        mod_zone_page_state(z, NR_MLOCK, 1);
        // A different moment in the other CPU's turn each round.
        for (int d = (round * 37) % 601; d > 0; d--) cpu_relax();
        write_once(r.go, round);
        putback_lru_page(p);
        lru_add_drain();
        if (!KT_EXPECT(t, wait_for_round(&r.done, round, &r.stop))) break;
        rounds++;
        if (PageFlag(p, PG_unevictable) && !PageFlag(p, PG_mlocked)) {
            stranded++;
            // Rescue it for the next round.
            if (!isolate_lru_page(p)) putback_lru_page(p);
            lru_add_drain();
        }
    }
    write_once(r.stop, 1);
    kthread_stop(k);
    KT_EXPECT_EQ(t, rounds, kRounds);
    KT_EXPECT_EQ(t, stranded, 0);
    KT_EXPECT(t, !PageFlag(p, PG_unevictable) && !PageFlag(p, PG_mlocked));
    put_page(p);
}

// Reclaim leaves a shadow of each file page it evicts, so that a quick
// refault is seen; but none in a file being torn down, whose tree must end
// up empty.
KTEST_SUITE(reclaim_shadows_spare_a_file_being_torn_down) {
    static constexpr address_space_ops plain_aops = {};
    for (int pass = 0; pass < 2; pass++) {
        const bool exiting = pass == 1;
        auto* m = static_cast<address_space*>(kzalloc(sizeof(address_space), gfp_kernel));
        KT_ASSERT(t, m);
        address_space_init_once(m);
        m->a_ops = &plain_aops;
        if (exiting) set_bit(MAPPING_EXITING, &m->flags);
        page* p = alloc_page(gfp_kernel);
        KT_ASSERT(t, p && add_to_page_cache_lru(p, m, 3, gfp_kernel) == 0);
        SetPageFlag(p, PG_uptodate);
        unlock_page(p);
        put_page(p);  // the cache's reference is the page's only one
        lru_add_drain_all();
        for (int k = 0; k < 8 && m->nrpages; k++) shrink_all_memory(1UL << 20);
        KT_EXPECT_EQ(t, m->nrpages, 0UL);
        KT_EXPECT_EQ(t, m->nrshadows, exiting ? 0UL : 1UL);
        truncate_inode_pages(m, 0);
        KT_EXPECT_EQ(t, m->nrshadows, 0UL);
        kfree(m);
    }
}
