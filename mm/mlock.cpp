// Locking ranges in memory: the locked flag on areas, the locked page count
// with its limit, faulting the pages in, and the mlocked mark that keeps
// the pages of locked areas on the unevictable list.
#include <asm/mman.h>
#include <asm/pgtable.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/mm.h>
#include <ulvek/pagemap.h>
#include <ulvek/pagevec.h>
#include <ulvek/rmap.h>
#include <ulvek/rwsem.h>
#include <ulvek/sched.h>
#include <ulvek/signal_group.h>
#include <ulvek/swap.h>
#include <ulvek/vmstat.h>

#include "memory_internal.h"
#include "vmscan_internal.h"
#include "vma_flags.h"
#include <ulvek/export.h>

namespace {
DEFINE_SPINLOCK(shmlock_user_lock);  // guards: locked_shm of every user
constexpr int CAP_IPC_LOCK = 14;

unsigned long memlock_limit_pages() {
    unsigned long limit = read_once(current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur);
    return limit == RLIM_INFINITY ? ~0UL : limit >> PAGE_SHIFT;
}
}  // namespace

int can_do_mlock() {
    if (read_once(current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur) != 0) return 1;
    return capable(CAP_IPC_LOCK) ? 1 : 0;
}
EXPORT_SYMBOL(can_do_mlock);

bool mlock_limit_exceeded(mm_struct* mm, unsigned long pages) {
    unsigned long limit = memlock_limit_pages();
    return limit != ~0UL && mm->locked_pages + pages > limit && !capable(CAP_IPC_LOCK);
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
    if (test_and_set_bit(PG_mlocked, &p->flags)) return;
    mod_zone_page_state(page_zone(p), NR_MLOCK, 1);
    count_vm_event(UNEVICTABLE_PGMLOCKED);
    // Put back, it lands on the unevictable list; a page reclaim holds
    // gets there when reclaim puts it back.
    if (!isolate_lru_page(p)) putback_lru_page(p);
}

void clear_page_mlock(page* p) {
    if (!test_and_clear_bit(PG_mlocked, &p->flags)) return;
    mod_zone_page_state(page_zone(p), NR_MLOCK, -1);
    count_vm_event(UNEVICTABLE_PGCLEARED);
    // Back to an evictable list, unless reclaim holds it now.
    if (!isolate_lru_page(p)) putback_lru_page(p);
    else if (PageFlag(p, PG_unevictable)) count_vm_event(UNEVICTABLE_PGSTRANDED);
}

namespace {

// An isolated page lost its mlocked mark: another locked area that maps
// it marks it again through the reverse map. The page is locked; putting
// it back drops the isolation reference.
void munlock_isolated_page(page* p) {
    if (page_mapcount(p) <= 1 || try_to_munlock(p) != RMAP_MLOCK) count_vm_event(UNEVICTABLE_PGMUNLOCKED);
    putback_lru_page(p);
}

// A page whose mark went while it was on no list stays where it is.
void count_munlock_unlisted(page* p) {
    count_vm_event(PageFlag(p, PG_unevictable) ? UNEVICTABLE_PGSTRANDED : UNEVICTABLE_PGMUNLOCKED);
}

// Munlocks a batch of pages of zone z, each with a reference the batch
// owns: the LRU lock is taken once to clear the marks and take the pages
// off their lists, and the pages mapped once that are evictable go back
// onto the lists together.
void munlock_pagevec(pagevec* pv, zone* z) {
    pagevec putback, fast;
    pagevec_init(&putback, 0);
    pagevec_init(&fast, 0);
    unsigned kept = 0;
    long unmarked = 0;
    spin_lock_irq(&z->lru_list_lock);
    for (unsigned i = 0; i < pagevec_count(pv); i++) {
        page* p = pv->pages[i];
        if (test_and_clear_bit(PG_mlocked, &p->flags)) {
            unmarked++;
            if (PageFlag(p, PG_lru)) {
                // Isolated: the batch's reference stands for the isolation.
                ClearPageFlag(p, PG_lru);
                del_page_from_lru(p);
                pv->pages[kept++] = p;
                continue;
            }
            count_munlock_unlisted(p);
        }
        pagevec_add(&putback, p);
    }
    // Every page that lost its mark counts, listed or not.
    __mod_zone_page_state(z, NR_MLOCK, -unmarked);
    spin_unlock_irq(&z->lru_list_lock);
    pagevec_release(&putback);

    unsigned rescued = 0;
    for (unsigned i = 0; i < kept; i++) {
        page* p = pv->pages[i];
        lock_page(p);
        if (page_mapcount(p) <= 1 && page_evictable(p)) {
            if (PageFlag(p, PG_unevictable)) {
                ClearPageFlag(p, PG_unevictable);
                rescued++;
            }
            unlock_page(p);
            pagevec_add(&fast, p);
            continue;
        }
        get_page(p);  // dropped by the put-back
        munlock_isolated_page(p);
        unlock_page(p);
        put_page(p);  // the batch's
    }
    if (pagevec_count(&fast)) {
        count_vm_events(UNEVICTABLE_PGMUNLOCKED, pagevec_count(&fast));
        __pagevec_lru_add(&fast);
        count_vm_events(UNEVICTABLE_PGRESCUED, rescued);
    }
    pagevec_init(pv, 0);
}

}  // namespace

