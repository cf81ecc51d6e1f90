// CPU-time clocks of threads and processes, timers and sleeps on them,
// the process interval timers that count CPU time (ITIMER_PROF,
// ITIMER_VIRTUAL) and the RLIMIT_CPU limit, all checked from the tick for
// the task that was running.
#include "posix_timers_internal.h"
#include "signal_internal.h"

#include <asm/uaccess.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/pid.h>
#include <ulvek/ktime.h>
#include <ulvek/posix-timers.h>
#include <ulvek/printk.h>
#include <ulvek/random.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/signal_group.h>

extern "C" u64 task_sched_runtime(task_struct* p);

namespace {

u64 sample_of(int kind, const task_cputime& c) {
    switch (kind) {
    case CPUCLOCK_PROF: return static_cast<u64>(c.utime) + c.stime;
    case CPUCLOCK_VIRT: return c.utime;
    default: return c.sum_exec_runtime;
    }
}

u64 thread_sample(int kind, task_struct* p) {
    task_cputime c = {p->utime, p->stime, kind == CPUCLOCK_SCHED ? task_sched_runtime(p) : 0};
    return sample_of(kind, c);
}

timespec sample_to_timespec(int kind, u64 sample) {
    if (kind == CPUCLOCK_SCHED) return ns_to_timespec(static_cast<s64>(sample));
    timespec ts;
    jiffies_to_timespec(static_cast<unsigned long>(sample), &ts);
    return ts;
}

// The task a CPU clock id names, with a reference; null when the id is
// malformed or names no acceptable task.
task_struct* cpu_clock_task(int which) {
    if (cpuclock_which(which) >= CPUCLOCK_MAX) return nullptr;
    int nr = cpuclock_pid(which);
    rcu_read_guard rcu;
    task_struct* p = nr ? find_task_by_vpid(nr) : current;
    if (!p) return nullptr;
    if (cpuclock_perthread(which) ? !same_thread_group(p, current) : (p != current && !thread_group_leader(p)))
        return nullptr;
    get_task_struct(p);
    return p;
}

int posix_cpu_clock_getres(int which, timespec* tp) {
    task_struct* p = cpu_clock_task(which);
    if (!p) return -EINVAL;
    put_task_struct(p);
    *tp = {0, cpuclock_which(which) == CPUCLOCK_SCHED ? 1 : static_cast<s32>(TICK_NSEC)};
    return 0;
}

int posix_cpu_clock_set(int which, const timespec*) {
    task_struct* p = cpu_clock_task(which);
    if (!p) return -EINVAL;
    put_task_struct(p);
    return -EPERM;
}

int posix_cpu_clock_get(int which, timespec* tp) {
    task_struct* p = cpu_clock_task(which);
    if (!p) return -EINVAL;
    int kind = cpuclock_which(which);
    u64 sample;
    if (cpuclock_perthread(which)) {
        sample = thread_sample(kind, p);
    } else {
        task_cputime c;
        thread_group_cputime(p, &c);
        sample = sample_of(kind, c);
    }
    put_task_struct(p);
    *tp = sample_to_timespec(kind, sample);
    return 0;
}

int process_cpu_clock_getres(int, timespec* tp) { return posix_cpu_clock_getres(make_process_cpuclock(0, CPUCLOCK_SCHED), tp); }
int process_cpu_clock_get(int, timespec* tp) { return posix_cpu_clock_get(make_process_cpuclock(0, CPUCLOCK_SCHED), tp); }
int thread_cpu_clock_getres(int, timespec* tp) { return posix_cpu_clock_getres(make_thread_cpuclock(0, CPUCLOCK_SCHED), tp); }
int thread_cpu_clock_get(int, timespec* tp) { return posix_cpu_clock_get(make_thread_cpuclock(0, CPUCLOCK_SCHED), tp); }

void raise_totals(task_cputime* totals, const task_cputime& sum) {
    if (sum.utime > totals->utime) totals->utime = sum.utime;
    if (sum.stime > totals->stime) totals->stime = sum.stime;
    if (sum.sum_exec_runtime > totals->sum_exec_runtime) totals->sum_exec_runtime = sum.sum_exec_runtime;
}

task_cputime read_totals(group_cputimer* cputimer) {
    unsigned long flags;
    raw_spin_lock_irqsave(&cputimer->lock, flags);
    task_cputime c = cputimer->cputime;
    raw_spin_unlock_irqrestore(&cputimer->lock, flags);
    return c;
}

// Takes tsk's siglock with its group's totals running and returns them
// in *now. The totals start outside the siglock (the thread walk takes the
// task-list lock, which comes first); a tick may stop them again before
// the siglock is held, hence the loop. False when tsk has been reaped.
bool lock_sighand_sampled(task_struct* tsk, unsigned long* flags, task_cputime* now) {
    for (;;) {
        thread_group_cputimer(tsk, now);
        if (!__lock_task_sighand(tsk, flags)) return false;
        group_cputimer* cputimer = &tsk->signal->cputimer;
        if (read_once(cputimer->running)) {
            *now = read_totals(cputimer);
            return true;
        }
        unlock_task_sighand(tsk, flags);
    }
}

// newval: relative (with oldval) or absolute (without) group CPU time in
// jiffies, made absolute; *oldval: the old absolute expiry made relative.
// Lowers the group's cached expiry. Caller holds the siglock.
void set_process_cpu_timer(task_struct* tsk, int index, const task_cputime& now, u32* newval, u32* oldval) {
    u32 t = static_cast<u32>(sample_of(index == CPU_ITIMER_PROF ? CPUCLOCK_PROF : CPUCLOCK_VIRT, now));
    if (oldval) {
        if (*oldval) *oldval = *oldval <= t ? 1 : *oldval - t;
        if (!*newval) return;
        *newval += t;
    }
    u32* cache = index == CPU_ITIMER_PROF ? &tsk->signal->cputime_expires.prof_exp
                                          : &tsk->signal->cputime_expires.virt_exp;
    if (!*cache || *newval < *cache) *cache = *newval;
}

u32 timeval_ns(const timeval& tv) { return static_cast<u32>(tv.tv_usec) * NSEC_PER_USEC; }

// Rounding a time up to whole jiffies makes it longer by this much.
u32 rounding_error(u32 jiffies_value, const timeval& tv) {
    s64 ns = static_cast<s64>(tv.tv_sec) * NSEC_PER_SEC + timeval_ns(tv);
    s64 err = static_cast<s64>(jiffies_value) * TICK_NSEC - ns;
    return err > 0 ? static_cast<u32>(err) : 0;
}

// One interval timer at the group's sample cur: reload or disarm, signal,
// and fold its next expiry into the cache.
void check_cpu_itimer(task_struct* tsk, cpu_itimer* it, u32* cache, u32 cur, int signo) {
    if (it->expiry && cur >= it->expiry) {
        if (it->interval) {
            it->expiry += it->interval;
            it->expiry_error += it->interval_error;
            if (it->expiry_error >= TICK_NSEC) {
                it->expiry -= 1;
                it->expiry_error -= TICK_NSEC;
            }
        } else {
            it->expiry = 0;
        }
        ignore_result(__group_send_sig_info(signo, SIGINFO_KERNEL, tsk));
    }
    if (it->expiry && (!*cache || it->expiry < *cache)) *cache = it->expiry;
}

bool group_expired(const task_cputime& now, const cpu_expiry_cache& e) {
    return (e.prof_exp && sample_of(CPUCLOCK_PROF, now) >= e.prof_exp) ||
           (e.virt_exp && sample_of(CPUCLOCK_VIRT, now) >= e.virt_exp) ||
           (e.sched_exp && now.sum_exec_runtime >= e.sched_exp);
}

// Moves the due timers at the head of one expiry list (at most 19 a tick)
// to the firing list; the expiry of the new head, or 0.
u64 collect_due(list_link* head, u64 sample, list_link* firing) {
    int maxfire = 20;
    while (!list_empty(head)) {
        k_itimer* t = list_first_entry(head, k_itimer, cpu.link);
        if (!--maxfire || sample < t->cpu.expiry) return t->cpu.expiry;
        t->cpu.firing = 1;
        list_move_tail(&t->cpu.link, firing);
    }
    return 0;
}

// The thread's own timers and its real-time running limit; false when the
// group was killed for it. Caller holds the siglock.
bool check_thread_timers(task_struct* tsk, list_link* firing) {
    task_cputime c = {tsk->utime, tsk->stime, tsk->se.total_runtime};
    cpu_expiry_cache* e = &tsk->cputime_expires;
    e->prof_exp = static_cast<u32>(collect_due(&tsk->cpu_timers[CPUCLOCK_PROF], sample_of(CPUCLOCK_PROF, c), firing));
    e->virt_exp = static_cast<u32>(collect_due(&tsk->cpu_timers[CPUCLOCK_VIRT], sample_of(CPUCLOCK_VIRT, c), firing));
    e->sched_exp = collect_due(&tsk->cpu_timers[CPUCLOCK_SCHED], c.sum_exec_runtime, firing);
    rlimit* lim = &tsk->signal->rlim[RLIMIT_RTTIME];
    unsigned long soft = read_once(lim->rlim_cur);
    if (soft == RLIM_INFINITY) return true;
    // Microseconds against the ticks the real-time class counted.
    constexpr unsigned long USEC_PER_TICK = USEC_PER_SEC / HZ;
    unsigned long hard = read_once(lim->rlim_max);
    unsigned long ran = tsk->rt.watchdog_ticks;
    if (hard != RLIM_INFINITY && ran > (hard + USEC_PER_TICK - 1) / USEC_PER_TICK) {
        ignore_result(__group_send_sig_info(SIGKILL, SIGINFO_KERNEL, tsk));
        return false;
    }
    if (ran > (soft + USEC_PER_TICK - 1) / USEC_PER_TICK) {
        // Once more at each further second until the hard limit.
        if (soft < hard) lim->rlim_cur = soft + USEC_PER_SEC;
        pr_info("RT Watchdog Timeout: %s[%d]\n", tsk->comm, tsk->pid);
        ignore_result(__group_send_sig_info(SIGXCPU, SIGINFO_KERNEL, tsk));
    }
    return true;
}

// The group's timers, interval timers and CPU limit. Caller holds the siglock.
void check_process_timers(task_struct* tsk, const task_cputime& now, list_link* firing) {
    signal_group* sig = tsk->signal;
    u32 prof = static_cast<u32>(sample_of(CPUCLOCK_PROF, now));
    cpu_expiry_cache next = {
        static_cast<u32>(collect_due(&sig->cpu_timers[CPUCLOCK_PROF], prof, firing)),
        static_cast<u32>(collect_due(&sig->cpu_timers[CPUCLOCK_VIRT], now.utime, firing)),
        collect_due(&sig->cpu_timers[CPUCLOCK_SCHED], now.sum_exec_runtime, firing),
    };
    check_cpu_itimer(tsk, &sig->cpu_itimers[CPU_ITIMER_PROF], &next.prof_exp, prof, SIGPROF);
    check_cpu_itimer(tsk, &sig->cpu_itimers[CPU_ITIMER_VIRT], &next.virt_exp, now.utime, SIGVTALRM);
    unsigned long soft = read_once(sig->rlim[RLIMIT_CPU].rlim_cur);
    if (soft != RLIM_INFINITY) {
        unsigned long psecs = prof / HZ;
        unsigned long hard = read_once(sig->rlim[RLIMIT_CPU].rlim_max);
        if (psecs >= hard) {
            ignore_result(__group_send_sig_info(SIGKILL, SIGINFO_KERNEL, tsk));
            return;
        }
        if (psecs >= soft) {
            ignore_result(__group_send_sig_info(SIGXCPU, SIGINFO_KERNEL, tsk));
            // Once more at each further CPU second until the hard limit.
            if (soft < hard) sig->rlim[RLIMIT_CPU].rlim_cur = ++soft;
        }
        u32 x = static_cast<u32>(soft * HZ);
        if (!next.prof_exp || x < next.prof_exp) next.prof_exp = x;
    }
    sig->cputime_expires = next;
    if (!next.prof_exp && !next.virt_exp && !next.sched_exp) {
        raw_spin_lock(&sig->cputimer.lock);
        sig->cputimer.running = 0;
        raw_spin_unlock(&sig->cputimer.lock);
    }
}

}  // namespace

