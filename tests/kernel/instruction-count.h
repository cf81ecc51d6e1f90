// Benchmarks' measure: the fewest simulator instructions a body took over
// a number of rounds, with interrupts off around each round.
#pragma once

#include <asm/irqflags.h>
#include <asm/timex.h>

// CP0 Count runs at half the instruction rate while one thread runs.
template <typename F>
unsigned instructions(F body, int rounds = 64) {
    unsigned best = ~0u;
    for (int r = 0; r < rounds; ++r) {
        unsigned long flags = arch_local_irq_save();
        u32 start = get_cycles();
        body();
        u32 stop = get_cycles();
        arch_local_irq_restore(flags);
        unsigned n = 2 * (stop - start);
        if (n < best) best = n;
    }
    return best;
}

// The same with interrupts on, for bodies that allocate or sleep.
template <typename F>
unsigned instructions_sleeping(F body, int rounds = 8) {
    unsigned best = ~0u;
    for (int r = 0; r < rounds; ++r) {
        u32 start = get_cycles();
        body();
        u32 stop = get_cycles();
        if (2 * (stop - start) < best) best = 2 * (stop - start);
    }
    return best;
}
