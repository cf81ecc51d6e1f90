// Floating proportions.
#include <asm/barrier.h>
#include <asm/irqflags.h>
#include <ulvek/kernel.h>
#include <ulvek/cpumask.h>
#include <ulvek/proportions.h>

namespace {

// Batch of the per-type counters: 8 * (1 + log2(CPU ids)).
inline int local_batch() { return 8 * (1 + (31 - __builtin_clz(nr_cpu_ids))); }

// An odd sequence means that fprop_new_period is midway, so the reader waits for an even value.
// The barrier keeps the reads that follow from moving ahead of it.
inline unsigned read_seqbegin(const fprop_seq* s) {
    unsigned v;
    while ((v = read_once(s->sequence)) & 1) {
    }
    smp_rmb();
    return v;
}
// The barrier puts the data reads before this second look; a changed count means they may mix two
// periods.
inline bool read_seqretry(const fprop_seq* s, unsigned start) {
    smp_rmb();
    return read_once(s->sequence) != start;
}

// Ages the local count on demand: each period passed since the last update halves it once. With 40
// events and 3 periods behind, 40 >> 3 leaves 5.
void fprop_reflect_period_single(fprop_global* p, fprop_local_single* pl) {
    unsigned period = p->period;
    if (pl->period == period) return;
    spin_irqsave_guard guard(&pl->lock);
    // Another CPU may have folded meanwhile (compared for equality: the
    // period count wraps).
    if (pl->period == period) return;
    unsigned d = period - pl->period;
    // Shifting by the word width or more is undefined, and that many halvings leave 0 anyway.
    pl->events = d < BITS_PER_LONG ? pl->events >> d : 0;
    pl->period = period;
}

void fprop_reflect_period_percpu(fprop_global* p, fprop_local_percpu* pl) {
    unsigned period = p->period;
    if (pl->period == period) return;
    spin_irqsave_guard guard(&pl->lock);
    if (pl->period == period) return;
    unsigned d = period - pl->period;
    if (d < BITS_PER_LONG) {
        s64 val = percpu_counter_read(&pl->events);
        // The quick read can miss up to a batch per CPU, so a small value is replaced by the exact
        // sum; otherwise the error could outweigh the count.
        if (val < static_cast<s64>(nr_cpu_ids) * local_batch()) val = percpu_counter_sum(&pl->events);
        // Adding the difference instead of setting the result keeps increments made meanwhile on
        // other CPUs: 40 aged by 3 periods adds -35.
        __percpu_counter_add(&pl->events, -val + (val >> d), local_batch());
    } else {
        percpu_counter_set(&pl->events, 0);
    }
    // Written after the count and under the lock, so a CPU waiting for the lock finds the ageing
    // done and does not repeat it.
    pl->period = period;
}

// The share of one type: its count over all events, read consistently
// with the period (retried while a new period is being set).
template <typename Local, typename Reflect, typename Read>
void fraction(fprop_global* p, Local* pl, Reflect reflect, Read read_local, unsigned long* numerator,
              unsigned long* denominator) {
    unsigned seq;
    s64 num, den;
    do {
        seq = read_seqbegin(&p->period_seq);
        reflect(p, pl);
        num = read_local(pl);
        den = percpu_counter_read_positive(&p->events);
    } while (read_seqretry(&p->period_seq, seq));
    // The share never exceeds 1, and the denominator is never 0.
    if (den <= num) den = num ? num : 1;
    *numerator = num;
    *denominator = den;
}

}  // namespace

int fprop_global_init(fprop_global* p, gfp_t gfp) {
    p->period = 0;
    p->period_seq.sequence = 0;
    // One event, so that no period has none.
    return percpu_counter_init(&p->events, 1, gfp);
}

void fprop_global_destroy(fprop_global* p) { percpu_counter_destroy(&p->events); }

// With 100 events and 2 periods, 75 are removed and 25 stay; local counts follow when they are
// next used. Calls must not overlap, since the sequence is raised without a lock. False means
// there was nothing to age.
bool fprop_new_period(fprop_global* p, int periods) {
    // Interrupts stay off because a reader interrupting this CPU while the sequence is odd would
    // spin for ever.
    unsigned long flags = arch_local_irq_save();
    s64 events = percpu_counter_sum(&p->events);
    if (events <= 1) {
        arch_local_irq_restore(flags);
        return false;
    }
    write_once(p->period_seq.sequence, p->period_seq.sequence + 1);
    smp_wmb();
    if (periods < 64) events -= events >> periods;
    // An addition, so that events counted meanwhile stay.
    percpu_counter_add(&p->events, -events);
    p->period += periods;
    smp_wmb();
    write_once(p->period_seq.sequence, p->period_seq.sequence + 1);
    arch_local_irq_restore(flags);
    return true;
}

int fprop_local_init_single(fprop_local_single* pl) {
    pl->events = 0;
    pl->period = 0;
    spin_lock_init(&pl->lock);
    return 0;
}

void fprop_local_destroy_single(fprop_local_single*) {}

void __fprop_inc_single(fprop_global* p, fprop_local_single* pl) {
    // Pending periods are folded in before counting, so the new event is not halved for periods
    // that ended before it.
    fprop_reflect_period_single(p, pl);
    pl->events++;
    percpu_counter_add(&p->events, 1);
}

void fprop_fraction_single(fprop_global* p, fprop_local_single* pl, unsigned long* numerator,
                           unsigned long* denominator) {
    fraction(p, pl, fprop_reflect_period_single, [](fprop_local_single* l) { return static_cast<s64>(l->events); },
             numerator, denominator);
}

int fprop_local_init_percpu(fprop_local_percpu* pl, gfp_t gfp) {
    if (int err = percpu_counter_init(&pl->events, 0, gfp)) return err;
    pl->period = 0;
    spin_lock_init(&pl->lock);
    return 0;
}

void fprop_local_destroy_percpu(fprop_local_percpu* pl) { percpu_counter_destroy(&pl->events); }

void __fprop_inc_percpu(fprop_global* p, fprop_local_percpu* pl) {
    fprop_reflect_period_percpu(p, pl);
    __percpu_counter_add(&pl->events, 1, local_batch());
    percpu_counter_add(&p->events, 1);
}

void fprop_fraction_percpu(fprop_global* p, fprop_local_percpu* pl, unsigned long* numerator,
                           unsigned long* denominator) {
    fraction(p, pl, fprop_reflect_period_percpu,
             [](fprop_local_percpu* l) { return percpu_counter_read_positive(&l->events); }, numerator,
             denominator);
}

// max_frac is a fixed-point share with FPROP_FRAC_SHIFT fraction bits. The event is dropped when
// the type's share is above it; a share exactly at the limit still gains one.
void __fprop_inc_percpu_max(fprop_global* p, fprop_local_percpu* pl, int max_frac) {
    if (max_frac < static_cast<int>(FPROP_FRAC_BASE)) {
        unsigned long numerator, denominator;
        fprop_fraction_percpu(p, pl, &numerator, &denominator);
        if (numerator > ((static_cast<u64>(denominator) * max_frac) >> FPROP_FRAC_SHIFT)) return;
    } else {
        fprop_reflect_period_percpu(p, pl);
    }
    __fprop_inc_percpu(p, pl);
}
