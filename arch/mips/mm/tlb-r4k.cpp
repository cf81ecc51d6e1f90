// TLB maintenance on the joint TLB: ASIDs, invalidation, the entry written
// after a PTE changed, wired and temporary entries, and the wired entry of
// the upper memory region.
#include <asm/cpu-info.h>
#include <asm/irqflags.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/tlbmisc.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/mm_types.h>
#include <ulvek/preempt.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>

#include "tlbex.h"
#include <ulvek/printk.h>


constinit tlb_flush_stats tlb_stats = {};
constinit u32 kmap_wired_base = 0;
// Set once the slots exist: their base may be 0 when the platform wires nothing.
constinit bool kmap_slots_reserved = false;
constinit mm_struct* loaded_mm[NR_CPUS] = {};

namespace {

struct wired_mapping {
    u32 entrylo0, entrylo1, entryhi, pagemask;
};

// Physical 0x40000000-0x4fffffff lies beyond the 1 GiB that the XKS01
// window reaches, so one 256 MiB page maps it at virtual 0xc0000000 for the
// system's whole life. Cacheable, dirty, valid, global; the odd half of the
// pair is invalid.
constexpr wired_mapping uppermem_mappings = {0x0100001f, 0x00000001, 0xc0000000, 0x1fffe000};

constinit u32 temp_tlb_entry = 0;
constinit int ntlb = 0;

u32 tlb_size() { return static_cast<u32>(current_cpu_data().tlb_entries); }

// Above this many pairs a range is cheaper to drop as a whole.
u32 range_threshold() {
    const mips_cpu_info& c = current_cpu_data();
    return static_cast<u32>(c.ftlb_sets ? c.tlb_entries / 8 : c.tlb_entries / 2);
}

// Probes one pair (EntryHi names VPN2 and ASID) and invalidates the entry
// that matches. The TLB never holds two matching entries (the hardware
// refuses such a write with a machine check, and the refill of a shared
// kernel pair is serialised), so one probe finds the only copy.
void probe_and_invalidate(u32 hi) {
    tlb_stats.probes++;
    write_c0_entryhi(hi);
    tlb_probe();
    s32 idx = static_cast<s32>(read_c0_index());
    if (idx < 0) return;
    tlb_invalidate_index(static_cast<u32>(idx));
    tlb_stats.invalidated++;
}

// Gives mm a fresh ASID on this CPU when it is live here, else forgets its
// context so the next switch hands one out.
void drop_mmu_context(mm_struct* mm, unsigned cpu) {
    if (!cpu_context(cpu, mm)) return;
    tlb_stats.context_drops++;
    if (cpumask_test_cpu(cpu, mm_cpumask(mm))) get_new_mmu_context(mm, cpu);
    else cpu_context(cpu, mm) = 0;
}

// Invalidates every non-global entry tagged with hardware ASID `asid`: the
// other CPU's ASIDs of an address space cannot be replaced from here.
void invalidate_asid(u32 asid) {
    u32 saved_hi = read_c0_entryhi();
    u32 wired = read_c0_wired();
    tlb_stats.asid_scans++;
    for (u32 i = wired; i < tlb_size(); i++) {
        write_c0_index(i);
        tlb_read();
        u32 hi = read_c0_entryhi();
        bool global = read_c0_entrylo0() & read_c0_entrylo1() & ENTRYLO_G;
        if (global || is_unique_entryhi(hi) || (hi & ENTRYHI_ASID_MASK) != asid) continue;
        tlb_invalidate_index(i);
        tlb_stats.invalidated++;
    }
    write_c0_pagemask(0);
    write_c0_entryhi(saved_hi);
}

void flush_pairs(unsigned long start, unsigned long end, u32 asid) {
    u32 saved_hi = read_c0_entryhi();
    for (unsigned long a = start; a < end; a += PAIR_SIZE) probe_and_invalidate(a | asid);
    write_c0_entryhi(saved_hi);
}

// Pairs that [start, end) touches, rounded out to whole pairs.
u32 user_pairs(unsigned long* start, unsigned long* end) {
    *start &= PAIR_MASK;
    *end = (*end + PAIR_SIZE - 1) & PAIR_MASK;
    return (*end - *start) / PAIR_SIZE;
}

// Drops [start, end) of mm as seen by `cpu` (which may be the other CPU).
void flush_range_for(mm_struct* mm, unsigned cpu, unsigned long start, unsigned long end) {
    unsigned self = smp_processor_id();
    if (!cpu_context(cpu, mm)) return;
    // An older version's entries went with that CPU's roll-over flush.
    if (!asid_current(cpu, mm)) return;
    if (user_pairs(&start, &end) > range_threshold()) {
        if (cpu == self) drop_mmu_context(mm, cpu);
        else invalidate_asid(cpu_asid(cpu, mm));
        return;
    }
    flush_pairs(start, end, cpu_asid(cpu, mm));
}

}  // namespace

