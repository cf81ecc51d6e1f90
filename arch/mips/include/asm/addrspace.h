// The fixed address windows of a 32-bit MIPS processor.
#pragma once

#define KSEG0 0x80000000
#define KSEG1 0xa0000000
#define KSEG2 0xc0000000

#ifndef __ASSEMBLER__
#include <ulvek/types.h>
static inline u32 CPHYSADDR(u32 a) { return a & 0x1fffffff; }
static inline u32 CKSEG0ADDR(u32 a) { return CPHYSADDR(a) | KSEG0; }
static inline u32 CKSEG1ADDR(u32 a) { return CPHYSADDR(a) | KSEG1; }

// The kernel reaches physical memory below 0x50000000 at physical + KSEG0:
// kseg0, widened by the XKS01 window up to 1 GiB and the wired upper-memory
// entry above it.
static inline void* phys_to_virt(unsigned long phys) { return reinterpret_cast<void*>(phys + KSEG0); }
static inline phys_addr_t virt_to_phys(const volatile void* v) {
    return static_cast<phys_addr_t>(reinterpret_cast<unsigned long>(v) - KSEG0);
}
#endif
