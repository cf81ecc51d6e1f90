// Journal recovery: a scan that finds where the valid log ends (checking
// the commit checksums), a pass that collects the revoke records, and a
// replay that copies every logged block not revoked to its home.
#include <ulvek/blkdev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/errno.h>
#include <ulvek/sched.h>

#include "jbd2_int.h"

namespace {

// The order matters: the scan sets end_tid, which bounds the other two passes, and the revoke pass
// must fill the revoke table before replay consults it.
enum pass_kind { PASS_SCAN = 0, PASS_REVOKE = 1, PASS_REPLAY = 2 };

// One instance is handed through all three passes. end_tid is the first transaction not to be
// replayed, and zero means the scan has not found an end yet.
struct recovery_state {
    tid_t first_tid;
    tid_t end_tid;
    int replayed;
    int revoke_records;
    int revoked_skips;
};

// Reads ahead from log block n, up to 128 KiB, in groups of 8.
void do_readahead(jbd2_journal* j, u64 start) {
    // The window is fixed in bytes, so the block count depends on the block size: with 4096-byte
    // blocks it is 131072 / 4096 = 32 blocks, at most four full groups. It is clipped at the end
    // of the journal and does not wrap.
    u64 max = start + 131072 / static_cast<u64>(j->block_size);
    if (max > j->journal_blocks) max = j->journal_blocks;
    buffer_head* bufs[8];
    int nbufs = 0;
    for (u64 n = start; n < max; n++) {
        u64 blocknr;
        if (jbd2_journal_bmap(j, n, &blocknr)) {
            printk(KERN_ERR "JBD2: bad block at offset %u\n", static_cast<u32>(n));
            break;
        }
        buffer_head* bh = __getblk(j->log_bdev, blocknr, static_cast<unsigned>(j->block_size));
        if (!bh) break;
        // Buffers that are current or locked, and so perhaps already being read, need no request.
        // Their reference is dropped at once, while queued ones keep theirs until the group is
        // submitted.
        if (!buffer_uptodate(bh) && !buffer_locked(bh)) {
            bufs[nbufs++] = bh;
            if (nbufs == 8) {
                ll_rw_block(0, nbufs, bufs);
                for (int k = 0; k < nbufs; k++) brelse(bufs[k]);
                nbufs = 0;
            }
        } else {
            brelse(bh);
        }
    }
    // Submits the last partial group. The early exits above also land here, so buffers collected
    // before a failed mapping or lookup are still read and released.
    if (nbufs) {
        ll_rw_block(0, nbufs, bufs);
        for (int k = 0; k < nbufs; k++) brelse(bufs[k]);
    }
}

// On success the caller owns a reference to an up-to-date buffer and must brelse it. On any
// failure *out stays null and there is nothing to release.
int jread(buffer_head** out, jbd2_journal* j, u64 n) {
    *out = nullptr;
    if (n >= j->journal_blocks) {
        printk(KERN_ERR "JBD2: corrupted journal superblock\n");
        return -EIO;
    }
    u64 blocknr;
    int err = jbd2_journal_bmap(j, n, &blocknr);
    if (err) {
        printk(KERN_ERR "JBD2: bad block at offset %u\n", static_cast<u32>(n));
        return err;
    }
    buffer_head* bh = __getblk(j->log_bdev, blocknr, static_cast<unsigned>(j->block_size));
    if (!bh) return -ENOMEM;
    if (!buffer_uptodate(bh)) {
        // Read-ahead starts only from a buffer that was never requested before, so a sequential
        // walk does not launch a new window for each block.
        if (!buffer_flag(bh, BUF_REQUESTED)) do_readahead(j, n);
        // Read-ahead may have been cut short: read this one if nobody is.
        if (!buffer_uptodate(bh)) {
            lock_buffer(bh);
            // The state is tested again under the lock, because a read started elsewhere may have
            // finished while this caller waited for it.
            if (!buffer_uptodate(bh)) {
                // The result can be ignored because the up-to-date test after the wait decides
                // success, whoever issued the read.
                ignore_result(bh_submit_read(bh));
            } else {
                unlock_buffer(bh);
            }
        }
        wait_on_buffer(bh);
    }
    if (!buffer_uptodate(bh)) {
        printk(KERN_ERR "JBD2: Failed to read block at offset %u\n", static_cast<u32>(n));
        brelse(bh);
        return -EIO;
    }
    *out = bh;
    return 0;
}

// The log block after n, wrapping from the end of the log to its start.
u64 wrap(const jbd2_journal* j, u64 n) {
    // One subtraction is enough only while n overshoots by less than a full lap. With log_first 1
    // and log_end 1024, block 1024 becomes 1 and 1026 becomes 3.
    if (n >= j->log_end) n -= j->log_end - j->log_first;
    return n;
}

// The checksum sits in the last four bytes of the block. Journals without the v2 or v3 feature
// have none, so every block passes.
bool jbd2_descr_block_csum_verify(jbd2_journal* j, const void* block) {
    if (!jbd2_has_csum_v2or3(j)) return true;
    const u8* b = static_cast<const u8*>(block);
    return get_be32(b + j->block_size - 4) == jbd2_block_tail_csum(j, b);
}

// Revoke blocks carry the same tail as descriptors.
bool jbd2_revoke_block_csum_verify(jbd2_journal* j, const void* block) { return jbd2_descr_block_csum_verify(j, block); }

// Unlike descriptors, a commit block keeps its checksum at byte 16 near the front, not in a tail.
bool jbd2_commit_block_csum_verify(jbd2_journal* j, const void* block) {
    if (!jbd2_has_csum_v2or3(j)) return true;
    const u8* b = static_cast<const u8*>(block);
    return get_be32(b + 16) == jbd2_commit_block_csum(j, b);
}

// The sequence number goes into the sum along with the data. A v3 tag has room for all 32 bits at
// byte 12, otherwise only the low half is kept at byte 4: 0x12345678 is compared as 0x5678.
bool jbd2_block_tag_csum_verify(jbd2_journal* j, const u8* tag, const void* data, tid_t seq) {
    if (!jbd2_has_csum_v2or3(j)) return true;
    u32 csum = jbd2_tag_csum(j, seq, data);
    if (jbd2_has_incompat(j, JBD2_FEAT_CSUM_V3)) return get_be32(tag + 12) == csum;
    return get_be16(tag + 4) == static_cast<u16>(csum);
}

// The number of tags (logged blocks) a descriptor describes.
int count_tags(jbd2_journal* j, const u8* block) {
    size_t tag_bytes = journal_tag_bytes(j);
    size_t limit = static_cast<size_t>(j->block_size) - jbd2_tail_size(j);
    size_t off = sizeof(journal_block_header);
    int nr = 0;
    // Tags vary in stride, since one without the SAME_UUID flag is followed by a 16-byte UUID. The
    // walk ends at the LAST flag or when no whole tag fits before the tail, so even a damaged
    // block gives a bounded count. It must step exactly as the replay loop does.
    while (off + tag_bytes <= limit) {
        u16 flags = get_be16(block + off + 6);
        nr++;
        off += tag_bytes;
        if (!(flags & JBD2_TAG_SAME_UUID)) off += 16;
        if (flags & JBD2_TAG_LAST) break;
    }
    return nr;
}

u64 tag_block(const jbd2_journal* j, const u8* tag) {
    u64 block = get_be32(tag);
    // The high half is read only with the 64-bit feature. High word 1 and low word 5 give block
    // 4294967301.
    if (jbd2_has_incompat(j, JBD2_FEAT_64BIT)) block |= static_cast<u64>(get_be32(tag + 8)) << 32;
    return block;
}

// Whether log block n starts transaction `seq` (a read error counts as
// yes: nothing is taken for the log's end on a guess).
bool log_goes_on(jbd2_journal* j, u64 n, tid_t seq) {
    buffer_head* bh;
    if (jread(&bh, j, n)) return true;
    const u8* b = reinterpret_cast<const u8*>(bh->b_addr);
    bool on = get_be32(b) == JBD2_MAGIC && get_be32(b + 8) == seq;
    brelse(bh);
    return on;
}

int scan_revoke_records(jbd2_journal* j, buffer_head* bh, tid_t seq, recovery_state* info) {
    const u8* b = reinterpret_cast<const u8*>(bh->b_addr);
    if (!jbd2_revoke_block_csum_verify(j, b)) return -EINVAL;
    // A damaged count must not take the walk past the block (or into the
    // checksum tail).
    u32 used = get_be32(b + 12);
    u32 limit = static_cast<u32>(j->block_size) - jbd2_tail_size(j);
    if (used > limit) return -EINVAL;
    u32 rsize = jbd2_has_incompat(j, JBD2_FEAT_64BIT) ? 8 : 4;
    // The count in the header is a byte offset that includes the header itself. With a 16-byte
    // header, 8-byte records and used at 32, the offsets 16 and 24 are read, giving two records.
    for (u32 off = sizeof(journal_revoke_header); off + rsize <= used; off += rsize) {
        u64 block = rsize == 8 ? (static_cast<u64>(get_be32(b + off)) << 32) | get_be32(b + off + 4) : get_be32(b + off);
        int err = jbd2_journal_set_revoke(j, block, seq);
        if (err) return err;
        info->revoke_records++;
    }
    return 0;
}

// Walks the log from the superblock's start, keeping next_commit_id as the transaction expected
// and next_log_block as the next block to read. Each block's reference must be dropped on every
// path out of an iteration. Returns 0 or a negative error. A damaged transaction may instead be
// reported through corrupt_tid, with the scan still returning 0.
int do_one_pass(jbd2_journal* j, recovery_state* info, pass_kind pass) {
    journal_disk_super* sb = j->super_data;
    tid_t next_commit_id = be32_to_cpu(sb->start_sequence);
    u64 next_log_block = be32_to_cpu(sb->start_block);
    if (pass == PASS_SCAN) info->first_tid = next_commit_id;
    // Running v1 checksum of one transaction, gathered over its descriptors and their data blocks
    // and reset after its commit block.
    u32 crc32_sum = ~0u;
    unsigned tail = 0;
    bool block_error = false;
    int success = 0;
    bool torn_tid_valid = false;  // a descriptor of torn_tid failed its checksum (scan pass)
    tid_t torn_tid = 0;
    u64 torn_block = 0;
    const size_t tag_bytes = journal_tag_bytes(j);
    const bool v1_sums = jbd2_has_compat(j, JBD2_FEAT_CHECKSUM_V1);
    const bool async = jbd2_has_incompat(j, JBD2_FEAT_ASYNC_COMMIT);
    const u64 fs_blocks = static_cast<u64>(i_size_read(j->fs_bdev->bd_inode)) / static_cast<u64>(j->block_size);

    for (;;) {
        cond_resched();
        // end_tid is exclusive: with a start of 10 and end_tid of 13, transactions 10, 11 and 12
        // are processed.
        if (pass != PASS_SCAN && !tid_gt(info->end_tid, next_commit_id)) break;
        buffer_head* bh;
        int err = jread(&bh, j, next_log_block);
        if (err) return err;
        next_log_block = wrap(j, next_log_block + 1);
        const u8* b = reinterpret_cast<const u8*>(bh->b_addr);
        // This is the normal end of the log. Blocks left from an earlier lap can carry the magic
        // number, but their sequence number does not match the one expected.
        if (get_be32(b) != JBD2_MAGIC || get_be32(b + 8) != next_commit_id) {
            brelse(bh);
            break;
        }
        u32 type = get_be32(b + 4);
        if (type == JBD2_DESCRIPTOR_BLOCK) {
            if (jbd2_has_csum_v2or3(j)) {
                tail = 4;
                if (!jbd2_descr_block_csum_verify(j, b)) {
                    // The power failing while the descriptor of a transaction
                    // that never committed was written leaves it torn: the
                    // log ends there. Its commit block is written only once
                    // the descriptor is on the disk, so a commit of this
                    // transaction further on means real damage.
                    if (pass == PASS_SCAN && !torn_tid_valid) {
                        torn_tid_valid = true;
                        torn_tid = next_commit_id;
                        torn_block = next_log_block;
                        // Steps over the data blocks to look for a commit block. next_commit_id
                        // stays as it is, so if no commit turns up the scan ends with this
                        // transaction as end_tid and the later passes stop before it.
                        next_log_block = wrap(j, next_log_block + static_cast<u64>(count_tags(j, b)));
                        brelse(bh);
                        continue;
                    }
                    printk(KERN_ERR "JBD2: Invalid checksum recovering block %lu in log\n",
                           static_cast<unsigned long>(next_log_block));
                    brelse(bh);
                    return -EIO;
                }
            }
            // The v1 sum covers the logged data too, so the scan has to read those blocks here.
            // Once end_tid is set, summing is pointless and the blocks are merely skipped below.
            if (pass == PASS_SCAN && v1_sums && !info->end_tid) {
                int n = count_tags(j, b);
                crc32_sum = crc32_be(crc32_sum, b, static_cast<size_t>(j->block_size));
                for (int k = 0; k < n; k++) {
                    buffer_head* obh;
                    u64 io_block = next_log_block;
                    next_log_block = wrap(j, next_log_block + 1);
                    err = jread(&obh, j, io_block);
                    if (err) {
                        printk(KERN_ERR "JBD2: IO error %d recovering block %lu in log\n", err,
                               static_cast<unsigned long>(io_block));
                        break;
                    }
                    crc32_sum = crc32_be(crc32_sum, reinterpret_cast<const u8*>(obh->b_addr),
                                         static_cast<size_t>(j->block_size));
                    brelse(obh);
                }
                brelse(bh);
                continue;
            }
            if (pass != PASS_REPLAY) {
                next_log_block = wrap(j, next_log_block + static_cast<u64>(count_tags(j, b)));
                brelse(bh);
                continue;
            }
            // Replay the blocks this descriptor describes.
            size_t off = sizeof(journal_block_header);
            size_t limit = static_cast<size_t>(j->block_size) - tail;
            while (off + tag_bytes <= limit) {
                const u8* tag = b + off;
                u16 flags = get_be16(tag + 6);
                u64 io_block = next_log_block;
                // Advances before the read is tried, so tags and log blocks stay paired even when
                // one block fails.
                next_log_block = wrap(j, next_log_block + 1);
                buffer_head* obh;
                err = jread(&obh, j, io_block);
                if (err) {
                    // The error is remembered but the loop goes on, so the remaining good blocks
                    // still reach their homes.
                    success = err;
                    printk(KERN_ERR "JBD2: IO error %d recovering block %ld in log\n", err,
                           static_cast<long>(io_block));
                } else {
                    u64 blocknr = tag_block(j, tag);
                    if (blocknr >= fs_blocks) {
                        // A damaged tag must not send the copy past the device.
                        brelse(obh);
                        success = -EIO;
                        printk(KERN_ERR "JBD2: block %llu in log is past the end of %s\n", blocknr, j->dev_label);
                        block_error = true;
                    } else if (jbd2_journal_test_revoke(j, blocknr, next_commit_id)) {
                        brelse(obh);
                        info->revoked_skips++;
                    } else if (!jbd2_block_tag_csum_verify(j, tag, obh->b_addr, next_commit_id)) {
                        brelse(obh);
                        success = -EIO;
                        printk(KERN_ERR "JBD2: Invalid checksum recovering block %llu in log\n", blocknr);
                        block_error = true;
                    } else {
                        // The home block is not read first, because the copy replaces all of it.
                        // That is also why it can be marked up to date afterwards.
                        buffer_head* nbh = __getblk(j->fs_bdev, blocknr, static_cast<unsigned>(j->block_size));
                        if (!nbh) {
                            printk(KERN_ERR "JBD2: Out of memory during recovery.\n");
                            brelse(obh);
                            brelse(bh);
                            return -ENOMEM;
                        }
                        lock_buffer(nbh);
                        memcpy(nbh->b_addr, obh->b_addr, static_cast<size_t>(j->block_size));
                        // Data that itself began with the magic number had that word altered in
                        // the log so it could not pass for a journal header. It is put back here.
                        if (flags & JBD2_TAG_ESCAPED) put_be32(nbh->b_addr, JBD2_MAGIC);
                        set_buffer_flag(nbh, BUF_UPTODATE);
                        mark_buffer_dirty(nbh);
                        info->replayed++;
                        unlock_buffer(nbh);
                        brelse(obh);
                        brelse(nbh);
                    }
                }
                off += tag_bytes;
                if (!(flags & JBD2_TAG_SAME_UUID)) off += 16;
                if (flags & JBD2_TAG_LAST) break;
            }
            brelse(bh);
            continue;
        }
        if (type == JBD2_COMMIT_BLOCK) {
            if (torn_tid_valid && torn_tid == next_commit_id) {
                printk(KERN_ERR "JBD2: Invalid checksum recovering block %lu in log\n",
                       static_cast<unsigned long>(torn_block));
                brelse(bh);
                return -EIO;
            }
            if (pass == PASS_SCAN && v1_sums) {
                if (info->end_tid) {
                    j->corrupt_tid = info->end_tid;
                    brelse(bh);
                    // next_commit_id is not advanced, so the following transaction's blocks fail
                    // the sequence test and end the scan.
                    continue;
                }
                const auto* cb = reinterpret_cast<const journal_commit_block*>(b);
                u32 found = be32_to_cpu(cb->sums[0]);
                bool good = found == crc32_sum && cb->sum_type == JBD2_CRC32_CHKSUM &&
                            cb->sum_size == JBD2_CRC32_CHKSUM_SIZE;
                // A commit block with all three checksum fields zero carries no v1 checksum and is
                // accepted.
                bool zero = !cb->sum_type && !cb->sum_size && !cb->sums[0];
                if (!good && !zero) {
                    info->end_tid = next_commit_id;
                    // With async commit the scan carries on past the bad commit block. If another
                    // commit block follows, the branch above records the failure in corrupt_tid;
                    // if none does, the log simply ends here.
                    if (!async) {
                        j->corrupt_tid = next_commit_id;
                        brelse(bh);
                        continue;
                    }
                }
                crc32_sum = ~0u;
            }
            if (pass == PASS_SCAN && !jbd2_commit_block_csum_verify(j, b)) {
                info->end_tid = next_commit_id;
                if (!async) {
                    // A commit block torn by a power cut is the log's last
                    // write: its transaction never committed. Only when the
                    // next transaction follows is the damage real.
                    if (log_goes_on(j, next_log_block, next_commit_id + 1)) j->corrupt_tid = next_commit_id;
                    brelse(bh);
                    continue;
                }
            }
            brelse(bh);
            // Only a commit block moves the walk to the next transaction, so one without a commit
            // is never counted as complete.
            next_commit_id++;
            continue;
        }
        if (type == JBD2_REVOKE_BLOCK) {
            // Revoke blocks have no data blocks after them, so the other passes need only drop the
            // buffer.
            if (pass != PASS_REVOKE) {
                brelse(bh);
                continue;
            }
            err = scan_revoke_records(j, bh, next_commit_id, info);
            brelse(bh);
            if (err) return err;
            continue;
        }
        brelse(bh);
        break;
    }

    if (pass == PASS_SCAN) {
        // Without a bad commit, the end is the first transaction lacking a commit block. If 10 and
        // 11 committed and 12 did not, end_tid becomes 12.
        if (!info->end_tid) info->end_tid = next_commit_id;
    } else if (info->end_tid != next_commit_id) {
        printk(KERN_ERR "JBD2: recovery pass %d ended at transaction %u, expected %u\n", pass, next_commit_id,
               info->end_tid);
        if (!success) success = -EIO;
    }
    if (block_error && !success) success = -EIO;
    return success;
}

}  // namespace

