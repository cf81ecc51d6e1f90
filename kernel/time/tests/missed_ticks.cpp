// The duty CPU's tick after interrupts were held off for several periods
// makes up every missed jiffy at once, and keeps them in step with the
// monotonic clock afterwards.
#include <asm/irqflags.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/smp.h>
#include <ulvek/tick.h>
#include <ulvek/timekeeping.h>

#include "tests/kernel/cpu-pin.h"
#include "tick-running.h"

namespace {

void spin_ns(s64 ns) {
    const ktime_t until = ktime_get() + ns;
    while (ktime_get() < until) {
    }
}

}  // namespace

KTEST_SUITE(duty_tick_makes_up_missed_jiffies) {
    if (!tick_running(t)) return;
    const int duty = read_once(tick_do_timer_cpu);
    KT_ASSERT(t, duty >= 0);
    cpu_pin pin(static_cast<unsigned>(duty));
    KT_ASSERT(t, static_cast<int>(smp_processor_id()) == duty);
    // Missed periods: none beyond the first, one, and several.
    const s64 held[] = {1, 2, 7};
    for (const s64 held_ms : held) {
        spin_ns(NSEC_PER_MSEC / 2);  // off the edge of a tick
        unsigned long flags;
        local_irq_save(flags);
        const u64 j0 = get_jiffies_64();
        const ktime_t m0 = ktime_get();
        spin_ns(held_ms * NSEC_PER_MSEC + NSEC_PER_MSEC / 4);
        KT_EXPECT_EQ(t, get_jiffies_64(), j0);  // nothing moved it meanwhile
        local_irq_restore(flags);
        spin_ns(NSEC_PER_MSEC / 8);  // the pending tick has run
        const u64 moved = get_jiffies_64() - j0;
        const s64 passed_ms = (ktime_get() - m0) / NSEC_PER_MSEC;
        KT_EXPECT(t, moved + 1 >= static_cast<u64>(passed_ms) &&
                         moved <= static_cast<u64>(passed_ms) + 1);
    }
}
