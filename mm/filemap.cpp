// The page cache: file pages indexed per mapping, their locks and waits,
// waiting for writeback with its error reports, and the generic read and
// write paths with readahead, dirty throttling and direct I/O.
#include <asm/cacheflush.h>
#include <asm/uaccess.h>
#include <ulvek/memcontrol.h>
#include <ulvek/backing-dev.h>
#include <ulvek/blkdev.h>
#include <ulvek/buffer_head.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/mm.h>
#include <ulvek/pagemap.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/signal_group.h>
#include <ulvek/string.h>
#include <ulvek/swap.h>
#include <ulvek/vmstat.h>
#include <ulvek/wait.h>

// ---- page locks and waits ----

// Pages have no queue of their own: each zone keeps a small table of heads
// hashed by the page, and a waiter notes which page and bit it waits for.
waitqueue_head* page_waitqueue(page* p) {
    zone* z = page_zone(p);
    u32 h = (reinterpret_cast<u32>(p) * 0x9E370001u) >> (32 - z->wait_hash_bits);
    return &z->wait_hash[h];
}

namespace {

void wake_up_page(page* p, int bit) { __wake_up_bit(page_waitqueue(p), &p->flags, bit); }

}  // namespace

void __lock_page(page* p) {
    while (test_and_set_bit(PG_locked, &p->flags)) {
        DEFINE_WAIT_BIT(wait, &p->flags, PG_locked);
        ignore_result(__wait_on_bit(page_waitqueue(p), &wait, bit_wait_io, TASK_UNINTERRUPTIBLE));
    }
}

void lock_page(page* p) {
    if (!trylock_page(p)) __lock_page(p);
}

int __lock_page_killable(page* p) {
    while (test_and_set_bit(PG_locked, &p->flags)) {
        DEFINE_WAIT_BIT(wait, &p->flags, PG_locked);
        if (__wait_on_bit(page_waitqueue(p), &wait, bit_wait_io, TASK_KILLABLE)) return -EINTR;
    }
    return 0;
}

int lock_page_killable(page* p) { return trylock_page(p) ? 0 : __lock_page_killable(p); }

void unlock_page(page* p) {
    BUG_ON(!PageFlag(p, PG_locked));
    clear_bit(PG_locked, &p->flags);
    smp_mb();
    wake_up_page(p, PG_locked);
}

void wait_on_page_bit(page* p, int bit) {
    if (!PageFlag(p, bit)) return;
    DEFINE_WAIT_BIT(wait, &p->flags, bit);
    ignore_result(__wait_on_bit(page_waitqueue(p), &wait, bit_wait_io, TASK_UNINTERRUPTIBLE));
}

int wait_on_page_bit_killable(page* p, int bit) {
    if (!PageFlag(p, bit)) return 0;
    DEFINE_WAIT_BIT(wait, &p->flags, bit);
    return __wait_on_bit(page_waitqueue(p), &wait, bit_wait_io, TASK_KILLABLE) ? -EINTR : 0;
}

int wait_on_page_bit_killable_timeout(page* p, int bit, unsigned long timeout) {
    DEFINE_WAIT_BIT(wait, &p->flags, bit);
    wait.key.timeout = jiffies + timeout;
    if (!PageFlag(p, bit)) return 0;
    int ret = __wait_on_bit(page_waitqueue(p), &wait, bit_wait_io_timeout, TASK_KILLABLE);
    if (ret == -EAGAIN) return -EAGAIN;
    return ret ? -EINTR : 0;
}

void add_page_wait_queue(page* p, waitqueue_entry* waiter) {
    waitqueue_head* q = page_waitqueue(p);
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);  // completions wake from interrupts
    list_add(&waiter->link, &q->entries);
    spin_unlock_irqrestore(&q->lock, flags);
}

int __lock_page_or_retry(page* p, mm_struct* mm, unsigned fault_flags) {
    if (fault_flags & FR_MAY_RETRY) {
        // The fault is redone from the start: only wait for the unlock,
        // without the map lock, so the page's owner can finish its I/O.
        if (fault_flags & FR_RETRY_NO_WAIT) return 0;
        up_read(&mm->mmap_sem);
        if (fault_flags & FR_KILLABLE)
            ignore_result(wait_on_page_bit_killable(p, PG_locked));
        else
            wait_on_page_locked(p);
        return 0;
    }
    if (fault_flags & FR_KILLABLE) {
        if (__lock_page_killable(p)) {
            up_read(&mm->mmap_sem);
            return 0;
        }
        return 1;
    }
    __lock_page(p);
    return 1;
}

void end_page_writeback(page* p) {
    if (test_and_clear_bit(PG_reclaim, &p->flags)) rotate_reclaimable_page(p);
    BUG_ON(!test_clear_page_writeback(p));
    smp_mb();
    wake_up_page(p, PG_writeback);
}

void page_endio(page* p, int rw, int err) {
    if (!(rw & 1)) {
        if (!err) {
            smp_wmb();
            SetPageFlag(p, PG_uptodate);
        } else {
            ClearPageFlag(p, PG_uptodate);
            SetPageFlag(p, PG_error);
        }
        unlock_page(p);
        return;
    }
    if (err) {
        SetPageFlag(p, PG_error);
        if (address_space* mapping = page_file_mapping(p)) mapping_set_error(mapping, err);
    }
    end_page_writeback(p);
}

