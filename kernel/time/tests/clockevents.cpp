// Programming a clock-event device against a clock reading taken earlier
// (the timer interrupt's own): the clamps and errors of the usual path, in
// device ticks; and on the box's own device, a timer programmed that way
// from the tick fires on time with one interrupt per event; a device a
// module provides holds it while in use.
#include <ulvek/clockchips.h>
#include <ulvek/errno.h>
#include <ulvek/hrtimer.h>
#include <ulvek/jiffies.h>
#include <ulvek/module.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <asm/irqflags.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>
#include <ulvek/tick.h>
#include <ulvek/timekeeping.h>

#include "tests/kernel/cpu-pin.h"
#include "tests/kernel/log-count.h"
#include "tick-running.h"

namespace {

struct programmed {
    int calls;
    unsigned long ticks;
    u32 stamp;
    unsigned long min_ticks;
    int plain_calls;
};
constinit programmed seen;

constinit int counter_passed;  // what the fake device's counter says

int fake_next_event_from(unsigned long ticks, u32 stamp, unsigned long min_ticks, clockevent*) {
    seen.calls++;
    seen.ticks = ticks;
    seen.stamp = stamp;
    seen.min_ticks = min_ticks;
    return counter_passed ? -ETIME : 0;
}

int fake_next_event(unsigned long, clockevent*) {
    seen.plain_calls++;
    return 0;
}

// Two device ticks per microsecond: mult / 2^shift = 0.002 ticks per ns.
clockevent fake_device() {
    clockevent dev{};
    dev.set_next_event = fake_next_event;
    dev.set_next_event_from = fake_next_event_from;
    dev.mult = 8589935;  // 0.002 * 2^32, rounded up
    dev.shift = 32;
    dev.min_delta_ns = 4000;
    dev.max_delta_ns = 10000000;
    dev.mode = CE_MODE_ONESHOT;
    return dev;
}

}  // namespace

KTEST_SUITE(clockevents_program_from_reading) {
    const ktime_t now = 5000000000;
    struct {
        ktime_t ahead;  // expires - now
        int ret;
        int calls;
        unsigned long ticks;
    } const cases[] = {
        {-1, -ETIME, 0, 0},              // already past
        {0, -ETIME, 0, 0},               // due now: the usual path refuses it too
        {1000000, 0, 1, 2000},           // 1 ms: 2000 ticks after the stamp
        {500, 0, 1, 1},                  // nearer than the minimum: the device moves it out
        {50000000, 0, 1, 20000},         // beyond the largest delta: clamped to 10 ms
    };
    for (const auto& c : cases) {
        clockevent dev = fake_device();
        seen = {};
        KT_EXPECT_EQ(t, clockevents_program_event_from(&dev, now + c.ahead, now, 0x1234), c.ret);
        KT_EXPECT_EQ(t, dev.next_event, now + c.ahead);
        KT_EXPECT_EQ(t, seen.calls, c.calls);
        if (!c.calls) continue;
        KT_EXPECT_EQ(t, seen.ticks, c.ticks);
        KT_EXPECT_EQ(t, seen.stamp, 0x1234u);
        KT_EXPECT_EQ(t, seen.min_ticks, 8ul);
    }

    // A shut-down device keeps the time and programs nothing; one without
    // the slot, or a negative time, takes the usual path.
    clockevent dev = fake_device();
    dev.mode = CE_MODE_SHUTDOWN;
    seen = {};
    KT_EXPECT_EQ(t, clockevents_program_event_from(&dev, now + 1000000, now, 0), 0);
    KT_EXPECT(t, dev.next_event == now + 1000000 && !seen.calls && !seen.plain_calls);
    dev = fake_device();
    dev.set_next_event_from = nullptr;
    seen = {};
    KT_EXPECT_EQ(t, clockevents_program_event_from(&dev, ktime_get() + 1000000, now, 0), 0);
    KT_EXPECT(t, !seen.calls && seen.plain_calls == 1);

    // The counter has passed an event the reading put ahead: the clock is
    // read again, and an event still ahead of it is programmed (at least
    // the minimum away), not refused; one behind it is refused.
    counter_passed = 1;
    dev = fake_device();
    seen = {};
    ktime_t fresh = ktime_get();
    KT_EXPECT_EQ(t, clockevents_program_event_from(&dev, fresh + 1000000, fresh - 2000000, 0), 0);
    KT_EXPECT(t, seen.calls == 1 && seen.plain_calls == 1);
    seen = {};
    KT_EXPECT_EQ(t, clockevents_program_event_from(&dev, fresh - 1000, fresh - 2000000, 0), -ETIME);
    KT_EXPECT(t, seen.calls == 1 && !seen.plain_calls);
    counter_passed = 0;
}

