// A DRAM smaller than its configured size shows up as aliasing: writing at
// the middle of the DRAM changes the word at its start. Catch that before
// the kernel hands out memory that is not there.
#include <asm/addrspace.h>
#include <asm/cacheflush.h>
#include <asm/irqflags.h>
#include <asm/tlbmisc.h>
#include <ulvek/brcmstb.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>

namespace {

// Probe mappings borrow the first TLB entry above the wired ones: even page
// = reference, odd page = probe.
constexpr u32 kProbeVa = 0xff1fe000;

inline u32 entrylo_uncached(u32 phys) {
    return ((phys >> 12) << 6) | ENTRYLO_UNCACHED | ENTRYLO_D | ENTRYLO_V | ENTRYLO_G;
}

inline void sync() { __asm__ __volatile__("sync" ::: "memory"); }

// The probe reads and writes its words uncached: no copy of their lines may
// sit in the cache meanwhile, dirty or to be read back stale. Above 512 MB
// nothing has mapped the DRAM cached yet.
void drop_cached(u32 phys) {
    if (phys < 0x20000000) _dma_cache_wback_inv(CKSEG0ADDR(phys & ~(CACHE_LINE - 1)), CACHE_LINE);
}

void __init __brcm_wraparound_check(u32 reference, u32 probe, int memc) {
    drop_cached(reference);
    drop_cached(probe);
    u32 index = read_c0_wired();
    tlb_write_indexed(index, kProbeVa, entrylo_uncached(reference), entrylo_uncached(probe), 0);

    volatile u32* ref = reinterpret_cast<volatile u32*>(kProbeVa);
    volatile u32* far = reinterpret_cast<volatile u32*>(kProbeVa + 0x1000);
    u32 first = *ref;
    *far = *far ^ 0x55555555;
    sync();
    u32 second = *ref;
    *far = *far ^ 0x55555555;  // put the probed word back
    sync();
    u32 third = *ref;

    tlb_write_indexed(index, unique_entryhi(index), ENTRYLO_G, ENTRYLO_G, 0);

    if (second != first || third != first)
        panic("DRAM%d wraparound detected at 0x%lx\n", memc, static_cast<unsigned long>(probe));
}

}  // namespace

void __init brcm_wraparound_check() {
    unsigned long flags;
    local_irq_save(flags);
    u64 half = (static_cast<u64>(brcm_dram0_size_mb) << 20) / 2;
    // Above 256 MB the DRAM continues at 0x20000000.
    u64 probe = half + (brcm_dram0_size_mb >= 512 ? 0x10000000 : 0);
    if (probe < (1ULL << 32)) __brcm_wraparound_check(0, static_cast<u32>(probe), 0);

    // The second controller's DRAM starts at brcm_dram1_start; its probe is
    // the middle of that DRAM, not an address of the first controller.
    if (brcm_dram1_size_mb) {
        u64 start = brcm_dram1_start;
        probe = start + (static_cast<u64>(brcm_dram1_size_mb) << 20) / 2;
        if (probe < (1ULL << 32))
            __brcm_wraparound_check(static_cast<u32>(start), static_cast<u32>(probe), 1);
    }
    local_irq_restore(flags);
}