void page_cache_release(page* p) { put_page(p); }

// ---- write errors ----

void mapping_set_error(address_space* mapping, int err) {
    if (!err) return;
    set_bit(err == -ENOSPC ? MAPPING_ENOSPC : MAPPING_EIO, &mapping->flags);
    write_once(mapping->wb_err_last, err == -ENOSPC ? -ENOSPC : -EIO);
    smp_wmb();
    // Every opener compares its own copy of the count at fsync, so each
    // sees the error once, whoever else waited first.
    __atomic_add_fetch(&mapping->wb_err_seq, 1, __ATOMIC_SEQ_CST);
}

int filemap_check_errors(address_space* mapping) {
    int ret = 0;
    if (test_and_clear_bit(MAPPING_ENOSPC, &mapping->flags)) ret = -ENOSPC;
    if (test_and_clear_bit(MAPPING_EIO, &mapping->flags)) ret = -EIO;
    return ret;
}

int file_check_and_advance_wb_err(file* f) {
    address_space* mapping = f->f_mapping;
    u32 seq = __atomic_load_n(&mapping->wb_err_seq, __ATOMIC_SEQ_CST);
    if (read_once(f->f_wb_err) == seq) return 0;
    spin_guard g(&f->f_lock);
    if (f->f_wb_err == seq) return 0;
    f->f_wb_err = seq;
    smp_rmb();
    return read_once(mapping->wb_err_last);
}

// ---- the index ----

page* find_get_entry(address_space* mapping, unsigned long index) {
    rcu_read_guard rcu;
    for (;;) {
        void** slot = radix_tree_lookup_slot(&mapping->page_tree, index);
        if (!slot) return nullptr;
        auto* p = static_cast<page*>(radix_tree_deref_slot(slot));
        if (!p) return nullptr;
        if (radix_tree_exceptional_entry(p)) {
            if (radix_tree_deref_retry(p)) continue;  // the tree is changing shape
            return p;  // a shadow or swap entry: no reference
        }
        // A zero count: the page is being freed and its slot is changing.
        if (!atomic_inc_not_zero(&p->_count)) continue;
        // It may have been removed, and its slot reused, meanwhile.
        if (p == *slot) return p;
        put_page(p);
    }
}

page* find_get_page(address_space* mapping, unsigned long index) {
    page* p = find_get_entry(mapping, index);
    return p && radix_tree_exceptional_entry(p) ? nullptr : p;
}

page* find_lock_entry(address_space* mapping, unsigned long index) {
    for (;;) {
        page* p = find_get_entry(mapping, index);
        if (!p || radix_tree_exceptional_entry(p)) return p;
        lock_page(p);
        if (p->mapping == mapping) return p;
        // Truncated while we waited for the lock.
        unlock_page(p);
        put_page(p);
    }
}

page* find_lock_page(address_space* mapping, unsigned long index) {
    return pagecache_get_page(mapping, index, PCGET_LOCK, 0);
}

namespace {

// Inserts a locked new page, handing back the shadow entry it replaced.
// On failure the page is as it was but for its mapping, which is cleared.
int __add_to_page_cache_locked(page* p, address_space* mapping, unsigned long index, gfp_t gfp, void** shadowp) {
    // Charged to the reader's group for as long as the page lives (a page
    // that fails to go in is uncharged when its owner frees it).
    if (!page_memcg(p)) {
        int err = mem_cgroup_charge_page(p, current->mm, gfp & gfp_reclaim_mask, memcg_kind::cache);
        if (err) return err;
    }
    int err = radix_tree_maybe_preload(gfp & ~gfp_zone_high);
    if (err) return err;
    get_page(p);  // the cache's own reference
    p->mapping = mapping;
    p->index = index;
    spin_lock_irq(&mapping->tree_lock);
    void* old = radix_tree_lookup(&mapping->page_tree, index);
    if (old && radix_tree_exceptional_entry(old)) {
        page_cache_clear_shadow(mapping, index, old);
        if (shadowp) *shadowp = old;
    }
    BUG_ON(radix_tree_is_indirect_ptr(p));
    err = radix_tree_insert(&mapping->page_tree, index, p);
    if (!err) {
        page_cache_page_added(mapping, index);
        mapping->nrpages++;
        __mod_zone_page_state(page_zone(p), NR_FILE_PAGES, 1);
        if (PageFlag(p, PG_swapbacked)) __mod_zone_page_state(page_zone(p), NR_SHMEM, 1);
    } else {
        p->mapping = nullptr;
    }
    spin_unlock_irq(&mapping->tree_lock);
    radix_tree_preload_end();
    if (err) atomic_dec(&p->_count);
    return err;
}

}  // namespace

int add_to_page_cache_locked(page* p, address_space* mapping, unsigned long index, gfp_t gfp) {
    return __add_to_page_cache_locked(p, mapping, index, gfp, nullptr);
}

