// Time with the tick running: the tick period against the wake-up timer
// (the simulator's virtual clock), hrtimers firing and reprogramming the
// device only for a new earliest expiry, and the mode the boot options ask.
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/setup.h>
#include <ulvek/brcmstb.h>
#include <ulvek/clockchips.h>
#include <ulvek/hrtimer.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/smp.h>
#include <ulvek/string.h>
#include <ulvek/tick.h>
#include <ulvek/timekeeping.h>

#include "kernel/time/tests/tick-running.h"
#include "tests/kernel/cpu-pin.h"

namespace {

// Waits on the wake-up timer, independent of the kernel's clocks.
void wktmr_wait(u32 ticks) {
    wktmr_time start;
    wktmr_read(&start);
    while (wktmr_elapsed(&start) < ticks) {
    }
}

struct hr_probe {
    hrtimer timer;
    ktime_t ran_at;
    unsigned hits;
};

hrtimer_restart hr_probe_fn(hrtimer* t) {
    hr_probe* p = container_of(t, hr_probe, timer);
    p->ran_at = ktime_get();
    p->hits++;
    return HRTIMER_NORESTART;
}

// A monotonic reading placed between two readings of the wake-up timer, in
// nanoseconds since `origin`. A cold clock read can take microseconds of
// cache misses, so the bracket, not the read, bounds where it was taken.
struct bracketed_read {
    ktime_t mono;
    s64 before_ns, after_ns;
};

s64 wktmr_ns_since(const wktmr_time* origin) { return static_cast<s64>(wktmr_elapsed(origin)) * 1000 / 27; }

bracketed_read read_mono_between(const wktmr_time* origin) {
    bracketed_read r;
    r.before_ns = wktmr_ns_since(origin);
    r.mono = ktime_get();
    r.after_ns = wktmr_ns_since(origin);
    return r;
}

}  // namespace

KTEST_SUITE(tick_period) {
    if (!tick_running(t)) return;
    KT_EXPECT_EQ(t, tick_period, 1000000ll);
    // 200 ms of the wake-up timer's 27 MHz are 200 ticks of jiffies and
    // 200 ms of monotonic time. Readings are taken with interrupts off: an
    // interrupt inside a bracket (a console flush after a warning takes
    // microseconds) would widen it.
    unsigned long flags;
    wktmr_time origin;
    local_irq_save(flags);
    wktmr_read(&origin);
    u64 j0 = get_jiffies_64();
    bracketed_read m0 = read_mono_between(&origin);
    local_irq_restore(flags);
    wktmr_wait(WKTMR_FREQ / 5);
    local_irq_save(flags);
    u64 j1 = get_jiffies_64();
    bracketed_read m1 = read_mono_between(&origin);
    local_irq_restore(flags);
    KT_EXPECT(t, j1 - j0 >= 199 && j1 - j0 <= 201);
    // The clock's step over the wait lies between the brackets' inner and
    // outer spans, give or take two timer ticks of rounding.
    s64 step = m1.mono - m0.mono;
    const s64 slack = 2 * 1000 / 27 + 1;
    KT_EXPECT(t, step >= m1.before_ns - m0.after_ns - slack);
    KT_EXPECT(t, step <= m1.after_ns - m0.before_ns + slack);
}

KTEST_SUITE(highres_mode) {
    if (!tick_running(t)) return;
    hrtimer_cpu_base* base = hrtimer_cpu_base_of(smp_processor_id());
    clockevent* dev = tick_get_device(smp_processor_id())->event_device;
    KT_ASSERT(t, dev != nullptr);
    KT_EXPECT_STREQ(t, dev->name, "MIPS");
    bool want_hres = !strstr(boot_command_line, "highres=off");
    KT_EXPECT_EQ(t, base->hres_active, want_hres ? 1 : 0);
    KT_EXPECT_EQ(t, tick_get_device(smp_processor_id())->mode, want_hres ? TICKDEV_ONESHOT : TICKDEV_PERIODIC);
    KT_EXPECT_EQ(t, base->clock_base[0].resolution, want_hres ? 1 : 1000000);
}

