// ext4 delayed allocation: a buffered write into a hole reserves one
// cluster of free space and leaves its block delayed (no block yet, in the
// page and in the extent-status cache); writeback later allocates each run
// of delayed blocks with one request. The reservation guarantees that the
// allocation at writeback cannot fail for want of space, so a full volume
// shows at write() time.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/pagemap.h>
#include <ulvek/slab.h>
#include <ulvek/writeback.h>

#include "ext4.h"
#include "inline.h"

namespace {

// Longest run one allocation request covers at writeback.
constexpr u32 MAX_RUN_BLOCKS = 2048;
// Credits reserved at writeback for the conversion of one unwritten run
// after its I/O: the extent-tree path and the inode.
constexpr int CONVERT_RSV_CREDITS = 8;

ext4_volume_info* sbi_of(const inode* i) { return EXT4_SB(i->i_sb); }

// The block number a delayed buffer carries: it names no real block.
u64 delayed_placeholder(const inode* i) {
    constexpr u64 mark = ~0xFFFFULL;
    return ext4_blocks_count(sbi_of(i)->s_es) > mark ? ~0ULL : mark;
}

void make_delayed(inode* i, buffer_head* bh) {
    bh->b_dev = i->i_sb->s_bdev;
    bh->b_blocknr = delayed_placeholder(i);
    set_buffer_flag(bh, BUF_MAPPED);
    set_buffer_flag(bh, BUF_NEW);
    set_buffer_flag(bh, BUF_DELAYED);
}

void map_buffer(inode* i, buffer_head* bh, u64 pblk) {
    bh->b_dev = i->i_sb->s_bdev;
    bh->b_blocknr = pblk;
    set_buffer_flag(bh, BUF_MAPPED);
}

// One cluster for a new delayed block, or -ENOSPC.
int reserve_cluster(inode* i) {
    ext4_incore_inode* ei = EXT4_I(i);
    spin_lock(&ei->i_block_reservation_lock);
    int err = ext4_claim_free_clusters(sbi_of(i), 1, 0);
    if (!err) ei->i_reserved_data_blocks++;
    spin_unlock(&ei->i_block_reservation_lock);
    return err;
}

// The same without free space, for a block that goes into a cluster the
// file already has: writeback takes no new cluster for it and gives the
// reservation back.
void reserve_own_cluster(inode* i) {
    ext4_incore_inode* ei = EXT4_I(i);
    spin_lock(&ei->i_block_reservation_lock);
    percpu_counter_add(&sbi_of(i)->s_dirtyclusters_counter, 1);
    ei->i_reserved_data_blocks++;
    spin_unlock(&ei->i_block_reservation_lock);
}

// Whether the hole at lblk lies in a cluster the file already has (a
// failed lookup says no). Caller holds i_data_sem.
bool in_own_cluster(inode* i, u32 lblk) {
    return sbi_of(i)->s_cluster_ratio > 1 && ext4_test_inode_flag(i, IFL_EXTENTS) && ext4_clu_mapped(i, lblk) > 0;
}

// Gives back the reservations of delayed blocks that were dropped.
void release_space(inode* i, int to_free) {
    if (!to_free) return;
    ext4_incore_inode* ei = EXT4_I(i);
    spin_lock(&ei->i_block_reservation_lock);
    if (static_cast<u32>(to_free) > ei->i_reserved_data_blocks) {
        ext4_warning(i->i_sb,
                     "ext4_da_release_space: ino %lu, to_free %d with only %d reserved data blocks",
                     i->i_ino, to_free, ei->i_reserved_data_blocks);
        WARN_ON(1);
        to_free = static_cast<int>(ei->i_reserved_data_blocks);
    }
    ei->i_reserved_data_blocks -= static_cast<u32>(to_free);
    percpu_counter_add(&sbi_of(i)->s_dirtyclusters_counter, -to_free);
    spin_unlock(&ei->i_block_reservation_lock);
}

// Reservations of clusters in blocks [first, last] whose delayed blocks
// were all just dropped: one each, unless delayed blocks remain in the
// cluster (they keep it). Every cluster of the range had delayed blocks.
int clusters_dropped(inode* i, u32 first, u32 last) {
    const ext4_volume_info* sbi = sbi_of(i);
    if (sbi->s_cluster_ratio == 1) return static_cast<int>(last - first + 1);
    int n = 0;
    for (u32 c = first >> sbi->s_cluster_bits; c <= last >> sbi->s_cluster_bits; c++)
        if (!ext4_find_delalloc_cluster(i, c << sbi->s_cluster_bits)) n++;
    return n;
}

// Written files raise their on-disk size as their blocks reach the disk.
int raise_disksize(handle_t* handle, inode* i, loff_t new_size) {
    ext4_incore_inode* ei = EXT4_I(i);
    if (new_size <= ei->i_disksize) return 0;
    down_write(&ei->i_data_sem);
    // A truncate meanwhile lowered the size: never go past it.
    loff_t size = i_size_read(i);
    if (new_size > size) new_size = size;
    bool raised = new_size > ei->i_disksize;
    if (raised) ei->i_disksize = new_size;
    up_write(&ei->i_data_sem);
    if (!raised) return 0;
    int err = ext4_mark_inode_dirty(handle, i);
    if (err) ext4_error_inode(i, __func__, __LINE__, 0, "Failed to mark inode %lu dirty", i->i_ino);
    return err;
}

void report_failed_run(inode* i, u32 lblk, u32 len, int err) {
    ext4_volume_info* sbi = sbi_of(i);
    ext4_msg(i->i_sb, KERN_CRIT,
             "Delayed block allocation failed for inode %lu at logical offset %llu with max blocks "
             "%u with error %d",
             i->i_ino, static_cast<unsigned long long>(lblk), len, -err);
    ext4_msg(i->i_sb, KERN_CRIT, "This should not happen!! Data will be lost\n");
    if (err != -ENOSPC) return;
    ext4_msg(i->i_sb, KERN_CRIT, "Total free blocks count %lld",
             static_cast<long long>(ext4_count_free_clusters(i->i_sb) << sbi->s_cluster_bits));
    ext4_msg(i->i_sb, KERN_CRIT, "Free/Dirty block details");
    ext4_msg(i->i_sb, KERN_CRIT, "free_blocks=%lld",
             static_cast<long long>(percpu_counter_sum(&sbi->s_freeclusters_counter)
                                    << sbi->s_cluster_bits));
    ext4_msg(i->i_sb, KERN_CRIT, "dirty_blocks=%lld",
             static_cast<long long>(percpu_counter_sum(&sbi->s_dirtyclusters_counter)
                                    << sbi->s_cluster_bits));
    ext4_msg(i->i_sb, KERN_CRIT, "Block reservation details");
    ext4_msg(i->i_sb, KERN_CRIT, "i_reserved_data_blocks=%u", EXT4_I(i)->i_reserved_data_blocks);
}

// Credits of one run's mapping: a run of the longest length, which may
// start in the middle of a page.
int run_credits(inode* i) {
    int per_page = sbi_of(i)->s_journal ? jbd2_journal_blocks_per_page(i) : 0;
    return ext4_meta_trans_blocks(i, static_cast<int>(MAX_RUN_BLOCKS) + per_page - 1, per_page);
}

// Whether the handle still has room for one more request of up to `len`
// blocks: it is extended if not, which never waits. 1 yes, 0 no, or an
// error.
int room_for_request(handle_t* handle, inode* i, u32 len) {
    if (!ext4_handle_valid(handle)) return 1;
    int need = ext4_chunk_trans_blocks(i, static_cast<int>(len));
    if (handle->credits >= need) return 1;
    int ret = jbd2_journal_extend(handle, need - handle->credits);
    return ret < 0 ? ret : !ret;
}

// Allocates delayed blocks [lblk, lblk + len) in as few requests as the
// allocator allows; pblks receives each block's number. The caller holds
// the run's pages locked: the handle is never restarted here, since a
// restart may wait for a commit whose write-out of this file waits for
// those locks. Returns the blocks mapped, fewer than len when the handle
// ran out of credits, or an error.
int map_delayed_run(handle_t* handle, inode* i, u32 lblk, u32 len, u64* pblks) {
    u32 done = 0;
    while (done < len) {
        // A run the allocator split needs room for one more request.
        if (done) {
            int room = room_for_request(handle, i, len - done);
            if (room < 0) return room;
            if (!room) break;
        }
        struct ext4_map_blocks map;
        map.m_lblk = lblk + done;
        map.m_len = len - done;
        // With unlocked direct reads the new blocks stay unwritten until
        // their data is on the disk.
        int ret = ext4_map_blocks(
            handle, i, &map,
            GET_BLOCKS_CREATE | GET_BLOCKS_METADATA_NOFAIL | GET_BLOCKS_DELALLOC_RESERVE |
                (ext4_should_dioread_nolock(i) ? GET_BLOCKS_UNWRIT_EXT | GET_BLOCKS_PRE_IO : 0));
        if (ret > 0) {
            for (int k = 0; k < ret; k++) pblks[done + k] = map.m_pblk + k;
            done += static_cast<u32>(ret);
            loff_t end = static_cast<loff_t>(lblk + done) << i->i_blkbits;
            ret = raise_disksize(handle, i, end);
        } else if (ret == 0) {
            ret = -EIO;  // a create that maps nothing
        }
        // Blocks already mapped are the caller's to attach to their pages
        // (their reservations are used up): the failure waits for the rest.
        if (ret < 0) return done ? static_cast<int>(done) : ret;
    }
    return static_cast<int>(done);
}

// A failure that a later pass may not meet: short of memory, or of
// blocks while the volume still counts free ones (blocks freed by a
// transaction not yet committed). The data stays for that pass.
bool transient(inode* i, int err) {
    if (sbi_of(i)->s_mount_flags & MF_FS_ABORTED) return false;
    return err == -ENOMEM ||
           (err == -ENOSPC && percpu_counter_sum(&sbi_of(i)->s_freeclusters_counter) > 0);
}

// The journal's commit writes ordered data through the page cache: it
// must not allocate (nor wait for a commit).
bool in_commit(const inode* i) {
    jbd2_journal* j = sbi_of(i)->s_journal;
    return j && current == j->commit_thread;
}

// The buffer of logical block `blk` in a page that holds it.
buffer_head* page_block(page* p, unsigned blkbits, u32 blk) {
    if (!page_has_buffers(p)) return nullptr;
    unsigned k = blk & ((PAGE_CACHE_SIZE >> blkbits) - 1);
    buffer_head* bh = page_buffers(p);
    while (k--) bh = bh->b_page_next;
    return bh;
}

// Allocates the run of delayed blocks that starts at lblk (at most len
// blocks): its pages are locked in order and the run ends at the first
// block whose buffer is not delayed and dirty. Returns the blocks looked at (at
// least 1) or an error.
int allocate_run(inode* i, u32 lblk, u32 len) {
    address_space* mapping = i->i_mapping;
    const unsigned bits = i->i_blkbits, shift = PAGE_CACHE_SHIFT - bits;
    unsigned long first = lblk >> shift, last = (lblk + len - 1) >> shift;
    unsigned npages = static_cast<unsigned>(last - first + 1);
    page** pages =
        static_cast<page**>(kmalloc(npages * sizeof(page*) + len * sizeof(u64), GFP_NOFS));
    if (!pages) return -ENOMEM;
    u64* pblks = reinterpret_cast<u64*>(pages + npages);
    // The handle before the pages, the order of every path: starting it
    // may wait for a commit, whose write-out of this file's ordered data
    // locks these pages.
    handle_t* handle = ext4_journal_start(i, EXT4_HT_WRITE_PAGE, run_credits(i));
    if (IS_ERR(handle)) {
        ext4_msg(i->i_sb, KERN_CRIT, "%s: jbd2_start: %ld pages, ino %lu; err %d", "ext4_writepages",
                 static_cast<long>(npages), i->i_ino, static_cast<int>(PTR_ERR(handle)));
        kfree(pages);
        return static_cast<int>(PTR_ERR(handle));
    }
    unsigned locked = 0;
    u32 run = 0;
    while (run < len) {
        unsigned long idx = (lblk + run) >> shift;
        if (idx - first == locked) {
            page* p = find_lock_page(mapping, idx);
            if (!p) break;
            pages[locked++] = p;
        }
        buffer_head* bh = page_block(pages[idx - first], bits, lblk + run);
        // Only data waiting to be written gets a block.
        if (!bh || !buffer_flag(bh, BUF_DELAYED) || !buffer_dirty(bh)) break;
        run++;
    }
    int mapped = run ? map_delayed_run(handle, i, lblk, run, pblks) : 0;
    int err = mapped < 0 ? mapped : 0;
    const bool unwritten = ext4_should_dioread_nolock(i);
    bool give_up = err && !transient(i, err);
    if (give_up) report_failed_run(i, lblk, run, err);
    for (u32 k = 0; k < run; k++) {
        buffer_head* bh = page_block(pages[((lblk + k) >> shift) - first], bits, lblk + k);
        if (!err && k < static_cast<u32>(mapped)) {
            bh->b_blocknr = pblks[k];
            clear_buffer_flag(bh, BUF_NEW);
            if (unwritten) set_buffer_flag(bh, BUF_UNWRITTEN);
            if (unwritten) EXT4_I(i)->i_unwritten_writes = true;
            clear_buffer_flag(bh, BUF_DELAYED);
        } else if (give_up) {
            // The run is lost: its blocks leave the page and the cache,
            // their reservations go back.
            clear_buffer_flag(bh, BUF_DELAYED);
            discard_buffer(bh);
            ClearPageFlag(pages[((lblk + k) >> shift) - first], PG_uptodate);
        }
    }
    if (give_up && run) {
        ignore_result(ext4_es_remove_extent(i, lblk, run));
        release_space(i, clusters_dropped(i, lblk, lblk + run - 1));
    }
    for (unsigned k = 0; k < locked; k++) {
        unlock_page(pages[k]);
        put_page(pages[k]);
    }
    kfree(pages);
    int stop = ext4_journal_stop(handle);
    if (err) return err;
    if (stop) return stop;
    // A run cut short by the handle's credits goes on in a new handle.
    return mapped ? mapped : 1;
}

// Allocates every delayed run in blocks [first, last].
int allocate_delayed(inode* i, u32 first, u32 last) {
    u32 blk = first;
    int retries = 0;
    while (blk <= last) {
        ext4_extent_status es;
        ext4_es_find_delayed_extent_range(i, blk, last, &es);
        if (!es.es_len) return 0;
        u32 start = es.es_lblk > blk ? es.es_lblk : blk;
        u32 end = es.es_lblk + es.es_len - 1;
        if (end > last) end = last;
        u32 len = end - start + 1 < MAX_RUN_BLOCKS ? end - start + 1 : MAX_RUN_BLOCKS;
        int n = allocate_run(i, start, len);
        // Blocks freed in the running transaction come free at its commit.
        if (n == -ENOSPC && sbi_of(i)->s_journal && retries++ < 8 &&
            jbd2_journal_force_commit_nested(sbi_of(i)->s_journal))
            continue;
        if (n < 0) return n;
        if (start + static_cast<u32>(n) - 1 >= last) return 0;
        blk = start + static_cast<u32>(n);
    }
    return 0;
}

// One writeback pass: the bio builder and, with a journal, a handle
// reserved for the conversion of the next unwritten run. It is taken
// while no page is locked (pages are locked inside handles elsewhere).
struct write_pass {
    struct ext4_io_submit io;
    handle_t* spare;
    bool want_spare;
    // One page handed over locked (reclaim's pageout, mostly): nothing
    // that starts a handle may run, since a handle may wait for a commit
    // that waits for this page. Pages that need blocks stay dirty for
    // writepages.
    bool one_page;
    // Pages met with delayed blocks (dirtied since the pass's runs were
    // allocated) were left dirty: they get their blocks before their
    // pages are locked again.
    bool left_delayed;
};

// Reserves the conversion handle of the next unwritten run, outside any
// page lock and any handle of the caller's. Starting it may wait for a
// commit, and the commit waits for the pages under writeback: those the
// pass holds in its unsent bio go to the device first.
void refill_spare(write_pass* wp, inode* i) {
    if (wp->spare || !wp->want_spare || wp->one_page || !sbi_of(i)->s_journal || current->journal_info ||
        in_commit(i))
        return;
    ext4_io_submit(&wp->io);
    handle_t* h = __ext4_journal_start_sb(i->i_sb, __LINE__, EXT4_HT_WRITE_PAGE, 1, CONVERT_RSV_CREDITS);
    if (IS_ERR(h)) return;
    wp->spare = h->reserve_handle;
    h->reserve_handle = nullptr;
    ignore_result(ext4_journal_stop(h));
}

void end_pass(write_pass* wp) {
    ext4_io_submit(&wp->io);
    ext4_put_io_end_defer(wp->io.io_end);
    if (wp->spare) jbd2_journal_free_reserved(wp->spare);
}

// Blocks of a page written into unwritten extents join the pass's I/O
// end at lblk: its run grows when they follow it, else a new record
// starts (the bios so far complete with the old one) and takes the
// pass's reserved handle. Without one the conversion takes handles of its
// own.
void add_unwritten(write_pass* wp, inode* i, u32 lblk) {
    const loff_t off = static_cast<loff_t>(lblk) << i->i_blkbits;
    const ssize_t bs = static_cast<ssize_t>(1) << i->i_blkbits;
    ext4_io_end* cur = wp->io.io_end;
    if ((cur->flag & EXT4_IO_END_UNWRITTEN) && cur->offset + cur->size == off) {
        cur->size += bs;
        return;
    }
    if ((cur->flag & EXT4_IO_END_UNWRITTEN) || atomic_read(&cur->count) > 1) {
        ext4_io_end* next = ext4_init_io_end(i, GFP_NOFS | __GFP_NOFAIL);
        ext4_io_submit(&wp->io);
        ext4_put_io_end_defer(cur);
        wp->io.io_end = cur = next;
    }
    cur->handle = wp->spare;
    wp->spare = nullptr;
    ext4_set_io_unwritten(cur);
    cur->offset = off;
    cur->size = bs;
}

// Writes one locked page whose dirty state was taken for I/O: unwritten
// blocks join the I/O end that converts them once written. A page that
// needs blocks stays dirty: mapping takes a handle, which is never started
// with a page locked.
int write_page(page* p, wb_control* wbc, write_pass* wp) {
    inode* i = static_cast<address_space*>(p->mapping)->host;
    const loff_t size = i_size_read(i);
    const unsigned long end_index = static_cast<unsigned long>(size >> PAGE_CACHE_SHIFT);
    int len = PAGE_CACHE_SIZE;
    if (p->index > end_index) len = 0;
    else if (p->index == end_index) len = static_cast<int>(size & (PAGE_CACHE_SIZE - 1));
    bool delayed = false, unwritten = false, unmapped = false;
    if (page_has_buffers(p)) {
        buffer_head* bh = page_buffers(p);
        for (int start = 0; start < len; start += static_cast<int>(bh->b_size), bh = bh->b_page_next) {
            if (!buffer_dirty(bh)) continue;
            delayed |= buffer_flag(bh, BUF_DELAYED);
            unwritten |= buffer_mapped(bh) && buffer_flag(bh, BUF_UNWRITTEN);
            unmapped |= !buffer_mapped(bh);
        }
    }
    const bool needs_blocks = !page_has_buffers(p) || (unmapped && !unwritten);
    if (delayed || ((unwritten || needs_blocks) && (wp->one_page || in_commit(i)))) {
        if (delayed && !wp->one_page && !in_commit(i)) wp->left_delayed = true;
        redirty_page_for_writepage(wbc, p);
        unlock_page(p);
        return 0;
    }
    if (needs_blocks) {
        // Dirty data with no block yet (not through a write): the buffer
        // layer maps it as it writes.
        ext4_io_submit(&wp->io);
        return block_write_full_page(p, ext4_get_block, wbc);
    }
    if (unwritten) {
        u32 blk = static_cast<u32>(p->index << (PAGE_CACHE_SHIFT - i->i_blkbits));
        buffer_head* bh = page_buffers(p);
        for (int start = 0; start < len; start += static_cast<int>(bh->b_size), bh = bh->b_page_next, blk++) {
            if (buffer_dirty(bh) && buffer_mapped(bh) && buffer_flag(bh, BUF_UNWRITTEN)) {
                add_unwritten(wp, i, blk);
                clear_buffer_flag(bh, BUF_UNWRITTEN);
            }
        }
        wp->want_spare = true;
    }
    int ret = ext4_bio_write_page(&wp->io, p, len, wbc, false);
    // The page is unlocked: a handle may be started.
    refill_spare(wp, i);
    return ret;
}

int write_page_cb(page* p, wb_control* wbc, void* data) { return write_page(p, wbc, static_cast<write_pass*>(data)); }

int ext4_da_writepage(page* p, wb_control* wbc) { return ext4_writepage_io(p, wbc); }

// Passes of one writepages call that meet pages dirtied behind its runs:
// each pass allocates every run dirty at its start, so a page dirty when
// the call began is written by the second.
constexpr int MAX_DELAYED_PASSES = 4;

int writepages_pass(address_space* mapping, wb_control* wbc, bool* left_delayed);

int ext4_da_writepages(address_space* mapping, wb_control* wbc) {
    inode* i = mapping->host;
    if (sbi_of(i)->s_mount_flags & MF_FS_ABORTED) return -EROFS;
    u32 first = 0, last = EXT_MAX_BLOCKS - 1;
    if (!(wbc->flags & WBC_CYCLIC)) {
        first = static_cast<u64>(wbc->range_start) >> i->i_blkbits > EXT_MAX_BLOCKS - 1
                    ? EXT_MAX_BLOCKS - 1
                    : static_cast<u32>(wbc->range_start >> i->i_blkbits);
        u64 e = static_cast<u64>(wbc->range_end) >> i->i_blkbits;
        last = e < EXT_MAX_BLOCKS - 1 ? static_cast<u32>(e) : EXT_MAX_BLOCKS - 1;
    }
    for (int pass = 1;; pass++) {
        // Runs first, one allocation each, with no page locked; the pages
        // then go out mapped.
        int err = 0;
        if (EXT4_I(i)->i_reserved_data_blocks && !in_commit(i)) err = allocate_delayed(i, first, last);
        // Mapped pages go out whatever happened to the runs.
        bool left = false;
        int ret = writepages_pass(mapping, wbc, &left);
        if (err || ret) return err ? err : ret;
        // Background writeback comes back for what it left; a sync must
        // not.
        if (!left || wbc->sync_mode != SYNC_WAIT_ALL || pass == MAX_DELAYED_PASSES) return 0;
    }
}

// Write-end's marks: the write fell back to immediate allocation, or it
// went into content kept in the inode.
char nonda_write_mark;
char inline_write_mark;

int nonda_write_begin(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep,
                      void** fsdata) {
    int ret = ext4_write_begin(f, mapping, pos, len, flags, pagep, fsdata);
    if (!ret && !*fsdata) *fsdata = &nonda_write_mark;
    return ret;
}

int ext4_da_write_begin(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned flags,
                        page** pagep, void** fsdata) {
    inode* i = mapping->host;
    // Delayed blocks take no handle until writeback, which an aborted
    // volume refuses: the write must fail now.
    if (int err = ext4_journal_check_start(i->i_sb)) return err;
    // A file no longer extent-mapped, and a volume short of free space,
    // allocate at once.
    if (!ext4_da_applies(i) || ext4_nonda_switch(i->i_sb))
        return nonda_write_begin(f, mapping, pos, len, flags, pagep, fsdata);
    *fsdata = nullptr;
    if (ext4_has_inline_data(i) || ext4_test_inode_state(i, IST_MAY_INLINE)) {
        // Content that outgrows the inode moves to a delayed block.
        int ret = ext4_da_write_inline_data_begin(mapping, i, pos, len, flags, pagep);
        if (ret < 0) return ret;
        if (ret == 1) {
            *fsdata = &inline_write_mark;
            return 0;
        }
    }
    int retries = 0;
    for (;;) {
        int ret = block_write_begin(mapping, pos, len, flags, pagep, ext4_da_get_block_prep);
        if (!ret) return 0;
        if (pos + len > i->i_size) ext4_truncate_failed_write(i);
        if (ret != -ENOSPC || !ext4_should_retry_alloc(i->i_sb, &retries)) return ret;
    }
}

int ext4_da_write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied,
                      page* p, void* fsdata) {
    inode* i = mapping->host;
    if (fsdata == &inline_write_mark) return ext4_write_inline_data_end(i, pos, len, copied, p);
    if (fsdata)
        return ext4_write_end(f, mapping, pos, len, copied, p,
                              fsdata == &nonda_write_mark ? nullptr : fsdata);
    // A delayed block's size reaches the disk with the block; a write that
    // ends in an allocated block raises it now.
    loff_t new_size = pos + copied;
    bool raise = false;
    if (copied && new_size > EXT4_I(i)->i_disksize && page_has_buffers(p)) {
        buffer_head* bh =
            page_block(p, i->i_blkbits, static_cast<u32>((new_size - 1) >> i->i_blkbits));
        // An unwritten block reads as zeroes until its data is written:
        // the size may cover it at once.
        raise = buffer_mapped(bh) && !buffer_flag(bh, BUF_DELAYED);
    }
    int ret = generic_write_end(f, mapping, pos, len, copied, p, fsdata);
    if (raise && ret > 0) {
        handle_t* handle = ext4_journal_start(i, EXT4_HT_WRITE_PAGE, 2);
        if (IS_ERR(handle)) {
            ret = static_cast<int>(PTR_ERR(handle));
        } else {
            int err = raise_disksize(handle, i, pos + ret);
            int stop = ext4_journal_stop(handle);
            if (!err) err = stop;
            if (err) ret = err;
        }
    }
    // Blocks prepared past what was copied reserved space for nothing.
    if (pos + len > i->i_size) ext4_truncate_failed_write(i);
    return ret;
}

