// Areas of an address space: placement, unmapping, merging and splitting,
// the heap break, mremap, and the tree's gaps after random changes.
#include <asm/cacheflush.h>
#include <asm/entry_regs.h>
#include <asm/processor.h>
#include <uapi/ulvek/personality.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/personality.h>
#include <ulvek/random.h>
#include <ulvek/rmap.h>
#include <ulvek/shmem_fs.h>
#include <ulvek/string.h>
#include <ulvek/swap.h>
#include <ulvek/vmstat.h>

#include "../vma_internal.h"
#include "tests/kernel/log-count.h"
#include "vm_fixture.h"

using namespace vm_test;

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long RW = PROT_READ | PROT_WRITE;

unsigned long count_areas(mm_struct* mm) { return static_cast<unsigned long>(mm->area_count); }

}  // namespace

KTEST_SUITE(vm_mmap_placement) {
    user_space us;
    KT_ASSERT(t, us.mm);
    mm_struct* mm = us.mm;
    // Top-down below the stack gap, the next one right below the first.
    unsigned long a = map_anon(4 * P);
    KT_ASSERT(t, !IS_ERR_VALUE(a));
    KT_EXPECT(t, a + 4 * P <= mm->top_down_base);
    KT_EXPECT(t, mm->top_down_base <= USER_SPACE_SIZE - (128UL << 20));
    unsigned long b = map_anon(2 * P, PROT_READ);
    KT_EXPECT_EQ(t, b, a - 2 * P);
    // A free hint is taken; an occupied one is not.
    KT_EXPECT_EQ(t, map(0x10000000, P, RW, MAP_PRIVATE), 0x10000000UL);
    unsigned long c = map(0x10000000, P, RW, MAP_PRIVATE);
    KT_EXPECT(t, c != 0x10000000UL && !IS_ERR_VALUE(c));
    // MAP_FIXED replaces what was there.
    KT_EXPECT_EQ(t, map(a + P, P, PROT_READ, MAP_PRIVATE | MAP_FIXED), a + P);
    vm_area_struct* mid = find_vma(mm, a + P);
    KT_EXPECT(t, mid && mid->area_start == a + P && mid->area_end == a + 2 * P && !(mid->vm_flags & AREA_WRITE));

    struct {
        const char* name;
        unsigned long addr, len, prot, flags;
        long err;
    } bad[] = {
        {"zero length", 0, 0, RW, MAP_PRIVATE, -EINVAL},
        {"length rounding to 0", 0, ~0UL - 10, RW, MAP_PRIVATE, -ENOMEM},
        {"no type", 0, P, RW, 0, -EINVAL},
        {"fixed past the user space", USER_SPACE_SIZE - P, 2 * P, RW, MAP_PRIVATE | MAP_FIXED, -EINVAL},
        {"shared stack", 0, P, RW, MAP_SHARED | MAP_STACK_DOWN, -EINVAL},
        {"too long", 0, 0x80000000UL, RW, MAP_PRIVATE, -ENOMEM},
    };
    for (auto& c : bad) {
        long r = static_cast<long>(map(c.addr, c.len, c.prot, c.flags));
        if (!KT_EXPECT_EQ(t, r, c.err)) pr_err("ktest: mmap %s\n", c.name);
    }
    // Below the minimum address only with CAP_SYS_RAWIO.
    {
        cred* c = prepare_creds();
        KT_ASSERT(t, c);
        c->cap_effective.cap[CAP_SYS_RAWIO >> 5] &= ~(1u << (CAP_SYS_RAWIO & 31));
        const cred* old = override_creds(c);
        KT_EXPECT_EQ(t, static_cast<long>(map(0, P, RW, MAP_PRIVATE | MAP_FIXED)), static_cast<long>(-EPERM));
        revert_creds(old);
        put_cred(c);
        KT_EXPECT_EQ(t, map(0, P, RW, MAP_PRIVATE | MAP_FIXED), 0UL);
        KT_EXPECT_EQ(t, static_cast<long>(vm_munmap(0, P)), 0L);
    }
    // A non-fixed hint below the minimum address is raised to it.
    unsigned long low = map(0x100, P, RW, MAP_PRIVATE);
    KT_EXPECT_EQ(t, low, 0x1000UL);
    KT_EXPECT(t, !check_areas(mm));
}

