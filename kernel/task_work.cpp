// Task work: callbacks queued on a task that it runs itself on its way back
// to user mode, in signal handling or at exit.
#include <asm/processor.h>
#include <ulvek/errno.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/task_work.h>

namespace {
// Closes a task's list for good once it has exited.
void work_exited_fn(rcu_callback*) {}
constinit rcu_callback work_exited = {nullptr, work_exited_fn};
}  // namespace

int task_work_add(task_struct* task, rcu_callback* work, bool notify) {
    rcu_callback* head;
    do {
        head = read_once(task->task_works);
        if (unlikely(head == &work_exited)) return -ESRCH;
        work->next = head;
    } while (cmpxchg(&task->task_works, head, work) != head);
    if (notify) {
        if (!test_tsk_thread_flag(task, TF_NOTIFY_RESUME)) {
            set_tsk_thread_flag(task, TF_NOTIFY_RESUME);
            kick_process(task);
        }
    }
    return 0;
}

rcu_callback* task_work_cancel(task_struct* task, void (*func)(rcu_callback*)) {
    if (likely(!task->task_works)) return nullptr;
    unsigned long flags;
    spin_lock_irqsave(&task->pi_lock, flags);
    rcu_callback** pprev = &task->task_works;
    rcu_callback* work;
    while ((work = read_once(*pprev))) {
        if (work->func != func)
            pprev = &work->next;
        else if (cmpxchg(pprev, work, work->next) == work)
            break;
    }
    spin_unlock_irqrestore(&task->pi_lock, flags);
    return work;
}

void task_work_run() {
    task_struct* task = current;
    for (;;) {
        rcu_callback* work;
        for (;;) {
            work = read_once(task->task_works);
            rcu_callback* head = (!work && (task->flags & PF_EXITING)) ? &work_exited : nullptr;
            if (cmpxchg(&task->task_works, work, head) == work) break;
        }
        if (!work || work == &work_exited) return;
        // A cancel may still be unlinking under pi_lock.
        while (spin_is_locked(&task->pi_lock)) cpu_relax();
        smp_mb();
        rcu_callback* prev = nullptr;
        while (work) {
            rcu_callback* next = work->next;
            work->next = prev;
            prev = work;
            work = next;
        }
        work = prev;
        while (work) {
            rcu_callback* next = work->next;
            work->func(work);
            work = next;
            _cond_resched();
        }
    }
}