void ext4_da_invalidatepage(page* p, unsigned offset, unsigned length) {
    inode* i = static_cast<address_space*>(p->mapping)->host;
    if (page_has_buffers(p)) {
        unsigned stop = offset + length;
        if (stop > PAGE_CACHE_SIZE) stop = PAGE_CACHE_SIZE;
        const u32 first = static_cast<u32>(p->index << (PAGE_CACHE_SHIFT - i->i_blkbits));
        u32 blk = first;
        unsigned dropped = 0;  // bit k: block first + k
        buffer_head* head = page_buffers(p);
        buffer_head* bh = head;
        unsigned curr = 0;
        do {
            unsigned next = curr + bh->b_size;
            if (next > stop) break;
            // Only whole buffers inside the range go (as the page's own
            // invalidation does).
            if (curr >= offset && test_clear_buffer_flag(bh, BUF_DELAYED)) {
                ignore_result(ext4_es_remove_extent(i, blk, 1));
                dropped |= 1u << (blk - first);
            }
            curr = next;
            blk++;
            bh = bh->b_page_next;
        } while (bh != head);
        // Once all of them are out of the cache: a cluster's reservation
        // goes with its last delayed block.
        int clusters = 0;
        for (u32 k = 0, prev = ~0u; dropped >> k; k++) {
            if (!(dropped & (1u << k))) continue;
            u32 c = (first + k) >> sbi_of(i)->s_cluster_bits;
            if (c == prev) continue;
            prev = c;
            clusters += clusters_dropped(i, first + k, first + k);
        }
        release_space(i, clusters);
    }
    ext4_invalidatepage(p, offset, length);
}

}  // namespace

