// Locking ranges in memory: the locked flag on areas, the locked page count,
// faulting the pages in, and the mlocked mark reclaim puts on pages it
// finds mapped by a locked area (they move to the unevictable list).
#include <asm/mman.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/cred.h>
#include <ulvek/mm.h>
#include <ulvek/rmap.h>
#include <ulvek/swap.h>
#include <ulvek/vmstat.h>
#include <ulvek/rwsem.h>
#include <ulvek/sched.h>
#include <ulvek/signal_group.h>

#include "memory_internal.h"
#include "vma_flags.h"

namespace {
DEFINE_SPINLOCK(shmlock_user_lock);  // guards: locked_shm of every user
constexpr int CAP_IPC_LOCK = 14;
}

int user_shm_lock(size_t size, user_struct* user) {
    unsigned long pages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned long limit = current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur;
    if (limit != RLIM_INFINITY) {
        limit >>= PAGE_SHIFT;
        spin_lock(&shmlock_user_lock);
        bool over = pages + user->locked_shm > limit && !capable(CAP_IPC_LOCK);
        if (!over) user->locked_shm += pages;
        spin_unlock(&shmlock_user_lock);
        if (over) return 0;
    } else {
        spin_lock(&shmlock_user_lock);
        user->locked_shm += pages;
        spin_unlock(&shmlock_user_lock);
    }
    get_uid(user);
    return 1;
}

void user_shm_unlock(size_t size, user_struct* user) {
    unsigned long pages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    spin_lock(&shmlock_user_lock);
    user->locked_shm -= pages;
    spin_unlock(&shmlock_user_lock);
    free_uid(user);
}

void mlock_vma_page(page* p) {
    if (!test_and_set_bit(PG_mlocked, &p->flags)) mod_zone_page_state(page_zone(p), NR_MLOCK, 1);
}

void clear_page_mlock(page* p) {
    if (!test_and_clear_bit(PG_mlocked, &p->flags)) return;
    mod_zone_page_state(page_zone(p), NR_MLOCK, -1);
    // Back to an evictable list, unless reclaim holds it now.
    if (!isolate_lru_page(p)) putback_lru_page(p);
}

namespace {

constexpr int MCL_CURRENT = 1, MCL_FUTURE = 2;

int mlock_fixup(vm_area_struct* area, vm_area_struct** pprev, unsigned long start, unsigned long end,
                unsigned long new_flags) {
    mm_struct* mm = area->owner_space;
    if (new_flags == area->vm_flags || (area->vm_flags & AREA_SPECIAL_MASK)) {
        *pprev = area;
        return 0;
    }
    vm_area_struct* a = isolate_vma_range(area, pprev, start, end, new_flags);
    if (IS_ERR(a)) return PTR_ERR(a);
    long pages = static_cast<long>((end - start) >> PAGE_SHIFT);
    if (new_flags & AREA_LOCKED) mm->locked_pages += pages;
    else mm->locked_pages -= pages;
    a->vm_flags = new_flags;
    return 0;
}

long apply_vma_lock_flags(unsigned long start, size_t len, bool on) {
    mm_struct* mm = current->mm;
    unsigned long end = start + len;
    vm_area_struct* prev;
    vm_area_struct* area = find_vma_prev(mm, start, &prev);
    if (!area || area->area_start > start) return -ENOMEM;
    if (start > area->area_start) prev = area;
    for (unsigned long pos = start;;) {
        unsigned long f = on ? (area->vm_flags | AREA_LOCKED) : (area->vm_flags & ~AREA_LOCKED);
        unsigned long tmp = min(area->area_end, end);
        int err = mlock_fixup(area, &prev, pos, tmp, f);
        if (err) return err;
        pos = max(tmp, prev->area_end);
        if (pos >= end) return 0;
        area = prev->next_area;
        if (!area || area->area_start != pos) return -ENOMEM;
    }
}

}  // namespace

extern "C" long sys_mlock(unsigned long start, size_t len) {
    len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
    start &= PAGE_MASK;
    if (!len) return 0;
    mm_struct* mm = current->mm;
    down_write(&mm->mmap_sem);
    long err = apply_vma_lock_flags(start, len, true);
    up_write(&mm->mmap_sem);
    if (!err) mm_populate(start, len);
    return err;
}

extern "C" long sys_munlock(unsigned long start, size_t len) {
    len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
    start &= PAGE_MASK;
    if (!len) return 0;
    mm_struct* mm = current->mm;
    down_write(&mm->mmap_sem);
    long err = apply_vma_lock_flags(start, len, false);
    up_write(&mm->mmap_sem);
    return err;
}

extern "C" long sys_mlockall(int flags) {
    if (!flags || (flags & ~(MCL_CURRENT | MCL_FUTURE))) return -EINVAL;
    mm_struct* mm = current->mm;
    down_write(&mm->mmap_sem);
    mm->default_flags &= ~AREA_LOCKED;
    if (flags & MCL_FUTURE) mm->default_flags |= AREA_LOCKED;
    if (flags & MCL_CURRENT) {
        vm_area_struct* prev = nullptr;
        for (vm_area_struct* a = mm->area_list; a; a = prev->next_area)
            (void)mlock_fixup(a, &prev, a->area_start, a->area_end, a->vm_flags | AREA_LOCKED);
    }
    up_write(&mm->mmap_sem);
    if (flags & MCL_CURRENT) mm_populate(0, USER_SPACE_SIZE);
    return 0;
}

extern "C" long sys_munlockall() {
    mm_struct* mm = current->mm;
    down_write(&mm->mmap_sem);
    mm->default_flags &= ~AREA_LOCKED;
    vm_area_struct* prev = nullptr;
    for (vm_area_struct* a = mm->area_list; a; a = prev->next_area)
        (void)mlock_fixup(a, &prev, a->area_start, a->area_end, a->vm_flags & ~AREA_LOCKED);
    up_write(&mm->mmap_sem);
    return 0;
}
