// The platform's shortcut for I/O remapping: ranges that the fixed kernel
// window already reaches need no page tables.
#pragma once

#include <ulvek/types.h>

extern "C" {
// The window address of [phys, phys + size) with the page-table cache
// attribute `flags`, or null when page tables are needed.
void* plat_ioremap(phys_addr_t phys, unsigned long size, unsigned long flags);
// True for addresses of the fixed window: there is nothing to undo.
int plat_iounmap(const volatile void* addr);
// Page-table cache attributes: uncached and cacheable non-coherent.
unsigned long pgprot_uncached_attr();
unsigned long pgprot_cacheable_attr();
}
