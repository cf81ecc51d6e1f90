// Buffer journalling: the journal's record of a buffer, the rings of a
// transaction it is filed on, the access a handle declares before changing
// a buffer (with a frozen copy while the committing transaction still
// needs the old contents), dirtying, forgetting, and the inodes whose
// data a transaction orders before its commit.
#include <ulvek/errno.h>
#include <ulvek/pagemap.h>
#include <ulvek/sched.h>

#include "jbd2_int.h"

namespace {

// Spins until this caller is the one that set the bit. The inner loop only reads, so waiters do
// not keep writing the shared word while the holder works, and they retry the atomic once the bit
// looks clear. Because waiters burn CPU, the holders below drop the lock before they allocate or
// sleep.
void bit_lock(buffer_head* bh, unsigned bit) {
    while (test_and_set_bit_lock(bit, &bh->b_state))
        while (buffer_jbit(bh, bit)) cpu_relax();
}
// The release ordering makes all that was written under the lock visible to whoever takes the bit
// next.
void bit_unlock(buffer_head* bh, unsigned bit) { clear_bit_unlock(bit, &bh->b_state); }

}  // namespace

// Guards a record's transaction pointers, copies and charge. Where locks nest, the order is the
// journal's state_rwlock, this bit, list_spinlock, then BUF_JH_LOCK inside the grab, add and put
// calls; taking them the other way round can deadlock.
void jbd_lock_bh_state(buffer_head* bh) { bit_lock(bh, BUF_JSTATE_LOCK); }
void jbd_unlock_bh_state(buffer_head* bh) { bit_unlock(bh, BUF_JSTATE_LOCK); }

// Finds the buffer's record or attaches a new one, and returns it with a reference the caller must
// put. It does not return null: allocation is retried until it works. GFP_NOFS keeps memory
// reclaim from calling back into the file system while a handle is open.
journal_head* jbd2_journal_add_journal_head(buffer_head* bh) {
    journal_head* spare = nullptr;
    for (;;) {
        // This look without the lock is only a hint on whether to allocate, which may sleep and so
        // cannot wait until the bit lock is held. The answer is checked again under the lock.
        if (!buffer_jbd(bh) && !spare) {
            while (!(spare = static_cast<journal_head*>(kmem_cache_zalloc(jbd2_journal_head_cache, GFP_NOFS)))) {
                if (__printk_ratelimit(__func__))
                    printk(KERN_NOTICE "ENOMEM in %s, retrying.\n", "journal_alloc_journal_head");
                yield();
            }
        }
        bit_lock(bh, BUF_JH_LOCK);
        // Both breaks leave the loop with BUF_JH_LOCK held, so the record cannot be freed before
        // its count goes up below.
        if (buffer_jbd(bh)) break;
        if (spare) {
            set_buffer_jbit(bh, BUF_JH_ATTACHED);
            bh->b_fs_data = spare;
            spare->buffer = bh;
            // The record holds one reference on its buffer for as long as it is attached; the last
            // put gives it back.
            get_bh(bh);
            spare = nullptr;
            break;
        }
        // Reached when the buffer had a record at the first look but lost it before the lock was
        // taken: go round again and allocate one.
        bit_unlock(bh, BUF_JH_LOCK);
    }
    journal_head* jh = bh2jh(bh);
    jh->refs++;
    bit_unlock(bh, BUF_JH_LOCK);
    // Another caller attached a record first, so the spare was not used.
    if (spare) kmem_cache_free(jbd2_journal_head_cache, spare);
    return jh;
}

// Unlike the add call this attaches nothing: null means the buffer has no record. The count rises
// under the same lock the last put frees under, so a record found here cannot vanish before it is
// held.
journal_head* jbd2_journal_grab_journal_head(buffer_head* bh) {
    journal_head* jh = nullptr;
    bit_lock(bh, BUF_JH_LOCK);
    if (buffer_jbd(bh)) {
        jh = bh2jh(bh);
        jh->refs++;
    }
    bit_unlock(bh, BUF_JH_LOCK);
    return jh;
}

// Drops one reference, and with the last one detaches and frees the record. The buffer may go too,
// so a caller that still needs it afterwards must hold its own reference.
void jbd2_journal_put_journal_head(journal_head* jh) {
    buffer_head* bh = jh->buffer;
    bit_lock(bh, BUF_JH_LOCK);
    BUG_ON(jh->refs <= 0);
    if (--jh->refs) {
        bit_unlock(bh, BUF_JH_LOCK);
        return;
    }
    // Being filed on a transaction counts as a reference, so a count of zero with an owner, a
    // checkpoint or a ring still set means the counting is broken. Going on would leave those
    // lists pointing at freed memory.
    BUG_ON(jh->b_transaction || jh->b_next_transaction || jh->cp_tx || jh->jlist != in_no_ring);
    if (jh->b_frozen_data) {
        printk(KERN_WARNING "%s: freeing b_frozen_data\n", "__journal_remove_journal_head");
        jbd2_free(jh->b_frozen_data, bh->b_size);
    }
    if (jh->b_committed_data) {
        printk(KERN_WARNING "%s: freeing b_committed_data\n", "__journal_remove_journal_head");
        jbd2_free(jh->b_committed_data, bh->b_size);
    }
    // The link is cut under the lock before the record is freed, so that a concurrent grab sees
    // either a live record or none.
    bh->b_fs_data = nullptr;
    jh->buffer = nullptr;
    clear_buffer_jbit(bh, BUF_JH_ATTACHED);
    bit_unlock(bh, BUF_JH_LOCK);
    kmem_cache_free(jbd2_journal_head_cache, jh);
    // This comes last because it may be the final reference, and the unlock above still touches
    // the buffer.
    __brelse(bh);
}

