// LRU batches: pages wait in per-CPU vectors of 14 and reach their lists
// in bulk; two touches promote a page; deactivation sends an unused page
// to where reclaim looks next; every CPU's batches drain on demand; page
// vectors look up pages and the shadows of evicted ones.
#include <ulvek/ktest.h>
#include <ulvek/memcontrol.h>
#include <ulvek/pagemap.h>
#include <ulvek/pagevec.h>
#include <ulvek/radix-tree.h>
#include <ulvek/slab.h>
#include <ulvek/swap.h>
#include <ulvek/uio.h>

#include "../../tests/kernel/cpu-pin.h"
#include "vm_fixture.h"

namespace {

// The pages of one test, released at the end.
struct page_set {
    static constexpr unsigned MAX = 16;
    page* pages[MAX] = {};
    unsigned nr = 0;
    explicit page_set(unsigned n) {
        for (; nr < n && nr < MAX; nr++) {
            pages[nr] = alloc_page(GFP_KERNEL);
            if (!pages[nr]) break;
        }
    }
    ~page_set() {
        lru_add_drain_all();  // the batches may still hold some
        for (unsigned k = 0; k < nr; k++) put_page(pages[k]);
    }
    bool ok(unsigned n) const { return nr == n; }
    page* operator[](unsigned k) const { return pages[k]; }
};

bool on_lru(const page* p) { return PageFlag(p, PG_lru); }
bool active(const page* p) { return PageFlag(p, PG_active); }

// Where the page sits on its list: 1 at the head, -1 at the tail, 0 else.
int list_end(page* p) {
    zone* z = page_zone(p);
    spin_irqsave_guard g(&z->lru_list_lock);
    list_link* head = &mem_cgroup_page_lruvec(p, z)->lists[page_lru(p)];
    if (head->next == &p->lru) return 1;
    if (head->prev == &p->lru) return -1;
    return 0;
}

}  // namespace

KTEST_SUITE(lru_batches_apply_when_full) {
    cpu_pin pin(0);
    page_set s(15);
    KT_ASSERT(t, s.ok(15));
    lru_add_drain();
    // Fourteen new pages wait; the fifteenth puts them on the lists first.
    for (unsigned k = 0; k < 14; k++) lru_cache_add_file(s[k]);
    bool any = false;
    for (unsigned k = 0; k < 14; k++) any |= on_lru(s[k]);
    KT_EXPECT(t, !any);
    lru_cache_add_file(s[14]);
    bool all = true;
    for (unsigned k = 0; k < 14; k++) all &= on_lru(s[k]) && !active(s[k]);
    KT_EXPECT(t, all);
    KT_EXPECT(t, !on_lru(s[14]));
    lru_add_drain();
    KT_EXPECT(t, on_lru(s[14]));
    // Activations: the fourteenth applies the batch at once.
    for (unsigned k = 0; k < 13; k++) activate_page(s[k]);
    any = false;
    for (unsigned k = 0; k < 13; k++) any |= active(s[k]);
    KT_EXPECT(t, !any);
    activate_page(s[13]);
    all = true;
    for (unsigned k = 0; k < 14; k++) all &= active(s[k]) && on_lru(s[k]);
    KT_EXPECT(t, all);
    KT_EXPECT(t, !active(s[14]));
}

KTEST_SUITE(mark_page_accessed_promotes_on_the_second_touch) {
    cpu_pin pin(0);
    page_set s(2);
    KT_ASSERT(t, s.ok(2));
    lru_add_drain();
    // On the lists: once referenced stays inactive, twice is activated.
    lru_cache_add_file(s[0]);
    lru_add_drain();
    mark_page_accessed(s[0]);
    KT_EXPECT(t, PageFlag(s[0], PG_referenced) && !active(s[0]));
    mark_page_accessed(s[0]);
    KT_EXPECT(t, !PageFlag(s[0], PG_referenced));
    lru_add_drain();
    KT_EXPECT(t, active(s[0]) && on_lru(s[0]));
    KT_EXPECT_EQ(t, list_end(s[0]), 1);
    // An active page is left alone.
    mark_page_accessed(s[0]);
    mark_page_accessed(s[0]);
    KT_EXPECT(t, active(s[0]) && PageFlag(s[0], PG_referenced));
    // Still in this CPU's add batch: the batch puts it on the active list.
    lru_cache_add_file(s[1]);
    mark_page_accessed(s[1]);
    mark_page_accessed(s[1]);
    KT_EXPECT(t, !on_lru(s[1]));
    lru_add_drain();
    KT_EXPECT(t, on_lru(s[1]) && active(s[1]));
}

