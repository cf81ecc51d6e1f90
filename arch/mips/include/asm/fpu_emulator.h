// The floating-point emulator: entry points for the trap handlers, and its
// statistics.
#pragma once

#include <asm/fpu.h>
#include <ulvek/percpu.h>
#include <ulvek/types.h>

struct entry_regs;
struct task_struct;

// Counters, per CPU, each CPU bumping its own copy without atomics.
struct mips_fpu_emulator_stats {
    u32 emulated;
    u32 loads;
    u32 stores;
    u32 cp1ops;
    u32 cp1xops;
    u32 errors;
    u32 ieee754_inexact;
    u32 ieee754_underflow;
    u32 ieee754_overflow;
    u32 ieee754_zerodiv;
    u32 ieee754_invalidop;
};
DECLARE_PER_CPU(mips_fpu_emulator_stats, fpuemustats);

#define MIPS_FPU_EMU_INC_STATS(field) (this_cpu(fpuemustats).field++)

// The break that ends a delay-slot frame (break code 514).
#define BRK_MEMU 514
#define BREAK_MATH 0x0202000Du

extern "C" {
// Emulates the FP instruction(s) at xcp->epc on ctx. Returns 0 or the signal
// to deliver (SIGILL, SIGFPE, SIGBUS, SIGSEGV); for a faulting data access the
// address is stored through fault_addr. has_fpu is 0 from the coprocessor-
// unusable trap (keep going through a run of FP instructions), 1 otherwise.
int fpu_emulator_cop1Handler(entry_regs* xcp, mips_fpu_struct* ctx, int has_fpu,
                             void** fault_addr);

// The trap's light entry for a user trap outside a delay slot: runs the FP
// words from xcp->epc on the current task's context. 0 when done (the task
// goes on at the new PC, or takes the signal sent); 1 when the full path is
// to go on from the PC left in the frame.
int fpu_emulator_light(entry_regs* xcp);

// Runs a non-FP delay-slot instruction from a frame on the user stack.
int mips_dsemul(entry_regs* regs, u32 ir, u32 cpc);

// Called by the break handler for code 514: 1 when the break ended a
// delay-slot frame and the PC is now its continuation, else 0.
int do_dsemulret(entry_regs* xcp);

// The FP context of task t, as the trap handlers hand it to the emulator.
void* task_fpu_context(task_struct* t);

// Sum of one counter (its byte offset in the record) over the online CPUs.
u64 fpuemu_stat_get(unsigned offset);
}
