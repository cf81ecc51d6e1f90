// The CPU timer programmed from a counter stamp, at the full clock rate and
// with the platform's clock slowed (its ticks ratio set).
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <ulvek/brcmstb.h>
#include <ulvek/clockchips.h>
#include <ulvek/errno.h>
#include <ulvek/hrtimer.h>
#include <ulvek/ktest.h>
#include <ulvek/smp.h>
#include <ulvek/tick.h>

#include "kernel/time/tests/tick-running.h"
#include "tests/kernel/cpu-pin.h"

// The tick's way of programming its next event from a counter stamp taken
// with the clock reading: Compare lands at the stamp plus the ticks (scaled
// when the CPU clock is slowed), an event nearer than the minimum moves out
// to it, and one the counter has passed is refused with Compare untouched.
KTEST_SUITE(timer_program_from_stamp) {
    if (!tick_running(t)) return;
    cpu_pin pin(smp_processor_id());
    clockevent* cd = tick_get_device(static_cast<int>(smp_processor_id()))->event_device;
    KT_ASSERT(t, cd != nullptr && cd->set_next_event_from != nullptr);
    constexpr u32 kHalf = 0x8000;  // the ratio's 16.16 fixed point
    struct {
        u32 ratio;
        s32 stamp_back;  // the stamp this far before the counter
        u32 ticks, min;
        int ret;
        u32 want;        // Compare - stamp; 0: the minimum from the counter
    } const cases[] = {
        {0, 0, 200000, 0x300, 0, 200000},
        {0, 199900, 200000, 0x300, 0, 0},
        {0, 400000, 200000, 0x300, -ETIME, 0},
        {kHalf, 0, 200000, 0x300, 0, 100000},
        {kHalf, 99900, 200000, 0x600, 0, 0},
        {kHalf, 200000, 200000, 0x300, -ETIME, 0},
    };
    unsigned long flags;
    local_irq_save(flags);
    const u32 saved_ratio = fixup_ticks_ratio;
    for (const auto& c : cases) {
        fixup_ticks_ratio = c.ratio;
        const u32 before = read_c0_compare();
        const u32 now = read_c0_count();
        const u32 stamp = now - static_cast<u32>(c.stamp_back);
        const int ret = cd->set_next_event_from(c.ticks, stamp, c.min, cd);
        const u32 compare = read_c0_compare(), after = read_c0_count();
        KT_EXPECT_EQ(t, ret, c.ret);
        if (c.ret) {
            KT_EXPECT_EQ(t, compare, before);
        } else if (c.want) {
            KT_EXPECT_EQ(t, compare - stamp, c.want);
        } else {
            const u32 min = c.ratio ? c.min / 2 : c.min;
            KT_EXPECT(t, compare - now >= min && compare - after <= min);
        }
    }
    fixup_ticks_ratio = saved_ratio;
    local_irq_restore(flags);
    hrtimer_peek_ahead_timers();  // the tick's next event is programmed again
}
