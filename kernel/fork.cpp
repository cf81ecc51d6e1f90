// Process creation: copy_process builds a new task from the caller
// according to the clone flags, do_fork starts it; fork, clone and
// set_tid_address; the release of a task record.
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <ulvek/exec_domain.h>
#include <ulvek/module.h>
#include <ulvek/iocontext.h>
#include <ulvek/completion.h>
#include <ulvek/cgroup.h>
#include <ulvek/cred.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/fdtable.h>
#include <ulvek/freezer.h>
#include <ulvek/fs_struct.h>
#include <ulvek/mm.h>
#include <ulvek/mm_types.h>
#include <ulvek/pid_namespace.h>
#include <ulvek/printk.h>
#include <ulvek/nsproxy.h>
#include <ulvek/sched.h>
#include <ulvek/signal_group.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/sem.h>
#include <ulvek/shm.h>
#include <ulvek/signalfd.h>
#include <ulvek/task_list.h>
#include <ulvek/timekeeping.h>
#include <ulvek/vmstat.h>

#include <ulvek/coredump.h>

#include <ulvek/futex.h>
#include <ulvek/ptrace.h>


constinit DEFINE_RWLOCK(tasklist_lock);
constinit int nr_threads;
constinit int max_threads;
constinit unsigned long total_forks;
constinit unsigned long default_dump_filter = 0x8C;

namespace {

constinit kmem_cache* task_struct_cachep;
constinit kmem_cache* sighand_cachep;
constinit kmem_cache* signal_cachep;
// Leaders created on each CPU minus those released there.
constinit int process_counts[NR_CPUS];

// The buddy allocator returns naturally aligned blocks, so an order-1 block
// is the THREAD_SIZE-aligned stack the thread_info lookup relies on.
// Each stack counts once in its zone's kernel-stack counter (/proc/meminfo).
void* alloc_thread_stack() {
    void* stack = reinterpret_cast<void*>(__get_free_pages(GFP_KERNEL | __GFP_ZERO, THREAD_SIZE_ORDER));
    if (stack) mod_zone_page_state(page_zone(virt_to_page(stack)), NR_KERNEL_STACK, 1);
    return stack;
}

void free_thread_stack(void* stack) {
    mod_zone_page_state(page_zone(virt_to_page(stack)), NR_KERNEL_STACK, -1);
    free_pages(reinterpret_cast<unsigned long>(stack), THREAD_SIZE_ORDER);
}

// Records made before the cache exists (the boot's first threads) came from kmalloc.
void free_task_record(task_struct* tsk) {
    if (task_struct_cachep)
        kmem_cache_free(task_struct_cachep, tsk);
    else
        kfree(tsk);
}

void free_task(task_struct* tsk) {
    put_seccomp_filter(tsk);
    kfree(tsk->pi_state_cache);
    free_thread_stack(tsk->stack);
    free_task_record(tsk);
}

task_struct* alloc_task_struct() {
    if (task_struct_cachep) return static_cast<task_struct*>(kmem_cache_alloc(task_struct_cachep, GFP_KERNEL));
    return static_cast<task_struct*>(kmalloc(sizeof(task_struct), GFP_KERNEL));
}

task_struct* dup_task_struct(task_struct* orig) {
    task_struct* tsk = alloc_task_struct();
    if (!tsk) return nullptr;
    void* stack = alloc_thread_stack();
    if (!stack) {
        free_task_record(tsk);
        return nullptr;
    }
    *tsk = *orig;
    tsk->journal_info = nullptr;  // a journal handle belongs to the task that started it
    tsk->stack = stack;
    auto* ti = static_cast<thread_info*>(stack);
    *ti = *task_thread_info(orig);
    ti->task = tsk;
    ti->preempt_count = 0;
    ti->flags &= ~(1u << TF_RESCHEDULE);
    // The seccomp state is copied under the parent's siglock (copy_process).
    tsk->seccomp = {};
    ti->flags &= ~(1u << TF_SECCOMP);
    set_task_stack_end_magic(tsk);
    atomic_set(&tsk->usage, 2);
    // The parent's block I/O state is its own; copy_io decides the child's.
    tsk->pending_bios = nullptr;
    tsk->active_plug = nullptr;
    tsk->io_ctx = nullptr;
    // The parent's PI states and spare are its own (free_task frees the spare).
    INIT_LIST_HEAD(&tsk->pi_state_list);
    tsk->pi_state_cache = nullptr;
    // The parent's page fragment stays the parent's.
    tsk->task_frag.frag_page = nullptr;
    tsk->splice_pipe = nullptr;
    // CPU timers belong to the thread they were set on.
    for (auto& l : tsk->cpu_timers) INIT_LIST_HEAD(&l);
    tsk->cputime_expires = {};
    return tsk;
}

void sighand_ctor(void* data) {
    auto* sighand = static_cast<sighand_struct*>(data);
    spin_lock_init(&sighand->siglock);
    init_waitqueue_head(&sighand->signalfd_wqh);
}

int copy_sighand(unsigned long clone_flags, task_struct* tsk) {
    if (clone_flags & CLONE_SIGHAND) {
        atomic_inc(&current->sighand->count);
        return 0;
    }
    auto* sig = static_cast<sighand_struct*>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL));
    tsk->sighand = sig;
    if (!sig) return -ENOMEM;
    atomic_set(&sig->count, 1);
    spin_lock_irq(&current->sighand->siglock);
    memcpy(sig->action, current->sighand->action, sizeof(sig->action));
    spin_unlock_irq(&current->sighand->siglock);
    return 0;
}

