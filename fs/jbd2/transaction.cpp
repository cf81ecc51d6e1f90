// Handles and transactions: starting a handle (joining the running
// transaction or making one, within the log's space and the transaction's
// size), extending and restarting it, stopping it (batching synchronous
// stops and asking for commits), and the update barrier.
#include <ulvek/backing-dev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/delay.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/sched.h>
#include <ulvek/timekeeping.h>

#include "jbd2_int.h"

namespace {

// Admits handles to the running transaction by counting credits, the blocks each may still dirty,
// against the transaction's size and the log's free space. start_this_handle is the common path
// for new, reserved and restarted handles; it retries from the top whenever it had to drop the
// state lock, as the running transaction may have changed. Stopping gives credits back, and the
// last open handle to leave wakes those waiting for updates to end. reserved_total counts credits
// promised to handles not yet started. A task's open handle is in current->journal_info, so nested
// starts share it.
jbd2_journal_handle* current_handle() { return static_cast<jbd2_journal_handle*>(current->journal_info); }

int space_left_locked(jbd2_journal* j) {
    int c = j->committing_tx ? atomic_read(&j->committing_tx->credits_out) : 0;
    // The committing transaction may still use its credits, plus 1/32 on top. With 1000 free and
    // 320 credits out, 1000 - 32 - 330 leaves 638. The result can be negative, hence signed.
    return static_cast<int>(j->log_free) - 32 - (c + c / 32);
}

int space_needed(jbd2_journal* j) { return j->tx_max_blocks + j->tx_max_blocks / 32; }

// Called with the read lock held; returns without it.
void wait_transaction_locked(jbd2_journal* j) {
    DEFINE_WAIT(w);
    // Queued while the lock is still held, so the wakeup cannot slip in before schedule(). The
    // condition is not tested again here; callers retry.
    prepare_to_wait(&j->j_wait_transaction_locked, &w, TASK_UNINTERRUPTIBLE);
    tid_t tid = j->j_running_transaction->seq;
    bool need = tid_gt(tid, j->wanted_tid);
    read_unlock(&j->state_rwlock);
    // Without a request, a full transaction would stay open until its deadline and the sleeper
    // with it.
    if (need) jbd2_log_start_commit(j, tid);
    schedule();
    finish_wait(&j->j_wait_transaction_locked, &w);
}

// Needs the write lock and no running transaction; next_tid and j_running_transaction change
// together.
void make_running(jbd2_journal* j, jbd2_transaction* t) {
    t->owner_journal = j;
    t->phase = phase_running;
    t->start_ktime = static_cast<u64>(ktime_get());
    t->seq = j->next_tid++;
    t->deadline = jiffies + j->commit_period;
    spin_lock_init(&t->handle_spinlock);
    atomic_set(&t->open_handles, 0);
    // Reserved credits are charged to each new transaction from the start, so a reserved handle
    // can join without passing add_credits.
    atomic_set(&t->credits_out, atomic_read(&j->reserved_total));
    atomic_set(&t->handles_total, 0);
    INIT_LIST_HEAD(&t->inode_ring);
    INIT_LIST_HEAD(&t->owner_list);
    mod_timer(&j->commit_alarm, round_jiffies_up(t->deadline));
    j->j_running_transaction = t;
    t->longest_wait = 0;
    t->started_at = jiffies;
    t->requested_at = 0;
}

// Adds the handle's credits under the read lock; 1 when the caller must
// retry (the lock has been dropped), 0 with the lock still held.
int add_credits(jbd2_journal* j, int blocks, int rsv) {
    jbd2_transaction* t = j->j_running_transaction;
    int total = blocks + rsv;
    if (t->phase == phase_locked) {
        wait_transaction_locked(j);
        return 1;
    }
    // Credits are added first and taken back if they do not fit, since other tasks add under the
    // same read lock. With a limit of 1024 and 1000 out, asking for 30 gives 1030 and is undone.
    int needed = atomic_add_return(total, &t->credits_out);
    if (needed > j->tx_max_blocks) {
        atomic_sub(total, &t->credits_out);
        wait_transaction_locked(j);
        return 1;
    }
    if (space_left_locked(j) < space_needed(j)) {
        atomic_sub(total, &t->credits_out);
        read_unlock(&j->state_rwlock);
        write_lock(&j->state_rwlock);
        // A read lock cannot be upgraded, so space may have been freed in between and is checked
        // again.
        if (space_left_locked(j) < space_needed(j)) __jbd2_log_wait_for_space(j);
        write_unlock(&j->state_rwlock);
        return 1;
    }
    if (rsv > 0) {
        if (atomic_add_return(rsv, &j->reserved_total) > j->tx_max_blocks / 2) {
            atomic_sub(rsv, &j->reserved_total);
            // Reservations may take up at most half a transaction. The brief overshoot may have
            // put another waiter back to sleep, so it is woken to look again.
            wake_up(&j->j_wait_reserved);
            atomic_sub(total, &t->credits_out);
            read_unlock(&j->state_rwlock);
            wait_event(j->j_wait_reserved, atomic_read(&j->reserved_total) + rsv <= j->tx_max_blocks / 2);
            return 1;
        }
    }
    return 0;
}

int start_this_handle(jbd2_journal* j, jbd2_journal_handle* h, gfp_t gfp) {
    int blocks = h->credits;
    int rsv = h->reserve_handle ? h->reserve_handle->credits : 0;
    if (blocks > j->tx_max_blocks / 2) {
        WARN_ON(1);
        printk(KERN_ERR "JBD2: %s wants too many credits (%d > %d)\n", current->comm, blocks, j->tx_max_blocks / 2);
        return -ENOSPC;
    }
    jbd2_transaction* spare = nullptr;
alloc:
    // Allocated ahead because an allocation may sleep. This look without the lock is only a hint;
    // the answer that counts is taken under it.
    if (!j->j_running_transaction && !spare) {
        spare = static_cast<jbd2_transaction*>(kmem_cache_zalloc(jbd2_transaction_cache, gfp));
        if (!spare) {
            if (!(gfp & __GFP_FS)) {
                // The caller cannot fail here: wait for writes to free memory.
                congestion_wait(BLK_RW_ASYNC, HZ / 50);
                goto alloc;
            }
            return -ENOMEM;
        }
    }
repeat:
    read_lock(&j->state_rwlock);
    BUG_ON(j->state_flags & JF_UNMOUNTING);
    if (is_journal_aborted(j) || (j->error_code && !(j->state_flags & JF_ERROR_ACKED))) {
        read_unlock(&j->state_rwlock);
        if (spare) kmem_cache_free(jbd2_transaction_cache, spare);
        return -EROFS;
    }
    // Reserved handles pass the barrier: its holder waits for reserved_total to reach zero, so
    // blocking them would deadlock both.
    if (!h->reserved_only && j->barrier_holders) {
        read_unlock(&j->state_rwlock);
        wait_event(j->j_wait_transaction_locked, j->barrier_holders == 0);
        goto repeat;
    }
    if (!j->j_running_transaction) {
        read_unlock(&j->state_rwlock);
        if (!spare) goto alloc;
        write_lock(&j->state_rwlock);
        // Another task may have made the transaction, or raised the barrier, while no lock was
        // held. An unused spare is kept for the next round and freed at the end.
        if (!j->j_running_transaction && (h->reserved_only || !j->barrier_holders)) {
            make_running(j, spare);
            spare = nullptr;
        }
        write_unlock(&j->state_rwlock);
        goto repeat;
    }
    jbd2_transaction* t = j->j_running_transaction;
    if (!h->reserved_only) {
        if (add_credits(j, blocks, rsv)) goto repeat;
    } else {
        // The credits move from promised to in use; the transaction has counted them already.
        atomic_sub(blocks, &j->reserved_total);
        wake_up(&j->j_wait_reserved);
        h->reserved_only = 0;
    }
    h->tx = t;
    h->credits_asked = blocks;
    h->started_at = jiffies;
    // Still under the read lock, so no writer can get between the credit check and the handle
    // being counted.
    atomic_inc(&t->open_handles);
    atomic_inc(&t->handles_total);
    read_unlock(&j->state_rwlock);
    current->journal_info = h;
    if (spare) kmem_cache_free(jbd2_transaction_cache, spare);
    return 0;
}

jbd2_journal_handle* new_handle(int credits) {
    auto* h = static_cast<jbd2_journal_handle*>(kmem_cache_zalloc(jbd2_handle_cache, GFP_NOFS));
    if (!h) return nullptr;
    h->credits = credits;
    h->nesting = 1;
    return h;
}

void free_handle(jbd2_journal_handle* h) { kmem_cache_free(jbd2_handle_cache, h); }

}  // namespace

