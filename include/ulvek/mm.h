// Physical memory and the kernel's allocators.
#pragma once

#include <asm/addrspace.h>
#include <ulvek/gfp.h>
#include <ulvek/mmzone.h>
#include <ulvek/types.h>

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
#define PAGE_ALIGN(x) (((x) + PAGE_SIZE - 1) & PAGE_MASK)

struct mm_struct;

// Byte written over the start-up sections when they are freed.
constexpr int POISON_FREE_INITMEM = 0xcc;

// Memory sections: 65536 frames (256 MiB) each, 128 of them.
constexpr unsigned PFN_SECTION_SHIFT = 16;
constexpr unsigned long PAGES_PER_SECTION = 1UL << PFN_SECTION_SHIFT;
constexpr unsigned NR_MEM_SECTIONS = 128;
constexpr unsigned long SECTION_MARKED_PRESENT = 1;
constexpr unsigned long SECTION_HAS_MEM_MAP = 2;
constexpr unsigned long SECTION_MAP_MASK = ~3UL;

struct section_record {
    unsigned long section_mem_map;  // encoded memory map and the two flag bits
    unsigned long* pageblock_flags;  // 64 blocks, 4 bits each
};

extern "C" {
extern section_record mem_section[NR_MEM_SECTIONS];
extern unsigned long totalram_pages;
extern mm_struct init_mm;
}

static inline section_record* __pfn_to_section(unsigned long pfn) {
    unsigned long nr = pfn >> PFN_SECTION_SHIFT;
    return nr < NR_MEM_SECTIONS ? &mem_section[nr] : nullptr;
}
static inline bool pfn_valid(unsigned long pfn) {
    section_record* ms = __pfn_to_section(pfn);
    return ms && (ms->section_mem_map & SECTION_HAS_MEM_MAP);
}
static inline page* pfn_to_page(unsigned long pfn) {
    return reinterpret_cast<page*>(__pfn_to_section(pfn)->section_mem_map & SECTION_MAP_MASK) + pfn;
}
static inline unsigned long page_to_pfn(const page* p) {
    unsigned long nr = p->flags >> SECTION_SHIFT_IN_FLAGS;
    return static_cast<unsigned long>(p - reinterpret_cast<page*>(mem_section[nr].section_mem_map & SECTION_MAP_MASK));
}
static inline zone* page_zone(const page* p) { return &contig_page_data.node_zones[page_zonenum(p)]; }
static inline void* page_address(const page* p) { return phys_to_virt(page_to_pfn(p) << PAGE_SHIFT); }
static inline page* virt_to_page(const void* v) { return pfn_to_page(virt_to_phys(v) >> PAGE_SHIFT); }
static inline page* virt_to_head_page(const void* v) { return compound_head(virt_to_page(v)); }
static inline unsigned long page_order(const page* p) { return p->private_; }

// Largest order that 2^order pages of `size` bytes need.
static inline unsigned get_order(unsigned long size) {
    unsigned order = 0;
    size = (size - 1) >> PAGE_SHIFT;
    while (size) {
        ++order;
        size >>= 1;
    }
    return order;
}

extern "C" {
void mm_init_cpumask_clear(mm_struct* mm);
void setup_per_cpu_areas();
void build_all_zonelists(mem_node* node, zone* z);
void page_alloc_init();
void mem_init();
void kmem_cache_init();
void percpu_init_late();
void vmalloc_init();
void kmem_cache_init_late();
void setup_per_cpu_pageset();
void anon_vma_init();
void page_writeback_init();
// Boot-time allocator: zeroed memory, aligned, above `goal` where possible;
// panics when nothing fits.
void* __alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal);

// The page allocator.
page* __alloc_pages_nodemask(gfp_t gfp, unsigned order, zonelist* zl, void* nodemask);
unsigned long __get_free_pages(gfp_t gfp, unsigned order);
unsigned long get_zeroed_page(gfp_t gfp);
void* alloc_pages_exact(size_t size, gfp_t gfp);
void free_pages_exact(void* addr, size_t size);
void __free_pages(page* p, unsigned order);
void free_pages(unsigned long addr, unsigned order);
void free_hot_cold_page(page* p, bool cold);
void split_page(page* p, unsigned order);
page* alloc_kmem_pages(gfp_t gfp, unsigned order);
void __free_kmem_pages(page* p, unsigned order);
void free_kmem_pages(unsigned long addr, unsigned order);
void drain_local_pages(zone* z);
void drain_all_pages(zone* z);
bool zone_watermark_ok(zone* z, unsigned order, unsigned long mark, int classzone, int mode);
bool zone_watermark_ok_safe(zone* z, unsigned order, unsigned long mark, int classzone, int mode);
void adjust_managed_page_count(page* p, long count);
// Gives the pages of start..end to the page allocator, filled with poison
// (or left as they are when poison is negative); the page count.
unsigned long free_reserved_area(void* start, void* end, int poison, const char* s);
unsigned long nr_free_buffer_pages();
unsigned long nr_free_pagecache_pages();
void dump_page(page* p, const char* reason);
void dump_page_badflags(page* p, const char* reason, unsigned long badflags);
void warn_alloc_failed(gfp_t gfp, unsigned order, const char* fmt, ...);
void show_free_areas(unsigned filter);
void mem_init_print_info(const char* str);
void free_area_init_nodes(unsigned long* max_zone_pfn);
void __free_pages_bootmem(page* p, unsigned order);
void setup_per_zone_wmarks();
int init_per_zone_wmark_min();
unsigned long get_pageblock_migratetype_pfn(unsigned long pfn);
void set_pageblock_migratetype(page* p, unsigned mt);
}

static inline page* alloc_pages(gfp_t gfp, unsigned order) {
    return __alloc_pages_nodemask(gfp, order, &contig_page_data.node_zonelists[0], nullptr);
}
static inline page* alloc_page(gfp_t gfp) { return alloc_pages(gfp, 0); }
static inline unsigned long __get_free_page(gfp_t gfp) { return __get_free_pages(gfp, 0); }
static inline void __free_page(page* p) { __free_pages(p, 0); }
static inline void free_page(unsigned long addr) { free_pages(addr, 0); }
static inline void get_page(page* p) { atomic_inc(&compound_head(p)->_count); }
static inline bool put_page_testzero(page* p) { return atomic_dec_and_test(&p->_count); }
