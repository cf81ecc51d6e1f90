// Nanosecond time values and the second/fraction records.
#pragma once

#include <ulvek/types.h>

using ktime_t = s64;

#define NSEC_PER_USEC 1000L
#define NSEC_PER_MSEC 1000000L
#define USEC_PER_SEC 1000000L
#define MSEC_PER_SEC 1000L
#define NSEC_PER_SEC 1000000000L
// All 64 bits set except the sign bit: 9223372036854775807 ns, about 292 years.
#define KTIME_MAX ((s64) ~((u64)1 << 63))
#define KTIME_NEVER KTIME_MAX
// The division rounds down to 9223372036 s, so any smaller whole number of seconds still has room
// for a full tv_nsec.
#define KTIME_SEC_MAX (KTIME_MAX / NSEC_PER_SEC)
#define TIME_T_MAX 0x7fffffffL

struct timespec {
    s32 tv_sec;
    s32 tv_nsec;
};
struct timespec64 {
    s64 tv_sec;
    s32 tv_nsec;
};
struct timeval {
    s32 tv_sec;
    s32 tv_usec;
};
static_assert(sizeof(timespec) == 8 && sizeof(timeval) == 8);

// Saturates instead of overflowing. The last second that is converted, 9223372035 with 999999999
// ns, still fits in an s64; from 9223372036 s on the result is KTIME_MAX.
static inline ktime_t timespec64_to_ktime(timespec64 ts) {
    if (ts.tv_sec >= KTIME_SEC_MAX) return KTIME_MAX;
    return ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec;
}
// Needs no clamp: even 2147483647 s is only about 2.1e18 ns, well below KTIME_MAX. The seconds are
// widened before the multiplication so that it is done in 64 bits.
static inline ktime_t timespec_to_ktime(timespec ts) {
    return static_cast<s64>(ts.tv_sec) * NSEC_PER_SEC + ts.tv_nsec;
}
// The cast checks both ends of the range at once: a tv_nsec of -1 becomes 4294967295 and fails the
// comparison.
static inline bool timespec64_valid(const timespec64* ts) {
    return ts->tv_sec >= 0 && static_cast<u32>(ts->tv_nsec) < NSEC_PER_SEC;
}
// The extra limit admits just the times that timespec64_to_ktime converts without saturating.
static inline bool timespec64_valid_strict(const timespec64* ts) {
    return timespec64_valid(ts) && ts->tv_sec < KTIME_SEC_MAX;
}
static inline bool timespec_valid(const timespec* ts) {
    return ts->tv_sec >= 0 && static_cast<u32>(ts->tv_nsec) < NSEC_PER_SEC;
}

extern "C" {
ktime_t ktime_add_safe(ktime_t lhs, ktime_t rhs);
u64 __ktime_divns(ktime_t kt, s64 div);
timespec ns_to_timespec(s64 nsec);
timespec64 ns_to_timespec64(s64 nsec);
timeval ns_to_timeval(s64 nsec);
void set_normalized_timespec(timespec* ts, s32 sec, s64 nsec);
void set_normalized_timespec64(timespec64* ts, s64 sec, s64 nsec);
timespec timespec_add_safe(timespec lhs, timespec rhs);
timespec timespec_trunc(timespec t, unsigned gran);
unsigned long timespec_to_jiffies(const timespec* value);
unsigned long timeval_to_jiffies(const timeval* value);
void jiffies_to_timespec(unsigned long jiffies, timespec* value);
void jiffies_to_timeval(unsigned long jiffies, timeval* value);
}

// The nanoseconds may exceed a second here; normalising carries them over. For 1.6 s + 2.7 s it
// gets 3 s and 1300000000 ns, which makes 4 s and 300000000 ns.
static inline timespec64 timespec64_add(timespec64 a, timespec64 b) {
    timespec64 r;
    set_normalized_timespec64(&r, a.tv_sec + b.tv_sec, static_cast<s64>(a.tv_nsec) + b.tv_nsec);
    return r;
}
// The nanosecond difference may be negative, hence the signed 64-bit argument: 5.2 s - 3.7 s
// passes 2 s and -500000000 ns, which makes 1 s and 500000000 ns.
static inline timespec64 timespec64_sub(timespec64 a, timespec64 b) {
    timespec64 r;
    set_normalized_timespec64(&r, a.tv_sec - b.tv_sec, static_cast<s64>(a.tv_nsec) - b.tv_nsec);
    return r;
}
static inline timespec64 ktime_to_timespec64(ktime_t kt) { return ns_to_timespec64(kt); }
