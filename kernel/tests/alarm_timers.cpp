// Alarm timers: the alarm clock ids refuse every POSIX call, the forward
// arithmetic, an in-kernel alarm that fires, re-arms itself and stops, and
// timer files on the alarm clocks.
#include <asm/uaccess.h>
#include <ulvek/alarmtimer.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>
#include <ulvek/timekeeping.h>
#include <ulvek/timerfd.h>

#include "tests/kernel/hr_sleep.h"

extern "C" {
long sys_clock_gettime(int which, timespec* tp);
long sys_clock_nanosleep(int which, int flags, const timespec* rqtp, timespec* rmtp);
long sys_timer_create(int which, void* usev, int* created_id);
long sys_timerfd_create(int clockid, int flags);
long sys_timerfd_settime(int ufd, int flags, const void* utmr, void* otmr);
long sys_timerfd_gettime(int ufd, void* otmr);
long sys_read(unsigned int fd, char* buf, size_t count);
long sys_close(unsigned int fd);
}

namespace {

constexpr int CLOCK_REALTIME_ALARM = 8;
constexpr int CLOCK_BOOTTIME_ALARM = 9;
constexpr ktime_t MS = 1000000;

volatile int fired;

struct itimerspec32 {
    timespec interval;
    timespec value;
};

long read_ticks(int fd, u64* v) { return sys_read(fd, reinterpret_cast<char*>(v), sizeof(*v)); }

alarmtimer_restart three_times(alarm* a, ktime_t now) {
    fired = fired + 1;
    if (fired == 3) return ALARMTIMER_NORESTART;
    alarm_forward(a, now, MS);
    return ALARMTIMER_RESTART;
}

}  // namespace

KTEST_SUITE(alarm_timers) {
    timespec ts = {0, 1000};
    int id = -1;
    KT_EXPECT_EQ(t, sys_clock_gettime(CLOCK_REALTIME_ALARM, &ts), -EINVAL);
    KT_EXPECT_EQ(t, sys_timer_create(CLOCK_BOOTTIME_ALARM, nullptr, &id), -ENOTSUPP);
    KT_EXPECT_EQ(t, sys_clock_nanosleep(CLOCK_REALTIME_ALARM, 0, &ts, nullptr), -ENOTSUPP);
    KT_EXPECT(t, alarmtimer_get_rtcdev() == nullptr);

    // Forwarding by 100 from an expiry of 1000.
    static constexpr struct {
        ktime_t now;
        u64 overruns;
        ktime_t expires;
    } cases[] = {
        {999, 0, 1000},   // not yet due: nothing moves
        {1050, 1, 1100},  // within one interval
        {1100, 2, 1200},  // exactly one interval late: the expiry must pass now
        {1350, 4, 1400},
    };
    alarm a;
    alarm_init(&a, ALARM_BOOTTIME, three_times);
    for (const auto& c : cases) {
        a.node.expires = 1000;
        KT_EXPECT_EQ(t, alarm_forward(&a, c.now, 100), c.overruns);
        KT_EXPECT_EQ(t, a.node.expires, c.expires);
    }

    // Started 1 ms ahead, it fires three times 1 ms apart, then leaves the queue.
    fired = 0;
    alarm_start_relative(&a, MS);
    KT_EXPECT(t, a.state & ALARMTIMER_STATE_ENQUEUED);
    for (int i = 0; i < 200 && fired < 3; i++) schedule_timeout_uninterruptible(1);
    KT_EXPECT_EQ(t, fired, 3);
    KT_EXPECT(t, !(a.state & ALARMTIMER_STATE_ENQUEUED));
    KT_EXPECT_EQ(t, alarm_cancel(&a), 0);

    // Cancelled before it is due: it never fires.
    alarm_start_relative(&a, 1000 * MS);
    KT_EXPECT(t, alarm_expires_remaining(&a) > 900 * MS);
    KT_EXPECT_EQ(t, alarm_try_to_cancel(&a), 1);
    KT_EXPECT(t, !(a.state & ALARMTIMER_STATE_ENQUEUED));
    KT_EXPECT_EQ(t, fired, 3);
}

// Timer files on the alarm clocks run on alarms and fire like those on the
// clock each follows: periodic on either, absolute on the realtime one.
KTEST_SUITE(timerfd_on_alarm_clocks) {
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    static constexpr int clocks[] = {CLOCK_REALTIME_ALARM, CLOCK_BOOTTIME_ALARM};
    for (int clock : clocks) {
        int tf = static_cast<int>(sys_timerfd_create(clock, TFD_NONBLOCK));
        KT_ASSERT(t, tf >= 0);
        u64 v = 0;
        itimerspec32 per = {{0, 1000000}, {0, 1000000}};
        KT_EXPECT_EQ(t, sys_timerfd_settime(tf, 0, &per, nullptr), 0);
        KT_EXPECT_EQ(t, read_ticks(tf, &v), -EAGAIN);
        ktest_hr_sleep_ms(10);
        KT_EXPECT_EQ(t, read_ticks(tf, &v), 8);
        KT_EXPECT(t, v >= 9 && v <= 12);
        itimerspec32 cur = {};
        KT_EXPECT_EQ(t, sys_timerfd_gettime(tf, &cur), 0);
        KT_EXPECT(t, cur.value.tv_sec == 0 && cur.value.tv_nsec > 0 && cur.value.tv_nsec <= 1000000);
        KT_EXPECT_EQ(t, cur.interval.tv_nsec, 1000000);
        if (clock == CLOCK_REALTIME_ALARM) {
            timespec64 now = ns_to_timespec64(ktime_get_real() + 2 * MS);
            itimerspec32 at = {{0, 0}, {static_cast<s32>(now.tv_sec), static_cast<s32>(now.tv_nsec)}};
            KT_EXPECT_EQ(t, sys_timerfd_settime(tf, TFD_TIMER_ABSTIME, &at, nullptr), 0);
            ktest_hr_sleep_ms(4);
            KT_EXPECT_EQ(t, read_ticks(tf, &v), 8);
            KT_EXPECT_EQ(t, v, 1ull);
        }
        KT_EXPECT_EQ(t, sys_close(tf), 0);
    }
    set_fs(old_fs);
}
