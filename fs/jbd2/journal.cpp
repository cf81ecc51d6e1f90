// The journal object: creation on a device or a journal inode, the
// superblock's checks and load, the log reset, wiping, destruction, the
// superblock writes, features, errors and the block-copy allocator.
#include <ulvek/blkdev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/crc32.h>
#include <ulvek/crypto.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/genhd.h>
#include <ulvek/init.h>
#include <ulvek/log2.h>
#include <ulvek/mm.h>
#include <ulvek/proc_fs.h>
#include <ulvek/sched.h>
#include <ulvek/vmalloc.h>

#include "jbd2_int.h"

namespace {

// Builds a journal object on a block device or on an inode, brings it into use, keeps its
// superblock up to date and tears it down. Both init calls only look up the superblock buffer;
// jbd2_journal_load then reads and checks it, runs recovery, resets the log and starts the
// journal's thread. super_data points into that buffer, so feature, tail and error changes are
// edits in place, which jbd2_write_superblock checksums and sends to disk. JF_ABORTED stands from
// creation until a load has succeeded. The block-copy caches are shared by the journals and picked
// by size.
constinit kmem_cache* jbd2_slab[8];
constexpr const char* jbd2_slab_names[8] = {"jbd2_1k", "jbd2_2k", "jbd2_4k", "jbd2_8k",
                                            "jbd2_16k", "jbd2_32k", "jbd2_64k", "jbd2_128k"};
DEFINE_MUTEX(jbd2_slab_create_mutex);
constinit proc_dir_entry* proc_jbd2_stats;

// Block-copy cache index of a size below or above a page.
int slab_index(size_t size) {
    // Rounds up to the next power of two and counts from 1 KiB: 1024 gives 9 + 1 - 10 = 0, 2048
    // gives 1, and 3000 gives 2, the 4 KiB cache. Sizes under 1 KiB come out negative and share
    // index 0.
    int i = static_cast<int>(ilog2(static_cast<u32>(size - 1)) + 1) - 10;
    return i < 0 ? 0 : i;
}

// Makes the cache for one block size on first use. A page-sized block needs none, since jbd2_alloc
// takes whole pages for it. Index 7 is 128 KiB, the largest size accepted.
int jbd2_journal_create_slab(size_t size) {
    if (size == PAGE_SIZE) return 0;
    int i = slab_index(size);
    if (i > 7) return -EINVAL;
    // The test and the creation sit under one mutex, so two journals loading at once with the same
    // block size end up sharing one cache.
    mutex_lock(&jbd2_slab_create_mutex);
    if (!jbd2_slab[i]) {
        size_t bytes = static_cast<size_t>(1) << (i + 10);
        jbd2_slab[i] = kmem_cache_create(jbd2_slab_names[i], bytes, bytes, 0, nullptr);
    }
    bool ok = jbd2_slab[i] != nullptr;
    mutex_unlock(&jbd2_slab_create_mutex);
    if (!ok) {
        printk(KERN_EMERG "JBD2: no memory for jbd2_slab cache\n");
        return -ENOMEM;
    }
    return 0;
}

// "sda1" for /dev/sda1, with every "/" made "!" so it can name a file.
void make_label(jbd2_journal* j, bdev* b, unsigned long ino) {
    char name[BDEVNAME_SIZE];
    bdevname(b, name);
    if (ino) snprintf(j->dev_label, sizeof(j->dev_label), "%s-%lu", name, ino);
    else snprintf(j->dev_label, sizeof(j->dev_label), "%s", name);
    for (char* p = j->dev_label; *p; p++)
        if (*p == '/') *p = '!';
}

// kzalloc leaves the other fields zero, and later code relies on it: format_level 0 means the
// superblock has not been checked yet, and a null log_inode means the log lies directly on a
// device.
jbd2_journal* journal_init_common() {
    auto* j = static_cast<jbd2_journal*>(kzalloc(sizeof(jbd2_journal), GFP_KERNEL));
    if (!j) return nullptr;
    init_waitqueue_head(&j->j_wait_transaction_locked);
    init_waitqueue_head(&j->j_wait_done_commit);
    init_waitqueue_head(&j->j_wait_commit);
    init_waitqueue_head(&j->j_wait_updates);
    init_waitqueue_head(&j->j_wait_reserved);
    mutex_init(&j->j_barrier);
    mutex_init(&j->j_checkpoint_mutex);
    spin_lock_init(&j->revoke_spinlock);
    spin_lock_init(&j->list_spinlock);
    spin_lock_init(&j->stats_spinlock);
    rwlock_init(&j->state_rwlock);
    atomic_set(&j->reserved_total, 0);
    j->commit_period = 5 * HZ;
    j->batch_max_us = 15000;
    j->batch_min_us = 0;
    // A new journal counts as aborted until jbd2_journal_load clears the flag as one of its last
    // steps, so one that fails to load stays unusable.
    j->state_flags = JF_ABORTED;
    if (jbd2_journal_init_revoke(j, 256)) {
        kfree(j);
        return nullptr;
    }
    return j;
}

// The /proc entries, io_vector and superblock buffer shared by both kinds
// of journal; false (with everything undone) on failure.
bool journal_init_tail(jbd2_journal* j, const char* op, u64 sb_block) {
    jbd2_stats_proc_init(j);
    j->io_vector_len = j->block_size / 12;
    j->io_vector = static_cast<buffer_head**>(kmalloc(j->io_vector_len * sizeof(buffer_head*), GFP_KERNEL));
    if (!j->io_vector) {
        printk(KERN_ERR "%s: Can't allocate bhs for commit thread\n", op);
        goto fail;
    }
    // This only obtains the buffer; the read waits until journal_get_superblock finds it not up to
    // date.
    j->super_buffer = __getblk(j->log_bdev, sb_block, static_cast<unsigned>(j->block_size));
    if (!j->super_buffer) {
        printk(KERN_ERR "%s: Cannot get buffer for journal superblock\n", op);
        goto fail;
    }
    j->super_data = reinterpret_cast<journal_disk_super*>(j->super_buffer->b_addr);
    return true;
// The journal itself is freed here too, so the callers must return at once without touching it.
// io_vector may still be null, which kfree accepts.
fail:
    kfree(j->io_vector);
    jbd2_stats_proc_exit(j);
    jbd2_journal_destroy_revoke(j);
    kfree(j);
    return false;
}

// The sum covers the superblock with its own checksum field as zero. Working on a stack copy keeps
// the live buffer unchanged. The seed is ~0 and not uuid_seed, because the seed is itself derived
// from the superblock.
u32 sb_csum(const jbd2_journal* j, const journal_disk_super* sb) {
    journal_disk_super copy;
    memcpy(&copy, sb, sizeof(copy));
    copy.checksum = 0;
    return jbd2_chksum(j, ~0u, &copy, sizeof(copy));
}

// May be called repeatedly: the first success is kept in the journal until jbd2_journal_destroy
// frees it. It must succeed before jbd2_chksum is used on this journal.
int get_crc32c(jbd2_journal* j) {
    if (j->crc32c_tfm) return 0;
    crypto_shash* tfm = crypto_alloc_shash("crc32c", 0, 0);
    if (IS_ERR(tfm)) {
        printk(KERN_ERR "JBD2: Cannot load crc32c driver.\n");
        return static_cast<int>(PTR_ERR(tfm));
    }
    j->crc32c_tfm = tfm;
    return 0;
}

// Both pointers are cleared because others test them: jbd2_journal_destroy skips its superblock
// work without super_buffer, and jbd2_journal_update_sb_errno returns when super_data is null.
void put_super_buffer(jbd2_journal* j) {
    brelse(j->super_buffer);
    j->super_buffer = nullptr;
    j->super_data = nullptr;
}

// The superblock check: once passed, the buffer carries sb_verified.
int journal_get_superblock(jbd2_journal* j) {
    buffer_head* bh = j->super_buffer;
    if (!bh) return -EINVAL;
    // A load, a wipe and a feature query may each come first, so all of them go through here and
    // only the first one pays for the read and the checks. A failed check drops the buffer, and
    // later calls then get -EINVAL.
    if (buffer_jbit(bh, BUF_SB_VERIFIED)) return 0;
    journal_disk_super* sb = j->super_data;
    int err = -EINVAL;
    if (!buffer_uptodate(bh)) {
        lock_buffer(bh);
        bh->b_done = end_buffer_read_sync;
        get_bh(bh);
        // The submit result can be ignored because success is judged by the up-to-date flag once
        // the wait is over.
        ignore_result(submit_bh(0, bh));
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh)) {
            printk(KERN_ERR "JBD2: IO error reading journal superblock\n");
            err = -EIO;
            goto fail;
        }
    }
    if (be32_to_cpu(sb->header.magic) != JBD2_MAGIC ||
        be32_to_cpu(sb->block_size) != static_cast<u32>(j->block_size)) {
        printk(KERN_WARNING "JBD2: no valid journal superblock found\n");
        goto fail;
    }
    switch (be32_to_cpu(sb->header.block_type)) {
    case JBD2_SUPERBLOCK_V1: j->format_level = 1; break;
    case JBD2_SUPERBLOCK_V2: j->format_level = 2; break;
    default: printk(KERN_WARNING "JBD2: unrecognised superblock format ID\n"); goto fail;
    }
    {
        // The superblock may use less than the space given but not more. With 8192 blocks
        // available, a total of 4096 shrinks journal_blocks to 4096, while 16384 is refused.
        u64 total = be32_to_cpu(sb->total_blocks);
        if (total < j->journal_blocks) j->journal_blocks = total;
        else if (total > j->journal_blocks) {
            printk(KERN_WARNING "JBD2: journal file too short\n");
            goto fail;
        }
    }
    // Block 0 of the journal holds the superblock, so the log can't start there. Zero reads the
    // same in either byte order, so that test needs no conversion.
    if (!sb->first_log_block || be32_to_cpu(sb->first_log_block) >= j->journal_blocks) {
        printk(KERN_WARNING "JBD2: Invalid start block of journal: %u\n", be32_to_cpu(sb->first_log_block));
        goto fail;
    }
    if (j->format_level == 2) {
        u32 incompat = be32_to_cpu(sb->incompat_features);
        bool v2 = incompat & JBD2_FEAT_CSUM_V2, v3 = incompat & JBD2_FEAT_CSUM_V3;
        if (v2 && v3) {
            printk(KERN_ERR "JBD2: Can't enable checksumming v2 and v3 at the same time!\n");
            goto fail;
        }
        if (v2 || v3) {
            if (be32_to_cpu(sb->compat_features) & JBD2_FEAT_CHECKSUM_V1) {
                printk(KERN_ERR "JBD2: Can't enable checksumming v1 and v2/3 at the same time!\n");
                goto fail;
            }
            if (sb->checksum_type != JBD2_CRC32C_CHKSUM) {
                printk(KERN_ERR "JBD2: Unknown checksum type\n");
                goto fail;
            }
            // The driver has to be there before sb_csum can run. Success leaves err at 0, so it is
            // set back to -EINVAL for the checksum test that follows.
            err = get_crc32c(j);
            if (err) goto fail;
            err = -EINVAL;
            if (be32_to_cpu(sb->checksum) != sb_csum(j, sb)) {
                printk(KERN_ERR "JBD2: journal checksum error\n");
                goto fail;
            }
            // Every block and tag checksum starts from this value, which ties the sums to this
            // journal's uuid.
            j->uuid_seed = jbd2_chksum(j, ~0u, sb->uuid, sizeof(sb->uuid));
        }
    }
    set_buffer_jbit(bh, BUF_SB_VERIFIED);
    return 0;
