// POSIX clocks and timers: the clock kinds by id, the clock system calls,
// and per-process timers on the high-resolution clocks that notify through
// a preallocated signal, re-armed as that signal is taken. Negative ids
// name CPU-time clocks of a thread or a process.
#include <asm/uaccess.h>
#include <ulvek/alarmtimer.h>
#include <ulvek/bug.h>
#include <ulvek/posix-clock.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/hrtimer.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/pid.h>
#include <ulvek/posix-timers.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/signal_group.h>
#include <ulvek/slab.h>
#include <ulvek/timekeeping.h>
#include <ulvek/timex.h>

#include "posix_timers_internal.h"

extern "C" {
long sys_clock_gettime(int which, timespec* tp);
long sys_clock_settime(int which, const timespec* tp);
long sys_clock_getres(int which, timespec* tp);
long sys_clock_adjtime(int which, timex* utx);
long sys_clock_nanosleep(int which, int flags, const timespec* rqtp, timespec* rmtp);
struct sigevent_user;
struct itimerspec_user;
long sys_timer_create(int which, sigevent_user* usev, int* created_id);
long sys_timer_settime(int id, int flags, const itimerspec_user* nw, itimerspec_user* old);
long sys_timer_gettime(int id, itimerspec_user* setting);
long sys_timer_getoverrun(int id);
long sys_timer_delete(int id);
void exit_itimers(signal_group* sig);
int do_sys_settimeofday(const timespec64* tv, const struct timezone* tz);
}