KTEST_SUITE(deactivate_page_sends_unused_pages_to_reclaim) {
    cpu_pin pin(0);
    page_set s(3);
    KT_ASSERT(t, s.ok(3));
    lru_add_drain();
    for (unsigned k = 0; k < 3; k++) lru_cache_add_active(s[k]);
    lru_add_drain();
    // Clean: to the tail of the inactive list, its references forgotten.
    SetPageFlag(s[0], PG_referenced);
    deactivate_page(s[0]);
    KT_EXPECT(t, active(s[0]));  // batched
    // Dirty: to the head, to be freed when its write ends.
    SetPageFlag(s[1], PG_dirty);
    deactivate_page(s[1]);
    // Each move counts as a recent scan of file pages for reclaim's balance
    // (other file pages joining the lists meanwhile may add to it).
    lruvec* lv = mem_cgroup_page_lruvec(s[0], page_zone(s[0]));
    const unsigned long scanned = lv->scanned_recently[1];
    lru_add_drain();
    KT_EXPECT(t, lv->scanned_recently[1] - scanned >= 2);
    KT_EXPECT(t, !active(s[0]) && !PageFlag(s[0], PG_referenced) && on_lru(s[0]));
    KT_EXPECT_EQ(t, list_end(s[0]), -1);
    KT_EXPECT(t, !active(s[1]) && PageFlag(s[1], PG_reclaim));
    KT_EXPECT_EQ(t, list_end(s[1]), 1);
    ClearPageFlag(s[1], PG_dirty);
    ClearPageFlag(s[1], PG_reclaim);
    // A page some process maps stays where it is.
    vm_test::user_space us;
    KT_ASSERT(t, us.mm);
    unsigned long addr = vm_test::map_anon(4096);
    KT_ASSERT(t, !IS_ERR_VALUE(addr) && vm_test::put_u32(addr, 7));
    page* mapped = pfn_to_page(pte_pfn(vm_test::pte_of(us.mm, addr)));
    lru_add_drain();
    bool was_active = active(mapped);
    deactivate_page(mapped);
    lru_add_drain();
    KT_EXPECT(t, on_lru(mapped) && active(mapped) == was_active && !PageFlag(mapped, PG_reclaim));
    KT_EXPECT_EQ(t, vm_munmap(addr, 4096), 0);
}

KTEST_SUITE(lru_add_drain_all_reaches_every_cpu) {
    page_set s(1);
    KT_ASSERT(t, s.ok(1));
    {
        cpu_pin pin(1);
        KT_ASSERT(t, pin.pinned());
        lru_cache_add_file(s[0]);
    }
    cpu_pin pin(0);
    lru_add_drain();
    KT_EXPECT(t, !on_lru(s[0]));  // in the other CPU's batch
    lru_add_drain_all();
    KT_EXPECT(t, on_lru(s[0]));
}

KTEST_SUITE(page_vectors_and_kernel_pages) {
    page_set s(3);
    KT_ASSERT(t, s.ok(3));
    // Buffers of exactly a page each; the walk stops at one that is not.
    kvec kv[3] = {{page_address(s[0]), PAGE_SIZE}, {page_address(s[1]), PAGE_SIZE}, {page_address(s[2]), 100}};
    page* got[3] = {};
    int count0 = atomic_read(&(s[0])->_count);
    KT_EXPECT_EQ(t, get_kernel_pages(kv, 3, 0, got), 2);
    KT_EXPECT(t, got[0] == s[0] && got[1] == s[1] && !got[2]);
    KT_EXPECT_EQ(t, atomic_read(&(s[0])->_count), count0 + 1);
    // Released in bulk: each page loses the reference taken above, and a
    // page whose count reaches zero leaves its list.
    release_pages(got, 2, false);
    KT_EXPECT_EQ(t, atomic_read(&(s[0])->_count), count0);
    // The last reference of a listed page takes it off its list.
    page* last = alloc_page(GFP_KERNEL);
    KT_ASSERT(t, last);
    lru_cache_add_file(last);
    lru_add_drain_all();
    KT_EXPECT(t, on_lru(last) && atomic_read(&(last)->_count) == 1);
    get_page(last);
    release_pages(&last, 1, false);
    KT_EXPECT(t, on_lru(last) && atomic_read(&(last)->_count) == 1);
    release_pages(&last, 1, false);  // freed: no longer ours to look at
}

