// Online defragmentation: the data of a range of one file (the source)
// moves onto blocks a second file (the donor) owns, by exchanging the two
// files' block runs one page at a time while both stay open. The source's
// data is read into its page, the runs are exchanged, and the page is
// written to its new blocks; the donor keeps the source's former blocks as
// unwritten runs. Both runs unwritten need no copy at all.
#include <ulvek/buffer_head.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/pagemap.h>
#include <ulvek/uio.h>

#include "../internal.h"
#include "ext4.h"
#include "extents.h"

namespace {

// One lookup of the extent map (both i_data_sem held): the run or hole
// holding block, cut at want blocks.
struct map_run {
    u64 pblk;
    u32 len;
    bool hole, unwritten;
    bool last;  // a hole with nothing mapped after it
};

int lookup_run(inode* i, u32 block, u32 want, map_run* r) {
    struct ext4_map_blocks map = {};
    map.m_lblk = block;
    // Asked to the end of the map, a hole comes back cut at the next run,
    // or whole when none follows.
    u32 room = EXT_MAX_BLOCKS - block;
    map.m_len = room > 0x7FFFFFFF ? 0x7FFFFFFF : room;
    unsigned asked = map.m_len;
    // The runs found are about to be exchanged: a leaf read here must not
    // put them into the status cache.
    int ret = ext4_ext_map_blocks(nullptr, i, &map, EX_READ_NOCACHE);
    if (ret < 0) return ret;
    if (map.m_len == 0) return -EIO;
    r->pblk = map.m_pblk;
    r->unwritten = ret == 0 && (map.m_flags & EXT4_MAP_UNWRITTEN);
    r->hole = ret == 0 && !r->unwritten;
    r->last = r->hole && map.m_len == asked;
    r->len = map.m_len < want ? map.m_len : want;
    return 0;
}

// Whether block lies in the hole before the file's first run.
bool in_leading_hole(inode* i, u32 block) {
    map_run r;
    return !lookup_run(i, 0, EXT_MAX_BLOCKS, &r) && r.hole && r.len > block;
}

// Whether every block of [first, first + count) lies in unwritten runs:
// 1 yes, 0 no, or a negative error (ENODATA for a hole).
int check_coverage(inode* i, u32 first, u32 count) {
    u32 end = first + count;
    while (first < end) {
        map_run r;
        int err = lookup_run(i, first, end - first, &r);
        if (err) return err;
        if (r.hole) return -ENODATA;
        if (!r.unwritten) return 0;
        first += r.len;
    }
    return 1;
}

// Reads the blocks of [from, to) of the locked page that are not up to
// date (holes read as zeroes); the page is up to date afterwards when no
// buffer outside the range is missing.
int page_mkuptodate(page* p, unsigned from, unsigned to) {
    if (PageFlag(p, PG_uptodate)) return 0;
    inode* i = static_cast<address_space*>(p->mapping)->host;
    unsigned bs = 1u << i->i_blkbits;
    if (!page_has_buffers(p)) create_empty_buffers(p, bs, 0);
    buffer_head* head = page_buffers(p);
    sector_t block = static_cast<sector_t>(p->index) << (PAGE_CACHE_SHIFT - i->i_blkbits);
    bool partial = false;
    unsigned start = 0;
    buffer_head* bh = head;
    do {
        unsigned stop = start + bs;
        if (stop <= from || start >= to) {
            if (!buffer_uptodate(bh)) partial = true;
        } else if (!buffer_uptodate(bh)) {
            if (!buffer_mapped(bh)) {
                int err = ext4_get_block(i, block, bh, 0);
                if (err) return err;
            }
            if (!buffer_mapped(bh)) {
                memzero_page(p, start, bs);
                set_buffer_flag(bh, BUF_UPTODATE);
            } else {
                ll_rw_block(0, 1, &bh);
                wait_on_buffer(bh);
                if (!buffer_uptodate(bh)) return -EIO;
            }
        }
        start = stop;
        block++;
        bh = bh->b_page_next;
    } while (bh != head);
    if (!partial) SetPageFlag(p, PG_uptodate);
    return 0;
}

// Drops a locked page's buffers so that they are mapped afresh after the
// exchange; false while one is dirty, locked or in use.
bool release_buffers(page* p) { return !page_has_buffers(p) || try_to_release_page(p, 0); }

struct move_ctx {
    inode* orig;
    inode* donor;
    unsigned bpp;  // blocks per page
};

// Exchanges n blocks at block offset f of source page op and donor page
// dp; the result is the number of blocks exchanged, and *err the first
// error.
u32 move_extent_per_page(const move_ctx& c, unsigned long op, unsigned long dp, unsigned f, u32 n, bool unwritten,
                         int* err) {
    inode* orig = c.orig;
    inode* donor = c.donor;
    super_block* sb = orig->i_sb;
    jbd2_journal* j = EXT4_SB(sb)->s_journal;
    unsigned bits = orig->i_blkbits;
    unsigned bs = 1u << bits;
    u32 ob = static_cast<u32>(op * c.bpp + f), db = static_cast<u32>(dp * c.bpp + f);
    int retries = 0;
again:
    *err = 0;
    u32 len = n;
    // Both files' trees change: twice what writing one page of the source
    // may touch.
    handle_t* handle = ext4_journal_start(orig, EXT4_HT_MOVE_EXTENTS, 2 * ext4_writepage_trans_blocks(orig));
    if (IS_ERR(handle)) {
        *err = static_cast<int>(PTR_ERR(handle));
        return 0;
    }
    // The bytes to write: up to the size in the file's last block.
    loff_t size = i_size_read(orig);
    u32 last = static_cast<u32>((size - 1) >> bits);
    unsigned bytes = len << bits;
    if (ob + len - 1 == last) bytes = ((len - 1) << bits) + static_cast<unsigned>(size - (static_cast<loff_t>(last) << bits));
    unsigned from = f << bits;
    u32 replaced = 0;
    page* pages[2] = {};
    inode* first = orig < donor ? orig : donor;
    pages[0] = grab_cache_page_write_begin((first == orig ? orig : donor)->i_mapping, first == orig ? op : dp,
                                           AOP_FLAG_NOFS);
    if (pages[0])
        pages[1] = grab_cache_page_write_begin((first == orig ? donor : orig)->i_mapping, first == orig ? dp : op,
                                               AOP_FLAG_NOFS);
    page* P = first == orig ? pages[0] : pages[1];
    page* Q = first == orig ? pages[1] : pages[0];
    if (!P || !Q) {
        *err = -ENOMEM;
        goto unlock;
    }
    wait_on_page_writeback(P);
    wait_on_page_writeback(Q);
    if (unwritten) {
        ext4_double_down_write_data_sem(orig, donor);
        int oc = check_coverage(orig, ob, len);
        int dc = oc == 1 ? check_coverage(donor, db, len) : 0;
        if (oc == 1 && dc == 1) {
            // Nothing was ever written there: the runs change owners and no
            // data moves.
            if (!release_buffers(P) || !release_buffers(Q)) *err = -EBUSY;
            else replaced = ext4_swap_extents(handle, orig, donor, ob, db, len, 1, err);
            ext4_double_up_write_data_sem(orig, donor);
            goto unlock;
        }
        ext4_double_up_write_data_sem(orig, donor);
        if (oc < 0 || dc < 0) {
            *err = oc < 0 ? oc : dc;
            goto unlock;
        }
    }
    *err = page_mkuptodate(P, from, from + bytes);
    if (*err) goto unlock;
    if (!release_buffers(P) || !release_buffers(Q)) {
        *err = -EBUSY;
        goto unlock;
    }
    ext4_double_down_write_data_sem(orig, donor);
    replaced = ext4_swap_extents(handle, orig, donor, ob, db, len, 1, err);
    ext4_double_up_write_data_sem(orig, donor);
    if (*err) {
        if (!replaced) goto unlock;
        len = replaced;
        bytes = len << bits;
    }
    {
        // The page holds the range's data; its fresh buffers say so, and
        // map the blocks the source has now.
        if (!page_has_buffers(P)) create_empty_buffers(P, bs, 0);
        buffer_head* head = page_buffers(P);
        buffer_head* bh = head;
        unsigned start = 0;
        do {
            if (start + bs > from && start < from + bytes) set_buffer_flag(bh, BUF_UPTODATE);
            start += bs;
            bh = bh->b_page_next;
        } while (bh != head);
        loff_t pos = (static_cast<loff_t>(op) << PAGE_CACHE_SHIFT) + from;
        int werr = __block_write_begin(P, pos, bytes, ext4_get_block);
        if (!werr) werr = block_commit_write(P, from, from + bytes);
        if (werr) {
            // Put the runs back where the data still is.
            int back_err = 0;
            ext4_double_down_write_data_sem(orig, donor);
            u32 back = ext4_swap_extents(handle, donor, orig, db, ob, len, 0, &back_err);
            ext4_double_up_write_data_sem(orig, donor);
            if (back != len) {
                EXT4_ERROR_INODE_BLOCK(orig, ob, "Unable to copy data block, data will be lost.");
                werr = -EIO;
            }
            *err = werr;
            replaced = 0;
            goto unlock;
        }
    }
    // Ordered data: the page reaches its new blocks before the exchange
    // commits.
    if (j && ext4_handle_valid(handle)) *err = ext4_jbd2_file_inode(handle, orig);
unlock:
    for (page* p : pages) {
        if (!p) continue;
        unlock_page(p);
        put_page(p);
    }
    int stop = ext4_journal_stop(handle);
    if (!*err) *err = stop;
    if (*err == -ENOSPC && ext4_should_retry_alloc(sb, &retries)) goto again;
    if (*err == -EBUSY && retries++ < 4) {
        // Buffers still dirty or in flight: write both pages out (a
        // commit alone writes only data its transaction carries), and let
        // the journal release what it holds.
        loff_t ob0 = static_cast<loff_t>(op) << PAGE_CACHE_SHIFT, db0 = static_cast<loff_t>(dp) << PAGE_CACHE_SHIFT;
        int werr = filemap_write_and_wait_range(orig->i_mapping, ob0, ob0 + PAGE_CACHE_SIZE - 1);
        if (!werr) werr = filemap_write_and_wait_range(donor->i_mapping, db0, db0 + PAGE_CACHE_SIZE - 1);
        if (werr) {
            *err = werr;
        } else {
            if (j) ignore_result(jbd2_journal_force_commit_nested(j));
            goto again;
        }
    }
    return replaced;
}

// The checks that need both inodes locked.
int check_arguments(inode* orig, inode* donor, u64 o, u64 d, u64* len) {
    if (donor->i_mode & (S_ISUID | S_ISGID)) return -EINVAL;
    if (IS_IMMUTABLE(donor) || IS_APPEND(donor)) return -EPERM;
    if (IS_SWAPFILE(orig) || IS_SWAPFILE(donor)) return -EBUSY;
    if (!ext4_test_inode_flag(orig, IFL_EXTENTS) || !ext4_test_inode_flag(donor, IFL_EXTENTS)) return -EOPNOTSUPP;
    // Inline content sits where an extent root would: no runs to exchange.
    if (ext4_has_inline_data(orig) || ext4_has_inline_data(donor)) return -EOPNOTSUPP;
    loff_t osize = i_size_read(orig), dsize = i_size_read(donor);
    if (osize == 0 || dsize == 0) return -EINVAL;
    unsigned bits = orig->i_blkbits;
    u64 bpp = PAGE_CACHE_SIZE >> bits;
    if (o % bpp != d % bpp) return -EINVAL;
    if (o >= EXT_MAX_BLOCKS || d >= EXT_MAX_BLOCKS || *len > EXT_MAX_BLOCKS || o + *len >= EXT_MAX_BLOCKS ||
        d + *len >= EXT_MAX_BLOCKS)
        return -EINVAL;
    // Both ranges end where the files' last blocks do.
    u64 oend = (static_cast<u64>(osize) + (1u << bits) - 1) >> bits;
    u64 dend = (static_cast<u64>(dsize) + (1u << bits) - 1) >> bits;
    if (oend < o + *len) *len = oend > o ? oend - o : 0;
    if (dend < d + *len) *len = dend > d ? dend - d : 0;
    if (*len == 0) return -EINVAL;
    return 0;
}

}  // namespace

