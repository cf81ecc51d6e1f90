// Freezing and thawing every task for suspend and hibernation: set the
// freezing condition, kick each task, count those not yet frozen and wait
// with a growing back-off up to freeze_timeout_msecs.
#include <ulvek/bug.h>
#include <asm/irqflags.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/freezer.h>
#include <ulvek/jiffies.h>
#include <ulvek/kmod.h>
#include <ulvek/math64.h>
#include <ulvek/oom.h>
#include <ulvek/pm.h>
#include <ulvek/preempt.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/signal_group.h>
#include <ulvek/task_list.h>
#include <ulvek/timekeeping.h>
#include <ulvek/workqueue.h>

constinit unsigned int freeze_timeout_msecs = 20000;

namespace {

s64 timeval_ns(const timeval& tv) { return static_cast<s64>(tv.tv_sec) * 1000000000LL + tv.tv_usec * 1000LL; }

int try_to_freeze_tasks(bool user_only) {
    timeval start, end;
    do_gettimeofday(&start);
    unsigned long end_time = jiffies + msecs_to_jiffies(freeze_timeout_msecs);
    if (!user_only) freeze_workqueues_begin();

    unsigned todo = 0, wq_busy = 0;
    bool wakeup = false;
    unsigned long sleep_usecs = 1000;
    for (;;) {
        todo = 0;
        read_lock(&tasklist_lock);
        task_struct *g, *p;
        for_each_process(g) for_each_thread(g, p) {
            if (p == current || !freeze_task(p)) continue;
            if (!freezer_should_skip(p)) todo++;
        }
        read_unlock(&tasklist_lock);
        if (!user_only) {
            wq_busy = freeze_workqueues_busy();
            todo += wq_busy;
        }
        if (!todo || time_after(jiffies, end_time)) break;
        if (pm_wakeup_pending()) {
            wakeup = true;
            break;
        }
        usleep_range(sleep_usecs / 2, sleep_usecs);
        if (sleep_usecs < 8000) sleep_usecs *= 2;
    }
    do_gettimeofday(&end);
    unsigned elapsed_msecs = static_cast<unsigned>(div64_s64(timeval_ns(end) - timeval_ns(start), 1000000));
    if (!todo) {
        pr_cont("(elapsed %d.%03d seconds) ", elapsed_msecs / 1000, elapsed_msecs % 1000);
        return 0;
    }
    pr_cont("\n");
    pr_err("Freezing of tasks %s after %d.%03d seconds (%d tasks refusing to freeze, wq_busy=%d):\n",
           wakeup ? "aborted" : "failed", elapsed_msecs / 1000, elapsed_msecs % 1000, todo - wq_busy, wq_busy);
    if (!wakeup) {
        read_lock(&tasklist_lock);
        task_struct *g, *p;
        for_each_process(g) for_each_thread(g, p) {
            if (p != current && !freezer_should_skip(p) && freezing(p) && !frozen(p)) sched_show_task(p);
        }
        read_unlock(&tasklist_lock);
    }
    return -EBUSY;
}

}  // namespace

int freeze_processes() {
    int error = __usermodehelper_disable(UMH_FREEZING);
    if (error) return error;
    // The freezer itself is never frozen nor counted.
    current->flags |= PF_SUSPEND_TASK;
    if (!pm_freezing) atomic_inc(&system_freezing_cnt);
    pm_wakeup_clear();
    printk(KERN_DEFAULT "Freezing user space processes ... ");
    pm_freezing = true;
    error = try_to_freeze_tasks(true);
    if (!error) {
        __usermodehelper_set_disable_depth(UMH_DISABLED);
        pr_cont("done.");
    }
    pr_cont("\n");
    // Sleeping below: never from atomic context.
    BUG_ON(in_interrupt() || irqs_disabled());
    // A victim still exiting keeps the killer from being disabled.
    if (!error && !oom_killer_disable()) error = -EBUSY;
    if (error) thaw_processes();
    return error;
}

int freeze_kernel_threads() {
    pr_info("Freezing remaining freezable tasks ... ");
    pm_nosig_freezing = true;
    int error = try_to_freeze_tasks(false);
    if (!error) pr_cont("done.");
    pr_cont("\n");
    // Sleeping below: never from atomic context.
    BUG_ON(in_interrupt() || irqs_disabled());
    if (error) thaw_kernel_threads();
    return error;
}

void thaw_processes() {
    task_struct* curr = current;
    if (pm_freezing) atomic_dec(&system_freezing_cnt);
    pm_freezing = false;
    pm_nosig_freezing = false;
    oom_killer_enable();
    pr_info("Restarting tasks ... ");
    __usermodehelper_set_disable_depth(UMH_FREEZING);
    thaw_workqueues();
    read_lock(&tasklist_lock);
    task_struct *g, *p;
    for_each_process(g) for_each_thread(g, p) {
        // No other task should be running the freeze.
        WARN_ON((p != curr) && (p->flags & PF_SUSPEND_TASK));
        __thaw_task(p);
    }
    read_unlock(&tasklist_lock);
    WARN_ON(!(curr->flags & PF_SUSPEND_TASK));
    curr->flags &= ~PF_SUSPEND_TASK;
    __usermodehelper_set_disable_depth(UMH_ENABLED);
    schedule();
    pr_cont("done.\n");
}

void thaw_kernel_threads() {
    pm_nosig_freezing = false;
    pr_info("Restarting kernel threads ... ");
    thaw_workqueues();
    read_lock(&tasklist_lock);
    task_struct *g, *p;
    for_each_process(g) for_each_thread(g, p) {
        if (p->flags & (PF_KTHREAD | PF_WQ_WORKER)) __thaw_task(p);
    }
    read_unlock(&tasklist_lock);
    schedule();
    pr_cont("done.\n");
}
