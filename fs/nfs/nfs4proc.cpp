// The version-4 operations: each builds one COMPOUND (the file handle
// first, the attributes it changes after), sends it, and hands a failure
// to the exception handler, which waits out a busy or grace-bound server
// and recovers a lost lease before the call is built and sent again.
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fs_struct.h>
#include <ulvek/jiffies.h>
#include <ulvek/moduleparam.h>
#include <ulvek/namei.h>
#include <ulvek/pagemap.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/auth.h>
#include <ulvek/sunrpc/clnt.h>
#include <ulvek/sunrpc/sched.h>
#include <ulvek/sunrpc/xprt.h>
#include <ulvek/xattr.h>

#include "nfs4_fs.h"
#include "pnfs.h"

namespace nfs {

namespace {

// A synchronous call takes its slot in its task, in turn with the
// asynchronous ones. The credential a call was bound to is known only to
// its task: the done step keeps it for a caller that asks whose context
// answered.
void sync_call_prepare(rpc_task* task, void* data) {
    auto* c = static_cast<nfs4_compound*>(data);
    nfs4_client* c4 = c->client;
    if (c4->session && !c->sessionless && nfs4_setup_sequence_async(c4, &c->seq, c->seq.cache_this, task)) return;
    rpc_call_start(task);
}

void sync_call_done(rpc_task* task, void* data) {
    auto* c = static_cast<nfs4_compound*>(data);
    if (!nfs4_sequence_done(task, c->client, &c->seq)) return;
    // A lease renewal the server put off is asked again in a while, by
    // the task itself: the renewer and the state manager wait for it.
    if (c->renewal && task->status == -NFS4ERR_DELAY && rpc_restart_call_prepare(task)) {
        rpc_delay(task, NFS4_SEQUENCE_DELAY);
        return;
    }
    if (c->sent_cred && task->status == 0 && task->rqst && task->rqst->bound_cred)
        *c->sent_cred = get_rpccred(task->rqst->bound_cred);
}
constexpr rpc_call_ops sync_call_ops = {sync_call_prepare, sync_call_done, nullptr, nullptr};

}  // namespace

// One COMPOUND on the client's transport (or the mount's clone): on 4.1
// headed by SEQUENCE on a slot of the session.
int nfs4_call(nfs4_client* c4, rpc_clnt* clnt, nfs4_compound* c, u32 proc, rpc_cred* cred) {
    c->minorversion = c4->clp->minor_version;
    c->client = c4;
    // The manager's calls are recovery's own: they go out while it keeps
    // the session drained.
    if (nfs4_is_state_manager(c4)) c->seq.privileged = true;
    c->seq.session = nullptr;
    c->seq.slot = nullptr;
    if (c->sent_cred) *c->sent_cred = nullptr;
    const unsigned long sent = jiffies;
    rpc_message msg = {&nfs4_procedures[proc], c, c, cred ? cred : c->cred};
    rpc_task_params p = {};
    p.client = clnt ? clnt : c4->clp->rpc;
    p.message = &msg;
    p.call_ops = &sync_call_ops;
    p.call_data = c;
    rpc_task* task = rpc_run_task(&p);
    int st;
    if (IS_ERR(task)) {
        st = static_cast<int>(PTR_ERR(task));
    } else {
        st = task->status;
        rpc_put_task(task);
    }
    nfs4_call_finish(c4, c, proc, st, sent);
    return st;
}

// What every reply (or failure) of a COMPOUND sent at SENT ends with,
// its slot given back (and what SEQUENCE said of the connection and our
// state heard) in the task's done step: the lease renewed.
void nfs4_call_finish(nfs4_client* c4, nfs4_compound* c, u32 proc, int st, unsigned long sent) {
    const bool sequenced = c->seq.done;
    // A reply the server made for our client id renews the lease: on 4.1
    // any SEQUENCE that passed, on 4.0 the calls that carry state.
    if (st >= 0 && (sequenced || proc == P4_OPEN || proc == P4_CLOSE || proc == P4_READ || proc == P4_WRITE ||
                    proc == P4_LOCK || proc == P4_LOCKU || proc == P4_DOWNGRADE || proc == P4_OPEN_CONFIRM ||
                    proc == P4_DELEGRETURN))
        nfs4_renew_done(c4, sent);
}

int nfs4_call_sync(nfs_server* s, rpc_clnt* clnt, nfs4_compound* c, u32 proc, rpc_cred* cred) {
    return nfs4_call(NFS4_CLIENT(s), clnt ? clnt : s->rpc, c, proc, cred);
}

// A call of the client id's own, under its credential (the machine's,
// when the RPC layer has one, else the caller's), held for the call.
int nfs4_call_clid(nfs4_client* c4, nfs4_compound* c, u32 proc) {
    rpc_cred* cred = nfs4_get_clid_cred(c4);
    const int st = nfs4_call(c4, nullptr, c, proc, cred);
    put_rpccred(cred);
    return st;
}

bool nfs4_integrity_protected(const rpc_clnt* clnt) {
    if (IS_ERR_OR_NULL(clnt)) return false;
    const u32 f = clnt->auth->pseudoflavor;
    return f == RPC_AUTH_GSS_KRB5I || f == RPC_AUTH_GSS_KRB5P;
}

// State protection: when the server granted MODE, the operation goes out
// on the client's own transport under its machine credential instead of
// the caller's. Without integrity protection there the server cannot
// tell the machine from anyone, which is worth saying once.
bool nfs4_state_protect(nfs4_client* c4, unsigned mode, rpc_clnt** clnt, rpc_cred** cred) {
    spin_lock(&c4->lock);
    rpc_cred* mc = test_bit(mode, &c4->sp4_modes) ? c4->clp->machine_cred : nullptr;
    spin_unlock(&c4->lock);
    if (!mc) return false;
    WARN_ON_ONCE(!nfs4_integrity_protected(c4->clp->rpc));
    *clnt = c4->clp->rpc;
    *cred = mc;
    return true;
}

int nfs4_call_protected(nfs_server* s, unsigned mode, nfs4_compound* c, u32 proc) {
    rpc_clnt* clnt = nullptr;
    rpc_cred* cred = nullptr;
    ignore_result(nfs4_state_protect(NFS4_CLIENT(s), mode, &clnt, &cred));
    return nfs4_call_sync(s, clnt, c, proc, cred);
}

namespace {

// The stateid an operation went under, for telling recovery which state
// the server refused.
bool op_stateid(const nfs4_op* op, nfs4_stateid* out) {
    const nfs4_stateid* p = nullptr;
    switch (op->opnum) {
    case OP_READ: case OP_WRITE: p = op->rw.stateid; break;
    case OP_SETATTR: p = op->setattr.stateid; break;
    case OP_CLOSE: case OP_OPEN_DOWNGRADE: case OP_OPEN_CONFIRM: case OP_DELEGRETURN: p = op->st.stateid; break;
    case OP_LOCK: case OP_LOCKU: p = op->lock.args ? &op->lock.args->stateid : nullptr; break;
    case OP_SEEK: case OP_ALLOCATE: case OP_DEALLOCATE: p = op->range.stateid; break;
    default: break;
    }
    if (!p) return false;
    *out = *p;
    return true;
}

// The stateid the server refused with ST, from the operation that failed.
bool refused_stateid(int st, const nfs4_compound* c, nfs4_stateid* out) {
    return (st == -NFS4ERR_BAD_STATEID || st == -NFS4ERR_ADMIN_REVOKED || st == -NFS4ERR_OPENMODE ||
            st == -NFS4ERR_DELEG_REVOKED) &&
           c->nres < c->nops && op_stateid(&c->ops[c->nres], out);
}

// What a caller of run() takes as it stands: a server that wants another
// flavour (to negotiate), and a name whose file system lies elsewhere,
// met past the first lookup (a referral, for the lookup to follow).
constexpr u32 KEEP_WRONGSEC = 1, KEEP_REFERRAL = 2;

// Runs build-send-handle until the handler stops asking for more. With
// CLNT (a clone under another flavour) the call goes there; KEEP says
// which answers go back to the caller unhandled. A build that finds the call
// may not go out at all says why in *UNSENDABLE, which is the answer.
// HANDLE judges each failed attempt (nfs4_handle_exception's contract).
template <typename Build, typename Handle>
int run_handled(nfs_server* s, u32 proc, bool cache, Build build, Handle handle, rpc_clnt* clnt, u32 keep,
                const int* unsendable, nfs4_exception e) {
    int st;
    do {
        nfs4_compound c;
        nfs4_compound_init(&c, nullptr, 0);
        c.seq.cache_this = cache;
        build(&c);
        if (unsendable && *unsendable) return *unsendable;
        st = nfs4_call_sync(s, clnt, &c, proc, nullptr);
        if ((keep & KEEP_WRONGSEC) && st == -NFS4ERR_WRONGSEC) return st;
        if ((keep & KEEP_REFERRAL) && st == -NFS4ERR_MOVED && c.nres >= 2) return st;
        e.has_refused = refused_stateid(st, &c, &e.refused);
        st = handle(st, &e);
    } while (e.retry);
    return st;
}

template <typename Build>
int run(nfs_server* s, u32 proc, bool cache, Build build, rpc_clnt* clnt = nullptr, u32 keep = 0,
        const int* unsendable = nullptr, nfs4_exception e = {}) {
    return run_handled(s, proc, cache, build, [s](int st, nfs4_exception* ex) {
        return nfs4_handle_exception(s, st, ex);
    }, clnt, keep, unsendable, e);
}

void putfh(nfs4_compound* c, const nfs_fh* fh) { nfs4_add_op(c, OP_PUTFH)->fh = fh; }
void getattr(nfs4_compound* c, const nfs4_bitmap& mask, nfs_fattr* f, nfs4_fsinfo_attrs* fs = nullptr) {
    nfs4_op* op = nfs4_add_op(c, OP_GETATTR);
    op->getattr.mask = mask;
    op->getattr.fattr = f;
    op->getattr.fsinfo = fs;
}
const nfs4_bitmap& attr_mask(nfs_server* s) { return NFS4_SERVER_INFO(s)->getattr_mask; }
// The attributes after a change: asked for, but the change stands
// whether or not the server can give them.
void getattr_after(nfs4_compound* c, const nfs4_bitmap& mask, nfs_fattr* f) {
    getattr(c, mask, f);
    c->ops[c->nops - 1].optional = true;
}

// ---- security flavours ----

// The pseudo-flavour an entry of a flavour list stands for, or the
// maximum flavour when we cannot use it: other kinds than AUTH_NULL,
// AUTH_UNIX and RPCSEC_GSS, mechanisms we do not have, and flavours the
// mount's sec= list leaves out.
u32 usable_flavour(nfs_server* s, nfs4_secinfo_flavor* f) {
    if (f->flavor != RPC_AUTH_NULL && f->flavor != RPC_AUTH_UNIX && f->flavor != RPC_AUTH_GSS)
        return RPC_AUTH_MAXFLAVOR;
    const u32 pseudo = rpcauth_get_pseudoflavor(f->flavor, &f->gss);
    if (pseudo == RPC_AUTH_MAXFLAVOR || !nfs_auth_info_match(&s->auth_info, pseudo)) return RPC_AUTH_MAXFLAVOR;
    return pseudo;
}

// SECINFO and SECINFO_NO_NAME: over integrity-protected Kerberos first
// on the client's own transport under the client-id credential, whose
// answer no caller's credential can colour; where the server wants
// another flavour for that, on the mount's under the caller's. A server
// that asked for the machine credential for them gets it either way.
template <typename Build>
int secinfo_call(nfs_server* s, u32 proc, u32 keep, Build build) {
    nfs4_client* c4 = NFS4_CLIENT(s);
    rpc_clnt* clnt = nullptr;
    rpc_cred* cred = nullptr;
    rpc_cred* clid = nullptr;
    if (!nfs4_state_protect(c4, NFS_SP4_MACH_CRED_SECINFO, &clnt, &cred) &&
        nfs4_integrity_protected(c4->clp->rpc) && (clid = nfs4_get_clid_cred(c4))) {
        const int st = run(s, proc, false, [&](nfs4_compound* c) {
            c->cred = clid;
            build(c);
        }, c4->clp->rpc, KEEP_WRONGSEC);
        put_rpccred(clid);
        if (st != -NFS4ERR_WRONGSEC) return st;
    }
    return run(s, proc, false, [&](nfs4_compound* c) {
        c->cred = cred;
        build(c);
    }, clnt, keep);
}

// SECINFO of NAME in DIR.
int nfs4_proc_secinfo(inode* dir, const qstr* name, nfs4_secinfo_flavors* out) {
    return secinfo_call(NFS_SERVER(dir), P4_SECINFO, 0, [&](nfs4_compound* c) {
        putfh(c, NFS_FH(dir));
        nfs4_op* op = nfs4_add_op(c, OP_SECINFO);
        op->secinfo.name = name;
        op->secinfo.flavors = out;
    });
}

// A clone of CLNT under the first flavour the server accepts for NAME in
// DIR that we may use and that has a credential for the caller.
rpc_clnt* nfs4_negotiate_security(rpc_clnt* clnt, inode* dir, const qstr* name) {
    auto* list = static_cast<nfs4_secinfo_flavors*>(kmalloc(sizeof(nfs4_secinfo_flavors), GFP_KERNEL));
    if (!list) return static_cast<rpc_clnt*>(ERR_PTR(-ENOMEM));
    const int err = nfs4_proc_secinfo(dir, name, list);
    rpc_clnt* ret = static_cast<rpc_clnt*>(ERR_PTR(err ? err : -EPERM));
    for (u32 k = 0; !err && k < list->n; k++) {
        const u32 pseudo = usable_flavour(NFS_SERVER(dir), &list->f[k]);
        if (pseudo == RPC_AUTH_MAXFLAVOR) continue;
        rpc_clnt* c = rpc_clone_client_set_auth(clnt, pseudo);
        if (IS_ERR(c)) continue;
        rpc_cred* cred = rpcauth_lookupcred(c->auth, 0);
        if (IS_ERR_OR_NULL(cred)) {
            rpc_shutdown_client(c);
            continue;
        }
        put_rpccred(cred);
        ret = c;
        break;
    }
    kfree(list);
    return ret;
}

int nfs4_proc_getattr(nfs_server* s, nfs_fh* fh, nfs_fattr* f) {
    // A referral has no handle here: what stands for it keeps its
    // attributes until it is crossed.
    if (fh->length == 0) {
        nfs_fattr_init(f);
        return 0;
    }
    return run(s, P4_GETATTR, false, [&](nfs4_compound* c) {
        nfs_fattr_init(f);
        putfh(c, fh);
        getattr(c, attr_mask(s), f);
    });
}

int nfs4_proc_get_root(nfs_server* s, nfs_fh* fh, nfs_fsinfo_res* info) {
    return nfs4_proc_getattr(s, fh, info->fattr);
}

// The stateid a SETATTR goes under. A size change needs one that allows
// writing: a write delegation's, else the file's own open state, under
// the caller's lock if it holds one; a state whose recovery failed, or
// whose caller lost its lock with an expired lease, may not change the
// size at all (EBADF), lest the truncation reach the server anonymously.
int setattr_stateid(inode* i, const iattr* sattr, nfs4_stateid* out) {
    *out = zero_stateid;
    if (!(sattr->ia_valid & ATTR_SIZE)) {
        if (!nfs4_copy_delegation_stateid(i, FMODE_READ, out)) *out = zero_stateid;
        return 0;
    }
    if (nfs4_copy_delegation_stateid(i, FMODE_WRITE, out)) return 0;
    auto* st = (sattr->ia_valid & ATTR_FILE) && sattr->ia_file
                   ? static_cast<nfs4_state*>(nfs_file_v4_state(sattr->ia_file))
                   : nullptr;
    if (!st) {
        // By path: any open of the file that allows writing.
        nfs4_stateid sid;
        const nfs4_stateid* p = nfs4_select_rw_stateid(i, SHARE_ACCESS_WRITE, &sid);
        if (!p) return -EBADF;
        *out = *p;
        return 0;
    }
    if (st->lost) return -EBADF;
    // The caller's record locks, else those owned by the open file.
    const void* const owners[] = {current->files, sattr->ia_file};
    for (const void* owner : owners) {
        const int err = nfs4_lock_stateid(st, owner, out);
        if (err == -EIO) return -EBADF;
        if (err == 0) return 0;
    }
    spin_lock(&NFS_I(i)->states_lock);
    *out = st->stateid;
    spin_unlock(&NFS_I(i)->states_lock);
    return 0;
}

// A SETATTR the server refused as not allowed by the open it went under.
// A size change through an open that cannot write is the caller's fault
// (EACCES for the truncation of an open, else EBADF), not something to
// recover from; anything else is the exception handler's.
int setattr_openmode(nfs_server* s, const iattr* a, nfs4_exception* e) {
    static bool warned;
    if (!(a->ia_valid & ATTR_SIZE) && !warned) {
        warned = true;
        pr_warn("NFSv4: server %s is incorrectly applying open mode checks to a SETATTR that is not changing "
                "file size.\n", s->owner_client->hostname);
    }
    e->retry = false;
    if (e->state && !(e->state->share & SHARE_ACCESS_WRITE)) return (a->ia_valid & ATTR_OPEN) ? -EACCES : -EBADF;
    return nfs4_handle_exception(s, -NFS4ERR_OPENMODE, e);
}

int nfs4_proc_setattr(dentry* d, nfs_fattr* f, iattr* sattr) {
    inode* i = d->d_inode;
    nfs_server* s = NFS_SERVER(i);
    // The server sets the times of a file an open truncates itself.
    if (sattr->ia_valid & ATTR_OPEN) sattr->ia_valid &= ~(ATTR_MTIME | ATTR_CTIME);
    if ((sattr->ia_valid & ~(ATTR_FILE | ATTR_OPEN)) == 0) return 0;
    nfs4_stateid sid;
    int err = 0;
    nfs4_exception e = {};
    e.ino = i;
    if ((sattr->ia_valid & ATTR_FILE) && sattr->ia_file)
        e.state = static_cast<nfs4_state*>(nfs_file_v4_state(sattr->ia_file));
    nfs4_owner_names* names = nullptr;
    if (sattr->ia_valid & (ATTR_UID | ATTR_GID)) {
        names = static_cast<nfs4_owner_names*>(kmalloc(sizeof(nfs4_owner_names), GFP_KERNEL));
        if (!names) return -ENOMEM;
    }
    const int st = run_handled(s, P4_SETATTR, true, [&](nfs4_compound* c) {
        nfs_fattr_init(f);
        // Through an open file, as whoever opened it.
        c->cred = nfs_iattr_opener_cred(sattr);
        err = setattr_stateid(i, sattr, &sid);
        putfh(c, NFS_FH(i));
        nfs4_op* op = nfs4_add_op(c, OP_SETATTR);
        op->setattr.stateid = &sid;
        op->setattr.attrs = sattr;
        // Again at each attempt: a server that refused raw ids gets names.
        if (names) {
            if (sattr->ia_valid & ATTR_UID)
                names->owner_len = nfs_map_uid_to_name(s, sattr->ia_uid, names->owner, sizeof(names->owner));
            if (sattr->ia_valid & ATTR_GID)
                names->group_len = nfs_map_gid_to_group(s, sattr->ia_gid, names->group, sizeof(names->group));
            op->setattr.names = names;
        }
        getattr_after(c, attr_mask(s), f);
    }, [&](int status, nfs4_exception* ex) {
        if (status == -NFS4ERR_OPENMODE) return setattr_openmode(s, sattr, ex);
        return nfs4_handle_exception(s, status, ex);
    }, nullptr, 0, &err, e);
    kfree(names);
    if (st == 0) nfs_setattr_update_inode(i, sattr, f);
    return st;
}

int nfs4_proc_lookup(inode* dir, const qstr* name, nfs_fh* fh, nfs_fattr* f) {
    rpc_clnt* clnt = nullptr;
    const int st = nfs4_proc_lookup_mountpoint(dir, name, fh, f, &clnt);
    if (st || !clnt) return st;
    rpc_shutdown_client(clnt);
    // Reached only under another flavour: a directory that stands for a
    // submount with that flavour until it is crossed.
    f->present |= ATTR_HAS_TYPE | ATTR_HAS_MODE | ATTR_HAS_LINKS | ATTR_IS_MOUNTPOINT;
    f->file_mode = S_IFDIR | 0555;
    f->link_count = 2;
    return 0;
}

int nfs4_proc_access(inode* i, const cred*, int* mask) {
    u32 want = 0;
    if (*mask & PERM_READ) want |= ACCESS4_READ;
    if (S_ISDIR(i->i_mode)) {
        if (*mask & PERM_WRITE) want |= ACCESS4_MODIFY | ACCESS4_EXTEND | ACCESS4_DELETE;
        if (*mask & PERM_EXEC) want |= ACCESS4_LOOKUP;
    } else {
        if (*mask & PERM_WRITE) want |= ACCESS4_MODIFY | ACCESS4_EXTEND;
        if (*mask & PERM_EXEC) want |= ACCESS4_EXECUTE;
    }
    nfs_server* s = NFS_SERVER(i);
    nfs_fattr* f = nfs_alloc_fattr();
    if (!f) return -ENOMEM;
    u32 granted = 0;
    const int st = run(s, P4_ACCESS, false, [&](nfs4_compound* c) {
        nfs_fattr_init(f);
        putfh(c, NFS_FH(i));
        nfs4_op* op = nfs4_add_op(c, OP_ACCESS);
        op->access.want = want;
        op->access.granted = &granted;
        getattr(c, attr_mask(s), f);
    });
    if (st == 0) {
        int m = 0;
        if (granted & ACCESS4_READ) m |= PERM_READ;
        if (granted & (ACCESS4_MODIFY | ACCESS4_EXTEND | ACCESS4_DELETE)) m |= PERM_WRITE;
        if (granted & (ACCESS4_LOOKUP | ACCESS4_EXECUTE)) m |= PERM_EXEC;
        *mask = m;
        ignore_result(nfs_refresh_inode(i, f));
    }
    nfs_free_fattr(f);
    return st;
}

int nfs4_proc_readlink(inode* i, page* p, u32 pgbase, u32 pglen) {
    page* pages[1] = {p};
    return run(NFS_SERVER(i), P4_READLINK, false, [&](nfs4_compound* c) {
        putfh(c, NFS_FH(i));
        nfs4_op* op = nfs4_add_op(c, OP_READLINK);
        op->readlink.pages = pages;
        op->readlink.pgbase = pgbase;
        op->readlink.pglen = pglen;
    });
}

}  // namespace

// Regular files are made by OPEN for SHARE; the open state it leaves is
// held for the open that follows (or closed when the inode goes).
int nfs4_create_file(inode* dir, dentry* d, u32 share, iattr* sattr, int flags, nfs4_state** out, bool* created) {
    sattr->ia_mode = static_cast<u16>(sattr->ia_mode & ~current_umask());
    nfs_fh* fh = nfs_alloc_fhandle();
    nfs_fattr* f = nfs_alloc_fattr();
    int st = -ENOMEM;
    if (fh && f) {
        // An exclusive create is made safe to send again by a verifier
        // the server keeps with the file; the attributes then follow in
        // SETATTR (with the times, where the server kept the verifier).
        // A persistent session's reply cache does that job for GUARDED.
        nfs4_client* c4 = NFS4_CLIENT(NFS_SERVER(dir));
        u32 mode = UNCHECKED4;
        if (flags & O_EXCL) {
            if (c4->session && c4->session->persistent)
                mode = GUARDED4;
            else
                mode = c4->clp->minor_version ? EXCLUSIVE4_1 : EXCLUSIVE4;
        }
        st = nfs4_open_file(dir, d, share, true, mode, sattr, out, fh, f, created);
        if (st == 0 && (mode == EXCLUSIVE4 || mode == EXCLUSIVE4_1) && d->d_inode) {
            iattr set = *sattr;
            set.ia_valid = (sattr->ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID)) | ATTR_ATIME | ATTR_MTIME;
            if (const int err = nfs4_proc_setattr(d, f, &set))
                pr_warn("NFS: attributes of exclusively created inode %lu not set (%d)\n", d->d_inode->i_ino, err);
        }
    }
    kfree(fh);
    nfs_free_fattr(f);
    return st;
}

