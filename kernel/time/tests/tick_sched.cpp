// The tick in high-resolution mode: the switch decision the timer soft
// interrupt asks for, and the sched timers of the two CPUs on one grid,
// CPU 1's a quarter period later with "skew_tick".
#include <asm/irqflags.h>
#include <ulvek/hrtimer.h>
#include <ulvek/ktest.h>
#include <ulvek/smp.h>
#include <ulvek/tick.h>

#include "tests/kernel/cpu-pin.h"

namespace {

// Another CPU rewrites its timer's 64-bit expiry every tick: read until
// two reads agree.
ktime_t sched_timer_expiry(int cpu) {
    const ktime_t* at = &tick_get_tick_sched(cpu)->tick_timer.entry.expires;
    for (;;) {
        ktime_t a = read_once(*at), b = read_once(*at);
        if (a == b) return a;
    }
}

}  // namespace

// Without tickless idle an allowed tickless switch is never taken; the
// high-resolution switch is offered once per notice.
KTEST_SUITE(tick_sched_switch_decision) {
    cpu_pin pin(0);
    KT_ASSERT(t, pin.pinned());
    unsigned long flags;
    local_irq_save(flags);
    tick_oneshot_notify();
    int tickless = tick_check_oneshot_change(1);
    int again = tick_check_oneshot_change(0);  // the notice was consumed
    tick_clock_notify();
    int highres = tick_check_oneshot_change(0);
    int twice = tick_check_oneshot_change(0);
    local_irq_restore(flags);
    KT_EXPECT_EQ(t, tickless, 0);
    KT_EXPECT_EQ(t, again, 0);
    KT_EXPECT_EQ(t, highres, 1);
    KT_EXPECT_EQ(t, twice, 0);
}

// Both sched timers stay on the grid of the first: CPU 1's lies
// (period / 2) / 2 CPUs after CPU 0's with "skew_tick", on it without.
KTEST_SUITE(tick_sched_timers_skew) {
    KT_ASSERT(t, cpu_online(1));
    if (!hrtimer_cpu_base_of(0)->hres_active || !hrtimer_cpu_base_of(1)->hres_active) return;
    s64 apart = (sched_timer_expiry(1) - sched_timer_expiry(0)) % tick_period;
    if (apart < 0) apart += tick_period;
    KT_EXPECT_EQ(t, apart, sched_skew_tick ? 250000ll : 0ll);
}