extern "C" {

void get_new_mmu_context(mm_struct* mm, unsigned cpu) {
    // The first version, for a CPU whose trap set-up has not run yet.
    if (!asid_cache(cpu)) asid_cache(cpu) = asid_first(cpu);
    bool rolled;
    u32 asid = asid_next(asid_cache(cpu), cpu, &rolled);
    if (rolled) local_flush_tlb_all();
    asid_cache(cpu) = asid;
    cpu_context(cpu, mm) = asid;
    write_c0_entryhi(asid & ASID_MASK);
}

void local_flush_tlb_all() {
    unsigned long flags;
    local_irq_save(flags);
    u32 saved_hi = read_c0_entryhi();
    for (u32 i = read_c0_wired(); i < tlb_size(); i++) tlb_invalidate_index(i);
    write_c0_entryhi(saved_hi);
    tlb_stats.full++;
    local_irq_restore(flags);
}
EXPORT_SYMBOL(local_flush_tlb_all);

void local_flush_tlb_mm(mm_struct* mm) {
    unsigned long flags;
    local_irq_save(flags);
    drop_mmu_context(mm, smp_processor_id());
    local_irq_restore(flags);
}

void local_flush_tlb_range(vm_area_struct* vma, unsigned long start, unsigned long end) {
    unsigned long flags;
    local_irq_save(flags);
    flush_range_for(vma->owner_space, smp_processor_id(), start, end);
    local_irq_restore(flags);
}

void local_flush_tlb_kernel_range(unsigned long start, unsigned long end) {
    unsigned long flags;
    u32 pairs = static_cast<u32>(((end - start + PAGE_SIZE - 1) / PAGE_SIZE + 1) / 2);
    if (pairs > range_threshold()) {
        local_flush_tlb_all();
        return;
    }
    local_irq_save(flags);
    flush_pairs(start & PAIR_MASK, (end + PAIR_SIZE - 1) & PAIR_MASK, 0);
    local_irq_restore(flags);
}

void local_flush_tlb_page(vm_area_struct* vma, unsigned long page) {
    unsigned long flags;
    local_irq_save(flags);
    unsigned cpu = smp_processor_id();
    mm_struct* mm = vma->owner_space;
    if (cpu_context(cpu, mm)) flush_pairs(page & PAIR_MASK, (page & PAIR_MASK) + PAIR_SIZE, cpu_asid(cpu, mm));
    local_irq_restore(flags);
}

void local_flush_tlb_one(unsigned long page) {
    unsigned long flags;
    local_irq_save(flags);
    flush_pairs(page & PAIR_MASK, (page & PAIR_MASK) + PAIR_SIZE, 0);
    local_irq_restore(flags);
}

// Every CPU's view. Each online CPU runs the local operation itself, by a
// cross-CPU call that waits: the TLB is shared, but a CPU may be in the
// middle of a refill whose entry, built from the PTEs as they were, it
// writes only after the flush; it takes the call after that write, so its
// own flush drops it. Where the call cannot be made (interrupts off, as on
// the way down to a panic), the local operation on the shared TLB does
// what it can: kernel entries are global, and the other CPU's entries of
// an address space are found by its ASID.
namespace {

struct flush_args {
    vm_area_struct* vma;
    mm_struct* mm;
    unsigned long start, end;
};

bool can_call_other_cpus() { return !irqs_disabled() && num_online_cpus() > 1; }

void ipi_flush_all(void*) { local_flush_tlb_all(); }
void ipi_flush_kernel_range(void* a) {
    auto* f = static_cast<flush_args*>(a);
    local_flush_tlb_kernel_range(f->start, f->end);
}
void ipi_flush_one(void* a) { local_flush_tlb_one(static_cast<flush_args*>(a)->start); }
void ipi_flush_mm(void* a) { local_flush_tlb_mm(static_cast<flush_args*>(a)->mm); }
void ipi_flush_range(void* a) {
    auto* f = static_cast<flush_args*>(a);
    local_flush_tlb_range(f->vma, f->start, f->end);
}

// The address space's only user is the caller: no other CPU runs it now,
// so its context there is forgotten instead of interrupting that CPU; the
// next switch there hands out a fresh ASID, whose entries start clean.
bool only_mine(mm_struct* mm) { return current->mm == mm && atomic_read(&mm->user_count) == 1; }

// An address space whose last user has gone (an exit or an exec tearing
// it down) and that no other CPU has loaded: no CPU can switch to it any
// more, so forgetting its contexts elsewhere drops its translations there
// just as well, without interrupting those CPUs.
bool loaded_only_here(mm_struct* mm) {
    if (atomic_read(&mm->user_count)) return false;
    unsigned self = smp_processor_id();
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
        if (cpu != self && cpumask_test_cpu(cpu, mm_cpumask(mm))) return false;
    return true;
}

void forget_other_contexts(mm_struct* mm) {
    unsigned self = smp_processor_id();
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
        if (cpu != self && cpu_online(cpu) && cpu_context(cpu, mm)) cpu_context(cpu, mm) = 0;
}

// The user flush of mm on every CPU concerned; `local` runs it on one.
void flush_user(mm_struct* mm, smp_call_func_t ipi, flush_args* f, void (*direct)(flush_args*)) {
    preempt_disable();
    if (only_mine(mm) || loaded_only_here(mm)) {
        forget_other_contexts(mm);
        ipi(f);
    } else if (can_call_other_cpus()) {
        smp_call_function(ipi, f, 1);
        ipi(f);
    } else {
        unsigned long flags;
        local_irq_save(flags);
        direct(f);
        local_irq_restore(flags);
    }
    preempt_enable();
}

void direct_flush_mm(flush_args* f) {
    unsigned self = smp_processor_id();
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
        if (cpu == self) drop_mmu_context(f->mm, cpu);
        else if (cpu_context(cpu, f->mm) && asid_current(cpu, f->mm)) invalidate_asid(cpu_asid(cpu, f->mm));
    }
}

void direct_flush_range(flush_args* f) {
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) flush_range_for(f->mm, cpu, f->start, f->end);
}

