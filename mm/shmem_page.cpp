// tmpfs, the page side: turning an index into a page (finding, allocating
// and charging it), reads, writes, data and hole seeks, shared mappings and
// their faults, truncation and hole punching, and preallocation.
#include <asm/cacheflush.h>
#include <asm/uaccess.h>
#include <ulvek/memcontrol.h>
#include <ulvek/splice.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/pagemap.h>
#include <ulvek/rwsem.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>
#include <ulvek/swap.h>
#include <ulvek/vmstat.h>
#include <ulvek/writeback.h>

#include "../fs/libfs.h"
#include "memory_internal.h"
#include "shmem_internal.h"
#include "vma_internal.h"

namespace {

constexpr unsigned long SHMEM_MAX_INDEX = static_cast<unsigned long>(MAX_LFS_FILESIZE >> PAGE_SHIFT);

loff_t index_bytes(unsigned long index) { return static_cast<loff_t>(index) << PAGE_SHIFT; }

// Removes a locked page from the file. Callers unmapped the range first;
// a fault that raced in is undone here (the unmapping takes no map lock,
// so it cannot wait under the page lock for a fault waiting for it).
void shmem_remove_page(inode* i, page* p) {
    if (page_mapped(p)) shmem_unmap_pages(i, p->index, p->index, false);
    delete_from_page_cache(p);
}

}  // namespace

// ---- accounting ----

bool shmem_charge_mount_page(inode* i) {
    shmem_mount_info* sbinfo = SHMEM_SB(i->i_sb);
    if (!sbinfo->page_limit) return true;
    if (percpu_counter_compare(&sbinfo->pages_used, sbinfo->page_limit) >= 0) return false;
    percpu_counter_inc(&sbinfo->pages_used);
    return true;
}

void shmem_uncharge_mount_pages(inode* i, long pages) {
    shmem_mount_info* sbinfo = SHMEM_SB(i->i_sb);
    if (sbinfo->page_limit) percpu_counter_add(&sbinfo->pages_used, -pages);
}

int shmem_acct_block(unsigned long flags) {
    if (!(flags & AREA_NO_RESERVE)) return 0;
    return vm_enough_memory_mm(current->mm, 1) ? -ENOSPC : 0;
}

void shmem_unacct_blocks(unsigned long flags, long pages) {
    if (flags & AREA_NO_RESERVE) vm_unacct_memory(pages);
}

void shmem_recalc_inode(inode* i) {
    shmem_inode* info = SHMEM_I(i);
    long freed = static_cast<long>(info->allocated_pages - info->swapped_pages - i->i_mapping->nrpages);
    if (freed <= 0) return;
    shmem_uncharge_mount_pages(i, freed);
    info->allocated_pages -= freed;
    i->i_blocks -= freed * (PAGE_SIZE / 512);
    shmem_unacct_blocks(info->flags, freed);
}

// ---- getting a page ----