fail:
    put_super_buffer(j);
    return err;
}

// Copies the checked superblock's log position and error into memory. It can run again, as after a
// wipe, and then picks up whatever the buffer holds by that time.
int load_superblock(jbd2_journal* j) {
    int err = journal_get_superblock(j);
    if (err) return err;
    journal_disk_super* sb = j->super_data;
    j->tail_tid = be32_to_cpu(sb->start_sequence);
    j->log_tail = be32_to_cpu(sb->start_block);
    j->log_first = be32_to_cpu(sb->first_log_block);
    j->log_end = be32_to_cpu(sb->total_blocks);
    j->error_code = static_cast<int>(be32_to_cpu(sb->error_code));
    return 0;
}

// The end of a load: the log starts empty at its first block.
int journal_reset(jbd2_journal* j) {
    journal_disk_super* sb = j->super_data;
    u64 first = be32_to_cpu(sb->first_log_block), last = be32_to_cpu(sb->total_blocks);
    // At least 1024 blocks are required, counting first to last inclusive: first 1 and last 1024
    // pass (1025 > 1025 is false), while last 1023 fails. The sums are 64-bit, so they can't wrap.
    if (first + 1024 > last + 1) {
        printk(KERN_ERR "JBD2: Journal too short (blocks %llu-%llu).\n", first, last);
        put_super_buffer(j);
        return -EINVAL;
    }
    j->log_first = first;
    j->log_end = last;
    j->log_head = j->log_tail = first;
    // log_end is one past the last usable block. With first 1 and last 8192 there are 8191 free
    // blocks, numbered 1 to 8191.
    j->log_free = last - first;
    // The numbering goes on from next_tid. If that is 42, the tail is 42 and everything up to 41
    // counts as committed, announced and asked for.
    j->tail_tid = j->next_tid;
    j->done_tid = j->next_tid - 1;
    j->notified_tid = j->done_tid;
    j->wanted_tid = j->done_tid;
    j->tx_max_blocks = static_cast<int>(j->journal_blocks / 4);
    // A zero start block on disk already says the log is empty, so no write is needed. Otherwise
    // the superblock must name the new tail before the thread starts, or it would still point at
    // the old log position while new records are written.
    if (!sb->start_block) {
        j->state_flags |= JF_LOG_EMPTIED;
    } else {
        mutex_lock(&j->j_checkpoint_mutex);
        jbd2_journal_update_sb_log_tail(j, j->tail_tid, j->log_tail, JBD2_WRITE_FUA_KIND);
        mutex_unlock(&j->j_checkpoint_mutex);
    }
    return jbd2_journal_start_thread(j);
}

}  // namespace

