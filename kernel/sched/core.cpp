// The scheduler core: run-queue primitives, schedule() and the context
// switch, and the voluntary reschedule points.
#include "fair.h"
#include "clock.h"

#include <asm/irqflags.h>
#include <asm/mmu_context.h>
#include <asm/switch_to.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <ulvek/bio.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/interrupt.h>
#include <ulvek/kernel.h>
#include <ulvek/math64.h>
#include <ulvek/mm.h>
#include <ulvek/module.h>
#include <ulvek/panic.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/smp.h>
#include <ulvek/stack_depth.h>
#include <ulvek/workqueue.h>

DEFINE_PER_CPU(runqueue, runqueues);

// Weight and inverse weight by static priority - 100 (nice -20 .. 19).
const u32 sched_prio_to_weight[40] = {
    88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916,
    9548,  7620,  6100,  4904,  3906,  3121,  2501,  1991,  1586,  1277,
    1024,  820,   655,   526,   423,   335,   272,   215,   172,   137,
    110,   87,    70,    56,    45,    36,    29,    23,    18,    15,
};
const u32 sched_prio_to_wmult[40] = {
    48388,     59856,     76040,     92818,     118348,    147320,    184698,    229616,
    287308,    360437,    449829,    563644,    704093,    875809,    1099582,   1376151,
    1717300,   2157191,   2708050,   3363326,   4194304,   5237765,   6557202,   8165337,
    10153587,  12820798,  15790321,  19976592,  24970740,  31350126,  39045157,  49367440,
    61356676,  76695844,  95443717,  119304647, 148102320, 186737708, 238609294, 286331153,
};

namespace {
constexpr u32 WEIGHT_IDLEPRIO = 3;
constexpr u32 WMULT_IDLEPRIO = 1431655765;
constexpr u32 PREEMPT_ACTIVE = 0x200000;
}  // namespace

void apply_task_weight(task_struct* p) {
    if (p->policy == SCHED_IDLE) {
        p->se.weight = {WEIGHT_IDLEPRIO, WMULT_IDLEPRIO};
        return;
    }
    int idx = p->static_prio - MAX_RT_PRIO;
    p->se.weight = {sched_prio_to_weight[idx], sched_prio_to_wmult[idx]};
}

// --- Run-queue primitives ---------------------------------------------

namespace {
inline void advance_rq_clock(runqueue* rq, u32 tick, u64 now) {
    // 0: the clock is not running yet; a tick that cannot match reads again.
    rq->clock_tick = now ? tick : tick - 1;
    s64 delta = static_cast<s64>(now - rq->clock);
    if (delta < 0) return;
    rq->clock += delta;
    rq->clock_task += delta;
}

[[gnu::noinline]] void read_rq_clock_slow(runqueue* rq, u32 tick) { advance_rq_clock(rq, tick, sched_clock_now()); }
}  // namespace

// Every CPU's tick comes here: the scheduler clock's lock-free read is
// inline, and anything else (the clock not yet running, its stored pair
// due to move on) goes by the out-of-line way, so this one keeps no frame.
__tick_hot void read_rq_clock(runqueue* rq, u32 tick) {
    u64 now;
    if (!sched_clock_running || !sched_clock_fast(&now)) return read_rq_clock_slow(rq, tick);
    advance_rq_clock(rq, tick, now);
}

void enqueue_task(runqueue* rq, task_struct* p, int flags) {
    update_rq_clock(rq);
    p->sclass->enqueue_task(rq, p, flags);
}

void dequeue_task(runqueue* rq, task_struct* p, int flags) {
    update_rq_clock(rq);
    p->sclass->dequeue_task(rq, p, flags);
}

static bool contributes_to_load(const task_struct* p) {
    return (p->state & TASK_UNINTERRUPTIBLE) && !(p->flags & PF_FROZEN);
}

void activate_task(runqueue* rq, task_struct* p, int flags) {
    if (contributes_to_load(p)) rq->nr_uninterruptible--;
    enqueue_task(rq, p, flags);
}

void deactivate_task(runqueue* rq, task_struct* p, int flags) {
    if (contributes_to_load(p)) rq->nr_uninterruptible++;
    dequeue_task(rq, p, flags);
}

void rq_count_add(runqueue* rq, unsigned n) {
    u32 before = rq->nr_running;
    rq->nr_running += n;
    if (before < 2 && rq->nr_running >= 2 && !rq->rd->overload) rq->rd->overload = 1;
}

void rq_count_sub(runqueue* rq, unsigned n) { rq->nr_running -= n; }