void thread_group_cputimer(task_struct* tsk, task_cputime* times) {
    group_cputimer* cputimer = &tsk->signal->cputimer;
    if (!read_once(cputimer->running)) {
        task_cputime sum;
        thread_group_cputime(tsk, &sum);
        unsigned long flags;
        raw_spin_lock_irqsave(&cputimer->lock, flags);
        cputimer->running = 1;
        raise_totals(&cputimer->cputime, sum);
        raw_spin_unlock_irqrestore(&cputimer->lock, flags);
    }
    *times = read_totals(cputimer);
}

namespace {
// The group's timer counts a thread's time while the timer runs and the
// thread still has its signal handlers: one past their release has had
// its times folded into the group's totals already.
signal_group* counting_group(const task_struct* p) {
    signal_group* sig = p->signal;
    if (!sig || !read_once(sig->cputimer.running) || !read_once(p->sighand)) return nullptr;
    return sig;
}
}  // namespace

void account_group_user_time(task_struct* p, u32 t) {
    signal_group* sig = counting_group(p);
    if (!sig) return;
    raw_spin_lock(&sig->cputimer.lock);
    sig->cputimer.cputime.utime += t;
    raw_spin_unlock(&sig->cputimer.lock);
}

void account_group_system_time(task_struct* p, u32 t) {
    signal_group* sig = counting_group(p);
    if (!sig) return;
    raw_spin_lock(&sig->cputimer.lock);
    sig->cputimer.cputime.stime += t;
    raw_spin_unlock(&sig->cputimer.lock);
}

