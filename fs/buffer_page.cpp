// Block-based page operations: reading and writing whole pages through
// their buffers, preparing and committing buffered writes, zeroing the
// blocks a truncation or a short write leaves, and the same writes done
// without keeping buffers on the page.
#include <asm/cacheflush.h>
#include <ulvek/export.h>
#include <ulvek/bio.h>
#include <ulvek/blkdev.h>
#include <ulvek/buffer_head.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/log2.h>
#include <ulvek/mm.h>
#include <ulvek/pagemap.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>

// Moves file data between cached pages and disk block by block, asking the file system's get_block
// where a block lives and keeping the answer, with validity and dirtiness, in the flags of buffers
// ringed on the page. The page lock guards that ring: a read or writeback takes a locked page and
// sees to its unlocking, while a write_begin returns it locked for the matching write_end. BUF_NEW
// links those two steps by marking blocks whose old disk contents must not show. The nobh routines
// carry the buffers in fsdata instead, and attach them as a ring when the state of single blocks
// must be remembered.
void end_buffer_async_read(buffer_head* bh, int uptodate);

namespace {

// The page must be locked, or two callers could both attach a ring. The state argument seeds only
// newly made buffers; existing ones keep their flags.
buffer_head* create_page_buffers(page* p, inode* i, unsigned long state) {
    BUG_ON(!PageFlag(p, PG_locked));
    if (!page_has_buffers(p)) create_empty_buffers(p, 1u << i->i_blkbits, state);
    return page_buffers(p);
}

inode* page_inode(page* p) { return static_cast<address_space*>(p->mapping)->host; }

void mark_buffer_async_read(buffer_head* bh) {
    bh->b_done = end_buffer_async_read;
    set_buffer_flag(bh, BUF_ASYNC_READ);
}

}  // namespace

// Collects the buffers that still need disk data, then locks and submits them. A failed lookup is
// not returned: the result is 0 and the failure is left in PG_error. With nothing to read the page
// is unlocked here, otherwise that is left to the read completions.
int block_read_full_page(page* p, get_block_t get_block) {
    inode* i = page_inode(p);
    buffer_head* head = create_page_buffers(p, i, 0);
    unsigned s = head->b_size;
    unsigned bbits = ilog2(s);
    sector_t iblock = static_cast<sector_t>(p->index) << (PAGE_CACHE_SHIFT - bbits);
    // Rounds up, giving the first block past the end: a 5000-byte file with 1024-byte blocks gives
    // 6023 >> 10 = 5, so blocks 0 to 4 are looked up.
    sector_t lblock = (i_size_read(i) + s - 1) >> bbits;
    buffer_head* arr[MAX_BUFS_PER_PAGE];
    unsigned nr = 0, k = 0;
    bool fully_mapped = true;
    buffer_head* bh = head;
    do {
        // In this do-while a continue jumps to the condition, so iblock, k and bh advance for
        // skipped buffers too.
        if (buffer_uptodate(bh)) continue;
        if (!buffer_mapped(bh)) {
            int err = 0;
            fully_mapped = false;
            if (iblock < lblock) {
                WARN_ON_AT(bh->b_size != s, "fs/buffer", 2187);
                err = get_block(i, iblock, bh, 0);
                if (err) SetPageFlag(p, PG_error);
            }
            if (!buffer_mapped(bh)) {
                // Holes, blocks past the end and failed lookups all read as zeroes, but after an
                // error the buffer is not marked valid, so the zeroes are not taken for file data.
                memzero_page(p, k * s, s);
                if (!err) set_buffer_flag(bh, BUF_UPTODATE);
                continue;
            }
            // get_block may bring in the data while mapping, and then there is nothing to read.
            if (buffer_uptodate(bh)) continue;
        }
        arr[nr++] = bh;
    } while (iblock++, k++, (bh = bh->b_page_next) != head);
    if (fully_mapped) SetPageFlag(p, PG_mappedtodisk);
    if (!nr) {
        if (!PageFlag(p, PG_error)) SetPageFlag(p, PG_uptodate);
        unlock_page(p);
        return 0;
    }
    // Every buffer is locked before any is submitted, so no completion
    // can find the page finished early.
    for (unsigned j = 0; j < nr; j++) {
        lock_buffer(arr[j]);
        mark_buffer_async_read(arr[j]);
    }
    for (unsigned j = 0; j < nr; j++) {
        // Someone else may have read the buffer between the first check and the taking of its
        // lock. The completion is then called directly, because the buffer is already marked as
        // part of this read and has to be finished.
        if (buffer_uptodate(arr[j]))
            end_buffer_async_read(arr[j], 1);
        else
            ignore_result(submit_bh(0, arr[j]));
    }
    return 0;
}
EXPORT_SYMBOL(block_read_full_page);