void ext4_double_down_write_data_sem(inode* a, inode* b) {
    if (b < a) {
        inode* t = a;
        a = b;
        b = t;
    }
    down_write(&EXT4_I(a)->i_data_sem);
    down_write(&EXT4_I(b)->i_data_sem);
}

void ext4_double_up_write_data_sem(inode* a, inode* b) {
    up_write(&EXT4_I(a)->i_data_sem);
    up_write(&EXT4_I(b)->i_data_sem);
}

u32 ext4_swap_extents(handle_t* handle, inode* i1, inode* i2, u32 b1, u32 b2, u32 count, int mark_unwritten,
                      int* err) {
    // Preallocated windows would map the swapped blocks' old places.
    ext4_discard_preallocations(i1);
    ext4_discard_preallocations(i2);
    *err = ext4_es_remove_extent(i1, b1, count);
    if (!*err) *err = ext4_es_remove_extent(i2, b2, count);
    if (*err) return 0;
    u32 replaced = 0;
    while (count) {
        map_run r1, r2;
        *err = lookup_run(i1, b1, count, &r1);
        if (!*err) *err = lookup_run(i2, b2, count, &r2);
        if (*err) break;
        if (r1.hole || r2.hole) {
            // Step both past the farther hole: neither file skips a block
            // the other could still pair.
            if (r1.last || r2.last) break;
            u32 step = r1.hole ? r1.len : 0;
            if (r2.hole && r2.len > step) step = r2.len;
            if (step > count) step = count;
            b1 += step;
            b2 += step;
            count -= step;
            continue;
        }
        u32 len = count;
        if (r1.len < len) len = r1.len;
        if (r2.len < len) len = r2.len;
        // An unwritten run holds one block less than a written one.
        if (len > 32767) len = 32767;
        *err = ext4_ext_swap_runs(handle, i1, i2, b1, b2, len, mark_unwritten);
        if (*err) break;
        b1 += len;
        b2 += len;
        count -= len;
        replaced += len;
    }
    return replaced;
}