bool ext4_da_applies(const inode* i) {
    // Regular files delay, whichever map they have; journalled data never
    // does.
    return test_opt(i->i_sb, MNT_DELALLOC) && S_ISREG(i->i_mode) && !ext4_should_journal_data(i);
}

int ext4_da_get_block_prep(inode* i, sector_t iblock, buffer_head* bh, int create) {
    BUG_ON(!create || bh->b_size != i->i_sb->s_blocksize);
    if (iblock > 0xFFFFFFFEULL) return -EFBIG;
    u32 lblk = static_cast<u32>(iblock);
    ext4_incore_inode* ei = EXT4_I(i);
    ext4_extent_status es;
    bool hole = false;
    if (ext4_es_lookup_extent(i, lblk, &es)) {
        unsigned st = ext4_es_status(&es);
        if (st & EXTENT_STATUS_DELAYED) {
            make_delayed(i, bh);
            return 0;
        }
        if (st & EXTENT_STATUS_WRITTEN) {
            map_buffer(i, bh, ext4_es_pblock(&es) + (lblk - es.es_lblk));
            return 0;
        }
        hole = st & EXTENT_STATUS_HOLE;
    }
    down_read(&ei->i_data_sem);
    if (!hole) {
        struct ext4_map_blocks map;
        map.m_lblk = lblk;
        map.m_len = 1;
        map.m_flags = 0;
        int ret = ext4_test_inode_flag(i, IFL_EXTENTS) ? ext4_ext_map_blocks(nullptr, i, &map, 0)
                                                       : ext4_ind_map_blocks(nullptr, i, &map, 0);
        if (ret < 0) {
            up_read(&ei->i_data_sem);
            return ret;
        }
        if (ret > 0) {
            int err = ext4_es_insert_extent(i, lblk, 1, map.m_pblk, EXTENT_STATUS_WRITTEN);
            up_read(&ei->i_data_sem);
            if (err) return err;
            map_buffer(i, bh, map.m_pblk);
            return 0;
        }
        if (map.m_flags & EXT4_MAP_UNWRITTEN) {
            // Writing into a preallocated run: it turns written once the
            // data is on the disk (writeback's I/O end).
            up_read(&ei->i_data_sem);
            ext4_map_unwritten_buffer(i, bh, map.m_pblk);
            return 0;
        }
    }
    // A hole: the write reserves its cluster now and the block waits. A
    // cluster that already holds delayed blocks is reserved for them all.
    // On a full volume a hole of a cluster the file holds still takes its
    // reservation: it needs no new space.
    bool reserve = sbi_of(i)->s_cluster_ratio == 1 || !ext4_find_delalloc_cluster(i, lblk);
    int err = reserve ? reserve_cluster(i) : 0;
    if (err == -ENOSPC && in_own_cluster(i, lblk)) {
        reserve_own_cluster(i);
        err = 0;
    }
    if (!err) {
        err = ext4_es_insert_extent(i, lblk, 1, ES_PBLK_MASK, EXTENT_STATUS_DELAYED);
        if (err && reserve) release_space(i, 1);
    }
    up_read(&ei->i_data_sem);
    if (err) return err;
    make_delayed(i, bh);
    return 0;
}

