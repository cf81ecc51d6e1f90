// Timekeeping: the counter of the current clock source turned into the
// system's clocks. One record, the timekeeper, is advanced every tick,
// steered by NTP through its multiplier, and read without locks under a
// sequence counter.
#include <asm/irqflags.h>
#include <ulvek/bug.h>
#include <ulvek/clockchips.h>
#include <ulvek/clocksource.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/hrtimer.h>
#include <ulvek/irq.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/log2.h>
#include <ulvek/math64.h>
#include <ulvek/module.h>
#include <ulvek/notifier.h>
#include <ulvek/printk.h>
#include <ulvek/stop_machine.h>
#include <ulvek/string.h>
#include <ulvek/syscore_ops.h>
#include <ulvek/tick.h>
#include <ulvek/timekeeping.h>

#include "../locking/ticket.h"
#include "ntp_internal.h"

seqlock jiffies_lock = SEQLOCK_UNLOCKED;

extern "C" void calc_global_load(unsigned long ticks);  // the load figures, every image has them

namespace {

enum : unsigned {
    TK_CLEAR_NTP = 0x1,
    TK_MIRROR = 0x2,
    TK_CLOCK_WAS_SET = 0x4,
};
constexpr u64 NTP_INTERVAL_LENGTH = NSEC_PER_SEC / HZ;

struct tk_readout {
    clocksource* clock;
    u64 (*read)(clocksource* cs);
    u64 mask;
    u64 last_cycles;
    u32 mult;
    u32 shift;
    u64 wall_snsec;
    ktime_t mono_base;
};

struct timekeeper {
    tk_readout tkr;
    u64 wall_sec;
    u32 mono_sec;
    timespec64 wall_to_mono;
    ktime_t off_real;
    ktime_t off_boot;
    ktime_t off_tai;
    s32 tai_sec;
    ktime_t raw_base;
    timespec64 raw_ts;
    u64 tick_cycles;
    u64 tick_snsec;
    s64 tick_remainder;
    u32 tick_raw_ns;
    u64 ntp_tick_snsec;
    s64 ntp_err;
    u32 ntp_err_shift;
    u32 ntp_err_adjusting;
    // Set with the clock and kept with tick_snsec, so that the tick shifts
    // no 64-bit value by a variable count: a second in wall_snsec's units,
    // and one interval's accumulated time in ntp_err's.
    u64 sec_snsec;
    u64 tick_err_snsec;
    // NTP's tick length at the last tick whose steering found the frequency
    // right and moved nothing, while `steady`: no adjustment since, nor a
    // new clock, so the same length gives the same answer again.
    u64 steady_ntp_snsec;
    u32 steady;
};

struct {
    seqcount seq;
    timekeeper tk;
    // Moved on by every full update of tk, which all changes of the
    // offsets come with; never 0, so that a copy taken never differs from
    // one that was not. Beside the record, so that copying the shadow into
    // it never moves the count back.
    u32 offs_seq;
} constinit tk_core;
constinit timekeeper shadow_timekeeper;
DEFINE_SPINLOCK(timekeeper_lock);  // writers of tk_core, with its sequence odd

struct tk_fast {
    seqcount seq;
    tk_readout base[2];
};
constinit tk_fast tk_fast_mono;

constinit int timekeeping_suspended;
constinit bool persistent_clock_exist;
constinit timespec64 timekeeping_suspend_time;
constinit timespec64 old_suspend_delta;
constinit u64 cycles_at_suspend;

// ilog2 where 0 counts as -1.
inline int ilog2_64(u64 n) { return n ? 63 - __builtin_clzll(n) : -1; }

inline u64 tk_ns_at(const tk_readout* tkr, u64 cycles) {
    u64 delta = (cycles - tkr->last_cycles) & tkr->mask;
    return (delta * tkr->mult + tkr->wall_snsec) >> tkr->shift;
}
inline u64 tk_ns(const tk_readout* tkr) { return tk_ns_at(tkr, tkr->read(tkr->clock)); }

inline u64 tk_raw_ns(const tk_readout* tkr) {
    u64 delta = (tkr->read(tkr->clock) - tkr->last_cycles) & tkr->mask;
    return (delta * tkr->clock->mult) >> tkr->clock->shift;
}

inline timespec64 tk_xtime(const timekeeper* tk) {
    return {static_cast<s64>(tk->wall_sec), static_cast<s32>(tk->tkr.wall_snsec >> tk->tkr.shift)};
}

void tk_set_xtime(timekeeper* tk, const timespec64* ts) {
    tk->wall_sec = ts->tv_sec;
    tk->tkr.wall_snsec = static_cast<u64>(ts->tv_nsec) << tk->tkr.shift;
}

void tk_xtime_add(timekeeper* tk, const timespec64* ts) {
    tk->wall_sec += ts->tv_sec;
    tk->tkr.wall_snsec += static_cast<u64>(ts->tv_nsec) << tk->tkr.shift;
    while (tk->tkr.wall_snsec >= (static_cast<u64>(NSEC_PER_SEC) << tk->tkr.shift)) {
        tk->tkr.wall_snsec -= static_cast<u64>(NSEC_PER_SEC) << tk->tkr.shift;
        tk->wall_sec++;
    }
}

void tk_set_wall_to_mono(timekeeper* tk, timespec64 wtm) {
    WARN_ON_ONCE(tk->off_real != timespec64_to_ktime(timespec64_sub({0, 0}, tk->wall_to_mono)));
    tk->wall_to_mono = wtm;
    timespec64 tmp;
    set_normalized_timespec64(&tmp, -wtm.tv_sec, -static_cast<s64>(wtm.tv_nsec));
    tk->off_real = timespec64_to_ktime(tmp);
    tk->off_tai = tk->off_real + static_cast<s64>(tk->tai_sec) * NSEC_PER_SEC;
}

void update_fast_timekeeper(const tk_readout* tkr) {
    tk_fast* tkf = &tk_fast_mono;
    raw_write_seqcount_latch(&tkf->seq);
    tkf->base[0] = *tkr;
    raw_write_seqcount_latch(&tkf->seq);
    tkf->base[1] = tkf->base[0];
}

// The tick's form of the above: only the fields the accumulation and the
// steering move, as clock, read, mask and shift change only under a full
// update.
inline void copy_fast_accumulated(tk_readout* to, const tk_readout* from) {
    to->last_cycles = from->last_cycles;
    to->mult = from->mult;
    to->wall_snsec = from->wall_snsec;
    to->mono_base = from->mono_base;
}

// The fields are read once into a local copy, which the latch's barriers
// leave in registers (they make only memory stale).
void update_fast_accumulated(const tk_readout* tkr) {
    tk_fast* tkf = &tk_fast_mono;
    tk_readout moved;
    copy_fast_accumulated(&moved, tkr);
    raw_write_seqcount_latch(&tkf->seq);
    copy_fast_accumulated(&tkf->base[0], &moved);
    raw_write_seqcount_latch(&tkf->seq);
    copy_fast_accumulated(&tkf->base[1], &moved);
}

inline void tk_update_mono_base(timekeeper* tk) {
    tk->tkr.mono_base = (static_cast<s64>(tk->wall_sec) + tk->wall_to_mono.tv_sec) * NSEC_PER_SEC +
                        tk->wall_to_mono.tv_nsec;
}

inline void tk_update_mono_sec(timekeeper* tk) {
    u64 sec = tk->wall_sec + tk->wall_to_mono.tv_sec;
    if (static_cast<u64>(tk->wall_to_mono.tv_nsec) + (tk->tkr.wall_snsec >> tk->tkr.shift) >= NSEC_PER_SEC) sec++;
    tk->mono_sec = static_cast<u32>(sec);
}

inline void tk_update_raw_and_mono_sec(timekeeper* tk) {
    tk->raw_base = timespec64_to_ktime(tk->raw_ts);
    tk_update_mono_sec(tk);
}

// Told of every update of the timekeeper (guards: timekeeper_lock).
constinit raw_notifier_chain pvclock_gtod_chain = {nullptr};

inline void update_pvclock_gtod(timekeeper* tk, bool was_set) {
    if (unlikely(pvclock_gtod_chain.head)) raw_notifier_call_chain(&pvclock_gtod_chain, was_set, tk);
}

void timekeeping_update(timekeeper* tk, unsigned action) {
    if (action & TK_CLEAR_NTP) {
        tk->ntp_err = 0;
        ntp_clear();
    }
    tk_update_mono_base(tk);
    tk_update_raw_and_mono_sec(tk);
    update_pvclock_gtod(tk, action & TK_CLOCK_WAS_SET);
    if (action & TK_MIRROR) shadow_timekeeper = tk_core.tk;
    if (!++tk_core.offs_seq) tk_core.offs_seq = 1;
    update_fast_timekeeper(&tk->tkr);
}

// The common update after a tick without a leap second: the wall-to-
// monotonic offset stayed, so the monotonic base moves only when a wall
// second was carried. After a single interval raw time moved by exactly
// tick_raw_ns, and raw_base, kept equal to raw_ts in nanoseconds by every
// update, moves by the same (unless raw_ts reached the saturated range).
inline void timekeeping_update_tick(timekeeper* tk, bool new_second, bool one_interval) {
    if (new_second) tk_update_mono_base(tk);
    if (one_interval && tk->raw_ts.tv_sec < KTIME_SEC_MAX)
        tk->raw_base += tk->tick_raw_ns;
    else
        tk->raw_base = timespec64_to_ktime(tk->raw_ts);
    tk_update_mono_sec(tk);
    update_pvclock_gtod(tk, false);
    update_fast_accumulated(&tk->tkr);
}

void timekeeping_forward_now(timekeeper* tk) {
    clocksource* clock = tk->tkr.clock;
    u64 cycle_now = tk->tkr.read(clock);
    u64 delta = (cycle_now - tk->tkr.last_cycles) & tk->tkr.mask;
    tk->tkr.last_cycles = cycle_now;
    tk->tkr.wall_snsec += delta * tk->tkr.mult;
    while (tk->tkr.wall_snsec >= (static_cast<u64>(NSEC_PER_SEC) << tk->tkr.shift)) {
        tk->tkr.wall_snsec -= static_cast<u64>(NSEC_PER_SEC) << tk->tkr.shift;
        tk->wall_sec++;
    }
    s64 nsec = static_cast<s64>((delta * clock->mult) >> clock->shift);
    set_normalized_timespec64(&tk->raw_ts, tk->raw_ts.tv_sec, tk->raw_ts.tv_nsec + nsec);
}

inline void tk_set_tick_err(timekeeper* tk) {
    tk->tick_err_snsec = (tk->tick_snsec + static_cast<u64>(tk->tick_remainder)) << tk->ntp_err_shift;
}

void tk_setup_internals(timekeeper* tk, clocksource* clock) {
    clocksource* old_clock = tk->tkr.clock;
    tk->tkr.clock = clock;
    tk->tkr.read = clock->read;
    tk->tkr.mask = clock->mask;
    tk->tkr.last_cycles = tk->tkr.read(clock);
    u64 interval = NTP_INTERVAL_LENGTH << clock->shift;
    u64 tmp = interval + clock->mult / 2;
    tmp /= clock->mult;
    if (!tmp) tmp = 1;
    tk->tick_cycles = tmp;
    tk->tick_snsec = tmp * clock->mult;
    tk->tick_remainder = static_cast<s64>(interval) - static_cast<s64>(tk->tick_snsec);
    tk->tick_raw_ns = static_cast<u32>((tmp * clock->mult) >> clock->shift);
    if (old_clock) {
        int shift_change = static_cast<int>(clock->shift) - static_cast<int>(old_clock->shift);
        if (shift_change < 0)
            tk->tkr.wall_snsec >>= -shift_change;
        else
            tk->tkr.wall_snsec <<= shift_change;
    }
    tk->tkr.shift = clock->shift;
    tk->ntp_err = 0;
    tk->ntp_err_shift = 32 - clock->shift;
    tk->ntp_tick_snsec = interval << tk->ntp_err_shift;
    tk->tkr.mult = clock->mult;
    tk->ntp_err_adjusting = 0;
    tk->sec_snsec = static_cast<u64>(NSEC_PER_SEC) << tk->tkr.shift;
    tk_set_tick_err(tk);
    tk->steady = 0;
}

void __timekeeping_inject_sleeptime(timekeeper* tk, const timespec64* delta) {
    if (!timespec64_valid_strict(delta)) {
        // Printed later: the timekeeper lock is held here.
        printk_deferred(KERN_WARNING "__timekeeping_inject_sleeptime: Invalid sleep delta value!\n");
        return;
    }
    tk_xtime_add(tk, delta);
    tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_mono, *delta));
    tk->off_boot = ktime_add_safe(tk->off_boot, timespec64_to_ktime(*delta));
    tk_debug_account_sleep_time(const_cast<timespec64*>(delta));
}

