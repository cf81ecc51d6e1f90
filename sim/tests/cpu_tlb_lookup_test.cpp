// The joint TLB's own look-ups, against a plain reading of what an entry
// matches: every page size, global and per-ASID entries, entries that share
// addresses (the unmapped window's duplicates, which a probe finds lowest
// first) and writes that would overlap another entry.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "cpu/tlb.h"

namespace sim::test {
namespace {

// PageMask values of every page size, 4 KiB to 256 MiB.
constexpr uint32_t kMasks[] = {0x00000000u, 0x00006000u, 0x0001E000u, 0x0007E000u, 0x001FE000u,
                               0x007FE000u, 0x01FFE000u, 0x07FFE000u, 0x1FFFE000u};

// The lowest entry whose pair holds `va` and whose ASID is `asid` or global.
int first_match(const Tlb& t, uint32_t va, uint8_t asid) {
    for (int i = 0; i < Tlb::kEntries; ++i) {
        const TlbEntry& e = t.entry(i);
        const uint32_t size = (e.mask | 0x1FFFu) + 1;  // the pair's bytes
        if (va - e.vpn2 < size && (e.g || e.asid == asid)) return i;
    }
    return -1;
}

// The lowest entry other than `index` sharing an address and an ASID with
// `c`, both outside the unmapped window.
int first_overlap(const Tlb& t, int index, const TlbEntry& c) {
    auto window = [](const TlbEntry& e) { return e.vpn2 >= 0x80000000u && e.vpn2 + e.mask + 0x1FFFu < 0xC0000000u; };
    if (window(c)) return -1;
    for (int i = 0; i < Tlb::kEntries; ++i) {
        const TlbEntry& e = t.entry(i);
        if (i == index || window(e)) continue;
        const uint64_t lo = e.vpn2, hi = uint64_t(e.vpn2) + e.mask + 0x1FFFu;
        const uint64_t clo = c.vpn2, chi = uint64_t(c.vpn2) + c.mask + 0x1FFFu;
        if (lo <= chi && clo <= hi && (e.g || c.g || e.asid == c.asid)) return i;
    }
    return -1;
}

TlbEntry entry_at(uint32_t va, uint32_t mask, uint8_t asid, bool g) {
    TlbEntry e;
    e.mask = mask;
    e.vpn2 = va & ~(mask | 0x1FFFu);
    e.asid = asid;
    e.g = g;
    e.lo[0] = 0x42;
    e.lo[1] = 0x82;
    return e;
}

// Addresses near the entries' edges, where a wrong mask shows.
uint32_t probe_address(std::mt19937& rng, const Tlb& t) {
    const TlbEntry& e = t.entry(int(rng() % Tlb::kEntries));
    const uint32_t size = (e.mask | 0x1FFFu) + 1;
    switch (rng() % 4) {
    case 0: return e.vpn2 + (rng() % size);
    case 1: return e.vpn2 - 1 - (rng() % 0x3000u);
    case 2: return e.vpn2 + size + (rng() % 0x3000u);
    default: return uint32_t(rng());
    }
}

TEST(TlbLookup, FindsTheLowestMatchingEntryOfEveryPageSize) {
    std::mt19937 rng(7);
    for (int round = 0; round < 400; ++round) {
        Tlb t;
        // A few ASIDs and addresses clustered in kuseg, kseg2 and the
        // unmapped window, where entries of any size may share addresses.
        for (int i = 0; i < Tlb::kEntries; ++i) {
            static constexpr uint32_t kBases[] = {0x00400000u, 0x7FF00000u, 0x80000000u, 0xC0000000u, 0xFFFF0000u};
            const uint32_t va = kBases[rng() % 5] + (rng() % 64) * 0x2000u * (1u + rng() % 512);
            t.set(i, entry_at(va, kMasks[rng() % 9], uint8_t(rng() % 3), rng() % 5 == 0));
        }
        for (int k = 0; k < 200; ++k) {
            const uint32_t va = probe_address(rng, t);
            const uint8_t asid = uint8_t(rng() % 3);
            ASSERT_EQ(t.find(va, asid), first_match(t, va, asid))
                << "round " << round << " va " << std::hex << va << " asid " << int(asid);
        }
    }
}

TEST(TlbLookup, WindowDuplicatesAreFoundLowestFirst) {
    // The kernel's unique invalid entries: any number of them may share a
    // pair of the window, and a probe finds the lowest.
    Tlb t;
    for (int i = 0; i < Tlb::kEntries; ++i) t.set(i, entry_at(0x80000000u + 0x2000u * uint32_t(i % 3), 0, 0, false));
    t.set(4, entry_at(0x80002000u, 0x1FFFE000u, 0, true));
    EXPECT_EQ(t.find(0x80000000u, 0), 0);
    EXPECT_EQ(t.find(0x80002000u, 0), 1);
    EXPECT_EQ(t.find(0x80005000u, 0), 2);
    EXPECT_EQ(t.find(0x80005000u, 7), 4) << "another ASID: only the global entry";
    EXPECT_EQ(t.find(0x8F000000u, 7), 4);
    t.set(1, entry_at(0x00400000u, 0, 0, false));
    EXPECT_EQ(t.find(0x80002000u, 0), 4) << "a rewritten entry no longer matches its old pair";
    EXPECT_EQ(t.find(0x00401FFCu, 0), 1);
    EXPECT_EQ(t.find(0x00401FFCu, 1), -1);
}

TEST(TlbLookup, AWriteOverlappingAnotherIsFoundForEveryPairOfSizes) {
    std::mt19937 rng(11);
    for (const uint32_t old_mask : kMasks)
        for (const uint32_t new_mask : kMasks)
            for (int k = 0; k < 40; ++k) {
                Tlb t;
                t.set(9, entry_at(0x10000000u + (rng() % 0x8000u) * 0x2000u, old_mask, 5, k % 7 == 0));
                // Near the old entry, one of the two sizes apart, sometimes
                // the window or another ASID.
                const uint32_t span = ((std::max(old_mask, new_mask) | 0x1FFFu) + 1) * 2;
                uint32_t va = t.entry(9).vpn2 + (rng() % span) - span / 2;
                if (k % 11 == 0) va = 0x80000000u + (va & 0x0FFFFFFFu);
                const TlbEntry c = entry_at(va, new_mask, k % 5 == 0 ? 6 : 5, k % 13 == 0);
                const int expected = first_overlap(t, 3, c);
                ASSERT_EQ(t.conflict(3, c), expected) << std::hex << "old " << old_mask << " new " << new_mask
                                                      << " at " << c.vpn2 << " beside " << t.entry(9).vpn2;
                // The entry itself is always allowed to change.
                ASSERT_EQ(t.conflict(9, c), -1);
            }
}

}  // namespace
}  // namespace sim::test
