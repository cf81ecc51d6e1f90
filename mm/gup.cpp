// Pinning user pages for the kernel (get_user_pages and its lock-free fast
// form), populating ranges, and reading or writing another process's
// memory.
#include <asm/cacheflush.h>
#include <asm/irqflags.h>
#include <asm/bmem.h>
#include <asm/pgtable.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fs.h>
#include <ulvek/pagemap.h>
#include <ulvek/rmap.h>
#include <ulvek/swap.h>
#include <ulvek/mm.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>

#include "memory_internal.h"

namespace {

// A pinned page is about to be reached at its kernel address: what the
// process holds under the colour of uaddr reaches memory, and neither
// colour keeps a copy that could go stale.
void flush_pinned(page* p, unsigned long uaddr) {
    flush_anon_page(p, uaddr);
    flush_data_cache_page(reinterpret_cast<unsigned long>(page_address(p)));
}

constexpr unsigned FOLL_WRITE = 0x1;
// The access counts as the process's own: the page is marked accessed,
// and dirty for a write.
constexpr unsigned FOLL_TOUCH = 0x2;
constexpr unsigned FOLL_GET = 0x4;
// For a core dump: a hole that would only read as zeroes is an error.
constexpr unsigned FOLL_DUMP = 0x8;
constexpr unsigned FOLL_FORCE = 0x10;
// Mark each page of a locked area mlocked (population of locked ranges).
constexpr unsigned FOLL_MLOCK = 0x40;
// A forced write to a read-only private area broke copy-on-write: the
// private copy (anonymous, dirty, still read-only) is what it may have.
constexpr unsigned FOLL_COW = 0x4000;

bool can_follow_write(pte_t pte, page* p, unsigned flags) {
    if (pte_write(pte)) return true;
    return (flags & (FOLL_FORCE | FOLL_COW)) == (FOLL_FORCE | FOLL_COW) && pte_dirty(pte) && p && PageAnon(p);
}

// Nothing mapped, nor a swap entry: a fault would fill it, except in a
// dump, where an area that only ever reads zeroes there is a hole.
page* no_page_table(vm_area_struct* area, unsigned flags) {
    if ((flags & FOLL_DUMP) && !(area->vm_ops && area->vm_ops->fault)) return static_cast<page*>(ERR_PTR(-EFAULT));
    return nullptr;
}

// The page mapped at addr as the flags want it, null when a fault must
// bring it (absent, swapped out, not writable yet), or an error.
page* follow_page(vm_area_struct* area, unsigned long addr, unsigned flags) {
    mm_struct* mm = area->owner_space;
    pte_t* ptep = lookup_pte(mm, addr);
    if (!ptep) return no_page_table(area, flags);
    spin_lock(&mm->table_lock);
    pte_t pte = *ptep;
    if (pte_none(pte)) {
        spin_unlock(&mm->table_lock);
        return no_page_table(area, flags);
    }
    page* p = nullptr;
    if (pte_present(pte)) {
        p = vm_normal_page(area, addr, pte);
        if ((flags & FOLL_WRITE) && !can_follow_write(pte, p, flags)) {
            p = nullptr;
        } else if (!p) {
            if ((flags & FOLL_DUMP) || !zero_page || pte_pfn(pte) != page_to_pfn(zero_page)) {
                spin_unlock(&mm->table_lock);
                return static_cast<page*>(ERR_PTR(-EFAULT));
            }
            p = zero_page;
        }
        if (p && (flags & FOLL_GET)) get_page(p);
        if (p && p != zero_page && (flags & FOLL_TOUCH)) {
            // Through its mapping, so that writeback finds and counts it.
            if ((flags & FOLL_WRITE) && !pte_dirty(pte) && !PageFlag(p, PG_dirty)) ignore_result(set_page_dirty(p));
            mark_page_accessed(p);
        }
    }
    spin_unlock(&mm->table_lock);
    // A page of a locked area goes to the unevictable list now, not when
    // reclaim next finds it; a page whose lock is busy is left to reclaim.
    if (p && p != zero_page && (flags & FOLL_MLOCK) && (area->vm_flags & AREA_LOCKED) && p->mapping &&
        trylock_page(p)) {
        lru_add_drain();
        mlock_vma_page(p);
        unlock_page(p);
    }
    return p;
}

// The lowest page of a stack area that nothing below it continues: the
// gap that keeps the stack from running into the mapping below.
bool stack_guard_page(vm_area_struct* area, unsigned long addr) {
    if (!(area->vm_flags & AREA_GROWS_DOWN) || addr != area->area_start) return false;
    vm_area_struct* prev = area->prev_area;
    return !(prev && prev->area_end == addr && (prev->vm_flags & AREA_GROWS_DOWN));
}

bool area_permits(const vm_area_struct* area, unsigned flags) {
    unsigned long f = area->vm_flags;
    if (f & (AREA_IO | AREA_RAW_FRAMES)) return false;
    if (flags & FOLL_WRITE) {
        if (!(f & AREA_WRITE)) {
            if (!(flags & FOLL_FORCE)) return false;
            // Forced writes only to private areas, never to a shared object.
            if ((f & (AREA_SHARED | AREA_MAY_WRITE)) != AREA_MAY_WRITE) {
                // One that could be made writable: a caller's mistake, said once.
                static bool warned;
                if ((f & AREA_MAY_WRITE) && !warned) {
                    warned = true;
                    warn_slowpath_null("mm/gup", 347);
                }
                return false;
            }
        }
    } else if (!(f & AREA_READ)) {
        if (!(flags & FOLL_FORCE) || !(f & AREA_MAY_READ)) return false;
    }
    return true;
}

// A raw-frame area is not pinned through its pages' mapping, but a bmem
// frame in it is, when the area allows the access.
bool bmem_area_permits(const vm_area_struct* area, unsigned flags) {
    return (area->vm_flags & ((flags & FOLL_WRITE) ? AREA_WRITE : AREA_READ)) != 0;
}

long __get_user_pages(task_struct* tsk, mm_struct* mm, unsigned long start, unsigned long nr_pages, unsigned flags,
                      page** pages, vm_area_struct** areas) {
    if (!nr_pages) return 0;
    unsigned long i = 0;
    start &= PAGE_MASK;
    while (i < nr_pages) {
        vm_area_struct* area = find_extend_vma(mm, start);
        // Media buffers in bmem mapped from /dev/mem pin like memory, within
        // what the area lets the caller do.
        if (area && pages && bmem_area_permits(area, flags) && !bmem_get_page(mm, area, start, &pages[i])) {
            flush_pinned(pages[i], start);
            if (areas) areas[i] = area;
            i++;
            start += PAGE_SIZE;
            continue;
        }
        if (!area || !area_permits(area, flags)) return i ? static_cast<long>(i) : -EFAULT;
        unsigned foll = flags;
        do {
            page* p;
            if ((flags & FOLL_MLOCK) && stack_guard_page(area, start)) goto next_page;
            for (;;) {
                // A killed task stops here rather than fault on into the
                // reserves that its exit needs.
                if (unlikely(fatal_signal_pending(current))) return i ? static_cast<long>(i) : -ERESTARTSYS;
                cond_resched();
                p = follow_page(area, start, foll);
                if (IS_ERR(p)) return i ? static_cast<long>(i) : PTR_ERR(p);
                if (p) break;
                unsigned fr = (foll & FOLL_WRITE) ? FR_WRITE : 0;
                int ret = handle_mm_fault(mm, area, start, fr);
                if (ret & FAULT_RES_ERROR) {
                    if (i) return static_cast<long>(i);
                    return (ret & FAULT_RES_OOM) ? -ENOMEM : -EFAULT;
                }
                if (tsk) {
                    if (ret & FAULT_RES_MAJOR) tsk->maj_flt++;
                    else tsk->min_flt++;
                }
                if ((ret & FAULT_RES_WROTE) && !(area->vm_flags & AREA_WRITE)) foll |= FOLL_COW;
            }
            if (pages) {
                pages[i] = p;
                flush_pinned(p, start);
            }
        next_page:
            if (areas) areas[i] = area;
            i++;
            start += PAGE_SIZE;
        } while (i < nr_pages && start < area->area_end);
    }
    return static_cast<long>(i);
}

}  // namespace