void flush_everywhere(smp_call_func_t ipi, flush_args* f) {
    preempt_disable();
    if (can_call_other_cpus()) smp_call_function(ipi, f, 1);
    ipi(f);
    preempt_enable();
}

}  // namespace

void flush_tlb_all() { flush_everywhere(ipi_flush_all, nullptr); }

void flush_tlb_kernel_range(unsigned long start, unsigned long end) {
    flush_args f = {nullptr, nullptr, start, end};
    flush_everywhere(ipi_flush_kernel_range, &f);
}

void flush_tlb_one(unsigned long page) {
    flush_args f = {nullptr, nullptr, page, page};
    flush_everywhere(ipi_flush_one, &f);
}
EXPORT_SYMBOL(flush_tlb_one);

void flush_tlb_mm(mm_struct* mm) {
    flush_args f = {nullptr, mm, 0, 0};
    flush_user(mm, ipi_flush_mm, &f, direct_flush_mm);
}

void flush_tlb_range(vm_area_struct* vma, unsigned long start, unsigned long end) {
    flush_args f = {vma, vma->owner_space, start, end};
    flush_user(vma->owner_space, ipi_flush_range, &f, direct_flush_range);
}

void flush_tlb_page(vm_area_struct* vma, unsigned long page) {
    flush_tlb_range(vma, page & PAIR_MASK, (page & PAIR_MASK) + PAIR_SIZE);
}
EXPORT_SYMBOL(flush_tlb_page);

