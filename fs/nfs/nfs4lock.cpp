// Byte-range and flock locks on version 4 (a flock lock is a lock of the
// whole file whose owner is the open file): the lock is first tried against the
// box's own locks (so that processes here wait on each other and their
// deadlocks are found here), then asked of the server with LOCK under a
// lock owner of the open state, and recorded locally once granted.
// Unlocks go locally first and to the server with LOCKU when the lock
// owner ever held anything there. A conflict at the server makes a
// blocking request poll with a growing pause, as the protocol has no
// wake-up to wait on.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/filelock.h>
#include <ulvek/fs.h>
#include <ulvek/jiffies.h>
#include <ulvek/moduleparam.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <uapi/ulvek/fcntl.h>

#include "nfs4_fs.h"

namespace nfs {

namespace {

constexpr long LOCK_POLL_MIN = HZ, LOCK_POLL_MAX = 30 * HZ;

}  // namespace

// Whether locks are taken again after the lease expired under them
// (no grace period protects them then).
constinit bool nfs4_recover_lost_locks;

namespace {

// Lock owners have a cache of their own, so that how many the client
// keeps can be seen in the slab figures.
constinit kmem_cache* lock_state_cachep;

nfs4_lock_state* get_lock_state(nfs4_state* st, void* owner, bool create) {
    nfs4_lock_state* ls;
    list_for_each_entry(ls, &st->locks, link) {
        if (ls->fl_owner == owner) return ls;
    }
    if (!create) return nullptr;
    ls = static_cast<nfs4_lock_state*>(kmem_cache_zalloc(lock_state_cachep, GFP_KERNEL));
    if (!ls) return nullptr;
    nfs4_client* c4 = NFS4_CLIENT(st->owner->server);
    spin_lock(&c4->lock);
    ls->id = c4->next_owner_id++;
    spin_unlock(&c4->lock);
    ls->fl_owner = owner;
    spin_lock(&NFS_I(st->ino)->states_lock);
    list_add_tail(&ls->link, &st->locks);
    spin_unlock(&NFS_I(st->ino)->states_lock);
    return ls;
}

// I/O reads the lock owners' stateids without the state's lock mutex
// (an RPC task may not sleep on a LOCK in flight): they change under
// the inode's states_lock too. INIT: whether the server holds SID.
void set_lock_stateid(nfs4_state* st, nfs4_lock_state* ls, const nfs4_stateid* sid, bool init) {
    spin_lock(&NFS_I(st->ino)->states_lock);
    if (sid) ls->stateid = *sid;
    ls->initialized = init;
    spin_unlock(&NFS_I(st->ino)->states_lock);
}

// The state counts its lost lock owners where I/O that names no lock
// owner (a layout or range call, a truncation by name) can see them.
void mark_lost(nfs4_state* st, nfs4_lock_state* ls, bool lost) {
    if (ls->lost == lost) return;
    spin_lock(&NFS_I(st->ino)->states_lock);
    ls->lost = lost;
    if (lost)
        st->lost_locks++;
    else
        st->lost_locks--;
    spin_unlock(&NFS_I(st->ino)->states_lock);
}

// Whether OWNER still has a lock on the state's file through this state.
bool owner_holds_locks(nfs4_state* st, const void* owner) {
    file_lock_ctx* ctx = st->ino->i_flctx;
    if (!ctx) return false;
    bool held = false;
    list_link* tables[] = {&ctx->flc_posix, &ctx->flc_flock};
    spin_lock(&ctx->flc_lock);
    for (list_link* locks : tables) {
        file_lock* fl;
        list_for_each_entry(fl, locks, fl_list) {
            if (fl->fl_owner == owner && fl->fl_file && nfs_file_v4_state(fl->fl_file) == st) held = true;
        }
    }
    spin_unlock(&ctx->flc_lock);
    return held;
}

// The server forgets a lock owner (4.0: RELEASE_LOCKOWNER) or its lock
// stateid (from 4.1: FREE_STATEID) rather than keep it for the lease.
// Only owners the server knows are named; its refusal changes nothing
// here. Under the state's lock mutex.
void forget_at_server(nfs4_state* st, nfs4_lock_state* ls) {
    if (!ls->initialized) return;
    set_lock_stateid(st, ls, nullptr, false);
    if (st->lost) return;
    nfs_server* s = st->owner->server;
    nfs4_client* c4 = NFS4_CLIENT(s);
    if (c4->clp->minor_version) {
        ignore_result(nfs41_free_stateid(c4, &ls->stateid));
        return;
    }
    nfs4_lock_args a = {};
    a.clientid = c4->clientid;
    a.owner_id = ls->id;
    nfs4_compound c;
    nfs4_compound_init(&c, nullptr, 0);
    nfs4_add_op(&c, OP_RELEASE_LOCKOWNER)->lock.args = &a;
    ignore_result(nfs4_call_sync(s, nullptr, &c, P4_RELEASE_LOCKOWNER, nullptr));
}

// A lock owner with no lock left on the file goes, here and at the
// server: the owners kept stay those that hold locks, however many
// processes come and go through one open. One whose locks were lost
// stays until it unlocks. Under lock_state.
void drop_if_idle(nfs4_state* st, nfs4_lock_state* ls) {
    if (ls->lost || owner_holds_locks(st, ls->fl_owner)) return;
    forget_at_server(st, ls);
    spin_lock(&NFS_I(st->ino)->states_lock);
    list_del(&ls->link);
    spin_unlock(&NFS_I(st->ino)->states_lock);
    kmem_cache_free(lock_state_cachep, ls);
}

void fill_range(nfs4_lock_args* a, const file_lock* fl) {
    a->offset = static_cast<u64>(fl->fl_start);
    a->length = fl->fl_end == OFFSET_MAX ? ~0ULL : static_cast<u64>(fl->fl_end - fl->fl_start + 1);
}

void denied_to_lock(const nfs4_lock_denied* d, file_lock* fl) {
    fl->fl_start = static_cast<loff_t>(d->offset > static_cast<u64>(OFFSET_MAX) ? OFFSET_MAX : d->offset);
    if (d->length == ~0ULL || d->offset + d->length - 1 > static_cast<u64>(OFFSET_MAX) || d->length == 0)
        fl->fl_end = OFFSET_MAX;
    else
        fl->fl_end = static_cast<loff_t>(d->offset + d->length - 1);
    fl->fl_type = (d->type == READ_LT || d->type == READW_LT) ? F_RDLCK : F_WRLCK;
    fl->fl_pid = 0;
}

// One LOCK (or LOCKT with test) under the state's lock mutex.
// The open owner's mutex, then the state's: a new lock owner moves the
// open owner's sequence, and recovery takes them in this order too.
void lock_state(nfs4_state* st) {
    mutex_lock(&st->owner->seq_mutex);
    mutex_lock(&st->lock_mutex);
}
void unlock_state(nfs4_state* st) {
    mutex_unlock(&st->lock_mutex);
    mutex_unlock(&st->owner->seq_mutex);
}

// Under lock_state. RECLAIM: the wire's reclaim flag (in the grace
// period after a reboot). BLOCK: the caller waits for the lock, which a
// server may use to grant waiters in turn (LOCKT never says so).
int lock_call(nfs4_state* st, nfs4_lock_state* ls, file_lock* fl, bool test, nfs4_lock_denied* denied,
              bool reclaim = false, bool block = false) {
    nfs4_state_owner* sp = st->owner;
    nfs_server* s = sp->server;
    nfs4_client* c4 = NFS4_CLIENT(s);
    nfs4_lock_args a = {};
    a.type = fl->fl_type == F_RDLCK ? READ_LT : WRITE_LT;
    if (block && !test) a.type += READW_LT - READ_LT;
    a.reclaim = reclaim;
    fill_range(&a, fl);
    a.clientid = c4->clientid;
    a.owner_id = ls->id;
    nfs4_stateid out = {};
    nfs4_compound c;
    nfs4_compound_init(&c, nullptr, 0);
    nfs4_add_op(&c, OP_PUTFH)->fh = NFS_FH(st->ino);
    nfs4_op* op = nfs4_add_op(&c, test ? OP_LOCKT : OP_LOCK);
    op->lock.args = &a;
    op->lock.stateid_out = &out;
    op->lock.denied = denied;
    if (test) return nfs4_call_sync(s, nullptr, &c, P4_LOCKT, nullptr);
    const bool new_owner = !ls->initialized;
    a.new_owner = new_owner;
    a.lock_seqid = ls->seqid;
    if (new_owner) {
        // A new lock owner is introduced by its open owner's sequence.
        a.open_seqid = sp->seqid;
        spin_lock(&NFS_I(st->ino)->states_lock);
        a.stateid = st->stateid;
        spin_unlock(&NFS_I(st->ino)->states_lock);
    } else {
        a.stateid = ls->stateid;
    }
    const int rc = nfs4_call_sync(s, nullptr, &c, P4_LOCK, nullptr);
    const bool reached = c.nres >= 2 || (c.nres == 1 && c.status);
    if (reached) {
        const int seq_status = c.nres >= 2 ? 0 : rc;
        if (new_owner) nfs4_bump_seqid(sp, seq_status);
        if (!new_owner || rc == 0) nfs4_bump_seqid_lock(ls, seq_status);
    }
    if (new_owner && rc == -NFS4ERR_BAD_SEQID) nfs4_reset_state_owner(sp);
    if (rc == 0) {
        set_lock_stateid(st, ls, &out, true);
        if (new_owner) ls->seqid = 1;
    }
    return rc;
}

int unlock_call(nfs4_state* st, nfs4_lock_state* ls, file_lock* fl) {
    nfs_server* s = st->owner->server;
    nfs4_lock_args a = {};
    a.type = WRITE_LT;
    fill_range(&a, fl);
    a.lock_seqid = ls->seqid;
    a.stateid = ls->stateid;
    nfs4_stateid out = {};
    nfs4_compound c;
    nfs4_compound_init(&c, nullptr, 0);
    nfs4_add_op(&c, OP_PUTFH)->fh = NFS_FH(st->ino);
    nfs4_op* op = nfs4_add_op(&c, OP_LOCKU);
    op->lock.args = &a;
    op->lock.stateid_out = &out;
    const int rc = nfs4_call_protected(s, NFS_SP4_MACH_CRED_CLEANUP, &c, P4_LOCKU);
    if (c.nres >= 2 || (c.nres == 1 && c.status)) nfs4_bump_seqid_lock(ls, c.nres >= 2 ? 0 : rc);
    if (rc == 0) set_lock_stateid(st, ls, &out, true);
    return rc;
}

// The box's own table of the lock, flock or POSIX. A flock request that
// conflicts with another process here waits here (flock(2) takes no
// deferred answer); a POSIX one is deferred to fcntl's own wait.
int local_lock(file* f, file_lock* fl) {
    return fl->fl_flags & FL_FLOCK ? flock_lock_file_wait(f, fl) : posix_lock_file(f, fl, nullptr);
}

int do_unlock(file* f, nfs4_state* st, file_lock* fl) {
    const u8 type = fl->fl_type;
    int rc = local_lock(f, fl);
    if (rc) return rc;
    lock_state(st);
    nfs4_lock_state* ls = get_lock_state(st, fl->fl_owner, false);
    // The owner gave up the lock it had lost: its I/O may go on.
    if (ls) mark_lost(st, ls, false);
    // Never held at the server: nothing to give back there.
    if (ls && ls->initialized && !st->lost) {
        nfs4_exception e = {};
        e.state = st;
        do {
            rc = unlock_call(st, ls, fl);
            if (rc == 0 || rc == -NFS4ERR_BAD_STATEID || rc == -NFS4ERR_OLD_STATEID) break;
            unlock_state(st);
            rc = nfs4_handle_exception(st->owner->server, rc, &e);
            lock_state(st);
        } while (e.retry);
    }
    if (ls) drop_if_idle(st, ls);
    unlock_state(st);
    fl->fl_type = type;
    return rc < 0 && rc != -NFS4ERR_BAD_STATEID && rc != -NFS4ERR_OLD_STATEID ? nfs4_stat_to_errno(rc) : 0;
}

int do_lock(file* f, nfs4_state* st, int cmd, file_lock* fl) {
    nfs_server* s = st->owner->server;
    // A server whose OPEN did not promise POSIX lock semantics would not
    // split and merge ranges as fcntl's callers expect.
    if ((fl->fl_flags & FL_POSIX) && !st->posix_locks) return -ENOLCK;
    // The box's own locks first: a local conflict waits (or is a deadlock)
    // here, with the lock manager's own wake-up.
    const u32 flags = fl->fl_flags;
    fl->fl_flags |= FL_ACCESS;
    int rc = local_lock(f, fl);
    fl->fl_flags = flags;
    if (rc) return rc;
    long pause = LOCK_POLL_MIN;
    // One record for the whole request: a busy server's pauses keep growing.
    nfs4_exception e = {};
    e.state = st;
    e.ino = st->ino;
    for (;;) {
        lock_state(st);
        nfs4_lock_state* ls = get_lock_state(st, fl->fl_owner, true);
        if (!ls) {
            unlock_state(st);
            return -ENOMEM;
        }
        if (st->lost) {
            unlock_state(st);
            return -EIO;
        }
        rc = lock_call(st, ls, fl, false, nullptr, false, cmd == F_SETLKW || cmd == F_SETLKW64);
        if (rc == 0) {
            // Granted: now ours locally as well, without waiting.
            fl->fl_flags &= ~FL_SLEEP;
            rc = local_lock(f, fl);
            fl->fl_flags = flags;
            if (rc) drop_if_idle(st, ls);
            unlock_state(st);
            return rc;
        }
        drop_if_idle(st, ls);
        unlock_state(st);
        if (rc == -NFS4ERR_DENIED) {
            if (cmd != F_SETLKW && cmd != F_SETLKW64) return -EAGAIN;
            schedule_timeout_killable(pause);
            if (signal_pending(current)) return -ERESTARTSYS;
            pause = pause * 2 > LOCK_POLL_MAX ? LOCK_POLL_MAX : pause * 2;
            continue;
        }
        rc = nfs4_handle_exception(s, rc, &e);
        if (!e.retry) return rc;
    }
}

}  // namespace

namespace {

// 4.1, lease still ours: asks the server which lock stateids of the
// state it still holds. Those it does keep their locks as they are; the
// rest are freed (a stateid it never knew needs no freeing) and left for
// the caller to take again or mark lost. True when nothing is left to do.
bool test_lock_stateids(nfs4_state* st) {
    nfs4_client* c4 = NFS4_CLIENT(st->owner->server);
    bool all_held = true;
    nfs4_lock_state* ls;
    list_for_each_entry(ls, &st->locks, link) {
        if (!ls->initialized || ls->lost) continue;
        const int rc = nfs41_test_stateid(c4, &ls->stateid);
        if (rc == 0) continue;
        if (rc != -NFS4ERR_BAD_STATEID) ignore_result(nfs41_free_stateid(c4, &ls->stateid));
        set_lock_stateid(st, ls, nullptr, false);
        all_held = false;
    }
    return all_held;
}

}  // namespace

// After the server lost our state: the box's locks of files under this
// open state, sent again (as reclaims in the grace period after a
// reboot). On 4.1 without a reboot the lock stateids are tested first,
// and only the owners whose stateid the server dropped are dealt with.
// Every lock of such an owner goes again, not its first alone; they are
// gathered a batch at a time, so that a file with many locks costs no
// more memory than one with few. The caller holds the open owner's
// sequence mutex.
namespace {
// What a lock reclaim may meet for one lock or its open state alone.
bool reclaim_refusal_known(int rc) {
    switch (-rc) {
    case ENOMEM: case ESTALE: case NFS4ERR_DENIED: case NFS4ERR_RECLAIM_BAD: case NFS4ERR_RECLAIM_CONFLICT:
    case NFS4ERR_ADMIN_REVOKED: case NFS4ERR_BAD_STATEID:
        return true;
    default: return false;
    }
}
}  // namespace

int nfs4_reclaim_locks(nfs4_state* st, bool reboot) {
    constexpr u32 MAX = 32;
    struct held {
        void* owner;
        loff_t start, end;
        u8 type;
    };
    auto* h = static_cast<held*>(kmalloc(sizeof(held) * MAX, GFP_NOFS));
    if (!h) return 0;
    mutex_lock(&st->lock_mutex);
    const bool tested = !reboot && NFS4_CLIENT(st->owner->server)->clp->minor_version != 0;
    if (tested && test_lock_stateids(st)) {
        mutex_unlock(&st->lock_mutex);
        kfree(h);
        return 0;
    }
    int stop = 0;
    // Owners the server still holds (they passed their test) are settled;
    // so is one whose lock could not be had again.
    nfs4_lock_state* ls;
    list_for_each_entry(ls, &st->locks, link) {
        ls->settled = tested && ls->initialized;
        if (tested) continue;
        set_lock_stateid(st, ls, nullptr, false);
        ls->seqid = 0;
    }
    for (u32 done = 0; !stop;) {
        // Reclaims change no local lock: the list stands but for the box's
        // own unlocks meanwhile, which give those ranges up anyway.
        u32 n = 0, skip = done;
        file_lock_ctx* ctx = st->ino->i_flctx;
        if (ctx) {
            // The POSIX locks, then the flock ones.
            list_link* tables[] = {&ctx->flc_posix, &ctx->flc_flock};
            spin_lock(&ctx->flc_lock);
            for (list_link* locks : tables) {
                file_lock* fl;
                list_for_each_entry(fl, locks, fl_list) {
                    if (n == MAX) break;
                    if (!fl->fl_file || nfs_file_v4_state(fl->fl_file) != st) continue;
                    if (skip) {
                        skip--;
                        continue;
                    }
                    h[n++] = {fl->fl_owner, fl->fl_start, fl->fl_end, fl->fl_type};
                }
            }
            spin_unlock(&ctx->flc_lock);
        }
        for (u32 k = 0; k < n; k++) {
            ls = get_lock_state(st, h[k].owner, true);
            if (!ls) break;
            if (ls->settled) continue;
            // Without a grace period another client may have taken the range
            // meanwhile: unless asked to, the lock is not taken again, and
            // its owner's I/O fails rather than run unprotected.
            if (!reboot && !nfs4_recover_lost_locks) {
                if (!ls->lost) pr_warn("NFS: lock on inode %lu dropped: the lease expired under it\n", st->ino->i_ino);
                mark_lost(st, ls, true);
                ls->settled = true;
                continue;
            }
            file_lock fl = {};
            fl.fl_start = h[k].start;
            fl.fl_end = h[k].end;
            fl.fl_type = h[k].type;
            int rc;
            for (int tries = 0;; tries++) {
                rc = lock_call(st, ls, &fl, false, nullptr, reboot);
                if ((rc == -NFS4ERR_GRACE || rc == -NFS4ERR_DELAY) && tries < 30) {
                    schedule_timeout_killable(HZ);
                    continue;
                }
                break;
            }
            if (nfs4_lease_gone(rc)) {
                stop = rc;
                break;
            }
            if (rc) {
                if (!reclaim_refusal_known(rc)) pr_err("NFS: %s: unhandled error %d\n", "nfs4_reclaim_locks", rc);
                pr_warn("NFS: lock on inode %lu lost in recovery (%d)\n", st->ino->i_ino, rc);
                mark_lost(st, ls, true);
                ls->settled = true;
            }
        }
        done += n;
        if (n < MAX) break;
    }
    list_for_each_entry(ls, &st->locks, link) ls->settled = false;
    mutex_unlock(&st->lock_mutex);
    kfree(h);
    return stop;
}

// The open state's last close: its lock owners are forgotten at the
// server. The caller holds the open owner's sequence mutex.
void nfs4_release_lock_states(nfs4_state* st) {
    mutex_lock(&st->lock_mutex);
    nfs4_lock_state* ls;
    list_for_each_entry(ls, &st->locks, link) forget_at_server(st, ls);
    mutex_unlock(&st->lock_mutex);
}

void nfs4_free_lock_states(nfs4_state* st) {
    nfs4_lock_state *ls, *n;
    list_for_each_entry_safe(ls, n, &st->locks, link) {
        list_del(&ls->link);
        kmem_cache_free(lock_state_cachep, ls);
    }
}

int nfs4_init_lock_states() {
    lock_state_cachep = kmem_cache_create("nfs4_lock_state", sizeof(nfs4_lock_state), 0, 0, nullptr);
    return lock_state_cachep ? 0 : -ENOMEM;
}

int nfs4_lock_stateid_locked(const nfs4_state* st, const void* owner, nfs4_stateid* out) {
    const nfs4_lock_state* ls;
    list_for_each_entry(ls, &st->locks, link) {
        if (ls->fl_owner != owner) continue;
        if (ls->lost) return -EIO;
        if (!ls->initialized) return -ENOENT;
        if (out) *out = ls->stateid;
        return 0;
    }
    return -ENOENT;
}

int nfs4_lock_stateid(nfs4_state* st, const void* owner, nfs4_stateid* out) {
    spin_lock(&NFS_I(st->ino)->states_lock);
    const int ret = nfs4_lock_stateid_locked(st, owner, out);
    spin_unlock(&NFS_I(st->ino)->states_lock);
    return ret;
}

bool nfs4_lock_lost(nfs4_state* st, const void* owner) { return nfs4_lock_stateid(st, owner, nullptr) == -EIO; }

// Lock owners of the state left without a lock stateid by its reclaim.
u32 nfs4_unreclaimed_lock_states(nfs4_state* st) {
    u32 n = 0;
    mutex_lock(&st->lock_mutex);
    nfs4_lock_state* ls;
    list_for_each_entry(ls, &st->locks, link) n += !ls->initialized;
    mutex_unlock(&st->lock_mutex);
    return n;
}

void nfs4_bump_seqid_lock(nfs4_lock_state* ls, int status) {
    nfs4_state_owner tmp = {};
    tmp.seqid = ls->seqid;
    nfs4_bump_seqid(&tmp, status);
    ls->seqid = tmp.seqid;
}

namespace {

// A lock set or cleared at the server, then here.
int set_or_clear(file* f, nfs4_state* st, int cmd, file_lock* fl) {
    inode* i = file_inode(f);
    if (cmd != F_SETLK && cmd != F_SETLKW && cmd != F_SETLK64 && cmd != F_SETLKW64) return -EINVAL;
    // A lock needs the server's open state: an open served under a
    // delegation becomes the server's first.
    if (st && st->delegated && fl->fl_type != F_UNLCK) {
        const int err = nfs4_inode_return_delegation(i);
        if (err) return err;
        if (st->lost) return -EIO;
    }
    if (fl->fl_type == F_UNLCK) {
        // What the owner wrote under the lock goes out under it.
        if (const int err = nfs_lock_flush_owner(f)) return err;
        return st ? do_unlock(f, st, fl) : local_lock(f, fl);
    }
    if (!st) return -ENOLCK;
    if (fl->fl_type == F_RDLCK && !(f->f_mode & FMODE_READ)) return -EBADF;
    if (fl->fl_type == F_WRLCK && !(f->f_mode & FMODE_WRITE)) return -EBADF;
    int err = nfs_sync_mapping(f->f_mapping);
    if (!err) err = do_lock(f, st, cmd, fl);
    if (!err) nfs_lock_granted(f);
    return err;
}

}  // namespace

int nfs4_file_lock(file* f, int cmd, file_lock* fl) {
    inode* i = file_inode(f);
    auto* st = static_cast<nfs4_state*>(nfs_file_v4_state(f));
    nfs_inc_stats(NFS_SERVER(i), EV_VFS_LOCK);
    if (fl->fl_start < 0 || fl->fl_end < 0) return -EINVAL;
    if (!(fl->fl_flags & FL_POSIX)) return -ENOLCK;
    if (cmd == static_cast<int>(F_CANCELLK)) return 0;
    if (cmd == F_GETLK || cmd == F_GETLK64 || cmd == static_cast<int>(F_OFD_GETLK)) {
        const u8 type = fl->fl_type;
        posix_test_lock(f, fl);
        if (fl->fl_type != F_UNLCK || !st) return 0;
        fl->fl_type = type;
        // A server in its grace period, or busy, is waited for.
        nfs4_exception e = {};
        e.state = st;
        e.ino = i;
        int rc;
        do {
            lock_state(st);
            nfs4_lock_state* ls = get_lock_state(st, fl->fl_owner, true);
            rc = -ENOMEM;
            nfs4_lock_denied d = {};
            if (ls) {
                rc = lock_call(st, ls, fl, true, &d);
                drop_if_idle(st, ls);
            }
            unlock_state(st);
            if (rc == -NFS4ERR_DENIED) {
                denied_to_lock(&d, fl);
                return 0;
            }
            if (rc == 0) {
                fl->fl_type = F_UNLCK;
                return 0;
            }
            rc = nfs4_handle_exception(NFS_SERVER(i), rc, &e);
        } while (e.retry);
        return rc;
    }
    return set_or_clear(f, st, cmd, fl);
}

// flock locks are whole-file locks of the open file at the server, so
// that other clients see them, unless the mount keeps them local.
int nfs4_file_flock(file* f, int cmd, file_lock* fl) {
    inode* i = file_inode(f);
    if (!(fl->fl_flags & FL_FLOCK)) return -ENOLCK;
    if (fl->fl_type & LOCK_MAND) return -EINVAL;
    fl->fl_start = 0;
    fl->fl_end = OFFSET_MAX;
    if (NFS_SERVER(i)->mount_flags & MF_LOCAL_FLOCK) return flock_lock_file_wait(f, fl);
    return set_or_clear(f, static_cast<nfs4_state*>(nfs_file_v4_state(f)), cmd, fl);
}

}  // namespace nfs

module_param_prefixed(nfs, recover_lost_locks, nfs::nfs4_recover_lost_locks, bool, 0644);