KTEST_SUITE(vm_munmap_merge_split) {
    user_space us;
    KT_ASSERT(t, us.mm);
    mm_struct* mm = us.mm;
    const unsigned long base = 0x20000000;
    // Three adjacent private mappings of one protection make one area.
    for (int i = 0; i < 3; i++) KT_EXPECT_EQ(t, map(base + i * 4 * P, 4 * P, RW, MAP_PRIVATE | MAP_FIXED), base + i * 4 * P);
    KT_EXPECT_EQ(t, count_areas(mm), 1UL);
    // So do adjacent mappings of one file at adjacent offsets; a jump in
    // the offset keeps the next one apart.
    {
        file* f = shmem_file_setup("merge-probe", 8 * P, 0);
        KT_ASSERT(t, !IS_ERR(f));
        const unsigned long fb = 0x30000000;
        KT_EXPECT_EQ(t, vm_mmap(f, fb, 2 * P, PROT_READ, MAP_SHARED | MAP_FIXED, 0), fb);
        KT_EXPECT_EQ(t, vm_mmap(f, fb + 2 * P, 2 * P, PROT_READ, MAP_SHARED | MAP_FIXED, 2 * P), fb + 2 * P);
        KT_EXPECT_EQ(t, count_areas(mm), 2UL);
        KT_EXPECT_EQ(t, vm_mmap(f, fb + 4 * P, P, PROT_READ, MAP_SHARED | MAP_FIXED, 6 * P), fb + 4 * P);
        KT_EXPECT_EQ(t, count_areas(mm), 3UL);
        KT_EXPECT(t, !check_areas(mm));
        KT_EXPECT_EQ(t, vm_munmap(fb, 5 * P), 0);
        fput(f);
        KT_EXPECT_EQ(t, count_areas(mm), 1UL);
    }

    // mprotect of the middle splits in three; back again merges into one.
    KT_EXPECT_EQ(t, sys_mprotect(base + 4 * P, 4 * P, PROT_READ), 0L);
    KT_EXPECT_EQ(t, count_areas(mm), 3UL);
    KT_EXPECT_EQ(t, sys_mprotect(base + 4 * P, 4 * P, RW), 0L);
    KT_EXPECT_EQ(t, count_areas(mm), 1UL);
    KT_EXPECT(t, !check_areas(mm));

    struct {
        const char* name;
        unsigned long addr, len;
        long err;
        unsigned long areas_after;
    } cases[] = {
        {"unaligned start", base + 1, P, -EINVAL, 1},
        {"zero length", base, 0, -EINVAL, 1},
        {"a hole", base + 0x100000, P, 0, 1},
        {"the middle", base + 2 * P, P, 0, 2},
        {"across the hole", base + P, 3 * P, 0, 2},
        {"the head", base, P, 0, 1},
    };
    for (auto& c : cases) {
        bool ok = KT_EXPECT_EQ(t, static_cast<long>(vm_munmap(c.addr, c.len)), c.err);
        ok &= KT_EXPECT_EQ(t, count_areas(mm), c.areas_after);
        if (!ok) pr_err("ktest: munmap %s\n", c.name);
    }
    KT_EXPECT(t, !check_areas(mm));
    KT_EXPECT(t, !find_vma(mm, base) || find_vma(mm, base)->area_start == base + 4 * P);

    // At the area limit, a split that would add an area fails and changes nothing.
    int saved = sysctl_max_map_count;
    sysctl_max_map_count = mm->area_count;
    unsigned long before = mm->total_vm;
    KT_EXPECT_EQ(t, vm_munmap(base + 6 * P, P), -ENOMEM);
    KT_EXPECT_EQ(t, mm->total_vm, before);
    KT_EXPECT_EQ(t, sys_mprotect(base + 6 * P, P, PROT_READ), static_cast<long>(-ENOMEM));
    sysctl_max_map_count = saved;

    // mprotect errors: a hole, and a right the area may not get.
    KT_EXPECT_EQ(t, sys_mprotect(base + 0x200000, P, PROT_READ), static_cast<long>(-ENOMEM));
    find_vma(mm, base + 4 * P)->vm_flags &= ~AREA_MAY_EXEC;
    KT_EXPECT_EQ(t, sys_mprotect(base + 4 * P, P, PROT_EXEC), static_cast<long>(-EACCES));
}