void init_sigpending(sigpending* p) {
    sigemptyset(&p->signal);
    INIT_LIST_HEAD(&p->list);
}

int copy_signal(unsigned long clone_flags, task_struct* tsk) {
    if (clone_flags & CLONE_THREAD) return 0;
    auto* sig = static_cast<signal_group*>(kmem_cache_zalloc(signal_cachep, GFP_KERNEL));
    tsk->signal = sig;
    if (!sig) return -ENOMEM;
    sig->nr_threads = 1;
    atomic_set(&sig->live, 1);
    atomic_set(&sig->sigcnt, 1);
    INIT_LIST_HEAD(&sig->thread_head);
    list_add(&tsk->thread_node, &sig->thread_head);
    init_waitqueue_head(&sig->wait_chldexit);
    sig->curr_target = tsk;
    init_sigpending(&sig->shared_pending);
    INIT_LIST_HEAD(&sig->posix_timers);
    for (auto& l : sig->cpu_timers) INIT_LIST_HEAD(&l);
    hrtimer_init(&sig->alarm_timer, CLOCK_MONOTONIC, MODE_RELATIVE);
    sig->alarm_timer.callback = it_real_fn;
    mutex_init(&sig->cred_guard_mutex);
    init_rwsem(&sig->group_rwsem);
    task_lock(current->group_leader);
    memcpy(sig->rlim, current->signal->rlim, sizeof(sig->rlim));
    task_unlock(current->group_leader);
    posix_cpu_timers_init_group(sig);
    sig->oom_score_adj = current->signal->oom_score_adj;
    sig->oom_score_adj_min = current->signal->oom_score_adj_min;
    sig->has_child_subreaper = current->signal->has_child_subreaper || current->signal->is_child_subreaper;
    return 0;
}

void free_signal_struct(signal_group* sig) { kmem_cache_free(signal_cachep, sig); }

void put_signal_struct(signal_group* sig) {
    if (atomic_dec_and_test(&sig->sigcnt)) free_signal_struct(sig);
}