// Entry lookups return the shadows of evicted pages beside the pages, with
// their indices; removing the shadows keeps the pages in order.
KTEST_SUITE(pagevec_lookup_entries_and_shadows) {
    static constexpr address_space_ops no_aops = {};
    auto* m = static_cast<address_space*>(kmalloc(sizeof(address_space), GFP_KERNEL));
    KT_ASSERT(t, m);
    address_space_init_once(m);
    m->a_ops = &no_aops;
    page* p[3] = {};
    for (unsigned k = 0; k < 3; k++) {
        p[k] = alloc_page(GFP_KERNEL);
        KT_ASSERT(t, p[k] && add_to_page_cache_lru(p[k], m, 10 + k, GFP_KERNEL) == 0);
        unlock_page(p[k]);
    }
    // Page 11 is evicted as reclaim would, leaving a shadow.
    lock_page(p[1]);
    spin_lock_irq(&m->tree_lock);
    __delete_from_page_cache(p[1], workingset_eviction(m, p[1]));
    spin_unlock_irq(&m->tree_lock);
    unlock_page(p[1]);
    put_page(p[1]);  // the cache's reference
    pagevec pv;
    pagevec_init(&pv, 0);
    unsigned long idx[PAGEVEC_SIZE];
    KT_EXPECT_EQ(t, pagevec_lookup_entries(&pv, m, 0, PAGEVEC_SIZE, idx), 3u);
    KT_EXPECT(t, pv.pages[0] == p[0] && radix_tree_exceptional_entry(pv.pages[1]) && pv.pages[2] == p[2]);
    KT_EXPECT(t, idx[0] == 10 && idx[1] == 11 && idx[2] == 12);
    pagevec_remove_exceptionals(&pv);
    KT_EXPECT(t, pagevec_count(&pv) == 2 && pv.pages[0] == p[0] && pv.pages[1] == p[2]);
    pagevec_release(&pv);
    KT_EXPECT_EQ(t, pagevec_lookup(&pv, m, 11, PAGEVEC_SIZE), 1u);  // shadows are skipped
    KT_EXPECT(t, pv.pages[0] == p[2]);
    pagevec_release(&pv);
    for (unsigned k = 0; k < 3; k++) put_page(p[k]);
    truncate_inode_pages(m, 0);
    kfree(m);
}

// New and activated pages count as recently scanned (and rotated when
// they go to an active list): reclaim weighs anonymous against file pages
// by these counts. Nothing else moves them without reclaim running.
KTEST_SUITE(lru_batches_count_recent_scans) {
    cpu_pin pin(0);
    page_set s(2);
    KT_ASSERT(t, s.ok(2));
    lru_add_drain();
    zone* z = page_zone(s[0]);
    KT_ASSERT(t, page_zone(s[1]) == z);
    lruvec* lv = mem_cgroup_page_lruvec(s[0], z);
    KT_ASSERT(t, mem_cgroup_page_lruvec(s[1], z) == lv);
    auto counts = [&](unsigned long* scanned, unsigned long* rotated) {
        spin_irqsave_guard g(&z->lru_list_lock);
        *scanned = lv->scanned_recently[1];
        *rotated = lv->rotated_recently[1];
    };
    unsigned long s0, r0, s1, r1, s2, r2;
    counts(&s0, &r0);
    lru_cache_add_file(s[0]);
    lru_cache_add_active(s[1]);
    lru_add_drain();
    counts(&s1, &r1);
    KT_EXPECT(t, s1 >= s0 + 2);
    KT_EXPECT(t, r1 >= r0 + 1);
    activate_page(s[0]);
    lru_add_drain();
    counts(&s2, &r2);
    KT_EXPECT(t, active(s[0]));
    KT_EXPECT(t, s2 >= s1 + 1 && r2 >= r1 + 1);
}