namespace {

// Ids 8 and 9 have empty slots in posix_clocks; clockid_to_kind sends both to alarm_clock before
// it indexes the table.
constexpr int CLOCK_REALTIME_ALARM = 8;
constexpr int CLOCK_BOOTTIME_ALARM = 9;

constexpr int MAX_CLOCKS = 16;

timespec to_timespec(const timespec64& ts) { return {static_cast<s32>(ts.tv_sec), ts.tv_nsec}; }

int hr_getres(int which, timespec* tp) { return hrtimer_get_res(which, tp); }
// A coarse clock reads the time kept at the last tick, so its step is one tick and not the
// resolution of the hrtimer.
int coarse_getres(int, timespec* tp) {
    *tp = {0, static_cast<s32>(TICK_NSEC)};
    return 0;
}

int realtime_get(int, timespec* tp) {
    timespec64 ts;
    getnstimeofday64(&ts);
    *tp = to_timespec(ts);
    return 0;
}
// The null timezone means that only the time changes here.
int realtime_set(int, const timespec* tp) {
    timespec64 ts = {tp->tv_sec, tp->tv_nsec};
    return do_sys_settimeofday(&ts, nullptr);
}
int realtime_adj(int, timex* tx) { return do_adjtimex(tx); }
int monotonic_get(int, timespec* tp) {
    timespec64 ts;
    ktime_get_ts64(&ts);
    *tp = to_timespec(ts);
    return 0;
}
int monotonic_raw_get(int, timespec* tp) {
    timespec64 ts;
    getrawmonotonic64(&ts);
    *tp = to_timespec(ts);
    return 0;
}
int realtime_coarse_get(int, timespec* tp) {
    *tp = current_kernel_time();
    return 0;
}
int monotonic_coarse_get(int, timespec* tp) {
    *tp = to_timespec(get_monotonic_coarse64());
    return 0;
}
int boottime_get(int, timespec* tp) {
    *tp = ns_to_timespec(ktime_get_boottime());
    return 0;
}
int tai_get(int, timespec* tp) {
    *tp = ns_to_timespec(ktime_get_clocktai());
    return 0;
}

// A sleep on an hrtimer of the clock, absolute or relative, through the
// one sleep of the hrtimer core (whose slack policy spares real-time
// tasks); the time left goes to *remaining when a signal ends a relative
// sleep, which resumes through the restart block the core set up.
int common_nsleep(int which, int flags, timespec* request, timespec* remaining) {
    // An absolute request is a moment on the clock, a relative one a length from now; the same
    // timespec carries either.
    int mode = flags & TIMER_ABSTIME ? MODE_ABSOLUTE : MODE_RELATIVE;
    // The null second argument keeps the core from writing the time left itself. It is worked out
    // below into *remaining, and sys_clock_nanosleep copies it to the caller.
    long err = hrtimer_nanosleep(request, nullptr, mode, which);
    if (err != -ERESTART_RESTARTBLOCK) return static_cast<int>(err);
    // The core leaves the absolute expiry in the restart block, split into 32-bit halves: arg2
    // low, arg3 high. With arg2 = 0 and arg3 = 1 the expiry is 4294967296 ns, about 4.29 s on the
    // clock.
    const restart_block* restart = &current->restart;
    // This timer is never started. It is initialized only to reach the clock base that tells the
    // current time of this clock.
    hrtimer clock;
    hrtimer_init(&clock, which, MODE_ABSOLUTE);
    ktime_t rem = static_cast<ktime_t>(restart->arg2 | static_cast<u64>(restart->arg3) << 32) -
                  clock.clock_base->get_time();
    // The expiry passed between the signal and this reading, so the sleep counts as complete.
    // *remaining stays unset, which is fine because a return of 0 makes the caller skip it.
    if (rem <= 0) return 0;
    *remaining = ns_to_timespec(rem);
    return -ERESTART_RESTARTBLOCK;
}

int common_timer_create(k_itimer* timr);
int common_timer_set(k_itimer* timr, int flags, const itimerspec_user* nw, itimerspec_user* old);
void common_timer_get(k_itimer* timr, itimerspec_user* cur);
int common_timer_del(k_itimer* timr);

// Kind for a clock with hrtimers behind it: the clocks differ only in how they are read, set and
// adjusted. Without set, sys_clock_settime answers -EINVAL; without adj, sys_clock_adjtime answers
// -EOPNOTSUPP.
constexpr posix_clock_kind hr_clock(int (*get)(int, timespec*), int (*set)(int, const timespec*) = nullptr,
                                    int (*adj)(int, timex*) = nullptr) {
    return {.clock_getres = hr_getres,
            .clock_set = set,
            .clock_get = get,
            .clock_adj = adj,
            .nsleep = common_nsleep,
            .timer_create = common_timer_create,
            .timer_set = common_timer_set,
            .timer_get = common_timer_get,
            .timer_del = common_timer_del};
}
// Kind for a clock that can only be read. The null nsleep and timer_create make
// sys_clock_nanosleep and sys_timer_create answer -EOPNOTSUPP, so no timer on such a clock gets as
// far as the other null timer calls.
constexpr posix_clock_kind read_only_clock(int (*getres)(int, timespec*), int (*get)(int, timespec*)) {
    return {.clock_getres = getres, .clock_set = nullptr, .clock_get = get, .clock_adj = nullptr, .nsleep = nullptr,
            .timer_create = nullptr, .timer_set = nullptr, .timer_get = nullptr, .timer_del = nullptr};
}

// Ids 10 and 12..15 are not present (a driver may register one there);
// 8 and 9 are the alarm clocks.
constinit posix_clock_kind posix_clocks[MAX_CLOCKS] = {
    [CLOCK_REALTIME] = hr_clock(realtime_get, realtime_set, realtime_adj),
    [CLOCK_MONOTONIC] = hr_clock(monotonic_get),
    [CLOCK_PROCESS_CPUTIME_ID] = {},
    [CLOCK_THREAD_CPUTIME_ID] = {},
    [CLOCK_MONOTONIC_RAW] = read_only_clock(hr_getres, monotonic_raw_get),
    [CLOCK_REALTIME_COARSE] = read_only_clock(coarse_getres, realtime_coarse_get),
    [CLOCK_MONOTONIC_COARSE] = read_only_clock(coarse_getres, monotonic_coarse_get),
    [CLOCK_BOOTTIME] = hr_clock(boottime_get),
    [8] = {}, [9] = {}, [10] = {},
    [CLOCK_TAI] = hr_clock(tai_get),
};

// Finds the operations for a clock id, or null when there is no such clock. Negative ids must be
// sorted out first, since they would index before the table. The fixed ids for alarm and CPU time
// come next because their slots are empty. For the rest, a null clock_getres marks a free slot: id
// 10 gives null until a driver registers it.
const posix_clock_kind* clockid_to_kind(int id) {
    if (id < 0) return cpuclock_which(id) == CLOCKFD ? &clock_posix_dynamic : &clock_posix_cpu;
    if (id == CLOCK_REALTIME_ALARM || id == CLOCK_BOOTTIME_ALARM) return &alarm_clock;
    if (id == CLOCK_PROCESS_CPUTIME_ID) return &clock_process;
    if (id == CLOCK_THREAD_CPUTIME_ID) return &clock_thread;
    if (id >= MAX_CLOCKS || !posix_clocks[id].clock_getres) return nullptr;
    return &posix_clocks[id];
}

}  // namespace

