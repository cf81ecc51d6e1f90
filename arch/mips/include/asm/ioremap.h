// I/O remapping: the platform's shortcut for ranges that the fixed kernel
// window already reaches, and page tables for the rest.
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

// The range mapped through the kernel's page tables with the cache
// attribute `cache_bits`, or null (zero size, a wrapping range, RAM the
// kernel has not reserved, no room).
void* __ioremap(phys_addr_t phys, phys_addr_t size, unsigned long cache_bits);
void __iounmap(const volatile void* addr);
}

// Every remapping asks the platform's fixed window first.
static inline void* ioremap_mode(phys_addr_t phys, unsigned long size, unsigned long cache_bits) {
    if (void* w = plat_ioremap(phys, size, cache_bits)) return w;
    return __ioremap(phys, size, cache_bits);
}
static inline void* ioremap_nocache(phys_addr_t phys, unsigned long size) {
    return ioremap_mode(phys, size, pgprot_uncached_attr());
}
static inline void* ioremap_cachable(phys_addr_t phys, unsigned long size) {
    return ioremap_mode(phys, size, pgprot_cacheable_attr());
}
static inline void iounmap(const volatile void* addr) {
    if (!plat_iounmap(addr)) __iounmap(addr);
}
