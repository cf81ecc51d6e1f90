// Submounts: a directory whose attributes name another file system of the
// server is an automount point; crossing it mounts that file system with a
// server record cloned from the parent's. Unused submounts expire. Also the
// server-side path of a dentry, the device name of mounts and submounts.
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/mm.h>
#include <ulvek/mount.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/clnt.h>
#include <ulvek/sysctl.h>
#include <ulvek/workqueue.h>

#include "internal.h"
#include <ulvek/export.h>

namespace nfs {

// Builds device names by walking dentries up to their root and uses them to mount file systems
// found below an existing one. nfs_d_automount calls the version's submount operation;
// nfs_submount looks the directory up again for a handle and attributes and passes them to
// nfs_do_submount, which names and makes the mount. New mounts join nfs_automount_list, and
// delayed work sweeps that list, rearming itself while it has entries. nfs_register_sysctl must
// run before the first submount, since it initialises that work.
int nfs_mountpoint_expiry_timeout = 500 * HZ;

namespace {

LIST_HEAD(nfs_automount_list);
delayed_work nfs_automount_task;

void nfs_expire_automounts(work_struct*) {
    mark_mounts_for_expiry(&nfs_automount_list);
    // An empty list lets the timer lapse until nfs_d_automount starts it again. The time-out is
    // read at each rearming, so a new sysctl value counts from the next one.
    if (!list_empty(&nfs_automount_list))
        schedule_delayed_work(&nfs_automount_task, static_cast<unsigned long>(nfs_mountpoint_expiry_timeout));
}

// Puts `len` bytes in front of *end, keeping *buflen the room left.
bool prepend(char** end, ssize_t* buflen, const char* s, size_t len) {
    *buflen -= static_cast<ssize_t>(len);
    // On failure *end is untouched but *buflen stays negative, so the caller has to give up rather
    // than try a shorter string.
    if (*buflen < 0) return false;
    *end -= len;
    memcpy(*end, s, len);
    return true;
}

// proc_dointvec_jiffies shows and takes seconds while the variable holds jiffies. The empty entry
// ends the table.
ctl_table nfs_sysctls[] = {
    {"nfs_mountpoint_timeout", &nfs_mountpoint_expiry_timeout, sizeof(int), 0644, nullptr, proc_dointvec_jiffies,
     nullptr, nullptr, nullptr},
    {"nfs_congestion_kb", &nfs_congestion_kb, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {},
};

}  // namespace

// Fills the buffer from its end: for /a/b below the base "srv:/export" it puts in "b", "/", "a",
// "/" and last the base, giving "srv:/export/a/b". The result points somewhere inside buffer, or
// is an error pointer. *start_out, set once the root is reached, marks where the part below the
// base begins.
char* nfs_path(char** start_out, dentry* d, char* buffer, ssize_t buflen, unsigned flags) {
    char* end;
    ssize_t room;
    unsigned seq;
    dentry* root;
rename_retry:
    // The terminator takes the last byte, so buflen must be at least 1 and the room is one less.
    end = buffer + buflen - 1;
    *end = 0;
    room = buflen - 1;
    seq = read_seqbegin(&rename_lock);
    // RCU keeps the ancestors from being freed between dropping one d_lock and taking the next.
    rcu_read_lock();
    for (;;) {
        spin_lock(&d->d_lock);
        // Leaves the loop with the root's d_lock held; it is kept until the base in d_fsdata has
        // been copied.
        if (IS_ROOT(d)) break;
        const size_t namelen = d->d_name.len;
        if (!prepend(&end, &room, reinterpret_cast<const char*>(d->d_name.name), namelen) ||
            !prepend(&end, &room, "/", 1)) {
            spin_unlock(&d->d_lock);
            rcu_read_unlock();
            if (read_seqretry(&rename_lock, seq)) goto rename_retry;
            return static_cast<char*>(ERR_PTR(-ENAMETOOLONG));
        }
        dentry* parent = d->d_parent;
        spin_unlock(&d->d_lock);
        d = parent;
    }
    root = d;
    if (read_seqretry(&rename_lock, seq)) {
        spin_unlock(&root->d_lock);
        rcu_read_unlock();
        goto rename_retry;
    }
    // If d is itself the root, nothing has been put in yet and the canonical form still needs its
    // slash.
    if ((flags & NFS_PATH_CANONICAL) && *end != '/') {
        if (!prepend(&end, &room, "/", 1)) {
            spin_unlock(&root->d_lock);
            rcu_read_unlock();
            return static_cast<char*>(ERR_PTR(-ENAMETOOLONG));
        }
    }
    *start_out = end;
    const char* base = static_cast<const char*>(root->d_fsdata);
    // With no base recorded, the caller gets just the path below the root, and a warning is logged
    // once.
    if (!base) {
        spin_unlock(&root->d_lock);
        rcu_read_unlock();
        WARN_ON_ONCE(1);
        return end;
    }
    size_t baselen = strlen(base);
    if (flags & NFS_PATH_CANONICAL)
        while (baselen > 0 && base[baselen - 1] == '/') baselen--;
    const bool ok = prepend(&end, &room, base, baselen);
    spin_unlock(&root->d_lock);
    rcu_read_unlock();
    if (!ok) return static_cast<char*>(ERR_PTR(-ENAMETOOLONG));
    return end;
}
EXPORT_SYMBOL(nfs_path);

vfsmount* nfs_d_automount(path* p) {
    if (IS_ROOT(p->dentry)) return static_cast<vfsmount*>(ERR_PTR(-ESTALE));
    nfs_server* server = NFS_SB(p->dentry->d_sb);
    if (!server->owner_client->rpc_ops->submount) return static_cast<vfsmount*>(ERR_PTR(-EREMOTE));
    nfs_fh* fh = nfs_alloc_fhandle();
    nfs_fattr* fattr = nfs_alloc_fattr();
    // Stands as the result if either allocation fails.
    vfsmount* m = static_cast<vfsmount*>(ERR_PTR(-ENOMEM));
    if (fh && fattr) {
        m = server->owner_client->rpc_ops->submount(server, p->dentry, fh, fattr);
        if (!IS_ERR(m)) {
            mntget(m);  // held until the walk has attached it: no expiry before
            mnt_set_expiry(m, &nfs_automount_list);
            // Has no effect while the work is already pending, so a run of new submounts doesn't
            // put off the sweep.
            schedule_delayed_work(&nfs_automount_task, static_cast<unsigned long>(nfs_mountpoint_expiry_timeout));
        }
    }
    nfs_free_fattr(fattr);
    kfree(fh);
    return m;
}

vfsmount* nfs_submount(nfs_server* server, dentry* d, nfs_fh* fh, nfs_fattr* fattr) {
    // The reference keeps the parent alive during the lookup, even if d is moved meanwhile.
    dentry* parent = dget_parent(d);
    int err = server->owner_client->rpc_ops->lookup(parent->d_inode, &d->d_name, fh, fattr);
    dput(parent);
    if (err) return static_cast<vfsmount*>(ERR_PTR(err));
    return nfs_do_submount(d, fh, fattr, server->rpc->auth->pseudoflavor);
}

vfsmount* nfs_do_submount(dentry* d, nfs_fh* fh, nfs_fattr* fattr, u32 flavour) {
    // devname points into this page, so it is freed only after the mount call has returned.
    char* page = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!page) return static_cast<vfsmount*>(ERR_PTR(-ENOMEM));
    nfs_clone_req req = {d->d_sb, d, fh, fattr, flavour};
    char* start;
    char* devname = nfs_path(&start, d, page, PAGE_SIZE, NFS_PATH_CANONICAL);
    // A failed nfs_path hands its error pointer on as the result, without trying to mount.
    vfsmount* m = IS_ERR(devname) ? static_cast<vfsmount*>(static_cast<void*>(devname))
                                  : vfs_kern_mount(&nfs_xdev_fs_type, 0, devname, &req);
    kfree(page);
    return m;
}
EXPORT_SYMBOL(nfs_do_submount);

void nfs_release_automount_timer() {
    // While mounts remain on the list the work stays armed, as it is what expires them.
    if (list_empty(&nfs_automount_list)) cancel_delayed_work(&nfs_automount_task);
}

int nfs_register_sysctl() {
    INIT_DELAYED_WORK(&nfs_automount_task, nfs_expire_automounts);
    return register_sysctl("fs/nfs", nfs_sysctls) ? 0 : -ENOMEM;
}

const inode_operations nfs_mountpoint_inode_operations = {
    .setattr = nfs_setattr,
    .getattr = nfs_getattr,
};

// A referral point has no handle on this server until it is crossed: its
// attributes are the ones the lookup made up, and nothing can be set on it.
int nfs_namespace_getattr(vfsmount* mnt, dentry* d, stat_info* st) {
    if (NFS_FH(d->d_inode)->length) return nfs_getattr(mnt, d, st);
    generic_fillattr(d->d_inode, st);
    return 0;
}

int nfs_namespace_setattr(dentry* d, iattr* attr) {
    if (NFS_FH(d->d_inode)->length) return nfs_setattr(d, attr);
    return -EACCES;
}

const inode_operations nfs_referral_inode_operations = {
    .setattr = nfs_namespace_setattr,
    .getattr = nfs_namespace_getattr,
};

}  // namespace nfs
