// Busy-wait delays, scaled by the calibrated loops per jiffy of the
// current CPU.
#pragma once

extern "C" {
void __delay(unsigned long loops);
void __udelay(unsigned long us);
void __ndelay(unsigned long ns);
}

static inline void udelay(unsigned long us) { __udelay(us); }
static inline void ndelay(unsigned long ns) { __ndelay(ns); }
