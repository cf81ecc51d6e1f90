// The joint TLB shared by both thread processors: 32 entries, each mapping an
// even/odd pair of pages of 4 KiB up to 256 MiB.
#pragma once

#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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
    uint32_t wired = 0;

    Tlb() { reset(); }
    const TlbEntry& entry(int i) const { return e_[i]; }
    // Every write goes through here: the ranges beside the entries follow.
    void set(int i, const TlbEntry& n) {
        e_[i] = n;
        vpn2s_[i] = n.vpn2;
        selects_[i] = ~(n.mask | 0x1FFFu);
    }
    // The entries whose pair holds `va`, a bit each, with `extra` address
    // bits left out of the test too: every entry's range at once, the ASID
    // tested after only for the few in range.
    uint32_t in_range(uint32_t va, uint32_t extra = ~0u) const {
        uint32_t bits = 0;
#ifdef __SSE2__
        const __m128i v = _mm_set1_epi32(int(va)), keep = _mm_set1_epi32(int(extra)), zero = _mm_setzero_si128();
        for (int i = 0; i < kEntries; i += 4) {
            const __m128i x = _mm_xor_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(vpn2s_ + i)), v);
            const __m128i sel = _mm_and_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(selects_ + i)), keep);
            const __m128i hit = _mm_cmpeq_epi32(_mm_and_si128(x, sel), zero);
            bits |= uint32_t(_mm_movemask_ps(_mm_castsi128_ps(hit))) << i;
        }
#else
        for (int i = 0; i < kEntries; ++i) bits |= uint32_t(((va ^ vpn2s_[i]) & selects_[i] & extra) == 0) << i;
#endif
        return bits;
    }
    // Index of the entry mapping `va` for `asid`, or -1; the lowest when
    // several do (only the unmapped window's entries may share addresses).
    int find(uint32_t va, uint8_t asid) const {
        for (uint32_t in = in_range(va); in; in &= in - 1) {
            const int i = __builtin_ctz(in);
            if (e_[i].g || e_[i].asid == asid) return i;
        }
        return -1;
    }
    // An entry other than `index` that `cand` would overlap, or -1: writing
    // it at `index` would make one address match twice. (Every refill
    // writes an entry, and nearly every other fails the address test.)
    int conflict(int index, const TlbEntry& cand) const {
        if (cand.unmapped()) return -1;
        const uint32_t outside = ~(cand.mask | 0x1FFFu);
        for (uint32_t near = in_range(cand.vpn2, outside) & ~(1u << index); near; near &= near - 1) {
            const int i = __builtin_ctz(near);
            if (e_[i].overlaps(cand)) return i;
        }
        return -1;
    }
    void reset() {
        for (int i = 0; i < kEntries; ++i) {
            TlbEntry n;
            n.vpn2 = 0x80000000u + 0x2000u * uint32_t(i);
            set(i, n);
        }
        wired = 0;
    }

private:
    TlbEntry e_[kEntries];
    // Each entry's pair and the address bits that select it.
    alignas(16) uint32_t vpn2s_[kEntries];
    alignas(16) uint32_t selects_[kEntries];
};

}  // namespace sim
