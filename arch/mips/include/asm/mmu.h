// The architecture part of an address space.
#pragma once

#include <ulvek/cpumask.h>
#include <ulvek/types.h>

// One context word per CPU: 0 while the address space has no ASID on that
// CPU, else the CPU's `asid_counter` value (version and ASID) it was given.
struct mm_arch_context {
    u32 asid[NR_CPUS];
    unsigned long vdso;  // where the vdso page is mapped (signal handlers return through it)
    // Set once the space is first loaded on a CPU: from then on its lines
    // may be in the cache under its colours, whatever its ASIDs become.
    bool ran;
};
