// Creating and removing areas: mmap, munmap, the heap break, stack growth,
// and the teardown of a whole address space.
#include <asm/cacheflush.h>
#include <asm/tlbflush.h>
#include <asm/mman.h>
#include <ulvek/export.h>
#include <ulvek/personality.h>
#include <ulvek/fs.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/filelock.h>
#include <ulvek/mm.h>
#include <ulvek/swap.h>
#include <ulvek/mount.h>
#include <ulvek/rmap.h>
#include <ulvek/rwsem.h>
#include <ulvek/sched.h>
#include <ulvek/security.h>
#include <ulvek/shmem_fs.h>
#include <ulvek/signal_group.h>

#include "memory_internal.h"
#include "vma_internal.h"

namespace {

unsigned long rlimit_cur(int which) { return read_once(current->signal->rlim[which].rlim_cur); }

unsigned long calc_vm_prot_bits(unsigned long prot) {
    return (prot & PROT_READ ? AREA_READ : 0) | (prot & PROT_WRITE ? AREA_WRITE : 0) |
           (prot & PROT_EXEC ? AREA_EXEC : 0);
}

unsigned long calc_vm_flag_bits(unsigned long flags) {
    return (flags & MAP_STACK_DOWN ? AREA_GROWS_DOWN : 0) | (flags & MAP_WRITE_DENIED ? AREA_DENY_WRITE : 0) |
           (flags & MAP_LOCK_PAGES ? AREA_LOCKED : 0);
}

// Pages of existing areas inside [addr, end): what a fixed mapping replaces.
unsigned long count_vma_pages_range(mm_struct* mm, unsigned long addr, unsigned long end) {
    unsigned long n = 0;
    for (vm_area_struct* a = find_vma(mm, addr); a && a->area_start < end; a = a->next_area)
        n += (min(a->area_end, end) - max(a->area_start, addr)) >> PAGE_SHIFT;
    return n;
}

}  // namespace

