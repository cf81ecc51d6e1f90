// The per-CPU allocator's chunk records, shared by the allocator, its
// vmalloc-backed chunks and its tests.
#pragma once

#include <ulvek/cpumask.h>
#include <ulvek/list.h>
#include <ulvek/types.h>
#include <ulvek/workqueue.h>

constexpr int PCPU_MAX_UNIT_PAGES = 64;
constexpr int PCPU_MAX_SLOTS = 24;
// Map entries of a new chunk.
constexpr int PCPU_DFL_MAP_ALLOC = 16;

struct vmalloc_area;

struct pcpu_chunk {
    list_link slot_link;
    int free_bytes;
    int max_free_run;      // largest free area (exact after a full scan)
    void* base_addr;       // address of unit 0
    int map_count;         // areas in the map; one more entry ends it
    int map_capacity;
    int* area_map;         // area starts, bit 0 set while in use
    vmalloc_area** vm_areas; // a dynamic chunk's vmalloc areas, one per group
    int first_free_hint;   // no free area starts below this index
    bool fixed;            // the first chunks: never populated or depopulated
    bool map_is_static;
    int populated_pages;
    u32 populated_map[PCPU_MAX_UNIT_PAGES / 32];
    work_item map_grow_work;  // grows the map for atomic requests; no function: never
};


// The first chunk's layout, built at boot from boot memory and freed once
// the chunk is set up.
struct pcpu_group_info {
    unsigned unit_count;        // rounded up to the units per allocation
    unsigned long group_base;   // byte offset from the lowest group
    unsigned* unit_cpus;        // each unit's CPU; NR_CPUS marks an unused unit
};

struct pcpu_layout {
    size_t static_size;
    size_t resv_size;           // module static data
    size_t dyn_size;
    size_t unit_size;
    size_t atom_bytes;          // granule of a group's memory
    size_t alloc_bytes;         // one allocation of units
    size_t info_bytes;          // this record's boot allocation
    int nr_groups;
    pcpu_group_info groups[];
};

pcpu_layout* pcpu_alloc_alloc_info(int nr_groups, unsigned nr_units);
void pcpu_free_alloc_info(pcpu_layout* ai);
void* pcpu_dfl_fc_alloc(unsigned cpu, size_t size, size_t align);
void pcpu_dfl_fc_free(void* ptr, size_t size);

extern "C" {
// The allocator's geometry and state, set up with the first chunk.
extern void* pcpu_base_addr;
extern int pcpu_unit_pages;
extern size_t pcpu_unit_size;
extern unsigned pcpu_nr_units;
extern size_t pcpu_atom_size;
extern int pcpu_nr_slots;
extern unsigned pcpu_unit_map[NR_CPUS];
extern unsigned long pcpu_unit_offsets[NR_CPUS];
extern size_t pcpu_chunk_struct_size;
// The CPUs whose units lie lowest and highest in a chunk.
extern unsigned pcpu_low_unit_cpu;
extern unsigned pcpu_high_unit_cpu;
extern int pcpu_nr_groups;
extern unsigned long pcpu_group_offsets[1];
extern size_t pcpu_group_sizes[1];
extern pcpu_chunk* pcpu_first_chunk;
extern pcpu_chunk* pcpu_reserved_chunk;
extern int pcpu_reserved_chunk_limit;
extern int pcpu_nr_empty_pop_pages;
extern bool pcpu_atomic_alloc_failed;
extern list_link pcpu_slot[PCPU_MAX_SLOTS];

int pcpu_alloc_area(pcpu_chunk* c, int size, int align, bool pop_only, int* occ_pages);
void pcpu_free_area(pcpu_chunk* c, int freeme, int* occ_pages);

// Chunks beyond the first live in the vmalloc area.
pcpu_chunk* pcpu_create_chunk();
int pcpu_populate_chunk(pcpu_chunk* c, int page_start, int page_end);
void pcpu_depopulate_chunk(pcpu_chunk* c, int page_start, int page_end);
void pcpu_destroy_chunk(pcpu_chunk* c);
void pcpu_map_extend_workfn(work_item* w);
// The balance work: frees spare free chunks, keeps populated pages ready.
void pcpu_balance_workfn(work_item* w);
extern work_item pcpu_balance_work;
// Background map growth and balancing run once the workqueues do.
extern bool pcpu_async_enabled;
pcpu_chunk* pcpu_chunk_of_vmalloc_addr(void* addr);
phys_addr_t pcpu_vmalloc_to_phys(void* addr);
void* pcpu_vzalloc(size_t size);
void pcpu_vfree(void* p);
// Frees what pcpu_mem_zalloc gave for `size` bytes (slab or vmalloc by size).
void pcpu_mem_free(void* p, size_t size);
}
