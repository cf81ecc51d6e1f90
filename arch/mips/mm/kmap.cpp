// Colour-matched temporary mappings through per-CPU wired TLB slots.
#include <asm/highmem.h>
#include <asm/irqflags.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/tlbmisc.h>
#include <ulvek/bug.h>
#include <ulvek/preempt.h>
#include <ulvek/smp.h>

namespace {

// Non-coherent mappings use the cacheable non-coherent attribute whatever
// normal memory uses.
constexpr u32 KMAP_NONCOHERENT_PROT = _CACHE_CACHABLE_NONCOHERENT | __PAGE_KERNEL_BITS;
// Page faults are disabled while a mapping is held (the fault path must
// not sleep with the slot taken).
constexpr u32 PAGEFAULT_DISABLE = 1;

u32 slot_index(unsigned cpu, bool irq) { return kmap_wired_base + cpu * KMAP_WIRED_PER_CPU + (irq ? 1 : 0); }

void* kmap_pgprot(unsigned long pfn, unsigned long uaddr, u32 prot) {
    BUG_ON(!kmap_slots_reserved);  // the slots come from tlb_init
    preempt_count_add(PAGEFAULT_DISABLE);
    unsigned long flags;
    local_irq_save(flags);
    unsigned cpu = smp_processor_id();
    bool irq = in_interrupt();
    unsigned long vaddr = kmap_coherent_vaddr(cpu, uaddr, irq);
    u32 lo = pte_to_entrylo(pfn_pte(pfn, prot));
    u32 hi = read_c0_entryhi();
    tlb_write_indexed(slot_index(cpu, irq), vaddr & PAIR_MASK, lo, lo, 0);
    write_c0_entryhi(hi);
    local_irq_restore(flags);
    return reinterpret_cast<void*>(vaddr);
}

}  // namespace

void* kmap_coherent_pfn(unsigned long pfn, unsigned long uaddr) {
    return kmap_pgprot(pfn, uaddr, _page_cachable_default | __PAGE_KERNEL_BITS);
}

void* kmap_noncoherent_pfn(unsigned long pfn, unsigned long uaddr) {
    return kmap_pgprot(pfn, uaddr, KMAP_NONCOHERENT_PROT);
}

void kunmap_coherent() {
    unsigned long flags;
    local_irq_save(flags);
    u32 hi = read_c0_entryhi();
    tlb_invalidate_index(slot_index(smp_processor_id(), in_interrupt()));
    write_c0_entryhi(hi);
    local_irq_restore(flags);
    preempt_count_sub(PAGEFAULT_DISABLE);
}
