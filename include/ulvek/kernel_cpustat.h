// Per-CPU time counters, in ticks.
#pragma once

#include <ulvek/percpu.h>
#include <ulvek/types.h>

enum cpu_usage_stat {
    CPUTIME_USER,
    CPUTIME_NICE,
    CPUTIME_SYSTEM,
    CPUTIME_SOFTIRQ,
    CPUTIME_IRQ,
    CPUTIME_IDLE,
    CPUTIME_IOWAIT,
    CPUTIME_STEAL,
    CPUTIME_GUEST,
    CPUTIME_GUEST_NICE,
    NR_STATS,
};

struct cpustat_counters {
    u64 cpustat[NR_STATS];
};

DECLARE_PER_CPU(cpustat_counters, kernel_cpustat);

#include <ulvek/smp.h>
static inline cpustat_counters* kcpustat_cpu(unsigned cpu) { return &per_cpu(kernel_cpustat, cpu); }
static inline cpustat_counters* kcpustat_this() { return kcpustat_cpu(smp_processor_id()); }
