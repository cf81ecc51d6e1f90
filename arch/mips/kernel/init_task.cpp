// The initial task: the boot context, which becomes CPU 0's idle task.
#include <asm/thread_info.h>
#include <ulvek/cpumask.h>
#include <ulvek/sched.h>

extern "C" {
[[gnu::section(".data..init_task"), gnu::aligned(THREAD_SIZE)]] constinit thread_union
    init_thread_union = {.info = {.task = &init_task}};

constinit task_struct init_task = {
    .stack = &init_thread_union,
    .pid = 0,
    .comm = "swapper",
};

// Top of the running task's kernel stack (less 32 bytes), one word per CPU.
constinit unsigned long kernelsp[NR_CPUS];
}