// At start-up, before anything can look the clock up.
void posix_timers_register_clock(int clock_id, const posix_clock_kind* new_clock) {
    // The cast turns a negative id into a huge one, so a single comparison rejects both ends: -1
    // becomes 4294967295.
    if (static_cast<unsigned>(clock_id) >= MAX_CLOCKS) {
        printk(KERN_WARNING "POSIX clock register failed for clock_id %d\n", clock_id);
        return;
    }
    // sys_clock_gettime calls clock_get without checking it, so a clock must bring one.
    if (!new_clock->clock_get) {
        printk(KERN_WARNING "POSIX clock id %d lacks clock_get()\n", clock_id);
        return;
    }
    // clockid_to_kind takes a slot without clock_getres for an absent clock, so a clock registered
    // without it could never be found.
    if (!new_clock->clock_getres) {
        printk(KERN_WARNING "POSIX clock id %d lacks clock_getres()\n", clock_id);
        return;
    }
    posix_clocks[clock_id] = *new_clock;
}
EXPORT_SYMBOL_GPL(posix_timers_register_clock);

long sys_clock_settime(int which, const timespec* tp) {
    const posix_clock_kind* kind = clockid_to_kind(which);
    if (!kind || !kind->clock_set) return -EINVAL;
    timespec ts;
    if (copy_from_user(&ts, tp, sizeof(ts))) return -EFAULT;
    return kind->clock_set(which, &ts);
}

long sys_clock_gettime(int which, timespec* tp) {
    const posix_clock_kind* kind = clockid_to_kind(which);
    if (!kind) return -EINVAL;
    timespec ts;
    int err = kind->clock_get(which, &ts);
    if (!err && copy_to_user(tp, &ts, sizeof(ts))) return -EFAULT;
    return err;
}

long sys_clock_getres(int which, timespec* tp) {
    const posix_clock_kind* kind = clockid_to_kind(which);
    if (!kind) return -EINVAL;
    timespec ts;
    int err = kind->clock_getres(which, &ts);
    // A null tp is allowed: the call then only tells whether the clock exists.
    if (!err && tp && copy_to_user(tp, &ts, sizeof(ts))) return -EFAULT;
    return err;
}

long sys_clock_adjtime(int which, timex* utx) {
    const posix_clock_kind* kind = clockid_to_kind(which);
    if (!kind) return -EINVAL;
    if (!kind->clock_adj) return -EOPNOTSUPP;
    timex ktx;
    if (copy_from_user(&ktx, utx, sizeof(ktx))) return -EFAULT;
    int err = kind->clock_adj(which, &ktx);
    // Positive results are clock states from the adjustment, not errors, so the updated timex goes
    // back for them as well.
    if (err >= 0 && copy_to_user(utx, &ktx, sizeof(ktx))) return -EFAULT;
    return err;
}

long sys_clock_nanosleep(int which, int flags, const timespec* rqtp, timespec* rmtp) {
    const posix_clock_kind* kind = clockid_to_kind(which);
    if (!kind) return -EINVAL;
    // An unknown clock gives -EINVAL, a known one that cannot sleep -EOPNOTSUPP.
    if (!kind->nsleep) return -EOPNOTSUPP;
    timespec t;
    if (copy_from_user(&t, rqtp, sizeof(t))) return -EFAULT;
    if (!timespec_valid(&t)) return -EINVAL;
    timespec rem;
    int err = kind->nsleep(which, flags, &t, &rem);
    if ((err == -EINTR || err == -ERESTART_RESTARTBLOCK) && rmtp && copy_to_user(rmtp, &rem, sizeof(rem)))
        return -EFAULT;
    // A sleep resumed through the restart block reports there too.
    if (err == -ERESTART_RESTARTBLOCK) current->restart.arg1 = reinterpret_cast<unsigned long>(rmtp);
    return err;
}

// ---- Per-process timers on the high-resolution clocks ----

