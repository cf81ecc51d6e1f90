// Task exit: do_exit releases what the task holds, hands its children to a
// new parent, notifies its own parent and switches away for the last time;
// release_task unlinks a dead task; the orphaned-process-group rule.
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <ulvek/exec_domain.h>
#include <ulvek/module.h>
#include <ulvek/iocontext.h>
#include <ulvek/bio.h>
#include <ulvek/bug.h>
#include <ulvek/completion.h>
#include <ulvek/coredump.h>
#include <ulvek/cgroup.h>
#include <ulvek/cred.h>
#include <ulvek/kernel.h>
#include <ulvek/fdtable.h>
#include <ulvek/fs_struct.h>
#include <ulvek/mm.h>
#include <ulvek/mm_types.h>
#include <ulvek/pid_namespace.h>
#include <ulvek/preempt.h>
#include <ulvek/printk.h>
#include <ulvek/proc_fs.h>
#include <ulvek/oom.h>
#include <ulvek/ptrace.h>
#include <ulvek/nsproxy.h>
#include <ulvek/pipe_fs_i.h>
#include <ulvek/sched.h>
#include <ulvek/seqlock.h>
#include <ulvek/signal_group.h>
#include <ulvek/slab.h>
#include <ulvek/sem.h>
#include <ulvek/stack_depth.h>
#include <ulvek/shm.h>
#include <ulvek/task_list.h>
#include <ulvek/tty.h>
#include <ulvek/writeback.h>


extern "C" {
void __cleanup_sighand(sighand_struct* sighand);
long sys_exit(int error_code);
long sys_exit_group(int error_code);
void exit_itimers(signal_group* sig);
void task_work_run();
}

extern "C" void process_count_dec();

namespace {

constexpr u32 PREEMPT_ACTIVE_BIT = 0x200000;

void delayed_put_task_struct(rcu_callback* rhp) {
    task_struct* tsk = container_of(rhp, task_struct, rcu);
    put_task_struct(tsk);
}

// Caller holds tasklist_lock for writing and p's siglock.
void __unhash_process(task_struct* p, bool group_dead) {
    nr_threads--;
    detach_pid(p, PIDTYPE_PID);
    if (group_dead) {
        detach_pid(p, PIDTYPE_PGID);
        detach_pid(p, PIDTYPE_SID);
        // Walkers under RCU may stand on p: they go on past it (the task
        // is freed after a grace period).
        list_del_rcu(&p->tasks);
        list_del_init(&p->sibling);
        process_count_dec();
    }
    list_del_rcu(&p->thread_group);
    list_del_rcu(&p->thread_node);
}

void __exit_signal(task_struct* tsk) {
    signal_group* sig = tsk->signal;
    bool group_dead = thread_group_leader(tsk);
    sighand_struct* sighand = tsk->sighand;
    spin_lock(&sighand->siglock);
    posix_cpu_timers_exit(tsk);
    // An old leader released after an exec by another thread still carries
    // the group's ID: the group's timers stop with it as with a leader.
    if (group_dead || has_group_leader_pid(tsk)) posix_cpu_timers_exit_group(tsk);
    if (!group_dead) {
        if (sig->notify_count > 0 && !--sig->notify_count && sig->group_exit_task)
            wake_up_process(sig->group_exit_task);
        if (tsk == sig->curr_target) sig->curr_target = next_thread(tsk);
    } else {
        sig->tty = nullptr;
    }
    // Group readers see the thread either among the group's threads or in
    // its totals, never in both or neither.
    write_seqlock(&sig->stats_lock);
    sig->utime += tsk->utime;
    sig->stime += tsk->stime;
    sig->gtime += tsk->gtime;
    sig->min_flt += tsk->min_flt;
    sig->maj_flt += tsk->maj_flt;
    sig->nvcsw += tsk->nvcsw;
    sig->nivcsw += tsk->nivcsw;
    sig->sum_sched_runtime += tsk->se.total_runtime;
    sig->nr_threads--;
    __unhash_process(tsk, group_dead);
    write_sequnlock(&sig->stats_lock);
    flush_sigqueue(&tsk->pending);
    tsk->sighand = nullptr;
    spin_unlock(&sighand->siglock);
    __cleanup_sighand(sighand);
    clear_tsk_thread_flag(tsk, TF_SIGNAL_PENDING);
    if (group_dead) flush_sigqueue(&sig->shared_pending);
}

// Whether a traced or untraced child should be reaped at once after the
// notification (its parent does not want it).
bool notify_and_check_autoreap(task_struct* p) {
    return do_notify_parent(p, p->exit_signal);
}

// A process group is orphaned when no member has a parent in another
// group of the same session (members whose parent is init do not count).
int will_become_orphaned_pgrp_locked(pid* pgrp, task_struct* ignored) {
    task_struct* p;
    do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
        if (p == ignored || (p->exit_state && thread_group_empty(p)) || is_global_init(p->real_parent)) continue;
        if (task_pgrp(p->real_parent) != pgrp && task_session(p->real_parent) == task_session(p)) return 0;
    }
    while_each_pid_task(pgrp, PIDTYPE_PGID, p);
    return 1;
}

