// The commit thread "jbd2/<label>": it commits a transaction when asked
// or when the running one reaches its deadline; everybody else only asks
// for commits and waits for them.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/freezer.h>
#include <ulvek/jiffies.h>
#include <ulvek/kthread.h>
#include <ulvek/sched.h>

#include "jbd2_int.h"

namespace {

// Runs one thread per journal that compares the last finished commit, done_tid, with the last one
// asked for, wanted_tid, and commits while they differ. Requesters raise wanted_tid under the
// state lock and wake j_wait_commit; waiters sleep on j_wait_done_commit until notified_tid
// reaches their transaction. An alarm wakes the thread at the running transaction's deadline, and
// the thread then makes the request itself. Starting and stopping handshake through commit_thread,
// which is set and cleared by the thread.
void commit_timeout(unsigned long data) {
    auto* j = reinterpret_cast<jbd2_journal*>(data);
    wake_up_process(j->commit_thread);
}

int kjournald2(void* arg) {
    auto* j = static_cast<jbd2_journal*>(arg);
    // Set up before commit_thread is published, because jbd2_journal_start_thread then returns and
    // a new transaction may arm the alarm.
    setup_timer(&j->commit_alarm, commit_timeout, reinterpret_cast<unsigned long>(j));
    // Frozen for a suspend, so that no commit writes to a sleeping disk.
    ignore_result(set_freezable());
    j->commit_thread = current;
    wake_up(&j->j_wait_done_commit);
    write_lock(&j->state_rwlock);
    for (;;) {
        // Tested before the commit check, so a commit that is wanted but not yet begun is not run
        // once unmounting is flagged.
        if (j->state_flags & JF_UNMOUNTING) break;
        if (j->done_tid != j->wanted_tid) {
            write_unlock(&j->state_rwlock);
            del_timer_sync(&j->commit_alarm);
            jbd2_journal_commit_transaction(j);
            write_lock(&j->state_rwlock);
            continue;
        }
        wake_up(&j->j_wait_done_commit);
        if (freezing(current)) {
            write_unlock(&j->state_rwlock);
            try_to_freeze();
            write_lock(&j->state_rwlock);
        } else {
            DEFINE_WAIT(w);
            // Queued before the conditions are tested again, so a wakeup arriving between the test
            // and schedule() is not lost.
            prepare_to_wait(&j->j_wait_commit, &w, TASK_INTERRUPTIBLE);
            jbd2_transaction* t = j->j_running_transaction;
            bool sleep = j->done_tid == j->wanted_tid && !(t && time_after_eq(jiffies, t->deadline)) &&
                         !(j->state_flags & JF_UNMOUNTING);
            if (sleep) {
                write_unlock(&j->state_rwlock);
                schedule();
                write_lock(&j->state_rwlock);
            }
            finish_wait(&j->j_wait_commit, &w);
        }
        jbd2_transaction* t = j->j_running_transaction;
        // An expired transaction is requested like any other: with done and wanted at 41 and 42
        // past its deadline, wanted becomes 42 and the next round commits it.
        if (t && time_after_eq(jiffies, t->deadline)) j->wanted_tid = t->seq;
    }
    write_unlock(&j->state_rwlock);
    // The alarm's callback wakes commit_thread, so it must be finished before the pointer is
    // cleared.
    del_timer_sync(&j->commit_alarm);
    j->commit_thread = nullptr;
    wake_up(&j->j_wait_done_commit);
    return 0;
}

}  // namespace

int jbd2_journal_start_thread(jbd2_journal* j) {
    task_struct* t = kthread_run(kjournald2, j, "jbd2/%s", j->dev_label);
    if (IS_ERR(t)) return static_cast<int>(PTR_ERR(t));
    // The thread sets this once its alarm is ready; callers may rely on both after return.
    wait_event(j->j_wait_done_commit, j->commit_thread != nullptr);
    return 0;
}

void jbd2_journal_stop_thread(jbd2_journal* j) {
    write_lock(&j->state_rwlock);
    j->state_flags |= JF_UNMOUNTING;
    while (j->commit_thread) {
        write_unlock(&j->state_rwlock);
        wake_up(&j->j_wait_commit);
        // The thread clears commit_thread on its way out. If none is running, the loop is skipped.
        wait_event(j->j_wait_done_commit, j->commit_thread == nullptr);
        write_lock(&j->state_rwlock);
    }
    write_unlock(&j->state_rwlock);
}

// The caller holds state_rwlock for writing. Returns 1 only for a new request; 0 covers a commit
// already requested as well as a target that is not the running transaction.
int __jbd2_log_start_commit(jbd2_journal* j, tid_t target) {
    if (j->wanted_tid == target) return 0;
    if (j->j_running_transaction && j->j_running_transaction->seq == target) {
        j->wanted_tid = target;
        j->j_running_transaction->requested_at = jiffies;
        wake_up(&j->j_wait_commit);
        return 1;
    }
    if (tid_gt(target, j->wanted_tid)) {
        static bool warned;
        if (!warned) {
            warned = true;
            printk(KERN_WARNING "JBD2: bad log_start_commit: %u %u %u %u\n", j->wanted_tid, j->done_tid, target,
                   j->j_running_transaction ? j->j_running_transaction->seq : 0);
        }
    }
    return 0;
}

