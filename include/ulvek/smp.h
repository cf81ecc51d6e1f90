// The running CPU and cross-CPU basics.
#pragma once

#include <asm/thread_info.h>
#include <ulvek/cpumask.h>
#include <ulvek/preempt.h>

static inline unsigned int smp_processor_id() { return current_thread_info()->cpu; }
static inline unsigned int get_cpu() { preempt_disable(); return smp_processor_id(); }
static inline void put_cpu() { preempt_enable(); }

// Full memory barrier between the two thread processors.
static inline void smp_mb() { __sync_synchronize(); }
static inline void smp_wmb() { __sync_synchronize(); }
static inline void smp_rmb() { __sync_synchronize(); }