int copy_mm(unsigned long clone_flags, task_struct* tsk) {
    tsk->min_flt = tsk->maj_flt = 0;
    tsk->dirtied_count = 0;
    tsk->dirtied_quota = 32;  // pages before the first dirty-throttling check
    tsk->pause_end = 0;
    tsk->backing_dev_info = nullptr;
    tsk->reclaim_state = nullptr;
    tsk->nvcsw = tsk->nivcsw = 0;
    tsk->mm = nullptr;
    tsk->active_mm = nullptr;
    mm_struct* oldmm = current->mm;
    if (!oldmm) return 0;
    mm_struct* mm;
    if (clone_flags & CLONE_VM) {
        mmget(oldmm);
        mm = oldmm;
    } else {
        mm = dup_mm(tsk);
        if (!mm) return -ENOMEM;
    }
    tsk->mm = mm;
    tsk->active_mm = mm;
    return 0;
}

void drop_mm(task_struct* tsk) {
    if (tsk->mm) mmput(tsk->mm);
}

int check_clone_flags(unsigned long clone_flags) {
    if ((clone_flags & (CLONE_NEWNS | CLONE_FS)) == (CLONE_NEWNS | CLONE_FS)) return -EINVAL;
    if ((clone_flags & (CLONE_NEWUSER | CLONE_FS)) == (CLONE_NEWUSER | CLONE_FS)) return -EINVAL;
    if ((clone_flags & CLONE_THREAD) && !(clone_flags & CLONE_SIGHAND)) return -EINVAL;
    if ((clone_flags & CLONE_SIGHAND) && !(clone_flags & CLONE_VM)) return -EINVAL;
    if ((clone_flags & CLONE_PARENT) && (current->signal->flags & SIGNAL_UNKILLABLE)) return -EINVAL;
    if ((clone_flags & CLONE_SIGHAND) && (clone_flags & (CLONE_NEWUSER | CLONE_NEWPID))) return -EINVAL;
    return 0;
}

// In the children's namespace (the only one).
pid_namespace* ns_for_children() { return &init_pid_ns; }

}  // namespace

// The word just above thread_info marks the far end of the stack; a changed
// value means the stack overflowed into it.
void set_task_stack_end_magic(task_struct* tsk) { *end_of_stack(tsk) = STACK_END_MAGIC; }

extern "C" void process_count_dec();
void process_count_dec() { process_counts[smp_processor_id()]--; }

int nr_processes() {
    int total = 0;
    for (int c : process_counts) total += c;
    return total;
}

int unshare_sighand(task_struct* tsk) {
    sighand_struct* old = tsk->sighand;
    if (atomic_read(&old->count) == 1) return 0;
    auto* nw = static_cast<sighand_struct*>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL));
    if (!nw) return -ENOMEM;
    atomic_set(&nw->count, 1);
    // Signal senders find the table through the task under these locks.
    write_lock_irq(&tasklist_lock);
    spin_lock(&old->siglock);
    memcpy(nw->action, old->action, sizeof(nw->action));
    rcu_assign_pointer(tsk->sighand, nw);
    spin_unlock(&old->siglock);
    write_unlock_irq(&tasklist_lock);
    __cleanup_sighand(old);
    return 0;
}

void __cleanup_sighand(sighand_struct* sighand) {
    if (atomic_dec_and_test(&sighand->count)) {
        signalfd_cleanup(sighand);
        kmem_cache_free(sighand_cachep, sighand);
    }
}

void __put_task_struct(task_struct* tsk) {
    WARN_ON(!tsk->exit_state);
    WARN_ON(atomic_read(&tsk->usage));
    WARN_ON(tsk == current);
    if (tsk->real_cred) exit_creds(tsk);
    if (tsk->signal) put_signal_struct(tsk->signal);
    free_task(tsk);
}

