// High-resolution timers: callbacks at nanosecond expiries on four clocks.
#pragma once

#include <ulvek/ktime.h>
#include <ulvek/percpu.h>
#include <ulvek/smp.h>
#include <ulvek/spinlock.h>
#include <ulvek/timerqueue.h>

struct hrtimer_clock_base;
struct hrtimer_cpu_base;
struct task_struct;
struct clockevent;
struct restart_block;

enum hrtimer_mode : int {
    MODE_ABSOLUTE = 0,
    MODE_RELATIVE = 1,
    MODE_PINNED = 2,
};
enum hrtimer_restart : int { HRTIMER_NORESTART = 0, HRTIMER_RESTART = 1 };

enum : unsigned long { HRT_INACTIVE = 0, HRT_QUEUED = 1, HRT_IN_CALLBACK = 2, HRT_MIGRATING = 4 };

// Clock ids of the bases.
enum : int {
    CLOCK_REALTIME = 0,
    CLOCK_MONOTONIC = 1,
    CLOCK_PROCESS_CPUTIME_ID = 2,
    CLOCK_THREAD_CPUTIME_ID = 3,
    CLOCK_MONOTONIC_RAW = 4,
    CLOCK_REALTIME_COARSE = 5,
    CLOCK_MONOTONIC_COARSE = 6,
    CLOCK_BOOTTIME = 7,
    CLOCK_TAI = 11,
};

struct hrtimer {
    timerqueue_entry entry;  // expiry: the hard expiry
    ktime_t soft_expiry;
    hrtimer_restart (*callback)(hrtimer*);
    hrtimer_clock_base* clock_base;
    unsigned long status;
};

struct hrtimer_sleeper {
    hrtimer timer;
    task_struct* task;
};

#define HRTIMER_MAX_CLOCK_BASES 4

struct hrtimer_clock_base {
    hrtimer_cpu_base* owner;
    int index;
    int clock_id;
    timer_queue queue;
    ktime_t resolution;
    ktime_t (*get_time)();
    ktime_t tick_time;
    ktime_t offset;
};

struct hrtimer_cpu_base {
    raw_spinlock cpu_base_lock;  // guards the four clock bases and their timers
    unsigned int queued_bases;
    ktime_t expires_next;
    int in_interrupt_run;
    int hres_active;
    int hang_seen;
    unsigned int nr_events;
    unsigned int nr_retries;
    unsigned int nr_hangs;
    ktime_t max_hang_time;
    u32 offs_seq;  // the timekeeper's offset count the bases' offsets were copied at
    hrtimer_clock_base clock_base[HRTIMER_MAX_CLOCK_BASES];
};

static inline ktime_t hrtimer_get_expires(const hrtimer* t) { return t->entry.expires; }
static inline ktime_t hrtimer_get_softexpires(const hrtimer* t) { return t->soft_expiry; }
static inline void hrtimer_set_expires(hrtimer* t, ktime_t e) {
    t->entry.expires = e;
    t->soft_expiry = e;
}
static inline void hrtimer_set_expires_range_ns(hrtimer* t, ktime_t e, u64 delta) {
    t->soft_expiry = e;
    t->entry.expires = ktime_add_safe(e, static_cast<ktime_t>(delta));
}
static inline bool hrtimer_active(const hrtimer* t) { return t->status != HRT_INACTIVE; }
static inline bool hrtimer_is_queued(const hrtimer* t) { return t->status & HRT_QUEUED; }
static inline bool hrtimer_callback_running(const hrtimer* t) { return t->status & HRT_IN_CALLBACK; }