namespace {

// Below this many trailing zero bytes a byte-wise pass is cheaper than the
// shift that stands in for it.
constexpr size_t kZeroTailShift = 512;

// The length of data without its trailing zero bytes.
size_t without_zero_tail(const u8* b, size_t len) {
    // Strips zero bytes one at a time until the end is 4-byte aligned, then by words, then by
    // bytes again. For aligned data 5,0,0,0,0,0,0,0 the word loop takes 8 down to 4, stops at the
    // word holding the 5, and the last loop leaves 1. All-zero data gives 0.
    size_t n = len;
    while (n && (reinterpret_cast<uintptr_t>(b + n) & 3) && !b[n - 1]) n--;
    if (!(reinterpret_cast<uintptr_t>(b + n) & 3)) {
        // Four words a step while they are all zero, then word by word.
        const u32* w = reinterpret_cast<const u32*>(b + n);
        // n is tested before the words are read, so w[-4] never falls before the start of the
        // data.
        while (n >= 16 && !(w[-1] | w[-2] | w[-3] | w[-4])) {
            w -= 4;
            n -= 16;
        }
        while (n >= 4 && !w[-1]) {
            w--;
            n -= 4;
        }
    }
    while (n && !b[n - 1]) n--;
    return n;
}

}  // namespace

