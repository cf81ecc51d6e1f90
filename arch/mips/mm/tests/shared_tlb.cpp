// Both CPUs on the one shared TLB: ASIDs of address spaces switched and
// renewed on both CPUs at once never hit each other's entries, across
// roll-overs; colour-matched mappings made by both CPUs at once never meet;
// both refilling one kernel pair at once write it once (a second matching
// entry is a machine check); and a flush of a user range leaves no entry
// that the other CPU's refill was installing meanwhile.
#include <asm/cacheflush.h>
#include <asm/highmem.h>
#include <asm/irqflags.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <ulvek/cpumask.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

#include "lib/tests/test_rng.h"
#include "tests/kernel/second-thread.h"
#include "tlb_fixture.h"

using namespace tlb_fixture;

namespace {

alignas(8) constinit u8 tp1_stack[8192] = {};

constexpr unsigned ROUNDS = 3000;
constexpr unsigned SPACES = 2;
constexpr u32 PAGES_PER_SPACE = 4;

struct asid_run {
    mm_struct mm[SPACES];
    volatile u32 go;
    u32 cross_hits[NR_CPUS];
    u32 misses[NR_CPUS];
    u32 renewals[NR_CPUS];
    u32 rollovers[NR_CPUS];
};
constinit asid_run arun = {};

// Entries of address space s name frames (s + 1) << 8 | page, so a probe
// hit tells whose entry it found.
u32 frame_of(unsigned s, u32 page) { return ((s + 1) << 8) | page; }

void asid_worker(unsigned cpu, u32 seed) {
    test_rng rng(seed);
    mm_struct* cur = nullptr;
    while (!arun.go) {
    }
    for (unsigned i = 0; i < ROUNDS; i++) {
        unsigned long flags;
        local_irq_save(flags);
        unsigned s = rng.below(SPACES);
        mm_struct* next = &arun.mm[s];
        if (cur) cpumask_clear_cpu(cpu, mm_cpumask(cur));
        cpumask_set_cpu(cpu, mm_cpumask(next));
        u32 version = asid_cache(cpu) & ASID_VERSION_MASK;
        switch_mm_asid(next, cpu);
        cur = next;
        // What a refill or a PTE update does: the pair under our ASID, in
        // place when this CPU has it already (a second copy would be a
        // machine check), else in a random slot.
        u32 page = rng.below(PAGES_PER_SPACE);
        u32 va = USER_BASE + page * PAIR_SIZE;
        u32 asid = cpu_asid(cpu, cur);
        write_c0_pagemask(0);
        write_c0_entryhi(va | asid);
        tlb_probe();
        s32 idx = static_cast<s32>(read_c0_index());
        write_c0_entrylo0(lo_for(frame_of(s, page)));
        write_c0_entrylo1(lo_for(frame_of(s, page)));
        if (idx < 0) tlb_write_random();
        else tlb_write_indexed_current();
        write_c0_entryhi(asid);
        // Another page of the space, perhaps filled on the other CPU.
        u32 other = rng.below(PAGES_PER_SPACE);
        u32 lo0 = 0;
        if (find(USER_BASE + other * PAIR_SIZE, asid, &lo0) < 0) arun.misses[cpu]++;
        else if ((lo0 >> 6) != frame_of(s, other)) arun.cross_hits[cpu]++;
        if (rng.below(4) == 0) {
            local_flush_tlb_mm(cur);  // a live drop: a new ASID at once
            arun.renewals[cpu]++;
        }
        if ((asid_cache(cpu) & ASID_VERSION_MASK) != version) arun.rollovers[cpu]++;
        local_irq_restore(flags);
    }
    if (cur) cpumask_clear_cpu(cpu, mm_cpumask(cur));
}

void asid_tp1(void*) { asid_worker(1, 0x1234567); }

constexpr unsigned KMAP_ROUNDS = 2000;
// A page of the user address's colour per CPU, so that the direct mapping
// and the colour-matched one share the cache lines.
alignas(KMAP_COLOURS * PAGE_SIZE) constinit u8 kmap_pages[2 * KMAP_COLOURS * PAGE_SIZE] = {};

struct kmap_run {
    volatile u32 go;
    u32 bad[NR_CPUS];
};
constinit kmap_run krun = {};

// Each CPU maps its own page at one colour, fills it through the mapping,
// and checks it through the mapping and through the direct map.
void kmap_worker(unsigned cpu) {
    const unsigned long uaddr = 0x00403000;
    u8* mine = kmap_pages + (cpu * KMAP_COLOURS + ((uaddr >> PAGE_SHIFT) & (KMAP_COLOURS - 1))) * PAGE_SIZE;
    while (!krun.go) {
    }
    for (unsigned i = 0; i < KMAP_ROUNDS; i++) {
        u32 tag = (cpu << 24) | i;
        auto* w = static_cast<volatile u32*>(kmap_coherent_pfn(virt_to_pfn(mine), uaddr));
        for (unsigned k = 0; k < 16; k++) w[k * 64] = tag + k;
        for (unsigned k = 0; k < 16; k++)
            if (w[k * 64] != tag + k) krun.bad[cpu]++;
        kunmap_coherent();
        auto* d = reinterpret_cast<volatile u32*>(mine);
        for (unsigned k = 0; k < 16; k++)
            if (d[k * 64] != tag + k) krun.bad[cpu]++;
    }
}

void kmap_tp1(void*) { kmap_worker(1); }

// Kernel pages mapped at kernel addresses, and a user page of a synthetic
// address space, that both CPUs load while the other flushes.
constexpr unsigned REFILL_PAGES = 4;
constexpr unsigned REFILL_ROUNDS = 400;
constexpr u32 REFILL_KVA = VMALLOC_START + 0x400000;
constexpr u32 REFILL_UVA = 0x20000000;
// Aligned to the colour span: page i has the colour of REFILL_KVA's page i.
alignas(32768) constinit u32 refill_data[REFILL_PAGES][PAGE_SIZE / 4] = {};
alignas(PAGE_SIZE) constinit pgd_t refill_pgd[PTRS_PER_PGD] = {};
alignas(PAGE_SIZE) constinit pte_t refill_ptes[PTRS_PER_PTE] = {};

struct refill_run {
    volatile u32 round;  // set by CPU 0 once its flush of the round is done
    volatile u32 seen;   // the last round CPU 1 checked
    u32 bad[NR_CPUS];
    u32 last_bad_value;
    u32 loads;  // CPU 1's refilling loads
};
constinit refill_run rrun = {};
constinit mm_struct refill_mm = {};

u32 kernel_value(unsigned page) { return 0x6b000000 | page; }

// Both CPUs load the round's kernel page right after CPU 0 dropped every
// entry of the pages: each misses, and both refill the same global pair.
void kernel_refill_worker(unsigned cpu) {
    for (u32 r = 1; r <= REFILL_ROUNDS; r++) {
        if (cpu == 0) {
            local_flush_tlb_kernel_range(REFILL_KVA, REFILL_KVA + REFILL_PAGES * PAGE_SIZE);
            rrun.round = r;
        } else {
            while (rrun.round != r) {
            }
        }
        unsigned page = r % REFILL_PAGES;
        if (*reinterpret_cast<volatile u32*>(REFILL_KVA + page * PAGE_SIZE) != kernel_value(page)) rrun.bad[cpu]++;
        if (cpu == 1) {
            rrun.seen = r;
        } else {
            while (rrun.seen != r) {
            }
        }
    }
}

void kernel_refill_tp1(void*) { kernel_refill_worker(1); }

pte_t user_pte(unsigned page) {
    return pfn_pte(virt_to_pfn(refill_data[page]), _page_cachable_default | _PAGE_PRESENT | _PAGE_READ |
                                                        _PAGE_ACCESSED | _PAGE_VALID);
}

// CPU 1 runs the synthetic space and keeps refilling its user page (it
// drops its own entry and loads the page again), which CPU 0 moves to
// another frame each round (PTE, then the cross-CPU flush, then the round
// number). Once CPU 1 sees the round, its next load must come from the new
// frame: a stale entry means a refill that read the old PTE before the
// flush was written after it.
void user_flush_tp1(void*) {
    mm_struct* prev = current_active_mm();
    switch_mm(prev, &refill_mm);
    auto* va = reinterpret_cast<volatile u32*>(REFILL_UVA);
    vm_area_struct vma = {REFILL_UVA, REFILL_UVA + PAGE_SIZE, &refill_mm, AREA_READ};
    for (u32 r = 1; r <= REFILL_ROUNDS;) {
        local_flush_tlb_range(&vma, REFILL_UVA, REFILL_UVA + PAGE_SIZE);
        (void)*va;  // a refill, perhaps across CPU 0's change
        rrun.loads++;
        if (rrun.round != r) continue;
        u32 v = *va;
        if (v != kernel_value(r % REFILL_PAGES)) {
            rrun.bad[1]++;
            rrun.last_bad_value = v;
        }
        rrun.seen = r++;
    }
    switch_mm(&refill_mm, prev ? prev : &init_mm);
}

void ensure_tlb_init() {
    if (!kmap_slots_reserved) tlb_init();
}

}  // namespace

