// The tick counter (1000 per second) and wrapping comparisons on it.
#pragma once

#define HZ 1000

extern "C" volatile unsigned long jiffies;

// a is after b, on wrapping differences.
static inline bool time_after(unsigned long a, unsigned long b) { return static_cast<long>(b - a) < 0; }
static inline bool time_before(unsigned long a, unsigned long b) { return time_after(b, a); }
static inline bool time_after_eq(unsigned long a, unsigned long b) { return static_cast<long>(a - b) >= 0; }
static inline bool time_is_before_jiffies(unsigned long a) { return time_after(jiffies, a); }
static inline unsigned long msecs_to_jiffies(unsigned int ms) { return ms; }