// Log blocks are often mostly zeros past their last record (descriptor and
// commit blocks, a group-descriptor or inode-table block little used): the
// effect of a run of zeros on the register is one multiplication by a power
// of x, far cheaper than feeding the zeros through byte by byte.
u32 jbd2_chksum(const jbd2_journal* j, u32 crc, const void* data, size_t len) {
    const u8* b = static_cast<const u8*>(data);
    // The scan is only worth it when the shift can replace at least 512 bytes. A 4096-byte block
    // with data in its first 100 bytes feeds 100 and shifts by 3996; with only 400 trailing zeros
    // the whole block is fed.
    size_t n = len >= kZeroTailShift ? without_zero_tail(b, len) : len;
    if (len - n < kZeroTailShift) n = len;
    SHASH_DESC_ON_STACK(desc, j->crc32c_tfm);
    *static_cast<u32*>(shash_desc_ctx(desc)) = crc;
    ignore_result(crypto_shash_update(desc, b, static_cast<unsigned>(n)));
    // The running register is put into the descriptor's context and read back raw, with no final
    // step. That lets callers pass one result as the next call's crc and get the sum of the joined
    // pieces.
    crc = *static_cast<u32*>(shash_desc_ctx(desc));
    return n < len ? __crc32c_le_shift(crc, len - n) : crc;
}

// Chains two pieces: everything but the last 4 bytes, then 4 zero bytes in place of the stored
// sum. A 4096-byte block is thus summed as 4092 + 4, and the block itself is not modified.
u32 jbd2_block_tail_csum(const jbd2_journal* j, const void* block) {
    size_t bs = static_cast<size_t>(j->block_size);
    const u8* b = static_cast<const u8*>(block);
    u32 crc = jbd2_chksum(j, j->uuid_seed, b, bs - 4);
    static constexpr u8 zero[4] = {};
    return jbd2_chksum(j, crc, zero, 4);
}

// Five chained pieces cover the block exactly: 12 + 2 + 2 + 4 + (bs - 20) bytes. Their order and
// lengths must stay as they are, or commit blocks already on disk would no longer match.
u32 jbd2_commit_block_csum(const jbd2_journal* j, const void* block) {
    size_t bs = static_cast<size_t>(j->block_size);
    const u8* b = static_cast<const u8*>(block);
    static constexpr u8 zero[4] = {};
    // sum_type and sum_size (bytes 12-13) and sums word 0 (16-19) as zero.
    u32 crc = jbd2_chksum(j, j->uuid_seed, b, 12);
    crc = jbd2_chksum(j, crc, zero, 2);
    crc = jbd2_chksum(j, crc, b + 14, 2);
    crc = jbd2_chksum(j, crc, zero, 4);
    return jbd2_chksum(j, crc, b + 20, bs - 20);
}

// The transaction number goes in first, in big-endian form, so the same data logged under another
// transaction gets a different sum.
u32 jbd2_tag_csum(const jbd2_journal* j, tid_t seq, const void* data) {
    u8 be_seq[4];
    put_be32(be_seq, seq);
    u32 crc = jbd2_chksum(j, j->uuid_seed, be_seq, 4);
    return jbd2_chksum(j, crc, data, static_cast<size_t>(j->block_size));
}

// V3 tags have a fixed size whatever else is set. Without V3 the size grows by feature: 8 bytes
// plain, 10 with V2, 12 with 64BIT and 14 with both.
size_t journal_tag_bytes(const jbd2_journal* j) {
    if (jbd2_has_incompat(j, JBD2_FEAT_CSUM_V3)) return 16;
    size_t sz = 8;
    if (jbd2_has_incompat(j, JBD2_FEAT_CSUM_V2)) sz += 2;
    if (jbd2_has_incompat(j, JBD2_FEAT_64BIT)) sz += 4;
    return sz;
}

// No log_inode is set, so jbd2_journal_bmap hands block numbers back unchanged. The superblock is
// taken from block start.
jbd2_journal* jbd2_journal_init_dev(bdev* log_bdev, bdev* fs_bdev, u64 start, u64 len, int block_size) {
    jbd2_journal* j = journal_init_common();
    if (!j) return nullptr;
    j->log_bdev = log_bdev;
    j->fs_bdev = fs_bdev;
    j->block_offset = start;
    j->journal_blocks = len;
    j->block_size = block_size;
    make_label(j, log_bdev, 0);
    if (!journal_init_tail(j, "jbd2_journal_init_dev", start)) return nullptr;
    return j;
}

