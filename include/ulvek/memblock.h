// memblock: the boot-time map of physical memory and early reservations.
#pragma once

#include <ulvek/types.h>

struct memblock_area {
    phys_addr_t base;
    phys_addr_t size;
    u32 flags;  // bit 0: hot-pluggable
    int nid;    // 1 (the node count): no particular node
};

// Sorted by base, never overlapping; touching neighbours of equal node and
// flags are merged. An empty array holds one zero area.
struct memblock_area_array {
    unsigned count;
    unsigned capacity;
    phys_addr_t total_size;
    memblock_area* areas;
    const char* name;
};

struct memblock_state {
    phys_addr_t current_limit;
    memblock_area_array memory;
    memblock_area_array reserved;
};

extern "C" {
extern memblock_state memblock;

int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid);
int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
int memblock_remove(phys_addr_t base, phys_addr_t size);
int memblock_free(phys_addr_t base, phys_addr_t size);
void memblock_allow_resize();
phys_addr_t memblock_phys_mem_size();
bool memblock_is_memory(phys_addr_t addr);
bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size);
unsigned memblock_reserved_count();
bool memblock_reserved_region(unsigned idx, phys_addr_t* base, phys_addr_t* size);
// Iterates memory areas as whole-frame ranges; the cursor starts at -1 and
// is -1 again after the last one.
void __next_mem_pfn_range(int* idx, int nid, unsigned long* out_start, unsigned long* out_end, int* out_nid);
int memblock_search_pfn_nid(unsigned long pfn, unsigned long* start_pfn, unsigned long* end_pfn);
phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
                                        int nid);
phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size, phys_addr_t align);
phys_addr_t memblock_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end);
// Find and reserve, top-down (align 0 means 64): 0 when nothing fits; the
// _base forms without a leading underscore panic instead.
phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
                                     int nid);
phys_addr_t memblock_alloc_nid(phys_addr_t size, phys_addr_t align, int nid);
phys_addr_t __memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr);
phys_addr_t memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr);
phys_addr_t memblock_alloc(phys_addr_t size, phys_addr_t align);
phys_addr_t memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid);
// Zeroed, by kernel address; the second panics when nothing fits.
void* memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                          phys_addr_t max_addr, int nid);
void* memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
                                  int nid);
constexpr u32 MEMBLOCK_HOTPLUG = 1;
int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size);
void memblock_trim_memory(phys_addr_t align);
void memblock_enforce_memory_limit(phys_addr_t limit);
void memblock_set_current_limit(phys_addr_t limit);
phys_addr_t memblock_get_current_limit();
phys_addr_t memblock_start_of_DRAM();
phys_addr_t memblock_end_of_DRAM();
bool memblock_is_reserved(phys_addr_t addr);
void __memblock_dump_all();
// The editing steps on one array (the two above are these on `memblock`).
int memblock_add_range(memblock_area_array* t, phys_addr_t base, phys_addr_t size, int nid, unsigned long flags);
int memblock_remove_range(memblock_area_array* t, phys_addr_t base, phys_addr_t size);
}