KTEST_SUITE(vm_brk) {
    user_space us;
    KT_ASSERT(t, us.mm);
    mm_struct* mm = us.mm;
    const unsigned long heap = 0x10010000;
    mm->data_start = 0x10000000;
    mm->data_end = mm->heap_start = mm->heap_break = heap;
    KT_EXPECT_EQ(t, sys_brk(heap + 3 * P + 5), static_cast<long>(heap + 3 * P + 5));
    u32 v = 0;
    KT_EXPECT(t, put_u32(heap + 3 * P, 0xb0b) && get_u32(heap + 3 * P, &v) && v == 0xb0b);
    // Below the heap start: unchanged.
    KT_EXPECT_EQ(t, sys_brk(heap - P), static_cast<long>(heap + 3 * P + 5));
    // A mapping right above: the heap must keep a free page before it.
    KT_EXPECT_EQ(t, map(heap + 6 * P, P, RW, MAP_PRIVATE | MAP_FIXED), heap + 6 * P);
    KT_EXPECT_EQ(t, sys_brk(heap + 5 * P + 1), static_cast<long>(heap + 3 * P + 5));
    KT_EXPECT_EQ(t, sys_brk(heap + 5 * P), static_cast<long>(heap + 5 * P));
    // Shrinking unmaps.
    KT_EXPECT_EQ(t, sys_brk(heap + P), static_cast<long>(heap + P));
    vm_area_struct* a = find_vma(mm, heap);
    KT_EXPECT(t, a && a->area_end == heap + P);
    KT_EXPECT(t, !check_areas(mm));
    // A space that locks its future mappings gets the heap's new pages
    // in memory (and locked) at once.
    mm->default_flags |= AREA_LOCKED;
    long resident = rss(mm, RSS_ANON);
    KT_EXPECT_EQ(t, sys_brk(heap + 4 * P), static_cast<long>(heap + 4 * P));
    KT_EXPECT_EQ(t, rss(mm, RSS_ANON) - resident, 3L);
    KT_EXPECT_EQ(t, mm->locked_pages, 3UL);
    mm->default_flags &= ~AREA_LOCKED;
    // The floor is the heap's start when exec placed it at random, else
    // the end of the data.
    mm->data_end = heap - 2 * P;
    current->brk_randomized = true;
    KT_EXPECT_EQ(t, sys_brk(heap - P), static_cast<long>(heap + 4 * P));
    current->brk_randomized = false;
    KT_EXPECT_EQ(t, sys_brk(heap - P), static_cast<long>(heap - P));
    KT_EXPECT(t, !find_vma(mm, heap - P) || find_vma(mm, heap - P)->area_start >= heap + 6 * P);
    KT_EXPECT_EQ(t, sys_brk(heap - 3 * P), static_cast<long>(heap - P));
}

// Of the default area flags only the no-huge-pages advice passes to a
// fork's copy and to the space an exec makes: locking of future mappings
// (mlockall's MCL_FUTURE) belongs to the process that asked for it.
KTEST_SUITE(vm_default_flags_inherited) {
    user_space us;
    KT_ASSERT(t, us.mm);
    us.mm->default_flags = AREA_LOCKED | AREA_NO_HUGE_ADVICE;
    mm_struct* child = dup_mm(current);
    KT_ASSERT(t, child);
    KT_EXPECT_EQ(t, child->default_flags, AREA_NO_HUGE_ADVICE);
    mmput(child);
    mm_struct* fresh = mm_alloc();
    KT_ASSERT(t, fresh);
    KT_EXPECT_EQ(t, fresh->default_flags, AREA_NO_HUGE_ADVICE);
    mmput(fresh);
    us.mm->default_flags = 0;
}

KTEST_SUITE(vm_mremap) {
    user_space us;
    KT_ASSERT(t, us.mm);
    mm_struct* mm = us.mm;
    const unsigned long a = 0x30000000;
    KT_EXPECT_EQ(t, map(a, 2 * P, RW, MAP_PRIVATE | MAP_FIXED), a);
    KT_EXPECT(t, put_u32(a, 0x11) && put_u32(a + P, 0x22));
    // Growing in place while the room is free.
    KT_EXPECT_EQ(t, sys_mremap(a, 2 * P, 3 * P, 0, 0), static_cast<long>(a));
    // Blocked: without MAYMOVE it fails, with it the pages move along.
    KT_EXPECT_EQ(t, map(a + 3 * P, P, PROT_READ, MAP_PRIVATE | MAP_FIXED), a + 3 * P);
    KT_EXPECT_EQ(t, sys_mremap(a, 3 * P, 5 * P, 0, 0), static_cast<long>(-ENOMEM));
    long moved = sys_mremap(a, 3 * P, 5 * P, REMAP_MAY_MOVE, 0);
    KT_ASSERT(t, moved > 0 && !(moved & ~PAGE_MASK));
    u32 v0 = 0, v1 = 0;
    KT_EXPECT(t, get_u32(moved, &v0) && get_u32(moved + P, &v1));
    KT_EXPECT_EQ(t, v0, 0x11u);
    KT_EXPECT_EQ(t, v1, 0x22u);
    KT_EXPECT(t, !find_vma(mm, a) || find_vma(mm, a)->area_start > a);
    // Fixed moves may not overlap the old range; shrinking unmaps the tail.
    KT_EXPECT_EQ(t, sys_mremap(moved, 5 * P, 5 * P, REMAP_MAY_MOVE | REMAP_AT_ADDRESS, moved + P),
                 static_cast<long>(-EINVAL));
    KT_EXPECT_EQ(t, sys_mremap(moved, 5 * P, P, 0, 0), moved);
    KT_EXPECT_EQ(t, vma_pages(find_vma(mm, moved)), 1UL);
    KT_EXPECT_EQ(t, sys_mremap(moved, P, 2 * P, REMAP_AT_ADDRESS, 0x40000000), static_cast<long>(-EINVAL));
    KT_EXPECT(t, !check_areas(mm));
}

