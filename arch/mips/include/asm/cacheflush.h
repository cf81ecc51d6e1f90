// Cache maintenance hooks, filled by the cache set-up.
//
// The primary caches are virtually indexed and write-back, and neither
// kept coherent with each other nor with DMA. Both CPUs are threads of one
// core and share the caches, so an operation done on one CPU is done for
// both: the "every CPU" hooks need no cross-CPU call.
#pragma once

#include <ulvek/types.h>

struct mm_struct;
struct vm_area_struct;

extern "C" {
extern void (*flush_cache_all)();
extern void (*__flush_cache_all)();
extern void (*flush_cache_mm)(mm_struct* mm);
extern void (*flush_cache_range)(vm_area_struct* vma, unsigned long start, unsigned long end);
extern void (*flush_cache_page)(vm_area_struct* vma, unsigned long page, unsigned long pfn);
extern void (*flush_icache_range)(unsigned long start, unsigned long end);
extern void (*__flush_cache_vmap)();
extern void (*__flush_cache_vunmap)();
extern void (*__flush_kernel_vmap_range)(unsigned long vaddr, int size);
extern void (*flush_cache_sigtramp)(unsigned long addr);
extern void (*flush_icache_all)();
extern void (*local_flush_data_cache_page)(void* addr);
extern void (*flush_data_cache_page)(unsigned long addr);

// A page the kernel wrote through its direct address (page-cache data,
// zeroing) must reach memory before a user mapping or the instruction cache
// reads it. A file page nobody maps is only marked (PG_arch_1); set_pte_at
// writes it back when it is mapped.
// A file page that processes map is written back under their colour too.
void __flush_dcache_page(struct page* p);
static inline void flush_dcache_page(struct page* p) { __flush_dcache_page(p); }
// Before the kernel reaches a user page at its own address: the lines the
// user holds under the colour of vmaddr are written back and dropped.
void __flush_anon_page(struct page* p, unsigned long vmaddr);
static inline void flush_anon_page(struct page* p, unsigned long vmaddr) { __flush_anon_page(p, vmaddr); }
extern void (*_dma_cache_wback_inv)(unsigned long start, unsigned long size);
extern void (*_dma_cache_wback)(unsigned long start, unsigned long size);
extern void (*_dma_cache_inv)(unsigned long start, unsigned long size);
extern void (*r4k_blast_dcache)();
// This CPU's data/instruction coherence for [start, end): a plain function
// (start-up code calls it before and after the hooks are filled).
void local_flush_icache_range(unsigned long start, unsigned long end);
extern void (*r4k_blast_dcache_page)(unsigned long addr);
extern void (*r4k_blast_icache)();
extern void (*r4k_blast_icache_page)(unsigned long addr);

extern unsigned long icache_size, dcache_size, scache_size;
extern unsigned long shm_align_mask;

void r4k_cache_init();
// Empties the core's read-ahead buffer.
void brcm_inv_prefetch(unsigned long addr, unsigned long size);
int brcm_cacheflush(unsigned long addr, unsigned long bytes, unsigned int cache);
long sys_cacheflush(unsigned long addr, unsigned long bytes, unsigned int cache);

struct brcm_cache_info {
    u32 max_writeback, max_writethrough, prefetch_enabled;
};
void brcm_get_cache_info(brcm_cache_info* info);

// What the cache primitives did (the simulator keeps no cache, so the
// tests check maintenance through these counts).
struct cache_op_counts {
    u32 dcache_all;     // whole data cache written back and invalidated
    u32 icache_all;     // whole instruction cache invalidated
    u32 dcache_lines;   // data lines written back and invalidated by address
    u32 dcache_inv_lines;  // data lines invalidated by address without write-back
    u32 icache_lines;   // instruction lines invalidated by address
    u32 prefetch_inv;   // read-ahead buffer emptied
};
extern cache_op_counts cache_ops;
}

constexpr unsigned long CACHE_LINE = 64;
