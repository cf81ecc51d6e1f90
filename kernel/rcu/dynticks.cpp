// RCU quiescent states and idle tracking: what the tick, the scheduler and
// the idle loop tell RCU, and the two tests the grace-period thread applies
// to CPUs that have not reported.
#include <ulvek/export.h>
#include <asm/irqflags.h>
#include <ulvek/bug.h>
#include <ulvek/interrupt.h>
#include <ulvek/jiffies.h>
#include <ulvek/preempt.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>

#include "tree.h"

rcu_reader_marks rcu_readers[NR_CPUS];

namespace rcu {

constinit per_cpu_var<rcu_dynticks> dynticks = {
    {{{NEST_TASK_RUNNING, 0, ATOMIC_INIT(1)}}, {{NEST_TASK_RUNNING, 0, ATOMIC_INIT(1)}}}};
constinit per_cpu_var<u32> rcu_qs_ctr;
constinit per_cpu_var<int> rcu_sched_qs_mask;

namespace {

inline int counter_read(rcu_dynticks* d) { return atomic_add_return(0, &d->counter); }

inline void counter_step(rcu_dynticks* d) {
    smp_mb__before_atomic();
    atomic_inc(&d->counter);
    smp_mb__after_atomic();
}

[[gnu::noinline, gnu::cold]] void report_not_idle_task() {
    task_struct* idle = idle_task(static_cast<int>(smp_processor_id()));
    WARN_ONCE(true, "Current pid: %d comm: %s / Idle pid: %d comm: %s", current->pid, current->comm, idle->pid,
              idle->comm);
}

inline void warn_not_idle_task() {
    if (__builtin_expect(!is_idle_task(current), 0)) report_not_idle_task();
}

// A counter of the wrong parity after a step, reported once each way.
[[gnu::noinline, gnu::cold]] void report_still_watching() { WARN_ON_ONCE(true); }
[[gnu::noinline, gnu::cold]] void report_not_watching() { WARN_ON_ONCE(true); }

// Steps the counter; true when it is now even (RCU no longer watches).
inline bool step_to_idle(rcu_dynticks* d) {
    counter_step(d);
    return !(atomic_read(&d->counter) & 1);
}

void eqs_enter(rcu_dynticks* d, bool check_task) {
    if (check_task) warn_not_idle_task();
    if (unlikely(!step_to_idle(d))) report_still_watching();
}

void eqs_exit(rcu_dynticks* d, bool check_task) {
    if (unlikely(step_to_idle(d))) report_not_watching();
    if (check_task) warn_not_idle_task();
}

// The idle loop's entry and exit in full: for a nested task level, and
// whenever a check may warn. Their usual step below makes no call.
[[gnu::noinline, gnu::cold]] void idle_enter_checked(unsigned long flags) {
    rcu_dynticks* d = &this_cpu(dynticks);
    s64 old = d->nesting;
    WARN_ON_ONCE((old & NEST_TASK_MASK) == 0);
    if ((old & NEST_TASK_MASK) == NEST_TASK_UNIT) {
        d->nesting = 0;
        eqs_enter(d, true);
    } else {
        d->nesting -= NEST_TASK_UNIT;
    }
    arch_local_irq_restore_if_on(flags);
}

[[gnu::noinline, gnu::cold]] void idle_enter_still_watching(unsigned long flags) {
    report_still_watching();
    arch_local_irq_restore_if_on(flags);
}

[[gnu::noinline, gnu::cold]] void idle_exit_checked(unsigned long flags) {
    rcu_dynticks* d = &this_cpu(dynticks);
    s64 old = d->nesting;
    WARN_ON_ONCE(old < 0);
    if (old & NEST_TASK_MASK) {
        d->nesting += NEST_TASK_UNIT;
    } else {
        d->nesting = NEST_TASK_RUNNING;
        eqs_exit(d, true);
    }
    local_irq_restore(flags);
}

[[gnu::noinline, gnu::cold]] void idle_exit_reports(unsigned long flags) {
    if (!(atomic_read(&this_cpu(dynticks).counter) & 1)) report_not_watching();
    warn_not_idle_task();
    local_irq_restore(flags);
}

// Counts as a pass through idle for the flavours that asked this CPU for one.
void rcu_momentary_dyntick_idle() {
    unsigned long flags;
    local_irq_save(flags);
    unsigned cpu = smp_processor_id();
    int mask = per_cpu(rcu_sched_qs_mask, cpu);
    write_once(per_cpu(rcu_sched_qs_mask, cpu), 0);
    for (rcu_flavor* f : flavors) {
        if (!(mask & f->flavor_bit)) continue;
        smp_mb();
        rcu_cpu_data* rdp = rdp_of(f, cpu);
        if (read_once(rdp->leaf->gp_completed) != rdp->resched_gp) continue;
        smp_mb__before_atomic();
        atomic_add(2, &per_cpu(dynticks, cpu).counter);
        smp_mb__after_atomic();
        break;
    }
    local_irq_restore(flags);
}

// Does this CPU have RCU work for the soft interrupt?
inline bool rcu_pending(rcu_flavor* f, rcu_cpu_data* rdp) {
    if (rdp->qs_wanted) {
        u32 ctr = per_cpu(rcu_qs_ctr, rdp->cpu);
        bool owes = read_once(rcu_scheduler_fully_active) && !rdp->qs_passed && ctr == rdp->qs_counter_snap;
        if (!owes && (rdp->qs_passed || ctr != rdp->qs_counter_snap)) return true;
    }
    if (rdp->cb_tail[SEG_DONE] != &rdp->cb_head) return true;
    if (rdp->cb_head) {
        if (cpu_needs_another_gp(f, rdp)) return true;
    } else if (!gp_in_progress(f)) {
        // Nothing queued here: every segment is empty, so of the
        // grace-period questions only a wanted future one is left.
        rcu_tree_node* rnp_root = root(f);
        if (rnp_root->future_gp_wanted[(rnp_root->gp_completed + 1) & 1]) return true;
    }
    if (read_once(rdp->leaf->gp_completed) != rdp->gp_completed) return true;
    if (read_once(rdp->leaf->gp_started) != rdp->gp_started || read_once(rdp->gp_wrap)) return true;
    return have_orphans(f);
}

// With no grace period in progress: nothing for this CPU at all (no
// quiescent state asked of it, no callbacks, none wanted ahead, its view of
// the grace periods current, nothing orphaned). Every idle tick asks, for
// each flavour, so every word is read and the answer taken in one test;
// false only means the full check must look (rcu_pending implies it).
inline bool quiet_between_gps(rcu_flavor* f, rcu_cpu_data* rdp) {
    rcu_tree_node* rnp_root = root(f);
    // Each question as a word that is non-zero for yes (a difference as
    // the exclusive or of the two), so that one test answers them all.
    const unsigned long busy =
        static_cast<unsigned long>(rdp->qs_wanted) | reinterpret_cast<unsigned long>(rdp->cb_head) |
        (reinterpret_cast<unsigned long>(rdp->cb_tail[SEG_DONE]) ^ reinterpret_cast<unsigned long>(&rdp->cb_head)) |
        static_cast<unsigned long>(rnp_root->future_gp_wanted[(rnp_root->gp_completed + 1) & 1]) |
        (read_once(rdp->leaf->gp_completed) ^ rdp->gp_completed) |
        (read_once(rdp->leaf->gp_started) ^ rdp->gp_started) |
        static_cast<unsigned long>(read_once(rdp->gp_wrap)) | static_cast<unsigned long>(read_once(f->orphan_count));
    return !busy;
}

// The tick's check from flavour i on, once one may need a call.
[[gnu::noinline]] void check_flavors_from(unsigned int i, unsigned cpu, int user) {
    for (; i < ARRAY_SIZE(flavors); i++) {
        rcu_flavor* f = flavors[i];
        rcu_cpu_data* rdp = rdp_of(f, cpu);
        // Only a grace period in progress can stall.
        if (gp_in_progress(f)) check_cpu_stall(f, rdp);
        if (rcu_pending(f, rdp)) {
            if (cpu_online(cpu)) raise_softirq_irqoff(RCU_SOFTIRQ);
            break;
        }
    }
    if (user) rcu_all_qs();
}

}  // namespace

bool cpu_is_idle(unsigned cpu) { return !(counter_read(&per_cpu(dynticks, cpu)) & 1); }

// A bare CPU holds no reader while outside a read-side section.
bool bare_cpu_quiet_now(rcu_cpu_data* rdp) {
    rdp->bare_exits_snap = read_once(rcu_readers[rdp->cpu].exits);
    smp_mb();
    return read_once(rcu_readers[rdp->cpu].nesting) == 0;
}

bool dyntick_save_progress_counter(rcu_cpu_data* rdp) {
    if (rdp->bare) return bare_cpu_quiet_now(rdp);
    rdp->idle_snap = counter_read(rdp->dynticks);
    if (!(rdp->idle_snap & 1)) return true;
    if (gp_after(read_once(rdp->leaf->gp_started), rdp->gp_started + 0x3FFFFFFF)) write_once(rdp->gp_wrap, true);
    return false;
}

bool rcu_implicit_dynticks_qs(rcu_cpu_data* rdp) {
    if (rdp->bare) {
        smp_mb();
        return read_once(rcu_readers[rdp->cpu].nesting) == 0 ||
               read_once(rcu_readers[rdp->cpu].exits) != rdp->bare_exits_snap;
    }
    unsigned cur = static_cast<unsigned>(counter_read(rdp->dynticks));
    if (!(cur & 1) || cur - static_cast<unsigned>(rdp->idle_snap) >= 2) return true;
    rcu_flavor* f = rdp->flavor;
    if (time_after_eq(f->gp_start_time + 2, jiffies)) return false;
    if (!cpu_online(rdp->cpu)) return true;
    if (time_after_eq(jiffies, f->gp_start_time + jiffies_till_sched_qs) || time_after_eq(jiffies, f->resched_at)) {
        int* mask = &per_cpu(rcu_sched_qs_mask, rdp->cpu);
        if (!(read_once(*mask) & f->flavor_bit)) {
            rdp->resched_gp = read_once(rdp->leaf->gp_completed);
            smp_mb();
            write_once(*mask, *mask + f->flavor_bit);
            resched_cpu(rdp->cpu);
            f->resched_at += 5;
        } else if (time_after_eq(jiffies, f->resched_at)) {
            resched_cpu(rdp->cpu);
            f->resched_at += 5;
        }
    }
    return false;
}

// _cond_resched, and a voluntary report when it did not switch.
void rcu_all_qs_if_not_rescheduled() {
    if (!_cond_resched()) rcu_all_qs();
}

}  // namespace rcu