jbd2_journal_handle* jbd2__journal_start(jbd2_journal* j, int credits, int rsv, gfp_t gfp, unsigned op_type,
                                         unsigned op_line) {
    if (!j) return ERR_PTR<jbd2_journal_handle>(-EROFS);
    jbd2_journal_handle* h = current_handle();
    if (h) {
        BUG_ON(h->tx && h->tx->owner_journal != j);
        // A nested start adds no credits: the new request is ignored, so the outermost start must
        // have asked for enough for all levels.
        h->nesting++;
        return h;
    }
    h = new_handle(credits);
    if (!h) return ERR_PTR<jbd2_journal_handle>(-ENOMEM);
    if (rsv > 0) {
        jbd2_journal_handle* r = new_handle(rsv);
        if (!r) {
            free_handle(h);
            return ERR_PTR<jbd2_journal_handle>(-ENOMEM);
        }
        // The reserved handle is only prepared; its credits are promised when the main handle
        // starts.
        r->reserved_only = 1;
        r->reserved_journal = j;
        h->reserve_handle = r;
    }
    int err = start_this_handle(j, h, gfp);
    if (err < 0) {
        if (h->reserve_handle) free_handle(h->reserve_handle);
        free_handle(h);
        return ERR_PTR<jbd2_journal_handle>(err);
    }
    h->op_type = op_type & 0xFF;
    h->op_line = op_line & 0xFFFF;
    return h;
}

