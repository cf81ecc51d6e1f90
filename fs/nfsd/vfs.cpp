// The server's file-system work for both protocol versions: look-ups with
// export boundaries, permission rules with the owner override, attribute
// changes, reads, stable and unstable writes, and the directory changes
// with their metadata commits.
#include <asm/uaccess.h>
#include <uapi/ulvek/fcntl.h>
#include <ulvek/cred.h>
#include <ulvek/dcache.h>
#include <ulvek/delay.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/exportfs.h>
#include <ulvek/filelock.h>
#include <ulvek/fsnotify.h>
#include <ulvek/mm.h>
#include <ulvek/mount.h>
#include <ulvek/namei.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>
#include <ulvek/writeback.h>

#include <net/ip.h>

#include "nfsd.h"

namespace nfsd {

namespace {

// Carries out clients' requests on the local file system. Work starts from a handle that fh_verify
// has resolved to a dentry, either directly or inside nfsd_open. Directory changes need a write
// reference on the mount and the parent's lock; under these they look the name up, make the change
// and flush it with commit_metadata. Reads, and writes that bring no open file, open the file for
// one request, so readahead state and the last gathered write are kept in shared variables between
// requests. Kernel errors leave as NFS statuses through nfserrno.
constexpr loff_t OFFSET_MAX = 0x7fffffffffffffffll;

bool is_dot_name(const char* name, int len) {
    return (len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.');
}

int nfsd_mountpoint(dentry* d, svc_export* exp) {
    if (d_mountpoint(d)) return 1;
    return (exp->flags & EXPF_V4ROOT) && d->d_inode;
}

// Replaces both *dpp and *expp or neither, and drops the references it replaces. The caller
// therefore owns one reference to each afterwards, on failure too.
int nfsd_cross_mnt(svc_rqst* rqstp, dentry** dpp, svc_export** expp) {
    svc_export* exp = *expp;
    path p = {mntget(exp->ex_path.mnt), dget(*dpp)};
    int err = 0;
    if (!follow_down_one(&p)) goto out;
    {
        svc_export* exp2 = rqst_exp_get_by_name(rqstp, &p);
        if (IS_ERR(exp2)) {
            err = static_cast<int>(PTR_ERR(exp2));
            // No export for the mounted file system is not an error: the client stays on the
            // covered directory. Below a V4ROOT export the error is kept.
            if (err == -ENOENT && !(exp->flags & EXPF_V4ROOT)) err = 0;
            goto out;
        }
        // Version 4 clients cross into the other export regardless of flags. For older versions
        // either the outer export must allow crossing or the inner one must be marked as not
        // hidden.
        if (rqstp->version_number == 4 || (exp->flags & EXPF_CROSSMOUNT) || (exp2->flags & EXPF_NOHIDE)) {
            dput(*dpp);
            *dpp = dget(p.dentry);
            *expp = exp2;
            exp_put(exp);
        } else {
            exp_put(exp2);
        }
    }
out:
    path_put(&p);
    return err;
}

// On success the caller owns a reference to the export and one to the dentry, and the dentry has
// no inode if the name does not exist. On failure both outputs are left untouched.
u32 nfsd_lookup_dentry(svc_rqst* rqstp, svc_fh* fhp, const char* name, u32 len, svc_export** exp_ret,
                       dentry** dentry_ret) {
    dentry* dparent = fhp->fh_dentry;
    svc_export* exp = exp_get(fhp->fh_export);
    dentry* d;
    int host_err;
    if (len == 1 && name[0] == '.') {
        d = dget(dparent);
    } else if (len == 2 && name[0] == '.' && name[1] == '.') {
        if (dparent != exp->ex_path.dentry) {
            d = dget_parent(dparent);
        } else if (!(exp->flags & EXPF_NOHIDE) && rqstp->version_number != 4) {
            d = dget(dparent);
        } else {
            path p = {mntget(exp->ex_path.mnt), dget(dparent)};
            // Mounts can be stacked on one directory, so this climbs until the dentry is no longer
            // the root of its mount. Only there does its parent lie outside the export.
            while (p.dentry == p.mnt->mnt_root && follow_up(&p)) {
            }
            dentry* parent = dget_parent(p.dentry);
            dput(p.dentry);
            p.dentry = parent;
            svc_export* exp2 = rqst_exp_parent(rqstp, &p);
            // The directory above is not exported, so ".." stays at the export's root instead of
            // failing.
            if (PTR_ERR(exp2) == -ENOENT) {
                d = dget(dparent);
            } else if (IS_ERR(exp2)) {
                host_err = static_cast<int>(PTR_ERR(exp2));
                path_put(&p);
                goto out_nfserr;
            } else {
                d = dget(p.dentry);
                exp_put(exp);
                exp = exp2;
            }
            path_put(&p);
        }
    } else {
        // Nothing in this function releases the lock again: it stays with fhp when the look-up
        // returns.
        fh_lock(fhp);
        d = lookup_one_len(name, dparent, static_cast<int>(len));
        host_err = static_cast<int>(PTR_ERR(d));
        if (IS_ERR(d)) goto out_nfserr;
        if (nfsd_mountpoint(d, exp)) {
            host_err = nfsd_cross_mnt(rqstp, &d, &exp);
            if (host_err) {
                dput(d);
                goto out_nfserr;
            }
        }
    }
    *dentry_ret = d;
    *exp_ret = exp;
    return 0;
out_nfserr:
    exp_put(exp);
    return nfserrno(host_err);
}

// The mode was already applied when the object was made, so it is dropped. Owner and group are
// dropped for a caller whose fsuid is not 0, so that the create does not fail over them. If other
// attributes remain, nfsd_setattr also commits the metadata; otherwise it is committed here.
u32 nfsd_create_setattr(svc_rqst* rqstp, svc_fh* resfhp, iattr* iap) {
    iap->ia_valid &= ~ATTR_MODE;
    if (current->cred->fsuid != 0) iap->ia_valid &= ~(ATTR_UID | ATTR_GID);
    if (iap->ia_valid) return nfsd_setattr(rqstp, resfhp, iap, 0, 0);
    return nfserrno(commit_metadata(resfhp));
}

}  // namespace

int commit_metadata(svc_fh* fhp) {
    inode* i = fhp->fh_dentry->d_inode;
    // There is nothing to flush for a dentry without an inode, and an async export accepts replies
    // before the metadata is on disk.
    if (!i || (fhp->fh_export->flags & EXPF_ASYNC)) return 0;
    const export_operations* eop = i->i_sb->s_export_op;
    // A file system's own commit hook takes precedence. Without one, the inode is written out and
    // the 1 makes the call wait for it.
    if (eop && eop->commit_metadata) return eop->commit_metadata(i);
    return sync_inode_metadata(i, 1);
}

u32 nfsd_lookup(svc_rqst* rqstp, svc_fh* fhp, const char* name, u32 len, svc_fh* resfh) {
    u32 err = fh_verify(rqstp, fhp, S_IFDIR, NFSD_ACC_EXEC);
    if (err) return err;
    svc_export* exp = nullptr;
    dentry* d = nullptr;
    err = nfsd_lookup_dentry(rqstp, fhp, name, len, &exp, &d);
    if (err) return err;
    // The look-up may have crossed into another export, so access is checked against the one it
    // returned, not the one in fhp.
    err = check_nfsd_access(exp, rqstp);
    if (!err) {
        err = fh_compose(resfh, exp, d, fhp);
        // The handle is composed before the missing inode is reported, so resfh already carries
        // the dentry when NFSERR_NOENT is returned. nfsd_create can continue from such a dentry.
        if (!err && !d->d_inode) err = nfs_status(NFSERR_NOENT);
    }
    dput(d);
    exp_put(exp);
    return err;
}

// Checks go from the export to the inode. The read-only, immutable and append-only tests come
// before the owner override, so owning a file does not get round them.
u32 nfsd_permission(svc_rqst* rqstp, svc_export* exp, dentry* d, int acc) {
    inode* i = d->d_inode;
    if (!(acc & NFSD_ACC_MASK)) return 0;
    // NFSD_ACC_LOCAL_ACCESS skips these tests for objects such as devices, where writing does not
    // change the exported file system.
    if (!(acc & NFSD_ACC_LOCAL_ACCESS) && (acc & (NFSD_ACC_WRITE | NFSD_ACC_SATTR | NFSD_ACC_TRUNC))) {
        if ((nfsexp_flags(rqstp, exp) & EXPF_READONLY) || __mnt_is_readonly(exp->ex_path.mnt))
            return nfs_status(NFSERR_ROFS);
        if (IS_IMMUTABLE(i)) return nfs_status(NFSERR_PERM);
    }
    if ((acc & NFSD_ACC_TRUNC) && IS_APPEND(i)) return nfs_status(NFSERR_PERM);
    // A lock request is judged as a read with the owner override, whatever other bits came with
    // it, unless the export asks for no check at all.
    if (acc & NFSD_ACC_LOCK) {
        if (exp->flags & EXPF_NOAUTHNLM) return 0;
        acc = NFSD_ACC_READ | NFSD_ACC_OWNER_OVERRIDE;
    }
    // Local systems check permission at open, but the server sees separate reads and writes. A
    // client that created a file with mode 0444 must still be able to write through its open
    // descriptor, so the owner passes.
    if ((acc & NFSD_ACC_OWNER_OVERRIDE) && i->i_uid == current->cred->fsuid) return 0;
    int err = inode_permission(i, acc & (PERM_READ | PERM_WRITE | PERM_EXEC));
    // To run a program a client has to read it. For these two exact combinations, execute
    // permission stands in for read, so a file with mode 0711 can be fetched by a user who may
    // only run it.
    if (err == -EACCES && S_ISREG(i->i_mode) &&
        (acc == (NFSD_ACC_READ | NFSD_ACC_OWNER_OVERRIDE) || acc == (NFSD_ACC_READ | NFSD_ACC_READ_IF_EXEC)))
        err = inode_permission(i, PERM_EXEC);
    return err ? nfserrno(err) : 0;
}

namespace {

// One row ties a bit of the client's question to the rights that nfsd_permission must grant for
// it. A row with access 0 ends the table.
struct accessmap {
    u32 access;
    int how;
};
constexpr u32 ACCESS3_READ = 0x01, ACCESS3_LOOKUP = 0x02, ACCESS3_MODIFY = 0x04, ACCESS3_EXTEND = 0x08,
              ACCESS3_DELETE = 0x10, ACCESS3_EXECUTE = 0x20;
constexpr accessmap nfs3_regaccess[] = {{ACCESS3_READ, NFSD_ACC_READ},
                                        {ACCESS3_EXECUTE, NFSD_ACC_EXEC},
                                        {ACCESS3_MODIFY, NFSD_ACC_WRITE | NFSD_ACC_TRUNC},
                                        {ACCESS3_EXTEND, NFSD_ACC_WRITE},
                                        {0, 0}};
constexpr accessmap nfs3_diraccess[] = {{ACCESS3_READ, NFSD_ACC_READ},
                                        {ACCESS3_LOOKUP, NFSD_ACC_EXEC},
                                        {ACCESS3_MODIFY, NFSD_ACC_EXEC | NFSD_ACC_WRITE | NFSD_ACC_TRUNC},
                                        {ACCESS3_EXTEND, NFSD_ACC_EXEC | NFSD_ACC_WRITE},
                                        {ACCESS3_DELETE, NFSD_ACC_REMOVE},
                                        {0, 0}};
// For objects that are neither files nor directories, writing is judged as local access, so a
// read-only export does not deny it.
constexpr accessmap nfs3_anyaccess[] = {{ACCESS3_READ, NFSD_ACC_READ},
                                        {ACCESS3_EXECUTE, NFSD_ACC_EXEC},
                                        {ACCESS3_MODIFY, NFSD_ACC_WRITE | NFSD_ACC_LOCAL_ACCESS},
                                        {ACCESS3_EXTEND, NFSD_ACC_WRITE | NFSD_ACC_LOCAL_ACCESS},
                                        {0, 0}};

}  // namespace

u32 nfsd_access(svc_rqst* rqstp, svc_fh* fhp, u32* access, u32* supported) {
    u32 err = fh_verify(rqstp, fhp, 0, NFSD_ACC_NOP);
    if (err) return err;
    u16 mode = fhp->fh_dentry->d_inode->i_mode;
    const accessmap* map = S_ISREG(mode) ? nfs3_regaccess : S_ISDIR(mode) ? nfs3_diraccess : nfs3_anyaccess;
    u32 query = *access, result = 0, sresult = 0;
    for (; map->access; map++) {
        if (!(map->access & query)) continue;
        // Collects the bits that the table knows, granted or not. If a directory is asked about
        // 0x21, supported becomes 0x01, because the directory table has no row for
        // ACCESS3_EXECUTE.
        sresult |= map->access;
        // The three denial statuses just leave the bit out of the answer. Another error ends the
        // call and leaves *access as the client sent it.
        u32 e = nfsd_permission(rqstp, fhp->fh_export, fhp->fh_dentry, map->how);
        if (!e)
            result |= map->access;
        else if (e != nfs_status(NFSERR_ROFS) && e != nfs_status(NFSERR_ACCES) && e != nfs_status(NFSERR_PERM))
            return e;
    }
    *access = result;
    if (supported) *supported = sresult;
    return 0;
}

u32 nfsd_setattr(svc_rqst* rqstp, svc_fh* fhp, iattr* iap, int check_guard, time64_t guardtime) {
    int accmode = NFSD_ACC_SATTR;
    u16 ftype = 0;
    bool size_change = false;
    // Changing times or size needs write permission, with the owner override, in addition to what
    // other attribute changes need.
    if (iap->ia_valid & (ATTR_ATIME | ATTR_MTIME | ATTR_SIZE)) accmode |= NFSD_ACC_WRITE | NFSD_ACC_OWNER_OVERRIDE;
    if (iap->ia_valid & ATTR_SIZE) ftype = S_IFREG;
    u32 err;
    // With no dentry yet, the handle is verified and a mount write reference is taken. A handle
    // that already has its dentry, as after a create, gets no new reference here, so its caller
    // must hold one.
    if (!fhp->fh_dentry) {
        err = fh_verify(rqstp, fhp, ftype, accmode);
        if (err) return err;
        int host_err = fh_get_write(fhp);
        if (host_err) return nfserrno(host_err);
    } else {
        err = fh_verify(rqstp, fhp, ftype, accmode);
        if (err) return err;
    }
    dentry* d = fhp->fh_dentry;
    inode* i = d->d_inode;
    if (S_ISLNK(i->i_mode)) iap->ia_valid &= ~ATTR_MODE;
    if (!iap->ia_valid) return 0;
    // Version 2 cannot ask for "now": equal explicit times near now mean it.
    if ((iap->ia_valid & (ATTR_ATIME | ATTR_ATIME_SET | ATTR_MTIME | ATTR_MTIME_SET)) ==
            (ATTR_ATIME | ATTR_ATIME_SET | ATTR_MTIME | ATTR_MTIME_SET) &&
        iap->ia_mtime.tv_sec == iap->ia_atime.tv_sec) {
        long delta = static_cast<long>(iap->ia_mtime.tv_sec - static_cast<time64_t>(get_seconds()));
        if (delta < 0) delta = -delta;
        // Someone who may write but does not own the file can set the times to now, though not to
        // chosen values. If the explicit times would be refused and lie less than 1800 seconds
        // from the server's clock, dropping the SET bits turns the request into "now".
        if (delta < 1800 && inode_change_ok(i, iap) != 0) iap->ia_valid &= ~(ATTR_ATIME_SET | ATTR_MTIME_SET);
    }
    if (iap->ia_valid & ATTR_MODE) {
        // Only the permission bits come from the client. The type bits are taken from the inode,
        // so a mode change cannot alter what kind of object it is.
        iap->ia_mode &= 07777;
        iap->ia_mode |= i->i_mode & S_IFMT;
    }
    // A new owner or group must not inherit set-id privileges; directories are exempt because the
    // bits mean something else there.
    if (!S_ISDIR(i->i_mode) && (((iap->ia_valid & ATTR_UID) && iap->ia_uid != i->i_uid) ||
                                ((iap->ia_valid & ATTR_GID) && iap->ia_gid != i->i_gid))) {
        iap->ia_valid |= ATTR_KILL_PRIV;
        if (iap->ia_valid & ATTR_MODE) {
            iap->ia_mode &= ~S_ISUID;
            // Without group execute, the set-group-id bit marks mandatory locking and is kept:
            // 02755 becomes 0755, but 02644 stays as it is.
            if (iap->ia_mode & S_IXGRP) iap->ia_mode &= ~S_ISGID;
        } else {
            iap->ia_valid |= ATTR_KILL_SUID | ATTR_KILL_SGID;
        }
    }
    if (iap->ia_valid & ATTR_SIZE) {
        // Only shrinking destroys data, so only then is the truncate right checked, which refuses
        // append-only files.
        if (iap->ia_size < i->i_size) {
            err = nfsd_permission(rqstp, fhp->fh_export, d, NFSD_ACC_TRUNC | NFSD_ACC_OWNER_OVERRIDE);
            if (err) return err;
        }
        // Keeps the file from being executed while its size changes, and fails if it is running
        // now. The reference is held until after notify_change, on the guard mismatch path too.
        int host_err = get_write_access(i);
        if (!host_err) {
            // A local owner's mandatory lock holds back a client's size
            // change as it holds back a local one.
            host_err = locks_verify_truncate(i, nullptr, iap->ia_size);
            if (host_err) put_write_access(i);
        }
        if (host_err) return nfserrno(host_err);
        size_change = true;
        if (iap->ia_size != i->i_size) iap->ia_valid |= ATTR_MTIME;
    }
    iap->ia_valid |= ATTR_CTIME;
    // The guard is the change time the client last saw, compared in whole seconds. A mismatch
    // changes nothing, but still passes through the release of write access below.
    if (check_guard && guardtime != i->i_ctime.tv_sec) {
        err = nfs_status(NFSERR_NOT_SYNC);
    } else {
        fh_lock(fhp);
        int host_err = notify_change(d, iap, nullptr);
        fh_unlock_object(fhp);
        err = nfserrno(host_err);
    }
    if (size_change) put_write_access(i);
    if (!err) err = nfserrno(commit_metadata(fhp));
    return err;
}

u32 nfsd_open(svc_rqst* rqstp, svc_fh* fhp, u16 type, int may_flags, file** filp) {
    // The client already checked permission when it opened the file, so the owner is let through
    // on each later request.
    if (type == S_IFREG) may_flags |= NFSD_ACC_OWNER_OVERRIDE;
    u32 err = fh_verify(rqstp, fhp, type, may_flags);
    if (err) return err;
    inode* i = fhp->fh_dentry->d_inode;
    // Remote writes name their own offset, so the server cannot promise that they only append.
    if (IS_APPEND(i) && (may_flags & NFSD_ACC_WRITE)) return nfs_status(NFSERR_PERM);
    // A local holder's mandatory lock would leave the server thread waiting
    // on it for as long as the lock is held.
    if (S_ISREG(i->i_mode) && __mandatory_lock(i)) return nfs_status(NFSERR_PERM);
    if (!i->i_fop) return nfs_status(NFSERR_PERM);
    if (!(may_flags & NFSD_ACC_NOT_BREAK_LEASE)) {
        // O_NONBLOCK starts the lease break without making the server thread wait for the holder.
        // The -EAGAIN that results becomes NFSERR_JUKEBOX, which tells the client to try again
        // later.
        int host_err = break_lease(i, (may_flags & NFSD_ACC_WRITE) ? O_WRONLY | O_NONBLOCK : O_RDONLY | O_NONBLOCK);
        if (host_err) return nfserrno(host_err);
    }
    int flags = O_RDONLY | O_LARGEFILE;
    if (may_flags & NFSD_ACC_WRITE) flags = ((may_flags & NFSD_ACC_READ) ? O_RDWR : O_WRONLY) | O_LARGEFILE;
    path p = fh_path(fhp);
    file* f = dentry_open(&p, flags);
    if (IS_ERR(f)) return nfserrno(static_cast<int>(PTR_ERR(f)));
    *filp = f;
    return 0;
}

void nfsd_close(file* f) { ignore_result(filp_close(f, nullptr)); }

namespace {

// Readahead state kept across the separate opens of one file's successive
// reads, per (device, inode), in 16 chains of a few entries each.
struct raparm {
    raparm* next;
    // Opens now using the entry. It can be taken over for another file only when this is 0.
    u32 users;
    u64 ino;
    u32 dev;
    // False until put_raparms has stored a state, so a new or taken-over entry does not overwrite
    // the readahead defaults of a freshly opened file.
    bool saved;
    file_ra_state ra;
};

// The chain is kept with the most recently used entry first. The lock guards the links and the
// users count of its entries.
struct raparm_bucket {
    raparm* head;
    spinlock lock;
};

// Must stay a power of two, because the hash is reduced with a mask of RAPARM_BUCKETS - 1.
constexpr u32 RAPARM_BUCKETS = 16;
constinit raparm_bucket raparm_hash[RAPARM_BUCKETS];

// Jenkins' lookup3 hash of two words.
u32 jhash_2words(u32 a, u32 b, u32 initval) {
    const u32 k = 0xdeadbeef + (2 << 2) + initval;
    return jhash_final(a + k, b + k, k);
}

raparm_bucket* raparm_bucket_of(u32 dev, u64 ino) {
    // Only the low 32 bits of the inode number are hashed. get_raparms compares the full number,
    // so files that differ above them share a chain but not an entry.
    return &raparm_hash[jhash_2words(dev, static_cast<u32>(ino), 0xfeedbeef) & (RAPARM_BUCKETS - 1)];
}

// The entry of the file (or a free one taken over for it), in use until
// put_raparms; null when every entry of its chain is in use.
raparm* get_raparms(u32 dev, u64 ino) {
    raparm_bucket* b = raparm_bucket_of(dev, ino);
    spin_lock(&b->lock);
    u32 depth = 0;
    raparm** link = &b->head;
    raparm** free_link = nullptr;
    raparm* ra;
    for (; (ra = *link); link = &ra->next) {
        if (ra->ino == ino && ra->dev == dev) break;
        depth++;
        // The last unused entry seen wins. As the chain runs from most to least recently used,
        // that is the one idle longest.
        if (!ra->users) free_link = link;
    }
    if (!ra) {
        if (!free_link) {
            spin_unlock(&b->lock);
            return nullptr;
        }
        link = free_link;
        ra = *link;
        ra->ino = ino;
        ra->dev = dev;
        ra->saved = false;
        depth = nfsdstats.ra_size;  // counted as not found
    }
    // The most recently used first.
    if (link != &b->head) {
        *link = ra->next;
        ra->next = b->head;
        b->head = ra;
    }
    ra->users++;
    // Spreads the search depth over tenths of the cache size. With ra_size 64, a miss was given
    // depth 64 and lands in slot 640 / 64 = 10, apart from the hits.
    nfsdstats.ra_depth[depth * 10 / nfsdstats.ra_size]++;
    spin_unlock(&b->lock);
    return ra;
}

void put_raparms(raparm* ra, const file* f) {
    const inode* i = file_inode(f);
    // Device and inode are the entry's key, so the file leads back to the chain that get_raparms
    // used.
    raparm_bucket* b = raparm_bucket_of(i->i_sb->s_dev, i->i_ino);
    spin_lock(&b->lock);
    ra->ra = f->f_ra;
    ra->saved = true;
    // Dropped under the lock and after the state is stored, because from here another read may
    // take the entry over.
    ra->users--;
    spin_unlock(&b->lock);
}

// A read's open: the file with the readahead state its last read left.
u32 nfsd_get_tmp_read_open(svc_rqst* rqstp, svc_fh* fhp, file** filp, raparm** rap) {
    u32 err = nfsd_open(rqstp, fhp, S_IFREG, NFSD_ACC_READ, filp);
    if (err) return err;
    const inode* i = file_inode(*filp);
    *rap = get_raparms(i->i_sb->s_dev, i->i_ino);
    // A null entry, when the whole chain is busy, is no error: the read goes on with the file's
    // own readahead state.
    if (*rap && (*rap)->saved) (*filp)->f_ra = (*rap)->ra;
    return 0;
}

// Keeps the readahead state for the next read, and closes.
void nfsd_put_tmp_read_open(file* f, raparm* ra) {
    // The state lives in the open file, so it has to be copied out before the close.
    if (ra) put_raparms(ra, f);
    nfsd_close(f);
}

// The read into the vector: what a short read or an error after some
// bytes leaves counts as read.
u32 nfsd_readv(file* f, loff_t offset, kvec* vec, int vlen, unsigned long* count) {
    unsigned long want = *count, got = 0;
    int host_err = 0;
    for (int n = 0; n < vlen && got < want; n++) {
        unsigned long len = vec[n].iov_len;
        // The last piece is cut to what is still wanted: a count of 5000 over two 4096-byte pieces
        // reads 4096 bytes and then 904.
        if (len > want - got) len = want - got;
        ssize_t r = kernel_read(f, offset + static_cast<loff_t>(got), static_cast<char*>(vec[n].iov_base), len);
        if (r < 0) {
            host_err = static_cast<int>(r);
            break;
        }
        got += static_cast<unsigned long>(r);
        // A short piece usually means the end of the file. Going on would leave a gap between this
        // piece and the next.
        if (static_cast<unsigned long>(r) < len) break;
    }
    if (host_err && !got) return nfserrno(host_err);
    nfsdstats.io_read += got;
    *count = got;
    fsnotify_access(f);
    return 0;
}

}  // namespace

// Frees the chains without their locks and sets ra_size, the divisor in get_raparms, to 0. No read
// may be running or start until nfsd_racache_init has filled the cache again.
void nfsd_racache_shutdown() {
    for (raparm_bucket& b : raparm_hash) {
        while (raparm* ra = b.head) {
            b.head = ra->next;
            kfree(ra);
        }
    }
    nfsdstats.ra_size = 0;
}

int nfsd_racache_init(int cache_size) {
    // Entries in the first chain mean that the cache is already set up, so a second call changes
    // nothing.
    if (raparm_hash[0].head) return 0;
    // Rounds up to an equal share per chain, with at least 2 entries: a cache_size of 100 gives 7
    // per chain and 112 in all, while 0 or a negative size gives 2 per chain and 32 in all.
    u32 per = (static_cast<u32>(cache_size > 0 ? cache_size : 0) + RAPARM_BUCKETS - 1) / RAPARM_BUCKETS;
    if (per < 2) per = 2;
    for (raparm_bucket& b : raparm_hash) {
        spin_lock_init(&b.lock);
        for (u32 k = 0; k < per; k++) {
            auto* ra = static_cast<raparm*>(kzalloc(sizeof(raparm), GFP_KERNEL));
            if (!ra) {
                // Frees the chains filled so far, so a failed start leaves an empty cache and can
                // be tried again.
                nfsd_racache_shutdown();
                return -ENOMEM;
            }
            ra->next = b.head;
            b.head = ra;
        }
    }
    nfsdstats.ra_size = RAPARM_BUCKETS * per;
    return 0;
}

u32 nfsd_read(svc_rqst* rqstp, svc_fh* fhp, loff_t offset, kvec* vec, int vlen, unsigned long* count) {
    file* f;
    raparm* ra;
    u32 err = nfsd_get_tmp_read_open(rqstp, fhp, &f, &ra);
    if (err) return err;
    err = nfsd_readv(f, offset, vec, vlen, count);
    // Runs after a failed read as well, since the entry's users count and the open file must be
    // given back either way.
    nfsd_put_tmp_read_open(f, ra);
    return err;
}

namespace {

// The file the last gathered write synced: a hint, read and written
// without a lock.
constinit u64 last_gathered_ino;
constinit u32 last_gathered_dev;

// A stable version-2 write with gathering: when another writer has the file
// open, or the last gathered write was to this file, its next write is
// probably on the way; a short pause lets one sync cover both.
int gathered_sync(file* f) {
    inode* i = file_inode(f);
    // The open used for this write accounts for one in i_writecount, so only a value above 1 shows
    // another writer.
    if (atomic_read(&i->i_writecount) > 1 || (last_gathered_ino == i->i_ino && last_gathered_dev == i->i_sb->s_dev))
        msleep(10);
    // Synced whether or not the inode still looks dirty: pages a flusher
    // took meanwhile may not have reached the disk yet.
    int err = vfs_fsync(f, 0);
    // The two fields are set without a lock, so a racing reader may see a mixed pair. That costs a
    // needless pause or misses one; the sync itself does not depend on them.
    last_gathered_ino = i->i_ino;
    last_gathered_dev = i->i_sb->s_dev;
    return err;
}

// The write itself, then the sync a stable one asks for.
u32 write_and_sync(file* f, loff_t offset, kvec* vec, int vlen, unsigned long* cnt, int stable, bool use_wgather) {
    unsigned long done = 0;
    int host_err = 0;
    for (int n = 0; n < vlen; n++) {
        ssize_t w = kernel_write(f, static_cast<const char*>(vec[n].iov_base), vec[n].iov_len,
                                 offset + static_cast<loff_t>(done));
        if (w < 0) {
            host_err = static_cast<int>(w);
            break;
        }
        done += static_cast<unsigned long>(w);
        if (static_cast<size_t>(w) < vec[n].iov_len) break;
    }
    // An error before the first byte ends the request here, with nothing counted, no notification
    // and no sync.
    if (host_err && !done) return nfserrno(host_err);
    nfsdstats.io_write += done;
    *cnt = done;
    fsnotify_modify(f);
    // The range end is inclusive: 100 bytes written at 4096 sync 4096 to 4195. With no bytes
    // written, that formula would end before it starts, so the range runs to OFFSET_MAX instead.
    if (stable) {
        // Gathered writes sync the whole file; others their range.
        host_err = use_wgather ? gathered_sync(f)
                               : vfs_fsync_range(f, offset, done == 0 ? OFFSET_MAX : offset + static_cast<loff_t>(done) - 1, 0);
        if (host_err) return nfserrno(host_err);
    }
    return host_err ? nfserrno(host_err) : 0;
}

u32 nfsd_vfs_write(svc_rqst* rqstp, svc_fh* fhp, file* f, loff_t offset, kvec* vec, int vlen,
                   unsigned long* cnt, int* stablep) {
    svc_export* exp = fhp->fh_export;
    // Gathering is for version 2 only, whose writes are all stable. Later versions can send
    // unstable writes and one commit.
    bool use_wgather = rqstp->version_number == 2 && (exp->flags & EXPF_GATHERED_WRITES);
    // An async export skips the sync even when the client asked for a stable write.
    int stable = (exp->flags & EXPF_ASYNC) ? 0 : *stablep;
    // A write from a client on this host must not wait for dirty pages to
    // drain: that client's own writeback may be what waits on this write.
    bool ease = test_bit(REQ_LOOPBACK, &rqstp->req_flags) && !(current->flags & PF_LESS_THROTTLE);
    if (ease) current->flags |= PF_LESS_THROTTLE;
    u32 status = write_and_sync(f, offset, vec, vlen, cnt, stable, use_wgather);
    if (ease) current->flags &= ~PF_LESS_THROTTLE;
    return status;
}

}  // namespace

u32 nfsd_write(svc_rqst* rqstp, svc_fh* fhp, file* f, loff_t offset, kvec* vec, int vlen, unsigned long* cnt,
               int* stablep) {
    // A file passed in by the caller stays open and remains the caller's. Its open may date from
    // an earlier request, so permission is checked again for this one.
    if (f) {
        u32 err = nfsd_permission(rqstp, fhp->fh_export, fhp->fh_dentry, NFSD_ACC_WRITE | NFSD_ACC_OWNER_OVERRIDE);
        if (err) return err;
        return nfsd_vfs_write(rqstp, fhp, f, offset, vec, vlen, cnt, stablep);
    }
    u32 err = nfsd_open(rqstp, fhp, S_IFREG, NFSD_ACC_WRITE, &f);
    if (err) return err;
    err = nfsd_vfs_write(rqstp, fhp, f, offset, vec, vlen, cnt, stablep);
    nfsd_close(f);
    return err;
}

u32 nfsd_commit(svc_rqst* rqstp, svc_fh* fhp, loff_t offset, unsigned long count) {
    // A count of 0 means everything from offset to the end of the file. Otherwise the end is the
    // last byte included: offset 8192 with count 4096 gives 12287.
    loff_t end = OFFSET_MAX;
    if (offset < 0) return nfs_status(NFSERR_INVAL);
    if (count) {
        end = offset + static_cast<loff_t>(count) - 1;
        if (end < offset) return nfs_status(NFSERR_INVAL);
    }
    file* f;
    // A commit brings no new data, so it leaves leases alone. It needs write access because it
    // finishes earlier writes.
    u32 err = nfsd_open(rqstp, fhp, S_IFREG, NFSD_ACC_WRITE | NFSD_ACC_NOT_BREAK_LEASE, &f);
    if (err) return err;
    if (!(fhp->fh_export->flags & EXPF_ASYNC)) {
        int host_err = vfs_fsync_range(f, offset, end, 0);
        // -EINVAL from the sync is taken to mean that this file cannot be synced, which is
        // reported as not supported rather than as a bad argument.
        if (host_err == -EINVAL)
            err = nfs_status(NFSERR_NOTSUPP);
        else if (host_err)
            err = nfserrno(host_err);
    }
    nfsd_close(f);
    return err;
}

u32 nfsd_statfs(svc_rqst* rqstp, svc_fh* fhp, kstatfs* stat, int access) {
    u32 err = fh_verify(rqstp, fhp, 0, NFSD_ACC_NOP | access);
    if (err) return err;
    path p = {fhp->fh_export->ex_path.mnt, fhp->fh_dentry};
    // The client gets a plain I/O error whatever the cause of the failure was.
    if (vfs_statfs(&p, stat)) return nfs_status(NFSERR_IO);
    return 0;
}

u32 nfsd_readlink(svc_rqst* rqstp, svc_fh* fhp, char* buf, int* lenp) {
    u32 err = fh_verify(rqstp, fhp, S_IFLNK, NFSD_ACC_NOP);
    if (err) return err;
    dentry* d = fhp->fh_dentry;
    inode* i = d->d_inode;
    if (!i->i_op->readlink) return nfs_status(NFSERR_INVAL);
    path lp = fh_path(fhp);
    touch_atime(&lp);
    // The readlink operation expects a user-space buffer, but buf is kernel memory. The address
    // limit is widened for this one call and restored before its result is examined, so no return
    // path leaves it widened.
    mm_segment_t oldfs = get_fs();
    set_fs(KERNEL_DS);
    // *lenp is the buffer size on entry and becomes the length of the target on success. On
    // failure it keeps its value.
    int host_err = i->i_op->readlink(d, buf, *lenp);
    set_fs(oldfs);
    if (host_err < 0) return nfserrno(host_err);
    *lenp = host_err;
    return 0;
}

// ---- directory changes ----

u32 nfsd_create(svc_rqst* rqstp, svc_fh* fhp, const char* fname, int flen, iattr* iap, int type, dev_t rdev,
                svc_fh* resfhp) {
    if (!flen) return nfs_status(NFSERR_PERM);
    if (is_dot_name(fname, flen)) return nfs_status(NFSERR_EXIST);
    u32 err = fh_verify(rqstp, fhp, S_IFDIR, NFSD_ACC_CREATE);
    if (err) return err;
    dentry* dparent = fhp->fh_dentry;
    inode* dirp = dparent->d_inode;
    if (!dirp->i_op || !dirp->i_op->lookup) return nfs_status(NFSERR_NOTDIR);
    dentry* dchild;
    int host_err;
    // There are two ways in. Without a child in resfhp, this branch takes the mount write
    // reference, locks the parent and looks the name up. With one, the caller has done the look-up
    // and must still hold the parent's lock, or the name could have changed since.
    if (!resfhp->fh_dentry) {
        host_err = fh_get_write(fhp);
        if (host_err) return nfserrno(host_err);
        fh_lock(fhp);
        dchild = lookup_one_len(fname, dparent, flen);
        if (IS_ERR(dchild)) return nfserrno(static_cast<int>(PTR_ERR(dchild)));
        err = fh_compose(resfhp, fhp->fh_export, dchild, fhp);
        if (err) {
            dput(dchild);
            return err;
        }
    } else {
        dchild = dget(resfhp->fh_dentry);
        if (!fhp->fh_locked) {
            pr_err("nfsd_create: parent %pd2 not locked!\n", dparent);
            dput(dchild);
            return nfs_status(NFSERR_IO);
        }
    }
    // Tested under the parent's lock, so that the name cannot come into being between this test
    // and the creation.
    if (dchild->d_inode) {
        dput(dchild);
        return nfs_status(NFSERR_EXIST);
    }
    if (!(iap->ia_valid & ATTR_MODE)) iap->ia_mode = 0;
    // The type always comes from the caller's type argument, and type bits in the client's mode
    // are dropped.
    iap->ia_mode = static_cast<u16>((iap->ia_mode & ~S_IFMT) | type);
    switch (type) {
    case S_IFREG:
        host_err = vfs_create(dirp, dchild, iap->ia_mode, true);
        // A new file is already empty, so setting its size to 0 would only cost a needless
        // truncation in nfsd_setattr.
        if (!host_err && iap->ia_size == 0) iap->ia_valid &= ~ATTR_SIZE;
        break;
    case S_IFDIR: host_err = vfs_mkdir(dirp, dchild, iap->ia_mode); break;
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
    case S_IFSOCK: host_err = vfs_mknod(dirp, dchild, iap->ia_mode, rdev); break;
    default:
        pr_warn("nfsd: bad file type %o in nfsd_create\n", type);
        dput(dchild);
        return nfs_status(NFSERR_INVAL);
    }
    if (host_err < 0) {
        dput(dchild);
        return nfserrno(host_err);
    }
    err = nfsd_create_setattr(rqstp, resfhp, iap);
    // The parent is committed even if setting attributes failed, because the new entry exists by
    // then. An error from this commit takes precedence.
    u32 err2 = nfserrno(commit_metadata(fhp));
    if (err2) err = err2;
    // The handle was composed while the dentry had no inode, so it is completed now that there is
    // one.
    if (!err) err = fh_update(resfhp);
    dput(dchild);
    return err;
}

u32 do_nfsd_create(svc_rqst* rqstp, svc_fh* fhp, const char* fname, int flen, iattr* iap, svc_fh* resfhp,
                   int createmode, const u32* verifier, bool* truncp, bool* created) {
    u32 v_mtime = 0, v_atime = 0;
    if (!flen) return nfs_status(NFSERR_PERM);
    if (is_dot_name(fname, flen)) return nfs_status(NFSERR_EXIST);
    if (!(iap->ia_valid & ATTR_MODE)) iap->ia_mode = 0;
    // Search permission is enough to open a file that exists. The right to create is checked
    // below, only if the name turns out to be missing.
    u32 err = fh_verify(rqstp, fhp, S_IFDIR, NFSD_ACC_EXEC);
    if (err) return err;
    dentry* dparent = fhp->fh_dentry;
    inode* dirp = dparent->d_inode;
    if (!dirp->i_op || !dirp->i_op->lookup) return nfs_status(NFSERR_NOTDIR);
    int host_err = fh_get_write(fhp);
    if (host_err) return nfserrno(host_err);
    fh_lock(fhp);
    dentry* dchild = lookup_one_len(fname, dparent, flen);
    if (IS_ERR(dchild)) {
        fh_put_write(fhp);
        return nfserrno(static_cast<int>(PTR_ERR(dchild)));
    }
    if (!dchild->d_inode) {
        err = fh_verify(rqstp, fhp, S_IFDIR, NFSD_ACC_CREATE);
        if (err) goto out;
    }
    err = fh_compose(resfhp, fhp->fh_export, dchild, fhp);
    if (err) goto out;
    // Modes 2 and 3 are exclusive creates: the verifier is kept in the new file's times, so a
    // repeated request can be recognised if the first reply was lost. The top bit is cleared to
    // keep the value a positive 31-bit time: 0x80000005 becomes 5.
    if (createmode >= 2) {
        v_mtime = verifier[0] & 0x7fffffff;
        v_atime = verifier[1] & 0x7fffffff;
    }
    if (inode* ci = dchild->d_inode) {
        err = 0;
        // An empty file whose times match the verifier is taken as the result of this same
        // request, sent before.
        bool same_verf = ci->i_mtime.tv_sec == static_cast<time64_t>(v_mtime) &&
                         ci->i_atime.tv_sec == static_cast<time64_t>(v_atime) && ci->i_size == 0;
        switch (createmode) {
        // Mode 0 accepts an existing file. With truncp, the caller is told whether to truncate and
        // nothing is changed here; without it, the size is the only attribute applied to the old
        // file.
        case 0:
            if (!S_ISREG(ci->i_mode)) goto out_drop;
            if (truncp) {
                *truncp = (iap->ia_valid & ATTR_SIZE) && !iap->ia_size;
                goto out_drop;
            }
            iap->ia_valid &= ATTR_SIZE;
            goto set_attr;
        case 2:
            if (same_verf) {
                if (created) *created = true;
                goto out_drop;
            }
            [[fallthrough]];
        case 3:
            // Unlike mode 2, a repeated mode 3 request still applies the client's attributes.
            // Without a match, both fall through to mode 1, where an existing name is an error.
            if (same_verf) {
                if (created) *created = true;
                goto set_attr;
            }
            [[fallthrough]];
        case 1:
            err = nfs_status(NFSERR_EXIST);
            goto out_drop;
        }
    }
    host_err = vfs_create(dirp, dchild, static_cast<u16>((iap->ia_mode & ~S_IFMT) | S_IFREG), true);
    if (host_err < 0) {
        err = nfserrno(host_err);
        goto out_drop;
    }
    if (created) *created = true;
    if (iap->ia_size == 0) iap->ia_valid &= ~ATTR_SIZE;
    if (createmode >= 2) {
        // Replaces the client's attributes entirely: the file's times must hold the verifier and
        // nothing else for same_verf to match later.
        iap->ia_valid = ATTR_MTIME | ATTR_ATIME | ATTR_MTIME_SET | ATTR_ATIME_SET;
        iap->ia_mtime.tv_sec = v_mtime;
        iap->ia_atime.tv_sec = v_atime;
        iap->ia_mtime.tv_nsec = 0;
        iap->ia_atime.tv_nsec = 0;
    }
set_attr:
    // The attributes change under the mount write reference taken above,
    // as the create itself did.
    err = nfsd_create_setattr(rqstp, resfhp, iap);
    if (!err) err = nfserrno(commit_metadata(fhp));
    if (!err) err = fh_update(resfhp);
    goto out;
out_drop:
    fh_put_write(fhp);
out:
    fh_unlock_object(fhp);
    dput(dchild);
    fh_put_write(fhp);
    return err;
}

u32 nfsd_symlink(svc_rqst* rqstp, svc_fh* fhp, const char* fname, int flen, const char* target, svc_fh* resfhp) {
    if (!flen || target[0] == '\0') return nfs_status(NFSERR_NOENT);
    if (is_dot_name(fname, flen)) return nfs_status(NFSERR_EXIST);
    u32 err = fh_verify(rqstp, fhp, S_IFDIR, NFSD_ACC_CREATE);
    if (err) return err;
    int host_err = fh_get_write(fhp);
    if (host_err) return nfserrno(host_err);
    fh_lock(fhp);
    dentry* dnew = lookup_one_len(fname, fhp->fh_dentry, flen);
    if (IS_ERR(dnew)) {
        fh_unlock_object(fhp);
        fh_put_write(fhp);
        return nfserrno(static_cast<int>(PTR_ERR(dnew)));
    }
    host_err = vfs_symlink(fhp->fh_dentry->d_inode, dnew, target);
    err = nfserrno(host_err);
    if (!err) err = nfserrno(commit_metadata(fhp));
    fh_unlock_object(fhp);
    fh_put_write(fhp);
    // Composed after the link was made, so the handle can describe the new inode. It is built even
    // after a failure, but its error counts only if there was none before.
    u32 cerr = fh_compose(resfhp, fhp->fh_export, dnew, fhp);
    dput(dnew);
    if (!err) err = cerr;
    return err;
}

u32 nfsd_link(svc_rqst* rqstp, svc_fh* ffhp, const char* name, int len, svc_fh* tfhp) {
    u32 err = fh_verify(rqstp, ffhp, S_IFDIR, NFSD_ACC_CREATE);
    if (err) return err;
    // No type and no rights are asked of the link's target, so directories are turned away by the
    // test below.
    err = fh_verify(rqstp, tfhp, 0, NFSD_ACC_NOP);
    if (err) return err;
    if (S_ISDIR(tfhp->fh_dentry->d_inode->i_mode)) return nfs_status(NFSERR_ISDIR);
    if (!len) return nfs_status(NFSERR_PERM);
    if (is_dot_name(name, len)) return nfs_status(NFSERR_EXIST);
    int host_err = fh_get_write(tfhp);
    if (host_err) return nfserrno(host_err);
    fh_lock(ffhp);
    dentry* dnew = lookup_one_len(name, ffhp->fh_dentry, len);
    if (IS_ERR(dnew)) {
        err = nfserrno(static_cast<int>(PTR_ERR(dnew)));
        goto out_unlock;
    }
    if (!tfhp->fh_dentry->d_inode) {
        err = nfs_status(NFSERR_NOENT);
        dput(dnew);
        goto out_unlock;
    }
    host_err = vfs_link(tfhp->fh_dentry, ffhp->fh_dentry->d_inode, dnew, nullptr);
    if (!host_err) {
        // Two inodes changed: the directory gained an entry and the target a higher link count.
        // Both must be flushed before success is reported.
        err = nfserrno(commit_metadata(ffhp));
        if (!err) err = nfserrno(commit_metadata(tfhp));
    } else if (host_err == -EXDEV && rqstp->version_number == 2) {
        err = nfs_status(NFSERR_ACCES);
    } else {
        err = nfserrno(host_err);
    }
    dput(dnew);
out_unlock:
    fh_unlock_object(ffhp);
    fh_put_write(tfhp);
    return err;
}

u32 nfsd_rename(svc_rqst* rqstp, svc_fh* ffhp, const char* fname, int flen, svc_fh* tfhp, const char* tname,
                int tlen) {
    u32 err = fh_verify(rqstp, ffhp, S_IFDIR, NFSD_ACC_REMOVE);
    if (err) return err;
    err = fh_verify(rqstp, tfhp, S_IFDIR, NFSD_ACC_CREATE);
    if (err) return err;
    dentry* fdentry = ffhp->fh_dentry;
    dentry* tdentry = tfhp->fh_dentry;
    if (!flen || is_dot_name(fname, flen) || !tlen || is_dot_name(tname, tlen)) return nfs_status(NFSERR_PERM);
    int host_err = fh_get_write(ffhp);
    if (host_err) return nfserrno(host_err);
    // Both parents are locked in one call, which orders the locks so that two opposite renames
    // cannot deadlock. trap is the child through which one directory contains the other, or null
    // if neither does.
    dentry* trap = lock_rename(tdentry, fdentry);
    ffhp->fh_locked = tfhp->fh_locked = true;
    // Because fh_lock is not used here, the attributes from before the change are saved by hand.
    // This happens under the locks, so the client can tell whether someone else changed the
    // directories.
    svc_fh* both[] = {ffhp, tfhp};
    for (svc_fh* f : both) {
        inode* i = f->fh_dentry->d_inode;
        f->pre.mtime = i->i_mtime;
        f->pre.ctime = i->i_ctime;
        f->pre.size = i->i_size;
        f->fh_pre_saved = true;
    }
    dentry* odentry = lookup_one_len(fname, fdentry, flen);
    dentry* ndentry = nullptr;
    host_err = static_cast<int>(PTR_ERR(odentry));
    if (IS_ERR(odentry)) goto out_nfserr;
    // From here on, the error is set before the test it belongs to, and each label releases just
    // what was obtained up to that jump.
    host_err = -ENOENT;
    if (!odentry->d_inode) goto out_dput_old;
    host_err = -EINVAL;
    // The source contains the target directory, so the move would put a directory inside itself.
    if (odentry == trap) goto out_dput_old;
    ndentry = lookup_one_len(tname, tdentry, tlen);
    host_err = static_cast<int>(PTR_ERR(ndentry));
    if (IS_ERR(ndentry)) goto out_dput_old;
    host_err = -ENOTEMPTY;
    // The new name is an ancestor of the source directory, so it cannot be empty.
    if (ndentry == trap) goto out_dput_new;
    host_err = -EXDEV;
    // A rename must stay within one mount and one export, even if both exports lie on the same
    // file system.
    if (ffhp->fh_export->ex_path.mnt != tfhp->fh_export->ex_path.mnt) goto out_dput_new;
    if (ffhp->fh_export->ex_path.dentry != tfhp->fh_export->ex_path.dentry) goto out_dput_new;
    host_err = vfs_rename(fdentry->d_inode, odentry, tdentry->d_inode, ndentry, nullptr, 0);
    if (!host_err) {
        host_err = commit_metadata(tfhp);
        if (!host_err) host_err = commit_metadata(ffhp);
    }
out_dput_new:
    dput(ndentry);
out_dput_old:
    dput(odentry);
out_nfserr:
    err = nfserrno(host_err);
    // The attributes from after the change are taken before the locks are dropped, so they
    // describe this rename and no later one.
    fill_post_wcc(ffhp);
    fill_post_wcc(tfhp);
    unlock_rename(tdentry, fdentry);
    ffhp->fh_locked = tfhp->fh_locked = false;
    fh_put_write(ffhp);
    return err;
}

u32 nfsd_unlink(svc_rqst* rqstp, svc_fh* fhp, int type, const char* fname, int flen) {
    if (!flen || is_dot_name(fname, flen)) return nfs_status(NFSERR_ACCES);
    u32 err = fh_verify(rqstp, fhp, S_IFDIR, NFSD_ACC_REMOVE);
    if (err) return err;
    int host_err = fh_get_write(fhp);
    if (host_err) return nfserrno(host_err);
    fh_lock(fhp);
    dentry* dparent = fhp->fh_dentry;
    inode* dirp = dparent->d_inode;
    dentry* rdentry = lookup_one_len(fname, dparent, flen);
    if (IS_ERR(rdentry)) return nfserrno(static_cast<int>(PTR_ERR(rdentry)));
    if (!rdentry->d_inode) {
        dput(rdentry);
        return nfs_status(NFSERR_NOENT);
    }
    // A type of 0 lets the object decide. Otherwise the caller's type picks the operation, and
    // vfs_unlink or vfs_rmdir refuses an object that does not suit it.
    if (!type) type = rdentry->d_inode->i_mode & S_IFMT;
    if (type != S_IFDIR)
        host_err = vfs_unlink(dirp, rdentry, nullptr);
    else
        host_err = vfs_rmdir(dirp, rdentry);
    if (!host_err) host_err = commit_metadata(fhp);
    dput(rdentry);
    return nfserrno(host_err);
}

// ---- directory walk ----

namespace {

// One directory entry as buffered between reading the directory and encoding the reply. The name
// follows the fixed part directly and has no terminator, so namlen is needed to read it.
struct buffered_dirent {
    u64 ino;
    loff_t offset;
    int namlen;
    unsigned d_type;
    char name[];
};

struct readdir_data {
    readdir_ctx ctx;
    char* dirent;
    size_t used;
    bool full;
};

int nfsd_buffered_filldir(readdir_ctx* ctx, const char* name, int namlen, loff_t offset, u64 ino, unsigned type) {
    auto* buf = container_of(ctx, readdir_data, ctx);
    // Rounds the record up to 8 bytes so that the next one is aligned: a 24-byte header with a
    // 5-byte name takes 32 bytes. nfsd_readdir repeats this sum to step through the buffer, so the
    // two must agree.
    size_t reclen = (sizeof(buffered_dirent) + static_cast<size_t>(namlen) + 7) & ~size_t{7};
    if (buf->used + reclen > PAGE_SIZE) {
        // Marks the stop as a full buffer, which lets nfsd_readdir tell it from a real error of
        // the file system.
        buf->full = true;
        return -EINVAL;
    }
    auto* de = reinterpret_cast<buffered_dirent*>(buf->dirent + buf->used);
    de->namlen = namlen;
    de->offset = offset;
    de->ino = ino;
    de->d_type = type;
    memcpy(de->name, name, static_cast<size_t>(namlen));
    buf->used += reclen;
    return 0;
}

}  // namespace

// Works in rounds: iterate_dir fills a page with entries, then func encodes them one by one. This
// keeps func, which may look names up, out of the file system's own directory walk.
u32 nfsd_readdir(svc_rqst* rqstp, svc_fh* fhp, loff_t* offsetp, readdir_status* cdp, nfsd_filldir_t func) {
    int may = NFSD_ACC_READ;
    if (rqstp->version_number > 2) may |= NFSD_ACC_64BIT_COOKIE;
    file* f;
    u32 err = nfsd_open(rqstp, fhp, S_IFDIR, may, &f);
    if (err) return err;
    loff_t offset = vfs_llseek(f, *offsetp, 0);
    int host_err = 0;
    readdir_data buf = {};
    buf.ctx.actor = nfsd_buffered_filldir;
    buf.dirent = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (offset < 0) {
        host_err = static_cast<int>(offset);
        goto done;
    }
    if (!buf.dirent) {
        host_err = -ENOMEM;
        goto done;
    }
    offset = *offsetp;
    for (;;) {
        // Assumes the end of the directory until func accepts an entry and sets nfs_ok. If a round
        // finds no entries, this value remains and tells the encoder that the listing is complete.
        cdp->err = nfs_status(NFSERR_EOF);
        buf.used = 0;
        buf.full = false;
        host_err = iterate_dir(f, &buf.ctx);
        if (buf.full) host_err = 0;
        if (host_err < 0) break;
        size_t size = buf.used;
        if (!size) break;
        inode* di = file_inode(f);
        // iterate_dir has released the directory's lock by now, and a func that looks up names
        // needs it held. The wait can be ended by a fatal signal.
        host_err = mutex_lock_killable(&di->i_mutex);
        if (host_err) break;
        auto* de = reinterpret_cast<buffered_dirent*>(buf.dirent);
        while (size > 0) {
            // Noted before func runs, so if the entry is refused, the next request starts again at
            // that same entry.
            offset = de->offset;
            if (func(cdp, de->name, de->namlen, de->offset, de->ino, de->d_type)) break;
            if (cdp->err != nfs_ok) break;
            size_t reclen = (sizeof(*de) + static_cast<size_t>(de->namlen) + 7) & ~size_t{7};
            size -= reclen;
            de = reinterpret_cast<buffered_dirent*>(reinterpret_cast<char*>(de) + reclen);
        }
        mutex_unlock(&di->i_mutex);
        // Bytes left over mean that func stopped early, so offset must keep the refused entry's
        // position. Only a fully used buffer moves on to where the directory walk stands.
        if (size > 0) break;
        offset = vfs_llseek(f, 0, 1);
    }
done:
    kfree(buf.dirent);
    if (host_err) {
        err = nfserrno(host_err);
    } else {
        *offsetp = offset;
        err = cdp->err;
        // The end of the directory and a full reply are normal ways to stop, so they count as
        // success. cdp->err keeps the value, from which nfssvc_encode_readdirres sets its end
        // marker.
        if (err == nfs_status(NFSERR_EOF) || err == nfs_status(NFSERR_TOOSMALL)) err = 0;
    }
    nfsd_close(f);
    return err;
}

}  // namespace nfsd