// ---- rings ----

namespace {

// Null stands for a state without a ring. The callers add or remove only for real rings, as null
// would be dereferenced by ring_add and ring_del.
journal_head** ring_of(jbd2_transaction* t, int jlist) {
    switch (jlist) {
    case in_metadata_ring: return &t->metadata_ring;
    case in_forget_ring: return &t->forget_ring;
    case in_logging_ring: return &t->logging_ring;
    case in_reserved_ring: return &t->reserved_ring;
    default: return nullptr;
    }
}

// Rings are circular and doubly linked, with the head pointing at the oldest entry, so the entry
// before the head is the tail. Adding C to A, B gives A, B, C with C linked back to A.
void ring_add(journal_head** ring, journal_head* jh) {
    if (!*ring) {
        jh->tx_after = jh->tx_before = jh;
        *ring = jh;
    } else {
        journal_head* first = *ring;
        journal_head* last = first->tx_before;
        jh->tx_before = last;
        jh->tx_after = first;
        last->tx_after = jh;
        first->tx_before = jh;
    }
}

// If the head is removed, the next entry becomes the head; if that is the same entry, the ring
// held only one and is now empty. The removed record keeps its old links, so jlist, not the links,
// tells whether it is filed.
void ring_del(journal_head** ring, journal_head* jh) {
    if (*ring == jh) {
        *ring = jh->tx_after;
        if (*ring == jh) *ring = nullptr;
    }
    jh->tx_before->tx_after = jh->tx_after;
    jh->tx_after->tx_before = jh->tx_before;
}

}  // namespace

// Takes the record off its ring but leaves b_transaction and the ring's reference alone, so the
// caller can file it elsewhere or finish with an unfile. Needs the state lock and list_spinlock.
void __jbd2_journal_temp_unlink_buffer(journal_head* jh) {
    jbd2_transaction* t = jh->b_transaction;
    buffer_head* bh = jh2bh(jh);
    if (jh->jlist != in_no_ring) {
        if (jh->jlist == in_metadata_ring) t->metadata_count--;
        ring_del(ring_of(t, jh->jlist), jh);
    }
    jh->jlist = in_no_ring;
    // A buffer leaving the journal's care while still modified becomes an ordinary dirty one, to
    // be written home by write-out. Callers that must not let this happen clear or save
    // BUF_JOURNAL_DIRTY before coming here.
    if (test_clear_buffer_jbit(bh, BUF_JOURNAL_DIRTY)) mark_buffer_dirty(bh);
}

// Gives up the ring's reference as well, so the record may be freed on return unless the caller
// holds another.
void __jbd2_journal_unfile_buffer(journal_head* jh) {
    __jbd2_journal_temp_unlink_buffer(jh);
    jh->b_transaction = nullptr;
    jbd2_journal_put_journal_head(jh);
}

void jbd2_journal_unfile_buffer(jbd2_journal* j, journal_head* jh) {
    buffer_head* bh = jh2bh(jh);
    // The unfile can free the record and with it the record's hold on the buffer, yet the unlock
    // below still needs the buffer.
    get_bh(bh);
    jbd_lock_bh_state(bh);
    spin_lock(&j->list_spinlock);
    __jbd2_journal_unfile_buffer(jh);
    spin_unlock(&j->list_spinlock);
    jbd_unlock_bh_state(bh);
    __brelse(bh);
}

