// Delays: busy-wait ones from the architecture, and sleeps on the timers.
#pragma once

#include <asm/delay.h>

extern "C" {
// Sleeps at least msecs milliseconds, uninterruptibly.
void msleep(unsigned int msecs);
// The milliseconds left when a signal cut the sleep short, else 0.
unsigned long msleep_interruptible(unsigned int msecs);
// Sleeps uninterruptibly on a high-resolution timer, between min_us and
// max_us microseconds.
void usleep_range(unsigned long min_us, unsigned long max_us);
}

// Busy-waits ms milliseconds (no timers needed, fine with interrupts off).
static inline void mdelay(unsigned long ms) {
    while (ms--) __udelay(1000);
}
