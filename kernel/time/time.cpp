// Conversions between the kernel's time units, and calendar conversion.
#include <ulvek/export.h>
#include <ulvek/fs.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktime.h>
#include <ulvek/math64.h>
#include <ulvek/time64.h>

// Converts between jiffies, clock ticks, seconds-based structures and nanoseconds, and serves the
// classic system calls that read and set the time. A jiffy is one millisecond here, which is why
// some conversions are a plain copy or a factor of 1000. Rounding differs by direction: timeouts
// given in time units round up to jiffies, while nsecs_to_jiffies64 and the conversions to clock
// ticks round down. Both settimeofday paths meet in do_sys_settimeofday, which checks the value
// and the permission before changing anything.
unsigned int jiffies_to_msecs(unsigned long j) { return j; }
EXPORT_SYMBOL(jiffies_to_msecs);
// The product is taken modulo 2^32: 4294967 jiffies, about 71 minutes, is the most that fits.
unsigned int jiffies_to_usecs(unsigned long j) { return j * 1000; }
EXPORT_SYMBOL(jiffies_to_usecs);

unsigned long msecs_to_jiffies(unsigned int m) { return msecs_to_jiffies_inline(m); }

unsigned long usecs_to_jiffies(unsigned int u) {
    if (u > MAX_JIFFY_OFFSET * 1000u) return MAX_JIFFY_OFFSET;
    // Rounds up so that a wait is not cut short: 1 and 1000 give 1 jiffy, 1001 gives 2, and 0
    // stays 0.
    return (u + 999) / 1000;
}
EXPORT_SYMBOL(usecs_to_jiffies);

// Rounds down: 1999999 ns is 1 jiffy.
u64 nsecs_to_jiffies64(u64 n) { return div_u64(n, NSEC_PER_SEC / HZ); }
EXPORT_SYMBOL(nsecs_to_jiffies64);
unsigned long nsecs_to_jiffies(u64 n) { return static_cast<unsigned long>(nsecs_to_jiffies64(n)); }
EXPORT_SYMBOL_GPL(nsecs_to_jiffies);

long jiffies_to_clock_t(unsigned long x) { return static_cast<long>(div_u64(static_cast<u64>(x) * TICK_NSEC, NSEC_PER_SEC / USER_HZ)); }
EXPORT_SYMBOL(jiffies_to_clock_t);

unsigned long clock_t_to_jiffies(unsigned long x) {
    // Values whose product would not fit saturate at the largest unsigned long.
    if (x >= ~0UL / (HZ / USER_HZ)) return ~0UL;
    return x * (HZ / USER_HZ);
}
EXPORT_SYMBOL(clock_t_to_jiffies);

u64 jiffies_64_to_clock_t(u64 x) { return div_u64(x * TICK_NSEC, NSEC_PER_SEC / USER_HZ); }
EXPORT_SYMBOL(jiffies_64_to_clock_t);
u64 nsec_to_clock_t(u64 x) { return div_u64(x, NSEC_PER_SEC / USER_HZ); }

namespace {
// Seconds and nanoseconds to jiffies, nanoseconds rounded up: constants
// scaled so the products fit 64 bits.
constexpr u64 SEC_CONVERSION = 4194304000ULL;  // 1000 jiffies per second << 22
// Rounded up from 2251799813.69. With the fraction cut off, 1000001 ns, which is 2000000 after the
// round-up term is added, would come out as 1 jiffy instead of 2.
constexpr u64 NSEC_CONVERSION = 2251799814ULL;  // (2^51 / 1e6), then >> 29 leaves << 22
constexpr int NSEC_JIFFIE_SC = 29;
constexpr int SEC_JIFFIE_SC = 22;
// 2^30 jiffies in whole seconds; longer times are clamped to this.
constexpr s32 MAX_SEC_IN_JIFFIES = 1073741;

unsigned long seconds_nsecs_to_jiffies(s64 sec, s64 nsec) {
    if (sec >= MAX_SEC_IN_JIFFIES) return MAX_SEC_IN_JIFFIES * 1000UL;
    u64 j = static_cast<u64>(sec) * SEC_CONVERSION;
    // Both parts are summed while still scaled by 2^22, and the fraction is dropped only at the
    // end. For 2 s and 1 ns the sum is 2000 + 1, so 2001 jiffies.
    j += (static_cast<u64>(nsec + NSEC_PER_MSEC - 1) * NSEC_CONVERSION) >> NSEC_JIFFIE_SC;
    return static_cast<unsigned long>(j >> SEC_JIFFIE_SC);
}
}  // namespace

