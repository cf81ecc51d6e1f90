// UBIFS file data: reading pages from data nodes, and the operation tables
// of regular files and symbolic links.
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/writeback.h>
#include <ulvek/kdev_t.h>
#include <ulvek/mm.h>
#include <ulvek/namei.h>
#include <ulvek/pagemap.h>
#include <ulvek/slab.h>
#include <ulvek/splice.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>

#include <asm/cacheflush.h>

#include "ubifs.h"

// A page with no data node on flash (a hole or past the end of file).
constexpr unsigned PG_checked = PG_owner_priv_1;

// A data node's block into the page at addr, zero-filled after its size;
// 0 or -EINVAL for a bad node.
static int decode_data_node(ubifs_info* c, inode* i, void* addr, u32 block, ubifs_data_node* dn) {
    // A node older than the inode's creation would be left from an earlier use of the inode
    // number.
    ubifs_assert(dn->ch.sqnum > ubifs_inode_of(i)->creat_sqnum);
    int len = static_cast<int>(dn->size);
    int out_len = UBIFS_BLOCK_SIZE;
    // The size comes from flash and is used as a length below, so it is checked before anything is
    // unpacked.
    if (len <= 0 || len > UBIFS_BLOCK_SIZE) goto dump;
    {
        // The compressed length is the node's length without its header, while dn->size is the
        // length after unpacking; the two must not be confused.
        int dlen = static_cast<int>(dn->ch.len) - UBIFS_DATA_NODE_SZ;
        int err = ubifs_decompress(dn->data, dlen, addr, &out_len, dn->compr_type);
        // A block that unpacks without error but to another length than recorded is treated as bad
        // too.
        if (err || len != out_len) goto dump;
    }
    if (len < UBIFS_BLOCK_SIZE) memset(static_cast<u8*>(addr) + len, 0, UBIFS_BLOCK_SIZE - len);
    return 0;

dump:
    ubifs_err(c, "bad data node (block %u, inode %lu)", block, i->i_ino);
    ubifs_dump_node(c, dn);
    return -EINVAL;
}

// dn is scratch space from the caller, large enough for any data node. On -ENOENT the block is a
// hole and addr has been zeroed, so the caller may treat that code as success.
static int read_block(inode* i, void* addr, u32 block, ubifs_data_node* dn) {
    ubifs_info* c = ubifs_sb_info(i->i_sb);
    ubifs_key key;
    data_key_init(&key, i->i_ino, block);
    int err = ubifs_tnc_locate(c, &key, dn, nullptr, nullptr);
    if (err) {
        if (err == -ENOENT) memset(addr, 0, UBIFS_BLOCK_SIZE);
        return err;
    }
    return decode_data_node(c, i, addr, block, dn);
}

// Fills a locked page and leaves it locked, whether it succeeds or not. The page index is used
// directly as the block number, so one page must hold exactly one block.
static int do_readpage(page* p) {
    inode* i = static_cast<address_space*>(p->mapping)->host;
    loff_t i_size = i_size_read(i);
    u32 block = static_cast<u32>(p->index);
    // The first block past the end of file, rounded up: with 4096-byte blocks and i_size 5000 it
    // is 9095 >> 12 = 2, so blocks 0 and 1 hold data.
    u32 beyond = static_cast<u32>((i_size + UBIFS_BLOCK_SIZE - 1) >> UBIFS_BLOCK_SHIFT);
    void* addr = page_address(p);
    int err = 0;
    ubifs_assert(!PageFlag(p, PG_checked) && !PageFlag(p, PG_private));

    if (block >= beyond) {
        // PG_checked also decides the budget: writing such a page later counts as a new page, not
        // as a change to an existing one.
        SetPageFlag(p, PG_checked);
        memset(addr, 0, PAGE_SIZE);
        goto out;
    }
    {
        auto* dn = static_cast<ubifs_data_node*>(kmalloc(UBIFS_MAX_DATA_NODE_SZ, GFP_NOFS));
        if (!dn) {
            err = -ENOMEM;
            goto error;
        }
        err = read_block(i, addr, block, dn);
        // A hole inside the file: read_block has zeroed the page, so only the mark is missing.
        if (err == -ENOENT) {
            SetPageFlag(p, PG_checked);
            err = 0;
        } else if (!err && block + 1 == beyond) {
            // Data past the end of file from an older node is never shown.
            int tail = static_cast<int>(i_size & (UBIFS_BLOCK_SIZE - 1));
            // With i_size 5000 the tail is 904. A node of 4096 bytes would show 3192 bytes too
            // many, so those are zeroed; beyond dlen decode_data_node has done it already.
            int dlen = static_cast<int>(dn->size);
            if (tail && dlen > tail) memset(static_cast<u8*>(addr) + tail, 0, dlen - tail);
        }
        kfree(dn);
        if (err) goto error;
    }
// The data cache is flushed because the page was filled through the kernel's address and may be
// mapped elsewhere.
out:
    SetPageFlag(p, PG_uptodate);
    ClearPageFlag(p, PG_error);
    flush_dcache_page(p);
    return 0;

error:
    ubifs_err(ubifs_sb_info(i->i_sb), "cannot read page %lu of inode %lu, error %d", p->index, i->i_ino, err);
    ClearPageFlag(p, PG_uptodate);
    SetPageFlag(p, PG_error);
    flush_dcache_page(p);
    return err;
}