unsigned long mmap_region(file* f, unsigned long addr, unsigned long len, unsigned long vm_flags,
                          unsigned long file_page) {
    mm_struct* mm = current->mm;
    unsigned long pages = len >> PAGE_SHIFT;
    if (!may_expand_vm(mm, pages)) {
        unsigned long overlap = count_vma_pages_range(mm, addr, addr + len);
        if (!may_expand_vm(mm, pages - overlap)) return -ENOMEM;
    }

    vm_area_struct* prev;
    rbtree_node** link;
    rbtree_node* parent;
    while (find_link_place(mm, addr, addr + len, &prev, &link, &parent))
        if (do_munmap(mm, addr, len)) return -ENOMEM;

    unsigned long charged = 0;
    if ((vm_flags & AREA_WRITE) && !(vm_flags & (AREA_SHARED | AREA_NO_RESERVE))) {
        charged = pages;
        if (vm_enough_memory_mm(mm, charged)) return -ENOMEM;
        vm_flags |= AREA_ACCOUNTED;
    }

    vm_area_struct* area = nullptr;
    // The counts taken on the file for the driver's call (the flags are
    // the driver's to change).
    unsigned long held = f ? vm_flags & (AREA_SHARED | AREA_DENY_WRITE) : 0;
    // A neighbour of the same kind (same file at the adjacent offset, or
    // private anonymous memory) just grows; a shared anonymous mapping
    // gets its own object below, so it never matches one.
    area = vma_merge(mm, prev, addr, addr + len, vm_flags, nullptr, f, file_page);
    if (!area) {
        area = vm_area_alloc(mm);
        if (!area) {
            if (charged) vm_unacct_memory(charged);
            return -ENOMEM;
        }
        area->area_start = addr;
        area->area_end = addr + len;
        area->vm_flags = vm_flags;
        area->page_prot = vm_get_page_prot(vm_flags);
        area->file_page = file_page;
        if (f) {
            // An executable's image: refused while it is open for writing,
            // and writes are refused while it is mapped. A shared area is
            // refused once the file denies writable mappings (a write
            // seal). Both are held for the driver's call; the link takes
            // the area's own.
            if ((vm_flags & AREA_DENY_WRITE) && deny_write_access(f)) {
                vm_area_free(area);
                if (charged) vm_unacct_memory(charged);
                return -ETXTBSY;
            }
            if ((vm_flags & AREA_SHARED) && mapping_map_writable(f->f_mapping)) {
                if (vm_flags & AREA_DENY_WRITE) allow_write_access(f);
                vm_area_free(area);
                if (charged) vm_unacct_memory(charged);
                return -EPERM;
            }
            area->vm_file = get_file(f);
            int err = f->f_op->mmap(f, area);
            if (err) {
                // What the driver mapped before it failed goes with the area.
                unmap_region(mm, area, prev, area->area_start, area->area_end);
                area_file_put(area);
                if (held & AREA_SHARED) mapping_unmap_writable(f->f_mapping);
                if (held & AREA_DENY_WRITE) allow_write_access(f);
                vm_area_free(area);
                if (charged) vm_unacct_memory(charged);
                return err;
            }
            // A driver may move its area's start; the caller gets it where
            // it is now, and the move is reported once.
            if (area->area_start != addr) {
                static bool warned;
                if (!warned) {
                    warned = true;
                    warn_slowpath_null("mm/mmap", 1626);
                }
            }
            addr = area->area_start;
            vm_flags = area->vm_flags;
            // The file's operations are known now: they decide whether
            // writes must fault first.
            vma_set_page_prot(area);
            // The driver may have moved it.
            BUG_ON(find_link_place(mm, addr, area->area_end, &prev, &link, &parent));
        } else if (vm_flags & AREA_SHARED) {
            int err = shmem_zero_setup(area);
            if (err) {
                vm_area_free(area);
                if (charged) vm_unacct_memory(charged);
                return err;
            }
        }
        vma_link(mm, area, prev, link, parent);
        if (held & AREA_SHARED) mapping_unmap_writable(f->f_mapping);
        if (held & AREA_DENY_WRITE) allow_write_access(f);
    }
    vm_stat_account(mm, vm_flags, area->vm_file, pages);
    if (vm_flags & AREA_LOCKED) {
        if (vm_flags & AREA_SPECIAL_MASK) area->vm_flags &= ~AREA_LOCKED;
        else mm->locked_pages += pages;
    }
    vma_set_page_prot(area);
    return addr;
}

