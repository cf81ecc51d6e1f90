// Checkpointing and the log tail: committed buffers are written to their
// home locations, transactions whose buffers are all home leave the log,
// the tail moves past them (freeing log space), handles wait for space,
// and a flush empties the whole log.
#include <ulvek/bio.h>
#include <ulvek/blkqueue.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/sched.h>

#include "jbd2_int.h"

namespace {

// Unlinks jh from a circular ring whose head pointer names the first entry. The head moves on
// first and becomes null when jh was the sole entry. jh keeps its own stale links, so a walker
// must have read cp_after beforehand.
void cp_ring_del(journal_head** ring, journal_head* jh) {
    if (*ring == jh) {
        *ring = jh->cp_after;
        if (*ring == jh) *ring = nullptr;
    }
    jh->cp_before->cp_after = jh->cp_after;
    jh->cp_after->cp_before = jh->cp_before;
}

// The new entry is linked in before the old first one and becomes the head, so the entry added
// longest ago is the head's cp_before.
void cp_ring_add_front(journal_head** ring, journal_head* jh) {
    if (!*ring) {
        jh->cp_after = jh->cp_before = jh;
    } else {
        journal_head* first = *ring;
        jh->cp_after = first;
        jh->cp_before = first->cp_before;
        first->cp_before->cp_after = jh;
        first->cp_before = jh;
    }
    *ring = jh;
}

// Releases the written-back buffers of one ring; 1 when that freed the
// transaction, 2 when it released something, 0 when nothing. Gives up
// early when the processor should reschedule: the commit calls it with
// the list lock held.
int clean_ring(journal_head** ring) {
    journal_head* jh = *ring;
    if (!jh) return 0;
    // The end is fixed before the walk, because removals move the head and a test against it could
    // not tell when one lap is done.
    journal_head* last = jh->cp_before;
    int released = 0;
    for (;;) {
        journal_head* next = jh->cp_after;
        buffer_head* bh = jh2bh(jh);
        bool end = jh == last;
        // Such a buffer is still held by a transaction, or its home copy is not known to be good.
        // The scan stops here and leaves the rest for a later pass. A buffer with a write error
        // stays on the ring so that jbd2_log_do_checkpoint can find the error.
        if (jh->b_transaction || buffer_locked(bh) || buffer_dirty(bh) || buffer_jbit(bh, BUF_JOURNAL_DIRTY) ||
            buffer_flag(bh, BUF_WRITE_ERROR))
            return released;
        // After a 1 the transaction that contains this ring is gone, so neither the ring nor next
        // may be used.
        if (__jbd2_journal_remove_checkpoint(jh)) return 1;
        released = 2;
        if (end || need_resched()) return released;
        jh = next;
    }
}

}  // namespace

// Needs the list lock, and jh must not be on a checkpoint ring yet. The journal head reference
// taken here is put again by __jbd2_journal_remove_checkpoint.
void __jbd2_journal_insert_checkpoint(journal_head* jh, jbd2_transaction* t) {
    BUG_ON(jh->cp_tx);
    jbd2_journal_add_journal_head(jh2bh(jh));
    jh->cp_tx = t;
    cp_ring_add_front(&t->cp_ring, jh);
}

// Takes jh off its checkpoint ring and returns 1 when that freed the transaction; the caller must
// then not touch the transaction or its rings. A jh on no ring gives 0. The list lock must be
// held.
int __jbd2_journal_remove_checkpoint(journal_head* jh) {
    jbd2_transaction* t = jh->cp_tx;
    if (!t) return 0;
    jbd2_journal* j = t->owner_journal;
    // The ring that holds it.
    bool in_io = false;
    // jh does not record which of the two rings holds it, so the I/O ring is searched. The choice
    // matters because cp_ring_del also corrects the head pointer it is given.
    if (t->cp_io_ring) {
        journal_head* p = t->cp_io_ring;
        do {
            if (p == jh) {
                in_io = true;
                break;
            }
            p = p->cp_after;
        } while (p != t->cp_io_ring);
    }
    cp_ring_del(in_io ? &t->cp_io_ring : &t->cp_ring, jh);
    jh->cp_tx = nullptr;
    jbd2_journal_put_journal_head(jh);
    // With both rings empty, a transaction that has not reached phase_done still stays: the commit
    // is using it and frees it itself at its end.
    if (t->cp_ring || t->cp_io_ring || t->phase != phase_done) return 0;
    // cp_begun turns from a start time into a duration here: begun at 1000 and finished at 1250,
    // it becomes 250.
    if (t->cp_stats.cp_begun) t->cp_stats.cp_begun = jiffies - t->cp_stats.cp_begun;
    __jbd2_journal_drop_transaction(j, t);
    jbd2_journal_free_transaction(t);
    return 1;
}