// Files a record on a ring of t, or moves it there from another ring of t. The caller holds the
// state lock and list_spinlock. A record owned by a different transaction is a bug: it has to come
// over through b_next_transaction and a refile.
void __jbd2_journal_file_buffer(journal_head* jh, jbd2_transaction* t, int jlist) {
    buffer_head* bh = jh2bh(jh);
    BUG_ON(jh->b_transaction && jh->b_transaction != t);
    if (jh->b_transaction && jh->jlist == jlist) return;
    bool was_dirty = false;
    if (jlist == in_metadata_ring || jlist == in_reserved_ring || jlist == in_logging_ring ||
        jlist == in_forget_ring) {
        if (buffer_dirty(bh)) {
            printk(KERN_WARNING "JBD2: Spotted dirty metadata buffer (dev = %s, blocknr = %llu). There's a risk of "
                   "filesystem corruption in case of system crash.\n",
                   t->owner_journal->dev_label, bh->b_blocknr);
        }
        // Ordinary dirtiness is taken away so that write-out cannot send the block home before its
        // transaction commits. The fact is kept in was_dirty, because the unlink below would turn
        // a set BUF_JOURNAL_DIRTY back into ordinary dirtiness.
        if (test_clear_buffer_flag(bh, BUF_DIRTY) || test_clear_buffer_jbit(bh, BUF_JOURNAL_DIRTY)) was_dirty = true;
    }
    // A move between rings of the same transaction keeps the reference taken at the first filing;
    // only a record new to the transaction takes one.
    if (jh->b_transaction) __jbd2_journal_temp_unlink_buffer(jh);
    else jbd2_journal_add_journal_head(bh);  // the ring's reference
    jh->b_transaction = t;
    // Here the record stays owned and referenced by t but sits on no ring. It must not carry
    // copies into that state.
    if (jlist == in_no_ring) {
        BUG_ON(jh->b_frozen_data || jh->b_committed_data);
        return;
    }
    ring_add(ring_of(t, jlist), jh);
    if (jlist == in_metadata_ring) t->metadata_count++;
    jh->jlist = jlist;
    if (was_dirty) set_buffer_jbit(bh, BUF_JOURNAL_DIRTY);
}

void jbd2_journal_file_buffer(journal_head* jh, jbd2_transaction* t, int jlist) {
    jbd_lock_bh_state(jh2bh(jh));
    spin_lock(&t->owner_journal->list_spinlock);
    __jbd2_journal_file_buffer(jh, t, jlist);
    spin_unlock(&t->owner_journal->list_spinlock);
    jbd_unlock_bh_state(jh2bh(jh));
}

// Hands a record on once its transaction is done with it: to the transaction waiting in
// b_next_transaction, or out of the rings if there is none. In the second case the record may be
// freed. Same locks as for filing.
void __jbd2_journal_refile_buffer(journal_head* jh) {
    buffer_head* bh = jh2bh(jh);
    if (!jh->b_next_transaction) {
        __jbd2_journal_unfile_buffer(jh);
        return;
    }
    // Saved across the unlink, which would otherwise release the next transaction's changes to
    // ordinary write-out before that transaction commits.
    bool was_dirty = test_clear_buffer_jbit(bh, BUF_JOURNAL_DIRTY);
    __jbd2_journal_temp_unlink_buffer(jh);
    jh->b_transaction = jh->b_next_transaction;
    jh->b_next_transaction = nullptr;
    // A freed block goes to the forget ring whatever else happened to it. Otherwise charged tells
    // whether the next transaction has dirtied it already: with 1 it is metadata to log and counts
    // in metadata_count, with 0 access was only declared and it waits on the reserved ring.
    int jlist = buffer_jbit(bh, BUF_FREED_IN_TX) ? in_forget_ring : jh->charged ? in_metadata_ring : in_reserved_ring;
    // Keep the ring's reference: file it without taking another.
    jbd2_transaction* t = jh->b_transaction;
    WARN_ON(t->phase != phase_running);
    ring_add(ring_of(t, jlist), jh);
    if (jlist == in_metadata_ring) t->metadata_count++;
    jh->jlist = jlist;
    if (was_dirty) set_buffer_jbit(bh, BUF_JOURNAL_DIRTY);
}

void jbd2_journal_refile_buffer(jbd2_journal* j, journal_head* jh) {
    buffer_head* bh = jh2bh(jh);
    get_bh(bh);
    jbd_lock_bh_state(bh);
    spin_lock(&j->list_spinlock);
    __jbd2_journal_refile_buffer(jh);
    spin_unlock(&j->list_spinlock);
    jbd_unlock_bh_state(bh);
    __brelse(bh);
}

// ---- access ----

