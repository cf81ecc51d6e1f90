// Zones and the page allocator.
#include <ulvek/mm.h>

unsigned long totalram_pages;

void build_all_zonelists(void*, void*) {}
void page_alloc_init() {}
void setup_per_cpu_pageset() {}
// Filled by the page allocator: until it exists, freed start-up pages stay unused.
void free_reserved_area(void*, void*, int, const char*) {}