namespace {

constexpr int MAX_TIMER_ID = 0x7fffffff;

}  // namespace

namespace {

constinit kmem_cache* posix_timers_cache;

bool notify_none(const k_itimer* t) { return posix_timer_notify_none(t); }

// Time now on the base chosen by the last hrtimer_init, so it can be compared directly with the
// timer's expiry.
ktime_t clock_now(const k_itimer* t) { return t->timer.clock_base->get_time(); }

}  // namespace

bool posix_timer_notify_none(const k_itimer* t) { return (t->sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE; }

// Sends the timer's own signal, to one thread with SIGEV_THREAD_ID and otherwise to the process.
// The stamp travels in the siginfo; do_schedule_next_timer compares it with requeue_pending to
// tell whether the signal still belongs to the current setting. Above zero means the signal is
// ignored. A target that no longer exists gives -1, on which posix_timer_fn lets the timer stop.
int posix_timer_event(k_itimer* timr, int stamp) {
    siginfo_timer_stamp(&timr->sigq->info) = stamp;
    rcu_read_guard rcu;
    task_struct* task = pid_task(timr->target_pid, PIDTYPE_PID);
    if (!task) return -1;
    return send_sigqueue(timr->sigq, task, !(timr->sigev_notify & SIGEV_THREAD_ID));
}

namespace {

// Expiry callback. A periodic timer is normally not restarted here: it rests until its signal is
// taken and do_schedule_next_timer starts it again, so a slow receiver is never flooded.
// requeue_pending is odd while such a signal waits and even otherwise.
hrtimer_restart posix_timer_fn(hrtimer* t) {
    k_itimer* timr = container_of(t, k_itimer, timer);
    unsigned long flags;
    spin_lock_irqsave(&timr->lock, flags);
    int stamp = 0;
    // A one-shot timer keeps stamp 0. Its interval of 0 already stops do_schedule_next_timer from
    // re-arming it.
    if (timr->interval) stamp = ++timr->requeue_pending;
    hrtimer_restart ret = HRTIMER_NORESTART;
    if (posix_timer_event(timr, stamp) > 0 && timr->interval) {
        // Ignored: nothing will re-arm it on delivery, so it re-arms itself,
        // at most once a jiffy for a fast timer.
        ktime_t now = clock_now(timr);
        // With a 1 ms interval and a 4 ms tick, a timer that expired at 10 ms is forwarded past 14
        // ms to 15 ms, and 5 intervals are added to overrun.
        if (timr->interval < TICK_NSEC) now += TICK_NSEC;
        timr->overrun += static_cast<int>(hrtimer_forward(t, now, timr->interval));
        // The count becomes even again, because no signal is waiting to re-arm the timer.
        ++timr->requeue_pending;
        ret = HRTIMER_RESTART;
    }
    spin_unlock_irqrestore(&timr->lock, flags);
    return ret;
}

// Reports interval and time left; the caller holds the timer's lock. A one-shot timer that is not
// running reads as all zero, unless it is a SIGEV_NONE timer, which never runs and is judged by
// its expiry alone. The read may move the expiry and add to overrun, and the later forward at
// delivery counts on from there.
void common_timer_get(k_itimer* timr, itimerspec_user* cur) {
    *cur = {};
    if (timr->interval) cur->it_interval = ns_to_timespec(timr->interval);
    else if (!hrtimer_active(&timr->timer) && !notify_none(timr)) return;
    ktime_t now = clock_now(timr);
    // A periodic timer whose signal waits: count the intervals it missed.
    if (timr->interval && ((timr->requeue_pending & 1) || notify_none(timr)))
        timr->overrun += static_cast<int>(hrtimer_forward(&timr->timer, now, timr->interval));
    // Zero in it_value means disarmed, so a timer that is due but not yet handled reports 1 ns
    // instead. A SIGEV_NONE timer that has run out does report zero.
    ktime_t remaining = hrtimer_get_expires(&timr->timer) - now;
    if (remaining > 0) cur->it_value = ns_to_timespec(remaining);
    else if (!notify_none(timr)) cur->it_value = {0, 1};
}

// Replaces the setting under the timer's lock, or returns TIMER_RETRY while the callback is
// running. Rounding requeue_pending up to a new even value outdates a waiting signal: with 5
// pending, (5 + 2) & ~1 gives 6, and the stamp 5 no longer matches.
int common_timer_set(k_itimer* timr, int flags, const itimerspec_user* nw, itimerspec_user* old) {
    if (old) common_timer_get(timr, old);
    // Cleared before the cancel: a callback that is waiting for the lock then finds no interval
    // and cannot restart the timer behind the retry.
    timr->interval = 0;
    if (hrtimer_try_to_cancel(&timr->timer) < 0) return TIMER_RETRY;
    // A new generation: a signal already queued re-arms nothing.
    timr->requeue_pending = (timr->requeue_pending + 2) & ~1;
    timr->overrun_last = 0;
    // A zero it_value disarms the timer. The interval is already 0, so nothing more is needed, and
    // it_interval is disregarded.
    if (!nw->it_value.tv_sec && !nw->it_value.tv_nsec) return 0;
    int mode = flags & TIMER_ABSTIME ? MODE_ABSOLUTE : MODE_RELATIVE;
    // The mode may differ from the previous setting, so the timer is initialized afresh; callback
    // and expiry have to be set after that.
    hrtimer_init(&timr->timer, timr->clock_id, mode);
    timr->timer.callback = posix_timer_fn;
    hrtimer_set_expires(&timr->timer, timespec_to_ktime(nw->it_value));
    timr->interval = timespec_to_ktime(nw->it_interval);
    if (notify_none(timr)) {
        // Never started: kept as an absolute expiry that reads count down.
        if (mode == MODE_RELATIVE)
            hrtimer_set_expires(&timr->timer, ktime_add_safe(hrtimer_get_expires(&timr->timer), clock_now(timr)));
        return 0;
    }
    ignore_result(hrtimer_start(&timr->timer, hrtimer_get_expires(&timr->timer), mode));
    return 0;
}

// Gives the timer a clock base and an inactive state, so it can be read or deleted before it is
// ever set.
int common_timer_create(k_itimer* timr) {
    hrtimer_init(&timr->timer, timr->clock_id, MODE_RELATIVE);
    return 0;
}

int common_timer_del(k_itimer* timr) {
    // As in common_timer_set, this keeps a callback that waits for the lock from restarting the
    // timer.
    timr->interval = 0;
    return hrtimer_try_to_cancel(&timr->timer) < 0 ? TIMER_RETRY : 0;
}

void free_timer_rcu(rcu_callback* head) {
    kmem_cache_free(posix_timers_cache, container_of(head, k_itimer, rcu));
}

void posix_timer_unhash(k_itimer* timr);

// Gives up what a timer holds, for deletion and for a create that fails half way. A timer that
// never got an id is not in the hash, and posix_timer_unhash passes it by.
void release_posix_timer(k_itimer* timr) {
    posix_timer_unhash(timr);
    put_pid(timr->target_pid);
    sigqueue_free(timr->sigq);
    call_rcu_sched(&timr->rcu, free_timer_rcu);
}

// Every live timer by (owner, id), so that a lookup costs a bucket, not a
// walk of the process's timers under its siglock. Insertion and removal
// take the leaf lock below; lookups run under RCU (timers are freed after
// a grace period).
constexpr unsigned TIMER_HASH_BITS = 9;
constinit hash_list_head posix_timers_hashtable[1u << TIMER_HASH_BITS] = {};
constinit DEFINE_SPINLOCK(hash_lock);

// Mixes owner and id, since each group counts its own ids and the same numbers recur in many
// groups. The multiplication spreads the key, and the shift by 23 keeps its top 9 bits, an index
// of 0 to 511.
hash_list_head* timer_bucket(const signal_group* sig, int id) {
    u32 key = static_cast<u32>(reinterpret_cast<uintptr_t>(sig)) ^ static_cast<u32>(id);
    return &posix_timers_hashtable[(key * 0x9e370001u) >> (32 - TIMER_HASH_BITS)];
}

// The caller holds either an RCU read section or hash_lock. A match may be half created or on its
// way out, so __lock_timer checks it again under the timer's lock.
k_itimer* find_timer(hash_list_head* head, const signal_group* sig, int id) {
    k_itimer* timr;
    hlist_for_each_entry_rcu(timr, head, hash_link) {
        // owner_signal is set only once the timer is visible; the id's owner from the start.
        if (timr->id == id && timr->it_id_owner == sig) return timr;
    }
    return nullptr;
}

// The caller's timer id, locked (interrupts saved in *flags); null when
// the id is not one of the caller's group's timers.
k_itimer* __lock_timer(int id, unsigned long* flags) {
    if (id < 0) return nullptr;
    signal_group* sig = current->signal;
    rcu_read_guard rcu;
    k_itimer* found = find_timer(timer_bucket(sig, id), sig, id);
    if (!found) return nullptr;
    // The lock is taken inside the RCU section, which keeps the memory valid until then.
    // Afterwards the lock itself holds off deletion, as delete_locked_timer needs it too.
    spin_lock_irqsave(&found->lock, *flags);
    // Still being created, or deleted meanwhile: the owner is set and
    // cleared under the timer's lock.
    if (read_once(found->owner_signal) != sig) {
        spin_unlock_irqrestore(&found->lock, *flags);
        return nullptr;
    }
    // Pairs with the smp_wmb in sys_timer_create: whoever sees the owner also sees the fields
    // written before it.
    smp_rmb();
    return found;
}

// Gives the timer the group's next free id, counting up and wrapping, and
// enters it in the hash, which reserves the id; -EAGAIN when every id is
// taken.
int posix_timer_add(k_itimer* timr) {
    signal_group* sig = current->signal;
    unsigned long flags;
    // Search and insertion happen under one hold of the lock, so two threads of the group cannot
    // pick the same id.
    spin_lock_irqsave(&hash_lock, flags);
    int first = sig->posix_timer_id;
    int ret = -EAGAIN;
    do {
        int id = sig->posix_timer_id;
        // The counter moves on even when the id turns out to be taken, so a freed id is not handed
        // out again at once. After 0x7fffffff comes 0: ids stay non-negative and cannot be
        // confused with the error codes.
        sig->posix_timer_id = id == MAX_TIMER_ID ? 0 : id + 1;
        hash_list_head* head = timer_bucket(sig, id);
        if (!find_timer(head, sig, id)) {
            // Id and owner are written before the insertion, because lookups under RCU can reach
            // the timer as soon as it is linked.
            timr->id = id;
            timr->it_id_owner = sig;
            hlist_add_head_rcu(&timr->hash_link, head);
            ret = id;
            break;
        }
    } while (sig->posix_timer_id != first);
    spin_unlock_irqrestore(&hash_lock, flags);
    return ret;
}

void posix_timer_unhash(k_itimer* timr) {
    if (hlist_unhashed(&timr->hash_link)) return;
    unsigned long flags;
    spin_lock_irqsave(&hash_lock, flags);
    hlist_del_init_rcu(&timr->hash_link);
    spin_unlock_irqrestore(&hash_lock, flags);
}

// Removes a timer that the caller has locked from the group and frees it.
void delete_locked_timer(k_itimer* timr, unsigned long flags) {
    // The siglock nests inside the timer's lock. Code that holds the siglock must therefore not
    // take a timer's lock, which is why exit_itimers drops it before deleting.
    spin_lock(&current->sighand->siglock);
    list_del(&timr->list);
    spin_unlock(&current->sighand->siglock);
    // Cleared while still locked, so that a lookup already waiting for this lock finds no owner
    // and gives up.
    timr->owner_signal = nullptr;
    spin_unlock_irqrestore(&timr->lock, flags);
    release_posix_timer(timr);
}

}  // namespace

long sys_timer_create(int which, sigevent_user* usev, int* created_id) {
    const posix_clock_kind* kind = clockid_to_kind(which);
    if (!kind) return -EINVAL;
    if (!kind->timer_create) return -EOPNOTSUPP;
    auto* timr = static_cast<k_itimer*>(kmem_cache_zalloc(posix_timers_cache, GFP_KERNEL));
    if (!timr) return -EAGAIN;
    // Allocated now, when a shortage can still be reported; the expiry callback has no caller to
    // tell.
    timr->sigq = sigqueue_alloc();
    if (!timr->sigq) {
        // Nobody else can have seen the timer yet, so it is freed directly, without a grace
        // period.
        kmem_cache_free(posix_timers_cache, timr);
        return -EAGAIN;
    }
    spin_lock_init(&timr->lock);
    INIT_LIST_HEAD(&timr->list);
    siginfo* info = &timr->sigq->info;
    *info = {};
    // The id is taken first: a create refused later still used it up.
    int id = posix_timer_add(timr);
    if (id < 0) {
        release_posix_timer(timr);
        return id;
    }
    timr->clock_id = which;
    // Starts at -1 because the first forward also counts the expiry that sent the signal, which is
    // no overrun.
    timr->overrun = -1;
    task_struct* target = current->group_leader;
    sigevent_user ev;
    if (usev) {
        if (copy_from_user(&ev, usev, sizeof(ev))) {
            release_posix_timer(timr);
            return -EFAULT;
        }
        if (ev.sigev_notify & SIGEV_THREAD_ID) {
            rcu_read_guard rcu;
            task_struct* t = find_task_by_vpid(ev.sigev_notify_thread_id);
            if (!t || !same_thread_group(t, current) ||
                ev.sigev_notify != (SIGEV_SIGNAL | SIGEV_THREAD_ID))
                target = nullptr;
            else target = t;
        }
        // Only a timer that notifies needs a valid signal number; with SIGEV_NONE the field is not
        // checked.
        if (target && (ev.sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_NONE &&
            (ev.sigev_signo <= 0 || !valid_signal(static_cast<unsigned long>(ev.sigev_signo))))
            target = nullptr;
        timr->sigev_notify = ev.sigev_notify;
        info->si_signo = ev.sigev_signo;
        info->si_value = ev.sigev_value;
    } else {
        timr->sigev_notify = SIGEV_SIGNAL;
        info->si_signo = SIGALRM;
    }
    if (!target) {
        release_posix_timer(timr);
        return -EINVAL;
    }
    timr->target_pid = get_task_pid(target, PIDTYPE_PID);
    // The id is handed out before the timer goes live, so a bad pointer can still fail the create
    // cleanly. Until the owner is set, __lock_timer refuses the id.
    if (put_user(id, created_id)) {
        release_posix_timer(timr);
        return -EFAULT;
    }
    // Without a sigevent the signal carries the timer's id as its value.
    if (!usev) info->si_value = id;
    info->si_code = SI_TIMER;
    info->si_tid = id;
    // The clock's part (a CPU clock binds its thread or process here; the
    // two CPU-time ids become their negative forms).
    int err = kind->timer_create(timr);
    if (err) {
        release_posix_timer(timr);
        return err;
    }
    // From here the id can be found.
    spin_lock_irq(&current->sighand->siglock);
    // The siglock covers both the owner and the list entry. Another thread may find the timer once
    // the owner is set, but its delete waits for this lock before list_del and so meets a linked
    // entry.
    signal_group* sig = current->signal;
    // A lookup that sees the owner sees the timer whole.
    smp_wmb();
    write_once(timr->owner_signal, sig);
    list_add(&timr->list, &sig->posix_timers);
    spin_unlock_irq(&current->sighand->siglock);
    return 0;
}

// Sets a timer, trying again for as long as its callback is running. User memory is touched only
// before and after the loop, never under the timer's lock. If copying out the old setting fails,
// the call returns -EFAULT although the new setting is in force.
long sys_timer_settime(int id, int flags, const itimerspec_user* nw, itimerspec_user* old) {
    if (!nw) return -EINVAL;
    itimerspec_user set, old_setting;
    if (copy_from_user(&set, nw, sizeof(set))) return -EFAULT;
    if (!timespec_valid(&set.it_interval) || !timespec_valid(&set.it_value)) return -EINVAL;
    itimerspec_user* want_old = old ? &old_setting : nullptr;
    int err;
    for (;;) {
        unsigned long lock_flags;
        k_itimer* timr = __lock_timer(id, &lock_flags);
        if (!timr) return -EINVAL;
        const posix_clock_kind* kind = clockid_to_kind(timr->clock_id);
        err = WARN_ON_ONCE(!kind->timer_set) ? -EINVAL : kind->timer_set(timr, flags, &set, want_old);
        // The unlock is what lets the retry succeed: the callback may be spinning on this very
        // lock. The next round looks the id up again, since the timer may be deleted in between.
        spin_unlock_irqrestore(&timr->lock, lock_flags);
        if (err != TIMER_RETRY) break;
        // The callback runs on the other CPU; the old value is taken.
        want_old = nullptr;
        cpu_relax();
    }
    if (!err && old && copy_to_user(old, &old_setting, sizeof(old_setting))) return -EFAULT;
    return err;
}

long sys_timer_gettime(int id, itimerspec_user* setting) {
    unsigned long flags;
    k_itimer* timr = __lock_timer(id, &flags);
    if (!timr) return -EINVAL;
    itimerspec_user cur;
    clockid_to_kind(timr->clock_id)->timer_get(timr, &cur);
    spin_unlock_irqrestore(&timr->lock, flags);
    return copy_to_user(setting, &cur, sizeof(cur)) ? -EFAULT : 0;
}

// Returns the overrun count fixed when the last signal was taken, not the running one. A new
// setting resets it to 0.
long sys_timer_getoverrun(int id) {
    unsigned long flags;
    k_itimer* timr = __lock_timer(id, &flags);
    if (!timr) return -EINVAL;
    int overrun = timr->overrun_last;
    spin_unlock_irqrestore(&timr->lock, flags);
    return overrun;
}

// Deletes a timer once its callback is not running. When two threads delete the same id, the loser
// finds no timer on its next lookup and gets -EINVAL.
long sys_timer_delete(int id) {
    for (;;) {
        unsigned long flags;
        k_itimer* timr = __lock_timer(id, &flags);
        if (!timr) return -EINVAL;
        const posix_clock_kind* kind = clockid_to_kind(timr->clock_id);
        if (WARN_ON_ONCE(!kind->timer_del) || kind->timer_del(timr) != TIMER_RETRY) {
            delete_locked_timer(timr, flags);
            return 0;
        }
        spin_unlock_irqrestore(&timr->lock, flags);
        cpu_relax();
    }
}

// Deletes all timers of the group. sig must be the signal group of current, as sys_timer_delete
// looks ids up there; for another group nothing would be removed and the loop would not end.
void exit_itimers(signal_group* sig) {
    for (;;) {
        spin_lock_irq(&current->sighand->siglock);
        if (list_empty(&sig->posix_timers)) {
            spin_unlock_irq(&current->sighand->siglock);
            return;
        }
        k_itimer* timr = list_first_entry(&sig->posix_timers, k_itimer, list);
        // The id is copied under the siglock, because the timer may be gone once that is released.
        int id = timr->id;
        spin_unlock_irq(&current->sighand->siglock);
        ignore_result(sys_timer_delete(id));
    }
}

// Re-arms a periodic timer as its signal is taken, and reports the expiries missed meanwhile. It
// does nothing when the timer is gone or was set anew since the signal was sent. The caller must
// not hold the siglock, which nests inside the timer's lock.
void do_schedule_next_timer(siginfo* info) {
    unsigned long flags;
    k_itimer* timr = __lock_timer(info->si_tid, &flags);
    if (!timr) return;
    // Timers on CPU-time clocks carry negative ids and are re-armed by their own code.
    if (timr->clock_id < 0) {
        if (timr->requeue_pending == siginfo_timer_stamp(info)) {
            posix_cpu_timer_schedule(timr);
            info->si_overrun += timr->overrun_last;
        }
    } else if (timr->requeue_pending == siginfo_timer_stamp(info) && timr->interval) {
        // Say a 10 ms timer expires at 10 ms and its signal is taken at 35 ms. The forward moves
        // the expiry to 40 ms and returns 3, so overrun goes from -1 to 2: the expiries at 20 and
        // 30 ms were missed.
        timr->overrun += static_cast<int>(hrtimer_forward(&timr->timer, clock_now(timr), timr->interval));
        timr->overrun_last = timr->overrun;
        timr->overrun = -1;
        // Turns the count even: no signal is waiting any more.
        ++timr->requeue_pending;
        // The start is absolute, on the forwarded expiry, so late delivery does not shift the
        // timer's period.
        ignore_result(hrtimer_start(&timr->timer, hrtimer_get_expires(&timr->timer), MODE_ABSOLUTE));
        info->si_overrun += timr->overrun_last;
    }
    spin_unlock_irqrestore(&timr->lock, flags);
}

static int __init init_posix_timers() {
    // SLAB_PANIC stops the boot when the cache cannot be made, so the result needs no check.
    posix_timers_cache = kmem_cache_create("posix_timers_cache", sizeof(k_itimer), 0, SLAB_PANIC, nullptr);
    return 0;
}
device_initcall(init_posix_timers);