extern "C" {
extern int hrtimer_hres_enabled;

hrtimer_cpu_base* hrtimer_cpu_base_of(int cpu);
void hrtimer_init(hrtimer* timer, int clock_id, int mode);
int hrtimer_start(hrtimer* timer, ktime_t tim, int mode);
int hrtimer_start_range_ns(hrtimer* timer, ktime_t tim, unsigned long delta_ns, int mode);
int __hrtimer_start_range_ns(hrtimer* timer, ktime_t tim, unsigned long delta_ns, int mode, int wakeup);
int hrtimer_try_to_cancel(hrtimer* timer);
int hrtimer_cancel(hrtimer* timer);
u64 hrtimer_forward(hrtimer* timer, ktime_t now, ktime_t interval);
ktime_t hrtimer_get_remaining(const hrtimer* timer);
int hrtimer_get_res(int clock_id, timespec* tp);
void hrtimer_init_sleeper(hrtimer_sleeper* sl, task_struct* task);
hrtimer_restart hrtimer_wakeup(hrtimer* timer);
void clock_was_set();
void clock_was_set_delayed();
void hrtimers_resume();
void hrtimer_interrupt(clockevent* dev);
void hrtimer_run_queues();
void hrtimer_run_pending();
void hrtimer_peek_ahead_timers();
void init_hrtimers_cpu(int cpu);
void retrigger_next_event(void* arg);
// Sleeps on a timer. The task state is the caller's to set (do_nanosleep
// sets its own); results: 0 when the time passed, -EINTR when woken early.
__must_check int schedule_hrtimeout_range_clock(ktime_t* expires, unsigned long delta, int mode, int clock_id);
__must_check int schedule_hrtimeout_range(ktime_t* expires, unsigned long delta, int mode);
__must_check int schedule_hrtimeout(ktime_t* expires, int mode);
int do_nanosleep(hrtimer_sleeper* t, int mode);
// The nanosleep call's body: 0 when the time passed; interrupted, a relative
// sleep writes what is left to `rmtp` (when given) and returns
// -ERESTART_RESTARTBLOCK with the task's restart record set, an absolute
// one returns -ERESTARTNOHAND.
long hrtimer_nanosleep(const timespec* rqtp, timespec* rmtp, int mode, int clock_id);
long hrtimer_nanosleep_restart(restart_block* restart);
}

// hrtimer_forward's usual case, for a caller on every tick: `now` within
// one interval past the expiry of a timer without slack, far from
// saturating, with an interval no shorter than the resolution, moves one
// interval on. False leaves the timer as it was, for hrtimer_forward.
// This form is for an interval known to be positive and no shorter than
// any resolution (the tick's period): one unsigned compare then places
// `now` in [expiry, expiry + interval), and with the expiry not negative
// the sum cannot wrap, so one sign test of either and an inequality keep
// the sum short of KTIME_NEVER.
static inline bool hrtimer_forward_one_period(hrtimer* timer, ktime_t now, ktime_t interval) {
    const ktime_t expires = timer->entry.expires;
    if (static_cast<u64>(now) - static_cast<u64>(expires) >= static_cast<u64>(interval)) return false;
    const ktime_t next = static_cast<ktime_t>(static_cast<u64>(expires) + static_cast<u64>(interval));
    if (timer->soft_expiry != expires || (expires | next) < 0 || next == KTIME_NEVER) return false;
    timer->entry.expires = next;
    timer->soft_expiry = next;
    return true;
}

// Any interval: past the resolution test it is positive (the resolution is
// never negative, and an interval of 0 fails the compare above).
static inline bool hrtimer_forward_one(hrtimer* timer, ktime_t now, ktime_t interval) {
    if (interval < timer->clock_base->resolution) return false;
    return hrtimer_forward_one_period(timer, now, interval);
}

DECLARE_PER_CPU(hrtimer_cpu_base, hrtimer_bases);

// Whether this CPU runs in high-resolution mode: the tick's low-resolution
// calls ask it inline, as from shortly after boot they have nothing to do.
static inline bool hrtimer_hres_active_this_cpu() { return this_cpu(hrtimer_bases).hres_active; }

static inline u64 hrtimer_forward_now(hrtimer* timer, ktime_t interval) {
    return hrtimer_forward(timer, timer->clock_base->get_time(), interval);
}