unsigned long do_mmap_pgoff(file* f, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flags, unsigned long file_page, unsigned long* populate) {
    mm_struct* mm = current->mm;
    *populate = 0;
    // A program that asked for it gets readable mappings executable too,
    // except from a no-exec mount.
    if ((prot & PROT_READ) && (current->personality & READ_IMPLIES_EXEC) &&
        (!f || !(f->f_path.mnt->mnt_flags & MNT_NOEXEC)))
        prot |= PROT_EXEC;
    if (!len) return -EINVAL;
    if (!(flags & MAP_FIXED)) {
        if (addr && addr < mmap_min_addr) addr = PAGE_ALIGN(mmap_min_addr);
        addr &= PAGE_MASK;
    }
    len = PAGE_ALIGN(len);
    if (!len) return -ENOMEM;
    if (file_page + (len >> PAGE_SHIFT) < file_page) return -EOVERFLOW;
    if (mm->area_count > sysctl_max_map_count) return -ENOMEM;

    addr = get_unmapped_area(f, addr, len, file_page, flags);
    if (addr & ~PAGE_MASK) return addr;

    unsigned long vm_flags = calc_vm_prot_bits(prot) | calc_vm_flag_bits(flags) | mm->default_flags |
                             AREA_MAY_READ | AREA_MAY_WRITE | AREA_MAY_EXEC;
    if ((flags & MAP_LOCK_PAGES) && !can_do_mlock()) return -EPERM;
    if ((vm_flags & AREA_LOCKED) && mlock_limit_exceeded(mm, len >> PAGE_SHIFT)) return -EAGAIN;
    // Held until the new area is linked to the file (see below).
    shared_map_guard lock_guard;
    if (f) {
        inode* i = file_inode(f);
        switch (flags & MAP_TYPE) {
        case MAP_SHARED:
            if ((prot & PROT_WRITE) && !(f->f_mode & FMODE_WRITE)) return -EACCES;
            if (IS_APPEND(i) && (f->f_mode & FMODE_WRITE)) return -EACCES;
            // A shared mapping would bypass another owner's mandatory lock;
            // no lock request gets in between this check and the link.
            if (int err = lock_guard.check(f)) return err;
            vm_flags |= AREA_SHARED | AREA_MAY_SHARE;
            // Opened read-only: never writable, so not a shared writer.
            if (!(f->f_mode & FMODE_WRITE)) vm_flags &= ~(AREA_MAY_WRITE | AREA_SHARED);
            [[fallthrough]];
        case MAP_PRIVATE:
            if (!(f->f_mode & FMODE_READ)) return -EACCES;
            // Nothing on a no-exec mount runs, nor becomes runnable later
            // through mprotect.
            if (f->f_path.mnt->mnt_flags & MNT_NOEXEC) {
                if (vm_flags & AREA_EXEC) return -EPERM;
                vm_flags &= ~AREA_MAY_EXEC;
            }
            // Refused before a fixed mapping unmaps what it would replace.
            if (!f->f_op->mmap) return -ENODEV;
            if (vm_flags & AREA_GROWS_DOWN) return -EINVAL;
            break;
        default:
            return -EINVAL;
        }
    } else {
        switch (flags & MAP_TYPE) {
        case MAP_SHARED:
            if (vm_flags & AREA_GROWS_DOWN) return -EINVAL;
            file_page = 0;
            vm_flags |= AREA_SHARED | AREA_MAY_SHARE;
            break;
        case MAP_PRIVATE:
            file_page = addr >> PAGE_SHIFT;
            break;
        default:
            return -EINVAL;
        }
    }
    if ((flags & MAP_NO_COMMIT) && sysctl_overcommit_memory != OVERCOMMIT_NEVER) vm_flags |= AREA_NO_RESERVE;

    addr = mmap_region(f, addr, len, vm_flags, file_page);
    if (!IS_ERR_VALUE(addr) &&
        ((vm_flags & AREA_LOCKED) || (flags & (MAP_PREFAULT | MAP_NO_WAIT_IO)) == MAP_PREFAULT))
        *populate = len;
    return addr;
}

int do_munmap(mm_struct* mm, unsigned long start, size_t len) {
    if ((start & ~PAGE_MASK) || start > USER_SPACE_SIZE || len > USER_SPACE_SIZE - start) return -EINVAL;
    len = PAGE_ALIGN(len);
    if (!len) return -EINVAL;
    unsigned long end = start + len;

    vm_area_struct* area = find_vma(mm, start);
    if (!area || area->area_start >= end) return 0;
    vm_area_struct* prev = area->prev_area;

    if (start > area->area_start) {
        if (end < area->area_end && mm->area_count >= sysctl_max_map_count) return -ENOMEM;
        int err = split_vma_nolimit(mm, area, start, 0);
        if (err) return err;
        prev = area;
        area = area->next_area;
    }
    vm_area_struct* last = find_vma(mm, end);
    if (last && end > last->area_start) {
        int err = split_vma_nolimit(mm, last, end, 1);
        if (err) return err;
    }
    area = prev ? prev->next_area : mm->area_list;

    if (mm->locked_pages)
        for (vm_area_struct* a = area; a && a->area_start < end; a = a->next_area)
            if (a->vm_flags & AREA_LOCKED) {
                mm->locked_pages -= vma_pages(a);
                munlock_vma_pages_range(a, a->area_start, a->area_end);
            }

    // Detach [start, end) as a chain linked through next_area.
    vm_area_struct* first = area;
    vm_area_struct* tail = nullptr;
    while (area && area->area_start < end) {
        vm_area_struct* next = area->next_area;
        vma_unlink(mm, area);
        area->prev_area = tail;
        area->next_area = nullptr;
        if (tail) tail->next_area = area;
        tail = area;
        area = next;
    }

    unmap_region(mm, first, prev, start, end);

    mm->peak_total = max(mm->peak_total, mm->total_vm);
    unsigned long accounted = 0;
    for (vm_area_struct* a = first; a;) {
        long pages = static_cast<long>(vma_pages(a));
        vm_stat_account(mm, a->vm_flags, a->vm_file, -pages);
        if (a->vm_flags & AREA_ACCOUNTED) accounted += pages;
        a = remove_vma(a);
    }
    vm_unacct_memory(accounted);
    return 0;
}

