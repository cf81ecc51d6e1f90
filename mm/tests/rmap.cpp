// Reverse mapping: an area's first anonymous fault shares a neighbour's
// anchor where the two could merge, and the reference test on a file page
// that someone else holds locked, and walks that follow areas whose
// bounds moved.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/pagemap.h>
#include <ulvek/rmap.h>
#include <ulvek/shmem_fs.h>

#include "../../block/tests/ram_disk_fixture.h"
#include "../../fs/tests/fixture.h"
#include "tests/kernel/cpu-pin.h"
#include "tests/kernel/second-thread.h"
#include "vm_fixture.h"

using namespace vm_test;

extern "C" long sys_mlock(unsigned long start, size_t len);

namespace {
constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long RW = PROT_READ | PROT_WRITE;
}  // namespace

// Two touching areas that differ only in their access bits: the second to
// fault takes the first one's anchor, so once their access bits agree
// again they become one area. One whose anchor serves several areas (a
// forked family) is not shared.
KTEST_SUITE(rmap_neighbour_anchor_reuse) {
    user_space us;
    KT_ASSERT(t, us.mm);
    mm_struct* mm = us.mm;
    unsigned long base = map_anon(4 * P);
    KT_ASSERT(t, !IS_ERR_VALUE(base));
    KT_ASSERT(t, sys_mprotect(base + 2 * P, 2 * P, RW | PROT_EXEC) == 0);
    vm_area_struct* low = find_vma(mm, base);
    vm_area_struct* high = find_vma(mm, base + 2 * P);
    KT_ASSERT(t, low && high && low != high && !low->anon_vma && !high->anon_vma);
    KT_EXPECT(t, put_u32(base + 3 * P, 1));
    KT_ASSERT(t, high->anon_vma);
    KT_EXPECT(t, put_u32(base, 2));
    KT_EXPECT(t, low->anon_vma == high->anon_vma);
    KT_EXPECT(t, high->anon_vma->link_degree == 3);
    KT_ASSERT(t, sys_mprotect(base + 2 * P, 2 * P, RW) == 0);
    vm_area_struct* whole = find_vma(mm, base);
    KT_EXPECT(t, whole && whole->area_start == base && whole->area_end == base + 4 * P);
    u32 v = 0;
    KT_EXPECT(t, get_u32(base + 3 * P, &v) && v == 1);
    KT_EXPECT_EQ(t, vm_munmap(base, 4 * P), 0);

    // A locked neighbour differs in more than access: no sharing.
    base = map_anon(2 * P);
    KT_ASSERT(t, !IS_ERR_VALUE(base));
    KT_ASSERT(t, sys_mlock(base + P, P) == 0);
    low = find_vma(mm, base);
    high = find_vma(mm, base + P);
    KT_ASSERT(t, low != high && high->anon_vma);
    KT_EXPECT(t, put_u32(base, 3));
    KT_EXPECT(t, low->anon_vma && low->anon_vma != high->anon_vma);
    KT_EXPECT_EQ(t, vm_munmap(base, 2 * P), 0);
}

// A mapped file page that another holder has locked counts as referenced
// without a walk; with the lock free, the walk tells.
KTEST_SUITE(rmap_referenced_locked_file_page) {
    kernel_ds_scope ds;
    ram_disk_node disk("rmapdisk", 70, 4 * (P >> 9));
    KT_ASSERT(t, disk.ok());
    long fd = disk.open(O_RDONLY);
    KT_ASSERT(t, fd >= 0);
    file* f = fget(static_cast<unsigned>(fd));
    KT_ASSERT(t, f);
    {
        user_space us;
        KT_ASSERT(t, us.mm);
        unsigned long addr = map_file_and_touch(f, 1);
        KT_ASSERT(t, !IS_ERR_VALUE(addr));
        page* p = find_get_page(f->f_mapping, 0);
        KT_ASSERT(t, p && page_mapped(p));
        unsigned long flags = ~0UL;
        KT_EXPECT_EQ(t, page_referenced(p, 0, nullptr, &flags), 1);  // young from the touch
        KT_EXPECT_EQ(t, page_referenced(p, 0, nullptr, &flags), 0);  // aged by the first test
        lock_page(p);
        KT_EXPECT_EQ(t, page_referenced(p, 0, nullptr, &flags), 1);
        KT_EXPECT_EQ(t, flags, 0UL);
        unlock_page(p);
        put_page(p);
        KT_EXPECT_EQ(t, vm_munmap(addr, P), 0);
    }
    fput(f);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
}