bool has_stopped_jobs(pid* pgrp) {
    task_struct* p;
    do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
        if (p->signal->flags & SIGNAL_STOP_STOPPED) return true;
    }
    while_each_pid_task(pgrp, PIDTYPE_PGID, p);
    return false;
}

// A group that becomes orphaned while holding a stopped job gets SIGHUP and
// SIGCONT, so its jobs do not stay stopped with nobody to continue them.
void kill_orphaned_pgrp(task_struct* tsk, task_struct* parent) {
    pid* pgrp = task_pgrp(tsk);
    task_struct* ignored_task = tsk;
    if (!parent)
        parent = tsk->real_parent;
    else
        ignored_task = nullptr;
    if (task_pgrp(parent) != pgrp && task_session(parent) == task_session(tsk) &&
        will_become_orphaned_pgrp_locked(pgrp, ignored_task) && has_stopped_jobs(pgrp)) {
        __kill_pgrp_info(SIGHUP, SIGINFO_KERNEL, pgrp);
        __kill_pgrp_info(SIGCONT, SIGINFO_KERNEL, pgrp);
    }
}

task_struct* find_alive_thread(task_struct* p) {
    task_struct* t;
    for_each_thread(p, t) {
        if (!(t->flags & PF_EXITING)) return t;
    }
    return nullptr;
}

task_struct* find_child_reaper(task_struct* father) {
    pid_namespace* ns = task_active_pid_ns(father);
    if (!ns) ns = &init_pid_ns;
    task_struct* reaper = ns->child_reaper;
    if (likely(reaper != father)) return reaper;
    reaper = find_alive_thread(father);
    if (reaper) {
        ns->child_reaper = reaper;
        return reaper;
    }
    write_unlock_irq(&tasklist_lock);
    if (ns == &init_pid_ns)
        panic("Attempted to kill init! exitcode=0x%08x\n",
              father->signal->group_exit_code ? father->signal->group_exit_code : father->exit_code);
    BUG();
}

task_struct* find_new_reaper(task_struct* father, task_struct* child_reaper) {
    task_struct* thread = find_alive_thread(father);
    if (thread) return thread;
    if (father->signal->has_child_subreaper) {
        for (task_struct* reaper = father->real_parent;
             reaper != &init_task && !same_thread_group(reaper, child_reaper); reaper = reaper->real_parent) {
            if (!reaper->signal->is_child_subreaper) continue;
            thread = find_alive_thread(reaper);
            if (thread) return thread;
        }
    }
    return child_reaper;
}

void reparent_leader(task_struct* father, task_struct* p, list_link* dead) {
    if (unlikely(p->exit_state == EXIT_DEAD)) return;
    p->exit_signal = SIGCHLD;
    if (!p->ptrace && p->exit_state == EXIT_ZOMBIE && thread_group_empty(p)) {
        if (do_notify_parent(p, p->exit_signal)) {
            p->exit_state = EXIT_DEAD;
            list_add(&p->ptrace_entry, dead);
        }
    }
    kill_orphaned_pgrp(p, father);
}

void forget_original_parent(task_struct* father, list_link* dead) {
    if (unlikely(!list_empty(&father->ptraced))) exit_ptrace(father, dead);
    task_struct* reaper = find_child_reaper(father);
    if (list_empty(&father->children)) return;
    reaper = find_new_reaper(father, reaper);
    task_struct* p;
    list_for_each_entry(p, &father->children, sibling) {
        task_struct* t;
        for_each_thread(p, t) {
            t->real_parent = reaper;
            if (likely(!t->ptrace)) t->parent = t->real_parent;
            if (t->pdeath_signal) group_send_sig_info(t->pdeath_signal, SIGINFO_NONE, t);
        }
        if (!same_thread_group(reaper, father)) reparent_leader(father, p, dead);
    }
    list_splice_tail_init(&father->children, &reaper->children);
}

