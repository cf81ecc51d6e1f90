// The wheel's base, for tests that run it in isolation: with interrupts
// off, a test swaps in a base of its own, moves jiffies where it needs
// them and runs the expiry, then puts everything back.
#pragma once

#include <ulvek/types.h>

struct tvec_base;

extern "C" {
extern const size_t tvec_base_size;
void tvec_base_init(tvec_base* base);
tvec_base* tvec_base_swap(tvec_base* base);
void run_timers_this_cpu();
}
