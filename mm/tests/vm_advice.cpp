// madvise, mincore and mlock on a test address space.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/swap.h>
#include <ulvek/vmstat.h>

#include "vm_fixture.h"

using namespace vm_test;

extern "C" {
long sys_madvise(unsigned long start, size_t len, int advice);
long sys_mincore(unsigned long start, size_t len, u8* vec);
long sys_mlock(unsigned long start, size_t len);
long sys_munlock(unsigned long start, size_t len);
}

namespace {
constexpr unsigned long P = PAGE_SIZE;
constexpr int MADV_RANDOM = 1, MADV_DONTNEED = 4, MADV_DONTFORK = 10, MADV_HUGEPAGE = 14;
}  // namespace

KTEST_SUITE(vm_madvise_mincore) {
    user_space us;
    KT_ASSERT(t, us.mm);
    mm_struct* mm = us.mm;
    const unsigned long a = 0x20000000, vec = 0x21000000;
    KT_ASSERT(t, map(a, 4 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED) == a);
    KT_ASSERT(t, map(vec, P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED) == vec);
    KT_EXPECT(t, put_u32(a, 1) && put_u32(a + 2 * P, 3));
    // Residency, one byte per page.
    KT_EXPECT_EQ(t, sys_mincore(a, 4 * P - 100, reinterpret_cast<u8*>(vec)), 0L);
    u32 bytes = 0;
    KT_EXPECT(t, get_u32(vec, &bytes));
    KT_EXPECT_EQ(t, bytes, 0x00010001u);
    KT_EXPECT_EQ(t, sys_mincore(a + 1, P, reinterpret_cast<u8*>(vec)), static_cast<long>(-EINVAL));
    KT_EXPECT_EQ(t, sys_mincore(a + 3 * P, 2 * P, reinterpret_cast<u8*>(vec)), static_cast<long>(-ENOMEM));

    // Don't-need drops the pages: anonymous memory reads back as zeros.
    KT_EXPECT_EQ(t, sys_madvise(a, 4 * P, MADV_DONTNEED), 0L);
    KT_EXPECT_EQ(t, rss(mm, RSS_ANON), 1L);  // the vector's page
    KT_EXPECT_EQ(t, pte_of(mm, a + 2 * P), 0u);
    u32 v = 1;
    KT_EXPECT(t, get_u32(a, &v) && v == 0);
    // Flag advice splits; a hole is reported but the mapped part advised.
    KT_EXPECT_EQ(t, sys_madvise(a + P, P, MADV_RANDOM), 0L);
    KT_EXPECT_EQ(t, mm->area_count, 4);
    KT_EXPECT(t, find_vma(mm, a + P)->vm_flags & AREA_RANDOM_ADVICE);
    KT_EXPECT_EQ(t, sys_madvise(a + 3 * P, 0x1000000, MADV_DONTFORK), static_cast<long>(-ENOMEM));
    KT_EXPECT(t, find_vma(mm, vec)->vm_flags & AREA_NO_COPY);
    KT_EXPECT_EQ(t, sys_madvise(a, P, MADV_HUGEPAGE), static_cast<long>(-EINVAL));
    KT_EXPECT_EQ(t, sys_madvise(a + 5, P, MADV_RANDOM), static_cast<long>(-EINVAL));
    // A fork leaves the don't-fork areas out.
    mm_struct* child = dup_mm(current);
    KT_ASSERT(t, child);
    KT_EXPECT(t, !find_vma(child, vec) || find_vma(child, vec)->area_start > vec);
    KT_EXPECT(t, find_vma(child, a) && find_vma(child, a)->area_start == a);
    KT_EXPECT(t, !check_areas(child));
    mmput(child);
    KT_EXPECT(t, !check_areas(mm));
}

KTEST_SUITE(vm_mlock) {
    user_space us;
    KT_ASSERT(t, us.mm);
    mm_struct* mm = us.mm;
    const unsigned long a = 0x20000000;
    KT_ASSERT(t, map(a, 8 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED) == a);
    // Locking faults the pages in (written: private writable memory).
    KT_EXPECT_EQ(t, sys_mlock(a + 2 * P + 10, 2 * P), 0L);
    KT_EXPECT_EQ(t, mm->locked_pages, 3UL);
    KT_EXPECT_EQ(t, rss(mm, RSS_ANON), 3L);
    KT_EXPECT_EQ(t, mm->area_count, 3);
    KT_EXPECT(t, find_vma(mm, a + 3 * P)->vm_flags & AREA_LOCKED);
    // Locked memory is not given up on advice.
    KT_EXPECT_EQ(t, sys_madvise(a + 2 * P, P, MADV_DONTNEED), static_cast<long>(-EINVAL));
    KT_EXPECT_EQ(t, sys_munlock(a, 8 * P), 0L);
    KT_EXPECT_EQ(t, mm->locked_pages, 0UL);
    // The middle now has an anchor its untouched neighbours lack, and
    // areas merge only when their anchors agree: three stay.
    KT_EXPECT_EQ(t, mm->area_count, 3);
    KT_EXPECT_EQ(t, sys_mlock(a + 16 * P, P), static_cast<long>(-ENOMEM));
    KT_EXPECT(t, !check_areas(mm));
}

