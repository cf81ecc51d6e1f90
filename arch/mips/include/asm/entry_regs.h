// The register frame saved on every entry to the kernel.
#pragma once

// 46 words: 8 argument slots, 32 general registers, status, hi, lo,
// badvaddr, cause, epc.
#define ENTRY_REGS_SIZE (46 * 4)

#ifndef __ASSEMBLER__

#include <ulvek/types.h>

struct entry_regs {
    u32 arg_area[8];
    u32 gpr[32];
    u32 status;
    u32 hi;
    u32 lo;
    u32 badvaddr;
    u32 cause;
    u32 epc;
};
static_assert(sizeof(entry_regs) == ENTRY_REGS_SIZE);

#endif