void __update_tlb(vm_area_struct* vma, unsigned long address, u32) {
    if (current_active_mm() != vma->owner_space) return;
    unsigned long flags;
    local_irq_save(flags);
    address &= PAIR_MASK;
    u32 hi = read_c0_entryhi();
    write_c0_entryhi(address | (hi & ASID_MASK));
    tlb_probe();
    s32 idx = static_cast<s32>(read_c0_index());
    const pte_t* ptep = pte_offset(pgd_offset(vma->owner_space->page_dir, address), address);
    write_c0_entrylo0(pte_to_entrylo(ptep[0]));
    write_c0_entrylo1(pte_to_entrylo(ptep[1]));
    if (idx < 0) tlb_write_random();
    else tlb_write_indexed_current();
    write_c0_entryhi(hi);
    local_irq_restore(flags);
}

void add_wired_entry(u32 entrylo0, u32 entrylo1, u32 entryhi, u32 pagemask) {
    unsigned long flags;
    local_irq_save(flags);
    u32 saved_hi = read_c0_entryhi();
    u32 wired = read_c0_wired();
    write_c0_wired(wired + 1);
    tlb_write_indexed(wired, entryhi, entrylo0, entrylo1, pagemask);
    write_c0_entryhi(saved_hi);
    write_c0_pagemask(0);
    local_irq_restore(flags);
    local_flush_tlb_all();
}

int add_temporary_entry(u32 entrylo0, u32 entrylo1, u32 entryhi, u32 pagemask) {
    unsigned long flags;
    local_irq_save(flags);
    int ret = 0;
    u32 saved_hi = read_c0_entryhi();
    temp_tlb_entry--;
    if (temp_tlb_entry < read_c0_wired()) {
        printk(KERN_WARNING "No TLB space left for add_temporary_entry\n");
        ret = -ENOSPC;
    } else {
        tlb_write_indexed(temp_tlb_entry, entryhi, entrylo0, entrylo1, pagemask);
        write_c0_entryhi(saved_hi);
        write_c0_pagemask(0);
    }
    local_irq_restore(flags);
    return ret;
}

// Per-CPU TLB set-up of the boot CPU. The wired entries the platform set up
// before (the upper-memory window) stay; above them go the colour-matched
// temporary mapping slots, two per CPU, each holding its invalid entry
// while unused.
void tlb_init() {
    mips_cpu_info& c = current_cpu_data();
    if (c.tlb_entries <= 0) c.tlb_entries = static_cast<s32>(tlb_entries_from_config1());
    write_c0_pagemask(0);
    u32 wired = read_c0_wired();
    if (!kmap_slots_reserved) {
        kmap_slots_reserved = true;
        kmap_wired_base = wired;
        wired += KMAP_WIRED_PER_CPU * NR_CPUS;
        for (u32 i = kmap_wired_base; i < wired; i++) tlb_invalidate_index(i);
        write_c0_wired(wired);
    }
    temp_tlb_entry = tlb_size() - 1;
    local_flush_tlb_all();
    if (ntlb) {
        if (ntlb >= 2 && ntlb <= c.tlb_entries) {
            u32 keep_wired = tlb_size() - static_cast<u32>(ntlb);
            if (keep_wired > wired) write_c0_wired(keep_wired);
            printk("Restricting TLB to %d entries\n", ntlb);
        } else {
            printk("Ignoring invalid argument ntlb=%d\n", ntlb);
        }
    }
    build_tlb_refill_handler();
    // Until its first address-space switch this CPU runs on the kernel's
    // directory.
    unsigned cpu = smp_processor_id();
    tlbmiss_handler_setup_pgd(swapper_pg_dir);
    loaded_mm[cpu] = &init_mm;
}

