// madvise: access-pattern and fork/dump flags on areas, dropping pages.
#include <asm/mman.h>
#include <asm/pgtable.h>
#include <ulvek/err.h>
#include <ulvek/bio.h>
#include <ulvek/errno.h>
#include <uapi/ulvek/falloc.h>
#include <ulvek/fs.h>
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
#include "vma_flags.h"

namespace {

enum madvice : int {
    MADV_NORMAL = 0, MADV_RANDOM = 1, MADV_SEQUENTIAL = 2, MADV_WILLNEED = 3, MADV_DONTNEED = 4,
    MADV_REMOVE = 9, MADV_DONTFORK = 10, MADV_DOFORK = 11, MADV_DONTDUMP = 16, MADV_DODUMP = 17,
};

constexpr u32 accepted = (1u << MADV_NORMAL) | (1u << MADV_RANDOM) | (1u << MADV_SEQUENTIAL) |
                         (1u << MADV_WILLNEED) | (1u << MADV_DONTNEED) | (1u << MADV_REMOVE) |
                         (1u << MADV_DONTFORK) | (1u << MADV_DOFORK) | (1u << MADV_DONTDUMP) | (1u << MADV_DODUMP);

bool takes_read_lock(int advice) { return advice == MADV_WILLNEED || advice == MADV_DONTNEED || advice == MADV_REMOVE; }

long behaviour_fixup(vm_area_struct* area, vm_area_struct** pprev, unsigned long start, unsigned long end,
                     int advice) {
    unsigned long f = area->vm_flags;
    switch (advice) {
    case MADV_NORMAL: f &= ~(AREA_SEQ_ADVICE | AREA_RANDOM_ADVICE); break;
    case MADV_RANDOM: f = (f & ~AREA_SEQ_ADVICE) | AREA_RANDOM_ADVICE; break;
    case MADV_SEQUENTIAL: f = (f & ~AREA_RANDOM_ADVICE) | AREA_SEQ_ADVICE; break;
    case MADV_DONTFORK: f |= AREA_NO_COPY; break;
    case MADV_DOFORK:
        if (f & AREA_IO) return -EINVAL;
        f &= ~AREA_NO_COPY;
        break;
    case MADV_DONTDUMP: f |= AREA_NO_DUMP; break;
    case MADV_DODUMP:
        if (f & AREA_SPECIAL_MASK) return -EINVAL;
        f &= ~AREA_NO_DUMP;
        break;
    }
    if (f == area->vm_flags) {
        *pprev = area;
        return 0;
    }
    vm_area_struct* a = isolate_vma_range(area, pprev, start, end, f);
    if (IS_ERR(a)) return PTR_ERR(a) == -ENOMEM ? -EAGAIN : PTR_ERR(a);
    a->vm_flags = f;
    return 0;
}

// Starts reading each swapped page of one table's range into the swap
// cache; a directory entry that is no table is reported and cleared.
int swapin_table(pgd_t* dir, unsigned long addr, unsigned long end, page_walk* walk) {
    if (pgd_bad(*dir)) {
        pmd_clear_bad(dir);
        return 0;
    }
    for (; addr < end; addr += PAGE_SIZE) {
        spin_lock(&walk->mm->table_lock);
        pte_t pte = *pte_offset(dir, addr);
        spin_unlock(&walk->mm->table_lock);
        if (!pte_is_swap(pte)) continue;
        if (page* p = read_swap_cache_async(pte_to_swp_entry(pte), gfp_highuser_movable, walk->vma, addr)) put_page(p);
    }
    return 0;
}

// The same for a tmpfs file's slots in swap (no area or address to read for).
void shmem_swapin_range(address_space* mapping, unsigned long first, unsigned long last) {
    for (unsigned long index = first; index <= last; index++) {
        page* p = find_get_entry(mapping, index);
        if (p && radix_tree_exceptional_entry(p)) p = read_swap_cache_async(radix_to_swp_entry(p), gfp_highuser_movable,
                                                                              nullptr, 0);
        if (p) put_page(p);
    }
}

void willneed(vm_area_struct* area, unsigned long start, unsigned long end) {
    if (!area->vm_file) {
        page_walk walk = {.on_pmd = swapin_table, .mm = area->owner_space};
        ignore_result(walk_page_range(start, end, &walk));
    } else {
        address_space* mapping = area->vm_file->f_mapping;
        unsigned long first = area->file_page + ((start - area->area_start) >> PAGE_SHIFT);
        unsigned long pages = (end - start) >> PAGE_SHIFT;
        if (shmem_mapping(mapping)) shmem_swapin_range(mapping, first, first + pages - 1);
        else ignore_result(force_page_cache_readahead(mapping, area->vm_file, first, pages));
    }
    lru_add_drain();
}

long apply(vm_area_struct* area, vm_area_struct** pprev, unsigned long start, unsigned long end, int advice) {
    switch (advice) {
    case MADV_WILLNEED:
        *pprev = area;
        willneed(area, start, end);
        return 0;
    case MADV_DONTNEED:
        *pprev = area;
        if (area->vm_flags & (AREA_LOCKED | AREA_HUGE_PAGES | AREA_RAW_FRAMES)) return -EINVAL;
        zap_page_range(area, start, end - start);
        return 0;
    case MADV_REMOVE: {
        *pprev = area;
        if (area->vm_flags & (AREA_LOCKED | AREA_HUGE_PAGES) || !area->vm_file ||
            !area->vm_file->f_mapping->host)
            return -EINVAL;
        if ((area->vm_flags & (AREA_SHARED | AREA_WRITE)) != (AREA_SHARED | AREA_WRITE)) return -EACCES;
        // The file system punches the hole; it may sleep on locks that
        // faults take under mmap_sem, so the areas are looked up afresh.
        *pprev = nullptr;
        file* f = get_file(area->vm_file);
        loff_t offset = static_cast<loff_t>(start - area->area_start) + (static_cast<loff_t>(area->file_page) << PAGE_SHIFT);
        mm_struct* mm = area->owner_space;
        up_read(&mm->mmap_sem);
        long err = vfs_fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, end - start);
        fput(f);
        down_read(&mm->mmap_sem);
        return err;
    }
    default:
        return behaviour_fixup(area, pprev, start, end, advice);
    }
}

}  // namespace

