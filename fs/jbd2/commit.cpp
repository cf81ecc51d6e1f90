// Transaction commit: lock the running transaction against new handles,
// wait for its open ones, write the ordered data, the revoke blocks, the
// descriptor blocks with the logged copies and the commit block, then hand
// the buffers to checkpointing and finish the transaction.
#include <ulvek/backing-dev.h>
#include <ulvek/bio.h>
#include <ulvek/blkdev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/mm.h>
#include <ulvek/pagemap.h>
#include <ulvek/sched.h>
#include <ulvek/time64.h>
#include <ulvek/timekeeping.h>
#include <ulvek/writeback.h>

#include "jbd2_int.h"

namespace {

unsigned long jdiff(unsigned long start, unsigned long end) {
    return end >= start ? end - start : end + 0x3FFFFFFE - start;
}

// The uptodate flag carries the outcome to the commit, which tests it after wait_on_buffer. It is
// therefore set before the unlock wakes the waiter.
void journal_end_buffer_io_sync(buffer_head* bh, int uptodate) {
    if (uptodate) set_buffer_flag(bh, BUF_UPTODATE);
    else clear_buffer_flag(bh, BUF_UPTODATE);
    unlock_buffer(bh);
}

// The same for a temporary buffer carrying a metadata buffer's copy: the
// metadata buffer may be written to again.
// The bit is cleared before the unlock: the commit, woken by the unlock,
// files and releases the metadata buffer.
void journal_end_copy_io_sync(buffer_head* bh, int uptodate) {
    // jbd2_journal_write_metadata_buffer stored the metadata buffer here.
    auto* orig = static_cast<buffer_head*>(bh->b_fs_data);
    if (uptodate) set_buffer_flag(bh, BUF_UPTODATE);
    else clear_buffer_flag(bh, BUF_UPTODATE);
    clear_bit_unlock(BUF_LOG_COPY_PENDING, &orig->b_state);
    wake_up_bit(&orig->b_state, BUF_LOG_COPY_PENDING);
    unlock_buffer(bh);
}

// The temporary buffer that carries jh's contents to log block `blocknr`;
// bit 0 of the result: escaped, bit 1: a copy was used.
int jbd2_journal_write_metadata_buffer(jbd2_transaction* t, journal_head* jh, buffer_head** out, u64 blocknr) {
    buffer_head* orig = jh2bh(jh);
    jbd2_journal* j = t->owner_journal;
    buffer_head* nbh;
    while (!(nbh = alloc_buffer_head(GFP_NOFS))) congestion_wait(BLK_RW_ASYNC, HZ / 50);
    atomic_set(&nbh->b_refs, 1);
    bool escape = false, copied = false;
    char* src;
    jbd_lock_bh_state(orig);
repeat:
    // Frozen data is the contents as of this transaction; the buffer itself may already carry a
    // later transaction's changes.
    if (jh->b_frozen_data) {
        copied = true;
        src = jh->b_frozen_data;
    } else {
        src = orig->b_addr;
        // Runs before the test for the magic number, since the trigger may change the contents.
        if (jh->trigger_set && jh->trigger_set->on_frozen)
            jh->trigger_set->on_frozen(jh->trigger_set, orig, src, orig->b_size);
    }
    // Recovery would take a logged block that starts with the magic number for one of the
    // journal's own. The word is zeroed in the log copy and the tag's escape flag records that it
    // must be put back.
    if (get_be32(src) == JBD2_MAGIC) {
        escape = true;
        if (!copied) {
            // The allocation may sleep, so the state lock is dropped around it.
            jbd_unlock_bh_state(orig);
            char* tmp = static_cast<char*>(jbd2_alloc(orig->b_size, GFP_NOFS));
            if (!tmp) {
                free_buffer_head(nbh);
                return -ENOMEM;
            }
            jbd_lock_bh_state(orig);
            // Someone else froze the buffer meanwhile. That copy counts, so ours is freed and the
            // tests start over.
            if (jh->b_frozen_data) {
                jbd2_free(tmp, orig->b_size);
                goto repeat;
            }
            // The zeroing must not touch the live buffer, so the copy becomes the frozen data and
            // is freed with it in the commit's forget loop.
            jh->b_frozen_data = tmp;
            memcpy(tmp, orig->b_addr, orig->b_size);
            jh->frozen_trigger_set = jh->trigger_set;
            src = tmp;
            copied = true;
        }
        put_be32(src, 0);
    }
    nbh->b_owner_page = virt_to_page(src);
    nbh->b_addr = src;
    nbh->b_size = orig->b_size;
    nbh->b_dev = j->log_bdev;
    nbh->b_blocknr = blocknr;
    // Lets the completion handler get back to the metadata buffer.
    nbh->b_fs_data = orig;
    set_buffer_flag(nbh, BUF_MAPPED);
    set_buffer_flag(nbh, BUF_DIRTY);
    INIT_LIST_HEAD(&nbh->b_assoc_link);
    spin_lock(&j->list_spinlock);
    __jbd2_journal_file_buffer(jh, t, in_logging_ring);
    spin_unlock(&j->list_spinlock);
    // Set under the state lock and cleared by journal_end_copy_io_sync; until then the log write
    // may be reading the live buffer's memory.
    set_buffer_jbit(orig, BUF_LOG_COPY_PENDING);
    jbd_unlock_bh_state(orig);
    *out = nbh;
    return (escape ? 1 : 0) | (copied ? 2 : 0);
}

// Writes the commit block; 0 or the submit error, 1 without a log block.
int journal_submit_commit_record(jbd2_journal* j, jbd2_transaction* t, buffer_head** cbh, u32 crc32_sum) {
    *cbh = nullptr;
    timespec64 now = current_kernel_time64();
    // After an abort no commit block may be written. cbh stays null, and the caller then has
    // nothing to wait for.
    if (is_journal_aborted(j)) return 0;
    buffer_head* bh = jbd2_journal_get_descriptor_buffer(j);
    if (!bh) return 1;
    auto* c = reinterpret_cast<journal_commit_block*>(bh->b_addr);
    put_be32(&c->header.magic, JBD2_MAGIC);
    put_be32(&c->header.block_type, JBD2_COMMIT_BLOCK);
    put_be32(&c->header.sequence, t->seq);
    u64 sec = static_cast<u64>(static_cast<s64>(static_cast<s32>(now.tv_sec)));
    put_be32(reinterpret_cast<u8*>(&c->stamp_sec), static_cast<u32>(sec >> 32));
    put_be32(reinterpret_cast<u8*>(&c->stamp_sec) + 4, static_cast<u32>(sec));
    put_be32(&c->stamp_nsec, static_cast<u32>(now.tv_nsec));
    if (jbd2_has_compat(j, JBD2_FEAT_CHECKSUM_V1)) {
        c->sum_type = JBD2_CRC32_CHKSUM;
        c->sum_size = JBD2_CRC32_CHKSUM_SIZE;
        put_be32(&c->sums[0], crc32_sum);
    }
    // Computed after the other fields have been filled in, because it covers the block.
    if (jbd2_has_csum_v2or3(j)) put_be32(&c->sums[0], jbd2_commit_block_csum(j, bh->b_addr));
    lock_buffer(bh);
    clear_buffer_flag(bh, BUF_DIRTY);
    set_buffer_flag(bh, BUF_UPTODATE);
    bh->b_done = journal_end_buffer_io_sync;
    u32 rw = WRITE_SYNC;
    // The flush puts the log blocks written earlier on stable storage before the commit block, and
    // FUA does the same for the commit block itself. With asynchronous commit the copies may still
    // be in flight, so the caller flushes afterwards instead.
    if ((j->state_flags & JF_USE_FLUSH) && !jbd2_has_incompat(j, JBD2_FEAT_ASYNC_COMMIT)) rw = WRITE_FUA | OP_FLUSH;
    int ret = submit_bh(static_cast<int>(rw), bh);
    *cbh = bh;
    return ret;
}

// Lays out one tag: low half of the block number at 0, flags at 6, high half at 8. Block
// 0x123456789 gives 0x23456789 and 1. The checksum goes in full to 12 with CSUM_V3, otherwise its
// low 16 bits go to 4.
void write_tag(jbd2_journal* j, u8* tag, u64 blocknr, u16 flags, tid_t seq, const void* data) {
    put_be32(tag, static_cast<u32>(blocknr));
    put_be16(tag + 6, flags);
    if (jbd2_has_incompat(j, JBD2_FEAT_64BIT)) put_be32(tag + 8, static_cast<u32>(blocknr >> 32));
    if (jbd2_has_csum_v2or3(j)) {
        u32 csum = jbd2_tag_csum(j, seq, data);
        if (jbd2_has_incompat(j, JBD2_FEAT_CSUM_V3)) put_be32(tag + 12, csum);
        else put_be16(tag + 4, static_cast<u16>(csum));
    }
}

// Drops the commit's reference on a buffer the journal has let go of. A
// truncated page (in no mapping any more) kept its buffers only for the
// journal: free them now rather than leave the page to reclaim.
void release_forgotten_buffer(buffer_head* bh, bool releasable) {
    page* p = bh->b_owner_page;
    // A count of 1 means the commit's reference is the last one. trylock_page comes last, so the
    // page is not left locked when another test fails.
    if (!releasable || buffer_dirty(bh) || atomic_read(&bh->b_refs) != 1 || !p || p->mapping || !trylock_page(p)) {
        __brelse(bh);
        return;
    }
    // Freeing the buffers can drop the page's reference, so one is held until the page is
    // unlocked.
    get_page(p);
    __brelse(bh);
    ignore_result(try_to_free_buffers(p));
    unlock_page(p);
    put_page(p);
}

// Empties the list and returns -EIO if any write failed. It goes on after an error so that each
// buffer is still waited for and released.
int wait_log_list(list_link* list, bool from_end, bool temporary) {
    int err = 0;
    while (!list_empty(list)) {
        list_link* l = from_end ? list->prev : list->next;
        buffer_head* bh = container_of(l, buffer_head, b_assoc_link);
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh)) err = -EIO;
        list_del_init(&bh->b_assoc_link);
        clear_buffer_jbit(bh, BUF_LOG_WRITE);
        if (temporary) free_buffer_head(bh);
        else __brelse(bh);
    }
    return err;
}

}  // namespace