// Cleaning a file page for writeback counts every shared entry it had to
// write-protect, dirty or only writable, and leaves private ones (and
// anonymous pages) alone.
KTEST_SUITE(rmap_mkclean_counts_shared_entries) {
    user_space us;
    KT_ASSERT(t, us.mm);
    file* f = shmem_file_setup("mkclean", P, AREA_NO_RESERVE);
    KT_ASSERT(t, !IS_ERR(f));
    unsigned long a = vm_mmap(f, 0, P, RW, MAP_SHARED, 0);
    unsigned long b = vm_mmap(f, 0, P, RW, MAP_SHARED, 0);
    unsigned long c = vm_mmap(f, 0, P, PROT_READ, MAP_PRIVATE, 0);
    KT_ASSERT(t, !IS_ERR_VALUE(a) && !IS_ERR_VALUE(b) && !IS_ERR_VALUE(c));
    u32 v = 0;
    KT_EXPECT(t, put_u32(a, 7));
    KT_EXPECT(t, get_u32(b, &v) && v == 7);
    KT_EXPECT(t, get_u32(c, &v) && v == 7);
    page* p = find_get_page(f->f_mapping, 0);
    KT_ASSERT(t, p && page_mapcount(p) == 3);
    // A read through a shared writable area maps the page writable but clean.
    KT_EXPECT(t, pte_write(pte_of(us.mm, b)) && !pte_dirty(pte_of(us.mm, b)));
    lock_page(p);
    KT_EXPECT_EQ(t, page_mkclean(p), 2);
    KT_EXPECT(t, !pte_write(pte_of(us.mm, a)) && !pte_dirty(pte_of(us.mm, a)));
    KT_EXPECT(t, !pte_write(pte_of(us.mm, b)));
    KT_EXPECT_EQ(t, page_mkclean(p), 0);
    unlock_page(p);
    put_page(p);
    // The next store makes the entry dirty again and the data stays.
    KT_EXPECT(t, put_u32(b, 9));
    KT_EXPECT(t, get_u32(a, &v) && v == 9);
    KT_EXPECT_EQ(t, vm_munmap(a, P), 0);
    KT_EXPECT_EQ(t, vm_munmap(b, P), 0);
    KT_EXPECT_EQ(t, vm_munmap(c, P), 0);
    fput(f);

    // An anonymous page has no file mapping to clean: its entry stays.
    unsigned long anon = map_anon(P);
    KT_ASSERT(t, !IS_ERR_VALUE(anon) && put_u32(anon, 1));
    p = pfn_to_page(pte_pfn(pte_of(us.mm, anon)));
    lock_page(p);
    KT_EXPECT_EQ(t, page_mkclean(p), 0);
    unlock_page(p);
    KT_EXPECT(t, pte_write(pte_of(us.mm, anon)) && pte_dirty(pte_of(us.mm, anon)));
    KT_EXPECT_EQ(t, vm_munmap(anon, P), 0);
}

// Unmapping a file page mapped by two shared areas, by the rules of the
// flags: a young entry keeps the page, locked areas keep it (and report
// it) unless told to pass them by, a munlock walk touches no entry, and
// the result is success once no mapping is left though the walk itself
// ran out. The reference test stops at a locked area and says so.
KTEST_SUITE(rmap_unmap_rules_table) {
    static constexpr struct {
        bool lock_both;
        unsigned flags;
        rmap_result want;
        int mapped_after;
    } cases[] = {
        {false, 0, RMAP_FAIL, 2},
        {false, UNMAP_SKIP_ACCESS, RMAP_SUCCESS, 0},
        {false, UNMAP_FOR_MUNLOCK, RMAP_AGAIN, 2},
        {true, UNMAP_SKIP_ACCESS, RMAP_MLOCK, 2},
        {true, UNMAP_SKIP_MLOCK | UNMAP_SKIP_ACCESS, RMAP_SUCCESS, 0},
        {true, UNMAP_FOR_MUNLOCK, RMAP_MLOCK, 2},
    };
    user_space us;
    KT_ASSERT(t, us.mm);
    for (const auto& c : cases) {
        file* f = shmem_file_setup("unmap-rules", P, AREA_NO_RESERVE);
        KT_ASSERT(t, !IS_ERR(f));
        unsigned long a = vm_mmap(f, 0, P, RW, MAP_SHARED, 0);
        unsigned long b = vm_mmap(f, 0, P, RW, MAP_SHARED, 0);
        KT_ASSERT(t, !IS_ERR_VALUE(a) && !IS_ERR_VALUE(b) && put_u32(a, 1) && put_u32(b, 2));
        if (c.lock_both) KT_ASSERT(t, sys_mlock(a, P) == 0 && sys_mlock(b, P) == 0);
        page* p = find_get_page(f->f_mapping, 0);
        KT_ASSERT(t, p && page_mapcount(p) == 2);
        lock_page(p);
        if (c.lock_both) {
            unsigned long vm_flags = 0;
            ignore_result(page_referenced(p, 1, nullptr, &vm_flags));
            KT_EXPECT(t, vm_flags & AREA_LOCKED);
        }
        rmap_result r = c.flags & UNMAP_FOR_MUNLOCK ? try_to_munlock(p) : try_to_unmap(p, c.flags);
        unlock_page(p);
        if (!KT_EXPECT_EQ(t, static_cast<int>(r), static_cast<int>(c.want)) |
            !KT_EXPECT_EQ(t, page_mapcount(p), c.mapped_after))
            printk("unmap rules: locked %d flags %#x\n", c.lock_both, c.flags);
        KT_EXPECT_EQ(t, pte_present(pte_of(us.mm, a)) + pte_present(pte_of(us.mm, b)), c.mapped_after);
        put_page(p);
        // The data stays in the file whatever was unmapped.
        u32 v = 0;
        KT_EXPECT(t, get_u32(a, &v) && v == 2);
        KT_EXPECT_EQ(t, vm_munmap(a, P), 0);
        KT_EXPECT_EQ(t, vm_munmap(b, P), 0);
        fput(f);
    }
}

