// Identity system calls: process numbers, process groups and sessions, and
// the user and group ids (each change made on a copy of the credentials).
#include <asm/uaccess.h>
#include <ulvek/tty.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/sched.h>
#include <ulvek/security.h>
#include <ulvek/signal_group.h>
#include <ulvek/task_list.h>

extern "C" {
// Answers identity queries from the current task and its credentials, and changes them under two
// schemes. Process groups and sessions are checked and changed under tasklist_lock held for
// writing, so that the checks still hold when the pid links move. User and group ids are edited in
// a private copy from prepare_creds, which is then either committed whole or aborted, so a refused
// call leaves the old ids in force. The old credentials stay the reference for permission checks
// throughout.
long sys_getpid();
long sys_gettid();
long sys_getppid();
long sys_getuid();
long sys_geteuid();
long sys_getgid();
long sys_getegid();
long sys_setpgid(int pid, int pgid);
long sys_getpgid(int pid);
long sys_getpgrp();
long sys_getsid(int pid);
long sys_setsid();
long sys_setuid(u32 uid);
long sys_setgid(u32 gid);
long sys_setreuid(u32 ruid, u32 euid);
long sys_setregid(u32 rgid, u32 egid);
long sys_setresuid(u32 ruid, u32 euid, u32 suid);
long sys_setresgid(u32 rgid, u32 egid, u32 sgid);
long sys_getresuid(u32* ruid, u32* euid, u32* suid);
long sys_getresgid(u32* rgid, u32* egid, u32* sgid);
long sys_setfsuid(u32 uid);
long sys_setfsgid(u32 gid);
}

namespace {

// This is -1 as passed by user space. setuid and setgid refuse it, while the calls taking several
// ids leave that id alone.
constexpr u32 NO_CHANGE = 0xFFFFFFFF;

// Moves the new credentials to the account of their uid; reaching the
// process limit only marks the task (exec checks it again).
int set_user(cred* nw) {
    // Allocated before anything is altered, so a failure leaves nw with its old account for
    // abort_creds to drop.
    user_struct* new_user = alloc_uid(nw->uid);
    if (!new_user) return -EAGAIN;
    if (processes_at_limit(new_user, current->signal->rlim[RLIMIT_NPROC].rlim_cur) && new_user != &root_user)
        current->flags |= PF_NPROC_EXCEEDED;
    else
        current->flags &= ~PF_NPROC_EXCEEDED;
    // Drops the reference the copy held on the old account; nw takes over the one from alloc_uid.
    free_uid(nw->user);
    nw->user = new_user;
    return 0;
}

// Consumes nw either way, so callers must not touch it afterwards.
long commit_or_abort(cred* nw, long err) {
    if (err) {
        abort_creds(nw);
        return err;
    }
    return commit_creds(nw);
}

}  // namespace

long sys_getpid() { return task_tgid_vnr(current); }
long sys_gettid() { return task_pid_vnr(current); }
long sys_getppid() {
    task_struct* me = current;
    pid* own = task_pid(me);
    // The parent can exit and real_parent change at any moment; the read section keeps the task
    // and its pid usable until the number is read.
    rcu_read_lock();
    pid* parent = task_tgid(rcu_dereference(me->real_parent));
    long nr;
    // A caller in the initial namespace (level 0) sees every pid by its
    // first number; anywhere else the namespace decides.
    if (likely(own && own->level == 0 && parent))
        nr = parent->numbers[0].nr;
    else
        nr = pid_vnr(parent);
    rcu_read_unlock();
    return nr;
}
long sys_getuid() { return current_cred()->uid; }
long sys_geteuid() { return current_cred()->euid; }
long sys_getgid() { return current_cred()->gid; }
long sys_getegid() { return current_cred()->egid; }