// Moves whole seconds of wall_snsec into wall_sec; returns the update
// flags a leap second calls for.
[[gnu::noinline]] unsigned carry_whole_seconds(timekeeper* tk) {
    const u64 nsecps = tk->sec_snsec;
    unsigned action = 0;
    while (tk->tkr.wall_snsec >= nsecps) {
        tk->tkr.wall_snsec -= nsecps;
        tk->wall_sec++;
        int leap = second_overflow(static_cast<unsigned long>(tk->wall_sec));
        if (leap) {
            tk->wall_sec += leap;
            timespec64 ts = {leap, 0};
            tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_mono, ts));
            tk->tai_sec -= leap;
            tk->off_tai = tk->off_real + static_cast<s64>(tk->tai_sec) * NSEC_PER_SEC;
            action = TK_CLOCK_WAS_SET;
        }
    }
    return action;
}

// Most ticks carry no whole second: that test stays inline.
inline unsigned accumulate_nsecs_to_secs(timekeeper* tk) {
    if (tk->tkr.wall_snsec < tk->sec_snsec) return 0;
    return carry_whole_seconds(tk);
}

u64 logarithmic_accumulation(timekeeper* tk, u64 offset, int shift, unsigned* action) {
    u64 interval = tk->tick_cycles << shift;
    if (offset < interval) return offset;
    offset -= interval;
    tk->tkr.last_cycles += interval;
    tk->tkr.wall_snsec += tk->tick_snsec << shift;
    *action |= accumulate_nsecs_to_secs(tk);
    u64 raw_nsecs = static_cast<u64>(tk->tick_raw_ns) << shift;
    raw_nsecs += tk->raw_ts.tv_nsec;
    if (raw_nsecs >= NSEC_PER_SEC) {
        u32 rem;
        u64 raw_secs = div_u64_rem(raw_nsecs, NSEC_PER_SEC, &rem);
        raw_nsecs = rem;
        tk->raw_ts.tv_sec += raw_secs;
    }
    tk->raw_ts.tv_nsec = static_cast<s32>(raw_nsecs);
    tk->ntp_err += static_cast<s64>(tk->ntp_tick_snsec << shift);
    tk->ntp_err -= static_cast<s64>((tk->tick_snsec + tk->tick_remainder) << (tk->ntp_err_shift + shift));
    return offset;
}