void set_task_cpu(task_struct* p, unsigned cpu) {
    if (task_cpu(p) != cpu) {
        if (p->sclass->migrate_task_rq) p->sclass->migrate_task_rq(p, cpu);
        p->se.migrations++;
    }
    smp_wmb();
    set_thread_cpu(task_thread_info(p), cpu);
    p->wake_cpu = cpu;
}

void check_preempt_curr(runqueue* rq, task_struct* p, int flags) {
    if (p->sclass == rq->curr->sclass) {
        rq->curr->sclass->check_preempt_curr(rq, p, flags);
    } else {
        for (const sched_class* c = &stop_sched_class; c; c = c->next) {
            if (c == rq->curr->sclass) break;
            if (c == p->sclass) {
                resched_curr(rq);
                break;
            }
        }
    }
    if (task_on_rq_queued(rq->curr) && test_tsk_need_resched(rq->curr)) rq->clock_skip_update |= 1;
}

void resched_curr(runqueue* rq) {
    task_struct* curr = rq->curr;
    if (test_tsk_need_resched(curr)) return;
    set_tsk_need_resched(curr);
    if (rq->cpu != static_cast<int>(smp_processor_id())) smp_send_reschedule(rq->cpu);
}

void resched_cpu(int cpu) {
    runqueue* rq = cpu_rq(cpu);
    unsigned long flags;
    local_irq_save(flags);
    if (spin_trylock(&rq->lock)) {
        resched_curr(rq);
        spin_unlock(&rq->lock);
    }
    local_irq_restore(flags);
}

void sched_avg_fold(runqueue* rq) {
    const s64 gap = static_cast<s64>(rq->clock - rq->age_stamp);
    // The average halves for every half period the clock moved past the
    // stamp, in one step: after a jump of the clock, one at a time took
    // a loop round for each half second of it.
    const u64 halves = div64_u64(static_cast<u64>(gap) - 1, RT_AVG_HALF_PERIOD);
    rq->age_stamp += halves * RT_AVG_HALF_PERIOD;
    rq->rt_avg = halves < 64 ? rq->rt_avg >> halves : 0;
}

runqueue* lock_task_rq_held(task_struct* p) {
    for (;;) {
        runqueue* rq = task_rq(p);
        spin_lock(&rq->lock);
        if (rq == task_rq(p) && !task_on_rq_migrating(p)) return rq;
        spin_unlock(&rq->lock);
        while (task_on_rq_migrating(p)) cpu_relax();
    }
}

runqueue* lock_task_rq(task_struct* p, unsigned long* flags) {
    for (;;) {
        spin_lock_irqsave(&p->pi_lock, *flags);
        runqueue* rq = task_rq(p);
        spin_lock(&rq->lock);
        if (rq == task_rq(p) && !task_on_rq_migrating(p)) return rq;
        spin_unlock(&rq->lock);
        spin_unlock_irqrestore(&p->pi_lock, *flags);
        while (task_on_rq_migrating(p)) cpu_relax();
    }
}

void unlock_task_rq(runqueue* rq, task_struct* p, unsigned long flags) {
    spin_unlock(&rq->lock);
    spin_unlock_irqrestore(&p->pi_lock, flags);
}

bool lock_balance_pair(runqueue* this_rq, runqueue* other) {
    BUG_ON(!irqs_disabled());
    if (spin_trylock(&other->lock)) return false;
    if (other < this_rq) {
        spin_unlock(&this_rq->lock);
        spin_lock(&other->lock);
        spin_lock(&this_rq->lock);
        return true;
    }
    spin_lock(&other->lock);
    return false;
}

void move_queued_task_locked(runqueue* src, runqueue* dst, task_struct* p) {
    deactivate_task(src, p, 0);
    set_task_cpu(p, dst->cpu);
    activate_task(dst, p, 0);
}

// A CPU with more real-time or deadline work than it can run is marked in
// its root domain, so other CPUs know where to pull from. The mask is
// written before the count: a reader that sees the count sees the bit.
void overload_mark(runqueue* rq, cpumask* mask, atomic_t* count, bool on) {
    if (!rq->online) return;
    if (on) {
        cpumask_set_cpu(rq->cpu, mask);
        smp_wmb();
        atomic_inc(count);
    } else {
        atomic_dec(count);
        cpumask_clear_cpu(rq->cpu, mask);
    }
}

void overload_track(runqueue* rq, int* overloaded, bool now, cpumask* mask, atomic_t* count) {
    if (now == (*overloaded != 0)) return;
    overload_mark(rq, mask, count, now);
    *overloaded = now;
}