namespace {

// Joins the buffer to the handle's transaction. An unowned buffer is filed at once; one owned by
// an older transaction gets b_next_transaction, plus a frozen copy if the old contents are still
// needed. Whenever the state lock is dropped to sleep, the whole decision starts again at repeat.
// Returns -EROFS for a dead handle and -ENOMEM when no copy can be allocated.
int do_get_write_access(jbd2_journal_handle* h, journal_head* jh, bool force_copy) {
    jbd2_transaction* t = h->tx;
    jbd2_journal* j = t->owner_journal;
    buffer_head* bh = jh2bh(jh);
    char* frozen = nullptr;
    int err = 0;
repeat:
    // The buffer lock can sleep, so it comes before the spinning state lock. It keeps write-out
    // off the buffer while its dirtiness moves from the ordinary bit to the journal's.
    lock_buffer(bh);
    jbd_lock_bh_state(bh);
    if (buffer_dirty(bh)) {
        if (jh->b_transaction) {
            printk(KERN_WARNING "JBD2: Spotted dirty metadata buffer (dev = %s, blocknr = %llu). There's a risk of "
                   "filesystem corruption in case of system crash.\n",
                   j->dev_label, bh->b_blocknr);
        }
        clear_buffer_flag(bh, BUF_DIRTY);
        set_buffer_jbit(bh, BUF_JOURNAL_DIRTY);
    }
    unlock_buffer(bh);
    bool copy = false;
    if (jbd2_handle_dead(h)) {
        jbd_unlock_bh_state(bh);
        err = -EROFS;
        goto out;
    }
    // Access was declared earlier in this transaction. Leaving charged as it is keeps a second
    // declaration from costing another credit.
    if (jh->b_transaction == t || jh->b_next_transaction == t) goto done;
    // The buffer is new to this transaction, so its first dirtying there has to pay a credit, even
    // if an older transaction had paid for it.
    jh->charged = 0;
    // The old contents are already set aside for the older transaction, so the live buffer may
    // change without another copy.
    if (jh->b_frozen_data) {
        BUG_ON(jh->b_next_transaction);
        jh->b_next_transaction = t;
        goto done;
    }
    if (jh->b_transaction) {
        // The wait sleeps, so the state lock goes first; by the time it ends the buffer may have a
        // different owner or ring, hence the fresh start.
        if (buffer_jbit(bh, BUF_LOG_COPY_PENDING)) {
            jbd_unlock_bh_state(bh);
            out_of_line_wait_on_bit(&bh->b_state, BUF_LOG_COPY_PENDING, bit_wait_io, TASK_UNINTERRUPTIBLE);
            goto repeat;
        }
        // On the metadata ring the older transaction has still to log these contents, so they must
        // be copied before they change. On its other rings no copy is needed, unless undo access
        // forces one.
        if (jh->jlist == in_metadata_ring || force_copy) {
            // This takes two passes: the first drops the lock and allocates, the second installs
            // the memory if a copy is still wanted. If the second pass takes another branch, the
            // unused memory is freed at the end.
            if (!frozen) {
                jbd_unlock_bh_state(bh);
                frozen = static_cast<char*>(jbd2_alloc(bh->b_size, GFP_NOFS));
                if (!frozen) {
                    printk(KERN_ERR "%s: OOM for frozen_buffer\n", "do_get_write_access");
                    err = -ENOMEM;
                    goto out;
                }
                goto repeat;
            }
            jh->b_frozen_data = frozen;
            frozen = nullptr;
            copy = true;
        }
        // The older transaction stays the owner until a refile passes the record on.
        jh->b_next_transaction = t;
        goto done;
    }
    spin_lock(&j->list_spinlock);
    __jbd2_journal_file_buffer(jh, t, in_reserved_ring);
    spin_unlock(&j->list_spinlock);
done:
    if (copy) {
        if (!buffer_uptodate(bh))
            printk(KERN_ERR "JBD2 unexpected failure: %s: %s;\nPossible IO failure.\n", "do_get_write_access",
                   "buffer_uptodate(jh2bh(jh))");
        // The trigger sees the live data just before the copy is taken. The set in force now is
        // kept beside the copy, so a later change of triggers for the live buffer does not apply
        // to the frozen contents.
        if (jh->trigger_set && jh->trigger_set->on_frozen)
            jh->trigger_set->on_frozen(jh->trigger_set, bh, bh->b_addr, bh->b_size);
        // Still under the state lock, and before the caller has been granted access, so the copy
        // holds what the older transaction left.
        memcpy(jh->b_frozen_data, bh->b_addr, bh->b_size);
        jh->frozen_trigger_set = jh->trigger_set;
    }
    jbd_unlock_bh_state(bh);
out:
    // An earlier revoke of this block would make recovery skip the contents about to be
    // journalled.
    jbd2_journal_cancel_revoke(h, jh);
    if (frozen) jbd2_free(frozen, bh->b_size);
    return err;
}

}  // namespace

// The reference here only spans the call. After success the record is kept by the reference of the
// transaction it is filed on, and that one passes along in a refile.
int jbd2_journal_get_write_access(jbd2_journal_handle* h, buffer_head* bh) {
    journal_head* jh = jbd2_journal_add_journal_head(bh);
    int err = do_get_write_access(h, jh, false);
    jbd2_journal_put_journal_head(jh);
    return err;
}

// Write access that also keeps the contents as they were before the caller's change in
// b_committed_data. The older transaction's contents are frozen even when the buffer is not on its
// metadata ring. An existing committed copy is left as it is.
int jbd2_journal_get_undo_access(jbd2_journal_handle* h, buffer_head* bh) {
    journal_head* jh = jbd2_journal_add_journal_head(bh);
    int err = do_get_write_access(h, jh, true);
    if (!err && !jh->b_committed_data) {
        char* copy = static_cast<char*>(jbd2_alloc(bh->b_size, GFP_NOFS));
        if (!copy) {
            printk(KERN_ERR "%s: No memory for committed data\n", "jbd2_journal_get_undo_access");
            err = -ENOMEM;
        } else {
            jbd_lock_bh_state(bh);
            // Checked again because the allocation ran without the lock: a copy installed
            // meanwhile wins, and this one is freed.
            if (!jh->b_committed_data) {
                jh->b_committed_data = copy;
                copy = nullptr;
                memcpy(jh->b_committed_data, bh->b_addr, bh->b_size);
            }
            jbd_unlock_bh_state(bh);
            if (copy) jbd2_free(copy, bh->b_size);
        }
    }
    jbd2_journal_put_journal_head(jh);
    return err;
}

