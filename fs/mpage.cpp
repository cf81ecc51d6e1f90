// Multi-page I/O: pages whose blocks follow each other on the device are
// read and written as whole pages in shared bios, without buffers; a page
// that cannot be ("confused": awkward buffers, a hole before data, blocks
// out of order) falls back to the buffer-based operations.
#include <ulvek/bio.h>
#include <ulvek/blkdev.h>
#include <ulvek/buffer_head.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/log2.h>
#include <ulvek/mm.h>
#include <ulvek/pagemap.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>

#include "internal.h"

// Gathers the device blocks behind pages of a mapping and adds the pages to a bio that stays open
// from one page to the next while the blocks run on. do_mpage_readpage and __mpage_writepage each
// handle one locked page; the exported functions set up the state of a pass, run it over one page
// or many, and submit the bio still open at the end. That state lives on the caller's stack, so
// passes share nothing through it. After submission a bio belongs to the block layer, and
// mpage_end_io finishes its pages.
extern int buffer_heads_over_limit;

namespace {

// Upper bound on the pages of one bio. Reads ask for fewer when fewer pages remain; writes do not
// know how many will follow and ask for this many.
constexpr unsigned MPAGE_MAX_VECS = 64;

// A bio has one result for all its pages, so an error is reported on every page in it.
void mpage_end_io(bio* b, int err) {
    for (unsigned k = 0; k < b->seg_count; k++) page_endio(b->segments[k].page, b->op_flags & OP_WRITE, err);
    bio_put(b);
}

// Callers store the null result over their pointer: a submitted bio may complete and be freed at
// once, so it must not be reached again.
bio* mpage_bio_submit(int rw, bio* b) {
    b->on_complete = mpage_end_io;
    guard_bio_eod(rw, b);
    submit_bio(rw, b);
    return nullptr;
}

bio* mpage_alloc(bdev* dev, sector_t first_sector, unsigned nr_vecs, gfp_t gfp) {
    bio* b = bio_alloc(gfp, nr_vecs);
    // A PF_MEMALLOC task is itself reclaiming memory, so it settles for smaller bios, halving from
    // 64 down to 1, before it gives up and returns null.
    if (!b && (current->flags & PF_MEMALLOC)) {
        while (!b && (nr_vecs /= 2)) b = bio_alloc(gfp, nr_vecs);
    }
    if (b) {
        b->target_bdev = dev;
        b->cursor.sector = first_sector;
    }
    return b;
}

// The state one read pass carries from page to page.
struct read_state {
    bio* b = nullptr;
    // Device block that ends the open bio; it means something only while b is set.
    sector_t bio_last_block = 0;
    // The latest get_block result, kept because it may reach past the page it was asked for. It
    // maps b_size bytes starting at file block map_first_block.
    buffer_head map_bh = {};
    unsigned long map_first_block = 0;
};

// A file system filled the block itself: the page's buffer records it.
void map_buffer_to_page(page* p, buffer_head* bh, unsigned page_block) {
    inode* i = static_cast<address_space*>(p->mapping)->host;
    if (!page_has_buffers(p)) {
        // With one block per page, an uptodate block makes the whole page uptodate and no buffers
        // are needed; the caller then only has to unlock the page.
        if (i->i_blkbits == PAGE_CACHE_SHIFT && buffer_uptodate(bh)) {
            SetPageFlag(p, PG_uptodate);
            return;
        }
        create_empty_buffers(p, 1u << i->i_blkbits, 0);
    }
    buffer_head* page_bh = page_buffers(p);
    for (unsigned k = 0; k < page_block; k++) page_bh = page_bh->b_page_next;
    page_bh->b_state = bh->b_state;
    page_bh->b_dev = bh->b_dev;
    page_bh->b_blocknr = bh->b_blocknr;
}

// nr_pages counts this page and those still to come in the pass. It lets one get_block call map
// blocks for later pages too.
void do_mpage_readpage(read_state* st, page* p, unsigned nr_pages, get_block_t get_block) {
    inode* i = static_cast<address_space*>(p->mapping)->host;
    const unsigned bbits = i->i_blkbits;
    const unsigned blocks_per_page = PAGE_CACHE_SIZE >> bbits;
    const unsigned blocksize = 1u << bbits;
    sector_t blocks[MAX_BUFS_PER_PAGE];
    unsigned page_block = 0, first_hole = blocks_per_page;
    bool fully_mapped = true;
    bdev* dev = nullptr;
    buffer_head* map_bh = &st->map_bh;
    unsigned long block_in_file = static_cast<sector_t>(p->index) << (PAGE_CACHE_SHIFT - bbits);
    unsigned long last_block = block_in_file + nr_pages * blocks_per_page;
    // With 4096-byte pages and 1024-byte blocks, page 3 of a 13500-byte file starts at block 12
    // and this gives 14. Blocks 12 and 13 are looked up, 14 and 15 count as a hole, so first_hole
    // becomes 2 and bytes 2048 to 4095 are zeroed.
    unsigned long last_block_in_file = (i_size_read(i) + blocksize - 1) >> bbits;
    if (last_block > last_block_in_file) last_block = last_block_in_file;
    unsigned nblocks;
    unsigned length;
    if (page_has_buffers(p)) goto confused;
    // A mapping of several blocks made for the previous page may cover this one.
    nblocks = map_bh->b_size >> bbits;
    // With four blocks per page, a mapping of 10 blocks from file block 8 to device block 100
    // gives the page at block 12 the blocks 104 to 107 and stays mapped. The page at 16 takes 108
    // and 109; then relative reaches last, the mapped flag is cleared and get_block is asked for
    // block 18.
    if (buffer_mapped(map_bh) && block_in_file > st->map_first_block &&
        block_in_file < st->map_first_block + nblocks) {
        unsigned map_offset = block_in_file - st->map_first_block;
        unsigned last = nblocks - map_offset;
        for (unsigned relative = 0;; relative++) {
            if (relative == last) {
                clear_buffer_flag(map_bh, BUF_MAPPED);
                break;
            }
            if (page_block == blocks_per_page) break;
            blocks[page_block] = map_bh->b_blocknr + map_offset + relative;
            page_block++;
            block_in_file++;
        }
        dev = map_bh->b_dev;
    }
    map_bh->b_page_next = nullptr;
    map_bh->b_owner_page = p;
    while (page_block < blocks_per_page) {
        map_bh->b_state = 0;
        map_bh->b_size = 0;
        if (block_in_file < last_block) {
            map_bh->b_size = (last_block - block_in_file) << bbits;
            if (get_block(i, block_in_file, map_bh, 0)) goto confused;
            st->map_first_block = block_in_file;
        }
        if (!buffer_mapped(map_bh)) {
            fully_mapped = false;
            if (first_hole == blocks_per_page) first_hole = page_block;
            page_block++;
            block_in_file++;
            continue;
        }
        if (buffer_uptodate(map_bh)) {
            map_buffer_to_page(p, map_bh, page_block);
            goto confused;
        }
        if (first_hole != blocks_per_page) goto confused;  // data after a hole
        // The page is added to the bio as one segment, so its blocks must be consecutive on the
        // device.
        if (page_block && blocks[page_block - 1] != map_bh->b_blocknr - 1) goto confused;
        nblocks = map_bh->b_size >> bbits;
        for (unsigned relative = 0;; relative++) {
            if (relative == nblocks) {
                clear_buffer_flag(map_bh, BUF_MAPPED);
                break;
            }
            if (page_block == blocks_per_page) break;
            blocks[page_block] = map_bh->b_blocknr + relative;
            page_block++;
            block_in_file++;
        }
        dev = map_bh->b_dev;
    }
    if (first_hole != blocks_per_page) {
        memzero_page(p, first_hole << bbits, PAGE_CACHE_SIZE - (first_hole << bbits));
        // A page that is all hole needs no I/O. The open bio is left alone, and a later page may
        // still continue it.
        if (first_hole == 0) {
            SetPageFlag(p, PG_uptodate);
            unlock_page(p);
            return;
        }
    } else if (fully_mapped) {
        SetPageFlag(p, PG_mappedtodisk);
    }
    if (st->b && st->bio_last_block != blocks[0] - 1) st->b = mpage_bio_submit(0, st->b);
alloc_new:
    if (!st->b) {
        // Zero means the device took the page without a bio; only a page with no hole is offered.
        // The shift turns blocks into 512-byte sectors: block 104 of 1024 bytes is sector 208.
        if (first_hole == blocks_per_page && !bdev_read_page(dev, blocks[0] << (bbits - 9), p)) return;
        st->b = mpage_alloc(dev, blocks[0] << (bbits - 9), min(nr_pages, MPAGE_MAX_VECS), GFP_KERNEL);
        if (!st->b) goto confused;
    }
    length = first_hole << bbits;
    if (bio_add_page(st->b, p, length, 0) < length) {
        st->b = mpage_bio_submit(0, st->b);
        goto alloc_new;
    }
    nblocks = map_bh->b_size >> bbits;
    // A boundary mapping sends the bio off only once its last block is used. A page with a hole
    // always does, as its data stops short and its last entry in blocks was never set.
    if ((buffer_flag(map_bh, BUF_BOUNDARY) && block_in_file - st->map_first_block == nblocks) ||
        first_hole != blocks_per_page)
        st->b = mpage_bio_submit(0, st->b);
    else
        st->bio_last_block = blocks[blocks_per_page - 1];
    return;

confused:
    // Pages gathered so far go out first, and the next page starts with no bio. An uptodate page
    // gets no read whose completion would unlock it, so it is unlocked here.
    if (st->b) st->b = mpage_bio_submit(0, st->b);
    if (!PageFlag(p, PG_uptodate))
        ignore_result(block_read_full_page(p, get_block));
    else
        unlock_page(p);
}

// The state one write pass carries from page to page.
struct mpage_pass {
    bio* b;
    sector_t bio_last_block;
    get_block_t get_block;
    unsigned use_writepage;
};

// Buffers from first_unmapped on have no block in this write and keep their state.
void clean_buffers(page* p, unsigned first_unmapped) {
    if (page_has_buffers(p)) {
        buffer_head* head = page_buffers(p);
        buffer_head* bh = head;
        unsigned k = 0;
        do {
            if (k++ == first_unmapped) break;
            clear_buffer_flag(bh, BUF_DIRTY);
            bh = bh->b_page_next;
        } while (bh != head);
    }
    // While buffer heads are scarce, pages written this way give theirs back.
    if (buffer_heads_over_limit && PageFlag(p, PG_uptodate)) try_to_free_buffers(p);
}

int __mpage_writepage(page* p, wb_control* wbc, void* data) {
    auto* st = static_cast<mpage_pass*>(data);
    address_space* mapping = static_cast<address_space*>(p->mapping);
    inode* i = mapping->host;
    const unsigned bbits = i->i_blkbits;
    const unsigned blocks_per_page = PAGE_CACHE_SIZE >> bbits;
    sector_t blocks[MAX_BUFS_PER_PAGE];
    unsigned page_block = 0, first_unmapped = blocks_per_page;
    sector_t boundary_block = 0;
    bdev* boundary_dev = nullptr;
    bdev* dev = nullptr;
    bool boundary = false;
    loff_t size = i_size_read(i);
    unsigned long end_index;
    int ret = 0;
    unsigned length;
    // Buffers qualify only as a run of mapped, dirty, uptodate ones on consecutive blocks, with at
    // most clean unmapped ones after it.
    if (page_has_buffers(p)) {
        buffer_head* head = page_buffers(p);
        buffer_head* bh = head;
        do {
            BUG_ON(buffer_locked(bh));
            if (!buffer_mapped(bh)) {
                if (buffer_dirty(bh)) goto confused;
                if (first_unmapped == blocks_per_page) first_unmapped = page_block;
                // This jumps to the loop condition, which still advances bh.
                continue;
            }
            if (first_unmapped != blocks_per_page) goto confused;
            if (!buffer_dirty(bh) || !buffer_uptodate(bh)) goto confused;
            // A delayed buffer's number is a placeholder: its block is
            // found by the file system's own writepage.
            if (buffer_flag(bh, BUF_DELAYED)) goto confused;
            if (page_block && bh->b_blocknr != blocks[page_block - 1] + 1) goto confused;
            blocks[page_block++] = bh->b_blocknr;
            boundary = buffer_flag(bh, BUF_BOUNDARY);
            if (boundary) {
                boundary_block = bh->b_blocknr;
                boundary_dev = bh->b_dev;
            }
            dev = bh->b_dev;
        } while ((bh = bh->b_page_next) != head);
        // Zero means the first buffer is already unmapped, so there is no block to write.
        if (first_unmapped) goto page_is_mapped;
        goto confused;
    }
    {
        BUG_ON(!PageFlag(p, PG_uptodate));
        sector_t block_in_file = static_cast<sector_t>(p->index) << (PAGE_CACHE_SHIFT - bbits);
        sector_t last_block = (size - 1) >> bbits;
        buffer_head map_bh = {};
        map_bh.b_owner_page = p;
        for (page_block = 0; page_block < blocks_per_page;) {
            map_bh.b_state = 0;
            map_bh.b_size = 1u << bbits;
            if (st->get_block(i, block_in_file, &map_bh, 1)) goto confused;
            // A newly allocated block may still have an old buffer in the device's own cache;
            // written late, it would overwrite the file's data.
            if (buffer_new(&map_bh)) unmap_underlying_metadata(map_bh.b_dev, map_bh.b_blocknr);
            if (buffer_flag(&map_bh, BUF_BOUNDARY)) {
                boundary_block = map_bh.b_blocknr;
                boundary_dev = map_bh.b_dev;
            }
            if (page_block && blocks[page_block - 1] != map_bh.b_blocknr - 1) goto confused;
            blocks[page_block++] = map_bh.b_blocknr;
            boundary = buffer_flag(&map_bh, BUF_BOUNDARY);
            dev = map_bh.b_dev;
            if (block_in_file == last_block) break;
            block_in_file++;
        }
        BUG_ON(page_block == 0);
        first_unmapped = page_block;
    }
page_is_mapped:
    end_index = size >> PAGE_CACHE_SHIFT;
    // For a 10000-byte file and 4096-byte pages, end_index is 2 and offset 1808: page 2 is zeroed
    // from byte 1808, so that stray bytes past the end do not reach the disk, and page 3 takes the
    // fallback. At 8192 bytes offset is 0 and page 2 does too.
    if (p->index >= end_index) {
        unsigned offset = size & (PAGE_CACHE_SIZE - 1);
        if (p->index > end_index || !offset) goto confused;
        memzero_page(p, offset, PAGE_CACHE_SIZE - offset);
    }
    if (st->b && st->bio_last_block != blocks[0] - 1) st->b = mpage_bio_submit(OP_WRITE, st->b);
alloc_new:
    if (!st->b) {
        if (first_unmapped == blocks_per_page && !bdev_write_page(dev, blocks[0] << (bbits - 9), p, wbc)) {
            clean_buffers(p, first_unmapped);
            goto out;
        }
        // Writeback may run with file system locks held, so the allocation must not call back into
        // the file system.
        st->b = mpage_alloc(dev, blocks[0] << (bbits - 9), MPAGE_MAX_VECS, gfp_nofs | gfp_high);
        if (!st->b) goto confused;
    }
    // Added before any buffer is cleaned, so a fallback after a failed
    // allocation still finds dirty buffers to write.
    length = first_unmapped << bbits;
    if (bio_add_page(st->b, p, length, 0) < length) {
        st->b = mpage_bio_submit(OP_WRITE, st->b);
        goto alloc_new;
    }
    clean_buffers(p, first_unmapped);
    BUG_ON(PageFlag(p, PG_writeback));
    // Writeback is set before this page's bio can be submitted, as completion ends it, and before
    // the unlock, so that the next holder of the page lock sees it.
    __test_set_page_writeback(p, false);
    unlock_page(p);
    if (boundary || first_unmapped != blocks_per_page) {
        st->b = mpage_bio_submit(OP_WRITE, st->b);
        if (boundary_block) write_boundary_block(boundary_dev, boundary_block, 1u << bbits);
    } else {
        st->bio_last_block = blocks[blocks_per_page - 1];
    }
    goto out;

confused:
    if (st->b) st->b = mpage_bio_submit(OP_WRITE, st->b);
    // Without use_writepage the page stays locked and unwritten, and -EAGAIN leaves it to the
    // caller.
    if (st->use_writepage) {
        ret = mapping->a_ops->writepage(p, wbc);
        if (ret) mapping_set_error(mapping, ret);
    } else {
        ret = -EAGAIN;
    }
out:
    return ret;
}

}  // namespace

