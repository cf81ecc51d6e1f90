// How deep kernel stacks go. Stacks start zeroed, so the lowest word that
// is no longer zero marks the deepest use; a task's figure is taken when
// it exits and the greatest since the last reset is kept in
// kernel.stack_deepest (bytes; root writes 0 to start again). A new
// deepest past three quarters of the stack is logged. The switch checks
// the word past thread_info: a stack that ran into it is a kernel fault,
// stopped there rather than left to wreck the memory below.
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/stack_depth.h>
#include <ulvek/sysctl.h>

namespace {

constinit int stack_deepest = 0;

int __init stack_depth_sysctl_init() {
    static constinit ctl_table table[] = {
        {.procname = "stack_deepest", .data = &stack_deepest, .maxlen = sizeof(int), .mode = 0644,
         .proc_handler = proc_dointvec},
        {},
    };
    (void)register_sysctl("kernel", table);
    return 0;
}

}  // namespace

unsigned long task_stack_used(const task_struct* tsk) {
    const unsigned long* base = end_of_stack(tsk) + 1;
    auto* top = reinterpret_cast<const unsigned long*>(static_cast<const char*>(tsk->stack) + THREAD_SIZE);
    const unsigned long* p = base;
    while (p < top && !*p) p++;
    return reinterpret_cast<unsigned long>(top) - reinterpret_cast<unsigned long>(p);
}

void note_stack_depth(const task_struct* tsk) {
    const int used = static_cast<int>(task_stack_used(tsk));
    int old = __atomic_load_n(&stack_deepest, __ATOMIC_RELAXED);
    while (used > old) {
        if (__atomic_compare_exchange_n(&stack_deepest, &old, used, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
            if (used > THREAD_SIZE * 3 / 4)
                pr_warn("%s (%d): deepest kernel stack yet, %d of %d bytes\n", tsk->comm, tsk->pid, used, THREAD_SIZE);
            break;
        }
    }
}

void stack_end_overrun(const task_struct* tsk) {
    panic("kernel stack of %s (%d) ran past its end", tsk->comm, tsk->pid);
}

device_initcall(stack_depth_sysctl_init);