int jbd2_journal_recover(jbd2_journal* j) {
    journal_disk_super* sb = j->super_data;
    // A start block of zero means the log is empty, so there is nothing to scan. Zero needs no
    // byte swapping.
    if (!sb->start_block) {
        j->next_tid = be32_to_cpu(sb->start_sequence) + 1;
        return 0;
    }
    recovery_state info = {};
    int err = do_one_pass(j, &info, PASS_SCAN);
    if (!err) err = do_one_pass(j, &info, PASS_REVOKE);
    if (!err) err = do_one_pass(j, &info, PASS_REPLAY);
    // Skips one number past the end. If transaction 12 was left unfinished, its blocks may still
    // lie in the log, and starting at 13 keeps them from matching a new transaction.
    j->next_tid = info.end_tid + 1;
    jbd2_journal_clear_revoke(j);
    // Runs even after a failed pass, so blocks already copied are written out. The first error is
    // the one returned.
    int err2 = sync_blockdev(j->fs_bdev);
    if (!err) err = err2;
    // Writing the blocks may only bring them as far as the drive's volatile cache. The flush makes
    // the replayed data durable before the caller goes on.
    if (j->state_flags & JF_USE_FLUSH) {
        err2 = blkdev_issue_flush(j->fs_bdev, GFP_KERNEL, nullptr);
        if (!err) err = err2;
    }
    return err;
}

// Runs only the scan, to learn which sequence numbers the log has used. Nothing is copied home, so
// the logged changes are dropped.
int jbd2_journal_skip_recovery(jbd2_journal* j) {
    recovery_state info = {};
    int err = do_one_pass(j, &info, PASS_SCAN);
    if (err) {
        printk(KERN_ERR "JBD2: error %d scanning journal\n", err);
        // After a failed scan the end is unknown, so the number already held is just moved on by
        // one.
        j->next_tid++;
    } else {
        j->next_tid = info.end_tid + 1;
    }
    j->log_tail = 0;
    return err;
}