unsigned munlock_vma_page(page* p) {
    BUG_ON(!PageFlag(p, PG_locked));
    zone* z = page_zone(p);
    spin_lock_irq(&z->lru_list_lock);
    if (!test_and_clear_bit(PG_mlocked, &p->flags)) {
        spin_unlock_irq(&z->lru_list_lock);
        return 0;
    }
    __mod_zone_page_state(z, NR_MLOCK, -1);
    if (PageFlag(p, PG_lru)) {
        get_page(p);  // the isolation's, dropped by the put-back
        ClearPageFlag(p, PG_lru);
        del_page_from_lru(p);
        spin_unlock_irq(&z->lru_list_lock);
        munlock_isolated_page(p);
        return 0;
    }
    count_munlock_unlisted(p);
    spin_unlock_irq(&z->lru_list_lock);
    return 0;
}

namespace {

// The normal page mapped at addr, with a reference, or null.
page* get_mapped_page(vm_area_struct* area, unsigned long addr) {
    mm_struct* mm = area->owner_space;
    pte_t* ptep = lookup_pte(mm, addr);
    if (!ptep) return nullptr;
    spin_lock(&mm->table_lock);
    page* p = pte_present(*ptep) ? vm_normal_page(area, addr, *ptep) : nullptr;
    if (p) get_page(p);
    spin_unlock(&mm->table_lock);
    return p;
}

// Adds to the batch the pages mapped after addr, up to end, the end of
// the page table or a page that is missing or of another zone; the
// address after the last page taken.
unsigned long fill_munlock_batch(vm_area_struct* area, pagevec* pv, zone* z, unsigned long addr,
                                 unsigned long end) {
    mm_struct* mm = area->owner_space;
    unsigned long table_end = (addr & PGDIR_MASK) + PGDIR_SIZE;
    if (table_end - 1 < end - 1) end = table_end;  // also when the boundary wraps to 0
    pte_t* ptep = lookup_pte(mm, addr);
    if (!ptep) return addr;
    spin_lock(&mm->table_lock);
    for (; addr < end && pagevec_space(pv); addr += PAGE_SIZE, ptep++) {
        if (!pte_present(*ptep)) break;
        page* p = vm_normal_page(area, addr, *ptep);
        if (!p || page_zone(p) != z) break;
        get_page(p);
        pagevec_add(pv, p);
    }
    spin_unlock(&mm->table_lock);
    return addr;
}

}  // namespace

void munlock_vma_pages_range(vm_area_struct* area, unsigned long start, unsigned long end) {
    area->vm_flags &= ~AREA_LOCKED;
    for (unsigned long addr = start; addr < end; cond_resched()) {
        page* p = get_mapped_page(area, addr);
        if (!p) {
            addr += PAGE_SIZE;
            continue;
        }
        pagevec pv;
        pagevec_init(&pv, 0);
        pagevec_add(&pv, p);
        zone* z = page_zone(p);
        addr = fill_munlock_batch(area, &pv, z, addr + PAGE_SIZE, end);
        munlock_pagevec(&pv, z);
    }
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
    if (new_flags & AREA_LOCKED) {
        mm->locked_pages += pages;
        a->vm_flags = new_flags;
    } else {
        mm->locked_pages -= pages;
        a->vm_flags = new_flags;
        munlock_vma_pages_range(a, start, end);
    }
    return 0;
}

long do_mlock(unsigned long start, size_t len, bool on) {
    mm_struct* mm = current->mm;
    unsigned long end = start + len;
    if (end < start) return -EINVAL;
    if (end == start) return 0;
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

// Sets or clears the locked flag of every area, and of future ones.
void do_mlockall(int flags) {
    mm_struct* mm = current->mm;
    mm->default_flags &= ~AREA_LOCKED;
    if (flags & MCL_FUTURE) mm->default_flags |= AREA_LOCKED;
    if (flags == MCL_FUTURE) return;
    vm_area_struct* prev = nullptr;
    for (vm_area_struct* a = mm->area_list; a; a = prev->next_area) {
        unsigned long f = (a->vm_flags & ~AREA_LOCKED) | ((flags & MCL_CURRENT) ? AREA_LOCKED : 0);
        (void)mlock_fixup(a, &prev, a->area_start, a->area_end, f);
        cond_resched();
    }
}

}  // namespace

extern "C" long sys_mlock(unsigned long start, size_t len) {
    if (!can_do_mlock()) return -EPERM;
    lru_add_drain_all();
    len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
    start &= PAGE_MASK;
    mm_struct* mm = current->mm;
    down_write(&mm->mmap_sem);
    long err = mlock_limit_exceeded(mm, len >> PAGE_SHIFT) ? -ENOMEM : do_mlock(start, len, true);
    up_write(&mm->mmap_sem);
    if (err) return err;
    return __mm_populate(start, len, false);
}

extern "C" long sys_munlock(unsigned long start, size_t len) {
    len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
    start &= PAGE_MASK;
    mm_struct* mm = current->mm;
    down_write(&mm->mmap_sem);
    long err = do_mlock(start, len, false);
    up_write(&mm->mmap_sem);
    return err;
}

extern "C" long sys_mlockall(int flags) {
    if (!flags || (flags & ~(MCL_CURRENT | MCL_FUTURE))) return -EINVAL;
    if (!can_do_mlock()) return -EPERM;
    if (flags & MCL_CURRENT) lru_add_drain_all();
    mm_struct* mm = current->mm;
    down_write(&mm->mmap_sem);
    unsigned long limit = memlock_limit_pages();
    if ((flags & MCL_CURRENT) && limit != ~0UL && mm->total_vm > limit && !capable(CAP_IPC_LOCK)) {
        up_write(&mm->mmap_sem);
        return -ENOMEM;
    }
    do_mlockall(flags);
    up_write(&mm->mmap_sem);
    if (flags & MCL_CURRENT) mm_populate(0, USER_SPACE_SIZE);
    return 0;
}

extern "C" long sys_munlockall() {
    mm_struct* mm = current->mm;
    down_write(&mm->mmap_sem);
    do_mlockall(0);
    up_write(&mm->mmap_sem);
    return 0;
}
