// The CP0 Count/Compare pair as each CPU's one-shot clock-event device.
// The timer raises CPU line 7 (interrupt 136) when Count reaches Compare;
// the performance counters share the line.
#include <asm/cpu-info.h>
#include <asm/cpu.h>
#include <asm/irq.h>
#include <asm/time.h>
#include <asm/mipsregs.h>
#include <ulvek/brcmstb.h>
#include <ulvek/clockchips.h>
#include <ulvek/clocksource.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/interrupt.h>
#include <ulvek/syscore_ops.h>
#include <ulvek/percpu.h>
#include <ulvek/smp.h>

// Set by the per-CPU exception set-up; these are this core's values.
__weak int cp0_compare_irq = 7;
__weak int cp0_compare_irq_shift = 7;
__weak int cp0_perfcount_irq = -1;

namespace {

enum : u32 {
    MIN_DELTA_TICKS = 0x300,
    MAX_DELTA_TICKS = 0x7fffffff,
    COMPARE_ACK_WAIT = 50,
    TEST_DELTA_START = 16,
    TEST_ATTEMPTS = 19,
    CE_RATING = 300,
};

int null_perf_irq() { return 0; }

constinit int cp0_timer_irq_installed;
DEFINE_PER_CPU(clockevent, mips_clockevent_device);

inline bool timer_pending() { return (read_c0_cause() >> cp0_compare_irq_shift) & (1u << 8); }

int mips_next_event(unsigned long delta, clockevent*) {
    u32 cnt = read_c0_count();
    cnt += brcm_fixup_ticks(static_cast<u32>(delta));
    write_c0_compare(cnt);
    // Count already passed the new Compare: the event is lost.
    return static_cast<s32>(read_c0_count() - cnt) >= 0 ? -ETIME : 0;
}

__tick_hot u32 mips_read_stamp(clockevent*) { return read_c0_count(); }

// Compare = the stamp's Count plus the event's ticks; an event Count has
// already reached is lost, one nearer than the minimum is moved out to it.
inline int program_compare_from(u32 stamp, u32 ticks, u32 min) {
    u32 cnt = stamp + ticks;
    s32 left = static_cast<s32>(cnt - read_c0_count());
    if (left <= 0) return -ETIME;
    if (static_cast<u32>(left) < min) cnt += min - static_cast<u32>(left);
    write_c0_compare(cnt);
    return static_cast<s32>(read_c0_count() - cnt) >= 0 ? -ETIME : 0;
}

// A slowed CPU clock: the ticks are scaled first (out of line, so that the
// usual call keeps no frame).
[[gnu::noinline]] int mips_next_event_from_scaled(unsigned long delta, u32 stamp, unsigned long min_delta) {
    const u32 ticks = brcm_fixup_ticks(static_cast<u32>(delta));
    return program_compare_from(stamp, ticks, brcm_fixup_ticks(static_cast<u32>(min_delta)));
}

// Every tick on each CPU: at the full clock rate the ticks need no scaling.
__tick_hot int mips_next_event_from(unsigned long delta, u32 stamp, unsigned long min_delta, clockevent*) {
    if (fixup_ticks_ratio) return mips_next_event_from_scaled(delta, stamp, min_delta);
    return program_compare_from(stamp, static_cast<u32>(delta), static_cast<u32>(min_delta));
}

void mips_set_clock_mode(clock_event_mode, clockevent*) {}
void mips_event_handler(clockevent*) {}

__tick_hot irqreturn_t c0_compare_interrupt(int, void*) {
    // The counters share the line: their handler, when one is installed.
    if (cp0_perfcount_irq < 0 && perf_irq != null_perf_irq && perf_irq() == 1) return IRQ_RET_HANDLED;
    // A Compare write acknowledges the interrupt, and the handler usually
    // makes one for the next event: an acknowledgement of its own then only
    // costs the tick a second write. Compare left as it was means no event
    // was programmed (one in the past is always replaced by a later one),
    // so the interrupt is acknowledged here; an event programmed and
    // reached meanwhile stays pending and comes again.
    const u32 compare = read_c0_compare();
    clockevent* cd = &this_cpu(mips_clockevent_device);
    cd->event_handler(cd);
    if (read_c0_compare() == compare) write_c0_compare(compare);
    return IRQ_RET_HANDLED;
}

constinit irqaction c0_compare_irqaction = {
    .handler = c0_compare_interrupt,
    .flags = IRQA_TIMER | IRQA_PER_CPU | IRQA_NO_SUSPEND | IRQA_NO_THREAD,
    .name = "timer",
};
static_assert((IRQA_TIMER | IRQA_PER_CPU | IRQA_NO_SUSPEND | IRQA_NO_THREAD) == 0x14600);

// Acknowledges a pending timer interrupt; false when it stays pending.
bool ack_compare() {
    write_c0_compare(read_c0_count());
    u32 start = read_c0_count();
    while (timer_pending() && read_c0_count() - start < COMPARE_ACK_WAIT) {
    }
    return !timer_pending();
}

// The counter restarts from 0 when the chip powers down in deep sleep, so
// the Compare value of the last programmed event may be ages away: raise
// the event at once and let the tick code program the next one.
void r4k_timer_resume() { write_c0_compare(read_c0_count() + MIN_DELTA_TICKS); }

constinit syscore_ops r4k_timer_syscore = {.node = {}, .suspend = nullptr, .resume = r4k_timer_resume, .shutdown = nullptr};

int __init r4k_timer_syscore_init() {
    register_syscore_ops(&r4k_timer_syscore);
    return 0;
}
device_initcall(r4k_timer_syscore_init);

}  // namespace