void start_bandwidth_timer(hrtimer* timer, ktime_t period) {
    while (!hrtimer_active(timer)) {
        ignore_result(hrtimer_forward_now(timer, period));
        ktime_t soft = hrtimer_get_softexpires(timer);
        unsigned long slack = static_cast<unsigned long>(hrtimer_get_expires(timer) - soft);
        ignore_result(hrtimer_start_range_ns(timer, soft, slack, MODE_ABSOLUTE | MODE_PINNED));
    }
}

void lock_two_rqs(runqueue* a, runqueue* b) {
    BUG_ON(!irqs_disabled());
    if (a == b) {
        spin_lock(&a->lock);
    } else if (a < b) {
        spin_lock(&a->lock);
        spin_lock(&b->lock);
    } else {
        spin_lock(&b->lock);
        spin_lock(&a->lock);
    }
}

void unlock_two_rqs(runqueue* a, runqueue* b) {
    spin_unlock(&a->lock);
    if (a != b) spin_unlock(&b->lock);
}

int task_curr(const task_struct* p) { return cpu_rq(task_cpu(p))->curr == p; }

int idle_cpu(int cpu) { return rq_idle(cpu_rq(cpu)); }

task_struct* idle_task(int cpu) { return cpu_rq(cpu)->idle; }
int single_task_running() { return this_rq()->nr_running == 1; }
int task_prio(const task_struct* p) { return p->prio - MAX_RT_PRIO; }

unsigned long nr_running() {
    unsigned long sum = 0;
    unsigned cpu;
    for_each_online_cpu(cpu) sum += cpu_rq(cpu)->nr_running;
    return sum;
}

u64 nr_context_switches() {
    u64 sum = 0;
    unsigned cpu;
    for_each_possible_cpu(cpu) sum += cpu_rq(cpu)->nr_switches;
    return sum;
}

unsigned long nr_iowait() {
    unsigned long sum = 0;
    unsigned cpu;
    for_each_possible_cpu(cpu) sum += atomic_read(&cpu_rq(cpu)->nr_iowait);
    return sum;
}

unsigned long nr_iowait_cpu(int cpu) { return atomic_read(&cpu_rq(cpu)->nr_iowait); }

void get_iowait_load(unsigned long* nr_waiters, unsigned long* load) {
    runqueue* rq = this_rq();
    *nr_waiters = atomic_read(&rq->nr_iowait);
    *load = rq->cpu_load[0];
}

// --- Picking and switching --------------------------------------------

namespace {

[[gnu::noinline]] task_struct* pick_from_classes(runqueue* rq, task_struct* prev) {
again:
    for (const sched_class* c = &stop_sched_class; c; c = c->next) {
        task_struct* p = c->pick_next_task(rq, prev);
        if (p == RETRY_TASK) goto again;
        if (p) return p;
    }
    BUG();
}

// Only fair tasks runnable (the common case): the fair class directly,
// and inline when prev stays queued (a yield, a preemption).
[[gnu::always_inline]] inline task_struct* pick_next(runqueue* rq, task_struct* prev) {
    if (prev->sclass == &fair_sched_class && rq->nr_running == rq->cfs.nr_queued_all) {
        cfs_rq* cfs = &rq->cfs;
        if (cfs->running == &prev->se && prev->se.queued) return pick_with_prev_queued(rq, cfs, &prev->se);
        task_struct* p = pick_next_task_fair(rq, prev);
        if (p && p != RETRY_TASK) return p;
        if (!p) return idle_sched_class.pick_next_task(rq, prev);
    }
    return pick_from_classes(rq, prev);
}

}  // namespace

task_struct* pick_next_task(runqueue* rq, task_struct* prev) { return pick_next(rq, prev); }