long get_user_pages(task_struct* tsk, mm_struct* mm, unsigned long start, unsigned long nr_pages, int write,
                    int force, page** pages, vm_area_struct** areas) {
    unsigned flags = FOLL_TOUCH | (pages ? FOLL_GET : 0) | (write ? FOLL_WRITE : 0) | (force ? FOLL_FORCE : 0);
    return __get_user_pages(tsk, mm, start, nr_pages, flags, pages, areas);
}

// A page of the current space for a core dump, or null for a hole: pages
// of files and of swap are read in, absent anonymous pages (and the zero
// page) are not materialised. The caller holds mmap_sem for reading.
page* get_dump_page(unsigned long addr) {
    page* p = nullptr;
    vm_area_struct* area = nullptr;
    if (__get_user_pages(current, current->mm, addr, 1, FOLL_FORCE | FOLL_DUMP | FOLL_GET, &p, &area) < 1)
        return nullptr;
    // The user's alias may hold the newest data.
    flush_cache_page(area, addr, page_to_pfn(p));
    return p;
}

// Whether a private area holds pages of its own (copies written over its
// file's pages, or anonymous memory): core dumps keep such areas.
bool vma_has_anon_pages(vm_area_struct* area) {
    if (!area->vm_file) return true;
    for (unsigned long a = area->area_start; a < area->area_end; a += PAGE_SIZE) {
        page* p = follow_page(area, a, 0);
        if (!IS_ERR_OR_NULL(p) && PageAnon(p)) return true;
    }
    return false;
}

