// The physical memory map collected at start-up.
#pragma once

#include <ulvek/types.h>

constexpr unsigned BOOT_MEM_MAP_MAX = 32;

enum : u32 {
    BOOT_MEM_RAM = 1,
    BOOT_MEM_ROM_DATA = 2,
    BOOT_MEM_RESERVED = 3,
    BOOT_MEM_INIT_RAM = 4,  // the kernel's start-up sections, usable afterwards
};

struct boot_mem_map_entry {
    phys_addr_t addr;
    phys_addr_t size;
    u32 type;
};

struct boot_mem_map_t {
    unsigned nr_map;
    boot_mem_map_entry map[BOOT_MEM_MAP_MAX];
};

extern "C" {
extern boot_mem_map_t boot_mem_map;
extern bool usermem;

void add_memory_region(phys_addr_t start, phys_addr_t size, u32 type);
// Not called on this platform, whose firmware gives the memory sizes.
void detect_memory_region(phys_addr_t start, phys_addr_t sz_min, phys_addr_t sz_max);
void plat_timer_setup();
void arch_mem_addpart(phys_addr_t start, phys_addr_t end, u32 type);
void print_memory_map();
}

// What the platform names itself in /proc/cpuinfo.
extern "C" {
const char* get_system_type();
const char* mips_get_machine_name();
// No board of this system names itself: the name stays "Unknown".
void mips_set_machine_name(const char* name);
// The CPU clock in kHz after the platform's divider (BMIPS clock scaling).
extern unsigned long brcm_adj_cpu_khz;
}
