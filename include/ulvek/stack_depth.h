// Kernel stack depth: the deepest use of a task's stack and the check of
// its end at every switch.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/sched.h>

// Bytes of the task's stack ever used (its stack starts zeroed).
unsigned long task_stack_used(const task_struct* tsk);
// Keeps the exiting task's figure when it is the deepest yet.
void note_stack_depth(const task_struct* tsk);
[[noreturn]] __cold void stack_end_overrun(const task_struct* tsk);

static inline void check_stack_end(const task_struct* tsk) {
    if (unlikely(*end_of_stack(tsk) != STACK_END_MAGIC))
        stack_end_overrun(tsk);
}