namespace {

int nfs4_proc_create(inode* dir, dentry* d, iattr* sattr, int flags) {
    nfs4_state* state = nullptr;
    return nfs4_create_file(dir, d, SHARE_ACCESS_BOTH, sattr, flags, &state);
}

int nfs4_proc_remove(inode* dir, const qstr* name) {
    nfs4_change_info ci = {};
    const int st = run(NFS_SERVER(dir), P4_REMOVE, true, [&](nfs4_compound* c) {
        putfh(c, NFS_FH(dir));
        nfs4_op* op = nfs4_add_op(c, OP_REMOVE);
        op->remove.name = name;
        op->remove.cinfo = &ci;
    });
    if (st == 0) nfs4_update_changeattr(dir, &ci);
    return st;
}

int nfs4_proc_rename(inode* old_dir, const qstr* old_name, inode* new_dir, const qstr* new_name) {
    nfs4_change_info oci = {}, nci = {};
    const int st = run(NFS_SERVER(old_dir), P4_RENAME, true, [&](nfs4_compound* c) {
        putfh(c, NFS_FH(old_dir));
        nfs4_add_op(c, OP_SAVEFH);
        putfh(c, NFS_FH(new_dir));
        nfs4_op* op = nfs4_add_op(c, OP_RENAME);
        op->rename.old_name = old_name;
        op->rename.new_name = new_name;
        op->rename.old_cinfo = &oci;
        op->rename.new_cinfo = &nci;
    });
    if (st == 0) {
        nfs4_update_changeattr(old_dir, &oci);
        nfs4_update_changeattr(new_dir, &nci);
    }
    return st;
}

// ---- asynchronous REMOVE and RENAME ----
// A busy file's move to its hidden name, and that name's removal at the
// last close, run as tasks: like READ and WRITE, the session slot is
// taken at each prepare step and the done step judges the reply as a
// task's.

struct name_call {
    nfs4_compound c;
    nfs4_exception e;
    nfs4_change_info old_ci, new_ci;
    qstr old_name, new_name;  // RENAME: the job's own copies
    unsigned long sent;
};

void name_call_setup(rpc_message* msg, u32 proc, void** proto_call) {
    auto* call = static_cast<name_call*>(kzalloc(sizeof(name_call), GFP_KERNEL));
    // A name change the server is busy with is tried again soon.
    if (call) call->e.backoff = true;
    *proto_call = call;  // none: the prepare step fails the call
    msg->procedure = &nfs4_procedures[proc];
    msg->argument = msg->result = call ? &call->c : nullptr;
}

// Builds the call for this send and starts it, unless recovery failed it
// or the task waits for a slot.
template <typename Build>
void name_call_prepare(rpc_task* task, nfs_server* s, name_call* call, Build build) {
    const int err = call ? nfs4_async_recovery_result(s, &call->e) : -ENOMEM;
    if (err) {
        rpc_exit(task, err);
        return;
    }
    nfs4_client* c4 = NFS4_CLIENT(s);
    const nfs4_sequence seq = call->c.seq;  // a slot handed to the task while it slept is its own
    nfs4_compound_init(&call->c, nullptr, c4->clp->minor_version);
    call->c.seq = seq;
    call->c.client = c4;
    build(&call->c);
    if (c4->session && nfs4_setup_sequence_async(c4, &call->c.seq, true, task)) return;
    call->sent = jiffies;
    rpc_call_start(task);
}

// False when the task was restarted.
bool name_call_done(rpc_task* task, nfs_server* s, name_call* call, u32 proc) {
    if (!nfs4_sequence_done(task, NFS4_CLIENT(s), &call->c.seq)) return false;
    nfs4_call_finish(NFS4_CLIENT(s), &call->c, proc, task->status, call->sent);
    call->c.seq.done = false;  // a call ended before it went out has no reply to look at
    return task->status >= 0 || !nfs4_async_handle_exception(task, s, task->status, &call->e);
}

void nfs4_proc_unlink_setup(rpc_message* msg, nfs_unlink_job* job) {
    name_call_setup(msg, P4_REMOVE, &job->proto_call);
}

void nfs4_proc_unlink_rpc_prepare(rpc_task* task, nfs_unlink_job* job) {
    auto* call = static_cast<name_call*>(job->proto_call);
    name_call_prepare(task, NFS_SERVER(job->dir), call, [&](nfs4_compound* c) {
        putfh(c, NFS_FH(job->dir));
        nfs4_op* op = nfs4_add_op(c, OP_REMOVE);
        op->remove.name = &job->name;
        op->remove.cinfo = &call->old_ci;
    });
}

int nfs4_proc_unlink_done(rpc_task* task, nfs_unlink_job* job) {
    auto* call = static_cast<name_call*>(job->proto_call);
    if (!call) return 1;
    if (!name_call_done(task, NFS_SERVER(job->dir), call, P4_REMOVE)) return 0;
    if (task->status >= 0) nfs4_update_changeattr(job->dir, &call->old_ci);
    return 1;
}

void nfs4_proc_rename_setup(rpc_message* msg, nfs_rename_job* job) {
    name_call_setup(msg, P4_RENAME, &job->proto_call);
}

void nfs4_proc_rename_rpc_prepare(rpc_task* task, nfs_rename_job* job) {
    auto* call = static_cast<name_call*>(job->proto_call);
    name_call_prepare(task, NFS_SERVER(job->old_dir), call, [&](nfs4_compound* c) {
        putfh(c, NFS_FH(job->old_dir));
        nfs4_add_op(c, OP_SAVEFH);
        putfh(c, NFS_FH(job->new_dir));
        nfs4_op* op = nfs4_add_op(c, OP_RENAME);
        call->old_name = QSTR_INIT(job->args.old_name, job->args.old_len);
        call->new_name = QSTR_INIT(job->args.new_name, job->args.new_len);
        op->rename.old_name = &call->old_name;
        op->rename.new_name = &call->new_name;
        op->rename.old_cinfo = &call->old_ci;
        op->rename.new_cinfo = &call->new_ci;
    });
}

int nfs4_proc_rename_done(rpc_task* task, nfs_rename_job* job) {
    auto* call = static_cast<name_call*>(job->proto_call);
    if (!call) return 1;
    if (!name_call_done(task, NFS_SERVER(job->old_dir), call, P4_RENAME)) return 0;
    if (task->status >= 0) {
        nfs4_update_changeattr(job->old_dir, &call->old_ci);
        nfs4_update_changeattr(job->new_dir, &call->new_ci);
    }
    return 1;
}

int nfs4_proc_link(inode* i, inode* dir, const qstr* name) {
    nfs_server* s = NFS_SERVER(i);
    nfs_fattr* f = nfs_alloc_fattr();
    if (!f) return -ENOMEM;
    nfs4_change_info ci = {};
    const int st = run(s, P4_LINK, true, [&](nfs4_compound* c) {
        nfs_fattr_init(f);
        putfh(c, NFS_FH(i));
        nfs4_add_op(c, OP_SAVEFH);
        putfh(c, NFS_FH(dir));
        nfs4_op* op = nfs4_add_op(c, OP_LINK);
        op->link.name = name;
        op->link.cinfo = &ci;
        nfs4_add_op(c, OP_RESTOREFH);
        getattr(c, attr_mask(s), f);
    });
    if (st == 0) {
        nfs4_update_changeattr(dir, &ci);
        ignore_result(nfs_post_op_update_inode(i, f));
    }
    nfs_free_fattr(f);
    return st;
}

// CREATE of a directory, link or special file, then its handle and
// attributes for the new dentry.
int do_create(inode* dir, dentry* d, u32 type, iattr* sattr, page* link, u32 link_len, dev_t rdev) {
    nfs_server* s = NFS_SERVER(dir);
    nfs_fh* fh = nfs_alloc_fhandle();
    nfs_fattr* f = nfs_alloc_fattr();
    int st = -ENOMEM;
    if (fh && f) {
        page* pages[1] = {link};
        nfs4_change_info ci = {};
        st = run(s, link ? P4_SYMLINK : P4_CREATE, true, [&](nfs4_compound* c) {
            nfs_fattr_init(f);
            putfh(c, NFS_FH(dir));
            nfs4_op* op = nfs4_add_op(c, OP_CREATE);
            op->create.type = type;
            op->create.name = &d->d_name;
            op->create.link_pages = pages;
            op->create.link_len = link_len;
            op->create.major = MAJOR(rdev);
            op->create.minor = MINOR(rdev);
            op->create.attrs = sattr;
            op->create.cinfo = &ci;
            nfs4_add_op(c, OP_GETFH)->getfh = fh;
            getattr(c, attr_mask(s), f);
        });
        if (st == 0) {
            nfs4_update_changeattr(dir, &ci);
            st = nfs_instantiate(d, fh, f);
        }
    }
    kfree(fh);
    nfs_free_fattr(f);
    return st;
}

int nfs4_proc_symlink(inode* dir, dentry* d, page* p, u32 len, iattr* sattr) {
    if (len > NFS3_MAXPATHLEN) return -ENAMETOOLONG;
    return do_create(dir, d, 5, sattr, p, len, 0);
}

int nfs4_proc_mkdir(inode* dir, dentry* d, iattr* sattr) {
    sattr->ia_mode = static_cast<u16>(sattr->ia_mode & ~current_umask());
    return do_create(dir, d, 2, sattr, nullptr, 0, 0);
}

int nfs4_proc_mknod(inode* dir, dentry* d, iattr* sattr, dev_t rdev) {
    u32 type;
    switch (sattr->ia_mode & S_IFMT) {
    case S_IFBLK: type = 3; break;
    case S_IFCHR: type = 4; break;
    case S_IFIFO: type = 7; break;
    case S_IFSOCK: type = 6; break;
    default: return -EINVAL;
    }
    sattr->ia_mode = static_cast<u16>(sattr->ia_mode & ~current_umask());
    return do_create(dir, d, type, sattr, nullptr, 0, rdev);
}

int nfs4_proc_readdir(dentry* d, rpc_cred*, u64 cookie, page** pages, u32 count, bool plus) {
    inode* dir = d->d_inode;
    nfs_inode* ni = NFS_I(dir);
    nfs4_readdir_arg a = {cookie, {0, 0}, count, pages, plus};
    if (cookie) {
        a.verifier[0] = ni->cookie_verifier[0];
        a.verifier[1] = ni->cookie_verifier[1];
    }
    u32 verf[2] = {};
    const int st = run(NFS_SERVER(dir), P4_READDIR, false, [&](nfs4_compound* c) {
        putfh(c, NFS_FH(dir));
        nfs4_op* op = nfs4_add_op(c, OP_READDIR);
        op->readdir.args = &a;
        op->readdir.verifier_out = verf;
    });
    nfs_invalidate_atime(dir);
    if (st >= 0) {
        ni->cookie_verifier[0] = verf[0];
        ni->cookie_verifier[1] = verf[1];
    }
    return st;
}

int nfs4_proc_statfs(nfs_server* s, nfs_fh* fh, nfs_fsstat_res* r) {
    nfs4_fsinfo_attrs fs = {};
    nfs_fattr_init(r->fattr);
    const int st = run(s, P4_STATFS, false, [&](nfs4_compound* c) {
        putfh(c, fh);
        getattr(c, nfs4_statfs_bitmap, nullptr, &fs);
    });
    if (st) return st;
    r->tbytes = fs.space_total;
    r->fbytes = fs.space_free;
    r->abytes = fs.space_avail;
    r->tfiles = fs.files_total;
    r->ffiles = fs.files_free;
    r->afiles = fs.files_avail;
    return 0;
}

int nfs4_proc_fsinfo(nfs_server* s, nfs_fh* fh, nfs_fsinfo_res* info) {
    nfs4_fsinfo_attrs fs = {};
    nfs_fattr_init(info->fattr);
    const int st = run(s, P4_FSINFO, false, [&](nfs4_compound* c) {
        putfh(c, fh);
        getattr(c, nfs4_fsinfo_bitmap, nullptr, &fs);
    });
    if (st) return st;
    auto clamp = [](u64 v) { return v > 0x7fffffffULL ? 0x7fffffffu : static_cast<u32>(v); };
    info->rtmax = info->rtpref = clamp(fs.maxread);
    info->wtmax = info->wtpref = clamp(fs.maxwrite);
    info->rtmult = info->wtmult = 512;
    info->dtpref = info->rtpref > 32768 ? 32768 : info->rtpref;
    info->maxfilesize = fs.maxfilesize;
    info->time_delta = fs.time_delta;
    info->lease_time = fs.lease_time;
    nfs4_client* c4 = NFS4_CLIENT(s);
    if (fs.lease_time >= 2 && fs.lease_time <= 3600 && fs.lease_time != c4->lease_time) {
        c4->lease_time = fs.lease_time;
        nfs4_schedule_renew(c4);
    }
    return 0;
}

int nfs4_proc_pathconf(nfs_server* s, nfs_fh* fh, nfs_pathconf_res* r) {
    const nfs4_bitmap& sup = NFS4_SERVER_INFO(s)->supported;
    if (!bitmap_test(sup, FA_MAXLINK) && !bitmap_test(sup, FA_MAXNAME)) {
        r->linkmax = r->name_max = 0;
        return 0;
    }
    nfs4_fsinfo_attrs fs = {};
    const int st = run(s, P4_PATHCONF, false, [&](nfs4_compound* c) {
        putfh(c, fh);
        getattr(c, nfs4_pathconf_bitmap, nullptr, &fs);
    });
    if (st) return st;
    r->linkmax = fs.maxlink;
    r->name_max = fs.maxname;
    return 0;
}

// The statuses a READ or WRITE gets for the stateid it went under.
bool stateid_refused(int st) {
    switch (-st) {
    case NFS4ERR_DELEG_REVOKED: case NFS4ERR_ADMIN_REVOKED: case NFS4ERR_BAD_STATEID: case NFS4ERR_STALE_STATEID:
    case NFS4ERR_OLD_STATEID: case NFS4ERR_OPENMODE: case NFS4ERR_EXPIRED:
        return true;
    default: return false;
    }
}

// The open a READ or WRITE of I goes under, for the error handler.
nfs4_state* rw_state(inode* i, u32 need) {
    nfs4_state* found = nullptr;
    spin_lock(&NFS_I(i)->states_lock);
    nfs4_state* st;
    list_for_each_entry(st, &NFS_I(i)->open_states, inode_link) {
        if ((st->share & need) == need) {
            found = st;
            break;
        }
    }
    spin_unlock(&NFS_I(i)->states_lock);
    return found;
}

// Resends of one READ or WRITE under a stateid that changed meanwhile.
constexpr u32 NFS4_RW_RESENDS = 10;

// The open mode a READ or WRITE needs.
u32 pgio_fmode(const nfs_pgio_header* h) { return h->rw_ops->io_mode == 2 ? FMODE_WRITE : FMODE_READ; }

// A READ or WRITE whose stateid (SENT) was refused while another OPEN,
// a LOCK or a recovery replaced it: worth sending again at once, a few
// times.
bool stateid_moved_on(const nfs_pgio_header* h, int st, const nfs4_stateid* sent, nfs4_exception* e) {
    if (!stateid_refused(st)) return false;
    nfs4_stateid now;
    if (nfs4_set_rw_stateid(&now, h->args.ctx, h->args.lock_ctx, pgio_fmode(h)))
        return false;
    // A sequence id of 0 (4.1 on) stood for whatever is current: only
    // another state is a move then.
    return ((sent->seqid && now.seqid != sent->seqid) || !stateid_match_other(&now, sent)) &&
           ++e->tries <= NFS4_RW_RESENDS;
}

// Bytes moved for the pNFS I/O threshold (which asks how much I/O a file saw).
void count_io(inode* i, u64* counter, u32 n) {
    spin_lock(&i->i_lock);
    *counter += n;
    spin_unlock(&i->i_lock);
}

// ---- asynchronous READ and WRITE ----
// The page-I/O code runs them as tasks: the stateid and the session slot
// are taken at each prepare step (a task with no free slot sleeps on the
// slot table), and the done step gives the slot back and judges the
// reply under the I/O error rules, pausing or sleeping through recovery
// as a task rather than in a thread.

// One call's state between its steps (the header's version-4 part). A
// call to a pNFS data server goes under the data server's session, to its
// handle and offset (ds_args), and its reply is the layout driver's.
struct pgio_call {
    nfs4_compound c;
    nfs4_stateid sid;
    nfs4_exception e;
    rw_call_args ds_args;
    unsigned long sent;
};

// Whose session and lease the call goes under.
nfs4_client* pgio_client(const nfs_pgio_header* h) {
    return h->ds.clp ? h->ds.clp : NFS4_CLIENT(NFS_SERVER(h->ino));
}

bool pgio_is_write(const nfs_pgio_header* h) { return h->rw_ops->io_mode == 2; }
u32 pgio_share(const nfs_pgio_header* h) { return pgio_is_write(h) ? SHARE_ACCESS_WRITE : SHARE_ACCESS_READ; }

void pgio_setup(nfs_pgio_header* h, rpc_message* msg, u32 proc) {
    auto* call = static_cast<pgio_call*>(kzalloc(sizeof(pgio_call), GFP_NOIO));
    h->proto_call = call;  // none: the prepare step fails the call
    msg->procedure = &nfs4_procedures[proc];
    msg->argument = msg->result = call ? &call->c : nullptr;
}

void nfs4_proc_read_setup(nfs_pgio_header* h, rpc_message* msg, rpc_task_params*) { pgio_setup(h, msg, P4_READ); }

void nfs4_proc_write_setup(nfs_pgio_header* h, rpc_message* msg, rpc_task_params* p) {
    nfs4_client* c4 = NFS4_CLIENT(NFS_SERVER(h->ino));
    rpc_clnt* clnt = nullptr;
    rpc_cred* cred = nullptr;
    if (nfs4_state_protect(c4, NFS_SP4_MACH_CRED_WRITE, &clnt, &cred)) {
        p->client = clnt;
        msg->credential = cred;
        // File sync: a COMMIT could not follow under the same credential.
        if (!test_bit(NFS_SP4_MACH_CRED_COMMIT, &c4->sp4_modes)) h->args.stable = 2;
    }
    pgio_setup(h, msg, P4_WRITE);
}

int nfs4_pgio_prepare(rpc_task* task, nfs_pgio_header* h) {
    auto* call = static_cast<pgio_call*>(h->proto_call);
    inode* i = h->ino;
    nfs_server* s = NFS_SERVER(i);
    const int err = call ? nfs4_async_recovery_result(s, &call->e) : -ENOMEM;
    if (err) {
        rpc_exit(task, err);
        return 1;
    }
    // At every send, the first and a restart alike: an open or lock that
    // recovery lost fails the I/O rather than let it go out anonymously.
    // From 4.1 the sequence id is 0, so that an OPEN or LOCK that moves
    // the state on meanwhile does not refuse the I/O.
    if (nfs4_set_rw_stateid(&call->sid, h->args.ctx, h->args.lock_ctx, pgio_fmode(h)) ||
        test_bit(CTX_BAD, &h->args.ctx->flag_bits)) {
        rpc_exit(task, -EIO);
        return 1;
    }
    nfs4_client* c4 = pgio_client(h);
    nfs4_compound* c = &call->c;
    nfs4_compound_restart(c, c4);
    putfh(c, h->ds.clp ? h->ds.fh : NFS_FH(i));
    nfs4_op* op = nfs4_add_op(c, pgio_is_write(h) ? OP_WRITE : OP_READ);
    op->rw.stateid = &call->sid;
    op->rw.args = &h->args;
    op->rw.res = &h->res;
    if (h->ds.clp) {
        // Again at each round: a short transfer moved the header's offset.
        call->ds_args = h->args;
        call->ds_args.offset = static_cast<u64>(static_cast<s64>(h->args.offset) + h->ds.shift);
        op->rw.args = &call->ds_args;
    } else if (pgio_is_write(h)) {
        nfs_fattr_init(h->res.fattr);
        // Not for a direct write (it sets the size it reached itself), nor
        // under a delegation (the attributes are ours to keep): without
        // them the reply marks the attributes for a look when next needed.
        if (!h->direct_req && !nfs4_have_delegation(i, FMODE_READ)) getattr_after(c, attr_mask(s), h->res.fattr);
    }
    // A WRITE's reply is kept by the server for a resend to find; a READ
    // is simply done again.
    if (c4->session && nfs4_setup_sequence_async(c4, &c->seq, pgio_is_write(h), task)) return 1;
    call->sent = jiffies;
    return 0;
}

// -EAGAIN when the call was restarted; else the core takes task->status.
int nfs4_pgio_done(rpc_task* task, nfs_pgio_header* h) {
    auto* call = static_cast<pgio_call*>(h->proto_call);
    if (!call) return 0;
    inode* i = h->ino;
    nfs_server* s = NFS_SERVER(i);
    const bool write = pgio_is_write(h);
    if (!nfs4_sequence_done(task, pgio_client(h), &call->c.seq)) return -EAGAIN;
    const int st = task->status;
    nfs4_call_finish(pgio_client(h), &call->c, write ? P4_WRITE : P4_READ, st, call->sent);
    call->c.seq.done = false;  // a call ended before it went out has no reply to look at
    if (!write) nfs_invalidate_atime(i);
    if (h->ds.clp) {
        // A pause or the metadata server's state recovery goes as for a
        // call of its own (below), then to the data server again.
        const int ds = pnfs_ld_pgio_done(task, h);
        if (ds != PNFS_DS_RETRY) {
            if (ds) return -EAGAIN;
            if (task->status >= 0) count_io(i, write ? &NFS_I(i)->write_io : &NFS_I(i)->read_io, h->res.count);
            return 0;
        }
    }
    if (st < 0) {
        nfs4_exception* e = &call->e;
        e->state = rw_state(i, pgio_share(h));
        if (stateid_moved_on(h, st, &call->sid, e) && rpc_restart_call_prepare(task)) return -EAGAIN;
        e->has_refused = refused_stateid(st, &call->c, &e->refused);
        return nfs4_async_handle_exception(task, s, st, e) ? -EAGAIN : 0;
    }
    if (write) nfs_writeback_update_inode(h);
    count_io(i, write ? &NFS_I(i)->write_io : &NFS_I(i)->read_io, h->res.count);
    return 0;
}

void nfs4_pgio_release(nfs_pgio_header* h) {
    if (h->ds.clp) pnfs_ld_pgio_release(h);
    kfree(h->proto_call);
}

// ---- asynchronous COMMIT ----
// As READ and WRITE: the session slot is taken at each prepare step and
// the done step judges the reply under the asynchronous error rules. No
// stateid goes with a COMMIT, so none is chosen and none is recovered.

struct commit_call {
    nfs4_compound c;
    nfs4_exception e;
    unsigned long sent;
};

// Whose session and lease the call goes under (a data server's for a
// pNFS commit).
nfs4_client* commit_client(const nfs_commit_data* d) {
    return d->ds.clp ? d->ds.clp : NFS4_CLIENT(NFS_SERVER(d->ino));
}

int nfs4_commit_done_cb(rpc_task* task, nfs_commit_data* d) {
    const int st = task->status;
    if (st < 0) {
        auto* call = static_cast<commit_call*>(d->proto_call);
        return nfs4_async_handle_exception(task, NFS_SERVER(d->ino), st, &call->e) ? -EAGAIN : 0;
    }
    ignore_result(nfs_refresh_inode(d->ino, d->res.fattr));
    return 0;
}

void nfs4_proc_commit_setup(nfs_commit_data* d, rpc_message* msg, rpc_task_params* p) {
    auto* call = static_cast<commit_call*>(kzalloc(sizeof(commit_call), GFP_NOIO));
    d->proto_call = call;  // none: the prepare step fails the call
    if (!d->done_cb) d->done_cb = nfs4_commit_done_cb;
    msg->procedure = &nfs4_procedures[P4_COMMIT];
    msg->argument = msg->result = call ? &call->c : nullptr;
    if (d->ds.clp) return;
    rpc_clnt* clnt = nullptr;
    rpc_cred* cred = nullptr;
    if (nfs4_state_protect(NFS4_CLIENT(NFS_SERVER(d->ino)), NFS_SP4_MACH_CRED_COMMIT, &clnt, &cred)) {
        p->client = clnt;
        msg->credential = cred;
    }
}

int nfs4_commit_prepare(rpc_task* task, nfs_commit_data* d) {
    auto* call = static_cast<commit_call*>(d->proto_call);
    nfs_server* s = NFS_SERVER(d->ino);
    const int err = call ? nfs4_async_recovery_result(s, &call->e) : -ENOMEM;
    if (err) {
        rpc_exit(task, err);
        return 1;
    }
    nfs4_client* c4 = commit_client(d);
    nfs4_compound* c = &call->c;
    const nfs4_sequence seq = c->seq;  // a slot handed to the task while it slept is its own
    nfs4_compound_init(c, nullptr, c4->clp->minor_version);
    c->seq = seq;
    c->client = c4;
    putfh(c, d->ds.clp ? d->ds.fh : d->args.fh);
    nfs4_op* op = nfs4_add_op(c, OP_COMMIT);
    op->commit.args = &d->args;
    op->commit.res = &d->res;
    if (!d->ds.clp) {
        nfs_fattr_init(d->res.fattr);
        getattr_after(c, attr_mask(s), d->res.fattr);
    }
    if (c4->session && nfs4_setup_sequence_async(c4, &c->seq, true, task)) return 1;  // reply kept, as a WRITE's
    call->sent = jiffies;
    return 0;
}

// -EAGAIN when the call was restarted; else the core takes task->status.
int nfs4_commit_done(rpc_task* task, nfs_commit_data* d) {
    auto* call = static_cast<commit_call*>(d->proto_call);
    if (!call) return 0;
    if (!nfs4_sequence_done(task, commit_client(d), &call->c.seq)) return -EAGAIN;
    nfs4_call_finish(commit_client(d), &call->c, P4_COMMIT, task->status, call->sent);
    call->c.seq.done = false;  // a call ended before it went out has no reply to look at
    // A data server's pause or lost state: as for the metadata server's
    // own COMMIT, then to the data server again.
    const int r = d->done_cb(task, d);
    return r == PNFS_DS_RETRY ? nfs4_commit_done_cb(task, d) : r;
}

void nfs4_commit_release(nfs_commit_data* d) {
    kfree(d->proto_call);
    d->proto_call = nullptr;
}

// The root walk again under one flavour: the mount's client is replaced
// by one with that flavour when the server takes it.
template <typename Lookup>
int probe_root_flavour(nfs_server* s, u32 pseudo, Lookup lookup_root) {
    rpc_clnt* old = s->rpc;
    if (nfs_init_server_rpcclient(s, &s->timeout, pseudo)) {
        s->rpc = old;
        return -EACCES;
    }
    const int st = lookup_root();
    rpc_shutdown_client(st ? s->rpc : old);
    if (st) s->rpc = old;
    return st;
}

// The export's root refused the mount's flavour: 4.0 tries the flavours
// named with sec= (or, with none named, the strongest first); from 4.1
// the server lists those it takes there (SECINFO_NO_NAME), tried in its
// order, and one that cannot list them is tried as 4.0 would be.
template <typename Lookup>
int find_root_sec(nfs_server* s, const qstr* parts, u32 n, Lookup lookup_root) {
    if (s->owner_client->minor_version) {
        auto* list = static_cast<nfs4_secinfo_flavors*>(kmalloc(sizeof(nfs4_secinfo_flavors), GFP_KERNEL));
        if (!list) return -ENOMEM;
        int st = secinfo_call(s, P4_SECINFO_NO_NAME, KEEP_WRONGSEC, [&](nfs4_compound* c) {
            nfs4_add_op(c, OP_PUTROOTFH);
            for (u32 k = 0; k < n; k++) nfs4_add_op(c, OP_LOOKUP)->name = &parts[k];
            nfs4_op* op = nfs4_add_op(c, OP_SECINFO_NO_NAME);
            op->secinfo.style = 0;  // the current handle's
            op->secinfo.flavors = list;
        });
        if (st == 0) {
            // Ends on the last entry: unusable (or none at all) is EPERM,
            // else what its probe answered.
            st = -EPERM;
            for (u32 k = 0; k < list->n; k++) {
                const u32 pseudo = usable_flavour(s, &list->f[k]);
                st = pseudo == RPC_AUTH_MAXFLAVOR ? -EPERM : probe_root_flavour(s, pseudo, lookup_root);
                if (st == 0) break;
            }
        }
        kfree(list);
        if (st != -NFS4ERR_WRONGSEC && st != -ENOTSUPP) return st == -EACCES ? -EPERM : st;
    }
    static constexpr u32 defaults[] = {RPC_AUTH_GSS_KRB5P, RPC_AUTH_GSS_KRB5I, RPC_AUTH_GSS_KRB5, RPC_AUTH_UNIX,
                                       RPC_AUTH_NULL};
    const nfs_auth_info* ai = &s->auth_info;
    const u32* list = ai->flavor_len ? ai->flavors : defaults;
    const u32 count = ai->flavor_len ? ai->flavor_len : sizeof(defaults) / sizeof(defaults[0]);
    int st = -NFS4ERR_WRONGSEC;
    for (u32 k = 0; k < count; k++) {
        st = probe_root_flavour(s, list[k], lookup_root);
        if (st != -NFS4ERR_WRONGSEC && st != -EACCES) break;
    }
    return st == -EACCES ? -EPERM : st;
}

// What the file system behind the record supports, as the server put it:
// the attributes asked for and what the core's attribute cache can count
// on.
void set_caps(nfs_server* s, const nfs4_fsinfo_attrs& fs) {
    nfs4_server_info* info = NFS4_SERVER_INFO(s);
    info->supported = fs.supported;
    // Only what our minor version defines: 4.0 ends at mounted_on_fileid,
    // 4.1 at suppattr_exclcreat, 4.2 at sec_label.
    switch (s->owner_client->minor_version) {
    case 0:
        info->supported.w[1] &= 0x00ffffffu;
        info->supported.w[2] = 0;
        break;
    case 1: info->supported.w[2] &= 0x00000fffu; break;
    default: info->supported.w[2] &= 0x0001ffffu; break;
    }
    info->fh_expire_type = fs.fh_expire_type;
    info->aclsupport = fs.aclsupport;
    for (u32 k = 0; k < NFS4_BITMAP_WORDS; k++) info->getattr_mask.w[k] = nfs4_fattr_bitmap.w[k] & info->supported.w[k];
    u32 caps = s->caps & ~(CAP_HARDLINKS | CAP_SYMLINKS | CAP_ACLS | CAP_MODE | CAP_NLINK | CAP_OWNER |
                           CAP_OWNER_GROUP | CAP_ATIME | CAP_CTIME | CAP_MTIME | CAP_CHANGE_ATTR);
    const nfs4_bitmap& sp = info->supported;
    if (fs.link_support) caps |= CAP_HARDLINKS;
    if (fs.symlink_support) caps |= CAP_SYMLINKS;
    // ACLs we can use need ALLOW entries.
    if (bitmap_test(sp, FA_ACL) && (fs.aclsupport & ACL4_SUPPORT_ALLOW_ACL)) caps |= CAP_ACLS;
    if (bitmap_test(sp, FA_MODE)) caps |= CAP_MODE;
    if (bitmap_test(sp, FA_NUMLINKS)) caps |= CAP_NLINK;
    if (bitmap_test(sp, FA_OWNER)) caps |= CAP_OWNER;
    if (bitmap_test(sp, FA_OWNER_GROUP)) caps |= CAP_OWNER_GROUP;
    if (bitmap_test(sp, FA_TIME_ACCESS)) caps |= CAP_ATIME;
    if (bitmap_test(sp, FA_TIME_METADATA)) caps |= CAP_CTIME;
    if (bitmap_test(sp, FA_TIME_MODIFY)) caps |= CAP_MTIME;
    if (bitmap_test(sp, FA_CHANGE)) caps |= CAP_CHANGE_ATTR;
    s->caps = caps | CAP_SEEK | CAP_ALLOCATE | CAP_DEALLOCATE;
    // Listings bring attributes unless the mount asked for names alone.
    if (!(s->mount_flags & MF_NORDIRPLUS)) s->caps |= CAP_READDIRPLUS;
    // Under AUTH_UNIX the server knows our users by number anyway.
    if (nfs4_disable_idmapping && s->rpc->auth->pseudoflavor == RPC_AUTH_UNIX) s->caps |= CAP_UIDGID_NOMAP;
}

// Walks the export path from the server's root: its handle and what the
// file system there supports.
int nfs4_get_rootfh(nfs_server* s, nfs_mount_ctx* ctx) {
    // A server that serves only as a pNFS data server has no file system
    // of its own to mount.
    if ((NFS4_CLIENT(s)->exchange_flags & EXCHGID4_FLAG_MASK_PNFS) == EXCHGID4_FLAG_USE_PNFS_DS) return -EPROTONOSUPPORT;
    auto* info = static_cast<nfs4_server_info*>(kzalloc(sizeof(nfs4_server_info), GFP_KERNEL));
    if (!info) return -ENOMEM;
    s->v4 = info;
    info->getattr_mask = nfs4_fattr_bitmap;
    const char* path = ctx->parsed->server_part.export_path;
    qstr parts[NFS4_MAX_OPS - 3];
    u32 n = 0;
    for (const char* p = path; *p;) {
        while (*p == '/') p++;
        if (!*p) break;
        const char* e = p;
        while (*e && *e != '/') e++;
        if (n == NFS4_MAX_OPS - 3) return -ENAMETOOLONG;
        if (e - p > static_cast<long>(NFS_MAXNAMLEN)) return -ENAMETOOLONG;
        parts[n++] = QSTR_INIT(p, static_cast<u32>(e - p));
        p = e;
    }
    nfs4_fsinfo_attrs fs = {};
    auto lookup_root = [&]() {
        return run(s, P4_LOOKUP_ROOT, false, [&](nfs4_compound* c) {
            nfs4_add_op(c, OP_PUTROOTFH);
            for (u32 k = 0; k < n; k++) nfs4_add_op(c, OP_LOOKUP)->name = &parts[k];
            nfs4_add_op(c, OP_GETFH)->getfh = ctx->mntfh;
            getattr(c, nfs4_caps_bitmap, nullptr, &fs);
        }, nullptr, KEEP_WRONGSEC | KEEP_REFERRAL);
    };
    int st = lookup_root();
    if (st == -NFS4ERR_WRONGSEC) st = find_root_sec(s, parts, n, lookup_root);
    // The export path ends at a referral: its file system is another
    // server's, to be mounted from there.
    if (st == -NFS4ERR_MOVED) {
        pr_err("nfs4_get_rootfh: getroot obtained referral\n");
        return -EREMOTE;
    }
    if (st) return nfs4_stat_to_errno(st);
    set_caps(s, fs);
    set_bit(NFS4_SERVER_CAPS_FRESH, &info->flags);
    // pNFS (4.1 on): the driver of the lowest layout type the file system lists.
    u32 ltype = 0;
    if (s->owner_client->minor_version && fs.layout_types) ltype = static_cast<u32>(__builtin_ctz(fs.layout_types));
    set_pnfs_layoutdriver(s, ctx->mntfh, ltype);
    return 0;
}

// SERVER_CAPS of the handle, before the core probes the server's limits
// (a mount's own were fetched with its root, and are not asked again).
int nfs4_server_capabilities(nfs_server* s, nfs_fh* fh) {
    nfs4_server_info* info = NFS4_SERVER_INFO(s);
    if (!info || test_and_clear_bit(NFS4_SERVER_CAPS_FRESH, &info->flags)) return 0;
    nfs4_fsinfo_attrs fs = {};
    const int st = run(s, P4_SERVER_CAPS, false, [&](nfs4_compound* c) {
        putfh(c, fh);
        getattr(c, nfs4_caps_bitmap, nullptr, &fs);
    });
    if (st) return nfs4_stat_to_errno(st);
    // Every server lists the supported set itself among it: a reply
    // without it tells nothing of the file system.
    if (!bitmap_test(fs.supported, FA_SUPPORTED_ATTRS)) return -EIO;
    set_caps(s, fs);
    return 0;
}

}  // namespace