namespace {

// Starts the page's writeback and submits its buffers marked for writing;
// the page's writeback keeps them alive from here, and ends at once when
// nothing was left to write.
void submit_page_writes(page* p, buffer_head* head, int rw) {
    BUG_ON(PageFlag(p, PG_writeback));
    // Set before the first submission, because a write can complete at once and its completion
    // must find the writeback already started.
    __test_set_page_writeback(p, false);
    int nr = 0;
    buffer_head* bh = head;
    do {
        buffer_head* next = bh->b_page_next;  // bh may complete at once
        if (buffer_flag(bh, BUF_ASYNC_WRITE)) {
            // Matters for the recover path, which marks buffers without clearing their dirty flag;
            // the normal path has cleared it by now.
            clear_buffer_flag(bh, BUF_DIRTY);
            ignore_result(submit_bh(rw, bh));
            nr++;
        }
        bh = next;
    } while (bh != head);
    unlock_page(p);
    if (!nr) end_page_writeback(p);
}

// Goes round the ring three times: map dirty buffers that lack a block, lock and mark the dirty
// ones, then submit them. All mapping comes first, so a failing get_block is met before any buffer
// is locked. The page comes in locked, and submit_page_writes unlocks it on success and on error.
int __block_write_full_page(inode* i, page* p, get_block_t get_block, wb_control* wbc) {
    int rw = wbc->sync_mode == SYNC_WAIT_ALL ? WRITE_SYNC : OP_WRITE;
    // A page without buffers is written whole, so new ones start out dirty and valid. Buffers
    // already present keep their own flags, and clean ones are not written.
    buffer_head* head = create_page_buffers(p, i, (1UL << BUF_DIRTY) | (1UL << BUF_UPTODATE));
    unsigned s = head->b_size;
    unsigned bbits = ilog2(s);
    sector_t block = static_cast<sector_t>(p->index) << (PAGE_CACHE_SHIFT - bbits);
    loff_t size = i_size_read(i);
    // The last block holding file data: size 4096 with 1024-byte blocks gives 4095 >> 10 = 3. An
    // empty file has no such block, which is why the loop tests size separately.
    sector_t last_block = size ? (size - 1) >> bbits : 0;
    int err = 0;
    buffer_head* bh = head;
    do {
        // Past the end of file nothing may be allocated or written; with the dirty flag gone, the
        // later loops pass over the buffer.
        if (!size || block > last_block) {
            clear_buffer_flag(bh, BUF_DIRTY);
            set_buffer_flag(bh, BUF_UPTODATE);
        } else if ((!buffer_mapped(bh) || buffer_flag(bh, BUF_DELAYED)) && buffer_dirty(bh)) {
            WARN_ON_AT(bh->b_size != s, "fs/buffer", 1728);
            err = get_block(i, block, bh, 1);
            if (err) goto recover;
            clear_buffer_flag(bh, BUF_DELAYED);
            // The block device's own cache may still hold an old copy of a newly allocated block;
            // written back later, it would overwrite the file's data.
            if (test_clear_buffer_flag(bh, BUF_NEW)) unmap_underlying_metadata(bh->b_dev, bh->b_blocknr);
        }
        bh = bh->b_page_next;
        block++;
    } while (bh != head);
    do {
        if (!buffer_mapped(bh)) continue;
        if (wbc->sync_mode != SYNC_NO_WAIT) {
            lock_buffer(bh);
        } else if (!trylock_buffer(bh)) {
            // Only SYNC_NO_WAIT gives up on a busy buffer. The page is made dirty again so that a
            // later pass writes what was skipped here.
            redirty_page_for_writepage(wbc, p);
            continue;
        }
        // A marked buffer stays locked until its write completes; a clean one is released at once.
        if (test_clear_buffer_flag(bh, BUF_DIRTY))
            mark_buffer_async_write(bh);
        else
            unlock_buffer(bh);
    } while ((bh = bh->b_page_next) != head);
    submit_page_writes(p, head, rw);
    return 0;

recover:
    // Blocks already allocated are written anyway, so no stale disk
    // contents show through them.
    bh = head;
    do {
        // A delayed buffer has no real disk block yet, even if it is flagged as mapped, so it
        // cannot be written here.
        if (buffer_mapped(bh) && buffer_dirty(bh) && !buffer_flag(bh, BUF_DELAYED)) {
            lock_buffer(bh);
            mark_buffer_async_write(bh);
        } else {
            clear_buffer_flag(bh, BUF_DIRTY);
        }
    } while ((bh = bh->b_page_next) != head);
    SetPageFlag(p, PG_error);
    mapping_set_error(p->mapping ? static_cast<address_space*>(p->mapping) : i->i_mapping, err);
    submit_page_writes(p, head, rw);
    return err;
}

}  // namespace

// Sorts the page by its place against the end of file. With 4096-byte pages and size 10000,
// end_index is 2: pages 0 and 1 are written whole, page 2 is zeroed from offset 1808 and then
// written, and page 3 is dropped. With size 8192 the offset is 0, so page 2 is dropped as well.
int block_write_full_page(page* p, get_block_t get_block, wb_control* wbc) {
    inode* i = page_inode(p);
    loff_t size = i_size_read(i);
    unsigned long end_index = size >> PAGE_CACHE_SHIFT;
    if (p->index < end_index) return __block_write_full_page(i, p, get_block, wbc);
    unsigned offset = size & (PAGE_CACHE_SIZE - 1);
    if (p->index > end_index || !offset) {
        // Wholly beyond the end of file: a truncation is in progress.
        do_invalidatepage(p, 0, PAGE_CACHE_SIZE);
        unlock_page(p);
        return 0;
    }
    // A memory mapping can store bytes past the end of file in this page. Zeroing them before each
    // write keeps them off the disk, where they would show if the file grew.
    memzero_page(p, offset, PAGE_CACHE_SIZE - offset);
    return __block_write_full_page(i, p, get_block, wbc);
}
EXPORT_SYMBOL(block_write_full_page);

