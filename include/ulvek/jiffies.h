// The tick counter (1000 per second) and wrapping comparisons on it.
//
// jiffies_64 starts five minutes before its low word wraps, so that code
// comparing jiffies without the wrapping helpers fails early.
#pragma once

#include <ulvek/types.h>

#define HZ 1000
#define USER_HZ 100
#define TICK_NSEC 1000000
#define INITIAL_JIFFIES (static_cast<unsigned long>(static_cast<unsigned int>(-300 * HZ)))
#define MAX_JIFFY_OFFSET 0x3ffffffeUL

extern "C" {
extern volatile u64 jiffies_64;
extern volatile unsigned long jiffies;  // the low word of jiffies_64
u64 get_jiffies_64();
}

// a is after b, on wrapping differences.
static inline bool time_after(unsigned long a, unsigned long b) { return static_cast<long>(b - a) < 0; }
static inline bool time_before(unsigned long a, unsigned long b) { return time_after(b, a); }
static inline bool time_after_eq(unsigned long a, unsigned long b) { return static_cast<long>(a - b) >= 0; }
static inline bool time_before_eq(unsigned long a, unsigned long b) { return time_after_eq(b, a); }
static inline bool time_is_before_jiffies(unsigned long a) { return time_after(jiffies, a); }
static inline bool time_is_after_jiffies(unsigned long a) { return time_before(jiffies, a); }

extern "C" {
unsigned int jiffies_to_msecs(unsigned long j);
unsigned int jiffies_to_usecs(unsigned long j);
unsigned long msecs_to_jiffies(unsigned int m);
unsigned long usecs_to_jiffies(unsigned int u);
unsigned long nsecs_to_jiffies(u64 n);
u64 nsecs_to_jiffies64(u64 n);
long jiffies_to_clock_t(unsigned long x);
unsigned long clock_t_to_jiffies(unsigned long x);
u64 jiffies_64_to_clock_t(u64 x);
u64 nsec_to_clock_t(u64 x);
}

// msecs_to_jiffies itself: at HZ 1000 a clamp, which paths run every few
// ticks take inline.
static_assert(HZ == 1000);
static inline unsigned long msecs_to_jiffies_inline(unsigned int m) {
    return static_cast<int>(m) < 0 ? MAX_JIFFY_OFFSET : m;
}
