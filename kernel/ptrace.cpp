// Process tracing: the permission rule shared with /proc and the other
// inspection paths.
#include <ulvek/binfmts.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/ptrace.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>

namespace {

// Without audit logging when asked: both forms test the same bit here.
bool ptrace_has_cap(unsigned) { return capable(CAP_SYS_PTRACE); }

}  // namespace

int __ptrace_may_access(task_struct* task, unsigned mode) {
    if (same_thread_group(task, current)) return 0;
    const cred* c = current_cred();
    bool same_ids;
    kernel_cap_t target_permitted;
    {
        rcu_read_guard rcu;
        const cred* tc = task->real_cred;
        same_ids = c->uid == tc->euid && c->uid == tc->suid && c->uid == tc->uid && c->gid == tc->egid &&
                   c->gid == tc->sgid && c->gid == tc->gid;
        target_permitted = tc->cap_permitted;
    }
    if (!same_ids && !ptrace_has_cap(mode)) return -EPERM;
    // A set-id image (or a task without an address space to judge) needs
    // the capability even from a caller with the same ids.
    mm_struct* mm = task->mm;
    if ((!mm || get_dumpable(mm) != SUID_DUMP_USER) && !ptrace_has_cap(mode)) return -EPERM;
    // The capability module: the caller must hold every capability the
    // target may use.
    if (!cap_issubset(target_permitted, c->cap_permitted) && !ptrace_has_cap(mode)) return -EPERM;
    return 0;
}

bool ptrace_may_access(task_struct* task, unsigned mode) {
    task_lock(task);
    int err = __ptrace_may_access(task, mode);
    task_unlock(task);
    return !err;
}
