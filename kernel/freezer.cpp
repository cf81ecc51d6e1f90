// The freezer's per-task part: whether a task must freeze, the refrigerator
// it parks in, and asking one task to freeze or thaw.
#include <ulvek/freezer.h>
#include <ulvek/kthread.h>
#include <ulvek/oom.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/signal_group.h>
#include <ulvek/spinlock.h>

#include "signal_internal.h"

constinit atomic_t system_freezing_cnt = ATOMIC_INIT(0);
constinit bool pm_freezing;
constinit bool pm_nosig_freezing;

namespace {
// guards: a task's PF_FROZEN against the freezing condition (interrupts off)
constinit spinlock freezer_lock = SPINLOCK_UNLOCKED;
}  // namespace

bool freezing_slow_path(task_struct* p) {
    if (p->flags & (PF_NOFREEZE | PF_SUSPEND_TASK)) return false;
    if (test_tsk_thread_flag(p, TF_MEMDIE)) return false;
    if (pm_nosig_freezing) return true;
    return pm_freezing && !(p->flags & PF_KTHREAD);
}

bool __refrigerator(bool check_kthr_stop) {
    long save = current->state;
    bool was_frozen = false;
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        spin_lock_irq(&freezer_lock);
        current->flags |= PF_FROZEN;
        if (!freezing(current) || (check_kthr_stop && kthread_should_stop())) current->flags &= ~PF_FROZEN;
        spin_unlock_irq(&freezer_lock);
        if (!(current->flags & PF_FROZEN)) break;
        was_frozen = true;
        schedule();
    }
    set_current_state(save);
    return was_frozen;
}

bool set_freezable() {
    spin_lock_irq(&freezer_lock);
    current->flags &= ~PF_NOFREEZE;
    spin_unlock_irq(&freezer_lock);
    return try_to_freeze();
}

namespace {

// Wakes a user task as a signal would, without queueing one: the pending
// flag stays up while it is freezing, so it reaches signal delivery.
void fake_signal_wake_up(task_struct* p) {
    unsigned long flags;
    if (__lock_task_sighand(p, &flags)) {
        signal_wake_up_state(p, 0);
        unlock_task_sighand(p, &flags);
    }
}

}  // namespace

bool freeze_task(task_struct* p) {
    if (freezer_should_skip(p)) return false;
    unsigned long flags;
    spin_lock_irqsave(&freezer_lock, flags);
    if (!freezing(p) || frozen(p)) {
        spin_unlock_irqrestore(&freezer_lock, flags);
        return false;
    }
    if (!(p->flags & PF_KTHREAD)) fake_signal_wake_up(p);
    else wake_up_state(p, TASK_INTERRUPTIBLE);
    spin_unlock_irqrestore(&freezer_lock, flags);
    return true;
}

void __thaw_task(task_struct* p) {
    unsigned long flags;
    spin_lock_irqsave(&freezer_lock, flags);
    if (frozen(p)) wake_up_process(p);
    spin_unlock_irqrestore(&freezer_lock, flags);
}
