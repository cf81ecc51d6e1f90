// Virtually contiguous kernel memory in the vmalloc area.
#pragma once

#include <ulvek/gfp.h>
#include <ulvek/types.h>

// The bounds of the vmalloc area (the MMU layer's layout).
constexpr unsigned long vmalloc_area_start = 0xE0000000UL;
constexpr unsigned long vmalloc_area_end = 0xFF1ED000UL;

static inline bool is_vmalloc_addr(const void* p) {
    unsigned long a = reinterpret_cast<unsigned long>(p);
    return a >= vmalloc_area_start && a < vmalloc_area_end;
}

extern "C" {
void* vmalloc(unsigned long size);
void* vzalloc(unsigned long size);
void vfree(const void* addr);
}