extern "C" long sys_madvise(unsigned long start, size_t len_in, int advice) {
    if (advice < 0 || advice > MADV_DODUMP || !(accepted & (1u << advice))) return -EINVAL;
    if (start & ~PAGE_MASK) return -EINVAL;
    if (!len_in) return 0;
    unsigned long len = PAGE_ALIGN(len_in);
    unsigned long end = start + len;
    if (!len || end < start) return -EINVAL;

    mm_struct* mm = current->mm;
    bool read = takes_read_lock(advice);
    if (read) down_read(&mm->mmap_sem);
    else down_write(&mm->mmap_sem);
    long unmapped_error = 0, err = 0;
    vm_area_struct* prev;
    vm_area_struct* area = find_vma_prev(mm, start, &prev);
    if (area && start > area->area_start) prev = area;
    // Read-ahead and swap-in of the range go to the devices as batches.
    blk_plug plug;
    blk_start_plug(&plug);
    for (;;) {
        if (!area) {
            err = -ENOMEM;
            break;
        }
        if (start < area->area_start) {
            unmapped_error = -ENOMEM;
            start = area->area_start;
            if (start >= end) break;
        }
        unsigned long tmp = min(area->area_end, end);
        err = apply(area, &prev, start, tmp, advice);
        if (err) break;
        start = prev ? max(tmp, prev->area_end) : tmp;
        if (start >= end) break;
        area = prev ? prev->next_area : find_vma(mm, start);
    }
    blk_finish_plug(&plug);
    if (read) up_read(&mm->mmap_sem);
    else up_write(&mm->mmap_sem);
    return err ? err : unmapped_error;
}
