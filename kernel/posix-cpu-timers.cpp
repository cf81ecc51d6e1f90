// CPU-time clocks of threads and processes, the process interval timers
// that count CPU time (ITIMER_PROF, ITIMER_VIRTUAL) and the RLIMIT_CPU
// limit, all checked from the tick for the task that was running.
#include "signal_internal.h"

#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/pid.h>
#include <ulvek/posix-timers.h>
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

// The group's interval timers and CPU limit. Caller holds the siglock.
void check_process_timers(task_struct* tsk, const task_cputime& now) {
    signal_group* sig = tsk->signal;
    u32 prof = static_cast<u32>(sample_of(CPUCLOCK_PROF, now));
    cpu_expiry_cache next = {0, 0, sig->cputime_expires.sched_exp};
    check_cpu_itimer(tsk, &sig->it[CPU_ITIMER_PROF], &next.prof_exp, prof, SIGPROF);
    check_cpu_itimer(tsk, &sig->it[CPU_ITIMER_VIRT], &next.virt_exp, now.utime, SIGVTALRM);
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

constinit const posix_clock_kind clock_posix_cpu = {
    .clock_getres = posix_cpu_clock_getres,
    .clock_set = posix_cpu_clock_set,
    .clock_get = posix_cpu_clock_get,
    .clock_adj = nullptr,
    .nsleep = nullptr,
};
constinit const posix_clock_kind clock_process = {
    .clock_getres = process_cpu_clock_getres,
    .clock_set = nullptr,
    .clock_get = process_cpu_clock_get,
    .clock_adj = nullptr,
    .nsleep = nullptr,
};
constinit const posix_clock_kind clock_thread = {
    .clock_getres = thread_cpu_clock_getres,
    .clock_set = nullptr,
    .clock_get = thread_cpu_clock_get,
    .clock_adj = nullptr,
    .nsleep = nullptr,
};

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

void account_group_user_time(task_struct* p, u32 t) {
    signal_group* sig = p->signal;
    if (!sig || !read_once(sig->cputimer.running)) return;
    raw_spin_lock(&sig->cputimer.lock);
    sig->cputimer.cputime.utime += t;
    sig->cputimer.cputime.sum_exec_runtime += static_cast<u64>(t) * TICK_NSEC;
    raw_spin_unlock(&sig->cputimer.lock);
}

void account_group_system_time(task_struct* p, u32 t) {
    signal_group* sig = p->signal;
    if (!sig || !read_once(sig->cputimer.running)) return;
    raw_spin_lock(&sig->cputimer.lock);
    sig->cputimer.cputime.stime += t;
    sig->cputimer.cputime.sum_exec_runtime += static_cast<u64>(t) * TICK_NSEC;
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
    bool sampled = read_once(tsk->signal->it[index].expiry);
    if (sampled) {
        if (!lock_sighand_sampled(tsk, &flags, &now)) return -ESRCH;
    } else if (!__lock_task_sighand(tsk, &flags)) {
        return -ESRCH;
    }
    const cpu_itimer* it = &tsk->signal->it[index];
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
    cpu_itimer* it = &tsk->signal->it[index];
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

// The tick's check, interrupts off, for the task it interrupted.
void run_posix_cpu_timers(task_struct* tsk) {
    signal_group* sig = tsk->signal;
    if (!sig || !read_once(sig->cputimer.running)) return;
    task_cputime now = read_totals(&sig->cputimer);
    if (!group_expired(now, sig->cputime_expires)) return;
    unsigned long flags;
    if (!__lock_task_sighand(tsk, &flags)) return;
    if (read_once(sig->cputimer.running)) check_process_timers(tsk, read_totals(&sig->cputimer));
    unlock_task_sighand(tsk, &flags);
}
