// Files mapped into user address spaces: faults served from the page cache
// with read-around, write faults that dirty the page, and the unmapping of
// a file's pages from the areas that map them, for truncation.
#include <asm/cacheflush.h>
#include <ulvek/memcontrol.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/mm.h>
#include <ulvek/pagemap.h>
#include <ulvek/sched.h>
#include <ulvek/vmstat.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <ulvek/bug.h>

#include "memory_internal.h"

namespace {

constexpr unsigned MMAP_LOTSAMISS = 100;
constexpr unsigned MMAP_MISS_CAP = 1000;

// Read-around for a fault that missed the cache.
void do_sync_mmap_readahead(vm_area_struct* area, file_ra_state* ra, file* f, unsigned long offset) {
    address_space* mapping = f->f_mapping;
    if ((area->vm_flags & AREA_RANDOM_ADVICE) || !ra->max_pages) return;
    if (area->vm_flags & AREA_SEQ_ADVICE) {
        page_cache_sync_readahead(mapping, ra, f, offset, ra->max_pages);
        return;
    }
    if (ra->mmap_misses < MMAP_MISS_CAP) ra->mmap_misses++;
    if (ra->mmap_misses > MMAP_LOTSAMISS) return;
    unsigned long size = max_sane_readahead(ra->max_pages);
    ra->win_start = offset > size / 2 ? offset - size / 2 : 0;
    ra->win_size = size;
    ra->win_async = size / 4;
    __do_page_cache_readahead(mapping, f, ra->win_start, ra->win_size, 0);
}

}  // namespace

