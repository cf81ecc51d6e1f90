// Reader-writer semaphores whose state is an activity count under a
// spinlock. Readers are granted by the waker; a writer takes the lock
// itself when it runs and finds it free.
#include <ulvek/errno.h>
#include <ulvek/rwsem.h>
#include <ulvek/sched.h>

namespace {

enum class waiter_type : u32 { write = 0, read = 1 };

struct rwsem_waiter {
    list_link list;
    task_struct* task;  // cleared by the waker to grant a reader
    waiter_type type;
};

enum class writers { allowed, not_allowed };

// Wakes the front of the queue (lock held, queue not empty).
void rwsem_do_wake(rw_semaphore* sem, writers w) {
    auto* waiter = list_first_entry(&sem->wait_list, rwsem_waiter, list);
    if (waiter->type == waiter_type::write) {
        if (w == writers::allowed) wake_up_process(waiter->task);
        return;
    }
    int woken = 0;
    while (!list_empty(&sem->wait_list)) {
        waiter = list_first_entry(&sem->wait_list, rwsem_waiter, list);
        if (waiter->type == waiter_type::write) break;
        list_del(&waiter->list);
        task_struct* tsk = waiter->task;
        smp_mb();
        write_once(waiter->task, static_cast<task_struct*>(nullptr));
        wake_up_process(tsk);
        put_task_struct(tsk);
        woken++;
    }
    sem->count += woken;
}

}  // namespace

void __init_rwsem(rw_semaphore* sem, const char*, void*) {
    sem->count = 0;
    spin_lock_init(&sem->wait_lock);
    INIT_LIST_HEAD(&sem->wait_list);
    sem->owner = nullptr;
}

namespace {

// Queues the caller as a reader and sleeps in `state` until the waker
// grants the lock (0) or, killable, a fatal signal arrives first (-EINTR).
int down_read_common(rw_semaphore* sem, long state) {
    unsigned long flags;
    spin_lock_irqsave(&sem->wait_lock, flags);
    if (sem->count >= 0 && list_empty(&sem->wait_list)) {
        sem->count++;
        spin_unlock_irqrestore(&sem->wait_lock, flags);
        return 0;
    }
    task_struct* tsk = current;
    set_current_state(state);
    rwsem_waiter waiter;
    waiter.task = tsk;
    waiter.type = waiter_type::read;
    get_task_struct(tsk);
    list_add_tail(&waiter.list, &sem->wait_list);
    spin_unlock_irqrestore(&sem->wait_lock, flags);
    while (read_once(waiter.task)) {
        if (state == TASK_KILLABLE && fatal_signal_pending(tsk)) {
            spin_lock_irqsave(&sem->wait_lock, flags);
            // Granted meanwhile: the lock is ours after all.
            if (!waiter.task) {
                spin_unlock_irqrestore(&sem->wait_lock, flags);
                break;
            }
            list_del(&waiter.list);
            // A writer queued behind this reader may now be first.
            if (sem->count == 0 && !list_empty(&sem->wait_list)) rwsem_do_wake(sem, writers::allowed);
            spin_unlock_irqrestore(&sem->wait_lock, flags);
            put_task_struct(tsk);
            __set_current_state(TASK_RUNNING);
            return -EINTR;
        }
        schedule();
        set_current_state(state);
    }
    __set_current_state(TASK_RUNNING);
    return 0;
}

}  // namespace

void __sched down_read(rw_semaphore* sem) { ignore_result(down_read_common(sem, TASK_UNINTERRUPTIBLE)); }

int __sched down_read_killable(rw_semaphore* sem) { return down_read_common(sem, TASK_KILLABLE); }

int down_read_trylock(rw_semaphore* sem) {
    spin_irqsave_guard g(&sem->wait_lock);
    if (sem->count < 0 || !list_empty(&sem->wait_list)) return 0;
    sem->count++;
    return 1;
}

void __sched down_write(rw_semaphore* sem) {
    unsigned long flags;
    spin_lock_irqsave(&sem->wait_lock, flags);
    rwsem_waiter waiter;
    waiter.task = current;
    waiter.type = waiter_type::write;
    list_add_tail(&waiter.list, &sem->wait_list);
    while (sem->count != 0) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        spin_unlock_irqrestore(&sem->wait_lock, flags);
        schedule();
        spin_lock_irqsave(&sem->wait_lock, flags);
    }
    __set_current_state(TASK_RUNNING);
    sem->count = -1;
    sem->owner = current;
    list_del(&waiter.list);
    spin_unlock_irqrestore(&sem->wait_lock, flags);
}

int down_write_trylock(rw_semaphore* sem) {
    spin_irqsave_guard g(&sem->wait_lock);
    if (sem->count != 0) return 0;
    sem->count = -1;
    sem->owner = current;
    return 1;
}

void up_read(rw_semaphore* sem) {
    spin_irqsave_guard g(&sem->wait_lock);
    // Only a writer can wait while readers hold it.
    if (--sem->count == 0 && !list_empty(&sem->wait_list))
        wake_up_process(list_first_entry(&sem->wait_list, rwsem_waiter, list)->task);
}

void up_write(rw_semaphore* sem) {
    spin_irqsave_guard g(&sem->wait_lock);
    sem->count = 0;
    sem->owner = nullptr;
    if (!list_empty(&sem->wait_list)) rwsem_do_wake(sem, writers::allowed);
}

void downgrade_write(rw_semaphore* sem) {
    spin_irqsave_guard g(&sem->wait_lock);
    sem->count = 1;
    sem->owner = nullptr;
    if (!list_empty(&sem->wait_list)) rwsem_do_wake(sem, writers::not_allowed);
}

bool rwsem_is_write_owner(const rw_semaphore* sem) { return read_once(sem->owner) == current; }

int rwsem_is_locked(rw_semaphore* sem) {
    unsigned long flags;
    local_irq_save(flags);
    int ret = 1;
    if (spin_trylock(&sem->wait_lock)) {
        ret = sem->count != 0;
        spin_unlock(&sem->wait_lock);
    }
    local_irq_restore(flags);
    return ret;
}
