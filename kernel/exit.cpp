// Task exit, for kernel threads: the task reports its exit code, leaves the
// task list and is switched away from for the last time.
#include <ulvek/bug.h>
#include <ulvek/completion.h>
#include <ulvek/sched.h>
#include <ulvek/task_list.h>

void do_exit(long code) {
    task_struct* tsk = current;
    tsk->exit_code = static_cast<int>(code);
    if (tsk->vfork_done) complete(tsk->vfork_done);
    unsigned long flags;
    spin_lock_irqsave(&tasklist_lock, flags);
    list_del(&tsk->tasks);
    spin_unlock_irqrestore(&tasklist_lock, flags);
    // The waker, if any, must see the final state under the task's lock.
    spin_lock_irqsave(&tsk->pi_lock, flags);
    tsk->state = TASK_DEAD;
    spin_unlock_irqrestore(&tsk->pi_lock, flags);
    schedule();
    BUG();
}