// ---- bulk reads ----

// Fills a page from a bulk read's buffer; *n is the next unused branch.
static int populate_page(ubifs_info* c, page* p, ubifs_bulk_read_info* bu, int* n) {
    inode* i = static_cast<address_space*>(p->mapping)->host;
    loff_t i_size = i_size_read(i);
    unsigned long end_index = static_cast<unsigned long>((i_size - 1) >> PAGE_CACHE_SHIFT);
    u32 page_block = static_cast<u32>(p->index);
    void* addr = page_address(p);
    bool hole = false;
    int read = 0, nn = *n;

    // An empty file has to be tested for itself, because i_size - 1 is then negative and end_index
    // means nothing.
    if (!i_size || p->index > end_index) {
        hole = true;
        memset(addr, 0, PAGE_SIZE);
    } else {
        while (nn < bu->branch_cnt && key_block(&bu->branches[nn].key) < page_block) nn++;
        if (nn < bu->branch_cnt && key_block(&bu->branches[nn].key) == page_block) {
            // The buffer begins with the first branch's node, so offsets are relative to it: a
            // first node at 4096 and this one at 6144 put it 2048 bytes in.
            auto* dn = reinterpret_cast<ubifs_data_node*>(static_cast<u8*>(bu->buf) + bu->branches[nn].offs -
                                                          bu->branches[0].offs);
            if (decode_data_node(c, i, addr, page_block, dn)) {
                ClearPageFlag(p, PG_uptodate);
                SetPageFlag(p, PG_error);
                flush_dcache_page(p);
                return -EINVAL;
            }
            read = static_cast<int>(dn->size);
            nn++;
        } else {
            // The next branch lies beyond this page or none is left, so flash has no node for it.
            // nn stays put for the page the branch belongs to.
            hole = true;
            memset(addr, 0, PAGE_SIZE);
        }
        int tail = static_cast<int>(i_size & (PAGE_CACHE_SIZE - 1));
        // Data past the end of file from an older node is never shown.
        if (p->index == end_index && tail && read > tail) memset(static_cast<u8*>(addr) + tail, 0, read - tail);
    }
    if (hole) SetPageFlag(p, PG_checked);
    SetPageFlag(p, PG_uptodate);
    ClearPageFlag(p, PG_error);
    flush_dcache_page(p);
    *n = nn;
    return 0;
}

// Makes the reader start over: bulk reading returns only after another run of consecutive pages.
static void stop_bulk_read(ubifs_inode* ui) {
    ui->read_in_a_row = 0;
    ui->bulk_read = 0;
}

// One flash read for the first page and those after it; 1 when the first
// page was filled (and unlocked), 0 to read it alone.
static int ubifs_do_bulk_read(ubifs_info* c, ubifs_bulk_read_info* bu, page* p1) {
    address_space* mapping = static_cast<address_space*>(p1->mapping);
    inode* i = mapping->host;
    ubifs_inode* ui = ubifs_inode_of(i);
    bool allocated = false;
    int n = 0, err = ubifs_tnc_get_bu_keys(c, bu);
    if (err) goto out_warn;
    if (bu->reached_end) {
        // Bulk reading stops at the end of the file.
        ui->read_in_a_row = 1;
        ui->bulk_read = 0;
    }
    if (!bu->block_cnt) {
        stop_bulk_read(ui);
        return 0;
    }
    // With no branches all pages in the range are holes, and populate_page fills them without a
    // buffer.
    if (bu->branch_cnt) {
        // Only a private bu arrives without a buffer. It gets one just large enough, from the
        // first node's start to the last node's end: 4096 up to 10240 + 1200 makes 7344 bytes.
        if (!bu->buf) {
            const ubifs_zbranch* last = &bu->branches[bu->branch_cnt - 1];
            int len = last->offs + last->len - bu->branches[0].offs;
            ubifs_assert(len > 0 && len <= c->leb_size);
            bu->buf_len = len;
            // Failure is expected and harmless here, so no allocation warning is wanted; the page
            // is simply read alone.
            bu->buf = kmalloc(len, GFP_NOFS | __GFP_NOWARN);
            if (!bu->buf) {
                stop_bulk_read(ui);
                return 0;
            }
            allocated = true;
        }
        err = ubifs_tnc_bulk_read(c, bu);
        if (err) goto out_warn;
    }
    err = populate_page(c, p1, bu, &n);
    if (err) goto out_warn;
    // p1 is complete and can be used by its reader while the following pages are still being
    // filled.
    unlock_page(p1);
    {
        loff_t i_size = i_size_read(i);
        unsigned long last_index = i_size ? static_cast<unsigned long>((i_size - 1) >> PAGE_CACHE_SHIFT) : 0;
        unsigned long index = p1->index;
        // The pages after p1 are a bonus, so every obstacle just ends the loop and the result is
        // still 1.
        for (int k = 1; i_size && k < bu->block_cnt; k++) {
            unsigned long idx = p1->index + k;
            if (idx > last_index) break;
            // NOWAIT is needed because p's lock may be held by a thread that waits for one of
            // ours; NOFS keeps the allocation from calling back into the file system.
            page* p = pagecache_get_page(mapping, idx, PCGET_LOCK | PCGET_NOWAIT | PCGET_CREATE | PCGET_ACCESSED | PCGET_NOFS,
                                         mapping_alloc_mask(mapping) | gfp_cold);
            // A page locked elsewhere (readahead's own batch) is read there.
            if (!p) break;
            int perr = 0;
            // A page already up to date may hold newer data than flash and must not be
            // overwritten. n then still points at its branch, which the next call skips.
            if (!PageFlag(p, PG_uptodate)) perr = populate_page(c, p, bu, &n);
            unlock_page(p);
            page_cache_release(p);
            if (perr) break;
            index = idx;
        }
        // Records the last page really handled, so that the reader's next request, for the page
        // after it, still counts as sequential.
        ui->last_page_read = index;
    }
    if (allocated) {
        kfree(bu->buf);
        bu->buf = nullptr;
    }
    return 1;

out_warn:
    ubifs_warn(c, "ignoring error %d and skipping bulk-read", err);
    if (allocated) {
        kfree(bu->buf);
        bu->buf = nullptr;
    }
    return 0;
}

