// Per-CPU reference count: per-CPU gets and puts while the object lives;
// killing it switches to one atomic counter that reaches zero exactly once.
#pragma once

#include <ulvek/compiler.h>
#include <asm/atomic.h>
#include <asm/irqflags.h>
#include <ulvek/gfp.h>
#include <ulvek/percpu.h>
#include <ulvek/rcupdate.h>

struct percpu_ref;
using percpu_ref_func_t = void (*)(percpu_ref* ref);

#define PERCPU_COUNT_BIAS (1U << 31)
#define __PERCPU_REF_ATOMIC 1UL
#define __PERCPU_REF_DEAD 2UL
#define __PERCPU_REF_FLAG_BITS 2
#define PERCPU_REF_INIT_ATOMIC 1U
#define PERCPU_REF_INIT_DEAD 2U

struct percpu_ref {
    atomic_t count;
    // The flags occupy the low two bits of the counters' address, which must therefore be 4-byte
    // aligned: counters at 0x1000 read 0x1003 when atomic and dead.
    unsigned long percpu_word;  // counters | atomic (bit 0) | dead (bit 1)
    percpu_ref_func_t release;
    percpu_ref_func_t on_switched;  // set while a switch to atomic runs
    bool stay_atomic : 1;
    rcu_callback rcu;
};

extern "C" {
__must_check int percpu_ref_init(percpu_ref* ref, percpu_ref_func_t release, unsigned int flags, gfp_t gfp);
void percpu_ref_exit(percpu_ref* ref);
void percpu_ref_switch_to_atomic(percpu_ref* ref, percpu_ref_func_t confirm);
void percpu_ref_switch_to_percpu(percpu_ref* ref);
void percpu_ref_kill_and_confirm(percpu_ref* ref, percpu_ref_func_t confirm);
void percpu_ref_reinit(percpu_ref* ref);
void percpu_ref_noop_confirm_switch(percpu_ref* ref);
}

// The per-CPU counters while in per-CPU mode.
static inline bool __ref_is_percpu(percpu_ref* ref, u32** counters) {
    // One read serves both the test and the cast, so a concurrent mode change cannot slip a flag
    // bit into the pointer.
    unsigned long word = read_once(ref->percpu_word);
    if (word & (__PERCPU_REF_ATOMIC | __PERCPU_REF_DEAD)) return false;
    *counters = reinterpret_cast<u32*>(word);
    return true;
}

static inline void percpu_ref_get(percpu_ref* ref) {
    u32* counters;
    // The mode test and the count update share one RCU-sched section, so waiting for a grace
    // period after setting a flag outlasts every update that still saw per-CPU mode.
    rcu_read_lock_sched();
    if (__ref_is_percpu(ref, &counters)) {
        // The increment is a plain read-modify-write; an interrupt on this CPU that counted in
        // between would have its update lost.
        unsigned long flags = arch_local_irq_save();
        (*this_cpu_ptr(counters))++;
        arch_local_irq_restore(flags);
    } else {
        atomic_inc(&ref->count);
    }
    rcu_read_unlock_sched();
}

static inline bool percpu_ref_tryget_live(percpu_ref* ref) {
    u32* counters;
    bool ret = false;
    rcu_read_lock_sched();
    if (__ref_is_percpu(ref, &counters)) {
        unsigned long flags = arch_local_irq_save();
        (*this_cpu_ptr(counters))++;
        arch_local_irq_restore(flags);
        ret = true;
    } else if (!(read_once(ref->percpu_word) & __PERCPU_REF_DEAD)) {
        // Not dead, but already atomic: a count that has reached zero must not be revived.
        ret = atomic_inc_not_zero(&ref->count);
    }
    rcu_read_unlock_sched();
    return ret;
}

static inline void percpu_ref_put(percpu_ref* ref) {
    u32* counters;
    rcu_read_lock_sched();
    if (__ref_is_percpu(ref, &counters)) {
        // No zero test here, since one CPU's counter means nothing alone: a get on CPU 0 and a put
        // on CPU 1 leave 1 and 0xffffffff, which sum to 0 in 32 bits.
        unsigned long flags = arch_local_irq_save();
        (*this_cpu_ptr(counters))--;
        arch_local_irq_restore(flags);
    } else if (atomic_dec_and_test(&ref->count)) {
        // Runs in the context of the last put and inside the RCU-sched section, so release must
        // not sleep.
        ref->release(ref);
    }
    rcu_read_unlock_sched();
}

static inline void percpu_ref_kill(percpu_ref* ref) { percpu_ref_kill_and_confirm(ref, nullptr); }

static inline bool percpu_ref_is_zero(percpu_ref* ref) {
    u32* counters;
    // Per-CPU mode always answers false, even if the counters would cancel out.
    if (__ref_is_percpu(ref, &counters)) return false;
    return !atomic_read(&ref->count);
}