// What the accumulation and the steering change. Every other writer
// mirrors the live record into the shadow, so apart from a leap second
// (which moves the offsets: the whole record is copied then) the rest of
// the shadow already equals the live record.
// A tick the steering left alone changes only the first five of them.
inline void copy_accumulated(timekeeper* to, const timekeeper* from, bool steered) {
    to->tkr.last_cycles = from->tkr.last_cycles;
    to->tkr.wall_snsec = from->tkr.wall_snsec;
    to->wall_sec = from->wall_sec;
    to->raw_ts = from->raw_ts;
    to->ntp_err = from->ntp_err;
    if (!steered) return;
    to->tkr.mult = from->tkr.mult;
    to->tick_snsec = from->tick_snsec;
    to->ntp_tick_snsec = from->ntp_tick_snsec;
    to->ntp_err_adjusting = from->ntp_err_adjusting;
    to->tick_err_snsec = from->tick_err_snsec;
    to->steady_ntp_snsec = from->steady_ntp_snsec;
    to->steady = from->steady;
}

// logarithmic_accumulation of one chunk at shift 0, without the shifts:
// what the tick does every millisecond.
u64 accumulate_one_interval(timekeeper* tk, u64 offset, unsigned* action) {
    offset -= tk->tick_cycles;
    tk->tkr.last_cycles += tk->tick_cycles;
    tk->tkr.wall_snsec += tk->tick_snsec;
    *action |= accumulate_nsecs_to_secs(tk);
    // Both parts are below a second, so their sum carries at most one.
    u32 raw_nsecs = tk->tick_raw_ns + static_cast<u32>(tk->raw_ts.tv_nsec);
    if (raw_nsecs >= NSEC_PER_SEC) {
        raw_nsecs -= NSEC_PER_SEC;
        tk->raw_ts.tv_sec++;
    }
    tk->raw_ts.tv_nsec = static_cast<s32>(raw_nsecs);
    tk->ntp_err += static_cast<s64>(tk->ntp_tick_snsec);
    tk->ntp_err -= static_cast<s64>(tk->tick_err_snsec);
    return offset;
}

void timekeeping_apply_adjustment(timekeeper* tk, s64 offset, bool negative, s32 adj_scale) {
    tk->steady = 0;
    s64 interval = static_cast<s64>(tk->tick_cycles);
    s32 mult_adj = 1;
    if (negative) {
        mult_adj = -mult_adj;
        interval = -interval;
        offset = -offset;
    }
    mult_adj <<= adj_scale;
    interval <<= adj_scale;
    offset <<= adj_scale;
    if (mult_adj > 0 && static_cast<u32>(tk->tkr.mult + mult_adj) < tk->tkr.mult) {
        WARN_ON_ONCE(1);
        return;
    }
    tk->tkr.mult += mult_adj;
    tk->tick_snsec += interval;
    tk_set_tick_err(tk);
    tk->tkr.wall_snsec -= offset;
    tk->ntp_err -= (interval - offset) << tk->ntp_err_shift;
}

