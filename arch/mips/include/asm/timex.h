// The processor's cycle counter, for timing and for entropy.
#pragma once

#include <asm/mipsregs.h>
#include <ulvek/types.h>

using cycles_t = u32;

// CP0 Count on processors whose counter counts (every core with a company
// field in PRId, and the older ones from the R4000 on); the TLB Random
// register, which at least moves, on the rest; 0 on the two that have
// neither. A company field puts PRId above 0xffff, so one comparison
// covers both kinds of counting core.
static inline cycles_t get_cycles() {
    const u32 prid = read_c0_prid();
    if (prid >= 0x0450) return read_c0_count();
    const u32 imp = (prid >> 8) & 0xff;
    if (imp == 3 || imp == 6) return 0;
    return __read_c0(1, 0);  // Random
}