// Moves a process, the caller's own or a child, into a group of the same session. Zeros are filled
// in first: setpgid(0, 0) from process 50 becomes pid 50, pgid 50, which makes it leader of its
// own group.
long sys_setpgid(int pid, int pgid) {
    task_struct* group_leader = current->group_leader;
    if (!pid) pid = task_pid_vnr(group_leader);
    if (!pgid) pgid = pid;
    if (pgid < 0) return -EINVAL;
    write_lock_irq(&tasklist_lock);
    long err = -ESRCH;
    task_struct* p = find_task_by_vpid(pid);
    struct pid* pgrp;
    if (!p) goto out;
    err = -EINVAL;
    // Group membership belongs to whole processes, so the number of a non-leader thread is
    // refused.
    if (!thread_group_leader(p)) goto out;
    if (same_thread_group(p->real_parent, group_leader)) {
        err = -EPERM;
        if (task_session(p) != task_session(group_leader)) goto out;
        err = -EACCES;
        // PF_FORKNOEXEC is still set while a child has not called exec; after that the parent may
        // no longer move it.
        if (!(p->flags & PF_FORKNOEXEC)) goto out;
    } else {
        err = -ESRCH;
        if (p != group_leader) goto out;
    }
    err = -EPERM;
    // A session leader must stay in the group that bears its own number.
    if (p->signal->leader) goto out;
    pgrp = task_pid(p);
    if (pgid != pid) {
        // Joining needs an existing group with a member in the caller's session; a group elsewhere
        // gives -EPERM, as does an unknown number.
        pgrp = find_vpid(pgid);
        task_struct* g = pid_task(pgrp, PIDTYPE_PGID);
        if (!g || task_session(g) != task_session(group_leader)) goto out;
    }
    if (task_pgrp(p) != pgrp) change_pid(p, PIDTYPE_PGID, pgrp);
    err = 0;
out:
    write_unlock_irq(&tasklist_lock);
    return err;
}

namespace {
// Number 0 means the caller. An unknown number, or a task that no longer has a group or session,
// gives -ESRCH.
long get_group_number(int nr, pid_type type) {
    rcu_read_lock();
    long ret;
    task_struct* p = nr ? find_task_by_vpid(nr) : current;
    pid* grp = p ? (type == PIDTYPE_PGID ? task_pgrp(p) : task_session(p)) : nullptr;
    ret = grp ? pid_vnr(grp) : -ESRCH;
    rcu_read_unlock();
    return ret;
}
}  // namespace

long sys_getpgid(int pid) { return get_group_number(pid, PIDTYPE_PGID); }
long sys_getpgrp() { return sys_getpgid(0); }
long sys_getsid(int pid) { return get_group_number(pid, PIDTYPE_SID); }

// Makes the caller's process leader of a new session and a new group, both numbered by its own
// pid, and detaches it from its terminal. A process that already leads a session or whose number
// is in use as a group gets -EPERM; forking first avoids this.
long sys_setsid() {
    task_struct* group_leader = current->group_leader;
    pid* sid = task_pid(group_leader);
    long err = -EPERM;
    write_lock_irq(&tasklist_lock);
    if (group_leader->signal->leader) goto out;
    // A process group of that number would end up in two sessions.
    if (pid_task(sid, PIDTYPE_PGID)) goto out;
    group_leader->signal->leader = 1;
    if (task_session(group_leader) != sid) change_pid(group_leader, PIDTYPE_SID, sid);
    if (task_pgrp(group_leader) != sid) change_pid(group_leader, PIDTYPE_PGID, sid);
    proc_clear_tty(group_leader);
    group_leader->signal->tty = nullptr;
    err = pid_vnr(sid);
out:
    write_unlock_irq(&tasklist_lock);
    return err;
}