void timekeeping_freqadjust(timekeeper* tk, s64 offset) {
    s64 interval = static_cast<s64>(tk->tick_snsec);
    if (tk->ntp_err_adjusting) interval -= static_cast<s64>(tk->tick_cycles);
    tk->ntp_tick_snsec = ntp_tick_length();
    s64 tick_error = static_cast<s64>(tk->ntp_tick_snsec >> tk->ntp_err_shift);
    tick_error -= interval + tk->tick_remainder;
    if (tick_error >= 0 && tick_error <= static_cast<s64>(tk->tick_cycles)) {
        tk->steady_ntp_snsec = tk->ntp_tick_snsec;
        tk->steady = 1;
        return;
    }
    bool negative = tick_error < 0;
    u64 mag = negative ? -static_cast<u64>(tick_error) : static_cast<u64>(tick_error);
    s32 adj_scale = 0;
    while (mag > tk->tick_cycles) {
        mag >>= 1;
        adj_scale++;
    }
    timekeeping_apply_adjustment(tk, offset, negative, adj_scale);
}

// Out of line: a steady tick skips it.
[[gnu::noinline]] void check_mult_limit(const timekeeper* tk) {
    const clocksource* cs = tk->tkr.clock;
    u32 diff = tk->tkr.mult > cs->mult ? tk->tkr.mult - cs->mult : cs->mult - tk->tkr.mult;
    if (cs->maxadj && diff > cs->maxadj) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("Adjusting %s more than 11%% (%ld vs %ld)\n", cs->name, static_cast<long>(tk->tkr.mult),
                    static_cast<long>(cs->mult + cs->maxadj));
        }
    }
}

// Whether the steering changed the multiplier or the NTP state (a steady
// tick changes neither: the NTP tick length stays the one last checked).
bool timekeeping_adjust(timekeeper* tk, s64 offset) {
    // The usual tick is steady: the frequency check would find nothing.
    const u64 ntp_len = ntp_tick_length();
    const bool steady = tk->steady && ntp_len == tk->steady_ntp_snsec;
    bool steered = !steady;
    if (steady)
        tk->ntp_tick_snsec = ntp_len;
    else
        timekeeping_freqadjust(tk, offset);
    if (!tk->ntp_err_adjusting && tk->ntp_err > 0) {
        tk->ntp_err_adjusting = 1;
        timekeeping_apply_adjustment(tk, offset, false, 0);
        steered = true;
    } else if (tk->ntp_err_adjusting && tk->ntp_err <= 0) {
        timekeeping_apply_adjustment(tk, offset, true, 0);
        tk->ntp_err_adjusting = 0;
        steered = true;
    }
    // Still steady: the multiplier is the one an earlier tick checked.
    if (!(steady && tk->steady)) check_mult_limit(tk);
    if (static_cast<s64>(tk->tkr.wall_snsec) < 0) {
        s64 neg = -static_cast<s64>(tk->tkr.wall_snsec);
        tk->tkr.wall_snsec = 0;
        tk->ntp_err += neg << tk->ntp_err_shift;
    }
    return steered;
}

// Runs with every CPU stopped. The clock in use holds its module.
int change_clocksource(void* data) {
    auto* neu = static_cast<clocksource*>(data);
    timekeeper* tk = &tk_core.tk;
    unsigned long flags;
    spin_lock_irqsave(&timekeeper_lock, flags);
    write_seqcount_begin(&tk_core.seq);
    timekeeping_forward_now(tk);
    if (try_module_get(neu->owner)) {
        if (!neu->enable || neu->enable(neu) == 0) {
            clocksource* old = tk->tkr.clock;
            tk_setup_internals(tk, neu);
            if (old->disable) old->disable(old);
            module_put(old->owner);
        } else {
            module_put(neu->owner);
        }
    }
    timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
    write_seqcount_end(&tk_core.seq);
    spin_unlock_irqrestore(&timekeeper_lock, flags);
    return 0;
}

u64 dummy_clock_read(clocksource*) { return cycles_at_suspend; }

// One consistent read of the live timekeeper: retried while a writer ran.
template <typename F>
auto tk_read(F read) {
    unsigned seq;
    decltype(read(tk_core.tk)) ret;
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        ret = read(tk_core.tk);
    } while (read_seqcount_retry(&tk_core.seq, seq));
    return ret;
}

inline u64 tk_ns_or_zero(const timekeeper& tk) { return tk.tkr.clock ? tk_ns(&tk.tkr) : 0; }
inline ktime_t tk_offset(const timekeeper& tk, int offs) {
    const ktime_t offsets[] = {tk.off_real, tk.off_boot, tk.off_tai};
    return offsets[offs];
}
constinit clocksource dummy_clock = {.read = dummy_clock_read};

}  // namespace

// Platform defaults: no boot clock.
__weak void read_boot_clock(timespec* ts) {
    ts->tv_sec = 0;
    ts->tv_nsec = 0;
}

u64 get_jiffies_64() {
    unsigned seq;
    u64 ret;
    do {
        seq = read_seqbegin(&jiffies_lock);
        ret = jiffies_64;
    } while (read_seqretry(&jiffies_lock, seq));
    return ret;
}
EXPORT_SYMBOL(get_jiffies_64);

ktime_t ktime_get() {
    WARN_ON(timekeeping_suspended);
    return tk_read([](const timekeeper& tk) { return tk.tkr.mono_base + static_cast<s64>(tk_ns_or_zero(tk)); });
}