// Random mmap/munmap/mprotect: the list, the tree and every node's gap must
// agree after each step.
KTEST_SUITE(vm_area_tree_random) {
    user_space us;
    KT_ASSERT(t, us.mm);
    mm_struct* mm = us.mm;
    prandom_state rs;
    prandom_seed_state(&rs, 1, 2, 3, 4);
    const unsigned long lo = 0x08000000, span = 512;
    for (int step = 0; step < 400; step++) {
        unsigned long addr = lo + (prandom_u32_state(&rs) % span) * P;
        unsigned long len = (1 + prandom_u32_state(&rs) % 8) * P;
        switch (prandom_u32_state(&rs) % 3) {
        case 0:
            (void)map(addr, len, (prandom_u32_state(&rs) & 1) ? RW : PROT_READ, MAP_PRIVATE | MAP_FIXED);
            break;
        case 1:
            (void)vm_munmap(addr, len);
            break;
        default:
            (void)sys_mprotect(addr, len, (prandom_u32_state(&rs) & 1) ? RW : PROT_READ);
        }
        if (const char* why = check_areas(mm)) {
            KT_EXPECT(t, !why);
            pr_err("ktest: area tree broken (%s) after step %d\n", why, step);
            break;
        }
    }
    // The searches find the gaps the tree records.
    unsigned long got = map_anon(64 * P);
    KT_EXPECT(t, !IS_ERR_VALUE(got));
    vm_area_struct* a = find_vma(mm, got);
    KT_EXPECT(t, a && a->area_start <= got);
    KT_EXPECT(t, !check_areas(mm));
}

// A task's command line from its memory: the argument area whole; an area
// rewritten without its final NUL runs on into the environment; a kernel
// thread has none. And the node and zone walks of the one node.
KTEST_SUITE(cmdline_and_zone_walks) {
    {
        as_user_process user;
        user_space us;
        KT_ASSERT(t, us.mm);
        unsigned long a = map_anon(PAGE_SIZE);
        KT_ASSERT(t, !IS_ERR_VALUE(a));
        static const char area[] = "prog\0-x\0HOME=/\0";
        KT_ASSERT(t, !copy_to_user(reinterpret_cast<void*>(a), area, sizeof(area) - 1));
        us.mm->args_start = a;
        us.mm->args_end = us.mm->environ_start = a + 8;
        us.mm->environ_end = a + 15;
        char buf[64];
        KT_EXPECT_EQ(t, get_cmdline(current, buf, sizeof(buf)), 8);
        KT_EXPECT(t, !memcmp(buf, "prog\0-x\0", 8));
        KT_EXPECT_EQ(t, get_cmdline(current, buf, 3), 3);  // cut at the buffer
        // setproctitle-style: the arguments overwritten across the NUL.
        KT_ASSERT(t, !copy_to_user(reinterpret_cast<void*>(a), "a long title", 12));
        memset(buf, 0, sizeof(buf));
        KT_EXPECT_EQ(t, get_cmdline(current, buf, sizeof(buf)), 14);
        KT_EXPECT(t, !strcmp(buf, "a long title=/"));
    }
    KT_EXPECT_EQ(t, get_cmdline(current, nullptr, 16), 0);  // no address space now

    mem_node* node = first_online_pgdat();
    KT_EXPECT(t, node == &contig_page_data && !next_online_pgdat(node));
    unsigned zones = 0;
    for (zone* z = node->node_zones; z; z = next_zone(z)) zones++;
    KT_EXPECT_EQ(t, zones, static_cast<unsigned>(MAX_NR_ZONES));
    zoneref* zr = next_zones_zonelist(node->node_zonelists[0].refs, ZONE_NORMAL, nullptr);
    KT_EXPECT(t, zr->z && zr->zone_idx <= static_cast<int>(ZONE_NORMAL));

    // The thread whose saved stack pointer lies in an area, its end included
    // (an empty stack points just past its area).
    const unsigned long sp = 0x40000000;
    unsigned long saved_sp = task_entry_regs(current)->gpr[29];
    vm_area_struct below = {}, ending = {};
    below.area_start = sp - PAGE_SIZE;
    below.area_end = sp;
    ending.area_start = sp;
    ending.area_end = sp + PAGE_SIZE;
    task_entry_regs(current)->gpr[29] = sp;
    KT_EXPECT(t, task_of_stack(current, &below, false) == current);
    KT_EXPECT(t, task_of_stack(current, &ending, false) == current);
    below.area_end = sp - 4;
    KT_EXPECT(t, !task_of_stack(current, &below, true));
    task_entry_regs(current)->gpr[29] = saved_sp;
}