// Unlinks t from the journal's checkpoint ring but does not free it; the callers do that next. A
// null cp_after means t is not linked, as when a commit has already ended up outside the ring.
void __jbd2_journal_drop_transaction(jbd2_journal* j, jbd2_transaction* t) {
    if (t->cp_after) {
        if (j->checkpoint_ring == t) {
            j->checkpoint_ring = t->cp_after;
            if (j->checkpoint_ring == t) j->checkpoint_ring = nullptr;
        }
        t->cp_after->cp_before = t->cp_before;
        t->cp_before->cp_after = t->cp_after;
        t->cp_after = t->cp_before = nullptr;
    }
    WARN_ON(t->phase != phase_done && t->phase != phase_notifying);
    WARN_ON(t->metadata_ring || t->forget_ring || t->logging_ring || t->cp_ring || t->cp_io_ring);
    WARN_ON(atomic_read(&t->open_handles));
    WARN_ON(j->committing_tx == t || j->j_running_transaction == t);
}

// Goes from the oldest transaction to the newest and releases what is already home, without
// starting any I/O. It ends at the first transaction where neither ring yields anything. The list
// lock is held throughout.
void __jbd2_journal_clean_checkpoint_list(jbd2_journal* j) {
    jbd2_transaction* t = j->checkpoint_ring;
    if (!t) return;
    jbd2_transaction* last = t->cp_before;
    for (;;) {
        // Read before clean_ring, which may free t.
        jbd2_transaction* next = t->cp_after;
        bool end = t == last;
        int r = clean_ring(&t->cp_ring);
        if (need_resched()) return;
        if (r == 0) {
            r = clean_ring(&t->cp_io_ring);
            if (need_resched() || r == 0) return;
        }
        // A freed transaction leaves the ring: its links are gone.
        if (end || !j->checkpoint_ring) return;
        t = next;
    }
}

// Finds the oldest transaction the log still needs and where its blocks start. tid and block are
// filled in either way; the result is 1 when that tid is newer than the recorded tail, so that
// moving the tail gains something.
int jbd2_journal_get_log_tail(jbd2_journal* j, tid_t* tid, u64* block) {
    read_lock(&j->state_rwlock);
    spin_lock(&j->list_spinlock);
    // Tried from oldest to newest. A running transaction has logged nothing yet, so its start is
    // the current head of the log.
    if (j->checkpoint_ring) {
        *tid = j->checkpoint_ring->seq;
        *block = j->checkpoint_ring->first_log_pos;
    } else if (j->committing_tx) {
        *tid = j->committing_tx->seq;
        *block = j->committing_tx->first_log_pos;
    } else if (j->j_running_transaction) {
        *tid = j->j_running_transaction->seq;
        *block = j->log_head;
    } else {
        *tid = j->next_tid;
        *block = j->log_head;
    }
    int ret = tid_gt(*tid, j->tail_tid);
    spin_unlock(&j->list_spinlock);
    read_unlock(&j->state_rwlock);
    return ret;
}

// Needs j_checkpoint_mutex and a tid newer than the recorded tail; the callers check the latter.
void __jbd2_update_log_tail(jbd2_journal* j, tid_t tid, u64 block) {
    // The superblock is written before the space is given back. In the other order new log blocks
    // could overwrite a transaction that the tail on disk still names as the start of recovery.
    jbd2_journal_update_sb_log_tail(j, tid, block, JBD2_WRITE_FUA_KIND);
    write_lock(&j->state_rwlock);
    u64 freed = block - j->log_tail;
    // The tail wrapped round the end of the log. With log_first 1, log_end 8192, an old tail of
    // 7000 and a new one of 500, 500 - 7000 + 8191 frees 1691 blocks.
    if (block < j->log_tail) freed += j->log_end - j->log_first;
    j->log_free += freed;
    j->tail_tid = tid;
    j->log_tail = block;
    write_unlock(&j->state_rwlock);
}