// Sequential readers switch to bulk reads at their third page in a row.
// Never waits for a lock: bulk reading is only an optimisation.
static int ubifs_bulk_read(page* p) {
    inode* i = static_cast<address_space*>(p->mapping)->host;
    ubifs_info* c = ubifs_sb_info(i->i_sb);
    ubifs_inode* ui = ubifs_inode_of(i);
    unsigned long index = p->index, last_page_read = ui->last_page_read;
    int err = 0;
    // Updated even when bulk reading is off or the mutex is busy; the old value was saved above
    // for the comparison.
    ui->last_page_read = index;
    if (!c->bulk_read) return 0;
    if (!mutex_trylock(&ui->ui_mutex)) return 0;
    if (index != last_page_read + 1) {
        ui->read_in_a_row = 1;
        if (ui->bulk_read) ui->bulk_read = 0;
        goto out_unlock;
    }
    if (!ui->bulk_read) {
        // Reading pages 7, 8 and 9 in order sets the count to 1, 2 and 3, so the switch happens at
        // page 9.
        ui->read_in_a_row += 1;
        if (ui->read_in_a_row < 3) goto out_unlock;
        ui->bulk_read = 1;
    }
    {
        ubifs_bulk_read_info* bu;
        // One preallocated buffer serves the whole file system. If another reader has it, a
        // private description is allocated instead of waiting.
        bool shared = mutex_trylock(&c->bu_mutex);
        if (shared) {
            bu = &c->shared_bulk_info;
            if (!bu->buf) {
                // The buffer went with a re-mount that switched bulk reads off.
                mutex_unlock(&c->bu_mutex);
                goto out_unlock;
            }
            // Set anew each time, since the shared structure is reused between reads.
            bu->buf_len = c->bulk_read_buf_max;
        } else {
            bu = static_cast<ubifs_bulk_read_info*>(kmalloc(sizeof(*bu), GFP_NOFS | __GFP_NOWARN));
            if (!bu) goto out_unlock;
            bu->buf = nullptr;
            bu->buf_len = c->bulk_read_buf_max;
        }
        data_key_init(&bu->first_key, i->i_ino, static_cast<u32>(index));
        err = ubifs_do_bulk_read(c, bu, p);
        if (shared) mutex_unlock(&c->bu_mutex);
        else kfree(bu);
    }
out_unlock:
    mutex_unlock(&ui->ui_mutex);
    return err;
}

// Returns 0 in every case: a failed read shows through PG_error and the missing PG_uptodate, not
// through the result. The page is unlocked on both paths.
static int ubifs_readpage(file*, page* p) {
    if (ubifs_bulk_read(p)) return 0;
    ignore_result(do_readpage(p));
    unlock_page(p);
    return 0;
}


// ---- writing ----

static void release_new_page_budget(ubifs_info* c) {
    ubifs_budget_req req{};
    req.recompute = 1;
    req.new_page = 1;
    ubifs_release_budget(c, &req);
}

// A page that replaces an existing node was budgeted as growth of dirty data, so exactly that
// amount goes back.
static void release_existing_page_budget(ubifs_info* c) {
    ubifs_budget_req req{};
    req.dd_growth = c->page_budget;
    ubifs_release_budget(c, &req);
}

// The budget a private page holds goes back.
static void release_page_budget(ubifs_info* c, page* p) {
    if (PageFlag(p, PG_checked)) release_new_page_budget(c);
    else release_existing_page_budget(c);
}

