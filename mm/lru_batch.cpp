// LRU batches: pages joining the LRU lists, rotating to the tail of their
// inactive list, being deactivated or activated wait in small per-CPU
// vectors and are applied in bulk, under one acquisition of a zone's LRU
// lock per run of pages of that zone. Also the two-step accessed rule that
// promotes pages, and the bulk release of page references.
#include <ulvek/bug.h>
#include <ulvek/cpu.h>
#include <ulvek/memcontrol.h>
#include <ulvek/mm.h>
#include <ulvek/mutex.h>
#include <ulvek/pagemap.h>
#include <ulvek/pagevec.h>
#include <ulvek/percpu.h>
#include <ulvek/printk.h>
#include <ulvek/radix-tree.h>
#include <ulvek/smp.h>
#include <ulvek/swap.h>
#include <ulvek/uio.h>
#include <ulvek/vmstat.h>
#include <ulvek/workqueue.h>

#include "internal.h"
#include "vmscan_internal.h"

namespace {

// Each CPU's batches. Pages in them hold a reference owned by the batch.
// The rotate batch is filled from interrupt context (writeback ends), so
// every batch is touched with local interrupts off; a full batch is taken
// out and applied with them on again.
DEFINE_PER_CPU(pagevec, lru_add_pvec);
DEFINE_PER_CPU(pagevec, lru_rotate_pvecs);
DEFINE_PER_CPU(pagevec, lru_deactivate_pvecs);
DEFINE_PER_CPU(pagevec, activate_page_pvecs);
DEFINE_PER_CPU(work_item, lru_add_drain_work);

constexpr unsigned RELEASE_LOCK_BATCH = 32;  // pages between lock breaks

using lru_move_fn = void (*)(page* p, void* arg);

// Calls move on each page with its zone's LRU lock held (kept across runs
// of one zone), then drops the vector's references.
void pagevec_lru_move_fn(pagevec* pv, lru_move_fn move, void* arg) {
    zone* locked = nullptr;
    unsigned long flags = 0;
    for (unsigned k = 0; k < pv->nr; k++) {
        page* p = pv->pages[k];
        zone* z = page_zone(p);
        if (z != locked) {
            if (locked) spin_unlock_irqrestore(&locked->lru_list_lock, flags);
            locked = z;
            spin_lock_irqsave(&z->lru_list_lock, flags);
        }
        move(p, arg);
    }
    if (locked) spin_unlock_irqrestore(&locked->lru_list_lock, flags);
    release_pages(pv->pages, pv->nr, pv->cold);
    pagevec_init(pv, 0);
}

// Puts the page at the head of the list its flags select and counts it as
// recently scanned (and rotated): reclaim weighs anonymous against file
// pages by these counts. Under the zone's LRU lock.
void add_and_note(page* p, bool rotated) {
    lruvec* lv = mem_cgroup_page_lruvec(p, page_zone(p));
    const lru_list l = page_lru(p);
    add_page_to_lru_list(p, lv, l);
    if (l == LRU_UNEVICTABLE) return;
    const int file = l == LRU_INACTIVE_FILE || l == LRU_ACTIVE_FILE;
    lv->scanned_recently[file]++;
    if (rotated) lv->rotated_recently[file]++;
}

bool inactive_evictable_on_lru(const page* p) {
    return PageFlag(p, PG_lru) && !PageFlag(p, PG_active) && !PageFlag(p, PG_unevictable);
}

void __pagevec_lru_add_fn(page* p, void*) {
    BUG_ON(PageFlag(p, PG_lru));
    SetPageFlag(p, PG_lru);
    // Pages reclaim can never free (ramfs, locked) go straight to the
    // unevictable list: counted with the file pages they would make
    // every zone look reclaimable for ever.
    if (!page_evictable(p)) {
        ClearPageFlag(p, PG_active);
        SetPageFlag(p, PG_unevictable);
    }
    // A new page counts as rotated when it starts active.
    add_and_note(p, PageFlag(p, PG_active));
}

void pagevec_move_tail_fn(page* p, void*) {
    if (!inactive_evictable_on_lru(p)) return;
    del_page_from_lru(p);
    add_page_to_lru_tail(p);
    __count_vm_event(PGROTATED);
}

void __activate_page(page* p, void*) {
    if (!inactive_evictable_on_lru(p)) return;
    del_page_from_lru(p);
    SetPageFlag(p, PG_active);
    add_and_note(p, true);
    __count_vm_event(PGACTIVATE);
}

void lru_deactivate_fn(page* p, void*) {
    if (!PageFlag(p, PG_lru) || PageFlag(p, PG_unevictable)) return;
    // Someone is using it: leave it where it is.
    if (page_mapped(p)) return;
    bool active = PageFlag(p, PG_active);
    del_page_from_lru(p);
    ClearPageFlag(p, PG_active);
    ClearPageFlag(p, PG_referenced);
    if (PageFlag(p, PG_writeback) || PageFlag(p, PG_dirty)) {
        // Freed as soon as its write ends (rotated to the tail then).
        add_page_to_lru(p);
        SetPageFlag(p, PG_reclaim);
    } else {
        add_page_to_lru_tail(p);
        __count_vm_event(PGROTATED);
    }
    if (active) __count_vm_event(PGDEACTIVATE);
    // Reclaim's balance between anonymous and file pages sees the move.
    mem_cgroup_page_lruvec(p, page_zone(p))->scanned_recently[!PageFlag(p, PG_swapbacked)]++;
}

void apply_add(pagevec* pv) { pagevec_lru_move_fn(pv, __pagevec_lru_add_fn, nullptr); }

void apply_rotate(pagevec* pv) { pagevec_lru_move_fn(pv, pagevec_move_tail_fn, nullptr); }

void apply_deactivate(pagevec* pv) { pagevec_lru_move_fn(pv, lru_deactivate_fn, nullptr); }
void apply_activate(pagevec* pv) { pagevec_lru_move_fn(pv, __activate_page, nullptr); }

// Appends a referenced page to this CPU's batch; a batch that is full
// afterwards is applied. The add batch instead makes room first, so that
// a new page stays where mark_page_accessed can still find it.
void batch_page(per_cpu_var<pagevec>& batch, page* p, void (*apply)(pagevec*), bool apply_before) {
    unsigned long flags;
    local_irq_save(flags);
    pagevec* pv = &this_cpu(batch);
    pagevec full;
    bool take = false;
    if (apply_before && !pagevec_space(pv)) {
        full = *pv;
        pagevec_init(pv, 0);
        take = true;
    }
    pagevec_add(pv, p);
    if (!apply_before && !pagevec_space(pv)) {
        full = *pv;
        pagevec_init(pv, 0);
        take = true;
    }
    local_irq_restore(flags);
    if (take) apply(&full);
}

// Takes a CPU's batch out to be applied; false when it is empty.
bool take_batch(per_cpu_var<pagevec>& batch, unsigned cpu, pagevec* out) {
    unsigned long flags;
    local_irq_save(flags);
    pagevec* pv = &per_cpu(batch, cpu);
    *out = *pv;
    pagevec_init(pv, 0);
    local_irq_restore(flags);
    return pagevec_count(out) != 0;
}

// A new page that is still in this CPU's add batch becomes active when the
// batch is applied.
void activate_in_add_batch(page* p) {
    unsigned long flags;
    local_irq_save(flags);
    pagevec* pv = &this_cpu(lru_add_pvec);
    for (unsigned k = pv->nr; k-- > 0;) {
        if (pv->pages[k] == p) {
            SetPageFlag(p, PG_active);
            break;
        }
    }
    local_irq_restore(flags);
}

bool cpu_has_batches(unsigned cpu) {
    return pagevec_count(&per_cpu(lru_add_pvec, cpu)) || pagevec_count(&per_cpu(lru_rotate_pvecs, cpu)) ||
           pagevec_count(&per_cpu(lru_deactivate_pvecs, cpu)) || pagevec_count(&per_cpu(activate_page_pvecs, cpu));
}

void lru_add_drain_per_cpu(work_item*) { lru_add_drain(); }

constinit DEFINE_MUTEX(drain_all_mutex);  // guards: lru_add_drain_work of every CPU

}  // namespace

