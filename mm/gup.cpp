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

// Lookup flags (pin_flags).
constexpr unsigned GUP_WRITE = 0x001;
// The access counts as the process's own: the page is marked accessed,
// and dirty for a write.
constexpr unsigned GUP_TOUCH = 0x002;
constexpr unsigned GUP_PIN = 0x004;
// For a core dump: a hole that would only read as zeroes is an error.
constexpr unsigned GUP_DUMP = 0x008;
constexpr unsigned GUP_FORCE = 0x010;
// Start the I/O a fault needs but do not wait for it.
constexpr unsigned GUP_NO_WAIT = 0x020;
// Mark each page of a locked area mlocked (population of locked ranges).
constexpr unsigned GUP_MLOCK = 0x040;
// Report a poisoned page as -EHWPOISON rather than -EFAULT.
constexpr unsigned GUP_POISON = 0x100;
// Added whenever the access is not forced; no effect here.
constexpr unsigned GUP_NUMA = 0x200;
// The second attempt after a fault dropped mmap_sem.
constexpr unsigned GUP_TRIED = 0x800;
// A forced write to a read-only private area broke copy-on-write: the
// private copy (anonymous, dirty, still read-only) is what it may have.
constexpr unsigned GUP_COW = 0x4000;

bool can_follow_write(pte_t pte, page* p, unsigned flags) {
    if (pte_write(pte)) return true;
    return (flags & (GUP_FORCE | GUP_COW)) == (GUP_FORCE | GUP_COW) && pte_dirty(pte) && p && PageAnon(p);
}

// Nothing mapped, nor a swap entry: a fault would fill it, except in a
// dump, where an area that only ever reads zeroes there is a hole.
page* no_page_table(vm_area_struct* area, unsigned flags) {
    if ((flags & GUP_DUMP) && !(area->vm_ops && area->vm_ops->fault)) return static_cast<page*>(ERR_PTR(-EFAULT));
    return nullptr;
}