void ext4_da_update_reserve_space(inode* i, int used) {
    ext4_incore_inode* ei = EXT4_I(i);
    spin_lock(&ei->i_block_reservation_lock);
    if (static_cast<u32>(used) > ei->i_reserved_data_blocks) {
        ext4_warning(i->i_sb, "%s: ino %lu, used %d with only %d reserved data blocks",
                     "ext4_da_update_reserve_space", i->i_ino, used, ei->i_reserved_data_blocks);
        WARN_ON(1);
        used = static_cast<int>(ei->i_reserved_data_blocks);
    }
    ei->i_reserved_data_blocks -= static_cast<u32>(used);
    u32 left = ei->i_reserved_data_blocks;
    percpu_counter_add(&sbi_of(i)->s_dirtyclusters_counter, -used);
    spin_unlock(&ei->i_block_reservation_lock);
    // The allocator charged the inode for the blocks it gave. Nothing more
    // to come for a file nobody writes: its spare space goes back.
    if (!left && atomic_read(&i->i_writecount) == 0) ext4_discard_preallocations(i);
}

// Starts the write-back that allocates the file's delayed blocks, without
// waiting: a file rewritten by truncating or by renaming a new copy over
// the old then reaches the disk with the commit that follows, rather than
// a zero-length file after a crash.
int ext4_alloc_da_blocks(inode* i) {
    if (!read_once(EXT4_I(i)->i_reserved_data_blocks)) return 0;
    return filemap_flush(i->i_mapping);
}

