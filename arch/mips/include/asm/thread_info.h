// The per-task record at the base of the 8 KiB kernel stack, and its flags.
#pragma once

#define THREAD_SIZE_ORDER 1
#define THREAD_SIZE (4096 << THREAD_SIZE_ORDER)
#define THREAD_MASK (THREAD_SIZE - 1)

// Field offsets for the entry and exit code.
#define TI_TASK 0
#define TI_FLAGS 4
#define TI_TLS 8
#define TI_CPU 12
#define TI_PREEMPT 16
#define TI_USER_LIMIT 24
#define TI_REGS 28
#define TI_SYSCALL 32

// Thread flag bits.
#define TF_SIGNAL_PENDING 1
#define TF_RESCHEDULE 2
#define TF_SYSCALL_AUDIT 3
#define TF_SECCOMP 4
#define TF_NOTIFY_RESUME 5
#define TF_RESTORE_SIGMASK 9
// Formatting text for a file any reader may open (no raw kernel pointers).
#define TF_READER_TEXT 10
#define TF_FPU_USED 16
// Killed for lack of memory: may use the reserves while it exits.
#define TF_MEMDIE 18
#define TF_CONTEXT_TRACKING 19
#define TF_FIX_UNALIGNED 20
#define TF_LOG_UNALIGNED 21
#define TF_LOAD_WATCH 25
#define TF_SYSCALL_TRACEPOINT 26
#define TF_FP_32BIT_REGS 27
#define TF_FP_HYBRID_REGS 28
#define TF_MSA_USED 29
#define TF_MSA_LIVE 30
#define TF_SYSCALL_TRACE 31

// Work the return to user mode does (signal, reschedule, notify).
#define TF_WORK_MASK 0x26
// Work on the way out of a system call (audit, context tracking,
// trace points, tracing).
#define TF_SYSCALL_EXIT_WORK 0x84080008
#define TF_ALL_WORK_MASK 0x8408002e
// Work on the way into a system call (the exit set plus seccomp).
#define TF_SYSCALL_ENTRY_WORK 0x84080018

#ifndef __ASSEMBLER__

#include <ulvek/types.h>

struct task_struct;
struct entry_regs;
struct rcu_reader_marks;
struct exec_domain;

struct thread_info {
    task_struct* task;
    u32 flags;
    u32 tls_value;
    u32 cpu;
    u32 preempt_count;
    struct exec_domain* exec_domain;  // serves the task's personality (ulvek/exec_domain.h)
    u32 user_limit;
    entry_regs* irq_regs;
    u32 syscall_nr;
    // This CPU's read-side marks, kept beside cpu (set_thread_cpu moves
    // both), so a read-side section reaches them with one load off gp.
    rcu_reader_marks* rcu_marks;
};
static_assert(__builtin_offsetof(thread_info, flags) == TI_FLAGS);
static_assert(__builtin_offsetof(thread_info, tls_value) == TI_TLS);
static_assert(__builtin_offsetof(thread_info, cpu) == TI_CPU);
static_assert(__builtin_offsetof(thread_info, preempt_count) == TI_PREEMPT);
static_assert(__builtin_offsetof(thread_info, user_limit) == TI_USER_LIMIT);
static_assert(__builtin_offsetof(thread_info, irq_regs) == TI_REGS);
static_assert(__builtin_offsetof(thread_info, syscall_nr) == TI_SYSCALL);
static_assert((TF_SYSCALL_EXIT_WORK | TF_WORK_MASK) == TF_ALL_WORK_MASK);

union thread_union {
    thread_info info;
    unsigned long stack[THREAD_SIZE / sizeof(unsigned long)];
};

// In kernel mode the global-pointer register holds the current thread_info
// (the compiler never allocates it); read as a register variable, a field
// of it is one load off gp.
register thread_info* gp_thread_info asm("$28");
static inline thread_info* current_thread_info() { return gp_thread_info; }

static inline bool test_ti_flag(const thread_info* ti, int bit) {
    return __atomic_load_n(&ti->flags, __ATOMIC_RELAXED) & (1u << bit);
}
static inline bool test_thread_flag(int bit) { return test_ti_flag(current_thread_info(), bit); }

extern "C" {
extern thread_union init_thread_union;
extern unsigned long kernelsp[];
// Other CPUs may set flags (a reschedule request) at any time: the updates
// are atomic bit operations.
void set_ti_flag(thread_info* ti, int bit);
void clear_ti_flag(thread_info* ti, int bit);
}
static inline void set_thread_flag(int bit) { set_ti_flag(current_thread_info(), bit); }
static inline void clear_thread_flag(int bit) { clear_ti_flag(current_thread_info(), bit); }

#endif