// Cleans up after a write that allocated blocks but did not fill them. Buffers still flagged
// BUF_NEW that overlap [from, to) are dirtied, so the blocks reach the disk with defined contents;
// buffers outside the range keep their flags.
void page_zero_new_buffers(page* p, unsigned from, unsigned to) {
    BUG_ON(!PageFlag(p, PG_locked));
    if (!page_has_buffers(p)) return;
    buffer_head* head = page_buffers(p);
    buffer_head* bh = head;
    unsigned block_start = 0;
    do {
        unsigned block_end = block_start + bh->b_size;
        if (buffer_new(bh) && block_end > from && block_start < to) {
            // An up-to-date page already holds valid data here, which zeroing would destroy. The
            // buffer is still dirtied below, since the new disk block has none of that data.
            if (!PageFlag(p, PG_uptodate)) {
                // With from 1500 and to 3000, the block at 1024 to 2048 is zeroed from 1500 for
                // 548 bytes; what lies before from is left alone.
                unsigned start = max(from, block_start), end = min(to, block_end);
                memzero_page(p, start, end - start);
                set_buffer_flag(bh, BUF_UPTODATE);
            }
            clear_buffer_flag(bh, BUF_NEW);
            mark_buffer_dirty(bh);
        }
        block_start = block_end;
        bh = bh->b_page_next;
    } while (bh != head);
}
EXPORT_SYMBOL(page_zero_new_buffers);

// Makes part of a locked page ready to be copied into. Blocks the write covers fully need no read,
// and those it cuts are read first, or zeroed around the write when newly allocated. On error the
// page stays locked and referenced, and the caller must release it.
int __block_write_begin(page* p, loff_t pos, unsigned len, get_block_t get_block) {
    unsigned from = pos & (PAGE_CACHE_SIZE - 1);
    unsigned to = from + len;
    inode* i = page_inode(p);
    BUG_ON(!PageFlag(p, PG_locked));
    BUG_ON(from > PAGE_CACHE_SIZE || to > PAGE_CACHE_SIZE || from > to);
    buffer_head* head = create_page_buffers(p, i, 0);
    unsigned s = head->b_size;
    unsigned bbits = ilog2(s);
    sector_t block = static_cast<sector_t>(p->index) << (PAGE_CACHE_SHIFT - bbits);
    // Only a block cut by an edge of the write is read, and a range has two edges. Writing bytes
    // 1500 to 3000 with 1024-byte blocks reads blocks 1 and 2.
    buffer_head* wait[2];
    unsigned nwait = 0;
    int err = 0;
    unsigned block_start = 0;
    buffer_head* bh = head;
    do {
        unsigned block_end = block_start + s;
        if (block_end <= from || block_start >= to) {
            if (PageFlag(p, PG_uptodate)) set_buffer_flag(bh, BUF_UPTODATE);
            continue;
        }
        // A flag left over from an earlier write would let page_zero_new_buffers wipe good data if
        // this write fails.
        clear_buffer_flag(bh, BUF_NEW);
        if (!buffer_mapped(bh)) {
            WARN_ON_AT(bh->b_size != s, "fs/buffer", 1918);
            err = get_block(i, block, bh, 1);
            if (err) break;
            if (buffer_new(bh)) {
                unmap_underlying_metadata(bh->b_dev, bh->b_blocknr);
                // Memory is valid but the new disk block is not, so the whole buffer has to be
                // written out, not just the part this write covers.
                if (PageFlag(p, PG_uptodate)) {
                    clear_buffer_flag(bh, BUF_NEW);
                    set_buffer_flag(bh, BUF_UPTODATE);
                    mark_buffer_dirty(bh);
                    continue;
                }
                // A new block has no file data to read, so its parts outside the write become
                // zeroes. BUF_NEW stays set until the commit, so that a failed or short copy can
                // still be found and zeroed.
                if (block_end > to) memzero_page(p, to, block_end - to);
                if (block_start < from) memzero_page(p, block_start, from - block_start);
                continue;
            }
        }
        if (PageFlag(p, PG_uptodate)) {
            set_buffer_flag(bh, BUF_UPTODATE);
            continue;
        }
        if (!buffer_uptodate(bh) && !buffer_flag(bh, BUF_DELAYED) && !buffer_flag(bh, BUF_UNWRITTEN) &&
            (block_start < from || block_end > to)) {
            ll_rw_block(0, 1, &bh);
            wait[nwait++] = bh;
        }
    } while (block++, block_start += s, (bh = bh->b_page_next) != head);
    // Also runs when get_block failed midway, so that reads already started are over before the
    // range is zeroed.
    while (nwait) {
        buffer_head* w = wait[--nwait];
        wait_on_buffer(w);
        if (!buffer_uptodate(w)) err = -EIO;
    }
    if (err) page_zero_new_buffers(p, from, to);
    return err;
}
EXPORT_SYMBOL(__block_write_begin);

// On success the page is handed over locked and with a reference, both for the write_end to drop.
// On failure both are dropped here and the caller gets a null page.
int block_write_begin(address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep,
                      get_block_t get_block) {
    page* p = grab_cache_page_write_begin(mapping, pos >> PAGE_CACHE_SHIFT, flags);
    if (!p) return -ENOMEM;
    int err = __block_write_begin(p, pos, len, get_block);
    if (err) {
        unlock_page(p);
        put_page(p);
        p = nullptr;
    }
    *pagep = p;
    return err;
}
EXPORT_SYMBOL(block_write_begin);

