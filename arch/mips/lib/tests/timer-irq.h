// Count/Compare timer interrupts on the boot CPU for tests, before the
// kernel has interrupt handling of its own. While a timer_irq_scope lives,
// only the timer line (IP7) is unmasked, interrupts are enabled, and every
// timer interrupt re-arms the timer a pseudo-random min..min+spread Count
// ticks ahead and calls handler(arg) with interrupts disabled. Anything
// other than a timer interrupt panics. The second CPU, which would take
// its interrupts through the same vectors, stays offline meanwhile.
#pragma once

#include <ulvek/types.h>

#include "tests/kernel/second-cpu-offline.h"

class timer_irq_scope {
public:
    timer_irq_scope(void (*handler)(void*), void* arg, u32 min_counts, u32 spread);
    ~timer_irq_scope();
    // Timer interrupts taken so far.
    unsigned count() const;

private:
    second_cpu_offline quiet_;  // first: down before the vectors change
    u32 status_, compare_;
    u32 saved_[4][4];
};