jbd2_journal_handle* jbd2_journal_start(jbd2_journal* j, int credits) {
    return jbd2__journal_start(j, credits, 0, GFP_NOFS, 0, 0);
}

// Gives up a reservation that was never started. The returned credits may admit waiting
// reservations or a waiting barrier.
void jbd2_journal_free_reserved(jbd2_journal_handle* h) {
    WARN_ON(!h->reserved_only);
    jbd2_journal* j = h->reserved_journal;
    atomic_sub(h->credits, &j->reserved_total);
    wake_up(&j->j_wait_reserved);
    free_handle(h);
}

// On any error the handle has been consumed and must not be used again.
int jbd2_journal_start_reserved(jbd2_journal_handle* h, unsigned op_type, unsigned op_line) {
    if (WARN_ON(!h->reserved_only)) {
        ignore_result(jbd2_journal_stop(h));
        return -EIO;
    }
    if (WARN_ON(current->journal_info)) {
        jbd2_journal_free_reserved(h);
        return -EIO;
    }
    jbd2_journal* j = h->reserved_journal;
    h->reserved_journal = nullptr;
    int err = start_this_handle(j, h, GFP_NOFS);
    if (err < 0) {
        // jbd2_journal_free_reserved finds the journal through this field. A failed start leaves
        // the credits in reserved_total, so they are returned exactly once.
        h->reserved_journal = j;
        jbd2_journal_free_reserved(h);
        return err;
    }
    h->op_type = op_type & 0xFF;
    h->op_line = op_line & 0xFFFF;
    return 0;
}

