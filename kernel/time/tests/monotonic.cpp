// CLOCK_MONOTONIC read on both CPUs at once never goes back: each side
// checks every reading against the newest one the other side published
// before it. Run also with the thread processors interleaved at random.
// And the monotonic family read on one CPU agrees across carried seconds.
#include <ulvek/hrtimer.h>
#include <ulvek/jiffies.h>
#include <ulvek/kthread.h>
#include <ulvek/notifier.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>
#include <ulvek/spinlock.h>
#include <ulvek/timekeeping.h>
#include <ulvek/timex.h>

#include "tests/kernel/cpu-pin.h"
#include "tick-running.h"

namespace {

constexpr unsigned kReadings = 20000;

struct side {
    spinlock lock;   // guards: published (64 bits: no single-word atomics)
    s64 published;   // the newest reading, for the other side
    unsigned backwards;  // readings older than the other's last one
    s64 worst;           // how far back, in ns
};

constinit side sides[2];
constinit volatile int started;

void read_against(side* me, side* other) {
    for (unsigned i = 0; i < kReadings; i++) {
        spin_lock(&other->lock);
        s64 seen = other->published;
        spin_unlock(&other->lock);
        s64 now = ktime_get();
        if (now < seen) {
            me->backwards++;
            if (seen - now > me->worst) me->worst = seen - now;
        }
        spin_lock(&me->lock);
        me->published = now;
        spin_unlock(&me->lock);
    }
}

int second_reader(void*) {
    __atomic_add_fetch(&started, 1, __ATOMIC_ACQ_REL);
    read_against(&sides[1], &sides[0]);
    while (!kthread_should_stop()) schedule_timeout_uninterruptible(1);
    return 0;
}

}  // namespace

KTEST_SUITE(monotonic_across_cpus) {
    KT_ASSERT(t, cpu_online(1));
    cpu_pin pin(0);
    for (side& s : sides) {
        s = {};
        spin_lock_init(&s.lock);
    }
    started = 0;
    task_struct* k = kthread_create(second_reader, nullptr, "kt-mono");
    KT_ASSERT(t, !IS_ERR(k));
    get_task_struct(k);
    kthread_bind(k, 1);
    wake_up_process(k);
    while (!started) cpu_relax();
    read_against(&sides[0], &sides[1]);
    ignore_result(kthread_stop(k));
    put_task_struct(k);
    for (const side& s : sides) {
        if (!KT_EXPECT_EQ(t, s.backwards, 0u)) pr_err("ktest: monotonic time went back by up to %lld ns\n", s.worst);
    }
    KT_EXPECT(t, sides[0].published > 0 && sides[1].published > 0);
}

// The tick publishes part of the record on most ticks and all of it when a
// wall second is carried: across several carries, the clocks read from the
// record, from the fast copies and from the coarse seconds agree.
KTEST_SUITE(monotonic_clocks_agree_across_seconds) {
    if (!tick_running(t)) return;
    ktime_t last = 0;
    unsigned disagree = 0, backwards = 0;
    for (int i = 0; i < 50; i++) {  // 2.5 s: two or three carries
        schedule_timeout_uninterruptible(msecs_to_jiffies(50));
        ktime_t mono = ktime_get();
        s64 fast = static_cast<s64>(ktime_get_mono_fast_ns());
        timespec64 raw_before, raw_after;
        getrawmonotonic64(&raw_before);
        ktime_t raw = ktime_get_raw();
        getrawmonotonic64(&raw_after);
        time64_t secs = ktime_get_seconds();
        timespec64 ts;
        ktime_get_ts64(&ts);
        ktime_t mono_after = ktime_get();
        if (mono < last) backwards++;
        last = mono_after;
        // Read in this order, each lies between its neighbours; raw time
        // runs at the clock's own rate, which nothing steers here.
        const ktime_t from_ts = ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec;
        if (fast < mono || fast > mono_after || from_ts < mono || from_ts > mono_after) disagree++;
        if (raw > mono_after + NSEC_PER_MSEC || raw < mono - NSEC_PER_MSEC) disagree++;
        // Raw time as nanoseconds and as a timespec are one clock.
        if (raw < timespec64_to_ktime(raw_before) || raw > timespec64_to_ktime(raw_after)) disagree++;
        // The coarse seconds are those of the last tick.
        if (secs > mono_after / NSEC_PER_SEC || secs < (mono - 2 * NSEC_PER_MSEC) / NSEC_PER_SEC) disagree++;
    }
    KT_EXPECT_EQ(t, backwards, 0u);
    KT_EXPECT_EQ(t, disagree, 0u);
}