task_struct* copy_process(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
                          int* child_tidptr, pid* pid_in, int trace) {
    int retval = check_clone_flags(clone_flags);
    if (retval) return static_cast<task_struct*>(ERR_PTR(retval));

    task_struct* p = dup_task_struct(current);
    if (!p) return static_cast<task_struct*>(ERR_PTR(-ENOMEM));
    spin_lock_init(&p->pi_lock);

    // Undo marks: each step below sets what the unwinding must release.
    bool counted_user = false;
    bool domain_held = false;
    bool group_locked = false;
    pid* new_pid = nullptr;

    retval = -EAGAIN;
    if (processes_at_limit(p->real_cred->user, current->signal->rlim[RLIMIT_NPROC].rlim_cur) &&
        p->real_cred->user != &root_user && !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN)) {
        p->real_cred = nullptr;
        p->cred = nullptr;
        goto bad_fork_free;
    }
    current->flags &= ~PF_NPROC_EXCEEDED;

    retval = copy_creds(p, clone_flags);
    if (retval < 0) {
        p->real_cred = nullptr;
        p->cred = nullptr;
        goto bad_fork_free;
    }
    counted_user = true;

    retval = -EAGAIN;
    if (nr_threads >= max_threads) goto bad_fork_cleanup_count;
    // The child runs in the caller's execution domain: its module stays.
    if (!try_module_get(task_thread_info(p)->exec_domain->owner)) goto bad_fork_cleanup_count;
    domain_held = true;

    p->flags &= ~(PF_SUPERPRIV | PF_WQ_WORKER);
    p->flags |= PF_FORKNOEXEC;
    INIT_LIST_HEAD(&p->children);
    INIT_LIST_HEAD(&p->sibling);
    p->vfork_done = nullptr;
    spin_lock_init(&p->alloc_lock);
    init_sigpending(&p->pending);
    p->utime = p->stime = p->gtime = p->utimescaled = p->stimescaled = 0;
    p->prev_cputime = {};
    p->default_timer_slack_ns = current->timer_slack_ns;
    p->start_time = static_cast<u64>(ktime_get());
    p->real_start_time = static_cast<u64>(ktime_get_boottime());
    p->kthread = nullptr;
    p->exit_code = 0;
    p->exit_state = 0;
    p->last_wakee = nullptr;
    p->wakee_flips = 0;
    p->last_siginfo = nullptr;
    p->ptrace_message = 0;

    // A move of the creator's thread group between control groups either
    // sees the new thread linked or finishes before it is.
    if (clone_flags & CLONE_THREAD) {
        threadgroup_change_begin(current);
        group_locked = true;
    }
    cgroup_fork(p);
    p->cpuset_mem_spread_rotor = p->cpuset_slab_spread_rotor = -1;  // the child starts its own spreading
    retval = sched_fork(clone_flags, p);
    if (retval) goto bad_fork_cleanup_count;

    retval = copy_semundo(clone_flags, p);
    if (retval) goto bad_fork_cleanup_count;
    INIT_LIST_HEAD(&p->sysvshm_list);
    retval = copy_files(clone_flags, p);
    if (retval) goto bad_fork_cleanup_semundo;
    retval = copy_fs(clone_flags, p);
    if (retval) goto bad_fork_cleanup_files;
    retval = copy_sighand(clone_flags, p);
    if (retval) goto bad_fork_cleanup_fs;
    retval = copy_signal(clone_flags, p);
    if (retval) goto bad_fork_cleanup_sighand;
    retval = copy_mm(clone_flags, p);
    if (retval) goto bad_fork_cleanup_signal;
    retval = copy_namespaces(clone_flags, p);
    if (retval) goto bad_fork_cleanup_mm;
    retval = copy_io(clone_flags, p);
    if (retval) goto bad_fork_cleanup_namespaces;
    retval = copy_thread(clone_flags, stack_start, stack_size, p);
    if (retval) goto bad_fork_cleanup_io;

    if (pid_in != &init_struct_pid) {
        retval = -ENOMEM;
        new_pid = alloc_pid(ns_for_children());
        if (!new_pid) goto bad_fork_cleanup_io;
    } else {
        new_pid = pid_in;
    }

    p->set_child_tid = (clone_flags & CLONE_CHILD_SETTID) ? child_tidptr : nullptr;
    p->clear_child_tid = (clone_flags & CLONE_CHILD_CLEARTID) ? child_tidptr : nullptr;
    p->robust_list = nullptr;
    if ((clone_flags & (CLONE_VM | CLONE_VFORK)) == CLONE_VM) {
        p->sas_ss_sp = 0;
        p->sas_ss_size = 0;
    }
    clear_tsk_thread_flag(p, TF_SYSCALL_TRACE);

    p->pid = pid_nr(new_pid);
    if (clone_flags & CLONE_THREAD) {
        p->exit_signal = -1;
        p->group_leader = current->group_leader;
        p->tgid = current->tgid;
    } else {
        p->exit_signal = (clone_flags & CLONE_PARENT) ? current->group_leader->exit_signal
                                                       : static_cast<int>(clone_flags & CSIGNAL);
        p->group_leader = p;
        p->tgid = p->pid;
    }
    p->pdeath_signal = 0;
    INIT_LIST_HEAD(&p->thread_group);
    p->task_works = nullptr;

    {
        unsigned long flags;
        write_lock_irqsave(&tasklist_lock, flags);
        if (clone_flags & (CLONE_PARENT | CLONE_THREAD)) {
            p->real_parent = current->real_parent;
            p->parent_exec_id = current->parent_exec_id;
        } else {
            p->real_parent = current;
            p->parent_exec_id = current->self_exec_id;
        }
        spin_lock(&current->sighand->siglock);
        // Under the siglock, so that a thread synchronising its filters
        // cannot change the chain while it is copied. Such a thread sets
        // no_new_privs with the filter, so the bit is copied here too: a
        // filter without it could steer a set-user-ID program.
        p->seccomp = current->seccomp;
        get_seccomp_filter(p);
        if (task_no_new_privs(current)) task_set_no_new_privs(p);
        if (p->seccomp.mode) set_tsk_thread_flag(p, TF_SECCOMP);
        // A signal for the caller that arrived during the copy: restart the
        // call after it, so a group-wide signal reaches the parent alone
        // before the fork or both after it.
        recalc_sigpending();
        if (signal_pending(current)) {
            spin_unlock(&current->sighand->siglock);
            write_unlock_irqrestore(&tasklist_lock, flags);
            retval = -ERESTARTNOINTR;
            goto bad_fork_free_pid;
        }
        if (likely(p->pid)) {
            INIT_LIST_HEAD(&p->ptrace_entry);
            INIT_LIST_HEAD(&p->ptraced);
            p->jobctl = 0;
            p->ptrace = 0;
            p->parent = p->real_parent;
            if (unlikely(((clone_flags & CLONE_PTRACE) || trace) && current->ptrace)) ptrace_init_task(p);
            for (auto& l : p->pids) {
                l.pid = nullptr;
                INIT_HLIST_NODE(&l.node);
            }
            p->pids[PIDTYPE_PID].pid = new_pid;
            if (thread_group_leader(p)) {
                p->pids[PIDTYPE_PGID].pid = current->group_leader->pids[PIDTYPE_PGID].pid;
                p->pids[PIDTYPE_SID].pid = current->group_leader->pids[PIDTYPE_SID].pid;
                if (pid_nr(new_pid) == 1) {
                    init_pid_ns.child_reaper = p;
                    p->signal->flags |= SIGNAL_UNKILLABLE;
                }
                p->signal->leader_pid = new_pid;
                p->signal->tty = current->signal->tty;
                list_add_tail(&p->sibling, &p->real_parent->children);
                list_add_tail_rcu(&p->tasks, &init_task.tasks);
                attach_pid(p, PIDTYPE_PGID);
                attach_pid(p, PIDTYPE_SID);
                process_counts[smp_processor_id()]++;
            } else {
                current->signal->nr_threads++;
                atomic_inc(&current->signal->live);
                atomic_inc(&current->signal->sigcnt);
                list_add_tail_rcu(&p->thread_group, &p->group_leader->thread_group);
                list_add_tail_rcu(&p->thread_node, &p->signal->thread_head);
            }
            attach_pid(p, PIDTYPE_PID);
            nr_threads++;
        } else {
            // An idle task: on no list, its links name the boot pid unattached.
            for (auto& l : p->pids) {
                l.pid = &init_struct_pid;
                INIT_HLIST_NODE(&l.node);
            }
            INIT_LIST_HEAD(&p->tasks);
            INIT_LIST_HEAD(&p->ptrace_entry);
            INIT_LIST_HEAD(&p->ptraced);
            p->parent = p->real_parent;
        }
        total_forks++;
        spin_unlock(&current->sighand->siglock);
        write_unlock_irqrestore(&tasklist_lock, flags);
    }
    cgroup_post_fork(p);
    if (group_locked) threadgroup_change_end(current);
    return p;