// A walk from a page finds each of its mappings at its own address after
// the areas' bounds moved under it: a split and a merge by mprotect, a
// growth in place by mremap, a stack grown down, and a fork's copies; for
// anonymous pages and for a file's.
namespace {

struct visits {
    mm_struct* mm;
    unsigned long want_addr;
    unsigned n;     // mappings the walk visited
    unsigned here;  // of them, in mm at want_addr
};

rmap_result count_visit(page*, vm_area_struct* area, unsigned long addr, void* arg) {
    auto* v = static_cast<visits*>(arg);
    v->n++;
    if (area->owner_space == v->mm && addr == v->want_addr) v->here++;
    return RMAP_AGAIN;
}

// The mappings a walk finds of the page mm maps at addr; the walk must
// meet this very mapping once.
unsigned mappings_found(ktest* t, mm_struct* mm, unsigned long addr) {
    pte_t pte = pte_of(mm, addr);
    if (!KT_EXPECT(t, pte_present(pte))) return 0;
    page* p = pfn_to_page(pte_pfn(pte));
    visits v = {mm, addr, 0, 0};
    rmap_walker w = {&v, count_visit, nullptr, nullptr, nullptr};
    bool file = !PageAnon(p);
    if (file) lock_page(p);
    ignore_result(rmap_walk(p, &w));
    if (file) unlock_page(p);
    KT_EXPECT_EQ(t, v.here, 1u);
    return v.n;
}

// Every page of [addr, addr + pages) is found with `want` mappings.
void expect_found(ktest* t, mm_struct* mm, unsigned long addr, unsigned pages, unsigned want) {
    for (unsigned k = 0; k < pages; k++) KT_EXPECT_EQ(t, mappings_found(t, mm, addr + k * P), want);
}

bool touch(unsigned long addr, unsigned pages) {
    for (unsigned k = 0; k < pages; k++)
        if (!put_u32(addr + k * P, k + 1)) return false;
    return true;
}

}  // namespace