using namespace rcu;

void rcu_sched_qs() { rdp_of(&sched_flavor, smp_processor_id())->qs_passed = true; }
void rcu_bh_qs() { rdp_of(&bh_flavor, smp_processor_id())->qs_passed = true; }

void rcu_note_context_switch() {
    rcu_sched_qs();
    if (read_once(this_cpu(rcu_sched_qs_mask))) rcu_momentary_dyntick_idle();
}

void rcu_all_qs() {
    if (read_once(this_cpu(rcu_sched_qs_mask))) rcu_momentary_dyntick_idle();
    unsigned long flags;
    local_irq_save(flags);
    this_cpu(rcu_qs_ctr)++;
    local_irq_restore(flags);
}

__tick_hot void rcu_check_callbacks(int user) {
    unsigned cpu = smp_processor_id();
    // The flavours by name, in the order of `flavors` (sched, then bh):
    // their records' addresses are then constants here, and each CPU
    // record is found once for the quiescent state and the question.
    rcu_cpu_data* const sched_rdp = rdp_of(&sched_flavor, cpu);
    rcu_cpu_data* const bh_rdp = rdp_of(&bh_flavor, cpu);
    if (user || per_cpu(dynticks, cpu).nesting <= 1) {
        sched_rdp->qs_passed = true;
        bh_rdp->qs_passed = true;
    } else if (!(preempt_count() & SOFTIRQ_MASK)) {
        bh_rdp->qs_passed = true;
    }
    // Usually no flavour has a grace period in progress or work for this
    // CPU: that answer takes no call, and so no frame.
    if (gp_in_progress(&sched_flavor) || !quiet_between_gps(&sched_flavor, sched_rdp))
        return check_flavors_from(0, cpu, user);
    if (gp_in_progress(&bh_flavor) || !quiet_between_gps(&bh_flavor, bh_rdp)) return check_flavors_from(1, cpu, user);
    if (user) rcu_all_qs();
}