// On success the journal takes over the caller's inode reference, which jbd2_journal_destroy drops
// with iput. The nullptr returns here do not put it.
jbd2_journal* jbd2_journal_init_inode(inode* ji) {
    jbd2_journal* j = journal_init_common();
    if (!j) return nullptr;
    super_block* sb = ji->i_sb;
    j->log_bdev = j->fs_bdev = sb->s_bdev;
    j->log_inode = ji;
    make_label(j, sb->s_bdev, ji->i_ino);
    // The file's size in whole filesystem blocks: 32 MiB with 4 KiB blocks gives 8192.
    j->journal_blocks = static_cast<u64>(i_size_read(ji)) >> sb->s_blocksize_bits;
    j->block_size = static_cast<int>(sb->s_blocksize);
    u64 block0 = 0;
    if (jbd2_journal_bmap(j, 0, &block0)) {
        printk(KERN_ERR "%s: Cannot locate journal superblock\n", "jbd2_journal_init_inode");
        jbd2_journal_destroy_revoke(j);
        kfree(j);
        return nullptr;
    }
    if (!journal_init_tail(j, "jbd2_journal_init_inode", block0)) return nullptr;
    return j;
}

int jbd2_journal_bmap(jbd2_journal* j, u64 block, u64* out) {
    if (!j->log_inode) {
        *out = block;
        return 0;
    }
    address_space* m = j->log_inode->i_mapping;
    sector_t phys = 0;
    if (block <= 0xFFFFFFFFULL && m->a_ops && m->a_ops->bmap) phys = m->a_ops->bmap(m, static_cast<sector_t>(block));
    // A mapping of 0 stands for no block. A log with a missing block can't go on, so a live
    // journal is aborted and -EIO recorded. During jbd2_journal_init_inode the journal still has
    // JF_ABORTED set and there is no superblock buffer yet to write to.
    if (!phys) {
        printk(KERN_ALERT "%s: journal block not found at offset %lu on %s\n", "jbd2_journal_bmap",
               static_cast<unsigned long>(block), j->dev_label);
        if (!is_journal_aborted(j)) {
            if (!j->error_code) j->error_code = -EIO;
            __jbd2_journal_abort_hard(j);
            jbd2_journal_update_sb_errno(j);
        }
        return -EIO;
    }
    *out = phys;
    return 0;
}

// Takes the block at the head and moves the head on, wrapping at the end: with first 1 and end
// 8192, the block after 8191 is 1. At least two blocks must be free on entry, so the log never
// fills completely; callers have to ensure that beforehand.
int jbd2_journal_next_log_block(jbd2_journal* j, u64* out) {
    write_lock(&j->state_rwlock);
    u64 blk = j->log_head;
    BUG_ON(j->log_free <= 1);
    j->log_head++;
    j->log_free--;
    if (j->log_head == j->log_end) j->log_head = j->log_first;
    // The lock must go before the mapping: a failed jbd2_journal_bmap aborts the journal, which
    // takes state_rwlock for writing again.
    write_unlock(&j->state_rwlock);
    return jbd2_journal_bmap(j, blk, out);
}

buffer_head* jbd2_journal_get_descriptor_buffer(jbd2_journal* j) {
    u64 blocknr;
    if (jbd2_journal_next_log_block(j, &blocknr)) return nullptr;
    buffer_head* bh = __getblk(j->log_bdev, blocknr, static_cast<unsigned>(j->block_size));
    if (!bh) return nullptr;
    lock_buffer(bh);
    // The old contents are of no interest, so the block is zeroed without being read and marked up
    // to date. The zeros also keep stale bytes out of the unused part. The caller gets the
    // buffer's reference.
    memset(bh->b_addr, 0, static_cast<size_t>(j->block_size));
    set_buffer_flag(bh, BUF_UPTODATE);
    unlock_buffer(bh);
    return bh;
}

int jbd2_write_superblock(jbd2_journal* j, u32 kind) {
    buffer_head* bh = j->super_buffer;
    u32 rw = WRITE_SYNC;
    // Flush and FUA are used only if the journal has JF_USE_FLUSH; otherwise all kinds become a
    // plain synchronous write.
    if (j->state_flags & JF_USE_FLUSH) {
        if (kind == JBD2_WRITE_FUA_KIND) rw = WRITE_FUA;
        else if (kind == JBD2_WRITE_FLUSH_FUA_KIND) rw = WRITE_FUA | OP_FLUSH;
    }
    lock_buffer(bh);
    if (test_clear_buffer_flag(bh, BUF_WRITE_ERROR)) {
        printk(KERN_ERR "JBD2: previous I/O error detected for journal superblock update for %s.\n", j->dev_label);
        set_buffer_flag(bh, BUF_UPTODATE);
    }
    // Summed after the callers' edits and right before the write, so that the stored checksum
    // matches what goes to disk.
    if (jbd2_has_csum_v2or3(j)) j->super_data->checksum = cpu_to_be32(sb_csum(j, j->super_data));
    get_bh(bh);
    bh->b_done = end_buffer_write_sync;
    clear_buffer_flag(bh, BUF_DIRTY);
    int ret = submit_bh(static_cast<int>(rw), bh);
    wait_on_buffer(bh);
    // A write can be accepted and still fail later, so the flag is checked after the wait. The
    // memory copy is still the wanted one, so it is marked up to date again for the next attempt.
    if (buffer_flag(bh, BUF_WRITE_ERROR)) {
        clear_buffer_flag(bh, BUF_WRITE_ERROR);
        set_buffer_flag(bh, BUF_UPTODATE);
        ret = -EIO;
    }
    if (ret) printk(KERN_ERR "JBD2: Error %d detected when updating journal superblock for %s.\n", ret, j->dev_label);
    return ret;
}