void account_group_exec_runtime(task_struct* p, u64 ns) {
    signal_group* sig = counting_group(p);
    if (!sig) return;
    raw_spin_lock(&sig->cputimer.lock);
    sig->cputimer.cputime.sum_exec_runtime += ns;
    raw_spin_unlock(&sig->cputimer.lock);
}

void posix_cpu_timers_init_group(signal_group* sig) {
    unsigned long soft = sig->rlim[RLIMIT_CPU].rlim_cur;
    if (soft == RLIM_INFINITY) return;
    // A new group has used no CPU time: its totals start at zero, running.
    sig->cputime_expires.prof_exp = static_cast<u32>(soft * HZ);
    sig->cputimer.running = 1;
}

void update_rlimit_cpu(task_struct* task, unsigned long rlim_new) {
    u32 cputime = static_cast<u32>(rlim_new * HZ);
    unsigned long flags;
    task_cputime now;
    if (!lock_sighand_sampled(task, &flags, &now)) return;
    set_process_cpu_timer(task, CPU_ITIMER_PROF, now, &cputime, nullptr);
    unlock_task_sighand(task, &flags);
}

int get_cpu_itimer(task_struct* tsk, int index, itimerval* value) {
    unsigned long flags;
    task_cputime now = {};
    // The totals are started only for an armed timer.
    bool sampled = read_once(tsk->signal->cpu_itimers[index].expiry);
    if (sampled) {
        if (!lock_sighand_sampled(tsk, &flags, &now)) return -ESRCH;
    } else if (!__lock_task_sighand(tsk, &flags)) {
        return -ESRCH;
    }
    const cpu_itimer* it = &tsk->signal->cpu_itimers[index];
    u32 e = it->expiry, i = it->interval;
    if (e) {
        if (!sampled) now = read_totals(&tsk->signal->cputimer);
        u32 t = static_cast<u32>(sample_of(index == CPU_ITIMER_PROF ? CPUCLOCK_PROF : CPUCLOCK_VIRT, now));
        e = e < t ? 1 : e - t;
    }
    unlock_task_sighand(tsk, &flags);
    jiffies_to_timeval(e, &value->it_value);
    jiffies_to_timeval(i, &value->it_interval);
    return 0;
}