// Used when budgeting under the page lock found no space. It budgets first, without a page lock,
// because making space may force write-back, and write-back needs to lock pages.
static int write_begin_slow(address_space* mapping, loff_t pos, unsigned len, page** pagep, unsigned flags) {
    inode* i = mapping->host;
    ubifs_info* c = ubifs_sb_info(i->i_sb);
    unsigned long index = static_cast<unsigned long>(pos >> PAGE_CACHE_SHIFT);
    ubifs_budget_req req{};
    bool appending = pos + len > i->i_size;
    // The state of the page is unknown before it is locked, so the dearest case is budgeted and
    // corrected below.
    req.new_page = 1;
    if (appending) req.dirtied_ino = 1;
    int err = ubifs_budget_space(c, &req);
    if (err) return err;
    page* p = grab_cache_page_write_begin(mapping, index, flags);
    if (!p) {
        ubifs_release_budget(c, &req);
        return -ENOMEM;
    }
    if (!PageFlag(p, PG_uptodate)) {
        if (!(pos & ~PAGE_CACHE_MASK) && len == PAGE_CACHE_SIZE) {
            SetPageFlag(p, PG_checked);
        } else {
            err = do_readpage(p);
            if (err) {
                unlock_page(p);
                page_cache_release(p);
                ubifs_release_budget(c, &req);
                return err;
            }
        }
        SetPageFlag(p, PG_uptodate);
        ClearPageFlag(p, PG_error);
    }
    // A private page already holds a budget and needs no second one. One that exists on flash
    // needs less than a new page, so its budget is converted.
    if (PageFlag(p, PG_private)) release_new_page_budget(c);
    else if (!PageFlag(p, PG_checked)) ubifs_convert_page_budget(c);
    if (appending) {
        ubifs_inode* ui = ubifs_inode_of(i);
        // Left locked on purpose: ubifs_write_end releases it. An inode already dirty has its own
        // budget, so the extra one is returned.
        mutex_lock(&ui->ui_mutex);
        if (ui->dirty) ubifs_release_dirty_inode_budget(c, ui);
    }
    *pagep = p;
    return 0;
}

// Budgets without waiting, with the page locked; 0 or -ENOSPC.
static int allocate_budget(ubifs_info* c, page* p, ubifs_inode* ui, bool appending) {
    ubifs_budget_req req{};
    // no_retry makes budgeting fail at once instead of forcing write-back, which could wait for
    // the very page locked here.
    req.no_retry = 1;
    if (PageFlag(p, PG_private)) {
        if (!appending) return 0;
        mutex_lock(&ui->ui_mutex);
        // Page and inode are both dirty and both paid for, so nothing more is needed; this is the
        // cheapest append.
        if (ui->dirty) return 0;
        req.dirtied_ino = 1;
    } else {
        if (PageFlag(p, PG_checked)) req.new_page = 1;
        else req.dirtied_page = 1;
        if (appending) {
            mutex_lock(&ui->ui_mutex);
            if (!ui->dirty) req.dirtied_ino = 1;
        }
    }
    return ubifs_budget_space(c, &req);
}

// Tries the fast way first: lock the page, then budget without waiting. On success the page is
// locked and budgeted, and ubifs_write_end must follow to release it.
static int ubifs_write_begin(file*, address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep,
                             void**) {
    inode* i = mapping->host;
    ubifs_info* c = ubifs_sb_info(i->i_sb);
    ubifs_inode* ui = ubifs_inode_of(i);
    unsigned long index = static_cast<unsigned long>(pos >> PAGE_CACHE_SHIFT);
    bool appending = pos + len > i->i_size;
    bool skipped_read = false;
    ubifs_assert(ui->ui_size == i->i_size);
    ubifs_assert(!c->ro_media && !c->ro_mount);
    if (c->ro_error) return -EROFS;

    page* p = grab_cache_page_write_begin(mapping, index, flags);
    if (!p) return -ENOMEM;
    if (!PageFlag(p, PG_uptodate)) {
        if (!(pos & ~PAGE_CACHE_MASK) && len == PAGE_CACHE_SIZE) {
            // The whole page is written: no need to read it.
            SetPageFlag(p, PG_checked);
            skipped_read = true;
        } else {
            int err = do_readpage(p);
            if (err) {
                unlock_page(p);
                page_cache_release(p);
                return err;
            }
        }
        SetPageFlag(p, PG_uptodate);
        ClearPageFlag(p, PG_error);
    }
    int err = allocate_budget(c, p, ui, appending);
    if (err) {
        ubifs_assert(err == -ENOSPC);
        // The page was only claimed to be up to date, trusting the coming copy. With the lock
        // about to go, others could read garbage, so the claim is withdrawn.
        if (skipped_read) {
            ClearPageFlag(p, PG_checked);
            ClearPageFlag(p, PG_uptodate);
        }
        if (appending) mutex_unlock(&ui->ui_mutex);
        unlock_page(p);
        page_cache_release(p);
        return write_begin_slow(mapping, pos, len, pagep, flags);
    }
    // An appending writer keeps ui_mutex until write_end, so that the
    // inode is not written back with the old size in between.
    *pagep = p;
    return 0;
}

