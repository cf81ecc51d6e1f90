// Virtually contiguous kernel memory.
//
// The vmalloc area is mapped through the kernel page tables, which arrive
// with the MMU layer; until then nothing can be mapped there, so every
// request fails with the allocator's failure report.
#include <ulvek/bug.h>
#include <ulvek/mm.h>
#include <ulvek/vmalloc.h>

void vmalloc_init() {}

void* vmalloc(unsigned long size) {
    warn_alloc_failed(gfp_kernel | gfp_zone_high, 0, "vmalloc: allocation failure: %lu bytes\n", size);
    return nullptr;
}

void* vzalloc(unsigned long size) { return vmalloc(size); }

void vfree(const void* addr) { WARN_ON(addr); }
