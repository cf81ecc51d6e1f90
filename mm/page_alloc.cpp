// Zones and the page allocator.
#include <ulvek/mm.h>
#include <ulvek/start.h>

unsigned long totalram_pages;

void build_all_zonelists(void*, void*) {}
void page_alloc_init() {}
void setup_per_cpu_pageset() {}
void free_reserved_area(void*, void*, int, const char*) {}
