// Kernel stack unwinding by prologue analysis, and where sleeping tasks wait.
#pragma once

#include <ulvek/types.h>

struct task_struct;

// What a function's prologue tells: its frame size and where ra went.
struct prologue_facts {
    unsigned long func;
    unsigned long func_size;  // bytes to scan (or the offset of interest)
    int frame_bytes;          // 0: no frame found
    int ra_slot;              // word index of saved ra in the frame; -1: none
};

extern "C" {
// 0: frame and ra slot found; 1: no ra save (a leaf); -1: no function.
int get_frame_info(prologue_facts* info);
unsigned long unwind_stack_by_address(unsigned long stack_page, unsigned long* sp, unsigned long pc,
                                      unsigned long* ra);
unsigned long unwind_stack(task_struct* task, unsigned long* sp, unsigned long pc, unsigned long* ra);
unsigned long thread_saved_pc(task_struct* task);
unsigned long get_wchan(task_struct* task);

// Every other online CPU prints its registers (when the call interrupted
// it) and its stack; returns when all have.
void arch_trigger_all_cpu_backtrace();
void arch_dump_stack(void* info);

// The switch state of a task that is not running (the context-switch
// code's).
unsigned long task_switch_sp(task_struct* task);
unsigned long task_switch_ra(task_struct* task);
}