long sys_setuid(u32 uid) {
    if (uid == NO_CHANGE) return -EINVAL;
    cred* nw = prepare_creds();
    if (!nw) return -ENOMEM;
    const cred* old = current_cred();
    long err = 0;
    // With the capability the real and saved ids change too, so there is no way back to the old
    // ones; without it just the effective and file-system ids move, and to the real or saved id at
    // that.
    if (capable(CAP_SETUID)) {
        nw->suid = nw->uid = uid;
        // The process count is charged to the real uid, so the account is switched only when that
        // changes.
        if (uid != old->uid) err = set_user(nw);
    } else if (uid != old->uid && uid != old->suid) {
        err = -EPERM;
    }
    if (!err) {
        nw->fsuid = nw->euid = uid;
        // Adjusts the capability sets to the new ids, so it has to come after all id fields are
        // final.
        err = cap_task_fix_setuid(nw, old, LSM_SETID_ID);
    }
    return commit_or_abort(nw, err);
}

// Same rule as setuid, but with no account to switch and no capability sets to adjust.
long sys_setgid(u32 gid) {
    if (gid == NO_CHANGE) return -EINVAL;
    cred* nw = prepare_creds();
    if (!nw) return -ENOMEM;
    const cred* old = current_cred();
    long err = 0;
    if (capable(CAP_SETGID))
        nw->gid = nw->egid = nw->sgid = nw->fsgid = gid;
    else if (gid == old->gid || gid == old->sgid)
        nw->egid = nw->fsgid = gid;
    else
        err = -EPERM;
    return commit_or_abort(nw, err);
}

// The copy is written before the permission check; this is harmless because each refusal aborts
// it. The real id may become the old real or effective id, the effective id also the old saved
// one.
long sys_setreuid(u32 ruid, u32 euid) {
    cred* nw = prepare_creds();
    if (!nw) return -ENOMEM;
    const cred* old = current_cred();
    long err = -EPERM;
    if (ruid != NO_CHANGE) {
        nw->uid = ruid;
        if (old->uid != ruid && old->euid != ruid && !capable(CAP_SETUID)) return commit_or_abort(nw, err);
    }
    if (euid != NO_CHANGE) {
        nw->euid = euid;
        if (old->uid != euid && old->euid != euid && old->suid != euid && !capable(CAP_SETUID))
            return commit_or_abort(nw, err);
    }
    if (nw->uid != old->uid) {
        err = set_user(nw);
        if (err) return commit_or_abort(nw, err);
    }
    // The saved id follows the effective one when the real id is given or the effective id moves
    // off the old real id. With real 1000, effective 0 and saved 0, setreuid(-1, 1000) keeps saved
    // 0, so the caller can return to 0; setreuid(1000, 1000) gives that up.
    if (ruid != NO_CHANGE || (euid != NO_CHANGE && euid != old->uid)) nw->suid = nw->euid;
    nw->fsuid = nw->euid;
    return commit_or_abort(nw, cap_task_fix_setuid(nw, old, LSM_SETID_RE));
}

long sys_setregid(u32 rgid, u32 egid) {
    cred* nw = prepare_creds();
    if (!nw) return -ENOMEM;
    const cred* old = current_cred();
    if (rgid != NO_CHANGE) {
        if (old->gid != rgid && old->egid != rgid && !capable(CAP_SETGID)) return commit_or_abort(nw, -EPERM);
        nw->gid = rgid;
    }
    if (egid != NO_CHANGE) {
        if (old->gid != egid && old->egid != egid && old->sgid != egid && !capable(CAP_SETGID))
            return commit_or_abort(nw, -EPERM);
        nw->egid = egid;
    }
    // As in setreuid: setting the effective id back to the old real id leaves the saved id
    // untouched.
    if (rgid != NO_CHANGE || (egid != NO_CHANGE && egid != old->gid)) nw->sgid = nw->egid;
    nw->fsgid = nw->egid;
    return commit_or_abort(nw, 0);
}

namespace {
bool one_of(u32 v, u32 a, u32 b, u32 c) { return v == a || v == b || v == c; }
}  // namespace