// Access to a newly allocated block, whose old contents nobody needs, so there is no frozen copy
// and no waiting. The block must be unowned, in this transaction already, or on the committing
// transaction's forget ring, where its previous use was freed.
int jbd2_journal_get_create_access(jbd2_journal_handle* h, buffer_head* bh) {
    if (jbd2_handle_dead(h)) return -EROFS;
    jbd2_transaction* t = h->tx;
    jbd2_journal* j = t->owner_journal;
    journal_head* jh = jbd2_journal_add_journal_head(bh);
    jbd_lock_bh_state(bh);
    BUG_ON(jh->b_transaction && jh->b_transaction != t &&
           !(jh->b_transaction == j->committing_tx && jh->jlist == in_forget_ring));
    BUG_ON(jh->b_next_transaction);
    spin_lock(&j->list_spinlock);
    if (!jh->b_transaction) {
        // Dirtiness left from the previous use is dropped first; the filing would otherwise warn
        // about it and carry it over as a journalled change.
        clear_buffer_flag(bh, BUF_DIRTY);
        jh->charged = 0;
        __jbd2_journal_file_buffer(jh, t, in_reserved_ring);
    } else if (jh->b_transaction == j->committing_tx) {
        jh->charged = 0;
        jh->b_next_transaction = t;
    }
    spin_unlock(&j->list_spinlock);
    jbd_unlock_bh_state(bh);
    jbd2_journal_cancel_revoke(h, jh);
    jbd2_journal_put_journal_head(jh);
    return 0;
}

// The buffer must have a record already, so this belongs after one of the access calls. Only the
// pointer is stored: ops has to live as long as the record may use it.
void jbd2_journal_set_triggers(buffer_head* bh, jbd2_trigger_ops* ops) {
    journal_head* jh = jbd2_journal_grab_journal_head(bh);
    if (WARN_ON(!jh)) return;
    jh->trigger_set = ops;
    jbd2_journal_put_journal_head(jh);
}

// Moves a buffer whose access was declared to the metadata ring, to be logged at commit. Without a
// record it returns -EUCLEAN, since no access can have been taken.
int jbd2_journal_dirty_metadata(jbd2_journal_handle* h, buffer_head* bh) {
    if (jbd2_handle_dead(h)) return -EROFS;
    jbd2_transaction* t = h->tx;
    jbd2_journal* j = t->owner_journal;
    journal_head* jh = jbd2_journal_grab_journal_head(bh);
    if (!jh) return -EUCLEAN;
    int ret = 0;
    jbd_lock_bh_state(bh);
    // Each buffer costs one credit per transaction, however often it is dirtied: with 3 credits,
    // dirtying the same block twice leaves 2.
    if (!jh->charged) {
        jh->charged = 1;
        if (h->credits <= 0) {
            ret = -ENOSPC;
            goto out;
        }
        h->credits--;
    }
    // Dirtied before in this transaction, so nothing moves and list_spinlock is not needed.
    if (jh->b_transaction == t && jh->jlist == in_metadata_ring) {
        if (t != j->j_running_transaction) {
            printk(KERN_ERR "JBD2: %s: jh->b_transaction (%llu, %p, %u) != journal->j_running_transaction (%p, %u)\n",
                   j->dev_label, bh->b_blocknr, static_cast<void*>(t), t->seq,
                   static_cast<void*>(j->j_running_transaction),
                   j->j_running_transaction ? j->j_running_transaction->seq : 0);
            ret = -EINVAL;
        }
        goto out;
    }
    set_buffer_jbit(bh, BUF_JOURNAL_DIRTY);
    // The committing transaction still owns the buffer, and this one is next in line. Nothing is
    // filed now: charged and BUF_JOURNAL_DIRTY are set, and the refile after the commit puts it on
    // this transaction's metadata ring. Any other owner means access was not declared.
    if (jh->b_transaction != t) {
        if (jh->b_transaction != j->committing_tx || jh->b_next_transaction != t) {
            printk(KERN_ERR "jbd2_journal_dirty_metadata: %s: bad jh for block %llu: transaction (%p, %u), "
                   "jh->b_transaction (%p, %u), jh->b_next_transaction (%p, %u), jlist %u\n",
                   j->dev_label, bh->b_blocknr, static_cast<void*>(t), t->seq, static_cast<void*>(jh->b_transaction),
                   jh->b_transaction ? jh->b_transaction->seq : 0, static_cast<void*>(jh->b_next_transaction),
                   jh->b_next_transaction ? jh->b_next_transaction->seq : 0, jh->jlist);
            WARN_ON(1);
            ret = -EINVAL;
        }
        goto out;
    }
    // A frozen copy serves an older transaction, and by the time this one is the owner it must be
    // gone.
    BUG_ON(jh->b_frozen_data);
    spin_lock(&j->list_spinlock);
    __jbd2_journal_file_buffer(jh, t, in_metadata_ring);
    spin_unlock(&j->list_spinlock);
out:
    jbd_unlock_bh_state(bh);
    jbd2_journal_put_journal_head(jh);
    return ret;
}