// Lock-free: only present entries that already allow the access; with
// interrupts off no TLB flush (and so no freeing of a table) completes.
int __get_user_pages_fast(unsigned long start, int nr_pages, int write, page** pages) {
    mm_struct* mm = current->mm;
    start &= PAGE_MASK;
    unsigned long len = static_cast<unsigned long>(nr_pages) << PAGE_SHIFT;
    if (!mm || nr_pages <= 0 || start + len < start || start + len > USER_SPACE_SIZE) return 0;
    unsigned long flags = arch_local_irq_save();
    int n = 0;
    for (; n < nr_pages; n++, start += PAGE_SIZE) {
        pte_t* ptep = lookup_pte(mm, start);
        if (!ptep) break;
        pte_t pte = *ptep;
        if (!pte_present(pte) || !(pte & _PAGE_READ) || (write && !pte_write(pte))) break;
        unsigned long pfn = pte_pfn(pte);
        if (!pfn_valid(pfn) || (zero_page && pfn == page_to_pfn(zero_page))) break;
        page* p = pfn_to_page(pfn);
        get_page(p);
        // A pin is an access, as the slow path's is, for reclaim's aging.
        SetPageFlag(p, PG_referenced);
        pages[n] = p;
    }
    arch_local_irq_restore(flags);
    return n;
}
EXPORT_SYMBOL(__get_user_pages_fast);

int get_user_pages_fast(unsigned long start, int nr_pages, int write, page** pages) {
    int n = __get_user_pages_fast(start, nr_pages, write, pages);
    for (int k = 0; k < n; k++) flush_pinned(pages[k], (start & PAGE_MASK) + (static_cast<unsigned long>(k) << PAGE_SHIFT));
    if (n == nr_pages || n < 0) return n;
    mm_struct* mm = current->mm;
    if (!mm) return n ? n : -EFAULT;
    start = (start & PAGE_MASK) + (static_cast<unsigned long>(n) << PAGE_SHIFT);
    down_read(&mm->mmap_sem);
    long ret = get_user_pages(current, mm, start, nr_pages - n, write, 0, pages + n, nullptr);
    up_read(&mm->mmap_sem);
    if (ret < 0) return n ? n : static_cast<int>(ret);
    return n + static_cast<int>(ret);
}
EXPORT_SYMBOL(get_user_pages_fast);

