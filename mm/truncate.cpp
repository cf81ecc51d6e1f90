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
#include <ulvek/radix-tree.h>
#include <ulvek/sched.h>
#include <ulvek/shmem_fs.h>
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

// Drops the shadow a lockless lookup found at index, if the slot still
// holds it. tmpfs keeps its swap slots in such entries: they are the
// data itself and stay.
void clear_exceptional_entry(address_space* mapping, unsigned long index, void* entry) {
    if (shmem_mapping(mapping)) return;
    spin_lock_irq(&mapping->tree_lock);
    page_cache_clear_shadow(mapping, index, entry);
    spin_unlock_irq(&mapping->tree_lock);
}

// Calls fn(page, index) on each cached page of [start, end] (inclusive)
// in index order, holding a reference across the call, and clears the
// shadows met on the way.
template <typename Fn>
void for_each_entry(address_space* mapping, unsigned long start, unsigned long end, Fn fn) {
    pagevec pv;
    unsigned long indices[PAGEVEC_SIZE];
    pagevec_init(&pv, 0);
    unsigned long index = start;
    while (index <= end &&
           pagevec_lookup_entries(&pv, mapping, index, min(end - index, PAGEVEC_SIZE - 1UL) + 1, indices)) {
        bool past = false;
        for (unsigned k = 0; k < pagevec_count(&pv); k++) {
            if (indices[k] > end) {
                past = true;
                break;
            }
            index = indices[k];
            page* p = pv.pages[k];
            if (radix_tree_exceptional_entry(p))
                clear_exceptional_entry(mapping, index, p);
            else
                fn(p, index);
        }
        pagevec_remove_exceptionals(&pv);
        pagevec_release(&pv);
        cond_resched();
        if (past || index == ~0UL) break;
        index++;
    }
}

