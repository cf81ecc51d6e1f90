// The NTP clock discipline: phase and frequency corrections from a time
// daemon turned into the length of each tick interval, the leap-second
// state machine and the one-shot slew of the older adjtime interface.
#include <ulvek/hrtimer.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kstrtox.h>
#include <ulvek/kernel.h>
#include <ulvek/math64.h>
#include <ulvek/printk.h>
#include <ulvek/timekeeping.h>
#include <ulvek/timex.h>
#include <ulvek/timezone.h>
#include <ulvek/workqueue.h>

#include "ntp_internal.h"


// Requests enter through do_adjtimex, which validates them, steps the clock if asked, then has
// __do_adjtimex change the shared state under the timekeeping lock. ntp_update_frequency folds the
// tick size, the boot-time adjustment and the frequency into tick_length_base, while phase
// corrections wait in time_offset and time_adjust. For each new second, second_overflow restarts
// tick_length from that base and adds the second's share of both; ntp_tick_length hands the result
// out. Lengths and frequencies are nanoseconds with 32 fractional bits.
s32 tick_usec = USER_HZ * 100;  // µs per user tick: 10000 at 100 user ticks per second
u32 tick_nsec;

// Guarded by timekeeper_lock with the timekeeper sequence odd.
namespace {

constexpr s64 NTP_SCALE_SHIFT = 32;
constexpr s64 MAXPHASE = 500000000;
constexpr s64 MAXFREQ = 500000;
constexpr s64 MAXFREQ_SCALED = MAXFREQ << NTP_SCALE_SHIFT;
// Turns user frequency units, ppm with 16 fractional bits, into scaled nanoseconds per second:
// 65536 (1 ppm) times 65536000 is 1000 << 32.
constexpr s64 PPM_SCALE = NSEC_PER_USEC << (NTP_SCALE_SHIFT - 16);
constexpr int PPM_SCALE_INV_SHIFT = 19;
// Reciprocal for the way back without a division. The + 1 makes up for the truncated quotient: 1
// ppm reads back as 65536, not 65535.
constexpr s64 PPM_SCALE_INV = (1LL << (PPM_SCALE_INV_SHIFT + NTP_SCALE_SHIFT)) / PPM_SCALE + 1;
constexpr int MAXTC = 10;
constexpr int SHIFT_PLL = 2;
constexpr int SHIFT_FLL = 2;
constexpr int MINSEC = 256;
constexpr int MAXSEC = 2048;
constexpr s32 MAX_TICKADJ = 500;
// 500 µs per second over 1000 intervals: 500 scaled ns per interval.
constexpr s64 MAX_TICKADJ_SCALED = static_cast<s64>(MAX_TICKADJ) << NTP_SCALE_SHIFT;
// Microseconds, so 16 seconds.
constexpr s32 NTP_PHASE_LIMIT = 16000000;
constexpr u64 NTP_INTERVAL_FREQ = HZ;

constinit int time_state = TIME_OK;
constinit int time_status = STA_UNSYNC;
// Phase still to be slewed, per tick interval rather than per second: 1 ms over 1000 intervals is
// stored as 1000 << 32.
constinit s64 time_offset;
constinit s32 time_constant = 2;
constinit s32 time_maxerror = NTP_PHASE_LIMIT;
constinit s32 time_esterror = NTP_PHASE_LIMIT;
constinit s64 time_freq;
constinit s32 time_reftime;
// Signed microseconds left of the one-shot slew.
constinit s32 time_adjust;
constinit s64 ntp_tick_adj;
constinit u64 tick_length;
constinit u64 tick_length_base;

// Rounds towards zero for both signs; a plain shift would turn -5 >> 1 into -3 instead of -2.
s64 shift_right_magnitude(s64 v, int s) { return v < 0 ? -((-v) >> s) : v >> s; }
s64 clamp64(s64 v, s64 lo, s64 hi) { return v < lo ? lo : v > hi ? hi : v; }

// Whether the caller may change the clock.
bool may_set_time() { return capable(CAP_SYS_TIME); }

void ntp_update_frequency() {
    u64 second_length = static_cast<u64>(tick_usec) * NSEC_PER_USEC * USER_HZ << NTP_SCALE_SHIFT;
    second_length += ntp_tick_adj;
    second_length += time_freq;
    tick_nsec = static_cast<u32>(div_u64(second_length, HZ) >> NTP_SCALE_SHIFT);
    u64 new_base = div_u64(second_length, NTP_INTERVAL_FREQ);
    // Adds only the change of the base, so the slew already mixed in for the current second
    // survives.
    tick_length += new_base - tick_length_base;
    tick_length_base = new_base;
}

// Frequency-locked term: a quarter of the offset spread over the seconds since the last update, so
// 1 ms after 1000 s gives 250 ns per second. Below 256 s it is zero; up to 2048 s it needs
// STA_FLL; beyond that it applies regardless. STA_MODE records whether it was used.
s64 ntp_update_offset_fll(s64 offset64, s32 secs) {
    time_status &= ~STA_MODE;
    if (secs < MINSEC) return 0;
    if (!(time_status & STA_FLL) && secs <= MAXSEC) return 0;
    time_status |= STA_MODE;
    return div64_s64(offset64 << (NTP_SCALE_SHIFT - SHIFT_FLL), secs);
}

void ntp_update_offset(s32 offset) {
    if (!(time_status & STA_PLL)) return;
    s64 off = offset;
    if (!(time_status & STA_NANO)) off *= NSEC_PER_USEC;
    off = clamp64(off, -MAXPHASE, MAXPHASE);
    s32 secs = static_cast<s32>(get_seconds()) - time_reftime;
    // Zero seconds cancels both frequency terms, while the phase offset below still takes effect.
    if (time_status & STA_FREQHOLD) secs = 0;
    time_reftime = static_cast<s32>(get_seconds());
    s64 offset64 = off;
    s64 freq_adj = ntp_update_offset_fll(offset64, secs);
    // Caps the phase-locked gain after a long silence. With time_constant 2 the cap is 32 s, and 1
    // ms after 16 s adds 16000000 / 4096, about 3906 ns per second.
    if (secs > (1 << (SHIFT_PLL + 1 + time_constant))) secs = 1 << (SHIFT_PLL + 1 + time_constant);
    freq_adj += (offset64 * secs) << (NTP_SCALE_SHIFT - 2 * (SHIFT_PLL + 2 + time_constant));
    time_freq = clamp64(freq_adj + time_freq, -MAXFREQ_SCALED, MAXFREQ_SCALED);
    time_offset = div_s64(offset64 << NTP_SCALE_SHIFT, NTP_INTERVAL_FREQ);
}

// The value is in whole nanoseconds per second; one that does not parse leaves the adjustment
// alone.
int __init ntp_tick_adj_setup(char* str) {
    long v;
    if (kstrtol(str, 0, &v)) return 1;
    ntp_tick_adj = static_cast<s64>(v) << NTP_SCALE_SHIFT;
    return 1;
}
__setup("ntp_tick_adj=", ntp_tick_adj_setup);

}  // namespace