KTEST_SUITE(shared_tlb_asids) {
    ensure_tlb_init();
    arun = {};
    for (auto& m : arun.mm) m.page_dir = swapper_pg_dir;
    // Both CPUs start at the same point of their counters near the end of
    // a version: they roll over within the run while the other is busy, and
    // ASIDs handed out per CPU from one shared space would coincide at once.
    u32 saved0 = asid_cache(0), saved1 = asid_cache(1);
    asid_cache(0) = asid_first(0) + 4 * ASID_FIRST_VERSION + 0x70;
    asid_cache(1) = asid_first(1) + 4 * ASID_FIRST_VERSION + 0x70;
    second_thread tp1;
    KT_ASSERT(t, tp1.start(asid_tp1, nullptr, tp1_stack, sizeof(tp1_stack)));
    KT_ASSERT(t, tp1.wait_running(20000000));
    arun.go = 1;
    asid_worker(0, 0x89abcdef);
    u32 state = tp1.wait(400000000);
    KT_EXPECT_EQ(t, state, static_cast<u32>(TP1_DONE));
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
        KT_EXPECT_EQ(t, arun.cross_hits[cpu], 0u);
        KT_EXPECT(t, arun.rollovers[cpu] >= 2);
        // Both CPUs found each other's and their own fills often enough
        // for a cross hit to have had its chance.
        KT_EXPECT(t, arun.misses[cpu] < ROUNDS);
    }
    printk("shared TLB: rollovers %u/%u, renewals %u/%u, cross hits %u/%u\n", arun.rollovers[0],
           arun.rollovers[1], arun.renewals[0], arun.renewals[1], arun.cross_hits[0], arun.cross_hits[1]);
    local_flush_tlb_all();
    if (saved0 > asid_cache(0)) asid_cache(0) = saved0;
    if (saved1 > asid_cache(1)) asid_cache(1) = saved1;
}