void unmap_region(mm_struct* mm, vm_area_struct* area, vm_area_struct* prev, unsigned long start,
                  unsigned long end) {
    vm_area_struct* after = prev ? prev->next_area : mm->area_list;
    // Pages still in this CPU's add batches hold a reference there: on
    // their lists, the unmap below frees them now rather than at the
    // batch's next drain.
    lru_add_drain();
    tlb_gather tlb;
    tlb_gather_mmu(&tlb, mm, start, end);
    update_peak_resident(mm);
    unmap_vmas(&tlb, area, start, end);
    free_pgtables(&tlb, area, prev ? prev->area_end : 0, after ? after->area_start : 0);
    tlb_finish_mmu(&tlb);
}

unsigned long do_brk(unsigned long addr, unsigned long len) {
    mm_struct* mm = current->mm;
    len = PAGE_ALIGN(len);
    if (!len) return addr;
    unsigned long flags = AREA_READ | AREA_WRITE | AREA_EXEC | AREA_MAY_READ | AREA_MAY_WRITE | AREA_MAY_EXEC |
                          AREA_ACCOUNTED | mm->default_flags;
    unsigned long error = get_unmapped_area(nullptr, addr, len, 0, MAP_FIXED);
    if (error & ~PAGE_MASK) return error;
    if ((mm->default_flags & AREA_LOCKED) && mlock_limit_exceeded(mm, len >> PAGE_SHIFT)) return -EAGAIN;

    vm_area_struct* prev;
    rbtree_node** link;
    rbtree_node* parent;
    while (find_link_place(mm, addr, addr + len, &prev, &link, &parent))
        if (do_munmap(mm, addr, len)) return -ENOMEM;
    unsigned long pages = len >> PAGE_SHIFT;
    if (!may_expand_vm(mm, pages) || mm->area_count > sysctl_max_map_count) return -ENOMEM;
    if (vm_enough_memory_mm(mm, pages)) return -ENOMEM;

    if (!vma_merge(mm, prev, addr, addr + len, flags, nullptr, nullptr, addr >> PAGE_SHIFT)) {
        vm_area_struct* area = vm_area_alloc(mm);
        if (!area) {
            vm_unacct_memory(pages);
            return -ENOMEM;
        }
        area->area_start = addr;
        area->area_end = addr + len;
        area->file_page = addr >> PAGE_SHIFT;
        area->vm_flags = flags;
        area->page_prot = vm_get_page_prot(flags);
        vma_link(mm, area, prev, link, parent);
    }
    mm->total_vm += pages;
    if (flags & AREA_LOCKED) mm->locked_pages += pages;
    return addr;
}

