// /proc/<pid>/stat, statm and status: one pass each, in the layouts process
// listers parse field by field.
#include <asm/entry_regs.h>
#include <asm/thread_info.h>
#include <asm/unwind.h>
#include <ulvek/cpuset.h>
#include <ulvek/cputime.h>
#include <ulvek/cred.h>
#include <ulvek/fdtable.h>
#include <ulvek/jiffies.h>
#include <ulvek/kdev_t.h>
#include <ulvek/mm.h>
#include <ulvek/pid.h>
#include <ulvek/rcupdate.h>
#include <ulvek/seq_file.h>
#include <ulvek/signal_group.h>
#include <ulvek/string.h>
#include <ulvek/tty.h>

#include "pid_internal.h"

namespace {

constexpr const char* task_state_array[] = {
    "R (running)", "S (sleeping)", "D (disk sleep)", "T (stopped)", "t (tracing stop)", "X (dead)", "Z (zombie)",
};

const char* get_task_state(const task_struct* t) {
    unsigned state = (static_cast<unsigned>(t->state) | static_cast<unsigned>(t->exit_state)) & 0x3f;
    unsigned index = state ? 32 - __builtin_clz(state) : 0;
    return task_state_array[index];
}

unsigned long mm_rss(mm_struct* mm) {
    return static_cast<unsigned long>(atomic_read(&mm->resident_counts[RSS_FILE]) +
                                      atomic_read(&mm->resident_counts[RSS_ANON]));
}

void collect_sigign_sigcatch(task_struct* p, sigset_t* ign, sigset_t* catcher) {
    k_sigaction* k = p->sighand->action;
    for (int i = 1; i <= _NSIG; ++i, ++k) {
        if (k->sa_handler == SIG_IGN)
            sigaddset(ign, i);
        else if (k->sa_handler != SIG_DFL)
            sigaddset(catcher, i);
    }
}

void render_sigset_t(seq_file* m, const char* header, const sigset_t* set) {
    seq_puts(m, header);
    for (int i = _NSIG; i > 0; i -= 4) {
        unsigned x = 0;
        for (int b = 0; b < 4; ++b)
            if (sigismember(set, i - 3 + b)) x |= 1u << b;
        seq_putc(m, static_cast<char>(x < 10 ? '0' + x : 'a' + x - 10));
    }
    seq_putc(m, '\n');
}

enum class stat_scope { thread, whole };

int do_task_stat(seq_file* m, pid_namespace* ns, pid* p, task_struct* task, stat_scope scope) {
    bool whole = scope == stat_scope::whole;
    bool permitted = ptrace_may_access(task, PTRACE_MODE_READ | PTRACE_MODE_NOAUDIT);
    unsigned long vsize = 0, eip = 0, esp = 0, wchan = ~0ul;
    mm_struct* mm = get_task_mm(task);
    if (mm) {
        vsize = mm->total_vm << PAGE_SHIFT;
        if (permitted) {
            const entry_regs* regs = task_entry_regs(task);
            esp = regs->gpr[29];
            eip = regs->epc;
        }
    }
    char tcomm[sizeof(task->comm)];
    task_lock(task);
    memcpy(tcomm, task->comm, sizeof(tcomm));
    task_unlock(task);
    tcomm[sizeof(tcomm) - 1] = 0;

    sigset_t sigign = {}, sigcatch = {};
    int ppid = 0, pgid = -1, sid = -1, tty_nr = 0, tty_pgrp = -1, num_threads = 0;
    unsigned long min_flt = 0, maj_flt = 0, cmin_flt = 0, cmaj_flt = 0, rsslim = 0;
    u32 utime = 0, stime = 0, cutime = 0, cstime = 0, gtime = 0, cgtime = 0;
    unsigned long flags;
    if (lock_task_sighand(task, &flags)) {
        signal_group* sig = task->signal;
        num_threads = get_nr_threads(task);
        collect_sigign_sigcatch(task, &sigign, &sigcatch);
        cmin_flt = sig->cmin_flt;
        cmaj_flt = sig->cmaj_flt;
        cutime = sig->cutime;
        cstime = sig->cstime;
        cgtime = sig->cgtime;
        rsslim = sig->rlim[RLIMIT_RSS].rlim_cur;
        if (tty_struct* tty = sig->tty) {
            pid* fg = tty_get_pgrp(tty);
            tty_pgrp = pid_nr_ns(fg, ns);
            put_pid(fg);
            tty_nr = static_cast<int>(new_encode_dev(tty_devnum(tty)));
        }
        if (whole) {
            // Live threads plus what the dead ones left in the group.
            task_struct* t = task;
            do {
                min_flt += t->min_flt;
                maj_flt += t->maj_flt;
                gtime += t->gtime;
            } while_each_thread(task, t);
            min_flt += sig->min_flt;
            maj_flt += sig->maj_flt;
            gtime += sig->gtime;
        }
        sid = __task_pid_nr_ns(task, PIDTYPE_SID, ns);
        ppid = task->real_parent ? task_tgid_nr_ns(task->real_parent, ns) : 0;
        pgid = __task_pid_nr_ns(task, PIDTYPE_PGID, ns);
        unlock_task_sighand(task, &flags);
        // The group's times walk its threads under the task-list lock,
        // which is not taken inside the signal-handler lock.
        if (whole) thread_group_cputime_adjusted(task, &utime, &stime);
    }
    if (permitted && (!whole || num_threads < 2)) wchan = get_wchan(task);
    if (!whole) {
        min_flt = task->min_flt;
        maj_flt = task->maj_flt;
        task_cputime_adjusted(task, &utime, &stime);
        gtime = task->gtime;
    }
    int priority = task_prio(task);
    int nice = task->static_prio - 120;
    unsigned long long start_time = nsec_to_clock_t(task->real_start_time);

    seq_printf(m, "%d (%s) %c", pid_nr_ns(p, ns), tcomm, get_task_state(task)[0]);
    seq_printf(m, " %d %d %d %d %d", ppid, pgid, sid, tty_nr, tty_pgrp);
    seq_printf(m, " %u %lu %lu %lu %lu", task->flags, min_flt, cmin_flt, maj_flt, cmaj_flt);
    seq_printf(m, " %lu %lu %ld %ld", static_cast<unsigned long>(jiffies_to_clock_t(utime)),
               static_cast<unsigned long>(jiffies_to_clock_t(stime)), jiffies_to_clock_t(cutime),
               jiffies_to_clock_t(cstime));
    seq_printf(m, " %d %d %d 0 %llu %lu %lu %lu", priority, nice, num_threads, start_time, vsize,
               mm ? mm_rss(mm) : 0, rsslim);
    seq_printf(m, " %lu %lu %lu", mm ? (permitted ? mm->code_start : 1) : 0,
               mm ? (permitted ? mm->code_end : 1) : 0, (permitted && mm) ? mm->stack_start : 0);
    seq_printf(m, " %lu %lu", esp, eip);
    seq_printf(m, " %u %u %u %u", task->pending.signal.sig[0] & 0x7fffffff, task->blocked.sig[0] & 0x7fffffff,
               sigign.sig[0] & 0x7fffffff, sigcatch.sig[0] & 0x7fffffff);
    seq_printf(m, " %lu 0 0 %d %u %u %u 0 %lu %ld", wchan, task->exit_signal, task_cpu(task), task->rt_priority,
               task->policy, static_cast<unsigned long>(jiffies_to_clock_t(gtime)), jiffies_to_clock_t(cgtime));
    if (mm && permitted)
        seq_printf(m, " %lu %lu %lu %lu %lu %lu %lu", mm->data_start, mm->data_end, mm->heap_start, mm->args_start,
                   mm->args_end, mm->environ_start, mm->environ_end);
    else
        seq_puts(m, " 0 0 0 0 0 0 0");
    seq_printf(m, " %d\n", permitted ? task->exit_code : 0);
    if (mm) mmput(mm);
    return 0;
}

void task_mem(seq_file* m, mm_struct* mm) {
    unsigned long total_rss = mm_rss(mm);
    unsigned long hiwater_vm = max(mm->peak_total, mm->total_vm);
    unsigned long hiwater_rss = max(mm->peak_resident, total_rss);
    unsigned long text = (PAGE_ALIGN(mm->code_end) - (mm->code_start & PAGE_MASK)) >> 10;
    unsigned long lib = (mm->exec_pages << (PAGE_SHIFT - 10));
    lib = lib > text ? lib - text : 0;
    unsigned long data = mm->total_vm - mm->shared_pages - mm->stack_pages;
    unsigned long ptes = static_cast<unsigned long>(atomic_read(&mm->nr_ptes)) << (PAGE_SHIFT - 10);
    unsigned long swap = static_cast<unsigned long>(atomic_read(&mm->resident_counts[RSS_SWAP]));
    constexpr unsigned K = PAGE_SHIFT - 10;
    seq_printf(m,
               "VmPeak:\t%8lu kB\nVmSize:\t%8lu kB\nVmLck:\t%8lu kB\nVmPin:\t%8lu kB\nVmHWM:\t%8lu kB\n"
               "VmRSS:\t%8lu kB\nVmData:\t%8lu kB\nVmStk:\t%8lu kB\nVmExe:\t%8lu kB\nVmLib:\t%8lu kB\n"
               "VmPTE:\t%8lu kB\nVmPMD:\t%8lu kB\nVmSwap:\t%8lu kB\n",
               hiwater_vm << K, mm->total_vm << K, mm->locked_pages << K, mm->pinned_pages << K, hiwater_rss << K,
               total_rss << K, data << K, mm->stack_pages << K, text, lib, ptes, 0ul, swap << K);
}

}  // namespace

