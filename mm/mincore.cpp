// mincore: which pages of a range are resident.
#include <asm/pgtable.h>
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/rwsem.h>
#include <ulvek/sched.h>
#include <ulvek/swap.h>

#include "memory_internal.h"

namespace {

constexpr unsigned long batch_pages = PAGE_SIZE;  // one byte per page in a page-sized buffer

// One byte per page of [addr, end) inside area. Pages of a file that no
// entry maps would be looked up in its page cache, which files do not have
// yet: they count as not resident.
void mincore_area(vm_area_struct* area, unsigned long addr, unsigned long end, u8* vec) {
    mm_struct* mm = area->owner_space;
    for (; addr < end; addr += PAGE_SIZE, vec++) {
        pte_t* ptep = lookup_pte(mm, addr);
        *vec = 0;
        if (!ptep) continue;
        spin_lock(&mm->table_lock);
        pte_t pte = *ptep;
        spin_unlock(&mm->table_lock);
        if (pte_present(pte)) {
            *vec = 1;
        } else if (pte_is_swap(pte)) {
            // Swapped out: resident while its page is in the swap cache.
            page* p = find_get_swap_page(pte_to_swp_entry(pte));
            if (p) {
                *vec = PageFlag(p, PG_uptodate);
                put_page(p);
            }
        }
    }
}

}  // namespace

extern "C" long sys_mincore(unsigned long start, size_t len, u8* vec) {
    if (start & ~PAGE_MASK) return -EINVAL;
    if (!access_ok(reinterpret_cast<void*>(start), len) || start + len > USER_SPACE_SIZE) return -ENOMEM;
    unsigned long pages = (len >> PAGE_SHIFT) + ((len & ~PAGE_MASK) ? 1 : 0);
    if (!access_ok(vec, pages)) return -EFAULT;
    auto* buf = reinterpret_cast<u8*>(__get_free_page(gfp_kernel));
    if (!buf) return -EAGAIN;
    mm_struct* mm = current->mm;
    long ret = 0;
    while (pages) {
        unsigned long count = min(pages, batch_pages);
        down_read(&mm->mmap_sem);
        vm_area_struct* area = find_vma(mm, start);
        if (!area || start < area->area_start) {
            up_read(&mm->mmap_sem);
            ret = -ENOMEM;
            break;
        }
        unsigned long end = min(area->area_end, start + (count << PAGE_SHIFT));
        mincore_area(area, start, end, buf);
        up_read(&mm->mmap_sem);
        unsigned long done = (end - start) >> PAGE_SHIFT;
        if (copy_to_user(vec, buf, done)) {
            ret = -EFAULT;
            break;
        }
        vec += done;
        start = end;
        pages -= done;
    }
    free_page(reinterpret_cast<unsigned long>(buf));
    return ret;
}