int ext4_move_extents(file* o_filp, file* d_filp, u64 orig_blk, u64 donor_blk, u64 len, u64* moved_len) {
    inode* orig = file_inode(o_filp);
    inode* donor = file_inode(d_filp);
    if (orig->i_sb != donor->i_sb) return -EINVAL;
    if (orig == donor) return -EINVAL;
    if (!S_ISREG(orig->i_mode) || !S_ISREG(donor->i_mode)) return -EINVAL;
    if (ext4_should_journal_data(orig) || ext4_should_journal_data(donor)) return -EINVAL;
    lock_two_nondirectories(orig, donor);
    // Delayed blocks take their blocks first: only allocated runs move.
    inode* both[] = {orig, donor};
    for (inode* i : both) {
        int err = EXT4_I(i)->i_reserved_data_blocks ? filemap_write_and_wait(i->i_mapping) : 0;
        if (err) {
            unlock_two_nondirectories(orig, donor);
            return err;
        }
    }
    ext4_set_inode_state(orig, IST_DIOREAD_LOCK);
    ext4_set_inode_state(donor, IST_DIOREAD_LOCK);
    inode_dio_wait(orig);
    inode_dio_wait(donor);
    ext4_double_down_write_data_sem(orig, donor);
    int ret = check_arguments(orig, donor, orig_blk, donor_blk, &len);
    if (!ret) {
        move_ctx c = {orig, donor, static_cast<unsigned>(PAGE_CACHE_SIZE >> orig->i_blkbits)};
        u32 o = static_cast<u32>(orig_blk), d = static_cast<u32>(donor_blk);
        u32 end = static_cast<u32>(orig_blk + len);
        while (o < end) {
            map_run r;
            ret = lookup_run(orig, o, end - o, &r);
            if (ret) break;
            if (r.hole) {
                // A hole in the source: the moving goes on at its next run.
                // A range that lies before the file's first run moves
                // nothing and reports nothing moved.
                if (r.last) {
                    ret = -ENODATA;
                    break;
                }
                if (o + r.len >= end && in_leading_hole(orig, o)) break;
                d += r.len;
                o += r.len;
                continue;
            }
            u32 n = r.len;
            if (n > end - o) n = end - o;
            unsigned f = o % c.bpp;
            if (n > c.bpp - f) n = c.bpp - f;
            ext4_double_up_write_data_sem(orig, donor);
            int err = 0;
            move_extent_per_page(c, o / c.bpp, d / c.bpp, f, n, r.unwritten, &err);
            ext4_double_down_write_data_sem(orig, donor);
            if (err) {
                ret = err;
                break;
            }
            o += n;
            d += n;
        }
        u64 done = static_cast<u64>(o) - orig_blk;
        *moved_len = done < len ? done : len;
    }
    ext4_double_up_write_data_sem(orig, donor);
    ext4_clear_inode_state(orig, IST_DIOREAD_LOCK);
    ext4_clear_inode_state(donor, IST_DIOREAD_LOCK);
    unlock_two_nondirectories(orig, donor);
    return ret;
}
