// CPU-time accounting: the per-tick charge to the interrupted task and
// this CPU's counters, the precise run time of tasks and thread groups,
// and the reported user/system split scaled to that run time.
#include "sched.h"

#include <asm/cmpxchg.h>
#include <asm/irqflags.h>
#include <ulvek/cputime.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel_cpustat.h>
#include <ulvek/math64.h>
#include <ulvek/posix-timers.h>
#include <ulvek/preempt.h>
#include <ulvek/rwlock.h>
#include <ulvek/seqlock.h>
#include <ulvek/signal_group.h>
#include <ulvek/smp.h>
#include <ulvek/task_list.h>

DEFINE_PER_CPU(cpustat_counters, kernel_cpustat);

namespace {
constexpr u32 ONE_HARDIRQ_LEVEL = 0x10000;
constexpr u32 IRQ_MASK = 0x1fff00;
constexpr u32 CPUTIME_ONE_JIFFY = 1;

void charge_cpu(int index, u32 t) { kcpustat_this()->cpustat[index] += t; }
}  // namespace

void account_user_time(task_struct* p, u32 t, u32 scaled) {
    p->utime += t;
    p->utimescaled += scaled;
    account_group_user_time(p, t);
    charge_cpu(task_nice(p) > 0 ? CPUTIME_NICE : CPUTIME_USER, t);
}

void account_system_time(task_struct* p, u32 hardirq_offset, u32 t, u32 scaled) {
    u32 count = preempt_count();
    if ((p->flags & PF_VCPU) && (count & IRQ_MASK) == hardirq_offset) {
        // The tick interrupted the guest itself: guest time, shown as user.
        p->utime += t;
        p->utimescaled += scaled;
        p->gtime += t;
        account_group_user_time(p, t);
        bool nice = task_nice(p) > 0;
        charge_cpu(nice ? CPUTIME_NICE : CPUTIME_USER, t);
        charge_cpu(nice ? CPUTIME_GUEST_NICE : CPUTIME_GUEST, t);
        return;
    }
    int index;
    if ((count & HARDIRQ_MASK) != hardirq_offset) index = CPUTIME_IRQ;
    else if (count & SOFTIRQ_OFFSET) index = CPUTIME_SOFTIRQ;
    else index = CPUTIME_SYSTEM;
    p->stime += t;
    p->stimescaled += scaled;
    account_group_system_time(p, t);
    charge_cpu(index, t);
}

void account_idle_time(u32 t) {
    charge_cpu(atomic_read(&this_rq()->nr_iowait) > 0 ? CPUTIME_IOWAIT : CPUTIME_IDLE, t);
}

void account_steal_time(u32 t) { charge_cpu(CPUTIME_STEAL, t); }

namespace {
[[gnu::noinline]] void account_busy_tick(task_struct* p, int user_tick) {
    if (user_tick)
        account_user_time(p, CPUTIME_ONE_JIFFY, CPUTIME_ONE_JIFFY);
    else
        account_system_time(p, ONE_HARDIRQ_LEVEL, CPUTIME_ONE_JIFFY, CPUTIME_ONE_JIFFY);
}
}  // namespace

// An idle CPU's tick (the idle task interrupted outside any other
// interrupt) charges idle time without a frame; the rest is out of line.
__tick_hot void account_process_tick(task_struct* p, int user_tick) {
    runqueue* rq = this_rq();
    if (user_tick || p != rq->idle || (preempt_count() & IRQ_MASK) != ONE_HARDIRQ_LEVEL)
        return account_busy_tick(p, user_tick);
    charge_cpu(atomic_read(&rq->nr_iowait) > 0 ? CPUTIME_IOWAIT : CPUTIME_IDLE, CPUTIME_ONE_JIFFY);
}

void account_idle_ticks(unsigned long ticks) { account_idle_time(static_cast<u32>(ticks)); }
void account_steal_ticks(unsigned long ticks) { account_steal_time(static_cast<u32>(ticks)); }

// --- Precise run time and the reported split ----------------------------

namespace {

void add_thread_times(task_struct* tsk, task_cputime* times) {
    signal_group* sig = tsk->signal;
    times->utime = sig->utime;
    times->stime = sig->stime;
    times->sum_exec_runtime = sig->sum_sched_runtime;
    task_struct* t;
    for_each_thread(tsk, t) {
        times->utime += read_once(t->utime);
        times->stime += read_once(t->stime);
        times->sum_exec_runtime += task_sched_runtime(t);
    }
}

}  // namespace

void thread_group_cputime(task_struct* tsk, task_cputime* times) {
    signal_group* sig = tsk->signal;
    // The thread list is walked under the task-list lock: an exiting
    // thread's links are reset to point at itself, which a walk without
    // the lock could follow for ever.
    read_lock(&tasklist_lock);
    // A pass without the statistics lock first; if a thread's times moved
    // into the group's totals meanwhile, once more with it held.
    unsigned seq = read_seqbegin(&sig->stats_lock);
    add_thread_times(tsk, times);
    if (read_seqretry(&sig->stats_lock, seq)) {
        unsigned long flags;
        spin_lock_irqsave(&sig->stats_lock.lock, flags);
        add_thread_times(tsk, times);
        spin_unlock_irqrestore(&sig->stats_lock.lock, flags);
    }
    read_unlock(&tasklist_lock);
}

void cputime_advance(u32* counter, u32 value) {
    u32 old;
    while (value > (old = read_once(*counter))) {
        if (cmpxchg(counter, old, value) == old) break;
    }
}

void cputime_adjust(const task_cputime* curr, prev_cputime* prev, u32* ut, u32* st) {
    u32 rtime = static_cast<u32>(nsecs_to_jiffies(curr->sum_exec_runtime));
    // Never report less than before: the tick-based split may say more
    // than the run time measured so far.
    if (read_once(prev->stime) + read_once(prev->utime) < rtime) {
        u32 utime = curr->utime, stime = curr->stime;
        if (utime == 0) {
            stime = rtime;
        } else if (stime == 0) {
            utime = rtime;
        } else {
            stime = static_cast<u32>(div_u64(static_cast<u64>(stime) * rtime, utime + stime));
            utime = rtime - stime;
        }
        cputime_advance(&prev->stime, stime);
        cputime_advance(&prev->utime, utime);
    }
    *ut = read_once(prev->utime);
    *st = read_once(prev->stime);
}

void task_cputime_adjusted(task_struct* p, u32* ut, u32* st) {
    task_cputime cputime = {p->utime, p->stime, p->se.total_runtime};
    cputime_adjust(&cputime, &p->prev_cputime, ut, st);
}

void thread_group_cputime_adjusted(task_struct* p, u32* ut, u32* st) {
    task_cputime cputime;
    thread_group_cputime(p, &cputime);
    cputime_adjust(&cputime, &p->signal->prev_cputime, ut, st);
}
