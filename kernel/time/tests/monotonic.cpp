// CLOCK_MONOTONIC read on both CPUs at once never goes back: each side
// checks every reading against the newest one the other side published
// before it. Run also with the thread processors interleaved at random.
// And the monotonic family read on one CPU agrees across carried seconds.
#include <ulvek/hrtimer.h>
#include <ulvek/jiffies.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>
#include <ulvek/spinlock.h>
#include <ulvek/timekeeping.h>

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
        ktime_t raw = ktime_get_raw();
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
        // The coarse seconds are those of the last tick.
        if (secs > mono_after / NSEC_PER_SEC || secs < (mono - 2 * NSEC_PER_MSEC) / NSEC_PER_SEC) disagree++;
    }
    KT_EXPECT_EQ(t, backwards, 0u);
    KT_EXPECT_EQ(t, disagree, 0u);
}
