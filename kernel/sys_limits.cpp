// Resource limits and usage reports.
#include <asm/uaccess.h>
#include <ulvek/cputime.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/fdtable.h>
#include <ulvek/posix-timers.h>
#include <ulvek/jiffies.h>
#include <ulvek/mm.h>
#include <ulvek/rwsem.h>
#include <ulvek/sched.h>
#include <ulvek/signal_group.h>
#include <ulvek/string.h>
#include <ulvek/task_list.h>
#include <ulvek/timekeeping.h>

#include "signal_internal.h"
#include "wait_types.h"

extern "C" {
// Reads and sets resource limits and reports CPU time, faults, switches and peak memory. The limit
// calls convert between the user layout and rlimit and meet in do_prlimit, which validates and
// swaps values under the group leader's task lock. The usage calls fill a kernel-side structure
// first and copy it out once the locks are dropped, because the copy may fault and sleep. Limits
// and group totals live in the signal structure that the threads of a process share.
long sys_getrlimit(unsigned int resource, rlimit* rlim);
long sys_setrlimit(unsigned int resource, rlimit* rlim);
long sys_prlimit64(int pid, unsigned int resource, const u64* new_rlim, u64* old_rlim);
long sys_getrusage(int who, rusage* ru);
int getrusage(task_struct* p, int who, rusage* ru);
long sys_times(long* tbuf);
int do_prlimit(task_struct* tsk, unsigned int resource, rlimit* new_rlim, rlimit* old_rlim);
}

namespace {

constexpr int RUSAGE_SELF = 0;
constexpr int RUSAGE_CHILDREN = -1;
// Own usage plus that of waited-for children; sys_getrusage refuses it, so it is for callers
// inside the kernel.
constexpr int RUSAGE_BOTH = -2;
constexpr int RUSAGE_THREAD = 1;
constexpr u64 RLIM64_INFINITY = ~0ull;

// Times are kept in 1 ms ticks.
void ticks_to_timeval(u32 ticks, long* sec, long* usec) {
    *sec = static_cast<long>(ticks / HZ);
    *usec = static_cast<long>((ticks % HZ) * (1000000 / HZ));
}

}  // namespace

// Either pointer may be null: a null new_rlim just reads, a null old_rlim just sets. new_rlim must
// be a kernel copy, as it may be modified here.
int do_prlimit(task_struct* tsk, unsigned int resource, rlimit* new_rlim, rlimit* old_rlim) {
    if (resource >= RLIM_NLIMITS) return -EINVAL;
    if (new_rlim) {
        if (new_rlim->rlim_cur > new_rlim->rlim_max) return -EINVAL;
        if (resource == RLIMIT_NOFILE && new_rlim->rlim_max > sysctl_nr_open) return -EPERM;
    }
    read_lock(&tasklist_lock);
    // A task without sighand has already been torn down by exit; holding tasklist_lock keeps the
    // signal structure in place after the check.
    if (!tsk->sighand) {
        read_unlock(&tasklist_lock);
        return -ESRCH;
    }
    rlimit* rlim = tsk->signal->rlim + resource;
    int retval = 0;
    // The limits are shared by the group, so its threads must agree on one lock: the leader's.
    task_lock(tsk->group_leader);
    if (new_rlim) {
        // Lowering the hard limit is open to the caller, but raising it again takes
        // CAP_SYS_RESOURCE.
        if (new_rlim->rlim_max > rlim->rlim_max && !capable(CAP_SYS_RESOURCE)) retval = -EPERM;
        // 0 means "never set" to the CPU-time code.
        if (resource == RLIMIT_CPU && new_rlim->rlim_cur == 0) new_rlim->rlim_cur = 1;
    }
    if (!retval) {
        // The old value is saved before the new one is stored, so the pair is one atomic exchange
        // under the lock.
        if (old_rlim) *old_rlim = *rlim;
        if (new_rlim) *rlim = *new_rlim;
    }
    task_unlock(tsk->group_leader);
    read_unlock(&tasklist_lock);
    // Done after the locks are dropped and just for a finite limit, since an infinite one needs no
    // expiry.
    if (!retval && new_rlim && resource == RLIMIT_CPU && new_rlim->rlim_cur != RLIM_INFINITY)
        update_rlimit_cpu(tsk, new_rlim->rlim_cur);
    return retval;
}

long sys_getrlimit(unsigned int resource, rlimit* rlim) {
    rlimit value;
    int ret = do_prlimit(current, resource, nullptr, &value);
    if (!ret && copy_to_user(rlim, &value, sizeof(value))) return -EFAULT;
    return ret;
}

