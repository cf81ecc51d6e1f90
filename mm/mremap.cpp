// Resizing and moving mappings. A move copies the area, moves the page-table
// entries (the pages stay where they are) and unmaps the old range.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/mman.h>
#include <ulvek/fs.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/rmap.h>
#include <ulvek/sched.h>

#include "memory_internal.h"
#include "vma_internal.h"

namespace {

constexpr unsigned long MOVE_BATCH_LIMIT = 64 * PAGE_SIZE;  // entries moved under one lock hold

vm_area_struct* vma_to_resize(unsigned long addr, unsigned long old_len, unsigned long new_len, long* err,
                              unsigned long* charged) {
    mm_struct* mm = current->mm;
    vm_area_struct* area = find_vma(mm, addr);
    *err = -EFAULT;
    if (!area || area->area_start > addr) return nullptr;
    if (old_len > area->area_end - addr) return nullptr;
    if (new_len > old_len) {
        if (area->vm_flags & (AREA_NO_EXPAND | AREA_RAW_FRAMES)) return nullptr;
        unsigned long pgoff = ((addr - area->area_start) >> PAGE_SHIFT) + area->file_page;
        if (pgoff + (new_len >> PAGE_SHIFT) < pgoff) {
            *err = -EINVAL;
            return nullptr;
        }
        unsigned long growth = (new_len - old_len) >> PAGE_SHIFT;
        if ((area->vm_flags & AREA_LOCKED) && mlock_limit_exceeded(mm, growth)) {
            *err = -EAGAIN;
            return nullptr;
        }
        if (!may_expand_vm(mm, growth)) {
            *err = -ENOMEM;
            return nullptr;
        }
        if (area->vm_flags & AREA_ACCOUNTED) {
            if (vm_enough_memory_mm(mm, growth)) return nullptr;
            *charged = growth;
        }
    }
    *err = 0;
    return area;
}

unsigned long move_vma(vm_area_struct* area, unsigned long old_addr, unsigned long old_len, unsigned long new_len,
                       unsigned long new_addr) {
    mm_struct* mm = area->owner_space;
    if (mm->area_count >= sysctl_max_map_count - 3) return -ENOMEM;
    unsigned long file_page = area->file_page + ((old_addr - area->area_start) >> PAGE_SHIFT);
    bool needs_map_locks;
    vm_area_struct* new_area = copy_vma(&area, new_addr, new_len, file_page, &needs_map_locks);
    if (!new_area) return -ENOMEM;
    unsigned long moved = move_page_tables(area, old_addr, new_area, new_addr, old_len, needs_map_locks);
    unsigned long ret = new_addr;
    int err = 0;
    if (moved < old_len) err = -ENOMEM;
    // The file learns where its mapping went (the aio ring's identifier);
    // one that refuses (a ring being torn down) keeps it where it was.
    else if (new_area->vm_file && new_area->vm_file->f_op->mremap)
        err = new_area->vm_file->f_op->mremap(new_area->vm_file, new_area);
    if (err) {
        // Put back what moved and remove the new area instead.
        move_page_tables(new_area, new_addr, area, old_addr, moved, true);
        area = new_area;
        old_addr = new_addr;
        old_len = new_len;
        ret = static_cast<unsigned long>(static_cast<long>(err));
    }
    unsigned long flags = area->vm_flags;
    unsigned long excess = 0;
    bool split = false;
    if (flags & AREA_ACCOUNTED) {
        area->vm_flags &= ~AREA_ACCOUNTED;
        excess = vma_pages(area) - (old_len >> PAGE_SHIFT);
        split = old_addr > area->area_start && old_addr + old_len < area->area_end;
    }
    unsigned long peak = mm->peak_total;
    vm_stat_account(mm, area->vm_flags, area->vm_file, static_cast<long>(new_len >> PAGE_SHIFT));
    if (do_munmap(mm, old_addr, old_len)) {
        vm_unacct_memory(excess);
        excess = 0;
    }
    mm->peak_total = peak;
    if (excess) {
        area->vm_flags |= AREA_ACCOUNTED;
        if (split) area->next_area->vm_flags |= AREA_ACCOUNTED;
    }
    if (flags & AREA_LOCKED) mm->locked_pages += new_len >> PAGE_SHIFT;
    return ret;
}

}  // namespace