int add_to_page_cache_lru(page* p, address_space* mapping, unsigned long index, gfp_t gfp) {
    set_bit(PG_locked, &p->flags);
    void* shadow = nullptr;
    int err = __add_to_page_cache_locked(p, mapping, index, gfp, &shadow);
    if (err) {
        clear_bit(PG_locked, &p->flags);
        return err;
    }
    // A page evicted recently enough comes back straight to the active list.
    if (shadow && workingset_refault(shadow)) {
        SetPageFlag(p, PG_active);
        workingset_activation(p);
    } else {
        ClearPageFlag(p, PG_active);
    }
    lru_cache_add(p);
    return 0;
}

page* pagecache_get_page(address_space* mapping, unsigned long index, int flags, gfp_t gfp) {
    for (;;) {
        page* p = find_get_page(mapping, index);
        if (p) {
            if (flags & PCGET_LOCK) {
                if (flags & PCGET_NOWAIT) {
                    if (!trylock_page(p)) {
                        put_page(p);
                        return nullptr;
                    }
                } else {
                    lock_page(p);
                }
                if (p->mapping != mapping) {
                    unlock_page(p);
                    put_page(p);
                    continue;
                }
            }
            if (flags & PCGET_ACCESSED) mark_page_accessed(p);
            return p;
        }
        if (!(flags & PCGET_CREATE)) return nullptr;
        if ((flags & PCGET_WRITE) && mapping_cap_account_dirty(mapping)) gfp |= gfp_write;
        if (flags & PCGET_NOFS) gfp &= ~__GFP_FS;
        p = alloc_page(gfp);
        if (!p) return nullptr;
        // A new page is returned locked: it is not up to date, and whoever
        // made it is the one to fill it.
        if (WARN_ON_ONCE_AT(!(flags & PCGET_LOCK), "mm/filemap", 1113)) flags |= PCGET_LOCK;
        if (flags & PCGET_ACCESSED) SetPageFlag(p, PG_referenced);
        int err = add_to_page_cache_lru(p, mapping, index, gfp & gfp_reclaim_mask);
        if (!err) return p;
        put_page(p);
        if (err != -EEXIST) return nullptr;
    }
}

page* find_or_create_page(address_space* mapping, unsigned long index, gfp_t gfp) {
    return pagecache_get_page(mapping, index, PCGET_LOCK | PCGET_ACCESSED | PCGET_CREATE, gfp);
}

page* grab_cache_page_write_begin(address_space* mapping, unsigned long index, unsigned flags) {
    int fgp = PCGET_LOCK | PCGET_ACCESSED | PCGET_WRITE | PCGET_CREATE;
    if (flags & AOP_FLAG_NOFS) fgp |= PCGET_NOFS;
    page* p = pagecache_get_page(mapping, index, fgp, mapping_alloc_mask(mapping));
    if (p) wait_for_stable_page(p);
    return p;
}

namespace {

// Up to nr referenced pages from start on; tag < 0 takes every page. With
// indices, shadow entries are returned too (unreferenced), each entry's
// index stored beside it.
unsigned gang_lookup(address_space* mapping, unsigned long* start, int tag, unsigned nr, page** pages,
                     bool contig, unsigned long* indices = nullptr) {
    unsigned found = 0;
    rcu_read_guard rcu;
    radix_tree_iter iter;
    void** slot;
    unsigned long next = *start;
    for (slot = radix_tree_iter_init(&iter, *start);
         slot || (slot = radix_tree_next_chunk(&mapping->page_tree, &iter,
                                               (tag >= 0 ? RADIX_TREE_ITER_TAGGED | tag : 0) |
                                                   (contig ? RADIX_TREE_ITER_CONTIG : 0)));
         slot = radix_tree_next_slot(slot, &iter, (tag >= 0 ? RADIX_TREE_ITER_TAGGED : 0) |
                                                      (contig ? RADIX_TREE_ITER_CONTIG : 0))) {
        auto* p = static_cast<page*>(radix_tree_deref_slot(slot));
        if (!p) {
            if (contig) break;
            continue;
        }
        if (radix_tree_exceptional_entry(p) || radix_tree_deref_retry(p)) {
            if (radix_tree_deref_retry(p)) {
                // Only a tree shrinking to its root moves slots under a
                // reader, and that is at index 0.
                if (tag < 0 && !contig && !indices) WARN_ON_AT(iter.index, "mm/filemap", 1246);
                slot = radix_tree_iter_retry(&iter);
                continue;
            }
            if (contig) break;
            if (indices) {
                indices[found] = iter.index;
                pages[found++] = p;
                next = iter.index + 1;
                if (found == nr) break;
            }
            continue;  // a shadow entry
        }
        if (!atomic_inc_not_zero(&p->_count)) {
            slot = radix_tree_iter_retry(&iter);
            continue;
        }
        if (p != *slot) {
            put_page(p);
            slot = radix_tree_iter_retry(&iter);
            continue;
        }
        if (contig && (p->mapping != mapping || p->index != iter.index)) {
            put_page(p);
            break;
        }
        if (indices) indices[found] = iter.index;
        pages[found++] = p;
        next = iter.index + 1;
        if (found == nr) break;
    }
    if (found) *start = next;
    return found;
}

}  // namespace

