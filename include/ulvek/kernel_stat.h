// Per-CPU event counts: interrupts taken and soft interrupts run.
#pragma once

#include <ulvek/percpu.h>
#include <ulvek/types.h>

#define KSTAT_NR_SOFTIRQS 10

struct kernel_stat {
    u32 irqs_sum;
    u32 softirqs[KSTAT_NR_SOFTIRQS];
};

DECLARE_PER_CPU(kernel_stat, kstat);

extern "C" {
unsigned int kstat_softirqs_cpu(unsigned int irq, int cpu);
u64 kstat_cpu_irqs_sum(unsigned int cpu);
}