int shmem_getpage_gfp(inode* i, unsigned long index, page** pagep, sgp_type sgp, gfp_t gfp, int* fault_type) {
    address_space* mapping = i->i_mapping;
    shmem_inode* info = SHMEM_I(i);
    bool retried_nospace = false;
    if (index > SHMEM_MAX_INDEX) return -EFBIG;
    if (fault_type) *fault_type = 0;
repeat:
    bool alloced = false;
    int err = 0;
    swap_entry swap = {0};
    page* p = find_lock_entry(mapping, index);
    if (p && radix_tree_exceptional_entry(p)) {
        swap = radix_to_swp_entry(p);
        p = nullptr;
    }
    if (sgp != GETPAGE_WRITE && sgp != GETPAGE_FALLOC && index_bytes(index) >= i_size_read(i)) {
        err = -EINVAL;
        goto unlock;
    }
    if (p && sgp == GETPAGE_WRITE) mark_page_accessed(p);
    if (p && !PageFlag(p, PG_uptodate)) {
        // Preallocated and never written: a hole to readers.
        if (sgp != GETPAGE_READ) goto clear;
        unlock_page(p);
        page_cache_release(p);
        p = nullptr;
    }
    if (p || (sgp == GETPAGE_READ && !swap.val)) {
        *pagep = p;
        return 0;
    }

    if (swap.val) {
        // In swap: bring the page back in place of its entry.
        p = lookup_swap_cache(swap);
        if (!p) {
            if (fault_type) *fault_type |= FAULT_RES_MAJOR;
            p = swapin_readahead(swap, gfp, nullptr, 0);
            if (!p) {
                err = -ENOMEM;
                goto swap_failed;
            }
        }
        lock_page(p);
        if (!PageFlag(p, PG_swapcache) || p->private_ != swap.val || !shmem_confirm_swap(mapping, index, swap)) {
            err = -EEXIST;
            goto unlock;
        }
        if (!PageFlag(p, PG_uptodate)) {
            err = -EIO;
            goto swap_failed;
        }
        wait_on_page_writeback(p);
        if (!page_memcg(p)) err = mem_cgroup_charge_page(p, current->mm, gfp & gfp_reclaim_mask, memcg_kind::cache);
        if (!err) err = shmem_add_to_page_cache(p, mapping, index, swp_to_radix_entry(swap));
        if (err) goto swap_failed;
        spin_lock(&info->lock);
        info->swapped_pages--;
        shmem_recalc_inode(i);
        spin_unlock(&info->lock);
        if (sgp == GETPAGE_WRITE) mark_page_accessed(p);
        delete_from_swap_cache(p);
        SetPageFlag(p, PG_dirty);
        swap_free(swap);
        goto clear;
    }

    // A hole: allocate, charging the commit and the mount.
    if (shmem_acct_block(info->flags)) {
        err = -ENOSPC;
        goto failed;
    }
    if (!shmem_charge_mount_page(i)) {
        shmem_unacct_blocks(info->flags, 1);
        err = -ENOSPC;
        goto failed;
    }
    p = alloc_page(gfp);
    // Shared memory counts as the group's page cache.
    if (p && mem_cgroup_charge_page(p, current->mm, gfp & gfp_reclaim_mask, memcg_kind::cache)) {
        page_cache_release(p);
        p = nullptr;
    }
    if (!p) {
        shmem_uncharge_mount_pages(i, 1);
        shmem_unacct_blocks(info->flags, 1);
        err = -ENOMEM;
        goto failed;
    }
    SetPageFlag(p, PG_swapbacked);
    if (sgp == GETPAGE_WRITE) SetPageFlag(p, PG_referenced);
    err = add_to_page_cache_lru(p, mapping, index, gfp & gfp_reclaim_mask);
    if (err) {
        page_cache_release(p);
        p = nullptr;
        shmem_uncharge_mount_pages(i, 1);
        shmem_unacct_blocks(info->flags, 1);
        goto failed;
    }
    spin_lock(&info->lock);
    info->allocated_pages++;
    i->i_blocks += PAGE_SIZE / 512;
    shmem_recalc_inode(i);
    spin_unlock(&info->lock);
    alloced = true;
    // Preallocation leaves new pages as the writer would: not up to date.
    if (sgp == GETPAGE_FALLOC) sgp = GETPAGE_WRITE;

clear:
    if (sgp != GETPAGE_WRITE && !PageFlag(p, PG_uptodate)) {
        memset(page_address(p), 0, PAGE_SIZE);
        flush_dcache_page(p);
        SetPageFlag(p, PG_uptodate);
    }
    if (sgp == GETPAGE_DIRTY) SetPageFlag(p, PG_dirty);
    // A truncation may have raced with the allocation.
    if (sgp != GETPAGE_WRITE && sgp != GETPAGE_FALLOC && index_bytes(index) >= i_size_read(i)) {
        if (alloced) {
            ClearPageFlag(p, PG_dirty);
            delete_from_page_cache(p);
            spin_lock(&info->lock);
            shmem_recalc_inode(i);
            spin_unlock(&info->lock);
        }
        err = -EINVAL;
        goto unlock;
    }
    *pagep = p;
    return 0;

swap_failed:
    // The entry went away meanwhile (truncated, or brought in by another): look again.
    if (!shmem_confirm_swap(mapping, index, swap)) err = -EEXIST;
failed:
unlock:
    if (p) {
        unlock_page(p);
        page_cache_release(p);
    }
    if (err == -ENOSPC && !retried_nospace) {
        // Pages freed behind our back may have made room.
        retried_nospace = true;
        spin_lock(&info->lock);
        shmem_recalc_inode(i);
        spin_unlock(&info->lock);
        goto repeat;
    }
    if (err == -EEXIST) goto repeat;
    return err;
}