ktime_t ktime_get_with_offset(int offs) {
    WARN_ON(timekeeping_suspended);
    return tk_read([offs](const timekeeper& tk) {
        return tk.tkr.mono_base + tk_offset(tk, offs) + static_cast<s64>(tk_ns_or_zero(tk));
    });
}
EXPORT_SYMBOL_GPL(ktime_get_with_offset);

ktime_t ktime_get_real() { return ktime_get_with_offset(TK_OFFS_REAL); }
ktime_t ktime_get_boottime() { return ktime_get_with_offset(TK_OFFS_BOOT); }
ktime_t ktime_get_clocktai() { return ktime_get_with_offset(TK_OFFS_TAI); }

ktime_t ktime_mono_to_any(ktime_t tmono, int offs) {
    return tmono + tk_read([offs](const timekeeper& tk) { return tk_offset(tk, offs); });
}
EXPORT_SYMBOL_GPL(ktime_mono_to_any);

ktime_t ktime_get_raw() {
    return tk_read([](const timekeeper& tk) {
        return tk.raw_base + static_cast<s64>(tk.tkr.clock ? tk_raw_ns(&tk.tkr) : 0);
    });
}
EXPORT_SYMBOL_GPL(ktime_get_raw);

void ktime_get_ts64(timespec64* ts) {
    timekeeper* tk = &tk_core.tk;
    WARN_ON(timekeeping_suspended);
    unsigned seq;
    timespec64 tomono;
    s64 nsec;
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        ts->tv_sec = static_cast<s64>(tk->wall_sec);
        nsec = tk->tkr.clock ? static_cast<s64>(tk_ns(&tk->tkr)) : 0;
        tomono = tk->wall_to_mono;
    } while (read_seqcount_retry(&tk_core.seq, seq));
    set_normalized_timespec64(ts, ts->tv_sec + tomono.tv_sec, nsec + tomono.tv_nsec);
}
EXPORT_SYMBOL_GPL(ktime_get_ts64);

time64_t ktime_get_seconds() {
    WARN_ON(timekeeping_suspended);
    return tk_core.tk.mono_sec;
}
EXPORT_SYMBOL_GPL(ktime_get_seconds);

time64_t ktime_get_real_seconds() {
    return tk_read([](const timekeeper& tk) { return static_cast<time64_t>(tk.wall_sec); });
}

unsigned long get_seconds() { return static_cast<unsigned long>(read_once(tk_core.tk.wall_sec)); }
EXPORT_SYMBOL(get_seconds);

int __getnstimeofday64(timespec64* ts) {
    timekeeper* tk = &tk_core.tk;
    unsigned seq;
    s64 nsecs;
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        ts->tv_sec = static_cast<s64>(tk->wall_sec);
        nsecs = tk->tkr.clock ? static_cast<s64>(tk_ns(&tk->tkr)) : 0;
    } while (read_seqcount_retry(&tk_core.seq, seq));
    set_normalized_timespec64(ts, ts->tv_sec, nsecs);
    return timekeeping_suspended ? -EAGAIN : 0;
}
EXPORT_SYMBOL(__getnstimeofday64);

void getnstimeofday64(timespec64* ts) { WARN_ON(__getnstimeofday64(ts)); }
EXPORT_SYMBOL(getnstimeofday64);

void do_gettimeofday(timeval* tv) {
    timespec64 now;
    getnstimeofday64(&now);
    tv->tv_sec = static_cast<s32>(now.tv_sec);
    tv->tv_usec = now.tv_nsec / 1000;
}
EXPORT_SYMBOL(do_gettimeofday);

void getrawmonotonic64(timespec64* ts) {
    timekeeper* tk = &tk_core.tk;
    unsigned seq;
    timespec64 raw;
    s64 nsecs;
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        nsecs = tk->tkr.clock ? static_cast<s64>(tk_raw_ns(&tk->tkr)) : 0;
        raw = tk->raw_ts;
    } while (read_seqcount_retry(&tk_core.seq, seq));
    set_normalized_timespec64(ts, raw.tv_sec, raw.tv_nsec + nsecs);
}
EXPORT_SYMBOL(getrawmonotonic64);

timespec64 __current_kernel_time64() { return tk_xtime(&tk_core.tk); }

timespec64 current_kernel_time64() {
    return tk_read([](const timekeeper& tk) { return tk_xtime(&tk); });
}

timespec current_kernel_time() {
    timespec64 now = current_kernel_time64();
    return {static_cast<s32>(now.tv_sec), now.tv_nsec};
}
EXPORT_SYMBOL(current_kernel_time);

timespec64 get_monotonic_coarse64() {
    unsigned seq;
    timespec64 now, mono;
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        now = tk_xtime(&tk_core.tk);
        mono = tk_core.tk.wall_to_mono;
    } while (read_seqcount_retry(&tk_core.seq, seq));
    timespec64 r;
    set_normalized_timespec64(&r, now.tv_sec + mono.tv_sec, static_cast<s64>(now.tv_nsec) + mono.tv_nsec);
    return r;
}

void getboottime64(timespec64* ts) {
    *ts = ns_to_timespec64(tk_read([](const timekeeper& tk) { return tk.off_real - tk.off_boot; }));
}
EXPORT_SYMBOL_GPL(getboottime64);

u64 ktime_get_mono_fast_ns() {
    tk_fast* tkf = &tk_fast_mono;
    unsigned seq;
    u64 now;
    do {
        seq = raw_read_seqcount(&tkf->seq);
        const tk_readout* tkr = tkf->base + (seq & 1);
        now = static_cast<u64>(tkr->mono_base) + (tkr->clock ? tk_ns(tkr) : 0);
    } while (read_seqcount_retry(&tkf->seq, seq));
    return now;
}
EXPORT_SYMBOL_GPL(ktime_get_mono_fast_ns);

s32 timekeeping_get_tai_offset() {
    return tk_read([](const timekeeper& tk) { return tk.tai_sec; });
}