// Drops a freed metadata block from the journal as far as its owners allow. Past the dead-handle
// check, every path also gives up the caller's reference on the buffer, so the caller must not
// release it again.
int jbd2_journal_forget(jbd2_journal_handle* h, buffer_head* bh) {
    if (jbd2_handle_dead(h)) return -EROFS;
    jbd2_transaction* t = h->tx;
    jbd2_journal* j = t->owner_journal;
    jbd_lock_bh_state(bh);
    if (!buffer_jbd(bh)) {
        jbd_unlock_bh_state(bh);
        __bforget(bh);
        return 0;
    }
    journal_head* jh = bh2jh(bh);
    if (jh->b_committed_data) {
        printk(KERN_ERR "JBD2 unexpected failure: %s: %s;\ninconsistent data on disk\n", "jbd2_journal_forget",
               "!jh->b_committed_data");
        jbd_unlock_bh_state(bh);
        __brelse(bh);
        return -EIO;
    }
    // Read before it is cleared, as it decides whether the credit comes back. If dirtying took the
    // handle from 5 to 4, forgetting the block returns it to 5.
    bool was_modified = jh->charged;
    jh->charged = 0;
    if (jh->b_transaction == t) {
        BUG_ON(jh->b_frozen_data);
        clear_buffer_flag(bh, BUF_DIRTY);
        // Must precede the unlink or unfile, which would otherwise mark the freed block dirty for
        // ordinary write-out.
        clear_buffer_jbit(bh, BUF_JOURNAL_DIRTY);
        if (was_modified) h->credits++;
        spin_lock(&j->list_spinlock);
        // An older checkpoint still waits for this buffer, so the record stays with this
        // transaction until its commit. The unlink keeps the ring's reference, which is why
        // ring_add is used without taking one.
        if (jh->cp_tx) {
            __jbd2_journal_temp_unlink_buffer(jh);
            ring_add(&t->forget_ring, jh);
            jh->jlist = in_forget_ring;
        } else {
            jbd2_journal_add_journal_head(bh);  // hold the record across the unfile
            __jbd2_journal_unfile_buffer(jh);
            spin_unlock(&j->list_spinlock);
            jbd_unlock_bh_state(bh);
            // A count of one is the hold taken above: no one else uses the record, and the buffer
            // can be discarded outright. With other holders only the caller's reference is
            // dropped.
            bool last = jh->refs == 1;
            jbd2_journal_put_journal_head(jh);
            if (last) {
                __bforget(bh);
                return 0;
            }
            __brelse(bh);
            return 0;
        }
        spin_unlock(&j->list_spinlock);
    } else if (!jh->b_transaction) {
        // Only a checkpoint holds it: the freed block's old contents must
        // not be written home over its next use, and the checkpoint may
        // end only when this transaction (which frees it) commits.
        clear_buffer_flag(bh, BUF_DIRTY);
        clear_buffer_jbit(bh, BUF_JOURNAL_DIRTY);
        if (jh->cp_tx) {
            spin_lock(&j->list_spinlock);
            __jbd2_journal_file_buffer(jh, t, in_forget_ring);
            spin_unlock(&j->list_spinlock);
        }
    } else if (jh->b_transaction) {
        // The committing transaction still logs it, but once committed its
        // old contents must not be written home over the block's next use.
        set_buffer_jbit(bh, BUF_FREED_IN_TX);
        // This transaction had declared access, so the record was to pass to it after the commit.
        // That is called off, and the credit returned if the block had been dirtied.
        if (jh->b_next_transaction) {
            BUG_ON(jh->b_next_transaction != t);
            spin_lock(&j->list_spinlock);
            jh->b_next_transaction = nullptr;
            spin_unlock(&j->list_spinlock);
            if (was_modified) h->credits++;
        }
    }
    jbd_unlock_bh_state(bh);
    __brelse(bh);
    return 0;
}

