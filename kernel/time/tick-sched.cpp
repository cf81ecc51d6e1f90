// The tick in high-resolution mode: a per-CPU hrtimer (the sched timer)
// does the tick work; the duty CPU advances jiffies, catching up missed
// ticks in one step. There is no tickless idle: the idle statistics stay 0
// and the sched timer never stops.
#include <asm/entry_regs.h>
#include <asm/mipsregs.h>
#include <ulvek/interrupt.h>
#include <ulvek/percpu.h>
#include <ulvek/smp.h>
#include <ulvek/string.h>
#include <ulvek/tick.h>
#include <ulvek/timekeeping.h>
#include <ulvek/timer.h>

#include "../locking/ticket.h"

ktime_t last_jiffies_update;  // guarded by jiffies_lock

namespace {

DEFINE_PER_CPU(tick_sched, tick_cpu_sched);

// The duty CPU's tick takes jiffies_lock's spinlock inline.
inline void tick_write_seqlock(seqlock* sl) {
    ticket_lock(&sl->lock);
    write_seqcount_begin(&sl->seqcount);
}
inline void tick_write_sequnlock(seqlock* sl) {
    write_seqcount_end(&sl->seqcount);
    ticket_unlock(&sl->lock);
}

// Out of line: only the duty CPU calls it, and inlined it made every
// CPU's tick keep all the callee-saved registers. No unlocked look first:
// the sched timer fires a period or more after the last update, so the
// look would almost never spare the duty CPU's tick the lock.
// Missed ticks beyond the first (`delta` past the first period): moves the
// last update on by them and returns how many.
[[gnu::noinline]] unsigned long missed_periods(ktime_t delta) {
    s64 incr = tick_period;
    u64 more = static_cast<u64>(delta) / static_cast<u64>(incr);
    last_jiffies_update += incr * static_cast<s64>(more);
    return static_cast<unsigned long>(more);
}

// Everything but the count is worked out before do_timer, so that nothing
// lives across that call (both are in the one write section, where the
// order is not seen).
[[gnu::noinline]] __tick_hot_later void tick_do_update_jiffies64(ktime_t now) {
    tick_write_seqlock(&jiffies_lock);
    ktime_t delta = now - last_jiffies_update;
    if (delta < tick_period) {
        tick_write_sequnlock(&jiffies_lock);
        return;
    }
    delta -= tick_period;
    last_jiffies_update += tick_period;
    unsigned long ticks = 1;
    if (delta >= tick_period) ticks += missed_periods(delta);
    tick_next_period = last_jiffies_update + tick_period;
    do_timer(ticks);
    tick_write_sequnlock(&jiffies_lock);
    update_wall_time_tick();
}

__tick_hot hrtimer_restart tick_sched_timer(hrtimer* timer) {
    tick_sched* ts = container_of(timer, tick_sched, tick_timer);
    // The time the interrupt read before running the expired timers: a
    // second clock read here would cost a tick as much as a third of its
    // timer work, and only moves now on by the few instructions between.
    ktime_t now = timer->clock_base->tick_time;
    if (tick_do_timer_cpu == static_cast<int>(smp_processor_id())) tick_do_update_jiffies64(now);
    entry_regs* regs = current_thread_info()->irq_regs;
    if (regs) update_process_times((regs->status & ST0_KSU) == ST0_KSU_USER);
    if (ts->tick_stopped) return HRTIMER_NORESTART;
    // The period is no shorter than any resolution (1 ns in high-resolution
    // mode, a tick otherwise).
    static_assert(NSEC_PER_SEC / HZ >= TICK_NSEC);
    if (!hrtimer_forward_one_period(timer, now, tick_period)) hrtimer_forward(timer, now, tick_period);
    return HRTIMER_RESTART;
}

}  // namespace

tick_sched* tick_get_tick_sched(int cpu) { return &per_cpu(tick_cpu_sched, cpu); }

void tick_setup_sched_timer() {
    tick_sched* ts = &this_cpu(tick_cpu_sched);
    ktime_t now = ktime_get();
    hrtimer_init(&ts->tick_timer, CLOCK_MONOTONIC, MODE_ABSOLUTE);
    ts->tick_timer.callback = tick_sched_timer;
    write_seqlock(&jiffies_lock);
    if (!last_jiffies_update) last_jiffies_update = tick_next_period;
    hrtimer_set_expires(&ts->tick_timer, last_jiffies_update);
    write_sequnlock(&jiffies_lock);
    if (sched_skew_tick) {
        u64 offset = static_cast<u64>(tick_period >> 1) / num_possible_cpus();
        offset *= smp_processor_id();
        hrtimer_set_expires(&ts->tick_timer, hrtimer_get_expires(&ts->tick_timer) + static_cast<s64>(offset));
    }
    for (;;) {
        hrtimer_forward(&ts->tick_timer, now, tick_period);
        hrtimer_start_range_ns(&ts->tick_timer, hrtimer_get_expires(&ts->tick_timer), 0,
                               MODE_ABSOLUTE | MODE_PINNED);
        if (hrtimer_active(&ts->tick_timer)) break;
        now = ktime_get();
    }
}

void tick_cancel_sched_timer(int cpu) {
    tick_sched* ts = &per_cpu(tick_cpu_sched, cpu);
    if (ts->tick_timer.clock_base) hrtimer_cancel(&ts->tick_timer);
    memset(ts, 0, sizeof(*ts));
}

void tick_clock_notify() {
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) set_bit(0, &per_cpu(tick_cpu_sched, cpu).clocks_changed);
}

void tick_oneshot_notify() { set_bit(0, &this_cpu(tick_cpu_sched).clocks_changed); }

int tick_check_oneshot_change(int allow_nohz) {
    tick_sched* ts = &this_cpu(tick_cpu_sched);
    if (!test_and_clear_bit(0, &ts->clocks_changed)) return 0;
    if (ts->nohz_mode) return 0;
    if (!timekeeping_valid_for_hres() || !tick_is_oneshot_available()) return 0;
    return allow_nohz ? 0 : 1;
}
