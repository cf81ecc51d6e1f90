// Version 4.1 sessions: the client id from EXCHANGE_ID, a session from
// CREATE_SESSION, and the fore channel's slot table. Every COMPOUND takes
// a free slot and heads itself with SEQUENCE; the slot's sequence id
// moves on only when the server answered SEQUENCE, so a lost reply is
// sent again under the same number and the server's reply cache answers.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/wait.h>
#include <ulvek/sunrpc/clnt.h>
#include <ulvek/sunrpc/sched.h>
#include <ulvek/sunrpc/xprt.h>

#include "nfs4_fs.h"

namespace nfs {

namespace {

// Counts the transport's connections: the back channel rides on the one
// it was bound to, and a server cannot call us down any other.
u32 connection_generation(nfs4_client* c4) {
    rcu_read_lock();
    const u32 g = read_once(rcu_dereference(c4->clp->rpc->transport)->connect_generation);
    rcu_read_unlock();
    return g;
}

}  // namespace

// The fore channel's slots asked for: the parameter's, at least one and
// never more than a table holds.
u32 nfs4_fore_slots_wanted() {
    const u32 want = read_once(max_session_slots);
    return want < 1 ? 1 : want > NFS4_MAX_SLOT_TABLE ? NFS4_MAX_SLOT_TABLE : want;
}

// The slots a CREATE_SESSION reply grants, for a session that asked for
// ASKED on the fore channel: fewer may come, never none, and more are
// not taken. Replies larger than we take, or fewer operations than our
// compounds hold, are refused; a back channel is the one we asked for,
// of one slot, whose calls and replies our callback service can take.
int nfs4_session_take_slots(nfs4_session* sess, const nfs4_create_session_res* r, u32 asked) {
    const bool back = r->flags & CREATE_SESSION4_FLAG_CONN_BACK_CHAN;
    if (r->fore_slots == 0 || r->fore_max_response > NFS4_FORE_CHANNEL_SIZE || r->fore_max_ops < NFS4_FORE_CHANNEL_OPS)
        return -EINVAL;
    if (back && (r->back_slots != 1 || r->back_max_request > NFS4_BACK_CHANNEL_SIZE ||
                 r->back_max_response < NFS4_BACK_CHANNEL_SIZE || r->back_max_cached > 0 ||
                 r->back_max_ops != NFS4_BACK_CHANNEL_OPS))
        return -EINVAL;
    sess->fc_max_requests = r->fore_slots > asked ? asked : r->fore_slots;
    sess->bc_max_requests = back ? r->back_slots : 0;
    return nfs4_setup_session_slot_tables(sess);
}

void nfs4_session_limit_io(nfs_server* s) {
    const nfs4_session* sess = NFS4_CLIENT(s)->session;
    if (!sess) return;
    // A grant too small for even the overhead leaves the sizes alone: the
    // server refuses what it cannot take, and nothing here can help it.
    if (sess->max_response > nfs41_maxread_overhead && s->rsize > sess->max_response - nfs41_maxread_overhead)
        s->rsize = sess->max_response - nfs41_maxread_overhead;
    if (sess->max_request > nfs41_maxwrite_overhead && s->wsize > sess->max_request - nfs41_maxwrite_overhead)
        s->wsize = sess->max_request - nfs41_maxwrite_overhead;
}

namespace {

int create_session(nfs4_client* c4, nfs4_session* sess) {
    const u32 gen = connection_generation(c4);
    nfs4_create_session_res r = {};
    nfs4_compound c;
    nfs4_compound_init(&c, nullptr, 0);
    c.sessionless = true;
    nfs4_op* op = nfs4_add_op(&c, OP_CREATE_SESSION);
    op->create_session.clientid = c4->clientid;
    op->create_session.seqid = c4->exchange_seqid;
    op->create_session.back_channel = c4->back_channel;
    op->create_session.res = &r;
    const u32 asked = nfs4_fore_slots_wanted();
    op->create_session.fore_slots = asked;
    const int st = nfs4_call_clid(c4, &c, P4_CREATE_SESSION);
    if (st) return st;
    if (r.seqid != c4->exchange_seqid) return -EREMOTEIO;
    c4->exchange_seqid++;
    if (const int err = nfs4_session_take_slots(sess, &r, asked)) return err;
    memcpy(sess->sessionid, r.sessionid, NFS4_SESSIONID_SIZE);
    sess->max_request = r.fore_max_request;
    sess->max_response = r.fore_max_response;
    sess->dead = false;
    sess->persistent = r.flags & CREATE_SESSION4_FLAG_PERSIST;
    c4->exchange_flags |= EXCHGID4_FLAG_CONFIRMED_R;
    write_once(c4->bc_generation, gen);
    return 0;
}

// EXCHANGE_ID under the client-id credential, asking for HOW.
int exchange_id(nfs4_client* c4, u32 how) {
    nfs4_setclientid_args a = {};
    nfs4_init_boot_verifier(c4, a.verifier);
    a.id = nfs4_client_owner(c4);
    a.id_len = static_cast<u32>(strlen(a.id));
    a.spa_how = how;
    nfs4_exchange_id_res r = {};
    // Kept until the reply is taken: a refused one leaves the record's as it was.
    r.owner_major = static_cast<u8*>(kmalloc(NFS4_OPAQUE_LIMIT, GFP_KERNEL));
    r.impl_id = static_cast<nfs41_impl_id*>(kmalloc(sizeof(nfs41_impl_id), GFP_KERNEL));
    if (!r.owner_major || !r.impl_id) {
        kfree(r.owner_major);
        kfree(r.impl_id);
        return -ENOMEM;
    }
    nfs4_compound c;
    nfs4_compound_init(&c, nullptr, 0);
    c.sessionless = true;
    nfs4_op* op = nfs4_add_op(&c, OP_EXCHANGE_ID);
    op->exchange_id.args = &a;
    op->exchange_id.res = &r;
    int st = nfs4_call_clid(c4, &c, P4_EXCHANGE_ID);
    unsigned long modes = 0;
    if (st == 0) {
        spin_lock(&c4->lock);
        modes = c4->sp4_modes;
        spin_unlock(&c4->lock);
        st = nfs4_check_exchange_id(&r, how, &modes);
    }
    if (st) {
        kfree(r.owner_major);
        kfree(r.impl_id);
        return st;
    }
    spin_lock(&c4->lock);
    c4->sp4_modes = modes;
    spin_unlock(&c4->lock);
    memcpy(c4->owner_major, r.owner_major, r.owner_major_len);
    c4->owner_major_len = r.owner_major_len;
    kfree(r.owner_major);
    if (r.has_impl_id) {
        spin_lock(&c4->lock);
        nfs41_impl_id* old = c4->impl_id;
        c4->impl_id = r.impl_id;
        r.impl_id = old;
        spin_unlock(&c4->lock);
    }
    kfree(r.impl_id);
    c4->clientid = r.clientid;
    c4->exchange_flags = r.flags;
    // A client id the server had confirmed keeps the CREATE_SESSION
    // sequence we are at; a new one starts at the server's.
    if (!(r.flags & EXCHGID4_FLAG_CONFIRMED_R)) c4->exchange_seqid = r.seqid;
    return 0;
}

}  // namespace

// Over integrity-protected Kerberos we ask for state protection first; a
// server that refuses it (or answers what we cannot take) gets the plain
// request. The status is the server's, unmapped.
int nfs41_exchange_id(nfs4_client* c4) {
    int st = -EINVAL;
    if (nfs4_integrity_protected(c4->clp->rpc)) st = exchange_id(c4, SP4_MACH_CRED);
    if (st) st = exchange_id(c4, SP4_NONE);
    return st;
}

// The modes a machine-credential answer grants: the server may enforce
// no more than we offered and must enforce the session's own operations;
// a mode is ours only when it allows all of the mode's operations.
int nfs4_sp4_mach_cred_modes(const nfs4_exchange_id_res* r, unsigned long* modes) {
    for (u32 k = 0; k < 3; k++)
        if (r->enforce.w[k] & ~nfs4_sp4_enforce.w[k]) return -EINVAL;
    static constexpr u32 required[] = {OP_BIND_CONN_TO_SESSION, OP_CREATE_SESSION, OP_DESTROY_SESSION,
                                       OP_DESTROY_CLIENTID};
    for (u32 op : required)
        if (!op_map_test(r->enforce, op)) return -EINVAL;
    static constexpr struct {
        unsigned mode;
        u32 ops[2];
    } grants[] = {
        {NFS_SP4_MACH_CRED_CLEANUP, {OP_CLOSE, OP_LOCKU}},
        {NFS_SP4_MACH_CRED_SECINFO, {OP_SECINFO, OP_SECINFO_NO_NAME}},
        {NFS_SP4_MACH_CRED_STATEID, {OP_TEST_STATEID, OP_FREE_STATEID}},
        {NFS_SP4_MACH_CRED_WRITE, {OP_WRITE, OP_WRITE}},
        {NFS_SP4_MACH_CRED_COMMIT, {OP_COMMIT, OP_COMMIT}},
    };
    unsigned long m = 1ul << NFS_SP4_MACH_CRED_MINIMAL;
    for (const auto& g : grants)
        if (op_map_test(r->allow, g.ops[0]) && op_map_test(r->allow, g.ops[1])) m |= 1ul << g.mode;
    *modes = m;
    return 0;
}

// What an EXCHANGE_ID reply must be for us to take it: flags we know,
// one pNFS role that makes sense, and state protection only of the kind
// we asked for, granting what we can take. MODES is set only by a
// machine-credential answer.
int nfs4_check_exchange_id(const nfs4_exchange_id_res* r, u32 asked_how, unsigned long* modes) {
    if (r->flags & ~EXCHGID4_FLAG_MASK_R) return -EINVAL;
    if ((r->flags & EXCHGID4_FLAG_USE_PNFS_MDS) && (r->flags & EXCHGID4_FLAG_USE_NON_PNFS)) return -EINVAL;
    if (!(r->flags & EXCHGID4_FLAG_MASK_PNFS)) return -EINVAL;
    if (r->spa_how != SP4_MACH_CRED) return 0;
    if (asked_how != SP4_MACH_CRED) return -EINVAL;
    return nfs4_sp4_mach_cred_modes(r, modes);
}

// The client id goes when its last mount does (4.1 on). A server still
// busy with our state is given ten seconds; after that we stop asking.
int nfs4_destroy_clientid(nfs4_client* c4) {
    if (!c4->clp->minor_version || !c4->exchange_flags) return 0;
    int st = 0;
    for (int tries = 0; tries < 10; tries++) {
        nfs4_compound c;
        nfs4_compound_init(&c, nullptr, 0);
        c.sessionless = true;
        nfs4_add_op(&c, OP_DESTROY_CLIENTID)->clientid = c4->clientid;
        st = nfs4_call_clid(c4, &c, P4_DESTROY_CLIENTID);
        if (st != -NFS4ERR_DELAY && st != -NFS4ERR_CLIENTID_BUSY) break;
        st = 0;
        schedule_timeout_killable(HZ);
    }
    if (st == 0 || st == -NFS4ERR_STALE_CLIENTID) c4->exchange_flags = 0;
    return st;
}

namespace {

// Woken by the time-out of a failed slot allocation: try again.
void retry_slot(rpc_task* task) {
    if (task->status == -ETIMEDOUT) task->status = 0;
}

}  // namespace

// A task never blocks its thread for a slot: it sleeps on the table's
// queue (recovery's own calls ahead of the rest) until a freed slot is
// handed to it, and its prepare step, run again, finds the slot there.
int nfs4_setup_sequence_async(nfs4_client* c4, nfs4_sequence* seq, bool cache_this, rpc_task* task) {
    nfs4_session* sess = c4->session;
    nfs4_slot_table* t = &sess->fc;
    seq->cache_this = cache_this;
    if (seq->slot) return 0;
    task->sleep_timeout = 0;
    spin_lock(&t->lock);
    nfs4_slot* slot = nfs4_slot_tbl_draining(t) && !seq->privileged ? static_cast<nfs4_slot*>(ERR_PTR(-EAGAIN))
                                                                     : nfs4_alloc_slot(t);
    if (IS_ERR(slot)) {
        // A slot the memory for which was lacking is tried for again soon.
        if (PTR_ERR(slot) == -ENOMEM) task->sleep_timeout = HZ / 4;
        if (seq->privileged)
            rpc_sleep_on_priority(&t->slot_tbl_waitq, task, retry_slot, PRIO_PRIVILEGED - 1);
        else
            rpc_sleep_on(&t->slot_tbl_waitq, task, retry_slot);
        spin_unlock(&t->lock);
        return -EAGAIN;
    }
    seq->session = sess;
    seq->slot = slot;
    seq->seqid = slot->seq_nr;
    seq->done = false;
    seq->status = 0;
    seq->status_flags = 0;
    spin_unlock(&t->lock);
    return 0;
}

namespace {

// A server that keeps answering BADSLOT (or that we are out of step)
// would have a call sent again at once for ever: after this many resends
// in a row the error goes to the caller, whose handling resets the session.
constexpr u8 NFS4_SEQ_MAX_RESENDS = 10;

// Gives the call's slot back, to the first waiter that may have it. Slots
// above a lowered target all free at last: the server learns the highest
// slot now in use from a SEQUENCE of the state manager's.
void release_slot(nfs4_client* c4, nfs4_sequence* seq) {
    nfs4_slot* slot = seq->slot;
    nfs4_slot_table* t = slot->table;
    spin_lock(&t->lock);
    const bool above_target = t->highest_used_slotid != NFS4_NO_SLOT &&
                              t->highest_used_slotid > t->target_highest_slotid;
    const bool handed_on = nfs41_wake_and_assign_slot(t, slot);
    if (!handed_on) nfs4_free_slot(t, slot);
    const bool tell_server = above_target && !handed_on && t->highest_used_slotid == NFS4_NO_SLOT;
    spin_unlock(&t->lock);
    seq->session = nullptr;
    seq->slot = nullptr;
    if (tell_server && c4) nfs41_server_notify_highest_slotid_update(c4);
}

}  // namespace

// The slot of a call that ended. Its sequence number moves on when the
// server answered SEQUENCE; a call that got no answer leaves it where it
// was (a resend is the server's replay) and marks the slot, so that the
// server's word that we are out of step is then taken as one number
// skipped. A call never sent leaves the slot as it was. The slot is
// given back unless the call is to be sent again on it.
nfs4_seq_verdict nfs41_sequence_verdict(nfs4_client* c4, nfs4_sequence* seq, bool sent) {
    nfs4_slot* slot = seq->slot;
    if (!slot) return nfs4_seq_verdict::go_on;
    nfs4_seq_verdict v = nfs4_seq_verdict::go_on;
    if (sent) {
        nfs4_slot_table* t = slot->table;
        spin_lock(&t->lock);
        const bool interrupted = slot->interrupted;
        slot->interrupted = false;
        if (seq->done) {
            slot->seq_nr++;
            nfs41_update_target_slotid(t, slot, seq->target_highest_slot, seq->highest_slot);
        } else if (!seq->status) {
            slot->interrupted = true;
        } else {
            switch (seq->status) {
            case NFS4ERR_DELAY:
                // The server is still at work on this very request: the
                // same one again, later, under the same number.
                v = nfs4_seq_verdict::resend_later;
                break;
            case NFS4ERR_BADSLOT: v = nfs4_seq_verdict::resend; break;
            case NFS4ERR_SEQ_MISORDERED:
                // One number skipped after a lost reply; else the server
                // may have retired and made the slot anew.
                if (interrupted) {
                    slot->seq_nr++;
                    v = nfs4_seq_verdict::resend;
                } else if (slot->seq_nr != 1) {
                    slot->seq_nr = 1;
                    v = nfs4_seq_verdict::resend;
                }
                break;
            case NFS4ERR_SEQ_FALSE_RETRY:
                slot->seq_nr++;
                v = nfs4_seq_verdict::resend;
                break;
            case NFS4ERR_BADSESSION:
            case NFS4ERR_DEADSESSION: seq->session->dead = true; break;
            default: slot->seq_nr++; break;
            }
        }
        spin_unlock(&t->lock);
        // What the server says of the connection and our state goes to
        // the state manager before the slot carries another call (whose
        // reply would say it again); the caller may hold anything.
        if (seq->done && c4) {
            nfs41_check_connection(c4);
            nfs41_handle_sequence_flag_errors(c4, seq->status_flags);
        }
    }
    if (v == nfs4_seq_verdict::resend && ++seq->resends > NFS4_SEQ_MAX_RESENDS) v = nfs4_seq_verdict::go_on;
    if (v == nfs4_seq_verdict::resend_later) return v;
    release_slot(c4, seq);
    if (v == nfs4_seq_verdict::go_on) seq->resends = 0;
    return v;
}

// The sequence step's end, in the task's done step: false when the task
// was started again (later on the same slot, or at once from its prepare
// step, which takes a slot anew) and the done step is to stop there. A
// task that cannot be started again (killed) ends with the server's word.
bool nfs4_sequence_done(rpc_task* task, nfs4_client* c4, nfs4_sequence* seq) {
    switch (nfs41_sequence_verdict(c4, seq, task->flags & TF_SENT)) {
    case nfs4_seq_verdict::go_on: return true;
    case nfs4_seq_verdict::resend_later:
        if (rpc_restart_call(task)) {
            seq->done = false;
            seq->status = 0;
            seq->status_flags = 0;
            rpc_delay(task, NFS4_SEQUENCE_DELAY);
            return false;
        }
        release_slot(c4, seq);
        break;
    case nfs4_seq_verdict::resend:
        if (rpc_restart_call_prepare(task)) return false;
        break;
    }
    seq->resends = 0;
    return true;
}

// EXCHANGE_ID (when the client id is not known to be good), a new
// session and, on a fresh client id, RECLAIM_COMPLETE for nothing to
// reclaim. The old session, if any, is replaced in place so that callers
// holding its pointer keep a valid table: its calls are drained first,
// and those that come meanwhile wait for the new one.
int nfs41_establish_lease(nfs4_client* c4) {
    nfs4_session* sess = c4->session;
    const bool fresh = !sess;
    if (!sess) {
        sess = nfs4_alloc_session(c4);
        if (!sess) return -ENOMEM;
    }
    int st = -NFS4ERR_STALE_CLIENTID;
    if (!fresh) {
        st = nfs4_begin_drain_session(c4);
        if (st) {
            nfs4_end_drain_session(c4);
            return st;
        }
        st = create_session(c4, sess);
    }
    if (fresh && test_bit(CL_LEASE_CONFIRM, &c4->cl_state)) {
        // Trunking discovery took the client id just now.
        st = create_session(c4, sess);
    }
    if (st == -NFS4ERR_STALE_CLIENTID || st == -NFS4ERR_EXPIRED) {
        st = nfs41_exchange_id(c4);
        if (st == 0) st = create_session(c4, sess);
    }
    if (st) {
        if (fresh) {
            nfs4_free_session(sess);
        } else {
            // The waiters' calls find the session gone and come back here.
            spin_lock(&sess->fc.lock);
            sess->dead = true;
            spin_unlock(&sess->fc.lock);
            nfs4_end_drain_session(c4);
        }
        return st;
    }
    c4->session = sess;
    nfs4_end_drain_session(c4);
    if (fresh) {
        nfs4_compound c;
        nfs4_compound_init(&c, nullptr, 0);
        nfs4_add_op(&c, OP_RECLAIM_COMPLETE);
        c.seq.privileged = true;
        st = nfs4_call_clid(c4, &c, P4_RECLAIM_COMPLETE);
        if (st && st != -NFS4ERR_COMPLETE_ALREADY) return st;
    }
    return 0;
}

// A COMPOUND of SEQUENCE alone, under CRED: renews the lease.
int nfs41_proc_sequence(nfs4_client* c4, rpc_cred* cred) {
    nfs4_compound c;
    nfs4_compound_init(&c, nullptr, 0);
    c.renewal = true;
    return nfs4_call(c4, nullptr, &c, P4_SEQUENCE, cred);
}

// The server's lease, asked again once a session was made anew: a
// restarted server may keep another. Renewal follows the new length.
int nfs41_proc_get_lease_time(nfs4_client* c4) {
    static constexpr nfs4_bitmap lease_only = bitmap_of(FA_LEASE_TIME);
    nfs4_fsinfo_attrs fs = {};
    nfs4_compound c;
    nfs4_compound_init(&c, nullptr, 0);
    nfs4_add_op(&c, OP_PUTROOTFH);
    nfs4_op* op = nfs4_add_op(&c, OP_GETATTR);
    op->getattr.mask = lease_only;
    op->getattr.fsinfo = &fs;
    c.seq.privileged = true;  // part of recovery
    const int st = nfs4_call_clid(c4, &c, P4_GET_LEASE_TIME);
    if (st) return st;
    if (fs.lease_time < 2 || fs.lease_time > 3600) return -EREMOTEIO;
    spin_lock(&c4->lock);
    c4->lease_time = fs.lease_time;
    c4->last_renewal = jiffies;
    spin_unlock(&c4->lock);
    nfs4_schedule_renew(c4);
    return 0;
}

// Binds the connection we are on to the session's back channel (and its
// fore channel, which the server may take anyway). A server that will not
// is told so once, and is not asked again on that connection.
int nfs41_bind_conn_to_session(nfs4_client* c4) {
    nfs4_session* sess = c4->session;
    if (!sess || !c4->back_channel) return 0;
    const u32 gen = connection_generation(c4);
    nfs4_compound c;
    nfs4_compound_init(&c, nullptr, 0);
    c.sessionless = true;
    nfs4_op* op = nfs4_add_op(&c, OP_BIND_CONN_TO_SESSION);
    op->bind_conn.sessionid = sess->sessionid;
    op->bind_conn.dir = CDFC4_BACK_OR_BOTH;
    const int st = nfs4_call_clid(c4, &c, P4_BIND_CONN_TO_SESSION);
    if (st == -NFS4ERR_BADSESSION || st == -NFS4ERR_DEADSESSION) {
        // Recovery makes a session, and its back channel with it.
        spin_lock(&sess->fc.lock);
        sess->dead = true;
        spin_unlock(&sess->fc.lock);
        return st;
    }
    // Lost on the way or put off: the next call on the connection asks again.
    if (st == -NFS4ERR_DELAY || st == -ETIMEDOUT || st == -ECONNRESET || st == -ECONNREFUSED || st == -ENOTCONN ||
        st == -EPIPE || st == -EAGAIN)
        return st;
    if (st || (op->bind_conn.dir != CDFS4_BACK && op->bind_conn.dir != CDFS4_BOTH))
        pr_warn("NFS: server %s takes no back channel on a new connection (%d): no callbacks\n",
                     c4->clp->hostname, st);
    write_once(c4->bc_generation, gen);
    return st;
}

// Binds a connection new to the back channel; calls that raced with a
// bind find it done.
void nfs41_bind_conn_work(work_item* w) {
    nfs4_client* c4 = container_of(w, nfs4_client, bind_conn_work);
    if (connection_generation(c4) != read_once(c4->bc_generation)) ignore_result(nfs41_bind_conn_to_session(c4));
}

// After a SEQUENCE the server answered: a connection the back channel
// was never bound to has it bound from a work item (the caller may hold
// anything). What the server says of the back channel is the state
// manager's.
void nfs41_check_connection(nfs4_client* c4) {
    if (!c4->back_channel || !c4->session) return;
    if (connection_generation(c4) != read_once(c4->bc_generation)) schedule_work(&c4->bind_conn_work);
}

int nfs41_destroy_session(nfs4_client* c4) {
    nfs4_compound c;
    nfs4_compound_init(&c, nullptr, 0);
    c.sessionless = true;
    nfs4_add_op(&c, OP_DESTROY_SESSION)->sessionid = c4->session->sessionid;
    return nfs4_call_clid(c4, &c, P4_DESTROY_SESSION);
}

}  // namespace nfs