KTEST_SUITE(rmap_walks_follow_bounds_changes) {
    user_space us;
    KT_ASSERT(t, us.mm);
    mm_struct* mm = us.mm;

    // Anonymous: split in three, merged back, then grown in place.
    unsigned long a = map_anon(8 * P);
    KT_ASSERT(t, !IS_ERR_VALUE(a));
    KT_ASSERT(t, vm_munmap(a + 4 * P, 4 * P) == 0);
    KT_ASSERT(t, touch(a, 4));
    KT_ASSERT(t, sys_mprotect(a + P, 2 * P, PROT_READ) == 0);
    KT_EXPECT(t, find_vma(mm, a) != find_vma(mm, a + P));
    expect_found(t, mm, a, 4, 1);
    KT_ASSERT(t, sys_mprotect(a + P, 2 * P, RW) == 0);
    KT_EXPECT(t, find_vma(mm, a)->area_end == a + 4 * P);
    expect_found(t, mm, a, 4, 1);
    KT_ASSERT(t, sys_mremap(a, 4 * P, 8 * P, 0, 0) == static_cast<long>(a));
    KT_ASSERT(t, touch(a + 4 * P, 4));
    expect_found(t, mm, a, 8, 1);

    // A stack grown down by a fault below it.
    const unsigned long top = 0x50000000;
    KT_ASSERT(t, map(top - P, P, RW, MAP_PRIVATE | MAP_FIXED | MAP_STACK_DOWN) == top - P);
    KT_ASSERT(t, touch(top - P, 1));
    KT_ASSERT(t, touch(top - 4 * P, 1));
    KT_EXPECT_EQ(t, mappings_found(t, mm, top - P), 1u);
    KT_EXPECT_EQ(t, mappings_found(t, mm, top - 4 * P), 1u);

    // A file mapped shared, split by mprotect: each page once; mapped a
    // second time, twice.
    file* f = shmem_file_setup("bounds-test", 4 * P, AREA_NO_RESERVE);
    KT_ASSERT(t, !IS_ERR(f));
    unsigned long s = vm_mmap(f, 0, 4 * P, RW, MAP_SHARED, 0);
    KT_ASSERT(t, !IS_ERR_VALUE(s) && touch(s, 4));
    KT_ASSERT(t, sys_mprotect(s + 2 * P, P, PROT_READ) == 0);
    expect_found(t, mm, s, 4, 1);
    unsigned long s2 = vm_mmap(f, P, 2 * P, PROT_READ, MAP_SHARED, P);
    KT_ASSERT(t, !IS_ERR_VALUE(s2));
    u32 v;
    KT_ASSERT(t, get_u32(s2, &v) && get_u32(s2 + P, &v));
    expect_found(t, mm, s2, 2, 2);

    // A fork's copies: every page one more time. The copy's chains run
    // from its own anchor, the newest, to its parent's.
    mm_struct* child = dup_mm(current);
    KT_ASSERT(t, child);
    vm_area_struct* copy = find_vma(child, a);
    KT_ASSERT(t, copy && copy->anon_vma && copy->anon_vma != find_vma(mm, a)->anon_vma);
    anon_vma* want[] = {copy->anon_vma, find_vma(mm, a)->anon_vma};
    for (int oldest_first = 0; oldest_first < 2; oldest_first++) {
        unsigned n = 0;
        for (anon_vma_chain* c : area_chains(copy, oldest_first)) {
            KT_EXPECT(t, n < 2 && c->chain_vma == copy && c->chain_anchor == want[oldest_first ? 1 - n : n]);
            n++;
        }
        KT_EXPECT_EQ(t, n, 2u);
    }
    expect_found(t, mm, a, 8, 2);
    expect_found(t, mm, s, 1, 2);
    expect_found(t, mm, s + P, 2, 4);
    mmput(child);
    expect_found(t, mm, a, 8, 1);
    expect_found(t, mm, s + P, 2, 2);
    KT_EXPECT_EQ(t, vm_munmap(s2, 2 * P), 0);
    KT_EXPECT_EQ(t, vm_munmap(s, 4 * P), 0);
    fput(f);
    KT_EXPECT_EQ(t, vm_munmap(a, 8 * P), 0);
}

// Anchors come from a type-stable cache: one released is free at once and
// the next anchor is that very record, constructed state intact, without
// waiting for a grace period. A page that still names it but is no longer
// mapped finds nothing; the new page finds and pins or locks it.
namespace {

page* page_at(mm_struct* mm, unsigned long addr) {
    pte_t pte = pte_of(mm, addr);
    return pte_present(pte) ? pfn_to_page(pte_pfn(pte)) : nullptr;
}

// A free anchor: no reference, its lock free and its tree empty.
bool anchor_free(anon_vma* av) {
    return atomic_read(&av->ref_count) == 0 && !rwsem_is_locked(&av->rwsem) && RB_EMPTY_ROOT(&av->chain_tree);
}

}  // namespace