int mpage_readpages(address_space* mapping, list_link* pages, unsigned nr_pages, get_block_t get_block) {
    read_state st;
    for (unsigned k = 0; k < nr_pages; k++) {
        // Pages are taken from the tail of the list, so the order of the list decides whether
        // their blocks can join one bio.
        page* p = list_entry(pages->prev, page, lru);
        list_del(&p->lru);
        if (!add_to_page_cache_lru(p, mapping, p->index, GFP_KERNEL)) do_mpage_readpage(&st, p, nr_pages - k, get_block);
        // Drops the list's reference. A page that could not be added to the cache is passed over
        // without an error, as readahead is optional.
        put_page(p);
    }
    BUG_ON(!list_empty(pages));
    if (st.b) mpage_bio_submit(0, st.b);
    return 0;
}
EXPORT_SYMBOL(mpage_readpages);

int mpage_readpage(page* p, get_block_t get_block) {
    read_state st;
    do_mpage_readpage(&st, p, 1, get_block);
    if (st.b) mpage_bio_submit(0, st.b);
    return 0;
}
EXPORT_SYMBOL(mpage_readpage);

int mpage_writepages(address_space* mapping, wb_control* wbc, get_block_t get_block) {
    blk_plug plug;
    blk_start_plug(&plug);
    int ret;
    // With no get_block there is nothing to map blocks with, so the pages go through the mapping's
    // own writepage.
    if (!get_block) {
        ret = generic_writepages(mapping, wbc);
    } else {
        mpage_pass st = {nullptr, 0, get_block, 1};
        ret = write_cache_pages(mapping, wbc, __mpage_writepage, &st);
        if (st.b) mpage_bio_submit(OP_WRITE, st.b);
    }
    blk_finish_plug(&plug);
    return ret;
}
EXPORT_SYMBOL(mpage_writepages);

int mpage_writepage(page* p, get_block_t get_block, wb_control* wbc) {
    // The last field turns the writepage fallback off, since a file system may call this from its
    // own writepage and would otherwise recurse.
    mpage_pass st = {nullptr, 0, get_block, 0};
    int ret = __mpage_writepage(p, wbc, &st);
    if (st.b) mpage_bio_submit(OP_WRITE, st.b);
    return ret;
}
EXPORT_SYMBOL(mpage_writepage);