// Drops a page that strict invalidation unmapped and laundered; false when
// it is dirty again, its private data stays, or someone else holds it. A
// holder may be a futex key lookup that pinned the page of a shared file
// mapping: taking the page from under it would fail that futex call.
bool invalidate_complete_page2(address_space* mapping, page* p) {
    if (p->mapping != mapping) return false;
    if (page_has_private(p) && !try_to_release_page(p, gfp_kernel)) return false;
    spin_lock_irq(&mapping->tree_lock);
    // The cache's reference and the walk's: nobody else.
    if (PageFlag(p, PG_dirty) || page_has_private(p) || page_count(p) > 2) {
        spin_unlock_irq(&mapping->tree_lock);
        return false;
    }
    void (*freepage)(page*) = mapping->a_ops->freepage;
    __delete_from_page_cache(p, nullptr);
    spin_unlock_irq(&mapping->tree_lock);
    if (freepage) freepage(p);
    put_page(p);  // the cache's reference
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
    if (page_has_private(p) && !try_to_release_page(p, 0)) return 0;
    // Only when nothing but the cache and the caller holds it.
    return remove_mapping(mapping, p);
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
    // [start, end) are the pages wholly inside the range.
    unsigned long start = (lstart + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT;
    unsigned long end = lend == -1 ? ~0UL : static_cast<unsigned long>((lend + 1) >> PAGE_CACHE_SHIFT);

    // First pass without sleeping: pages locked or under writeback now
    // are left for the second.
    if (start < end)
        for_each_entry(mapping, start, end - 1, [&](page* p, unsigned long index) {
            if (!trylock_page(p)) return;
            WARN_ON_AT(p->index != index, "mm/truncate", 300);
            if (!PageFlag(p, PG_writeback)) ignore_result(truncate_inode_page(mapping, p));
            unlock_page(p);
        });

    if (partial_start) {
        if (page* p = find_lock_page(mapping, start - 1)) {
            unsigned top = PAGE_CACHE_SIZE;
            if (start > end) {
                // The whole range lies inside this one page.
                top = partial_end;
                partial_end = 0;
            }
            truncate_partial_page(p, partial_start, top);
            unlock_page(p);
            put_page(p);
        }
    }
    if (partial_end) {
        if (page* p = find_lock_page(mapping, end)) {
            truncate_partial_page(p, 0, partial_end);
            unlock_page(p);
            put_page(p);
        }
    }
    if (start >= end) return;

    // Second pass: wait for every page, and go round again from the start
    // until a walk finds nothing left in the range.
    pagevec pv;
    unsigned long indices[PAGEVEC_SIZE];
    pagevec_init(&pv, 0);
    unsigned long index = start;
    for (;;) {
        cond_resched();
        if (!pagevec_lookup_entries(&pv, mapping, index, min(end - index, static_cast<unsigned long>(PAGEVEC_SIZE)),
                                    indices)) {
            if (index == start) break;
            index = start;
            continue;
        }
        if (index == start && indices[0] >= end) {
            pagevec_remove_exceptionals(&pv);
            pagevec_release(&pv);
            break;
        }
        for (unsigned k = 0; k < pagevec_count(&pv); k++) {
            if (indices[k] >= end) {
                index = start - 1;  // round again; the increment below starts it
                break;
            }
            index = indices[k];
            page* p = pv.pages[k];
            if (radix_tree_exceptional_entry(p)) {
                clear_exceptional_entry(mapping, index, p);
                continue;
            }
            lock_page(p);
            WARN_ON_AT(p->index != index, "mm/truncate", 388);
            wait_on_page_writeback(p);
            ignore_result(truncate_inode_page(mapping, p));
            unlock_page(p);
        }
        pagevec_remove_exceptionals(&pv);
        pagevec_release(&pv);
        index++;
    }
}

void truncate_inode_pages(address_space* mapping, loff_t lstart) { truncate_inode_pages_range(mapping, lstart, -1); }

void truncate_inode_pages_final(address_space* mapping) {
    set_bit(MAPPING_EXITING, &mapping->flags);
    // Reclaim removes a page and counts its shadow in before it lowers
    // the page count; read in the other order, a tree with either still
    // in it shows up. Cycling the tree lock lets a reclaimer that saw the
    // flag clear finish leaving its shadow, which the walk below then
    // takes.
    unsigned long nrpages = read_once(mapping->nrpages);
    smp_rmb();
    unsigned long nrshadows = read_once(mapping->nrshadows);
    if (nrpages || nrshadows) {
        spin_lock_irq(&mapping->tree_lock);
        spin_unlock_irq(&mapping->tree_lock);
        truncate_inode_pages(mapping, 0);
    }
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
    // Called once the size is written.
    WARN_ON_AT(to > i_size_read(i), "mm/truncate", 759);
    if (from >= to || bsize == PAGE_CACHE_SIZE) return;
    loff_t rounded = (from + bsize - 1) & ~static_cast<loff_t>(bsize - 1);
    if (to <= rounded || !(rounded & (PAGE_CACHE_SIZE - 1))) return;
    page* p = find_lock_page(i->i_mapping, from >> PAGE_CACHE_SHIFT);
    if (!p) return;
    // A mapped write into the new part must fault so blocks get allocated.
    if (page_mkclean(p)) set_page_dirty(p);
    unlock_page(p);
    put_page(p);
}

unsigned long invalidate_mapping_pages(address_space* mapping, unsigned long start, unsigned long end) {
    unsigned long count = 0;
    for_each_entry(mapping, start, end, [&](page* p, unsigned long index) {
        if (!trylock_page(p)) return;
        WARN_ON_AT(p->index != index, "mm/truncate", 508);
        int removed = invalidate_inode_page(p);
        unlock_page(p);
        // A hint that the page is not wanted: reclaim takes it soon.
        if (!removed) deactivate_page(p);
        count += removed;
    });
    return count;
}

int invalidate_inode_pages2_range(address_space* mapping, unsigned long start, unsigned long end) {
    int ret = 0;
    bool did_unmap = false;
    lru_add_drain_all();  // pages in the LRU batches hold a reference
    for_each_entry(mapping, start, end, [&](page* p, unsigned long index) {
        lock_page(p);
        WARN_ON_AT(p->index != index, "mm/truncate", 613);
        if (p->mapping != mapping) {
            unlock_page(p);
            return;
        }
        wait_on_page_writeback(p);
        if (page_mapped(p)) {
            // The first mapped page unmaps the rest of the range at once.
            loff_t pages = did_unmap ? 1 : static_cast<loff_t>(end - index) + 1;
            unmap_mapping_range(mapping, static_cast<loff_t>(index) << PAGE_CACHE_SHIFT, pages << PAGE_CACHE_SHIFT, 0);
            did_unmap = true;
            // The unmapping aged the pages it took down through this CPU's
            // LRU batches, which hold a reference of their own.
            lru_add_drain();
        }
        // Unmapping waits for no address space: nothing can map the page
        // again while it is locked.
        int err = WARN_ON(page_mapped(p)) ? -EBUSY : 0;
        if (!err && PageFlag(p, PG_dirty) && mapping->a_ops->launder_page && clear_page_dirty_for_io(p))
            err = mapping->a_ops->launder_page(p);
        if (!err && !invalidate_complete_page2(mapping, p)) err = -EBUSY;
        if (err) ret = err;
        unlock_page(p);
    });
    return ret;
}

int invalidate_inode_pages2(address_space* mapping) { return invalidate_inode_pages2_range(mapping, 0, ~0UL); }