namespace {

// Takes a truncated buffer out of transaction t: a buffer a checkpoint
// still waits for goes on t's forget ring, so that t's commit drops the
// old checkpoint instead of the checkpoint writing freed data home (its
// page keeps the buffer until then); any other leaves the journal. Whether
// the page may lose its buffers. Under jstate_lock and list_spinlock.
bool dispose_buffer(journal_head* jh, jbd2_transaction* t) {
    buffer_head* bh = jh2bh(jh);
    // The data is gone: nothing of it is to be written, by the journal or
    // by ordinary write-out.
    clear_buffer_jbit(bh, BUF_JOURNAL_DIRTY);
    if (jh->cp_tx) {
        clear_buffer_flag(bh, BUF_DIRTY);
        // Works for a record without an owner, which gains t's reference, and for one already in
        // t, which just changes rings.
        __jbd2_journal_file_buffer(jh, t, in_forget_ring);
        return false;
    }
    __jbd2_journal_unfile_buffer(jh);
    return true;
}

// One buffer of a truncated range: dropped from the journal as far as its
// owners allow, then unmapped. -EBUSY for a buffer the committing
// transaction owns on a page that stays (the caller waits for that commit
// and tries again). Clears *may_free when the page must keep its buffers.
int journal_unmap_buffer(jbd2_journal* j, buffer_head* bh, bool partial, bool* may_free) {
    journal_head* jh = nullptr;
    if (j && buffer_jbd(bh)) {
        write_lock(&j->state_rwlock);
        jbd_lock_bh_state(bh);
        spin_lock(&j->list_spinlock);
        // The extra reference keeps the record valid through the disposal, which may drop the
        // ring's reference, and for the write to charged after it.
        jh = jbd2_journal_grab_journal_head(bh);
        if (jh) {
            jbd2_transaction* t = jh->b_transaction;
            if (!t) {
                // Only a checkpoint may hold it: one still to write it home
                // is told, through the next commit, that it need not.
                if (jh->cp_tx && buffer_dirty(bh)) {
                    // The running transaction is preferred, with the committing one as fallback.
                    // With neither there is no commit to hand the buffer to, so only the journal's
                    // dirtiness is cleared.
                    if (jbd2_transaction* to = j->j_running_transaction ? j->j_running_transaction : j->committing_tx)
                        *may_free &= dispose_buffer(jh, to);
                    else
                        clear_buffer_jbit(bh, BUF_JOURNAL_DIRTY);
                }
            } else if (t == j->committing_tx) {
                if (partial) {
                    spin_unlock(&j->list_spinlock);
                    jbd_unlock_bh_state(bh);
                    write_unlock(&j->state_rwlock);
                    jbd2_journal_put_journal_head(jh);
                    return -EBUSY;
                }
                // The commit still logs it; once it is done the block's
                // old contents must not go home (see the commit's forget
                // pass), and a running transaction that dirtied it takes
                // it over only to let it go.
                set_buffer_jbit(bh, BUF_FREED_IN_TX);
                if (j->j_running_transaction && buffer_jbit(bh, BUF_JOURNAL_DIRTY))
                    jh->b_next_transaction = j->j_running_transaction;
                spin_unlock(&j->list_spinlock);
                jbd_unlock_bh_state(bh);
                write_unlock(&j->state_rwlock);
                jbd2_journal_put_journal_head(jh);
                *may_free = false;
                return 0;
            } else {
                BUG_ON(t != j->j_running_transaction);
                *may_free &= dispose_buffer(jh, t);
            }
            jh->charged = 0;
        }
        spin_unlock(&j->list_spinlock);
        jbd_unlock_bh_state(bh);
        write_unlock(&j->state_rwlock);
        if (jh) jbd2_journal_put_journal_head(jh);
    }
    WARN_ON(buffer_jbit(bh, BUF_JOURNAL_DIRTY));
    clear_buffer_flag(bh, BUF_DIRTY);
    // The buffer forgets its place on disk, so a later use of the page has to map it anew rather
    // than write to a block that may belong to something else.
    bh->b_dev = nullptr;
    constexpr unsigned long unmap = (1UL << BUF_REQUESTED) | (1UL << BUF_MAPPED) | (1UL << BUF_NEW) |
                                    (1UL << BUF_DELAYED) | (1UL << BUF_UNWRITTEN);
    // Done atomically because other bits of the same word, the bit locks among them, can change at
    // the same moment.
    __atomic_fetch_and(&bh->b_state, ~unmap, __ATOMIC_SEQ_CST);
    return 0;
}

}  // namespace

// Walks the page's buffers and unmaps those wholly inside the range; the page must be locked.
// -EBUSY stops the walk midway, and a repeated call passes over the buffers already unmapped.
int jbd2_journal_invalidatepage(jbd2_journal* j, page* p, unsigned offset, unsigned length) {
    BUG_ON(!PageFlag(p, PG_locked));
    if (!page_has_buffers(p)) return 0;
    unsigned stop = offset + length;
    // The second test catches wrap-around: a sum that overflowed is smaller than length.
    BUG_ON(stop > PAGE_CACHE_SIZE || stop < length);
    const bool partial = offset || length < PAGE_CACHE_SIZE;
    bool may_free = true;
    buffer_head* head = page_buffers(p);
    buffer_head* bh = head;
    unsigned curr = 0;
    do {
        unsigned next_off = curr + bh->b_size;
        buffer_head* next = bh->b_page_next;
        // A buffer reaching past the range is kept, and so are those after it. With 1024-byte
        // buffers, offset 1024 and length 2048, stop is 3072: the buffers at 1024 and 2048 are
        // unmapped, the one at 0 is skipped, and the one at 3072 ends the walk.
        if (next_off > stop) return 0;
        if (offset <= curr) {
            lock_buffer(bh);
            int err = journal_unmap_buffer(j, bh, partial, &may_free);
            unlock_buffer(bh);
            if (err) return err;
        }
        curr = next_off;
        bh = next;
    } while (bh != head);
    // Buffers are freed only when the whole page goes and none of them had to stay for a commit.
    if (!partial && may_free && page_has_buffers(p)) ignore_result(try_to_free_buffers(p));
    return 0;
}