// A page a fault makes in a locked area is locked from the start: a write
// after fork copies the shared page into a new one, which must count as
// locked and stay off the evictable lists. The old page, now mapped only
// by the child's unlocked copy, loses its mark and may be reclaimed.
KTEST_SUITE(vm_mlock_new_fault_pages) {
    user_space us;
    KT_ASSERT(t, us.mm);
    mm_struct* mm = us.mm;
    const unsigned long a = 0x20000000;
    KT_ASSERT(t, map(a, P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED) == a);
    KT_EXPECT_EQ(t, sys_mlock(a, P), 0L);
    page* first = pfn_to_page(pte_pfn(pte_of(mm, a)));
    KT_EXPECT(t, PageFlag(first, PG_mlocked));
    mm_struct* child = dup_mm(current);  // shares the page copy-on-write
    KT_ASSERT(t, child);
    long mlocked = zone_page_state_snapshot(page_zone(first), NR_MLOCK);
    KT_EXPECT(t, put_u32(a, 7));
    page* copy = pfn_to_page(pte_pfn(pte_of(mm, a)));
    KT_EXPECT(t, copy != first);
    lru_add_drain();
    KT_EXPECT(t, PageFlag(copy, PG_mlocked));
    KT_EXPECT(t, PageFlag(copy, PG_unevictable) && !PageFlag(copy, PG_active));
    KT_EXPECT(t, !PageFlag(first, PG_mlocked) && !PageFlag(first, PG_unevictable));
    KT_EXPECT_EQ(t, zone_page_state_snapshot(page_zone(copy), NR_MLOCK) - mlocked, 0L);
    mmput(child);
    KT_EXPECT_EQ(t, sys_munlock(a, P), 0L);
    KT_EXPECT(t, !PageFlag(copy, PG_mlocked));
}

namespace {

unsigned long vm_event(vm_event_item item) {
    static unsigned long all[NR_VM_EVENT_ITEMS];
    all_vm_events(all);
    return all[item];
}

}  // namespace

// Unlocking a range gives its pages back to the evictable lists in
// batches: every page loses its mark and is counted once; those mapped
// only here come back at once, those a fork's copy also maps go through
// the reverse map (which finds no other locked area) and back too.
KTEST_SUITE(vm_munlock_batches) {
    user_space us;
    KT_ASSERT(t, us.mm);
    mm_struct* mm = us.mm;
    const unsigned long a = 0x20000000, n = 40, shared = 3;
    KT_ASSERT(t, map(a, shared * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED) == a);
    KT_EXPECT_EQ(t, sys_mlock(a, shared * P), 0L);
    mm_struct* child = dup_mm(current);  // maps the first pages too
    KT_ASSERT(t, child);
    const unsigned long b = a + shared * P;
    KT_ASSERT(t, map(b, (n - shared) * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED) == b);
    KT_EXPECT_EQ(t, sys_mlock(b, (n - shared) * P), 0L);
    KT_EXPECT_EQ(t, mm->locked_pages, n);
    lru_add_drain_all();
    page* pages[n];
    for (unsigned long k = 0; k < n; k++) {
        pages[k] = pfn_to_page(pte_pfn(pte_of(mm, a + k * P)));
        KT_ASSERT(t, PageFlag(pages[k], PG_mlocked) && PageFlag(pages[k], PG_unevictable));
    }
    KT_EXPECT_EQ(t, page_mapcount(pages[0]), 2);
    zone* z = page_zone(pages[0]);
    const long mlocked = zone_page_state_snapshot(z, NR_MLOCK);
    const unsigned long munlocked = vm_event(UNEVICTABLE_PGMUNLOCKED), rescued = vm_event(UNEVICTABLE_PGRESCUED);
    KT_EXPECT_EQ(t, sys_munlock(a, n * P), 0L);
    lru_add_drain_all();
    unsigned wrong = 0;
    for (unsigned long k = 0; k < n; k++) {
        page* p = pages[k];
        if (PageFlag(p, PG_mlocked) || PageFlag(p, PG_unevictable) || !PageFlag(p, PG_lru)) wrong++;
    }
    KT_EXPECT_EQ(t, wrong, 0u);
    KT_EXPECT_EQ(t, mlocked - zone_page_state_snapshot(z, NR_MLOCK), static_cast<long>(n));
    KT_EXPECT_EQ(t, vm_event(UNEVICTABLE_PGMUNLOCKED) - munlocked, n);
    KT_EXPECT_EQ(t, vm_event(UNEVICTABLE_PGRESCUED) - rescued, n);
    mmput(child);
    KT_EXPECT(t, !check_areas(mm));
}
