// The joint TLB shared by both thread processors: 32 entries, each mapping an
// even/odd pair of pages of 4 KiB up to 256 MiB.
#pragma once

#include <cstdint>

namespace sim {

struct TlbEntry {
    uint32_t vpn2 = 0x80000000;  // EntryHi bits 31-13 with the mask bits cleared
    uint32_t mask = 0;           // PageMask bits 28-13
    uint8_t asid = 0;
    bool g = false;
    uint32_t lo[2] = {0, 0};     // EntryLo0/1 without the G bit
    // Who wrote the entry last (for reports): thread and pc, -1 before.
    int8_t writer = -1;
    uint32_t writer_pc = 0;

    // Bit selecting the odd page of the pair.
    uint32_t odd_bit() const { return ((mask | 0x1FFFu) + 1) >> 1; }
    // Lowest and highest virtual address covered by the pair.
    uint32_t lo_va() const { return vpn2; }
    uint32_t hi_va() const { return vpn2 | mask | 0x1FFFu; }
    bool matches(uint32_t va, uint8_t cur_asid) const {
        return ((va ^ vpn2) & ~(mask | 0x1FFFu)) == 0 && (g || asid == cur_asid);
    }
    // Addresses in the unmapped window never go through the TLB, so an
    // entry there (the kernel's unique invalid entries) matches nothing.
    bool unmapped() const { return vpn2 >= 0x80000000u && hi_va() < 0xC0000000u; }
    // Whether some address and ASID would match both entries.
    bool overlaps(const TlbEntry& o) const {
        if (unmapped() || o.unmapped()) return false;
        return ((vpn2 ^ o.vpn2) & ~(mask | o.mask | 0x1FFFu)) == 0 && (g || o.g || asid == o.asid);
    }
};

struct Tlb {
    static constexpr int kEntries = 32;
    TlbEntry e[kEntries];
    uint32_t wired = 0;

    // Index of the entry mapping `va` for `asid`, or -1.
    int find(uint32_t va, uint8_t asid) const {
        for (int i = 0; i < kEntries; ++i)
            if (e[i].matches(va, asid)) return i;
        return -1;
    }
    // An entry other than `index` that `cand` would overlap, or -1: writing
    // it at `index` would make one address match twice.
    int conflict(int index, const TlbEntry& cand) const {
        for (int i = 0; i < kEntries; ++i)
            if (i != index && e[i].overlaps(cand)) return i;
        return -1;
    }
    void reset() {
        for (int i = 0; i < kEntries; ++i) e[i] = TlbEntry{};
        for (int i = 0; i < kEntries; ++i) e[i].vpn2 = 0x80000000u + 0x2000u * i;
        wired = 0;
    }
};

}  // namespace sim
