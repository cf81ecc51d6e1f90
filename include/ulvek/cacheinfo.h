// Cache information: each CPU's cache leaves as the architecture describes
// them, published as cpuN/cache/indexM in sysfs.
#pragma once

#include <ulvek/cpumask.h>
#include <ulvek/types.h>

struct attribute_group;

enum cache_type : u32 {
    CACHE_TYPE_NOCACHE = 0,
    CACHE_TYPE_INST = 1,
    CACHE_TYPE_DATA = 2,
    CACHE_TYPE_SEPARATE = 3,
    CACHE_TYPE_UNIFIED = 4,
};

constexpr u32 CACHE_WRITE_THROUGH = 0x1;
constexpr u32 CACHE_WRITE_BACK = 0x2;
constexpr u32 CACHE_READ_ALLOCATE = 0x4;
constexpr u32 CACHE_WRITE_ALLOCATE = 0x8;

struct cacheinfo {
    cache_type type;
    u32 level;
    u32 coherency_line_size;
    u32 number_of_sets;
    u32 ways_of_associativity;  // 0: fully associative
    u32 physical_line_partition;
    u32 size;
    cpumask shared_cpu_map;
    u32 attributes;
    void* of_node;
    bool disable_sysfs;
    void* priv;
};

struct cpu_cacheinfo {
    cacheinfo* info_list;
    unsigned num_levels;
    unsigned num_leaves;
};

extern "C" {
cpu_cacheinfo* get_cpu_cacheinfo(unsigned cpu);
// The architecture's description: 0 or an error.
int init_cache_level(unsigned cpu);
int populate_cache_leaves(unsigned cpu);
const attribute_group* cache_get_priv_group(cacheinfo* leaf);
int cacheinfo_sysfs_init();
}