// mprotect: an empty range is no request; a hole stops the change after
// the part before it; write access is charged once.
KTEST_SUITE(vm_mprotect_ranges) {
    user_space us;
    KT_ASSERT(t, us.mm);
    mm_struct* mm = us.mm;
    const unsigned long a = 0x38000000;
    KT_EXPECT_EQ(t, sys_mprotect(a + 0x100000, 0, PROT_READ), 0L);
    KT_EXPECT_EQ(t, map(a, 2 * P, PROT_READ, MAP_PRIVATE | MAP_FIXED), a);
    KT_EXPECT_EQ(t, map(a + 3 * P, P, PROT_READ, MAP_PRIVATE | MAP_FIXED), a + 3 * P);
    long committed = atomic_read(&vm_committed_as);
    KT_EXPECT_EQ(t, sys_mprotect(a, 4 * P, RW), static_cast<long>(-ENOMEM));
    vm_area_struct* first = find_vma(mm, a);
    vm_area_struct* after = find_vma(mm, a + 3 * P);
    KT_EXPECT(t, first && (first->vm_flags & AREA_WRITE) && first->area_end == a + 2 * P);
    KT_EXPECT(t, after && !(after->vm_flags & AREA_WRITE));
    KT_EXPECT_EQ(t, atomic_read(&vm_committed_as) - committed, 2L);
    // Read-only again keeps the charge; writable again adds nothing.
    KT_EXPECT_EQ(t, sys_mprotect(a, 2 * P, PROT_READ), 0L);
    KT_EXPECT_EQ(t, sys_mprotect(a, 2 * P, RW), 0L);
    KT_EXPECT_EQ(t, atomic_read(&vm_committed_as) - committed, 2L);
    // Under a personality where reading implies execution, so it does here.
    unsigned personality = current->personality;
    current->personality |= READ_IMPLIES_EXEC;
    KT_EXPECT_EQ(t, sys_mprotect(a, P, PROT_READ), 0L);
    current->personality = personality;
    KT_EXPECT(t, find_vma(mm, a)->vm_flags & AREA_EXEC);
    KT_EXPECT(t, !check_areas(mm));
    KT_EXPECT_EQ(t, vm_munmap(a, 4 * P), 0);
}

// A corrupted directory entry under an mprotect range is reported and
// emptied, not walked as a table.
KTEST_SUITE(vm_mprotect_bad_directory) {
    user_space us;
    KT_ASSERT(t, us.mm);
    const unsigned long a = 0x38800000;  // its own 4 MiB slot, no table yet
    KT_ASSERT(t, map(a, P, PROT_READ, MAP_PRIVATE | MAP_FIXED) == a);
    pgd_t* dir = pgd_offset(us.mm->page_dir, a);
    KT_ASSERT(t, pgd_none(*dir));
    printk(KERN_INFO "vm: bad directory mark\n");
    *dir = reinterpret_cast<u32>(invalid_pte_table) | 4;
    KT_EXPECT_EQ(t, sys_mprotect(a, P, RW), 0L);
    KT_EXPECT(t, pgd_none(*dir));
    KT_EXPECT_EQ(t, log_count("bad pgd", "vm: bad directory mark"), 1);
    // A fork's copy, an unmap and the table freeing that follows report
    // and clear it too, rather than walk it as a table.
    // An anchor, so that fork copies the area; no page, so no table.
    KT_ASSERT(t, !anon_vma_prepare(find_vma(us.mm, a)));
    const struct {
        const char* name;
        bool fork;
    } walks[] = {{"fork", true}, {"munmap", false}};
    for (const auto& w : walks) {
        printk(KERN_INFO "vm: bad directory %s mark\n", w.name);
        *dir = reinterpret_cast<u32>(invalid_pte_table) | 4;
        if (w.fork) {
            mm_struct* child = dup_mm(current);
            KT_EXPECT(t, child);
            if (child) mmput(child);
        } else {
            KT_EXPECT_EQ(t, vm_munmap(a, P), 0);
        }
        KT_EXPECT(t, pgd_none(*dir));
        char mark[48];
        snprintf(mark, sizeof(mark), "vm: bad directory %s mark", w.name);
        if (!KT_EXPECT(t, log_count("bad pgd", mark) >= 1)) pr_err("ktest: bad directory in %s\n", w.name);
    }
}