long sys_setrlimit(unsigned int resource, rlimit* rlim) {
    rlimit new_rlim;
    if (copy_from_user(&new_rlim, rlim, sizeof(new_rlim))) return -EFAULT;
    return do_prlimit(current, resource, &new_rlim, nullptr);
}

namespace {
// The caller's own limits are always its to read and change (do_prlimit
// still judges a raised hard limit).
bool may_change_limits(task_struct* tsk) {
    if (tsk == current) return true;
    const cred* c = current_cred();
    const cred* tc = tsk->real_cred;
    // All three of the target's uids and gids must equal the caller's real ones, so a process of
    // the same user running a set-uid program is out of reach without the capability.
    if (c->uid == tc->euid && c->uid == tc->suid && c->uid == tc->uid && c->gid == tc->egid &&
        c->gid == tc->sgid && c->gid == tc->gid)
        return true;
    return capable(CAP_SYS_RESOURCE);
}
}  // namespace

// Values from 2^31-1 up to 2^32-2 pass through as 32-bit limits unchanged.
long sys_prlimit64(int pid, unsigned int resource, const u64* new_rlim, u64* old_rlim) {
    rlimit new32, old32;
    if (new_rlim) {
        u32 words[4];
        if (copy_from_user(words, new_rlim, sizeof(words))) return -EFAULT;
        // The low word comes first: words 5 and 1 give 0x100000005.
        u64 cur = words[0] | (static_cast<u64>(words[1]) << 32);
        u64 max = words[2] | (static_cast<u64>(words[3]) << 32);
        // A limit too large for 32 bits becomes infinite instead of being cut off: 5 GiB,
        // 0x140000000, would otherwise turn into 1 GiB.
        new32.rlim_cur = cur >= 0xFFFFFFFFull ? RLIM_INFINITY : static_cast<unsigned long>(cur);
        new32.rlim_max = max >= 0xFFFFFFFFull ? RLIM_INFINITY : static_cast<unsigned long>(max);
    }
    rcu_read_lock();
    task_struct* tsk = pid ? find_task_by_vpid(pid) : current;
    if (!tsk) {
        rcu_read_unlock();
        return -ESRCH;
    }
    if (!may_change_limits(tsk)) {
        rcu_read_unlock();
        return -EPERM;
    }
    // The reference keeps the task alive once the read section ends, which it must, because
    // do_prlimit and the copy to user space run outside it.
    get_task_struct(tsk);
    rcu_read_unlock();
    int ret = do_prlimit(tsk, resource, new_rlim ? &new32 : nullptr, old_rlim ? &old32 : nullptr);
    if (!ret && old_rlim) {
        // Infinity is widened to all 64 bits; passed on as it is, it would read as a finite limit
        // just under 4 GiB.
        u64 cur = old32.rlim_cur == RLIM_INFINITY ? RLIM64_INFINITY : old32.rlim_cur;
        u64 max = old32.rlim_max == RLIM_INFINITY ? RLIM64_INFINITY : old32.rlim_max;
        u32 words[4] = {static_cast<u32>(cur), static_cast<u32>(cur >> 32), static_cast<u32>(max),
                        static_cast<u32>(max >> 32)};
        if (copy_to_user(old_rlim, words, sizeof(words))) ret = -EFAULT;
    }
    put_task_struct(tsk);
    return ret;
}

void setmax_mm_hiwater_rss(unsigned long* maxrss, mm_struct* mm) {
    unsigned long rss = static_cast<unsigned long>(atomic_read(&mm->resident_counts[RSS_FILE]) +
                                                   atomic_read(&mm->resident_counts[RSS_ANON]));
    // The recorded peak can lag behind the present size, so the larger counts: peak 100 and rss
    // 120 give 120 pages.
    unsigned long peak = mm->peak_resident > rss ? mm->peak_resident : rss;
    if (*maxrss < peak) *maxrss = peak;
}