int r4k_tlb_init_pm() { return 0; }

void dump_tlb_all() {
    static constexpr struct {
        u32 mask;
        const char* name;
    } sizes[] = {{0x0, "4kb"},           {0x6000, "16kb"},     {0x1e000, "64kb"},   {0x7e000, "256kb"},
                 {0x1fe000, "1Mb"},      {0x7fe000, "4Mb"},    {0x1ffe000, "16Mb"}, {0x7ffe000, "64Mb"},
                 {0x1fffe000, "256Mb"},  {0x7fffe000, "1Gb"}};
    u32 saved_pm = read_c0_pagemask(), saved_hi = read_c0_entryhi(), saved_index = read_c0_index();
    u32 asid = saved_hi & ASID_MASK;
    for (u32 i = 0; i < tlb_size(); i++) {
        write_c0_index(i);
        tlb_read();
        u32 pm = read_c0_pagemask(), hi = read_c0_entryhi();
        u32 lo0 = read_c0_entrylo0(), lo1 = read_c0_entrylo1();
        if (is_unique_entryhi(hi) || (hi & ASID_MASK) != asid) continue;
        const char* name = "";
        for (const auto& s : sizes)
            if (s.mask == pm) name = s.name;
        printk("Index: %2d pgmask=%s ", static_cast<int>(i), name);
        printk("va=%0*lx asid=%02lx\n", 8, static_cast<unsigned long>(hi & ENTRYHI_VPN2_MASK),
               static_cast<unsigned long>(hi & ASID_MASK));
        printk("\t[pa=%0*llx c=%d d=%d v=%d g=%d] ", 8, static_cast<unsigned long long>(lo0 & ~0x3fu) << 6,
               static_cast<int>((lo0 >> 3) & 7), static_cast<int>((lo0 >> 2) & 1), static_cast<int>((lo0 >> 1) & 1),
               static_cast<int>(lo0 & 1));
        printk("[pa=%0*llx c=%d d=%d v=%d g=%d]\n", 8, static_cast<unsigned long long>(lo1 & ~0x3fu) << 6,
               static_cast<int>((lo1 >> 3) & 7), static_cast<int>((lo1 >> 2) & 1), static_cast<int>((lo1 >> 1) & 1),
               static_cast<int>(lo1 & 1));
    }
    printk("\n");
    write_c0_entryhi(saved_hi);
    write_c0_index(saved_index);
    write_c0_pagemask(saved_pm);
}

u32 tlb_wired_entries() { return read_c0_wired(); }

void plat_wired_tlb_setup() {
    write_c0_entrylo0(0);
    write_c0_entrylo1(0);
    write_c0_pagemask(0);
    write_c0_wired(0);
    u32 entries = tlb_entries_from_config1();
    for (u32 i = 0; i < entries; ++i) tlb_invalidate_index(i);
    u32 wired = read_c0_wired();
    tlb_write_indexed(wired, uppermem_mappings.entryhi, uppermem_mappings.entrylo0,
                      uppermem_mappings.entrylo1, uppermem_mappings.pagemask);
    write_c0_wired(wired + 1);
    write_c0_pagemask(0);
}

}  // extern "C"

static int set_ntlb(char* str) {
    get_option(&str, &ntlb);
    return 1;
}
__setup("ntlb=", set_ntlb);