// Writes the wall time back to the persistent clock while the clock is
// synchronised: about every 11 minutes, half a second before a second
// boundary (where a clock chip set to whole seconds starts its second);
// a failed write is retried within the second.
delayed_work sync_cmos_work;

void sync_cmos_clock(work_item*) {
    // Only time_status and tick_nsec are read: the rest is the timekeeper's.
    if (read_once(time_status) & STA_UNSYNC) return;
    timespec64 now;
    getnstimeofday64(&now);
    int fail = 1;
    s64 off = static_cast<s64>(now.tv_nsec) - NSEC_PER_SEC / 2;
    if (off < 0) off = -off;
    // Writes only within five ticks of the half second; otherwise fail stays 1 and the work is
    // queued for the next half second.
    if (off <= 5 * static_cast<s64>(read_once(tick_nsec))) {
        timespec adjust = {static_cast<s32>(now.tv_sec), static_cast<s32>(now.tv_nsec)};
        if (persistent_clock_is_local) adjust.tv_sec -= sys_tz.tz_minuteswest * 60;
        fail = update_persistent_clock(adjust);
    }
    timespec next;
    // Aims half a millisecond early. At 499.8 ms the difference is -0.3 ms, so a whole second is
    // added and the wait becomes 999.7 ms.
    s64 next_ns = (NSEC_PER_SEC / 2 - NSEC_PER_MSEC / 2) - now.tv_nsec;
    if (next_ns <= 0) next_ns += NSEC_PER_SEC;
    // -ENODEV takes the long wait too, since quick retries would not make a clock appear.
    s32 next_sec = (!fail || fail == -ENODEV) ? 659 : 0;
    set_normalized_timespec(&next, next_sec, next_ns);
    queue_delayed_work(system_power_efficient_wq, &sync_cmos_work, timespec_to_jiffies(&next));
}