// Moves the point where recovery would start. The callers in this file hold j_checkpoint_mutex,
// which keeps tail updates from overlapping.
void jbd2_journal_update_sb_log_tail(jbd2_journal* j, tid_t tid, u64 block, u32 kind) {
    journal_disk_super* sb = j->super_data;
    sb->start_block = cpu_to_be32(static_cast<u32>(block));
    sb->start_sequence = cpu_to_be32(tid);
    ignore_result(jbd2_write_superblock(j, kind));
    write_lock(&j->state_rwlock);
    WARN_ON(!sb->start_sequence);
    j->state_flags &= ~JF_LOG_EMPTIED;
    write_unlock(&j->state_rwlock);
}

// A start block of 0 is the on-disk sign for an empty log, so a log already marked is left alone.
// The sequence is saved from tail_tid so that numbering can continue later. The spinning lock is
// released before the write, which sleeps.
void jbd2_mark_journal_empty(jbd2_journal* j) {
    journal_disk_super* sb = j->super_data;
    read_lock(&j->state_rwlock);
    if (!sb->start_block) {
        read_unlock(&j->state_rwlock);
        return;
    }
    sb->start_sequence = cpu_to_be32(j->tail_tid);
    sb->start_block = 0;
    read_unlock(&j->state_rwlock);
    ignore_result(jbd2_write_superblock(j, JBD2_WRITE_FUA_KIND));
    write_lock(&j->state_rwlock);
    j->state_flags |= JF_LOG_EMPTIED;
    write_unlock(&j->state_rwlock);
}

void jbd2_journal_update_sb_errno(jbd2_journal* j) {
    if (!j->super_data) return;
    read_lock(&j->state_rwlock);
    // The negative errno is stored as a 32-bit pattern: -5 becomes 0xFFFFFFFB, and load_superblock
    // casts it back to -5.
    j->super_data->error_code = cpu_to_be32(static_cast<u32>(j->error_code));
    read_unlock(&j->state_rwlock);
    ignore_result(jbd2_write_superblock(j, JBD2_WRITE_SYNC_KIND));
}

int jbd2_journal_load(jbd2_journal* j) {
    int err = load_superblock(j);
    if (err) return err;
    journal_disk_super* sb = j->super_data;
    // Features are checked before recovery, because an unknown incompatible feature may change how
    // log records must be read. Any read-only-compatible bit is refused, as none is known here.
    if (j->format_level == 2 &&
        (sb->ro_compat_features || (be32_to_cpu(sb->incompat_features) & ~JBD2_KNOWN_INCOMPAT))) {
        printk(KERN_WARNING "JBD2: Unrecognised features on journal\n");
        return -EINVAL;
    }
    err = jbd2_journal_create_slab(be32_to_cpu(sb->block_size));
    if (err) return err;
    if (jbd2_journal_recover(j)) {
        printk(KERN_WARNING "JBD2: recovery failed\n");
        return -EIO;
    }
    if (j->corrupt_tid) {
        printk(KERN_ERR "JBD2: journal transaction %u on %s is corrupt.\n", j->corrupt_tid, j->dev_label);
        return -EIO;
    }
    if (journal_reset(j)) {
        printk(KERN_WARNING "JBD2: recovery failed\n");
        return -EIO;
    }
    // Only now may the journal be used. Each earlier return leaves JF_ABORTED set and JF_READY
    // clear, so jbd2_journal_destroy looks for no thread and no transactions.
    j->state_flags &= ~JF_ABORTED;
    j->state_flags |= JF_READY;
    return 0;
}

// Allowed only before a load. A log_tail of 0 means there is nothing to discard. Without write the
// superblock on disk stays as it is; with it the log is marked empty even when skipping recovery
// returned an error, which is still passed back.
int jbd2_journal_wipe(jbd2_journal* j, int write) {
    if (WARN_ON(j->state_flags & JF_READY)) return -EINVAL;
    int err = load_superblock(j);
    if (err) return err;
    if (!j->log_tail) return 0;
    printk(KERN_WARNING "JBD2: %s recovery information on journal\n", write ? "Clearing" : "Ignoring");
    err = jbd2_journal_skip_recovery(j);
    if (write) {
        mutex_lock(&j->j_checkpoint_mutex);
        jbd2_mark_journal_empty(j);
        mutex_unlock(&j->j_checkpoint_mutex);
    }
    return err;
}

int jbd2_journal_destroy(jbd2_journal* j) {
    // A journal that never loaded has no thread and nothing to commit.
    if (j->state_flags & JF_READY) {
        jbd2_journal_stop_thread(j);
        jbd2_journal_destroy_transactions(j);
    }
    int err = 0;
    if (j->super_buffer) {
        // The log may be marked empty only after the thread has stopped and the transactions are
        // finished, since nothing would be replayed afterwards. An aborted journal keeps its
        // superblock as it is, so its log can still be recovered, and the caller gets -EIO.
        if (!is_journal_aborted(j)) {
            mutex_lock(&j->j_checkpoint_mutex);
            jbd2_mark_journal_empty(j);
            mutex_unlock(&j->j_checkpoint_mutex);
        } else {
            err = -EIO;
        }
        put_super_buffer(j);
    }
    jbd2_stats_proc_exit(j);
    if (j->log_inode) iput(j->log_inode);
    jbd2_journal_destroy_revoke(j);
    // Freed after the last superblock write, which may still need it for the checksum.
    if (j->crc32c_tfm) crypto_free_shash(j->crc32c_tfm);
    kfree(j->io_vector);
    kfree(j);
    return err;
}