void jbd2_update_log_tail(jbd2_journal* j, tid_t tid, u64 block) {
    mutex_lock(&j->j_checkpoint_mutex);
    // Compared again under the mutex, since a checkpoint may have moved the tail further after the
    // caller worked out tid.
    if (tid_gt(tid, j->tail_tid)) __jbd2_update_log_tail(j, tid, block);
    mutex_unlock(&j->j_checkpoint_mutex);
}

// Returns 0 when the tail moved, 1 when the journal is aborted or there was nothing to gain. Needs
// j_checkpoint_mutex.
int jbd2_cleanup_journal_tail(jbd2_journal* j) {
    if (is_journal_aborted(j)) return 1;
    tid_t tid;
    u64 block;
    if (!jbd2_journal_get_log_tail(j, &tid, &block)) return 1;
    BUG_ON(!block);
    // Home writes may still sit in the disk's cache. They are flushed before the log copies that
    // could replace them are given up.
    if (j->state_flags & JF_USE_FLUSH) ignore_result(blkdev_issue_flush(j->fs_bdev, GFP_NOFS, nullptr));
    __jbd2_update_log_tail(j, tid, block);
    return 0;
}

// Works on the oldest transaction only, with j_checkpoint_mutex held; callers loop until they have
// what they need. If moving the tail alone made progress, it returns 0 at once.
int jbd2_log_do_checkpoint(jbd2_journal* j) {
    if (!jbd2_cleanup_journal_tail(j) || is_journal_aborted(j)) return 0;
    int result = 0, batch = 0;
    spin_lock(&j->list_spinlock);
    jbd2_transaction* t = j->checkpoint_ring;
    if (!t) {
        spin_unlock(&j->list_spinlock);
        return 0;
    }
    if (!t->cp_stats.cp_begun) t->cp_stats.cp_begun = jiffies;
    tid_t this_tid = t->seq;
restart:
    // The list lock may have been dropped, so t may be freed. The pointer is compared first, and
    // seq then catches a different transaction at the same address.
    if (j->checkpoint_ring != t || t->seq != this_tid) goto out;
    while (t->cp_ring) {
        journal_head* jh = t->cp_ring;
        buffer_head* bh = jh2bh(jh);
        if (buffer_locked(bh)) {
            get_bh(bh);
            spin_unlock(&j->list_spinlock);
            wait_on_buffer(bh);
            __brelse(bh);
            goto flush_retry;
        }
        // A later transaction has taken the buffer. Its contents may not go home before that
        // transaction commits, so the commit is asked for. tid is read under the lock because
        // owner may be gone afterwards.
        if (jh->b_transaction) {
            jbd2_transaction* owner = jh->b_transaction;
            tid_t tid = owner->seq;
            t->cp_stats.cp_forced++;
            spin_unlock(&j->list_spinlock);
            if (j->state_flags & JF_UNMOUNTING)
                printk(KERN_ERR "JBD2: %s: Waiting for Godot: block %llu\n", j->dev_label, bh->b_blocknr);
            jbd2_log_start_commit(j, tid);
            ignore_result(jbd2_log_wait_commit(j, tid));
            goto flush_retry;
        }
        // Already home, or dropped by an abort: nothing to write, just remove it. An earlier write
        // error is remembered for the end.
        if (!buffer_dirty(bh) && !buffer_jbit(bh, BUF_JOURNAL_DIRTY)) {
            if (buffer_flag(bh, BUF_WRITE_ERROR) && !result) result = -EIO;
            if (__jbd2_journal_remove_checkpoint(jh)) goto out;
            continue;
        }
        // Home it: the journal's dirty mark becomes an ordinary one.
        WARN_ON(buffer_jbit(bh, BUF_LOG_WRITE));
        if (test_clear_buffer_jbit(bh, BUF_JOURNAL_DIRTY)) set_buffer_flag(bh, BUF_DIRTY);
        // The reference keeps the buffer alive until the batch has been submitted without the list
        // lock.
        get_bh(bh);
        j->flush_batch[batch++] = bh;
        cp_ring_del(&t->cp_ring, jh);
        cp_ring_add_front(&t->cp_io_ring, jh);
        t->cp_stats.cp_issued++;
        // A full batch, a due reschedule or a waiter for the lock each end the collecting; after
        // submission the scan starts over.
        if (batch == JBD2_FLUSH_BATCH || need_resched() || spin_is_contended(&j->list_spinlock)) {
            spin_unlock(&j->list_spinlock);
            goto flush_retry;
        }
    }
    // Submits the last, partly filled batch. The next pass then finds cp_ring empty and batch 0,
    // and goes on to the waiting.
    if (batch) {
        spin_unlock(&j->list_spinlock);
        goto flush_retry;
    }
    // Wait for what was submitted.
restart2:
    if (j->checkpoint_ring != t || t->seq != this_tid) goto out;
    while (t->cp_io_ring) {
        journal_head* jh = t->cp_io_ring;
        buffer_head* bh = jh2bh(jh);
        if (buffer_locked(bh)) {
            get_bh(bh);
            spin_unlock(&j->list_spinlock);
            wait_on_buffer(bh);
            __brelse(bh);
            spin_lock(&j->list_spinlock);
            goto restart2;
        }
        if (buffer_flag(bh, BUF_WRITE_ERROR) && !result) result = -EIO;
        if (__jbd2_journal_remove_checkpoint(jh)) break;
    }
out:
    spin_unlock(&j->list_spinlock);
    // After a failed home write the log holds the good copy, so the journal is aborted and the
    // tail stays where it is.
    if (result < 0) jbd2_journal_abort(j, result);
    else ignore_result(jbd2_cleanup_journal_tail(j));
    return result;
flush_retry:
    if (batch) {
        // Plugged, so that neighbouring blocks of the batch go to the
        // disk as one request.
        blk_plug plug;
        blk_start_plug(&plug);
        for (int k = 0; k < batch; k++) write_dirty_buffer(j->flush_batch[k], static_cast<int>(WRITE_SYNC));
        blk_finish_plug(&plug);
        for (int k = 0; k < batch; k++) __brelse(j->flush_batch[k]);
    }
    batch = 0;
    spin_lock(&j->list_spinlock);
    goto restart;
}