KTEST_SUITE(shared_tlb_kmap_coherent) {
    ensure_tlb_init();
    // The colour rules: process context at the colour of the user address,
    // interrupt context 8 slots up; CPU 1 in its own window.
    KT_EXPECT_EQ(t, kmap_coherent_vaddr(0, 0x00403000, false), 0xff1f3000ul);
    KT_EXPECT_EQ(t, kmap_coherent_vaddr(0, 0x00403000, true), 0xff1fb000ul);
    KT_EXPECT_EQ(t, kmap_coherent_vaddr(1, 0x00403000, false) & 0x7000, 0x3000ul);
    KT_EXPECT(t, kmap_coherent_vaddr(1, 0x00403000, false) >= FIXADDR_TOP);
    KT_EXPECT(t, kmap_coherent_vaddr(1, 0x00403fff, true) < CONSISTENT_BASE);

    krun = {};
    u32 wired = read_c0_wired();
    second_thread tp1;
    KT_ASSERT(t, tp1.start(kmap_tp1, nullptr, tp1_stack, sizeof(tp1_stack)));
    KT_ASSERT(t, tp1.wait_running(20000000));
    krun.go = 1;
    kmap_worker(0);
    KT_EXPECT_EQ(t, tp1.wait(400000000), static_cast<u32>(TP1_DONE));
    KT_EXPECT_EQ(t, krun.bad[0], 0u);
    KT_EXPECT_EQ(t, krun.bad[1], 0u);
    KT_EXPECT_EQ(t, read_c0_wired(), wired);
    // Released slots hold their invalid entries again.
    KT_EXPECT_EQ(t, find(0xff1f3000, 0), -1);
    KT_EXPECT_EQ(t, find(kmap_coherent_vaddr(1, 0x00403000, false), 0), -1);
}