page* shmem_read_mapping_page_gfp(address_space* mapping, unsigned long index, gfp_t gfp) {
    BUG_ON(!shmem_mapping(mapping));
    page* p;
    int err = shmem_getpage_gfp(mapping->host, index, &p, GETPAGE_CACHE, gfp, nullptr);
    if (err) return static_cast<page*>(ERR_PTR(err));
    unlock_page(p);
    return p;
}

// ---- reading and writing ----

namespace {

// Splicing reads holes as zeroes: they get real, cleared pages, which the
// pipe then holds by reference.
page* shmem_splice_page(file* in, unsigned long index, unsigned long, int* error) {
    address_space* mapping = in->f_mapping;
    page* p = shmem_read_mapping_page_gfp(mapping, index, mapping_gfp_mask(mapping));
    if (IS_ERR(p)) {
        // -EINVAL: the end of the file moved below the index.
        if (PTR_ERR(p) != -EINVAL) *error = static_cast<int>(PTR_ERR(p));
        return nullptr;
    }
    if (page_mapped(p)) flush_dcache_page(p);
    return p;
}

}  // namespace

ssize_t shmem_file_splice_read(file* in, loff_t* ppos, pipe_info* pipe, size_t len, unsigned flags) {
    return splice_read_cached(in, ppos, pipe, len, flags, shmem_splice_page);
}

ssize_t shmem_file_read_iter(kiocb* iocb, iov_iter* to) {
    file* f = iocb->ki_filp;
    inode* i = file_inode(f);
    // Kernel readers get real pages for holes.
    sgp_type sgp = (to->mode & ITER_KVEC) ? GETPAGE_DIRTY : GETPAGE_READ;
    loff_t pos = iocb->ki_pos;
    unsigned long index = pos >> PAGE_SHIFT;
    unsigned long offset = pos & ~PAGE_MASK;
    ssize_t done = 0;
    int err = 0;
    for (;;) {
        loff_t isize = i_size_read(i);
        unsigned long end_index = isize >> PAGE_SHIFT;
        if (index > end_index) break;
        if (index == end_index && (isize & ~PAGE_MASK) <= static_cast<loff_t>(offset)) break;
        page* p = nullptr;
        err = shmem_getpage_gfp(i, index, &p, sgp, mapping_gfp_mask(i->i_mapping), nullptr);
        if (err) {
            if (err == -EINVAL) err = 0;  // the end of the file moved
            break;
        }
        if (p) unlock_page(p);
        // A truncation may have raced: re-read the size.
        isize = i_size_read(i);
        end_index = isize >> PAGE_SHIFT;
        unsigned long nr = PAGE_SIZE;
        if (index == end_index) {
            nr = isize & ~PAGE_MASK;
            if (nr <= offset) {
                if (p) page_cache_release(p);
                break;
            }
        } else if (index > end_index) {
            if (p) page_cache_release(p);
            break;
        }
        nr -= offset;
        size_t copied;
        if (p) {
            if (!offset) mark_page_accessed(p);
            if (page_mapped(p)) flush_dcache_page(p);
            copied = copy_page_to_iter(p, offset, nr, to);
            page_cache_release(p);
        } else {
            copied = iov_iter_zero(nr, to);
        }
        done += copied;
        offset += copied;
        index += offset >> PAGE_SHIFT;
        offset &= ~PAGE_MASK;
        if (!iov_iter_count(to)) break;
        if (copied < nr) {
            err = -EFAULT;
            break;
        }
        cond_resched();
    }
    iocb->ki_pos = index_bytes(index) + offset;
    if (!(f->f_flags & O_NOATIME)) touch_atime(&f->f_path);
    return done ? done : err;
}

