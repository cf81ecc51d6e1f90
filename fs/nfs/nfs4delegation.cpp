// Delegations: a file the server lets us open, read and write without
// asking, until it recalls it. One record per delegated inode, on the
// client's list. Opens of a covered mode are served here under the
// delegation's stateid; giving it back first writes back dirty pages,
// then turns each local open into a real open at the server (OPEN with
// the delegation as claim), and only then sends DELEGRETURN, so that
// nothing the box did under the delegation is lost.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "nfs4_fs.h"

namespace nfs {

namespace {

u32 type_to_fmode(u32 type) { return type == OPEN_DELEGATE_WRITE ? FMODE_READ | FMODE_WRITE : FMODE_READ; }

nfs_delegation* find_locked(nfs4_client* c4, const inode* i) {
    nfs_delegation* d;
    list_for_each_entry(d, &c4->delegations, link) {
        if (d->ino == i) return d;
    }
    return nullptr;
}

// 4.0 compares stateids whole; from 4.1 a sequence id of 0 stands for
// the current one.
bool stateid_matches(const nfs4_client* c4, const nfs4_stateid* held, const nfs4_stateid* asked) {
    if (!stateid_match_other(held, asked)) return false;
    if (c4->clp->minor_version == 0) return held->seqid == asked->seqid;
    return held->seqid == asked->seqid || held->seqid == 0 || asked->seqid == 0;
}

// Rounds of claiming a delegation's opens that end in a pause or a
// recovery, before the opens still unclaimed are opened afresh: a server
// that stays busy must not hold the return (and the work item) for ever.
constexpr u32 CLAIM_ROUNDS = 30;

// A DELEGRETURN waiting for the work item.
struct nfs_delegreturn {
    list_link link;
    nfs_server* server;
    nfs_fh fh;
    nfs4_stateid stateid;
};

// The delegations marked for return go back at the state manager's
// request (from the client's work item: see the manager).
void schedule_returns(nfs4_client* c4) {
    set_bit(CL_DELEGRETURN, &c4->cl_state);
    nfs4_schedule_state_manager(c4);
}

// A work item has given back one of S's delegations (see
// nfs4_wait_server_returns).
void returned_by_work(nfs4_client* c4, nfs_server* s) {
    if (atomic_dec_and_test(&NFS4_SERVER_INFO(s)->returning)) wake_up_all(&c4->deleg_wait);
}

// Every owner's sequence mutex once: an open that saw the delegation
// before the return began has installed its local state by then.
void owners_barrier(nfs4_client* c4) {
    spin_lock(&c4->lock);
    nfs4_state_owner* sp;
    list_for_each_entry(sp, &c4->owners, link) atomic_inc(&sp->count);
    spin_unlock(&c4->lock);
    list_for_each_entry(sp, &c4->owners, link) {
        mutex_lock(&sp->seq_mutex);
        mutex_unlock(&sp->seq_mutex);
    }
    nfs4_state_owner* n;
    list_for_each_entry_safe(sp, n, &c4->owners, link) nfs4_put_state_owner(sp);
}

// The opens served under the delegation become the server's, one state
// at a time. The claim runs under the state's owner lock; what the server
// said is judged after that lock is let go, since the recovery it may
// call for takes every owner's lock. -EAGAIN: the server was busy or a
// recovery ran, and the claims start over. With LAST, or when the claim
// is refused for good, the state is opened afresh (else lost).
int claim_opens(inode* i, nfs_delegation* d, bool last) {
    nfs_inode* ni = NFS_I(i);
    nfs_server* s = d->server;
    for (;;) {
        // A lease lost meanwhile took the delegation with it, and its
        // recovery opened the states afresh.
        if (test_bit(DELEG_REVOKED, &d->flags)) return 0;
        spin_lock(&ni->states_lock);
        nfs4_state* st;
        nfs4_state* found = nullptr;
        list_for_each_entry(st, &ni->open_states, inode_link) {
            if (st->delegated && !st->lost) {
                found = st;
                atomic_inc(&st->owner->count);
                break;
            }
        }
        spin_unlock(&ni->states_lock);
        if (!found) return 0;
        nfs4_state_owner* sp = found->owner;
        const int status = nfs4_claim_delegated_open(found, &d->stateid);
        int err = status ? nfs4_handle_delegation_recall_error(s, &d->stateid, status) : 0;
        if (err == -EAGAIN && !last) {
            nfs4_put_state_owner(sp);
            return err;
        }
        if (status) nfs4_reopen_unclaimed(found);
        nfs4_put_state_owner(sp);
    }
}

bool being_returned(nfs4_client* c4, const inode* i) {
    spin_lock(&c4->lock);
    const nfs_delegation* d = find_locked(c4, i);
    const bool ret = d && test_bit(DELEG_RETURNING, &d->flags);
    spin_unlock(&c4->lock);
    return ret;
}

void detach(nfs4_client* c4, nfs_delegation* d) {
    spin_lock(&c4->lock);
    if (d->ino) {
        list_del(&d->link);
        d->ino = nullptr;
    }
    spin_unlock(&c4->lock);
}

// Gives one delegation back; the caller set DELEG_RETURNING and holds a
// reference on the inode.
int return_one(nfs4_client* c4, nfs_delegation* d, inode* i) {
    owners_barrier(c4);
    int err = nfs_wb_all(i);
    if (err) pr_warn("NFS: write-back of inode %lu before giving its delegation back failed (%d)\n", i->i_ino, err);
    for (u32 round = 1; round <= CLAIM_ROUNDS; round++) {
        if (claim_opens(i, d, round == CLAIM_ROUNDS) != -EAGAIN) break;
    }
    nfs_fh fh = *NFS_FH(i);
    nfs_server* s = d->server;
    detach(c4, d);
    wake_up_all(&c4->deleg_wait);
    err = 0;
    if (!test_bit(DELEG_REVOKED, &d->flags)) err = nfs4_proc_delegreturn(s, &fh, &d->stateid);
    // The cached attributes were ours to trust only while we held it.
    spin_lock(&i->i_lock);
    NFS_I(i)->validity |= STALE_ATTRS;
    spin_unlock(&i->i_lock);
    kfree(d);
    return err;
}

}  // namespace

// Keeps the delegation an OPEN reply gave. A second, different one for
// the same file is given straight back: the first keeps the opens.
void nfs_inode_set_delegation(inode* i, const nfs4_open_res* r) {
    if (r->delegation_type != OPEN_DELEGATE_READ && r->delegation_type != OPEN_DELEGATE_WRITE) return;
    nfs_server* s = NFS_SERVER(i);
    nfs4_client* c4 = NFS4_CLIENT(s);
    auto* d = static_cast<nfs_delegation*>(kzalloc(sizeof(nfs_delegation), GFP_NOFS));
    if (!d) {
        nfs4_delegreturn_async(s, NFS_FH(i), &r->delegation);
        return;
    }
    d->ino = i;
    d->server = s;
    d->stateid = r->delegation;
    d->type = type_to_fmode(r->delegation_type);
    d->maxsize = r->delegation_maxsize;
    d->change_attr = i->i_version;
    set_bit(DELEG_REFERENCED, &d->flags);
    spin_lock(&c4->lock);
    nfs_delegation* old = find_locked(c4, i);
    bool keep_new = !old;
    if (old && stateid_match_other(&old->stateid, &r->delegation)) {
        // The same delegation again: a newer sequence id and type replace ours.
        if (static_cast<s32>(r->delegation.seqid - old->stateid.seqid) > 0) {
            old->stateid.seqid = r->delegation.seqid;
            old->type = d->type;
        }
        spin_unlock(&c4->lock);
        kfree(d);
        return;
    }
    if (keep_new) list_add(&d->link, &c4->delegations);
    spin_unlock(&c4->lock);
    if (!keep_new) {
        nfs4_delegreturn_async(s, NFS_FH(i), &r->delegation);
        kfree(d);
    }
}

bool nfs4_have_delegation(inode* i, u32 fmode) {
    nfs4_client* c4 = NFS4_CLIENT(NFS_SERVER(i));
    fmode &= FMODE_READ | FMODE_WRITE;
    spin_lock(&c4->lock);
    nfs_delegation* d = find_locked(c4, i);
    const bool ok = d && (d->type & fmode) == fmode && !test_bit(DELEG_RETURNING, &d->flags);
    if (ok) set_bit(DELEG_REFERENCED, &d->flags);
    spin_unlock(&c4->lock);
    return ok;
}

bool nfs4_copy_delegation_stateid(inode* i, u32 fmode, nfs4_stateid* out) {
    nfs4_client* c4 = NFS4_CLIENT(NFS_SERVER(i));
    fmode &= FMODE_READ | FMODE_WRITE;
    spin_lock(&c4->lock);
    nfs_delegation* d = find_locked(c4, i);
    const bool ok = d && (d->type & fmode) == fmode;
    if (ok) {
        *out = d->stateid;
        set_bit(DELEG_REFERENCED, &d->flags);
    }
    spin_unlock(&c4->lock);
    return ok;
}

inode* nfs_delegation_find_inode(nfs4_client* c4, const nfs_fh* fh) {
    spin_lock(&c4->lock);
    nfs_delegation* d;
    inode* found = nullptr;
    list_for_each_entry(d, &c4->delegations, link) {
        if (d->ino && fh_equal(NFS_FH(d->ino), fh)) {
            found = igrab(d->ino);
            break;
        }
    }
    spin_unlock(&c4->lock);
    return found;
}

// What a callback GETATTR is told of a file under a write delegation:
// the change attribute moves on while our writes are not yet sent.
bool nfs_delegation_for_getattr(inode* i, u64* change) {
    nfs4_client* c4 = NFS4_CLIENT(NFS_SERVER(i));
    spin_lock(&c4->lock);
    nfs_delegation* d = find_locked(c4, i);
    const bool ok = d && (d->type & FMODE_WRITE);
    if (ok) *change = d->change_attr + (NFS_I(i)->page_request_count || NFS_I(i)->commit_queue.waiting_count ? 1 : 0);
    spin_unlock(&c4->lock);
    return ok;
}

// A recall: marked here, given back from the client's work item so that
// the callback's reply goes out first.
int nfs_async_inode_return_delegation(inode* i, const nfs4_stateid* sid) {
    nfs4_client* c4 = NFS4_CLIENT(NFS_SERVER(i));
    spin_lock(&c4->lock);
    nfs_delegation* d = find_locked(c4, i);
    const bool ok = d && stateid_matches(c4, &d->stateid, sid);
    if (ok) set_bit(DELEG_RETURN, &d->flags);
    spin_unlock(&c4->lock);
    if (!ok) return -ENOENT;
    schedule_returns(c4);
    return 0;
}

// A return the caller waits for (before a lock, which needs the server's
// open state); 0 when there was nothing to give back.
int nfs4_inode_return_delegation(inode* i) {
    nfs4_client* c4 = NFS4_CLIENT(NFS_SERVER(i));
    spin_lock(&c4->lock);
    nfs_delegation* d = find_locked(c4, i);
    const bool elsewhere = d && test_and_set_bit(DELEG_RETURNING, &d->flags);
    spin_unlock(&c4->lock);
    // Another thread gives it back: wait until it no longer stands, as
    // long as the caller lets us (a server that stays busy can keep that
    // thread at it for ever).
    if (elsewhere) return wait_event_killable(c4->deleg_wait, !being_returned(c4, i));
    return d ? return_one(c4, d, i) : 0;
}

// An inode going away: no opens are left to claim.
void nfs_inode_evict_delegation(inode* i) {
    nfs4_client* c4 = NFS4_CLIENT(NFS_SERVER(i));
    spin_lock(&c4->lock);
    nfs_delegation* d = find_locked(c4, i);
    if (d) {
        set_bit(DELEG_RETURNING, &d->flags);
        list_del(&d->link);
        d->ino = nullptr;
    }
    spin_unlock(&c4->lock);
    if (!d) return;
    nfs4_delegreturn_async(d->server, NFS_FH(i), &d->stateid);
    kfree(d);
}

// The server lost our lease: its delegations are gone with it. The local
// opens stay marked delegated until recovery opens them afresh.
namespace {

// Takes a delegation off the client's list; called with the client's lock
// held. One being given back belongs to its returner, who sends no
// DELEGRETURN for it now and frees it.
void drop_delegation_locked(nfs_delegation* d) {
    list_del(&d->link);
    d->ino = nullptr;
    if (test_bit(DELEG_RETURNING, &d->flags))
        set_bit(DELEG_REVOKED, &d->flags);
    else
        kfree(d);
}

}  // namespace

void nfs_forget_delegations(nfs4_client* c4, const nfs_server* only) {
    spin_lock(&c4->lock);
    nfs_delegation *d, *n;
    list_for_each_entry_safe(d, n, &c4->delegations, link) {
        if (!only || d->server == only) drop_delegation_locked(d);
    }
    spin_unlock(&c4->lock);
}

// After a server reboot the delegations are claimed back with the opens
// of their files (CLAIM_PREVIOUS naming the type held); those the server
// did not give back, or that no open could claim, are forgotten once the
// reclaim is over.
void nfs_mark_delegations_reclaim(nfs4_client* c4) {
    spin_lock(&c4->lock);
    nfs_delegation* d;
    list_for_each_entry(d, &c4->delegations, link) set_bit(DELEG_NEED_RECLAIM, &d->flags);
    spin_unlock(&c4->lock);
}

// The delegation type to claim with an open of I being reclaimed: one
// open per file asks for it.
u32 nfs_delegation_reclaim_type(inode* i) {
    nfs4_client* c4 = NFS4_CLIENT(NFS_SERVER(i));
    spin_lock(&c4->lock);
    const nfs_delegation* d = find_locked(c4, i);
    u32 type = OPEN_DELEGATE_NONE;
    if (d && test_bit(DELEG_NEED_RECLAIM, &d->flags))
        type = (d->type & FMODE_WRITE) ? OPEN_DELEGATE_WRITE : OPEN_DELEGATE_READ;
    spin_unlock(&c4->lock);
    return type;
}

// The reclaiming open's answer: a delegation given back takes the new
// stateid and stands as before.
void nfs_delegation_reclaimed(inode* i, const nfs4_open_res* r) {
    if (r->delegation_type != OPEN_DELEGATE_READ && r->delegation_type != OPEN_DELEGATE_WRITE) return;
    nfs4_client* c4 = NFS4_CLIENT(NFS_SERVER(i));
    spin_lock(&c4->lock);
    nfs_delegation* d = find_locked(c4, i);
    bool keep = false;
    if (d && test_and_clear_bit(DELEG_NEED_RECLAIM, &d->flags)) {
        d->stateid = r->delegation;
        d->type = type_to_fmode(r->delegation_type);
        d->maxsize = r->delegation_maxsize;
        keep = true;
    } else if (d) {
        keep = stateid_match_other(&d->stateid, &r->delegation);  // claimed by another open already
    }
    spin_unlock(&c4->lock);
    // Not one we held: not ours to keep.
    if (!keep) nfs4_delegreturn_async(NFS_SERVER(i), NFS_FH(i), &r->delegation);
}

void nfs_reap_unclaimed_delegations(nfs4_client* c4) {
    spin_lock(&c4->lock);
    nfs_delegation *d, *n;
    list_for_each_entry_safe(d, n, &c4->delegations, link) {
        if (test_bit(DELEG_NEED_RECLAIM, &d->flags)) drop_delegation_locked(d);
    }
    spin_unlock(&c4->lock);
}

// What DELEGRETURN's answer means the delegation is no longer ours: given
// back, or one the server revoked, never knew or lost with its lease.
bool nfs4_delegreturn_done(int status) {
    switch (-status) {
    case 0: case NFS4ERR_ADMIN_REVOKED: case NFS4ERR_DELEG_REVOKED: case NFS4ERR_BAD_STATEID:
    case NFS4ERR_OLD_STATEID: case NFS4ERR_STALE_STATEID: case NFS4ERR_EXPIRED:
        return true;
    default: return false;
    }
}

namespace {

int delegreturn_call(nfs_server* s, const nfs_fh* fh, const nfs4_stateid* sid) {
    nfs4_stateid copy = *sid;
    nfs4_compound c;
    nfs4_compound_init(&c, nullptr, 0);
    c.seq.cache_this = true;
    nfs4_add_op(&c, OP_PUTFH)->fh = fh;
    nfs4_add_op(&c, OP_DELEGRETURN)->st.stateid = &copy;
    return nfs4_call_sync(s, nullptr, &c, P4_DELEGRETURN, nullptr);
}

// TEST_STATEID and FREE_STATEID go on the client's transport, under the
// machine credential when the server asked for that.
int stateid_call(nfs4_client* c4, nfs4_compound* c, u32 proc) {
    rpc_clnt* clnt = nullptr;
    rpc_cred* cred = nullptr;
    ignore_result(nfs4_state_protect(c4, NFS_SP4_MACH_CRED_STATEID, &clnt, &cred));
    return nfs4_call(c4, clnt, c, proc, cred);
}

}  // namespace

// Other answers go by the I/O calls' rules: a busy server is waited for,
// a lost session or lease recovered (here, inline) and the call sent again.
int nfs4_proc_delegreturn(nfs_server* s, const nfs_fh* fh, const nfs4_stateid* sid) {
    nfs4_exception e = {};
    for (;;) {
        const int st = delegreturn_call(s, fh, sid);
        if (nfs4_delegreturn_done(st)) return 0;
        const int err = nfs4_async_handle_error(s, st, &e);
        if (!e.retry) return err;
    }
}

namespace {

void send_queued_return(nfs_delegreturn* r) {
    const int err = nfs4_proc_delegreturn(r->server, &r->fh, &r->stateid);
    if (err) pr_warn("NFS: delegation given back with error %d\n", err);
    kfree(r);
}

}  // namespace

// For callers that may not wait for a recovery: they hold an owner's
// lock, or are recovery. The work item holds nothing, so the call may
// recover there; one that cannot be queued goes once, as it stands.
void nfs4_delegreturn_async(nfs_server* s, const nfs_fh* fh, const nfs4_stateid* sid) {
    nfs4_client* c4 = NFS4_CLIENT(s);
    auto* r = static_cast<nfs_delegreturn*>(kmalloc(sizeof(nfs_delegreturn), GFP_NOFS));
    if (!r) {
        ignore_result(delegreturn_call(s, fh, sid));
        return;
    }
    r->server = s;
    r->fh = *fh;
    r->stateid = *sid;
    spin_lock(&c4->lock);
    list_add_tail(&r->link, &c4->returns);
    spin_unlock(&c4->lock);
    queue_work(system_wq, &c4->return_work);
}

void nfs_delegreturn_work(work_item* w) {
    nfs4_client* c4 = container_of(w, nfs4_client, return_work);
    for (;;) {
        spin_lock(&c4->lock);
        nfs_delegreturn* r = list_empty(&c4->returns) ? nullptr : list_entry(c4->returns.next, nfs_delegreturn, link);
        if (r) {
            list_del(&r->link);
            atomic_inc(&NFS4_SERVER_INFO(r->server)->returning);
        }
        spin_unlock(&c4->lock);
        if (!r) return;
        nfs_server* s = r->server;
        send_queued_return(r);
        returned_by_work(c4, s);
    }
}

// Before a mount's inodes go: the returns of its delegations under way in
// the client's work items end (the unmount cuts a busy server short) and
// no more start. Returns for the client's other mounts are not waited for:
// a server busy for ever with one of them would hold this unmount too.
void nfs4_wait_server_returns(nfs4_client* c4, nfs_server* s) {
    // Under the lock the work item picks a delegation and counts it.
    spin_lock(&c4->lock);
    spin_unlock(&c4->lock);
    wait_event(c4->deleg_wait, !atomic_read(&NFS4_SERVER_INFO(s)->returning));
}

// After its inodes went, before the server record goes: the returns they
// queued are sent from here, each once (none can be sent once the client
// has no transport), and one the work item is sending is waited for.
void nfs4_send_server_returns(nfs4_client* c4, nfs_server* s) {
    for (;;) {
        nfs_delegreturn* r = nullptr;
        nfs_delegreturn* it;
        spin_lock(&c4->lock);
        list_for_each_entry(it, &c4->returns, link) {
            if (it->server == s) {
                r = it;
                list_del(&r->link);
                break;
            }
        }
        spin_unlock(&c4->lock);
        if (!r) break;
        if (IS_ERR(c4->clp->rpc))
            kfree(r);
        else
            send_queued_return(r);
    }
    wait_event(c4->deleg_wait, !atomic_read(&NFS4_SERVER_INFO(s)->returning));
}

// Before the client goes: the returns still queued are sent (none can be
// sent once it has no transport).
void nfs4_flush_delegreturns(nfs4_client* c4) {
    if (IS_ERR(c4->clp->rpc)) {
        cancel_work_sync(&c4->return_work);
        spin_lock(&c4->lock);
        nfs_delegreturn *r, *n;
        list_for_each_entry_safe(r, n, &c4->returns, link) {
            list_del(&r->link);
            kfree(r);
        }
        spin_unlock(&c4->lock);
        return;
    }
    flush_work(&c4->return_work);
}

namespace {

// OP of SID, sent again a while when the server is busy.
int retry_stateid_call(nfs4_client* c4, nfs4_stateid* sid, u32 op, u32 proc) {
    for (int tries = 0;; tries++) {
        nfs4_compound c;
        nfs4_compound_init(&c, nullptr, 0);
        nfs4_add_op(&c, op)->st.stateid = sid;
        const int st = stateid_call(c4, &c, proc);
        if (st != -NFS4ERR_DELAY || tries >= 10) return st;
        schedule_timeout_killable(HZ / 10);
    }
}

}  // namespace

// 4.1: whether the server still holds a stateid (0), or its status.
int nfs41_test_stateid(nfs4_client* c4, const nfs4_stateid* sid) {
    nfs4_stateid copy = *sid;
    return retry_stateid_call(c4, &copy, OP_TEST_STATEID, P4_TEST_STATEID);
}

// A free the server puts off is sent again: a revoked stateid left with
// it keeps every SEQUENCE saying so, and we would test it for ever.
int nfs41_free_stateid(nfs4_client* c4, const nfs4_stateid* sid) {
    nfs4_stateid copy = *sid;
    return retry_stateid_call(c4, &copy, OP_FREE_STATEID, P4_FREE_STATEID);
}

// The server can no longer reach us, or took delegations away: every
// delegation goes back (its opens claimed first while the server lets us).
// False when there was none.
bool nfs_expire_all_delegations(nfs4_client* c4) {
    spin_lock(&c4->lock);
    nfs_delegation* d;
    list_for_each_entry(d, &c4->delegations, link) set_bit(DELEG_RETURN, &d->flags);
    const bool any = !list_empty(&c4->delegations);
    spin_unlock(&c4->lock);
    if (any) schedule_returns(c4);
    return any;
}

// After the server refused a stateid with the lease still good: on 4.1
// each delegation is tested and the ones it no longer holds are freed
// and forgotten (recovery then opens every state afresh); 4.0 cannot
// ask, so every delegation goes back, from the work item, its opens
// claimed first: recovery opens afresh only the states of the stateid
// refused.
void nfs_check_delegations(nfs4_client* c4) {
    if (c4->clp->minor_version == 0) {
        nfs_expire_all_delegations(c4);
        return;
    }
    for (;;) {
        nfs_delegation* pick = nullptr;
        spin_lock(&c4->lock);
        nfs_delegation* d;
        list_for_each_entry(d, &c4->delegations, link) {
            if (!test_bit(DELEG_RETURNING, &d->flags) && !test_and_set_bit(DELEG_TESTED, &d->flags)) {
                pick = d;
                break;
            }
        }
        spin_unlock(&c4->lock);
        if (!pick) break;
        const int st = nfs41_test_stateid(c4, &pick->stateid);
        if (st == 0) continue;  // kept
        spin_lock(&c4->lock);
        const bool attached = pick->ino != nullptr;
        // A return that began meanwhile owns the record: it sends no
        // DELEGRETURN for it now and frees it.
        const bool returning = test_bit(DELEG_RETURNING, &pick->flags);
        if (attached) {
            list_del(&pick->link);
            pick->ino = nullptr;
            if (returning) set_bit(DELEG_REVOKED, &pick->flags);
        }
        spin_unlock(&c4->lock);
        if (!attached) continue;
        // A stateid the server never knew needs no freeing.
        if (st != -NFS4ERR_BAD_STATEID) ignore_result(nfs41_free_stateid(c4, &pick->stateid));
        if (!returning) kfree(pick);
    }
    spin_lock(&c4->lock);
    nfs_delegation* d;
    list_for_each_entry(d, &c4->delegations, link) clear_bit(DELEG_TESTED, &d->flags);
    spin_unlock(&c4->lock);
}


// The server asks for unused delegations of some kinds back: those with
// no open files go.
void nfs_expire_unused_delegation_types(nfs4_client* c4, u32 fmode) {
    bool any = false;
    spin_lock(&c4->lock);
    nfs_delegation* d;
    list_for_each_entry(d, &c4->delegations, link) {
        if ((d->type & FMODE_WRITE) && !(fmode & FMODE_WRITE)) continue;
        if (!(d->type & fmode)) continue;
        set_bit(DELEG_RETURN_IF_CLOSED, &d->flags);
        any = true;
    }
    spin_unlock(&c4->lock);
    if (any) schedule_returns(c4);
}

// Each lease renewal: a delegation not used since the last one goes back
// once its file is closed.
void nfs_expire_unreferenced_delegations(nfs4_client* c4) {
    bool any = false;
    spin_lock(&c4->lock);
    nfs_delegation* d;
    list_for_each_entry(d, &c4->delegations, link) {
        if (test_and_clear_bit(DELEG_REFERENCED, &d->flags)) continue;
        set_bit(DELEG_RETURN_IF_CLOSED, &d->flags);
        any = true;
    }
    spin_unlock(&c4->lock);
    if (any) schedule_returns(c4);
}

void nfs_delegation_work(work_item* w) {
    nfs4_client* c4 = container_of(w, nfs4_client, deleg_work);
    for (;;) {
        inode* i = nullptr;
        nfs_delegation* d;
        nfs_delegation* pick = nullptr;
        spin_lock(&c4->lock);
        list_for_each_entry(d, &c4->delegations, link) {
            // A mount going away gives its delegations back as its inodes go.
            if (test_bit(DELEG_RETURNING, &d->flags) || nfs4_unmounting(d->server)) continue;
            const bool now = test_and_clear_bit(DELEG_RETURN, &d->flags);
            const bool if_closed = test_and_clear_bit(DELEG_RETURN_IF_CLOSED, &d->flags);
            if (!now && !(if_closed && list_empty(&NFS_I(d->ino)->open_states))) continue;
            i = igrab(d->ino);
            if (!i) continue;
            set_bit(DELEG_RETURNING, &d->flags);
            atomic_inc(&NFS4_SERVER_INFO(d->server)->returning);
            pick = d;
            break;
        }
        spin_unlock(&c4->lock);
        if (!pick) return;
        nfs_server* s = pick->server;
        const int err = return_one(c4, pick, i);
        if (err) pr_warn("NFS: delegation of inode %lu given back with error %d\n", i->i_ino, err);
        iput(i);
        returned_by_work(c4, s);
    }
}

}  // namespace nfs