void ext4_da_restore_reserve_space(inode* i, int clusters) {
    if (clusters <= 0) return;
    ext4_incore_inode* ei = EXT4_I(i);
    spin_lock(&ei->i_block_reservation_lock);
    ei->i_reserved_data_blocks += static_cast<u32>(clusters);
    percpu_counter_add(&sbi_of(i)->s_dirtyclusters_counter, clusters);
    spin_unlock(&ei->i_block_reservation_lock);
}

void ext4_map_unwritten_buffer(inode* i, buffer_head* bh, u64 pblk) {
    map_buffer(i, bh, pblk);
    // New: a partial write zeroes the rest of the block, never reads it.
    set_buffer_flag(bh, BUF_NEW);
    set_buffer_flag(bh, BUF_UNWRITTEN);
    EXT4_I(i)->i_unwritten_writes = true;
}

int ext4_writepage_io(page* p, wb_control* wbc) {
    inode* i = static_cast<address_space*>(p->mapping)->host;
    write_pass wp = {};
    ext4_io_submit_init(&wp.io, wbc);
    wp.io.io_end = ext4_init_io_end(i, GFP_NOFS);
    if (!wp.io.io_end) {
        redirty_page_for_writepage(wbc, p);
        unlock_page(p);
        return -ENOMEM;
    }
    wp.one_page = true;
    int ret = write_page(p, wbc, &wp);
    end_pass(&wp);
    return ret;
}