int set_cpu_itimer(task_struct* tsk, int index, const itimerval* nval, itimerval* oval) {
    u32 nv = static_cast<u32>(timeval_to_jiffies(&nval->it_value));
    u32 ninterval = static_cast<u32>(timeval_to_jiffies(&nval->it_interval));
    u32 error = rounding_error(nv, nval->it_value);
    u32 interval_error = rounding_error(ninterval, nval->it_interval);
    unsigned long flags;
    task_cputime now;
    if (!lock_sighand_sampled(tsk, &flags, &now)) return -ESRCH;
    cpu_itimer* it = &tsk->signal->cpu_itimers[index];
    u32 cval = it->expiry, cinterval = it->interval;
    if (cval || nv) {
        // One more jiffy: the tick that charges the last one must pass.
        if (nv) nv += 1;
        set_process_cpu_timer(tsk, index, now, &nv, &cval);
    }
    it->expiry = nv;
    it->interval = ninterval;
    it->expiry_error = error;
    it->interval_error = interval_error;
    unlock_task_sighand(tsk, &flags);
    if (oval) {
        jiffies_to_timeval(cval, &oval->it_value);
        jiffies_to_timeval(cinterval, &oval->it_interval);
    }
    return 0;
}

namespace {

bool thread_expired(task_struct* tsk) {
    const cpu_expiry_cache& e = tsk->cputime_expires;
    if (!e.prof_exp && !e.virt_exp && !e.sched_exp) return false;
    task_cputime c = {tsk->utime, tsk->stime, tsk->se.total_runtime};
    return group_expired(c, e);
}

void cpu_timer_fire(k_itimer* timer);

// Due timers are fired after the siglock is dropped: each timer's lock
// comes before the siglock.
[[gnu::noinline]] void run_due_cpu_timers(task_struct* tsk, signal_group* sig) {
    WARN_ON_ONCE(!irqs_disabled());
    bool group_running = read_once(sig->cputimer.running);
    if (!thread_expired(tsk) &&
        !(group_running && group_expired(read_totals(&sig->cputimer), sig->cputime_expires)))
        return;
    unsigned long flags;
    if (!__lock_task_sighand(tsk, &flags)) return;
    list_link firing;
    INIT_LIST_HEAD(&firing);
    if (check_thread_timers(tsk, &firing) && read_once(sig->cputimer.running))
        check_process_timers(tsk, read_totals(&sig->cputimer), &firing);
    unlock_task_sighand(tsk, &flags);
    k_itimer* timer;
    k_itimer* next;
    list_for_each_entry_safe(timer, next, &firing, cpu.link) {
        spin_lock(&timer->lock);
        list_del_init(&timer->cpu.link);
        int state = timer->cpu.firing;
        timer->cpu.firing = 0;
        // -1: timer_settime met it here and has changed it since.
        if (likely(state >= 0)) cpu_timer_fire(timer);
        spin_unlock(&timer->lock);
    }
}

}  // namespace