extern "C" nfs_client* nfs4_alloc_client(const nfs_client_init_args* args) {
    nfs_client* clp = nfs_alloc_client(args);
    if (IS_ERR(clp)) return clp;
    const int err = nfs4_alloc_client_state(clp);
    if (err) {
        nfs_free_client(clp);
        return static_cast<nfs_client*>(ERR_PTR(err));
    }
    return clp;
}
EXPORT_SYMBOL(nfs4_alloc_client);

extern "C" void nfs4_free_client(nfs_client* clp) {
    rpc_clnt* replaced = NFS4_CLIENT(clp) ? NFS4_CLIENT(clp)->replaced_rpc : nullptr;
    nfs4_free_client_state(clp);
    nfs_free_client(clp);
    if (replaced) rpc_shutdown_client(replaced);
}
EXPORT_SYMBOL(nfs4_free_client);

extern "C" nfs_client* nfs4_init_client(nfs_client* clp, const rpc_retrans_policy* timeout) {
    if (clp->init_state == 0) return clp;
    // A request is sent again only on a new connection, never because a
    // reply is slow: a server may not see one call twice on a connection
    // (and a session's slot would take it for a false retry).
    clp->create_flags |= CF_DISCONNECT_RETRY | CF_NO_RETRANS_TIMEOUT;
    if (clp->minor_version) clp->create_flags |= CF_INFINITE_SLOTS;
    // The client id's own calls under integrity-protected Kerberos where
    // the box has it; without the mechanism or a context daemon (EINVAL)
    // the core makes it an AUTH_UNIX client.
    ignore_result(nfs_create_rpc_client(clp, timeout, RPC_AUTH_GSS_KRB5I));
    if (const int err = nfs_create_rpc_client(clp, timeout, RPC_AUTH_UNIX)) {
        nfs_mark_client_ready(clp, err);
        nfs_put_client(clp);
        return static_cast<nfs_client*>(ERR_PTR(err));
    }
    // Unless the mount says otherwise, the server is told the address we
    // reach it from.
    if (!clp->own_address[0]) {
        nfs_sockaddr local = {};
        char text[49];
        if (rpc_localaddr(clp->rpc, &local.sa, sizeof(local)) == 0 && rpc_ntop(&local.sa, text, sizeof(text)))
            strlcpy(clp->own_address, text, sizeof(clp->own_address));
    }
    // 4.0 is ready now: its discovery confirms the lease itself. A 4.1
    // record is ready once the state manager has made its first session;
    // a second mount of the server waits for that.
    if (clp->minor_version)
        write_once(clp->init_state, static_cast<int>(NFS_CS_SESSION_INITING));
    else
        nfs_mark_client_ready(clp, NFS_CS_READY);
    // Without callbacks the mount still works: the server then keeps its
    // delegations to itself.
    const int cberr = nfs_callback_up(NFS4_CLIENT(clp));
    if (cberr) pr_warn("NFS: no callbacks from server %s (%d)\n", clp->hostname, cberr);
    // Names are still mapped through the key service's helper without it.
    if (const int ierr = nfs_idmap_new(NFS4_CLIENT(clp)))
        pr_warn("NFS: no idmap pipe for server %s (%d)\n", clp->hostname, ierr);
    nfs_client* found = nullptr;
    const int err = nfs4_discover_server_trunking(clp, &found);
    if (err) {
        nfs_mark_client_ready(clp, err);
        nfs_put_client(clp);
        return static_cast<nfs_client*>(ERR_PTR(err));
    }
    // The discovery's reference on what it found stands for the caller's
    // on the new record; another address of a known server leaves the new
    // record to go now.
    nfs_put_client(clp);
    return found;
}
EXPORT_SYMBOL(nfs4_init_client);