namespace {

int shmem_write_begin(file*, address_space* mapping, loff_t pos, unsigned len, unsigned, page** pagep, void**) {
    inode* i = mapping->host;
    unsigned seals = SHMEM_I(i)->seals;
    if (seals & seal_no_write) return -EPERM;
    if ((seals & seal_no_grow) && pos + len > i->i_size) return -EPERM;
    return shmem_getpage_gfp(i, pos >> PAGE_SHIFT, pagep, GETPAGE_WRITE, mapping_gfp_mask(mapping), nullptr);
}

int shmem_write_end(file*, address_space* mapping, loff_t pos, unsigned, unsigned copied, page* p, void*) {
    inode* i = mapping->host;
    if (pos + copied > i->i_size) i_size_write(i, pos + copied);
    if (!PageFlag(p, PG_uptodate)) {
        if (copied < PAGE_SIZE) {
            unsigned from = pos & ~PAGE_MASK;
            char* kaddr = static_cast<char*>(page_address(p));
            memset(kaddr, 0, from);
            memset(kaddr + from + copied, 0, PAGE_SIZE - from - copied);
        }
        SetPageFlag(p, PG_uptodate);
    }
    SetPageFlag(p, PG_dirty);
    unlock_page(p);
    page_cache_release(p);
    return copied;
}

// Entries of [index, end) in batches: calls f(index, entry) for each
// present entry in order until f returns false; the index it stopped at,
// or end.
template <typename F>
unsigned long walk_entries(address_space* mapping, unsigned long index, unsigned long end, unsigned first_batch,
                           F f) {
    unsigned batch = first_batch;
    while (index < end) {
        void** slots[SHMEM_BATCH];
        unsigned long indices[SHMEM_BATCH];
        void* entries[SHMEM_BATCH];
        unsigned n;
        {
            rcu_read_guard rcu;
            n = radix_tree_gang_lookup_slot(&mapping->page_tree, slots, indices, index, batch);
            for (unsigned k = 0; k < n; k++) entries[k] = radix_tree_deref_slot(slots[k]);
        }
        if (!n) return end;
        for (unsigned k = 0; k < n; k++) {
            if (indices[k] >= end) return end;
            if (!f(indices[k], entries[k])) return indices[k];
        }
        index = indices[n - 1] + 1;
        batch = SHMEM_BATCH;
        cond_resched();
    }
    return end;
}

bool entry_holds_data(void* entry) {
    if (!entry) return false;
    if (radix_tree_exceptional_entry(entry)) return true;  // in swap
    return PageFlag(static_cast<page*>(entry), PG_uptodate);
}

unsigned long shmem_seek_hole_data(address_space* mapping, unsigned long index, unsigned long end, int whence) {
    if (whence == SEEK_DATA)
        return walk_entries(mapping, index, end, 1, [](unsigned long, void* e) { return !entry_holds_data(e); });
    // A hole is the first index without data: a gap between entries or a
    // preallocated page.
    unsigned long expect = index;
    unsigned long stop = walk_entries(mapping, index, end, 1, [&](unsigned long idx, void* e) {
        if (idx != expect) return false;
        if (!entry_holds_data(e)) return false;
        expect = idx + 1;
        return true;
    });
    return min(stop, expect);
}

}  // namespace

loff_t shmem_file_llseek(file* f, loff_t offset, int whence) {
    inode* i = f->f_mapping->host;
    if (whence != SEEK_DATA && whence != SEEK_HOLE)
        return generic_file_llseek_size(f, offset, whence, MAX_LFS_FILESIZE, i_size_read(i));
    mutex_lock(&i->i_mutex);
    loff_t isize = i_size_read(i);
    if (offset < 0) {
        offset = -EINVAL;
    } else if (offset >= isize) {
        offset = -ENXIO;
    } else {
        unsigned long start = offset >> PAGE_SHIFT;
        unsigned long end = (isize + PAGE_SIZE - 1) >> PAGE_SHIFT;
        loff_t found = index_bytes(shmem_seek_hole_data(f->f_mapping, start, end, whence));
        if (found > offset) {
            if (found < isize) offset = found;
            else if (whence == SEEK_DATA) offset = -ENXIO;
            else offset = isize;
        }
    }
    if (offset >= 0) offset = vfs_setpos(f, offset, MAX_LFS_FILESIZE);
    mutex_unlock(&i->i_mutex);
    return offset;
}