bad_fork_free_pid:
    if (new_pid != &init_struct_pid) free_pid(new_pid);
bad_fork_cleanup_io:
    if (p->io_ctx) exit_io_context(p);
bad_fork_cleanup_namespaces:
    exit_task_namespaces(p);
bad_fork_cleanup_mm:
    drop_mm(p);
bad_fork_cleanup_signal:
    if (!(clone_flags & CLONE_THREAD)) free_signal_struct(p->signal);
bad_fork_cleanup_sighand:
    __cleanup_sighand(p->sighand);
bad_fork_cleanup_fs:
    exit_fs(p);
bad_fork_cleanup_files:
    exit_files(p);
bad_fork_cleanup_semundo:
    exit_sem(p);
bad_fork_cleanup_count:
    if (group_locked) threadgroup_change_end(current);
    if (domain_held) module_put(task_thread_info(p)->exec_domain->owner);
    if (counted_user) {
        atomic_dec(&p->cred->user->processes);
        exit_creds(p);
    }
bad_fork_free:
    free_task(p);
    return static_cast<task_struct*>(ERR_PTR(retval));
}

long do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size, int* parent_tidptr,
             int* child_tidptr) {
    // The event a tracer may want reported (and the child traced with).
    int trace = 0;
    if (!(clone_flags & CLONE_UNTRACED)) {
        if (clone_flags & CLONE_VFORK)
            trace = PTRACE_EVENT_VFORK;
        else if ((clone_flags & CSIGNAL) == SIGCHLD)
            trace = PTRACE_EVENT_FORK;
        else
            trace = PTRACE_EVENT_CLONE;
        if (likely(!ptrace_event_enabled(current, trace))) trace = 0;
    }
    task_struct* p = copy_process(clone_flags, stack_start, stack_size, child_tidptr, nullptr, trace);
    if (IS_ERR(p)) return PTR_ERR(p);

    pid* pid_ref = get_task_pid(p, PIDTYPE_PID);
    long nr = pid_vnr(pid_ref);
    if (clone_flags & CLONE_PARENT_SETTID) ignore_result(put_user(static_cast<int>(nr), parent_tidptr));

    completion vfork;
    if (clone_flags & CLONE_VFORK) {
        init_completion(&vfork);
        p->vfork_done = &vfork;
        get_task_struct(p);
    }
    wake_up_new_task(p);
    // The tracer learns the child's number from the event message.
    if (unlikely(trace)) ptrace_event(trace, static_cast<unsigned long>(nr));
    if (clone_flags & CLONE_VFORK) {
        // The child, not this waiter, holds up a freeze: it freezes itself,
        // and this task freezes when its wait ends.
        freezer_do_not_count();
        bool completed = !wait_for_completion_killable(&vfork);
        freezer_count();
        if (!completed) {
            // Killed while waiting: the child must not complete our stack.
            task_lock(p);
            p->vfork_done = nullptr;
            task_unlock(p);
        }
        put_task_struct(p);
        if (completed) ptrace_event(PTRACE_EVENT_VFORK_DONE, static_cast<unsigned long>(nr));
    }
    put_pid(pid_ref);
    return nr;
}