extern "C" nfs_server* nfs4_create_server(nfs_mount_ctx* ctx, const nfs_subversion* v) {
    return nfs_create_server(ctx, v);
}
EXPORT_SYMBOL(nfs4_create_server);

namespace {

// Another file system of the same server: the parent's record, with its
// version-4 facts copied (the inner file system answers the same calls).
nfs_server* nfs4_clone_server(nfs_server* parent, nfs_fh* fh, nfs_fattr* fattr, u32 flavour) {
    auto* info = static_cast<nfs4_server_info*>(kmalloc(sizeof(nfs4_server_info), GFP_KERNEL));
    if (!info) return static_cast<nfs_server*>(ERR_PTR(-ENOMEM));
    *info = *NFS4_SERVER_INFO(parent);
    // Migrations and unmounts are each record's own.
    info->migration = 0;
    info->flags = 0;
    atomic_set(&info->returning, 0);
    info->migration_generation = 0;
    info->moved_from = nullptr;
    nfs_server* s = nfs_clone_server_record(parent);
    if (!s) {
        kfree(info);
        return static_cast<nfs_server*>(ERR_PTR(-ENOMEM));
    }
    // Before the probe, which asks for the inner file system's own
    // capabilities (the caps slot) and name length (PATHCONF).
    s->v4 = info;
    s = nfs_clone_server_finish(s, parent, fh, fattr, flavour);
    if (IS_ERR(s)) return s;
    // Under another flavour than the parent's (negotiated for a directory
    // that wants it), even the same file system is a super block of its
    // own: the parent's would answer under the parent's flavour.
    if (flavour != parent->rpc->auth->pseudoflavor) s->mount_flags |= MF_UNSHARED;
    return s;
}

}  // namespace

