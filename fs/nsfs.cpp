// The namespace file system: one pseudo inode per namespace, reached
// through /proc/<pid>/ns links and handed to setns.
#include <asm/cmpxchg.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/kernel.h>
#include <ulvek/lockref.h>
#include <ulvek/mount.h>
#include <ulvek/panic.h>
#include <ulvek/proc_ns.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>

#include "internal.h"
#include "libfs.h"

namespace {

// Gives a namespace a pseudo inode and a dentry, and recognises such files again from a
// descriptor. ns_get_path reuses the dentry in the namespace's stashed field or builds and
// publishes a new one. That field holds no reference, so a reader must win one on the dentry, and
// ns_prune_dentry clears the field as the dentry dies. Ownership runs the other way: the inode
// holds a reference on the namespace, which nsfs_evict gives back.
vfsmount* nsfs_mnt;

char* ns_dname(dentry* d, char* buffer, int buflen) {
    inode* i = d->d_inode;
    auto* ns_ops = static_cast<const proc_ns_ops*>(d->d_fsdata);
    return dynamic_dname(d, buffer, buflen, "%s:[%lu]", ns_ops->name, i->i_ino);
}

// The dentry is going: the namespace must make a new one next time.
void ns_prune_dentry(dentry* d) {
    inode* i = d->d_inode;
    if (!i) return;
    auto* ns = static_cast<ns_common*>(i->i_private);
    // Only this dentry is cleared: one that lost the race in ns_get_path was never stashed, and
    // its end must leave the winner's pointer alone.
    cmpxchg(&ns->stashed, d, static_cast<dentry*>(nullptr));
}

void nsfs_evict(inode* i) {
    auto* ns = static_cast<ns_common*>(i->i_private);
    clear_inode(i);
    ns->ops->put(ns);
}

// Dentries are not kept once unused, so when the last user goes the inode goes too, and with it
// the namespace reference.
const dentry_operations ns_dentry_operations = {
    .d_delete = always_delete_dentry,
    .d_prune = ns_prune_dentry,
    .d_dname = ns_dname,
};

const super_operations nsfs_ops = {
    .evict_inode = nsfs_evict,
    .statfs = simple_statfs,
};

int nsfs_fill(super_block* sb, void*, int) {
    return pseudo_fill_super(sb, NSFS_MAGIC, &nsfs_ops, &ns_dentry_operations, "nsfs:", 0600);
}

dentry* nsfs_mount(fs_type* type, int flags, const char*, void* data) {
    return mount_nodev(type, flags | MS_NOUSER, data, nsfs_fill);
}

fs_type nsfs = {
    .name = "nsfs",
    .mount = nsfs_mount,
    .kill_sb = kill_anon_super,
};

}  // namespace

extern "C" const file_operations ns_file_operations = {
    .llseek = no_llseek,
};

void nsfs_init() {
    nsfs_mnt = kern_mount(&nsfs);
    if (IS_ERR(nsfs_mnt)) panic("can't set nsfs up\n");
    // nsfs files may be bind-mounted to keep a namespace alive.
    nsfs_mnt->mnt_sb->s_flags &= ~MS_NOUSER;
}

extern "C" void* ns_get_path(path* p, task_struct* task, const proc_ns_ops* ns_ops) {
    vfsmount* mnt = mntget(nsfs_mnt);
    for (;;) {
        ns_common* ns = ns_ops->get(task);
        if (!ns) {
            mntput(mnt);
            return ERR_PTR(-ENOENT);
        }
        dentry* d;
        {
            // The stashed dentry may be dying. The read lock keeps its memory valid until the
            // lockref either yields a reference or reports it dead, in which case a new one is
            // made.
            rcu_read_guard g;
            d = read_once(ns->stashed);
            if (d && !lockref_get_not_dead(&d->d_lockref)) d = nullptr;
        }
        if (d) {
            ns_ops->put(ns);
            p->mnt = mnt;
            p->dentry = d;
            return nullptr;
        }
        inode* i = new_inode_pseudo(mnt->mnt_sb);
        if (!i) {
            // i_private is not set yet, so the reference is dropped by hand; once it is set, iput
            // does this through nsfs_evict.
            ns_ops->put(ns);
            mntput(mnt);
            return ERR_PTR(-ENOMEM);
        }
        i->i_ino = ns->inum;
        i->i_mtime = i->i_atime = i->i_ctime = current_fs_time(i->i_sb);
        i->i_flags |= S_IMMUTABLE;
        i->i_mode = S_IFREG | S_IRUGO;
        i->i_fop = &ns_file_operations;
        i->i_private = ns;  // the inode holds the namespace reference now
        static const qstr empty = QSTR_INIT("", 0);
        d = d_alloc_pseudo(mnt->mnt_sb, &empty);
        if (!d) {
            iput(i);
            mntput(mnt);
            return ERR_PTR(-ENOMEM);
        }
        d_instantiate(d, i);
        // Set before the cmpxchg below, since ns_dname reads it once others can find the dentry.
        d->d_fsdata = const_cast<proc_ns_ops*>(ns_ops);
        if (cmpxchg(&ns->stashed, static_cast<dentry*>(nullptr), d) == nullptr) {
            p->mnt = mnt;
            p->dentry = d;
            return nullptr;
        }
        // Another task published one first: ours goes (its inode drops
        // the namespace reference) and the loop takes theirs.
        d_delete(d);
        dput(d);
    }
}

extern "C" int ns_get_name(char* buf, size_t size, task_struct* task, const proc_ns_ops* ns_ops) {
    ns_common* ns = ns_ops->get(task);
    if (!ns) return -ENOENT;
    int res = snprintf(buf, size, "%s:[%u]", ns_ops->name, ns->inum);
    ns_ops->put(ns);
    return res;
}

extern "C" file* proc_ns_fget(int fd) {
    file* f = fget(fd);
    if (!f) return static_cast<file*>(ERR_PTR(-EBADF));
    // The address of the operations table is what marks a namespace file; the caller gets the
    // reference only on a match.
    if (f->f_op != &ns_file_operations) {
        fput(f);
        return static_cast<file*>(ERR_PTR(-EINVAL));
    }
    return f;
}
