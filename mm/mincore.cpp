// mincore: which pages of a range are resident.
#include <asm/pgtable.h>
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/pagemap.h>
#include <ulvek/pagewalk.h>
#include <ulvek/radix-tree.h>
#include <ulvek/shmem_fs.h>
#include <ulvek/rwsem.h>
#include <ulvek/sched.h>
#include <ulvek/swap.h>

#include "memory_internal.h"
#include "shmem_internal.h"

namespace {

constexpr unsigned long batch_pages = PAGE_SIZE;  // one byte per page in a page-sized buffer

// Whether the page at index of a file is in memory; a tmpfs page pushed
// out to swap counts while its swap-cache page is there.
u8 mincore_page(address_space* mapping, unsigned long index) {
    page* p;
    if (shmem_mapping(mapping)) {
        p = find_get_entry(mapping, index);
        if (p && radix_tree_exceptional_entry(p)) p = find_get_swap_page(radix_to_swp_entry(p));
    } else {
        p = find_get_page(mapping, index);
    }
    if (!p) return 0;
    u8 present = PageFlag(p, PG_uptodate);
    put_page(p);
    return present;
}

// Pages no entry maps: a file's are looked up in its cache, anonymous ones are absent.
int mincore_unmapped_range(unsigned long addr, unsigned long end, page_walk* walk) {
    auto* vec = static_cast<u8*>(walk->priv);
    unsigned long n = (end - addr) >> PAGE_SHIFT;
    vm_area_struct* area = walk->vma;
    for (unsigned long k = 0; k < n; k++)
        vec[k] = area->vm_file ? mincore_page(area->vm_file->f_mapping,
                                              area->file_page + ((addr - area->area_start) >> PAGE_SHIFT) + k)
                               : 0;
    walk->priv = vec + n;
    return 0;
}

int mincore_pte(pte_t* ptep, unsigned long addr, unsigned long next, page_walk* walk) {
    spin_lock(&walk->mm->table_lock);
    pte_t pte = *ptep;
    spin_unlock(&walk->mm->table_lock);
    if (pte_none(pte)) {
        ignore_result(mincore_unmapped_range(addr, next, walk));
    } else {
        auto* vec = static_cast<u8*>(walk->priv);
        if (pte_present(pte)) {
            *vec = 1;
        } else {
            // Swapped out: resident while its page is in the swap cache.
            *vec = 0;
            if (page* p = find_get_swap_page(pte_to_swp_entry(pte))) {
                *vec = PageFlag(p, PG_uptodate);
                put_page(p);
            }
        }
        walk->priv = vec + 1;
    }
    if (!(next & ~PGDIR_MASK)) cond_resched();  // a table done
    return 0;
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
        page_walk walk = {.on_pte = mincore_pte, .on_hole = mincore_unmapped_range, .mm = mm, .priv = buf};
        int err = walk_page_range(start, end, &walk);
        up_read(&mm->mmap_sem);
        if (err) {
            ret = err;
            break;
        }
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