// The page mapped at addr as the flags want it, null when a fault must
// bring it (absent, swapped out, not writable yet), or an error. Pages
// here are never larger than a page: *mask_out is 0.
page* follow_page_mask(vm_area_struct* area, unsigned long addr, unsigned flags, unsigned long* mask_out) {
    *mask_out = 0;
    mm_struct* mm = area->owner_space;
    pgd_t* dir = pgd_offset(mm->page_dir, addr);
    if (pgd_none(*dir) || pgd_bad(*dir)) return no_page_table(area, flags);
    pte_t* ptep = pte_offset(dir, addr);
    spin_lock(&mm->table_lock);
    pte_t pte = *ptep;
    if (pte_none(pte)) {
        spin_unlock(&mm->table_lock);
        return no_page_table(area, flags);
    }
    page* p = nullptr;
    if (pte_present(pte)) {
        p = vm_normal_page(area, addr, pte);
        if ((flags & GUP_WRITE) && !can_follow_write(pte, p, flags)) {
            p = nullptr;
        } else if (!p) {
            if ((flags & GUP_DUMP) || !zero_page || pte_pfn(pte) != page_to_pfn(zero_page)) {
                spin_unlock(&mm->table_lock);
                return static_cast<page*>(ERR_PTR(-EFAULT));
            }
            p = zero_page;
        }
        if (p && (flags & GUP_PIN)) get_page(p);
        if (p && p != zero_page && (flags & GUP_TOUCH)) {
            // Through its mapping, so that writeback finds and counts it.
            if ((flags & GUP_WRITE) && !pte_dirty(pte) && !PageFlag(p, PG_dirty)) ignore_result(set_page_dirty(p));
            mark_page_accessed(p);
        }
        // A page of a locked area goes to the unevictable list now, not
        // when reclaim next finds it; a page whose lock is busy is left to
        // reclaim. Under the table lock: without a pin, only the entry
        // keeps the page from being truncated and freed.
        if (p && p != zero_page && (flags & GUP_MLOCK) && (area->vm_flags & AREA_LOCKED) && p->mapping &&
            trylock_page(p)) {
            lru_add_drain();
            mlock_vma_page(p);
            unlock_page(p);
        }
    }
    spin_unlock(&mm->table_lock);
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
    if (flags & GUP_WRITE) {
        if (!(f & AREA_WRITE)) {
            if (!(flags & GUP_FORCE)) return false;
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
        if (!(flags & GUP_FORCE) || !(f & AREA_MAY_READ)) return false;
    }
    return true;
}

// A raw-frame area is not pinned through its pages' mapping, but a bmem
// frame in it is, when the area allows the access.
bool bmem_area_permits(const vm_area_struct* area, unsigned flags) {
    return (area->vm_flags & ((flags & GUP_WRITE) ? AREA_WRITE : AREA_READ)) != 0;
}

// A fault's error bits as an errno.
long fault_error(int ret, unsigned flags) {
    if (ret & FAULT_RES_OOM) return -ENOMEM;
    if (ret & (FAULT_RES_POISON | FAULT_RES_POISON_LARGE)) return (flags & GUP_POISON) ? -EHWPOISON : -EFAULT;
    BUG_ON(!(ret & (FAULT_RES_SIGBUS | FAULT_RES_SIGSEGV)));
    return -EFAULT;
}

// With nonblocking, a fault may drop mmap_sem to wait for I/O: *nonblocking
// is then 0 and the count so far comes back.
long __get_user_pages(task_struct* tsk, mm_struct* mm, unsigned long start, unsigned long nr_pages, unsigned flags,
                      page** pages, vm_area_struct** areas, int* nonblocking) {
    if (!nr_pages) return 0;
    BUG_ON(pages && !(flags & GUP_PIN));
    if (!(flags & GUP_FORCE)) flags |= GUP_NUMA;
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
            if ((flags & GUP_MLOCK) && stack_guard_page(area, start)) goto next_page;
            for (;;) {
                // A killed task stops here rather than fault on into the
                // reserves that its exit needs.
                if (unlikely(fatal_signal_pending(current))) return i ? static_cast<long>(i) : -ERESTARTSYS;
                cond_resched();
                unsigned long mask;
                p = follow_page_mask(area, start, foll, &mask);
                if (IS_ERR(p)) return i ? static_cast<long>(i) : PTR_ERR(p);
                if (p) break;
                unsigned fr = (foll & GUP_WRITE) ? FR_WRITE : 0;
                if (nonblocking) fr |= FR_MAY_RETRY;
                if (foll & GUP_NO_WAIT) fr |= FR_MAY_RETRY | FR_RETRY_NO_WAIT;
                if (foll & GUP_TRIED) fr |= FR_SECOND_TRY;
                int ret = handle_mm_fault(mm, area, start, fr);
                if (ret & FAULT_RES_ERROR) {
                    long err = fault_error(ret, foll);
                    return i ? static_cast<long>(i) : err;
                }
                if (tsk) {
                    if (ret & FAULT_RES_MAJOR) tsk->maj_flt++;
                    else tsk->min_flt++;
                }
                if (ret & FAULT_RES_RETRY) {
                    // mmap_sem is gone, unless a no-wait attempt kept it.
                    if (nonblocking && !(fr & FR_RETRY_NO_WAIT)) *nonblocking = 0;
                    return static_cast<long>(i);
                }
                if ((ret & FAULT_RES_WROTE) && !(area->vm_flags & AREA_WRITE)) foll |= GUP_COW;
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

// get_user_pages and its forms that let a fault drop mmap_sem: after a
// drop the lock is taken again and the page it stopped at is fetched
// alone, waiting for it. With notify_drop, a lock dropped on the way is
// released at the end and *locked says so (the caller's critical section
// was interrupted).
long pin_with_relock(task_struct* tsk, mm_struct* mm, unsigned long start, unsigned long nr_pages, int write,
                     int force, page** pages, vm_area_struct** areas, int* locked, bool notify_drop,
                     unsigned flags) {
    // The areas seen before a drop may be gone after it.
    BUG_ON(locked && areas);
    if (locked) BUG_ON(*locked != 1);
    if (pages) flags |= GUP_PIN;
    if (write) flags |= GUP_WRITE;
    if (force) flags |= GUP_FORCE;
    long done = 0;
    bool dropped = false;
    for (;;) {
        long ret = __get_user_pages(tsk, mm, start, nr_pages, flags, pages, areas, locked);
        if (!locked) return ret;
        if (!*locked) {
            BUG_ON(ret < 0);
            BUG_ON(static_cast<unsigned long>(ret) >= nr_pages);
        }
        if (!pages) return ret;  // a prefault: done as far as it went
        if (ret > 0) {
            nr_pages -= static_cast<unsigned long>(ret);
            start += static_cast<unsigned long>(ret) << PAGE_SHIFT;
            done += ret;
        }
        if (!nr_pages || *locked) {
            if (!done) done = ret;
            break;
        }
        // Dropped at the page after those done: that one again, waiting.
        pages += ret;
        dropped = true;
        down_read(&mm->mmap_sem);
        *locked = 1;
        ret = __get_user_pages(tsk, mm, start, 1, flags | GUP_TRIED, pages, nullptr, nullptr);
        if (ret != 1) {
            BUG_ON(ret > 1);
            if (!done) done = ret;
            break;
        }
        nr_pages--;
        done++;
        if (!nr_pages) break;
        pages++;
        start += PAGE_SIZE;
    }
    if (notify_drop && dropped && *locked) {
        up_read(&mm->mmap_sem);
        *locked = 0;
    }
    return done;
}

}  // namespace

long get_user_pages(task_struct* tsk, mm_struct* mm, unsigned long start, unsigned long nr_pages, int write,
                    int force, page** pages, vm_area_struct** areas) {
    return pin_with_relock(tsk, mm, start, nr_pages, write, force, pages, areas, nullptr, false, GUP_TOUCH);
}

long get_user_pages_locked(task_struct* tsk, mm_struct* mm, unsigned long start, unsigned long nr_pages, int write,
                           int force, page** pages, int* locked) {
    return pin_with_relock(tsk, mm, start, nr_pages, write, force, pages, nullptr, locked, true, GUP_TOUCH);
}

long __get_user_pages_unlocked(task_struct* tsk, mm_struct* mm, unsigned long start, unsigned long nr_pages,
                               int write, int force, page** pages, unsigned pin_flags) {
    // The address space may be another task's, whose map lock can be held
    // for long: a caller killed meanwhile gives up.
    if (down_read_killable(&mm->mmap_sem)) return -EINTR;
    int locked = 1;
    long ret = pin_with_relock(tsk, mm, start, nr_pages, write, force, pages, nullptr, &locked, false, pin_flags);
    if (locked) up_read(&mm->mmap_sem);
    return ret;
}

long get_user_pages_unlocked(task_struct* tsk, mm_struct* mm, unsigned long start, unsigned long nr_pages,
                             int write, int force, page** pages) {
    return __get_user_pages_unlocked(tsk, mm, start, nr_pages, write, force, pages, GUP_TOUCH);
}

int fixup_user_fault(task_struct* tsk, mm_struct* mm, unsigned long address, unsigned request_flags) {
    vm_area_struct* area = find_extend_vma(mm, address);
    if (!area || address < area->area_start) return -EFAULT;
    if (!(area->vm_flags & ((request_flags & FR_WRITE) ? AREA_WRITE : AREA_READ))) return -EFAULT;
    int ret = handle_mm_fault(mm, area, address, request_flags);
    if (ret & FAULT_RES_ERROR) return static_cast<int>(fault_error(ret, GUP_POISON));
    if (tsk) {
        if (ret & FAULT_RES_MAJOR) tsk->maj_flt++;
        else tsk->min_flt++;
    }
    return 0;
}

// A page of the current space for a core dump, or null for a hole: pages
// of files and of swap are read in, absent anonymous pages (and the zero
// page) are not materialised. The caller holds mmap_sem for reading.
page* get_dump_page(unsigned long addr) {
    page* p = nullptr;
    vm_area_struct* area = nullptr;
    if (__get_user_pages(current, current->mm, addr, 1, GUP_FORCE | GUP_DUMP | GUP_PIN, &p, &area, nullptr) < 1)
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
        unsigned long mask;
        page* p = follow_page_mask(area, a, 0, &mask);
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
    long ret = get_user_pages_unlocked(current, mm, start, nr_pages - n, write, 0, pages + n);
    if (ret < 0) return n ? n : static_cast<int>(ret);
    return n + static_cast<int>(ret);
}
EXPORT_SYMBOL(get_user_pages_fast);

long populate_vma_page_range(vm_area_struct* area, unsigned long start, unsigned long end) {
    // Private writable memory is faulted for writing, so that no
    // copy-on-write is left to do later; any access right is enough to
    // populate a locked range.
    unsigned flags = GUP_TOUCH | GUP_MLOCK;
    if ((area->vm_flags & (AREA_WRITE | AREA_SHARED)) == AREA_WRITE) flags |= GUP_WRITE;
    if (area->vm_flags & (AREA_READ | AREA_WRITE | AREA_EXEC)) flags |= GUP_FORCE;
    return __get_user_pages(current, area->owner_space, start, (end - start) >> PAGE_SHIFT, flags, nullptr,
                            nullptr, nullptr);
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

int access_remote_vm(mm_struct* mm, unsigned long addr, void* buf, int len, int write) {
    return __access_remote_vm(nullptr, mm, addr, buf, len, write);
}

int access_process_vm(task_struct* tsk, unsigned long addr, void* buf, int len, int write) {
    mm_struct* mm = get_task_mm(tsk);
    if (!mm) return 0;
    int ret = __access_remote_vm(tsk, mm, addr, buf, len, write);
    mmput(mm);
    return ret;
}
EXPORT_SYMBOL(access_process_vm);
