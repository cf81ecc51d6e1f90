// The per-CPU processor description, filled by the probe of each CPU and
// read by everything that asks what the processor can do.
#pragma once

#include <asm/cpu.h>
#include <asm/thread_info.h>
#include <ulvek/cpumask.h>
#include <ulvek/types.h>

constexpr u8 MIPS_CACHE_NOT_PRESENT = 0x01;
constexpr u8 MIPS_CACHE_VTAG = 0x02;     // virtually tagged
constexpr u8 MIPS_CACHE_ALIASES = 0x04;  // a way is larger than a page
constexpr u8 MIPS_CACHE_PINDEX = 0x20;   // physically indexed

struct cache_geometry {
    u32 waysize;  // bytes per way
    u16 sets;     // sets per way
    u8 ways;
    u8 linesz;    // bytes
    u8 waybit;    // way-select bit
    u8 flags;
};

struct alignas(64) mips_cpu_info {
    u32 asid_counter;
    u32 ase_flags;
    u64 options;
    u32 delay_loops;  // busy-wait loops per jiffy of this CPU
    u32 prid;
    u32 fpu_impl_rev;
    u32 msa_impl_rev;
    u32 cpu_model;
    u32 isa_levels;
    s32 tlb_entries;
    s32 vtlb_entries;
    s32 ftlb_sets;
    s32 ftlb_ways;
    cache_geometry icache, dcache, scache, tcache;
    s32 shadow_sets;
    s32 package;
    s32 core;
    u32 watch_count;
    u32 watch_usable;
    u16 watch_masks[4];
    u32 kscratch_free_mask;
    u32 writecombine_attr;
    u32 walker_pause_depth;
};
static_assert(sizeof(mips_cpu_info) % 64 == 0);
static_assert(__builtin_offsetof(mips_cpu_info, options) == 8);

extern "C" {
extern mips_cpu_info cpu_data[NR_CPUS];
extern const char* __cpu_name[NR_CPUS];
extern const char* __elf_platform;
extern void (*cpu_wait)();
extern int mips_fpu_disabled, mips_dsp_disabled, mips_htw_disabled, mips_ftlb_disabled;
extern int mips_has_ftlb_configured;

void cpu_probe();
void cpu_report();
void check_bugs32();
void set_cpu_delay_loops(unsigned long lpj);
void check_wait();
}

static inline mips_cpu_info& current_cpu_data() { return cpu_data[current_thread_info()->cpu]; }
// Run-time feature tests read the boot CPU's entry.
static inline mips_cpu_info& boot_cpu_data() { return cpu_data[0]; }
static inline bool cpu_has_opt(u64 opt) { return boot_cpu_data().options & opt; }
