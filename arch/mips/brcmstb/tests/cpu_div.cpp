// The CPU clock divider through its attribute: only 1, 2, 4 and 8 are
// taken; a divided core runs its loops slower in wall time (the wake-up
// timer) while delays, the clock, jiffies and hrtimers stay right.
#include <asm/delay.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <ulvek/brcmstb.h>
#include <ulvek/errno.h>
#include <ulvek/hrtimer.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/smp.h>
#include <ulvek/timekeeping.h>

#include "kernel/time/tests/tick-running.h"
#include "tests/kernel/sysfs-files.h"

namespace {

constexpr const char* kDiv = "devices/platform/brcmstb/cpu_div";

// Wake-up timer ticks (27 per microsecond) taken by fn.
template <class F>
u32 wall_ticks(F fn) {
    wktmr_time start;
    wktmr_read(&start);
    fn();
    return wktmr_elapsed(&start);
}

struct speed {
    u32 loop_ticks;    // 200,000 raw delay loops
    u32 udelay_ticks;  // udelay(2000)
    s64 mono_ns;       // monotonic step over 20 ms of the wake-up timer
    u64 jiffies;       // jiffies over the same
    s64 hr_late_ns;    // how late a 5 ms hrtimer sleep ends
};

struct hr_wait {
    hrtimer timer;
    volatile bool done;
};

hrtimer_restart wake(hrtimer* t) {
    container_of(t, hr_wait, timer)->done = true;
    return HRTIMER_NORESTART;
}

void wktmr_spin(u32 ticks) {
    wktmr_time start;
    wktmr_read(&start);
    while (wktmr_elapsed(&start) < ticks) {
    }
}

speed measure() {
    speed s;
    unsigned long flags;
    local_irq_save(flags);
    s.loop_ticks = wall_ticks([] { __delay(200000); });
    s.udelay_ticks = wall_ticks([] { udelay(2000); });
    local_irq_restore(flags);
    ktime_t m0 = ktime_get();
    u64 j0 = get_jiffies_64();
    wktmr_spin(WKTMR_FREQ / 50);
    s.mono_ns = ktime_get() - m0;
    s.jiffies = get_jiffies_64() - j0;
    static hr_wait w;
    hrtimer_init(&w.timer, CLOCK_MONOTONIC, MODE_RELATIVE);
    w.timer.callback = wake;
    w.done = false;
    wktmr_time start;
    wktmr_read(&start);
    hrtimer_start(&w.timer, 5 * NSEC_PER_MSEC, MODE_RELATIVE);
    while (!w.done && wktmr_elapsed(&start) < WKTMR_FREQ / 10) {
    }
    s.hr_late_ns = static_cast<s64>(wktmr_elapsed(&start)) * 1000 / 27 - 5 * NSEC_PER_MSEC;
    pr_info("ktest: cpu_div %d: loops %u, udelay %u ticks, clock %lld ns, %llu jiffies, sleep %lld ns late\n",
            cpu_div, s.loop_ticks, s.udelay_ticks, s.mono_ns, s.jiffies, s.hr_late_ns);
    return s;
}

}  // namespace

KTEST_SUITE(cpu_divider) {
    if (!tick_running(t)) return;
    sysfs_files sys("/ktcpudiv");
    KT_ASSERT(t, sys.mounted());
    char buf[16];
    static const char* const bad_values[] = {"3", "0", "16", "x", "-8"};
    for (const char* bad : bad_values)
        KT_EXPECT_EQ(t, sys.write(kDiv, bad), static_cast<long>(-EINVAL));
    KT_EXPECT(t, sys.read(kDiv, buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "1\n");

    const speed full = measure();
    KT_EXPECT_EQ(t, sys.write(kDiv, "8"), 1L);
    KT_EXPECT(t, sys.read(kDiv, buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "8\n");
    KT_EXPECT_EQ(t, (read_c0_brcm_mode() >> 28) & 7, 7u);
    const speed slow = measure();
    KT_EXPECT_EQ(t, sys.write(kDiv, "2"), 1L);
    const speed half = measure();
    KT_EXPECT_EQ(t, sys.write(kDiv, "1"), 1L);
    KT_EXPECT_EQ(t, (read_c0_brcm_mode() >> 28) & 7, 0u);
    const speed back = measure();

    // The core is slower: the same loops take the divisor's multiple. The
    // two threads share one pipeline, so the other CPU's work (its tick,
    // the console) takes its share too, a larger one at a lower speed.
    KT_EXPECT(t, slow.loop_ticks > full.loop_ticks * 15 / 2 && slow.loop_ticks < full.loop_ticks * 12);
    KT_EXPECT(t, half.loop_ticks > full.loop_ticks * 15 / 8 && half.loop_ticks < full.loop_ticks * 3);
    KT_EXPECT(t, back.loop_ticks < full.loop_ticks * 11 / 10);
    // The rest keeps wall time: delays at least as long as asked and short
    // of twice that (the other CPU's share can stretch them well past the
    // tenth a quiet core gives; an unscaled delay at a divisor of 2 or 8
    // is 2 or 8 times as long), 20 ms of clock and jiffies, and a 5 ms
    // sleep ending within a tick (two, when timers run off the periodic tick).
    // "At least" allows a hundredth: the loop count was calibrated while the
    // other CPU had its share of the pipeline, and with that CPU idle the
    // same loops run a hair faster (54,000 ticks asked, 53,998 seen on a
    // 512 MB board); a delay scaled by the wrong divisor is far outside.
    const s64 late_max = hrtimer_cpu_base_of(smp_processor_id())->hres_active ? NSEC_PER_MSEC : 5 * NSEC_PER_MSEC / 2;
    const speed* const all[] = {&full, &slow, &half, &back};
    for (const speed* s : all) {
        KT_EXPECT(t, s->udelay_ticks >= 2000 * 27 * 99 / 100 && s->udelay_ticks < 2000 * 27 * 2);
        KT_EXPECT(t, s->mono_ns > 19 * NSEC_PER_MSEC && s->mono_ns < 21 * NSEC_PER_MSEC);
        KT_EXPECT(t, s->jiffies >= 19 && s->jiffies <= 21);
        KT_EXPECT(t, s->hr_late_ns >= 0 && s->hr_late_ns < late_max);
    }
}