int timekeeping_valid_for_hres() {
    clocksource* cs = tk_core.tk.tkr.clock;
    return cs && (cs->flags & CLOCK_SOURCE_VALID_FOR_HRES) ? 1 : 0;
}

u64 timekeeping_max_deferment() { return tk_core.tk.tkr.clock->max_idle_ns; }

int do_settimeofday64(const timespec64* ts) {
    if (!timespec64_valid_strict(ts)) return -EINVAL;
    timekeeper* tk = &tk_core.tk;
    unsigned long flags;
    spin_lock_irqsave(&timekeeper_lock, flags);
    write_seqcount_begin(&tk_core.seq);
    timekeeping_forward_now(tk);
    timespec64 xt = tk_xtime(tk);
    timespec64 ts_delta;
    set_normalized_timespec64(&ts_delta, ts->tv_sec - xt.tv_sec, static_cast<s64>(ts->tv_nsec) - xt.tv_nsec);
    tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_mono, ts_delta));
    tk_set_xtime(tk, ts);
    timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
    write_seqcount_end(&tk_core.seq);
    spin_unlock_irqrestore(&timekeeper_lock, flags);
    clock_was_set();
    return 0;
}
EXPORT_SYMBOL(do_settimeofday64);

int timekeeping_inject_offset(timespec* ts) {
    if (static_cast<u32>(ts->tv_nsec) >= NSEC_PER_SEC) return -EINVAL;
    timekeeper* tk = &tk_core.tk;
    timespec64 ts64 = {ts->tv_sec, ts->tv_nsec};
    unsigned long flags;
    spin_lock_irqsave(&timekeeper_lock, flags);
    write_seqcount_begin(&tk_core.seq);
    timekeeping_forward_now(tk);
    timespec64 tmp = timespec64_add(tk_xtime(tk), ts64);
    int ret = 0;
    if (!timespec64_valid_strict(&tmp)) {
        ret = -EINVAL;
    } else {
        // Added to the shifted nanoseconds, so the fraction of one that
        // monotonic time carries is kept.
        tk_xtime_add(tk, &ts64);
        tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_mono, ts64));
    }
    timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
    write_seqcount_end(&tk_core.seq);
    spin_unlock_irqrestore(&timekeeper_lock, flags);
    clock_was_set();
    return ret;
}
EXPORT_SYMBOL(timekeeping_inject_offset);

void timekeeping_set_tai_offset(s32 tai_offset) {
    timekeeper* tk = &tk_core.tk;
    unsigned long flags;
    spin_lock_irqsave(&timekeeper_lock, flags);
    write_seqcount_begin(&tk_core.seq);
    tk->tai_sec = tai_offset;
    tk->off_tai = tk->off_real + static_cast<s64>(tai_offset) * NSEC_PER_SEC;
    timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
    write_seqcount_end(&tk_core.seq);
    spin_unlock_irqrestore(&timekeeper_lock, flags);
    clock_was_set();
}

void timekeeping_inject_sleeptime64(timespec64* delta) {
    if (persistent_clock_exist) return;
    timekeeper* tk = &tk_core.tk;
    unsigned long flags;
    spin_lock_irqsave(&timekeeper_lock, flags);
    write_seqcount_begin(&tk_core.seq);
    timekeeping_forward_now(tk);
    __timekeeping_inject_sleeptime(tk, delta);
    timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
    write_seqcount_end(&tk_core.seq);
    spin_unlock_irqrestore(&timekeeper_lock, flags);
    clock_was_set();
}

// The switch runs with every CPU stopped: none is then inside a read of
// the old clock or its tick.
int timekeeping_notify(clocksource* clock) {
    timekeeper* tk = &tk_core.tk;
    if (tk->tkr.clock == clock) return 0;
    ignore_result(stop_machine(change_clocksource, clock, nullptr));
    tick_clock_notify();
    return tk->tkr.clock == clock ? 0 : -1;
}

__tick_hot_later void do_timer(unsigned long ticks) {
    jiffies_64 = jiffies_64 + ticks;
    calc_global_load(ticks);
}

void xtime_update(unsigned long ticks) {
    write_seqlock(&jiffies_lock);
    do_timer(ticks);
    write_sequnlock(&jiffies_lock);
    update_wall_time();
}

namespace {

// The clock reading the high-resolution interrupt took on entry, with the
// sequence count it was valid under: the duty CPU's tick accumulates from
// it instead of reading the clock a second time. Any update of the
// timekeeper moves the count on, so a matching count means the reading
// still lies after the last accumulation.
struct irq_clock_sample {
    unsigned seq;
    u64 cycles;
};
DEFINE_PER_CPU(irq_clock_sample, irq_clock_samples);

void wall_time_update(bool from_irq_sample);

}  // namespace

void update_wall_time() { wall_time_update(false); }
__tick_hot_later void update_wall_time_tick() { wall_time_update(true); }