namespace {

void __schedule_bug(task_struct* prev) {
    // An oops already reports this task; a second report would bury it.
    if (oops_in_progress) return;
    pr_err("BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid,
           preempt_count());
    print_modules();
    dump_stack();
    add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
}

[[gnu::always_inline]] inline runqueue* finish_task_switch(task_struct* prev) {
    runqueue* rq = this_rq_held_in_register();
    mm_struct* mm = rq->prev_mm;
    rq->prev_mm = nullptr;
    long prev_state = prev->state;
    smp_wmb();
    prev->on_cpu = 0;
    rq_unlock_irq(rq);
    if (mm) mmdrop(mm);
    if (prev_state == TASK_DEAD) {
        if (prev->sclass->task_dead) prev->sclass->task_dead(prev);
        put_task_struct(prev);
    }
    return rq;
}

[[gnu::always_inline]] inline runqueue* context_switch(runqueue* rq, task_struct* prev, task_struct* next) {
    next->on_cpu = 1;
    // A kernel thread borrows the address space of the task before it and
    // holds it by a reference: the space's last user may leave on the other
    // CPU meanwhile, and this CPU's TLB handlers walk its directory.
    // Between two kernel threads the reference simply passes on.
    if (!next->mm) {
        next->active_mm = prev->active_mm;
        if (prev->mm) mmgrab(next->active_mm);
    } else {
        switch_mm(prev->active_mm, next->mm);
    }
    if (!prev->mm) {
        if (next->mm) rq->prev_mm = prev->active_mm;
        prev->active_mm = nullptr;
    }
    // An emulated sc after the switch must fail: the next task may store
    // to the linked word. The core has no writable link register, and one
    // store is cheaper than asking whether ll/sc is emulated at all.
    ll_bit = 0;
    // Only prev itself sets the flag, so a plain test first spares the
    // atomic clear on every switch of a task that never used the FPU.
    auto* prev_flags = ti_flags(task_thread_info(prev));
    int fp_save = test_bit(TF_FPU_USED, prev_flags) && test_and_clear_bit(TF_FPU_USED, prev_flags) ? 1 : 0;
    prev = switch_resume(prev, next, task_thread_info(next), fp_save);
    return finish_task_switch(prev);
}

[[gnu::noinline]] void run_post_schedule(runqueue* rq) {
    unsigned long flags;
    spin_lock_irqsave(&rq->lock, flags);
    if (rq->curr->sclass->post_schedule) rq->curr->sclass->post_schedule(rq);
    spin_unlock_irqrestore(&rq->lock, flags);
    rq->post_schedule = 0;
}

inline void post_schedule(runqueue* rq) {
    if (rq->post_schedule) run_post_schedule(rq);
}

}  // namespace

// How the switch finds this CPU's run-queue lock.
enum class rq_lock_state { unlocked, held_irqs_off };

// The inner step of schedule(), inline in its two callers: __schedule, and
// yield, which comes with the lock already held.
template <rq_lock_state lock_state>
[[gnu::always_inline]] inline void schedule_on(runqueue* rq) {
    task_struct* prev = rq->curr;
    check_stack_end(prev);
    rcu_note_context_switch();
    if (unlikely(preempt_count() & ~PREEMPT_ACTIVE) && prev->state != TASK_DEAD) __schedule_bug(prev);

    // A lock already held was taken behind a full barrier.
    if (lock_state == rq_lock_state::unlocked) {
        smp_mb();
        rq_lock_irq(rq);
    }
    rq->clock_skip_update <<= 1;

    unsigned long* switch_count = &prev->nivcsw;
    if (prev->state && !(preempt_count() & PREEMPT_ACTIVE)) {
        if (signal_pending_state(prev->state, prev)) {
            prev->state = TASK_RUNNING;
        } else {
            deactivate_task(rq, prev, DEQUEUE_SLEEP);
            prev->on_rq = 0;
            // A worker going to sleep may hand its pool to an idle one.
            if (unlikely(prev->flags & PF_WQ_WORKER)) {
                if (task_struct* to_wakeup = wq_worker_sleeping(prev, rq->cpu)) try_to_wake_up_local(to_wakeup);
            }
        }
        switch_count = &prev->nvcsw;
    }
    if (task_on_rq_queued(prev)) update_rq_clock(rq);

    task_struct* next = pick_next(rq, prev);
    // Tested first: most switches find the flag clear and skip the atomic.
    if (test_tsk_need_resched(prev)) clear_tsk_need_resched(prev);
    rq->clock_skip_update = 0;

    if (likely(next != prev)) {
        rq->nr_switches++;
        rq->curr = next;
        ++*switch_count;
        rq = context_switch(rq, prev, next);
    } else {
        rq_unlock_irq(rq);
    }
    post_schedule(rq);
}

static void __sched __schedule() { schedule_on<rq_lock_state::unlocked>(this_rq_held_in_register()); }

unsigned long sched_switch_function() { return reinterpret_cast<unsigned long>(&__schedule); }

void __sched schedule() {
    // A task going to sleep sends the requests it held back on its plug,
    // which whatever it waits for may need; not one blocked on a
    // priority-inheriting mutex, whose submission could need that chain.
    task_struct* tsk = current;
    if (tsk->state && !tsk->pi_blocked_waiter && tsk->active_plug) blk_schedule_flush_plug(tsk);
    do {
        __schedule();
    } while (need_resched());
}

void __sched schedule_preempt_disabled() { schedule(); }

extern "C" char __sched_text_start[], __sched_text_end[];

