// remap_file_pages: rearranging the pages of a shared file mapping is done by
// mapping the file afresh at the new offset over the old range.
#include <asm/mman.h>
#include <asm/atomic.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/rwsem.h>
#include <ulvek/sched.h>

#include "memory_internal.h"

namespace {

constinit atomic_t warned = ATOMIC_INIT(0);

}  // namespace

extern "C" long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot,
                                     unsigned long file_page, unsigned long flags) {
    if (!atomic_xchg(&warned, 1))
        pr_warn("mmap: %s (%d) uses deprecated remap_file_pages() syscall. See Documentation/vm/remap_file_pages.txt.\n",
                current->comm, current->pid);
    if (prot) return -EINVAL;
    start &= PAGE_MASK;
    size &= PAGE_MASK;
    if (start + size <= start) return -EINVAL;
    unsigned long pages = size >> PAGE_SHIFT;
    if (file_page + pages < file_page) return -EINVAL;

    mm_struct* mm = current->mm;
    down_write(&mm->mmap_sem);
    vm_area_struct* area = find_vma(mm, start);
    long ret = -EINVAL;
    if (!area || !area->vm_file || !(area->vm_flags & AREA_SHARED) || start < area->area_start || start + size > area->area_end) {
        up_write(&mm->mmap_sem);
        return ret;
    }
    if (file_page == ((start - area->area_start) >> PAGE_SHIFT) + area->file_page) {
        up_write(&mm->mmap_sem);
        return 0;
    }
    unsigned long vprot = (area->vm_flags & AREA_READ ? PROT_READ : 0) |
                          (area->vm_flags & AREA_WRITE ? PROT_WRITE : 0) |
                          (area->vm_flags & AREA_EXEC ? PROT_EXEC : 0);
    unsigned long mflags = (flags & MAP_NO_WAIT_IO) | MAP_SHARED | MAP_FIXED | MAP_PREFAULT;
    if (area->vm_flags & AREA_LOCKED) mflags |= MAP_LOCK_PAGES;
    // The old area may go away with the range it covered.
    file* f = get_file(area->vm_file);
    unsigned long populate = 0;
    unsigned long addr = do_mmap_pgoff(f, start, size, vprot, mflags, file_page, &populate);
    fput(f);
    up_write(&mm->mmap_sem);
    if (IS_ERR_VALUE(addr)) return static_cast<long>(addr);
    if (populate) mm_populate(addr, populate);
    return 0;
}