void rcu_idle_enter() {
    unsigned long flags = arch_local_irq_save_if_on();  // the idle loop has them off
    rcu_dynticks* d = &this_cpu(dynticks);
    if (unlikely((d->nesting & NEST_TASK_MASK) != NEST_TASK_UNIT || !is_idle_task(current)))
        return idle_enter_checked(flags);
    d->nesting = 0;
    if (unlikely(!step_to_idle(d))) return idle_enter_still_watching(flags);
    arch_local_irq_restore_if_on(flags);
}

void rcu_idle_exit() {
    unsigned long flags;
    local_irq_save(flags);
    rcu_dynticks* d = &this_cpu(dynticks);
    s64 old = d->nesting;
    if (unlikely(old < 0 || (old & NEST_TASK_MASK))) return idle_exit_checked(flags);
    d->nesting = NEST_TASK_RUNNING;
    if (unlikely(step_to_idle(d) || !is_idle_task(current))) return idle_exit_reports(flags);
    local_irq_restore(flags);
}

// Both run inside the hard interrupt, with interrupts off.
__tick_hot void rcu_irq_enter() {
    rcu_dynticks* d = &this_cpu(dynticks);
    s64 old = d->nesting;
    d->nesting = old + 1;
    WARN_ON_ONCE(old + 1 == 0);
    if (old == 0) eqs_exit(d, false);
}