// Frames a sleeping task's wait channel skips: the sleeping slow paths and
// the lock functions (whose text lies inside the scheduler's range anyway).
int in_sched_functions(unsigned long addr) {
    return in_lock_functions(addr) || (addr >= reinterpret_cast<unsigned long>(__sched_text_start) &&
                                       addr < reinterpret_cast<unsigned long>(__sched_text_end));
}

// A new task's first steps: out of line, away from the switch path.
[[gnu::noinline]] static runqueue* finish_first_switch(task_struct* prev) { return finish_task_switch(prev); }

void schedule_tail(task_struct* prev) {
    runqueue* rq = finish_first_switch(prev);
    post_schedule(rq);
    // CLONE_CHILD_SETTID: the id is in place before the child's first
    // instruction; a bad address is the child's own business.
    if (current->set_child_tid) ignore_result(put_user(task_pid_vnr(current), current->set_child_tid));
}

static void __sched preempt_schedule_common() {
    do {
        preempt_count_add(PREEMPT_ACTIVE);
        __schedule();
        preempt_count_sub(PREEMPT_ACTIVE);
    } while (need_resched());
}

static bool should_resched() { return preempt_count() == 0 && need_resched(); }

int __sched _cond_resched() {
    if (!should_resched()) return 0;
    preempt_schedule_common();
    return 1;
}

int __sched __cond_resched_lock(spinlock* lock) {
    if (!should_resched()) return 0;
    spin_unlock(lock);
    preempt_schedule_common();
    spin_lock(lock);
    return 1;
}

// Called with soft interrupts disabled once: pending ones run before the
// switch, and the section is disabled again on return.
int __sched __cond_resched_softirq() {
    BUG_ON(!in_softirq());
    if (preempt_count() != SOFTIRQ_DISABLE_OFFSET || !need_resched()) return 0;
    __local_bh_enable_ip(reinterpret_cast<unsigned long>(__builtin_return_address(0)), SOFTIRQ_DISABLE_OFFSET);
    preempt_schedule_common();
    preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
    return 1;
}

// From an interrupt return with interrupts off; no such path exists in
// this build, whose kernel code is never pre-empted.
void __sched preempt_schedule_irq() {
    BUG_ON(preempt_count() || !irqs_disabled());
    do {
        preempt_count_add(PREEMPT_ACTIVE);
        local_irq_enable();
        __schedule();
        local_irq_disable();
        preempt_count_sub(PREEMPT_ACTIVE);
    } while (need_resched());
}

void __sched yield() {
    __set_current_state(TASK_RUNNING);
    runqueue* rq = this_rq_held_in_register();
    rq_lock_irq(rq);
    if (current->sclass == &fair_sched_class) yield_task_fair_inline(rq);
    else current->sclass->yield_task(rq);
    // Straight on to the switch with the lock still held: with interrupts
    // off, releasing and retaking it would only let another CPU in between.
    schedule_on<rq_lock_state::held_irqs_off>(rq);
    while (need_resched()) __schedule();
}

// Gives the rest of this turn to p (a task of the same class, runnable but
// not running) on its CPU: -ESRCH when both CPUs have nothing else to run.
int __sched yield_to(task_struct* p, bool preempt) {
    unsigned long flags;
    local_irq_save(flags);
    runqueue* rq = this_rq();
    runqueue* p_rq;
    for (;;) {
        p_rq = task_rq(p);
        if (rq->nr_running == 1 && p_rq->nr_running == 1) {
            local_irq_restore(flags);
            return -ESRCH;
        }
        lock_two_rqs(rq, p_rq);
        if (task_rq(p) == p_rq) break;
        unlock_two_rqs(rq, p_rq);
    }
    int yielded = 0;
    const sched_class* c = current->sclass;
    if (c->yield_to_task && p->sclass == c && !task_running(p_rq, p) && p->state == TASK_RUNNING) {
        yielded = c->yield_to_task(rq, p, preempt);
        if (yielded && preempt && rq != p_rq) resched_curr(p_rq);
    }
    unlock_two_rqs(rq, p_rq);
    local_irq_restore(flags);
    if (yielded > 0) schedule();
    return yielded;
}

long __sched io_schedule_timeout(long timeout) {
    u8 old_iowait = current->in_iowait;
    current->in_iowait = 1;
    // Requests held on the plug would wait with the sleeper; a nested I/O
    // sleep flushes them as a schedule would.
    if (current->active_plug) blk_flush_plug_list(current->active_plug, old_iowait != 0);
    runqueue* rq = this_rq();
    atomic_inc(&rq->nr_iowait);
    long ret = schedule_timeout(timeout);
    current->in_iowait = old_iowait;
    atomic_dec(&rq->nr_iowait);
    return ret;
}