// A freed address space whose resident or page-table counts are not back
// at 0 is reported (the counters leaked); one that really held pages and
// tables comes back to 0 and is not.
KTEST_SUITE(vm_freed_space_counters) {
    printk(KERN_INFO "vm: counters mark\n");
    {
        user_space us;
        KT_ASSERT(t, us.mm);
        unsigned long a = map_anon(8 * P);
        KT_ASSERT(t, !IS_ERR_VALUE(a));
        for (unsigned long i = 0; i < 8; i++) KT_EXPECT(t, put_u32(a + i * P, static_cast<u32>(i)));
        KT_EXPECT_EQ(t, rss(us.mm, RSS_ANON), 8);
        KT_EXPECT(t, atomic_read(&us.mm->nr_ptes) > 0);
    }
    KT_EXPECT_EQ(t, log_count("BUG: Bad rss-counter", "vm: counters mark"), 0);
    KT_EXPECT_EQ(t, log_count("BUG: non-zero nr_ptes", "vm: counters mark"), 0);

    mm_struct* mm = mm_alloc();
    KT_ASSERT(t, mm);
    atomic_set(&mm->resident_counts[RSS_ANON], 3);
    atomic_set(&mm->nr_ptes, 2);
    mmdrop(mm);
    KT_EXPECT_EQ(t, log_count("idx:1 val:3\n", "vm: counters mark"), 1);
    KT_EXPECT_EQ(t, log_count("BUG: Bad rss-counter", "vm: counters mark"), 1);
    KT_EXPECT_EQ(t, log_count("BUG: non-zero nr_ptes on freeing mm: 2\n", "vm: counters mark"), 1);
}

// Under the read-implies-exec personality a readable protection is also an
// executable one; without it, it is not.
KTEST_SUITE(vm_mprotect_read_implies_exec) {
    user_space us;
    KT_ASSERT(t, us.mm);
    unsigned long a = map_anon(2 * P);
    KT_ASSERT(t, !IS_ERR_VALUE(a));
    const unsigned int saved = current->personality;
    struct {
        unsigned int personality;
        unsigned long prot;
        bool exec;
    } const cases[] = {
        {0, PROT_READ, false},
        {READ_IMPLIES_EXEC, PROT_READ, true},
        {READ_IMPLIES_EXEC, PROT_READ | PROT_WRITE, true},
        {READ_IMPLIES_EXEC, PROT_WRITE, false},  // nothing readable asked for
        {0, PROT_READ | PROT_EXEC, true},
    };
    for (const auto& c : cases) {
        current->personality = c.personality;
        KT_EXPECT_EQ(t, sys_mprotect(a, 2 * P, c.prot), 0L);
        vm_area_struct* v = find_vma(us.mm, a);
        KT_EXPECT(t, v && ((v->vm_flags & AREA_EXEC) != 0) == c.exec);
    }
    current->personality = saved;
}

// The guessing commit test refuses only what RAM and swap could never
// hold: all of RAM at once is granted whatever is free at the moment (the
// kernel's own pages alone keep free and cached memory below that), one
// page more than RAM and swap together is refused, and a refusal leaves
// the counter as it was.
KTEST_SUITE(vm_commit_guess) {
    int saved = sysctl_overcommit_memory;
    sysctl_overcommit_memory = OVERCOMMIT_GUESS;
    const long swap = total_swap_pages > 0 ? total_swap_pages : 0;
    const long all = static_cast<long>(totalram_pages) + swap;
    const struct {
        long extra;  // pages beyond RAM and swap
        int admin;
        int want;
    } cases[] = {
        {-all + 1, 0, 0},
        {-swap, 0, 0},
        {0, 1, 0},
        {1, 0, -ENOMEM},
        {1, 1, -ENOMEM},
    };
    for (const auto& c : cases) {
        long pages = all + c.extra;
        long before = atomic_read(&vm_committed_as);
        int got = __vm_enough_memory(nullptr, pages, c.admin);
        KT_EXPECT_EQ(t, got, c.want);
        KT_EXPECT_EQ(t, atomic_read(&vm_committed_as) - before, got ? 0L : pages);
        if (!got) vm_unacct_memory(static_cast<unsigned long>(pages));
        if (got != c.want) pr_info("commit guess: %ld pages (admin %d): %d\n", pages, c.admin, got);
    }
    sysctl_overcommit_memory = saved;
}