namespace {

struct late_timer {
    hrtimer timer;
    ktime_t fired;
};
constinit late_timer late;

hrtimer_restart note_fired(hrtimer* timer) {
    container_of(timer, late_timer, timer)->fired = ktime_get();
    return HRTIMER_NORESTART;
}

}  // namespace

// A timer due between two ticks is programmed by the tick's interrupt from
// the clock reading it took on entry, after the tick's own work ran.
KTEST_SUITE(clockevents_timer_from_tick_on_time) {
    if (!tick_running(t)) return;
    cpu_pin pin(0);
    hrtimer_cpu_base* base = hrtimer_cpu_base_of(0);
    if (!base->hres_active) return;  // "highres=off": the tick programs every event itself
    constexpr int kTimers = 20;
    ktime_t worst = 0, earliest = KTIME_NEVER;
    for (int i = 0; i < kTimers; i++) {
        // Half a period past the next tick, so no start reprograms the device.
        unsigned long flags;
        local_irq_save(flags);
        ktime_t expires = base->expires_next + TICK_NSEC + TICK_NSEC / 2;
        local_irq_restore(flags);
        hrtimer_init(&late.timer, CLOCK_MONOTONIC, MODE_ABSOLUTE);
        late.timer.callback = note_fired;
        late.fired = 0;
        hrtimer_start(&late.timer, expires, MODE_ABSOLUTE);
        while (!read_once(late.fired)) cpu_relax();
        ktime_t lateness = late.fired - expires;
        if (lateness > worst) worst = lateness;
        if (lateness < earliest) earliest = lateness;
    }
    // Never early, and late only by the interrupt's way to the callback
    // (about a microsecond), not by the tick work that ran before.
    KT_EXPECT(t, earliest >= 0);
    KT_EXPECT(t, worst < 3000);
    pr_info("ktest: %s: lateness %lld to %lld ns\n", t->suite, earliest, worst);
}

// Each event costs one interrupt: none comes early and finds nothing due.
KTEST_SUITE(clockevents_one_interrupt_per_tick) {
    if (!tick_running(t)) return;
    cpu_pin pin(0);
    hrtimer_cpu_base* base = hrtimer_cpu_base_of(0);
    if (!base->hres_active) return;  // "highres=off": the tick programs every event itself
    unsigned long j0 = jiffies;
    u32 events0 = base->nr_events, retries0 = base->nr_retries;
    schedule_timeout_uninterruptible(50);
    unsigned long ticks = jiffies - j0;
    u32 events = base->nr_events - events0;
    KT_EXPECT(t, ticks >= 50);
    KT_EXPECT(t, events >= ticks - 1 && events <= ticks + 1);
    KT_EXPECT_EQ(t, base->nr_retries, retries0);
}

// Unbinding from the other CPU runs there: a spare device of that CPU is
// taken off the list, and its tick device, with no spare left to replace
// it, stays and is reported busy; a name nobody has is no device.
KTEST_SUITE(clockevents_unbind_other_cpu) {
    KT_ASSERT(t, cpu_online(1));
    cpu_pin on_first(0);
    KT_ASSERT(t, on_first.pinned());
    clockevent spare = fake_device();
    spare.name = "kt-spare";
    spare.rating = 1;
    spare.mode = CE_MODE_UNUSED;
    spare.served_cpus = cpumask_of_cpu(1);
    clockevents_register_device(&spare);
    KT_EXPECT_EQ(t, spare.mode, CE_MODE_UNUSED);
    KT_EXPECT_EQ(t, sysfs_unbind_tick_dev(1, "kt-spare\n", 9), 9);
    KT_EXPECT(t, list_empty(&spare.list));
    KT_EXPECT_EQ(t, sysfs_unbind_tick_dev(1, "kt-spare", 8), -ENODEV);

    char name[40];
    ssize_t n = sysfs_show_current_tick_dev(1, name);
    KT_ASSERT(t, n > 1);
    clockevent* own = tick_get_device(1)->event_device;
    KT_EXPECT_EQ(t, sysfs_unbind_tick_dev(1, name, static_cast<size_t>(n)), -EBUSY);
    KT_EXPECT(t, tick_get_device(1)->event_device == own);
}

