// The state manager: one kernel thread per version-4 client, started
// when something asks for recovery, works off the request bits of the
// client's state word until none is left. Nothing else recovers state:
// callers set bits through the scheduling calls here and, where they
// must, wait until the thread stops (processes on the running bit,
// asynchronous tasks on the client's recovery queue).
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/kthread.h>
#include <ulvek/printk.h>
#include <ulvek/ratelimit.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/string.h>
#include <ulvek/wait.h>
#include <ulvek/sunrpc/auth.h>
#include <ulvek/sunrpc/clnt.h>

#include "nfs4_fs.h"

namespace nfs {

namespace {

constexpr unsigned MANAGER_NAME_MAX = 57;

// Called by the owner of the running bit. The owner is forgotten first:
// once the bit is clear another thread may take it and name itself.
void clear_state_manager_bit(nfs4_client* c4) {
    if (read_once(c4->manager) == current) write_once(c4->manager, static_cast<task_struct*>(nullptr));
    smp_mb__before_atomic();
    clear_bit(CL_MANAGER_RUNNING, &c4->cl_state);
    smp_mb__after_atomic();
    wake_up_bit(&c4->cl_state, CL_MANAGER_RUNNING);
    rpc_wake_up(&c4->recovery_waitq);
}

void sleep_a_second() { schedule_timeout_killable(HZ); }

const nfs4_state_recovery_ops* reboot_ops(const nfs4_client* c4) {
    return c4->clp->minor_version ? &nfs41_reboot_recovery_ops : &nfs40_reboot_recovery_ops;
}
const nfs4_state_recovery_ops* nograce_ops(const nfs4_client* c4) {
    return c4->clp->minor_version ? &nfs41_nograce_recovery_ops : &nfs40_nograce_recovery_ops;
}

void mark_client_ready(nfs4_client* c4, int state) { nfs_mark_client_ready(c4->clp, state); }

// A 4.1 record whose first session the manager is making: the mount
// waits for it.
bool first_session(const nfs4_client* c4) { return read_once(c4->clp->init_state) == NFS_CS_SESSION_INITING; }

// What to do when establishing the lease (or a session) failed: 0 when
// the error became request bits and the manager may go on.
int handle_reclaim_lease_error(nfs4_client* c4, int status) {
    switch (-status) {
    case NFS4ERR_SEQ_MISORDERED:
        // Twice in a row: the server and we disagree for good.
        if (test_and_set_bit(CL_PURGE_STATE, &c4->cl_state)) return -ESERVERFAULT;
        sleep_a_second();
        clear_bit(CL_LEASE_CONFIRM, &c4->cl_state);
        break;
    case NFS4ERR_STALE_CLIENTID:
        clear_bit(CL_LEASE_CONFIRM, &c4->cl_state);
        nfs4_state_start_reclaim_reboot(c4);
        break;
    case NFS4ERR_CLID_INUSE:
        pr_err("NFS: Server %s reports our clientid is in use\n", c4->clp->hostname);
        mark_client_ready(c4, -EPERM);
        clear_bit(CL_LEASE_CONFIRM, &c4->cl_state);
        return -EPERM;
    case NFS4ERR_DELAY: case ETIMEDOUT: case EACCES: case EAGAIN:
        sleep_a_second();
        break;
    case NFS4ERR_MINOR_VERS_MISMATCH:
        if (first_session(c4)) mark_client_ready(c4, -EPROTONOSUPPORT);
        return -EPROTONOSUPPORT;
    default: return status;
    }
    set_bit(CL_LEASE_EXPIRED, &c4->cl_state);
    return 0;
}

// Errors of reclaim, renewal and session calls turned into request bits.
int recovery_handle_error(nfs4_client* c4, int error) {
    switch (-error) {
    case 0: return 0;
    case NFS4ERR_CB_PATH_DOWN:
        set_bit(CL_LEASE_EXPIRED, &c4->cl_state);
        nfs_expire_all_delegations(c4);
        return 0;
    case NFS4ERR_NO_GRACE: nfs4_state_end_reclaim_reboot(c4); return 0;
    case NFS4ERR_STALE_CLIENTID:
        set_bit(CL_LEASE_EXPIRED, &c4->cl_state);
        nfs4_state_clear_reclaim_reboot(c4);
        nfs4_state_start_reclaim_reboot(c4);
        return 0;
    case NFS4ERR_EXPIRED:
        set_bit(CL_LEASE_EXPIRED, &c4->cl_state);
        nfs4_state_start_reclaim_nograce(c4);
        return 0;
    case NFS4ERR_BADSESSION: case NFS4ERR_BADSLOT: case NFS4ERR_BAD_HIGH_SLOT: case NFS4ERR_DEADSESSION:
    case NFS4ERR_SEQ_FALSE_RETRY: case NFS4ERR_SEQ_MISORDERED:
        set_bit(CL_SESSION_RESET, &c4->cl_state);
        return 0;
    case NFS4ERR_CONN_NOT_BOUND_TO_SESSION:
        set_bit(CL_BIND_CONN, &c4->cl_state);
        return 0;
    default: return error;
    }
}

// A new lease (and on 4.1 a session): the lease time is asked again, a
// restarted server may keep another (a mount reads it itself).
int establish_lease(nfs4_client* c4) {
    const int err = reboot_ops(c4)->establish_clid(c4);
    if (err == 0 && c4->clp->minor_version) {
        // The session stands: what asked for one is done.
        clear_bit(CL_LEASE_CONFIRM, &c4->cl_state);
        clear_bit(CL_SESSION_RESET, &c4->cl_state);
        clear_bit(CL_BIND_CONN, &c4->cl_state);
        if (first_session(c4)) {
            mark_client_ready(c4, NFS_CS_READY);
            return 0;
        }
        const int lt = nfs41_proc_get_lease_time(c4);
        if (lt) pr_warn("NFS: server %s: lease time not known (%d), kept at %u s\n", c4->clp->hostname, lt, c4->lease_time);
    }
    return err;
}

// A new session under the same client id; the states stand. A server
// that forgot the client id too restarted: its state is reclaimed.
int reset_session(nfs4_client* c4) {
    if (!c4->session) return 0;
    // The old session goes first, its calls drained: one the server still
    // holds would keep its slots and its back channel.
    ignore_result(nfs4_begin_drain_session(c4));
    const int gone = nfs41_destroy_session(c4);
    switch (-gone) {
    case 0: case NFS4ERR_BADSESSION: case NFS4ERR_DEADSESSION: break;
    case NFS4ERR_BACK_CHAN_BUSY: case NFS4ERR_DELAY:
        set_bit(CL_SESSION_RESET, &c4->cl_state);
        sleep_a_second();
        return 0;
    default:
        // A server that answers DESTROY_SESSION with an error of its own
        // has it turned into request bits; one that gave no answer we
        // could read gets a new session all the same.
        if (gone < -10000) return recovery_handle_error(c4, gone);
        break;
    }
    const u64 before = c4->clientid;
    const int err = establish_lease(c4);
    if (err) return handle_reclaim_lease_error(c4, err);
    if (c4->clientid == before) {
        pr_info("NFS: server %s: session reset\n", c4->clp->hostname);
    } else {
        nfs4_state_start_reclaim_reboot(c4);
    }
    return 0;
}

// Renews under the renewal credential, else the client id's; with
// neither nobody could: -ENOKEY.
int check_lease(nfs4_client* c4) {
    rpc_cred* cred = nfs4_get_state_renewal_cred(c4);
    if (!cred) cred = nfs4_get_clid_cred(c4);
    int st = -ENOKEY;
    if (cred) {
        st = nfs4_renewal_ops(c4)->renew_lease(c4, cred);
        put_rpccred(cred);
    }
    if (st == -ETIMEDOUT) {
        set_bit(CL_CHECK_LEASE, &c4->cl_state);
        return 0;
    }
    return recovery_handle_error(c4, st);
}

// A server record not yet visited by the walk of generation GEN, marked
// visited; the migration walk takes those whose migration was asked for.
bool unvisited(nfs_server* s, u32 gen) {
    nfs4_server_info* info = NFS4_SERVER_INFO(s);
    if (!info || info->migration_generation == gen) return false;
    info->migration_generation = gen;
    return true;
}
bool migration_asked(nfs_server* s, void* gen) {
    return unvisited(s, *static_cast<u32*>(gen)) &&
           test_and_clear_bit(MIGRATION_IN_PROGRESS, &NFS4_SERVER_INFO(s)->migration);
}
bool not_probed(nfs_server* s, void* gen) { return unvisited(s, *static_cast<u32*>(gen)); }

// Follows each server record whose migration was asked for; the walk
// starts again from the first record after each move.
int follow_migrations(nfs4_client* c4) {
    rpc_cred* cred = nfs4_get_state_renewal_cred(c4);  // the probes go under it too
    if (!cred) return -NFS4ERR_NOENT;
    u32 gen = ++c4->migration_gen;
    int err = 0;
    while (nfs_server* s = nfs_client_pick_server(c4->clp, migration_asked, &gen)) {
        err = nfs4_try_migration(s, cred);
        deactivate_super(s->super);
        if (err) break;
    }
    put_rpccred(cred);
    return err;
}

// The server says some file system of ours is no longer there: each
// record is asked whether its file system is, and the first that moved
// is followed (and the rest asked on when the lease still moved).
int lease_moved(nfs4_client* c4) {
    rpc_cred* cred = nfs4_get_state_renewal_cred(c4);  // the probes go under it too
    if (!cred) return -NFS4ERR_NOENT;
    u32 gen = ++c4->migration_gen;
    while (nfs_server* s = nfs_client_pick_server(c4->clp, not_probed, &gen)) {
        int st = -NFS4ERR_LEASE_MOVED;  // still here: ask the next
        if (nfs4_proc_fsid_present(s, cred) == -NFS4ERR_MOVED) st = nfs4_try_migration(s, cred);
        deactivate_super(s->super);
        if (st != -NFS4ERR_LEASE_MOVED) break;
    }
    put_rpccred(cred);
    return 0;
}

// The manager's loop over the request bits, section by section, until
// none is left. It returns with the running bit cleared, or (when the
// thread holds the last reference to the client) left as it is.
void state_manager(nfs4_client* c4) {
    static constinit ratelimit_state failures = RATELIMIT_STATE_INIT(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    unsigned long* word = &c4->cl_state;
    const char* section = nullptr;
    int status = 0;
    for (;;) {
        section = nullptr;
        if (test_bit(CL_PURGE_STATE, word)) {
            section = "purge state";
            status = establish_lease(c4);
            if (status) {
                status = handle_reclaim_lease_error(c4, status);
                if (status) goto fail;
            } else {
                clear_bit(CL_PURGE_STATE, word);
                set_bit(CL_LEASE_EXPIRED, word);
                nfs4_state_start_reclaim_nograce(c4);
            }
            goto again;
        }
        if (test_bit(CL_LEASE_EXPIRED, word)) {
            section = "lease expired";
            // A new record has nothing to reclaim, and told the server so.
            const bool first = first_session(c4);
            status = establish_lease(c4);
            if (status) {
                status = handle_reclaim_lease_error(c4, status);
                if (status) goto fail;
                goto again;
            }
            if (test_and_clear_bit(CL_SCOPE_MISMATCH, word)) nfs4_state_start_reclaim_nograce(c4);
            // Only what was marked for it is reclaimed (a server restart
            // marks everything); a lease made again for new callback
            // details keeps its state as it stands.
            if (!first && !test_bit(CL_RECLAIM_NOGRACE, word)) set_bit(CL_RECLAIM_REBOOT, word);
            clear_bit(CL_CHECK_LEASE, word);
            clear_bit(CL_LEASE_EXPIRED, word);
            goto again;
        }
        if (test_and_clear_bit(CL_SESSION_RESET, word)) {
            section = "reset session";
            status = reset_session(c4);
            if (test_bit(CL_LEASE_EXPIRED, word)) goto again;
            if (status) goto fail;
        }
        if (test_and_clear_bit(CL_BIND_CONN, word)) {
            section = "bind conn to session";
            if (!c4->session) goto again;
            // Only recovery's calls take slots until this pass is done:
            // none goes out on a connection not yet bound.
            ignore_result(nfs4_begin_drain_session(c4));
            status = nfs41_bind_conn_to_session(c4);
            if (status == -NFS4ERR_DELAY) {
                sleep_a_second();
                set_bit(CL_BIND_CONN, word);
            } else if (status) {
                status = recovery_handle_error(c4, status);
                // Not bound now, on a transport that failed: the next
                // call on the connection asks again.
                if (status && status != -ETIMEDOUT && status != -ECONNRESET && status != -ECONNREFUSED &&
                    status != -ENOTCONN && status != -EPIPE && status != -EAGAIN)
                    goto fail;
            }
            goto again;
        }
        if (test_and_clear_bit(CL_CHECK_LEASE, word)) {
            section = "check lease";
            if (test_bit(CL_LEASE_EXPIRED, word)) goto again;
            status = check_lease(c4);
            if (status) goto fail;
            goto again;
        }
        if (test_and_clear_bit(CL_MOVED, word)) {
            section = "migration";
            status = follow_migrations(c4);
            if (status) goto fail;
        }
        if (test_and_clear_bit(CL_LEASE_MOVED, word)) {
            section = "lease moved";
            status = lease_moved(c4);
            if (status) goto fail;
        }
        if (test_bit(CL_RECLAIM_REBOOT, word)) {
            section = "reclaim reboot";
            status = nfs4_do_reclaim(c4, reboot_ops(c4));
            if (status == -EAGAIN) goto again;
            if (status) {
                status = recovery_handle_error(c4, status);
                if (status) goto fail;
                goto again;
            }
            nfs4_state_end_reclaim_reboot(c4);
            pr_info("NFS: server %s: state recovered\n", c4->clp->hostname);
        }
        if (test_and_clear_bit(CL_RECLAIM_NOGRACE, word)) {
            section = "reclaim nograce";
            status = nfs4_do_reclaim(c4, nograce_ops(c4));
            if (status == -EAGAIN) goto again;
            if (status) {
                set_bit(CL_RECLAIM_NOGRACE, word);
                status = recovery_handle_error(c4, status);
                if (status) goto fail;
                goto again;
            }
            pr_info("NFS: server %s: state recovered\n", c4->clp->hostname);
        }
        // What drained the session for its recovery is done with it.
        nfs4_end_drain_session(c4);
        if (test_and_clear_bit(CL_DELEGRETURN, word)) {
            // Each return's calls may wait for this thread: they run
            // from the client's work item.
            queue_work(system_wq, &c4->deleg_work);
            goto again;
        }
        clear_state_manager_bit(c4);
        // A request set while we cleared the bit finds nobody to start
        // it unless we look again.
        if ((read_once(*word) & ~(1ul << CL_MANAGER_RUNNING)) == 0) return;
        if (test_and_set_bit(CL_MANAGER_RUNNING, word)) return;
        write_once(c4->manager, current);
    again:
        if (atomic_read(&c4->clp->refcount) <= 1) return;
    }
fail:
    if (__ratelimit(&failures))
        pr_warn("NFS: state manager%s%s failed on NFSv4 server %s with error %d\n", section ? ": " : "",
                section ? section : "", c4->clp->hostname, -status);
    c4->manager_failures++;
    // The mount waiting for the first session gets the error: nothing
    // would schedule this thread again for it.
    if (first_session(c4)) mark_client_ready(c4, status < 0 ? status : -EIO);
    sleep_a_second();
    nfs4_end_drain_session(c4);
    clear_state_manager_bit(c4);
}

int run_state_manager(void* data) {
    nfs_client* clp = static_cast<nfs_client*>(data);
    nfs4_client* c4 = NFS4_CLIENT(clp);
    allow_signal(SIGKILL);
    write_once(c4->manager, current);
    state_manager(c4);
    // Still ours only when the thread ends holding the last reference.
    if (read_once(c4->manager) == current) write_once(c4->manager, static_cast<task_struct*>(nullptr));
    nfs_put_client(clp);
    return 0;
}

}  // namespace

bool nfs4_is_state_manager(const nfs4_client* c4) { return read_once(c4->manager) == current; }

void nfs4_schedule_state_manager(nfs4_client* c4) {
    if (test_and_set_bit(CL_MANAGER_RUNNING, &c4->cl_state)) return;
    nfs_client* clp = c4->clp;
    // A client being freed recovers nothing.
    if (!atomic_inc_not_zero(&clp->refcount)) {
        clear_state_manager_bit(c4);
        return;
    }
    char name[MANAGER_NAME_MAX + 1];
    const char* addr = IS_ERR_OR_NULL(clp->rpc) ? clp->hostname : rpc_peeraddr2str(clp->rpc, DS_ADDR);
    // The address is cut at its start rather than its end: the host part
    // tells two servers apart.
    const size_t len = strlen(addr);
    constexpr size_t room = MANAGER_NAME_MAX - sizeof("-manager") + 1;
    snprintf(name, sizeof(name), "%s-manager", len > room ? addr + (len - room) : addr);
    task_struct* t = kthread_run(run_state_manager, clp, "%s", name);
    if (IS_ERR(t)) {
        pr_err("%s: kthread_run: %ld\n", "nfs4_schedule_state_manager", PTR_ERR(t));
        clear_state_manager_bit(c4);
        nfs_put_client(clp);
    }
}

void nfs4_schedule_lease_recovery(nfs4_client* c4) {
    if (!c4) return;
    if (!test_bit(CL_LEASE_EXPIRED, &c4->cl_state)) set_bit(CL_CHECK_LEASE, &c4->cl_state);
    nfs4_schedule_state_manager(c4);
}

void nfs4_schedule_session_recovery(nfs4_client* c4, int error) {
    set_bit(error == -NFS4ERR_CONN_NOT_BOUND_TO_SESSION ? CL_BIND_CONN : CL_SESSION_RESET, &c4->cl_state);
    nfs4_schedule_lease_recovery(c4);
}

int nfs4_schedule_migration_recovery(nfs_server* s) {
    nfs4_server_info* info = NFS4_SERVER_INFO(s);
    if (info->fh_expire_type != 0) {
        pr_err("NFS: volatile file handles not supported (server %s)\n", s->owner_client->hostname);
        return -EIO;
    }
    if (test_bit(MIGRATION_FAILED, &info->migration)) return -EIO;
    nfs4_client* c4 = NFS4_CLIENT(s);
    set_bit(MIGRATION_IN_PROGRESS, &info->migration);
    set_bit(CL_MOVED, &c4->cl_state);
    nfs4_schedule_state_manager(c4);
    return 0;
}

void nfs4_schedule_lease_moved_recovery(nfs4_client* c4) {
    set_bit(CL_LEASE_MOVED, &c4->cl_state);
    nfs4_schedule_state_manager(c4);
}

void nfs4_schedule_stateid_recovery(nfs_server* s, const nfs4_stateid* refused) {
    nfs4_client* c4 = NFS4_CLIENT(s);
    nfs4_state_mark_revoked(c4, refused);
    nfs4_schedule_state_manager(c4);
}

void nfs4_schedule_path_down_recovery(nfs4_client* c4) {
    set_bit(CL_LEASE_EXPIRED, &c4->cl_state);
    nfs_expire_all_delegations(c4);
    nfs4_schedule_state_manager(c4);
}

// The server changed the slots it lets us use: a SEQUENCE re-reads them.
void nfs41_server_notify_target_slotid_update(nfs4_client* c4) {
    set_bit(CL_CHECK_LEASE, &c4->cl_state);
    nfs4_schedule_state_manager(c4);
}
void nfs41_server_notify_highest_slotid_update(nfs4_client* c4) {
    set_bit(CL_CHECK_LEASE, &c4->cl_state);
    nfs4_schedule_state_manager(c4);
}

// What a SEQUENCE reply's status flags ask of us, each on its own.
void nfs41_handle_sequence_flag_errors(nfs4_client* c4, u32 flags) {
    if (!flags) return;
    unsigned long* word = &c4->cl_state;
    if ((flags & SEQ4_STATUS_RESTART_RECLAIM_NEEDED) && !test_and_set_bit(CL_LEASE_EXPIRED, word)) {
        nfs4_state_start_reclaim_reboot(c4);
        nfs4_schedule_state_manager(c4);
    }
    if ((flags & (SEQ4_STATUS_EXPIRED_ALL_STATE_REVOKED | SEQ4_STATUS_EXPIRED_SOME_STATE_REVOKED |
                  SEQ4_STATUS_ADMIN_STATE_REVOKED)) &&
        !test_and_set_bit(CL_LEASE_EXPIRED, word)) {
        set_bit(CL_PURGE_STATE, word);
        clear_bit(CL_LEASE_CONFIRM, word);
        nfs4_state_start_reclaim_nograce(c4);
        nfs4_schedule_state_manager(c4);
    }
    if (flags & SEQ4_STATUS_LEASE_MOVED) nfs4_schedule_lease_moved_recovery(c4);
    // Giving every delegation back would leave the revoked ones, which
    // the server goes on reporting until they are freed: each stateid is
    // tested instead, the revoked ones freed and their opens made again.
    if (flags & SEQ4_STATUS_RECALLABLE_STATE_REVOKED) {
        nfs4_state_mark_revoked(c4, nullptr);
        nfs4_schedule_state_manager(c4);
    }
    if (flags & SEQ4_STATUS_BACKCHANNEL_FAULT) {
        nfs_expire_all_delegations(c4);
        if (!test_and_set_bit(CL_SESSION_RESET, word)) nfs4_schedule_state_manager(c4);
    } else if ((flags & (SEQ4_STATUS_CB_PATH_DOWN | SEQ4_STATUS_CB_PATH_DOWN_SESSION)) &&
               !test_and_set_bit(CL_BIND_CONN, word)) {
        nfs4_schedule_state_manager(c4);
    }
}

int nfs4_wait_clnt_recover(nfs4_client* c4) {
    nfs_client* clp = c4->clp;
    atomic_inc(&clp->refcount);
    int err = out_of_line_wait_on_bit(&c4->cl_state, CL_MANAGER_RUNNING, bit_wait, TASK_KILLABLE) ? -ERESTARTSYS : 0;
    if (err == 0 && clp->init_state < 0) err = clp->init_state;
    nfs_put_client(clp);
    return err;
}

int nfs4_client_recover_expired_lease(nfs4_client* c4) {
    for (int pass = 0; pass < 10; pass++) {
        const int err = nfs4_wait_clnt_recover(c4);
        if (err) return err;
        if (!test_bit(CL_LEASE_EXPIRED, &c4->cl_state) && !test_bit(CL_CHECK_LEASE, &c4->cl_state)) return 0;
        nfs4_schedule_state_manager(c4);
    }
    return -EIO;
}

}  // namespace nfs
