// The line-discipline semaphore: a reader/writer semaphore whose
// acquisitions time out (a discipline change gives up instead of waiting
// for a blocked reader for ever), that wakes waiting writers before waiting
// readers, and whose read try fails while a writer holds or waits.
//
// The count's low 16 bits are the active part (holders and attempts); each
// waiter and each writer adds a wait bias, so the word is negative while a
// writer holds it or anyone waits.
#include <asm/atomic.h>
#include <asm/barrier.h>
#include <ulvek/sched.h>
#include <ulvek/spinlock.h>
#include <ulvek/tty.h>

namespace {

constexpr int LDSEM_ACTIVE_MASK = 0xffff;
constexpr int LDSEM_ACTIVE_BIAS = 1;
constexpr int LDSEM_WAIT_BIAS = -0x10000;
constexpr int LDSEM_READ_BIAS = LDSEM_ACTIVE_BIAS;
constexpr int LDSEM_WRITE_BIAS = LDSEM_WAIT_BIAS + LDSEM_ACTIVE_BIAS;

struct ldsem_waiter {
    list_link list;
    task_struct* task;
};

int ldsem_atomic_update(int delta, ld_semaphore* sem) { return atomic_add_return(delta, &sem->count); }

// Moves the count from *old to n; on failure *old is the value seen.
bool ldsem_cmpxchg(int* old, int n, ld_semaphore* sem) {
    int seen = atomic_cmpxchg(&sem->count, *old, n);
    if (seen == *old) return true;
    *old = seen;
    return false;
}

// Grants every queued reader at once (wait_lock held).
void __ldsem_wake_readers(ld_semaphore* sem) {
    int adjust = static_cast<int>(sem->waiting_readers) * (LDSEM_ACTIVE_BIAS - LDSEM_WAIT_BIAS);
    int count = ldsem_atomic_update(adjust, sem);
    // A writer that became active meanwhile keeps the readers waiting,
    // unless the take-back fails on a value that grants them after all.
    while (count <= 0)
        if (ldsem_cmpxchg(&count, count - adjust, sem)) return;
    ldsem_waiter* waiter;
    ldsem_waiter* next;
    list_for_each_entry_safe(waiter, next, &sem->reader_queue, list) {
        task_struct* tsk = waiter->task;
        smp_mb();
        waiter->task = nullptr;
        wake_up_process(tsk);
        put_task_struct(tsk);
    }
    INIT_LIST_HEAD(&sem->reader_queue);
    sem->waiting_readers = 0;
}

void __ldsem_wake_writer(ld_semaphore* sem) {
    ldsem_waiter* waiter = list_first_entry(&sem->writer_queue, ldsem_waiter, list);
    wake_up_process(waiter->task);
}

// Writers first (wait_lock held).
void __ldsem_wake(ld_semaphore* sem) {
    if (!list_empty(&sem->writer_queue))
        __ldsem_wake_writer(sem);
    else if (!list_empty(&sem->reader_queue))
        __ldsem_wake_readers(sem);
}

void ldsem_wake(ld_semaphore* sem) {
    unsigned long flags;
    spin_lock_irqsave(&sem->wait_lock, flags);
    __ldsem_wake(sem);
    spin_unlock_irqrestore(&sem->wait_lock, flags);
}

bool down_read_failed(ld_semaphore* sem, int count, long timeout) {
    ldsem_waiter waiter;
    int adjust = -LDSEM_ACTIVE_BIAS + LDSEM_WAIT_BIAS;
    spin_lock_irq(&sem->wait_lock);
    // Turn the attempt into a waiter, unless the lock was granted meanwhile.
    for (;;) {
        if (ldsem_cmpxchg(&count, count + adjust, sem)) break;
        if (count > 0) {
            spin_unlock_irq(&sem->wait_lock);
            return true;
        }
    }
    count += adjust;
    list_add_tail(&waiter.list, &sem->reader_queue);
    sem->waiting_readers++;
    waiter.task = current;
    get_task_struct(current);
    // Nobody active: wake whoever is first in line.
    if ((count & LDSEM_ACTIVE_MASK) == 0) __ldsem_wake(sem);
    spin_unlock_irq(&sem->wait_lock);

    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!read_once(waiter.task)) break;
        if (!timeout) break;
        timeout = schedule_timeout(timeout);
    }
    __set_current_state(TASK_RUNNING);

    if (!timeout) {
        // A grant at the last moment counts as acquired.
        spin_lock_irq(&sem->wait_lock);
        if (waiter.task) {
            ldsem_atomic_update(-LDSEM_WAIT_BIAS, sem);
            list_del(&waiter.list);
            sem->waiting_readers--;
            spin_unlock_irq(&sem->wait_lock);
            put_task_struct(waiter.task);
            return false;
        }
        spin_unlock_irq(&sem->wait_lock);
    }
    return true;
}

