// TLB invalidation.
//
// Both CPUs are thread processors of one core and share one TLB. The local_
// operations act on the TLB for the calling CPU's view (its ASIDs); the
// others act for every CPU, and need no cross-CPU call: an entry dropped
// here is gone for the other thread too, and the other CPU's ASIDs of an
// address space are known from the address space's context words.
#pragma once

#include <ulvek/types.h>

struct mm_struct;
struct vm_area_struct;

extern "C" {
void local_flush_tlb_all();
void local_flush_tlb_mm(mm_struct* mm);
void local_flush_tlb_range(vm_area_struct* vma, unsigned long start, unsigned long end);
void local_flush_tlb_kernel_range(unsigned long start, unsigned long end);
void local_flush_tlb_page(vm_area_struct* vma, unsigned long page);
void local_flush_tlb_one(unsigned long page);

// Entries kept out of random replacement (the wired count).
u32 tlb_wired_entries();

void flush_tlb_all();
void flush_tlb_mm(mm_struct* mm);
void flush_tlb_range(vm_area_struct* vma, unsigned long start, unsigned long end);
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
void flush_tlb_page(vm_area_struct* vma, unsigned long page);
void flush_tlb_one(unsigned long page);

// Rewrites the TLB pair of address after its PTE changed (current address
// space only).
void __update_tlb(vm_area_struct* vma, unsigned long address, u32 pte);

void tlb_init();
void dump_tlb_all();
void add_wired_entry(u32 entrylo0, u32 entrylo1, u32 entryhi, u32 pagemask);
[[nodiscard]] int add_temporary_entry(u32 entrylo0, u32 entrylo1, u32 entryhi,
                                        u32 pagemask);

// What the flushes did, for the figures and the tests.
struct tlb_flush_stats {
    u32 full;        // whole-TLB invalidations
    u32 probes;      // pairs probed
    u32 invalidated; // entries invalidated by a probe or an ASID scan
    u32 context_drops;  // address-space contexts dropped instead of probed
    u32 asid_scans;  // whole-TLB scans for another CPU's ASID
};
extern tlb_flush_stats tlb_stats;
}

// Index of the first wired entry reserved for the colour-matched temporary
// mappings: two per CPU (task and interrupt context), set up by tlb_init.
extern u32 kmap_wired_base;
extern bool kmap_slots_reserved;
constexpr u32 KMAP_WIRED_PER_CPU = 2;