namespace {
unsigned forced_calls;
int refuse_next_event(unsigned long, clockevent*) { return ++forced_calls == 1 ? -ETIME : 0; }
void no_mode(clock_event_mode, clockevent*) {}
}  // namespace

// The platform device's limits in nanoseconds, a past time with and
// without force, and the sysfs names.
KTEST_SUITE(clockevents_limits_and_names) {
    clockevent* platform_dev = tick_get_device(0)->event_device;
    KT_ASSERT(t, platform_dev != nullptr);
    KT_EXPECT(t, platform_dev->min_delta_ns >= 1000);
    KT_EXPECT(t, ((platform_dev->min_delta_ns * platform_dev->mult) >> platform_dev->shift) >= 0x300);
    KT_EXPECT(t, ((platform_dev->max_delta_ns * platform_dev->mult) >> platform_dev->shift) <= 0x7fffffffu);
    static char buf[64];
    KT_EXPECT_EQ(t, sysfs_show_current_tick_dev(0, buf), 5);
    KT_EXPECT_STREQ(t, buf, "MIPS\n");
    const char long_name[] = "a-name-of-thirty-two-characters!";
    static_assert(sizeof(long_name) == 33);
    KT_EXPECT_EQ(t, sysfs_unbind_tick_dev(0, long_name, 32), -EINVAL);

    clockevent dev = {};
    dev.set_next_event = refuse_next_event;
    dev.set_mode = no_mode;
    dev.mode = CE_MODE_ONESHOT;
    dev.mult = platform_dev->mult;
    dev.shift = platform_dev->shift;
    dev.min_delta_ns = platform_dev->min_delta_ns;
    dev.max_delta_ns = platform_dev->max_delta_ns;
    ktime_t past = ktime_get() - 1000000;
    KT_EXPECT_EQ(t, clockevents_program_event(&dev, past, false), -ETIME);
    KT_EXPECT(t, dev.next_event == past);
    KT_EXPECT_EQ(t, dev.retries, 0u);
    // Forced: one attempt at the minimum delta (refused once, then taken
    // on a later event that the device refuses and force falls back).
    forced_calls = 1;
    KT_EXPECT_EQ(t, clockevents_program_event(&dev, past, true), 0);
    KT_EXPECT_EQ(t, dev.retries, 1u);
    KT_EXPECT(t, dev.next_event > past);
    forced_calls = 0;
    KT_EXPECT_EQ(t, clockevents_program_event(&dev, ktime_get() + 1000000, true), 0);
    KT_EXPECT_EQ(t, dev.retries, 2u);
}

namespace {

// A one-shot device offered to CPU 1 (the caller runs there) that never
// raises an interrupt: tests put it in and take it out at once.
clockevent offered_device(const char* name, int rating, const cpumask* served) {
    clockevent dev = fake_device();
    dev.name = name;
    dev.set_mode = no_mode;
    dev.features = CE_FEAT_ONESHOT;
    dev.rating = rating;
    dev.mode = CE_MODE_UNUSED;
    dev.served_cpus = served;
    return dev;
}

}  // namespace

