// Silly rename: a file removed while still open is renamed to a hidden
// ".nfs" name instead, stays readable through its open files, and is
// removed on the server when its dentry goes at the last close.
#include <asm/atomic.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

#include "internal.h"

namespace nfs {

namespace {
atomic_t sillycounter = ATOMIC_INIT(0);
}

int nfs_sillyrename(inode* dir, dentry* d) {
    if (d->d_flags & DCACHE_NFSFS_RENAMED) return -EBUSY;
    inode* i = d->d_inode;
    nfs_inc_stats(NFS_SERVER(dir), EV_SILLY_RENAME);
    char name[32];
    dentry* sd = nullptr;
    for (int tries = 0; tries < 16; tries++) {
        const u32 n = static_cast<u32>(atomic_inc_return(&sillycounter));
        snprintf(name, sizeof(name), ".nfs%016llx%08x", static_cast<unsigned long long>(NFS_I(i)->file_id), n);
        qstr q = QSTR_INIT(name, static_cast<u32>(strlen(name)));
        q.hash = full_name_hash(reinterpret_cast<const unsigned char*>(name), q.len);
        sd = d_lookup(d->d_parent, &q);
        if (sd) {
            const bool used = sd->d_inode != nullptr;
            if (!used) break;
            dput(sd);
            sd = nullptr;
            continue;
        }
        sd = d_alloc(d->d_parent, &q);
        if (!sd) return -ENOMEM;
        break;
    }
    if (!sd) return -EBUSY;
    // Data written so far must reach the file before its name changes.
    if (S_ISREG(i->i_mode)) ignore_result(nfs_wb_all(i));
    const int err = NFS_PROTO(dir)->rename(dir, &d->d_name, dir, &sd->d_name);
    if (err == 0) {
        spin_lock(&d->d_lock);
        d->d_flags |= DCACHE_NFSFS_RENAMED;
        spin_unlock(&d->d_lock);
        nfs_set_cache_invalid(i, STALE_ATTRS);
        d_move(d, sd);
        nfs_force_lookup_revalidate(dir);
    }
    dput(sd);
    return err;
}

void nfs_dentry_iput(dentry* d, inode* i) {
    if (d->d_flags & DCACHE_NFSFS_RENAMED) {
        inode* dir = d->d_parent->d_inode;
        d->d_flags &= ~DCACHE_NFSFS_RENAMED;
        // The hidden name goes with the last user of the file.
        if (S_ISREG(i->i_mode)) ignore_result(nfs_wb_all(i));
        const int err = NFS_PROTO(dir)->remove(dir, &d->d_name);
        if (err == 0) {
            spin_lock(&i->i_lock);
            if (i->i_nlink) drop_nlink(i);
            spin_unlock(&i->i_lock);
        }
        nfs_force_lookup_revalidate(dir);
    }
    iput(i);
}

}  // namespace nfs
