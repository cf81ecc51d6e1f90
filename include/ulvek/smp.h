// The running CPU and cross-CPU basics.
#pragma once

#include <asm/thread_info.h>
#include <ulvek/cpumask.h>
#include <ulvek/preempt.h>

static inline unsigned int smp_processor_id() { return current_thread_info()->cpu; }
static inline unsigned int get_cpu() { preempt_disable(); return smp_processor_id(); }
static inline void put_cpu() { preempt_enable(); }

// The barriers come from the processor's primitives once they are in the
// tree; until then the compiler's full barrier (SYNC) stands in.
#if __has_include(<asm/barrier.h>)
#include <asm/barrier.h>
#else
#define smp_mb() __sync_synchronize()
#define smp_rmb() __sync_synchronize()
#define smp_wmb() __sync_synchronize()
#endif