// LOOKUP of NAME in DIR. A name the server wants another flavour for is
// looked up again under the flavour negotiated for it; the clone that
// did it is handed back in *CLNT (null when the mount's own sufficed).
int nfs4_proc_lookup_mountpoint(inode* dir, const qstr* name, nfs_fh* fh, nfs_fattr* f, rpc_clnt** clnt) {
    nfs_server* s = NFS_SERVER(dir);
    rpc_clnt* made = nullptr;
    int st;
    for (;;) {
        st = run_handled(s, P4_LOOKUP, false, [&](nfs4_compound* c) {
            nfs_fattr_init(f);
            putfh(c, NFS_FH(dir));
            nfs4_add_op(c, OP_LOOKUP)->name = name;
            nfs4_add_op(c, OP_GETFH)->getfh = fh;
            getattr(c, attr_mask(s), f);
        }, [s](int status, nfs4_exception* e) {
            // A name the server cannot hold names nothing there.
            if (status == -NFS4ERR_BADNAME) {
                e->retry = false;
                return -ENOENT;
            }
            return nfs4_handle_exception(s, status, e);
        }, made, KEEP_WRONGSEC | KEEP_REFERRAL, nullptr, {});
        if (st != -NFS4ERR_WRONGSEC) break;
        // Once per lookup: a server that refuses the flavour it offered
        // gets no second round.
        if (made) {
            st = -EPERM;
            break;
        }
        rpc_clnt* n = nfs4_negotiate_security(s->rpc, dir, name);
        if (IS_ERR(n)) {
            st = static_cast<int>(PTR_ERR(n));
            break;
        }
        made = n;
    }
    // The name lives on another server: a referral, crossed as a submount.
    if (st == -NFS4ERR_MOVED) st = nfs4_get_referral(dir, name, fh, f);
    if (st && made) {
        rpc_shutdown_client(made);
        made = nullptr;
    }
    *clnt = made;
    return st;
}