namespace {

// How far the monotonic clock moved ahead of raw time over `ms`.
s64 mono_gain_over(unsigned ms) {
    ktime_t mono = ktime_get(), raw = ktime_get_raw();
    schedule_timeout_uninterruptible(msecs_to_jiffies(ms));
    return (ktime_get() - mono) - (ktime_get_raw() - raw);
}

s32 set_frequency_ppm(s32 ppm) {
    timex x{};
    x.modes = ADJ_FREQUENCY;
    x.freq = ppm * 65536;
    return do_adjtimex(&x);
}

s32 set_tick_usec(s32 usec) {
    timex x{};
    x.modes = ADJ_TICK;
    x.tick = usec;
    return do_adjtimex(&x);
}

}  // namespace

// NTP's frequency steers the clock: +500 ppm gains about 500 us a second on
// raw time, and back at 0 the rate is raw time's again (a tick that kept
// the old steering would show in either); steered slower, the clock never
// steps back at a tick.
KTEST_SUITE(frequency_steers_the_clock) {
    if (!tick_running(t)) return;
    const s64 before = mono_gain_over(1000);  // earlier suites' slews may linger
    KT_ASSERT(t, set_frequency_ppm(500) >= 0);
    ignore_result(mono_gain_over(200));  // the steering settles
    const s64 fast = mono_gain_over(1000);
    // Between ticks the clock runs at the steered rate too: with a tick 5 %
    // short, a reading made at the unsteered rate would pass the time the
    // next tick accumulates (by 50 us), and step back there.
    // A tick as much long then wins back what the short one lost, so later
    // suites find the clock beside raw time again.
    const s64 lead = ktime_get() - ktime_get_raw();
    KT_ASSERT(t, set_tick_usec(USER_HZ * 95) >= 0);
    ignore_result(mono_gain_over(200));
    unsigned backwards = 0;
    ktime_t last = ktime_get();
    for (const ktime_t end = last + 50 * NSEC_PER_MSEC; last < end;) {
        const ktime_t now = ktime_get();
        if (now < last) backwards++;
        last = now;
    }
    KT_ASSERT(t, set_tick_usec(USER_HZ * 105) >= 0);
    for (int ms = 0; ms < 1000 && ktime_get() - ktime_get_raw() < lead; ms++)
        schedule_timeout_uninterruptible(1);
    KT_ASSERT(t, set_tick_usec(USER_HZ * 100) >= 0);
    KT_EXPECT_EQ(t, backwards, 0u);
    KT_EXPECT(t, ktime_get() - ktime_get_raw() - lead < 200 * NSEC_PER_USEC);
    KT_ASSERT(t, set_frequency_ppm(0) >= 0);
    ignore_result(mono_gain_over(200));
    const s64 back = mono_gain_over(1000);
    pr_info("ktest: ahead of raw time a second: %lld ns, at +500 ppm %lld ns, back at 0 %lld ns\n", before, fast,
            back);
    KT_EXPECT(t, before > -20 * NSEC_PER_USEC && before < 20 * NSEC_PER_USEC);
    KT_EXPECT(t, fast - before > 450 * NSEC_PER_USEC && fast - before < 550 * NSEC_PER_USEC);
    KT_EXPECT(t, back - before > -20 * NSEC_PER_USEC && back - before < 20 * NSEC_PER_USEC);
}

namespace {

struct gtod_watch {
    notifier nb;
    unsigned calls, set_calls;
};

int gtod_seen(notifier* nb, unsigned long was_set, void* tk) {
    auto* w = container_of(nb, gtod_watch, nb);
    if (tk) w->calls++;
    if (was_set) w->set_calls++;
    return 0;
}

}  // namespace

// A watcher of the timekeeper hears of it at once (as a setting), then at
// every tick's update, and nothing after it leaves.
KTEST_SUITE(pvclock_gtod_watchers) {
    if (!tick_running(t)) return;
    gtod_watch w = {{gtod_seen, nullptr, 0}, 0, 0};
    KT_ASSERT(t, pvclock_gtod_register_notifier(&w.nb) == 0);
    KT_EXPECT_EQ(t, w.calls, 1u);
    KT_EXPECT_EQ(t, w.set_calls, 1u);
    schedule_timeout_uninterruptible(5);
    KT_EXPECT(t, w.calls >= 5);
    KT_EXPECT_EQ(t, w.set_calls, 1u);
    KT_EXPECT_EQ(t, pvclock_gtod_unregister_notifier(&w.nb), 0);
    unsigned seen = w.calls;
    schedule_timeout_uninterruptible(2);
    KT_EXPECT_EQ(t, w.calls, seen);
}
