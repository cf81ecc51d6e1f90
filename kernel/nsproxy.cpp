// Namespace sets: shared by clone, copied for a new mount namespace, and
// replaced by unshare.
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs_struct.h>
#include <ulvek/file.h>
#include <ulvek/nsproxy.h>
#include <ulvek/proc_ns.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>

// The mount namespace is filled in when the mount tree is made at boot.
constinit nsproxy init_nsproxy = {ATOMIC_INIT(1), nullptr};

namespace {

// Kinds of namespace that exist only once here.
constexpr unsigned long CLONE_NEW_NOT_BUILT = CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWUSER;

void put_nsproxy(nsproxy* ns) {
    if (!atomic_dec_and_test(&ns->count)) return;
    if (ns->mnt_ns) put_mnt_ns(ns->mnt_ns);
    kfree(ns);
}

// A new set with a copy of old's mount namespace; fs moves into it.
nsproxy* create_new_namespaces(unsigned long flags, nsproxy* old, fs_struct* fs) {
    auto* ns = static_cast<nsproxy*>(kmalloc(sizeof(nsproxy), GFP_KERNEL));
    if (!ns) return static_cast<nsproxy*>(ERR_PTR(-ENOMEM));
    atomic_set(&ns->count, 1);
    ns->mnt_ns = copy_mnt_ns(flags, old->mnt_ns, fs);
    if (IS_ERR(ns->mnt_ns)) {
        long err = PTR_ERR(ns->mnt_ns);
        kfree(ns);
        return static_cast<nsproxy*>(ERR_PTR(err));
    }
    return ns;
}

}  // namespace

int copy_namespaces(unsigned long clone_flags, task_struct* tsk) {
    if (clone_flags & CLONE_NEW_NOT_BUILT) return -EINVAL;
    nsproxy* old = tsk->nsproxy;
    if (!(clone_flags & CLONE_NEWNS)) {
        if (old) atomic_inc(&old->count);
        return 0;
    }
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    nsproxy* ns = create_new_namespaces(clone_flags, old, tsk->fs);
    if (IS_ERR(ns)) return PTR_ERR(ns);
    tsk->nsproxy = ns;
    return 0;
}

void exit_task_namespaces(task_struct* tsk) {
    task_lock(tsk);
    nsproxy* ns = tsk->nsproxy;
    tsk->nsproxy = nullptr;
    task_unlock(tsk);
    if (ns) put_nsproxy(ns);
}

extern "C" long sys_unshare(unsigned long unshare_flags) {
    if (unshare_flags & ~(CLONE_NEWNS | CLONE_FS)) return -EINVAL;
    // A private mount tree needs a private root and working directory.
    if (unshare_flags & CLONE_NEWNS) {
        unshare_flags |= CLONE_FS;
        if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    }
    fs_struct* fs = current->fs;
    fs_struct* new_fs = nullptr;
    if ((unshare_flags & CLONE_FS) && fs->users > 1) {
        new_fs = copy_fs_struct(fs);
        if (!new_fs) return -ENOMEM;
    }
    nsproxy* new_ns = nullptr;
    if (unshare_flags & CLONE_NEWNS) {
        new_ns = create_new_namespaces(unshare_flags, current->nsproxy, new_fs ? new_fs : fs);
        if (IS_ERR(new_ns)) {
            if (new_fs) free_fs_struct(new_fs);
            return PTR_ERR(new_ns);
        }
    }
    bool free_old_fs = false;
    task_lock(current);
    if (new_fs) {
        spin_lock(&fs->lock);
        free_old_fs = !--fs->users;
        current->fs = new_fs;
        spin_unlock(&fs->lock);
    }
    nsproxy* old_ns = nullptr;
    if (new_ns) {
        old_ns = current->nsproxy;
        current->nsproxy = new_ns;
    }
    task_unlock(current);
    if (free_old_fs) free_fs_struct(fs);
    if (old_ns) put_nsproxy(old_ns);
    return 0;
}

extern "C" long sys_setns(int fd, int nstype) {
    file* f = proc_ns_fget(fd);
    if (IS_ERR(f)) return PTR_ERR(f);
    auto* ns = static_cast<ns_common*>(file_inode(f)->i_private);
    long err = 0;
    if (nstype && nstype != ns->ops->type) err = -EINVAL;
    nsproxy* new_ns = nullptr;
    if (!err) {
        // A set of its own for the caller, then the namespace moves in.
        new_ns = create_new_namespaces(0, current->nsproxy, current->fs);
        if (IS_ERR(new_ns)) {
            err = PTR_ERR(new_ns);
            new_ns = nullptr;
        }
    }
    if (!err) {
        err = ns->ops->install(new_ns, ns);
        if (err) {
            put_nsproxy(new_ns);
        } else {
            task_lock(current);
            nsproxy* old = current->nsproxy;
            current->nsproxy = new_ns;
            task_unlock(current);
            put_nsproxy(old);
        }
    }
    fput(f);
    return err;
}