// The tick's check, interrupts off, for the task it interrupted. Nearly
// always the task and its group have no CPU timer armed, and that answer
// takes no frame (the interrupt state is checked past it).
__tick_hot void run_posix_cpu_timers(task_struct* tsk) {
    signal_group* sig = tsk->signal;
    if (!sig) return;
    const cpu_expiry_cache& e = tsk->cputime_expires;
    if (!(e.prof_exp | e.virt_exp | e.sched_exp) && !read_once(sig->cputimer.running)) return;
    run_due_cpu_timers(tsk, sig);
}

// ---- Timers and sleeps on CPU clocks ----

namespace {

u64 timespec_to_sample(int kind, const timespec& tp) {
    if (kind == CPUCLOCK_SCHED) return static_cast<u64>(tp.tv_sec) * NSEC_PER_SEC + static_cast<u64>(tp.tv_nsec);
    return timespec_to_jiffies(&tp);
}

bool timer_perthread(const k_itimer* t) { return cpuclock_perthread(t->clock_id); }
int timer_kind(const k_itimer* t) { return cpuclock_which(t->clock_id); }

void lower_cache(cpu_expiry_cache* cache, int kind, u64 e) {
    if (kind == CPUCLOCK_SCHED) {
        if (!cache->sched_exp || e < cache->sched_exp) cache->sched_exp = e;
        return;
    }
    u32* c = kind == CPUCLOCK_PROF ? &cache->prof_exp : &cache->virt_exp;
    if (!*c || static_cast<u32>(e) < *c) *c = static_cast<u32>(e);
}

// Inserts the timer in its list by expiry (after equal ones) and lowers the
// cache when it became the head. Caller holds the target's siglock.
void arm_timer(k_itimer* timer) {
    task_struct* p = timer->cpu.target_task;
    int kind = timer_kind(timer);
    list_link* head = timer_perthread(timer) ? &p->cpu_timers[kind] : &p->signal->cpu_timers[kind];
    cpu_expiry_cache* cache = timer_perthread(timer) ? &p->cputime_expires : &p->signal->cputime_expires;
    list_link* pos = head;
    k_itimer* t;
    list_for_each_entry(t, head, cpu.link) {
        if (t->cpu.expiry > timer->cpu.expiry) {
            pos = &t->cpu.link;
            break;
        }
    }
    list_add_tail(&timer->cpu.link, pos);
    if (head->next == &timer->cpu.link) lower_cache(cache, kind, timer->cpu.expiry);
}

// A periodic timer behind the clock: step the expiry past now by whole
// intervals, counting them as overruns.
void bump_cpu_timer(k_itimer* timer, u64 now) {
    u64 incr = timer->cpu.increment;
    if (!incr || now < timer->cpu.expiry) return;
    u64 delta = now + incr - timer->cpu.expiry;
    int i = 0;
    for (; incr < delta - incr; i++) incr <<= 1;
    for (; i >= 0; incr >>= 1, i--) {
        if (delta < incr) continue;
        timer->cpu.expiry += incr;
        // Beyond 2^31 missed intervals the count saturates.
        s64 sum = static_cast<s64>(timer->overrun) + (i < 31 ? (1LL << i) : 0x7fffffffLL);
        timer->overrun = sum > 0x7fffffff ? 0x7fffffff : static_cast<int>(sum);
        delta -= incr;
    }
}

// The target's sample and its siglock: thread clocks sample the thread,
// process clocks the running group totals. False when reaped.
bool lock_and_sample(k_itimer* timer, unsigned long* flags, u64* sample) {
    task_struct* p = timer->cpu.target_task;
    int kind = timer_kind(timer);
    if (timer_perthread(timer)) {
        if (!__lock_task_sighand(p, flags)) return false;
        *sample = thread_sample(kind, p);
        return true;
    }
    task_cputime now;
    if (!lock_sighand_sampled(p, flags, &now)) return false;
    *sample = sample_of(kind, now);
    return true;
}

// Under the timer's lock.
void cpu_timer_fire(k_itimer* timer) {
    if (!timer->sigq) {
        // The private timer of a sleep: wake the sleeper.
        wake_up_process(timer->it_process);
        timer->cpu.expiry = 0;
    } else if (posix_timer_notify_none(timer)) {
        timer->cpu.expiry = 0;
    } else if (!timer->cpu.increment) {
        ignore_result(posix_timer_event(timer, 0));
        timer->cpu.expiry = 0;
    } else if (posix_timer_event(timer, ++timer->requeue_pending) > 0) {
        // Ignored: no delivery will re-arm it.
        posix_cpu_timer_schedule(timer);
    }
}

int posix_cpu_timer_create(k_itimer* timer) {
    int clock = timer->clock_id;
    if (cpuclock_which(clock) >= CPUCLOCK_MAX) return -EINVAL;
    INIT_LIST_HEAD(&timer->cpu.link);
    int nr = cpuclock_pid(clock);
    rcu_read_guard rcu;
    task_struct* p;
    if (cpuclock_perthread(clock)) {
        p = nr ? find_task_by_vpid(nr) : current;
        if (p && !same_thread_group(p, current)) p = nullptr;
    } else {
        p = nr ? find_task_by_vpid(nr) : current->group_leader;
        if (p && !thread_group_leader(p)) p = nullptr;
    }
    if (!p) return -EINVAL;
    get_task_struct(p);
    timer->cpu.target_task = p;
    return 0;
}

int posix_cpu_timer_del(k_itimer* timer) {
    task_struct* p = timer->cpu.target_task;
    if (WARN_ON_ONCE(!p)) return 0;
    unsigned long flags;
    bool locked = __lock_task_sighand(p, &flags);
    int ret = 0;
    if (timer->cpu.firing)
        ret = TIMER_RETRY;
    else if (locked)
        list_del_init(&timer->cpu.link);
    else
        WARN_ON_ONCE(!list_empty(&timer->cpu.link));  // exit detached it
    if (locked) unlock_task_sighand(p, &flags);
    if (!ret) {
        put_task_struct(p);
        timer->cpu.target_task = nullptr;
    }
    return ret;
}

int posix_cpu_timer_set(k_itimer* timer, int flags, const itimerspec_user* nw, itimerspec_user* old) {
    int kind = timer_kind(timer);
    u64 new_expires = timespec_to_sample(kind, nw->it_value);
    unsigned long lock_flags;
    u64 val;
    WARN_ON_ONCE(!irqs_disabled());  // the caller holds the timer's lock
    if (!lock_and_sample(timer, &lock_flags, &val)) return -ESRCH;
    u64 old_incr = timer->cpu.increment;
    u64 old_expires = timer->cpu.expiry;
    int ret = 0;
    // On the tick's firing list: leave the entry alone and retry.
    if (unlikely(timer->cpu.firing)) {
        timer->cpu.firing = -1;
        ret = TIMER_RETRY;
    } else {
        list_del_init(&timer->cpu.link);
    }
    if (old) {
        if (!old_expires) {
            old->it_value = {0, 0};
        } else {
            bump_cpu_timer(timer, val);
            if (val < timer->cpu.expiry)
                old->it_value = sample_to_timespec(kind, timer->cpu.expiry - val);
            else
                old->it_value = {0, 1};
        }
    }
    if (!ret) {
        if (new_expires && !(flags & TIMER_ABSTIME)) new_expires += val;
        timer->cpu.expiry = new_expires;
        if (new_expires && val < new_expires) arm_timer(timer);
    }
    unlock_task_sighand(timer->cpu.target_task, &lock_flags);
    if (!ret) {
        timer->cpu.increment = timespec_to_sample(kind, nw->it_interval);
        // A new generation: a signal already queued re-arms nothing.
        timer->requeue_pending = (timer->requeue_pending + 2) & ~1;
        timer->overrun_last = 0;
        timer->overrun = -1;
        // Already due (an absolute time in the past): fire now.
        if (new_expires && val >= new_expires) cpu_timer_fire(timer);
    }
    if (old) old->it_interval = sample_to_timespec(kind, old_incr);
    return ret;
}

void posix_cpu_timer_get(k_itimer* timer, itimerspec_user* cur) {
    int kind = timer_kind(timer);
    cur->it_interval = sample_to_timespec(kind, timer->cpu.increment);
    cur->it_value = {0, 0};
    if (!timer->cpu.expiry) return;
    u64 now;
    if (timer_perthread(timer)) {
        now = thread_sample(kind, timer->cpu.target_task);
    } else {
        unsigned long flags;
        if (!lock_and_sample(timer, &flags, &now)) {
            timer->cpu.expiry = 0;  // the process was reaped
            return;
        }
        unlock_task_sighand(timer->cpu.target_task, &flags);
    }
    cur->it_value = now < timer->cpu.expiry ? sample_to_timespec(kind, timer->cpu.expiry - now) : timespec{0, 1};
}

// Sleeps until the clock reaches the request (absolute with TIMER_ABSTIME)
// on a private timer. 0 when it did; on a signal -ERESTART_RESTARTBLOCK
// with the absolute expiry in *request and the time left in *left.
int do_cpu_nanosleep(int clock, int flags, timespec* request, itimerspec_user* left) {
    k_itimer timer = {};
    spin_lock_init(&timer.lock);
    timer.clock_id = clock;
    timer.overrun = -1;
    timer.it_process = current;
    int err = posix_cpu_timer_create(&timer);
    if (err) return err;
    itimerspec_user it = {{0, 0}, *request};
    spin_lock_irq(&timer.lock);
    err = posix_cpu_timer_set(&timer, flags, &it, nullptr);
    if (err) {
        spin_unlock_irq(&timer.lock);
        while (posix_cpu_timer_del(&timer) == TIMER_RETRY) cpu_relax();
        return err;
    }
    while (!signal_pending(current)) {
        if (!timer.cpu.expiry) {
            // Fired: the timer is off every list.
            ignore_result(posix_cpu_timer_del(&timer));
            spin_unlock_irq(&timer.lock);
            return 0;
        }
        // The state is set before the lock goes: a firing between the
        // two still wakes us.
        __set_current_state(TASK_INTERRUPTIBLE);
        spin_unlock_irq(&timer.lock);
        schedule();
        spin_lock_irq(&timer.lock);
    }
    // Interrupted: remember where the sleep ends, disarm, read what is left.
    *request = sample_to_timespec(timer_kind(&timer), timer.cpu.expiry);
    itimerspec_user zero = {};
    err = posix_cpu_timer_set(&timer, 0, &zero, left);
    for (;;) {
        int del = posix_cpu_timer_del(&timer);
        spin_unlock_irq(&timer.lock);
        if (del != TIMER_RETRY) break;
        cpu_relax();
        spin_lock_irq(&timer.lock);
    }
    if (err == TIMER_RETRY || (!left->it_value.tv_sec && !left->it_value.tv_nsec)) return 0;  // it fired
    return -ERESTART_RESTARTBLOCK;
}

long posix_cpu_nsleep_restart(restart_block* restart) {
    int clock = static_cast<int>(restart->arg0);
    auto* rmtp = reinterpret_cast<timespec*>(restart->arg1);
    timespec t = ns_to_timespec(static_cast<s64>(restart->time));
    itimerspec_user left;
    int err = do_cpu_nanosleep(clock, TIMER_ABSTIME, &t, &left);
    if (err == -ERESTART_RESTARTBLOCK) {
        if (rmtp && copy_to_user(rmtp, &left.it_value, sizeof(*rmtp))) return -EFAULT;
        restart->time = static_cast<u64>(timespec_to_ktime(t));
    }
    return err;
}

int posix_cpu_nsleep(int which, int flags, timespec* request, timespec* remaining) {
    // Sleeping on one's own thread clock could never end.
    if (cpuclock_perthread(which) &&
        (cpuclock_pid(which) == 0 || cpuclock_pid(which) == task_pid_vnr(current)))
        return -EINVAL;
    itimerspec_user left;
    int err = do_cpu_nanosleep(which, flags, request, &left);
    if (err != -ERESTART_RESTARTBLOCK) return err;
    // An absolute sleep is simply restarted unless a handler ran.
    if (flags & TIMER_ABSTIME) return -ERESTARTNOHAND;
    *remaining = left.it_value;
    restart_block* restart = &current->restart;
    restart->fn = posix_cpu_nsleep_restart;
    restart->arg0 = static_cast<unsigned long>(which);
    restart->time = static_cast<u64>(timespec_to_ktime(*request));
    return err;
}

int process_cpu_timer_create(k_itimer* timer) {
    timer->clock_id = make_process_cpuclock(0, CPUCLOCK_SCHED);
    return posix_cpu_timer_create(timer);
}
int thread_cpu_timer_create(k_itimer* timer) {
    timer->clock_id = make_thread_cpuclock(0, CPUCLOCK_SCHED);
    return posix_cpu_timer_create(timer);
}
int process_cpu_nsleep(int, int flags, timespec* request, timespec* remaining) {
    return posix_cpu_nsleep(make_process_cpuclock(0, CPUCLOCK_SCHED), flags, request, remaining);
}

void detach_timers(list_link* lists) {
    for (int kind = 0; kind < CPUCLOCK_MAX; kind++) {
        k_itimer* t;
        k_itimer* n;
        list_for_each_entry_safe(t, n, &lists[kind], cpu.link) list_del_init(&t->cpu.link);
    }
}

}  // namespace

