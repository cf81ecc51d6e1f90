// Completions: one-shot or counted events that tasks wait for.
#include <asm/irqflags.h>
#include <ulvek/completion.h>
#include <ulvek/errno.h>

// Counts pending events in done, guarded by the wait queue's own lock: completing raises the count
// and wakes under that lock, and a waiter sleeps until it is nonzero, then takes one event. The
// blocking waits all go through wait_for_common and differ in task state, timeout and kind of
// sleep.
void complete(completion* x) {
    spin_irqsave_guard g(&x->wait.lock);
    x->done++;
    __wake_up_locked(&x->wait, TASK_NORMAL, 1);
}

void complete_all(completion* x) {
    spin_irqsave_guard g(&x->wait.lock);
    // Each waiter still takes one, so the count goes up far enough for later waits to pass as well
    // as those asleep now.
    x->done += 0x7fffffffu;
    __wake_up_locked(&x->wait, TASK_NORMAL, 0);
}

namespace {

enum class sleep_kind { plain, io };

__sched long wait_for_common(completion* x, long timeout, int state, sleep_kind kind) {
    spin_lock_irq(&x->wait.lock);
    if (!x->done) {
        waitqueue_entry e;
        init_waitqueue_entry(&e, current);
        e.flags = WQ_FLAG_EXCLUSIVE;
        list_add_tail(&e.link, &x->wait.entries);
        do {
            if (signal_pending_state(state, current)) {
                timeout = -ERESTARTSYS;
                break;
            }
            // Set before the lock is dropped: a complete() in that gap then finds the task queued
            // and its wake undoes the state, so the sleep cannot miss it.
            __set_current_state(state);
            spin_unlock_irq(&x->wait.lock);
            timeout = kind == sleep_kind::io ? io_schedule_timeout(timeout) : schedule_timeout(timeout);
            spin_lock_irq(&x->wait.lock);
        } while (!x->done && timeout);
        list_del(&e.link);
        if (!x->done) {
            spin_unlock_irq(&x->wait.lock);
            return timeout;
        }
    }
    x->done--;
    spin_unlock_irq(&x->wait.lock);
    // An event taken just as time ran out returns 1, leaving 0 to mean a timeout; with 5 ticks
    // left it returns 5.
    return timeout ? timeout : 1;
}

}  // namespace

void __sched wait_for_completion(completion* x) {
    wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE, sleep_kind::plain);
}

unsigned long __sched wait_for_completion_timeout(completion* x, unsigned long timeout) {
    return wait_for_common(x, timeout, TASK_UNINTERRUPTIBLE, sleep_kind::plain);
}

void __sched wait_for_completion_io(completion* x) {
    wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE, sleep_kind::io);
}

unsigned long __sched wait_for_completion_io_timeout(completion* x, unsigned long timeout) {
    return wait_for_common(x, timeout, TASK_UNINTERRUPTIBLE, sleep_kind::io);
}

int __sched wait_for_completion_interruptible(completion* x) {
    long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE, sleep_kind::plain);
    return t == -ERESTARTSYS ? static_cast<int>(t) : 0;
}

long __sched wait_for_completion_interruptible_timeout(completion* x, unsigned long timeout) {
    return wait_for_common(x, timeout, TASK_INTERRUPTIBLE, sleep_kind::plain);
}

int __sched wait_for_completion_killable(completion* x) {
    long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE, sleep_kind::plain);
    return t == -ERESTARTSYS ? static_cast<int>(t) : 0;
}

long __sched wait_for_completion_killable_timeout(completion* x, unsigned long timeout) {
    return wait_for_common(x, timeout, TASK_KILLABLE, sleep_kind::plain);
}

bool try_wait_for_completion(completion* x) {
    if (!read_once(x->done)) return false;
    spin_irqsave_guard g(&x->wait.lock);
    // Looked at again under the lock, since another waiter may have taken the last event after the
    // first look.
    if (!x->done) return false;
    x->done--;
    return true;
}

bool completion_done(completion* x) {
    if (!read_once(x->done)) return false;
    smp_rmb();
    // A completer raises done before its wake-up is finished; waiting for the lock holds back true
    // until it has let go of x.
    spin_unlock_wait(&x->wait.lock);
    return true;
}
