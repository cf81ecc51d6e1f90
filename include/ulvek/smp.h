// The running CPU and cross-CPU basics.
#pragma once

#include <asm/thread_info.h>
#include <ulvek/cpumask.h>
#include <ulvek/preempt.h>

extern "C" {
// Start-up: the boot CPU readies the others, then brings them online.
void smp_prepare_cpus(unsigned int max_cpus);
void smp_init();
}

static inline unsigned int smp_processor_id() { return current_thread_info()->cpu; }
static inline unsigned int get_cpu() { preempt_disable(); return smp_processor_id(); }
static inline void put_cpu() { preempt_enable(); }

#include <asm/barrier.h>