// A directory changed by our call: its caches go, and when the change
// was not ours alone the names under it are checked again.
void nfs4_update_changeattr(inode* dir, const nfs4_change_info* c) {
    spin_lock(&dir->i_lock);
    NFS_I(dir)->validity |= STALE_ATTRS | STALE_DATA;
    const bool others = !c->atomic || c->before != dir->i_version;
    dir->i_version = c->after;
    NFS_I(dir)->attr_generation = nfs_inc_attr_generation_counter();
    spin_unlock(&dir->i_lock);
    if (others) nfs_force_lookup_revalidate(dir);
}

// Files other than directories: the core's, and the ACL attribute
// through the super block's handlers.
const inode_operations nfs4_file_inode_operations = {
    .permission = nfs_permission,
    .setattr = nfs_setattr,
    .getattr = nfs_getattr,
    .setxattr = generic_setxattr,
    .getxattr = generic_getxattr,
    .listxattr = generic_listxattr,
    .removexattr = generic_removexattr,
};

namespace {

// Before a change of a file's name or owner: its data goes out and the
// delegation back, whether or not one is held.
int nfs4_return_delegation(inode* i) {
    if (S_ISREG(i->i_mode)) ignore_result(nfs_wb_all(i));
    return nfs4_inode_return_delegation(i);
}

}  // namespace

