// Changing the protection of a range: areas are split or merged so that
// the new flags cover exactly the range, then the entries are rewritten.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/mman.h>
#include <uapi/ulvek/personality.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/sched.h>

#include "memory_internal.h"
#include "vma_flags.h"
#include "vma_internal.h"

unsigned long change_protection(vm_area_struct* area, unsigned long start, unsigned long end, pgprot_t prot,
                                int keep_dirty_writable, int /*balance_hint*/) {
    BUG_ON(start >= end);
    mm_struct* mm = area->owner_space;
    flush_cache_range(area, start, end);
    unsigned long changed = 0;
    for (unsigned long addr = start; addr < end;) {
        unsigned long next = (addr & PGDIR_MASK) + PGDIR_SIZE;
        if (next - 1 >= end - 1) next = end;
        pgd_t* dir = pgd_offset(mm->page_dir, addr);
        if (pgd_bad(*dir)) {
            pmd_clear_bad(dir);
        } else if (!pgd_none(*dir)) {
            spin_lock(&mm->table_lock);
            for (unsigned long a = addr; a < next; a += PAGE_SIZE) {
                pte_t* ptep = pte_offset(dir, a);
                if (!pte_present(*ptep)) continue;
                pte_t pte = pte_modify(*ptep, prot);
                if (keep_dirty_writable && pte_dirty(pte)) pte = pte_mkwrite(pte);
                *ptep = pte;
                changed++;
            }
            spin_unlock(&mm->table_lock);
        }
        addr = next;
    }
    if (changed) flush_tlb_range(area, start, end);
    return changed;
}

int mprotect_fixup(vm_area_struct* area, vm_area_struct** pprev, unsigned long start, unsigned long end,
                   unsigned long new_flags) {
    mm_struct* mm = area->owner_space;
    unsigned long old_flags = area->vm_flags;
    if (new_flags == old_flags) {
        *pprev = area;
        return 0;
    }
    unsigned long pages = (end - start) >> PAGE_SHIFT;
    unsigned long charged = 0;
    if ((new_flags & AREA_WRITE) &&
        !(old_flags & (AREA_ACCOUNTED | AREA_WRITE | AREA_HUGE_PAGES | AREA_SHARED | AREA_NO_RESERVE))) {
        if (vm_enough_memory_mm(mm, pages)) return -ENOMEM;
        charged = pages;
        new_flags |= AREA_ACCOUNTED;
    }
    area = isolate_vma_range(area, pprev, start, end, new_flags);
    if (IS_ERR(area)) {
        if (charged) vm_unacct_memory(charged);
        return PTR_ERR(area);
    }
    area->vm_flags = new_flags;
    vma_set_page_prot(area);
    change_protection(area, start, end, area->page_prot, vma_wants_writenotify(area), 0);
    vm_stat_account(mm, old_flags, area->vm_file, -static_cast<long>(pages));
    vm_stat_account(mm, new_flags, area->vm_file, static_cast<long>(pages));
    return 0;
}

extern "C" long sys_mprotect(unsigned long start, size_t len, unsigned long prot) {
    constexpr unsigned long grows = PROT_DOWN_TO_START | PROT_UP_TO_END;
    if ((prot & grows) == grows) return -EINVAL;
    if (start & ~PAGE_MASK) return -EINVAL;
    if (!len) return 0;
    len = PAGE_ALIGN(len);
    unsigned long end = start + len;
    if (end <= start) return -ENOMEM;
    if (prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC | PROT_SEMAPHORE | grows)) return -EINVAL;
    // A program run with that personality expects what it may read to run.
    if ((prot & PROT_READ) && (current->personality & READ_IMPLIES_EXEC)) prot |= PROT_EXEC;
    unsigned long newbits = (prot & PROT_READ ? AREA_READ : 0) | (prot & PROT_WRITE ? AREA_WRITE : 0) |
                            (prot & PROT_EXEC ? AREA_EXEC : 0);

    mm_struct* mm = current->mm;
    down_write(&mm->mmap_sem);
    long err;
    vm_area_struct* area = find_vma(mm, start);
    vm_area_struct* prev;
    if (!area) {
        err = -ENOMEM;
        goto out;
    }
    prev = area->prev_area;
    if (prot & PROT_DOWN_TO_START) {
        err = -ENOMEM;
        if (area->area_start >= end) goto out;
        err = -EINVAL;
        if (!(area->vm_flags & AREA_GROWS_DOWN)) goto out;
        start = area->area_start;
    } else {
        err = -ENOMEM;
        if (area->area_start > start) goto out;
        err = -EINVAL;
        if (prot & PROT_UP_TO_END) goto out;
    }
    if (start > area->area_start) prev = area;
    for (unsigned long pos = start;;) {
        unsigned long new_flags = newbits | (area->vm_flags & ~(AREA_READ | AREA_WRITE | AREA_EXEC));
        // Each requested bit needs its may-counterpart, four places up.
        if ((new_flags & ~(new_flags >> 4)) & (AREA_READ | AREA_WRITE | AREA_EXEC)) {
            err = -EACCES;
            goto out;
        }
        unsigned long tmp = min(area->area_end, end);
        err = mprotect_fixup(area, &prev, pos, tmp, new_flags);
        if (err) goto out;
        pos = max(tmp, prev->area_end);
        if (pos >= end) goto out;
        area = prev->next_area;
        if (!area || area->area_start != pos) {
            err = -ENOMEM;
            goto out;
        }
    }
out:
    up_write(&mm->mmap_sem);
    return err;
}