namespace {

// A touched buffer becomes valid as a whole even if the range covers only part of it, so
// __block_write_begin must have read or zeroed the rest beforehand.
void __block_commit_write(page* p, unsigned from, unsigned to) {
    bool partial = false;
    unsigned block_start = 0;
    buffer_head* head = page_buffers(p);
    buffer_head* bh = head;
    do {
        unsigned block_end = block_start + bh->b_size;
        if (block_end <= from || block_start >= to) {
            if (!buffer_uptodate(bh)) partial = true;
        } else {
            set_buffer_flag(bh, BUF_UPTODATE);
            mark_buffer_dirty(bh);
        }
        // The block now holds real data; with the flag left on, a later page_zero_new_buffers
        // could wipe it.
        clear_buffer_flag(bh, BUF_NEW);
        block_start = block_end;
        bh = bh->b_page_next;
    } while (bh != head);
    // A write that filled every missing buffer saves the later read.
    if (!partial) SetPageFlag(p, PG_uptodate);
}

}  // namespace

int block_commit_write(page* p, unsigned from, unsigned to) {
    __block_commit_write(p, from, to);
    return 0;
}
EXPORT_SYMBOL(block_commit_write);

// May accept fewer bytes than were copied. With len 1000 and copied 300, a page that is not up to
// date yields 0 and the new buffers across all 1000 bytes are zeroed; an up-to-date page yields
// 300, and only the last 700 go to page_zero_new_buffers.
int block_write_end(file*, address_space*, loff_t pos, unsigned len, unsigned copied, page* p, void*) {
    unsigned start = pos & (PAGE_CACHE_SIZE - 1);
    if (copied < len) {
        // A partly written buffer that is not up to date could later be
        // overwritten by a read: take the short copy as none.
        if (!PageFlag(p, PG_uptodate)) copied = 0;
        page_zero_new_buffers(p, start + copied, start + len);
    }
    __block_commit_write(p, start, start + copied);
    return copied;
}
EXPORT_SYMBOL(block_write_end);

int generic_write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* p,
                      void* fsdata) {
    inode* i = mapping->host;
    loff_t old_size = i->i_size;
    bool i_size_changed = false;
    copied = block_write_end(f, mapping, pos, len, copied, p, fsdata);
    // The size must move while the page is still locked. Otherwise writeback could take the page,
    // see the old size and zero the new data as lying past the end.
    if (pos + copied > i->i_size) {
        i_size_write(i, pos + copied);
        i_size_changed = true;
    }
    unlock_page(p);
    put_page(p);
    // A write starting past the old end brings the gap into the file: with old_size 1000 and pos
    // 5000, bytes 1000 to 4999 now belong to it.
    if (old_size < pos) pagecache_isize_extended(i, old_size, pos);
    // Left until the page is unlocked, so the file system's work for a dirty inode does not run
    // under the page lock.
    if (i_size_changed) __mark_inode_dirty(i, I_DIRTY);
    return copied;
}
EXPORT_SYMBOL(generic_write_end);

namespace {

// Zeroes [zerofrom, zerofrom + len) of the page holding curpos through the
// file system's own write_begin/write_end.
int cont_zero(file* f, address_space* mapping, loff_t curpos, unsigned zerofrom, unsigned len) {
    page* p;
    void* fsdata;
    int err = pagecache_write_begin(f, mapping, curpos, len, AOP_FLAG_UNINTERRUPTIBLE, &p, &fsdata);
    if (err) return err;
    memzero_page(p, zerofrom, len);
    flush_dcache_page(p);
    err = pagecache_write_end(f, mapping, curpos, len, len, p, fsdata);
    if (err < 0) return err;
    // These zeroes do not come from user memory, so no short copy is expected; a smaller count
    // would leave part of the gap unaccounted for.
    BUG_ON(static_cast<unsigned>(err) != len);
    return 0;
}

// Needs a power-of-two block size. 1500 with 1024-byte blocks becomes 2047, then 2048; an exact
// multiple stays as it is.
void round_up_to_block(loff_t* bytes, unsigned blocksize) {
    if (*bytes & (blocksize - 1)) {
        *bytes |= blocksize - 1;
        (*bytes)++;
    }
}

}  // namespace

// With 4096-byte pages, *bytes at 1500 and a write at 9000, the loop zeroes page 0 from 1500 for
// 2596 bytes and then all of page 1. The step after it zeroes the first 808 bytes of page 2, and
// only then is the write itself prepared.
int cont_write_begin(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep,
                     void** fsdata, get_block_t get_block, loff_t* bytes) {
    unsigned blocksize = 1u << mapping->host->i_blkbits;
    loff_t index = pos >> PAGE_CACHE_SHIFT;
    unsigned offset = pos & (PAGE_CACHE_SIZE - 1);
    // The file holds no holes: zero it from its initialised end (*bytes,
    // which the file system's write_end advances) up to the write.
    loff_t curpos;
    // curpos is read before *bytes is rounded up, so zeroing starts at the exact old end and not
    // at the next block edge. The loop relies on write_end moving *bytes forward; without that it
    // would not finish.
    while (index > ((curpos = *bytes) >> PAGE_CACHE_SHIFT)) {
        unsigned zerofrom = curpos & (PAGE_CACHE_SIZE - 1);
        round_up_to_block(bytes, blocksize);
        if (int err = cont_zero(f, mapping, curpos, zerofrom, PAGE_CACHE_SIZE - zerofrom)) return err;
        balance_dirty_pages_ratelimited(mapping);
        // The gap can be very long, so a killed process may leave between two pages. Those already
        // zeroed stay so.
        if (fatal_signal_pending(current)) return -EINTR;
    }
    if (index == (curpos >> PAGE_CACHE_SHIFT)) {
        unsigned zerofrom = curpos & (PAGE_CACHE_SIZE - 1);
        if (zerofrom < offset) {
            round_up_to_block(bytes, blocksize);
            if (int err = cont_zero(f, mapping, curpos, zerofrom, offset - zerofrom)) return err;
        }
    }
    if (pos + len > *bytes) round_up_to_block(bytes, blocksize);
    (void)fsdata;
    return block_write_begin(mapping, pos, len, flags, pagep, get_block);
}
EXPORT_SYMBOL(cont_write_begin);

