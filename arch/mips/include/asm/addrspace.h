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
#endif