int ext4_writepages_io(address_space* mapping, wb_control* wbc) {
    bool left = false;
    return writepages_pass(mapping, wbc, &left);
}

namespace {

int writepages_pass(address_space* mapping, wb_control* wbc, bool* left_delayed) {
    inode* i = mapping->host;
    write_pass wp = {};
    ext4_io_submit_init(&wp.io, wbc);
    wp.io.io_end = ext4_init_io_end(i, GFP_NOFS);
    if (!wp.io.io_end) return -ENOMEM;
    // Files that took unwritten blocks since they were opened reserve
    // their first conversion handle before any page is locked.
    wp.want_spare = EXT4_I(i)->i_unwritten_writes;
    refill_spare(&wp, i);
    blk_plug plug;
    blk_start_plug(&plug);
    int ret = write_cache_pages(mapping, wbc, write_page_cb, &wp);
    ext4_io_submit(&wp.io);
    blk_finish_plug(&plug);
    end_pass(&wp);
    *left_delayed = wp.left_delayed;
    return ret;
}

}  // namespace

bool ext4_should_dioread_nolock(const inode* i) {
    return test_opt(i->i_sb, MNT_DIOREAD_NOLOCK) && S_ISREG(i->i_mode) && ext4_test_inode_flag(i, IFL_EXTENTS) &&
           !ext4_should_journal_data(i);
}

bool ext4_nonda_switch(super_block* sb) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    s64 free = percpu_counter_read_positive(&sbi->s_freeclusters_counter);
    s64 dirty = percpu_counter_read_positive(&sbi->s_dirtyclusters_counter);
    s64 watermark = 4 * static_cast<s64>(percpu_counter_batch) * num_possible_cpus();
    // Writing delayed blocks back frees up the promise they hold.
    if (dirty && free < 2 * dirty) ignore_result(try_to_writeback_inodes_sb(sb, WBR_FS_FREE_SPACE));
    return 2 * free < 3 * dirty || free < dirty + watermark;
}

const address_space_ops ext4_da_aops = {
    .writepage = ext4_da_writepage,
    .readpage = ext4_readpage,
    .writepages = ext4_da_writepages,
    .set_page_dirty = __set_page_dirty_buffers,
    .readpages = ext4_readpages,
    .write_begin = ext4_da_write_begin,
    .write_end = ext4_da_write_end,
    .bmap = ext4_bmap,
    .invalidatepage = ext4_da_invalidatepage,
    .releasepage = ext4_releasepage,
    .direct_IO = ext4_direct_IO,
    .is_partially_uptodate = block_is_partially_uptodate,
    .error_remove_page = generic_error_remove_page,
};