KTEST_SUITE(rmap_anchor_reused_at_once) {
    cpu_pin on0(0);  // one CPU's object cache
    user_space us;
    KT_ASSERT(t, us.mm);
    unsigned long a = map_anon(P);
    KT_ASSERT(t, !IS_ERR_VALUE(a) && put_u32(a, 1));
    anon_vma* first = find_vma(us.mm, a)->anon_vma;
    page* old = page_at(us.mm, a);
    KT_ASSERT(t, first && old && page_anon_vma(old) == first);
    get_page(old);
    KT_EXPECT_EQ(t, vm_munmap(a, P), 0);
    KT_EXPECT(t, anchor_free(first));
    KT_EXPECT(t, page_get_anon_vma(old) == nullptr);
    KT_EXPECT(t, page_lock_anon_vma_read(old) == nullptr);

    unsigned long b = map_anon(P);
    KT_ASSERT(t, !IS_ERR_VALUE(b) && put_u32(b, 2));
    anon_vma* second = find_vma(us.mm, b)->anon_vma;
    KT_EXPECT(t, second == first);
    KT_ASSERT(t, second);
    KT_EXPECT_EQ(t, atomic_read(&second->ref_count), 1);
    KT_EXPECT(t, page_anon_vma(old) == second);  // names the record again, unmapped
    KT_EXPECT(t, page_get_anon_vma(old) == nullptr);
    page* now = page_at(us.mm, b);
    KT_ASSERT(t, now);
    anon_vma* pinned = page_get_anon_vma(now);
    KT_EXPECT(t, pinned == second);
    KT_EXPECT_EQ(t, atomic_read(&second->ref_count), 2);
    if (pinned) put_anon_vma(pinned);
    anon_vma* locked = page_lock_anon_vma_read(now);
    KT_EXPECT(t, locked == second && rwsem_is_locked(&second->rwsem));
    if (locked) page_unlock_anon_vma_read(locked);
    KT_EXPECT_EQ(t, vm_munmap(b, P), 0);
    KT_EXPECT(t, anchor_free(second));
    put_page(old);
}

// An anchor released on one CPU while the other pins it from its page:
// the reader gets a live anchor or none, a pin it holds across the
// release frees the record when dropped, and at the end every record the
// rounds used is free again (no pin leaked, none dropped twice).
namespace {

constexpr unsigned RACE_ROUNDS = 120;
constinit page* volatile race_target;
constinit volatile u32 race_stop;
constinit u32 race_hits, race_misses, race_bad, race_last;
alignas(8) constinit u8 race_stack[8192] = {};

void race_reader(void*) {
    while (!race_stop) {
        page* p = race_target;
        if (!p) continue;
        anon_vma* av = page_get_anon_vma(p);
        if (!av) {
            race_misses++;
            continue;
        }
        race_hits++;
        // Held a while, so that the area often goes meanwhile and this
        // pin is the last reference.
        for (unsigned spin = 0; spin < 64 + (race_hits % 5) * 64; spin++) barrier();
        if (atomic_read(&av->ref_count) < 1 || av->root_anchor != av) race_bad++;
        // Only this reader could raise the count now: its put frees.
        if (atomic_read(&av->ref_count) == 1) race_last++;
        put_anon_vma(av);
    }
}

}  // namespace

KTEST_SUITE(rmap_anchor_release_race) {
    user_space us;
    KT_ASSERT(t, us.mm);
    race_target = nullptr;
    race_stop = 0;
    race_hits = race_misses = race_bad = race_last = 0;
    static page* held[RACE_ROUNDS];
    static anon_vma* used[RACE_ROUNDS];
    unsigned rounds = 0, nused = 0;
    {
        second_thread tp1;
        KT_ASSERT(t, tp1.start(race_reader, nullptr, race_stack, sizeof(race_stack)));
        for (; rounds < RACE_ROUNDS; rounds++) {
            unsigned long a = map_anon(P);
            if (!KT_EXPECT(t, !IS_ERR_VALUE(a) && put_u32(a, rounds))) break;
            anon_vma* av = find_vma(us.mm, a)->anon_vma;
            page* p = page_at(us.mm, a);
            if (!KT_EXPECT(t, av && p)) break;
            get_page(p);
            held[rounds] = p;
            bool seen = false;
            for (unsigned k = 0; k < nused; k++) seen |= used[k] == av;
            if (!seen) used[nused++] = av;
            race_target = p;
            // Mapped for a while, then released at a point that moves
            // from round to round against the reader's loop.
            for (unsigned spin = 0; spin < 200 + (rounds % 7) * 97; spin++) barrier();
            KT_EXPECT_EQ(t, vm_munmap(a, P), 0);
        }
        race_stop = 1;
        u32 state = tp1.wait(200000000);
        if (!KT_EXPECT_EQ(t, state, static_cast<u32>(TP1_DONE)))
            pr_err("rmap_anchor_release_race: TP1 cause %08x epc %08x bad address %08x\n", tp1.job().cause,
                   tp1.job().epc, tp1.job().badvaddr);
    }
    race_target = nullptr;
    KT_EXPECT_EQ(t, race_bad, 0u);
    KT_EXPECT(t, race_hits > 0 && race_misses > 0 && race_last > 0);
    for (unsigned k = 0; k < nused; k++) KT_EXPECT(t, anchor_free(used[k]));
    for (unsigned k = 0; k < rounds; k++) put_page(held[k]);
}
