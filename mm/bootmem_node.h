// One node of the boot-time allocator, for the allocator itself and its
// tests (which run a private node over frames of their own).
#pragma once

#include <ulvek/types.h>

struct bootmem_node {
    unsigned long first_pfn;     // lowest frame the bitmap covers
    unsigned long end_pfn;       // one past the highest
    u8* map;                     // bit i: frame first_pfn + i reserved
    unsigned long last_end_off;  // byte offset where the last allocation ended
    unsigned long hint_idx;      // where the next search begins
    unsigned long free_pages;
    unsigned long map_pfn;       // the bitmap's own first frame
};

extern "C" {
extern bootmem_node bootmem_node_data[1];

unsigned long bootmem_bootmap_bytes(unsigned long pages);
// Every frame starts reserved; returns the bitmap's size in bytes.
unsigned long bootmem_node_init(bootmem_node* b, void* map, unsigned long first_pfn, unsigned long end_pfn);
void bootmem_node_free(bootmem_node* b, unsigned long spfn, unsigned long epfn);
int bootmem_node_reserve(bootmem_node* b, unsigned long spfn, unsigned long epfn, int flags);
void* bootmem_node_alloc(bootmem_node* b, unsigned long size, unsigned long align, unsigned long goal,
                         unsigned long limit);
// Hands every free frame to `release`: aligned runs of 32 as order 5,
// the rest one by one. Returns the frame count.
unsigned long bootmem_node_release(bootmem_node* b, void (*release)(unsigned long pfn, unsigned order));
}