unsigned long timespec_to_jiffies(const timespec* value) {
    return seconds_nsecs_to_jiffies(value->tv_sec, value->tv_nsec);
}
EXPORT_SYMBOL(timespec_to_jiffies);

unsigned long timeval_to_jiffies(const timeval* value) {
    return seconds_nsecs_to_jiffies(value->tv_sec, static_cast<s64>(value->tv_usec) * NSEC_PER_USEC);
}
EXPORT_SYMBOL(timeval_to_jiffies);

void jiffies_to_timespec(unsigned long jiffies, timespec* value) {
    u32 rem;
    value->tv_sec = static_cast<s32>(div_u64_rem(static_cast<u64>(jiffies) * TICK_NSEC, NSEC_PER_SEC, &rem));
    value->tv_nsec = static_cast<s32>(rem);
}
EXPORT_SYMBOL(jiffies_to_timespec);

void jiffies_to_timeval(unsigned long jiffies, timeval* value) {
    u32 rem;
    value->tv_sec = static_cast<s32>(div_u64_rem(static_cast<u64>(jiffies) * TICK_NSEC, NSEC_PER_SEC, &rem));
    value->tv_usec = static_cast<s32>(rem / NSEC_PER_USEC);
}
EXPORT_SYMBOL(jiffies_to_timeval);

// Carries one second per pass, so it suits nsec values only a few seconds out of range. {1, -1}
// becomes {0, 999999999}.
void set_normalized_timespec64(timespec64* ts, s64 sec, s64 nsec) {
    while (nsec >= NSEC_PER_SEC) {
        nsec -= NSEC_PER_SEC;
        ++sec;
    }
    while (nsec < 0) {
        nsec += NSEC_PER_SEC;
        --sec;
    }
    ts->tv_sec = sec;
    ts->tv_nsec = static_cast<s32>(nsec);
}
EXPORT_SYMBOL(set_normalized_timespec64);

void set_normalized_timespec(timespec* ts, s32 sec, s64 nsec) {
    timespec64 t;
    set_normalized_timespec64(&t, sec, nsec);
    ts->tv_sec = static_cast<s32>(t.tv_sec);
    ts->tv_nsec = t.tv_nsec;
}
EXPORT_SYMBOL(set_normalized_timespec);

timespec64 ns_to_timespec64(s64 nsec) {
    if (!nsec) return {0, 0};
    s32 rem;
    s64 sec = div_s64_rem(nsec, NSEC_PER_SEC, &rem);
    // Division truncates toward zero, but tv_nsec must not be negative: -1 ns divides into 0 and
    // -1, and becomes {-1, 999999999}.
    if (rem < 0) {
        sec--;
        rem += NSEC_PER_SEC;
    }
    return {sec, rem};
}
EXPORT_SYMBOL(ns_to_timespec64);

timespec ns_to_timespec(s64 nsec) {
    timespec64 t = ns_to_timespec64(nsec);
    return {static_cast<s32>(t.tv_sec), t.tv_nsec};
}
EXPORT_SYMBOL(ns_to_timespec);

timeval ns_to_timeval(s64 nsec) {
    timespec64 t = ns_to_timespec64(nsec);
    return {static_cast<s32>(t.tv_sec), t.tv_nsec / static_cast<s32>(NSEC_PER_USEC)};
}
EXPORT_SYMBOL(ns_to_timeval);

timespec timespec_add_safe(timespec lhs, timespec rhs) {
    timespec res;
    set_normalized_timespec(&res, lhs.tv_sec + rhs.tv_sec, static_cast<s64>(lhs.tv_nsec) + rhs.tv_nsec);
    if (res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec) res.tv_sec = TIME_T_MAX;
    return res;
}

timespec timespec_trunc(timespec t, unsigned gran) {
    // Granularities up to a millisecond leave the value as it is. Above that, 10000000 turns
    // 123456789 ns into 120000000.
    if (gran <= NSEC_PER_USEC * 1000) return t;
    if (gran == NSEC_PER_SEC)
        t.tv_nsec = 0;
    else
        t.tv_nsec -= t.tv_nsec % gran;
    return t;
}
EXPORT_SYMBOL(timespec_trunc);

timespec current_fs_time(const super_block* sb) { return timespec_trunc(current_kernel_time(), sb->s_time_gran); }
EXPORT_SYMBOL(current_fs_time);

