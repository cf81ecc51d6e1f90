// The page-table walker: visits the page tables of a user address range one
// memory area at a time, calling the caller's functions for directory
// entries, page-table entries and holes.
#pragma once

#include <asm/pgtable.h>
#include <ulvek/types.h>

struct mm_struct;
struct vm_area_struct;

// Every callback returns 0 to go on, anything else to end the walk with it.
struct page_walk {
    // A present directory entry covering [addr, next).
    int (*on_pmd)(pgd_t* pmd, unsigned long addr, unsigned long next, page_walk* walk);
    // One page-table entry (next = addr + PAGE_SIZE).
    int (*on_pte)(pte_t* pte, unsigned long addr, unsigned long next, page_walk* walk);
    // A range without page tables, or outside every area.
    int (*on_hole)(unsigned long addr, unsigned long next, page_walk* walk);
    // Per area: 0 walk it, positive skip it, negative end the walk.
    int (*should_walk)(unsigned long start, unsigned long end, page_walk* walk);
    mm_struct* mm;
    vm_area_struct* vma;  // the area being walked; null in a hole outside areas
    void* priv;
};

extern "C" {
// The caller holds mm->mmap_sem. 0, the first non-zero callback result, or
// -EINVAL for an empty range or no address space.
__must_check int walk_page_range(unsigned long start, unsigned long end, page_walk* walk);
__must_check int walk_page_vma(vm_area_struct* area, page_walk* walk);
}