namespace {
// Fills r for one thread, the process, its waited-for children, or process and children together.
// RUSAGE_THREAD reads current and not p, so it suits a caller asking about itself.
void k_getrusage(task_struct* p, int who, rusage* r) {
    memset(r, 0, sizeof(*r));
    u32 utime = 0, stime = 0;
    unsigned long maxrss = 0;
    if (who == RUSAGE_THREAD) {
        task_cputime_adjusted(current, &utime, &stime);
        r->ru_nvcsw = static_cast<long>(current->nvcsw);
        r->ru_nivcsw = static_cast<long>(current->nivcsw);
        r->ru_minflt = static_cast<long>(current->min_flt);
        r->ru_majflt = static_cast<long>(current->maj_flt);
        maxrss = current->signal->maxrss;
    } else {
        // The group's split scaled to its run time, read before the
        // siglock: the walk over the threads takes tasklist_lock, which
        // nests outside it.
        u32 self_utime = 0, self_stime = 0;
        bool self = who == RUSAGE_SELF || who == RUSAGE_BOTH;
        if (self && read_once(p->sighand)) thread_group_cputime_adjusted(p, &self_utime, &self_stime);
        unsigned long flags;
        // The task has already lost its signal handlers; the report stays all zero.
        if (!__lock_task_sighand(p, &flags)) return;
        signal_group* sig = p->signal;
        if (who == RUSAGE_CHILDREN || who == RUSAGE_BOTH) {
            utime = sig->cutime;
            stime = sig->cstime;
            r->ru_nvcsw = static_cast<long>(sig->cnvcsw);
            r->ru_nivcsw = static_cast<long>(sig->cnivcsw);
            r->ru_minflt = static_cast<long>(sig->cmin_flt);
            r->ru_majflt = static_cast<long>(sig->cmaj_flt);
            r->ru_inblock = static_cast<long>(sig->cinblock);
            r->ru_oublock = static_cast<long>(sig->coublock);
            // Peaks are combined by taking the larger one, while times and counts are added up.
            maxrss = sig->cmaxrss;
        }
        if (self) {
            utime += self_utime;
            stime += self_stime;
            r->ru_nvcsw += static_cast<long>(sig->nvcsw);
            r->ru_nivcsw += static_cast<long>(sig->nivcsw);
            r->ru_minflt += static_cast<long>(sig->min_flt);
            r->ru_majflt += static_cast<long>(sig->maj_flt);
            r->ru_inblock += static_cast<long>(sig->inblock);
            r->ru_oublock += static_cast<long>(sig->oublock);
            if (maxrss < sig->maxrss) maxrss = sig->maxrss;
            task_struct* t;
            // The counts of threads still on the list are not in the group totals yet, so each is
            // added; siglock keeps the list steady.
            for_each_thread(p, t) {
                r->ru_nvcsw += static_cast<long>(t->nvcsw);
                r->ru_nivcsw += static_cast<long>(t->nivcsw);
                r->ru_minflt += static_cast<long>(t->min_flt);
                r->ru_majflt += static_cast<long>(t->maj_flt);
            }
        }
        unlock_task_sighand(p, &flags);
    }
    // Children have no memory map left to look at, so their peak is cmaxrss alone.
    if (who != RUSAGE_CHILDREN) {
        if (mm_struct* mm = get_task_mm(p)) {
            setmax_mm_hiwater_rss(&maxrss, mm);
            mmput(mm);
        }
    }
    // At 1 ms a tick, 2500 ticks become 2 seconds and 500000 microseconds.
    ticks_to_timeval(utime, &r->ru_utime_sec, &r->ru_utime_usec);
    ticks_to_timeval(stime, &r->ru_stime_sec, &r->ru_stime_usec);
    // Converts pages to kilobytes: with 4096-byte pages, 300 pages give 1200.
    r->ru_maxrss = static_cast<long>(maxrss * (PAGE_SIZE / 1024));
}
}  // namespace

int getrusage(task_struct* p, int who, rusage* ru) {
    rusage r;
    k_getrusage(p, who, &r);
    return copy_to_user(ru, &r, sizeof(r)) ? -EFAULT : 0;
}

long sys_getrusage(int who, rusage* ru) {
    if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD) return -EINVAL;
    return getrusage(current, who, ru);
}

long sys_times(long* tbuf) {
    // A null buffer is allowed and skips straight to the clock value.
    if (tbuf) {
        long tms[4] = {0, 0, 0, 0};
        signal_group* sig = current->signal;
        u32 utime, stime;
        // Called before siglock is taken, for the same lock order as in k_getrusage.
        thread_group_cputime_adjusted(current, &utime, &stime);
        spin_lock_irq(&current->sighand->siglock);
        tms[0] = static_cast<long>(jiffies_to_clock_t(utime));
        tms[1] = static_cast<long>(jiffies_to_clock_t(stime));
        tms[2] = static_cast<long>(jiffies_to_clock_t(sig->cutime));
        tms[3] = static_cast<long>(jiffies_to_clock_t(sig->cstime));
        spin_unlock_irq(&current->sighand->siglock);
        if (copy_to_user(tbuf, tms, sizeof(tms))) return -EFAULT;
    }
    // Elapsed time since an arbitrary start, useful as a difference between two calls; the cast
    // may wrap, and the result can then look like an error code.
    return static_cast<long>(jiffies_64_to_clock_t(get_jiffies_64()));
}