// Undoes what write_begin took, the mutex included. A dirty inode or a private page had its budget
// before this write, and that one must stay.
static void cancel_budget(ubifs_info* c, page* p, ubifs_inode* ui, bool appending) {
    if (appending) {
        if (!ui->dirty) ubifs_release_dirty_inode_budget(c, ui);
        mutex_unlock(&ui->ui_mutex);
    }
    if (!PageFlag(p, PG_private)) release_page_budget(c, p);
}

static int ubifs_write_end(file*, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* p,
                           void*) {
    inode* i = mapping->host;
    ubifs_inode* ui = ubifs_inode_of(i);
    ubifs_info* c = ubifs_sb_info(i->i_sb);
    loff_t end_pos = pos + len;
    bool appending = end_pos > i->i_size;

    // Only a full-page write skips the read in write_begin, so a short copy can leave stale bytes
    // only in this case. Returning 0 makes the generic code try again, now with a page that has
    // been read.
    if (copied < len && len == PAGE_CACHE_SIZE) {
        // The page was not read: read it now and have the copy repeated.
        cancel_budget(c, p, ui, appending);
        ClearPageFlag(p, PG_checked);
        int err = do_readpage(p);
        unlock_page(p);
        page_cache_release(p);
        return err;
    }
    // PG_private means that the page is dirty and holds a budget. It is set and counted once;
    // later writes to the same page find it set.
    if (!PageFlag(p, PG_private)) {
        SetPageFlag(p, PG_private);
        atomic_inc(&c->dirty_pg_cnt);
        __set_page_dirty_nobuffers(p);
    }
    if (appending) {
        // Both sizes change under ui_mutex, so that write-back of the inode sees them agree.
        i_size_write(i, end_pos);
        ui->ui_size = end_pos;
        __mark_inode_dirty(i, I_DIRTY_DATASYNC);
        ubifs_assert(mutex_is_locked(&ui->ui_mutex));
        mutex_unlock(&ui->ui_mutex);
    }
    unlock_page(p);
    page_cache_release(p);
    return static_cast<int>(copied);
}

// Takes a locked dirty page and always gives it up: the budget returns, the counter drops and the
// page is unlocked, even on an error. A len of 0 skips the journal.
static int do_writepage(page* p, int len) {
    inode* i = static_cast<address_space*>(p->mapping)->host;
    ubifs_info* c = ubifs_sb_info(i->i_sb);
    int err = 0;
    // Writeback is marked before the page is unlocked below, so the page is never seen as neither
    // locked nor under writeback while still in use.
    ignore_result(__test_set_page_writeback(p, false));
    if (len) {
        ubifs_key key;
        data_key_init(&key, static_cast<u32>(i->i_ino), static_cast<u32>(p->index));
        err = ubifs_jnl_write_data(c, i, &key, page_address(p), len);
        if (err) {
            SetPageFlag(p, PG_error);
            ubifs_err(c, "cannot write page %lu of inode %lu, error %d", p->index, i->i_ino, err);
            // The page loses its dirty state although the data did not reach flash, so the file
            // system goes read-only instead of carrying on with a gap.
            ubifs_ro_mode(c, err);
        }
    }
    ubifs_assert(PageFlag(p, PG_private));
    release_page_budget(c, p);
    atomic_dec(&c->dirty_pg_cnt);
    ClearPageFlag(p, PG_private);
    ClearPageFlag(p, PG_checked);
    unlock_page(p);
    end_page_writeback(p);
    return err;
}

// Writes one page, making sure that the inode on flash never claims less than the data written.
// Each path unlocks the page, some through do_writepage.
static int ubifs_writepage(page* p, wb_control*) {
    inode* i = static_cast<address_space*>(p->mapping)->host;
    ubifs_info* c = ubifs_sb_info(i->i_sb);
    ubifs_inode* ui = ubifs_inode_of(i);
    loff_t i_size = i_size_read(i);
    // With 4096-byte pages, size 5000 gives end_index 1 and tail 904: page 1 is the partial last
    // one. Size 8192 gives 2 and 0, so page 1 is full and page 2 lies outside.
    unsigned long end_index = static_cast<unsigned long>(i_size >> PAGE_CACHE_SHIFT);
    int tail = static_cast<int>(i_size & (PAGE_CACHE_SIZE - 1));
    ubifs_assert(PageFlag(p, PG_private));

    // Past the end of file: a truncation is on its way.
    if (p->index > end_index || (p->index == end_index && !tail)) {
        unlock_page(p);
        return 0;
    }
    spin_lock(&ui->ui_lock);
    // Read under ui_lock, as a 64-bit size may not be readable in one step on every machine.
    loff_t synced_i_size = ui->synced_i_size;
    spin_unlock(&ui->ui_lock);

    // No data node beyond the size on flash goes without its inode.
    if (p->index < end_index) {
        // With 8192 bytes synced, page 1 is covered and goes out directly, while page 2 would lie
        // beyond the recorded size and has the inode written first.
        if (p->index >= static_cast<unsigned long>(synced_i_size >> PAGE_CACHE_SHIFT)) {
            int err = i->i_sb->s_op->write_inode(i, nullptr);
            if (err) {
                unlock_page(p);
                return err;
            }
        }
        return do_writepage(p, PAGE_CACHE_SIZE);
    }
    // The last page: bytes past the end of file go out as zeros.
    memset(static_cast<u8*>(page_address(p)) + tail, 0, PAGE_CACHE_SIZE - tail);
    flush_dcache_page(p);
    if (i_size > synced_i_size) {
        int err = i->i_sb->s_op->write_inode(i, nullptr);
        if (err) {
            unlock_page(p);
            return err;
        }
    }
    (void)c;
    return do_writepage(p, tail);
}