void __lru_cache_add(page* p) {
    get_page(p);
    batch_page(lru_add_pvec, p, apply_add, true);
}

void lru_cache_add(page* p) { __lru_cache_add(p); }

void lru_cache_add_anon(page* p) {
    ClearPageFlag(p, PG_active);
    __lru_cache_add(p);
}

void lru_cache_add_file(page* p) {
    ClearPageFlag(p, PG_active);
    __lru_cache_add(p);
}

void lru_cache_add_active(page* p) {
    SetPageFlag(p, PG_active);
    lru_cache_add(p);
}

namespace {

void add_page_to_unevictable_list(page* p) {
    zone* z = page_zone(p);
    unsigned long flags;
    spin_lock_irqsave(&z->lru_list_lock, flags);
    ClearPageFlag(p, PG_active);
    SetPageFlag(p, PG_unevictable);
    SetPageFlag(p, PG_lru);
    add_page_to_lru_list(p, mem_cgroup_page_lruvec(p, z), LRU_UNEVICTABLE);
    spin_unlock_irqrestore(&z->lru_list_lock, flags);
}

}  // namespace

void lru_cache_add_active_or_unevictable(page* p, vm_area_struct* area) {
    if ((area->vm_flags & (AREA_LOCKED | AREA_SPECIAL_MASK)) != AREA_LOCKED) {
        lru_cache_add_active(p);
        return;
    }
    if (!test_and_set_bit(PG_mlocked, &p->flags)) {
        mod_zone_page_state(page_zone(p), NR_MLOCK, 1);
        count_vm_event(UNEVICTABLE_PGMLOCKED);
    }
    add_page_to_unevictable_list(p);
}

