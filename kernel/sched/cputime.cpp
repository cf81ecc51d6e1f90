// Tick-based CPU-time accounting.
#include "sched.h"

#include <ulvek/kernel_cpustat.h>
#include <ulvek/preempt.h>
#include <ulvek/smp.h>

DEFINE_PER_CPU(cpustat_counters, kernel_cpustat);

namespace {
constexpr u32 ONE_HARDIRQ_LEVEL = 0x10000;
constexpr u32 IRQ_MASK = 0x1fff00;

void account_user_time(task_struct* p, u32 t) {
    p->utime += t;
    p->utimescaled += t;
    kcpustat_this()->cpustat[task_nice(p) > 0 ? CPUTIME_NICE : CPUTIME_USER] += t;
}

void account_system_time(task_struct* p, u32 offset, u32 t) {
    u32 count = preempt_count();
    int index;
    if ((count & HARDIRQ_MASK) != offset) index = CPUTIME_IRQ;
    else if (count & SOFTIRQ_OFFSET) index = CPUTIME_SOFTIRQ;
    else index = CPUTIME_SYSTEM;
    p->stime += t;
    p->stimescaled += t;
    kcpustat_this()->cpustat[index] += t;
}

void account_idle_time(u32 t) {
    int index = atomic_read(&this_rq()->nr_iowait) > 0 ? CPUTIME_IOWAIT : CPUTIME_IDLE;
    kcpustat_this()->cpustat[index] += t;
}
}  // namespace

void account_process_tick(task_struct* p, int user_tick) {
    if (user_tick) account_user_time(p, 1);
    else if (p != this_rq()->idle || (preempt_count() & IRQ_MASK) != ONE_HARDIRQ_LEVEL)
        account_system_time(p, ONE_HARDIRQ_LEVEL, 1);
    else account_idle_time(1);
}
