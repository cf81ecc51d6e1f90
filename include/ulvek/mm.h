// Physical memory and the kernel's allocators.
#pragma once

#include <ulvek/types.h>

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)

struct mm_struct;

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

// Boot-time allocator: zeroed memory, aligned, above `goal` where possible;
// panics when nothing fits.
void* __alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal);
}
