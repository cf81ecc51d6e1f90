// I/O priorities of processes: ioprio_set and ioprio_get by thread,
// process group or user, and who may change whose.
#include <ulvek/blkqueue.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/ioprio.h>
#include <ulvek/pid.h>
#include <ulvek/rwlock.h>
#include <ulvek/sched.h>
#include <ulvek/security.h>
#include <ulvek/signal_group.h>
#include <ulvek/task_list.h>

extern "C" {
long sys_ioprio_set(int which, int who, int ioprio);
long sys_ioprio_get(int which, int who);
}

namespace {

// The priority a thread reports: its context's, or class none level 4 without one.
int get_task_ioprio(task_struct* p) {
    task_lock(p);
    int prio = p->io_ctx ? p->io_ctx->io_priority : IOPRIO_NORM;
    task_unlock(p);
    return prio;
}

int check_ioprio_value(int ioprio) {
    int cls = ioprio >> IOPRIO_CLASS_SHIFT;
    int data = ioprio & IOPRIO_PRIO_MASK;
    switch (cls) {
    case IOPRIO_CLASS_RT:
        if (!capable(CAP_SYS_ADMIN)) return -EPERM;
        [[fallthrough]];
    case IOPRIO_CLASS_BE:
        return data >= static_cast<int>(IOPRIO_BE_NR) ? -EINVAL : 0;
    case IOPRIO_CLASS_IDLE:
        return 0;
    case IOPRIO_CLASS_NONE:
        return data ? -EINVAL : 0;
    default:
        return -EINVAL;
    }
}

// Calls fn on each selected thread until it returns non-zero (which then
// ends the walk, except between the processes of a group). The caller
// holds the task-list lock. ESRCH when nothing matched, EINVAL for an
// unknown selector; else the last result.
template <typename Fn>
int for_each_selected(int which, int who, bool setting, Fn fn) {
    int ret = -ESRCH;
    switch (which) {
    case IOPRIO_WHO_PROCESS: {
        task_struct* p = who ? find_task_by_vpid(who) : current;
        if (p) ret = fn(p);
        return ret;
    }
    case IOPRIO_WHO_PGRP: {
        pid* pgrp = who ? find_vpid(who) : task_pgrp(current);
        if (!pgrp) return -ESRCH;
        task_struct* p;
        do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
            task_struct* t;
            for_each_thread(p, t) {
                ret = fn(t);
                if (ret) break;
            }
        }
        while_each_pid_task(pgrp, PIDTYPE_PGID, p);
        return ret;
    }
    case IOPRIO_WHO_USER: {
        // ID 0 asks for the caller's user record; reading then walks the
        // caller's tasks, setting those of user 0, as the call always did.
        const kuid_t caller = current_cred()->uid;
        user_struct* user = find_user(who ? static_cast<kuid_t>(who) : caller);
        if (!user) return -ESRCH;
        free_uid(user);
        const kuid_t uid = who || setting ? static_cast<kuid_t>(who) : caller;
        task_struct* g;
        for_each_process(g) {
            task_struct* t;
            for_each_thread(g, t) {
                if (t->real_cred->uid != uid) continue;
                ret = fn(t);
                if (ret) return ret;
            }
        }
        return ret;
    }
    default:
        return -EINVAL;
    }
}

}  // namespace

int set_task_ioprio(task_struct* task, int ioprio) {
    const cred* c = current_cred();
    const cred* tc = task->real_cred;
    if (tc->uid != c->euid && tc->uid != c->uid && !capable(CAP_SYS_NICE)) return -EPERM;
    int err = cap_task_setioprio(task, ioprio);
    if (err) return err;
    io_context* ioc = get_task_io_context(task, GFP_ATOMIC, -1);
    if (ioc) {
        ioc->io_priority = static_cast<u16>(ioprio);
        put_io_context(ioc);
    }
    return 0;
}
EXPORT_SYMBOL(set_task_ioprio);

long sys_ioprio_set(int which, int who, int ioprio) {
    int err = check_ioprio_value(ioprio);
    if (err) return err;
    if (which < IOPRIO_WHO_PROCESS || which > IOPRIO_WHO_USER) return -EINVAL;
    read_lock(&tasklist_lock);
    // Matched threads are set until one refuses; in a group the next process still follows.
    int ret = for_each_selected(which, who, true, [&](task_struct* t) { return set_task_ioprio(t, ioprio); });
    read_unlock(&tasklist_lock);
    // A walk that matched and set everything ended with 0, not ESRCH.
    return ret;
}

long sys_ioprio_get(int which, int who) {
    if (which < IOPRIO_WHO_PROCESS || which > IOPRIO_WHO_USER) return -EINVAL;
    int best = -ESRCH;
    read_lock(&tasklist_lock);
    int ret = for_each_selected(which, who, false, [&](task_struct* t) {
        int p = get_task_ioprio(t);
        best = best < 0 ? p : ioprio_best(static_cast<u16>(best), static_cast<u16>(p));
        return 0;
    });
    read_unlock(&tasklist_lock);
    if (ret < 0 && ret != -ESRCH) return ret;
    return best;
}