void exit_notify(task_struct* tsk, bool group_dead) {
    LIST_HEAD(dead);
    write_lock_irq(&tasklist_lock);
    forget_original_parent(tsk, &dead);
    if (group_dead) kill_orphaned_pgrp(tsk->group_leader, nullptr);

    bool autoreap;
    if (unlikely(tsk->ptrace)) {
        int sig = thread_group_leader(tsk) && thread_group_empty(tsk) && !ptrace_reparented(tsk) ? tsk->exit_signal
                                                                                                 : SIGCHLD;
        autoreap = do_notify_parent(tsk, sig);
    } else if (thread_group_leader(tsk)) {
        autoreap = thread_group_empty(tsk) && notify_and_check_autoreap(tsk);
    } else {
        autoreap = true;
    }
    tsk->exit_state = autoreap ? EXIT_DEAD : EXIT_ZOMBIE;
    if (tsk->exit_state == EXIT_DEAD) list_add(&tsk->ptrace_entry, &dead);
    if (unlikely(tsk->signal->notify_count < 0) && tsk->signal->group_exit_task)
        wake_up_process(tsk->signal->group_exit_task);
    write_unlock_irq(&tasklist_lock);

    task_struct* p;
    task_struct* n;
    list_for_each_entry_safe(p, n, &dead, ptrace_entry) {
        list_del_init(&p->ptrace_entry);
        release_task(p);
    }
}

void wait_for_pi_lock(task_struct* tsk) {
    smp_mb();
    while (spin_is_locked(&tsk->pi_lock)) cpu_relax();
}

}  // namespace

int will_become_orphaned_pgrp(pid* pgrp, task_struct* ignored) {
    if (!pgrp) return 1;
    return will_become_orphaned_pgrp_locked(pgrp, ignored);
}

int is_current_pgrp_orphaned() {
    read_lock(&tasklist_lock);
    int retval = will_become_orphaned_pgrp(task_pgrp(current), nullptr);
    read_unlock(&tasklist_lock);
    return retval;
}

void release_task(task_struct* p) {
    for (;;) {
        atomic_dec(&p->real_cred->user->processes);
        proc_flush_task(p);
        write_lock_irq(&tasklist_lock);
        if (unlikely(p->ptrace)) __ptrace_unlink(p);
        BUG_ON(!list_empty(&p->ptraced));
        __exit_signal(p);
        // The leader of a group whose last thread this was may be reaped now.
        bool zap_leader = false;
        task_struct* leader = p->group_leader;
        if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
            zap_leader = do_notify_parent(leader, leader->exit_signal);
            if (zap_leader) leader->exit_state = EXIT_DEAD;
        }
        write_unlock_irq(&tasklist_lock);
        call_rcu_sched(&p->rcu, delayed_put_task_struct);
        if (!zap_leader) return;
        p = leader;
    }
}

namespace {

// A task of list (linked by sibling) that uses mm, or null.
task_struct* family_user(list_link* list, mm_struct* mm) {
    task_struct* c;
    list_for_each_entry(c, list, sibling) {
        if (c->mm == mm) return c;
    }
    return nullptr;
}

// Caller holds tasklist_lock for reading.
task_struct* find_mm_user(mm_struct* mm) {
    if (task_struct* c = family_user(&current->children, mm)) return c;
    if (task_struct* c = family_user(&current->real_parent->children, mm)) return c;
    task_struct* g;
    for_each_process(g) {
        if (g->flags & PF_KTHREAD) continue;
        task_struct* c;
        // The threads of a group share one space: the first that has one tells.
        for_each_thread(g, c) {
            if (!c->mm) continue;
            if (c->mm == mm) return c;
            break;
        }
    }
    return nullptr;
}

}  // namespace

void mm_update_next_owner(mm_struct* mm) {
    for (;;) {
        if (mm->owner != current) return;
        // Only the leaving task's own use is left: nobody is charged any more.
        if (atomic_read(&mm->user_count) <= 1) {
            rcu_assign_pointer(mm->owner, nullptr);
            return;
        }
        read_lock(&tasklist_lock);
        task_struct* c = find_mm_user(mm);
        if (!c) {
            read_unlock(&tasklist_lock);
            rcu_assign_pointer(mm->owner, nullptr);
            return;
        }
        get_task_struct(c);
        task_lock(c);
        read_unlock(&tasklist_lock);
        // c may have left the space since the list was read: look again.
        bool still = c->mm == mm;
        if (still) rcu_assign_pointer(mm->owner, c);
        task_unlock(c);
        put_task_struct(c);
        if (still) return;
    }
}

void __wake_up_parent(task_struct* p, task_struct* parent) {
    __wake_up_sync_key(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, 1, p);
}

// Where a kernel thread's function returns to: one that ran exec goes on
// to user mode; any other ends with the function's result.
extern "C" void kernel_thread_return(int ret) {
    if (current->flags & PF_KTHREAD) do_exit(ret);
}