// Releases the page's buffers if the journal has let go of every one. Records that only a finished
// checkpoint still holds are cleaned off on the way.
int jbd2_journal_try_to_free_buffers(jbd2_journal* j, page* p, gfp_t) {
    BUG_ON(!PageFlag(p, PG_locked));
    if (!page_has_buffers(p)) return try_to_free_buffers(p);
    buffer_head* head = page_buffers(p);
    buffer_head* bh = head;
    do {
        journal_head* jh = jbd2_journal_grab_journal_head(bh);
        // In this loop, continue still runs the condition, so it moves on to the next buffer.
        if (!jh) continue;
        jbd_lock_bh_state(bh);
        // Home already and wanted by no transaction: only a checkpoint that
        // has not cleaned it off yet holds it.
        if (!buffer_locked(bh) && !buffer_dirty(bh) && !jh->b_transaction && !jh->b_next_transaction && jh->cp_tx) {
            spin_lock(&j->list_spinlock);
            ignore_result(__jbd2_journal_remove_checkpoint(jh));
            spin_unlock(&j->list_spinlock);
        }
        jbd_unlock_bh_state(bh);
        jbd2_journal_put_journal_head(jh);
        // Checked after the put, which may have freed the record. One that remains still has a
        // user, so the page keeps its buffers and 0 is returned.
        if (buffer_jbd(bh)) return 0;
    } while ((bh = bh->b_page_next) != head);
    return try_to_free_buffers(p);
}

// ---- ordered-data inodes ----

void jbd2_journal_init_jbd_inode(jbd2_inode* ji, inode* i) {
    // Not filed anywhere yet. No reference on the inode is taken here, so the inode must outlive
    // this record.
    ji->tx = ji->next_tx = nullptr;
    INIT_LIST_HEAD(&ji->link);
    ji->host_inode = i;
    ji->state_bits = 0;
}

// Puts the inode on the transaction's list, so that its data is ordered before the commit. An
// inode can be on one list at a time through its link, hence the separate next_tx.
int jbd2_journal_file_inode(jbd2_journal_handle* h, jbd2_inode* ji) {
    if (jbd2_handle_dead(h)) return -EROFS;
    jbd2_transaction* t = h->tx;
    jbd2_journal* j = t->owner_journal;
    // A shortcut without the lock for the common repeat; the test is made again under
    // list_spinlock, since another handle may file the inode in between.
    if (ji->tx == t || ji->next_tx == t) return 0;
    spin_lock(&j->list_spinlock);
    t->data_flush_needed = 1;
    if (ji->tx == t || ji->next_tx == t) {
    } else if (ji->tx) {
        // An older transaction still has the inode linked, so this one only queues up for it.
        ji->next_tx = t;
    } else {
        ji->tx = t;
        list_add(&ji->link, &t->inode_ring);
    }
    spin_unlock(&j->list_spinlock);
    return 0;
}

// Before a truncate, starts write-out of the data past new_size if the committing transaction has
// the inode. That commit may record blocks whose data has to reach the disk, and the truncate
// would throw the data away. In other cases nothing is written and 0 is returned.
int jbd2_journal_begin_ordered_truncate(jbd2_journal* j, jbd2_inode* ji, loff_t new_size) {
    if (!ji->tx) return 0;
    read_lock(&j->state_rwlock);
    bool committing = j->committing_tx && ji->tx == j->committing_tx;
    read_unlock(&j->state_rwlock);
    if (!committing) return 0;
    // The end is the largest loff_t, 2^63 - 1, so the range covers all from new_size to the end of
    // the file.
    int err = filemap_fdatawrite_range(ji->host_inode->i_mapping, new_size, static_cast<loff_t>(~0ULL >> 1));
    // Ordered data that could not be written breaks the promise of the commit, so the whole
    // journal is stopped.
    if (err) jbd2_journal_abort(j, err);
    return err;
}

// Detaches the inode from its transactions before it goes away. This can sleep, so no spinlock may
// be held by the caller.
void jbd2_journal_release_jbd_inode(jbd2_journal* j, jbd2_inode* ji) {
    if (!j) return;
    for (;;) {
        spin_lock(&j->list_spinlock);
        // The break keeps list_spinlock, so a commit cannot mark the inode busy under that lock
        // before it is unlinked. While the bit is set the lock is dropped to sleep, and the bit is
        // tested afresh afterwards.
        if (!test_bit(JI_COMMIT_BUSY, &ji->state_bits)) break;
        spin_unlock(&j->list_spinlock);
        wait_event(j->j_wait_done_commit, !test_bit(JI_COMMIT_BUSY, &ji->state_bits));
    }
    // The link is on a list only while tx is set; next_tx is a bare pointer and just needs
    // clearing.
    if (ji->tx) {
        list_del(&ji->link);
        ji->tx = nullptr;
    }
    ji->next_tx = nullptr;
    spin_unlock(&j->list_spinlock);
}
