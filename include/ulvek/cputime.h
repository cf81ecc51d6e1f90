// CPU time of tasks and thread groups: tick-based counts (jiffies, 32-bit)
// and the precise run time (scheduler-clock nanoseconds).
#pragma once

#include <ulvek/types.h>

struct task_struct;

// The user/system split last reported: reports never go down.
struct prev_cputime {
    u32 utime, stime;
};

struct task_cputime {
    u32 utime, stime;
    u64 sum_exec_runtime;
};

// Earliest CPU-time expiries of a thread's or a group's timers, which the
// tick compares against (profiling and virtual in jiffies, scheduler time
// in nanoseconds); 0 = nothing armed.
struct cpu_expiry_cache {
    u32 prof_exp, virt_exp;
    u64 sched_exp;
};

extern "C" {
void account_user_time(task_struct* p, u32 t, u32 scaled);
void account_system_time(task_struct* p, u32 hardirq_offset, u32 t, u32 scaled);
void account_idle_time(u32 t);
void account_steal_time(u32 t);
void account_idle_ticks(unsigned long ticks);
void account_steal_ticks(unsigned long ticks);
// Totals of the whole thread group, exited threads included.
void thread_group_cputime(task_struct* tsk, task_cputime* times);
// Raises *counter to value; never lowers it.
void cputime_advance(u32* counter, u32 value);
// Scales the tick-based split of curr to its run time, never below prev.
void cputime_adjust(const task_cputime* curr, prev_cputime* prev, u32* ut, u32* st);
void task_cputime_adjusted(task_struct* p, u32* ut, u32* st);
void thread_group_cputime_adjusted(task_struct* p, u32* ut, u32* st);
}
