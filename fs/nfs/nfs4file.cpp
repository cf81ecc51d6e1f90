// Opening and closing version-4 files: an open becomes OPEN by name
// under its parent (or reuses the open state the owner already holds for
// the file when it allows the mode), a close the last of its mode
// becomes OPEN_DOWNGRADE, and the last of all CLOSE. Each owner's calls
// are ordered by its sequence mutex; the mutex is let go before an error
// is handled, since recovery reopens the owner's states under it.
#include <ulvek/cred.h>
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/filelock.h>
#include <ulvek/fs.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <ulvek/pagemap.h>
#include <ulvek/splice.h>
#include <uapi/ulvek/falloc.h>

#include "fscache.h"
#include "nfs4_fs.h"

namespace nfs {

u32 share_to_fmode(u32 share) {
    u32 m = 0;
    if (share & SHARE_ACCESS_READ) m |= FMODE_READ;
    if (share & SHARE_ACCESS_WRITE) m |= FMODE_WRITE;
    return m;
}

u32 fmode_to_share(u32 fmode) {
    u32 s = 0;
    if (fmode & FMODE_READ) s |= SHARE_ACCESS_READ;
    if (fmode & FMODE_WRITE) s |= SHARE_ACCESS_WRITE;
    return s ? s : SHARE_ACCESS_READ;
}

namespace {

// Fresh attempts of an OPEN after a bad sequence id or stateid.
constexpr u32 NFS4_OPEN_RETRIES = 10;

u32 held_share(const nfs4_state* st) {
    u32 s = 0;
    if (st->n_rdonly) s |= SHARE_ACCESS_READ;
    if (st->n_wronly) s |= SHARE_ACCESS_WRITE;
    if (st->n_rdwr || st->create_hold) s |= SHARE_ACCESS_BOTH;
    return s;
}

void count_open(nfs4_state* st, u32 share) {
    if (share == SHARE_ACCESS_BOTH)
        st->n_rdwr++;
    else if (share == SHARE_ACCESS_WRITE)
        st->n_wronly++;
    else
        st->n_rdonly++;
}

nfs4_state* install_state(inode* i, nfs4_state_owner* sp, const nfs4_stateid* sid, u32 share, bool posix) {
    nfs_inode* ni = NFS_I(i);
    nfs4_state* st = nfs4_find_state(i, sp);
    if (!st) {
        st = static_cast<nfs4_state*>(kzalloc(sizeof(nfs4_state), GFP_KERNEL));
        if (!st) return nullptr;
        st->owner = sp;
        st->ino = i;  // the state lives no longer than the inode (evict closes it)
        INIT_LIST_HEAD(&st->locks);
        mutex_init(&st->lock_mutex);
        atomic_inc(&sp->count);
        list_add_tail(&st->owner_link, &sp->states);
        spin_lock(&ni->states_lock);
        list_add_tail(&st->inode_link, &ni->open_states);
        spin_unlock(&ni->states_lock);
    }
    spin_lock(&ni->states_lock);
    st->stateid = *sid;
    st->share |= share;
    st->opened |= 1u << share;
    st->posix_locks = posix;
    st->lost = false;
    spin_unlock(&ni->states_lock);
    return st;
}

// OPEN (and OPEN_CONFIRM) under the owner's mutex; the result's stateid,
// handle and attributes for the caller.
int do_open(nfs4_state_owner* sp, inode* dir, dentry* d, nfs4_open_args* a, nfs4_open_res* r, nfs_fh* fh,
            nfs_fattr* f, mds_threshold* threshold) {
    nfs_server* s = sp->server;
    nfs4_client* c4 = NFS4_CLIENT(s);
    a->seqid = sp->seqid;
    a->clientid = c4->clientid;
    a->owner_id = sp->id;
    a->claim = CLAIM_NULL;
    a->name = &d->d_name;
    nfs4_compound c;
    nfs4_compound_init(&c, nullptr, 0);
    c.seq.cache_this = true;
    nfs4_add_op(&c, OP_PUTFH)->fh = NFS_FH(dir);
    nfs4_op* op = nfs4_add_op(&c, OP_OPEN);
    op->open.args = a;
    op->open.res = r;
    nfs4_add_op(&c, OP_GETFH)->getfh = fh;
    op = nfs4_add_op(&c, OP_GETATTR);
    op->getattr.mask = NFS4_SERVER_INFO(s)->getattr_mask;
    op->getattr.fattr = f;
    if (threshold) {
        op->getattr.mask.w[FA_MDSTHRESHOLD / 32] |= 1u << (FA_MDSTHRESHOLD % 32);
        op->getattr.threshold = threshold;
    }
    nfs_fattr_init(f);
    int st = nfs4_call_sync(s, nullptr, &c, P4_OPEN, nullptr);
    if (c.nres >= 2 || (c.nres == 1 && c.status)) nfs4_bump_seqid(sp, c.nres >= 2 ? 0 : st);
    if (st == -NFS4ERR_BAD_SEQID) nfs4_reset_state_owner(sp);
    if (st) return st;
    // An OPEN the server took without asking for a confirmation has
    // confirmed the owner's sequence as well.
    if (!(r->rflags & OPEN4_RESULT_CONFIRM)) sp->confirmed = true;
    if (r->rflags & OPEN4_RESULT_CONFIRM) {
        nfs4_compound cc;
        nfs4_compound_init(&cc, nullptr, 0);
        nfs4_add_op(&cc, OP_PUTFH)->fh = fh;
        nfs4_op* o = nfs4_add_op(&cc, OP_OPEN_CONFIRM);
        o->st.stateid = &r->stateid;
        o->st.seqid = sp->seqid;
        st = nfs4_call_sync(s, nullptr, &cc, P4_OPEN_CONFIRM, nullptr);
        if (cc.nres >= 1) nfs4_bump_seqid(sp, cc.nres >= 2 ? 0 : st);
        if (st) return st;
        sp->confirmed = true;
    }
    return 0;
}

// CLOSE of SID on FH (with NEW_SHARE, OPEN_DOWNGRADE to it), under the
// owner's mutex; SID becomes the stateid the server answered.
int close_stateid(nfs4_state_owner* sp, const nfs_fh* fh, nfs4_stateid* sid, u32 new_share) {
    nfs_server* s = sp->server;
    nfs4_compound c;
    nfs4_compound_init(&c, nullptr, 0);
    c.seq.cache_this = true;
    nfs4_add_op(&c, OP_PUTFH)->fh = fh;
    nfs4_op* op = nfs4_add_op(&c, new_share ? OP_OPEN_DOWNGRADE : OP_CLOSE);
    op->st.stateid = sid;
    op->st.seqid = sp->seqid;
    op->st.share_access = new_share;
    const int rc = new_share ? nfs4_call_sync(s, nullptr, &c, P4_DOWNGRADE, nullptr)
                             : nfs4_call_protected(s, NFS_SP4_MACH_CRED_CLEANUP, &c, P4_CLOSE);
    if (c.nres >= 1 && (c.nres >= 2 || c.status)) nfs4_bump_seqid(sp, c.nres >= 2 ? 0 : rc);
    if (rc == -NFS4ERR_BAD_SEQID) nfs4_reset_state_owner(sp);
    return rc;
}

// Only regular files are opened: an OPEN the server answered on anything
// else is given back at once and the open fails as the name's type says.
int open_type_error(nfs4_state_owner* sp, const nfs_fh* fh, nfs4_open_res* r, const nfs_fattr* f) {
    if (!(f->present & ATTR_HAS_TYPE) || S_ISREG(f->file_mode)) return 0;
    ignore_result(close_stateid(sp, fh, &r->stateid, 0));
    if (S_ISLNK(f->file_mode)) return -ELOOP;
    return S_ISDIR(f->file_mode) ? -EISDIR : -ENOTDIR;
}

int close_call(nfs4_state* st, u32 new_share) {
    nfs4_stateid sid;
    spin_lock(&NFS_I(st->ino)->states_lock);
    sid = st->stateid;
    spin_unlock(&NFS_I(st->ino)->states_lock);
    const int rc = close_stateid(st->owner, NFS_FH(st->ino), &sid, new_share);
    if (rc == 0) {
        spin_lock(&NFS_I(st->ino)->states_lock);
        st->stateid = sid;
        st->share = new_share;
        spin_unlock(&NFS_I(st->ino)->states_lock);
    }
    return rc;
}

// A CLOSE of a stateid the server no longer holds as ours (revoked,
// stale, old, unknown or expired) is done: nothing is left there to
// close, and recovering the state only to close it would be wasted.
// The owner's mutex is held, so no OPEN changed the stateid meanwhile.
bool close_refused(int rc) {
    switch (-rc) {
    case NFS4ERR_ADMIN_REVOKED: case NFS4ERR_STALE_STATEID: case NFS4ERR_OLD_STATEID: case NFS4ERR_BAD_STATEID:
    case NFS4ERR_EXPIRED:
        return true;
    default: return false;
    }
}

void free_state(nfs4_state* st) {
    nfs_inode* ni = NFS_I(st->ino);
    spin_lock(&ni->states_lock);
    list_del(&st->inode_link);
    spin_unlock(&ni->states_lock);
    list_del(&st->owner_link);
    nfs4_free_lock_states(st);
    nfs4_put_state_owner(st->owner);
    kfree(st);
}

}  // namespace

// Opens (or creates) D under DIR for SHARE on behalf of the caller's
// credential; the open state comes back counted once for that mode
// (create: held for the open that follows).
int nfs4_open_file(inode* dir, dentry* d, u32 share, bool create, u32 createmode, const iattr* attrs,
                   nfs4_state** out, nfs_fh* fh, nfs_fattr* f, bool* created, mds_threshold* threshold) {
    nfs_server* s = NFS_SERVER(dir);
    // An open made while the lease is being recovered would only be
    // refused: it waits for the manager first.
    if (const int err = nfs4_client_recover_expired_lease(NFS4_CLIENT(s))) return err;
    nfs4_state_owner* sp = nfs4_get_state_owner(s, current_cred()->fsuid);
    if (!sp) return -ENOMEM;
    nfs4_exception e = {};
    int rc;
    // One verifier for every attempt: a server that made the file for a
    // request whose reply we lost knows it by this, and answers as then.
    u32 verifier[2] = {static_cast<u32>(jiffies), static_cast<u32>(current->pid)};
    // A delegation that does not cover the mode goes back first: the
    // server would recall it before granting the open, and the opens it
    // serves become the server's own before a wider share joins them.
    if (inode* i = d->d_inode; i && !nfs4_have_delegation(i, share_to_fmode(share)))
        ignore_result(nfs4_inode_return_delegation(i));
    for (;;) {
        mutex_lock(&sp->seq_mutex);
        inode* i = d->d_inode;
        nfs4_state* st = i ? nfs4_find_state(i, sp) : nullptr;
        const u32 fmode = share_to_fmode(share);
        if (i && !create && (!st || (st->delegated && !st->lost)) && nfs4_have_delegation(i, fmode)) {
            // Served under the delegation: the server need not hear of it.
            nfs4_stateid deleg;
            if (nfs4_copy_delegation_stateid(i, fmode, &deleg)) {
                if (!st) {
                    st = install_state(i, sp, &deleg, share, true);
                    if (st) st->delegated = true;
                } else {
                    spin_lock(&NFS_I(i)->states_lock);
                    st->share |= share;
                    st->opened |= 1u << share;
                    spin_unlock(&NFS_I(i)->states_lock);
                }
                if (st) {
                    count_open(st, share);
                    mutex_unlock(&sp->seq_mutex);
                    *out = st;
                    nfs4_put_state_owner(sp);
                    return 0;
                }
            }
        }
        if (st && !create && !st->lost) {
            // A create's open not yet claimed stands for this open.
            if (st->create_hold) {
                st->create_hold--;
                count_open(st, share);
                mutex_unlock(&sp->seq_mutex);
                *out = st;
                nfs4_put_state_owner(sp);
                return 0;
            }
            if ((st->share & share) == share) {
                count_open(st, share);
                mutex_unlock(&sp->seq_mutex);
                *out = st;
                nfs4_put_state_owner(sp);
                // Close-to-open: this open sees the last close's data
                // (under a delegation nobody else wrote it).
                if (nfs4_have_delegation(i, fmode)) return 0;
                return __nfs_revalidate_inode(s, i);
            }
        }
        nfs4_open_args a = {};
        nfs4_open_res r = {};
        a.share_access = share | (st ? st->share : 0);
        a.create = create;
        a.createmode = createmode;
        a.attrs = attrs;
        memcpy(a.verifier, verifier, sizeof(a.verifier));
        rc = do_open(sp, dir, d, &a, &r, fh, f, threshold);
        if (rc == 0 && (rc = open_type_error(sp, fh, &r, f))) {
            mutex_unlock(&sp->seq_mutex);
            break;
        }
        if (rc == 0) {
            if (create) {
                nfs4_update_changeattr(dir, &r.cinfo);
                // The directory changed under the OPEN: the name is new.
                if (created) *created = r.cinfo.before != r.cinfo.after;
            }
            if (!d->d_inode) {
                rc = nfs_instantiate(d, fh, f);
            } else if (!fh_equal(fh, NFS_FH(d->d_inode))) {
                // The name now leads elsewhere: that open is not ours to keep.
                rc = -ESTALE;
            } else {
                ignore_result(nfs_refresh_inode(d->d_inode, f));
            }
            if (rc == 0) {
                st = install_state(d->d_inode, sp, &r.stateid, a.share_access,
                                   r.rflags & OPEN4_RESULT_LOCKTYPE_POSIX);
                if (!st) rc = -ENOMEM;
            }
            if (rc == 0) {
                if (create)
                    st->create_hold++;
                else
                    count_open(st, share);
                *out = st;
                nfs_inode_set_delegation(d->d_inode, &r);
                mutex_unlock(&sp->seq_mutex);
                break;
            }
            mutex_unlock(&sp->seq_mutex);
            break;
        }
        mutex_unlock(&sp->seq_mutex);
        // A name the server cannot hold names no file there.
        if (rc == -NFS4ERR_BADNAME && !create) {
            rc = -ENOENT;
            break;
        }
        // The owner was started afresh (a bad sequence id) or the
        // server lost track of a stateid: a new attempt sorts it out.
        if ((rc == -NFS4ERR_BAD_SEQID || rc == -NFS4ERR_BAD_STATEID) && ++e.tries <= NFS4_OPEN_RETRIES) {
            if (rc == -NFS4ERR_BAD_SEQID && __printk_ratelimit(__func__))
                pr_warn("NFS: v4 server %s  returned a bad sequence-id error!\n", s->owner_client->hostname);
            continue;
        }
        rc = nfs4_handle_exception(s, rc, &e);
        if (!e.retry) break;
    }
    nfs4_put_state_owner(sp);
    return rc;
}

// Gives back one open of SHARE (0: a create's hold). The server sees a
// smaller share or, for the last, CLOSE; the state goes either way.
void nfs4_close_state(nfs4_state* st, u32 share) {
    nfs4_state_owner* sp = st->owner;
    nfs_server* s = sp->server;
    atomic_inc(&sp->count);
    mutex_lock(&sp->seq_mutex);
    if (share == 0) {
        if (st->create_hold) st->create_hold--;
    } else if (share == SHARE_ACCESS_BOTH) {
        if (st->n_rdwr) st->n_rdwr--;
    } else if (share == SHARE_ACCESS_WRITE) {
        if (st->n_wronly) st->n_wronly--;
    } else if (st->n_rdonly) {
        st->n_rdonly--;
    }
    nfs4_exception e = {};
    for (;;) {
        const u32 want = held_share(st);
        if (want == st->share) break;
        // A smaller share must be one an OPEN asked for; else we keep
        // the larger one until the last close.
        if (want && !(st->opened & (1u << want))) break;
        if (st->lost || st->delegated || nfs4_server_given_up(s)) {
            // Nothing at the server to close: lost, or opened here under
            // a delegation; or a server given up on, which would hold the
            // closer (perhaps exiting) for good.
            if (!want) free_state(st);
            break;
        }
        if (!want) nfs4_release_lock_states(st);
        int rc = close_call(st, want);
        if (rc == 0 || (!want && close_refused(rc))) {
            if (!want) free_state(st);
            break;
        }
        mutex_unlock(&sp->seq_mutex);
        rc = nfs4_handle_exception(s, rc, &e);
        mutex_lock(&sp->seq_mutex);
        if (!e.retry) {
            // The server keeps what it keeps; we forget it.
            if (!held_share(st)) free_state(st);
            break;
        }
    }
    mutex_unlock(&sp->seq_mutex);
    nfs4_put_state_owner(sp);
}

namespace {

// A refusal of this open is the caller's answer. Anything else means the
// name may now lead elsewhere, or nowhere: the cached name goes, and
// the lookup is made again (the walk is retried on ESTALE).
int open_error(dentry* d, int err) {
    switch (err) {
    case -EPERM: case -EACCES: case -EDQUOT: case -ENOSPC: case -EROFS: return err;
    default: d_drop(d); return -ESTALE;
    }
}

int nfs4_file_open(inode* i, file* f) {
    nfs_inc_stats(NFS_SERVER(i), EV_VFS_OPEN);
    int err = nfs_check_flags(static_cast<int>(f->f_flags));
    if (!err) err = generic_file_open(i, f);
    if (err) return err;
    dentry* d = f->f_path.dentry;
    dentry* parent = dget_parent(d);
    nfs_fh* fh = nfs_alloc_fhandle();
    nfs_fattr* fattr = nfs_alloc_fattr();
    nfs4_state* st = nullptr;
    mds_threshold* threshold = nfs4_threshold_for_open(NFS_SERVER(i));
    err = -ENOMEM;
    if (fh && fattr) {
        err = nfs4_open_file(parent->d_inode, d, fmode_to_share(f->f_mode), false, 0, nullptr, &st, fh, fattr,
                             nullptr, threshold);
        if (err) err = open_error(d, err);
    }
    kfree(fh);
    nfs_free_fattr(fattr);
    dput(parent);
    if (err) {
        kfree(threshold);
        return err;
    }
    nfs_open_context* ctx = alloc_nfs_open_context(d, f->f_mode);
    if (IS_ERR(ctx)) {
        kfree(threshold);
        nfs4_close_state(st, fmode_to_share(f->f_mode));
        return static_cast<int>(PTR_ERR(ctx));
    }
    nfs4_threshold_to_context(NFS_SERVER(i), ctx, threshold);
    ctx->v4_state = st;
    nfs_file_set_open_context(f, ctx);
    put_nfs_open_context(ctx);
    nfs_fscache_open_file(i, f);
    return 0;
}

int nfs4_file_release(inode* i, file* f) {
    nfs_inc_stats(NFS_SERVER(i), EV_VFS_RELEASE);
    auto* st = static_cast<nfs4_state*>(nfs_file_v4_state(f));
    if (st) nfs4_close_state(st, fmode_to_share(f->f_mode));
    nfs_release(i, f);
    if (list_empty(&NFS_I(i)->open_states)) pnfs_close_layout(i);
    return 0;
}

// Not had by the server: the caller falls back or refuses, and the mount
// asks no more.
bool range_unsupported(int err) { return err == -NFS4ERR_NOTSUPP || err == -ENOTSUPP; }

// A 4.2 range operation on F's file under the stateid for SHARE, sent
// again while the exception handler says so (a busy server, its grace
// period, a state to recover). BUILD adds the operations after PUTFH;
// SENT sees each answer and the compound first. An operation the server
// has not is returned as it stands.
template <typename Build, typename Sent>
int range_call(file* f, u32 share, u32 proc, Build build, Sent sent) {
    inode* i = file_inode(f);
    nfs_server* s = NFS_SERVER(i);
    nfs4_exception e = {};
    e.state = static_cast<nfs4_state*>(nfs_file_v4_state(f));
    e.ino = i;
    int err;
    do {
        nfs4_stateid sid;
        const nfs4_stateid* used = nfs4_select_rw_stateid(i, share, &sid);
        if (!used) return -EIO;
        nfs4_compound c;
        nfs4_compound_init(&c, nullptr, 0);
        nfs4_add_op(&c, OP_PUTFH)->fh = NFS_FH(i);
        build(&c, used);
        err = nfs4_call_sync(s, nullptr, &c, proc, nullptr);
        sent(err, c);
        if (range_unsupported(err)) return err;
        e.has_refused = (err == -NFS4ERR_BAD_STATEID || err == -NFS4ERR_ADMIN_REVOKED ||
                         err == -NFS4ERR_DELEG_REVOKED || err == -NFS4ERR_OPENMODE) && c.nres == 1;
        if (e.has_refused) e.refused = *used;
        err = nfs4_handle_exception(s, err, &e);
    } while (e.retry);
    return err;
}

// 4.2: where data and holes are is the server's to say; written pages go
// out first so that it knows them.
loff_t nfs4_file_llseek(file* f, loff_t offset, int whence) {
    inode* i = file_inode(f);
    nfs_server* s = NFS_SERVER(i);
    if ((whence != SEEK_DATA && whence != SEEK_HOLE) || s->owner_client->minor_version < 2 ||
        !(s->caps & CAP_SEEK))
        return nfs_file_llseek(f, offset, whence);
    if (offset < 0) return -ENXIO;
    int err = nfs_wb_all(i);
    if (err) return err;
    nfs4_seek_res r = {};
    err = range_call(f, SHARE_ACCESS_READ, P4_SEEK, [&](nfs4_compound* c, const nfs4_stateid* sid) {
        nfs4_op* op = nfs4_add_op(c, OP_SEEK);
        op->range.stateid = sid;
        op->range.offset = static_cast<u64>(offset);
        op->range.what = whence == SEEK_DATA ? 0 : 1;  // content: data 0, hole 1
        op->range.res = &r;
    }, [](int, const nfs4_compound&) {});
    if (range_unsupported(err)) {
        s->caps &= ~CAP_SEEK;
        return nfs_file_llseek(f, offset, whence);
    }
    if (err) return err;
    if (r.offset > static_cast<u64>(i->i_sb->s_maxbytes)) return -ENXIO;
    return vfs_setpos(f, static_cast<loff_t>(r.offset), i->i_sb->s_maxbytes);
}

// 4.2: ALLOCATE for a plain allocation, DEALLOCATE for a punched hole.
// A server that has not the operation is not asked again on this mount;
// one that is busy, or wants our state recovered first, is waited for.
long nfs42_fallocate(file* f, int mode, loff_t offset, loff_t len) {
    inode* i = file_inode(f);
    nfs_server* s = NFS_SERVER(i);
    if (!S_ISREG(i->i_mode) || s->owner_client->minor_version < 2) return -EOPNOTSUPP;
    const bool punch = mode == (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE);
    if (!punch && mode != 0) return -EOPNOTSUPP;
    const u32 cap = punch ? CAP_DEALLOCATE : CAP_ALLOCATE;
    if (!(s->caps & cap)) return -EOPNOTSUPP;
    if (offset < 0 || len <= 0) return -EINVAL;
    // The file size limit holds for the end of the range, as for a write.
    int err = inode_newsize_ok(i, offset + len);
    if (err) return err;
    nfs_fattr* fattr = nfs_alloc_fattr();
    if (!fattr) return -ENOMEM;
    // No truncation or write of the size may come between the call and
    // the size its reply gives the inode.
    mutex_lock(&i->i_mutex);
    err = nfs_wb_all(i);
    if (!err) err = range_call(f, SHARE_ACCESS_WRITE, punch ? P4_DEALLOCATE : P4_ALLOCATE,
                     [&](nfs4_compound* c, const nfs4_stateid* sid) {
        nfs4_op* op = nfs4_add_op(c, punch ? OP_DEALLOCATE : OP_ALLOCATE);
        op->range.stateid = sid;
        op->range.offset = static_cast<u64>(offset);
        op->range.length = static_cast<u64>(len);
        op = nfs4_add_op(c, OP_GETATTR);
        op->getattr.mask = NFS4_SERVER_INFO(s)->getattr_mask;
        op->getattr.fattr = fattr;
        nfs_fattr_init(fattr);
    }, [&](int st, const nfs4_compound& c) {
        if (st == 0 || c.nres >= 2) {
            if (punch) truncate_pagecache_range(i, offset, offset + len - 1);
            ignore_result(nfs_post_op_update_inode_force_wcc(i, fattr));
        }
    });
    mutex_unlock(&i->i_mutex);
    if (range_unsupported(err)) {
        s->caps &= ~cap;
        err = -EOPNOTSUPP;
    }
    nfs_free_fattr(fattr);
    return err;
}

// A lock owner whose lock went with an expired lease gets EIO for its
// I/O until it unlocks: the range may have been another's meanwhile.
bool lock_lost(kiocb* iocb) {
    auto* st = static_cast<nfs4_state*>(nfs_file_v4_state(iocb->ki_filp));
    if (!st || list_empty(&st->locks)) return false;
    return nfs4_lock_lost(st, current->files) || nfs4_lock_lost(st, iocb->ki_filp);
}

ssize_t nfs4_file_read(kiocb* iocb, iov_iter* to) { return lock_lost(iocb) ? -EIO : nfs_file_read(iocb, to); }
ssize_t nfs4_file_write(kiocb* iocb, iov_iter* from) { return lock_lost(iocb) ? -EIO : nfs_file_write(iocb, from); }

// What went to the data servers counts once the metadata server has the
// size it gave the file.
int nfs4_file_fsync(file* f, loff_t start, loff_t end, int datasync) {
    const int err = nfs_file_fsync(f, start, end, datasync);
    return err ? err : pnfs_layoutcommit_inode(file_inode(f), true);
}

}  // namespace

const file_operations nfs4_file_operations = {
    .llseek = nfs4_file_llseek,
    .read = new_sync_read,
    .write = new_sync_write,
    .read_iter = nfs4_file_read,
    .write_iter = nfs4_file_write,
    .mmap = nfs_file_mmap,
    .open = nfs4_file_open,
    .flush = nfs_file_flush,
    .release = nfs4_file_release,
    .fsync = nfs4_file_fsync,
    .check_flags = nfs_check_flags,
    .splice_write = iter_file_splice_write,
    .splice_read = nfs_file_splice_read,
    .fallocate = nfs42_fallocate,
    .lock = nfs4_file_lock,
    .flock = nfs4_file_flock,
    .setlease = simple_nosetlease,
};

}  // namespace nfs
