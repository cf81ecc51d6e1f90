// Nice values by process, process group or user: setpriority and
// getpriority.
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/pid.h>
#include <ulvek/rwlock.h>
#include <ulvek/sched.h>
#include <ulvek/security.h>
#include <ulvek/signal_group.h>
#include <ulvek/task_list.h>

extern "C" {
// Sets and reports nice values for a single thread, a process group or a user. Both calls check
// the selector, take the task-list lock for reading and pass a lambda to one shared walker that
// picks the threads. The setter's lambda applies the permission checks and folds the outcomes into
// one error; the getter's keeps the highest value. Both start from -ESRCH, so a selection that
// matches nothing reports exactly that.
long sys_setpriority(int which, int who, int niceval);
long sys_getpriority(int which, int who);
}

namespace {

constexpr int PRIO_PROCESS = 0;
constexpr int PRIO_PGRP = 1;
constexpr int PRIO_USER = 2;
constexpr int MIN_NICE = -20;
constexpr int MAX_NICE = 19;

// error is the outcome so far. The first success turns -ESRCH into 0, a failure replaces whatever
// was there, and later successes leave that failure standing, so one refused thread fails the call
// even though others were changed.
int set_one_prio(task_struct* p, int niceval, int error) {
    const cred* c = current_cred();
    const cred* pc = p->real_cred;
    if (pc->uid != c->euid && pc->euid != c->euid && !capable(CAP_SYS_NICE)) return -EPERM;
    // Lowering the nice value is allowed down to 20 - RLIMIT_NICE (can_nice).
    if (niceval < task_nice(p) && !can_nice(p, niceval)) return -EACCES;
    int err = cap_task_setnice(p, niceval);
    if (err) return err;
    set_user_nice(p, niceval);
    return error == -ESRCH ? 0 : error;
}

// Calls fn on every thread the selection names; the caller holds the
// task-list lock. Returns false when which is unknown.
template <typename Fn>
bool for_each_selected(int which, int who, Fn fn) {
    switch (which) {
    case PRIO_PROCESS: {
        task_struct* p = who ? find_task_by_vpid(who) : current;
        if (p) fn(p);
        return true;
    }
    case PRIO_PGRP: {
        pid* pgrp = who ? find_vpid(who) : task_pgrp(current);
        task_struct* p;
        do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
            task_struct* t;
            for_each_thread(p, t) fn(t);
        }
        while_each_pid_task(pgrp, PIDTYPE_PGID, p);
        return true;
    }
    case PRIO_USER: {
        kuid_t uid = who ? static_cast<kuid_t>(who) : current_cred()->uid;
        if (uid != current_cred()->uid) {
            // find_user takes a reference that is given back at once: the lookup only asks whether
            // the user exists, which saves walking all tasks for an unknown uid.
            user_struct* user = find_user(uid);
            if (!user) return true;
            free_uid(user);
        }
        task_struct* g;
        for_each_process(g) {
            task_struct* t;
            for_each_thread(g, t) {
                if (t->real_cred->uid == uid) fn(t);
            }
        }
        return true;
    }
    default:
        return false;
    }
}

}  // namespace

long sys_setpriority(int which, int who, int niceval) {
    if (which < PRIO_PROCESS || which > PRIO_USER) return -EINVAL;
    if (niceval < MIN_NICE) niceval = MIN_NICE;
    if (niceval > MAX_NICE) niceval = MAX_NICE;
    int error = -ESRCH;
    read_lock(&tasklist_lock);
    for_each_selected(which, who, [&](task_struct* p) { error = set_one_prio(p, niceval, error); });
    read_unlock(&tasklist_lock);
    return error;
}

// 20 - nice of the most favourable match: 40 for nice -20, 1 for nice 19.
long sys_getpriority(int which, int who) {
    if (which < PRIO_PROCESS || which > PRIO_USER) return -EINVAL;
    // The start value is negative while candidates lie between 1 and 40, so the first match always
    // wins the comparison.
    long retval = -ESRCH;
    read_lock(&tasklist_lock);
    for_each_selected(which, who, [&](task_struct* p) {
        long niceval = 20 - task_nice(p);
        if (niceval > retval) retval = niceval;
    });
    read_unlock(&tasklist_lock);
    return retval;
}
