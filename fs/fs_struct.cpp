// A task's root, working directory and umask, shared by CLONE_FS.
#include <ulvek/errno.h>
#include <ulvek/fs_struct.h>
#include <ulvek/sched.h>
#include <ulvek/signal_group.h>
#include <ulvek/slab.h>
#include <ulvek/task_list.h>

#include "internal.h"

constinit fs_struct init_fs = {
    .users = 1,
    .lock = SPINLOCK_UNLOCKED,
    .seq = SEQCNT_ZERO,
    .umask = 0022,
    .in_exec = 0,
    .root = {},
    .pwd = {},
};

void set_fs_root(fs_struct* fs, const path* p) {
    path_get(p);
    spin_lock(&fs->lock);
    write_seqcount_begin(&fs->seq);
    path old = fs->root;
    fs->root = *p;
    write_seqcount_end(&fs->seq);
    spin_unlock(&fs->lock);
    if (old.dentry) path_put(&old);
}

void set_fs_pwd(fs_struct* fs, const path* p) {
    path_get(p);
    spin_lock(&fs->lock);
    write_seqcount_begin(&fs->seq);
    path old = fs->pwd;
    fs->pwd = *p;
    write_seqcount_end(&fs->seq);
    spin_unlock(&fs->lock);
    if (old.dentry) path_put(&old);
}

void get_fs_root(fs_struct* fs, path* root) {
    spin_guard g(&fs->lock);
    *root = fs->root;
    path_get(root);
}

void get_fs_pwd(fs_struct* fs, path* pwd) {
    spin_guard g(&fs->lock);
    *pwd = fs->pwd;
    path_get(pwd);
}

constinit kmem_cache* fs_cachep;

fs_struct* copy_fs_struct(fs_struct* old) {
    auto* fs = static_cast<fs_struct*>(kmem_cache_alloc(fs_cachep, GFP_KERNEL));
    if (!fs) return nullptr;
    fs->users = 1;
    fs->in_exec = 0;
    spin_lock_init(&fs->lock);
    fs->seq.sequence = 0;
    fs->umask = old->umask;
    spin_lock(&old->lock);
    fs->root = old->root;
    path_get(&fs->root);
    fs->pwd = old->pwd;
    path_get(&fs->pwd);
    spin_unlock(&old->lock);
    return fs;
}

void free_fs_struct(fs_struct* fs) {
    path_put(&fs->root);
    path_put(&fs->pwd);
    kmem_cache_free(fs_cachep, fs);
}

void exit_fs(task_struct* tsk) {
    fs_struct* fs = tsk->fs;
    if (!fs) return;
    task_lock(tsk);  // a root move looks at tsk->fs under it
    spin_lock(&fs->lock);
    tsk->fs = nullptr;
    bool kill = !--fs->users;
    spin_unlock(&fs->lock);
    task_unlock(tsk);
    if (kill) free_fs_struct(fs);
}

int copy_fs(unsigned long clone_flags, task_struct* tsk) {
    fs_struct* fs = current->fs;
    if (!fs) return 0;
    if (clone_flags & CLONE_FS) {
        spin_guard g(&fs->lock);
        if (fs->in_exec) return -EAGAIN;
        fs->users++;
        tsk->fs = fs;
        return 0;
    }
    tsk->fs = copy_fs_struct(fs);
    return tsk->fs ? 0 : -ENOMEM;
}

int unshare_fs_struct() {
    fs_struct* fs = current->fs;
    fs_struct* new_fs = copy_fs_struct(fs);
    if (!new_fs) return -ENOMEM;
    task_lock(current);
    spin_lock(&fs->lock);
    bool kill = !--fs->users;
    current->fs = new_fs;
    spin_unlock(&fs->lock);
    task_unlock(current);
    if (kill) free_fs_struct(fs);
    return 0;
}

int current_umask() { return current->fs->umask; }

namespace {

// Replaces root and working directory equal to old_root; the count of
// replacements is the number of old-root references to drop.
int move_fs_refs(task_struct* p, const path* old_root, const path* new_root) {
    int count = 0;
    task_lock(p);
    fs_struct* fs = p->fs;
    if (fs) {
        spin_lock(&fs->lock);
        write_seqcount_begin(&fs->seq);
        if (path_equal(&fs->root, old_root)) {
            path_get(new_root);
            fs->root = *new_root;
            count++;
        }
        if (path_equal(&fs->pwd, old_root)) {
            path_get(new_root);
            fs->pwd = *new_root;
            count++;
        }
        write_seqcount_end(&fs->seq);
        spin_unlock(&fs->lock);
    }
    task_unlock(p);
    return count;
}

}  // namespace

// Moves every thread whose root or working directory is old_root to
// new_root (pivot_root). A thread may hold a record of its own, so each
// one is visited, not only the group leaders.
void chroot_fs_refs(const path* old_root, const path* new_root) {
    int count = 0;
    unsigned long flags;
    read_lock_irqsave(&tasklist_lock, flags);
    count += move_fs_refs(&init_task, old_root, new_root);
    task_struct *g, *p;
    for_each_process(g) for_each_thread(g, p) count += move_fs_refs(p, old_root, new_root);
    read_unlock_irqrestore(&tasklist_lock, flags);
    // The references the tasks held on the old root.
    while (count--) path_put(old_root);
}

extern "C" long sys_umask(int mask) {
    return xchg(&current->fs->umask, mask & S_IRWXUGO);
}