// Private writable memory is charged to the commit counter unless the
// caller waived it (not in strict mode); read-only memory never is. In
// strict mode a charge beyond the limit is refused and leaves the
// counter as it was.
KTEST_SUITE(vm_commit_charges) {
    user_space us;
    KT_ASSERT(t, us.mm);
    int saved = sysctl_overcommit_memory;
    const struct {
        int mode;
        unsigned long prot, flags;
        bool charged;
    } cases[] = {
        {OVERCOMMIT_GUESS, RW, 0, true},
        {OVERCOMMIT_GUESS, PROT_READ, 0, false},
        {OVERCOMMIT_GUESS, RW, MAP_NO_COMMIT, false},
        {OVERCOMMIT_ALWAYS, RW, MAP_NO_COMMIT, false},
        {OVERCOMMIT_NEVER, RW, MAP_NO_COMMIT, true},
    };
    for (const auto& c : cases) {
        sysctl_overcommit_memory = c.mode;
        long before = atomic_read(&vm_committed_as);
        unsigned long a = map(0, 3 * P, c.prot, MAP_PRIVATE | c.flags);
        KT_ASSERT(t, !IS_ERR_VALUE(a));
        long charged = atomic_read(&vm_committed_as) - before;
        bool accounted = find_vma(us.mm, a)->vm_flags & AREA_ACCOUNTED;
        KT_EXPECT_EQ(t, vm_munmap(a, 3 * P), 0);
        bool ok = KT_EXPECT_EQ(t, charged, c.charged ? 3L : 0L);
        ok &= KT_EXPECT_EQ(t, accounted, c.charged);
        ok &= KT_EXPECT_EQ(t, atomic_read(&vm_committed_as), before);
        if (!ok) pr_err("ktest: commit mode %d prot %lu flags %#lx\n", c.mode, c.prot, c.flags);
    }
    sysctl_overcommit_memory = OVERCOMMIT_NEVER;
    long before = atomic_read(&vm_committed_as);
    long room = static_cast<long>(vm_commit_limit()) - before;  // no mm, an administrator
    KT_EXPECT_EQ(t, __vm_enough_memory(nullptr, room, 1), -ENOMEM);
    KT_EXPECT_EQ(t, atomic_read(&vm_committed_as), before);
    if (room > 1) {
        KT_EXPECT_EQ(t, __vm_enough_memory(nullptr, room - 1, 1), 0);
        vm_unacct_memory(static_cast<unsigned long>(room - 1));
    }
    sysctl_overcommit_memory = saved;
    KT_EXPECT_EQ(t, static_cast<long>(vm_memory_committed()), max(atomic_read(&vm_committed_as), 0));
}

// An area of another space found in the task's cache (a stale slot) is
// not used: the lookup falls back to the tree and warns, once, under the
// place the logs are read for.
KTEST_SUITE(vm_area_cache_foreign_slot) {
    user_space us;
    KT_ASSERT(t, us.mm);
    as_user_process user;
    unsigned long a = map_anon(PAGE_SIZE);
    KT_ASSERT(t, !IS_ERR_VALUE(a));
    vm_area_struct* area = find_vma(us.mm, a);
    KT_ASSERT(t, area && vmacache_find(us.mm, a) == area);
    vm_area_struct foreign = {};
    foreign.owner_space = &init_mm;
    foreign.area_start = a;
    foreign.area_end = a + PAGE_SIZE;
    current->area_cache[(a >> PAGE_SHIFT) % VMACACHE_SIZE] = &foreign;
    printk(KERN_INFO "vm: cache mark\n");
    KT_EXPECT(t, vmacache_find(us.mm, a) == nullptr);
    KT_EXPECT_EQ(t, log_count(" at mm/vmacache:100 ", "vm: cache mark"), 1);
    KT_EXPECT(t, find_vma(us.mm, a) == area);
    vmacache_flush(current);
    KT_EXPECT_EQ(t, vm_munmap(a, PAGE_SIZE), 0);
}

// Special mappings hand out the kernel's pages by their place in the list;
// past its end a fault is a bus error. The named form names its area.
KTEST_SUITE(vm_special_mapping) {
    user_space us;
    KT_ASSERT(t, us.mm);
    mm_struct* mm = us.mm;
    page* pages[3] = {alloc_page(gfp_kernel), alloc_page(gfp_kernel), nullptr};
    KT_ASSERT(t, pages[0] && pages[1]);
    for (u32 k = 0; k < 2; k++) {
        *static_cast<u32*>(page_address(pages[k])) = 0x5e0 + k;
        flush_dcache_page(pages[k]);
    }
    special_mapping sm = {.label = "[kt-special]", .page_array = pages};
    const unsigned long named = 0x38000000, legacy = 0x38100000;
    unsigned long before = mm->total_vm;
    down_write(&mm->mmap_sem);
    vm_area_struct* a = _install_special_mapping(mm, named, 3 * P, AREA_READ | AREA_MAY_READ, &sm);
    int lret = install_special_mapping(mm, legacy, 2 * P, AREA_READ | AREA_MAY_READ, pages);
    up_write(&mm->mmap_sem);
    KT_ASSERT(t, !IS_ERR(a));
    KT_EXPECT_EQ(t, lret, 0);
    KT_EXPECT_EQ(t, mm->total_vm, before + 5);
    KT_EXPECT(t, a->vm_flags & AREA_NO_EXPAND);
    KT_EXPECT(t, a->vm_ops->name && !strcmp(a->vm_ops->name(a), "[kt-special]"));
    vm_area_struct* l = find_vma(mm, legacy);
    KT_EXPECT(t, l && l->area_start == legacy && !l->vm_ops->name);
    const unsigned long bases[] = {named, legacy};
    for (unsigned long base : bases) {
        u32 v = 0;
        KT_EXPECT(t, get_u32(base, &v) && v == 0x5e0);
        KT_EXPECT(t, get_u32(base + P, &v) && v == 0x5e1);
    }
    u32 v;
    KT_EXPECT(t, !get_u32(named + 2 * P, &v));
    // An overlapping one is refused.
    down_write(&mm->mmap_sem);
    KT_EXPECT_EQ(t, PTR_ERR(_install_special_mapping(mm, named + P, P, AREA_READ, &sm)), static_cast<long>(-ENOMEM));
    up_write(&mm->mmap_sem);
    KT_EXPECT(t, !check_areas(mm));
    KT_EXPECT_EQ(t, vm_munmap(named, 3 * P), 0);
    KT_EXPECT_EQ(t, vm_munmap(legacy, 2 * P), 0);
    KT_EXPECT_EQ(t, page_count(pages[0]), 1);
    __free_page(pages[0]);
    __free_page(pages[1]);
}

