// The pre-emption and interrupt nesting count of the running thread.
//
// This build does not pre-empt kernel code, so disabling pre-emption only
// has to keep the compiler from moving memory accesses across it.
#pragma once

#include <asm/thread_info.h>
#include <ulvek/compiler.h>

#define SOFTIRQ_OFFSET 0x00000100u
#define SOFTIRQ_DISABLE_OFFSET 0x00000200u
#define SOFTIRQ_MASK 0x0000ff00u
#define HARDIRQ_MASK 0x000f0000u
#define HARDIRQ_OFFSET 0x00010000u
#define NMI_MASK 0x00100000u

static inline u32 preempt_count() { return read_once(current_thread_info()->preempt_count); }
static inline void preempt_count_add(u32 n) { current_thread_info()->preempt_count += n; barrier(); }
static inline void preempt_count_sub(u32 n) { barrier(); current_thread_info()->preempt_count -= n; }

static inline void preempt_disable() { barrier(); }
static inline void preempt_enable() { barrier(); }

// Hard interrupt, soft interrupt (being served or disabled) or NMI.
static inline bool in_interrupt() { return preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK); }
static inline bool in_irq() { return preempt_count() & HARDIRQ_MASK; }
static inline bool in_softirq() { return preempt_count() & SOFTIRQ_MASK; }
static inline bool in_serving_softirq() { return preempt_count() & SOFTIRQ_OFFSET; }