// A device a module provides holds the module while a CPU ticks on it and
// gives it back when it is replaced; a module on its way out lends no
// device. The platform device comes back as the replacement.
KTEST_SUITE(clockevents_owner_held) {
    KT_ASSERT(t, cpu_online(1));
    cpu_pin on_second(1);
    KT_ASSERT(t, on_second.pinned());
    static module owner;
    owner.load_state = MODULE_STATE_LIVE;
    atomic_set(&owner.ref_count, 1);
    clockevent* platform_dev = tick_get_device(1)->event_device;
    KT_ASSERT(t, platform_dev != nullptr);
    static clockevent owned;
    owned = offered_device("kt-owned", platform_dev->rating + 1, cpumask_of_cpu(1));
    owned.owner = &owner;
    clockevents_register_device(&owned);
    clockevent* adopted = tick_get_device(1)->event_device;
    unsigned long held = module_refcount(&owner);
    KT_EXPECT_EQ(t, sysfs_unbind_tick_dev(1, "kt-owned", 8), 8);
    KT_EXPECT(t, adopted == &owned);
    KT_EXPECT_EQ(t, held, 1ul);
    KT_EXPECT(t, tick_get_device(1)->event_device == platform_dev);
    KT_EXPECT_EQ(t, module_refcount(&owner), 0ul);

    owner.load_state = MODULE_STATE_GOING;
    owned.mode = CE_MODE_UNUSED;
    clockevents_register_device(&owned);
    KT_EXPECT(t, tick_get_device(1)->event_device == platform_dev);
    KT_EXPECT_EQ(t, owned.mode, CE_MODE_UNUSED);
    KT_EXPECT_EQ(t, module_refcount(&owner), 0ul);
    KT_EXPECT_EQ(t, sysfs_unbind_tick_dev(1, "kt-owned", 8), 8);
    KT_EXPECT(t, list_empty(&owned.list));
    if (tick_get_device(1)->event_device == &owned) sysfs_unbind_tick_dev(1, "kt-owned", 8);
}

// A shared device of the same rating does not displace a CPU's own.
KTEST_SUITE(clockevents_shared_device_loses) {
    KT_ASSERT(t, cpu_online(1));
    cpu_pin on_second(1);
    KT_ASSERT(t, on_second.pinned());
    clockevent* platform_dev = tick_get_device(1)->event_device;
    KT_ASSERT(t, platform_dev != nullptr);
    static clockevent shared;
    shared = offered_device("kt-shared", platform_dev->rating, cpu_possible_mask);
    shared.irq = -1;
    clockevents_register_device(&shared);
    KT_EXPECT(t, tick_get_device(1)->event_device == platform_dev);
    KT_EXPECT_EQ(t, shared.mode, CE_MODE_UNUSED);
    KT_EXPECT_EQ(t, sysfs_unbind_tick_dev(1, "kt-shared", 9), 9);
}

// The switch to one-shot mode refuses a CPU with no tick device, a dummy
// one and one without one-shot mode, and says why; the CPU's tick device
// stays as it was.
KTEST_SUITE(tick_oneshot_switch_refusals) {
    cpu_pin pin(0);
    KT_ASSERT(t, pin.pinned());
    static clockevent dummy, periodic_only;
    dummy = fake_device();
    dummy.name = "kt-dummy";
    dummy.features = CE_FEAT_ONESHOT | CE_FEAT_DUMMY;
    periodic_only = fake_device();
    periodic_only.name = "kt-periodic";
    periodic_only.features = CE_FEAT_PERIODIC;
    const struct {
        clockevent* dev;
        const char* why;
    } cases[] = {
        {nullptr, "Clockevents: could not switch to one-shot mode: no tick device\n"},
        {&dummy, "Clockevents: could not switch to one-shot mode: kt-dummy is not functional.\n"},
        {&periodic_only,
         "Clockevents: could not switch to one-shot mode: kt-periodic does not support one-shot mode.\n"},
    };
    tick_dev* td = tick_get_device(0);
    for (const auto& c : cases) {
        printk(KERN_INFO "ktest one-shot refusal follows\n");
        unsigned long flags;
        local_irq_save(flags);
        clockevent* own = td->event_device;
        tick_device_mode mode = td->mode;
        td->event_device = c.dev;
        int ret = tick_switch_to_oneshot(clockevents_handle_noop);
        td->event_device = own;
        bool kept = td->mode == mode && (!c.dev || c.dev->event_handler == nullptr);
        local_irq_restore(flags);
        KT_EXPECT_EQ(t, ret, -EINVAL);
        KT_EXPECT(t, kept);
        KT_EXPECT_EQ(t, log_count(c.why, "ktest one-shot refusal follows\n"), 1);
    }
}
