// The LRU lists of reclaimable pages: each zone's lruvec, the per-CPU
// batches through which pages join them, the accessed marking, and the
// release of a page's last reference, which takes it off its list.
#include <ulvek/bug.h>
#include <ulvek/mm.h>
#include <ulvek/percpu.h>
#include <ulvek/smp.h>
#include <ulvek/swap.h>
#include <ulvek/vmstat.h>

#include "internal.h"
#include "vmscan_internal.h"

namespace {

constinit lruvec zone_lruvecs[MAX_NR_ZONES] = {};

// Pages waiting to join an LRU list, each holding a reference.
struct lru_batch {
    unsigned nr;
    page* pages[PAGEVEC_SIZE];
};
DEFINE_PER_CPU(lru_batch, lru_add_batch);

void add_to_list(lruvec* lv, page* p, lru_list l) {
    list_add(&p->lru, &lv->lists[l]);
    __mod_zone_page_state(lv->z, lru_stat(l), 1);
}

// Moves a batch onto the lists; the batch's references are dropped after.
void drain_batch(lru_batch* b) {
    zone* locked = nullptr;
    unsigned long flags = 0;
    for (unsigned k = 0; k < b->nr; k++) {
        page* p = b->pages[k];
        zone* z = page_zone(p);
        if (z != locked) {
            if (locked) spin_unlock_irqrestore(&locked->lru_list_lock, flags);
            locked = z;
            spin_lock_irqsave(&z->lru_list_lock, flags);
        }
        BUG_ON(PageFlag(p, PG_lru));
        SetPageFlag(p, PG_lru);
        // Pages reclaim can never free (ramfs, locked) go straight to the
        // unevictable list: counted with the file pages they would make
        // every zone look reclaimable for ever.
        if (!page_evictable(p)) {
            ClearPageFlag(p, PG_active);
            SetPageFlag(p, PG_unevictable);
        }
        add_to_list(zone_lruvec(z), p, page_lru(p));
    }
    if (locked) spin_unlock_irqrestore(&locked->lru_list_lock, flags);
    for (unsigned k = 0; k < b->nr; k++) put_page(b->pages[k]);
    b->nr = 0;
}

void drain_cpu_batch(void*) {
    unsigned long flags;
    local_irq_save(flags);
    lru_batch* b = &this_cpu(lru_add_batch);
    lru_batch copy = *b;
    b->nr = 0;
    local_irq_restore(flags);
    drain_batch(&copy);
}

void lruvec_init_all() {
    for (unsigned z = 0; z < MAX_NR_ZONES; z++) {
        lruvec* lv = &zone_lruvecs[z];
        for (auto& l : lv->lists) INIT_LIST_HEAD(&l);
        lv->z = &contig_page_data.node_zones[z];
    }
}

}  // namespace

lruvec* zone_lruvec(zone* z) {
    lruvec* lv = &zone_lruvecs[z - contig_page_data.node_zones];
    // The lists are set up on first use: pages join them only after the
    // zones exist.
    if (unlikely(!lv->z)) lruvec_init_all();
    return lv;
}

lru_list page_lru(const page* p) {
    if (PageFlag(p, PG_unevictable)) return LRU_UNEVICTABLE;
    unsigned l = PageFlag(p, PG_swapbacked) ? LRU_INACTIVE_ANON : LRU_INACTIVE_FILE;
    if (PageFlag(p, PG_active)) l += 1;
    return static_cast<lru_list>(l);
}

void lru_cache_add(page* p) {
    get_page(p);
    unsigned long flags;
    local_irq_save(flags);
    lru_batch* b = &this_cpu(lru_add_batch);
    b->pages[b->nr++] = p;
    if (b->nr == PAGEVEC_SIZE) {
        lru_batch copy = *b;
        b->nr = 0;
        local_irq_restore(flags);
        drain_batch(&copy);
        return;
    }
    local_irq_restore(flags);
}

void lru_cache_add_active(page* p) {
    SetPageFlag(p, PG_active);
    lru_cache_add(p);
}

void lru_add_drain() { drain_cpu_batch(nullptr); }

void lru_add_drain_all() { ignore_result(on_each_cpu(drain_cpu_batch, nullptr, 1)); }

void mark_page_accessed(page* p) {
    if (!PageFlag(p, PG_active) && !PageFlag(p, PG_unevictable) && PageFlag(p, PG_referenced) &&
        PageFlag(p, PG_lru)) {
        // Referenced twice while inactive: promote it.
        zone* z = page_zone(p);
        unsigned long flags;
        spin_lock_irqsave(&z->lru_list_lock, flags);
        if (PageFlag(p, PG_lru) && !PageFlag(p, PG_active) && !PageFlag(p, PG_unevictable)) {
            lruvec* lv = zone_lruvec(z);
            lru_list from = page_lru(p);
            list_del(&p->lru);
            __mod_zone_page_state(z, lru_stat(from), -1);
            SetPageFlag(p, PG_active);
            add_to_list(lv, p, page_lru(p));
            __count_vm_event(PGACTIVATE);
        }
        spin_unlock_irqrestore(&z->lru_list_lock, flags);
        workingset_activation(p);
        ClearPageFlag(p, PG_referenced);
    } else if (!PageFlag(p, PG_referenced)) {
        SetPageFlag(p, PG_referenced);
    }
}

// A page written for reclaim has finished its writeback: move it to the
// tail of its inactive list, where reclaim looks next.
void rotate_reclaimable_page(page* p) {
    if (PageFlag(p, PG_locked) || PageFlag(p, PG_dirty) || PageFlag(p, PG_unevictable) || PageFlag(p, PG_active) ||
        !PageFlag(p, PG_lru))
        return;
    zone* z = page_zone(p);
    unsigned long flags;
    spin_lock_irqsave(&z->lru_list_lock, flags);
    if (PageFlag(p, PG_lru) && !PageFlag(p, PG_active) && !PageFlag(p, PG_unevictable))
        list_move_tail(&p->lru, &zone_lruvec(z)->lists[page_lru(p)]);
    spin_unlock_irqrestore(&z->lru_list_lock, flags);
}

void del_page_from_lru(page* p) {
    zone* z = page_zone(p);
    list_del(&p->lru);
    __mod_zone_page_state(z, lru_stat(page_lru(p)), -1);
}

void add_page_to_lru(page* p) { add_to_list(zone_lruvec(page_zone(p)), p, page_lru(p)); }

void __page_cache_release(page* p) {
    if (!PageFlag(p, PG_lru)) return;
    zone* z = page_zone(p);
    unsigned long flags;
    spin_lock_irqsave(&z->lru_list_lock, flags);
    // Isolation clears the bit under the lock, after taking a reference:
    // with the count at zero no one else can hold the page now.
    if (PageFlag(p, PG_lru)) {
        del_page_from_lru(p);
        ClearPageFlag(p, PG_lru);
    }
    spin_unlock_irqrestore(&z->lru_list_lock, flags);
    ClearPageFlag(p, PG_active);
    ClearPageFlag(p, PG_unevictable);
}