// Grows the file through an empty write at the new size: filling the gap is left to the file
// system's write_begin and moving the size to its write_end. No bytes are passed, so a positive
// count would be a bug.
int generic_cont_expand_simple(inode* i, loff_t size) {
    address_space* mapping = i->i_mapping;
    int err = inode_newsize_ok(i, size);
    if (err) return err;
    page* p;
    void* fsdata;
    err = pagecache_write_begin(nullptr, mapping, size, 0, AOP_FLAG_UNINTERRUPTIBLE | AOP_FLAG_CONT_EXPAND, &p,
                                &fsdata);
    if (err) return err;
    err = pagecache_write_end(nullptr, mapping, size, 0, 0, p, fsdata);
    BUG_ON(err > 0);
    return err;
}
EXPORT_SYMBOL(generic_cont_expand_simple);

// Allocates blocks for a page about to become writable through a mapping, as if its part of the
// file had been written. On success the page stays locked, which block_page_mkwrite_return reports
// as FAULT_RES_LOCKED; on error it is unlocked.
int __block_page_mkwrite(vm_area_struct* area, fault_request* req, get_block_t get_block) {
    page* p = req->result_page;
    inode* i = file_inode(area->vm_file);
    lock_page(p);
    loff_t size = i_size_read(i);
    if (p->mapping != i->i_mapping || (static_cast<loff_t>(p->index) << PAGE_CACHE_SHIFT) > size) {
        // Truncated meanwhile.
        unlock_page(p);
        return -EFAULT;
    }
    unsigned end = PAGE_CACHE_SIZE;
    // Blocks are prepared only up to the end of file: with size 10000, page 2 ends at 12288, so
    // end becomes 1808.
    if ((static_cast<loff_t>(p->index) + 1) << PAGE_CACHE_SHIFT > size) end = size & (PAGE_CACHE_SIZE - 1);
    int err = __block_write_begin(p, 0, end, get_block);
    if (!err) err = block_commit_write(p, 0, end);
    if (err < 0) {
        unlock_page(p);
        return err;
    }
    set_page_dirty(p);
    // Some devices need a page to stay unchanged while it is being written out, so the mapping may
    // not store to it before that is over.
    wait_for_stable_page(p);
    return 0;
}
EXPORT_SYMBOL(__block_page_mkwrite);

int block_page_mkwrite(vm_area_struct* area, fault_request* req, get_block_t get_block) {
    super_block* sb = file_inode(area->vm_file)->i_sb;
    // Holds off a freeze of the file system until the matching sb_end_pagefault, so it has to
    // enclose both the time update and the block allocation.
    sb_start_pagefault(sb);
    // The times change before any page lock is taken.
    ignore_result(file_update_time(area->vm_file));
    int err = __block_page_mkwrite(area, req, get_block);
    sb_end_pagefault(sb);
    return block_page_mkwrite_return(err);
}
EXPORT_SYMBOL(block_page_mkwrite);

// -EFAULT is what __block_page_mkwrite returns for a truncated page, hence no page and not a
// signal. Errors without a case of their own, such as -EIO, end in SIGBUS.
int block_page_mkwrite_return(int err) {
    switch (err) {
    case 0:
        return FAULT_RES_LOCKED;
    case -EFAULT:
        return FAULT_RES_NO_PAGE;
    case -ENOMEM:
        return FAULT_RES_OOM;
    case -EAGAIN:
        return FAULT_RES_RETRY;
    default:
        return FAULT_RES_SIGBUS;
    }
}

// Taking the buffer lock waits out any I/O in flight before the buffer forgets its block.
void discard_buffer(buffer_head* bh) {
    lock_buffer(bh);
    clear_buffer_flag(bh, BUF_DIRTY);
    bh->b_dev = nullptr;
    constexpr unsigned long discard = (1UL << BUF_REQUESTED) | (1UL << BUF_MAPPED) | (1UL << BUF_NEW) |
                                      (1UL << BUF_DELAYED) | (1UL << BUF_UNWRITTEN);
    // One atomic step, because other code may change other bits of b_state without holding the
    // buffer lock.
    __atomic_fetch_and(&bh->b_state, ~discard, __ATOMIC_SEQ_CST);
    unlock_buffer(bh);
}

