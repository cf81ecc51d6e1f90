// Server trunking discovery: when a version-4 client record is first set
// up, the server is asked who it is, so that two addresses of one server
// share one client record and one lease. 4.0 tells the server by the
// client id SETCLIENTID hands out and a SETCLIENTID_CONFIRM that the old
// record's server accepts; 4.1 by the client id and the server owner's
// major id of EXCHANGE_ID.

#include <ulvek/export.h>
#include <ulvek/delay.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/auth.h>
#include <ulvek/sunrpc/clnt.h>

#include "internal.h"
#include "nfs4_fs.h"

namespace nfs {

namespace {

// One discovery at a time, for all clients: a record that is being
// discovered is not yet one a later walk may match.
constinit DEFINE_MUTEX(nfs_clid_init_mutex);

constexpr int NFS4ERR_NOT_SAME = 10027;
// Server statuses start here; smaller magnitudes are our own errors.
constexpr int NFS4_OK_LIMIT = 10000;

// A server that keeps calling the client id stale is not asked for ever.
constexpr int MAX_STALE_RETRIES = 10;

// A candidate of the same version that has finished its own set-up;
// one still being set up is waited for. Returns 1 for a candidate, 0 to
// pass it by, or the wait's error.
int ready_candidate(nfs_client* pos, const nfs_client* clp) {
    if (pos->rpc_ops != clp->rpc_ops || pos->minor_version != clp->minor_version) return 0;
    if (read_once(pos->init_state) > NFS_CS_READY) {
        const int err = nfs_wait_client_init_complete(pos);
        if (err < 0) return err;
    }
    return read_once(pos->init_state) == NFS_CS_READY ? 1 : 0;
}

bool uses_auth_unix(const nfs_client* clp) { return clp->rpc->auth->ops->flavor == RPC_AUTH_UNIX; }

// No client id under Kerberos (no context for the machine, or the server
// wants another flavour for it): the client's own calls go under
// AUTH_UNIX, on a clone that shares the transport. The Kerberos client
// lives on under it until the record goes.
int use_auth_unix(nfs4_client* c4) {
    nfs_client* clp = c4->clp;
    rpc_clnt* unix_rpc = rpc_clone_client_set_auth(clp->rpc, RPC_AUTH_UNIX);
    if (IS_ERR(unix_rpc)) return static_cast<int>(PTR_ERR(unix_rpc));
    // The legacy mapping daemon's pipe sits in the client's directory.
    nfs_idmap_delete(c4);
    if (c4->replaced_rpc)
        rpc_shutdown_client(clp->rpc);
    else
        c4->replaced_rpc = clp->rpc;
    clp->rpc = unix_rpc;
    // Whatever a grant under Kerberos said, no machine credential can be
    // told from another under AUTH_UNIX.
    spin_lock(&c4->lock);
    c4->sp4_modes = 0;
    spin_unlock(&c4->lock);
    if (const int ierr = nfs_idmap_new(c4)) pr_warn("NFS: no idmap pipe for server %s (%d)\n", clp->hostname, ierr);
    return 0;
}

void install_machine_cred(nfs4_client* c4) {
    rpc_cred* mc = rpc_lookup_machine_cred("*");
    if (IS_ERR(mc)) mc = nullptr;
    spin_lock(&c4->lock);
    rpc_cred* old = c4->clp->machine_cred;
    c4->clp->machine_cred = mc;
    spin_unlock(&c4->lock);
    if (old) put_rpccred(old);
}

}  // namespace

// 4.0: an older record whose server accepts the confirmation of the new
// record's client id is that server. Our id strings are each record's
// own name for itself, not an owner both would share, so they are not
// compared. The walk holds a reference on the
// record it stands on; the match keeps it.
extern "C" int nfs40_walk_client_list(nfs_client* clp, nfs_client** result, rpc_cred* cred) {
    nfs4_client* c4 = NFS4_CLIENT(clp);
    for (nfs_client* pos = nfs_next_client(nullptr); pos; pos = nfs_next_client(pos)) {
        const int ready = ready_candidate(pos, clp);
        if (ready < 0) {
            nfs_put_client(pos);
            return ready;
        }
        nfs4_client* cand = NFS4_CLIENT(pos);
        if (!ready || cand->clientid != c4->clientid) continue;
        const int st = nfs4_setclientid_confirm(cand, c4->clientid, c4->confirm, cred);
        if (st == -NFS4ERR_STALE_CLIENTID) continue;
        if (st) {
            // A confirmation cut short may have left the server with the
            // new record's callback: the candidate sets its own up again.
            if (st == -ETIMEDOUT || st == -ERESTARTSYS) nfs4_schedule_path_down_recovery(cand);
            nfs_put_client(pos);
            return st;
        }
        // The server now calls back with the ident the new record gave it.
        if (pos != clp && cand->cb_ident != c4->cb_ident) nfs4_swap_cb_ident(cand, c4);
        *result = pos;
        return 0;
    }
    return -NFS4ERR_STALE_CLIENTID;
}
EXPORT_SYMBOL(nfs40_walk_client_list);

// 4.1: the same client id from a server with the same owner major id (the
// minor id tells the server's nodes apart, not servers). The new record
// is the last on the list, so it matches itself only when none is older.
extern "C" int nfs41_walk_client_list(nfs_client* clp, nfs_client** result, rpc_cred*) {
    nfs4_client* c4 = NFS4_CLIENT(clp);
    for (nfs_client* pos = nfs_next_client(nullptr); pos; pos = nfs_next_client(pos)) {
        if (pos == clp) {
            *result = pos;
            return 0;
        }
        const int ready = ready_candidate(pos, clp);
        if (ready < 0) {
            nfs_put_client(pos);
            return ready;
        }
        nfs4_client* cand = NFS4_CLIENT(pos);
        if (!ready || cand->clientid != c4->clientid || cand->owner_major_len != c4->owner_major_len ||
            memcmp(cand->owner_major, c4->owner_major, c4->owner_major_len) != 0)
            continue;
        *result = pos;
        return 0;
    }
    // A data server's record is on no list and is shared by nothing.
    if (list_empty(&clp->share_link)) {
        atomic_inc(&clp->refcount);
        *result = clp;
        return 0;
    }
    return -NFS4ERR_STALE_CLIENTID;
}
EXPORT_SYMBOL(nfs41_walk_client_list);

int nfs40_discover_server_trunking(nfs_client* clp, nfs_client** result, rpc_cred* cred) {
    nfs4_client* c4 = NFS4_CLIENT(clp);
    rpc_cred* sent_with = nullptr;
    int st = nfs4_setclientid(c4, &c4->clientid, c4->confirm, &sent_with);
    if (st == 0) st = nfs40_walk_client_list(clp, result, cred);
    if (st) {
        if (sent_with) put_rpccred(sent_with);
        return st;
    }
    nfs4_client* found = NFS4_CLIENT(*result);
    if (*result == clp) {
        nfs4_note_acceptor(c4, sent_with);
        c4->lease_ok = true;
        c4->last_renewal = jiffies;
    } else if (sent_with) {
        put_rpccred(sent_with);
    }
    // The found record's lease was just confirmed again, even if nothing
    // of it was in use.
    nfs4_schedule_renew(found);
    return 0;
}

int nfs41_discover_server_trunking(nfs_client* clp, nfs_client** result, rpc_cred* cred) {
    nfs4_client* c4 = NFS4_CLIENT(clp);
    int st = nfs41_exchange_id(c4);
    if (st) return st;
    st = nfs41_walk_client_list(clp, result, cred);
    if (st) return st;
    if (*result != clp) {
        // The client id is the older record's: freeing this one must not
        // destroy it.
        c4->exchange_flags = 0;
        return 0;
    }
    // Ours alone: the state manager makes the session from the client id
    // just taken (or, when the server already knew it confirmed, throws
    // that lease away and starts afresh) and marks the record ready.
    set_bit((c4->exchange_flags & EXCHGID4_FLAG_CONFIRMED_R) ? CL_PURGE_STATE : CL_LEASE_CONFIRM, &c4->cl_state);
    set_bit(CL_LEASE_EXPIRED, &c4->cl_state);
    nfs4_schedule_state_manager(c4);
    st = nfs_wait_client_init_complete(clp);
    if (st == 0) st = read_once(clp->init_state);
    if (st) {
        nfs_put_client(*result);
        *result = nullptr;
    }
    return st;
}

// Asks the server who it is until it says; *RESULT is the record to use,
// referenced (CLP itself or an older record of the same server).
int nfs4_discover_server_trunking(nfs_client* clp, nfs_client** result) {
    nfs4_client* c4 = NFS4_CLIENT(clp);
    auto* detect = clp->minor_version ? nfs41_discover_server_trunking : nfs40_discover_server_trunking;
    bool mach_cred_installed = false;
    int stale = 0;
    int st;
    mutex_lock(&nfs_clid_init_mutex);
    for (;;) {
        rpc_cred* clid = nfs4_get_clid_cred(c4);
        st = detect(clp, result, clid);
        put_rpccred(clid);
        switch (st) {
        case 0:
            goto out;
        case -ETIMEDOUT:
            if (clp->rpc->soft_timeouts) goto out;
            [[fallthrough]];
        case -NFS4ERR_DELAY:
        case -EAGAIN:
            schedule_timeout_killable(HZ);
            if (fatal_signal_pending(current)) {
                st = -EINTR;
                goto out;
            }
            continue;
        case -NFS4ERR_STALE_CLIENTID:
            if (++stale < MAX_STALE_RETRIES) continue;
            st = -EIO;
            goto out;
        case -EACCES:
            if (!mach_cred_installed) {
                install_machine_cred(c4);
                mach_cred_installed = true;
                continue;
            }
            if (uses_auth_unix(clp)) goto out;
            [[fallthrough]];
        case -NFS4ERR_CLID_INUSE:
        case -NFS4ERR_WRONGSEC:
            if (uses_auth_unix(clp)) {
                st = -EPERM;
                goto out;
            }
            st = use_auth_unix(c4);
            if (st) goto out;
            continue;
        case -NFS4ERR_MINOR_VERS_MISMATCH:
            st = -EPROTONOSUPPORT;
            goto out;
        case -EKEYEXPIRED:
        case -NFS4ERR_NOT_SAME:
            st = -EKEYEXPIRED;
            goto out;
        default:
            // A reply we refused (or a local failure) says more than EIO.
            if (st > -NFS4_OK_LIMIT) goto out;
            pr_warn("NFS: %s unhandled error %d. Exiting with error EIO\n", "nfs4_discover_server_trunking", st);
            st = -EIO;
            goto out;
        }
    }
out:
    mutex_unlock(&nfs_clid_init_mutex);
    return st;
}

}  // namespace nfs
