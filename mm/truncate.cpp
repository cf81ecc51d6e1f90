// Truncation and invalidation: dropping a mapping's pages from an offset
// on, dropping the clean pages of a range, and the stricter invalidation
// that writes dirty pages first and reports pages it could not drop.
#include <asm/cacheflush.h>
#include <ulvek/backing-dev.h>
#include <ulvek/buffer_head.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/pagemap.h>
#include <ulvek/pagevec.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>
#include <ulvek/swap.h>
#include <ulvek/vmstat.h>

void do_invalidatepage(page* p, unsigned offset, unsigned length) {
    auto* mapping = static_cast<address_space*>(p->mapping);
    void (*fn)(page*, unsigned, unsigned) = mapping ? mapping->a_ops->invalidatepage : nullptr;
    if (!fn) fn = block_invalidatepage;
    fn(p, offset, length);
}

namespace {

// Drops the page's dirty state as it leaves the file: the data no longer
// matters.
void cancel_dirty_page(page* p) {
    if (!test_and_clear_bit(PG_dirty, &p->flags)) return;
    auto* mapping = static_cast<address_space*>(p->mapping);
    if (mapping && mapping_cap_account_dirty(mapping)) {
        mod_zone_page_state(page_zone(p), NR_FILE_DIRTY, -1);
        dec_bdi_stat(inode_to_bdi(mapping->host), BDI_RECLAIMABLE);
        account_page_redirty(p);
    }
}

// Removes a locked page of a truncated range.
void truncate_complete_page(address_space* mapping, page* p) {
    if (p->mapping != mapping) return;
    if (page_has_private(p)) do_invalidatepage(p, 0, PAGE_CACHE_SIZE);
    cancel_dirty_page(p);
    ClearPageFlag(p, PG_mappedtodisk);
    delete_from_page_cache(p);
}

// Zeroes [from, to) of a locked partial page and drops its buffers there.
void truncate_partial_page(page* p, unsigned from, unsigned to) {
    wait_on_page_writeback(p);
    memzero_page(p, from, to - from);
    if (page_has_private(p)) do_invalidatepage(p, from, to - from);
}

// Drops a clean, unmapped, locked page if nothing holds it; true if gone.
bool invalidate_complete_page(address_space* mapping, page* p) {
    if (p->mapping != mapping) return false;
    if (page_has_private(p) && !try_to_release_page(p, 0)) return false;
    spin_lock_irq(&mapping->tree_lock);
    // The cache's reference and the caller's: nobody else.
    if (PageFlag(p, PG_dirty) || page_count(p) > 2) {
        spin_unlock_irq(&mapping->tree_lock);
        return false;
    }
    void (*freepage)(page*) = mapping->a_ops->freepage;
    __delete_from_page_cache(p, nullptr);
    spin_unlock_irq(&mapping->tree_lock);
    if (freepage) freepage(p);
    put_page(p);
    return true;
}

}  // namespace

int truncate_inode_page(address_space* mapping, page* p) {
    if (page_mapped(p)) unmap_mapping_range(mapping, static_cast<loff_t>(p->index) << PAGE_CACHE_SHIFT, PAGE_CACHE_SIZE, 0);
    if (p->mapping != mapping) return -EIO;
    truncate_complete_page(mapping, p);
    return 0;
}

int generic_error_remove_page(address_space* mapping, page* p) {
    if (!mapping) return -EINVAL;
    // Only regular files: a directory's or a device's pages may be all
    // the copy there is.
    if (!S_ISREG(mapping->host->i_mode)) return -EIO;
    return truncate_inode_page(mapping, p);
}

int invalidate_inode_page(page* p) {
    address_space* mapping = page_file_mapping(p);
    if (!mapping || PageFlag(p, PG_dirty) || PageFlag(p, PG_writeback) || page_mapped(p)) return 0;
    return invalidate_complete_page(mapping, p);
}

void truncate_pagecache_range(inode* i, loff_t lstart, loff_t lend) {
    address_space* mapping = i->i_mapping;
    // Whole pages in the hole leave user mappings once; private copies stay.
    loff_t unmap_start = (lstart + PAGE_CACHE_SIZE - 1) & PAGE_CACHE_MASK;
    loff_t unmap_end = ((lend + 1) & PAGE_CACHE_MASK) - 1;
    if (unmap_end > unmap_start) unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
    truncate_inode_pages_range(mapping, lstart, lend);
}