void do_exit(long code) {
    task_struct* tsk = current;
    // Work left on a plug would never reach its queue.
    if (blk_plug* plug = tsk->active_plug)
        WARN_ON(!list_empty(&plug->requests) || !list_empty(&plug->mq_requests) || !list_empty(&plug->callbacks));
    if (unlikely(in_interrupt())) panic("Aiee, killing interrupt handler!");
    if (unlikely(!tsk->pid)) panic("Attempted to kill the idle task!");
    task_thread_info(tsk)->user_limit = USER_DS.seg;
    ptrace_event(PTRACE_EVENT_EXIT, static_cast<unsigned long>(code));

    if (unlikely(tsk->flags & PF_EXITING)) {
        pr_alert("Fixing recursive fault but reboot is needed!\n");
        tsk->flags |= PF_EXITPIDONE;
        set_current_state(TASK_UNINTERRUPTIBLE);
        schedule();
    }
    exit_signals(tsk);
    wait_for_pi_lock(tsk);
    if (unlikely(preempt_count() & ~PREEMPT_ACTIVE_BIT))
        pr_info("note: %s[%d] exited with preempt_count %d\n", tsk->comm, tsk->pid, preempt_count());

    bool group_dead = atomic_dec_and_test(&tsk->signal->live);
    if (group_dead) {
        hrtimer_cancel(&tsk->signal->alarm_timer);
        exit_itimers(tsk->signal);
    }
    tsk->exit_code = static_cast<int>(code);

    mm_struct* mm = tsk->mm;
    if (mm) setmax_mm_hiwater_rss(&tsk->signal->maxrss, mm);
    mm_release(tsk, mm);
    if (mm) {
        // Held until the space is left: a dump that starts meanwhile
        // either finds this task gone from it or is found here and waited
        // for; counted by the dumper and then not joining, the task would
        // leave it waiting for ever.
        down_read(&mm->mmap_sem);
        coredump_exit_wait(mm);
        // The task goes on running on the space until its last switch, as
        // a kernel thread would: that use needs a reference of its own.
        mmgrab(mm);
        task_lock(tsk);
        tsk->mm = nullptr;
        task_unlock(tsk);
        up_read(&mm->mmap_sem);
        mm_update_next_owner(mm);
        mmput(mm);
        unmark_oom_victim();
    }
    exit_sem(tsk);
    exit_shm(tsk);
    exit_files(tsk);
    exit_fs(tsk);
    if (group_dead) disassociate_ctty(1);
    exit_task_namespaces(tsk);
    task_work_run();
    cgroup_exit(tsk);
    module_put(task_thread_info(tsk)->exec_domain->owner);

    // Before the parent can learn of the exit, so its next look sees the figure.
    note_stack_depth(tsk);
    exit_notify(tsk, group_dead);

    tsk->flags |= PF_EXITPIDONE;
    exit_io_context(tsk);
    if (tsk->splice_pipe) {
        free_pipe_info(tsk->splice_pipe);
        tsk->splice_pipe = nullptr;
    }
    if (tsk->task_frag.frag_page) {
        put_page(tsk->task_frag.frag_page);
        tsk->task_frag.frag_page = nullptr;
    }
    // What it dirtied short of its throttling point still counts: the
    // CPU's next dirtier pays for it (many short writers would escape).
    if (tsk->dirtied_count) {
        unsigned long irqs;
        local_irq_save(irqs);
        this_cpu(dirty_throttle_leaks) += tsk->dirtied_count;
        local_irq_restore(irqs);
    }
    wait_for_pi_lock(tsk);
    unsigned long flags;
    spin_lock_irqsave(&tsk->pi_lock, flags);
    tsk->state = TASK_DEAD;
    tsk->flags |= PF_NOFREEZE;
    spin_unlock_irqrestore(&tsk->pi_lock, flags);
    schedule();
    BUG();
    for (;;) cpu_relax();
}

void complete_and_exit(completion* comp, long code) {
    if (comp) complete(comp);
    do_exit(code);
}

void do_group_exit(int exit_code) {
    signal_group* sig = current->signal;
    BUG_ON(exit_code & 0x80);
    // An exec that de-threads the process counts as a group exit too: the
    // threads it kills must not take the exec'ing thread with them.
    if ((sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exit_task) {
        exit_code = sig->group_exit_code;
    } else if (!thread_group_empty(current)) {
        sighand_struct* sighand = current->sighand;
        spin_lock_irq(&sighand->siglock);
        if ((sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exit_task) {
            exit_code = sig->group_exit_code;
        } else {
            sig->group_exit_code = exit_code;
            sig->flags = SIGNAL_GROUP_EXIT;
            zap_other_threads(current);
        }
        spin_unlock_irq(&sighand->siglock);
    }
    do_exit(exit_code);
}

long sys_exit(int error_code) { do_exit((error_code & 0xff) << 8); }
long sys_exit_group(int error_code) { do_group_exit((error_code & 0xff) << 8); }