int kernel_thread(int (*fn)(void*), void* arg, unsigned long flags) {
    return static_cast<int>(do_fork(flags | CLONE_VM | CLONE_UNTRACED, reinterpret_cast<unsigned long>(fn),
                                    reinterpret_cast<unsigned long>(arg), nullptr, nullptr));
}

// A task that is not on any CPU's run queue yet, for an idle task.
task_struct* fork_idle(int cpu) {
    task_struct* p = copy_process(CLONE_VM, 0, 0, nullptr, &init_struct_pid, 0);
    if (!IS_ERR(p)) init_idle(p, cpu);
    return p;
}

extern "C" {

long sys_fork() { return do_fork(SIGCHLD, 0, 0, nullptr, nullptr); }

long sys_clone(unsigned long clone_flags, unsigned long newsp, int* parent_tidptr, unsigned long, int* child_tidptr) {
    return do_fork(clone_flags, newsp, 0, parent_tidptr, child_tidptr);
}

long sys_set_tid_address(int* tidptr) {
    current->clear_child_tid = tidptr;
    return task_pid_vnr(current);
}

}  // extern "C"

// Detaches a task from its address space at exit or exec: the locks on its
// robust list are marked owner-died and its PI futex states released, the
// vfork parent is released, and the clear-child-TID word is zeroed and its
// futex woken so a joining thread sees the thread gone.
void mm_release(task_struct* tsk, mm_struct* mm) {
    if (unlikely(tsk->robust_list)) {
        exit_robust_list(tsk);
        tsk->robust_list = nullptr;
    }
    if (unlikely(!list_empty(&tsk->pi_state_list))) exit_pi_state_list(tsk);
    if (tsk->clear_child_tid) {
        // A task killed by a signal leaves the word for a core dump; with no
        // other user of the space nobody is left to see it.
        if (!(tsk->flags & PF_SIGNALED) && mm && atomic_read(&mm->user_count) > 1) {
            // A shared wake: the C library waits on this word without the
            // private flag, and a private wake never finds such a waiter.
            if (!put_user(0, tsk->clear_child_tid))
                ignore_result(futex_wake(reinterpret_cast<u32*>(tsk->clear_child_tid), FUTEX_KEY_SHARED, 1,
                                         FUTEX_BITSET_MATCH_ANY));
        }
        tsk->clear_child_tid = nullptr;
    }
    task_lock(tsk);
    completion* vfork = tsk->vfork_done;
    if (vfork) {
        // A vfork parent's completion lives on its stack: forget it once
        // used. A kernel thread's names its own exit record, which waiters
        // still read after the exit.
        if (!(tsk->flags & PF_KTHREAD)) tsk->vfork_done = nullptr;
        complete(vfork);
    }
    task_unlock(tsk);
}