const nfs_rpc_ops nfs_v4_clientops = {
    .version = 4,
    .dentry_ops = &nfs4_dentry_operations,
    .dir_inode_ops = &nfs4_dir_inode_operations,
    .file_inode_ops = &nfs4_file_inode_operations,
    .file_ops = &nfs4_file_operations,
    .getroot = nfs4_proc_get_root,
    .try_mount = nfs4_try_mount,
    .getattr = nfs4_proc_getattr,
    .setattr = nfs4_proc_setattr,
    .lookup = nfs4_proc_lookup,
    .access = nfs4_proc_access,
    .readlink = nfs4_proc_readlink,
    .create = nfs4_proc_create,
    .remove = nfs4_proc_remove,
    .rename = nfs4_proc_rename,
    .link = nfs4_proc_link,
    .symlink = nfs4_proc_symlink,
    .mkdir = nfs4_proc_mkdir,
    .rmdir = nfs4_proc_remove,
    .readdir = nfs4_proc_readdir,
    .mknod = nfs4_proc_mknod,
    .statfs = nfs4_proc_statfs,
    .fsinfo = nfs4_proc_fsinfo,
    .pathconf = nfs4_proc_pathconf,
    .server_capabilities = nfs4_server_capabilities,
    .limit_io_sizes = nfs4_session_limit_io,
    .decode_dirent = nfs4_decode_dirent,
    .get_rootfh = nfs4_get_rootfh,
    .alloc_client = nfs4_alloc_client,
    .init_client = nfs4_init_client,
    .free_client = nfs4_free_client,
    .create_server = nfs4_create_server,
    .submount = nfs4_submount,
    .clone_server = nfs4_clone_server,
    .have_delegation = nfs4_have_delegation,
    .return_delegation = nfs4_return_delegation,
    .clear_acl_cache = nfs4_zap_acl_attr,
    .read_setup = nfs4_proc_read_setup,
    .read_done = nfs4_pgio_done,
    .write_setup = nfs4_proc_write_setup,
    .write_done = nfs4_pgio_done,
    .pgio_rpc_prepare = nfs4_pgio_prepare,
    .pgio_release = nfs4_pgio_release,
    .unlink_setup = nfs4_proc_unlink_setup,
    .unlink_rpc_prepare = nfs4_proc_unlink_rpc_prepare,
    .unlink_done = nfs4_proc_unlink_done,
    .rename_setup = nfs4_proc_rename_setup,
    .rename_rpc_prepare = nfs4_proc_rename_rpc_prepare,
    .rename_done = nfs4_proc_rename_done,
    .commit_setup = nfs4_proc_commit_setup,
    .commit_rpc_prepare = nfs4_commit_prepare,
    .commit_done = nfs4_commit_done,
    .commit_release = nfs4_commit_release,
    .open_context = nfs4_atomic_open,
};

}  // namespace nfs

// The version 4 client's tunables.
namespace nfs {
bool nfs4_disable_idmapping = true;
unsigned short send_implementation_id = 1;
unsigned short max_session_slots = 64;
char nfs4_client_id_uniquifier[64];
namespace {
constinit param_string unique_id_param = {sizeof(nfs4_client_id_uniquifier), nfs4_client_id_uniquifier};
}  // namespace
}  // namespace nfs

module_param_prefixed(nfs, nfs4_disable_idmapping, nfs::nfs4_disable_idmapping, bool, 0644);
module_param_prefixed(nfs, send_implementation_id, nfs::send_implementation_id, ushort, 0644);
module_param_prefixed(nfs, max_session_slots, nfs::max_session_slots, ushort, 0644);
module_param_prefixed(nfs, nfs4_unique_id, nfs::unique_id_param, string, 0600);