extern "C" long sys_brk(unsigned long brk) {
    mm_struct* mm = current->mm;
    down_write(&mm->mmap_sem);
    unsigned long result = mm->heap_break;
    unsigned long populate_start = 0, populate_len = 0;
    unsigned long min_brk = current->brk_randomized ? mm->heap_start : mm->data_end;
    unsigned long data_limit = rlimit_cur(RLIMIT_DATA);
    // The heap and the data segment together stay within RLIMIT_DATA.
    if (brk >= min_brk && data_limit != RLIM_INFINITY &&
        (brk - mm->heap_start) + (mm->data_end - mm->data_start) > data_limit)
        brk = 0;
    if (brk >= min_brk) {
        unsigned long newbrk = PAGE_ALIGN(brk);
        unsigned long oldbrk = PAGE_ALIGN(mm->heap_break);
        if (newbrk == oldbrk) {
            mm->heap_break = result = brk;
        } else if (brk <= mm->heap_break) {
            if (!do_munmap(mm, newbrk, oldbrk - newbrk)) mm->heap_break = result = brk;
        } else {
            // Keep one free page between the heap and the next mapping.
            vm_area_struct* next = find_vma(mm, oldbrk);
            if ((!next || newbrk + PAGE_SIZE <= next->area_start) &&
                do_brk(oldbrk, newbrk - oldbrk) == oldbrk) {
                mm->heap_break = result = brk;
                // A space that locks its future mappings has them in memory at once.
                if (mm->default_flags & AREA_LOCKED) {
                    populate_start = oldbrk;
                    populate_len = newbrk - oldbrk;
                }
            }
        }
    }
    up_write(&mm->mmap_sem);
    if (populate_len) mm_populate(populate_start, populate_len);
    return static_cast<long>(result);
}

int expand_downwards(vm_area_struct* area, unsigned long address) {
    mm_struct* mm = area->owner_space;
    // The anchor's root lock serialises growth under the read lock: two
    // faults below the stack grow it once, and the chains re-keyed below
    // are never seen half done by a walk.
    if (anon_vma_prepare(area)) return -ENOMEM;
    address &= PAGE_MASK;
    int err = cap_mmap_addr(address);
    if (err) return err;
    rw_semaphore* root_lock = &area->anon_vma->root_anchor->rwsem;
    down_write(root_lock);
    if (address < area->area_start) {
        unsigned long growth = (area->area_start - address) >> PAGE_SHIFT;
        unsigned long size = area->area_end - address;
        if (growth > area->file_page) err = -ENOMEM;
        else if (!may_expand_vm(mm, growth)) err = -ENOMEM;
        else if ((area->vm_flags & AREA_GROWS_DOWN) && rlimit_cur(RLIMIT_STACK) != RLIM_INFINITY &&
                 size - PAGE_SIZE > rlimit_cur(RLIMIT_STACK))
            err = -ENOMEM;  // the guard page is not counted
        else if ((area->vm_flags & AREA_LOCKED) && mlock_limit_exceeded(mm, growth)) err = -ENOMEM;
        else if (vm_enough_memory_mm(mm, growth)) err = -ENOMEM;
        if (!err) {
            if (area->vm_flags & AREA_LOCKED) mm->locked_pages += growth;
            vm_stat_account(mm, area->vm_flags, area->vm_file, static_cast<long>(growth));
            spin_lock(&mm->table_lock);
            anon_vma_interval_tree_pre_update_vma(area);
            area->area_start = address;
            area->file_page -= growth;
            anon_vma_interval_tree_post_update_vma(area);
            vma_gap_update(area);
            spin_unlock(&mm->table_lock);
        }
    }
    up_write(root_lock);
    return err;
}

int expand_stack(vm_area_struct* area, unsigned long address) {
    address &= PAGE_MASK;
    vm_area_struct* prev = area->prev_area;
    if (prev && prev->area_end == address && !(prev->vm_flags & AREA_GROWS_DOWN)) return -ENOMEM;
    return expand_downwards(area, address);
}

vm_area_struct* find_extend_vma(mm_struct* mm, unsigned long addr) {
    addr &= PAGE_MASK;
    vm_area_struct* area = find_vma(mm, addr);
    if (!area) return nullptr;
    if (area->area_start <= addr) return area;
    if (!(area->vm_flags & AREA_GROWS_DOWN)) return nullptr;
    unsigned long old_start = area->area_start;
    if (expand_stack(area, addr)) return nullptr;
    // A locked stack keeps its pages in memory: the new ones too.
    if (area->vm_flags & AREA_LOCKED) ignore_result(populate_vma_page_range(area, addr, old_start));
    return area;
}

