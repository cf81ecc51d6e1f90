// The initial task: the boot context, which becomes CPU 0's idle task.
#include <asm/thread_info.h>
#include <ulvek/cpumask.h>
#include <ulvek/fdtable.h>
#include <ulvek/fs_struct.h>
#include <ulvek/jiffies.h>
#include <ulvek/mm.h>
#include <ulvek/cred.h>
#include <ulvek/exec_domain.h>
#include <ulvek/nsproxy.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/signal_group.h>

extern "C" {
[[gnu::section(".data..init_task"), gnu::aligned(THREAD_SIZE)]] constinit thread_union
    // Unaligned accesses of user programs are emulated unless a program asks
    // otherwise (sysmips MIPS_FIXADE): every task inherits the flag from here.
    init_thread_union = {.info = {.task = &init_task, .flags = 1u << TF_FIX_UNALIGNED, .exec_domain = &default_exec_domain, .rcu_marks = &rcu_readers[0]}};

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
    .rt = {.run_link = LIST_HEAD_INIT(init_task.rt.run_link), .watchdog_ticks = 0, .watchdog_stamp = 0,
           .slice = 100 * HZ / 1000},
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
    .vfork_done = nullptr,
    .kthread = nullptr,
    .utime = 0,
    .stime = 0,
    .utimescaled = 0,
    .stimescaled = 0,
    .gtime = 0,
    .tasks = LIST_HEAD_INIT(init_task.tasks),
    .tgid = 0,
    .exit_signal = 0,
    .pdeath_signal = 0,
    .jobctl = 0,
    .ptrace = 0,
    .personality = 0,
    .atomic_flags = 0,
    .real_parent = &init_task,
    .parent = &init_task,
    .children = LIST_HEAD_INIT(init_task.children),
    .sibling = LIST_HEAD_INIT(init_task.sibling),
    .group_leader = &init_task,
    .ptraced = LIST_HEAD_INIT(init_task.ptraced),
    .ptrace_entry = LIST_HEAD_INIT(init_task.ptrace_entry),
    .pids = {{{nullptr, &init_struct_pid.tasks[PIDTYPE_PID].first}, &init_struct_pid},
             {{nullptr, &init_struct_pid.tasks[PIDTYPE_PGID].first}, &init_struct_pid},
             {{nullptr, &init_struct_pid.tasks[PIDTYPE_SID].first}, &init_struct_pid}},
    .thread_group = LIST_HEAD_INIT(init_task.thread_group),
    .thread_node = {&init_signals.thread_head, &init_signals.thread_head},
    .set_child_tid = nullptr,
    .clear_child_tid = nullptr,
    .start_time = 0,
    .real_start_time = 0,
    .min_flt = 0,
    .maj_flt = 0,
    .real_cred = &init_cred,
    .cred = &init_cred,
    .fs = &init_fs,
    .files = &init_files,
    .nsproxy = &init_nsproxy,
    .signal = &init_signals,
    .sighand = &init_sighand,
    .blocked = {},
    .real_blocked = {},
    .saved_sigmask = {},
    .pending = {LIST_HEAD_INIT(init_task.pending.list), {}},
    .sas_ss_sp = 0,
    .sas_ss_size = 0,
    .task_works = nullptr,
    .parent_exec_id = 0,
    .self_exec_id = 0,
    .alloc_lock = SPINLOCK_UNLOCKED,
    // Inherited by every task: restart_syscall with nothing to restart
    // is refused, not a call through a null pointer.
    .restart = {.fn = do_no_restart_syscall, .arg0 = 0, .arg1 = 0, .arg2 = 0, .arg3 = 0, .time = 0},
    .ptrace_message = 0,
    .last_siginfo = nullptr,
    .robust_list = nullptr,
    .timer_slack_ns = 50000,
    .default_timer_slack_ns = 50000,
    .rcu = {},
};

// Top of the running task's kernel stack (less 32 bytes), one word per CPU.
constinit unsigned long kernelsp[NR_CPUS];
}