namespace {

__tick_hot_later void wall_time_update(bool from_irq_sample) {
    timekeeper* real_tk = &tk_core.tk;
    timekeeper* tk = &shadow_timekeeper;
    unsigned action = 0;
    // The duty CPU's tick, every millisecond: the lock is taken inline.
    unsigned long flags = arch_local_irq_save_if_on();
    ticket_lock(&timekeeper_lock);
    if (timekeeping_suspended) goto out;
    {
        const irq_clock_sample* sample = &this_cpu(irq_clock_samples);
        u64 cycles = from_irq_sample && sample->seq == tk_core.seq.sequence ? sample->cycles
                                                                             : real_tk->tkr.read(tk->tkr.clock);
        u64 offset = (cycles - tk->tkr.last_cycles) & tk->tkr.mask;
        if (offset < real_tk->tick_cycles) goto out;
        const bool one_interval = offset < tk->tick_cycles << 1 && tk->tick_raw_ns < NSEC_PER_SEC;
        if (one_interval) {
            // The usual tick: one interval, which the general loop would
            // also take as a single chunk of shift 0.
            offset = accumulate_one_interval(tk, offset, &action);
        } else {
            int shift = ilog2_64(offset) - ilog2_64(tk->tick_cycles);
            if (shift < 0) shift = 0;
            int maxshift = 62 - ilog2_64(ntp_tick_length());
            if (shift > maxshift) shift = maxshift;
            while (offset >= tk->tick_cycles) {
                offset = logarithmic_accumulation(tk, offset, shift, &action);
                if (offset < tk->tick_cycles << shift) shift--;
            }
        }
        const bool steered = timekeeping_adjust(tk, static_cast<s64>(offset));
        action |= accumulate_nsecs_to_secs(tk);
        write_seqcount_begin(&tk_core.seq);
        if (action & TK_CLOCK_WAS_SET) {
            tk_core.tk = *tk;
            timekeeping_update(real_tk, action);
        } else {
            bool new_second = tk->wall_sec != real_tk->wall_sec;
            copy_accumulated(real_tk, tk, steered);
            timekeeping_update_tick(real_tk, new_second, one_interval);
        }
        write_seqcount_end(&tk_core.seq);
    }
out:
    ticket_unlock(&timekeeper_lock);
    arch_local_irq_restore_if_on(flags);
    if (action & TK_CLOCK_WAS_SET) clock_was_set_delayed();
}

}  // namespace

ktime_t ktime_get_update_offsets_tick(ktime_t* offs_real, ktime_t* offs_boot, ktime_t* offs_tai) {
    timekeeper* tk = &tk_core.tk;
    unsigned seq;
    ktime_t base;
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        base = tk->tkr.mono_base + static_cast<s64>(tk->tkr.wall_snsec >> tk->tkr.shift);
        *offs_real = tk->off_real;
        *offs_boot = tk->off_boot;
        *offs_tai = tk->off_tai;
    } while (read_seqcount_retry(&tk_core.seq, seq));
    return base;
}

namespace {

// What the interrupt's reading of the clock leaves for the tick's wall-time
// update on this CPU.
inline void note_irq_clock_sample(unsigned seq, u64 cycles) {
    irq_clock_sample* sample = &this_cpu(irq_clock_samples);
    sample->seq = seq;
    sample->cycles = cycles;
}

// Every hrtimer interrupt reads the clock below; the offsets rarely change.
[[gnu::noinline]] void copy_offsets(const timekeeper* tk, ktime_t* offs_real, ktime_t* offs_boot, ktime_t* offs_tai) {
    *offs_real = tk->off_real;
    *offs_boot = tk->off_boot;
    *offs_tai = tk->off_tai;
}

}  // namespace

ktime_t ktime_get_update_offsets_now(u32* offs_seq, ktime_t* offs_real, ktime_t* offs_boot, ktime_t* offs_tai) {
    timekeeper* tk = &tk_core.tk;
    unsigned seq;
    ktime_t base;
    u64 nsecs, cycles;
    u32 copied;
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        base = tk->tkr.mono_base;
        cycles = tk->tkr.read(tk->tkr.clock);
        nsecs = tk_ns_at(&tk->tkr, cycles);
        copied = tk_core.offs_seq;
        if (copied != *offs_seq) copy_offsets(tk, offs_real, offs_boot, offs_tai);
    } while (read_seqcount_retry(&tk_core.seq, seq));
    *offs_seq = copied;
    note_irq_clock_sample(seq, cycles);
    return base + static_cast<s64>(nsecs);
}

// Every hrtimer interrupt: the clock is read before the record's fields
// are, which the sequence count allows, so only the two counts live
// across the read.
__tick_hot ktime_t ktime_get_if_offsets_unchanged(u32 offs_seq) {
    timekeeper* tk = &tk_core.tk;
    unsigned seq;
    u64 cycles;
    ktime_t now;
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        cycles = tk->tkr.read(tk->tkr.clock);
        if (tk_core.offs_seq != offs_seq) return -1;
        now = tk->tkr.mono_base + static_cast<s64>(tk_ns_at(&tk->tkr, cycles));
    } while (read_seqcount_retry(&tk_core.seq, seq));
    note_irq_clock_sample(seq, cycles);
    return now;
}

void timekeeping_suspend() {
    timekeeper* tk = &tk_core.tk;
    timespec ts;
    read_persistent_clock(&ts);
    timekeeping_suspend_time = {ts.tv_sec, ts.tv_nsec};
    if (ts.tv_sec || ts.tv_nsec) persistent_clock_exist = true;
    unsigned long flags;
    spin_lock_irqsave(&timekeeper_lock, flags);
    write_seqcount_begin(&tk_core.seq);
    timekeeping_forward_now(tk);
    timekeeping_suspended = 1;
    timespec64 delta = timespec64_sub(tk_xtime(tk), timekeeping_suspend_time);
    timespec64 delta_delta = timespec64_sub(delta, old_suspend_delta);
    if (delta_delta.tv_sec >= 2 || delta_delta.tv_sec <= -2)
        old_suspend_delta = delta;
    else
        timekeeping_suspend_time = timespec64_add(timekeeping_suspend_time, delta_delta);
    timekeeping_update(tk, TK_MIRROR);
    tk_readout halted = tk->tkr;
    cycles_at_suspend = tk->tkr.read(tk->tkr.clock);
    dummy_clock.mask = halted.mask;
    halted.clock = &dummy_clock;
    halted.read = dummy_clock_read;
    update_fast_timekeeper(&halted);
    write_seqcount_end(&tk_core.seq);
    spin_unlock_irqrestore(&timekeeper_lock, flags);
    clockevents_notify(CE_NOTIFY_SUSPEND, nullptr);
    clocksource_suspend();
    clockevents_suspend();
}

