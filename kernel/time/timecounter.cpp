// Nanoseconds from a driver's cycle counter, accumulated across its wraps;
// the counter must be read at least once per half wrap.
#include <ulvek/export.h>
#include <ulvek/timecounter.h>

void timecounter_init(timecounter* tc, const cycle_counter* cc, u64 start_tstamp) {
    tc->counter = cc;
    tc->last_cycles = cc->read(cc);
    tc->nsec = start_tstamp;
    tc->frac_mask = (1ULL << cc->shift) - 1;
    tc->frac = 0;
}
EXPORT_SYMBOL_GPL(timecounter_init);

u64 timecounter_read(timecounter* tc) {
    const cycle_counter* cc = tc->counter;
    u64 now = cc->read(cc);
    u64 delta = (now - tc->last_cycles) & cc->mask;
    u64 ns = delta * cc->mult + tc->frac;
    tc->frac = ns & tc->frac_mask;
    tc->nsec += ns >> cc->shift;
    tc->last_cycles = now;
    return tc->nsec;
}
EXPORT_SYMBOL_GPL(timecounter_read);

u64 timecounter_cyc2time(timecounter* tc, u64 cycle_tstamp) {
    const cycle_counter* cc = tc->counter;
    u64 delta = (cycle_tstamp - tc->last_cycles) & cc->mask;
    // More than half a wrap ahead means the stamp is from before the last read.
    if (delta > cc->mask / 2) {
        delta = (tc->last_cycles - cycle_tstamp) & cc->mask;
        return tc->nsec - ((delta * cc->mult - tc->frac) >> cc->shift);
    }
    return tc->nsec + ((delta * cc->mult + tc->frac) >> cc->shift);
}
EXPORT_SYMBOL_GPL(timecounter_cyc2time);
