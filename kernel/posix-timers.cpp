// POSIX clocks: the clock kinds by id and the clock system calls. Negative
// ids name CPU-time clocks of a thread or a process.
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/hrtimer.h>
#include <ulvek/jiffies.h>
#include <ulvek/posix-timers.h>
#include <ulvek/sched.h>
#include <ulvek/timekeeping.h>
#include <ulvek/timex.h>

extern "C" {
long sys_clock_gettime(int which, timespec* tp);
long sys_clock_settime(int which, const timespec* tp);
long sys_clock_getres(int which, timespec* tp);
long sys_clock_adjtime(int which, timex* utx);
long sys_clock_nanosleep(int which, int flags, const timespec* rqtp, timespec* rmtp);
int do_sys_settimeofday(const timespec64* tv, const struct timezone* tz);
}

namespace {

constexpr int MAX_CLOCKS = 16;
constexpr int TIMER_ABSTIME = 1;

timespec to_timespec(const timespec64& ts) { return {static_cast<s32>(ts.tv_sec), ts.tv_nsec}; }

int hr_getres(int which, timespec* tp) { return hrtimer_get_res(which, tp); }
int coarse_getres(int, timespec* tp) {
    *tp = {0, static_cast<s32>(TICK_NSEC)};
    return 0;
}

int realtime_get(int, timespec* tp) {
    timespec64 ts;
    getnstimeofday64(&ts);
    *tp = to_timespec(ts);
    return 0;
}
int realtime_set(int, const timespec* tp) {
    timespec64 ts = {tp->tv_sec, tp->tv_nsec};
    return do_sys_settimeofday(&ts, nullptr);
}
int realtime_adj(int, timex* tx) { return do_adjtimex(tx); }
int monotonic_get(int, timespec* tp) {
    timespec64 ts;
    ktime_get_ts64(&ts);
    *tp = to_timespec(ts);
    return 0;
}
int monotonic_raw_get(int, timespec* tp) {
    timespec64 ts;
    getrawmonotonic64(&ts);
    *tp = to_timespec(ts);
    return 0;
}
int realtime_coarse_get(int, timespec* tp) {
    *tp = current_kernel_time();
    return 0;
}
int monotonic_coarse_get(int, timespec* tp) {
    *tp = to_timespec(get_monotonic_coarse64());
    return 0;
}
int boottime_get(int, timespec* tp) {
    *tp = ns_to_timespec(ktime_get_boottime());
    return 0;
}
int tai_get(int, timespec* tp) {
    *tp = ns_to_timespec(ktime_get_clocktai());
    return 0;
}

// A sleep on an hrtimer of the clock, absolute or relative; the time left
// goes to *remaining when a signal ends a relative sleep.
int common_nsleep(int which, int flags, timespec* request, timespec* remaining) {
    int mode = flags & TIMER_ABSTIME ? MODE_ABSOLUTE : MODE_RELATIVE;
    hrtimer_sleeper t;
    hrtimer_init(&t.timer, which, mode);
    hrtimer_set_expires_range_ns(&t.timer, timespec_to_ktime(*request), current->timer_slack_ns);
    if (do_nanosleep(&t, mode)) return 0;
    // An absolute sleep is simply restarted; a relative one reports the rest.
    if (mode == MODE_ABSOLUTE) return -ERESTARTNOHAND;
    ktime_t rem = hrtimer_get_remaining(&t.timer);
    if (rem <= 0) return 0;
    *remaining = ns_to_timespec(rem);
    return -EINTR;
}

constexpr posix_clock_kind hr_clock(int (*get)(int, timespec*), int (*set)(int, const timespec*) = nullptr,
                                    int (*adj)(int, timex*) = nullptr) {
    return {.clock_getres = hr_getres, .clock_set = set, .clock_get = get, .clock_adj = adj, .nsleep = common_nsleep};
}
constexpr posix_clock_kind read_only_clock(int (*getres)(int, timespec*), int (*get)(int, timespec*)) {
    return {.clock_getres = getres, .clock_set = nullptr, .clock_get = get, .clock_adj = nullptr, .nsleep = nullptr};
}

// Ids 8 and 9 (the alarm clocks) and 10, 12..15 are not present.
constinit const posix_clock_kind posix_clocks[MAX_CLOCKS] = {
    [CLOCK_REALTIME] = hr_clock(realtime_get, realtime_set, realtime_adj),
    [CLOCK_MONOTONIC] = hr_clock(monotonic_get),
    [CLOCK_PROCESS_CPUTIME_ID] = {},
    [CLOCK_THREAD_CPUTIME_ID] = {},
    [CLOCK_MONOTONIC_RAW] = read_only_clock(hr_getres, monotonic_raw_get),
    [CLOCK_REALTIME_COARSE] = read_only_clock(coarse_getres, realtime_coarse_get),
    [CLOCK_MONOTONIC_COARSE] = read_only_clock(coarse_getres, monotonic_coarse_get),
    [CLOCK_BOOTTIME] = hr_clock(boottime_get),
    [8] = {}, [9] = {}, [10] = {},
    [CLOCK_TAI] = hr_clock(tai_get),
};

const posix_clock_kind* clockid_to_kind(int id) {
    if (id < 0) return cpuclock_which(id) == CLOCKFD ? nullptr : &clock_posix_cpu;
    if (id == CLOCK_PROCESS_CPUTIME_ID) return &clock_process;
    if (id == CLOCK_THREAD_CPUTIME_ID) return &clock_thread;
    if (id >= MAX_CLOCKS || !posix_clocks[id].clock_getres) return nullptr;
    return &posix_clocks[id];
}

}  // namespace

