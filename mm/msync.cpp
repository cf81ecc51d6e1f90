// msync: write a shared file mapping's range back to its file.
#include <asm/mman.h>
#include <asm/page.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/mm.h>
#include <ulvek/rwsem.h>
#include <ulvek/sched.h>

extern "C" long sys_msync(unsigned long start, size_t len, int flags) {
    constexpr unsigned long known = MS_ASYNC | MS_INVALIDATE | MS_SYNC;
    if ((flags & ~known) || (start & ~PAGE_MASK)) return -EINVAL;
    if ((flags & MS_ASYNC) && (flags & MS_SYNC)) return -EINVAL;
    len = (len + ~PAGE_MASK) & PAGE_MASK;
    unsigned long end = start + len;
    if (end < start) return -ENOMEM;
    if (end == start) return 0;
    mm_struct* mm = current->mm;
    long hole = 0;  // a gap in the range: the mapped parts are still synced
    down_read(&mm->mmap_sem);
    for (unsigned long pos = start;;) {
        vm_area_struct* area = find_vma(mm, pos);
        if (!area) {
            up_read(&mm->mmap_sem);
            return -ENOMEM;
        }
        if (pos < area->area_start) {
            if (end <= area->area_start) {
                up_read(&mm->mmap_sem);
                return -ENOMEM;
            }
            hole = -ENOMEM;
            pos = area->area_start;
        }
        if ((flags & MS_INVALIDATE) && (area->vm_flags & AREA_LOCKED)) {
            up_read(&mm->mmap_sem);
            return -EBUSY;
        }
        unsigned long stop = end < area->area_end ? end : area->area_end;
        file* f = area->vm_file;
        if ((flags & MS_SYNC) && f && (area->vm_flags & AREA_SHARED)) {
            loff_t from = static_cast<loff_t>(pos - area->area_start) + (static_cast<loff_t>(area->file_page) << PAGE_SHIFT);
            loff_t to = from + static_cast<loff_t>(stop - pos) - 1;
            get_file(f);
            up_read(&mm->mmap_sem);
            int err = vfs_fsync_range(f, from, to, 1);
            fput(f);
            if (err) return err;
            if (stop >= end) return hole;
            pos = stop;
            down_read(&mm->mmap_sem);
            continue;
        }
        if (stop >= end) break;
        pos = stop;
    }
    up_read(&mm->mmap_sem);
    return hole;
}
