// Direct TLB entry writes used at start-up (the wired entry of the upper
// memory region and short-lived probe mappings).
#pragma once

#include <asm/mipsregs.h>
#include <ulvek/types.h>

// EntryLo bits: global, valid, dirty; the cache attribute in bits 3-5.
constexpr u32 ENTRYLO_G = 0x01;
constexpr u32 ENTRYLO_V = 0x02;
constexpr u32 ENTRYLO_D = 0x04;
constexpr u32 ENTRYLO_UNCACHED = 2u << 3;

// EntryHi values that never match a mapped access: one 8 KiB pair per
// index inside the unmapped window.
static inline u32 unique_entryhi(u32 index) { return 0x80000000u + index * 0x2000u; }

static inline void tlb_write_indexed(u32 index, u32 hi, u32 lo0, u32 lo1, u32 pagemask) {
    __write_c0(0, 0, index);
    __write_c0(5, 0, pagemask);
    __write_c0(10, 0, hi);
    __write_c0(2, 0, lo0);
    __write_c0(3, 0, lo1);
    __asm__ __volatile__("tlbwi\n\tehb" ::: "memory");
}

static inline u32 tlb_entries_from_config1() { return ((read_c0_config1() >> 25) & 0x3f) + 1; }

extern "C" {
void plat_wired_tlb_setup();
}