void posix_cpu_timer_schedule(k_itimer* timer) {
    task_struct* p = timer->cpu.target_task;
    unsigned long flags;
    if (timer_perthread(timer)) {
        bump_cpu_timer(timer, thread_sample(timer_kind(timer), p));
        // Re-armed from a signal's delivery or the tick, interrupts off.
        WARN_ON_ONCE(!irqs_disabled());
        if (!p->exit_state && __lock_task_sighand(p, &flags)) {
            arm_timer(timer);
            unlock_task_sighand(p, &flags);
        }
    } else {
        u64 now;
        if (!lock_and_sample(timer, &flags, &now)) {
            timer->cpu.expiry = 0;  // reaped
        } else {
            // A dead group's timers stay disarmed.
            if (!(p->exit_state && thread_group_empty(p))) {
                bump_cpu_timer(timer, now);
                arm_timer(timer);
            }
            unlock_task_sighand(p, &flags);
        }
    }
    timer->overrun_last = timer->overrun;
    timer->overrun = -1;
    ++timer->requeue_pending;
}

void posix_cpu_timers_exit(task_struct* tsk) {
    // How long the thread ran is hard to predict: mixed in, not credited.
    u64 ran = tsk->se.total_runtime;
    add_device_randomness(&ran, sizeof(ran));
    detach_timers(tsk->cpu_timers);
}
void posix_cpu_timers_exit_group(task_struct* tsk) { detach_timers(tsk->signal->cpu_timers); }

