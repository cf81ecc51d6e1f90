// Physical memory and the kernel's allocators.
#pragma once

#include <ulvek/types.h>

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)

struct mm_struct;

// Byte written over the start-up sections when they are freed.
constexpr int POISON_FREE_INITMEM = 0xcc;

extern "C" {
extern unsigned long totalram_pages;
extern mm_struct init_mm;

void mm_init_cpumask_clear(mm_struct* mm);
void setup_per_cpu_areas();
void build_all_zonelists(void* pgdat, void* zone);
void page_alloc_init();
void mem_init();
void kmem_cache_init();
void percpu_init_late();
void vmalloc_init();
void kmem_cache_init_late();
void setup_per_cpu_pageset();
void anon_vma_init();
void page_writeback_init();
// Gives the pages of start..end to the page allocator, filled with poison
// (or left as they are when poison is negative).
void free_reserved_area(void* start, void* end, int poison, const char* s);

// Boot-time allocator: zeroed memory, aligned, above `goal` where possible;
// panics when nothing fits.
void* __alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal);
}
