// Writing and finding TLB entries directly, for the TLB suites.
#pragma once

#include <asm/irqflags.h>
#include <asm/mmu_context.h>
#include <asm/tlbmisc.h>

namespace tlb_fixture {

// A user address far from anything the kernel maps, and a frame the
// entries name but nothing reads through them.
constexpr u32 USER_BASE = 0x10000000;
constexpr u32 SOME_PFN = 0x100;

inline u32 lo_for(u32 pfn) { return (pfn << 6) | ENTRYLO_V | ENTRYLO_D | (3u << 3); }

// Writes a non-global pair at a chosen index, keeping EntryHi.
inline void put(u32 index, u32 va, u32 asid, u32 pfn = SOME_PFN) {
    unsigned long flags;
    local_irq_save(flags);
    u32 hi = read_c0_entryhi();
    tlb_write_indexed(index, (va & ENTRYHI_VPN2_MASK) | asid, lo_for(pfn), lo_for(pfn + 1), 0);
    write_c0_entryhi(hi);
    local_irq_restore(flags);
}

// Index of the entry matching va with asid, or -1; EntryLo0 of the hit.
inline s32 find(u32 va, u32 asid, u32* lo0 = nullptr) {
    unsigned long flags;
    local_irq_save(flags);
    u32 hi = read_c0_entryhi();
    write_c0_entryhi((va & ENTRYHI_VPN2_MASK) | asid);
    tlb_probe();
    s32 idx = static_cast<s32>(read_c0_index());
    if (idx >= 0 && lo0) {
        tlb_read();
        *lo0 = read_c0_entrylo0();
        // The other CPU may have replaced the entry between probe and read.
        if (read_c0_entryhi() != ((va & ENTRYHI_VPN2_MASK) | asid)) idx = -1;
    }
    write_c0_pagemask(0);
    write_c0_entryhi(hi);
    local_irq_restore(flags);
    return idx < 0 ? -1 : idx;
}

// First index the random write may use.
inline u32 first_free() { return read_c0_wired(); }

}  // namespace tlb_fixture