// Each id can be set on its own. Without CAP_SETUID each new value must be one of the caller's old
// real, effective or saved ids, in any permutation.
long sys_setresuid(u32 ruid, u32 euid, u32 suid) {
    cred* nw = prepare_creds();
    if (!nw) return -ENOMEM;
    const cred* old = current_cred();
    if (!capable(CAP_SETUID)) {
        if ((ruid != NO_CHANGE && !one_of(ruid, old->uid, old->euid, old->suid)) ||
            (euid != NO_CHANGE && !one_of(euid, old->uid, old->euid, old->suid)) ||
            (suid != NO_CHANGE && !one_of(suid, old->uid, old->euid, old->suid)))
            return commit_or_abort(nw, -EPERM);
    }
    if (ruid != NO_CHANGE) {
        nw->uid = ruid;
        if (ruid != old->uid) {
            long err = set_user(nw);
            if (err) return commit_or_abort(nw, err);
        }
    }
    if (euid != NO_CHANGE) nw->euid = euid;
    if (suid != NO_CHANGE) nw->suid = suid;
    // The file-system id follows the effective id even when that was left unchanged, which undoes
    // an earlier setfsuid.
    nw->fsuid = nw->euid;
    return commit_or_abort(nw, cap_task_fix_setuid(nw, old, LSM_SETID_RES));
}

long sys_setresgid(u32 rgid, u32 egid, u32 sgid) {
    cred* nw = prepare_creds();
    if (!nw) return -ENOMEM;
    const cred* old = current_cred();
    if (!capable(CAP_SETGID)) {
        if ((rgid != NO_CHANGE && !one_of(rgid, old->gid, old->egid, old->sgid)) ||
            (egid != NO_CHANGE && !one_of(egid, old->gid, old->egid, old->sgid)) ||
            (sgid != NO_CHANGE && !one_of(sgid, old->gid, old->egid, old->sgid)))
            return commit_or_abort(nw, -EPERM);
    }
    if (rgid != NO_CHANGE) nw->gid = rgid;
    if (egid != NO_CHANGE) nw->egid = egid;
    if (sgid != NO_CHANGE) nw->sgid = sgid;
    nw->fsgid = nw->egid;
    return commit_or_abort(nw, 0);
}

long sys_getresuid(u32* ruid, u32* euid, u32* suid) {
    const cred* c = current_cred();
    // Stops at the first bad pointer, so ids stored before it remain written in user memory.
    if (put_user(c->uid, ruid) || put_user(c->euid, euid) || put_user(c->suid, suid)) return -EFAULT;
    return 0;
}

long sys_getresgid(u32* rgid, u32* egid, u32* sgid) {
    const cred* c = current_cred();
    if (put_user(c->gid, rgid) || put_user(c->egid, egid) || put_user(c->sgid, sgid)) return -EFAULT;
    return 0;
}

namespace {
// The file-system id changes when the caller may take it (and, for the
// uid, the capability sets follow); the old value is the result either way.
long set_fs_id(u32 id, u32 cred::*fs_field, u32 cred::*real, u32 cred::*eff, u32 cred::*saved, int cap,
               bool fix_caps) {
    const cred* old = current_cred();
    long old_id = old->*fs_field;
    // Passing -1 is thus a way to read the current value, since errors are not reported.
    if (id == NO_CHANGE) return old_id;
    cred* nw = prepare_creds();
    if (!nw) return old_id;
    if ((one_of(id, old->*real, old->*eff, old->*saved) || capable(cap)) &&
        id != old->*fs_field) {
        nw->*fs_field = id;
        // Capability sets are adjusted for the uid alone; if that fails, control falls through to
        // the abort.
        if (!fix_caps || !cap_task_fix_setuid(nw, old, LSM_SETID_FS)) {
            ignore_result(commit_creds(nw));
            return old_id;
        }
    }
    abort_creds(nw);
    return old_id;
}
}  // namespace

long sys_setfsuid(u32 uid) {
    return set_fs_id(uid, &cred::fsuid, &cred::uid, &cred::euid, &cred::suid, CAP_SETUID, true);
}
long sys_setfsgid(u32 gid) {
    return set_fs_id(gid, &cred::fsgid, &cred::gid, &cred::egid, &cred::sgid, CAP_SETGID, false);
}