// Threads may fill at most half of memory with their kernel stacks.
void fork_init(unsigned long mempages) {
    task_struct_cachep = kmem_cache_create("task_struct", sizeof(task_struct), 8, SLAB_PANIC, nullptr);
    max_threads = static_cast<int>(mempages / 16);
    if (max_threads < 20) max_threads = 20;
    init_task.signal->rlim[RLIMIT_NPROC] = {static_cast<unsigned long>(max_threads / 2),
                                            static_cast<unsigned long>(max_threads / 2)};
    init_task.signal->rlim[RLIMIT_SIGPENDING] = init_task.signal->rlim[RLIMIT_NPROC];
}

void proc_caches_init() {
    // Signal senders lock a table found under RCU and only then check it
    // is still the task's: a freed table must stay one (lock and all, set
    // up once by the constructor) until a grace period has passed.
    sighand_cachep = kmem_cache_create("sighand_cache", sizeof(sighand_struct), 0,
                                       SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_RCU_FREE, sighand_ctor);
    signal_cachep = kmem_cache_create("signal_cache", sizeof(signal_group), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    files_cachep = kmem_cache_create("files_cache", sizeof(files_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    fs_cachep = kmem_cache_create("fs_cache", sizeof(fs_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    mm_cachep = kmem_cache_create("mm_struct", sizeof(mm_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    mmap_init();
    nsproxy_cache_init();
}

static int __init coredump_filter_setup(char* s) {
    unsigned long v = static_cast<unsigned long>(simple_strtoull(s, nullptr, 0));
    default_dump_filter = (v << 2) & 0x1FC;
    return 1;
}
__setup("coredump_filter=", coredump_filter_setup);