void exit_mmap(mm_struct* mm) {
    // Locked pages go back to the evictable lists first, as munmap would
    // take them, so that the unevictable counts end balanced.
    if (mm->locked_pages)
        for (vm_area_struct* a = mm->area_list; a; a = a->next_area)
            if (a->vm_flags & AREA_LOCKED) {
                mm->locked_pages -= vma_pages(a);
                munlock_vma_pages_range(a, a->area_start, a->area_end);
            }
    vm_area_struct* area = mm->area_list;
    if (!area) return;
    // Pages still in this CPU's add batches are put on their lists, where
    // the unmap below finds them.
    lru_add_drain();
    // Dirty lines written at user addresses must reach memory before the
    // frames are reused under other addresses (the caches are virtually indexed).
    flush_cache_mm(mm);
    tlb_gather tlb;
    tlb_gather_mmu(&tlb, mm, 0, ~0UL);
    unmap_vmas(&tlb, area, 0, ~0UL);
    free_pgtables(&tlb, area, 0, 0);
    tlb_finish_mmu(&tlb);
    unsigned long accounted = 0;
    while (area) {
        if (area->vm_flags & AREA_ACCOUNTED) accounted += vma_pages(area);
        area = remove_vma(area);
    }
    vm_unacct_memory(accounted);
    mm->area_list = nullptr;
    mm->area_tree = RB_ROOT;
    mm->area_count = 0;
    mm->highest_end = 0;
    mm->total_vm = 0;
    vmacache_invalidate(mm);
}

// The kernel's own mappings (exec's loaders) and the system calls.
unsigned long vm_mmap(file* f, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                      unsigned long offset) {
    if (offset + PAGE_ALIGN(len) < offset) return -EINVAL;
    if (offset & ~PAGE_MASK) return -EINVAL;
    mm_struct* mm = current->mm;
    unsigned long populate;
    down_write(&mm->mmap_sem);
    unsigned long ret = do_mmap_pgoff(f, addr, len, prot, flags, offset >> PAGE_SHIFT, &populate);
    up_write(&mm->mmap_sem);
    if (populate && !IS_ERR_VALUE(ret)) mm_populate(ret, populate);
    return ret;
}
EXPORT_SYMBOL(vm_mmap);

int vm_munmap(unsigned long start, size_t len) {
    mm_struct* mm = current->mm;
    down_write(&mm->mmap_sem);
    int ret = do_munmap(mm, start, len);
    up_write(&mm->mmap_sem);
    return ret;
}

unsigned long vm_brk(unsigned long addr, unsigned long len) {
    mm_struct* mm = current->mm;
    down_write(&mm->mmap_sem);
    unsigned long ret = do_brk(addr, len);
    bool populate = mm->default_flags & AREA_LOCKED;
    up_write(&mm->mmap_sem);
    if (populate && !IS_ERR_VALUE(ret)) mm_populate(addr, len);
    return ret;
}

extern "C" long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                               unsigned long fd, unsigned long pgoff) {
    file* f = nullptr;
    if (!(flags & MAP_ANONYMOUS)) {
        f = fget(static_cast<unsigned int>(fd));
        if (!f) return -EBADF;
    }
    if (flags & MAP_HUGE_PAGES) {
        if (f) fput(f);
        return -EINVAL;
    }
    flags &= ~(MAP_WRITE_DENIED | MAP_EXEC_IMAGE);
    mm_struct* mm = current->mm;
    unsigned long populate;
    down_write(&mm->mmap_sem);
    unsigned long ret = do_mmap_pgoff(f, addr, len, prot, flags, pgoff, &populate);
    up_write(&mm->mmap_sem);
    if (f) fput(f);
    if (populate && !IS_ERR_VALUE(ret)) mm_populate(ret, populate);
    return static_cast<long>(ret);
}

extern "C" long sys_munmap(unsigned long addr, size_t len) { return vm_munmap(addr, len); }