int filemap_fault(vm_area_struct* area, fault_request* req) {
    file* f = area->vm_file;
    address_space* mapping = f->f_mapping;
    inode* i = mapping->host;
    file_ra_state* ra = &f->f_ra;
    unsigned long offset = req->file_page;
    int ret = 0;
    unsigned long size = (i_size_read(i) + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT;
    if (offset >= size) return FAULT_RES_SIGBUS;
    page* p = find_get_page(mapping, offset);
    if (p && !(req->request_flags & FR_SECOND_TRY)) {
        if (!(area->vm_flags & AREA_RANDOM_ADVICE)) {
            if (ra->mmap_misses) ra->mmap_misses--;
            if (PageFlag(p, PG_reclaim)) page_cache_async_readahead(mapping, ra, f, p, offset, ra->max_pages);
        }
    } else if (!p) {
        do_sync_mmap_readahead(area, ra, f, offset);
        count_vm_event(PGMAJFAULT);
        __mem_cgroup_count_vm_event(area->owner_space, PGMAJFAULT);
        ret = FAULT_RES_MAJOR;
    retry_find:
        p = find_get_page(mapping, offset);
        if (!p) goto no_cached_page;
    }
    // A page being read in: let the fault be redone rather than sleep
    // with the map lock held.
    if (!lock_page_or_retry(p, area->owner_space, req->request_flags)) {
        put_page(p);
        return ret | FAULT_RES_RETRY;
    }
    if (p->mapping != mapping) {
        unlock_page(p);
        put_page(p);
        goto retry_find;
    }
    if (!PageFlag(p, PG_uptodate)) goto page_not_uptodate;
    size = (i_size_read(i) + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT;
    if (offset >= size) {
        unlock_page(p);
        put_page(p);
        return FAULT_RES_SIGBUS;
    }
    req->result_page = p;
    return ret | FAULT_RES_LOCKED;

no_cached_page : {
    int err;
    do {
        page* np = alloc_page(mapping_alloc_mask(mapping) | gfp_cold);
        if (!np) return FAULT_RES_OOM;
        err = add_to_page_cache_lru(np, mapping, offset, GFP_KERNEL);
        if (!err) {
            err = mapping->a_ops->readpage(f, np);
        } else if (err == -EEXIST) {
            err = 0;
        }
        put_page(np);
    } while (err == PAGE_OP_TRUNCATED);
    if (err >= 0) goto retry_find;
    return err == -ENOMEM ? FAULT_RES_OOM : FAULT_RES_SIGBUS;
}

page_not_uptodate : {
    ClearPageFlag(p, PG_error);
    int err = mapping->a_ops->readpage(f, p);
    if (!err) {
        wait_on_page_locked(p);
        if (!PageFlag(p, PG_uptodate)) err = -EIO;
    }
    put_page(p);
    if (!err || err == PAGE_OP_TRUNCATED) goto retry_find;
    ra->max_pages /= 4;
    return FAULT_RES_SIGBUS;
}
}

// Fault-around: maps the pages of the window that are cached, up to date
// and unlocked, without sleeping (the caller holds the page-table lock),
// so that the next faults in the window do not happen at all.
void filemap_map_pages(vm_area_struct* area, fault_request* req) {
    file* f = area->vm_file;
    address_space* mapping = f->f_mapping;
    file_ra_state* ra = &f->f_ra;
    // The window's entries come from one walk of the index a batch at a
    // time rather than a lookup from the root for each page.
    constexpr unsigned kBatch = 16;
    page* entries[kBatch];
    unsigned long indices[kBatch];
    for (unsigned long start = req->file_page; start <= req->last_offset;) {
        unsigned long left = req->last_offset - start + 1;
        unsigned n = find_get_entries(mapping, start, left < kBatch ? static_cast<unsigned>(left) : kBatch,
                                      entries, indices);
        if (!n) break;
        for (unsigned k = 0; k < n; k++) {
            page* p = entries[k];
            if (radix_tree_exceptional_entry(p)) continue;  // a shadow: no reference
            unsigned long index = indices[k];
            pte_t* ptep = index <= req->last_offset ? req->entry_slot + (index - req->file_page) : nullptr;
            bool mapped = false;
            if (ptep && pte_none(*ptep) && PageFlag(p, PG_uptodate) && !PageFlag(p, PG_reclaim) &&
                trylock_page(p)) {
                unsigned long size = (i_size_read(mapping->host) + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT;
                if (p->mapping == mapping && p->index == index && PageFlag(p, PG_uptodate) && p->index < size) {
                    if (ra->mmap_misses) ra->mmap_misses--;
                    map_page_pte(area, req->fault_address + ((index - req->file_page) << PAGE_SHIFT), p, ptep);
                    mapped = true;  // the reference stays with the mapping
                }
                unlock_page(p);
            }
            if (!mapped) put_page(p);
        }
        start = indices[n - 1] + 1;
    }
}

int filemap_page_mkwrite(vm_area_struct* area, fault_request* req) {
    page* p = req->result_page;
    inode* i = file_inode(area->vm_file);
    sb_start_pagefault(i->i_sb);
    (void)file_update_time(area->vm_file);
    lock_page(p);
    int ret = FAULT_RES_LOCKED;
    if (p->mapping != i->i_mapping) {
        unlock_page(p);
        ret = FAULT_RES_NO_PAGE;
    } else {
        set_page_dirty(p);
        wait_for_stable_page(p);
    }
    sb_end_pagefault(i->i_sb);
    return ret;
}

namespace {

constexpr vm_operations_struct generic_file_vm_ops = {
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = filemap_page_mkwrite,
};

}  // namespace

void unmap_mapping_range(address_space* mapping, loff_t holebegin, loff_t holelen, int even_cows) {
    unsigned long first = holebegin >> PAGE_SHIFT;
    unsigned long last = holelen ? static_cast<unsigned long>((holebegin + holelen - 1) >> PAGE_SHIFT) : ~0UL;
    // The file's tree of areas is all that is held: an area's page tables
    // are freed only after it has left the tree, and its bounds change
    // under the tree's lock. No address space's map lock is taken, so
    // callers may hold a page lock that a fault there waits for.
    down_read(&mapping->i_mmap_rwsem);
    vm_area_struct* area;
    vma_interval_tree_foreach(area, &mapping->i_mmap, first, last) {
        unsigned long a_first = area->file_page, a_last = area->file_page + vma_pages(area) - 1;
        unsigned long s = area->area_start + ((max(first, a_first) - a_first) << PAGE_SHIFT);
        unsigned long e = area->area_start + ((min(last, a_last) - a_first + 1) << PAGE_SHIFT);
        bool keep_anon = !even_cows && !(area->vm_flags & AREA_SHARED);
        zap_page_range_single(area, s, e - s, keep_anon ? mapping : nullptr);
    }
    up_read(&mapping->i_mmap_rwsem);
}

int page_mkclean(page* p) {
    BUG_ON(!PageFlag(p, PG_locked));
    // An anonymous page's mapping word names its anchor; in the swap
    // cache it has the swap space, whose tree holds no areas.
    address_space* mapping = page_mapping(p);
    if (!mapping || !page_mapped(p)) return 0;
    int ret = 0;
    bool flushed = false;
    down_read(&mapping->i_mmap_rwsem);
    vm_area_struct* area;
    vma_interval_tree_foreach(area, &mapping->i_mmap, p->index, p->index) {
        if (!(area->vm_flags & AREA_SHARED)) continue;
        unsigned long addr = area->area_start + ((p->index - area->file_page) << PAGE_SHIFT);
        mm_struct* mm = area->owner_space;
        spin_lock(&mm->table_lock);
        pte_t* ptep = lookup_pte(mm, addr);
        if (ptep && pte_present(*ptep) && pte_pfn(*ptep) == page_to_pfn(p) && (pte_dirty(*ptep) || pte_write(*ptep))) {
            ret++;
            set_pte_at(mm, addr, ptep, pte_mkclean(pte_wrprotect(*ptep)));
            flush_tlb_page(area, addr);
            // What the process wrote under its colour reaches memory
            // before writeback reads the page through the kernel's. Not
            // before the shoot-down: until then a thread on the other CPU
            // may still store through the old writable entry, and that
            // store would stay in the cache, clean to the page's flags.
            flush_cache_page(area, addr, page_to_pfn(p));
            flushed = true;
        }
        spin_unlock(&mm->table_lock);
    }
    up_read(&mapping->i_mmap_rwsem);
    // Lines the kernel's mapping kept from before those writes are stale.
    if (flushed) flush_data_cache_page(reinterpret_cast<unsigned long>(page_address(p)));
    return ret;
}

extern "C" {

int generic_file_mmap(file* f, void* vma) {
    auto* area = static_cast<vm_area_struct*>(vma);
    address_space* mapping = f->f_mapping;
    if (!mapping->a_ops->readpage) return -ENOEXEC;
    if (!(f->f_flags & O_NOATIME)) touch_atime(&f->f_path);
    area->vm_ops = &generic_file_vm_ops;
    return 0;
}

int generic_file_readonly_mmap(file* f, void* vma) {
    auto* area = static_cast<vm_area_struct*>(vma);
    if ((area->vm_flags & AREA_SHARED) && (area->vm_flags & AREA_MAY_WRITE)) return -EINVAL;
    return generic_file_mmap(f, vma);
}

}  // extern "C"