unsigned find_get_pages(address_space* mapping, unsigned long start, unsigned nr, page** pages) {
    return gang_lookup(mapping, &start, -1, nr, pages, false);
}

unsigned find_get_entries(address_space* mapping, unsigned long start, unsigned nr, page** entries,
                          unsigned long* indices) {
    return gang_lookup(mapping, &start, -1, nr, entries, false, indices);
}

unsigned find_get_pages_contig(address_space* mapping, unsigned long start, unsigned nr, page** pages) {
    return gang_lookup(mapping, &start, -1, nr, pages, true);
}

unsigned find_get_pages_tag(address_space* mapping, unsigned long* index, unsigned tag, unsigned nr, page** pages) {
    return gang_lookup(mapping, index, static_cast<int>(tag), nr, pages, false);
}

unsigned long page_cache_next_hole(address_space* mapping, unsigned long index, unsigned long max_scan) {
    for (unsigned long i = 0; i < max_scan; i++) {
        void* e = radix_tree_lookup(&mapping->page_tree, index);
        if (!e || radix_tree_exceptional_entry(e)) break;
        index++;
        if (index == 0) break;
    }
    return index;
}

unsigned long page_cache_prev_hole(address_space* mapping, unsigned long index, unsigned long max_scan) {
    for (unsigned long i = 0; i < max_scan; i++) {
        void* e = radix_tree_lookup(&mapping->page_tree, index);
        if (!e || radix_tree_exceptional_entry(e)) break;
        index--;
        if (index == ~0UL) break;
    }
    return index;
}

// Caller holds the page lock and the mapping's tree_lock.
void __delete_from_page_cache(page* p, void* shadow) {
    address_space* mapping = static_cast<address_space*>(p->mapping);
    if (shadow) {
        page_cache_store_shadow(mapping, p, shadow);
        // The shadow counts before the page stops counting: an evicting
        // inode reads the counts unlocked, pages first.
        smp_wmb();
    } else {
        page_cache_delete_page(mapping, p);
    }
    mapping->nrpages--;
    p->mapping = nullptr;
    BUG_ON(page_mapped(p));
    __mod_zone_page_state(page_zone(p), NR_FILE_PAGES, -1);
    if (PageFlag(p, PG_swapbacked)) __mod_zone_page_state(page_zone(p), NR_SHMEM, -1);
    // A page dirty at removal (a dirty page truncated) takes its share of
    // the dirty counts with it.
    if (PageFlag(p, PG_dirty) && mapping_cap_account_dirty(mapping)) {
        __mod_zone_page_state(page_zone(p), NR_FILE_DIRTY, -1);
        dec_bdi_stat(inode_to_bdi(mapping->host), BDI_RECLAIMABLE);
    }
}

void delete_from_page_cache(page* p) {
    BUG_ON(!PageFlag(p, PG_locked));
    address_space* mapping = static_cast<address_space*>(p->mapping);
    void (*freepage)(page*) = mapping->a_ops->freepage;
    spin_lock_irq(&mapping->tree_lock);
    __delete_from_page_cache(p, nullptr);
    spin_unlock_irq(&mapping->tree_lock);
    if (freepage) freepage(p);
    put_page(p);
}

int pagecache_write_begin(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep,
                          void** fsdata) {
    return mapping->a_ops->write_begin(f, mapping, pos, len, flags, pagep, fsdata);
}

int pagecache_write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* p,
                        void* fsdata) {
    return mapping->a_ops->write_end(f, mapping, pos, len, copied, p, fsdata);
}

int replace_page_cache_page(page* old, page* np, gfp_t gfp) {
    BUG_ON(!PageFlag(old, PG_locked) || !PageFlag(np, PG_locked));
    BUG_ON(np->mapping);
    int err = radix_tree_maybe_preload(gfp & ~gfp_zone_high);
    if (err) return err;
    address_space* mapping = static_cast<address_space*>(old->mapping);
    void (*freepage)(page*) = mapping->a_ops->freepage;
    get_page(np);  // the cache's reference on the new page
    np->mapping = mapping;
    np->index = old->index;
    spin_lock_irq(&mapping->tree_lock);
    __delete_from_page_cache(old, nullptr);
    BUG_ON(radix_tree_insert(&mapping->page_tree, np->index, np));
    // The removal may have listed the node as holding only shadows.
    page_cache_page_added(mapping, np->index);
    mapping->nrpages++;
    __mod_zone_page_state(page_zone(np), NR_FILE_PAGES, 1);
    if (PageFlag(np, PG_swapbacked)) __mod_zone_page_state(page_zone(np), NR_SHMEM, 1);
    spin_unlock_irq(&mapping->tree_lock);
    radix_tree_preload_end();
    mem_cgroup_migrate(old, np, true);
    if (freepage) freepage(old);
    put_page(old);
    return 0;
}

int try_to_release_page(page* p, gfp_t gfp) {
    BUG_ON(!PageFlag(p, PG_locked));
    if (PageFlag(p, PG_writeback)) return 0;
    auto* mapping = static_cast<address_space*>(p->mapping);
    if (mapping && mapping->a_ops->releasepage) return mapping->a_ops->releasepage(p, gfp);
    return try_to_free_buffers(p);
}