// An unmap of more pages than the gather holds inside itself fills extra
// batches: every page is released after the flush, in whichever batch it
// sat, and the batches go back too.
KTEST_SUITE(vm_unmap_batches) {
    user_space us;
    KT_ASSERT(t, us.mm);
    const unsigned long n = 1100;  // the inner 8, one extra batch of 1021, part of another
    unsigned long a = map_anon(n * P);
    KT_ASSERT(t, !IS_ERR_VALUE(a));
    for (unsigned long i = 0; i < n; i++) KT_ASSERT(t, put_u32(a + i * P, static_cast<u32>(i)));
    const unsigned long probes[] = {0, 7, 8, 600, 1028, 1029, n - 1};
    page* held[ARRAY_SIZE(probes)];
    for (unsigned k = 0; k < ARRAY_SIZE(probes); k++) {
        held[k] = pfn_to_page(pte_pfn(pte_of(us.mm, a + probes[k] * P)));
        get_page(held[k]);
    }
    drain_all_pages(nullptr);
    long free_before = global_page_state(NR_FREE_PAGES);
    KT_EXPECT_EQ(t, vm_munmap(a, n * P), 0);
    KT_EXPECT_EQ(t, rss(us.mm, RSS_ANON), 0L);
    for (unsigned k = 0; k < ARRAY_SIZE(probes); k++) {
        bool ok = KT_EXPECT_EQ(t, page_count(held[k]), 1);
        ok &= KT_EXPECT_EQ(t, page_mapcount(held[k]), 0);
        if (!ok) pr_err("ktest: unmapped page %lu still held\n", probes[k]);
        put_page(held[k]);
    }
    drain_all_pages(nullptr);
    // All but the probes (freed just now) and the table page are back.
    long freed = global_page_state(NR_FREE_PAGES) - free_before;
    KT_EXPECT(t, freed >= static_cast<long>(n - ARRAY_SIZE(probes)));
    if (freed < static_cast<long>(n - ARRAY_SIZE(probes))) pr_err("ktest: %ld pages back of %lu\n", freed, n);
}

// A fork's copy of an area is linked to the parent's anchor as well as its
// own: memory the child maps next to it stays a separate area, where an
// area with only its own anchor takes the neighbour in.
KTEST_SUITE(vm_merge_after_fork) {
    user_space us;
    KT_ASSERT(t, us.mm);
    const unsigned long a = 0x2a000000;
    KT_ASSERT(t, map(a, P, RW, MAP_PRIVATE | MAP_FIXED) == a);
    KT_ASSERT(t, put_u32(a, 1));  // gives the area its anchor
    mm_struct* parent = us.mm;
    mm_struct* child = dup_mm(current);
    KT_ASSERT(t, child);
    user_space::enter(child);
    KT_EXPECT(t, !area_chain_singular(find_vma(child, a)));
    int before = child->area_count;
    KT_EXPECT_EQ(t, map(a + P, P, RW, MAP_PRIVATE | MAP_FIXED), a + P);
    KT_EXPECT_EQ(t, child->area_count, before + 1);
    user_space::enter(parent);
    mmput(child);
    before = parent->area_count;
    KT_EXPECT_EQ(t, map(a + P, P, RW, MAP_PRIVATE | MAP_FIXED), a + P);
    KT_EXPECT_EQ(t, parent->area_count, before);
    KT_EXPECT(t, !check_areas(parent));
}
