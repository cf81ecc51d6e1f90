// A free-running hardware cycle counter turned into nanoseconds that keep
// counting past the counter's wrap, for drivers that timestamp with one.
#pragma once

#include <ulvek/types.h>

struct cycle_counter {
    u64 (*read)(const cycle_counter* cc);
    u64 mask;  // the counter's valid bits
    u32 mult;
    u32 shift;
};

struct timecounter {
    const cycle_counter* counter;
    u64 last_cycles;
    u64 nsec;
    u64 frac_mask;
    u64 frac;  // what is left below a nanosecond, shifted
};

extern "C" {
void timecounter_init(timecounter* tc, const cycle_counter* cc, u64 start_tstamp);
u64 timecounter_read(timecounter* tc);
// The time of a cycle stamp near the last read, before or after it.
u64 timecounter_cyc2time(timecounter* tc, u64 cycle_tstamp);
}