static int ubifs_set_page_dirty(page* p) {
    int ret = __set_page_dirty_nobuffers(p);
    // Only write_begin and page_mkwrite make pages dirty, budgeted.
    ubifs_assert(ret == 0);
    return ret;
}

static void ubifs_invalidatepage(page* p, unsigned int offset, unsigned int length) {
    inode* i = static_cast<address_space*>(p->mapping)->host;
    ubifs_info* c = ubifs_sb_info(i->i_sb);
    ubifs_assert(PageFlag(p, PG_private));
    // A page cut only in part stays dirty and keeps its budget; only when the whole page goes are
    // the budget and the mark given up.
    if (offset || length < PAGE_CACHE_SIZE) return;
    release_page_budget(c, p);
    atomic_dec(&c->dirty_pg_cnt);
    ClearPageFlag(p, PG_private);
    ClearPageFlag(p, PG_checked);
}

static int ubifs_releasepage(page* p, gfp_t) {
    // A page under writeback is still being read by the writer and cannot be released.
    if (PageFlag(p, PG_writeback)) return 0;
    ubifs_assert(PageFlag(p, PG_private));
    ubifs_assert(0);
    ClearPageFlag(p, PG_private);
    ClearPageFlag(p, PG_checked);
    return 1;
}

// Shrinks a file. The order matters: page cache first, then the last partial page, then the
// journal, which records the truncation and the inode together.
static int do_truncation(ubifs_info* c, inode* i, const iattr* attr) {
    ubifs_inode* ui = ubifs_inode_of(i);
    loff_t old_size = i->i_size;
    loff_t new_size = attr->ia_size;
    // A cut inside a block means its node has to be rewritten shorter, which costs a dirtied page;
    // a cut on a block boundary only drops nodes.
    int offset = static_cast<int>(new_size & (UBIFS_BLOCK_SIZE - 1));
    ubifs_budget_req req{};
    if (offset) req.dirtied_page = 1;
    req.dirtied_ino = 1;
    // The truncation node has no field of its own in the request, so its size is counted as inode
    // data.
    req.dirtied_ino_d = UBIFS_TRUN_NODE_SZ;
    int budgeted = 1;
    int err = ubifs_budget_space(c, &req);
    if (err) {
        // Cutting to nothing frees space: it goes ahead without a budget,
        // as a deletion does.
        if (new_size || err != -ENOSPC) return err;
        budgeted = 0;
    }
    truncate_setsize(i, new_size);
    if (offset) {
        unsigned long index = static_cast<unsigned long>(new_size >> PAGE_CACHE_SHIFT);
        page* p = find_lock_page(i->i_mapping, index);
        if (p) {
            if (PageFlag(p, PG_dirty)) {
                // The journal's truncation must see the current data.
                ubifs_assert(PageFlag(p, PG_private));
                clear_page_dirty_for_io(p);
                // Writes only the bytes that remain, so the journal finds a node already cut.
                // do_writepage unlocks the page, leaving only the reference to drop.
                err = do_writepage(p, offset);
                page_cache_release(p);
                if (err) goto out_budg;
            } else {
                unlock_page(p);
                page_cache_release(p);
            }
        }
    }
    // Taken only after the page is written, and held until the journal is done, so that no one
    // writes the inode with a mix of old and new sizes.
    mutex_lock(&ui->ui_mutex);
    ui->ui_size = i->i_size;
    i->i_mtime = i->i_ctime = current_fs_time(i->i_sb);
    // The same call may change mode or owner as well; they are copied here so that one inode write
    // carries everything.
    setattr_copy(i, attr);
    err = ubifs_jnl_truncate(c, i, old_size, new_size);
    mutex_unlock(&ui->ui_mutex);

out_budg:
    if (budgeted) {
        ubifs_release_budget(c, &req);
    } else {
        // Space was freed without a budget, so the remembered shortage is cleared and later
        // requests look again.
        c->nospace = c->nospace_rp = 0;
        smp_wmb();
    }
    return err;
}

