// Direct access to the joint TLB: the entry registers and the TLB
// instructions with their hazard barriers.
#pragma once

#include <asm/mipsregs.h>
#include <ulvek/types.h>

// EntryLo bits: global, valid, dirty; the cache attribute in bits 3-5.
constexpr u32 ENTRYLO_G = 0x01;
constexpr u32 ENTRYLO_V = 0x02;
constexpr u32 ENTRYLO_D = 0x04;
constexpr u32 ENTRYLO_UNCACHED = 2u << 3;

constexpr u32 ENTRYHI_ASID_MASK = 0xff;
constexpr u32 ENTRYHI_VPN2_MASK = 0xffffe000;
constexpr u32 INDEX_PROBE_MISS = 0x80000000;

// EntryHi values that never match a mapped access: one 8 KiB pair per
// index inside the unmapped window.
static inline u32 unique_entryhi(u32 index) { return 0x80000000u + index * 0x2000u; }
static inline bool is_unique_entryhi(u32 hi) { return (hi & 0xfffe0000u) == 0x80000000u; }

static inline u32 read_c0_entrylo0() { return __read_c0(2, 0); }
static inline u32 read_c0_entrylo1() { return __read_c0(3, 0); }
static inline u32 read_c0_pagemask() { return __read_c0(5, 0); }
static inline void write_c0_index(u32 v) { __write_c0(0, 0, v); }
static inline void write_c0_entrylo0(u32 v) { __write_c0(2, 0, v); }
static inline void write_c0_entrylo1(u32 v) { __write_c0(3, 0, v); }
static inline void write_c0_pagemask(u32 v) { __write_c0(5, 0, v); }
static inline void write_c0_wired(u32 v) { __write_c0(6, 0, v); }
static inline void write_c0_entryhi(u32 v) { __write_c0(10, 0, v); }

// Each CP0 write above ends in its own barrier, so the TLB instructions see
// the values; probe and read are followed by one before Index or the entry
// registers are read.
static inline void tlb_probe() { __asm__ __volatile__("tlbp\n\tssnop; ssnop; ssnop; ehb" ::: "memory"); }
static inline void tlb_read() { __asm__ __volatile__("tlbr\n\tssnop; ssnop; ssnop; ehb" ::: "memory"); }
static inline void tlb_write_indexed_current() {
    __asm__ __volatile__("tlbwi\n\tssnop; ssnop; ssnop; ehb" ::: "memory");
}
static inline void tlb_write_random() { __asm__ __volatile__("tlbwr\n\tehb" ::: "memory"); }

static inline void tlb_write_indexed(u32 index, u32 hi, u32 lo0, u32 lo1, u32 pagemask) {
    write_c0_index(index);
    write_c0_pagemask(pagemask);
    write_c0_entryhi(hi);
    write_c0_entrylo0(lo0);
    write_c0_entrylo1(lo1);
    tlb_write_indexed_current();
}

// Writes the slot's unique invalid entry (PageMask must be 0 or is reset).
static inline void tlb_invalidate_index(u32 index) { tlb_write_indexed(index, unique_entryhi(index), 0, 0, 0); }

static inline u32 tlb_entries_from_config1() { return ((read_c0_config1() >> 25) & 0x3f) + 1; }

extern "C" {
void plat_wired_tlb_setup();
}