bool jbd2_handle_dead(const jbd2_journal_handle* h) {
    return h->dead || !h->tx || is_journal_aborted(h->tx->owner_journal);
}

// Never waits: 0 means the credits were added, 1 that the transaction has no room or no longer
// runs, a negative value that the handle is dead. With a limit of 1024 and 1010 out, 20 more are
// refused.
int jbd2_journal_extend(jbd2_journal_handle* h, int n) {
    if (jbd2_handle_dead(h)) return -EROFS;
    jbd2_transaction* t = h->tx;
    jbd2_journal* j = t->owner_journal;
    int result = 1;
    read_lock(&j->state_rwlock);
    if (t->phase == phase_running) {
        spin_lock(&t->handle_spinlock);
        int wanted = atomic_add_return(n, &t->credits_out);
        if (wanted > j->tx_max_blocks || wanted + wanted / 32 > space_left_locked(j)) {
            atomic_sub(n, &t->credits_out);
        } else {
            h->credits += n;
            h->credits_asked += n;
            result = 0;
        }
        spin_unlock(&t->handle_spinlock);
    }
    read_unlock(&j->state_rwlock);
    return result;
}

// Leaves the current transaction, asks for its commit and joins one with n fresh credits, so the
// caller's changes before and after may land in different commits. A dead handle is left as it is
// and gives 0.
int jbd2__journal_restart(jbd2_journal_handle* h, int n, gfp_t gfp) {
    jbd2_transaction* t = h->tx;
    if (!t) {
        WARN_ON(1);
        return 0;
    }
    if (jbd2_handle_dead(h)) return 0;
    jbd2_journal* j = t->owner_journal;
    BUG_ON(current_handle() != h);
    read_lock(&j->state_rwlock);
    spin_lock(&t->handle_spinlock);
    atomic_sub(h->credits, &t->credits_out);
    // start_this_handle promises the reserve's credits anew, so they are returned here or they
    // would count twice.
    if (h->reserve_handle) {
        atomic_sub(h->reserve_handle->credits, &j->reserved_total);
        wake_up(&j->j_wait_reserved);
    }
    if (atomic_dec_and_test(&t->open_handles)) wake_up(&j->j_wait_updates);
    tid_t tid = t->seq;
    bool need = tid_gt(tid, j->wanted_tid);
    spin_unlock(&t->handle_spinlock);
    h->tx = nullptr;
    current->journal_info = nullptr;
    read_unlock(&j->state_rwlock);
    if (need) jbd2_log_start_commit(j, tid);
    h->credits = n;
    return start_this_handle(j, h, gfp);
}

int jbd2_journal_restart(jbd2_journal_handle* h, int n) { return jbd2__journal_restart(h, n, GFP_NOFS); }

