// The per-task record at the base of the 8 KiB kernel stack.
#pragma once

#define THREAD_SIZE 8192
#define THREAD_MASK (THREAD_SIZE - 1)

#ifndef __ASSEMBLER__

#include <ulvek/types.h>

struct task_struct;
struct entry_regs;

struct thread_info {
    task_struct* task;
    u32 flags;
    u32 tls_value;
    u32 cpu;
    u32 preempt_count;
    u32 reserved;  // one word lies between preempt_count and user_limit
    u32 user_limit;
    entry_regs* irq_regs;
    u32 syscall_nr;
};

union thread_union {
    thread_info info;
    unsigned long stack[THREAD_SIZE / sizeof(unsigned long)];
};

// In kernel mode the global-pointer register holds the current thread_info.
static inline thread_info* current_thread_info() {
    thread_info* ti;
    __asm__("move %0, $28" : "=r"(ti));
    return ti;
}

extern "C" {
extern thread_union init_thread_union;
extern unsigned long kernelsp[];
}

#endif