int __set_page_dirty_no_writeback(page* p) {
    if (!PageFlag(p, PG_dirty)) return !test_and_set_bit(PG_dirty, &p->flags);
    return 0;
}

// ---- writing back and waiting ----

int __filemap_fdatawrite_range(address_space* mapping, loff_t start, loff_t end, wb_sync_mode mode) {
    wb_control wbc = {WB_PAGES_ALL, 0, start, end, mode, 0};
    if (!mapping_cap_writeback_dirty(mapping)) return 0;
    return do_writepages(mapping, &wbc);
}

namespace {

// Waits for the pages under writeback in [start, end]; true if one of them
// carried a write error (its page bit is cleared).
bool wait_range(address_space* mapping, loff_t start_byte, loff_t end_byte) {
    unsigned long index = start_byte >> PAGE_CACHE_SHIFT;
    unsigned long end = end_byte >> PAGE_CACHE_SHIFT;
    bool error = false;
    if (end_byte < start_byte) return false;
    while (index <= end) {
        page* pages[PAGEVEC_SIZE];
        unsigned long want = end - index;
        unsigned nr = find_get_pages_tag(mapping, &index, PCTAG_WRITEBACK,
                                         static_cast<unsigned>((want < PAGEVEC_SIZE - 1 ? want : PAGEVEC_SIZE - 1) + 1), pages);
        if (!nr) break;
        for (unsigned k = 0; k < nr; k++) {
            page* p = pages[k];
            if (p->index <= end) {
                wait_on_page_writeback(p);
                if (test_and_clear_bit(PG_error, &p->flags)) error = true;
            }
            put_page(p);
        }
        cond_resched();
    }
    return error;
}

}  // namespace

int filemap_fdatawrite(address_space* mapping) { return __filemap_fdatawrite_range(mapping, 0, WB_RANGE_MAX, SYNC_WAIT_ALL); }

int filemap_fdatawrite_range(address_space* mapping, loff_t start, loff_t end) {
    return __filemap_fdatawrite_range(mapping, start, end, SYNC_WAIT_ALL);
}

int filemap_flush(address_space* mapping) { return __filemap_fdatawrite_range(mapping, 0, WB_RANGE_MAX, SYNC_NO_WAIT); }

int filemap_fdatawait_range(address_space* mapping, loff_t start, loff_t end) {
    bool page_error = wait_range(mapping, start, end);
    int ret = filemap_check_errors(mapping);
    return page_error ? -EIO : ret;
}

int filemap_fdatawait(address_space* mapping) {
    loff_t size = i_size_read(mapping->host);
    if (!size) return 0;
    return filemap_fdatawait_range(mapping, 0, size - 1);
}

void filemap_fdatawait_keep_errors(address_space* mapping) {
    // The page bits are cleared by the wait, so the error goes to the
    // mapping's record, where the files' fsync finds it.
    if (wait_range(mapping, 0, WB_RANGE_MAX)) set_bit(MAPPING_EIO, &mapping->flags);
}

int filemap_write_and_wait_range(address_space* mapping, loff_t start, loff_t end) {
    if (!mapping->nrpages) return filemap_check_errors(mapping);
    int err = __filemap_fdatawrite_range(mapping, start, end, SYNC_WAIT_ALL);
    if (err == -EIO) return err;
    int err2 = filemap_fdatawait_range(mapping, start, end);
    return err ? err : err2;
}

int filemap_write_and_wait(address_space* mapping) {
    if (!mapping->nrpages) return filemap_check_errors(mapping);
    int err = filemap_fdatawrite(mapping);
    if (err == -EIO) return err;
    int err2 = filemap_fdatawait(mapping);
    return err ? err : err2;
}

int file_write_and_wait_range(file* f, loff_t start, loff_t end) {
    address_space* mapping = f->f_mapping;
    int err = 0;
    if (mapping->nrpages) {
        err = __filemap_fdatawrite_range(mapping, start, end, SYNC_WAIT_ALL);
        if (err != -EIO) wait_range(mapping, start, end);
    }
    // The mapping's bits are for in-kernel waiters; the file reports from
    // its own view of the error count, once.
    int err2 = file_check_and_advance_wb_err(f);
    return err ? err : err2;
}

// ---- reading ----