// When the new area comes before the old one in the reverse-map walks, a
// walk could look at the new place before an entry got there and at the
// old one after it left: the moves then hold the walks off.
unsigned long move_page_tables(vm_area_struct* area, unsigned long old_addr, vm_area_struct* new_area,
                               unsigned long new_addr, unsigned long len, bool needs_map_locks) {
    mm_struct* mm = area->owner_space;
    address_space* mapping = needs_map_locks && area->vm_file ? area->vm_file->f_mapping : nullptr;
    rw_semaphore* anchor = needs_map_locks && area->anon_vma ? &area->anon_vma->root_anchor->rwsem : nullptr;
    unsigned long old_end = old_addr + len;
    unsigned long start = old_addr;
    flush_cache_range(area, old_addr, old_end);
    for (; old_addr < old_end;) {
        cond_resched();
        unsigned long extent = ((old_addr & PGDIR_MASK) + PGDIR_SIZE) - old_addr;
        extent = min(extent, old_end - old_addr);
        pgd_t* old_dir = pgd_offset(mm->page_dir, old_addr);
        if (pgd_none(*old_dir)) {
            old_addr += extent;
            new_addr += extent;
            continue;
        }
        pgd_t* new_dir = pgd_offset(mm->page_dir, new_addr);
        if (pgd_none(*new_dir) && __pte_alloc(mm, new_area, new_dir, new_addr)) break;
        extent = min(extent, ((new_addr & PGDIR_MASK) + PGDIR_SIZE) - new_addr);
        extent = min(extent, MOVE_BATCH_LIMIT);
        if (mapping) down_write(&mapping->i_mmap_rwsem);
        if (anchor) down_write(anchor);
        spin_lock(&mm->table_lock);
        for (unsigned long o = old_addr, n = new_addr; o < old_addr + extent; o += PAGE_SIZE, n += PAGE_SIZE) {
            pte_t* op = pte_offset(old_dir, o);
            if (pte_none(*op)) continue;
            pte_t pte = *op;
            pte_clear(op);
            *pte_offset(new_dir, n) = pte;
        }
        spin_unlock(&mm->table_lock);
        if (anchor) up_write(anchor);
        if (mapping) up_write(&mapping->i_mmap_rwsem);
        old_addr += extent;
        new_addr += extent;
    }
    if (old_addr > start) flush_tlb_range(area, start, old_addr);
    return old_addr - start;
}

extern "C" long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
                           unsigned long new_addr) {
    if (flags & ~(REMAP_AT_ADDRESS | REMAP_MAY_MOVE)) return -EINVAL;
    if ((flags & REMAP_AT_ADDRESS) && !(flags & REMAP_MAY_MOVE)) return -EINVAL;
    if (addr & ~PAGE_MASK) return -EINVAL;
    old_len = PAGE_ALIGN(old_len);
    new_len = PAGE_ALIGN(new_len);
    if (!new_len) return -EINVAL;

    mm_struct* mm = current->mm;
    down_write(&mm->mmap_sem);
    unsigned long charged = 0;
    long err = 0;
    unsigned long ret;
    bool locked = false;
    vm_area_struct* area;
    if (flags & REMAP_AT_ADDRESS) {
        ret = -EINVAL;
        if ((new_addr & ~PAGE_MASK) || new_len > USER_SPACE_SIZE || new_addr > USER_SPACE_SIZE - new_len) goto out;
        if ((new_addr <= addr && addr < new_addr + new_len) || (addr <= new_addr && new_addr < addr + old_len))
            goto out;
        ret = do_munmap(mm, new_addr, new_len);
        if (ret) goto out;
        if (old_len >= new_len) {
            ret = do_munmap(mm, addr + new_len, old_len - new_len);
            if (ret && old_len != new_len) goto out;
            old_len = new_len;
        }
        area = vma_to_resize(addr, old_len, new_len, &err, &charged);
        if (!area) {
            ret = err;
            goto out;
        }
        unsigned long map_flags = MAP_FIXED | ((area->vm_flags & AREA_MAY_SHARE) ? MAP_SHARED : 0);
        ret = get_unmapped_area(area->vm_file, new_addr, new_len,
                                area->file_page + ((addr - area->area_start) >> PAGE_SHIFT), map_flags);
        if (ret & ~PAGE_MASK) goto out;
        locked = area->vm_flags & AREA_LOCKED;
        ret = move_vma(area, addr, old_len, new_len, new_addr);
        goto out;
    }
    if (old_len >= new_len) {
        ret = do_munmap(mm, addr + new_len, old_len - new_len);
        if (ret && old_len != new_len) goto out;
        ret = addr;
        goto out;
    }
    area = vma_to_resize(addr, old_len, new_len, &err, &charged);
    if (!area) {
        ret = err;
        goto out;
    }
    if (old_len == area->area_end - addr) {
        unsigned long end = area->area_start + (addr - area->area_start) + new_len;
        vm_area_struct* next = area->next_area;
        if (end > area->area_end && (!next || end <= next->area_start) &&
            !(get_unmapped_area(nullptr, area->area_start, end - area->area_start, 0, MAP_FIXED) & ~PAGE_MASK)) {
            long pages = static_cast<long>((new_len - old_len) >> PAGE_SHIFT);
            if (vma_adjust(area, area->area_start, addr + new_len, area->file_page, nullptr)) {
                ret = -ENOMEM;
                goto out;
            }
            vm_stat_account(mm, area->vm_flags, area->vm_file, pages);
            if (area->vm_flags & AREA_LOCKED) {
                mm->locked_pages += pages;
                locked = true;
                new_addr = addr;
            }
            ret = addr;
            goto out;
        }
    }
    ret = -ENOMEM;
    if (flags & REMAP_MAY_MOVE) {
        unsigned long map_flags = (area->vm_flags & AREA_MAY_SHARE) ? MAP_SHARED : 0;
        new_addr = get_unmapped_area(area->vm_file, 0, new_len,
                                     area->file_page + ((addr - area->area_start) >> PAGE_SHIFT), map_flags);
        ret = new_addr;
        if (new_addr & ~PAGE_MASK) goto out;
        locked = area->vm_flags & AREA_LOCKED;
        ret = move_vma(area, addr, old_len, new_len, new_addr);
    }
out:
    if ((ret & ~PAGE_MASK) && charged) vm_unacct_memory(charged);
    up_write(&mm->mmap_sem);
    if (locked && !(ret & ~PAGE_MASK) && new_len > old_len) mm_populate(new_addr + old_len, new_len - old_len);
    return static_cast<long>(ret);
}