__tick_hot void rcu_irq_exit() {
    rcu_dynticks* d = &this_cpu(dynticks);
    s64 now = d->nesting - 1;
    d->nesting = now;
    if (WARN_ON_ONCE(now < 0)) return;
    if (now == 0) eqs_enter(d, false);
}

void rcu_nmi_enter() {
    rcu_dynticks* d = &this_cpu(dynticks);
    WARN_ON_ONCE(d->nmi_nesting < 0);
    if (!(atomic_read(&d->counter) & 1)) {
        counter_step(d);
        WARN_ON_ONCE(!(atomic_read(&d->counter) & 1));
        d->nmi_nesting += 1;
    } else {
        d->nmi_nesting += 2;
    }
}

void rcu_nmi_exit() {
    rcu_dynticks* d = &this_cpu(dynticks);
    WARN_ON_ONCE(d->nmi_nesting <= 0);
    WARN_ON_ONCE(!(atomic_read(&d->counter) & 1));
    if (d->nmi_nesting != 1) {
        d->nmi_nesting -= 2;
        return;
    }
    d->nmi_nesting = 0;
    counter_step(d);
    WARN_ON_ONCE(atomic_read(&d->counter) & 1);
}

bool __rcu_is_watching() { return atomic_read(&this_cpu(dynticks).counter) & 1; }
EXPORT_SYMBOL(__rcu_is_watching);
bool rcu_is_watching() { return __rcu_is_watching(); }
EXPORT_SYMBOL(rcu_is_watching);

int rcu_needs_cpu(unsigned long* delta) {
    *delta = 0xFFFFFFFFul;
    unsigned cpu = smp_processor_id();
    for (rcu_flavor* f : flavors)
        if (cpu_has_callbacks(rdp_of(f, cpu))) return 1;
    return 0;
}