constinit const posix_clock_kind clock_posix_cpu = {
    .clock_getres = posix_cpu_clock_getres,
    .clock_set = posix_cpu_clock_set,
    .clock_get = posix_cpu_clock_get,
    .clock_adj = nullptr,
    .nsleep = posix_cpu_nsleep,
    .timer_create = posix_cpu_timer_create,
    .timer_set = posix_cpu_timer_set,
    .timer_get = posix_cpu_timer_get,
    .timer_del = posix_cpu_timer_del,
};
constinit const posix_clock_kind clock_process = {
    .clock_getres = process_cpu_clock_getres,
    .clock_set = nullptr,
    .clock_get = process_cpu_clock_get,
    .clock_adj = nullptr,
    .nsleep = process_cpu_nsleep,
    .timer_create = process_cpu_timer_create,
    .timer_set = nullptr,
    .timer_get = nullptr,
    .timer_del = nullptr,
};
constinit const posix_clock_kind clock_thread = {
    .clock_getres = thread_cpu_clock_getres,
    .clock_set = nullptr,
    .clock_get = thread_cpu_clock_get,
    .clock_adj = nullptr,
    .nsleep = nullptr,
    .timer_create = thread_cpu_timer_create,
    .timer_set = nullptr,
    .timer_get = nullptr,
    .timer_del = nullptr,
};