// Entered and left with state_rwlock held for writing. It returns when a transaction of the
// largest size fits or when the journal is aborted.
void __jbd2_log_wait_for_space(jbd2_journal* j) {
    auto left = [j] {
        // The committing transaction's credits are space already promised. With log_free 1000 and
        // 256 credits, 1000 - 32 - (256 + 8) leaves 704.
        int c = j->committing_tx ? atomic_read(&j->committing_tx->credits_out) : 0;
        return static_cast<int>(j->log_free) - 32 - (c + c / 32);
    };
    int needed = j->tx_max_blocks + j->tx_max_blocks / 32;
    while (left() < needed) {
        // The mutex may sleep, so the state lock is given up first. Another task may free space or
        // abort the journal in between, so both are tested again.
        write_unlock(&j->state_rwlock);
        mutex_lock(&j->j_checkpoint_mutex);
        write_lock(&j->state_rwlock);
        if (is_journal_aborted(j)) {
            mutex_unlock(&j->j_checkpoint_mutex);
            return;
        }
        spin_lock(&j->list_spinlock);
        int have = left();
        if (have >= needed) {
            spin_unlock(&j->list_spinlock);
            mutex_unlock(&j->j_checkpoint_mutex);
            continue;
        }
        bool chkpt = j->checkpoint_ring != nullptr;
        tid_t tid = j->committing_tx ? j->committing_tx->seq : 0;
        spin_unlock(&j->list_spinlock);
        write_unlock(&j->state_rwlock);
        if (chkpt) {
            ignore_result(jbd2_log_do_checkpoint(j));
        } else if (jbd2_cleanup_journal_tail(j) == 0) {
        } else if (tid) {
            // Dropped before waiting, because the commit takes this mutex itself when it moves the
            // tail.
            mutex_unlock(&j->j_checkpoint_mutex);
            ignore_result(jbd2_log_wait_commit(j, tid));
            write_lock(&j->state_rwlock);
            continue;
        } else {
            printk(KERN_ERR "%s: needed %d blocks and only had %d space available\n", "__jbd2_log_wait_for_space",
                   needed, have);
            printk(KERN_ERR "%s: no way to get more journal space in %s\n", "__jbd2_log_wait_for_space",
                   j->dev_label);
            WARN_ON(1);
            // The next pass through the loop sees the abort and returns.
            jbd2_journal_abort(j, 0);
        }
        write_lock(&j->state_rwlock);
        mutex_unlock(&j->j_checkpoint_mutex);
    }
}