// A page written for reclaim has finished its writeback: move it to the
// tail of its inactive list, where reclaim looks next.
void rotate_reclaimable_page(page* p) {
    if (PageFlag(p, PG_locked) || PageFlag(p, PG_dirty) || !inactive_evictable_on_lru(p)) return;
    get_page(p);
    batch_page(lru_rotate_pvecs, p, apply_rotate, false);
}

void activate_page(page* p) {
    if (!inactive_evictable_on_lru(p)) return;
    get_page(p);
    batch_page(activate_page_pvecs, p, apply_activate, false);
}

void deactivate_page(page* p) {
    if (PageFlag(p, PG_unevictable)) return;
    if (!atomic_inc_not_zero(&p->_count)) return;
    batch_page(lru_deactivate_pvecs, p, apply_deactivate, false);
}

// Twice referenced while inactive, a page is promoted; once, it is only
// marked. So a page read once stays on the inactive list.
void mark_page_accessed(page* p) {
    if (!PageFlag(p, PG_active) && !PageFlag(p, PG_unevictable) && PageFlag(p, PG_referenced)) {
        if (PageFlag(p, PG_lru))
            activate_page(p);
        else
            activate_in_add_batch(p);
        ClearPageFlag(p, PG_referenced);
        if (!PageFlag(p, PG_swapbacked)) workingset_activation(p);
    } else if (!PageFlag(p, PG_referenced)) {
        SetPageFlag(p, PG_referenced);
    }
}

void lru_add_drain_cpu(unsigned cpu) {
    pagevec pv;
    if (take_batch(lru_add_pvec, cpu, &pv)) apply_add(&pv);
    if (take_batch(lru_rotate_pvecs, cpu, &pv)) apply_rotate(&pv);
    if (take_batch(lru_deactivate_pvecs, cpu, &pv)) apply_deactivate(&pv);
    if (take_batch(activate_page_pvecs, cpu, &pv)) apply_activate(&pv);
}

void lru_add_drain() {
    unsigned cpu = get_cpu();
    lru_add_drain_cpu(cpu);
    put_cpu();
}

// Each CPU applies its own batches, from a work item queued on it.
void lru_add_drain_all() {
    mutex_guard g(&drain_all_mutex);
    get_online_cpus();
    cpumask busy;
    cpumask_clear(&busy);
    unsigned cpu;
    for_each_online_cpu(cpu) {
        if (!cpu_has_batches(cpu)) continue;
        work_item* w = &per_cpu(lru_add_drain_work, cpu);
        INIT_WORK(w, lru_add_drain_per_cpu);
        schedule_work_on(cpu, w);
        cpumask_set_cpu(cpu, &busy);
    }
    for_each_cpu(cpu, &busy) flush_work(&per_cpu(lru_add_drain_work, cpu));
    put_online_cpus();
}

