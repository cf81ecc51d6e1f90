// The LRU lists of reclaimable pages: the lruvec of each memory group in
// each zone (the zone's own while there are no groups), putting pages on
// and off them, and the release of a page's last reference, which takes it
// off its list. Pages reach the lists through the batches of lru_batch.cpp.
#include <ulvek/bug.h>
#include <ulvek/memcontrol.h>
#include <ulvek/mm.h>
#include <ulvek/percpu.h>
#include <ulvek/smp.h>
#include <ulvek/swap.h>
#include <ulvek/vmstat.h>

#include "internal.h"
#include "vmscan_internal.h"

namespace {

constinit lruvec zone_lruvecs[MAX_NR_ZONES] = {};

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

namespace {
// The zone's count of the list and the group's follow each page.
void account_lru(lruvec* lv, lru_list l, long delta) {
    __mod_zone_page_state(lv->z, lru_stat(l), delta);
    mem_cgroup_update_lru_size(lv, l, delta);
}
}  // namespace

void add_page_to_lru_list(page* p, lruvec* lv, lru_list l) {
    list_add(&p->lru, &lv->lists[l]);
    account_lru(lv, l, 1);
}

void del_page_from_lru_list(page* p, lruvec* lv, lru_list l) {
    list_del(&p->lru);
    account_lru(lv, l, -1);
}

void del_page_from_lru(page* p) {
    zone* z = page_zone(p);
    del_page_from_lru_list(p, mem_cgroup_page_lruvec(p, z), page_lru(p));
}

void add_page_to_lru(page* p) {
    zone* z = page_zone(p);
    add_page_to_lru_list(p, mem_cgroup_page_lruvec(p, z), page_lru(p));
}

void add_page_to_lru_tail(page* p) {
    lruvec* lv = mem_cgroup_page_lruvec(p, page_zone(p));
    lru_list l = page_lru(p);
    list_add_tail(&p->lru, &lv->lists[l]);
    account_lru(lv, l, 1);
}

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