bool down_write_failed(ld_semaphore* sem, int count, long timeout) {
    ldsem_waiter waiter;
    int adjust = -LDSEM_ACTIVE_BIAS;
    spin_lock_irq(&sem->wait_lock);
    // Keep only the wait bias, unless the lock became ours meanwhile.
    for (;;) {
        if (ldsem_cmpxchg(&count, count + adjust, sem)) break;
        if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS) {
            spin_unlock_irq(&sem->wait_lock);
            return true;
        }
    }
    list_add_tail(&waiter.list, &sem->writer_queue);
    waiter.task = current;
    set_current_state(TASK_UNINTERRUPTIBLE);
    bool locked = false;
    for (;;) {
        if (!timeout) break;
        spin_unlock_irq(&sem->wait_lock);
        timeout = schedule_timeout(timeout);
        spin_lock_irq(&sem->wait_lock);
        set_current_state(TASK_UNINTERRUPTIBLE);
        // Try to take the active part; undo the try if others are active.
        count = ldsem_atomic_update(LDSEM_ACTIVE_BIAS, sem);
        if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS) {
            locked = true;
            break;
        }
        while (!ldsem_cmpxchg(&count, count - LDSEM_ACTIVE_BIAS, sem))
            ;
    }
    if (!locked) ldsem_atomic_update(-LDSEM_WAIT_BIAS, sem);
    list_del(&waiter.list);
    // A writer that gave up may have kept readers queued behind it.
    if (!locked && list_empty(&sem->writer_queue) && (atomic_read(&sem->count) & LDSEM_ACTIVE_MASK) == 0)
        __ldsem_wake(sem);
    spin_unlock_irq(&sem->wait_lock);
    __set_current_state(TASK_RUNNING);
    return locked;
}

}  // namespace

void __init_ldsem(ld_semaphore* sem) {
    atomic_set(&sem->count, 0);
    sem->waiting_readers = 0;
    spin_lock_init(&sem->wait_lock);
    INIT_LIST_HEAD(&sem->reader_queue);
    INIT_LIST_HEAD(&sem->writer_queue);
}

int ldsem_down_read(ld_semaphore* sem, long timeout) {
    int count = ldsem_atomic_update(LDSEM_READ_BIAS, sem);
    if (count <= 0) return down_read_failed(sem, count, timeout);
    return 1;
}

int ldsem_down_read_trylock(ld_semaphore* sem) {
    int count = atomic_read(&sem->count);
    while (count >= 0)
        if (ldsem_cmpxchg(&count, count + LDSEM_READ_BIAS, sem)) return 1;
    return 0;
}

int ldsem_down_write(ld_semaphore* sem, long timeout) {
    int count = ldsem_atomic_update(LDSEM_WRITE_BIAS, sem);
    if ((count & LDSEM_ACTIVE_MASK) != LDSEM_ACTIVE_BIAS) return down_write_failed(sem, count, timeout);
    return 1;
}

int ldsem_down_write_trylock(ld_semaphore* sem) {
    int count = atomic_read(&sem->count);
    while ((count & LDSEM_ACTIVE_MASK) == 0)
        if (ldsem_cmpxchg(&count, count + LDSEM_WRITE_BIAS, sem)) return 1;
    return 0;
}

void ldsem_up_read(ld_semaphore* sem) {
    int count = ldsem_atomic_update(-LDSEM_READ_BIAS, sem);
    if (count < 0 && (count & LDSEM_ACTIVE_MASK) == 0) ldsem_wake(sem);
}

void ldsem_up_write(ld_semaphore* sem) {
    int count = ldsem_atomic_update(-LDSEM_WRITE_BIAS, sem);
    if (count < 0) ldsem_wake(sem);
}