KTEST_SUITE(shared_tlb_kernel_refill) {
    ensure_tlb_init();
    // The refills of CPU 1 need its own handlers: an online CPU.
    if (!cpu_online(1)) return;
    for (unsigned i = 0; i < REFILL_PAGES; i++) {
        refill_data[i][0] = kernel_value(i);
        pte_t* p = pte_alloc_kernel(REFILL_KVA + i * PAGE_SIZE);
        KT_ASSERT(t, p);
        set_pte_at(&init_mm, REFILL_KVA + i * PAGE_SIZE, p, pfn_pte(virt_to_pfn(refill_data[i]), PAGE_KERNEL()));
    }
    rrun = {};
    second_thread tp1;
    KT_ASSERT(t, tp1.start(kernel_refill_tp1, nullptr, tp1_stack, sizeof(tp1_stack)));
    KT_ASSERT(t, tp1.wait_running(20000000));
    kernel_refill_worker(0);
    KT_EXPECT_EQ(t, tp1.wait(400000000), static_cast<u32>(TP1_DONE));
    KT_EXPECT_EQ(t, rrun.bad[0], 0u);
    KT_EXPECT_EQ(t, rrun.bad[1], 0u);
    // A second matching entry would have been a machine check (the
    // simulator reports it and ends the run): both CPUs read right.
    for (unsigned i = 0; i < REFILL_PAGES; i++) pte_clear(pte_offset(pgd_offset_k(REFILL_KVA), REFILL_KVA + i * PAGE_SIZE));
    flush_tlb_kernel_range(REFILL_KVA, REFILL_KVA + REFILL_PAGES * PAGE_SIZE);
}

KTEST_SUITE(shared_tlb_user_flush) {
    ensure_tlb_init();
    if (!cpu_online(1)) return;
    // Written back: the user page's colour is not theirs.
    for (unsigned i = 0; i < REFILL_PAGES; i++) {
        refill_data[i][0] = kernel_value(i);
        flush_data_cache_page(reinterpret_cast<unsigned long>(refill_data[i]));
    }
    pgd_init(refill_pgd, PTRS_PER_PGD);
    memset(refill_ptes, 0, sizeof(refill_ptes));
    refill_pgd[pgd_index(REFILL_UVA)] = reinterpret_cast<pgd_t>(refill_ptes);
    refill_ptes[pte_index(REFILL_UVA)] = user_pte(0);
    // A space of CPU 1 alone: its context words and CPU mask are all the
    // flush looks at.
    refill_mm = {};
    refill_mm.page_dir = refill_pgd;
    rrun = {};
    second_thread tp1;
    KT_ASSERT(t, tp1.start(user_flush_tp1, nullptr, tp1_stack, sizeof(tp1_stack)));
    KT_ASSERT(t, tp1.wait_running(20000000));
    KT_ASSERT(t, tp1.in_thread());
    test_rng rng(0x5eed);
    for (u32 r = 1; r <= REFILL_ROUNDS; r++) {
        vm_area_struct vma = {REFILL_UVA, REFILL_UVA + PAGE_SIZE, &refill_mm, AREA_READ};
        // A varying pause, so that the change meets CPU 1 anywhere in its
        // loop, its refill included.
        for (u32 d = rng.below(300); d; d--) (void)rrun.seen;
        refill_ptes[pte_index(REFILL_UVA)] = user_pte(r % REFILL_PAGES);
        flush_tlb_range(&vma, REFILL_UVA, REFILL_UVA + PAGE_SIZE);
        rrun.round = r;
        while (rrun.seen != r) {
        }
    }
    KT_EXPECT_EQ(t, tp1.wait(400000000), static_cast<u32>(TP1_DONE));
    if (!KT_EXPECT_EQ(t, rrun.bad[1], 0u)) printk("stale user entry: read %#x\n", rrun.last_bad_value);
    printk("shared TLB: user flush, %u refilling loads over %u rounds\n", rrun.loads, REFILL_ROUNDS);
}
