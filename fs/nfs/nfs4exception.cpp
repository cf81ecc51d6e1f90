// What a version-4 call does when the server refuses an attempt: wait
// out a busy or grace-bound server with a growing pause, recover the
// state the server lost or took away and send the call again, or give
// up with an error number. Calls made by a process and the I/O calls
// (whose completion rules are the asynchronous ones: a longer fixed
// pause, no delegation given back) share one table.
#include <ulvek/errno.h>
#include <ulvek/freezer.h>
#include <ulvek/jiffies.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/wait.h>

#include "nfs4_fs.h"

namespace nfs {

namespace {

constexpr long NFS4_POLL_RETRY_MIN = HZ / 10;
constexpr long NFS4_POLL_RETRY_MAX = 15 * HZ;
// A server that keeps refusing what we just recovered (or keeps asking
// for another try at once) would have us loop without pause for ever.
constexpr u32 NFS4_MAX_IMMEDIATE_TRIES = 10;

bool session_error(int status) {
    switch (-status) {
    case NFS4ERR_BADSESSION: case NFS4ERR_BADSLOT: case NFS4ERR_CONN_NOT_BOUND_TO_SESSION:
    case NFS4ERR_SEQ_MISORDERED: case NFS4ERR_SEQ_FALSE_RETRY: case NFS4ERR_BAD_HIGH_SLOT:
    case NFS4ERR_DEADSESSION:
        return true;
    default: return false;
    }
}

constexpr nfs4_error_step answer(int err) { return {nfs4_step::answer, nfs4_recovery::none, err, 0, 0}; }
constexpr nfs4_error_step recover(nfs4_recovery r) { return {nfs4_step::recover, r, 0, 0, 0}; }
constexpr nfs4_error_step retry(int err) { return {nfs4_step::retry, nfs4_recovery::none, err, 0, 0}; }

nfs4_error_step pause(const long* timeout) {
    nfs4_error_step st = {nfs4_step::delay, nfs4_recovery::none, 0, NFS4_POLL_RETRY_MAX, 0};
    if (timeout) st.delay = nfs4_backoff(*timeout, &st.next_timeout);
    return st;
}
nfs4_error_step fixed_pause(long delay) { return {nfs4_step::delay, nfs4_recovery::none, 0, delay, 0}; }

// The rules for an I/O call's completion.
nfs4_error_step async_step(int status, const nfs4_error_ctx& ctx) {
    if (session_error(status)) return recover(nfs4_recovery::session);
    switch (-status) {
    case NFS4ERR_DELEG_REVOKED: case NFS4ERR_ADMIN_REVOKED: case NFS4ERR_BAD_STATEID: case NFS4ERR_OPENMODE:
        if (ctx.has_state) return recover(nfs4_recovery::stateid);
        return answer(status == -NFS4ERR_DELEG_REVOKED ? -EIO : nfs4_stat_to_errno(status));
    // An expired state is tested (on 4.1 the lease may be fine and only
    // that state gone), and the lease checked with it.
    case NFS4ERR_EXPIRED:
        if (ctx.has_state) return recover(nfs4_recovery::stateid);
        return recover(nfs4_recovery::lease);
    case NFS4ERR_STALE_STATEID: case NFS4ERR_STALE_CLIENTID:
        return recover(nfs4_recovery::lease);
    case NFS4ERR_MOVED: return recover(nfs4_recovery::migration);
    case NFS4ERR_LEASE_MOVED: return recover(nfs4_recovery::lease_moved);
    case NFS4ERR_DELAY: return pause(ctx.timeout);
    case NFS4ERR_GRACE: return fixed_pause(NFS4_POLL_RETRY_MAX);
    case NFS4ERR_OLD_STATEID: case NFS4ERR_RETRY_UNCACHED_REP: return retry(0);
    default: return answer(nfs4_stat_to_errno(status));
    }
}

}  // namespace

// The pause before the next attempt after a busy answer, growing from
// 100 ms by doubling to at most 15 s; *NEXT is the value to keep.
long nfs4_backoff(long timeout, long* next) {
    if (timeout <= 0) timeout = NFS4_POLL_RETRY_MIN;
    if (timeout > NFS4_POLL_RETRY_MAX) timeout = NFS4_POLL_RETRY_MAX;
    *next = timeout * 2;
    return timeout;
}

nfs4_error_step nfs4_error_step_for(int status, const nfs4_error_ctx& ctx) {
    if (status >= -1000) return answer(status);
    if (ctx.async) {
        // Statuses of the protocol's first range are the server's own
        // failures, not something to recover from.
        if (status >= -NFS4ERR_BADTYPE) return answer(-EIO);
        return async_step(status, ctx);
    }
    if (session_error(status)) return recover(nfs4_recovery::session);
    switch (-status) {
    case NFS4ERR_OPENMODE:
        if (ctx.read_delegation) return {nfs4_step::return_deleg, nfs4_recovery::none, 0, 0, 0};
        if (!ctx.has_state) return answer(-EIO);
        return recover(nfs4_recovery::stateid);
    case NFS4ERR_DELEG_REVOKED: case NFS4ERR_ADMIN_REVOKED: case NFS4ERR_BAD_STATEID:
        if (!ctx.has_state) return answer(nfs4_stat_to_errno(status));
        return recover(nfs4_recovery::stateid);
    case NFS4ERR_EXPIRED:
        if (ctx.has_state) return recover(nfs4_recovery::stateid);
        return recover(nfs4_recovery::lease);
    case NFS4ERR_STALE_STATEID: case NFS4ERR_STALE_CLIENTID:
        return recover(nfs4_recovery::lease);
    case NFS4ERR_MOVED: return recover(nfs4_recovery::migration);
    case NFS4ERR_LEASE_MOVED: return recover(nfs4_recovery::lease_moved);
    case NFS4ERR_FILE_OPEN:
        // Someone else has it open: worth a few short waits, not the
        // long ones a busy server gets.
        if (ctx.timeout && *ctx.timeout > HZ) return answer(-EBUSY);
        return pause(ctx.timeout);
    case NFS4ERR_GRACE: case NFS4ERR_DELAY: return pause(ctx.timeout);
    case NFS4ERR_RETRY_UNCACHED_REP: case NFS4ERR_OLD_STATEID: return retry(nfs4_stat_to_errno(status));
    case NFS4ERR_BADOWNER: case NFS4ERR_BADNAME: return {nfs4_step::raw_ids, nfs4_recovery::none, -EINVAL, 0, 0};
    default: return answer(nfs4_stat_to_errno(status));
    }
}

// While a delegation is given back, its opens are claimed from the
// server: a session, lease or stateid the server lost is recovered and
// the claim sent again, as it is after a busy server's second; a claim
// with nothing left to claim (the file gone) or refused for good ends.
nfs4_error_step nfs4_recall_error_step(int status) {
    switch (-status) {
    case 0: case ENOENT: case ESTALE: return answer(status);
    case NFS4ERR_BADSESSION: case NFS4ERR_BADSLOT: case NFS4ERR_BAD_HIGH_SLOT: case NFS4ERR_CONN_NOT_BOUND_TO_SESSION:
    case NFS4ERR_DEADSESSION:
        return recover(nfs4_recovery::session);
    case NFS4ERR_MOVED: return recover(nfs4_recovery::migration);
    case NFS4ERR_LEASE_MOVED: return recover(nfs4_recovery::lease_moved);
    case NFS4ERR_DELEG_REVOKED: case NFS4ERR_ADMIN_REVOKED: case NFS4ERR_BAD_STATEID: case NFS4ERR_OPENMODE:
        return recover(nfs4_recovery::stateid);
    case NFS4ERR_DELAY: case NFS4ERR_GRACE: return fixed_pause(HZ);
    case NFS4ERR_STALE_CLIENTID: case NFS4ERR_STALE_STATEID: case NFS4ERR_EXPIRED:
        return recover(nfs4_recovery::lease);
    case ENOMEM: case NFS4ERR_DENIED: return answer(0);
    default: return {nfs4_step::unhandled, nfs4_recovery::none, status, 0, 0};
    }
}

namespace {

// Asks the state manager for the recovery R of the call's failure
// STATUS on S; nothing waits here. 0, or the error for a recovery that
// cannot be asked for.
int schedule_recovery(nfs_server* s, int status, nfs4_recovery r, const nfs4_exception* e) {
    nfs4_client* c4 = NFS4_CLIENT(s);
    switch (r) {
    case nfs4_recovery::stateid:
        nfs4_schedule_stateid_recovery(s, e->has_refused ? &e->refused : nullptr);
        // An expired lease under the state: the lease too.
        if (status == -NFS4ERR_EXPIRED) nfs4_schedule_lease_recovery(c4);
        return 0;
    case nfs4_recovery::session: nfs4_schedule_session_recovery(c4, status); return 0;
    case nfs4_recovery::lease: nfs4_schedule_lease_recovery(c4); return 0;
    case nfs4_recovery::migration: return nfs4_schedule_migration_recovery(s);
    case nfs4_recovery::lease_moved: nfs4_schedule_lease_moved_recovery(c4); return 0;
    case nfs4_recovery::none: break;
    }
    return 0;
}

// Asks for the recovery and waits for the manager to finish it. The
// manager's own calls never wait for it: their failure is the answer.
int run_recovery(nfs_server* s, int status, nfs4_recovery r, nfs4_exception* e) {
    nfs4_client* c4 = NFS4_CLIENT(s);
    if (nfs4_is_state_manager(c4)) return -EIO;
    const u32 failures = read_once(c4->manager_failures);
    const int err = schedule_recovery(s, status, r, e);
    if (err) return err;
    const int w = nfs4_wait_clnt_recover(c4);
    if (w) return w;
    // The manager gave up on what this call needs.
    return read_once(c4->manager_failures) != failures ? -EIO : 0;
}

// Unmounts wake the calls pausing for a busy server (see backoff_sleep).
DECLARE_WAIT_QUEUE_HEAD(nfs4_unmount_wait);


// Sleeps out a pause: a fatal signal or the mount going away ends it early.
void backoff_sleep(const nfs_server* s, long delay) {
    DEFINE_WAIT(w);
    freezer_do_not_count();
    while (delay > 0) {
        if (prepare_to_wait_event(&nfs4_unmount_wait, &w, TASK_KILLABLE) || nfs4_unmounting(s)) break;
        delay = schedule_timeout(delay);
    }
    finish_wait(&nfs4_unmount_wait, &w);
    freezer_count();
}

// Carries out one step for a call made in process context (the I/O calls
// are too, here: they pause where the asynchronous rules delay the task).
int take_step(nfs_server* s, int status, const nfs4_error_step& st, bool async, nfs4_exception* e) {
    switch (st.step) {
    case nfs4_step::answer: return st.err;
    case nfs4_step::delay:
        if (status == -NFS4ERR_DELAY) nfs_inc_stats(s, EV_DELAY);
        // A server busy for ever would hold an unmount (and the work
        // items it waits for, which no signal reaches) for ever.
        if (nfs4_unmounting(s)) return -EIO;
        if (!async) e->timeout = st.next_timeout;
        backoff_sleep(s, st.delay);
        if (fatal_signal_pending(current)) return -ERESTARTSYS;
        if (nfs4_unmounting(s)) return -EIO;
        e->retry = true;
        return 0;
    default: break;
    }
    if (++e->tries > NFS4_MAX_IMMEDIATE_TRIES) return st.err ? st.err : nfs4_stat_to_errno(status);
    switch (st.step) {
    case nfs4_step::retry:
        e->retry = true;
        return st.err;
    case nfs4_step::recover: {
        const int r = run_recovery(s, status, st.recovery, e);
        if (r < 0) return async ? -EIO : nfs4_stat_to_errno(r);
        // A file system whose migration failed answers no call again.
        if (test_bit(MIGRATION_FAILED, &NFS4_SERVER_INFO(s)->migration)) return -EIO;
        e->retry = true;
        return 0;
    }
    case nfs4_step::return_deleg:
        ignore_result(nfs4_inode_return_delegation(e->ino));
        e->retry = true;
        return 0;
    case nfs4_step::raw_ids:
        if (s->caps & CAP_UIDGID_NOMAP) {
            s->caps &= ~CAP_UIDGID_NOMAP;
            pr_warn("NFS: v4 server %s does not accept raw uid/gids. Reenabling the idmapper.\n",
                    s->owner_client->hostname);
            e->retry = true;
        }
        return st.err;
    default: return st.err;
    }
}

}  // namespace

bool nfs4_unmounting(const nfs_server* s) {
    const nfs4_server_info* info = NFS4_SERVER_INFO(s);
    return info && test_bit(NFS4_SERVER_UNMOUNTING, &info->flags);
}

// The mount is going: calls to its server no longer wait for it to be
// less busy, and those waiting now stop.
void nfs4_server_unmounting(nfs_server* s) {
    nfs4_server_info* info = NFS4_SERVER_INFO(s);
    if (!info) return;
    set_bit(NFS4_SERVER_UNMOUNTING, &info->flags);
    wake_up_all(&nfs4_unmount_wait);
}

void nfs4_give_up_server(nfs_server* s) {
    nfs4_server_info* info = NFS4_SERVER_INFO(s);
    nfs4_client* c4 = NFS4_CLIENT(s);
    if (!info || !c4) return;
    set_bit(NFS4_SERVER_FORCED, &info->flags);
    spin_lock(&c4->lock);
    c4->given_up = true;
    spin_unlock(&c4->lock);
}

bool nfs4_client_given_up(nfs4_client* c4) {
    spin_lock(&c4->lock);
    const bool up = c4->given_up;
    spin_unlock(&c4->lock);
    return up;
}

bool nfs4_server_given_up(const nfs_server* s) {
    const nfs4_server_info* info = NFS4_SERVER_INFO(s);
    return info && test_bit(NFS4_SERVER_FORCED, &info->flags) && nfs4_client_given_up(NFS4_CLIENT(s));
}

// What to do with one attempt's failure: with e->retry set the caller
// sends the call again; the value of its last attempt is its answer.
int nfs4_handle_exception(nfs_server* s, int err, nfs4_exception* e) {
    e->retry = false;
    if (err >= 0) return err;
    nfs4_error_ctx ctx = {false, e->state != nullptr, false, &e->timeout};
    if (err == -NFS4ERR_OPENMODE && e->ino) ctx.read_delegation = nfs4_have_delegation(e->ino, FMODE_READ);
    return take_step(s, err, nfs4_error_step_for(err, ctx), false, e);
}

int nfs4_handle_delegation_recall_error(nfs_server* s, const nfs4_stateid* sid, int err) {
    const nfs4_error_step st = nfs4_recall_error_step(err);
    switch (st.step) {
    case nfs4_step::answer: return st.err;
    case nfs4_step::delay:
        if (nfs4_unmounting(s)) return -EIO;
        backoff_sleep(s, st.delay);
        return -EAGAIN;
    case nfs4_step::recover: {
        // The delegation's stateid is the one refused: recovery opens
        // again the states that went under it.
        nfs4_exception e = {};
        e.has_refused = true;
        e.refused = *sid;
        const int r = run_recovery(s, err, st.recovery, &e);
        return r < 0 ? nfs4_stat_to_errno(r) : -EAGAIN;
    }
    default:
        pr_err("NFS: %s: unhandled error %d.\n", "nfs4_handle_delegation_recall_error", err);
        return st.err;
    }
}

// The same for READ, WRITE and COMMIT, under their completion rules.
int nfs4_async_handle_error(nfs_server* s, int err, nfs4_exception* e) {
    e->retry = false;
    if (err >= 0) return err;
    const nfs4_error_ctx ctx = {true, e->state != nullptr, false, nullptr};
    return take_step(s, err, nfs4_error_step_for(err, ctx), true, e);
}

namespace {

// Puts the task to sleep until the manager stops; with no manager
// running by then, nobody would wake it.
void sleep_for_recovery(rpc_task* task, nfs4_client* c4, nfs4_exception* e) {
    e->awaiting_recovery = true;
    rpc_sleep_on(&c4->recovery_waitq, task, nullptr);
    smp_mb();
    if (!test_bit(CL_MANAGER_RUNNING, &c4->cl_state)) rpc_wake_up_queued_task(&c4->recovery_waitq, task);
}

}  // namespace

bool nfs4_async_handle_exception(rpc_task* task, nfs_server* s, int err, nfs4_exception* e) {
    e->retry = false;
    if (err >= 0) return false;
    const nfs4_error_ctx ctx = {true, e->state != nullptr, false, e->backoff ? &e->timeout : nullptr};
    const nfs4_error_step st = nfs4_error_step_for(err, ctx);
    switch (st.step) {
    case nfs4_step::delay:
        if (err == -NFS4ERR_DELAY) nfs_inc_stats(s, EV_DELAY);
        // A server busy for ever would hold an unmount for ever.
        if (nfs4_unmounting(s)) {
            task->status = -EIO;
            return false;
        }
        if (e->backoff) e->timeout = st.next_timeout;
        if (!rpc_restart_call_prepare(task)) return false;
        rpc_delay(task, static_cast<unsigned long>(st.delay));
        return true;
    case nfs4_step::retry:
    case nfs4_step::recover:
        if (++e->tries > NFS4_MAX_IMMEDIATE_TRIES) {
            task->status = st.err ? st.err : nfs4_stat_to_errno(err);
            return false;
        }
        if (st.step == nfs4_step::recover) {
            nfs4_client* c4 = NFS4_CLIENT(s);
            e->recovery_failures = read_once(c4->manager_failures);
            if (nfs4_is_state_manager(c4) || schedule_recovery(s, err, st.recovery, e)) {
                task->status = -EIO;
                return false;
            }
        }
        if (!rpc_restart_call_prepare(task)) return false;
        if (st.step == nfs4_step::recover) sleep_for_recovery(task, NFS4_CLIENT(s), e);
        return true;
    default:
        task->status = st.err;
        return false;
    }
}

int nfs4_async_recovery_result(nfs_server* s, nfs4_exception* e) {
    if (!e->awaiting_recovery) return 0;
    e->awaiting_recovery = false;
    // The manager gave up on what this call needs.
    if (read_once(NFS4_CLIENT(s)->manager_failures) != e->recovery_failures) return -EIO;
    // A file system whose migration failed answers no call again.
    if (test_bit(MIGRATION_FAILED, &NFS4_SERVER_INFO(s)->migration)) return -EIO;
    return 0;
}

}  // namespace nfs
