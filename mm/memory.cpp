// User page faults and the page tables behind them.
//
// Every present entry of a user page holds one reference to its page and
// one count in its map count; an entry is changed only under the address
// space's table_lock.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <ulvek/bug.h>
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/jiffies.h>
#include <ulvek/memcontrol.h>
#include <ulvek/mm.h>
#include <ulvek/pagemap.h>
#include <ulvek/panic.h>
#include <ulvek/preempt.h>
#include <ulvek/printk.h>
#include <ulvek/rmap.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>
#include <ulvek/swap.h>
#include <ulvek/vmstat.h>
#include <ulvek/writeback.h>

#include "internal.h"
#include "memory_internal.h"
#include "swap_internal.h"

constinit page* zero_page = nullptr;
constinit unsigned long fault_around_bytes = 65536;
constinit int randomize_va_space = 1;

namespace {

unsigned long zero_pfn() { return page_to_pfn(zero_page); }

constinit unsigned bad_pte_shown = 0, bad_pte_unshown = 0;
constinit unsigned long bad_pte_resume = 0;

}  // namespace

void print_bad_pte(vm_area_struct* area, unsigned long addr, pte_t pte, page* p) {
    // Up to 60 reports a minute; the rest are counted.
    if (bad_pte_shown == 60) {
        if (time_before(jiffies, bad_pte_resume)) {
            bad_pte_unshown++;
            return;
        }
        if (bad_pte_unshown) {
            printk(KERN_ALERT "BUG: Bad page map: %lu messages suppressed\n",
                   static_cast<unsigned long>(bad_pte_unshown));
            bad_pte_unshown = 0;
        }
        bad_pte_shown = 0;
    }
    if (bad_pte_shown++ == 0) bad_pte_resume = jiffies + 60 * HZ;
    pgd_t* dir = pgd_offset(area->owner_space->page_dir, addr);
    printk(KERN_ALERT "BUG: Bad page map in process %s  pte:%08llx pmd:%08llx\n", current->comm,
           static_cast<unsigned long long>(pte), static_cast<unsigned long long>(*dir));
    if (p) dump_page(p, "bad pte");
    printk(KERN_ALERT "addr:%p vm_flags:%08lx anon_vma:%p mapping:%p index:%lx\n", reinterpret_cast<void*>(addr),
           area->vm_flags, static_cast<void*>(area->anon_vma),
           area->vm_file ? static_cast<void*>(area->vm_file->f_mapping) : nullptr,
           (addr - area->area_start) / PAGE_SIZE + area->file_page);
    if (area->vm_ops) printk(KERN_ALERT "vma->vm_ops->fault: %pSR\n", reinterpret_cast<void*>(area->vm_ops->fault));
    if (area->vm_file && area->vm_file->f_op)
        printk(KERN_ALERT "vma->vm_file->f_op->mmap: %pSR\n", reinterpret_cast<void*>(area->vm_file->f_op->mmap));
    dump_stack();
    add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

void __put_single_page(page* p) {
    __page_cache_release(p);
    // Off the LRU with no reference left: the charge ends here, and a
    // charged page that reaches the allocator by another road is a bug.
    if (p->mem_cgroup) mem_cgroup_uncharge(p);
    p->mapping = nullptr;
    p->flags &= ~((1UL << PG_dirty) | (1UL << PG_uptodate) | (1UL << PG_referenced) | (1UL << PG_locked));
    free_hot_cold_page(p, false);
}

void put_page(page* p) {
    if (unlikely(PageCompound(p))) {
        put_compound_page(p);
        return;
    }
    if (put_page_testzero(p)) __put_single_page(p);
}

pte_t* lookup_pte(mm_struct* mm, unsigned long addr) {
    pgd_t* dir = pgd_offset(mm->page_dir, addr);
    return pgd_none(*dir) ? nullptr : pte_offset(dir, addr);
}

void update_peak_resident(mm_struct* mm) {
    unsigned long rss = get_rss(mm, RSS_FILE) + get_rss(mm, RSS_ANON);
    if (rss > mm->peak_resident) mm->peak_resident = rss;
}

int __pte_alloc(mm_struct* mm, vm_area_struct*, pgd_t* dir, unsigned long) {
    unsigned long table = get_zeroed_page(gfp_kernel | gfp_repeat);
    if (!table) return -ENOMEM;
    spin_lock(&mm->table_lock);
    if (pgd_none(*dir)) {
        *dir = table;
        atomic_inc(&mm->nr_ptes);
        mod_zone_page_state(page_zone(virt_to_page(reinterpret_cast<void*>(table))), NR_PAGETABLE, 1);
        table = 0;
    }
    spin_unlock(&mm->table_lock);
    if (table) free_page(table);
    return 0;
}

namespace {

// An area of ordinary pages maps each frame's own descriptor, but for the
// zero page. Compared as descriptors: the zero page's frame number would
// cost a section lookup and a division for every entry a fork or exit walks.
inline page* plain_page(unsigned long pfn) {
    page* p = pfn_to_page(pfn);
    return p == zero_page ? nullptr : p;
}

inline bool plain_area(const vm_area_struct* area) {
    return !(area->vm_flags & (AREA_MIXED_FRAMES | AREA_RAW_FRAMES));
}

// vm_normal_page for the entries of one area in a loop that looked at the
// area's kind once: the call only for frames of special areas and bad entries.
inline page* area_page(vm_area_struct* area, bool plain, unsigned long addr, pte_t pte) {
    unsigned long pfn = pte_pfn(pte);
    return plain && pfn_valid(pfn) ? plain_page(pfn) : vm_normal_page(area, addr, pte);
}

// The first address of [addr, end), within one table, whose entry is not
// empty, or end. Fork and exit walk whole areas, and most of a stack's or a
// heap's reserve was never touched: four empty entries cost one test.
inline unsigned long skip_empty_ptes(const pte_t* table, unsigned long addr, unsigned long end) {
    const pte_t* first = table + pte_index(addr);
    const pte_t* p = first;
    const pte_t* stop = first + ((end - addr + PAGE_SIZE - 1) >> PAGE_SHIFT);
    while (stop - p >= 4 && !((p[0] | p[1] | p[2] | p[3]) & ~_PAGE_GLOBAL)) p += 4;
    while (p < stop && pte_none(*p)) p++;
    return min(addr + (static_cast<unsigned long>(p - first) << PAGE_SHIFT), end);
}

}  // namespace

page* vm_normal_page(vm_area_struct* area, unsigned long addr, pte_t pte) {
    unsigned long pfn = pte_pfn(pte);
    if (area->vm_flags & AREA_MIXED_FRAMES) {
        if (!pfn_valid(pfn)) return nullptr;
    } else if (area->vm_flags & AREA_RAW_FRAMES) {
        unsigned long linear = area->file_page + ((addr - area->area_start) >> PAGE_SHIFT);
        if (pfn == linear) return nullptr;
        if ((area->vm_flags & (AREA_SHARED | AREA_MAY_WRITE)) != AREA_MAY_WRITE) return nullptr;
    }
    if (!pfn_valid(pfn)) {
        print_bad_pte(area, addr, pte, nullptr);
        return nullptr;
    }
    return plain_page(pfn);
}

namespace {

void install_pte(vm_area_struct* area, unsigned long addr, pte_t* ptep, pte_t entry) {
    set_pte_at(area->owner_space, addr, ptep, entry);
    __update_tlb(area, addr, entry);
}

}  // namespace

namespace {

// Data written through the kernel's address (file writes, copies on write)
// may still sit in the data cache: code must be fetched from memory that
// has it.
//
// Once done, the page stays clean for the instruction cache until the kernel
// writes it again (flush_dcache_page forgets the mark) or it is freed, so
// the many processes that map one program's text do not each flush it. The
// mark goes up before the flush: a writer that clears it meanwhile wins.
void flush_for_exec(vm_area_struct* area, page* p) {
    if (!(area->vm_flags & AREA_EXEC) || PageFlag(p, PG_icache_clean)) return;
    SetPageFlag(p, PG_icache_clean);
    unsigned long kaddr = reinterpret_cast<unsigned long>(page_address(p));
    flush_icache_range(kaddr, kaddr + PAGE_SIZE);
}
}  // namespace

namespace {

// do_set_pte without the TLB load.
void set_page_pte(vm_area_struct* area, unsigned long addr, page* p, pte_t* ptep, bool write, bool anon) {
    pte_t entry = mk_pte_pfn(page_to_pfn(p), area->page_prot);
    if (write) {
        entry = pte_mkdirty(entry);
        if (area->vm_flags & AREA_WRITE) entry = pte_mkwrite(entry);
    }
    entry = pte_mkyoung(entry);
    mm_struct* mm = area->owner_space;
    if (anon) {
        add_rss(mm, RSS_ANON, 1);
        page_add_new_anon_rmap(p, area, addr);
    } else {
        add_rss(mm, RSS_FILE, 1);
        page_add_file_rmap(p);
    }
    flush_for_exec(area, p);
    set_pte_at(mm, addr, ptep, entry);
}

}  // namespace

void do_set_pte(vm_area_struct* area, unsigned long addr, page* p, pte_t* ptep, bool write, bool anon) {
    set_page_pte(area, addr, p, ptep, write, anon);
    __update_tlb(area, addr, *ptep);
}

// Fault-around maps up to a window of pages of which few may ever be
// touched: loading a TLB entry for each would only push out live ones, so
// the fault loads the one it asked for and the others come in on their
// first access.
void map_page_pte(vm_area_struct* area, unsigned long addr, page* p, pte_t* ptep) {
    set_page_pte(area, addr, p, ptep, false, false);
}

namespace {

// A page for an anonymous mapping, charged to the faulting task's group.
page* alloc_user_page(mm_struct* mm) {
    page* p = alloc_page(gfp_highuser_movable);
    if (p && mem_cgroup_charge_page(p, mm, gfp_kernel, memcg_kind::anon)) {
        put_page(p);
        return nullptr;
    }
    return p;
}

int do_anonymous_page(mm_struct* mm, vm_area_struct* area, unsigned long addr, pte_t* ptep, unsigned flags) {
    // A stack keeps one page below its lowest page in use, until it meets
    // the area below.
    if ((area->vm_flags & AREA_GROWS_DOWN) && addr == area->area_start) {
        vm_area_struct* prev = area->prev_area;
        if (prev && prev->area_end == addr) {
            if (!(prev->vm_flags & AREA_GROWS_DOWN)) return FAULT_RES_SIGSEGV;
        } else if (expand_downwards(area, addr - PAGE_SIZE)) {
            return FAULT_RES_SIGSEGV;
        }
    }
    if (!(flags & FR_WRITE)) {
        pte_t entry = pte_mkyoung(mk_pte_pfn(zero_pfn(), area->page_prot));
        spin_lock(&mm->table_lock);
        if (pte_none(*ptep)) install_pte(area, addr, ptep, entry);
        spin_unlock(&mm->table_lock);
        return 0;
    }
    if (anon_vma_prepare(area)) return FAULT_RES_OOM;
    page* p = alloc_user_page(mm);
    if (!p) return FAULT_RES_OOM;
    clear_user_highpage(p, addr);
    SetPageFlag(p, PG_uptodate);
    spin_lock(&mm->table_lock);
    if (!pte_none(*ptep)) {
        spin_unlock(&mm->table_lock);
        put_page(p);
        return 0;
    }
    do_set_pte(area, addr, p, ptep, true, true);
    spin_unlock(&mm->table_lock);
    lru_cache_add_active_or_unevictable(p, area);
    return 0;
}

}  // namespace

int install_anon_page(vm_area_struct* area, unsigned long addr, page* p) {
    mm_struct* mm = area->owner_space;
    pgd_t* dir = pgd_offset(mm->page_dir, addr);
    if (anon_vma_prepare(area) || (pgd_none(*dir) && __pte_alloc(mm, area, dir, addr))) return -ENOMEM;
    if (mem_cgroup_charge_page(p, mm, gfp_kernel, memcg_kind::anon)) return -ENOMEM;
    // The user's address may index other cache lines than the kernel's.
    flush_dcache_page(p);
    SetPageFlag(p, PG_uptodate);
    pte_t* ptep = pte_offset(dir, addr);
    spin_lock(&mm->table_lock);
    if (!pte_none(*ptep)) {
        spin_unlock(&mm->table_lock);
        mem_cgroup_uncharge(p);
        return -EEXIST;
    }
    set_page_pte(area, addr, p, ptep, true, true);
    spin_unlock(&mm->table_lock);
    lru_cache_add_active_or_unevictable(p, area);
    return 0;
}

namespace {

int __do_fault(vm_area_struct* area, unsigned long addr, unsigned long file_page, unsigned flags, page* copy_target,
               page** pp) {
    fault_request req = {};
    req.request_flags = flags;
    req.file_page = file_page;
    req.fault_address = addr & PAGE_MASK;
    req.copy_target = copy_target;
    int ret = area->vm_ops->fault(area, &req);
    if (ret & (FAULT_RES_ERROR | FAULT_RES_NO_PAGE | FAULT_RES_RETRY)) return ret;
    if (req.result_page && !(ret & FAULT_RES_LOCKED)) lock_page(req.result_page);
    *pp = req.result_page;
    return ret;
}

void release_fault_page(page* p) {
    unlock_page(p);
    put_page(p);
}

// Maps pages the file already has cached around a read fault.
void do_fault_around(vm_area_struct* area, unsigned long addr, unsigned long file_page, pte_t* ptep,
                     unsigned flags) {
    unsigned long n = fault_around_bytes >> PAGE_SHIFT;
    unsigned long start = max(addr & ~(n * PAGE_SIZE - 1), area->area_start);
    // Stay within this page table.
    start = max(start, addr & PGDIR_MASK);
    unsigned long back = (addr - start) >> PAGE_SHIFT;
    ptep -= back;
    file_page -= back;
    unsigned long table_last = file_page + (PTRS_PER_PTE - 1 - pte_index(start));
    unsigned long area_last = area->file_page + vma_pages(area) - 1;
    unsigned long last = min(min(table_last, area_last), file_page + n - 1);
    while (!pte_none(*ptep)) {
        if (++file_page > last) return;
        start += PAGE_SIZE;
        if (start >= area->area_end) return;
        ptep++;
    }
    fault_request req = {};
    req.request_flags = flags;
    req.file_page = file_page;
    req.fault_address = start;
    req.last_offset = last;
    req.entry_slot = ptep;
    area->vm_ops->map_pages(area, &req);
}

int do_read_fault(mm_struct* mm, vm_area_struct* area, unsigned long addr, pte_t* ptep, unsigned long file_page,
                  unsigned flags, pte_t orig) {
    if (area->vm_ops->map_pages && fault_around_bytes >> PAGE_SHIFT > 1) {
        spin_lock(&mm->table_lock);
        do_fault_around(area, addr, file_page, ptep, flags);
        bool mapped = *ptep != orig;
        if (mapped) __update_tlb(area, addr, *ptep);
        spin_unlock(&mm->table_lock);
        if (mapped) return 0;
    }
    page* p = nullptr;
    int ret = __do_fault(area, addr, file_page, flags, nullptr, &p);
    if (ret & (FAULT_RES_ERROR | FAULT_RES_NO_PAGE | FAULT_RES_RETRY)) return ret;
    if (!p) return FAULT_RES_SIGBUS;
    spin_lock(&mm->table_lock);
    if (*ptep != orig) {
        spin_unlock(&mm->table_lock);
        release_fault_page(p);
        return ret;
    }
    do_set_pte(area, addr, p, ptep, false, false);
    spin_unlock(&mm->table_lock);
    unlock_page(p);
    return ret;
}

int do_cow_fault(mm_struct* mm, vm_area_struct* area, unsigned long addr, pte_t* ptep, unsigned long file_page,
                 unsigned flags, pte_t orig) {
    if (anon_vma_prepare(area)) return FAULT_RES_OOM;
    page* n = alloc_user_page(mm);
    if (!n) return FAULT_RES_OOM;
    page* p = nullptr;
    int ret = __do_fault(area, addr, file_page, flags, n, &p);
    if (ret & (FAULT_RES_ERROR | FAULT_RES_NO_PAGE | FAULT_RES_RETRY)) {
        put_page(n);
        return ret;
    }
    if (p) copy_user_highpage(n, p, addr, area);
    SetPageFlag(n, PG_uptodate);
    spin_lock(&mm->table_lock);
    if (*ptep == orig) {
        do_set_pte(area, addr, n, ptep, true, true);
        lru_cache_add_active_or_unevictable(n, area);
        n = nullptr;
    }
    spin_unlock(&mm->table_lock);
    if (n) put_page(n);
    if (p) release_fault_page(p);
    return ret;
}

int do_page_mkwrite(vm_area_struct* area, page* p, unsigned long addr) {
    fault_request req = {};
    req.request_flags = FR_WRITE | FR_NOTIFY_WRITE;
    req.file_page = p->index;
    req.fault_address = addr & PAGE_MASK;
    req.result_page = p;
    int ret = area->vm_ops->page_mkwrite(area, &req);
    if (ret & (FAULT_RES_ERROR | FAULT_RES_NO_PAGE)) return ret;
    if (!(ret & FAULT_RES_LOCKED)) {
        lock_page(p);
        if (!p->mapping) {
            unlock_page(p);
            return 0;
        }
    }
    return ret | FAULT_RES_LOCKED;
}

// A write through a shared file mapping dirtied a locked page: dirty it
// through its mapping, so that writeback finds it (tagged and counted),
// unlock it and let the writer be throttled.
void dirty_shared_page(vm_area_struct* area, page* p, bool mkwrite) {
    bool dirtied = set_page_dirty(p);
    auto* mapping = static_cast<address_space*>(p->mapping);
    unlock_page(p);
    if ((dirtied || mkwrite) && mapping) balance_dirty_pages_ratelimited(mapping);
    if (!mkwrite && area->vm_file) ignore_result(file_update_time(area->vm_file));
}

int do_shared_fault(mm_struct* mm, vm_area_struct* area, unsigned long addr, pte_t* ptep, unsigned long file_page,
                    unsigned flags, pte_t orig) {
    page* p = nullptr;
    int ret = __do_fault(area, addr, file_page, flags, nullptr, &p);
    if (ret & (FAULT_RES_ERROR | FAULT_RES_NO_PAGE | FAULT_RES_RETRY)) return ret;
    if (!p) return FAULT_RES_SIGBUS;
    if (area->vm_ops->page_mkwrite) {
        unlock_page(p);
        int tmp = do_page_mkwrite(area, p, addr);
        if (!tmp || (tmp & (FAULT_RES_ERROR | FAULT_RES_NO_PAGE))) {
            put_page(p);
            return tmp;
        }
    }
    spin_lock(&mm->table_lock);
    if (*ptep != orig) {
        spin_unlock(&mm->table_lock);
        release_fault_page(p);
        return ret;
    }
    do_set_pte(area, addr, p, ptep, true, false);
    spin_unlock(&mm->table_lock);
    dirty_shared_page(area, p, area->vm_ops->page_mkwrite);
    return ret;
}

// Re-takes table_lock after a sleep holding p locked and referenced: false,
// with p unlocked and released, when the entry changed meanwhile.
bool relock_same_pte(mm_struct* mm, pte_t* ptep, pte_t orig, page* p) {
    spin_lock(&mm->table_lock);
    if (*ptep == orig) return true;
    spin_unlock(&mm->table_lock);
    release_fault_page(p);
    return false;
}

// A write to a present, write-protected entry: reuse the page when this
// entry is its only user, else copy it. Entered with table_lock held.
int do_wp_page(mm_struct* mm, vm_area_struct* area, unsigned long addr, pte_t* ptep, pte_t orig) {
    page* old = vm_normal_page(area, addr, orig);
    bool shared_writable = (area->vm_flags & (AREA_WRITE | AREA_SHARED)) == (AREA_WRITE | AREA_SHARED);
    bool reuse = false;
    page* dirty_shared = nullptr;  // locked, referenced: dirtied once the entry is writable
    bool mkwrite = false;
    int ret = 0;
    if (!old) {
        reuse = shared_writable;
    } else if (PageAnon(old)) {
        // Locked, so that swap-out cannot take the page into the swap
        // cache between the count and the reuse.
        if (!trylock_page(old)) {
            get_page(old);
            spin_unlock(&mm->table_lock);
            lock_page(old);
            if (!relock_same_pte(mm, ptep, orig, old)) return 0;
            put_page(old);  // the entry still holds it
        }
        reuse = reuse_swap_page(old);
        if (reuse) page_move_anon_rmap(old, area, addr);
        unlock_page(old);
    } else if (shared_writable) {
        get_page(old);
        mkwrite = area->vm_ops && area->vm_ops->page_mkwrite;
        if (mkwrite) {
            spin_unlock(&mm->table_lock);
            int tmp = do_page_mkwrite(area, old, addr);
            if (!tmp || (tmp & (FAULT_RES_ERROR | FAULT_RES_NO_PAGE))) {
                put_page(old);
                return tmp;
            }
            if (!relock_same_pte(mm, ptep, orig, old)) return 0;
        }
        dirty_shared = old;
        reuse = true;
    }
    if (reuse) {
        pte_t entry = pte_mkyoung(pte_mkdirty(orig));
        if (area->vm_flags & AREA_WRITE) entry = pte_mkwrite(entry);
        install_pte(area, addr, ptep, entry);
        spin_unlock(&mm->table_lock);
        if (dirty_shared) {
            if (!mkwrite) lock_page(dirty_shared);
            dirty_shared_page(area, dirty_shared, mkwrite);
            put_page(dirty_shared);
        }
        return ret | FAULT_RES_WROTE;
    }

    // Copy.
    if (old) get_page(old);
    spin_unlock(&mm->table_lock);
    page* n = anon_vma_prepare(area) ? nullptr : alloc_user_page(mm);
    if (!n) {
        if (old) put_page(old);
        return FAULT_RES_OOM;
    }
    unsigned long pfn = pte_pfn(orig);
    if (old) copy_user_highpage(n, old, addr, area);
    else if (pfn == zero_pfn()) clear_user_highpage(n, addr);
    else copy_page(page_address(n), pfn_to_virt(pfn));
    SetPageFlag(n, PG_uptodate);

    spin_lock(&mm->table_lock);
    page* drop = n;
    if (*ptep == orig) {
        if (old && !PageAnon(old)) {
            add_rss(mm, RSS_FILE, -1);
            add_rss(mm, RSS_ANON, 1);
        } else if (!old) {
            add_rss(mm, RSS_ANON, 1);
        }
        pte_t entry = pte_mkyoung(pte_mkdirty(mk_pte_pfn(page_to_pfn(n), area->page_prot)));
        if (area->vm_flags & AREA_WRITE) entry = pte_mkwrite(entry);
        // The old translation must be gone before the new page shows, and
        // its lines under the user's colour with it: the old page may be
        // freed and given out again under another colour.
        flush_cache_page(area, addr, pfn);
        ptep_clear_flush(area, addr, ptep);
        page_add_new_anon_rmap(n, area, addr);
        flush_for_exec(area, n);
        install_pte(area, addr, ptep, entry);
        lru_cache_add_active_or_unevictable(n, area);
        // The entry's reference to the old page goes with it.
        if (old && !page_remove_rmap(old)) print_bad_pte(area, addr, orig, old);
        drop = old;
        ret |= FAULT_RES_WROTE;
    }
    spin_unlock(&mm->table_lock);
    if (drop) put_page(drop);
    if (old) {
        // A locked area no longer maps the old page: it may leave the
        // unevictable list, unless another locked area keeps it.
        if ((ret & FAULT_RES_WROTE) && (area->vm_flags & AREA_LOCKED)) {
            lock_page(old);
            munlock_vma_page(old);
            unlock_page(old);
        }
        put_page(old);
    }
    return ret;
}

// A fault on a swap entry: find the page in the swap cache or read it
// back, and map it in place of the entry.
int do_swap_page(mm_struct* mm, vm_area_struct* area, unsigned long addr, pte_t* ptep, unsigned flags, pte_t orig) {
    swap_entry e = pte_to_swp_entry(orig);
    int ret = 0;
    page* p = lookup_swap_cache(e);
    if (!p) {
        p = swapin_readahead(e, gfp_highuser_movable, area, addr);
        if (!p) {
            // Gone meanwhile (another thread brought it in) or no memory.
            spin_lock(&mm->table_lock);
            bool same = *ptep == orig;
            spin_unlock(&mm->table_lock);
            return same ? FAULT_RES_OOM : 0;
        }
        ret = FAULT_RES_MAJOR;
        count_vm_event(PGMAJFAULT);
        __mem_cgroup_count_vm_event(mm, PGMAJFAULT);
    }
    // A page still under I/O is waited for without the map lock when the
    // fault may be retried.
    if (!lock_page_or_retry(p, mm, flags)) {
        put_page(p);
        return ret | FAULT_RES_RETRY;
    }
    if (!PageFlag(p, PG_swapcache) || p->private_ != e.val) {
        unlock_page(p);
        put_page(p);
        return ret;
    }
    // A page read back from swap belongs to the group of whoever maps it.
    if (anon_vma_prepare(area) ||
        (!page_memcg(p) && mem_cgroup_charge_page(p, mm, gfp_kernel, memcg_kind::anon))) {
        unlock_page(p);
        put_page(p);
        return FAULT_RES_OOM;
    }
    spin_lock(&mm->table_lock);
    if (*ptep != orig || !PageFlag(p, PG_uptodate)) {
        bool same = *ptep == orig;
        spin_unlock(&mm->table_lock);
        unlock_page(p);
        put_page(p);
        return same ? FAULT_RES_SIGBUS : ret;
    }
    add_rss(mm, RSS_ANON, 1);
    add_rss(mm, RSS_SWAP, -1);
    pte_t entry = mk_pte_pfn(page_to_pfn(p), area->page_prot);
    bool exclusive = false;
    if ((flags & FR_WRITE) && reuse_swap_page(p)) {
        entry = pte_mkdirty(entry);
        if (area->vm_flags & AREA_WRITE) entry = pte_mkwrite(entry);
        flags &= ~FR_WRITE;
        ret |= FAULT_RES_WROTE;
        exclusive = true;
    }
    entry = pte_mkyoung(entry);
    // The reference from the lookup becomes the entry's.
    do_page_add_anon_rmap(p, area, addr, exclusive);
    install_pte(area, addr, ptep, entry);
    swap_free(e);
    if (vm_swap_full() || (area->vm_flags & AREA_LOCKED) || PageFlag(p, PG_mlocked)) try_to_free_swap(p);
    unlock_page(p);
    if (flags & FR_WRITE) {
        ret |= do_wp_page(mm, area, addr, ptep, entry);
        return (ret & FAULT_RES_ERROR) ? ret & FAULT_RES_ERROR : ret;
    }
    spin_unlock(&mm->table_lock);
    return ret;
}

int handle_pte_fault(mm_struct* mm, vm_area_struct* area, unsigned long addr, pte_t* ptep, unsigned flags) {
    pte_t entry = *static_cast<volatile pte_t*>(ptep);
    if (!pte_present(entry)) {
        if (pte_none(entry)) {
            if (area->vm_ops && area->vm_ops->fault) {
                unsigned long file_page = ((addr - area->area_start) >> PAGE_SHIFT) + area->file_page;
                if (!(flags & FR_WRITE)) return do_read_fault(mm, area, addr, ptep, file_page, flags, entry);
                if (!(area->vm_flags & AREA_SHARED))
                    return do_cow_fault(mm, area, addr, ptep, file_page, flags, entry);
                return do_shared_fault(mm, area, addr, ptep, file_page, flags, entry);
            }
            return do_anonymous_page(mm, area, addr, ptep, flags);
        }
        return do_swap_page(mm, area, addr, ptep, flags, entry);
    }
    spin_lock(&mm->table_lock);
    if (*ptep != entry) {
        spin_unlock(&mm->table_lock);
        return 0;
    }
    if (flags & FR_WRITE) {
        if (!pte_write(entry)) return do_wp_page(mm, area, addr, ptep, entry);
        entry = pte_mkdirty(entry);
    }
    entry = pte_mkyoung(entry);
    if (entry != *ptep) install_pte(area, addr, ptep, entry);
    else if (flags & FR_WRITE) flush_tlb_page(area, addr);
    spin_unlock(&mm->table_lock);
    return 0;
}

}  // namespace

int handle_mm_fault(mm_struct* mm, vm_area_struct* area, unsigned long address, unsigned flags) {
    // A fault may come between preparing a wait and sleeping; what it
    // allocates may reschedule, which must not take the task off the CPU.
    __set_current_state(TASK_RUNNING);
    address &= PAGE_MASK;
    count_vm_event(PGFAULT);
    __mem_cgroup_count_vm_event(mm, PGFAULT);
    pgd_t* dir = pgd_offset(mm->page_dir, address);
    if (pgd_none(*dir) && __pte_alloc(mm, area, dir, address)) return FAULT_RES_OOM;
    // A user fault that meets its group's limit handles the group's OOM
    // once the fault is over (the OOM path); others just fail.
    bool user = flags & FR_FROM_USER;
    if (user) mem_cgroup_oom_enable();
    int ret = handle_pte_fault(mm, area, address, pte_offset(dir, address), flags);
    if (user) {
        mem_cgroup_oom_disable();
        if (!(ret & FAULT_RES_OOM)) mem_cgroup_oom_synchronize(false);
    }
    return ret;
}

// ---- Teardown ----

void tlb_gather_mmu(tlb_gather* tlb, mm_struct* mm, unsigned long start, unsigned long end) {
    tlb->space = mm;
    tlb->whole_space = start == 0 && end == ~0UL;
    tlb->flush_everything = false;
    tlb->only_mapping = nullptr;
    tlb->first_batch = {nullptr, 0, TLB_FIRST_BATCH_SLOTS};
    tlb->current_batch = &tlb->first_batch;
    tlb->extra_batches = 0;
    if (tlb->whole_space) {
        tlb->flush_start = tlb->flush_end = ~0UL;
    } else {
        tlb->flush_start = USER_SPACE_SIZE;
        tlb->flush_end = 0;
    }
}

namespace {

void tlb_widen(tlb_gather* tlb, unsigned long addr) {
    if (tlb->whole_space) return;
    tlb->flush_start = min(tlb->flush_start, addr);
    tlb->flush_end = max(tlb->flush_end, addr + PAGE_SIZE);
}

// Whether a thread of the space may be running on another CPU while this
// one changes its tables: a second user, or a space not the caller's.
bool may_run_elsewhere(mm_struct* mm) {
    int users = atomic_read(&mm->user_count);
    return users > 1 || (users == 1 && mm != current->mm);
}

void tlb_flush_range(tlb_gather* tlb) {
    if (tlb->flush_end) {
        flush_tlb_mm(tlb->space);
        // The range's lines were written back before its entries went, but
        // a thread on the other CPU may have stored through them since:
        // write those back before the pages are freed or read through
        // another colour.
        if ((tlb->first_batch.used || tlb->current_batch != &tlb->first_batch) && may_run_elsewhere(tlb->space))
            flush_cache_mm(tlb->space);
        if (!tlb->whole_space) {
            tlb->flush_start = USER_SPACE_SIZE;
            tlb->flush_end = 0;
        }
    }
}

void tlb_free_pages(tlb_gather* tlb) {
    for (tlb_batch* b = &tlb->first_batch; b && b->used; b = b->next_batch) {
        for (unsigned i = 0; i < b->used; i++) {
            page* p = b->slots()[i];
            // A swap-cache page nobody maps any more need not keep its slot.
            if (PageFlag(p, PG_swapcache) && !page_mapped(p) && !test_and_set_bit(PG_locked, &p->flags)) {
                try_to_free_swap(p);
                unlock_page(p);
            }
            put_page(p);
        }
        b->used = 0;
    }
    tlb->current_batch = &tlb->first_batch;
}

// Room left in the current batch after adding p (0: flush now). A full
// batch moves on to the next, allocated without waiting; when none can
// be had, the caller flushes early.
unsigned __tlb_remove_page(tlb_gather* tlb, page* p) {
    tlb_batch* b = tlb->current_batch;
    b->slots()[b->used++] = p;
    if (b->used < b->capacity) return b->capacity - b->used;
    if (!b->next_batch && tlb->extra_batches < TLB_MAX_EXTRA_BATCHES) {
        auto* n = reinterpret_cast<tlb_batch*>(__get_free_page(gfp_no_warn));
        if (n) {
            *n = {nullptr, 0, TLB_BATCH_PAGE_SLOTS};
            b->next_batch = n;
            tlb->extra_batches++;
        }
    }
    if (!b->next_batch) return 0;
    tlb->current_batch = b->next_batch;
    return tlb->current_batch->capacity;
}

// Zaps [addr, end) of one page table; the address where it stopped.
unsigned long zap_pte_range(tlb_gather* tlb, vm_area_struct* area, pte_t* table, unsigned long addr,
                            unsigned long end) {
    mm_struct* mm = tlb->space;
    int rss[NR_RSS_KINDS] = {};
    bool force_flush = false;
    const bool plain = plain_area(area);
    spin_lock(&mm->table_lock);
    for (; addr < end; addr += PAGE_SIZE) {
        pte_t* ptep = table + pte_index(addr);
        pte_t pte = *ptep;
        if (pte_none(pte)) {
            addr = skip_empty_ptes(table, addr + PAGE_SIZE, end);
            if (addr == end) break;
            ptep = table + pte_index(addr);
            pte = *ptep;
        }
        if (!pte_present(pte)) {
            // Only whole zaps drop swap entries; a file-range zap keeps private copies.
            if (tlb->only_mapping) continue;
            rss[RSS_SWAP]--;
            if (!free_swap_and_cache(pte_to_swp_entry(pte))) print_bad_pte(area, addr, pte, nullptr);
            pte_clear(ptep);
            continue;
        }
        page* p = area_page(area, plain, addr, pte);
        // A file-range zap leaves other pages (private copies) alone.
        if (tlb->only_mapping && p && p->mapping != tlb->only_mapping) continue;
        pte_clear(ptep);
        tlb_widen(tlb, addr);
        if (!p) continue;
        if (PageAnon(p)) {
            rss[RSS_ANON]--;
        } else {
            // Through the mapping, so that writeback finds and counts it.
            if (pte_dirty(pte)) {
                ignore_result(set_page_dirty(p));
                force_flush = true;
            }
            if (pte_young(pte) && !(area->vm_flags & AREA_SEQ_ADVICE)) mark_page_accessed(p);
            rss[RSS_FILE]--;
        }
        if (!page_remove_rmap(p)) print_bad_pte(area, addr, pte, p);
        if (!__tlb_remove_page(tlb, p)) {
            force_flush = true;
            addr += PAGE_SIZE;
            break;
        }
    }
    for (int k = 0; k < NR_RSS_KINDS; k++)
        if (rss[k]) add_rss(mm, static_cast<rss_kind>(k), rss[k]);
    if (force_flush) tlb_flush_range(tlb);
    spin_unlock(&mm->table_lock);
    if (force_flush) tlb_free_pages(tlb);
    return addr;
}

void unmap_page_range(tlb_gather* tlb, vm_area_struct* area, unsigned long addr, unsigned long end) {
    BUG_ON(addr >= end);
    if (!tlb->whole_space) flush_cache_range(area, area->area_start, area->area_end);
    mm_struct* mm = tlb->space;
    while (addr < end) {
        unsigned long next = (addr & PGDIR_MASK) + PGDIR_SIZE;
        if (next - 1 >= end - 1) next = end;
        pgd_t* dir = pgd_offset(mm->page_dir, addr);
        if (pgd_none(*dir) || pgd_bad(*dir)) {
            if (!pgd_none(*dir)) pmd_clear_bad(dir);
            addr = next;
            cond_resched();
            continue;
        }
        addr = zap_pte_range(tlb, area, pte_table(*dir), addr, next);
        cond_resched();
    }
}

}  // namespace

void tlb_flush_mmu(tlb_gather* tlb) {
    tlb_flush_range(tlb);
    tlb_free_pages(tlb);
}

void tlb_finish_mmu(tlb_gather* tlb) {
    tlb_flush_mmu(tlb);
    for (tlb_batch* b = tlb->first_batch.next_batch; b;) {
        tlb_batch* next = b->next_batch;
        free_page(reinterpret_cast<unsigned long>(b));
        b = next;
    }
    tlb->first_batch.next_batch = nullptr;
    tlb->extra_batches = 0;
}

void unmap_vmas(tlb_gather* tlb, vm_area_struct* area, unsigned long start, unsigned long end) {
    for (; area && area->area_start < end; area = area->next_area) {
        unsigned long s = max(start, area->area_start);
        unsigned long e = min(end, area->area_end);
        if (s < e) unmap_page_range(tlb, area, s, e);
    }
}

namespace {

void free_pgd_range(tlb_gather* tlb, unsigned long addr, unsigned long end, unsigned long floor,
                    unsigned long ceiling) {
    addr &= PGDIR_MASK;
    if (addr < floor) {
        addr += PGDIR_SIZE;
        if (!addr) return;
    }
    if (ceiling) {
        ceiling &= PGDIR_MASK;
        if (!ceiling) return;
    }
    if (end - 1 > ceiling - 1) end -= PGDIR_SIZE;
    if (addr > end - 1) return;
    mm_struct* mm = tlb->space;
    for (; addr < end; addr += PGDIR_SIZE) {
        pgd_t* dir = pgd_offset(mm->page_dir, addr);
        if (pgd_none(*dir)) continue;
        if (pgd_bad(*dir)) {
            pmd_clear_bad(dir);
            continue;
        }
        pte_t* table = pte_table(*dir);
        *dir = reinterpret_cast<pgd_t>(invalid_pte_table);
        tlb_widen(tlb, addr);
        atomic_dec(&mm->nr_ptes);
        mod_zone_page_state(page_zone(virt_to_page(table)), NR_PAGETABLE, -1);
        // The table page may still be walked through a stale TLB entry's
        // refill until the flush: free it with the batch.
        if (!__tlb_remove_page(tlb, virt_to_page(table))) tlb_flush_mmu(tlb);
    }
}

}  // namespace

void free_pgtables(tlb_gather* tlb, vm_area_struct* area, unsigned long floor, unsigned long ceiling) {
    while (area) {
        vm_area_struct* next = area->next_area;
        unsigned long addr = area->area_start;
        // Reverse-map walks and unmapping a file reach an area's tables
        // under the anchor's or the file's lock alone: the area leaves
        // both before its tables go.
        unlink_anon_vmas(area);
        unlink_file_vma(area);
        // Neighbours within one directory entry share the walk.
        while (next && next->area_start <= area->area_end + PGDIR_SIZE) {
            area = next;
            next = area->next_area;
            unlink_anon_vmas(area);
            unlink_file_vma(area);
        }
        free_pgd_range(tlb, addr, area->area_end, floor, next ? next->area_start : ceiling);
        area = next;
    }
}

void zap_page_range(vm_area_struct* area, unsigned long start, unsigned long size) {
    mm_struct* mm = area->owner_space;
    unsigned long end = start + size;
    // Pages still in this CPU's add batches are put on their lists first,
    // so that the unmap frees them now.
    lru_add_drain();
    tlb_gather tlb;
    tlb_gather_mmu(&tlb, mm, start, end);
    update_peak_resident(mm);
    for (; area && area->area_start < end; area = area->next_area) {
        unsigned long s = max(start, area->area_start), e = min(end, area->area_end);
        if (s < e) unmap_page_range(&tlb, area, s, e);
    }
    tlb_finish_mmu(&tlb);
}

void zap_page_range_single(vm_area_struct* area, unsigned long start, unsigned long size, const void* only_mapping) {
    mm_struct* mm = area->owner_space;
    unsigned long end = min(start + size, area->area_end);
    start = max(start, area->area_start);
    if (start >= end) return;
    lru_add_drain();
    tlb_gather tlb;
    tlb_gather_mmu(&tlb, mm, start, end);
    tlb.only_mapping = only_mapping;
    update_peak_resident(mm);
    unmap_page_range(&tlb, area, start, end);
    tlb_finish_mmu(&tlb);
}

int zap_vma_ptes(vm_area_struct* area, unsigned long address, unsigned long size) {
    if (address < area->area_start || address + size > area->area_end || !(area->vm_flags & AREA_RAW_FRAMES))
        return -1;
    zap_page_range_single(area, address, size, nullptr);
    return 0;
}

// ---- Fork ----

namespace {

int copy_pte_range(mm_struct* dst, mm_struct* src, pgd_t* dst_dir, pte_t* src_table, vm_area_struct* area,
                   unsigned long addr, unsigned long end) {
    if (pgd_none(*dst_dir) && __pte_alloc(dst, area, dst_dir, addr)) return -ENOMEM;
    pte_t* dst_table = pte_table(*dst_dir);
    bool cow = (area->vm_flags & (AREA_SHARED | AREA_MAY_WRITE)) == AREA_MAY_WRITE;
    const bool plain = plain_area(area);
    while (addr < end) {
        int rss[NR_RSS_KINDS] = {};
        // A swap slot whose count needs room the atomic attempt could not get.
        swap_entry needs_room = {0};
        // Both locks are held for a batch; every 32 units (an empty entry
        // 1, a copied one 8) a due reschedule ends it.
        int progress = 0;
        spin_lock(&dst->table_lock);
        spin_lock(&src->table_lock);
        for (; addr < end; addr += PAGE_SIZE) {
            if (progress >= 32) {
                progress = 0;
                if (need_resched()) break;
            }
            pte_t* sp = src_table + pte_index(addr);
            pte_t pte = *sp;
            if (pte_none(pte)) {
                unsigned long next = skip_empty_ptes(src_table, addr + PAGE_SIZE, end);
                progress += static_cast<int>((next - addr) >> PAGE_SHIFT);
                addr = next - PAGE_SIZE;  // the loop steps to next
                continue;
            }
            progress += 8;
            if (!pte_present(pte)) {
                if (swap_duplicate(pte_to_swp_entry(pte))) {
                    needs_room = pte_to_swp_entry(pte);
                    break;
                }
                mm_join_swap_list(dst, src);
                rss[RSS_SWAP]++;
                dst_table[pte_index(addr)] = pte;
                continue;
            }
            if (cow && pte_write(pte)) {
                pte = pte_wrprotect(pte);
                *sp = pte;
            }
            if (area->vm_flags & AREA_SHARED) pte = pte_mkclean(pte);
            pte = pte_mkold(pte);
            page* p = area_page(area, plain, addr, pte);
            if (p) {
                get_page(p);
                page_dup_rmap(p);
                rss[PageAnon(p) ? RSS_ANON : RSS_FILE]++;
            }
            dst_table[pte_index(addr)] = pte;
        }
        spin_unlock(&src->table_lock);
        spin_unlock(&dst->table_lock);
        for (int k = 0; k < NR_RSS_KINDS; k++)
            if (rss[k]) add_rss(dst, static_cast<rss_kind>(k), rss[k]);
        cond_resched();
        // The entry is copied again once its count has room (the allocation
        // may sleep here).
        if (needs_room.val && add_swap_count_continuation(needs_room, gfp_kernel)) return -ENOMEM;
    }
    return 0;
}

}  // namespace

int copy_page_range(mm_struct* dst, mm_struct* src, vm_area_struct* area) {
    // Without an anchor an area holds no private pages: what it maps comes
    // back from its file (or is the zero page) when the child faults.
    if (!(area->vm_flags & (AREA_HUGE_PAGES | AREA_RAW_FRAMES | AREA_MIXED_FRAMES)) && !area->anon_vma) return 0;
    bool cow = (area->vm_flags & (AREA_SHARED | AREA_MAY_WRITE)) == AREA_MAY_WRITE;
    unsigned long addr = area->area_start, end = area->area_end;
    while (addr < end) {
        unsigned long next = (addr & PGDIR_MASK) + PGDIR_SIZE;
        if (next - 1 >= end - 1) next = end;
        pgd_t* sd = pgd_offset(src->page_dir, addr);
        if (pgd_bad(*sd)) pmd_clear_bad(sd);
        else if (!pgd_none(*sd)) {
            int err = copy_pte_range(dst, src, pgd_offset(dst->page_dir, addr), pte_table(*sd), area, addr, next);
            if (err) return err;
        }
        addr = next;
        cond_resched();
    }
    // The parent's entries lost their write bit: its TLB must forget them.
    if (cow) flush_tlb_range(area, area->area_start, area->area_end);
    return 0;
}
