// The state a version-4 server keeps for us and how we keep it alive:
// the client id (SETCLIENTID and its confirmation on 4.0, a session on
// 4.1), the lease renewed before it runs out, open owners and their
// sequence ids, the open states of files, and recovery: a rebooted server
// gets our opens back by reclaim in its grace period, an expired lease
// gets them opened afresh; an open the server refuses to give back is
// marked lost and its file fails with EIO.
#include <ulvek/export.h>
#include <ulvek/byteorder.h>
#include <ulvek/cred.h>
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/printk.h>
#include <ulvek/random.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/auth.h>
#include <ulvek/sunrpc/clnt.h>

#include "nfs4_fs.h"
#include "pnfs.h"

namespace nfs {

constinit const nfs4_stateid zero_stateid = {};

namespace {

// Our callback address as a universal address: the address our
// connection to the server leaves from and the callback listener's port
// (0 when the service could not start: the server then hands out no
// delegation it would have to recall).
void callback_addr(nfs4_client* c4, char* buf, size_t len) {
    const u16 port = c4->cb_registered ? nfs_callback_port() : 0;
    snprintf(buf, len, "%s.%u.%u", c4->clp->own_address, port >> 8, port & 0xff);
}

}  // namespace

// The owner string the server knows this client by, made once (on the
// first call, when the transport is there): the same after a reboot, so
// that the server drops what the box held before at once rather than
// when its lease runs out. From 4.1 one string for every address of the
// server (trunking finds them one client); on 4.0 one per address.
const char* nfs4_client_owner(nfs4_client* c4) {
    if (c4->id[0]) return c4->id;
    rpc_clnt* clnt = c4->clp->rpc;
    const char* node = IS_ERR_OR_NULL(clnt) ? "" : clnt->nodename;
    const u32 minor = c4->clp->minor_version;
    if (minor) {
        // Sent in at most 48 bytes.
        char id[48];
        if (nfs4_client_id_uniquifier[0])
            snprintf(id, sizeof(id), "Ulvek NFSv%u.%u %s/%s", 4u, minor, nfs4_client_id_uniquifier, node);
        else
            snprintf(id, sizeof(id), "Ulvek NFSv%u.%u %s", 4u, minor, node);
        strlcpy(c4->id, id, sizeof(c4->id));
        return c4->id;
    }
    snprintf(c4->id, sizeof(c4->id), "Ulvek NFSv4.0 %s/%s %s", c4->clp->own_address,
             IS_ERR_OR_NULL(clnt) ? c4->clp->hostname : rpc_peeraddr2str(clnt, DS_ADDR),
             IS_ERR_OR_NULL(clnt) ? "tcp" : rpc_peeraddr2str(clnt, DS_PROTO));
    return c4->id;
}

// The verifier SETCLIENTID and EXCHANGE_ID present: ours, or, while the
// manager purges our state at the server, one no boot can have (its
// nanoseconds are past a second), so that the server drops what it
// holds under our owner string.
void nfs4_init_boot_verifier(const nfs4_client* c4, u8* verf) {
    if (!test_bit(CL_PURGE_STATE, &c4->cl_state)) {
        memcpy(verf, c4->verifier, NFS4_VERIFIER_SIZE);
        return;
    }
    const u32 purge[2] = {cpu_to_be32(0), cpu_to_be32(1000000001)};
    memcpy(verf, purge, NFS4_VERIFIER_SIZE);
}

// Over GSS, the name the server's context gave SENT_WITH (the credential
// SETCLIENTID went under): its callbacks must come under that name.
void nfs4_note_acceptor(nfs4_client* c4, rpc_cred* sent_with) {
    if (!sent_with) return;
    char* name = rpcauth_stringify_acceptor(sent_with);
    put_rpccred(sent_with);
    if (!name) return;
    kfree(c4->cb_acceptor);
    c4->cb_acceptor = name;
}

int nfs4_alloc_client_state(nfs_client* clp) {
    auto* c4 = static_cast<nfs4_client*>(kzalloc(sizeof(nfs4_client), GFP_KERNEL));
    if (!c4) return -ENOMEM;
    c4->clp = clp;
    c4->lease_time = 90;
    INIT_DELAYED_WORK(&c4->renewd, nfs4_renew_state);
    INIT_LIST_HEAD(&c4->owners);
    INIT_LIST_HEAD(&c4->delegations);
    mutex_init(&c4->pnfs_mutex);
    mutex_init(&c4->layout_mutex);
    init_waitqueue_head(&c4->layout_wait);
    init_waitqueue_head(&c4->deleg_wait);
    INIT_LIST_HEAD(&c4->layouts);
    INIT_LIST_HEAD(&c4->devices);
    INIT_LIST_HEAD(&c4->data_servers);
    INIT_LIST_HEAD(&c4->ds_clients);
    INIT_LIST_HEAD(&c4->cb_link);
    INIT_WORK(&c4->deleg_work, nfs_delegation_work);
    INIT_LIST_HEAD(&c4->returns);
    INIT_WORK(&c4->return_work, nfs_delegreturn_work);
    INIT_WORK(&c4->bind_conn_work, nfs41_bind_conn_work);
    rpc_init_wait_queue(&c4->recovery_waitq, "NFSv4 state recovery");
    spin_lock_init(&c4->lock);
    c4->next_owner_id = 1;
    c4->migration_gen = 1;
    get_random_bytes(c4->verifier, sizeof(c4->verifier));
    clp->v4 = c4;
    return 0;
}

namespace {

struct nfs4_ds_rpc {
    list_link link;  // in nfs4_client::ds_clients
    rpc_clnt* rpc;
};

rpc_clnt* find_ds_rpc(nfs4_client* c4, u32 flavour) {
    nfs4_ds_rpc* e;
    list_for_each_entry_rcu(e, &c4->ds_clients, link) {
        if (e->rpc->auth->pseudoflavor == flavour) return e->rpc;
    }
    return nullptr;
}

// Nothing else holds the record any more: its data-server clients go
// before the session they call under.
void free_ds_clients(nfs4_client* c4) {
    while (!list_empty(&c4->ds_clients)) {
        auto* e = list_first_entry(&c4->ds_clients, nfs4_ds_rpc, link);
        list_del(&e->link);
        rpc_shutdown_client(e->rpc);
        kfree(e);
    }
}

}  // namespace

extern "C" rpc_clnt* nfs4_find_or_create_ds_client(nfs_client* ds_clp, const inode* ino) {
    nfs4_client* c4 = NFS4_CLIENT(ds_clp);
    const u32 flavour = NFS_SERVER(ino)->rpc->auth->pseudoflavor;
    rcu_read_lock();
    rpc_clnt* found = find_ds_rpc(c4, flavour);
    rcu_read_unlock();
    if (found) return found;
    auto* e = static_cast<nfs4_ds_rpc*>(kzalloc(sizeof(nfs4_ds_rpc), GFP_KERNEL));
    if (!e) return static_cast<rpc_clnt*>(ERR_PTR(-ENOMEM));
    e->rpc = rpc_clone_client_set_auth(ds_clp->rpc, flavour);
    if (IS_ERR(e->rpc)) {
        rpc_clnt* err = e->rpc;
        kfree(e);
        return err;
    }
    // Another call may have made one meanwhile: that one serves.
    spin_lock(&c4->lock);
    found = find_ds_rpc(c4, flavour);
    if (!found) list_add_rcu(&e->link, &c4->ds_clients);
    spin_unlock(&c4->lock);
    if (!found) return e->rpc;
    rpc_shutdown_client(e->rpc);
    kfree(e);
    return found;
}
EXPORT_SYMBOL(nfs4_find_or_create_ds_client);

void nfs4_free_client_state(nfs_client* clp) {
    nfs4_client* c4 = NFS4_CLIENT(clp);
    if (!c4) return;
    c4->renew_stopped = true;
    cancel_delayed_work_sync(&c4->renewd);
    nfs_callback_down(c4);
    cancel_work_sync(&c4->deleg_work);
    nfs4_flush_delegreturns(c4);
    cancel_work_sync(&c4->bind_conn_work);
    rpc_destroy_wait_queue(&c4->recovery_waitq);
    if (!IS_ERR(clp->rpc)) nfs_idmap_delete(c4);
    nfs_forget_delegations(c4);
    pnfs_free_client(c4);
    free_ds_clients(c4);
    if (c4->session && c4->lease_ok && !IS_ERR(clp->rpc)) {
        // A server given up on would hold the last unmount here for two
        // of its time-outs (minutes at the default): it drops the session
        // and client id with our lease.
        if (nfs4_client_given_up(c4)) {
            pr_info("NFS: server %s given up: its session and client id are left to lapse\n", clp->hostname);
        } else {
            ignore_result(nfs41_destroy_session(c4));
            if (const int err = nfs4_destroy_clientid(c4))
                pr_info("NFS: server %s: client id not destroyed (%d)\n", clp->hostname, err);
        }
    }
    if (c4->session) nfs4_free_session(c4->session);
    kfree(c4->cb_acceptor);
    kfree(c4->impl_id);
    kfree(c4);
    clp->v4 = nullptr;
}

// 4.0: one SETCLIENTID for our id string and boot verifier. The status
// is the server's, unmapped; SENT_WITH gets the credential it went under.
int nfs4_setclientid(nfs4_client* c4, u64* clientid, u8* confirm, rpc_cred** sent_with) {
    char addr[58];
    callback_addr(c4, addr, sizeof(addr));
    nfs4_setclientid_args a = {};
    nfs4_init_boot_verifier(c4, a.verifier);
    a.id = nfs4_client_owner(c4);
    a.id_len = static_cast<u32>(strlen(a.id));
    a.cb_netid = strchr(c4->clp->own_address, ':') ? "tcp6" : "tcp";
    a.cb_addr = addr;
    a.cb_program = 0x40000000;
    a.cb_ident = c4->cb_ident;
    nfs4_compound c;
    nfs4_compound_init(&c, nullptr, 0);
    nfs4_op* op = nfs4_add_op(&c, OP_SETCLIENTID);
    op->setclientid.args = &a;
    op->setclientid.clientid = clientid;
    op->setclientid.confirm = confirm;
    c.sent_cred = sent_with;
    return nfs4_call_clid(c4, &c, P4_SETCLIENTID);
}

// SETCLIENTID_CONFIRM of CLIENTID and CONFIRM sent through VIA, whose
// transport may reach the server by another address than the record
// that got them.
int nfs4_setclientid_confirm(nfs4_client* via, u64 clientid, const u8* confirm, rpc_cred* cred) {
    nfs4_compound c;
    nfs4_compound_init(&c, nullptr, 0);
    nfs4_op* op = nfs4_add_op(&c, OP_SETCLIENTID_CONFIRM);
    op->setclientid_confirm.clientid = clientid;
    op->setclientid_confirm.confirm = confirm;
    return nfs4_call(via, nullptr, &c, P4_SETCLIENTID_CONFIRM, cred);
}

// 4.0: our client id, confirmed; a busy server is asked again a while.
int nfs4_proc_setclientid(nfs4_client* c4) {
    u64 clientid = 0;
    u8 confirm[NFS4_VERIFIER_SIZE];
    rpc_cred* sent_with = nullptr;
    for (int tries = 0;; tries++) {
        const int st = nfs4_setclientid(c4, &clientid, confirm, &sent_with);
        if (st == 0) break;
        if ((st == -NFS4ERR_DELAY || st == -EJUKEBOX) && tries < 10) {
            schedule_timeout_killable(HZ);
            continue;
        }
        return nfs4_stat_to_errno(st);
    }
    rpc_cred* clid = nfs4_get_clid_cred(c4);
    const int st = nfs4_setclientid_confirm(c4, clientid, confirm, clid);
    put_rpccred(clid);
    if (st) {
        if (sent_with) put_rpccred(sent_with);
        return nfs4_stat_to_errno(st);
    }
    c4->clientid = clientid;
    memcpy(c4->confirm, confirm, sizeof(confirm));
    nfs4_note_acceptor(c4, sent_with);
    return 0;
}

int nfs4_proc_renew(nfs4_client* c4, rpc_cred* cred) {
    nfs4_compound c;
    nfs4_compound_init(&c, nullptr, 0);
    nfs4_add_op(&c, OP_RENEW)->clientid = c4->clientid;
    const unsigned long sent = jiffies;
    const int st = nfs4_call(c4, nullptr, &c, P4_RENEW, cred);
    // A server that cannot call us back, or whose file systems moved,
    // still renewed the lease.
    if (st == 0 || st == -NFS4ERR_CB_PATH_DOWN || st == -NFS4ERR_LEASE_MOVED) nfs4_renew_done(c4, sent);
    return st;
}

// A client id (and on 4.1 a session) from the server; the layouts and
// devices were the old lease's. 0 or the server's status, unmapped.
int nfs4_establish_lease(nfs4_client* c4) {
    const int err = c4->clp->minor_version ? nfs41_establish_lease(c4) : nfs4_proc_setclientid(c4);
    if (err == 0) {
        c4->lease_ok = true;
        spin_lock(&c4->lock);
        c4->last_renewal = jiffies;
        spin_unlock(&c4->lock);
        nfs4_schedule_renew(c4);
        pnfs_destroy_all_layouts(c4);
    }
    return err;
}

// ---- lease renewal ----

rpc_cred* nfs4_get_machine_cred_locked(nfs4_client* c4) { return get_rpccred(c4->clp->machine_cred); }

rpc_cred* nfs4_get_clid_cred(nfs4_client* c4) {
    spin_lock(&c4->lock);
    rpc_cred* cred = nfs4_get_machine_cred_locked(c4);
    spin_unlock(&c4->lock);
    return cred;
}

namespace {

struct owner_cred_search {
    nfs4_client* c4;
    rpc_cred* found;
};

// Visits the client's server records in list order and never picks one
// (so takes no reference and may run under the client lock): the first
// owner of a record, in owner order, with an open state gives its
// credential.
bool owner_cred_of(nfs_server* s, void* arg) {
    auto* q = static_cast<owner_cred_search*>(arg);
    if (q->found) return false;
    nfs4_state_owner* sp;
    list_for_each_entry(sp, &q->c4->owners, link) {
        if (sp->server == s && sp->cred && !list_empty(&sp->states)) {
            q->found = get_rpccred(sp->cred);
            break;
        }
    }
    return false;
}

}  // namespace

rpc_cred* nfs4_get_renew_cred_locked(nfs4_client* c4) {
    if (rpc_cred* mc = nfs4_get_machine_cred_locked(c4)) return mc;
    owner_cred_search q = {c4, nullptr};
    ignore_result(nfs_client_pick_server(c4->clp, owner_cred_of, &q));
    return q.found;
}

namespace {
constexpr nfs4_state_renewal_ops nfs40_state_renewal_ops = {nfs4_get_renew_cred_locked, nfs4_proc_renew};
constexpr nfs4_state_renewal_ops nfs41_state_renewal_ops = {nfs4_get_machine_cred_locked, nfs41_proc_sequence};
}  // namespace

// Minor version 2 renews as 1 does.
const nfs4_state_renewal_ops* nfs4_renewal_ops(const nfs4_client* c4) {
    return c4->clp->minor_version ? &nfs41_state_renewal_ops : &nfs40_state_renewal_ops;
}

rpc_cred* nfs4_get_state_renewal_cred(nfs4_client* c4) {
    spin_lock(&c4->lock);
    rpc_cred* cred = nfs4_renewal_ops(c4)->get_state_renewal_cred_locked(c4);
    spin_unlock(&c4->lock);
    return cred;
}

void nfs4_renew_done(nfs4_client* c4, unsigned long sent) {
    spin_lock(&c4->lock);
    if (static_cast<long>(sent - c4->last_renewal) > 0) c4->last_renewal = sent;
    c4->given_up = false;  // the server answers again
    spin_unlock(&c4->lock);
}

void nfs4_schedule_renew(nfs4_client* c4) {
    if (c4->renew_stopped) return;
    const unsigned long interval = c4->lease_time * HZ * 2 / 3;
    mod_delayed_work_on(0, system_long_wq, &c4->renewd, interval ? interval : HZ);
}

// Renews only when nothing else did for two thirds of the lease; a
// lease the server no longer knows is recovered from here, so that a
// client with no calls in flight still gets its state back.
void nfs4_renew_state(work_item* w) {
    nfs4_client* c4 = container_of(to_delayed_work(w), nfs4_client, renewd);
    const unsigned long interval = c4->lease_time * HZ * 2 / 3;
    spin_lock(&c4->lock);
    const unsigned long last = c4->last_renewal;
    // On 4.0 only RENEW hears that the server can no longer call us
    // back: a client holding delegations renews on every run, however
    // fresh the lease its other calls keep.
    const bool deleg_renew = c4->clp->minor_version == 0 && !list_empty(&c4->delegations);
    spin_unlock(&c4->lock);
    const long left = static_cast<long>(last + interval - jiffies);
    nfs_expire_unreferenced_delegations(c4);
    if (left > HZ / 10 && !deleg_renew) {
        if (!c4->renew_stopped) mod_delayed_work_on(0, system_long_wq, &c4->renewd, static_cast<unsigned long>(left));
        return;
    }
    rpc_cred* cred = nfs4_get_state_renewal_cred(c4);
    if (!cred) {
        // Nobody to renew as. Delegations held are given back and the
        // renewer looks again later; without any, the lease is left to
        // lapse and the next call has the state manager establish it anew.
        if (nfs_expire_all_delegations(c4))
            nfs4_schedule_renew(c4);
        else
            set_bit(CL_LEASE_EXPIRED, &c4->cl_state);
        return;
    }
    const int st = nfs4_renewal_ops(c4)->renew_lease(c4, cred);
    put_rpccred(cred);
    switch (-st) {
    case NFS4ERR_STALE_CLIENTID: case NFS4ERR_EXPIRED: nfs4_schedule_lease_recovery(c4); break;
    case NFS4ERR_BADSESSION: case NFS4ERR_DEADSESSION: nfs4_schedule_session_recovery(c4, st); break;
    case NFS4ERR_LEASE_MOVED: nfs4_schedule_lease_moved_recovery(c4); break;
    case NFS4ERR_CB_PATH_DOWN: nfs4_schedule_path_down_recovery(c4); break;
    default: break;
    }
    nfs4_schedule_renew(c4);
}

// A reclaim attempt the server refused because the lease or session
// went meanwhile: the state stays marked for the pass after recovery.
bool nfs4_lease_gone(int err) {
    switch (-err) {
    case NFS4ERR_STALE_CLIENTID: case NFS4ERR_STALE_STATEID: case NFS4ERR_EXPIRED: case NFS4ERR_NO_GRACE:
    case NFS4ERR_BADSESSION: case NFS4ERR_BADSLOT: case NFS4ERR_BAD_HIGH_SLOT: case NFS4ERR_DEADSESSION:
    case NFS4ERR_SEQ_FALSE_RETRY: case NFS4ERR_SEQ_MISORDERED: case NFS4ERR_CONN_NOT_BOUND_TO_SESSION:
        return true;
    default: return false;
    }
}

namespace {

// ---- reclaim and reopen ----

// One open state's OPEN again: CLAIM_PREVIOUS reclaims by handle in the
// grace period after a reboot; a fresh open goes by handle on 4.1, by
// name on 4.0; a delegated open becomes the server's with the delegation
// as claim (by name on 4.0, by handle from 4.1).
int reopen_state(nfs4_client* c4, nfs4_state* st, u32 claim, const nfs4_stateid* deleg) {
    nfs4_state_owner* sp = st->owner;
    nfs_server* s = sp->server;
    inode* i = st->ino;
    const bool by_name = claim == CLAIM_NULL || claim == CLAIM_DELEGATE_CUR;
    dentry* d = nullptr;
    dentry* parent = nullptr;
    if (by_name) {
        d = d_find_alias(i);
        if (!d) return -ENOENT;
        parent = dget_parent(d);
    }
    int ret;
    for (int tries = 0;; tries++) {
        nfs4_open_args a = {};
        nfs4_open_res r = {};
        a.seqid = sp->seqid;
        a.share_access = st->share;
        a.clientid = c4->clientid;
        a.owner_id = sp->id;
        a.claim = claim;
        a.name = d ? &d->d_name : nullptr;
        if (deleg) a.delegation = *deleg;
        if (claim == CLAIM_PREVIOUS) a.delegation_type = nfs_delegation_reclaim_type(i);
        nfs4_compound c;
        nfs4_compound_init(&c, nullptr, 0);
        nfs_fattr f;
        if (by_name) {
            nfs4_add_op(&c, OP_PUTFH)->fh = NFS_FH(parent->d_inode);
            nfs4_op* op = nfs4_add_op(&c, OP_OPEN);
            op->open.args = &a;
            op->open.res = &r;
            ret = nfs4_call(c4, s->rpc, &c, P4_OPEN, nullptr);
        } else {
            nfs4_add_open_noattr(&c, NFS_FH(i), &a, &r, 0, nullptr, NFS4_SERVER_INFO(s)->getattr_mask, &f);
            ret = nfs4_call(c4, s->rpc, &c, P4_OPEN_NOATTR, nullptr);
            if (ret && c.nres >= 2) ret = 0;
            if (ret == 0 && f.present) ignore_result(nfs_refresh_inode(i, &f));
        }
        if (c.nres >= 1) nfs4_bump_seqid(sp, c.nres >= 2 ? 0 : ret);
        // A claim's busy server is waited out by the recall's rules, with
        // the owner's lock let go meanwhile.
        if ((ret == -NFS4ERR_DELAY || ret == -NFS4ERR_GRACE || ret == -EJUKEBOX) && !deleg && tries < 30) {
            schedule_timeout_killable(HZ);
            continue;
        }
        if (ret == 0) {
            if (r.rflags & OPEN4_RESULT_CONFIRM) {
                nfs4_compound cc;
                nfs4_compound_init(&cc, nullptr, 0);
                nfs4_add_op(&cc, OP_PUTFH)->fh = NFS_FH(i);
                nfs4_op* o = nfs4_add_op(&cc, OP_OPEN_CONFIRM);
                o->st.stateid = &r.stateid;
                o->st.seqid = sp->seqid;
                ret = nfs4_call(c4, s->rpc, &cc, P4_OPEN_CONFIRM, nullptr);
                if (cc.nres >= 1) nfs4_bump_seqid(sp, cc.nres >= 2 ? 0 : ret);
            }
            if (ret == 0) {
                spin_lock(&NFS_I(i)->states_lock);
                st->stateid = r.stateid;
                st->opened |= 1u << st->share;
                st->delegated = false;
                st->posix_locks = r.rflags & OPEN4_RESULT_LOCKTYPE_POSIX;
                spin_unlock(&NFS_I(i)->states_lock);
                // A delegation we held before the reboot stands again;
                // any other offered here goes back, from the work item
                // (we may be recovery itself).
                if (claim == CLAIM_PREVIOUS && a.delegation_type)
                    nfs_delegation_reclaimed(i, &r);
                else if (r.delegation_type) {
                    // A claim from a delegation being given back has no
                    // business with a new one.
                    if ((claim == CLAIM_DELEGATE_CUR || claim == CLAIM_DELEG_CUR_FH) && __printk_ratelimit(__func__))
                        pr_err("NFS: Broken NFSv4 server %s is returning a delegation for OPEN(CLAIM_DELEGATE_CUR)\n",
                               s->owner_client->hostname);
                    nfs4_delegreturn_async(s, NFS_FH(i), &r.delegation);
                }
            }
        }
        break;
    }
    if (parent) dput(parent);
    if (d) dput(d);
    return ret;
}

// 4.1 without a reboot: whether the server still holds the open's
// stateid; one it dropped is freed (unless it never knew it) before the
// file is opened again.
bool open_stateid_held(nfs4_client* c4, nfs4_state* st) {
    spin_lock(&NFS_I(st->ino)->states_lock);
    const nfs4_stateid sid = st->stateid;
    spin_unlock(&NFS_I(st->ino)->states_lock);
    const int rc = nfs41_test_stateid(c4, &sid);
    if (rc == 0) return true;
    if (rc != -NFS4ERR_BAD_STATEID) ignore_result(nfs41_free_stateid(c4, &sid));
    return false;
}

// Marks: a state is recovered by reclaim in the grace period or opened
// afresh without it, never both; its owner says it has such states.
bool mark_reclaim_reboot(nfs4_state* st) {
    if (test_bit(ST_RECLAIM_NOGRACE, &st->flags)) return false;
    set_bit(ST_RECLAIM_REBOOT, &st->flags);
    set_bit(OWNER_RECLAIM_REBOOT, &st->owner->flags);
    return true;
}
void mark_reclaim_nograce(nfs4_state* st) {
    set_bit(ST_RECLAIM_NOGRACE, &st->flags);
    clear_bit(ST_RECLAIM_REBOOT, &st->flags);
    set_bit(OWNER_RECLAIM_NOGRACE, &st->owner->flags);
}

// Whether SID is the state's open stateid or that of one of its lock owners.
bool state_has_stateid(nfs4_state* st, const nfs4_stateid* sid) {
    spin_lock(&NFS_I(st->ino)->states_lock);
    bool ours = stateid_match_other(&st->stateid, sid);
    spin_unlock(&NFS_I(st->ino)->states_lock);
    mutex_lock(&st->lock_mutex);
    nfs4_lock_state* ls;
    list_for_each_entry(ls, &st->locks, link) ours = ours || (ls->initialized && stateid_match_other(&ls->stateid, sid));
    mutex_unlock(&st->lock_mutex);
    return ours;
}

// A reclaim refused for this state alone: the server has no claim on
// record for it, another client took it meanwhile, or the stateid is gone
// (an earlier instance's, too: the lease itself was granted afresh).
bool refused_reclaim(int err) {
    switch (-err) {
    case NFS4ERR_RECLAIM_BAD: case NFS4ERR_RECLAIM_CONFLICT: case NFS4ERR_ADMIN_REVOKED: case NFS4ERR_BAD_STATEID:
    case NFS4ERR_STALE_STATEID:
        return true;
    default: return false;
    }
}

// Applies the marks asked for to one owner's states (its sequence mutex
// held). How many were marked.
u32 mark_owner(nfs4_client* c4, nfs4_state_owner* sp, unsigned long marks, const nfs4_stateid* refused) {
    // A lost lease takes the owners' sequences with it; revoked state
    // leaves the lease, and the server's sequence, as they are.
    if (marks & ((1ul << MARK_REBOOT) | (1ul << MARK_NOGRACE))) {
        sp->confirmed = false;
        if (c4->clp->minor_version == 0) sp->seqid = 0;
    }
    u32 marked = 0;
    nfs4_state* st;
    list_for_each_entry(st, &sp->states, owner_link) {
        if (marks & (1ul << MARK_REBOOT)) {
            if (mark_reclaim_reboot(st)) marked++;
        }
        if ((marks & ((1ul << MARK_NOGRACE) | (1ul << MARK_REVOKED))) ||
            ((marks & (1ul << MARK_REFUSED)) && state_has_stateid(st, refused))) {
            mark_reclaim_nograce(st);
            marked++;
        }
    }
    return marked;
}

// Gets back one owner's states marked for OPS's kind of recovery. 0, or
// the status that stopped it (the lease or session went: the rest stay
// marked for the next pass).
int reclaim_owner(nfs4_client* c4, nfs4_state_owner* sp, const nfs4_state_recovery_ops* ops) {
    if (!test_and_clear_bit(ops->owner_flag_bit, &sp->flags)) return 0;
    const bool reboot = ops->state_flag_bit == ST_RECLAIM_REBOOT;
    nfs4_state* st;
    list_for_each_entry(st, &sp->states, owner_link) {
        if (!test_and_clear_bit(ops->state_flag_bit, &st->flags)) continue;
        if (st->lost || !st->share) continue;
        const int err = ops->recover_open(c4, st);
        // A reclaim the server will not grant (or a stateid it no longer
        // holds) is opened afresh without grace, later in this manager
        // pass. Only from the reboot pass: refused again without grace,
        // the state is lost, or a server could keep the manager looping.
        if (reboot && refused_reclaim(err)) {
            mark_reclaim_nograce(st);
            set_bit(CL_RECLAIM_NOGRACE, &c4->cl_state);
            continue;
        }
        if (nfs4_lease_gone(err)) {
            set_bit(ops->state_flag_bit, &st->flags);
            set_bit(ops->owner_flag_bit, &sp->flags);
            return err;
        }
        if (err) {
            // The file is gone, or memory: nothing to report but the loss.
            if (err != -ENOENT && err != -ENOMEM && err != -ESTALE && !refused_reclaim(err))
                pr_err("NFS: %s: unhandled error %d\n", "nfs4_reclaim_open_state", err);
            pr_warn("NFS: open state of inode %lu lost in recovery (%d)\n", st->ino->i_ino, err);
            st->lost = true;
            continue;
        }
        // The lease or session went while its locks were reclaimed: the
        // state is reclaimed again, locks and all, once they are back.
        const int lerr = nfs4_reclaim_locks(st, reboot);
        if (nfs4_lease_gone(lerr)) {
            set_bit(ops->state_flag_bit, &st->flags);
            set_bit(ops->owner_flag_bit, &sp->flags);
            return lerr;
        }
        if (!st->delegated) {
            for (u32 n = nfs4_unreclaimed_lock_states(st); n; n--)
                if (__printk_ratelimit("nfs4_reclaim_open_state"))
                    pr_warn("NFS: %s: Lock reclaim failed!\n", "nfs4_reclaim_open_state");
        }
    }
    return 0;
}

// The next owner of the client this walk has not visited, counted.
// Walking the list under the lock one owner at a time lets owners come
// and go meanwhile (an unmount drops its own); a state seen under its
// owner's mutex keeps its inode, and so its server record, until the
// mutex is let go (an evicted inode closes its states under it).
nfs4_state_owner* next_owner(nfs4_client* c4, u32 gen) {
    spin_lock(&c4->lock);
    nfs4_state_owner* sp;
    list_for_each_entry(sp, &c4->owners, link) {
        if (sp->reclaim_generation != gen) {
            sp->reclaim_generation = gen;
            atomic_inc(&sp->count);
            spin_unlock(&c4->lock);
            return sp;
        }
    }
    spin_unlock(&c4->lock);
    return nullptr;
}

constinit u32 owner_walks;  // numbers each walk, of any client

// Calls FN for each owner of the client, its sequence mutex held.
template <typename Fn>
void for_each_owner(nfs4_client* c4, Fn fn) {
    const u32 gen = __atomic_add_fetch(&owner_walks, 1, __ATOMIC_RELAXED);
    while (nfs4_state_owner* sp = next_owner(c4, gen)) {
        mutex_lock(&sp->seq_mutex);
        fn(sp);
        mutex_unlock(&sp->seq_mutex);
        nfs4_put_state_owner(sp);
    }
}

int reclaim_open(nfs4_client* c4, nfs4_state* st) { return reopen_state(c4, st, CLAIM_PREVIOUS, nullptr); }
int nfs40_open_expired(nfs4_client* c4, nfs4_state* st) { return reopen_state(c4, st, CLAIM_NULL, nullptr); }
// 4.1 without grace: an open the server still holds (TEST_STATEID says
// so) is kept as it is; a delegated one always goes to the server.
int nfs41_open_expired(nfs4_client* c4, nfs4_state* st) {
    if (!st->delegated && open_stateid_held(c4, st)) return 0;
    return reopen_state(c4, st, CLAIM_FH, nullptr);
}

int nfs41_reclaim_complete(nfs4_client* c4) {
    nfs4_compound c;
    nfs4_compound_init(&c, nullptr, 0);
    nfs4_add_op(&c, OP_RECLAIM_COMPLETE);
    const int st = nfs4_call(c4, nullptr, &c, P4_RECLAIM_COMPLETE, nullptr);
    if (st && st != -NFS4ERR_COMPLETE_ALREADY) pr_warn("NFS: reclaim complete refused (%d)\n", st);
    return st == -NFS4ERR_COMPLETE_ALREADY ? 0 : st;
}

}  // namespace

// One try at making a local open under a delegation being given back
// the server's, with the delegation as claim: the server's status as it
// stands, for the caller to judge once the owner's lock is let go.
int nfs4_claim_delegated_open(nfs4_state* st, const nfs4_stateid* deleg) {
    nfs4_state_owner* sp = st->owner;
    nfs4_client* c4 = NFS4_CLIENT(sp->server);
    const bool v41 = c4->clp->minor_version != 0;
    mutex_lock(&sp->seq_mutex);
    int err = 0;
    if (st->delegated && !st->lost && st->share)
        err = reopen_state(c4, st, v41 ? CLAIM_DELEG_CUR_FH : CLAIM_DELEGATE_CUR, deleg);
    else if (st->delegated && !st->share)
        st->delegated = false;
    mutex_unlock(&sp->seq_mutex);
    return err;
}

// An open the server will not take under the delegation: opened afresh,
// else lost (its file then fails rather than going on under a stateid
// the server has dropped).
void nfs4_reopen_unclaimed(nfs4_state* st) {
    nfs4_state_owner* sp = st->owner;
    nfs4_client* c4 = NFS4_CLIENT(sp->server);
    mutex_lock(&sp->seq_mutex);
    if (st->delegated && !st->lost && st->share) {
        const int err = reopen_state(c4, st, c4->clp->minor_version ? CLAIM_FH : CLAIM_NULL, nullptr);
        if (err) {
            pr_warn("NFS: open of inode %lu lost giving back its delegation (%d)\n", st->ino->i_ino, err);
            st->lost = true;
        }
    }
    mutex_unlock(&sp->seq_mutex);
}

constinit const nfs4_state_recovery_ops nfs40_reboot_recovery_ops = {
    OWNER_RECLAIM_REBOOT, ST_RECLAIM_REBOOT, reclaim_open, nfs4_establish_lease, nullptr};
constinit const nfs4_state_recovery_ops nfs41_reboot_recovery_ops = {
    OWNER_RECLAIM_REBOOT, ST_RECLAIM_REBOOT, reclaim_open, nfs4_establish_lease, nfs41_reclaim_complete};
constinit const nfs4_state_recovery_ops nfs40_nograce_recovery_ops = {
    OWNER_RECLAIM_NOGRACE, ST_RECLAIM_NOGRACE, nfs40_open_expired, nfs4_establish_lease, nullptr};
constinit const nfs4_state_recovery_ops nfs41_nograce_recovery_ops = {
    OWNER_RECLAIM_NOGRACE, ST_RECLAIM_NOGRACE, nfs41_open_expired, nfs4_establish_lease, nullptr};

// Every state is to be reclaimed in the server's grace period; the
// delegations we held are claimed with them.
void nfs4_state_start_reclaim_reboot(nfs4_client* c4) {
    set_bit(MARK_REBOOT, &c4->marks);
    set_bit(CL_RECLAIM_REBOOT, &c4->cl_state);
}

// Every state is to be opened afresh: the lease went, and the
// delegations with it.
void nfs4_state_start_reclaim_nograce(nfs4_client* c4) {
    set_bit(MARK_NOGRACE, &c4->marks);
    set_bit(CL_RECLAIM_NOGRACE, &c4->cl_state);
}

// The server took state away under a standing lease. On 4.0 a refused
// stateid is its state's alone (the delegations go back, in case); from
// 4.1 every state is marked and TEST_STATEID keeps those the server
// still holds. Bits only: any context.
void nfs4_state_mark_revoked(nfs4_client* c4, const nfs4_stateid* refused) {
    if (c4->clp->minor_version == 0 && refused) {
        spin_lock(&c4->lock);
        // One refused stateid waits at a time; a second one different
        // from it has every state tested instead.
        if (test_bit(MARK_REFUSED, &c4->marks) && !stateid_match_other(&c4->mark_refused, refused)) {
            set_bit(MARK_REVOKED, &c4->marks);
        } else {
            c4->mark_refused = *refused;
            set_bit(MARK_REFUSED, &c4->marks);
        }
        spin_unlock(&c4->lock);
        nfs_check_delegations(c4);
    } else {
        if (c4->clp->minor_version == 0) nfs_check_delegations(c4);
        set_bit(MARK_REVOKED, &c4->marks);
    }
    set_bit(CL_RECLAIM_NOGRACE, &c4->cl_state);
}

// One reclaim pass of the kind OPS names, over every owner's states:
// the marks asked for are applied first, then
// each marked state is reclaimed or opened again. 0, -EAGAIN (marks were
// widened: pass again), or the status that stopped it.
int nfs4_do_reclaim(nfs4_client* c4, const nfs4_state_recovery_ops* ops) {
    unsigned long marks = xchg(&c4->marks, 0ul);
    nfs4_stateid refused = {};
    if (marks & (1ul << MARK_REFUSED)) {
        spin_lock(&c4->lock);
        refused = c4->mark_refused;
        spin_unlock(&c4->lock);
    }
    if (marks & (1ul << MARK_REBOOT)) nfs_mark_delegations_reclaim(c4);
    if (marks & (1ul << MARK_NOGRACE)) nfs_forget_delegations(c4);
    if ((marks & (1ul << MARK_REVOKED)) && c4->clp->minor_version) nfs_check_delegations(c4);
    u32 marked = 0;
    int status = 0;
    for_each_owner(c4, [&](nfs4_state_owner* sp) {
        if (marks) marked += mark_owner(c4, sp, marks, &refused);
        if (!status) status = reclaim_owner(c4, sp, ops);
    });
    if (!status && (marks & (1ul << MARK_REFUSED)) && !(marks & (1ul << MARK_REVOKED)) && !marked) {
        // A stateid none of our states has: all of them, in case.
        set_bit(MARK_REVOKED, &c4->marks);
        set_bit(CL_RECLAIM_NOGRACE, &c4->cl_state);
        return -EAGAIN;
    }
    return status;
}

// The grace period's reclaim is over: states it did not get back are
// opened afresh, delegations not claimed are dropped, and a 4.1 server
// hears we are done.
void nfs4_state_end_reclaim_reboot(nfs4_client* c4) {
    if (!test_and_clear_bit(CL_RECLAIM_REBOOT, &c4->cl_state)) return;
    bool left = false;
    for_each_owner(c4, [&](nfs4_state_owner* sp) {
        if (!test_and_clear_bit(OWNER_RECLAIM_REBOOT, &sp->flags)) return;
        nfs4_state* st;
        list_for_each_entry(st, &sp->states, owner_link) {
            if (!test_and_clear_bit(ST_RECLAIM_REBOOT, &st->flags)) continue;
            mark_reclaim_nograce(st);
            left = true;
        }
    });
    if (left) set_bit(CL_RECLAIM_NOGRACE, &c4->cl_state);
    nfs_reap_unclaimed_delegations(c4);
    const nfs4_state_recovery_ops* ops = c4->clp->minor_version ? &nfs41_reboot_recovery_ops : &nfs40_reboot_recovery_ops;
    if (ops->reclaim_complete) ignore_result(ops->reclaim_complete(c4));
}

// A server restarted again during reclaim: the marks of the pass that
// was under way are dropped before every state is marked anew.
void nfs4_state_clear_reclaim_reboot(nfs4_client* c4) {
    clear_bit(CL_RECLAIM_REBOOT, &c4->cl_state);
}

// A server record moved to another client (its file system migrated):
// its owners go along under ids of the new client's, its delegations
// stay behind, forgotten (the old server holds them for that file
// system no longer), and its opens and locks are taken up at the new
// server without grace by that client's manager; from 4.1 TEST_STATEID
// keeps those the new server took over with the file system.
void nfs4_move_server_state(nfs4_client* from, nfs4_client* to, nfs_server* s) {
    nfs_forget_delegations(from, s);
    LIST_HEAD(moved);
    spin_lock(&from->lock);
    nfs4_state_owner *sp, *n;
    list_for_each_entry_safe(sp, n, &from->owners, link) {
        if (sp->server == s) list_move_tail(&sp->link, &moved);
    }
    spin_unlock(&from->lock);
    list_for_each_entry(sp, &moved, link) {
        mutex_lock(&sp->seq_mutex);
        nfs4_state* st;
        list_for_each_entry(st, &sp->states, owner_link) {
            mark_reclaim_nograce(st);
            mutex_lock(&st->lock_mutex);
            nfs4_lock_state* ls;
            list_for_each_entry(ls, &st->locks, link) {
                spin_lock(&to->lock);
                ls->id = to->next_owner_id++;
                spin_unlock(&to->lock);
            }
            mutex_unlock(&st->lock_mutex);
        }
        sp->confirmed = false;
        if (to->clp->minor_version == 0) sp->seqid = 0;
        mutex_unlock(&sp->seq_mutex);
    }
    spin_lock(&to->lock);
    list_for_each_entry(sp, &moved, link) sp->id = to->next_owner_id++;
    list_splice_tail(&moved, &to->owners);
    spin_unlock(&to->lock);
    set_bit(CL_RECLAIM_NOGRACE, &to->cl_state);
    nfs4_schedule_state_manager(to);
}

// ---- owners and states ----

namespace {

// The owner of UID on S, referenced, or none. Under the client lock.
nfs4_state_owner* find_state_owner(nfs4_client* c4, nfs_server* s, kuid_t uid) {
    nfs4_state_owner* sp;
    list_for_each_entry(sp, &c4->owners, link) {
        if (sp->server == s && sp->uid == uid) {
            atomic_inc(&sp->count);
            return sp;
        }
    }
    return nullptr;
}

}  // namespace

nfs4_state_owner* nfs4_get_state_owner(nfs_server* s, kuid_t uid) {
    nfs4_client* c4 = NFS4_CLIENT(s);
    spin_lock(&c4->lock);
    nfs4_state_owner* sp = find_state_owner(c4, s, uid);
    spin_unlock(&c4->lock);
    if (sp) return sp;
    auto* fresh = static_cast<nfs4_state_owner*>(kzalloc(sizeof(nfs4_state_owner), GFP_KERNEL));
    if (!fresh) return nullptr;
    // Owners are made for the caller's own identity.
    rpc_cred* cred = rpc_lookup_cred();
    fresh->cred = IS_ERR(cred) ? nullptr : cred;
    spin_lock(&c4->lock);
    sp = find_state_owner(c4, s, uid);
    if (sp) {
        spin_unlock(&c4->lock);
        if (fresh->cred) put_rpccred(fresh->cred);
        kfree(fresh);
        return sp;
    }
    fresh->server = s;
    fresh->uid = uid;
    fresh->id = c4->next_owner_id++;
    mutex_init(&fresh->seq_mutex);
    INIT_LIST_HEAD(&fresh->states);
    atomic_set(&fresh->count, 2);  // the caller's and the list's
    list_add_tail(&fresh->link, &c4->owners);
    spin_unlock(&c4->lock);
    return fresh;
}

void nfs4_put_state_owner(nfs4_state_owner* sp) {
    if (!atomic_dec_and_test(&sp->count)) return;
    if (sp->cred) put_rpccred(sp->cred);
    kfree(sp);
}

// Drops the owners of a server going away (their states went with the
// inodes).
void nfs4_free_server_owners(nfs_server* s) {
    if (!s->owner_client || !s->owner_client->v4) return;
    nfs4_client* c4 = NFS4_CLIENT(s);
    spin_lock(&c4->lock);
    nfs4_state_owner *sp, *n;
    list_link gone;
    INIT_LIST_HEAD(&gone);
    list_for_each_entry_safe(sp, n, &c4->owners, link) {
        if (sp->server != s) continue;
        list_del(&sp->link);
        list_add(&sp->link, &gone);
    }
    spin_unlock(&c4->lock);
    list_for_each_entry_safe(sp, n, &gone, link) {
        list_del(&sp->link);
        nfs4_put_state_owner(sp);
    }
}

// The server and we disagree on the owner's sequence: later opens go
// under a new owner (the old one's states fail as they are used).
void nfs4_reset_state_owner(nfs4_state_owner* sp) {
    nfs4_client* c4 = NFS4_CLIENT(sp->server);
    spin_lock(&c4->lock);
    sp->id = c4->next_owner_id++;
    spin_unlock(&c4->lock);
    sp->seqid = 0;
    sp->confirmed = false;
}

// 4.0 sequence ids move on with every reply to a sequenced operation
// except those that say the server never looked at it.
void nfs4_bump_seqid(nfs4_state_owner* sp, int status) {
    if (status == -NFS4ERR_BAD_SEQID && !sp->confirmed && __printk_ratelimit(__func__))
        pr_warn("NFS: v4 server returned a bad sequence-id error on an unconfirmed sequence %p!\n",
                            static_cast<void*>(&sp->seqid));
    switch (-status) {
    case NFS4ERR_STALE_CLIENTID: case NFS4ERR_STALE_STATEID: case NFS4ERR_BAD_STATEID: case NFS4ERR_BAD_SEQID:
    case NFS4ERR_BADXDR: case NFS4ERR_RESOURCE: case NFS4ERR_NOFILEHANDLE: case NFS4ERR_MOVED:
        return;
    default: break;
    }
    if (status == -EIO || status == -ETIMEDOUT || status == -ERESTARTSYS || status == -EREMOTEIO) return;
    sp->seqid++;
}

nfs4_state* nfs4_find_state(inode* i, nfs4_state_owner* sp) {
    nfs_inode* ni = NFS_I(i);
    spin_lock(&ni->states_lock);
    nfs4_state* st;
    list_for_each_entry(st, &ni->open_states, inode_link) {
        if (st->owner == sp) {
            spin_unlock(&ni->states_lock);
            return st;
        }
    }
    spin_unlock(&ni->states_lock);
    return nullptr;
}

namespace {

// The open of I that I/O of NEED goes under: HINT while it is open for
// it and not lost, else the first such open; null with *LOST set when
// only lost ones allow it. STRICT: a write refused also through an open
// one of whose lock owners lost its lock. Under the states_lock.
const nfs4_state* rw_open(inode* i, const nfs4_state* hint, u32 need, bool strict, bool* lost) {
    const nfs4_state* use = nullptr;
    const nfs4_state* st;
    list_for_each_entry(st, &NFS_I(i)->open_states, inode_link) {
        if ((st->share & need) != need) continue;
        if (st->lost || (strict && (need & SHARE_ACCESS_WRITE) && st->lost_locks)) {
            *lost = true;
            continue;
        }
        if (st == hint) return st;
        if (!use) use = st;
    }
    return use;
}

// DELEG: a delegation that covers the I/O comes first (not one being
// given back: its stateid is about to go).
int select_rw(nfs4_stateid* dst, inode* i, const nfs4_state* hint, u32 need, const void* lockowner, bool deleg) {
    nfs_inode* ni = NFS_I(i);
    bool lost = false;
    int ret = -ENOENT;  // no lock stateid
    *dst = zero_stateid;
    spin_lock(&ni->states_lock);
    const nfs4_state* st = rw_open(i, hint, need, !lockowner, &lost);
    nfs4_stateid open = st ? st->stateid : zero_stateid;
    if (st && lockowner && !list_empty(&st->locks)) ret = nfs4_lock_stateid_locked(st, lockowner, dst);
    spin_unlock(&ni->states_lock);
    // A lost lock fails its owner's I/O whatever else the file holds.
    if (ret == -EIO) return ret;
    const u32 fmode = share_to_fmode(need);
    if (deleg && nfs4_have_delegation(i, fmode) && nfs4_copy_delegation_stateid(i, fmode, dst)) return 0;
    if (ret == 0) return 0;
    if (!st && lost) return -EIO;
    *dst = open;
    return 0;
}

}  // namespace

int nfs4_select_rw_stateid(nfs4_stateid* dst, inode* i, const nfs4_state* st, u32 need, const void* lockowner) {
    const int ret = select_rw(dst, i, st, need, lockowner, true);
    if (ret == 0 && NFS_SERVER(i)->owner_client->minor_version) dst->seqid = 0;
    return ret;
}

const nfs4_stateid* nfs4_select_rw_stateid(inode* i, u32 need, nfs4_stateid* out) {
    return select_rw(out, i, nullptr, need, nullptr, false) ? nullptr : out;
}

int nfs4_set_rw_stateid(nfs4_stateid* dst, const nfs_open_context* ctx, const nfs_lock_context* l, u32 fmode) {
    inode* i = ctx->opened_dentry->d_inode;
    const u32 need = fmode & FMODE_WRITE ? SHARE_ACCESS_WRITE : SHARE_ACCESS_READ;
    return nfs4_select_rw_stateid(dst, i, static_cast<const nfs4_state*>(ctx->v4_state), need,
                                  l ? l->owner_files : nullptr);
}
EXPORT_SYMBOL(nfs4_set_rw_stateid);

// An inode going away with opens the server still holds for it (taken by
// create and never claimed): closed now.
void nfs4_purge_inode_states(inode* i) {
    nfs_inode* ni = NFS_I(i);
    for (;;) {
        spin_lock(&ni->states_lock);
        if (list_empty(&ni->open_states)) {
            spin_unlock(&ni->states_lock);
            return;
        }
        nfs4_state* st = list_entry(ni->open_states.next, nfs4_state, inode_link);
        spin_unlock(&ni->states_lock);
        st->n_rdonly = st->n_wronly = st->n_rdwr = 0;
        st->create_hold = 1;
        nfs4_close_state(st, 0);
    }
}

}  // namespace nfs