KTEST_SUITE(hrtimer_fires_and_reprograms) {
    if (!tick_running(t)) return;
    static hr_probe p, q;
    hrtimer_init(&p.timer, CLOCK_MONOTONIC, MODE_RELATIVE);
    p.timer.callback = hr_probe_fn;
    hrtimer_init(&q.timer, CLOCK_MONOTONIC, MODE_ABSOLUTE);
    q.timer.callback = hr_probe_fn;
    hrtimer_cpu_base* base = hrtimer_cpu_base_of(smp_processor_id());

    ktime_t start = ktime_get();
    hrtimer_start(&p.timer, 3 * NSEC_PER_MSEC, MODE_RELATIVE);
    wktmr_wait(WKTMR_FREQ / 100);  // 10 ms
    KT_EXPECT_EQ(t, p.hits, 1u);
    KT_EXPECT(t, p.ran_at >= start + 3 * NSEC_PER_MSEC);
    if (base->hres_active) KT_EXPECT(t, p.ran_at < start + 3 * NSEC_PER_MSEC + 200 * NSEC_PER_USEC);

    if (base->hres_active) {
        clockevent* dev = tick_get_device(smp_processor_id())->event_device;
        unsigned long flags;
        local_irq_save(flags);
        ktime_t next = base->expires_next;
        // A later timer leaves the device alone; an earlier one moves it.
        hrtimer_start(&q.timer, next + 5 * NSEC_PER_MSEC, MODE_ABSOLUTE);
        KT_EXPECT_EQ(t, base->expires_next, next);
        KT_EXPECT_EQ(t, dev->next_event, next);
        ktime_t now = ktime_get();
        ktime_t earlier = now + (next - now) / 2;
        if (next - now > 100 * NSEC_PER_USEC) {
            hrtimer_start(&q.timer, earlier, MODE_ABSOLUTE);
            KT_EXPECT_EQ(t, base->expires_next, earlier);
            KT_EXPECT_EQ(t, dev->next_event, earlier);
        }
        local_irq_restore(flags);
        wktmr_wait(WKTMR_FREQ / 100);
        KT_EXPECT_EQ(t, q.hits, 1u);
        KT_EXPECT_EQ(t, hrtimer_try_to_cancel(&q.timer), 0);
    }
}

// A timer on the real-time base, due between two ticks a few periods
// ahead: the ticks before it keep coming (each interrupt programs the next
// tick on the monotonic base, the earlier one), and the interrupt of the
// tick just before it programs the device for it, not for the next tick.
KTEST_SUITE(hrtimer_next_event_across_bases) {
    if (!tick_running(t)) return;
    cpu_pin pin(smp_processor_id());
    hrtimer_cpu_base* base = hrtimer_cpu_base_of(smp_processor_id());
    if (!base->hres_active) return;
    static hr_probe r;
    hrtimer_init(&r.timer, CLOCK_REALTIME, MODE_ABSOLUTE);
    r.timer.callback = hr_probe_fn;
    const hrtimer* tick = &tick_get_tick_sched(static_cast<int>(smp_processor_id()))->tick_timer;
    unsigned long flags;
    local_irq_save(flags);
    const ktime_t next_tick = hrtimer_get_expires(tick);
    const ktime_t due = next_tick + 3 * tick_period + tick_period / 2;
    hrtimer_start(&r.timer, due + base->clock_base[1].offset, MODE_ABSOLUTE);  // base 1: real time
    local_irq_restore(flags);
    wktmr_wait(WKTMR_FREQ / 1000 * 2 + WKTMR_FREQ / 5000);  // 2.2 ms
    KT_EXPECT(t, hrtimer_get_expires(tick) >= next_tick + 2 * tick_period);
    KT_EXPECT_EQ(t, r.hits, 0u);
    wktmr_wait(WKTMR_FREQ / 200);  // 5 ms
    KT_EXPECT_EQ(t, r.hits, 1u);
    KT_EXPECT(t, r.ran_at >= due && r.ran_at < due + 200 * NSEC_PER_USEC);
    hrtimer_cancel(&r.timer);
}
