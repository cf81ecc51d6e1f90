// The lock engine behind the NLM procedures: POSIX locks of the file-lock
// core owned by (host, svid), blocking requests parked on one queue ordered
// by due time and granted with a GRANTED_MSG callback that is repeated
// until the client answers, and share reservations.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/kthread.h>
#include <ulvek/jiffies.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/utsname.h>

#include "lockd.h"

namespace lockd {

namespace {

// Turns NLM requests into calls on the file-lock core, with an nlm_block for each lock request in
// hand or waiting. nlmsvc_lock finds or creates the block, tries the lock and, if it must wait,
// leaves the block on nlm_blocked. The core's callbacks make it due at once and wake lockd, whose
// nlmsvc_retry_blocked sends it to grant_blocked or reruns a deferred request. nlmsvc_grant_reply
// takes it off when the client answers. The queue and a running callback each own a reference, and
// release_block frees at zero. Where both locks are needed, f_mutex is taken before
// nlm_blocked_lock.
constexpr unsigned F_SETLK_CMD = 6;
constexpr int FILE_LOCK_DEFERRED = 1;
constexpr u32 NLMPROC_GRANTED_MSG = 10;
constexpr unsigned long NLM_DEFER_TIME = 7 * HZ;  // for the file system's answer to a parked request

// What the clients can make the server keep: parked requests (a call
// record each) and share reservations (each with an owner handle of up
// to 1 KiB) are bounded; beyond the bound a request gets DENIED_NOLOCKS,
// as when memory runs out.
constexpr int NLM_MAX_BLOCKS = 1024, NLM_MAX_SHARES = 1024;
constinit atomic_t nlm_block_count = ATOMIC_INIT(0), nlm_share_count = ATOMIC_INIT(0);

// Counts first and backs out afterwards, so that parallel callers cannot all slip past the limit.
// With max 1024, the call that makes the count 1024 succeeds and the one that makes it 1025 takes
// itself off again. Each true result must be matched by one atomic_dec.
bool take_one(atomic_t* count, int max) {
    if (atomic_inc_return(count) <= max) return true;
    atomic_dec(count);
    return false;
}

constinit DEFINE_SPINLOCK(nlm_blocked_lock);  // guards: nlm_blocked, each block's queue link and due time
LIST_HEAD(nlm_blocked);

bool block_queued(const nlm_block* b) { return !list_empty(&b->link); }

// Queues a block to fall due timeout jiffies from now, or moves one already queued; the caller
// holds nlm_blocked_lock. Only the first queueing takes a reference, so the queue owns one however
// often the block is rescheduled.
void insert_block_locked(nlm_block* block, unsigned long timeout) {
    if (list_empty(&block->link))
        atomic_inc(&block->count);
    else
        list_del_init(&block->link);
    list_link* pos = &nlm_blocked;
    if (timeout != NLM_NEVER) {
        timeout += jiffies;
        // NLM_NEVER is a marker, so a real due time that happens to equal it is changed; otherwise
        // the block would not be retried.
        if (timeout == NLM_NEVER) timeout = 0;
        nlm_block* b;
        // Goes in front of the first entry that is due later or has no due time. With entries due
        // at 100, 200 and NLM_NEVER, a new 200 lands between the old 200 and NLM_NEVER. Blocks
        // without a due time go to the tail, so nlmsvc_retry_blocked need look only at the head.
        list_for_each_entry(b, &nlm_blocked, link) {
            if (b->when == NLM_NEVER || time_after(b->when, timeout)) {
                pos = &b->link;
                break;
            }
        }
    }
    list_add_tail(&block->link, pos);
    block->when = timeout;
}

void nlmsvc_insert_block(nlm_block* block, unsigned long timeout) {
    spin_lock(&nlm_blocked_lock);
    insert_block_locked(block, timeout);
    spin_unlock(&nlm_blocked_lock);
}

void release_block(nlm_block* block);

// Ends the wait in the file-lock core and on the queue. This gives up the queue's reference, so a
// caller that goes on using the block must hold one of its own. The result is that of
// posix_unblock_lock, whatever the queue held.
int nlmsvc_unlink_block(nlm_block* block) {
    int status = posix_unblock_lock(&block->call->args.lock.fl);
    spin_lock(&nlm_blocked_lock);
    bool was = block_queued(block);
    if (was) list_del_init(&block->link);
    spin_unlock(&nlm_blocked_lock);
    // Done after the spinlock is dropped because release_block may sleep on a mutex, and only by
    // the task that really unlinked the block, so that the queue's reference is given up once.
    if (was) release_block(block);
    return status;
}

// The last release takes the file's f_mutex, so a caller that holds that mutex must know that
// another reference remains. Null is ignored.
void release_block(nlm_block* block) {
    if (!block || !atomic_dec_and_test(&block->count)) return;
    // A parked request nobody will answer now is dropped.
    if (block->deferred) block->deferred->revisit(block->deferred, 1);
    nlm_file* file = block->file;
    mutex_lock(&file->f_mutex);
    list_del(&block->flink);
    mutex_unlock(&file->f_mutex);
    nlm_rqst* call = block->call;
    // A long owner handle was allocated by create_block; a short one lies inside the call and goes
    // with it.
    if (call->args.lock.oh != call->owner) kfree(const_cast<u8*>(call->args.lock.oh));
    nlmsvc_release_call(call);
    // Gives back the count that create_block took on the file, so it has to follow the last use of
    // file.
    nlm_release_file(file);
    kfree(block);
    atomic_dec(&nlm_block_count);
}

// Not symmetric: a is the parked lock and b the one asked about, and F_UNLCK in b matches either
// lock type. The ranges must be equal; an overlap is no match.
bool same_lock(const file_lock* a, const file_lock* b) {
    return a->fl_pid == b->fl_pid && a->fl_owner == b->fl_owner && a->fl_start == b->fl_start &&
           a->fl_end == b->fl_end && (a->fl_type == b->fl_type || b->fl_type == F_UNLCK);
}

// Finds only blocks that are on the queue, and returns the match with a reference that the caller
// must release.
nlm_block* lookup_block(nlm_file* file, nlm_lock_desc* lock) {
    spin_lock(&nlm_blocked_lock);
    nlm_block* b;
    list_for_each_entry(b, &nlm_blocked, link) {
        if (b->file == file && same_lock(&b->call->args.lock.fl, &lock->fl)) {
            atomic_inc(&b->count);
            spin_unlock(&nlm_blocked_lock);
            return b;
        }
    }
    spin_unlock(&nlm_blocked_lock);
    return nullptr;
}

// Called with f_mutex held, since it adds to the file's list of blocks. The new block has one
// reference, the caller's, and is not queued yet. Null means that the limit was reached or memory
// ran out, with everything taken so far given back.
nlm_block* create_block(svc_rqst* rqstp, nlm_host* host, nlm_file* file, nlm_lock_desc* lock) {
    if (!take_one(&nlm_block_count, NLM_MAX_BLOCKS)) return nullptr;
    nlm_rqst* call = nlm_alloc_call(host);
    if (!call) {
        atomic_dec(&nlm_block_count);
        return nullptr;
    }
    auto* block = static_cast<nlm_block*>(kzalloc(sizeof(nlm_block), GFP_KERNEL));
    u8* oh = lock->oh_len > sizeof(call->owner) ? static_cast<u8*>(kmalloc(lock->oh_len, GFP_KERNEL)) : call->owner;
    // Both allocations are checked together. kfree accepts null, but the buffer inside the call
    // must not be passed to it.
    if (!block || !oh) {
        kfree(block);
        if (oh != call->owner) kfree(oh);
        nlmsvc_release_call(call);
        atomic_dec(&nlm_block_count);
        return nullptr;
    }
    INIT_LIST_HEAD(&block->link);
    atomic_set(&block->count, 1);
    nlm_lock_desc* cl = &call->args.lock;
    locks_init_lock(&cl->fl);
    cl->fl.fl_owner = lock->fl.fl_owner;
    cl->fl.fl_pid = lock->fl.fl_pid;
    cl->fl.fl_flags = FL_POSIX | FL_SLEEP;
    cl->fl.fl_type = lock->fl.fl_type;
    cl->fl.fl_start = lock->fl.fl_start;
    cl->fl.fl_end = lock->fl.fl_end;
    // Through these operations the core reports back on this lock, which is how
    // nlmsvc_notify_blocked and nlmsvc_grant_deferred come to be called.
    cl->fl.fl_lmops = &nlmsvc_lock_operations;
    cl->fh = lock->fh;
    // The GRANTED_MSG goes from this server to the client, so it carries the local node name as
    // caller.
    cl->caller = init_uts_ns.nodename;
    cl->len = static_cast<u32>(strlen(init_uts_ns.nodename));
    cl->svid = lock->fl.fl_pid;
    cl->oh_len = lock->oh_len;
    memcpy(oh, lock->oh, lock->oh_len);
    cl->oh = oh;
    // nlmsvc_grant_reply finds the block by this cookie alone, so it has to differ between the
    // blocks on the queue.
    nlmclnt_next_cookie(&call->args.cookie);
    block->call = call;
    block->serv = rqstp->server;
    block->host = host;
    block->file = file;
    file->count++;
    list_add(&block->flink, &file->blocks);
    call->block = block;
    return block;
}

// Runs when the GRANTED_MSG call has ended. A failed call is repeated after 10 seconds; a
// successful one only shows that the message went out, so the block stays 60 seconds in case no
// answer follows. A block that is off the queue was answered or cancelled meanwhile and must not
// be put back.
void nlmsvc_grant_callback(rpc_task* task, void* data) {
    auto* call = static_cast<nlm_rqst*>(data);
    nlm_block* block = call->block;
    spin_lock(&nlm_blocked_lock);
    if (block_queued(block)) insert_block_locked(block, task->status < 0 ? 10 * HZ : 60 * HZ);
    spin_unlock(&nlm_blocked_lock);
    if (block->serv) svc_wake_up(block->serv);
}

void nlmsvc_grant_release(void* data) { release_block(static_cast<nlm_rqst*>(data)->block); }

constinit const rpc_call_ops nlmsvc_grant_ops = {nullptr, nlmsvc_grant_callback, nullptr, nlmsvc_grant_release};

// Handles a block that has fallen due. The first time it takes the lock and sends the message;
// once granted is set, it only sends the message again.
void grant_blocked(nlm_block* block) {
    // Unlinking drops the queue's reference, which may be the only one, so another is taken first.
    atomic_inc(&block->count);
    nlmsvc_unlink_block(block);
    nlm_file* file = block->file;
    nlm_lock_desc* lock = &block->call->args.lock;
    if (block->granted) {
        nlm_rebind_host(block->host);
    } else {
        lock->fl.fl_flags |= FL_SLEEP;
        // The core may change the range while it works on the lock, but the message and later
        // same_lock comparisons need the range the client asked for.
        loff_t start = lock->fl.fl_start, end = lock->fl.fl_end;
        int error = vfs_lock_file(file->f, F_SETLK_CMD, &lock->fl, nullptr);
        lock->fl.fl_flags &= ~FL_SLEEP;
        lock->fl.fl_start = start;
        lock->fl.fl_end = end;
        if (error == FILE_LOCK_DEFERRED) {
            nlmsvc_insert_block(block, NLM_NEVER);
            release_block(block);
            return;
        }
        if (error) {
            pr_warn("lockd: unexpected error %d in %s!\n", -error, "nlmsvc_grant_blocked");
            nlmsvc_insert_block(block, 10 * HZ);
            release_block(block);
            return;
        }
    }
    block->granted = true;
    // Queued before the message is sent, because nlmsvc_grant_callback and nlmsvc_grant_reply deal
    // only with queued blocks and a quick answer would otherwise find nothing.
    nlmsvc_insert_block(block, NLM_NEVER);
    // The reference taken above goes with the call.
    if (nlm_async_call(block->call, NLMPROC_GRANTED_MSG, &nlmsvc_grant_ops) < 0) nlmsvc_insert_block(block, 10 * HZ);
}

// A parked request's time is up, or the file system answered: the
// client's request runs again and finds the answer (or the time-out).
void retry_deferred_block(nlm_block* block) {
    spin_lock(&nlm_blocked_lock);
    if (!(block->flags & B_GOT_CALLBACK)) block->flags |= B_TIMED_OUT;
    // Keeps the block queued for another NLM_DEFER_TIME, since the request that is about to run
    // again finds it through lookup_block.
    insert_block_locked(block, NLM_DEFER_TIME);
    spin_unlock(&nlm_blocked_lock);
    if (deferred_wait* d = block->deferred) {
        // Cleared before the call so that release_block does not revisit the same request a second
        // time.
        block->deferred = nullptr;
        d->revisit(d, 0);
    }
}

int nlmsvc_same_owner(file_lock* a, file_lock* b) { return a->fl_owner == b->fl_owner && a->fl_pid == b->fl_pid; }

unsigned long nlmsvc_owner_key(file_lock* fl) { return reinterpret_cast<unsigned long>(fl->fl_owner) ^ fl->fl_pid; }

// Called by the file-lock core when a lock that was waiting can be tried again. It only makes the
// block due at once; the lock itself is taken by grant_blocked on the lockd thread.
void nlmsvc_notify_blocked(file_lock* fl) {
    spin_lock(&nlm_blocked_lock);
    nlm_block* b;
    list_for_each_entry(b, &nlm_blocked, link) {
        if (same_lock(&b->call->args.lock.fl, fl)) {
            insert_block_locked(b, 0);
            spin_unlock(&nlm_blocked_lock);
            svc_wake_up(b->serv);
            return;
        }
    }
    spin_unlock(&nlm_blocked_lock);
    pr_warn("lockd: notification for unknown block!\n");
}

// A file system that answers lock requests later gives its answer.
int nlmsvc_grant_deferred(file_lock* fl, int result) {
    spin_lock(&nlm_blocked_lock);
    nlm_block* b;
    list_for_each_entry(b, &nlm_blocked, link) {
        if (!same_lock(&b->call->args.lock.fl, fl)) continue;
        // B_QUEUED marks a request that would not wait and was parked for this answer; nlmsvc_lock
        // reads the outcome from the flags when the request runs again. Without it the client was
        // told to wait, and granted makes grant_blocked skip the locking and go straight to the
        // message.
        if (b->flags & B_QUEUED) {
            // The time ran out before the answer came, so the grant is refused with an error
            // instead of being recorded.
            if (b->flags & B_TIMED_OUT) {
                spin_unlock(&nlm_blocked_lock);
                return -ENOLCK;
            }
            b->flags |= B_GOT_CALLBACK;
            // A nonzero result is recorded as a time-out, since nlmsvc_lock answers DENIED for
            // both.
            if (result == 0)
                b->granted = true;
            else
                b->flags |= B_TIMED_OUT;
        } else if (result == 0) {
            b->granted = true;
        }
        insert_block_locked(b, 0);
        // Read while the lock is held, as the block may be freed once it is dropped.
        svc_serv* serv = b->serv;
        spin_unlock(&nlm_blocked_lock);
        svc_wake_up(serv);
        return 0;
    }
    spin_unlock(&nlm_blocked_lock);
    pr_warn("lockd: grant for unknown block\n");
    return -ENOENT;
}

}  // namespace

constinit const lock_manager_ops nlmsvc_lock_operations = {
    .lm_compare_owner = nlmsvc_same_owner,
    .lm_owner_key = nlmsvc_owner_key,
    .lm_get_owner = nullptr,
    .lm_put_owner = nullptr,
    .lm_notify = nlmsvc_notify_blocked,
    .lm_grant = nlmsvc_grant_deferred,
    .lm_break = nullptr,
    .lm_change = nullptr,
    .lm_setup = nullptr,
};

// Holds f_mutex from the lookup to the end, so that two copies of one request cannot both miss the
// block and create one each.
u32 nlmsvc_lock(svc_rqst* rqstp, nlm_file* file, nlm_host* host, nlm_lock_desc* lock, int wait, nlm_cookie_buf*,
                int reclaim) {
    u32 ret;
    mutex_lock(&file->f_mutex);
    nlm_block* block = lookup_block(file, lock);
    const bool found = block;
    if (!block) {
        block = create_block(rqstp, host, file, lock);
        if (!block) {
            mutex_unlock(&file->f_mutex);
            return nlm_status(NLM_LCK_DENIED_NOLOCKS);
        }
        // The block's own copy is used from here on, because a lock that waits stays in the core's
        // table after this request has returned.
        lock = &block->call->args.lock;
    } else {
        // The same request again (a poll or a retransmission): its parked
        // lock already waits in the lock table, so this one is only tried,
        // never queued as a second waiter.
        lock->fl.fl_flags &= ~FL_SLEEP;
        // Parked for the file system's answer: it came, it did not come
        // in time, or it is still awaited (no reply; the client asks again).
        if (block->flags & B_QUEUED) {
            if (block->granted) {
                nlmsvc_unlink_block(block);
                ret = nlm_status(NLM_LCK_GRANTED);
            } else if (block->flags & B_TIMED_OUT) {
                nlmsvc_unlink_block(block);
                ret = nlm_status(NLM_LCK_DENIED);
            } else {
                ret = nlm_status(NLM_DROP_REPLY);
            }
            goto out;
        }
    }
    // Grace and reclaim have to agree. A new lock during grace could take what another client is
    // about to reclaim, and a late reclaim could clash with locks granted since; both get the same
    // status.
    if (locks_in_grace(nullptr) && !reclaim) {
        ret = nlm_status(NLM_LCK_DENIED_GRACE_PERIOD);
        goto out;
    }
    if (!locks_in_grace(nullptr) && reclaim) {
        ret = nlm_status(NLM_LCK_DENIED_GRACE_PERIOD);
        goto out;
    }
    if (!wait || found) lock->fl.fl_flags &= ~FL_SLEEP;
    else lock->fl.fl_flags |= FL_SLEEP;
    {
        int error = vfs_lock_file(file->f, F_SETLK_CMD, &lock->fl, nullptr);
        lock->fl.fl_flags &= ~FL_SLEEP;
        switch (error) {
        case 0:
            ret = nlm_status(NLM_LCK_GRANTED);
            // A parked request that went through now is no longer waiting.
            if (block_queued(block)) nlmsvc_unlink_block(block);
            goto out;
        case -EAGAIN:
            // A request that may wait goes on to BLOCKED below. One that may not is denied, and a
            // block made just for it is freed at the end.
            if (wait) break;
            ret = nlm_status(NLM_LCK_DENIED);
            goto out;
        case FILE_LOCK_DEFERRED:
            if (wait) break;
            // The file system answers later (lm_grant): park the request
            // and, where the RPC layer can, defer it until the answer.
            spin_lock(&nlm_blocked_lock);
            block->flags |= B_QUEUED;
            insert_block_locked(block, NLM_DEFER_TIME);
            spin_unlock(&nlm_blocked_lock);
            // If the request cannot be deferred, nothing would run it again, so the client gets
            // DENIED_NOLOCKS instead of no reply.
            if (cache_waiter* w = &rqstp->cache_handle.w; w->defer) block->deferred = w->defer(w);
            ret = nlm_status(block->deferred ? NLM_DROP_REPLY : NLM_LCK_DENIED_NOLOCKS);
            goto out;
        case -EDEADLK:
            ret = nlm_status(NLM_DEADLCK);
            goto out;
        default:
            ret = nlm_status(NLM_LCK_DENIED_NOLOCKS);
            goto out;
        }
    }
    ret = nlm_status(NLM_LCK_BLOCKED);
    nlmsvc_insert_block(block, NLM_NEVER);
out:
    mutex_unlock(&file->f_mutex);
    // Comes after the unlock because the last release takes f_mutex. A queued block lives on
    // through the queue's reference; one that was made here and not queued is freed.
    release_block(block);
    return ret;
}

u32 nlmsvc_testlock(svc_rqst*, nlm_file* file, nlm_host*, nlm_lock_desc* lock, nlm_lock_desc* conflock) {
    if (locks_in_grace(nullptr)) return nlm_status(NLM_LCK_DENIED_GRACE_PERIOD);
    int error = vfs_test_lock(file->f, &lock->fl);
    if (error) {
        WARN_ON_ONCE(error == FILE_LOCK_DEFERRED);
        return nlm_status(NLM_LCK_DENIED_NOLOCKS);
    }
    // vfs_test_lock writes its answer over lock->fl: F_UNLCK if nothing is in the way, otherwise
    // the conflicting lock, whose fields are copied below.
    if (lock->fl.fl_type == F_UNLCK) return nlm_status(NLM_LCK_GRANTED);
    // The holder may be a local process without a host name or owner handle known here, so a fixed
    // name of 8 bytes and an empty handle are sent.
    conflock->caller = "somehost";
    conflock->len = 8;
    conflock->oh_len = 0;
    conflock->svid = lock->fl.fl_pid;
    conflock->fl.fl_type = lock->fl.fl_type;
    conflock->fl.fl_start = lock->fl.fl_start;
    conflock->fl.fl_end = lock->fl.fl_end;
    locks_release_private(&lock->fl);
    return nlm_status(NLM_LCK_DENIED);
}

// Finding no block counts as success, as there is nothing left to cancel. The mutex is dropped
// right after the lookup, whose reference keeps the block alive and lets the last release take the
// mutex.
u32 nlmsvc_cancel_blocked(nlm_file* file, nlm_lock_desc* lock) {
    if (locks_in_grace(nullptr)) return nlm_status(NLM_LCK_DENIED_GRACE_PERIOD);
    mutex_lock(&file->f_mutex);
    nlm_block* block = lookup_block(file, lock);
    mutex_unlock(&file->f_mutex);
    int status = 0;
    if (block) {
        ignore_result(vfs_cancel_lock(block->file->f, &block->call->args.lock.fl));
        status = nlmsvc_unlink_block(block);
        // A lock already granted (its GRANTED_MSG out) is no longer waiting.
        if (block->granted) status = -ENOENT;
        release_block(block);
    }
    return status ? nlm_status(NLM_LCK_DENIED) : nlm_status(NLM_LCK_GRANTED);
}

// Cancels first, so that a parked request for the same range is not granted after the unlock. That
// result is ignored, since having nothing to cancel, or being in grace, must not stop the unlock.
u32 nlmsvc_unlock(nlm_file* file, nlm_lock_desc* lock) {
    ignore_result(nlmsvc_cancel_blocked(file, lock));
    lock->fl.fl_type = F_UNLCK;
    int error = vfs_lock_file(file->f, F_SETLK_CMD, &lock->fl, nullptr);
    return error < 0 ? nlm_status(NLM_LCK_DENIED_NOLOCKS) : nlm_status(NLM_LCK_GRANTED);
}

// An answer whose cookie matches no queued block, such as a repeated one, is ignored. A client in
// its own grace period is asked again in 10 seconds; any other status takes the block off the
// queue.
void nlmsvc_grant_reply(nlm_cookie_buf* cookie, u32 status) {
    spin_lock(&nlm_blocked_lock);
    nlm_block* found = nullptr;
    nlm_block* b;
    list_for_each_entry(b, &nlm_blocked, link) {
        nlm_cookie_buf* c = &b->call->args.cookie;
        if (c->len == cookie->len && !memcmp(c->data, cookie->data, c->len)) {
            found = b;
            atomic_inc(&b->count);
            break;
        }
    }
    spin_unlock(&nlm_blocked_lock);
    if (!found) return;
    if (status == nlm_status(NLM_LCK_DENIED_GRACE_PERIOD))
        nlmsvc_insert_block(found, 10 * HZ);
    else
        nlmsvc_unlink_block(found);
    release_block(found);
}

// Serves each block that is due and returns the jiffies until the next one, or
// MAX_SCHEDULE_TIMEOUT if none has a due time. A block due at 500 when jiffies is 480 gives 20.
unsigned long nlmsvc_retry_blocked() {
    unsigned long timeout = MAX_SCHEDULE_TIMEOUT;
    spin_lock(&nlm_blocked_lock);
    while (!list_empty(&nlm_blocked) && !kthread_should_stop()) {
        nlm_block* block = list_first_entry(&nlm_blocked, nlm_block, link);
        if (block->when == NLM_NEVER) break;
        if (time_after(block->when, jiffies)) {
            timeout = block->when - jiffies;
            break;
        }
        // The handlers take this lock themselves and may sleep. The queue can change meanwhile, so
        // the loop starts from the head again; a handled block is gone from it or queued with a
        // new due time.
        spin_unlock(&nlm_blocked_lock);
        if (block->flags & B_QUEUED)
            retry_deferred_block(block);
        else
            grant_blocked(block);
        spin_lock(&nlm_blocked_lock);
    }
    spin_unlock(&nlm_blocked_lock);
    return timeout;
}

// Drops the waiting requests of the hosts that match accepts. The mutex is released before the
// block is, as release_block may take it, and the list may change then, so the walk starts over.
// An unlinked block is no longer queued and is passed over next time.
void nlmsvc_traverse_blocks(void* data, nlm_file* file, nlm_host_match_fn_t match) {
restart:
    mutex_lock(&file->f_mutex);
    nlm_block* b;
    list_for_each_entry(b, &file->blocks, flink) {
        if (!match(b->host, data) || !block_queued(b)) continue;
        atomic_inc(&b->count);
        mutex_unlock(&file->f_mutex);
        nlmsvc_unlink_block(b);
        release_block(b);
        goto restart;
    }
    mutex_unlock(&file->f_mutex);
}

// An owner is a host together with its owner handle. A repeated request from the same owner
// replaces the access and mode of its share instead of adding another.
u32 nlmsvc_share_file(nlm_host* host, nlm_file* file, nlm_call_args* argp) {
    nlm_lock_desc* l = &argp->lock;
    for (nlm_share* s = file->shares; s; s = s->next) {
        if (s->host == host && s->oh_len == l->oh_len && !memcmp(s->oh, l->oh, l->oh_len)) {
            s->access = argp->fsm_access;
            s->mode = argp->fsm_mode;
            return nlm_status(NLM_LCK_GRANTED);
        }
        // Each side's access is tested against the other's mode. With a share held at access 1 and
        // mode 2, a request for access 2 is denied because 2 & 2 is nonzero, while access 1 with
        // mode 0 passes this entry.
        if ((argp->fsm_access & s->mode) || (argp->fsm_mode & s->access)) return nlm_status(NLM_LCK_DENIED);
    }
    if (!take_one(&nlm_share_count, NLM_MAX_SHARES)) return nlm_status(NLM_LCK_DENIED_NOLOCKS);
    // The owner handle's bytes lie directly behind the struct, so one kfree releases both.
    auto* share = static_cast<nlm_share*>(kmalloc(sizeof(nlm_share) + l->oh_len, GFP_KERNEL));
    if (!share) {
        atomic_dec(&nlm_share_count);
        return nlm_status(NLM_LCK_DENIED_NOLOCKS);
    }
    share->host = host;
    share->file = file;
    share->oh_len = l->oh_len;
    memcpy(share->oh, l->oh, l->oh_len);
    share->access = argp->fsm_access;
    share->mode = argp->fsm_mode;
    share->next = file->shares;
    file->shares = share;
    return nlm_status(NLM_LCK_GRANTED);
}

// Answers GRANTED even when there is no such share, so a repeated request gets the same reply as
// the first.
u32 nlmsvc_unshare_file(nlm_host* host, nlm_file* file, nlm_call_args* argp) {
    nlm_lock_desc* l = &argp->lock;
    // Walks the links rather than the shares, so that the first share is unlinked in the same way
    // as a later one.
    for (nlm_share** shpp = &file->shares; *shpp; shpp = &(*shpp)->next) {
        nlm_share* s = *shpp;
        if (s->host == host && s->oh_len == l->oh_len && !memcmp(s->oh, l->oh, l->oh_len)) {
            *shpp = s->next;
            kfree(s);
            atomic_dec(&nlm_share_count);
            break;
        }
    }
    return nlm_status(NLM_LCK_GRANTED);
}

void nlmsvc_traverse_shares(void* data, nlm_file* file, nlm_host_match_fn_t match) {
    // The lock manager's SHARE and UNSHARE change the list under the mutex too.
    mutex_lock(&file->f_mutex);
    // After a removal shpp already refers to the next share, so it moves on only when the share
    // stays; moving in both cases would skip one.
    for (nlm_share** shpp = &file->shares; *shpp;) {
        nlm_share* s = *shpp;
        if (match(s->host, data)) {
            *shpp = s->next;
            kfree(s);
            atomic_dec(&nlm_share_count);
        } else {
            shpp = &s->next;
        }
    }
    mutex_unlock(&file->f_mutex);
}

}  // namespace lockd