// Discards only buffers lying wholly inside the range. With offset 1500, length 2596 and 1024-byte
// blocks, the buffer at 1024 is kept and those at 2048 and 3072 go.
void block_invalidatepage(page* p, unsigned offset, unsigned length) {
    BUG_ON(!PageFlag(p, PG_locked));
    if (!page_has_buffers(p)) return;
    unsigned stop = offset + length;
    // The second test catches a sum that wrapped around.
    BUG_ON(stop > PAGE_CACHE_SIZE || stop < length);
    buffer_head* head = page_buffers(p);
    buffer_head* bh = head;
    unsigned curr = 0;
    do {
        unsigned next_off = curr + bh->b_size;
        buffer_head* next = bh->b_page_next;
        if (next_off > stop) goto out;
        if (offset <= curr) discard_buffer(bh);
        curr = next_off;
        bh = next;
    } while (bh != head);
    // Reached only if the range runs to the end of the page; with offset 0 as well, every buffer
    // was discarded and the ring can go.
    if (!offset) (void)try_to_release_page(p, 0);
out:
    return;
}
EXPORT_SYMBOL(block_invalidatepage);

int block_is_partially_uptodate(page* p, unsigned long from, unsigned long count) {
    if (!page_has_buffers(p)) return 0;
    buffer_head* head = page_buffers(p);
    unsigned s = head->b_size;
    unsigned long to = from + min(count, PAGE_CACHE_SIZE - from);
    // Such a range touches every block. Were they all valid, the page would normally be marked up
    // to date already, so the walk is skipped.
    if (from < s && to > PAGE_CACHE_SIZE - s) return 0;
    buffer_head* bh = head;
    unsigned block_start = 0;
    do {
        unsigned block_end = block_start + s;
        if (block_end > from && block_start < to && !buffer_uptodate(bh)) return 0;
        block_start = block_end;
        bh = bh->b_page_next;
    } while (bh != head);
    return 1;
}
EXPORT_SYMBOL(block_is_partially_uptodate);

namespace {

// The locked page holding the block that a truncation to `from` cuts in two, and the tail
// of that block to zero.  Returns 0 when `from` falls on a block boundary (nothing to zero).
struct partial_block {
    page* p;
    unsigned size, offset, length;
};

// A result of 1 hands over the page locked and referenced, for the caller to release. With
// 1024-byte blocks and from 5000, offset is 904 and length 120, which reaches the block's end at
// 1024.
__must_check int grab_partial_block(address_space* mapping, loff_t from, partial_block& pb) {
    pb.size = 1u << mapping->host->i_blkbits;
    pb.offset = from & (PAGE_CACHE_SIZE - 1);
    if (!(pb.offset & (pb.size - 1))) return 0;
    pb.length = pb.size - (pb.offset & (pb.size - 1));
    pb.p = pagecache_get_page(mapping, from >> PAGE_CACHE_SHIFT, PCGET_LOCK | PCGET_ACCESSED | PCGET_CREATE,
                              mapping_alloc_mask(mapping));
    return pb.p ? 1 : -ENOMEM;
}

}  // namespace

// Finds the buffer holding offset and makes sure its data is in memory. Returns 1 when it is
// mapped and valid, 0 for a hole and a negative error otherwise; *bhp is set in all three cases.
// The page must be locked.
int block_partial_buffer(page* p, unsigned offset, get_block_t get_block, buffer_head** bhp) {
    inode* i = static_cast<address_space*>(p->mapping)->host;
    unsigned s = 1u << i->i_blkbits;
    if (!page_has_buffers(p)) create_empty_buffers(p, s, 0);
    buffer_head* bh = page_buffers(p);
    sector_t iblock = static_cast<sector_t>(p->index) << (PAGE_CACHE_SHIFT - i->i_blkbits);
    // Offset 2500 with 1024-byte blocks steps at 1024 and 2048 and stops at 3072, on the third
    // buffer.
    for (unsigned pos = s; offset >= pos; pos += s) {
        bh = bh->b_page_next;
        iblock++;
    }
    *bhp = bh;
    if (!buffer_mapped(bh)) {
        WARN_ON_AT(bh->b_size != s, "fs/buffer", 2848);
        int err = get_block(i, iblock, bh, 0);
        if (err || !buffer_mapped(bh)) return err;
    }
    // Prevents a read that would replace newer data in memory with what is on disk.
    if (PageFlag(p, PG_uptodate)) set_buffer_flag(bh, BUF_UPTODATE);
    if (!buffer_uptodate(bh) && !buffer_flag(bh, BUF_DELAYED) && !buffer_flag(bh, BUF_UNWRITTEN)) {
        ll_rw_block(0, 1, &bh);
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh)) return -EIO;
    }
    return 1;
}

// Zeroes the rest of the cut block so that old bytes do not reappear if the file grows again. A
// hole already reads as zeroes, so it counts as success with nothing dirtied.
int block_truncate_page(address_space* mapping, loff_t from, get_block_t get_block) {
    partial_block pb;
    int got = grab_partial_block(mapping, from, pb);
    if (got <= 0) return got;
    page* p = pb.p;
    buffer_head* bh;
    int err = block_partial_buffer(p, pb.offset, get_block, &bh);
    if (err > 0) {
        memzero_page(p, pb.offset, pb.length);
        mark_buffer_dirty(bh);
        err = 0;
    }
    unlock_page(p);
    put_page(p);
    return err;
}
EXPORT_SYMBOL(block_truncate_page);

// ---- writes without persistent buffers ----

