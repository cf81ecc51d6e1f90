// Boot memory: the page-granular allocator used until the page allocator
// takes over, and the memory bookkeeping that start-up fills for it.
#pragma once

#include <ulvek/memblock.h>
#include <ulvek/types.h>

constexpr int BOOTMEM_DEFAULT = 0;
constexpr int BOOTMEM_EXCLUSIVE = 1;  // fail with -EBUSY on a page already reserved

extern "C" {
extern unsigned long min_low_pfn, max_low_pfn, max_pfn;

// Creates the allocator's bitmap at frame `mapstart` for frames
// [start, end), with every page reserved; returns the bitmap's size in bytes.
unsigned long init_bootmem_node(int node, unsigned long mapstart, unsigned long start,
                                unsigned long end);
// Frees the whole pages inside [addr, addr + size).
void free_bootmem(phys_addr_t addr, unsigned long size);
// Reserves every page that [addr, addr + size) touches; 0 or a negative error.
int reserve_bootmem(phys_addr_t addr, unsigned long size, int flags);
void* __alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal);
// Pages still free, and whether one frame is reserved (for reports and tests).
unsigned long bootmem_free_pages();
bool bootmem_page_reserved(unsigned long pfn);
void* __alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal);
// Hands every free frame, and the bitmap's own, to the buddy allocator.
unsigned long free_all_bootmem();
void free_bootmem_late(phys_addr_t addr, unsigned long size);

// Memory sections.
void memory_present(int nid, unsigned long start_pfn, unsigned long end_pfn);
bool pfn_section_present(unsigned long pfn);
void sparse_init();
}
