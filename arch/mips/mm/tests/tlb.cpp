// TLB maintenance: range thresholds, ASID versions and roll-over, wired
// entries.
#include <asm/cpu-info.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <ulvek/ktest.h>
#include <ulvek/mm_types.h>

#include "tests/kernel/cpu-pin.h"
#include "tlb_fixture.h"

using namespace tlb_fixture;

namespace {

void ensure_tlb_init() {
    if (!kmap_slots_reserved) tlb_init();
}

struct live_mm {
    mm_struct mm = {};
    vm_area_struct vma = {};
    explicit live_mm(bool loaded) {
        vma.owner_space = &mm;
        mm.page_dir = swapper_pg_dir;
        unsigned long flags;
        local_irq_save(flags);
        get_new_mmu_context(&mm, 0);
        if (loaded) cpumask_set_cpu(0, mm_cpumask(&mm));
        local_irq_restore(flags);
    }
};

}  // namespace

// A range of tlb_entries/2 pairs is probed pair by pair; one pair more (also
// by rounding an unaligned range out) drops the context instead.
KTEST_SUITE(tlb_range_threshold) {
    cpu_pin pin(0);  // CPU 0's TLB view and ASIDs throughout
    ensure_tlb_init();
    KT_ASSERT(t, smp_processor_id() == 0);
    const u32 half = static_cast<u32>(cpu_data[0].tlb_entries) / 2;
    struct {
        u32 start_off, end_off;
        u32 probes;
        bool drop;
    } cases[] = {
        {0, half * PAIR_SIZE, half, false},
        {0, (half + 1) * PAIR_SIZE, 0, true},
        {PAGE_SIZE, half * PAIR_SIZE + PAGE_SIZE, 0, true},  // rounds out to half + 1 pairs
        {PAGE_SIZE, PAGE_SIZE + 1, 1, false},
    };
    for (const auto& c : cases) {
        live_mm m(true);
        u32 asid = cpu_asid(0, &m.mm);
        u32 base = first_free();
        // Entries at the first and last pair of the range, one just past it.
        u32 last = ((USER_BASE + c.end_off - 1) & PAIR_MASK);
        put(base, USER_BASE + c.start_off, asid);
        if (last != ((USER_BASE + c.start_off) & PAIR_MASK)) put(base + 1, last, asid);
        put(base + 2, last + PAIR_SIZE, asid);
        tlb_flush_stats before = tlb_stats;
        local_flush_tlb_range(&m.vma, USER_BASE + c.start_off, USER_BASE + c.end_off);
        KT_EXPECT_EQ(t, tlb_stats.probes - before.probes, c.probes);
        KT_EXPECT_EQ(t, tlb_stats.context_drops - before.context_drops, c.drop ? 1u : 0u);
        if (c.drop) {
            // Dropped while live: a new ASID, loaded into EntryHi.
            KT_EXPECT(t, cpu_asid(0, &m.mm) != asid);
            KT_EXPECT_EQ(t, read_c0_entryhi() & ASID_MASK, cpu_asid(0, &m.mm));
        } else {
            KT_EXPECT_EQ(t, find(USER_BASE + c.start_off, asid), -1);
            KT_EXPECT_EQ(t, find(last, asid), -1);
            KT_EXPECT_EQ(t, static_cast<u32>(find(last + PAIR_SIZE, asid)), base + 2);
        }
        local_flush_tlb_all();
    }

    // Not live here: the context is forgotten, the next switch hands out one.
    live_mm idle(false);
    local_flush_tlb_range(&idle.vma, USER_BASE, USER_BASE + (half + 1) * PAIR_SIZE);
    KT_EXPECT_EQ(t, cpu_context(0, &idle.mm), 0u);

    // Never ran on this CPU: nothing at all happens.
    mm_struct fresh = {};
    vm_area_struct vma = {0, 0, &fresh, 0};
    tlb_flush_stats before = tlb_stats;
    local_flush_tlb_range(&vma, USER_BASE, USER_BASE + PAIR_SIZE);
    local_flush_tlb_page(&vma, USER_BASE);
    KT_EXPECT_EQ(t, tlb_stats.probes, before.probes);
    KT_EXPECT_EQ(t, tlb_stats.context_drops, before.context_drops);
}

// Kernel ranges count pages rounded up, then pairs; above the threshold the
// whole TLB goes, wired entries excepted.
KTEST_SUITE(tlb_kernel_range) {
    cpu_pin pin(0);  // CPU 0's TLB view and ASIDs throughout
    ensure_tlb_init();
    const u32 half = static_cast<u32>(cpu_data[0].tlb_entries) / 2;
    const u32 va = VMALLOC_START + 0x100000;
    struct {
        u32 bytes;
        u32 probes, full;
    } cases[] = {{1, 1, 0}, {2 * half * PAGE_SIZE, half, 0}, {2 * half * PAGE_SIZE + 1, 0, 1}};
    for (const auto& c : cases) {
        put(first_free(), va, 0);  // ASID 0: kernel ranges probe with it
        tlb_flush_stats before = tlb_stats;
        local_flush_tlb_kernel_range(va, va + c.bytes);
        KT_EXPECT_EQ(t, tlb_stats.probes - before.probes, c.probes);
        KT_EXPECT_EQ(t, tlb_stats.full - before.full, c.full);
        KT_EXPECT_EQ(t, find(va, 0), -1);
    }
    // The platform's upper-memory entry survives every flush.
    KT_EXPECT_EQ(t, find(0xc0000000, 0x55), 0);
}

// The counter steps through the CPU's partition; using it up invalidates
// the TLB and starts the next version; the last version wraps to the first.
KTEST_SUITE(asid_versions) {
    cpu_pin pin(0);  // CPU 0's TLB view and ASIDs throughout
    struct {
        u32 counter;
        unsigned cpu;
        u32 next;
        bool rolled;
    } cases[] = {
        {0x100, 0, 0x101, false},       {0x17f, 0, 0x200, true},  {0x180, 1, 0x181, false},
        {0x1ff, 1, 0x280, true},        {0xffffff7f, 0, 0x100, true},
        {0xffffffff, 1, 0x180, true},
    };
    for (const auto& c : cases) {
        bool rolled = false;
        KT_EXPECT_EQ(t, asid_next(c.counter, c.cpu, &rolled), c.next);
        KT_EXPECT_EQ(t, rolled, c.rolled);
        // Never leaves the CPU's half of the hardware ASIDs.
        KT_EXPECT_EQ(t, (c.next >> ASID_PART_SHIFT) & 1, c.cpu);
    }

    ensure_tlb_init();
    unsigned long flags;
    local_irq_save(flags);
    u32 saved = asid_cache(0);
    asid_cache(0) = 0x17f;
    put(first_free(), USER_BASE, 0x7f);
    mm_struct mm = {};
    u32 full = tlb_stats.full;
    get_new_mmu_context(&mm, 0);
    KT_EXPECT_EQ(t, cpu_context(0, &mm), 0x200u);
    KT_EXPECT_EQ(t, tlb_stats.full, full + 1);
    KT_EXPECT_EQ(t, find(USER_BASE, 0x7f), -1);
    KT_EXPECT_EQ(t, find(0xc0000000, 0), 0);
    // An address space of the old version is not current any more.
    mm_struct old = {};
    old.context.asid[0] = 0x17f;
    KT_EXPECT(t, !asid_current(0, &old));
    KT_EXPECT(t, asid_current(0, &mm));
    asid_cache(0) = saved > 0x200 ? saved : 0x200;
    local_irq_restore(flags);
}