void timekeeping_resume() {
    timekeeper* tk = &tk_core.tk;
    clocksource* clock = tk->tkr.clock;
    timespec ts_new;
    read_persistent_clock(&ts_new);
    timespec64 ts_new64 = {ts_new.tv_sec, ts_new.tv_nsec};
    clockevents_resume();
    clocksource_resume();
    unsigned long flags;
    spin_lock_irqsave(&timekeeper_lock, flags);
    write_seqcount_begin(&tk_core.seq);
    u64 cycle_now = tk->tkr.read(clock);
    bool suspendtime_found = false;
    timespec64 ts_delta = {0, 0};
    if ((clock->flags & CLOCK_SOURCE_SUSPEND_NONSTOP) && cycle_now > tk->tkr.last_cycles) {
        u64 cycle_delta = (cycle_now - tk->tkr.last_cycles) & tk->tkr.mask;
        u64 max = ~0ULL / clock->mult;
        u64 nsec = 0;
        if (cycle_delta > max) {
            u64 num = cycle_delta / max;
            nsec = ((max * clock->mult) >> clock->shift) * num;
            cycle_delta -= num * max;
        }
        nsec += (cycle_delta * clock->mult) >> clock->shift;
        ts_delta = ns_to_timespec64(static_cast<s64>(nsec));
        suspendtime_found = true;
    } else if (timespec64_to_ktime(ts_new64) > timespec64_to_ktime(timekeeping_suspend_time)) {
        ts_delta = timespec64_sub(ts_new64, timekeeping_suspend_time);
        suspendtime_found = true;
    }
    if (suspendtime_found) __timekeeping_inject_sleeptime(tk, &ts_delta);
    tk->tkr.last_cycles = cycle_now;
    tk->ntp_err = 0;
    timekeeping_suspended = 0;
    timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
    write_seqcount_end(&tk_core.seq);
    spin_unlock_irqrestore(&timekeeper_lock, flags);
    clockevents_notify(CE_NOTIFY_RESUME, nullptr);
    hrtimers_resume();
}

void timekeeping_init() {
    timespec now, boot;
    read_persistent_clock(&now);
    if (now.tv_sec < 0 || static_cast<u32>(now.tv_nsec) >= NSEC_PER_SEC) {
        pr_warn("WARNING: Persistent clock returned invalid value!\n"
                "         Check your CMOS/BIOS settings.\n");
        now = {0, 0};
    } else if (now.tv_sec || now.tv_nsec) {
        persistent_clock_exist = true;
    }
    read_boot_clock(&boot);
    if (boot.tv_sec < 0 || static_cast<u32>(boot.tv_nsec) >= NSEC_PER_SEC) {
        pr_warn("WARNING: Boot clock returned invalid value!\n"
                "         Check your CMOS/BIOS settings.\n");
        boot = {0, 0};
    }
    timekeeper* tk = &tk_core.tk;
    unsigned long flags;
    spin_lock_irqsave(&timekeeper_lock, flags);
    write_seqcount_begin(&tk_core.seq);
    ntp_init();
    clocksource* clock = clocksource_default_clock();
    if (clock->enable) clock->enable(clock);
    tk_setup_internals(tk, clock);
    timespec64 now64 = {now.tv_sec, now.tv_nsec};
    tk_set_xtime(tk, &now64);
    tk->raw_ts = {0, 0};
    tk->raw_base = 0;
    timespec64 boot64 = {boot.tv_sec, boot.tv_nsec};
    if (!boot64.tv_sec && !boot64.tv_nsec) boot64 = tk_xtime(tk);
    timespec64 wtm;
    set_normalized_timespec64(&wtm, -boot64.tv_sec, -static_cast<s64>(boot64.tv_nsec));
    tk_set_wall_to_mono(tk, wtm);
    timekeeping_update(tk, TK_MIRROR);
    write_seqcount_end(&tk_core.seq);
    spin_unlock_irqrestore(&timekeeper_lock, flags);
}

unsigned long timekeeping_lock_for_ntp(s32* tai) {
    unsigned long flags;
    spin_lock_irqsave(&timekeeper_lock, flags);
    write_seqcount_begin(&tk_core.seq);
    *tai = tk_core.tk.tai_sec;
    return flags;
}

void timekeeping_unlock_for_ntp(unsigned long flags, bool tai_changed, s32 tai) {
    if (tai_changed) {
        timekeeper* tk = &tk_core.tk;
        tk->tai_sec = tai;
        tk->off_tai = tk->off_real + static_cast<s64>(tai) * NSEC_PER_SEC;
        timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
    }
    write_seqcount_end(&tk_core.seq);
    spin_unlock_irqrestore(&timekeeper_lock, flags);
}

namespace {

// The last step before a system sleep and the first after it, with one
// processor and interrupts off: the clocks stop and resume together, and
// the time asleep goes to the wall clock and boot time, not to monotonic
// time. A hibernated system resumed in another boot reads a clock that
// restarted: nothing is added then, and the clock is taken as it reads.
int timekeeping_syscore_suspend() {
    timekeeping_suspend();
    return 0;
}

constinit syscore_ops timekeeping_syscore_ops = {
    .node = {}, .suspend = timekeeping_syscore_suspend, .resume = timekeeping_resume, .shutdown = nullptr};

int __init timekeeping_init_ops() {
    register_syscore_ops(&timekeeping_syscore_ops);
    return 0;
}
device_initcall(timekeeping_init_ops);

}  // namespace

int pvclock_gtod_register_notifier(notifier* nb) {
    unsigned long flags;
    spin_lock_irqsave(&timekeeper_lock, flags);
    int ret = raw_notifier_chain_register(&pvclock_gtod_chain, nb);
    update_pvclock_gtod(&tk_core.tk, true);
    spin_unlock_irqrestore(&timekeeper_lock, flags);
    return ret;
}
EXPORT_SYMBOL_GPL(pvclock_gtod_register_notifier);

int pvclock_gtod_unregister_notifier(notifier* nb) {
    unsigned long flags;
    spin_lock_irqsave(&timekeeper_lock, flags);
    int ret = raw_notifier_chain_unregister(&pvclock_gtod_chain, nb);
    spin_unlock_irqrestore(&timekeeper_lock, flags);
    return ret;
}
EXPORT_SYMBOL_GPL(pvclock_gtod_unregister_notifier);
