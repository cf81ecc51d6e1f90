// Counting semaphores.
#include <asm/irqflags.h>
#include <ulvek/errno.h>
#include <ulvek/sched.h>
#include <ulvek/semaphore.h>

namespace {

// Lives on the sleeper's stack, so it must be off the queue before down_common returns; up() sets
// granted only with the semaphore's lock held.
struct semaphore_waiter {
    list_link list;
    task_struct* task;
    bool granted;
};

// Lock held with interrupts disabled; returns with it held.
__sched int down_common(semaphore* sem, long state, long timeout) {
    task_struct* task = current;
    semaphore_waiter waiter;
    list_add_tail(&waiter.list, &sem->wait_list);
    waiter.task = task;
    waiter.granted = false;
    for (;;) {
        if (signal_pending_state(state, task)) {
            list_del(&waiter.list);
            return -EINTR;
        }
        // Checked before sleeping, so a zero timeout on a taken semaphore gives -ETIME at once.
        if (timeout <= 0) {
            list_del(&waiter.list);
            return -ETIME;
        }
        // Set before the lock is dropped, so a wake-up from up() that lands before
        // schedule_timeout is not lost.
        __set_current_state(state);
        spin_unlock_irq(&sem->lock);
        timeout = schedule_timeout(timeout);
        spin_lock_irq(&sem->lock);
        // Tested before the loop looks at signals or the timeout again, so a unit handed over at
        // the last moment is kept. up() has already unlinked the waiter.
        if (waiter.granted) return 0;
    }
}

int down_with(semaphore* sem, long state, long timeout) {
    unsigned long flags;
    spin_lock_irqsave(&sem->lock, flags);
    int ret = 0;
    // Tasks queue only at count 0 and up() leaves it there while any wait, so a newcomer cannot
    // overtake them.
    if (sem->count > 0) sem->count--;
    else ret = down_common(sem, state, timeout);
    spin_unlock_irqrestore(&sem->lock, flags);
    return ret;
}

}  // namespace

void down(semaphore* sem) { (void)down_with(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }
int down_interruptible(semaphore* sem) { return down_with(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }
int down_killable(semaphore* sem) { return down_with(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT); }
int down_timeout(semaphore* sem, long jiffies) { return down_with(sem, TASK_UNINTERRUPTIBLE, jiffies); }

int down_trylock(semaphore* sem) {
    spin_irqsave_guard g(&sem->lock);
    // Signed, so a count of 0 gives -1 and fails. Success returns 0, unlike the spinlock trylocks.
    int count = static_cast<int>(sem->count) - 1;
    if (count < 0) return 1;
    sem->count = count;
    return 0;
}

void up(semaphore* sem) {
    spin_irqsave_guard g(&sem->lock);
    if (list_empty(&sem->wait_list)) {
        sem->count++;
        return;
    }
    // The unit goes straight to the longest waiter and count stays 0.
    auto* waiter = list_first_entry(&sem->wait_list, semaphore_waiter, list);
    list_del(&waiter->list);
    waiter->granted = true;
    wake_up_process(waiter->task);
}
