// Page-table teardown shared by munmap, exit and mremap.
#pragma once

#include <ulvek/mm.h>

// Pages whose entries are gone but whose TLB entries may live on: they are
// released only after the flush.
// Pages whose entries are gone, held until the TLB flush that follows: a
// batch's slots come right after its header (8 inside the gather, the
// rest of a page in each extra batch).
struct tlb_batch {
    tlb_batch* next_batch;
    unsigned used, capacity;
    page** slots() { return reinterpret_cast<page**>(this + 1); }
};
constexpr unsigned TLB_FIRST_BATCH_SLOTS = 8;
constexpr unsigned TLB_BATCH_PAGE_SLOTS = (PAGE_SIZE - sizeof(tlb_batch)) / sizeof(page*);  // 1021
constexpr unsigned TLB_MAX_EXTRA_BATCHES = 10000 / TLB_BATCH_PAGE_SLOTS;                   // 9

struct tlb_gather {
    mm_struct* space;
    unsigned long flush_start, flush_end;
    bool whole_space : 1;
    bool flush_everything : 1;  // never set here
    const void* only_mapping;   // when set, only pages of this mapping go
    tlb_batch* current_batch;
    tlb_batch first_batch;
    page* first_slots[TLB_FIRST_BATCH_SLOTS];
    unsigned extra_batches;
};
static_assert(__builtin_offsetof(tlb_gather, first_slots) ==
              __builtin_offsetof(tlb_gather, first_batch) + sizeof(tlb_batch));

void tlb_gather_mmu(tlb_gather* tlb, mm_struct* mm, unsigned long start, unsigned long end);
void tlb_flush_mmu(tlb_gather* tlb);
void tlb_finish_mmu(tlb_gather* tlb);
void unmap_vmas(tlb_gather* tlb, vm_area_struct* area, unsigned long start, unsigned long end);
void free_pgtables(tlb_gather* tlb, vm_area_struct* area, unsigned long floor, unsigned long ceiling);
void update_peak_resident(mm_struct* mm);
// Takes a file area off its file's list of areas (once; later calls do
// nothing), so that walks of the file no longer reach its page tables.
void unlink_file_vma(vm_area_struct* area);
// Zaps [start, start + size) of one area (clipped to it); with
// only_mapping, entries of other pages (private copies) stay.
void zap_page_range_single(vm_area_struct* area, unsigned long start, unsigned long size, const void* only_mapping);
int split_vma_nolimit(mm_struct* mm, vm_area_struct* area, unsigned long addr, int lower_part);
// Faults in [start, start + len) of the current address space (populate),
// marking the pages of locked areas mlocked (mm_populate, in mm.h, ignores
// errors).
__must_check int __mm_populate(unsigned long start, unsigned long len, bool skip_errors);
// Faults in one area's [start, end) for populate; the caller holds mmap_sem.
long populate_vma_page_range(vm_area_struct* area, unsigned long start, unsigned long end);
// Clears the locked flag of an area and munlocks the pages of [start, end).
void munlock_vma_pages_range(vm_area_struct* area, unsigned long start, unsigned long end);
// Takes a locked page's mlocked mark (kept if another locked area maps
// it); the pages handled beyond the first, always 0.
unsigned munlock_vma_page(page* p);
// The entry of addr in mm, or null when its directory slot is empty.
pte_t* lookup_pte(mm_struct* mm, unsigned long addr);
static inline void add_rss(mm_struct* mm, rss_kind k, int n) { atomic_add(n, &mm->resident_counts[k]); }
static inline long get_rss(mm_struct* mm, rss_kind k) { return atomic_read(&mm->resident_counts[k]); }
