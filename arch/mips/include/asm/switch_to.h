// The call into the register-level context switch.
#pragma once

#include <asm/processor.h>

// Switches to next's stack and registers; returns, on next's stack, the
// task that was switched away from. resume keeps no callee-saved register
// (a switched-out task's live registers stay in its caller's frame), so the
// call is one the compiler sees clobber them all.
static inline __attribute__((always_inline)) task_struct* switch_resume(task_struct* prev, task_struct* next,
                                                                         thread_info* next_ti, int fp_save) {
    register task_struct* a0 __asm__("$4") = prev;
    register task_struct* a1 __asm__("$5") = next;
    register thread_info* a2 __asm__("$6") = next_ti;
    register int a3 __asm__("$7") = fp_save;
    register task_struct* v0 __asm__("$2");
    __asm__ __volatile__(
        "	.set	push\n"
        "	.set	noreorder\n"
        "	jal	resume\n"
        "	 nop\n"
        "	.set	pop\n"
        : "=r"(v0), "+r"(a0), "+r"(a1), "+r"(a2), "+r"(a3)
        :
        : "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$16", "$17", "$18", "$19", "$20",
          "$21", "$22", "$23", "$24", "$25", "$30", "$31", "hi", "lo", "memory");
    return v0;
}
