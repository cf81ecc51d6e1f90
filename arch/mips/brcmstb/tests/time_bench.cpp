// Figures of the tick: timer interrupts per second on the idle box (both
// CPUs' ticks), with and without a busy hrtimer, and the drift of CLOCK_MONOTONIC against the
// simulator's virtual clock (CP0 Count) over a long idle stretch. Prints
// figures only.
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/setup.h>
#include <asm/time.h>
#include <ulvek/brcmstb.h>
#include <ulvek/hrtimer.h>
#include <ulvek/init.h>
#include <ulvek/interrupt.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>

#include "kernel/time/tests/tick-running.h"

namespace {

constexpr unsigned TIMER_IRQ_LINE = 7;

// Idles (the wait instruction) until ns of monotonic time passed.
void idle_for(ktime_t ns) {
    ktime_t end = ktime_get() + ns;
    while (ktime_get() < end) {
        __asm__ __volatile__("wait");
    }
}

unsigned timer_irqs() { return kstat_irqs(MIPS_CPU_IRQ_BASE + TIMER_IRQ_LINE); }

hrtimer_restart busy_fn(hrtimer* t) {
    hrtimer_forward_now(t, 100 * NSEC_PER_USEC);
    return HRTIMER_RESTART;
}

// Monotonic time against Count, sampled once a second so Count's 32 bits
// never wrap between samples.
s64 drift_over(unsigned seconds) {
    u64 counts = 0;
    u32 last = read_c0_count();
    ktime_t m0 = ktime_get();
    ktime_t c_m0 = m0;
    for (unsigned s = 0; s < seconds; s++) {
        idle_for(NSEC_PER_SEC);
        unsigned long flags;
        local_irq_save(flags);
        u32 now = read_c0_count();
        ktime_t m = ktime_get();
        local_irq_restore(flags);
        counts += now - last;
        last = now;
        c_m0 = m;
    }
    s64 count_ns = static_cast<s64>(counts * 1000 / (mips_hpt_frequency / 1000000));
    return (c_m0 - m0) - count_ns;
}

}  // namespace

KTEST_SUITE(tick_rate_bench) {
    if (!bench_selected(t)) return;
    unsigned i0 = timer_irqs();
    idle_for(2 * NSEC_PER_SEC);
    unsigned idle_rate = (timer_irqs() - i0) / 2;
    static hrtimer busy;
    hrtimer_init(&busy, CLOCK_MONOTONIC, MODE_RELATIVE);
    busy.callback = busy_fn;
    hrtimer_start(&busy, 100 * NSEC_PER_USEC, MODE_RELATIVE);
    i0 = timer_irqs();
    idle_for(NSEC_PER_SEC);
    unsigned busy_rate = timer_irqs() - i0;
    hrtimer_cancel(&busy);
    KT_EXPECT(t, idle_rate > 0);
    printk(KERN_INFO "bench: timer interrupts per second, both CPUs idle: %u; with a 100 us hrtimer: %u\n", idle_rate,
           busy_rate);
}

// Long: runs only when "ktest_drift=<seconds>" is on the command line.
KTEST_SUITE(monotonic_drift_bench) {
    const char* opt = strstr(boot_command_line, "ktest_drift=");
    if (!opt || !tick_running(t)) return;
    unsigned seconds = simple_strtoul(opt + strlen("ktest_drift="), nullptr, 10);
    s64 drift = drift_over(seconds);
    KT_EXPECT(t, drift < 1000000 && drift > -1000000);
    printk(KERN_INFO "bench: CLOCK_MONOTONIC minus virtual time after %u s: %lld ns\n", seconds,
           static_cast<long long>(drift));
}