long sys_clock_settime(int which, const timespec* tp) {
    const posix_clock_kind* kind = clockid_to_kind(which);
    if (!kind || !kind->clock_set) return -EINVAL;
    timespec ts;
    if (copy_from_user(&ts, tp, sizeof(ts))) return -EFAULT;
    return kind->clock_set(which, &ts);
}

long sys_clock_gettime(int which, timespec* tp) {
    const posix_clock_kind* kind = clockid_to_kind(which);
    if (!kind) return -EINVAL;
    timespec ts;
    int err = kind->clock_get(which, &ts);
    if (!err && copy_to_user(tp, &ts, sizeof(ts))) return -EFAULT;
    return err;
}

long sys_clock_getres(int which, timespec* tp) {
    const posix_clock_kind* kind = clockid_to_kind(which);
    if (!kind) return -EINVAL;
    timespec ts;
    int err = kind->clock_getres(which, &ts);
    if (!err && tp && copy_to_user(tp, &ts, sizeof(ts))) return -EFAULT;
    return err;
}

long sys_clock_adjtime(int which, timex* utx) {
    const posix_clock_kind* kind = clockid_to_kind(which);
    if (!kind) return -EINVAL;
    if (!kind->clock_adj) return -EOPNOTSUPP;
    timex ktx;
    if (copy_from_user(&ktx, utx, sizeof(ktx))) return -EFAULT;
    int err = kind->clock_adj(which, &ktx);
    if (err >= 0 && copy_to_user(utx, &ktx, sizeof(ktx))) return -EFAULT;
    return err;
}

long sys_clock_nanosleep(int which, int flags, const timespec* rqtp, timespec* rmtp) {
    const posix_clock_kind* kind = clockid_to_kind(which);
    if (!kind) return -EINVAL;
    if (!kind->nsleep) return -EOPNOTSUPP;
    timespec t;
    if (copy_from_user(&t, rqtp, sizeof(t))) return -EFAULT;
    if (!timespec_valid(&t)) return -EINVAL;
    timespec rem;
    int err = kind->nsleep(which, flags, &t, &rem);
    if (err == -EINTR && rmtp && copy_to_user(rmtp, &rem, sizeof(rem))) return -EFAULT;
    return err;
}