// Counting the year from March puts the leap day last, so days before a
// month follow 367 * month / 12 (Gauss's calendar formula).
time64_t mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
                  unsigned int min, unsigned int sec) {
    int m = static_cast<int>(mon) - 2;
    int y = static_cast<int>(year);
    // January and February count as months 11 and 12 of the year before. For 1970-01-01, m is 11
    // and y is 1969; the terms add up to 719499, so the day number is 0.
    if (m <= 0) {
        m += 12;
        y -= 1;
    }
    s64 days = static_cast<s64>(y / 4 - y / 100 + y / 400 + 367 * m / 12 + static_cast<int>(day)) +
               static_cast<s64>(y) * 365 - 719499;
    // Fields are not range-checked but carry over: hour 24 gives midnight of the next day.
    return ((days * 24 + hour) * 60 + min) * 60 + sec;
}
EXPORT_SYMBOL(mktime64);

// The classic time system calls, and the timezone.
#include <asm/uaccess.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/security.h>
#include <ulvek/timekeeping.h>
#include <ulvek/timex.h>
#include <ulvek/timezone.h>

timezone sys_tz;
int persistent_clock_is_local;

namespace {
// Used up by the first call that passes a timezone, even if that call also sets the time or has an
// offset of zero.
constinit bool firsttime = true;
}  // namespace

extern "C" int do_sys_settimeofday(const timespec64* tv, const timezone* tz) {
    if (tv && !timespec64_valid(tv)) return -EINVAL;
    int error = cap_settime();
    if (error) return error;
    if (tz) {
        // Stored before the time is set, so the new timezone stays even if do_settimeofday64 then
        // refuses the time.
        sys_tz = *tz;
        if (firsttime) {
            firsttime = false;
            // A persistent clock that keeps local time: move onto UTC once.
            if (!tv && tz->tz_minuteswest) {
                persistent_clock_is_local = 1;
                // UTC is local time plus the minutes west: 300 moves the clock forward by 18000
                // seconds.
                timespec adjust = {tz->tz_minuteswest * 60, 0};
                return timekeeping_inject_offset(&adjust);
            }
        }
    }
    return tv ? do_settimeofday64(tv) : 0;
}

extern "C" long sys_time(s32* tloc) {
    s32 t = static_cast<s32>(get_seconds());
    if (tloc && copy_to_user(tloc, &t, sizeof(t))) return -EFAULT;
    return t;
}

extern "C" long sys_stime(const s32* tptr) {
    s32 t;
    if (copy_from_user(&t, tptr, sizeof(t))) return -EFAULT;
    int err = cap_settime();
    if (err) return err;
    timespec64 tv = {t, 0};
    (void)!do_settimeofday64(&tv);  // a refused value still answers 0
    return 0;
}

extern "C" long sys_gettimeofday(timeval* tv, timezone* tz) {
    if (tv) {
        timeval ktv;
        do_gettimeofday(&ktv);
        if (copy_to_user(tv, &ktv, sizeof(ktv))) return -EFAULT;
    }
    if (tz && copy_to_user(tz, &sys_tz, sizeof(sys_tz))) return -EFAULT;
    return 0;
}

extern "C" long sys_settimeofday(const timeval* tv, const timezone* tz) {
    timeval user_tv;
    timespec64 new_ts;
    timezone new_tz;
    if (tv) {
        if (copy_from_user(&user_tv, tv, sizeof(user_tv))) return -EFAULT;
        // The unsigned cast catches negative microseconds as well: -1 becomes 4294967295. The
        // limit also keeps the product below within 32 bits.
        if (user_tv.tv_sec < 0 || static_cast<u32>(user_tv.tv_usec) >= USEC_PER_SEC) return -EINVAL;
        new_ts = {user_tv.tv_sec, user_tv.tv_usec * static_cast<s32>(NSEC_PER_USEC)};
    }
    // Both arguments are copied in before anything is applied, so a bad pointer changes neither
    // time nor timezone.
    if (tz && copy_from_user(&new_tz, tz, sizeof(new_tz))) return -EFAULT;
    return do_sys_settimeofday(tv ? &new_ts : nullptr, tz ? &new_tz : nullptr);
}

extern "C" long sys_adjtimex(timex* txc_p) {
    timex txc;
    if (copy_from_user(&txc, txc_p, sizeof(txc))) return -EFAULT;
    int ret = do_adjtimex(&txc);
    // The structure is copied back even when do_adjtimex returns an error; a failed copy replaces
    // its result but does not undo an adjustment.
    return copy_to_user(txc_p, &txc, sizeof(txc)) ? -EFAULT : ret;
}
