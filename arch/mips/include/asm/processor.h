// The architecture part of every task: what a context switch keeps.
#pragma once

// Byte offsets inside mips_thread_state, for the switch code.
#define THREAD_S0 0
#define THREAD_SP 32
#define THREAD_FP 36
#define THREAD_RA 40
#define THREAD_STATUS 44

#ifndef __ASSEMBLER__

#include <asm/fpu.h>
#include <ulvek/types.h>

struct mips_thread_state {
    u32 saved_s[8];  // a new kernel thread: [0] = function, [1] = argument (s0, s1)
    u32 saved_sp;
    u32 saved_fp;  // unused: the switch keeps callee-saved registers on the stack
    u32 saved_ra;  // where the task resumes when switched in
    u32 switch_status;
    mips_fpu_struct fpu;  // floating-point context (the emulator's on this FPU-less core)
    u32 dsp_acc[6];
    u32 dsp_control;
};
static_assert(__builtin_offsetof(mips_thread_state, saved_s) == THREAD_S0);
static_assert(__builtin_offsetof(mips_thread_state, saved_sp) == THREAD_SP);
static_assert(__builtin_offsetof(mips_thread_state, saved_fp) == THREAD_FP);
static_assert(__builtin_offsetof(mips_thread_state, saved_ra) == THREAD_RA);
static_assert(__builtin_offsetof(mips_thread_state, switch_status) == THREAD_STATUS);

struct entry_regs;
struct task_struct;
struct thread_info;

extern "C" {
void ret_from_kernel_thread();
// The user registers saved at the top of a task's kernel stack.
entry_regs* task_entry_regs(task_struct* p);
int copy_thread(unsigned long clone_flags, unsigned long usp, unsigned long arg, task_struct* p);
}

// The FP register modes of PR_GET_FP_MODE and PR_SET_FP_MODE.
constexpr unsigned PR_FP_MODE_FR = 1;   // 64-bit FP registers
constexpr unsigned PR_FP_MODE_FRE = 2;  // the 32-bit layout emulated over them
int mips_get_process_fp_mode(task_struct* task);
int mips_set_process_fp_mode(task_struct* task, unsigned int value);

static inline void cpu_relax() { __asm__ __volatile__("" ::: "memory"); }

#endif