// Handles all changes except shrinking a regular file. The inode is only marked dirty, as growing
// a file leaves a hole that needs no data nodes.
static int do_setattr(ubifs_info* c, inode* i, const iattr* attr) {
    ubifs_inode* ui = ubifs_inode_of(i);
    ubifs_budget_req req = ubifs_dirtied_inode_req(ui);
    int err = ubifs_budget_space(c, &req);
    if (err) return err;
    if (attr->ia_valid & ATTR_SIZE) truncate_setsize(i, attr->ia_size);
    mutex_lock(&ui->ui_mutex);
    if (attr->ia_valid & ATTR_SIZE) {
        i->i_mtime = i->i_ctime = current_fs_time(i->i_sb);
        ui->ui_size = i->i_size;
    }
    setattr_copy(i, attr);
    // Read before marking: if the inode was dirty already, its earlier budget still covers it and
    // this one is returned. Otherwise the budget stays until the inode is written.
    bool release = ui->dirty;
    __mark_inode_dirty(i, (attr->ia_valid & ATTR_SIZE) ? I_DIRTY_SYNC | I_DIRTY_DATASYNC : I_DIRTY_SYNC);
    mutex_unlock(&ui->ui_mutex);
    if (release) ubifs_release_budget(c, &req);
    if (IS_SYNC(i)) err = i->i_sb->s_op->write_inode(i, nullptr);
    return err;
}

int ubifs_setattr(dentry* d, iattr* attr) {
    inode* i = d->d_inode;
    ubifs_info* c = ubifs_sb_info(i->i_sb);
    int err = inode_change_ok(i, attr);
    if (!err) err = dbg_check_synced_i_size(c, i);
    if (err) return err;
    // Only a shrinking regular file has data nodes to remove; growth or an equal size takes the
    // ordinary path.
    if ((attr->ia_valid & ATTR_SIZE) && S_ISREG(i->i_mode) && attr->ia_size < i->i_size)
        return do_truncation(c, i, attr);
    return do_setattr(c, i, attr);
}

// Works from the outside in: pages into the journal, then the inode, then the write-buffers, where
// the last nodes may still be waiting for the flash.
int ubifs_fsync(file* f, loff_t start, loff_t end, int datasync) {
    inode* i = f->f_mapping->host;
    ubifs_info* c = ubifs_sb_info(i->i_sb);
    if (c->ro_mount) return 0;
    int err = filemap_write_and_wait_range(i->i_mapping, start, end);
    if (err) return err;
    mutex_lock(&i->i_mutex);
    // A data-only sync may leave out changed times, but not a changed size, without which the data
    // could not be found. I_DIRTY_DATASYNC marks that case.
    if (!datasync || (i->i_state & I_DIRTY_DATASYNC)) {
        err = i->i_sb->s_op->write_inode(i, nullptr);
        if (err) goto out;
    }
    err = ubifs_sync_wbufs_by_inode(c, i);
out:
    mutex_unlock(&i->i_mutex);
    return err;
}

static bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Writing changes the times: the inode is dirtied, with its budget, first.
static int update_mctime(inode* i) {
    timespec now = current_fs_time(i->i_sb);
    if (same_time(i->i_mtime, now) && same_time(i->i_ctime, now)) return 0;
    ubifs_info* c = ubifs_sb_info(i->i_sb);
    ubifs_inode* ui = ubifs_inode_of(i);
    ubifs_budget_req req = ubifs_dirtied_inode_req(ui);
    int err = ubifs_budget_space(c, &req);
    if (err) return err;
    mutex_lock(&ui->ui_mutex);
    i->i_mtime = i->i_ctime = now;
    bool release = ui->dirty;
    __mark_inode_dirty(i, I_DIRTY_SYNC);
    mutex_unlock(&ui->ui_mutex);
    if (release) ubifs_release_budget(c, &req);
    return 0;
}

// The first write to a page through a shared mapping dirties it: it is
// budgeted here as write_begin budgets a written page, or write-back
// would find a dirty page holding no budget.
static int ubifs_vm_page_mkwrite(vm_area_struct* area, fault_request* req) {
    page* p = req->result_page;
    inode* i = file_inode(area->vm_file);
    ubifs_info* c = ubifs_sb_info(i->i_sb);
    ubifs_inode* ui = ubifs_inode_of(i);
    timespec now = current_fs_time(i->i_sb);
    ubifs_assert(!c->ro_media && !c->ro_mount);
    if (c->ro_error) return FAULT_RES_SIGBUS;

    // Budgeting may force write-back, which waits for locked pages: it
    // comes before the page lock.
    ubifs_budget_req req_b{};
    // The page's state is not known before it is locked, so a new page is budgeted, the dearest
    // case, and corrected once the lock is held.
    req_b.new_page = 1;
    bool update_time = !same_time(i->i_mtime, now) || !same_time(i->i_ctime, now);
    if (update_time) req_b.dirtied_ino = 1;
    int err = ubifs_budget_space(c, &req_b);
    if (err) {
        if (err == -ENOSPC) ubifs_warn(c, "out of space for mmapped file (inode number %lu)", i->i_ino);
        return FAULT_RES_SIGBUS;
    }

    lock_page(p);
    if (p->mapping != i->i_mapping || (static_cast<loff_t>(p->index) << PAGE_CACHE_SHIFT) > i_size_read(i)) {
        // Truncated meanwhile.
        unlock_page(p);
        ubifs_release_budget(c, &req_b);
        return FAULT_RES_SIGBUS;
    }
    // The page is dirty already and has paid, so the fresh budget goes back. Otherwise a page
    // known on flash converts its budget to the smaller kind.
    if (PageFlag(p, PG_private)) {
        release_new_page_budget(c);
    } else {
        if (!PageFlag(p, PG_checked)) ubifs_convert_page_budget(c);
        SetPageFlag(p, PG_private);
        atomic_inc(&c->dirty_pg_cnt);
        __set_page_dirty_nobuffers(p);
    }
    if (update_time) {
        mutex_lock(&ui->ui_mutex);
        i->i_mtime = i->i_ctime = now;
        bool release = ui->dirty;
        __mark_inode_dirty(i, I_DIRTY_SYNC);
        mutex_unlock(&ui->ui_mutex);
        // Only the inode's part is returned; the page's part was settled above and has to stay
        // with the dirty page.
        if (release) ubifs_release_dirty_inode_budget(c, ui);
    }
    // Where the device needs unchanging data during writeback, the writer must wait here before it
    // may alter the page. The page is returned locked, as FAULT_RES_LOCKED says.
    wait_for_stable_page(p);
    return FAULT_RES_LOCKED;
}