int jbd2_journal_stop(jbd2_journal_handle* h) {
    jbd2_transaction* t = h->tx;
    // A handle whose restart failed has no transaction, so there is nothing to give back.
    if (!t) {
        if (current_handle() == h) current->journal_info = nullptr;
        free_handle(h);
        return 0;
    }
    jbd2_journal* j = t->owner_journal;
    BUG_ON(current_handle() != h);
    int err = jbd2_handle_dead(h) ? -EIO : 0;
    BUG_ON(atomic_read(&t->open_handles) <= 0);
    // Inner stops only report the handle's state; the outermost one does the work.
    if (--h->nesting > 0) return err;
    int pid = current->pid;
    // Lets other tasks join before a synchronous commit, unless the same task synced last. The
    // delay is the average commit time kept between batch_min_us and batch_max_us: an average of
    // 20 ms with a maximum of 15 ms sleeps 15 ms, if the transaction is younger than that. The
    // handle stays open meanwhile, which holds the commit back.
    if (h->wants_sync && j->last_sync_pid != pid && j->batch_max_us) {
        j->last_sync_pid = pid;
        read_lock(&j->state_rwlock);
        u64 avg = j->commit_ns_avg;
        read_unlock(&j->state_rwlock);
        u64 limit = avg > 1000ULL * j->batch_min_us ? avg : 1000ULL * j->batch_min_us;
        if (limit > 1000ULL * j->batch_max_us) limit = 1000ULL * j->batch_max_us;
        u64 age = static_cast<u64>(ktime_get()) - t->start_ktime;
        if (age < limit) usleep_range(static_cast<unsigned long>(limit / 1000), static_cast<unsigned long>(limit / 1000) + 1);
    }
    if (h->wants_sync) t->sync_commit = 1;
    current->journal_info = nullptr;
    atomic_sub(h->credits, &t->credits_out);
    bool wait = false;
    // Copied while the open handle still pins the transaction; the wait below needs it.
    tid_t tid = t->seq;
    if (h->wants_sync || atomic_read(&t->credits_out) > j->tx_max_blocks || time_after_eq(jiffies, t->deadline)) {
        jbd2_log_start_commit(j, tid);
        // A task that is itself freeing memory requests the commit but does not wait for it.
        if (h->wants_sync && !(current->flags & PF_MEMALLOC)) wait = true;
    }
    if (atomic_dec_and_test(&t->open_handles)) {
        wake_up(&j->j_wait_updates);
        if (j->barrier_holders) wake_up(&j->j_wait_transaction_locked);
    }
    // The transaction may be gone from here on.
    if (wait) err = jbd2_log_wait_commit(j, tid);
    // A reserve still attached and never started goes with its parent.
    if (h->reserve_handle) jbd2_journal_free_reserved(h->reserve_handle);
    free_handle(h);
    return err;
}

void jbd2_journal_free_transaction(jbd2_transaction* t) {
    if (t) kmem_cache_free(jbd2_transaction_cache, t);
}

void jbd2_journal_lock_updates(jbd2_journal* j) {
    write_lock(&j->state_rwlock);
    // Raised first, so that no new ordinary handle can start while the existing ones drain. The
    // caller must have no open handle, or it would wait for itself.
    ++j->barrier_holders;
    if (atomic_read(&j->reserved_total)) {
        write_unlock(&j->state_rwlock);
        wait_event(j->j_wait_reserved, atomic_read(&j->reserved_total) == 0);
        write_lock(&j->state_rwlock);
    }
    for (;;) {
        jbd2_transaction* t = j->j_running_transaction;
        if (!t) break;
        spin_lock(&t->handle_spinlock);
        DEFINE_WAIT(w);
        // Queued before the count is read, so the last stop cannot wake it too early.
        prepare_to_wait(&j->j_wait_updates, &w, TASK_UNINTERRUPTIBLE);
        if (!atomic_read(&t->open_handles)) {
            spin_unlock(&t->handle_spinlock);
            finish_wait(&j->j_wait_updates, &w);
            break;
        }
        spin_unlock(&t->handle_spinlock);
        write_unlock(&j->state_rwlock);
        schedule();
        finish_wait(&j->j_wait_updates, &w);
        write_lock(&j->state_rwlock);
    }
    write_unlock(&j->state_rwlock);
    // The count keeps handles out, while the mutex admits one barrier holder at a time. It stays
    // locked until jbd2_journal_unlock_updates.
    mutex_lock(&j->j_barrier);
}

void jbd2_journal_unlock_updates(jbd2_journal* j) {
    BUG_ON(j->barrier_holders <= 0);
    mutex_unlock(&j->j_barrier);
    write_lock(&j->state_rwlock);
    --j->barrier_holders;
    write_unlock(&j->state_rwlock);
    // Waiting starts proceed only at zero: with two holders the first unlock leaves 1 and they go
    // back to sleep.
    wake_up(&j->j_wait_transaction_locked);
}
