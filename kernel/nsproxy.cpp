// Namespace sets: shared by clone, copied for a new mount namespace, and
// replaced by unshare.
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs_struct.h>
#include <ulvek/fdtable.h>
#include <ulvek/file.h>
#include <ulvek/nsproxy.h>
#include <ulvek/proc_ns.h>
#include <ulvek/mm_types.h>
#include <ulvek/sched.h>
#include <ulvek/sem.h>
#include <ulvek/slab.h>

// The mount namespace is filled in when the mount tree is made at boot.
constinit nsproxy init_nsproxy = {ATOMIC_INIT(1), nullptr};

constinit kmem_cache* nsproxy_cachep;

void nsproxy_cache_init() { nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(nsproxy), 4, SLAB_PANIC, nullptr); }

namespace {

// Kinds of namespace that exist only once here.
constexpr unsigned long CLONE_NEW_NOT_BUILT = CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWUSER;

void free_nsproxy(nsproxy* ns) {
    if (ns->mnt_ns) put_mnt_ns(ns->mnt_ns);
    kmem_cache_free(nsproxy_cachep, ns);
}

void put_nsproxy(nsproxy* ns) {
    if (atomic_dec_and_test(&ns->count)) free_nsproxy(ns);
}

// A new set with a copy of old's mount namespace; fs moves into it.
nsproxy* create_new_namespaces(unsigned long flags, nsproxy* old, fs_struct* fs) {
    auto* ns = static_cast<nsproxy*>(kmem_cache_alloc(nsproxy_cachep, GFP_KERNEL));
    if (!ns) return static_cast<nsproxy*>(ERR_PTR(-ENOMEM));
    atomic_set(&ns->count, 1);
    ns->mnt_ns = copy_mnt_ns(flags, old->mnt_ns, fs);
    if (IS_ERR(ns->mnt_ns)) {
        long err = PTR_ERR(ns->mnt_ns);
        kmem_cache_free(nsproxy_cachep, ns);
        return static_cast<nsproxy*>(ERR_PTR(err));
    }
    return ns;
}

}  // namespace

int copy_namespaces(unsigned long clone_flags, task_struct* tsk) {
    nsproxy* old = tsk->nsproxy;
    if (!(clone_flags & (CLONE_NEWNS | CLONE_NEW_NOT_BUILT))) {
        if (old) atomic_inc(&old->count);
        return 0;
    }
    // The capability comes first: a user learns nothing of what is built.
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    if (clone_flags & CLONE_NEW_NOT_BUILT) return -EINVAL;
    nsproxy* ns = create_new_namespaces(clone_flags, old, tsk->fs);
    if (IS_ERR(ns)) return PTR_ERR(ns);
    tsk->nsproxy = ns;
    return 0;
}

// Readers of another task's set take its lock to see a whole pointer.
void switch_task_namespaces(task_struct* p, nsproxy* nw) {
    task_lock(p);
    nsproxy* ns = p->nsproxy;
    p->nsproxy = nw;
    task_unlock(p);
    if (ns) put_nsproxy(ns);
}

void exit_task_namespaces(task_struct* tsk) { switch_task_namespaces(tsk, nullptr); }

// What unshare accepts: thread group, fs context, mount namespace, signal
// actions, address space, files, semaphore undo and the namespaces.
constexpr unsigned long UNSHARE_VALID = CLONE_THREAD | CLONE_FS | CLONE_NEWNS | CLONE_SIGHAND | CLONE_VM |
                                       CLONE_FILES | CLONE_SYSVSEM | CLONE_NEWUTS | CLONE_NEWIPC |
                                       CLONE_NEWNET | CLONE_NEWUSER | CLONE_NEWPID;
static_assert(UNSHARE_VALID == 0x7C070F00);

extern "C" long sys_unshare(unsigned long unshare_flags) {
    // What cannot be separated from what.
    if (unshare_flags & CLONE_NEWUSER) unshare_flags |= CLONE_THREAD | CLONE_FS;
    if (unshare_flags & CLONE_THREAD) unshare_flags |= CLONE_VM;
    if (unshare_flags & CLONE_VM) unshare_flags |= CLONE_SIGHAND;
    if (unshare_flags & CLONE_NEWNS) unshare_flags |= CLONE_FS;
    if (unshare_flags & ~UNSHARE_VALID) return -EINVAL;
    // The thread group, its handlers and its address space are one: only a
    // caller alone in its address space has them to itself already.
    if ((unshare_flags & (CLONE_THREAD | CLONE_SIGHAND | CLONE_VM)) && current->mm &&
        atomic_read(&current->mm->user_count) > 1)
        return -EINVAL;
    if (unshare_flags & CLONE_NEWUSER) return -EINVAL;
    if ((unshare_flags & (CLONE_NEWNS | CLONE_NEW_NOT_BUILT)) && !capable(CAP_SYS_ADMIN)) return -EPERM;
    if (unshare_flags & CLONE_NEW_NOT_BUILT) return -EINVAL;

    fs_struct* fs = current->fs;
    fs_struct* new_fs = nullptr;
    if ((unshare_flags & CLONE_FS) && fs->users > 1) {
        new_fs = copy_fs_struct(fs);
        if (!new_fs) return -ENOMEM;
    }
    files_struct* new_fd = nullptr;
    if ((unshare_flags & CLONE_FILES) && atomic_read(&current->files->count) > 1) {
        int err;
        new_fd = dup_fd(current->files, &err);
        if (!new_fd) {
            if (new_fs) free_fs_struct(new_fs);
            return err;
        }
    }
    nsproxy* new_ns = nullptr;
    if (unshare_flags & CLONE_NEWNS) {
        new_ns = create_new_namespaces(unshare_flags, current->nsproxy, new_fs ? new_fs : fs);
        if (IS_ERR(new_ns)) {
            if (new_fs) free_fs_struct(new_fs);
            if (new_fd) put_files_struct(new_fd);
            return PTR_ERR(new_ns);
        }
    }
    // The caller leaves the semaphore undo list it shared.
    if (unshare_flags & CLONE_SYSVSEM) exit_sem(current);
    if (new_ns) switch_task_namespaces(current, new_ns);
    bool free_old_fs = false;
    files_struct* old_fd = nullptr;
    task_lock(current);
    if (new_fs) {
        spin_lock(&fs->lock);
        free_old_fs = !--fs->users;
        current->fs = new_fs;
        spin_unlock(&fs->lock);
    }
    if (new_fd) {
        old_fd = current->files;
        current->files = new_fd;
    }
    task_unlock(current);
    if (free_old_fs) free_fs_struct(fs);
    if (old_fd) put_files_struct(old_fd);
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
        if (err) put_nsproxy(new_ns);
        else switch_task_namespaces(current, new_ns);
    }
    fput(f);
    return err;
}