int jbd2_journal_flush(jbd2_journal* j) {
    tid_t tid = 0;
    bool wait = false;
    write_lock(&j->state_rwlock);
    if (j->j_running_transaction) {
        tid = j->j_running_transaction->seq;
        // Committing the running transaction also covers one already committing, since commits go
        // one at a time.
        __jbd2_log_start_commit(j, tid);
        wait = true;
    } else if (j->committing_tx) {
        tid = j->committing_tx->seq;
        wait = true;
    }
    write_unlock(&j->state_rwlock);
    if (wait) ignore_result(jbd2_log_wait_commit(j, tid));
    int err = 0;
    spin_lock(&j->list_spinlock);
    // An aborted journal writes nothing home: its ring never empties.
    while (!err && j->checkpoint_ring && !is_journal_aborted(j)) {
        spin_unlock(&j->list_spinlock);
        mutex_lock(&j->j_checkpoint_mutex);
        err = jbd2_log_do_checkpoint(j);
        mutex_unlock(&j->j_checkpoint_mutex);
        spin_lock(&j->list_spinlock);
    }
    spin_unlock(&j->list_spinlock);
    // Tested before the log is marked empty: after an abort the log may hold the sole copy of some
    // blocks.
    if (is_journal_aborted(j)) return -EIO;
    mutex_lock(&j->j_checkpoint_mutex);
    if (!err) {
        ignore_result(jbd2_cleanup_journal_tail(j));
        jbd2_mark_journal_empty(j);
    }
    mutex_unlock(&j->j_checkpoint_mutex);
    if (!err) {
        // Callers hold updates off, so nothing can have entered the log.
        read_lock(&j->state_rwlock);
        WARN_ON(j->j_running_transaction || j->committing_tx || j->checkpoint_ring);
        WARN_ON(j->log_head != j->log_tail || j->tail_tid != j->next_tid);
        read_unlock(&j->state_rwlock);
    }
    return err;
}

// Destroy's part: commit what runs, then checkpoint everything.
void jbd2_journal_destroy_transactions(jbd2_journal* j) {
    // This calls the commit directly in the caller's context, so no other commit may be in
    // progress.
    if (j->j_running_transaction) jbd2_journal_commit_transaction(j);
    spin_lock(&j->list_spinlock);
    while (j->checkpoint_ring) {
        spin_unlock(&j->list_spinlock);
        mutex_lock(&j->j_checkpoint_mutex);
        int err = jbd2_log_do_checkpoint(j);
        mutex_unlock(&j->j_checkpoint_mutex);
        if (err < 0 || is_journal_aborted(j)) {
            // Nothing more will be written: drop what the ring holds.
            spin_lock(&j->list_spinlock);
            while (j->checkpoint_ring) {
                jbd2_transaction* t = j->checkpoint_ring;
                // A return of 1 means t has been freed with its last buffer, so the loop must end
                // without reading t again.
                while (t->cp_ring && !__jbd2_journal_remove_checkpoint(t->cp_ring)) {
                }
                // Compares the address alone, which is valid even after t was freed.
                if (j->checkpoint_ring != t) continue;
                while (t->cp_io_ring && !__jbd2_journal_remove_checkpoint(t->cp_io_ring)) {
                }
                // t had no buffers left whose removal could free it, so it is dropped by hand;
                // otherwise the outer loop would never end.
                if (j->checkpoint_ring == t) {
                    __jbd2_journal_drop_transaction(j, t);
                    jbd2_journal_free_transaction(t);
                }
            }
            break;
        }
        spin_lock(&j->list_spinlock);
    }
    spin_unlock(&j->list_spinlock);
}