void truncate_inode_pages_range(address_space* mapping, loff_t lstart, loff_t lend) {
    if (!mapping->nrpages && !mapping->nrshadows) return;
    unsigned partial_start = lstart & (PAGE_CACHE_SIZE - 1);
    unsigned partial_end = (lend + 1) & (PAGE_CACHE_SIZE - 1);
    unsigned long start = (lstart + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT;
    unsigned long end = lend == -1 ? ~0UL : static_cast<unsigned long>((lend + 1) >> PAGE_CACHE_SHIFT);
    // end is exclusive here: the page holding lend is partial unless lend
    // ends a page.
    if (partial_start && start > 0) {
        page* p = find_lock_page(mapping, start - 1);
        if (p) {
            unsigned top = PAGE_CACHE_SIZE;
            if (start - 1 == end && partial_end) top = partial_end;
            truncate_partial_page(p, partial_start, top);
            unlock_page(p);
            put_page(p);
        }
        if (start - 1 == end && partial_end) return;
    }
    if (partial_end && end != ~0UL && end >= start) {
        page* p = find_lock_page(mapping, end);
        if (p) {
            truncate_partial_page(p, 0, partial_end);
            unlock_page(p);
            put_page(p);
        }
    }
    // Whole pages, until a pass finds none left (pages under writeback
    // are waited for, so a second pass catches those that were busy).
    for (;;) {
        unsigned long index = start;
        bool found_any = false;
        while (index < end) {
            page* pages[PAGEVEC_SIZE];
            unsigned nr = find_get_pages(mapping, index, PAGEVEC_SIZE, pages);
            if (!nr) break;
            for (unsigned k = 0; k < nr; k++) {
                page* p = pages[k];
                if (p->index >= end) {
                    // Past the range: the walk is over (the lookup would
                    // find this page again and again).
                    put_page(p);
                    index = end;
                    continue;
                }
                found_any = true;
                index = p->index + 1;
                lock_page(p);
                wait_on_page_writeback(p);
                truncate_complete_page(mapping, p);
                unlock_page(p);
                put_page(p);
            }
            cond_resched();
        }
        if (!found_any) break;
    }
    // Shadows of the range go too.
    page_cache_clear_shadows(mapping, start, end);
}

void truncate_inode_pages(address_space* mapping, loff_t lstart) { truncate_inode_pages_range(mapping, lstart, -1); }

void truncate_inode_pages_final(address_space* mapping) {
    set_bit(MAPPING_EXITING, &mapping->flags);
    truncate_inode_pages(mapping, 0);
}

void truncate_pagecache(inode* i, loff_t newsize) {
    address_space* mapping = i->i_mapping;
    loff_t holebegin = (newsize + PAGE_CACHE_SIZE - 1) & PAGE_CACHE_MASK;
    unmap_mapping_range(mapping, holebegin, 0, 1);
    truncate_inode_pages(mapping, newsize);
    unmap_mapping_range(mapping, holebegin, 0, 1);
}

void truncate_setsize(inode* i, loff_t newsize) {
    loff_t oldsize = i_size_read(i);
    i_size_write(i, newsize);
    if (newsize > oldsize) pagecache_isize_extended(i, oldsize, newsize);
    truncate_pagecache(i, newsize);
}

void pagecache_isize_extended(inode* i, loff_t from, loff_t to) {
    unsigned bsize = 1u << i->i_blkbits;
    if (bsize == PAGE_CACHE_SIZE) return;
    loff_t rounded = (from + bsize - 1) & ~static_cast<loff_t>(bsize - 1);
    if (to <= rounded || !(rounded & (PAGE_CACHE_SIZE - 1))) return;
    page* p = find_lock_page(i->i_mapping, from >> PAGE_CACHE_SHIFT);
    if (!p) return;
    // A mapped write into the new part must fault so blocks get allocated.
    if (page_mkclean(p)) set_page_dirty(p);
    unlock_page(p);
    put_page(p);
}

namespace {

// Calls fn on each cached page of [start, end] in index order, holding a
// reference across the call.
template <typename Fn>
void for_each_cached_page(address_space* mapping, unsigned long start, unsigned long end, Fn fn) {
    unsigned long index = start;
    while (index <= end) {
        page* pages[PAGEVEC_SIZE];
        unsigned nr = find_get_pages(mapping, index, PAGEVEC_SIZE, pages);
        if (!nr) break;
        bool wrapped = false;
        for (unsigned k = 0; k < nr; k++) {
            page* p = pages[k];
            if (p->index <= end && !wrapped) {
                index = p->index + 1;
                wrapped = index == 0;
                fn(p);
            } else {
                index = end + 1;
            }
            put_page(p);
        }
        if (wrapped || !index) break;
        cond_resched();
    }
}

}  // namespace

unsigned long invalidate_mapping_pages(address_space* mapping, unsigned long start, unsigned long end) {
    unsigned long count = 0;
    for_each_cached_page(mapping, start, end, [&](page* p) {
        if (!trylock_page(p)) return;
        bool removed = !PageFlag(p, PG_writeback) && !PageFlag(p, PG_dirty) && !page_mapped(p) &&
                       invalidate_complete_page(mapping, p);
        unlock_page(p);
        // A hint that the page is not wanted: reclaim takes it soon.
        if (removed)
            count++;
        else
            deactivate_page(p);
    });
    return count;
}

int invalidate_inode_pages2_range(address_space* mapping, unsigned long start, unsigned long end) {
    int ret = 0;
    lru_add_drain_all();  // pages in the add batches hold a reference
    bool did_unmap = false;
    for_each_cached_page(mapping, start, end, [&](page* p) {
        lock_page(p);
        if (p->mapping != mapping) {
            unlock_page(p);
            return;
        }
        wait_on_page_writeback(p);
        if (page_mapped(p)) {
            // The first mapped page unmaps the rest of the range at once.
            loff_t from = static_cast<loff_t>(p->index) << PAGE_CACHE_SHIFT;
            unmap_mapping_range(mapping, from,
                                did_unmap ? PAGE_CACHE_SIZE : static_cast<loff_t>(end - p->index + 1) << PAGE_CACHE_SHIFT, 0);
            did_unmap = true;
        }
        int err = 0;
        if (PageFlag(p, PG_dirty) && mapping->a_ops->launder_page && clear_page_dirty_for_io(p))
            err = mapping->a_ops->launder_page(p);
        if (!err && !invalidate_complete_page(mapping, p)) err = -EBUSY;
        if (err) ret = err;
        unlock_page(p);
    });
    return ret;
}

int invalidate_inode_pages2(address_space* mapping) { return invalidate_inode_pages2_range(mapping, 0, ~0UL); }