// ---- features ----

int jbd2_journal_check_used_features(jbd2_journal* j, u32 compat, u32 ro, u32 incompat) {
    // Asking for no features succeeds trivially, even on a format 1 superblock, which has no
    // feature fields to look at.
    if (!compat && !ro && !incompat) return 1;
    if (!j->format_level && journal_get_superblock(j)) return 0;
    if (j->format_level == 1) return 0;
    journal_disk_super* sb = j->super_data;
    return (be32_to_cpu(sb->compat_features) & compat) == compat &&
           (be32_to_cpu(sb->ro_compat_features) & ro) == ro &&
           (be32_to_cpu(sb->incompat_features) & incompat) == incompat;
}

int jbd2_journal_check_available_features(jbd2_journal* j, u32 compat, u32 ro, u32 incompat) {
    if (!compat && !ro && !incompat) return 1;
    // format_level is set by journal_get_superblock, so this answers 0 until the superblock has
    // been read. jbd2_journal_set_features calls the used-features check first, and that triggers
    // the read.
    if (j->format_level != 2) return 0;
    return (compat & ~JBD2_KNOWN_COMPAT) == 0 && ro == 0 && (incompat & ~JBD2_KNOWN_INCOMPAT) == 0;
}

int jbd2_journal_set_features(jbd2_journal* j, u32 compat, u32 ro, u32 incompat) {
    if (jbd2_journal_check_used_features(j, compat, ro, incompat)) return 1;
    if (!jbd2_journal_check_available_features(j, compat, ro, incompat)) return 0;
    // A new request for V2 is turned into V3, and V3 drops the V1 checksum from the request: V2
    // together with V1 ends up as V3 alone.
    if (incompat & JBD2_FEAT_CSUM_V2) incompat = (incompat & ~JBD2_FEAT_CSUM_V2) | JBD2_FEAT_CSUM_V3;
    if (incompat & JBD2_FEAT_CSUM_V3) compat &= ~JBD2_FEAT_CHECKSUM_V1;
    journal_disk_super* sb = j->super_data;
    // When V3 is first switched on, the driver and seed are made ready before the feature bit is
    // set, since block checksums need both.
    if ((incompat & JBD2_FEAT_CSUM_V3) && !jbd2_has_incompat(j, JBD2_FEAT_CSUM_V3)) {
        sb->checksum_type = JBD2_CRC32C_CHKSUM;
        sb->compat_features &= ~cpu_to_be32(JBD2_FEAT_CHECKSUM_V1);
        if (get_crc32c(j)) return 0;
        j->uuid_seed = jbd2_chksum(j, ~0u, sb->uuid, sizeof(sb->uuid));
    }
    // The V1 scheme and V2/V3 exclude each other; journal_get_superblock refuses a superblock that
    // carries both.
    if ((compat & JBD2_FEAT_CHECKSUM_V1) && !jbd2_has_compat(j, JBD2_FEAT_CHECKSUM_V1))
        sb->incompat_features &= ~cpu_to_be32(JBD2_FEAT_CSUM_V2 | JBD2_FEAT_CSUM_V3);
    sb->compat_features |= cpu_to_be32(compat);
    sb->ro_compat_features |= cpu_to_be32(ro);
    sb->incompat_features |= cpu_to_be32(incompat);
    return 1;
}

// Changes only the superblock in memory; it reaches the disk with the next superblock write.
void jbd2_journal_clear_features(jbd2_journal* j, u32 compat, u32 ro, u32 incompat) {
    journal_disk_super* sb = j->super_data;
    sb->compat_features &= ~cpu_to_be32(compat);
    sb->ro_compat_features &= ~cpu_to_be32(ro);
    sb->incompat_features &= ~cpu_to_be32(incompat);
}

// ---- errors ----

void __jbd2_journal_abort_hard(jbd2_journal* j) {
    if (is_journal_aborted(j)) return;
    printk(KERN_ERR "Aborting journal on device %s.\n", j->dev_label);
    write_lock(&j->state_rwlock);
    j->state_flags |= JF_ABORTED;
    if (j->j_running_transaction) __jbd2_log_start_commit(j, j->j_running_transaction->seq);
    write_unlock(&j->state_rwlock);
}

// The first abort wins: later calls return early, and an error code already present is kept. An
// errno of 0 aborts without writing the superblock.
void jbd2_journal_abort(jbd2_journal* j, int errno_) {
    if (is_journal_aborted(j)) return;
    if (!j->error_code) j->error_code = errno_;
    __jbd2_journal_abort_hard(j);
    if (errno_) jbd2_journal_update_sb_errno(j);
}

