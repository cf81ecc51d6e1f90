// The processor's timer: the Count/Compare clock-event device.
#pragma once

extern "C" {
extern int cp0_compare_irq;
extern int cp0_compare_irq_shift;
extern int cp0_perfcount_irq;
extern int (*perf_irq)();
// Count/Compare ticks per second (Count runs at half the CPU clock).
extern unsigned int mips_hpt_frequency;
int r4k_clockevent_init();
int c0_compare_int_usable();
}
