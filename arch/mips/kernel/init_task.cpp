// The initial task: the boot context, which becomes CPU 0's idle task.
#include <asm/thread_info.h>
#include <ulvek/cpumask.h>
#include <ulvek/mm.h>
#include <ulvek/sched.h>

extern "C" {
[[gnu::section(".data..init_task"), gnu::aligned(THREAD_SIZE)]] constinit thread_union
    init_thread_union = {.info = {.task = &init_task}};

constinit task_struct init_task = {
    .thread = {},
    .state = TASK_RUNNING,
    .stack = &init_thread_union,
    .usage = ATOMIC_INIT(2),
    .flags = PF_KTHREAD,
    .wake_entry = {},
    .on_cpu = 0,
    .last_wakee = nullptr,
    .wakee_flips = 0,
    .wakee_flip_decay_ts = 0,
    .wake_cpu = 0,
    .on_rq = 0,
    .prio = DEFAULT_PRIO,
    .static_prio = DEFAULT_PRIO,
    .normal_prio = DEFAULT_PRIO,
    .rt_priority = 0,
    .sclass = nullptr,
    .se = {.weight = {1024, 4194304}},
    .rt = {},
    .dl = {},
    .policy = SCHED_NORMAL,
    .nr_cpus_allowed = NR_CPUS,
    .cpus_allowed = CPU_MASK_ALL,
    .in_iowait = 0,
    .sched_reset_on_fork = 0,
    .sched_contributes_to_load = 0,
    .nvcsw = 0,
    .nivcsw = 0,
    .pi_lock = SPINLOCK_UNLOCKED,
    .mm = nullptr,
    .active_mm = &init_mm,
    .exit_state = 0,
    .exit_code = 0,
    .pid = 0,
    .comm = "swapper",
    .pending_signals = 0,
    .vfork_done = nullptr,
    .kthread = nullptr,
    .utime = 0,
    .stime = 0,
    .utimescaled = 0,
    .stimescaled = 0,
    .gtime = 0,
    .tasks = LIST_HEAD_INIT(init_task.tasks),
};

// Top of the running task's kernel stack (less 32 bytes), one word per CPU.
constinit unsigned long kernelsp[NR_CPUS];
}