constexpr vm_operations_struct ubifs_file_vm_ops = {
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = ubifs_vm_page_mkwrite,
};

static int ubifs_file_mmap(file* f, void* vma) {
    int err = generic_file_mmap(f, vma);
    if (err) return err;
    // Replaces the operations set by the generic code, as without page_mkwrite pages would become
    // dirty with no budget.
    static_cast<vm_area_struct*>(vma)->vm_ops = &ubifs_file_vm_ops;
    return 0;
}

// The times are updated before any page is locked, because this budget request is allowed to wait
// for write-back.
static ssize_t ubifs_write_iter(kiocb* iocb, iov_iter* from) {
    int err = update_mctime(file_inode(iocb->ki_filp));
    if (err) return err;
    return generic_file_write_iter(iocb, from);
}
// ui_mutex keeps size and attribute size consistent. A file of 5000 bytes with no attributes
// rounds up to 8192 and reports 8192 >> 9 = 16 sectors.
int ubifs_getattr(vfsmount*, dentry* d, stat_info* stat) {
    inode* i = d->d_inode;
    ubifs_inode* ui = ubifs_inode_of(i);
    mutex_lock(&ui->ui_mutex);
    generic_fillattr(i, stat);
    stat->blksize = UBIFS_BLOCK_SIZE;
    stat->size = ui->ui_size;
    // Data on flash is compressed, so the real count is unknown: regular
    // files report whole blocks for their size and extended attributes.
    if (S_ISREG(i->i_mode))
        stat->blocks = ((ui->ui_size + ui->xattr_size + UBIFS_BLOCK_SIZE - 1) & ~static_cast<loff_t>(UBIFS_BLOCK_SIZE - 1)) >> 9;
    else stat->blocks = 0;
    mutex_unlock(&ui->ui_mutex);
    return 0;
}

// The target is held in memory with its terminating zero, so no flash read and no release are
// needed; the string belongs to the inode.
static const char* ubifs_follow_link(dentry* d, void**) {
    return static_cast<const char*>(ubifs_inode_of(d->d_inode)->data);
}

// write_begin and write_end form a pair that passes locks and budgets between them, and writepage,
// invalidatepage and truncation are where a page's budget ends.
const address_space_ops ubifs_file_address_operations = {
    .writepage = ubifs_writepage,
    .readpage = ubifs_readpage,
    .set_page_dirty = ubifs_set_page_dirty,
    .write_begin = ubifs_write_begin,
    .write_end = ubifs_write_end,
    .invalidatepage = ubifs_invalidatepage,
    .releasepage = ubifs_releasepage,
};

const file_operations ubifs_file_operations = {
    .llseek = generic_file_llseek,
    .read = new_sync_read,
    .write = new_sync_write,
    .read_iter = generic_file_read_iter,
    .write_iter = ubifs_write_iter,
    .unlocked_ioctl = ubifs_ioctl,
    .mmap = ubifs_file_mmap,
    .fsync = ubifs_fsync,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
};

// Also given to device nodes, fifos and sockets by ubifs_new_inode, so these handlers must cope
// with inodes that are not regular files.
const inode_operations ubifs_file_inode_operations = {
    .setattr = ubifs_setattr,
    .getattr = ubifs_getattr,
    .setxattr = ubifs_setxattr,
    .getxattr = ubifs_getxattr,
    .listxattr = ubifs_listxattr,
    .removexattr = ubifs_removexattr,
};

const inode_operations ubifs_symlink_inode_operations = {
    .follow_link = ubifs_follow_link,
    .readlink = generic_readlink,
    .setattr = ubifs_setattr,
    .getattr = ubifs_getattr,
    .setxattr = ubifs_setxattr,
    .getxattr = ubifs_getxattr,
    .listxattr = ubifs_listxattr,
    .removexattr = ubifs_removexattr,
};