// ---- mappings ----

namespace {

int shmem_fault(vm_area_struct* area, fault_request* req) {
    inode* i = file_inode(area->vm_file);
    if (unlikely(i->i_private)) {
        // A hole punch in progress: do not fault pages back into its range.
        // The fault path cannot drop the map lock and retry, so the access
        // is simply repeated once the punch has moved on.
        spin_lock(&i->i_lock);
        auto* fp = static_cast<falloc_progress*>(i->i_private);
        bool in_punch = fp && fp->punch_waitq && req->file_page >= fp->start && req->file_page < fp->next;
        spin_unlock(&i->i_lock);
        if (in_punch) {
            cond_resched();
            return FAULT_RES_NO_PAGE;
        }
    }
    page* p = nullptr;
    int fault_type = 0;
    int err = shmem_getpage_gfp(i, req->file_page, &p, GETPAGE_CACHE, mapping_gfp_mask(i->i_mapping), &fault_type);
    if (err) return err == -ENOMEM ? FAULT_RES_OOM : FAULT_RES_SIGBUS;
    req->result_page = p;
    if (fault_type & FAULT_RES_MAJOR) {
        count_vm_event(PGMAJFAULT);
        __mem_cgroup_count_vm_event(area->owner_space, PGMAJFAULT);
    }
    return fault_type | FAULT_RES_LOCKED;
}

// Zaps the file range [first, last] (pages) from one area.
void unmap_area_range(vm_area_struct* area, unsigned long first, unsigned long last, bool even_cows) {
    unsigned long a_first = area->file_page, a_last = area->file_page + vma_pages(area) - 1;
    if (last < a_first || first > a_last) return;
    unsigned long s = area->area_start + ((max(first, a_first) - a_first) << PAGE_SHIFT);
    unsigned long e = area->area_start + ((min(last, a_last) - a_first + 1) << PAGE_SHIFT);
    // Private copies in private areas stay unless asked for.
    bool keep_anon = !even_cows && !(area->vm_flags & AREA_SHARED);
    zap_page_range_single(area, s, e - s, keep_anon ? area->vm_file->f_mapping : nullptr);
}

}  // namespace

const vm_operations_struct shmem_vm_ops = {
    .fault = shmem_fault,
    .map_pages = filemap_map_pages,
};

const address_space_ops shmem_aops = {
    .writepage = shmem_writepage,
    .set_page_dirty = __set_page_dirty_no_writeback,
    .write_begin = shmem_write_begin,
    .write_end = shmem_write_end,
    .error_remove_page = generic_error_remove_page,
};

const file_operations shmem_file_operations = {
    .llseek = shmem_file_llseek,
    .read = new_sync_read,
    .write = new_sync_write,
    .read_iter = shmem_file_read_iter,
    .write_iter = generic_file_write_iter,
    .mmap = shmem_mmap,
    .fsync = noop_fsync,
    .splice_write = iter_file_splice_write,
    .splice_read = shmem_file_splice_read,
    .fallocate = shmem_fallocate,
};

int shmem_mmap(file* f, void* v) {
    auto* area = static_cast<vm_area_struct*>(v);
    if (!(f->f_flags & O_NOATIME)) touch_atime(&f->f_path);
    area->vm_ops = &shmem_vm_ops;
    return 0;
}

void shmem_unmap_range(inode* i, loff_t start, loff_t len, bool even_cows) {
    unsigned long first = start >> PAGE_SHIFT;
    unsigned long last = len ? static_cast<unsigned long>((start + len - 1) >> PAGE_SHIFT) : ~0UL;
    shmem_unmap_pages(i, first, last, even_cows);
}