namespace {

void end_buffer_read_nobh(buffer_head* bh, int uptodate) {
    if (uptodate)
        set_buffer_flag(bh, BUF_UPTODATE);
    else
        clear_buffer_flag(bh, BUF_UPTODATE);
    // Unlocked last, so that nobh_write_begin, waiting on this lock, sees the final BUF_UPTODATE.
    unlock_buffer(bh);
}

// Attaches a detached list of buffers to the page as its ring.
void attach_nobh_buffers(page* p, buffer_head* head) {
    BUG_ON(!PageFlag(p, PG_locked));
    auto* mapping = static_cast<address_space*>(p->mapping);
    spin_lock(&mapping->assoc_lock);
    buffer_head* bh = head;
    buffer_head* tail = nullptr;
    do {
        // On a page without buffers, dirty means all of it; unless each buffer says so too,
        // writeback would skip those blocks.
        if (PageFlag(p, PG_dirty)) set_buffer_flag(bh, BUF_DIRTY);
        tail = bh;
        bh = bh->b_page_next;
    } while (bh);
    // The list ends in null, while code that walks a page's buffers expects to come back to the
    // head.
    tail->b_page_next = head;
    get_page(p);
    SetPageFlag(p, PG_private);
    p->private_ = reinterpret_cast<unsigned long>(head);
    spin_unlock(&mapping->assoc_lock);
}

bool page_fully_mapped(buffer_head* head) {
    for (buffer_head* bh = head; bh; bh = bh->b_page_next)
        if (!buffer_mapped(bh)) return false;
    return true;
}

// Takes the detached, null-terminated list only; on a ring it would run back into freed buffers.
// An empty list is fine.
void free_nobh_list(buffer_head* head) {
    while (head) {
        buffer_head* next = head->b_page_next;
        free_buffer_head(head);
        head = next;
    }
}

}  // namespace

// On success *fsdata is null if the page already has a ring or is flagged PG_mappedtodisk;
// otherwise it is the detached list, which nobh_write_end must free or attach.
int nobh_write_begin(address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep,
                     void** fsdata, get_block_t get_block) {
    inode* i = mapping->host;
    unsigned bbits = i->i_blkbits;
    unsigned s = 1u << bbits;
    unsigned from = pos & (PAGE_CACHE_SIZE - 1), to = from + len;
    page* p = grab_cache_page_write_begin(mapping, pos >> PAGE_CACHE_SHIFT, flags);
    if (!p) return -ENOMEM;
    *pagep = p;
    *fsdata = nullptr;
    if (page_has_buffers(p)) {
        int ret = __block_write_begin(p, pos, len, get_block);
        if (ret) {
            unlock_page(p);
            put_page(p);
            *pagep = nullptr;
        }
        return ret;
    }
    if (PageFlag(p, PG_mappedtodisk)) return 0;
    buffer_head* head = alloc_page_buffers(p, s, 0);
    if (!head) {
        unlock_page(p);
        put_page(p);
        *pagep = nullptr;
        return -ENOMEM;
    }
    sector_t block = static_cast<sector_t>(p->index) << (PAGE_CACHE_SHIFT - bbits);
    buffer_head* reads[MAX_BUFS_PER_PAGE];
    unsigned nr_reads = 0;
    int ret = 0;
    unsigned block_start = 0;
    for (buffer_head* bh = head; bh; bh = bh->b_page_next, block++, block_start += s) {
        unsigned block_end = block_start + s;
        bh->b_state = 0;
        // Blocks up to the end of the write are allocated now, those
        // before it too: a full disk shows here, not later in writeback.
        bool create = block_start < to;
        ret = get_block(i, block, bh, create);
        if (ret) goto failed;
        if (!buffer_mapped(bh)) {
            // A hole: zeroes outside the write.
            if (block_start < from) memzero_page(p, block_start, min(from, block_end) - block_start);
            if (block_end > to) memzero_page(p, max(to, block_start), block_end - max(to, block_start));
            continue;
        }
        if (buffer_new(bh)) unmap_underlying_metadata(bh->b_dev, bh->b_blocknr);
        if (PageFlag(p, PG_uptodate)) {
            set_buffer_flag(bh, BUF_UPTODATE);
            continue;
        }
        // Neither a new block nor one the write covers fully has to be read. Reads start only
        // after this loop, so the zeroing here cannot wipe data they bring in.
        if (buffer_new(bh) || (block_start >= from && block_end <= to)) {
            if (block_start < from) memzero_page(p, block_start, from - block_start);
            if (block_end > to) memzero_page(p, to, block_end - to);
            continue;
        }
        if (buffer_uptodate(bh)) continue;
        lock_buffer(bh);
        bh->b_done = end_buffer_read_nobh;
        reads[nr_reads++] = bh;
    }
    if (nr_reads) {
        // All reads are started before the first wait, so they can run side by side. A failed one
        // fails the call, but only after the others have finished too.
        for (unsigned k = 0; k < nr_reads; k++) ignore_result(submit_bh(0, reads[k]));
        for (unsigned k = 0; k < nr_reads; k++) {
            wait_on_buffer(reads[k]);
            if (!buffer_uptodate(reads[k])) ret = -EIO;
        }
        if (ret) goto failed;
    }
    // Every block of the page is on disk (and what had to be read came
    // back): a later write maps nothing.
    if (page_fully_mapped(head)) SetPageFlag(p, PG_mappedtodisk);
    *fsdata = head;
    return 0;

failed:
    // The buffers are kept on the page so the buffer paths track the
    // blocks already allocated; the written range's new blocks are zeroed.
    attach_nobh_buffers(p, head);
    page_zero_new_buffers(p, from, to);
    unlock_page(p);
    put_page(p);
    *pagep = nullptr;
    return ret;
}

EXPORT_SYMBOL(nobh_write_begin);