// Restarts the write-back, which stops queueing itself once it finds the clock unsynchronised.
void ntp_notify_cmos_timer() { queue_delayed_work(system_power_efficient_wq, &sync_cmos_work, 0); }

void ntp_clear() {
    time_adjust = 0;
    time_status |= STA_UNSYNC;
    time_maxerror = NTP_PHASE_LIMIT;
    time_esterror = NTP_PHASE_LIMIT;
    ntp_update_frequency();
    // Must follow ntp_update_frequency, which would otherwise carry the old slew over into the new
    // length.
    tick_length = tick_length_base;
    time_offset = 0;
}

__tick_hot_later u64 ntp_tick_length() { return tick_length; }

// Returns the leap correction in seconds: -1 when a second is inserted at midnight UTC, 1 when the
// day's last second is skipped, otherwise 0.
int second_overflow(unsigned long secs) {
    int leap = 0;
    switch (time_state) {
    case TIME_OK:
        if (time_status & STA_INS)
            time_state = TIME_INS;
        else if (time_status & STA_DEL)
            time_state = TIME_DEL;
        break;
    case TIME_INS:
        if (!(time_status & STA_INS)) {
            time_state = TIME_OK;
        } else if (static_cast<u32>(secs) % 86400 == 0) {
            leap = -1;
            time_state = TIME_OOP;
            printk(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
        }
        break;
    case TIME_DEL:
        if (!(time_status & STA_DEL)) {
            time_state = TIME_OK;
        } else if ((static_cast<u32>(secs) + 1) % 86400 == 0) {
            leap = 1;
            time_state = TIME_WAIT;
            printk(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
        }
        break;
    case TIME_OOP:
        time_state = TIME_WAIT;
        break;
    case TIME_WAIT:
        // Stays here until the daemon clears both request bits; going to TIME_OK earlier would arm
        // the same leap again.
        if (!(time_status & (STA_INS | STA_DEL))) time_state = TIME_OK;
        break;
    }
    // The error bound grows by 500 µs per second, so from zero it passes the 16 s limit on the
    // 32001st call and the clock counts as unsynchronised.
    time_maxerror += MAX_TICKADJ;
    if (time_maxerror > NTP_PHASE_LIMIT) {
        time_maxerror = NTP_PHASE_LIMIT;
        time_status |= STA_UNSYNC;
    }
    tick_length = tick_length_base;
    // Takes an exponentially shrinking share: with time_constant 2 a sixteenth of the remainder
    // goes each second, so 1 ms yields 62.5 µs first.
    s64 delta = shift_right_magnitude(time_offset, SHIFT_PLL + time_constant);
    time_offset -= delta;
    tick_length += delta;
    // A slew of 1200 µs takes three seconds: 500, 500, then 200. Microseconds per second equal
    // nanoseconds per interval at 1000 intervals, hence no conversion.
    if (time_adjust > MAX_TICKADJ) {
        time_adjust -= MAX_TICKADJ;
        tick_length += MAX_TICKADJ_SCALED;
    } else if (time_adjust < -MAX_TICKADJ) {
        time_adjust += MAX_TICKADJ;
        tick_length -= MAX_TICKADJ_SCALED;
    } else {
        tick_length += static_cast<s64>(time_adjust) << NTP_SCALE_SHIFT;
        time_adjust = 0;
    }
    return leap;
}

int ntp_validate_timex(timex* txc) {
    // Picks out the one-shot bits other than ADJ_OFFSET. In this form ADJ_NANO marks a read-only
    // query, which needs no privilege.
    if (txc->modes & ADJ_OFFSET_SINGLESHOT & ~ADJ_OFFSET) {
        if (!(txc->modes & ADJ_OFFSET)) return -EINVAL;
        if (!(txc->modes & ADJ_NANO) && !may_set_time()) return -EPERM;
    } else {
        if (txc->modes && !may_set_time()) return -EPERM;
        if ((txc->modes & ADJ_TICK) && (txc->tick < 900000 / USER_HZ || txc->tick > 1100000 / USER_HZ))
            return -EINVAL;
    }
    if (txc->modes & ADJ_SETOFFSET) {
        // Checked again because a read-only one-shot query gets past the test above without the
        // privilege.
        if (!may_set_time()) return -EPERM;
        // The fraction must be a proper one of its unit: scaled to
        // nanoseconds, a larger one would wrap and pass as a small offset.
        long limit = (txc->modes & ADJ_NANO) ? NSEC_PER_SEC : USEC_PER_SEC;
        if (txc->time.tv_usec < 0 || txc->time.tv_usec >= limit) return -EINVAL;
    }
    return 0;
}

// Applies the requested modes, then fills txc with the resulting state. The caller holds the
// timekeeping lock and has validated txc.
int __do_adjtimex(timex* txc, timespec64* ts, s32* time_tai) {
    int result;
    if ((txc->modes & ADJ_OFFSET_SINGLESHOT) == ADJ_OFFSET_SINGLESHOT) {
        s32 save_adjust = time_adjust;
        if (!(txc->modes & ADJ_NANO)) {
            time_adjust = txc->offset;
            ntp_update_frequency();
        }
        // Reports the slew that was left before this call, not the new one.
        txc->offset = save_adjust;
    } else {
        if (txc->modes) {
            if (txc->modes & ADJ_STATUS) {
                // Switching the PLL off abandons a pending leap second and wipes the old status
                // bits.
                if ((time_status & STA_PLL) && !(txc->status & STA_PLL)) {
                    time_state = TIME_OK;
                    time_status = STA_UNSYNC;
                }
                // Starts the interval now; a stale reference time would make the first offset look
                // like the result of a very long interval.
                if (!(time_status & STA_PLL) && (txc->status & STA_PLL))
                    time_reftime = static_cast<s32>(get_seconds());
                time_status &= STA_RONLY;
                time_status |= txc->status & ~STA_RONLY;
            }
            // Units are settled before the time constant and offset are handled, since both depend
            // on STA_NANO. If both modes are given, ADJ_MICRO wins.
            if (txc->modes & ADJ_NANO) time_status |= STA_NANO;
            if (txc->modes & ADJ_MICRO) time_status &= ~STA_NANO;
            if (txc->modes & ADJ_FREQUENCY) {
                time_freq = clamp64(static_cast<s64>(txc->freq) * PPM_SCALE, -MAXFREQ_SCALED, MAXFREQ_SCALED);
            }
            if (txc->modes & ADJ_MAXERROR) time_maxerror = txc->maxerror;
            if (txc->modes & ADJ_ESTERROR) time_esterror = txc->esterror;
            if (txc->modes & ADJ_TIMECONST) {
                // Widened first: a huge constant plus 4 must clamp to the
                // top, not wrap to a negative one.
                s64 tc = txc->constant;
                if (!(time_status & STA_NANO)) tc += 4;
                time_constant = static_cast<s32>(tc < 0 ? 0 : tc > MAXTC ? MAXTC : tc);
            }
            if ((txc->modes & ADJ_TAI) && txc->constant > 0) *time_tai = txc->constant;
            // Comes after status, units and time constant because ntp_update_offset reads all
            // three.
            if (txc->modes & ADJ_OFFSET) ntp_update_offset(txc->offset);
            if (txc->modes & ADJ_TICK) tick_usec = txc->tick;
            if (txc->modes & (ADJ_TICK | ADJ_FREQUENCY | ADJ_OFFSET)) ntp_update_frequency();
        }
        // Multiplying by 1000 undoes the split over the tick intervals; the negative case shifts
        // the magnitude so that it rounds towards zero.
        s64 off = (time_offset * NSEC_PER_USEC) >> NTP_SCALE_SHIFT;
        if (time_offset < 0) off = -((-time_offset * NSEC_PER_USEC) >> NTP_SCALE_SHIFT);
        txc->offset = static_cast<s32>(off);
        if (!(time_status & STA_NANO)) txc->offset /= NSEC_PER_USEC;
    }
    result = time_state;
    if (time_status & (STA_UNSYNC | STA_CLOCKERR)) result = TIME_ERROR;
    // Shifting first keeps the product within 64 bits: 1 ppm becomes 8192000 here and ends as
    // 65536.
    s64 f = time_freq >> PPM_SCALE_INV_SHIFT;
    s64 prod = f * PPM_SCALE_INV;
    txc->freq = static_cast<s32>(prod < 0 ? -((-prod) >> NTP_SCALE_SHIFT) : prod >> NTP_SCALE_SHIFT);
    txc->maxerror = time_maxerror;
    txc->esterror = time_esterror;
    txc->status = time_status;
    txc->constant = time_constant;
    txc->precision = 1;
    txc->tolerance = static_cast<s32>(MAXFREQ_SCALED / PPM_SCALE);
    txc->tick = tick_usec;
    txc->tai = *time_tai;
    txc->ppsfreq = txc->jitter = txc->shift = txc->stabil = 0;
    txc->jitcnt = txc->calcnt = txc->errcnt = txc->stbcnt = 0;
    txc->time.tv_sec = static_cast<s32>(ts->tv_sec);
    txc->time.tv_usec = ts->tv_nsec;
    if (!(time_status & STA_NANO)) txc->time.tv_usec /= NSEC_PER_USEC;
    return result;
}

int do_adjtimex(timex* txc) {
    int ret = ntp_validate_timex(txc);
    if (ret) return ret;
    // The step comes before the time is read, so the reported time includes it; if it fails, none
    // of the other modes are applied.
    if (txc->modes & ADJ_SETOFFSET) {
        timespec delta;
        delta.tv_sec = txc->time.tv_sec;
        delta.tv_nsec = txc->time.tv_usec;
        if (!(txc->modes & ADJ_NANO)) delta.tv_nsec *= 1000;
        if (timekeeping_inject_offset(&delta)) return -EINVAL;
    }
    timespec64 ts;
    getnstimeofday64(&ts);
    s32 orig_tai;
    unsigned long flags = timekeeping_lock_for_ntp(&orig_tai);
    s32 tai = orig_tai;
    ret = __do_adjtimex(txc, &ts, &tai);
    timekeeping_unlock_for_ntp(flags, tai != orig_tai, tai);
    // Called only after the lock is released, and only when the TAI offset really changed.
    if (tai != orig_tai) clock_was_set();
    ntp_notify_cmos_timer();
    return ret;
}

void ntp_init() {
    INIT_DELAYED_WORK(&sync_cmos_work, sync_cmos_clock);
    ntp_clear();
}
