// The processor's side of hibernation: what CP0 holds for the running
// kernel is kept around the atomic copy and put back in the restored
// kernel, whose caches and TLB still hold the booting kernel's lines.
#include <asm/bmem.h>
#include <asm/cacheflush.h>
#include <asm/mipsregs.h>
#include <asm/tlbflush.h>
#include <ulvek/init.h>
#include <ulvek/mm.h>

#include "../../../kernel/power/power.h"

// Reached by offset from the assembly: ra, s0-s7, gp, sp, fp.
extern "C" constinit u32 hibernate_regs[12];
constinit u32 hibernate_regs[12];

namespace {

// Context (the refill handler's table base), UserLocal, PageMask, HWREna,
// EntryHi (the running address space's ASID) and Status.
#define HIB_CP0_REGS(X) X(4, 0) X(4, 2) X(5, 0) X(7, 0) X(10, 0) X(12, 0)
constinit u32 saved_cp0[6];

}  // namespace

void save_processor_state() {
    unsigned n = 0;
#define SAVE(r, s) saved_cp0[n++] = __read_c0(r, s);
    HIB_CP0_REGS(SAVE)
#undef SAVE
}

void restore_processor_state() {
    unsigned n = 0;
#define RESTORE(r, s) __write_c0(r, s, saved_cp0[n++]);
    HIB_CP0_REGS(RESTORE)
#undef RESTORE
}

// Whole pages of kernel text: the same in the image and in the kernel
// that loads it (the image header names the build), and never written.
// The media regions belong to the media hardware, whose state an image
// cannot hold.
bool pfn_is_nosave(unsigned long pfn) {
    unsigned long first = (virt_to_phys(_text) + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned long end = virt_to_phys(_etext) >> PAGE_SHIFT;
    if (pfn >= first && pfn < end) return true;
    for (unsigned i = 0; i < n_bmem_regions; i++) {
        const bmem_region& r = bmem_regions[i];
        if (r.valid && pfn >= (r.addr >> PAGE_SHIFT) && pfn < ((r.addr + r.size) >> PAGE_SHIFT)) return true;
    }
    return false;
}

// The second return of swsusp_arch_suspend, on the restored kernel's stack.
extern "C" int hibernate_restored() {
    in_suspend = 0;
    __flush_cache_all();
    local_flush_tlb_all();
    return 0;
}