// Takes the running transaction through the phases locked, flushing data, logging, data flushed,
// log flushed, notifying and done, in that order. One must be running and none committing. It
// sleeps in many places, so the caller may hold no spinlock, nor j_checkpoint_mutex, which is
// taken here.
void jbd2_journal_commit_transaction(jbd2_journal* j) {
    LIST_HEAD(log_bufs);
    LIST_HEAD(io_bufs);
    jbd2_run_totals stats = {};
    int err = 0;
    u32 crc32_sum = ~0u;

    // The log was marked empty on disk. The superblock must name a tail again before anything is
    // logged, because recovery starts from what it says.
    if (j->state_flags & JF_LOG_EMPTIED) {
        mutex_lock(&j->j_checkpoint_mutex);
        jbd2_journal_update_sb_log_tail(j, j->tail_tid, j->log_tail, JBD2_WRITE_SYNC_KIND);
        mutex_unlock(&j->j_checkpoint_mutex);
    }
    const size_t tail = jbd2_tail_size(j);
    const size_t tag_bytes = journal_tag_bytes(j);

    BUG_ON(!j->j_running_transaction || j->committing_tx);
    jbd2_transaction* t = j->j_running_transaction;
    write_lock(&j->state_rwlock);
    BUG_ON(t->phase != phase_running);
    t->phase = phase_locked;
    unsigned long lock_time = jiffies;
    // A requested_at of 0 means nobody asked for this commit, so there is no delay to count.
    unsigned long request_delay = t->requested_at ? jdiff(t->requested_at, lock_time) : 0;
    stats.running_total = static_cast<u32>(jdiff(t->started_at, lock_time));
    stats.wait_total = static_cast<u32>(t->longest_wait);

    spin_lock(&t->handle_spinlock);
    while (atomic_read(&t->open_handles)) {
        DEFINE_WAIT(w);
        // The task queues itself before looking at the count again; a handle that closes in
        // between still wakes it. Both locks are dropped for the sleep, as closing handles may
        // need them.
        prepare_to_wait(&j->j_wait_updates, &w, TASK_UNINTERRUPTIBLE);
        if (atomic_read(&t->open_handles)) {
            spin_unlock(&t->handle_spinlock);
            write_unlock(&j->state_rwlock);
            schedule();
            write_lock(&j->state_rwlock);
            spin_lock(&t->handle_spinlock);
        }
        finish_wait(&j->j_wait_updates, &w);
    }
    spin_unlock(&t->handle_spinlock);
    WARN_ON(atomic_read(&t->credits_out) > j->tx_max_blocks);

    // Reservations never dirtied leave the transaction.
    while (t->reserved_ring) {
        journal_head* jh = t->reserved_ring;
        // A saved committed copy is of no use for a buffer this transaction did not change. It is
        // freed under the buffer's state lock, before the refile.
        if (jh->b_committed_data) {
            jbd_lock_bh_state(jh2bh(jh));
            jbd2_free(jh->b_committed_data, jh2bh(jh)->b_size);
            jh->b_committed_data = nullptr;
            jbd_unlock_bh_state(jh2bh(jh));
        }
        jbd2_journal_refile_buffer(j, jh);
    }
    spin_lock(&j->list_spinlock);
    // Releasing buffers that are already home may free old transactions, which lets the tail found
    // further down move further.
    __jbd2_journal_clean_checkpoint_list(j);
    spin_unlock(&j->list_spinlock);
    jbd2_clear_buffer_revoked_flags(j);
    // The next transaction records its revokes in a table of its own, while those of this one are
    // written out below.
    jbd2_journal_switch_revoke_table(j);
    // Reserved credits belong to handles that have not started. They are taken out so that
    // credits_out stands for this transaction's own blocks.
    atomic_sub(atomic_read(&j->reserved_total), &t->credits_out);
    unsigned long flush_start = jiffies;
    stats.locked_total = static_cast<u32>(jdiff(lock_time, flush_start));
    t->phase = phase_flushing_data;
    // Both pointers change under the state lock, so a reader holding it finds t as either running
    // or committing. New handles can start a fresh transaction from here on.
    j->committing_tx = t;
    j->j_running_transaction = nullptr;
    u64 start_ns = static_cast<u64>(ktime_get());
    // Once t is the oldest transaction on the checkpoint ring, this is the block the log tail
    // moves to.
    t->first_log_pos = j->log_head;
    wake_up(&j->j_wait_transaction_locked);
    write_unlock(&j->state_rwlock);

    // Ordered data first.
    spin_lock(&j->list_spinlock);
    for (list_link* l = t->inode_ring.next; l != &t->inode_ring; l = l->next) {
        jbd2_inode* ji = container_of(l, jbd2_inode, link);
        // The list lock is dropped for the write, and the busy bit marks the inode as in use
        // meanwhile. The loop needs it to stay linked so that l->next is valid afterwards.
        set_bit(JI_COMMIT_BUSY, &ji->state_bits);
        address_space* m = ji->host_inode->i_mapping;
        loff_t size = i_size_read(ji->host_inode);
        spin_unlock(&j->list_spinlock);
        // This starts the writes; the waiting is done by the second inode loop, after the metadata
        // has been submitted, so that both run in parallel.
        int e = __filemap_fdatawrite_range(m, 0, size, SYNC_WAIT_ALL);
        if (e && !err) err = e;
        spin_lock(&j->list_spinlock);
        clear_bit(JI_COMMIT_BUSY, &ji->state_bits);
        wake_up(&j->j_wait_done_commit);
    }
    spin_unlock(&j->list_spinlock);
    if (err) {
        jbd2_journal_abort(j, err);
        // Cleared so that a data error is not reported again as an error of the waits below.
        err = 0;
    }

    // Plugged, so that the revoke, descriptor and copy writes, in log
    // order, reach the disk as few large requests.
    blk_plug plug;
    blk_start_plug(&plug);
    jbd2_journal_write_revoke_records(j, t, &log_bufs, WRITE_SYNC);

    write_lock(&j->state_rwlock);
    t->phase = phase_logging;
    write_unlock(&j->state_rwlock);
    unsigned long log_start = jiffies;
    stats.flushing_total = static_cast<u32>(jdiff(flush_start, log_start));
    // Taken before the loop below, which counts credits_out down for each block it logs.
    stats.blocks_sum = static_cast<u32>(atomic_read(&t->credits_out));

    // The metadata: descriptors and the copies they describe.
    buffer_head* descriptor = nullptr;
    u8* tagp = nullptr;
    size_t space_left = 0;
    bool first_tag = false;
    int bufs = 0;
    u32 logged = 0;
    // Each pass takes one buffer off the metadata ring, either onto the logging ring or, after an
    // abort, out through the refile. On failure the loop aborts the journal and goes on, so the
    // abort branch empties what is left.
    while (t->metadata_ring) {
        journal_head* jh = t->metadata_ring;
        if (is_journal_aborted(j)) {
            clear_buffer_jbit(jh2bh(jh), BUF_JOURNAL_DIRTY);
            // The triggers must match the contents that would have been logged: the frozen ones if
            // there is a frozen copy.
            jbd2_trigger_ops* trig = jh->b_frozen_data ? jh->frozen_trigger_set : jh->trigger_set;
            if (trig && trig->on_abort) trig->on_abort(trig, jh2bh(jh));
            jbd2_journal_refile_buffer(j, jh);
            // Copies already collected are on io_bufs and will be waited for, so they are
            // submitted even after an abort, once the ring is empty.
            if (t->metadata_ring || !bufs) continue;
            goto submit;
        }
        if (!descriptor) {
            BUG_ON(bufs);
            descriptor = jbd2_journal_get_descriptor_buffer(j);
            if (!descriptor) {
                jbd2_journal_abort(j, -EIO);
                continue;
            }
            put_be32(descriptor->b_addr, JBD2_MAGIC);
            put_be32(descriptor->b_addr + 4, JBD2_DESCRIPTOR_BLOCK);
            put_be32(descriptor->b_addr + 8, t->seq);
            tagp = reinterpret_cast<u8*>(descriptor->b_addr) + 12;
            // The magic number, block type and sequence take the first 12 bytes.
            space_left = static_cast<size_t>(j->block_size) - 12;
            first_tag = true;
            set_buffer_jbit(descriptor, BUF_LOG_WRITE);
            set_buffer_flag(descriptor, BUF_DIRTY);
            j->io_vector[bufs++] = descriptor;
            jbd2_log_buffer_add(&log_bufs, descriptor);
        }
        {
            u64 blocknr;
            int e = jbd2_journal_next_log_block(j, &blocknr);
            if (e) {
                jbd2_journal_abort(j, e);
                continue;
            }
            // The block has now been taken from the log, so it no longer counts as a claim on free
            // space in __jbd2_log_wait_for_space.
            atomic_dec(&t->credits_out);
            buffer_head* bh = jh2bh(jh);
            // Held while the copy is in flight; the loop that waits for the copies drops it.
            get_bh(bh);
            set_buffer_jbit(bh, BUF_LOG_WRITE);
            buffer_head* tmp;
            int flags = jbd2_journal_write_metadata_buffer(t, jh, &tmp, blocknr);
            if (flags < 0) {
                jbd2_journal_abort(j, flags);
                continue;
            }
            j->io_vector[bufs++] = tmp;
            // Appended in the order in which the buffers join the logging ring; the wait loop
            // pairs the two lists from their ends.
            list_add_tail(&tmp->b_assoc_link, &io_bufs);
            u16 tag_flags = 0;
            if (flags & 1) tag_flags |= JBD2_TAG_ESCAPED;
            if (!first_tag) tag_flags |= JBD2_TAG_SAME_UUID;
            write_tag(j, tagp, bh->b_blocknr, tag_flags, t->seq, tmp->b_addr);
            u8* this_tag = tagp;
            tagp += tag_bytes;
            space_left -= tag_bytes;
            if (first_tag) {
                // The UUID follows the first tag only; later tags carry the same-UUID flag
                // instead.
                memcpy(tagp, j->fs_uuid, 16);
                tagp += 16;
                space_left -= 16;
                first_tag = false;
            }
            // Room is kept for one more tag, a UUID and the checksum tail. With a 4096-byte block,
            // 12-byte tags and a 4-byte tail, 4084 bytes drop to 4056 after the first tag, and the
            // block closes after 337 tags with 24 left, below 32. A full io_vector or an empty
            // ring closes it sooner.
            if (bufs == j->io_vector_len || !t->metadata_ring || space_left < tag_bytes + 16 + tail) {
                // Writes the flags again, now marking the last tag, so that recovery knows where
                // the list ends. The block checksum must follow, as it covers this change.
                put_be16(this_tag + 6, static_cast<u16>(tag_flags | JBD2_TAG_LAST));
                if (tail) put_be32(descriptor->b_addr + j->block_size - 4, jbd2_block_tail_csum(j, descriptor->b_addr));
                goto submit;
            }
            continue;
        }
    submit:
        for (int k = 0; k < bufs; k++) {
            buffer_head* b = j->io_vector[k];
            // The running checksum covers descriptors and copies in log order and ends up in the
            // commit block.
            if (jbd2_has_compat(j, JBD2_FEAT_CHECKSUM_V1))
                crc32_sum = crc32_be(crc32_sum, reinterpret_cast<const u8*>(b->b_addr), b->b_size);
            lock_buffer(b);
            clear_buffer_flag(b, BUF_DIRTY);
            set_buffer_flag(b, BUF_UPTODATE);
            // A copy must also clear the pending bit of its metadata buffer; the descriptor has
            // none behind it.
            b->b_done = b == descriptor ? journal_end_buffer_io_sync : journal_end_copy_io_sync;
            // A failed write is noticed later, when the commit waits and finds the buffer not up
            // to date.
            ignore_result(submit_bh(static_cast<int>(WRITE_SYNC), b));
        }
        cond_resched();
        logged += static_cast<u32>(bufs);
        descriptor = nullptr;
        bufs = 0;
    }

    // Wait for the ordered data.
    spin_lock(&j->list_spinlock);
    for (list_link* l = t->inode_ring.next; l != &t->inode_ring; l = l->next) {
        jbd2_inode* ji = container_of(l, jbd2_inode, link);
        set_bit(JI_COMMIT_BUSY, &ji->state_bits);
        spin_unlock(&j->list_spinlock);
        int e = filemap_fdatawait(ji->host_inode->i_mapping);
        // The wait took the error off the mapping: put it back for the
        // file's own sync to find.
        if (e) set_bit(MAPPING_EIO, &ji->host_inode->i_mapping->flags);
        if (e && !err) err = e;
        spin_lock(&j->list_spinlock);
        clear_bit(JI_COMMIT_BUSY, &ji->state_bits);
    }
    while (!list_empty(&t->inode_ring)) {
        jbd2_inode* ji = container_of(t->inode_ring.next, jbd2_inode, link);
        list_del(&ji->link);
        // An inode that the next transaction has also taken moves to that transaction's ring, so
        // its data is written by that commit too.
        if (ji->next_tx) {
            ji->tx = ji->next_tx;
            ji->next_tx = nullptr;
            list_add(&ji->link, &ji->tx->inode_ring);
        } else {
            ji->tx = nullptr;
            INIT_LIST_HEAD(&ji->link);
        }
    }
    spin_unlock(&j->list_spinlock);
    wake_up(&j->j_wait_done_commit);
    if (err) {
        printk(KERN_WARNING "JBD2: Detected IO errors while flushing file data on %s\n", j->dev_label);
        // Failed file data leaves the metadata sound, so the journal is aborted only when
        // configured to do so.
        if (j->state_flags & JF_ABORT_ON_DATA_ERR) jbd2_journal_abort(j, err);
        err = 0;
    }

    tid_t first_tid;
    u64 first_block;
    // Worked out before the flush and the commit block, but applied after them. By then the home
    // writes this tail relies on have had their chance to leave the disk's cache.
    bool update_tail = jbd2_journal_get_log_tail(j, &first_tid, &first_block);
    write_lock(&j->state_rwlock);
    if (update_tail) {
        u64 freed = first_block - j->log_tail;
        if (first_block < j->log_tail) freed += j->log_end - j->log_first;
        // Each tail update costs a superblock write, so it must free at least a quarter of the
        // log: 2048 blocks for a log of 8192.
        if (freed < j->journal_blocks / 4) update_tail = false;
    }
    WARN_ON(t->phase != phase_logging);
    t->phase = phase_data_flushed;
    write_unlock(&j->state_rwlock);

    // With a separate log device, the flush that goes with the commit block does not reach the
    // filesystem's disk. The file data must be stable there before the commit makes metadata
    // pointing to it valid.
    if (t->data_flush_needed && j->fs_bdev != j->log_bdev && (j->state_flags & JF_USE_FLUSH))
        ignore_result(blkdev_issue_flush(j->fs_bdev, GFP_NOFS, nullptr));
    buffer_head* cbh = nullptr;
    // Asynchronous commit sends the commit block along with the copies instead of waiting for them
    // first.
    if (jbd2_has_incompat(j, JBD2_FEAT_ASYNC_COMMIT)) {
        if (journal_submit_commit_record(j, t, &cbh, crc32_sum)) __jbd2_journal_abort_hard(j);
    }
    // Hands over the requests still held back, since the waits below depend on them.
    blk_finish_plug(&plug);

    // The copies, last submitted first, then the descriptors and revokes.
    while (!list_empty(&io_bufs)) {
        // Waiting for the last one first means fewer wakeups, as the earlier ones are mostly
        // finished by then.
        buffer_head* tmp = container_of(io_bufs.prev, buffer_head, b_assoc_link);
        wait_on_buffer(tmp);
        if (!buffer_uptodate(tmp)) err = -EIO;
        list_del_init(&tmp->b_assoc_link);
        free_buffer_head(tmp);
        // The last buffer of the logging ring belongs to the last copy of io_bufs, as both were
        // filled in the same order.
        journal_head* jh = t->logging_ring->tx_before;
        buffer_head* bh = jh2bh(jh);
        clear_buffer_jbit(bh, BUF_LOG_WRITE);
        BUG_ON(!buffer_jbit(bh, BUF_JOURNAL_DIRTY));
        WARN_ON(buffer_jbit(bh, BUF_LOG_COPY_PENDING));
        // The forget ring collects what the handover loop further down sorts out.
        jbd2_journal_file_buffer(jh, t, in_forget_ring);
        __brelse(bh);
    }
    WARN_ON(t->logging_ring);
    int e = wait_log_list(&log_bufs, true, false);
    if (e && !err) err = e;
    if (err) jbd2_journal_abort(j, err);

    write_lock(&j->state_rwlock);
    WARN_ON(t->phase != phase_data_flushed);
    t->phase = phase_log_flushed;
    write_unlock(&j->state_rwlock);

    // Without asynchronous commit, the commit block goes out only now that the copies, descriptors
    // and revokes have been waited for. Sent earlier, it could vouch for log blocks that never
    // reached the disk.
    if (!jbd2_has_incompat(j, JBD2_FEAT_ASYNC_COMMIT)) {
        if (journal_submit_commit_record(j, t, &cbh, crc32_sum)) __jbd2_journal_abort_hard(j);
    }
    if (cbh) {
        wait_on_buffer(cbh);
        if (!buffer_uptodate(cbh)) err = -EIO;
        __brelse(cbh);
    }
    if (jbd2_has_incompat(j, JBD2_FEAT_ASYNC_COMMIT) && (j->state_flags & JF_USE_FLUSH))
        ignore_result(blkdev_issue_flush(j->log_bdev, GFP_NOFS, nullptr));
    if (err) jbd2_journal_abort(j, err);
    if (update_tail) jbd2_update_log_tail(j, first_tid, first_block);

    WARN_ON(t->metadata_ring || t->cp_ring || t->logging_ring);

    // Hand the logged buffers over to checkpointing.
    spin_lock(&j->list_spinlock);
restart_forget:
    while (t->forget_ring) {
        journal_head* jh = t->forget_ring;
        buffer_head* bh = jh2bh(jh);
        // The state lock comes before the list lock, so the list lock is dropped here and the
        // reference keeps the buffer alive meanwhile.
        get_bh(bh);
        spin_unlock(&j->list_spinlock);
        jbd_lock_bh_state(bh);
        BUG_ON(jh->b_transaction != t);
        // The old committed copy is out of date now that t is in the log. If the buffer was
        // frozen, that frozen copy is the newly committed version and takes its place.
        if (jh->b_committed_data) {
            jbd2_free(jh->b_committed_data, bh->b_size);
            jh->b_committed_data = nullptr;
            if (jh->b_frozen_data) {
                jh->b_committed_data = jh->b_frozen_data;
                jh->b_frozen_data = nullptr;
                jh->frozen_trigger_set = nullptr;
            }
        } else if (jh->b_frozen_data) {
            jbd2_free(jh->b_frozen_data, bh->b_size);
            jh->b_frozen_data = nullptr;
            jh->frozen_trigger_set = nullptr;
        }
        spin_lock(&j->list_spinlock);
        // The copy just logged replaces the one in the older transaction, which no longer needs to
        // wait for this buffer. jh must be off that ring before it can join another.
        if (jh->cp_tx) {
            jh->cp_tx->cp_stats.cp_superseded++;
            __jbd2_journal_remove_checkpoint(jh);
        }
        // The block was freed in this transaction. Unless the next one uses the buffer, its dirty
        // marks go, so that stale contents are not written over a block that may have a new owner.
        if (buffer_jbit(bh, BUF_FREED_IN_TX)) {
            jh->charged = 0;
            if (!jh->b_next_transaction) {
                // Block-device buffers stay mapped: the cache keeps every
                // one of them mapped to its block.
                clear_buffer_jbit(bh, BUF_FREED_IN_TX);
                clear_buffer_jbit(bh, BUF_JOURNAL_DIRTY);
                clear_buffer_flag(bh, BUF_DIRTY);
            }
        }
        bool releasable = false;
        if (buffer_jbit(bh, BUF_JOURNAL_DIRTY)) {
            __jbd2_journal_insert_checkpoint(jh, t);
            // After an abort the contents must not go home. Without the mark, checkpointing sees a
            // clean buffer and just removes it.
            if (is_journal_aborted(j)) clear_buffer_jbit(bh, BUF_JOURNAL_DIRTY);
        } else {
            WARN_ON(buffer_dirty(bh));
            // A buffer the next transaction has taken is still needed, so its page must not be
            // stripped.
            releasable = !jh->b_next_transaction;
        }
        // Passes the buffer on to the next transaction if there is one, or else out of the
        // journal.
        __jbd2_journal_refile_buffer(jh);
        jbd_unlock_bh_state(bh);
        spin_unlock(&j->list_spinlock);
        release_forgotten_buffer(bh, releasable);
        cond_resched();
        spin_lock(&j->list_spinlock);
    }
    spin_unlock(&j->list_spinlock);
    write_lock(&j->state_rwlock);
    spin_lock(&j->list_spinlock);
    // Buffers may have been filed here while the list lock was free. Both locks are held for this
    // test, so nothing can slip in before t joins the ring. The restart keeps the list lock, as
    // the loop expects.
    if (t->forget_ring) {
        write_unlock(&j->state_rwlock);
        goto restart_forget;
    }
    // The newest transaction of the checkpoint ring.
    if (!j->checkpoint_ring) {
        j->checkpoint_ring = t;
        t->cp_after = t->cp_before = t;
    } else {
        jbd2_transaction* first = j->checkpoint_ring;
        t->cp_after = first;
        t->cp_before = first->cp_before;
        first->cp_before->cp_after = t;
        // Joining at the end keeps the oldest transaction at the head, where
        // jbd2_journal_get_log_tail looks.
        first->cp_before = t;
    }
    spin_unlock(&j->list_spinlock);

    WARN_ON(t->phase != phase_log_flushed);
    // The start time is no longer needed, so the field now holds the time the logging ended.
    t->started_at = jiffies;
    stats.logging_total = static_cast<u32>(jdiff(log_start, t->started_at));
    t->phase = phase_notifying;
    j->done_tid = t->seq;
    // t is on the checkpoint ring by now, so jbd2_journal_get_log_tail still finds it.
    j->committing_tx = nullptr;
    u64 commit_ns = static_cast<u64>(ktime_get()) - start_ns;
    // A moving average in which the new commit weighs a quarter: an average of 8 ms followed by a
    // commit of 4 ms gives 7 ms. The first commit sets it directly.
    j->commit_ns_avg = j->commit_ns_avg ? (commit_ns + 3 * j->commit_ns_avg) / 4 : commit_ns;
    // Copied out because t may be freed before these are used for the last time.
    tid_t seq = t->seq;
    bool requested = t->requested_at != 0;
    u32 handles = static_cast<u32>(atomic_read(&t->handles_total));
    write_unlock(&j->state_rwlock);

    // Called without the locks. t cannot be freed meanwhile, since
    // __jbd2_journal_remove_checkpoint frees nothing before phase_done.
    if (j->on_commit_done) j->on_commit_done(j, t);

    write_lock(&j->state_rwlock);
    j->notified_tid = seq;
    // The phase and the rings are looked at under the same lock as in
    // __jbd2_journal_remove_checkpoint, so exactly one side frees t: this one if the rings are
    // already empty, otherwise whoever removes the last buffer.
    spin_lock(&j->list_spinlock);
    t->phase = phase_done;
    if (!t->cp_ring && !t->cp_io_ring) {
        __jbd2_journal_drop_transaction(j, t);
        jbd2_journal_free_transaction(t);
    }
    spin_unlock(&j->list_spinlock);
    write_unlock(&j->state_rwlock);
    wake_up(&j->j_wait_done_commit);

    // The figures were gathered in a local and are added in one go, so this lock is held briefly
    // and t, possibly freed, is not needed.
    spin_lock(&j->stats_spinlock);
    jbd2_run_totals& r = j->run_totals;
    r.tx_count++;
    if (requested) {
        r.tx_requested++;
        r.request_delay_total += static_cast<u32>(request_delay);
    }
    r.wait_total += stats.wait_total;
    r.running_total += stats.running_total;
    r.locked_total += stats.locked_total;
    r.flushing_total += stats.flushing_total;
    r.logging_total += stats.logging_total;
    r.handles_sum += handles;
    r.blocks_sum += stats.blocks_sum;
    r.logged_blocks_sum += logged;
    spin_unlock(&j->stats_spinlock);
}
