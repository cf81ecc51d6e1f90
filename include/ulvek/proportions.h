// Floating proportions: each event source's share of recent events, with
// old events losing half their weight at every new period.
#pragma once

#include <ulvek/compiler.h>

#include <ulvek/percpu_counter.h>

#define FPROP_FRAC_SHIFT 10
#define FPROP_FRAC_BASE (1UL << FPROP_FRAC_SHIFT)

// A sequence count: odd while a writer changes the period.
struct fprop_seq {
    unsigned int sequence;
};

struct fprop_global {
    percpu_counter events;
    unsigned int period;
    fprop_seq period_seq;
};

struct fprop_local_percpu {
    percpu_counter events;
    unsigned int period;
    spinlock lock;  // guards: folding events into a new period, and period
};
using fprop_local = fprop_local_percpu;

struct fprop_local_single {
    unsigned long events;
    unsigned int period;
    spinlock lock;  // guards: folding events into a new period, and period
};

extern "C" {
__must_check int fprop_global_init(fprop_global* p, gfp_t gfp);
void fprop_global_destroy(fprop_global* p);
bool fprop_new_period(fprop_global* p, int periods);

int fprop_local_init_single(fprop_local_single* pl);
void fprop_local_destroy_single(fprop_local_single* pl);
void __fprop_inc_single(fprop_global* p, fprop_local_single* pl);
void fprop_fraction_single(fprop_global* p, fprop_local_single* pl, unsigned long* numerator,
                           unsigned long* denominator);

__must_check int fprop_local_init_percpu(fprop_local_percpu* pl, gfp_t gfp);
void fprop_local_destroy_percpu(fprop_local_percpu* pl);
void __fprop_inc_percpu(fprop_global* p, fprop_local_percpu* pl);
void __fprop_inc_percpu_max(fprop_global* p, fprop_local_percpu* pl, int max_frac);
void fprop_fraction_percpu(fprop_global* p, fprop_local_percpu* pl, unsigned long* numerator,
                           unsigned long* denominator);
}