void release_pages(page** pages, unsigned nr, bool cold) {
    LIST_HEAD(free);
    zone* locked = nullptr;
    unsigned long flags = 0;
    unsigned under_lock = 0;
    for (unsigned k = 0; k < nr; k++) {
        page* p = pages[k];
        if (PageCompound(p)) {
            if (locked) spin_unlock_irqrestore(&locked->lru_list_lock, flags);
            locked = nullptr;
            put_page(p);
            continue;
        }
        // Let others at the lock now and then.
        if (locked && ++under_lock == RELEASE_LOCK_BATCH) {
            spin_unlock_irqrestore(&locked->lru_list_lock, flags);
            locked = nullptr;
        }
        if (!put_page_testzero(p)) continue;
        if (PageFlag(p, PG_lru)) {
            zone* z = page_zone(p);
            if (z != locked) {
                if (locked) spin_unlock_irqrestore(&locked->lru_list_lock, flags);
                locked = z;
                under_lock = 0;
                spin_lock_irqsave(&z->lru_list_lock, flags);
            }
            del_page_from_lru(p);
            ClearPageFlag(p, PG_lru);
        }
        ClearPageFlag(p, PG_active);
        ClearPageFlag(p, PG_unevictable);
        p->mapping = nullptr;
        p->flags &= ~((1UL << PG_dirty) | (1UL << PG_uptodate) | (1UL << PG_referenced) | (1UL << PG_locked));
        list_add(&p->lru, &free);
    }
    if (locked) spin_unlock_irqrestore(&locked->lru_list_lock, flags);
    // Off the LRU lock, and a run of one group's pages at a time.
    mem_cgroup_uncharge_list(&free);
    free_hot_cold_page_list(&free, cold);
}

void __pagevec_release(pagevec* pv) {
    lru_add_drain();
    release_pages(pv->pages, pv->nr, pv->cold);
    pagevec_init(pv, pv->cold);
}

unsigned pagevec_lookup(pagevec* pv, address_space* mapping, unsigned long start, unsigned count) {
    pv->nr = find_get_pages(mapping, start, min(count, PAGEVEC_SIZE), pv->pages);
    return pv->nr;
}

unsigned pagevec_lookup_tag(pagevec* pv, address_space* mapping, unsigned long* index, unsigned tag,
                            unsigned count) {
    pv->nr = find_get_pages_tag(mapping, index, tag, min(count, PAGEVEC_SIZE), pv->pages);
    return pv->nr;
}

unsigned pagevec_lookup_entries(pagevec* pv, address_space* mapping, unsigned long start, unsigned count,
                                unsigned long* indices) {
    pv->nr = find_get_entries(mapping, start, min(count, PAGEVEC_SIZE), pv->pages, indices);
    return pv->nr;
}

void pagevec_remove_exceptionals(pagevec* pv) {
    unsigned kept = 0;
    for (unsigned k = 0; k < pv->nr; k++)
        if (!radix_tree_exceptional_entry(pv->pages[k])) pv->pages[kept++] = pv->pages[k];
    pv->nr = kept;
}

void put_pages_list(list_link* pages) {
    while (!list_empty(pages)) {
        page* p = list_last_entry(pages, page, lru);
        list_del(&p->lru);
        put_page(p);
    }
}

int get_kernel_pages(const kvec* kiov, int nr_segs, int, page** pages) {
    for (int k = 0; k < nr_segs; k++) {
        if (kiov[k].iov_len != PAGE_SIZE) {
            // Reported where the page-reference helpers have always reported it.
            warn_slowpath_null("mm/swap", 377);
            return k;
        }
        pages[k] = virt_to_page(kiov[k].iov_base);
        get_page(pages[k]);
    }
    return nr_segs;
}

int get_kernel_page(unsigned long start, int write, page** pages) {
    const kvec one = {reinterpret_cast<void*>(start), PAGE_SIZE};
    return get_kernel_pages(&one, 1, write, pages);
}

void __pagevec_lru_add(pagevec* pv) { apply_add(pv); }