namespace {

constexpr gfp_t GFP_COLD_PAGE = gfp_cold;

// Reads a locked page through readpage and waits for it: 0 with the page
// up to date and unlocked, 1 when it was truncated meanwhile (caller looks
// again), or an error.
int read_locked_page(file* f, address_space* mapping, page* p) {
    ClearPageFlag(p, PG_error);
    int err = mapping->a_ops->readpage(f, p);
    if (err == PAGE_OP_TRUNCATED) return 1;
    if (err) return err;
    if (!PageFlag(p, PG_uptodate)) {
        err = lock_page_killable(p);
        if (err) return err;
        if (!PageFlag(p, PG_uptodate)) {
            bool gone = p->mapping == nullptr;
            unlock_page(p);
            if (gone) return 1;
            if (f) f->f_ra.max_pages /= 4;
            return -EIO;
        }
        unlock_page(p);
    }
    return 0;
}

ssize_t do_generic_file_read(file* f, loff_t* ppos, iov_iter* iter, ssize_t done) {
    address_space* mapping = f->f_mapping;
    inode* i = mapping->host;
    file_ra_state* ra = &f->f_ra;
    unsigned long index = *ppos >> PAGE_CACHE_SHIFT;
    unsigned long offset = *ppos & ~PAGE_CACHE_MASK;
    unsigned long last_index = (*ppos + iov_iter_count(iter) + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT;
    unsigned long prev_index = ra->last_pos >> PAGE_CACHE_SHIFT;
    unsigned prev_offset = ra->last_pos & ~PAGE_CACHE_MASK;
    int error = 0;
    for (;;) {
        cond_resched();
        page* p;
    find_page:
        p = find_get_page(mapping, index);
        if (!p) {
            page_cache_sync_readahead(mapping, ra, f, index, last_index - index);
            p = find_get_page(mapping, index);
            if (!p) {
                p = alloc_page(mapping_alloc_mask(mapping) | GFP_COLD_PAGE);
                if (!p) {
                    error = -ENOMEM;
                    break;
                }
                error = add_to_page_cache_lru(p, mapping, index, GFP_KERNEL);
                if (error) {
                    put_page(p);
                    if (error == -EEXIST) {
                        error = 0;
                        goto find_page;
                    }
                    break;
                }
                goto readpage;
            }
        }
        if (PageFlag(p, PG_reclaim)) page_cache_async_readahead(mapping, ra, f, p, index, last_index - index);
        if (!PageFlag(p, PG_uptodate)) {
            if (i->i_blkbits != PAGE_CACHE_SHIFT && mapping->a_ops->is_partially_uptodate && trylock_page(p)) {
                if (!p->mapping) {
                    unlock_page(p);
                    put_page(p);
                    goto find_page;
                }
                if (mapping->a_ops->is_partially_uptodate(p, offset, iov_iter_count(iter))) {
                    unlock_page(p);
                    goto page_ok;
                }
            } else {
                error = lock_page_killable(p);
                if (error) {
                    put_page(p);
                    break;
                }
            }
            if (!p->mapping) {
                unlock_page(p);
                put_page(p);
                continue;
            }
            if (PageFlag(p, PG_uptodate)) {
                unlock_page(p);
                goto page_ok;
            }
        readpage:
            error = read_locked_page(f, mapping, p);
            if (error == 1) {
                put_page(p);
                error = 0;
                goto find_page;
            }
            if (error) {
                put_page(p);
                break;
            }
        }
    page_ok : {
        loff_t isize = i_size_read(i);
        unsigned long end_index = (isize - 1) >> PAGE_CACHE_SHIFT;
        if (!isize || index > end_index) {
            put_page(p);
            break;
        }
        unsigned long nr = PAGE_CACHE_SIZE;
        if (index == end_index) {
            nr = ((isize - 1) & ~PAGE_CACHE_MASK) + 1;
            if (nr <= offset) {
                put_page(p);
                break;
            }
        }
        nr -= offset;
        if (prev_index != index || offset != prev_offset) mark_page_accessed(p);
        prev_index = index;
        // What processes wrote through their mappings reaches memory first.
        if (page_mapped(p)) flush_dcache_page(p);
        unsigned long ret = copy_page_to_iter(p, offset, nr, iter);
        offset += ret;
        index += offset >> PAGE_CACHE_SHIFT;
        offset &= ~PAGE_CACHE_MASK;
        prev_offset = offset;
        put_page(p);
        done += ret;
        if (!iov_iter_count(iter)) break;
        if (ret < nr) {
            error = -EFAULT;
            break;
        }
    }
    }
    ra->last_pos = (static_cast<loff_t>(prev_index) << PAGE_CACHE_SHIFT) | prev_offset;
    *ppos = (static_cast<loff_t>(index) << PAGE_CACHE_SHIFT) + offset;
    if (!(f->f_flags & O_NOATIME)) touch_atime(&f->f_path);
    return done ? done : error;
}

}  // namespace

ssize_t generic_file_read_iter(kiocb* iocb, iov_iter* iter) {
    file* f = iocb->ki_filp;
    loff_t* ppos = &iocb->ki_pos;
    ssize_t done = 0;
    if (f->f_flags & O_DIRECT) {
        address_space* mapping = f->f_mapping;
        inode* i = mapping->host;
        size_t count = iov_iter_count(iter);
        if (!count) return 0;
        // Open and fcntl refuse O_DIRECT without direct I/O; a mapping
        // swapped under an open file must not reach a missing operation.
        if (unlikely(!mapping->a_ops->direct_IO)) return -EINVAL;
        loff_t size = i_size_read(i);
        ssize_t ret = filemap_write_and_wait_range(mapping, *ppos, *ppos + count - 1);
        if (!ret) {
            iov_iter data = *iter;
            ret = mapping->a_ops->direct_IO(READ, iocb, &data, *ppos);
        }
        if (ret > 0) {
            *ppos += ret;
            iov_iter_advance(iter, ret);
            done = ret;
        }
        if (ret < 0 || !iov_iter_count(iter) || *ppos >= size) {
            if (!(f->f_flags & O_NOATIME)) touch_atime(&f->f_path);
            return ret;
        }
    }
    return do_generic_file_read(f, ppos, iter, done);
}

namespace {

// Waits for a read that was started on the page; the page with its
// reference if it came up to date, else EIO (an error passes through).
page* wait_on_page_read(page* p) {
    if (IS_ERR(p)) return p;
    wait_on_page_locked(p);
    if (!PageFlag(p, PG_uptodate)) {
        put_page(p);
        return static_cast<page*>(ERR_PTR(-EIO));
    }
    return p;
}

page* do_read_cache_page(address_space* mapping, unsigned long index, int (*filler)(void*, page*), void* data,
                         gfp_t gfp) {
    for (;;) {
        page* p = find_get_page(mapping, index);
        if (!p) {
            p = alloc_page(gfp | GFP_COLD_PAGE);
            if (!p) return static_cast<page*>(ERR_PTR(-ENOMEM));
            int err = add_to_page_cache_lru(p, mapping, index, gfp);
            if (err) {
                put_page(p);
                if (err == -EEXIST) continue;
                return static_cast<page*>(ERR_PTR(err));
            }
        } else {
            if (PageFlag(p, PG_uptodate)) goto out;
            lock_page(p);
            if (!p->mapping) {
                unlock_page(p);
                put_page(p);
                continue;
            }
            if (PageFlag(p, PG_uptodate)) {
                unlock_page(p);
                goto out;
            }
        }
        {
            int err = filler(data, p);
            if (err < 0) {
                put_page(p);
                return static_cast<page*>(ERR_PTR(err));
            }
            p = wait_on_page_read(p);
            if (IS_ERR(p)) return p;
        }
    out:
        mark_page_accessed(p);
        return p;
    }
}

int readpage_filler(void* data, page* p) {
    auto* mapping = static_cast<address_space*>(data);
    return mapping->a_ops->readpage(nullptr, p);
}

}  // namespace

page* read_cache_page(address_space* mapping, unsigned long index, int (*filler)(void*, page*), void* data) {
    return do_read_cache_page(mapping, index, filler, data, mapping_alloc_mask(mapping));
}

page* read_cache_page_gfp(address_space* mapping, unsigned long index, gfp_t gfp) {
    return do_read_cache_page(mapping, index, readpage_filler, mapping, gfp);
}

page* read_mapping_page(address_space* mapping, unsigned long index, file* f) {
    if (!mapping->a_ops->readpage) return static_cast<page*>(ERR_PTR(-EIO));
    return do_read_cache_page(mapping, index, [](void* d, page* p) {
        auto* fl = static_cast<file*>(d);
        return static_cast<address_space*>(p->mapping)->a_ops->readpage(fl, p);
    }, f, mapping_alloc_mask(mapping));
}

// ---- writing ----

int generic_write_checks(file* f, loff_t* pos, size_t* count, int isblk) {
    inode* i = f->f_mapping->host;
    if (*pos < 0) return -EINVAL;
    if (!isblk) {
        if (f->f_flags & O_APPEND) *pos = i_size_read(i);
        unsigned long limit = current->signal->rlim[RLIMIT_FSIZE].rlim_cur;
        if (limit != RLIM_INFINITY && limit != 0x7fffffffUL) {
            if (*pos >= static_cast<loff_t>(limit)) {
                send_sig(SIGXFSZ, current, 0);
                return -EFBIG;
            }
            if (*count > limit - static_cast<unsigned long>(*pos)) *count = limit - *pos;
        }
    }
    if (*pos + static_cast<loff_t>(*count) > MAX_NON_LFS && !(f->f_flags & O_LARGEFILE)) {
        if (*pos >= MAX_NON_LFS) return -EFBIG;
        if (*count > static_cast<size_t>(MAX_NON_LFS - *pos)) *count = MAX_NON_LFS - *pos;
    }
    if (!isblk) {
        loff_t max = i->i_sb->s_maxbytes;
        if (*pos >= max) {
            if (*count || *pos > max) return -EFBIG;
        }
        if (*pos + static_cast<loff_t>(*count) > max) *count = max - *pos;
    } else {
        if (bdev_read_only(I_BDEV(i))) return -EPERM;
        loff_t isize = i_size_read(i);
        if (*pos >= isize) {
            if (*count || *pos > isize) return -ENOSPC;
        }
        if (*pos + static_cast<loff_t>(*count) > isize) *count = isize - *pos;
    }
    return 0;
}

ssize_t generic_perform_write(file* f, iov_iter* i, loff_t pos) {
    address_space* mapping = f->f_mapping;
    const address_space_ops* a_ops = mapping->a_ops;
    ssize_t written = 0;
    int status = 0;
    unsigned flags = (i->mode & (ITER_KVEC | ITER_BVEC)) ? AOP_FLAG_UNINTERRUPTIBLE : 0;
    do {
        size_t offset = pos & (PAGE_CACHE_SIZE - 1);
        size_t bytes = PAGE_CACHE_SIZE - offset;
        if (bytes > iov_iter_count(i)) bytes = iov_iter_count(i);
    again:
        if (iov_iter_fault_in_readable(i, bytes)) {
            status = -EFAULT;
            break;
        }
        page* p;
        void* fsdata = nullptr;
        status = a_ops->write_begin(f, mapping, pos, bytes, flags, &p, &fsdata);
        if (status < 0) break;
        // Lines processes hold dirty under their colour must not land on
        // the copy later.
        if (page_mapped(p)) flush_dcache_page(p);
        size_t taken = iov_iter_copy_from_user_atomic(p, i, offset, bytes);
        flush_dcache_page(p);
        status = a_ops->write_end(f, mapping, pos, bytes, taken, p, fsdata);
        if (status < 0) break;
        size_t copied = status;
        cond_resched();
        iov_iter_advance(i, copied);
        if (!copied) {
            // Nothing readable right after a fault-in that succeeded (or a
            // file system refusing a whole copy): retrying would spin for
            // ever on a source that stays so. End with what was written.
            status = -EFAULT;
            if (!taken || taken >= bytes) break;
            // The file system refused a short copy: retry with just the
            // part that was readable. Each retry is shorter, so this ends.
            bytes = taken;
            goto again;
        }
        pos += copied;
        written += copied;
        balance_dirty_pages_ratelimited(mapping);
        if (fatal_signal_pending(current)) {
            status = -EINTR;
            break;
        }
    } while (iov_iter_count(i));
    return written ? written : status;
}

ssize_t generic_file_direct_write(kiocb* iocb, iov_iter* from, loff_t pos) {
    file* f = iocb->ki_filp;
    address_space* mapping = f->f_mapping;
    inode* i = mapping->host;
    size_t count = iov_iter_count(from);
    unsigned long end = (pos + count - 1) >> PAGE_CACHE_SHIFT;
    if (unlikely(!mapping->a_ops->direct_IO)) return -EINVAL;
    ssize_t written = filemap_write_and_wait_range(mapping, pos, pos + count - 1);
    if (written) return written;
    if (mapping->nrpages) {
        written = invalidate_inode_pages2_range(mapping, pos >> PAGE_CACHE_SHIFT, end);
        if (written) return written == -EBUSY ? 0 : written;
    }
    iov_iter data = *from;
    written = mapping->a_ops->direct_IO(WRITE, iocb, &data, pos);
    if (mapping->nrpages) ignore_result(invalidate_inode_pages2_range(mapping, pos >> PAGE_CACHE_SHIFT, end));
    if (written > 0) {
        pos += written;
        iov_iter_advance(from, written);
        if (pos > i_size_read(i) && !S_ISBLK(i->i_mode)) {
            i_size_write(i, pos);
            __mark_inode_dirty(i, I_DIRTY);
        }
        iocb->ki_pos = pos;
    }
    return written;
}

namespace {

ssize_t write_iter_checked(kiocb* iocb, iov_iter* from) {
    file* f = iocb->ki_filp;
    address_space* mapping = f->f_mapping;
    inode* i = mapping->host;
    loff_t pos = iocb->ki_pos;
    size_t count = iov_iter_count(from);
    ssize_t written = 0, err;
    err = generic_write_checks(f, &pos, &count, S_ISBLK(i->i_mode));
    if (err || !count) return err;
    if (iov_iter_count(from) > count) from->bytes_left = count;
    err = file_remove_suid(f);
    if (err) return err;
    err = file_update_time(f);
    if (err) return err;
    if (f->f_flags & O_DIRECT) {
        written = generic_file_direct_write(iocb, from, pos);
        if (written < 0 || !iov_iter_count(from)) return written;
        pos += written;
        ssize_t status = generic_perform_write(f, from, pos);
        if (status < 0) return written ? written : status;
        loff_t endbyte = pos + status - 1;
        err = filemap_write_and_wait_range(mapping, pos, endbyte);
        if (!err) {
            iocb->ki_pos = endbyte + 1;
            written += status;
            invalidate_mapping_pages(mapping, pos >> PAGE_CACHE_SHIFT, endbyte >> PAGE_CACHE_SHIFT);
        }
        return written;
    }
    written = generic_perform_write(f, from, pos);
    if (written > 0) iocb->ki_pos = pos + written;
    return written;
}

}  // namespace

ssize_t __generic_file_write_iter(kiocb* iocb, iov_iter* from) {
    // Reclaim that this writer enters may write the pages of the device it
    // is writing to however congested that is: they are its own to clean,
    // and skipping them leaves it nothing to free.
    current->backing_dev_info = inode_to_bdi(iocb->ki_filp->f_mapping->host);
    ssize_t ret = write_iter_checked(iocb, from);
    current->backing_dev_info = nullptr;
    return ret;
}

ssize_t generic_file_write_iter(kiocb* iocb, iov_iter* from) {
    file* f = iocb->ki_filp;
    inode* i = f->f_mapping->host;
    mutex_lock(&i->i_mutex);
    ssize_t ret = __generic_file_write_iter(iocb, from);
    mutex_unlock(&i->i_mutex);
    if (ret > 0 && ((f->f_flags & O_DSYNC) || IS_SYNC(i))) {
        int err = vfs_fsync_range(f, iocb->ki_pos - ret, iocb->ki_pos - 1, (f->f_flags & __O_SYNC) ? 0 : 1);
        if (err < 0) ret = err;
    }
    return ret;
}

void page_cache_init() {}