int jbd2_log_start_commit(jbd2_journal* j, tid_t tid) {
    write_lock(&j->state_rwlock);
    int ret = __jbd2_log_start_commit(j, tid);
    write_unlock(&j->state_rwlock);
    return ret;
}

int jbd2_journal_start_commit(jbd2_journal* j, tid_t* ptid) {
    int ret = 0;
    write_lock(&j->state_rwlock);
    if (j->j_running_transaction) {
        tid_t tid = j->j_running_transaction->seq;
        // The result is ignored: whether newly or already requested, the commit is on its way and
        // the caller can wait for it.
        __jbd2_log_start_commit(j, tid);
        if (ptid) *ptid = tid;
        ret = 1;
    } else if (j->committing_tx) {
        if (ptid) *ptid = j->committing_tx->seq;
        ret = 1;
    }
    write_unlock(&j->state_rwlock);
    return ret;
}

// Does not request the commit: the caller must have done so, or this sleeps until something else
// does. An aborted journal gives -EIO even if this transaction had finished earlier.
int jbd2_log_wait_commit(jbd2_journal* j, tid_t tid) {
    read_lock(&j->state_rwlock);
    // Until the commit's callback has run too: a waiter woken by an earlier
    // step of the commit must not return while the freed blocks are still
    // held back (a sync would see them neither free nor discarded).
    while (tid_gt(tid, j->notified_tid)) {
        read_unlock(&j->state_rwlock);
        wake_up(&j->j_wait_commit);
        wait_event(j->j_wait_done_commit, !tid_gt(tid, j->notified_tid));
        read_lock(&j->state_rwlock);
    }
    read_unlock(&j->state_rwlock);
    return is_journal_aborted(j) ? -EIO : 0;
}

int jbd2_complete_transaction(jbd2_journal* j, tid_t tid) {
    bool need_wait = false;
    read_lock(&j->state_rwlock);
    if (j->j_running_transaction && j->j_running_transaction->seq == tid) {
        if (j->wanted_tid != tid) {
            read_unlock(&j->state_rwlock);
            // If the transaction gets committed after the lock is dropped, the request does
            // nothing and the wait returns at once.
            jbd2_log_start_commit(j, tid);
            return jbd2_log_wait_commit(j, tid);
        }
        need_wait = true;
    } else if (j->committing_tx && j->committing_tx->seq == tid) {
        need_wait = true;
    }
    read_unlock(&j->state_rwlock);
    // A tid that is neither running nor committing has nothing to wait for and gives 0.
    return need_wait ? jbd2_log_wait_commit(j, tid) : 0;
}

namespace {

int force_commit(jbd2_journal* j) {
    bool need_request = false;
    tid_t tid;
    read_lock(&j->state_rwlock);
    jbd2_transaction* t = j->j_running_transaction;
    // A caller with an open handle keeps the running transaction from committing, so waiting for
    // it would deadlock. It waits for the committing one, if any. Result: 0 for nothing to wait
    // for, 1 for a finished commit, negative on error.
    if (t && !current->journal_info) {
        need_request = tid_gt(t->seq, j->wanted_tid);
    } else {
        t = j->committing_tx;
    }
    if (!t) {
        read_unlock(&j->state_rwlock);
        return 0;
    }
    tid = t->seq;
    read_unlock(&j->state_rwlock);
    if (need_request) jbd2_log_start_commit(j, tid);
    int err = jbd2_log_wait_commit(j, tid);
    return err ? err : 1;
}

}  // namespace

int jbd2_journal_force_commit(jbd2_journal* j) {
    BUG_ON(current->journal_info);
    int ret = force_commit(j);
    return ret > 0 ? 0 : ret;
}

// A failed commit and an idle journal both give 0 here.
int jbd2_journal_force_commit_nested(jbd2_journal* j) { return force_commit(j) == 1; }

// Returns 1 if the commit of tid has yet to flush the filesystem's device, in which case a caller
// need not flush it too. With the log on the same device the log flush serves for both; with a
// separate log only an explicit data flush counts. A commit not yet begun gives 1.
int jbd2_trans_will_send_data_barrier(jbd2_journal* j, tid_t tid) {
    if (!(j->state_flags & JF_USE_FLUSH)) return 0;
    int ret = 0;
    read_lock(&j->state_rwlock);
    if (!tid_geq(j->done_tid, tid)) {
        jbd2_transaction* t = j->committing_tx;
        if (!t || t->seq != tid) ret = 1;
        else if (j->log_bdev == j->fs_bdev) ret = t->phase < phase_log_flushed;
        else ret = t->data_flush_needed && t->phase < phase_data_flushed;
    }
    read_unlock(&j->state_rwlock);
    return ret;
}
