// Reserved memory regions for the media hardware ("bmem").
#pragma once

#include <ulvek/types.h>

struct mm_struct;
struct page;
struct vm_area_struct;

constexpr unsigned MAX_BMEM_REGIONS = 4;

struct bmem_region {
    u32 addr;   // physical start
    u32 size;   // bytes
    int valid;  // withheld from the boot allocator
};

extern "C" {
extern bmem_region bmem_regions[MAX_BMEM_REGIONS];
extern unsigned n_bmem_regions;

// Hands a RAM range to the boot allocator, withholding the regions inside it.
void brcm_free_bootmem(phys_addr_t start, unsigned long size);
// After the last range: logs what was withheld and what the kernel got.
void bmem_report();
// Index among the valid regions of the first one holding [addr, addr + size),
// or -ENOENT.
int bmem_find_region(unsigned long addr, unsigned long size);
int bmem_region_info(int idx, unsigned long* addr, unsigned long* size);
// The page behind a user address that maps a bmem region, with a reference
// taken when pagep is given: 0, or -EFAULT when the address maps no bmem.
int bmem_get_page(mm_struct* mm, vm_area_struct* area, unsigned long addr, page** pagep);
}