long populate_vma_page_range(vm_area_struct* area, unsigned long start, unsigned long end) {
    // Private writable memory is faulted for writing, so that no
    // copy-on-write is left to do later; any access right is enough to
    // populate a locked range.
    unsigned flags = FOLL_TOUCH | FOLL_MLOCK;
    if ((area->vm_flags & (AREA_WRITE | AREA_SHARED)) == AREA_WRITE) flags |= FOLL_WRITE;
    if (area->vm_flags & (AREA_READ | AREA_WRITE | AREA_EXEC)) flags |= FOLL_FORCE;
    return __get_user_pages(current, area->owner_space, start, (end - start) >> PAGE_SHIFT, flags, nullptr,
                            nullptr);
}

int __mm_populate(unsigned long start, unsigned long len, bool skip_errors) {
    mm_struct* mm = current->mm;
    unsigned long end = start + len;
    int ret = 0;
    down_read(&mm->mmap_sem);
    for (vm_area_struct* a = find_vma(mm, start); a && a->area_start < end && start < end; a = a->next_area) {
        unsigned long s = max(start, a->area_start), e = min(end, a->area_end);
        if (a->vm_flags & (AREA_IO | AREA_RAW_FRAMES)) continue;
        long n = populate_vma_page_range(a, s, e);
        if (n < 0) {
            if (skip_errors) continue;
            ret = n == -EFAULT ? -ENOMEM : n == -ENOMEM ? -EAGAIN : static_cast<int>(n);
            break;
        }
        start = s + (static_cast<unsigned long>(n) << PAGE_SHIFT);
        // Stopped short (a fatal signal, a hole): the rest is not populated.
        if (start < e) {
            if (!skip_errors) ret = fatal_signal_pending(current) ? -EINTR : -ENOMEM;
            break;
        }
    }
    up_read(&mm->mmap_sem);
    return ret;
}

void mm_populate(unsigned long start, unsigned long len) { ignore_result(__mm_populate(start, len, true)); }

long get_user_pages_unlocked(task_struct* tsk, mm_struct* mm, unsigned long start, unsigned long nr_pages,
                             int write, int force, page** pages) {
    // The address space may be another task's, whose map lock can be held
    // for long: a caller killed meanwhile gives up.
    if (down_read_killable(&mm->mmap_sem)) return -EINTR;
    long ret = get_user_pages(tsk, mm, start, nr_pages, write, force, pages, nullptr);
    up_read(&mm->mmap_sem);
    return ret;
}

int __access_remote_vm(task_struct* tsk, mm_struct* mm, unsigned long addr, void* buf, int len, int write) {
    // Readers of another task's memory (/proc/PID/cmdline for ps, ptrace)
    // must not hang with it: killed while its map lock is held, nothing
    // is read.
    if (down_read_killable(&mm->mmap_sem)) return 0;
    auto* b = static_cast<u8*>(buf);
    int done = 0;
    while (done < len) {
        page* p;
        vm_area_struct* area;
        if (get_user_pages(tsk, mm, addr, 1, write, 1, &p, &area) <= 0) break;
        unsigned long off = addr & ~PAGE_MASK;
        int bytes = min(static_cast<int>(PAGE_SIZE - off), len - done);
        if (write) {
            copy_to_user_page(area, p, addr, b + done, bytes);
            ignore_result(set_page_dirty_lock(p));
        } else {
            copy_from_user_page(area, p, addr, b + done, bytes);
        }
        put_page(p);
        done += bytes;
        addr += bytes;
    }
    up_read(&mm->mmap_sem);
    return done;
}

int access_process_vm(task_struct* tsk, unsigned long addr, void* buf, int len, int write) {
    mm_struct* mm = get_task_mm(tsk);
    if (!mm) return 0;
    int ret = __access_remote_vm(tsk, mm, addr, buf, len, write);
    mmput(mm);
    return ret;
}
EXPORT_SYMBOL(access_process_vm);
