// Process creation.
#include <asm/thread_info.h>
#include <ulvek/sched.h>

// The word just above thread_info marks the far end of the stack; a changed
// value means the stack overflowed into it.
void set_task_stack_end_magic(task_struct* tsk) {
    auto* ti = static_cast<thread_info*>(tsk->stack);
    *reinterpret_cast<unsigned long*>(ti + 1) = STACK_END_MAGIC;
}

void fork_init(unsigned long) {}
void proc_caches_init() {}