void shmem_unmap_pages(inode* i, unsigned long first, unsigned long last, bool even_cows) {
    address_space* mapping = i->i_mapping;
    // As unmap_mapping_range: under the file's list of areas alone.
    down_read(&mapping->i_mmap_rwsem);
    vm_area_struct* area;
    vma_interval_tree_foreach(area, &mapping->i_mmap, first, last) unmap_area_range(area, first, last, even_cows);
    up_read(&mapping->i_mmap_rwsem);
}

// ---- truncation and hole punching ----

void shmem_undo_range(inode* i, loff_t lstart, loff_t lend, bool unfalloc) {
    address_space* mapping = i->i_mapping;
    shmem_inode* info = SHMEM_I(i);
    unsigned long start = (lstart + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned long end = lend == -1 ? ~0UL : static_cast<unsigned long>((lend + 1) >> PAGE_SHIFT);
    unsigned partial_start = lstart & ~PAGE_MASK;
    unsigned partial_end = (lend + 1) & ~PAGE_MASK;
    long swaps_freed = 0;

    // First pass: whatever can be taken without waiting.
    unsigned long index = start;
    while (index < end) {
        page* batch[SHMEM_BATCH];
        unsigned n = 0;
        bool swaps = false;
        unsigned long next = walk_entries(mapping, index, end, SHMEM_BATCH, [&](unsigned long idx, void* e) {
            if (n == SHMEM_BATCH) return false;
            if (radix_tree_exceptional_entry(e)) {
                if (!unfalloc && !shmem_free_swap(mapping, idx, e)) swaps_freed++;
                swaps = true;
                return true;
            }
            auto* p = static_cast<page*>(e);
            if (!atomic_inc_not_zero(&p->_count)) return true;
            batch[n++] = p;
            return true;
        });
        if (!n && !swaps && next == end) break;
        for (unsigned k = 0; k < n; k++) {
            page* p = batch[k];
            if (trylock_page(p)) {
                if (p->mapping == mapping && (!unfalloc || !PageFlag(p, PG_uptodate))) shmem_remove_page(i, p);
                unlock_page(p);
            }
            page_cache_release(p);
        }
        index = next;
        cond_resched();
    }

    // The partial pages at the edges are zeroed, not removed.
    if (partial_start) {
        page* p = nullptr;
        ignore_result(shmem_getpage_gfp(i, start - 1, &p, GETPAGE_READ, gfp_kernel, nullptr));
        if (p) {
            unsigned top = PAGE_SIZE;
            if (start > end) {
                top = partial_end;
                partial_end = 0;
            }
            memset(static_cast<char*>(page_address(p)) + partial_start, 0, top - partial_start);
            SetPageFlag(p, PG_dirty);
            unlock_page(p);
            page_cache_release(p);
        }
    }
    if (partial_end) {
        page* p = nullptr;
        ignore_result(shmem_getpage_gfp(i, end, &p, GETPAGE_READ, gfp_kernel, nullptr));
        if (p) {
            memset(page_address(p), 0, partial_end);
            SetPageFlag(p, PG_dirty);
            unlock_page(p);
            page_cache_release(p);
        }
    }
    if (start >= end) goto done;

    // Second pass: wait for page locks, until nothing is left.
    index = start;
    for (;;) {
        page* batch[SHMEM_BATCH];
        unsigned n = 0;
        bool swaps = false;
        unsigned long next = walk_entries(mapping, index, end, SHMEM_BATCH, [&](unsigned long idx, void* e) {
            if (n == SHMEM_BATCH) return false;
            if (radix_tree_exceptional_entry(e)) {
                if (unfalloc) return true;
                // Gone meanwhile (brought back in): the page is met on the next round.
                if (shmem_free_swap(mapping, idx, e)) swaps = true;
                else swaps_freed++;
                return true;
            }
            auto* p = static_cast<page*>(e);
            if (!atomic_inc_not_zero(&p->_count)) return true;
            batch[n++] = p;
            return true;
        });
        if (!n && swaps) continue;
        if (!n) {
            // A full truncation goes round once more for racing additions.
            if (index == start || lend != -1) break;
            index = start;
            continue;
        }
        unsigned long retry_from = ~0UL;
        for (unsigned k = 0; k < n; k++) {
            page* p = batch[k];
            lock_page(p);
            if (!unfalloc || !PageFlag(p, PG_uptodate)) {
                if (p->mapping == mapping) shmem_remove_page(i, p);
                else if (retry_from == ~0UL && !p->mapping) retry_from = p->index;
            }
            unlock_page(p);
            page_cache_release(p);
        }
        index = next;
        if (retry_from < index) index = retry_from;
        cond_resched();
    }
done:
    spin_lock(&info->lock);
    info->swapped_pages -= swaps_freed;
    shmem_recalc_inode(i);
    spin_unlock(&info->lock);
}

void shmem_truncate_range(inode* i, loff_t lstart, loff_t lend) {
    shmem_undo_range(i, lstart, lend, false);
    i->i_ctime = i->i_mtime = current_fs_time(i->i_sb);
}

// ---- preallocation and hole punching ----

long shmem_fallocate(file* f, int mode, loff_t offset, loff_t len) {
    inode* i = file_inode(f);
    shmem_inode* info = SHMEM_I(i);
    shmem_mount_info* sbinfo = SHMEM_SB(i->i_sb);
    if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE)) return -EOPNOTSUPP;
    mutex_guard g(&i->i_mutex);
    falloc_progress progress = {};

    if (mode & FALLOC_FL_PUNCH_HOLE) {
        if (info->seals & seal_no_write) return -EPERM;
        loff_t unmap_start = PAGE_ALIGN(offset);
        loff_t unmap_end = ((offset + len) & PAGE_MASK) - 1;
        waitqueue_head waitq;
        init_waitqueue_head(&waitq);
        progress.punch_waitq = &waitq;
        progress.start = unmap_start >> PAGE_SHIFT;
        progress.next = (unmap_end + 1) >> PAGE_SHIFT;
        spin_lock(&i->i_lock);
        i->i_private = &progress;
        spin_unlock(&i->i_lock);
        if (unmap_end > unmap_start) shmem_unmap_range(i, unmap_start, 1 + unmap_end - unmap_start, false);
        shmem_truncate_range(i, offset, offset + len - 1);
        spin_lock(&i->i_lock);
        i->i_private = nullptr;
        wake_up_all(&waitq);
        spin_unlock(&i->i_lock);
        return 0;
    }

    int err = inode_newsize_ok(i, offset + len);
    if (err) return err;
    if ((info->seals & seal_no_grow) && offset + len > i->i_size) return -EPERM;
    unsigned long start = offset >> PAGE_SHIFT;
    unsigned long end = (offset + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    // Refuse at once what could never fit.
    if (sbinfo->page_limit && end - start > sbinfo->page_limit) return -ENOSPC;

    progress.start = progress.next = start;
    spin_lock(&i->i_lock);
    i->i_private = &progress;
    spin_unlock(&i->i_lock);
    for (unsigned long index = start; index < end; index++) {
        page* p = nullptr;
        if (signal_pending(current)) err = -EINTR;
        else if (progress.pages_unswapped > progress.pages_allocated) err = -ENOMEM;
        else err = shmem_getpage_gfp(i, index, &p, GETPAGE_FALLOC, mapping_gfp_mask(i->i_mapping), nullptr);
        if (err) {
            // Only the pages this call created are not up to date.
            if (index > start)
                shmem_undo_range(i, index_bytes(start), index_bytes(index) - 1, true);
            goto undone;
        }
        progress.next = index + 1;
        if (!PageFlag(p, PG_uptodate)) progress.pages_allocated++;
        SetPageFlag(p, PG_dirty);
        unlock_page(p);
        page_cache_release(p);
        cond_resched();
    }
    if (!(mode & FALLOC_FL_KEEP_SIZE) && offset + len > i->i_size) i_size_write(i, offset + len);
    i->i_ctime = current_fs_time(i->i_sb);
undone:
    spin_lock(&i->i_lock);
    i->i_private = nullptr;
    spin_unlock(&i->i_lock);
    return err;
}