// Ends in one of two ways. With a ring on the page, generic_write_end does the rest, including
// unlock and release; without one, the page is marked valid and dirty here, the size is moved
// under the page lock and the list is freed.
int nobh_write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* p,
                   void* fsdata) {
    inode* i = mapping->host;
    auto* head = static_cast<buffer_head*>(fsdata);
    BUG_ON(fsdata && page_has_buffers(p));
    if (copied < len && head) {
        // After a short copy block_write_end needs BUF_NEW and the validity of each block, which
        // it can only find on a ring.
        attach_nobh_buffers(p, head);
        head = nullptr;
    }
    // The page is up to date only when every block in it holds valid
    // data: blocks read from disk came back whole, the rest were zeroed
    // or written. Otherwise the buffers stay to say which blocks are valid.
    if (head && !PageFlag(p, PG_uptodate)) {
        for (buffer_head* bh = head; bh; bh = bh->b_page_next) {
            bool covered = false;
            // The low bits of the buffer's address are its offset within the page.
            unsigned start = reinterpret_cast<unsigned long>(bh->b_addr) & (PAGE_CACHE_SIZE - 1);
            unsigned from = pos & (PAGE_CACHE_SIZE - 1);
            if (start >= from && start + bh->b_size <= from + copied) covered = true;
            if (buffer_mapped(bh) && !buffer_new(bh) && !buffer_uptodate(bh) && !covered) {
                attach_nobh_buffers(p, head);
                head = nullptr;
                break;
            }
        }
    }
    if (page_has_buffers(p)) return generic_write_end(f, mapping, pos, len, copied, p, nullptr);
    SetPageFlag(p, PG_uptodate);
    set_page_dirty(p);
    if (pos + copied > i->i_size) {
        i_size_write(i, pos + copied);
        __mark_inode_dirty(i, I_DIRTY);
    }
    unlock_page(p);
    put_page(p);
    // head is null when nobh_write_begin made no list.
    free_nobh_list(head);
    return copied;
}

EXPORT_SYMBOL(nobh_write_end);

// Treats the end of file as block_write_full_page does, but first tries mpage_writepage. -EAGAIN
// from it sends the page through buffers instead, which requires it to be still locked.
int nobh_writepage(page* p, get_block_t get_block, wb_control* wbc) {
    inode* i = page_inode(p);
    loff_t size = i_size_read(i);
    unsigned long end_index = size >> PAGE_CACHE_SHIFT;
    if (p->index >= end_index) {
        unsigned offset = size & (PAGE_CACHE_SIZE - 1);
        if (p->index > end_index || !offset) {
            // Wholly beyond the end of file: nothing to write.
            unlock_page(p);
            return 0;
        }
        memzero_page(p, offset, PAGE_CACHE_SIZE - offset);
    }
    int ret = mpage_writepage(p, get_block, wbc);
    if (ret == -EAGAIN) ret = __block_write_full_page(i, p, get_block, wbc);
    return ret;
}

EXPORT_SYMBOL(nobh_writepage);

int nobh_truncate_page(address_space* mapping, loff_t from, get_block_t get_block) {
    inode* i = mapping->host;
    partial_block pb;
    int got = grab_partial_block(mapping, from, pb);
    if (got <= 0) return got;
    page* p = pb.p;
    unsigned s = pb.size, offset = pb.offset, length = pb.length;
    for (;;) {
        // block_truncate_page locks the page itself, so the lock is dropped first; keeping it
        // would deadlock.
        if (page_has_buffers(p)) {
            unlock_page(p);
            put_page(p);
            return block_truncate_page(mapping, from, get_block);
        }
        sector_t iblock = (static_cast<sector_t>(p->index) << (PAGE_CACHE_SHIFT - i->i_blkbits)) + offset / s;
        // Only carries get_block's answer; it is never attached to the page or submitted.
        buffer_head map_bh = {};
        map_bh.b_size = s;
        int err = get_block(i, iblock, &map_bh, 0);
        // For a hole err is 0, so the truncation succeeds with nothing to zero.
        if (err || !buffer_mapped(&map_bh)) {
            unlock_page(p);
            put_page(p);
            return err;
        }
        if (PageFlag(p, PG_uptodate)) break;
        // readpage takes over the page lock, which is why the error path does not unlock and
        // lock_page then waits for the read. The loop starts again afterwards because the read may
        // have put buffers on the page.
        err = mapping->a_ops->readpage(nullptr, p);
        if (err) {
            put_page(p);
            return err;
        }
        lock_page(p);
        if (!PageFlag(p, PG_uptodate)) {
            unlock_page(p);
            put_page(p);
            return -EIO;
        }
    }
    memzero_page(p, offset, length);
    set_page_dirty(p);
    unlock_page(p);
    put_page(p);
    return 0;
}

EXPORT_SYMBOL(nobh_truncate_page);

// Looks the block up without allocating. An error is not passed on: the caller gets the number
// left in tmp, which is 0 unless get_block set one.
sector_t generic_block_bmap(address_space* mapping, sector_t block, get_block_t get_block) {
    inode* i = mapping->host;
    buffer_head tmp = {};
    tmp.b_blocknr = 0;
    tmp.b_size = 1u << i->i_blkbits;
    // A hole leaves the block number at 0.
    ignore_result(get_block(i, block, &tmp, 0));
    return tmp.b_blocknr;
}
EXPORT_SYMBOL(generic_block_bmap);
