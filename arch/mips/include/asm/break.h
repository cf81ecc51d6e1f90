// Codes carried by break and trap instructions.
#pragma once

#define BRK_OVERFLOW 6
#define BRK_DIVZERO 7
#define BRK_BUG 12
#define BRK_MEMU 514
#define BRK_KPROBE_BP 515
#define BRK_KPROBE_SSTEPBP 516

#ifndef __ASSEMBLER__
#include <ulvek/compiler.h>

// The kernel's assertion trap: the break handler reports "Kernel bug
// detected"; before trap handlers exist the processor simply stops there.
[[noreturn]] static __always_inline void bug_trap() {
    __asm__ __volatile__("break %0" ::"i"(BRK_BUG));
    __builtin_unreachable();
}
#endif
