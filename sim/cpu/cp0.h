// Coprocessor 0 of one thread processor: the bits the interpreter uses and
// the per-thread registers in one struct. The core-level registers (CP0 22
// selects 0-2 and 4-7) are shared by both threads and live in CoreRegs.
#pragma once

#include <cstdint>

namespace sim {

namespace exc {
enum : int {
    Int = 0, Mod = 1, TLBL = 2, TLBS = 3, AdEL = 4, AdES = 5, IBE = 6, DBE = 7,
    Sys = 8, Bp = 9, RI = 10, CpU = 11, Ov = 12, Tr = 13, MCheck = 24,
};
}

namespace st {  // Status bits
constexpr uint32_t IE = 1u << 0, EXL = 1u << 1, ERL = 1u << 2, KSU = 3u << 3, UM = 2u << 3;
constexpr uint32_t IM = 0xFFu << 8, NMI = 1u << 19, SR = 1u << 20, TS = 1u << 21, BEV = 1u << 22;
constexpr uint32_t CU0 = 1u << 28, CU1 = 1u << 29;
constexpr uint32_t kWritable = 0xF0000000u | BEV | TS | SR | NMI | IM | KSU | ERL | EXL | IE;
}  // namespace st

namespace cause {
constexpr uint32_t BD = 1u << 31, IV = 1u << 23, CE_SHIFT = 28, IP_SHIFT = 8, EXC_SHIFT = 2;
}

// Exception vector offsets from the base.
namespace vec {
constexpr uint32_t kRefill = 0x000, kGeneral = 0x180, kInterrupt = 0x200;
}

// Per-thread CP0 registers (stored values; Count, Random and Cause.IP are
// computed when read).
struct Cp0 {
    uint32_t status = 0, cause = 0, epc = 0, errorepc = 0, badvaddr = 0;
    uint32_t index = 0, entrylo0 = 0, entrylo1 = 0, context = 0, pagemask = 0;
    uint32_t entryhi = 0, compare = 0, config0 = 0, config7 = 0, lladdr = 0;
    uint32_t userlocal = 0, hwrena = 0, taglo = 0, datalo = 0, taghi = 0;
    uint32_t errctl = 0, desave = 0;
    uint32_t cacheerr = 0;  // what the last cache error reported (read-only)
    uint32_t lts = 0;            // 22.3 local thread state (bits other than the id)
    bool xks01 = false;          // 22.3 maps 0x80000000-0xBFFFFFFF linearly
    bool timer_pending = false;  // Count reached Compare (Cause.IP7)
};

// Core-level CP0 22 registers shared by both threads.
struct CoreRegs {
    uint32_t cfg0 = 1u << 6;        // 22.0; bit 6: Count does not follow the divider
    uint32_t route = 0;             // 22.1 thread interrupt routing
    uint32_t tctl = 0;              // 22.2 thread control
    uint32_t sel4 = 0, sel5 = 0, sel7 = 0;
    uint32_t cbr = 0x1FF00000;      // 22.6 core base register
    // The CPU clock divider (22.5 bits 30-29, latched when bit 28 is set):
    // each instruction of either thread takes this many base-clock cycles.
    // Count and the chip's timers keep the base clock (22.0 bit 6).
    uint32_t cpu_div = 1;
};

}  // namespace sim
