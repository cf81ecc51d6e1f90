// Virtually contiguous kernel memory in the vmalloc area.
#pragma once

#include <ulvek/gfp.h>
#include <ulvek/types.h>

constexpr unsigned long VMALLOC_START = 0xE0000000UL;
constexpr unsigned long VMALLOC_END = 0xFF1ED000UL;

static inline bool is_vmalloc_addr(const void* p) {
    unsigned long a = reinterpret_cast<unsigned long>(p);
    return a >= VMALLOC_START && a < VMALLOC_END;
}

extern "C" {
void* vmalloc(unsigned long size);
void* vzalloc(unsigned long size);
void vfree(const void* addr);
}