int jbd2_journal_errno(jbd2_journal* j) {
    read_lock(&j->state_rwlock);
    // Once aborted, the answer is -EROFS whatever the stored code is; that code is still kept in
    // error_code and the superblock.
    int err = is_journal_aborted(j) ? -EROFS : j->error_code;
    read_unlock(&j->state_rwlock);
    return err;
}

int jbd2_journal_clear_err(jbd2_journal* j) {
    write_lock(&j->state_rwlock);
    int err = 0;
    if (is_journal_aborted(j)) err = -EROFS;
    else j->error_code = 0;
    write_unlock(&j->state_rwlock);
    return err;
}

void jbd2_journal_ack_err(jbd2_journal* j) {
    write_lock(&j->state_rwlock);
    if (j->error_code) j->state_flags |= JF_ERROR_ACKED;
    write_unlock(&j->state_rwlock);
}

// ---- block copies ----

void* jbd2_alloc(size_t size, gfp_t flags) {
    // Without its copy a commit aborts the journal and a change fails:
    // worth reclaiming harder for.
    flags |= gfp_repeat;
    // The size alone picks the source. With 4 KiB pages, 1024 comes from a slab, 4096 is one page,
    // 8192 is order 1, 16384 is order 2, and 32768 would be order 3 and so uses vmalloc. Sizes
    // below a page need their cache made by jbd2_journal_load first.
    if (size == PAGE_SIZE) return reinterpret_cast<void*>(__get_free_pages(flags, 0));
    if (size < PAGE_SIZE) return kmem_cache_alloc(jbd2_slab[slab_index(size)], flags);
    unsigned order = ilog2(static_cast<u32>(size / PAGE_SIZE - 1)) + 1;
    if (order < 3) return reinterpret_cast<void*>(__get_free_pages(flags, order));
    return vmalloc(size);
}

// The source is worked out again from size, so it must be the size given to jbd2_alloc; another
// value could return the memory to the wrong allocator.
void jbd2_free(void* p, size_t size) {
    if (!p) return;
    if (size == PAGE_SIZE) free_pages(reinterpret_cast<unsigned long>(p), 0);
    else if (size < PAGE_SIZE) kmem_cache_free(jbd2_slab[slab_index(size)], p);
    else {
        unsigned order = ilog2(static_cast<u32>(size / PAGE_SIZE - 1)) + 1;
        if (order < 3) free_pages(reinterpret_cast<unsigned long>(p), order);
        else vfree(p);
    }
}

// With 4 KiB pages and 1 KiB blocks this is 1 << (12 - 10) = 4.
int jbd2_journal_blocks_per_page(inode* i) { return 1 << (PAGE_SHIFT - i->i_sb->s_blocksize_bits); }

// ---- start-up ----

constinit kmem_cache* jbd2_journal_head_cache;
constinit kmem_cache* jbd2_handle_cache;
constinit kmem_cache* jbd2_inode_cache;
constinit kmem_cache* jbd2_transaction_cache;

int jbd2_journal_init_record_caches() {
    jbd2_journal_head_cache = kmem_cache_create("jbd2_journal_head", sizeof(journal_head), 0, SLAB_RECLAIM_ACCOUNT,
                                                nullptr);
    if (!jbd2_journal_head_cache) {
        printk(KERN_EMERG "JBD2: no memory for journal_head cache\n");
        return -ENOMEM;
    }
    jbd2_handle_cache = kmem_cache_create("jbd2_journal_handle", sizeof(jbd2_journal_handle), 0,
                                          SLAB_RECLAIM_ACCOUNT, nullptr);
    if (!jbd2_handle_cache) {
        printk(KERN_EMERG "JBD2: failed to create handle cache\n");
        goto fail;
    }
    jbd2_inode_cache = kmem_cache_create("jbd2_inode", sizeof(jbd2_inode), 0, 0, nullptr);
    if (!jbd2_inode_cache) {
        printk(KERN_EMERG "JBD2: failed to create inode cache\n");
        goto fail;
    }
    jbd2_transaction_cache = kmem_cache_create("jbd2_transaction_s", sizeof(jbd2_transaction), 0,
                                               SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT, nullptr);
    if (jbd2_transaction_cache) return 0;
// The cache pointers start out null, so only those already created are destroyed, and clearing
// them leaves no dangling pointer.
fail:
    kmem_cache** caches[] = {&jbd2_journal_head_cache, &jbd2_handle_cache, &jbd2_inode_cache,
                             &jbd2_transaction_cache};
    for (kmem_cache** c : caches) {
        if (*c) kmem_cache_destroy(*c);
        *c = nullptr;
    }
    return -ENOMEM;
}

namespace {

int journal_init() {
    int err = jbd2_journal_init_revoke_caches();
    // A failure in the record caches has already undone itself, so only the revoke caches are left
    // to destroy.
    if (!err) err = jbd2_journal_init_record_caches();
    if (err) {
        jbd2_journal_destroy_revoke_caches();
        return err;
    }
    proc_jbd2_stats = proc_mkdir("fs/jbd2", nullptr);
    return 0;
}

}  // namespace

proc_dir_entry* jbd2_proc_root() { return proc_jbd2_stats; }

device_initcall(journal_init);
