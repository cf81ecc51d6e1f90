// A 64-bit counter whose updates collect in 32-bit per-CPU deltas, folded
// into the shared total only when a delta reaches the batch.
#pragma once

#include <ulvek/compiler.h>

#include <ulvek/gfp.h>
#include <ulvek/list.h>
#include <ulvek/spinlock.h>

struct percpu_counter {
    spinlock lock;  // guards: count (the per-CPU deltas are folded into it under the lock)
    s64 count;
    list_link all_link;
    s32* deltas;  // per-CPU; null before init and after destroy
};

extern "C" {
extern int percpu_counter_batch;

__must_check int __percpu_counter_init(percpu_counter* fbc, s64 amount, gfp_t gfp, void* key);
void percpu_counter_destroy(percpu_counter* fbc);
void percpu_counter_set(percpu_counter* fbc, s64 amount);
void __percpu_counter_add(percpu_counter* fbc, s64 amount, s32 batch);
s64 __percpu_counter_sum(percpu_counter* fbc);
int percpu_counter_compare(percpu_counter* fbc, s64 rhs);
// Hot-plug: recomputes the batch; folds a dead CPU's deltas.
void percpu_counter_hotcpu_callback(unsigned long action, unsigned int cpu);
}

static inline int percpu_counter_init(percpu_counter* fbc, s64 amount, gfp_t gfp) {
    return __percpu_counter_init(fbc, amount, gfp, nullptr);
}
static inline void percpu_counter_add(percpu_counter* fbc, s64 amount) {
    __percpu_counter_add(fbc, amount, percpu_counter_batch);
}
static inline void percpu_counter_inc(percpu_counter* fbc) { percpu_counter_add(fbc, 1); }
static inline void percpu_counter_dec(percpu_counter* fbc) { percpu_counter_add(fbc, -1); }
static inline s64 percpu_counter_read(const percpu_counter* fbc) { return fbc->count; }
// The approximate value, never negative.
static inline s64 percpu_counter_read_positive(const percpu_counter* fbc) {
    s64 r = fbc->count;
    return r >= 0 ? r : 0;
}
static inline s64 percpu_counter_sum(percpu_counter* fbc) { return __percpu_counter_sum(fbc); }
static inline bool percpu_counter_initialized(const percpu_counter* fbc) { return fbc->deltas != nullptr; }