int proc_tgid_stat(seq_file* m, void* ns, pid* p, void* task) {
    return do_task_stat(m, static_cast<pid_namespace*>(ns), p, static_cast<task_struct*>(task), stat_scope::whole);
}

int proc_tid_stat(seq_file* m, void* ns, pid* p, void* task) {
    return do_task_stat(m, static_cast<pid_namespace*>(ns), p, static_cast<task_struct*>(task), stat_scope::thread);
}

int proc_pid_statm(seq_file* m, void*, pid*, void* t) {
    mm_struct* mm = get_task_mm(static_cast<task_struct*>(t));
    unsigned long size = 0, resident = 0, shared = 0, text = 0, data = 0;
    if (mm) {
        size = mm->total_vm;
        shared = static_cast<unsigned long>(atomic_read(&mm->resident_counts[RSS_FILE]));
        resident = mm_rss(mm);
        text = (PAGE_ALIGN(mm->code_end) - (mm->code_start & PAGE_MASK)) >> PAGE_SHIFT;
        data = mm->total_vm - mm->shared_pages;
        mmput(mm);
    }
    seq_printf(m, "%lu %lu %lu %lu 0 %lu 0\n", size, resident, shared, text, data);
    return 0;
}

int proc_pid_status(seq_file* m, void* nsp, pid* p, void* t) {
    auto* task = static_cast<task_struct*>(t);
    auto* ns = static_cast<pid_namespace*>(nsp);
    char tcomm[sizeof(task->comm)];
    task_lock(task);
    memcpy(tcomm, task->comm, sizeof(tcomm));
    task_unlock(task);
    tcomm[sizeof(tcomm) - 1] = 0;
    seq_puts(m, "Name:\t");
    for (const char* c = tcomm; *c; ++c) {
        if (*c == '\n')
            seq_puts(m, "\\n");
        else if (*c == '\\')
            seq_puts(m, "\\\\");
        else
            seq_putc(m, *c);
    }
    seq_putc(m, '\n');

    int ppid, tpid = 0, tgid, fdsize = 0;
    const cred* c;
    {
        rcu_read_guard rcu;
        ppid = pid_alive(task) && task->real_parent ? task_tgid_nr_ns(task->real_parent, ns) : 0;
        if (task->ptrace && task->parent) tpid = task_pid_nr_ns(task->parent, ns);
        tgid = task_tgid_nr_ns(task, ns);
        c = task->cred;
        get_cred(c);
    }
    task_lock(task);
    if (task->files) fdsize = static_cast<int>(task->files->fdt->max_fds);
    task_unlock(task);
    seq_printf(m,
               "State:\t%s\nTgid:\t%d\nNgid:\t%d\nPid:\t%d\nPPid:\t%d\nTracerPid:\t%d\n"
               "Uid:\t%d\t%d\t%d\t%d\nGid:\t%d\t%d\t%d\t%d\nFDSize:\t%d\nGroups:\t",
               get_task_state(task), tgid, 0, pid_nr_ns(p, ns), ppid, tpid, c->uid, c->euid, c->suid, c->fsuid,
               c->gid, c->egid, c->sgid, c->fsgid, fdsize);
    if (const group_info* gi = c->group_info)
        for (int g = 0; g < gi->ngroups; ++g) seq_printf(m, "%d ", gi->gid[g]);
    seq_putc(m, '\n');

    if (mm_struct* mm = get_task_mm(task)) {
        task_mem(m, mm);
        mmput(mm);
    }

    int num_threads = 0;
    unsigned long qsize = 0, qlim = 0;
    sigset_t pending = {}, shpending = {}, blocked = {}, ignored = {}, caught = {};
    unsigned long flags;
    if (lock_task_sighand(task, &flags)) {
        pending = task->pending.signal;
        shpending = task->signal->shared_pending.signal;
        blocked = task->blocked;
        collect_sigign_sigcatch(task, &ignored, &caught);
        num_threads = get_nr_threads(task);
        qsize = static_cast<unsigned long>(atomic_read(&c->user->sigpending));
        qlim = task->signal->rlim[RLIMIT_SIGPENDING].rlim_cur;
        unlock_task_sighand(task, &flags);
    }
    seq_printf(m, "Threads:\t%d\n", num_threads);
    seq_printf(m, "SigQ:\t%lu/%lu\n", qsize, qlim);
    render_sigset_t(m, "SigPnd:\t", &pending);
    render_sigset_t(m, "ShdPnd:\t", &shpending);
    render_sigset_t(m, "SigBlk:\t", &blocked);
    render_sigset_t(m, "SigIgn:\t", &ignored);
    render_sigset_t(m, "SigCgt:\t", &caught);

    const kernel_cap_t* caps[] = {&c->cap_inheritable, &c->cap_permitted, &c->cap_effective, &c->cap_bset};
    const char* names[] = {"CapInh:\t", "CapPrm:\t", "CapEff:\t", "CapBnd:\t"};
    for (int i = 0; i < 4; ++i) seq_printf(m, "%s%08x%08x\n", names[i], caps[i]->cap[1], caps[i]->cap[0]);
    put_cred(c);

    seq_printf(m, "Seccomp:\t%d\n", task->seccomp.mode);
    seq_printf(m, "Cpus_allowed:\t%*pb\n", static_cast<int>(nr_cpu_ids), cpumask_bits(&task->cpus_allowed));
    seq_printf(m, "Cpus_allowed_list:\t%*pbl\n", static_cast<int>(nr_cpu_ids), cpumask_bits(&task->cpus_allowed));
    cpuset_task_status_allowed(m, task);
    seq_printf(m, "voluntary_ctxt_switches:\t%lu\nnonvoluntary_ctxt_switches:\t%lu\n", task->nvcsw, task->nivcsw);
    return 0;
}