int (*perf_irq)() = null_perf_irq;

int c0_compare_int_usable() {
    if (timer_pending() && !ack_compare()) return 0;
    u32 delta = TEST_DELTA_START, cnt = 0;
    unsigned int attempt;
    for (attempt = 0; attempt < TEST_ATTEMPTS; attempt++, delta <<= 1) {
        cnt = read_c0_count() + delta;
        write_c0_compare(cnt);
        if (static_cast<s32>(read_c0_count() - cnt) < 0) break;
    }
    while (static_cast<s32>(read_c0_count() - cnt) <= 0) {
    }
    while (!timer_pending() && static_cast<s32>(read_c0_count() - (cnt + COMPARE_ACK_WAIT)) < 0) {
    }
    if (!timer_pending()) return 0;
    return ack_compare() ? 1 : 0;
}

int r4k_clockevent_init() {
    if (!cpu_has_opt(CPU_OPT_COUNTER) || !mips_hpt_frequency || !c0_compare_int_usable()) return -ENXIO;
    unsigned int cpu = smp_processor_id();
    int irq = MIPS_CPU_IRQ_BASE + cp0_compare_irq;
    clockevent* cd = &per_cpu(mips_clockevent_device, cpu);
    cd->name = "MIPS";
    cd->features = CE_FEAT_ONESHOT | CE_FEAT_C3STOP | CE_FEAT_PERCPU;
    clocks_calc_mult_shift(&cd->mult, &cd->shift, NSEC_PER_SEC, mips_hpt_frequency, 4);
    cd->max_delta_ns = clockevent_delta2ns(MAX_DELTA_TICKS, cd);
    cd->min_delta_ns = clockevent_delta2ns(MIN_DELTA_TICKS, cd);
    cd->rating = CE_RATING;
    cd->irq = irq;
    cd->served_cpus = cpumask_of_cpu(cpu);
    cd->set_next_event = mips_next_event;
    cd->read_stamp = mips_read_stamp;
    cd->set_next_event_from = mips_next_event_from;
    cd->set_mode = mips_set_clock_mode;
    cd->event_handler = mips_event_handler;
    clockevents_register_device(cd);
    if (cp0_timer_irq_installed) return 0;
    cp0_timer_irq_installed = 1;
    return setup_irq(irq, &c0_compare_irqaction);
}
