// Page reclaim: isolating pages from the LRU lists and deciding their fate,
// the balance between lists, shrinkers of other caches, direct reclaim by
// allocating tasks, and kswapd, the reclaim thread woken when a zone falls
// below its low watermark.
//
// Anonymous pages go to swap through the swap cache and the reverse map;
// mapped file pages (tmpfs ones included, which then go to swap) are
// unmapped through the areas of their file. Without swap areas only the
// file lists are scanned.
#include <ulvek/memcontrol.h>
#include <ulvek/vmpressure.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/fs.h>
#include <ulvek/cpu.h>
#include <ulvek/freezer.h>
#include <ulvek/notifier.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kthread.h>
#include <ulvek/mm.h>
#include <ulvek/pagemap.h>
#include <ulvek/printk.h>
#include <ulvek/rmap.h>
#include <ulvek/rwsem.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/swap.h>
#include <ulvek/vmstat.h>
#include <ulvek/wait.h>

#include <ulvek/backing-dev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/buffer_head.h>
#include <ulvek/writeback.h>

#include "internal.h"
#include "memcontrol_internal.h"
#include "vmscan_internal.h"
#include <ulvek/export.h>

constinit int vm_swappiness = 60;

namespace {

constexpr int DEF_PRIORITY = 12;
constexpr unsigned long SWAP_CLUSTER_MAX = 32;
constexpr int KSWAPD_ZONE_BALANCE_GAP_RATIO = 100;
constexpr unsigned WRITEPAGE_ACTIVATE = 0x80000;

// reclaim_request bits.
constexpr unsigned allow_write_out = 1;
constexpr unsigned allow_unmap = 2;
constexpr unsigned allow_swap = 4;
constexpr unsigned allow_thrash = 8;
constexpr unsigned hibernation_mode = 16;

// Isolation modes.
constexpr unsigned ISOLATE_CLEAN = 1;
constexpr unsigned ISOLATE_UNMAPPED = 2;
constexpr unsigned ISOLATE_ASYNC_MIGRATE = 4;
constexpr unsigned ISOLATE_UNEVICTABLE = 8;

struct reclaim_request {
    unsigned long reclaim_target;
    gfp_t gfp_mask;
    int order;
    int priority;
    unsigned flags;
    unsigned long scanned_count;
    unsigned long reclaimed_count;
    mem_cgroup* target;  // a group at its limit reclaims only its own pages; null: all
};

// The reclaim thread of node 0.
constinit task_struct* kswapd_task = nullptr;
DECLARE_WAIT_QUEUE_HEAD(kswapd_wait);
DECLARE_WAIT_QUEUE_HEAD(pfmemalloc_wait);
constinit int reclaimer_order = 0;
constinit int reclaimer_zone_index = MAX_NR_ZONES - 1;
constinit atomic_t kswapd_balance_runs = {0};

LIST_HEAD(shrinker_list);
DECLARE_RWSEM(shrinker_rwsem);  // guards: shrinker_list

bool is_file_lru(unsigned l) { return l == LRU_INACTIVE_FILE || l == LRU_ACTIVE_FILE; }
bool is_active_lru(unsigned l) { return l == LRU_ACTIVE_ANON || l == LRU_ACTIVE_FILE; }
bool current_is_kswapd() { return current->flags & PF_KSWAPD; }

// A group's lists keep exact sizes. The zone's own (no groups) are
// counted with the per-CPU deltas: a list shorter than the fold threshold
// would otherwise look empty and never be scanned.
unsigned long lru_size(lruvec* lv, lru_list l) {
    if (mem_cgroup_disabled()) return zone_page_state_snapshot(lv->z, lru_stat(l));
    return mem_cgroup_get_lru_size(lv, l);
}

bool mapping_unevictable(const void* m) {
    if (!m || (reinterpret_cast<unsigned long>(m) & PAGE_MAPPING_ANON)) return false;
    return test_bit(AS_UNEVICTABLE, &static_cast<const address_space*>(m)->flags);
}

int __isolate_lru_page(page* p, unsigned mode) {
    if (!PageFlag(p, PG_lru)) return -EINVAL;
    if (PageFlag(p, PG_unevictable) && !(mode & ISOLATE_UNEVICTABLE)) return -EINVAL;
    if (mode & (ISOLATE_CLEAN | ISOLATE_ASYNC_MIGRATE)) {
        if (PageFlag(p, PG_writeback)) return -EBUSY;
        if (PageFlag(p, PG_dirty)) {
            // Migration without blocking can move a dirty page only
            // through its mapping's own migrate operation.
            if (mode & ISOLATE_CLEAN) return -EBUSY;
            address_space* mapping = page_mapping(p);
            if (mapping && (!mapping->a_ops || !mapping->a_ops->migratepage)) return -EBUSY;
        }
    }
    if ((mode & ISOLATE_UNMAPPED) && page_mapped(p)) return -EBUSY;
    if (!atomic_inc_not_zero(&p->_count)) return -EBUSY;
    ClearPageFlag(p, PG_lru);
    return 0;
}

// Takes up to nr_to_scan pages from the tail of one list of one group's
// lruvec; lru_list_lock held. The caller settles the zone's counts.
unsigned long isolate_lru_pages(unsigned long nr_to_scan, lruvec* lv, list_link* dst, unsigned long* nr_scanned,
                                unsigned mode, lru_list l) {
    list_link* src = &lv->lists[l];
    unsigned long taken = 0, scan = 0;
    for (; scan < nr_to_scan && !list_empty(src); scan++) {
        page* p = list_entry(src->prev, page, lru);
        switch (__isolate_lru_page(p, mode)) {
        case 0:
            mem_cgroup_update_lru_size(lv, l, -1);
            list_move(&p->lru, dst);
            taken++;
            break;
        case -EBUSY:
            list_move(&p->lru, src);
            break;
        default:
            BUG();
        }
    }
    *nr_scanned = scan;
    return taken;
}

enum class verdict { activate, keep, reclaim, reclaim_clean };

verdict page_check_references(page* p, mem_cgroup* target) {
    unsigned long vm_flags;
    int referenced_ptes = page_referenced(p, 1, target, &vm_flags);
    // A page of a locked area goes on: the unmap step meets the lock and
    // moves it to the unevictable list.
    if (vm_flags & AREA_LOCKED) return verdict::reclaim;
    bool referenced_page = test_and_clear_bit(PG_referenced, &p->flags);
    if (referenced_ptes) {
        if (PageFlag(p, PG_swapbacked)) return verdict::activate;
        SetPageFlag(p, PG_referenced);
        if (referenced_page || referenced_ptes > 1 || (vm_flags & AREA_EXEC)) return verdict::activate;
        return verdict::keep;
    }
    if (referenced_page && !PageFlag(p, PG_swapbacked)) return verdict::reclaim_clean;
    return verdict::reclaim;
}

// Freezes a locked page's count from 2 (the cache's and ours) to 0 and
// takes it out of its mapping.
bool __remove_mapping(address_space* mapping, page* p, bool reclaimed) {
    bool swap_cache = PageFlag(p, PG_swapcache);
    BUG_ON(!PageFlag(p, PG_locked) || (!swap_cache && p->mapping != mapping));
    spin_lock_irq(&mapping->tree_lock);
    if (atomic_cmpxchg(&p->_count, 2, 0) != 2) {
        spin_unlock_irq(&mapping->tree_lock);
        return false;
    }
    if (PageFlag(p, PG_dirty)) {
        atomic_set(&p->_count, 2);
        spin_unlock_irq(&mapping->tree_lock);
        return false;
    }
    if (swap_cache) {
        swap_entry e = {p->private_};
        __delete_from_swap_cache(p);
        spin_unlock_irq(&mapping->tree_lock);
        swapcache_free(e);
        return true;
    }
    // Only reclaim of file pages leaves a shadow: an invalidated page was not
    // evicted by pressure, a tmpfs tree's exceptional entries are swap slots,
    // and a file being torn down must be left with an empty tree.
    bool shadow = reclaimed && !PageFlag(p, PG_swapbacked) && !test_bit(MAPPING_EXITING, &mapping->flags);
    void (*freepage)(page*) = mapping->a_ops->freepage;
    __delete_from_page_cache(p, shadow ? workingset_eviction(mapping, p) : nullptr);
    spin_unlock_irq(&mapping->tree_lock);
    // What the owner keeps for the page (a directory's names) goes with it.
    if (freepage) freepage(p);
    return true;
}

void free_reclaimed(list_link* list) {
    zone* reset = nullptr;
    while (!list_empty(list)) {
        page* p = list_entry(list->next, page, lru);
        // Reclaim frees here: the zone is not hopeless, though the pages
        // may rest in a CPU's free list for a while.
        if (page_zone(p) != reset) {
            reset = page_zone(p);
            reset_pages_scanned(reset);
        }
        list_del(&p->lru);
        if (p->mem_cgroup) mem_cgroup_uncharge(p);
        p->mapping = nullptr;
        p->flags &= ~page_state_mask;
        free_hot_cold_page(p, true);
    }
}

bool is_page_cache_freeable(page* p) {
    // The cache's reference, the isolation's, and the buffers' if any.
    return atomic_read(&p->_count) - (page_has_private(p) ? 1 : 0) == 2;
}

// A writer may always write to its own device, and kswapd (which may
// write swap) is never held up by a congested one: waiting there would
// stall everyone who waits for kswapd.
bool may_write_to_queue(backing_dev_info* bdi) {
    if (current->flags & PF_SWAPWRITE) return true;
    if (!bdi_write_congested(bdi)) return true;
    return bdi == current->backing_dev_info;
}

backing_dev_info* page_bdi(address_space* mapping) {
    return mapping && mapping->host ? inode_to_bdi(mapping->host) : nullptr;
}

enum class pageout_t { keep, activate, written, clean };

pageout_t pageout(page* p, address_space* mapping) {
    if (!is_page_cache_freeable(p)) return pageout_t::keep;
    if (!mapping) {
        // Truncated while its buffers were busy: the buffers are all that
        // keeps it, and it holds no data anyone can reach.
        if (page_has_private(p) && try_to_free_buffers(p)) {
            ClearPageFlag(p, PG_dirty);
            pr_info("vmscan: %s: orphaned page\n", "pageout");
            return pageout_t::clean;
        }
        return pageout_t::keep;
    }
    if (!mapping->a_ops || !mapping->a_ops->writepage) return pageout_t::activate;
    backing_dev_info* bdi = page_bdi(mapping);
    if (bdi && !may_write_to_queue(bdi)) return pageout_t::keep;
    // A swap-cache page's mapping word is its anchor, not a file's
    // mapping: no dirty accounting to settle.
    bool was_dirty = PageFlag(p, PG_swapcache) ? test_and_clear_bit(PG_dirty, &p->flags) : clear_page_dirty_for_io(p);
    if (!was_dirty) return pageout_t::clean;
    SetPageFlag(p, PG_reclaim);
    wb_control wbc = {32, 0, 0, WB_RANGE_MAX, SYNC_NO_WAIT, WBC_FROM_RECLAIM};
    int res = mapping->a_ops->writepage(p, &wbc);
    if (res < 0) {
        // The writer unlocked the page: relocked, it cannot leave the file
        // (nor the file go) while the error is recorded, and a page gone
        // from it tells its old mapping nothing.
        lock_page(p);
        if (page_mapping(p) == mapping) mapping_set_error(mapping, res);
        unlock_page(p);
    }
    if (res == static_cast<int>(WRITEPAGE_ACTIVATE)) {
        ClearPageFlag(p, PG_reclaim);
        return pageout_t::activate;
    }
    if (!PageFlag(p, PG_writeback)) ClearPageFlag(p, PG_reclaim);
    __inc_zone_state(page_zone(p), NR_VMSCAN_WRITE);
    return pageout_t::written;
}

// The mapping a locked page is reclaimed from: the swap cache for a page
// in it (a tmpfs page moves there on its way out), none for an anonymous
// page not yet in it.
address_space* reclaim_mapping(page* p) {
    if (PageFlag(p, PG_swapcache)) return swap_address_space({p->private_});
    if (PageAnon(p)) return nullptr;
    return static_cast<address_space*>(p->mapping);
}

// Whether a page counts as dirty or under writeback for throttling.
// Anonymous pages never do: their writes are reclaim's own.
void page_check_dirty_writeback(page* p, bool* dirty, bool* writeback) {
    if (PageFlag(p, PG_swapbacked)) {
        *dirty = *writeback = false;
        return;
    }
    *dirty = PageFlag(p, PG_dirty);
    *writeback = PageFlag(p, PG_writeback);
    if (!page_has_private(p)) return;
    auto* mapping = static_cast<address_space*>(p->mapping);
    if (mapping && !PageAnon(p) && mapping->a_ops && mapping->a_ops->is_dirty_writeback)
        mapping->a_ops->is_dirty_writeback(p, dirty, writeback);
}

struct reclaim_counts {
    unsigned long dirty;           // dirty or under writeback
    unsigned long unqueued_dirty;  // dirty, no write started yet
    unsigned long congested;       // on a congested device, or written for reclaim and still in flight
    unsigned long writeback;       // under writeback, now marked for reclaim
    unsigned long immediate;       // written for reclaim and met again by kswapd
};

bool global_reclaim(const reclaim_request* req) { return !req->target; }

// Decides the fate of each isolated page of `list`. Survivors go back on
// `list`; the counts say how much of it waits for writes.
unsigned long shrink_page_list(list_link* list, zone* z, reclaim_request* req, unsigned unmap_flags,
                               reclaim_counts* counts, bool force_reclaim) {
    LIST_HEAD(ret_pages);
    LIST_HEAD(free_pages);
    unsigned long nr_reclaimed = 0, pgactivate = 0;
    reclaim_counts c = {};
    while (!list_empty(list)) {
        cond_resched();
        page* p = list_entry(list->prev, page, lru);
        list_del(&p->lru);
        address_space* mapping;
        bool may_enter_fs, dirty, writeback;
        verdict v = verdict::reclaim_clean;
        if (!trylock_page(p)) goto keep;
        req->scanned_count++;
        if (!page_evictable(p)) goto cull_mlocked;
        if (!(req->flags & allow_unmap) && page_mapped(p)) goto keep_locked;
        // A mapped page costs its mappings too: double the slab pressure.
        if (page_mapped(p) || PageFlag(p, PG_swapcache)) req->scanned_count++;
        may_enter_fs = (req->gfp_mask & gfp_may_fs) || (PageFlag(p, PG_swapcache) && (req->gfp_mask & gfp_may_io));

        page_check_dirty_writeback(p, &dirty, &writeback);
        if (dirty || writeback) c.dirty++;
        if (dirty && !writeback) c.unqueued_dirty++;
        mapping = page_mapping(p);
        if ((mapping && page_bdi(mapping) && bdi_write_congested(page_bdi(mapping))) ||
            (writeback && PageFlag(p, PG_reclaim)))
            c.congested++;

        if (PageFlag(p, PG_writeback)) {
            if (current_is_kswapd() && PageFlag(p, PG_reclaim) && test_bit(ZONE_WRITEBACK, &z->flags)) {
                // kswapd meets pages it asked for once more: the device
                // is behind, and the caller backs off.
                c.immediate++;
                goto keep_locked;
            }
            if (global_reclaim(req) || !PageFlag(p, PG_reclaim) || !(req->gfp_mask & gfp_may_io)) {
                // Freed as soon as its write ends: the end of writeback
                // moves it to the tail, where the next scan finds it.
                SetPageFlag(p, PG_reclaim);
                c.writeback++;
                goto keep_locked;
            }
            // A group at its limit has only its own pages to free.
            wait_on_page_writeback(p);
        }

        if (!force_reclaim) {
            v = page_check_references(p, req->target);
            if (v == verdict::activate) goto activate_locked;
            if (v == verdict::keep) goto keep_locked;
        }

        // An anonymous page gets a swap slot and joins the swap cache.
        if (PageAnon(p) && !PageFlag(p, PG_swapcache)) {
            if (!(req->gfp_mask & gfp_may_io)) goto keep_locked;
            if (!add_to_swap(p)) goto activate_locked;
            may_enter_fs = true;
        }
        mapping = reclaim_mapping(p);

        if (page_mapped(p) && mapping) {
            switch (try_to_unmap(p, unmap_flags)) {
            case RMAP_FAIL:
                goto activate_locked;
            case RMAP_AGAIN:
                goto keep_locked;
            case RMAP_MLOCK:
                goto cull_mlocked;
            case RMAP_SUCCESS:
                break;
            }
        }

        if (PageFlag(p, PG_dirty)) {
            // Writing one file page at a time from reclaim seeks the disk
            // to death and may overrun the stack of a direct reclaimer:
            // the flushers write it, and it goes when the write ends.
            // Only kswapd, on a zone whose tail is all unqueued dirty
            // pages, writes them itself.
            if (!PageFlag(p, PG_swapbacked) && (!current_is_kswapd() || !test_bit(ZONE_DIRTY, &z->flags))) {
                mod_zone_page_state(z, NR_VMSCAN_IMMEDIATE, 1);
                SetPageFlag(p, PG_reclaim);
                goto keep_locked;
            }
            if (v == verdict::reclaim_clean || !may_enter_fs || !(req->flags & allow_write_out)) goto keep_locked;
            switch (pageout(p, mapping)) {
            case pageout_t::keep:
                goto keep_locked;
            case pageout_t::activate:
                goto activate_locked;
            case pageout_t::written:
                // The write path unlocked the page: from here it may
                // belong to anyone until we hold its lock again.
                if (PageFlag(p, PG_writeback) || PageFlag(p, PG_dirty)) goto keep;
                if (!trylock_page(p)) goto keep;
                if (PageFlag(p, PG_dirty) || PageFlag(p, PG_writeback) || page_mapped(p)) goto keep_locked;
                mapping = reclaim_mapping(p);
                break;
            case pageout_t::clean:
                break;
            }
        }

        // Clean buffers (or a file system's private data) hold a
        // reference of their own: release them, or the page cannot go.
        if (page_has_private(p)) {
            if (!try_to_release_page(p, req->gfp_mask)) goto activate_locked;
            if (!mapping && atomic_read(&p->_count) == 1) {
                // Truncated meanwhile: ours is the last reference.
                unlock_page(p);
                if (put_page_testzero(p)) goto free_it;
                // A racing lookup holds it and frees it when done.
                nr_reclaimed++;
                continue;
            }
        }

        if (!mapping || !__remove_mapping(mapping, p, true)) goto keep_locked;
        // Nobody else can see the page any more.
        ClearPageFlag(p, PG_locked);
    free_it:
        nr_reclaimed++;
        list_add(&p->lru, &free_pages);
        continue;
    cull_mlocked:
        if (PageFlag(p, PG_swapcache)) try_to_free_swap(p);
        unlock_page(p);
        putback_lru_page(p);
        continue;
    activate_locked:
        // A page swap cannot take any more need not keep its slot.
        if (PageFlag(p, PG_swapcache) && vm_swap_full()) try_to_free_swap(p);
        SetPageFlag(p, PG_active);
        pgactivate++;
    keep_locked:
        unlock_page(p);
    keep:
        list_add(&p->lru, &ret_pages);
    }
    free_reclaimed(&free_pages);
    list_splice(&ret_pages, list);
    __count_vm_events(PGACTIVATE, pgactivate);
    if (counts) {
        counts->dirty += c.dirty;
        counts->unqueued_dirty += c.unqueued_dirty;
        counts->congested += c.congested;
        counts->writeback += c.writeback;
        counts->immediate += c.immediate;
    }
    return nr_reclaimed;
}

// Puts an isolated page back on its list (lru_list_lock held) and drops
// the isolation reference; if that was the last one, the page goes to
// `to_free` instead.
void return_isolated_page(page* p, list_link* to_free) {
    SetPageFlag(p, PG_lru);
    add_page_to_lru(p);
    if (put_page_testzero(p)) {
        // Off the list its flags chose, before they change: the counts
        // follow the flags.
        del_page_from_lru(p);
        ClearPageFlag(p, PG_lru);
        ClearPageFlag(p, PG_active);
        list_add(&p->lru, to_free);
    }
}

// Returns isolated pages to their lists; pages whose last reference this
// drops are collected on `list` for freeing.
void putback_inactive_pages(lruvec* lv, list_link* list) {
    zone* z = lv->z;
    LIST_HEAD(pages_to_free);
    while (!list_empty(list)) {
        page* p = list_entry(list->prev, page, lru);
        list_del(&p->lru);
        if (!page_evictable(p)) {
            spin_unlock_irq(&z->lru_list_lock);
            putback_lru_page(p);
            spin_lock_irq(&z->lru_list_lock);
            continue;
        }
        lru_list l = page_lru(p);
        return_isolated_page(p, &pages_to_free);
        if (is_active_lru(l)) lv->rotated_recently[is_file_lru(l)]++;
    }
    list_splice(&pages_to_free, list);
}

// A flusher or file server writing to an uncongested device goes on: it
// is the one that cleans pages for everyone else.
bool current_may_throttle() {
    return !(current->flags & PF_LESS_THROTTLE) || !current->backing_dev_info ||
           bdi_write_congested(current->backing_dev_info);
}

// Many direct reclaimers at once can isolate a whole list and find nothing
// left to scan: the zone then looks hopeless and the OOM killer runs. Those
// that may enter the file system and do I/O are held back sooner, so that
// the ones that may not (the file system's own, freeing its locks) get
// through.
bool too_many_isolated(zone* z, bool file, const reclaim_request* req) {
    if (current_is_kswapd() || !global_reclaim(req)) return false;
    unsigned long inactive = zone_page_state(z, file ? NR_INACTIVE_FILE : NR_INACTIVE_ANON);
    unsigned long isolated = zone_page_state(z, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON);
    if ((req->gfp_mask & (gfp_may_io | gfp_may_fs)) == (gfp_may_io | gfp_may_fs)) inactive >>= 3;
    return isolated > inactive;
}

unsigned long shrink_inactive_list(unsigned long nr_to_scan, lruvec* lv, reclaim_request* req, lru_list l) {
    zone* z = lv->z;
    bool file = is_file_lru(l);
    LIST_HEAD(page_list);
    unsigned long nr_scanned;
    while (unlikely(too_many_isolated(z, file, req))) {
        congestion_wait(BLK_RW_ASYNC, HZ / 10);
        // A task being killed reports progress, so that it exits promptly.
        if (fatal_signal_pending(current)) return SWAP_CLUSTER_MAX;
    }
    unsigned mode = (req->flags & allow_unmap ? 0 : ISOLATE_UNMAPPED) | (req->flags & allow_write_out ? 0 : ISOLATE_CLEAN);
    lru_add_drain();
    spin_lock_irq(&z->lru_list_lock);
    unsigned long taken = isolate_lru_pages(nr_to_scan, lv, &page_list, &nr_scanned, mode, l);
    __mod_zone_page_state(z, lru_stat(l), -static_cast<long>(taken));
    __mod_zone_page_state(z, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, taken);
    bool movable = zone_idx(z) == ZONE_MOVABLE;
    bool global = !req->target;
    if (global) {
        add_pages_scanned(z, nr_scanned);
        if (current_is_kswapd()) __count_vm_events(movable ? PGSCAN_KSWAPD_MOVABLE : PGSCAN_KSWAPD_NORMAL, nr_scanned);
        else __count_vm_events(movable ? PGSCAN_DIRECT_MOVABLE : PGSCAN_DIRECT_NORMAL, nr_scanned);
    }
    spin_unlock_irq(&z->lru_list_lock);
    if (!taken) return 0;

    reclaim_counts c = {};
    unsigned long nr_reclaimed = shrink_page_list(&page_list, z, req, UNMAP_FOR_RECLAIM, &c, false);

    spin_lock_irq(&z->lru_list_lock);
    lv->scanned_recently[file] += taken;
    if (global && current_is_kswapd())
        __count_vm_events(movable ? PGSTEAL_KSWAPD_MOVABLE : PGSTEAL_KSWAPD_NORMAL, nr_reclaimed);
    else if (global)
        __count_vm_events(movable ? PGSTEAL_DIRECT_MOVABLE : PGSTEAL_DIRECT_NORMAL, nr_reclaimed);
    putback_inactive_pages(lv, &page_list);
    __mod_zone_page_state(z, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, -static_cast<long>(taken));
    spin_unlock_irq(&z->lru_list_lock);
    free_reclaimed(&page_list);

    // Every page taken was under writeback: kswapd waits for writes
    // instead of scanning faster than the device can clean.
    if (c.writeback && c.writeback == taken) set_bit(ZONE_WRITEBACK, &z->flags);
    if (global) {
        if (c.dirty && c.dirty == c.congested) set_bit(ZONE_CONGESTED, &z->flags);
        // The tail is nothing but dirty pages no flusher has reached:
        // kswapd writes them itself.
        if (c.unqueued_dirty == taken) set_bit(ZONE_DIRTY, &z->flags);
        if (c.immediate && current_may_throttle()) congestion_wait(BLK_RW_ASYNC, HZ / 10);
    }
    if (!(req->flags & hibernation_mode) && !current_is_kswapd() && current_may_throttle())
        ignore_result(wait_iff_congested(z, BLK_RW_ASYNC, HZ / 10));
    return nr_reclaimed;
}

void shrink_active_list(unsigned long nr_to_scan, lruvec* lv, reclaim_request* req, lru_list l) {
    zone* z = lv->z;
    bool file = is_file_lru(l);
    LIST_HEAD(hold);
    LIST_HEAD(active);
    LIST_HEAD(inactive);
    unsigned long nr_scanned;
    unsigned mode = (req->flags & allow_unmap ? 0 : ISOLATE_UNMAPPED) | (req->flags & allow_write_out ? 0 : ISOLATE_CLEAN);
    lru_add_drain();
    spin_lock_irq(&z->lru_list_lock);
    unsigned long taken = isolate_lru_pages(nr_to_scan, lv, &hold, &nr_scanned, mode, l);
    if (!req->target) add_pages_scanned(z, nr_scanned);
    lv->scanned_recently[file] += taken;
    __count_vm_events(zone_idx(z) == ZONE_MOVABLE ? PGREFILL_MOVABLE : PGREFILL_NORMAL, nr_scanned);
    __mod_zone_page_state(z, lru_stat(l), -static_cast<long>(taken));
    __mod_zone_page_state(z, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, taken);
    spin_unlock_irq(&z->lru_list_lock);

    unsigned long rotated = 0, moved_inactive = 0;
    while (!list_empty(&hold)) {
        cond_resched();
        page* p = list_entry(hold.prev, page, lru);
        list_del(&p->lru);
        if (!page_evictable(p)) {
            putback_lru_page(p);
            continue;
        }
        // Too many buffer heads: shed those of pages passing by.
        if (unlikely(buffer_heads_over_limit) && page_has_private(p) && trylock_page(p)) {
            if (page_has_private(p)) ignore_result(try_to_release_page(p, 0));
            unlock_page(p);
        }
        unsigned long vm_flags;
        if (page_referenced(p, 0, req->target, &vm_flags)) {
            rotated++;
            // Program text in use stays: a few such pages are worth much.
            if ((vm_flags & AREA_EXEC) && !PageFlag(p, PG_swapbacked)) {
                list_add(&p->lru, &active);
                continue;
            }
        }
        ClearPageFlag(p, PG_active);
        list_add(&p->lru, &inactive);
    }

    spin_lock_irq(&z->lru_list_lock);
    lv->rotated_recently[file] += rotated;
    LIST_HEAD(to_free);
    list_link* sources[] = {&active, &inactive};
    for (list_link* src : sources) {
        while (!list_empty(src)) {
            page* p = list_entry(src->prev, page, lru);
            list_del(&p->lru);
            return_isolated_page(p, &to_free);
            if (src == &inactive) moved_inactive++;
        }
    }
    __count_vm_events(PGDEACTIVATE, moved_inactive);
    __mod_zone_page_state(z, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, -static_cast<long>(taken));
    spin_unlock_irq(&z->lru_list_lock);
    free_reclaimed(&to_free);
}

bool inactive_list_is_low(lruvec* lv, lru_list inactive) {
    if (inactive == LRU_INACTIVE_ANON) {
        if (total_swap_pages <= 0) return false;
        if (!mem_cgroup_disabled()) return mem_cgroup_inactive_anon_is_low(lv);
        return lru_size(lv, LRU_INACTIVE_ANON) * lv->z->inactive_ratio < lru_size(lv, LRU_ACTIVE_ANON);
    }
    return lru_size(lv, LRU_INACTIVE_FILE) < lru_size(lv, LRU_ACTIVE_FILE);
}

unsigned long shrink_list(lru_list l, unsigned long nr, lruvec* lv, reclaim_request* req) {
    if (is_active_lru(l)) {
        if (inactive_list_is_low(lv, static_cast<lru_list>(l - 1))) shrink_active_list(nr, lv, req, l);
        return 0;
    }
    return shrink_inactive_list(nr, lv, req, l);
}

// How much of each evictable list to scan at this priority.
void get_scan_count(lruvec* lv, int swappiness, reclaim_request* req, unsigned long* nr, unsigned long* lru_pages) {
    zone* z = lv->z;
    bool global = !req->target;
    // A group's reclaim, and kswapd on a zone that looks hopeless or on a
    // removed group's lists, look at small lists too.
    bool force_scan = !global || (current_is_kswapd() && (!zone_reclaimable(z) || !mem_cgroup_lruvec_online(lv)));
    enum { SCAN_EQUAL, SCAN_FRACT, SCAN_ANON, SCAN_FILE } mode;
    unsigned long fraction[2] = {0, 0}, denominator = 1;
    if (!(req->flags & allow_swap) || atomic_read(&nr_swap_pages) <= 0) {
        mode = SCAN_FILE;
    } else if (!global && !swappiness) {
        mode = SCAN_FILE;
    } else if (!req->priority && swappiness) {
        mode = SCAN_EQUAL;
    } else if (global && zone_page_state(z, NR_FREE_PAGES) + zone_page_state(z, NR_ACTIVE_FILE) +
                                  zone_page_state(z, NR_INACTIVE_FILE) <=
                              static_cast<long>(high_wmark_pages(z))) {
        mode = SCAN_ANON;
    } else if (lru_size(lv, LRU_INACTIVE_FILE) >= lru_size(lv, LRU_ACTIVE_FILE)) {
        // Enough inactive page cache: spare the anonymous working set.
        mode = SCAN_FILE;
    } else {
        mode = SCAN_FRACT;
        unsigned long anon_prio = static_cast<unsigned long>(swappiness), file_prio = 200 - anon_prio;
        unsigned long anon = lru_size(lv, LRU_ACTIVE_ANON) + lru_size(lv, LRU_INACTIVE_ANON);
        unsigned long file = lru_size(lv, LRU_ACTIVE_FILE) + lru_size(lv, LRU_INACTIVE_FILE);
        spin_lock_irq(&z->lru_list_lock);
        for (int t = 0; t < 2; t++) {
            if (lv->scanned_recently[t] > (t ? file : anon) / 4) {
                lv->scanned_recently[t] /= 2;
                lv->rotated_recently[t] /= 2;
            }
        }
        unsigned long ap = anon_prio * (lv->scanned_recently[0] + 1) / (lv->rotated_recently[0] + 1);
        unsigned long fp = file_prio * (lv->scanned_recently[1] + 1) / (lv->rotated_recently[1] + 1);
        spin_unlock_irq(&z->lru_list_lock);
        fraction[0] = ap;
        fraction[1] = fp;
        denominator = ap + fp + 1;
    }
    for (int pass = 0; pass < 2; pass++) {
        *lru_pages = 0;
        bool some_scanned = false;
        for (unsigned l = 0; l < LRU_UNEVICTABLE; l++) {
            bool file = is_file_lru(l);
            unsigned long size = lru_size(lv, static_cast<lru_list>(l));
            unsigned long scan = size >> req->priority;
            if (!scan && pass && force_scan) scan = min(size, SWAP_CLUSTER_MAX);
            switch (mode) {
            case SCAN_EQUAL:
                break;
            case SCAN_FRACT:
                scan = static_cast<unsigned long>(static_cast<u64>(scan) * fraction[file] / denominator);
                break;
            case SCAN_FILE:
            case SCAN_ANON:
                if ((mode == SCAN_FILE) != file) size = scan = 0;
                break;
            }
            *lru_pages += size;
            nr[l] = scan;
            some_scanned |= scan != 0;
        }
        if (some_scanned) break;
    }
}

void shrink_lruvec(lruvec* lv, int swappiness, reclaim_request* req, unsigned long* lru_pages) {
    unsigned long nr[NR_LRU_LISTS] = {};
    get_scan_count(lv, swappiness, req, nr, lru_pages);
    unsigned long targets[NR_LRU_LISTS];
    memcpy(targets, nr, sizeof(nr));
    // Direct reclaim's first, gentlest pass scans its whole share.
    bool scan_adjusted = !req->target && !current_is_kswapd() && req->priority == DEF_PRIORITY;
    unsigned long nr_reclaimed = 0;
    while (nr[LRU_INACTIVE_ANON] || nr[LRU_ACTIVE_FILE] || nr[LRU_INACTIVE_FILE]) {
        for (unsigned l = 0; l < LRU_UNEVICTABLE; l++) {
            if (!nr[l]) continue;
            unsigned long n = min(nr[l], SWAP_CLUSTER_MAX);
            nr[l] -= n;
            nr_reclaimed += shrink_list(static_cast<lru_list>(l), n, lv, req);
        }
        cond_resched();
        if (nr_reclaimed < req->reclaim_target || scan_adjusted) continue;
        if (!scan_proportionally(nr, targets)) break;
        scan_adjusted = true;
    }
    req->reclaimed_count += nr_reclaimed;
    if (inactive_list_is_low(lv, LRU_INACTIVE_ANON)) shrink_active_list(SWAP_CLUSTER_MAX, lv, req, LRU_ACTIVE_ANON);
    // Pages in flight beyond the dirty limit: let the device catch up
    // before taking more.
    throttle_vm_writeout(req->gfp_mask);
}

// Each group under the target (every group for global reclaim, the root
// with its own pages first) gives its share of this zone: its lists are
// scanned by their own sizes at this priority, with its own swappiness.
// A group's reclaim stops at its target; global reclaim goes round all.
bool shrink_zone(zone* z, reclaim_request* req, bool is_classzone) {
    unsigned long reclaimed = req->reclaimed_count, scanned = req->scanned_count;
    unsigned long zone_lru_pages = 0;
    if (mem_cgroup_disabled()) {
        shrink_lruvec(zone_lruvec(z), vm_swappiness, req, &zone_lru_pages);
    } else {
        mem_cgroup* root = req->target;
        memcg_reclaim_cookie cookie = {z, req->priority, 0};
        for (mem_cgroup* memcg = mem_cgroup_iter(root, nullptr, &cookie); memcg;
             memcg = mem_cgroup_iter(root, memcg, &cookie)) {
            if (mem_cgroup_low(root, memcg)) {
                if (!(req->flags & allow_thrash)) continue;
                mem_cgroup_events(memcg, MEMCG_LOW, 1);
            }
            unsigned long lru_pages = 0;
            shrink_lruvec(mem_cgroup_zone_lruvec(z, memcg), mem_cgroup_swappiness(memcg), req, &lru_pages);
            zone_lru_pages += lru_pages;
            if (req->target && req->reclaimed_count >= req->reclaim_target) {
                mem_cgroup_iter_break(root, memcg);
                break;
            }
        }
    }
    if (is_classzone && !req->target) {
        // What counts is the frames the caches gave back, not their objects.
        ignore_result(shrink_slab(req->gfp_mask, 0, nullptr, req->scanned_count - scanned, zone_lru_pages));
    }
    // Slab frames freed meanwhile, by the shrinkers or by the pages that
    // held buffers, count as reclaimed.
    if (reclaim_tally* tally = current->reclaim_state) {
        req->reclaimed_count += tally->reclaimed_slab;
        tally->reclaimed_slab = 0;
    }
    // The pressure report counts the slab frames given back too.
    vmpressure(req->gfp_mask, req->target, req->scanned_count - scanned, req->reclaimed_count - reclaimed);
    return req->reclaimed_count > reclaimed;
}

// kswapd keeps some anonymous pages inactive in every group, so that
// reclaim finds candidates once it turns to them.
void age_active_anon(zone* z, reclaim_request* req) {
    if (total_swap_pages <= 0) return;
    if (mem_cgroup_disabled()) {
        lruvec* lv = zone_lruvec(z);
        if (inactive_list_is_low(lv, LRU_INACTIVE_ANON)) shrink_active_list(SWAP_CLUSTER_MAX, lv, req, LRU_ACTIVE_ANON);
        return;
    }
    for (mem_cgroup* memcg = mem_cgroup_iter(nullptr, nullptr); memcg; memcg = mem_cgroup_iter(nullptr, memcg)) {
        lruvec* lv = mem_cgroup_zone_lruvec(z, memcg);
        if (inactive_list_is_low(lv, LRU_INACTIVE_ANON)) shrink_active_list(SWAP_CLUSTER_MAX, lv, req, LRU_ACTIVE_ANON);
    }
}

// Global reclaim first takes pages from the groups furthest over their soft limits.
void soft_limit_reclaim(zone* z, reclaim_request* req) {
    unsigned long scanned = 0;
    req->reclaimed_count += mem_cgroup_soft_limit_reclaim(z, req->order, req->gfp_mask, &scanned);
    req->scanned_count += scanned;
}

// The zones of the zonelist usable by the flags, highest first.
bool shrink_zones(zonelist* zl, reclaim_request* req) {
    bool progress = false;
    // Buffer heads live in low memory: with too many of them, reclaim the
    // higher zones too, whose pages hold them.
    gfp_t orig_mask = req->gfp_mask;
    if (buffer_heads_over_limit) req->gfp_mask |= gfp_zone_high;
    int high = gfp_zone(req->gfp_mask);
    int classzone = -1;
    for (zoneref* zr = zl->refs; zr->z; ++zr)
        if (zr->zone_idx <= high && populated_zone(zr->z)) classzone = max(classzone, zr->zone_idx);
    for (zoneref* zr = zl->refs; zr->z; ++zr) {
        zone* z = zr->z;
        if (zr->zone_idx > high || !populated_zone(z)) continue;
        // Whether a zone looks hopeless is global reclaim's concern: a
        // group's reclaim goes after its own pages wherever they lie.
        bool global = !req->target;
        if (global) {
            if (req->priority != DEF_PRIORITY && !zone_reclaimable(z)) continue;
            unsigned long reclaimed = req->reclaimed_count;
            soft_limit_reclaim(z, req);
            if (req->reclaimed_count > reclaimed) progress = true;
        }
        if (shrink_zone(z, req, zr->zone_idx == classzone)) progress = true;
        if (global && zone_reclaimable(z)) progress = true;
    }
    req->gfp_mask = orig_mask;
    return progress;
}

unsigned long do_try_to_free_pages(zonelist* zl, reclaim_request* req) {
    unsigned long total_scanned = 0;
    bool any_reclaimable = false;
    int start_priority = req->priority;
retry:
    if (!req->target) count_vm_event(ALLOCSTALL);
    do {
        vmpressure_prio(req->gfp_mask, req->target, req->priority);
        req->scanned_count = 0;
        any_reclaimable = shrink_zones(zl, req);
        total_scanned += req->scanned_count;
        if (req->reclaimed_count >= req->reclaim_target) break;
        if (req->priority < DEF_PRIORITY - 2) req->flags |= allow_write_out;
        // Scanning finds dirty pages faster than it frees: start the
        // flushers on as many, and let reclaim write too.
        unsigned long writeback_threshold = req->reclaim_target + req->reclaim_target / 2;
        if (total_scanned > writeback_threshold) {
            wakeup_flusher_threads(laptop_mode ? 0 : static_cast<long>(total_scanned), WBR_VMSCAN);
            req->flags |= allow_write_out;
        }
    } while (--req->priority >= 0);
    // Nothing freed: once more from the top, taking from groups under
    // their low boundary too, and from what the first round left in
    // flight and has come back since.
    if (!req->reclaimed_count && !(req->flags & allow_thrash)) {
        req->flags |= allow_thrash;
        req->priority = start_priority;
        goto retry;
    }
    // Nothing freed but a zone still reclaimable: not out of memory yet.
    // Only global reclaim counts that as progress, so a group's reclaim
    // reports 0 when it freed nothing and its charger stops retrying.
    if (req->reclaimed_count) return req->reclaimed_count;
    return any_reclaimable ? 1 : 0;
}

// ---- kswapd ----

bool zone_balanced(zone* z, int order, unsigned long gap, int classzone) {
    return zone_watermark_ok_safe(z, order, high_wmark_pages(z) + gap, classzone, 0);
}

bool pgdat_balanced(int order, int classzone) {
    unsigned long managed = 0, balanced = 0;
    for (int i = 0; i <= classzone && i < static_cast<int>(MAX_NR_ZONES); i++) {
        zone* z = &contig_page_data.node_zones[i];
        if (!populated_zone(z)) continue;
        managed += z->managed_frames;
        if (!zone_reclaimable(z) || zone_balanced(z, order, 0, i)) {
            balanced += z->managed_frames;
        } else if (!order) {
            return false;
        }
    }
    return order ? balanced >= managed / 4 : true;
}

bool pfmemalloc_watermark_ok() {
    zone* z = &contig_page_data.node_zones[ZONE_NORMAL];
    if (!populated_zone(z)) return true;
    unsigned long reserve = min_wmark_pages(z);
    if (!reserve) return true;
    bool ok = static_cast<unsigned long>(zone_page_state(z, NR_FREE_PAGES)) > reserve / 2;
    if (!ok && waitqueue_active(&kswapd_wait)) {
        reclaimer_zone_index = ZONE_NORMAL;
        wake_up_interruptible(&kswapd_wait);
    }
    return ok;
}

int balance_pgdat(int order, int* classzone) {
    reclaim_request req = {};
    req.gfp_mask = gfp_kernel;
    req.order = order;
    req.priority = DEF_PRIORITY;
    req.flags = (laptop_mode ? 0 : allow_write_out) | allow_unmap | allow_swap;
    count_vm_event(PAGEOUTRUN);
    atomic_inc(&kswapd_balance_runs);
    int end_zone = 0;
    do {
        bool enough_scanned = false;
        req.reclaimed_count = 0;
        end_zone = -1;
        for (int i = MAX_NR_ZONES - 1; i >= 0; i--) {
            zone* z = &contig_page_data.node_zones[i];
            if (!populated_zone(z)) continue;
            if (req.priority != DEF_PRIORITY && !zone_reclaimable(z)) continue;
            age_active_anon(z, &req);
            if (!zone_balanced(z, order, 0, 0)) {
                end_zone = i;
                break;
            }
            // Balanced: what reclaim saw of its writes no longer holds.
            clear_bit(ZONE_CONGESTED, &z->flags);
            clear_bit(ZONE_DIRTY, &z->flags);
        }
        if (end_zone < 0) {
            end_zone = 0;
            break;
        }
        if (req.priority < DEF_PRIORITY - 2) req.flags |= allow_write_out;
        for (int i = 0; i <= end_zone; i++) {
            zone* z = &contig_page_data.node_zones[i];
            if (!populated_zone(z)) continue;
            if (req.priority != DEF_PRIORITY && !zone_reclaimable(z)) continue;
            req.scanned_count = 0;
            // The groups furthest over their soft limits give first.
            soft_limit_reclaim(z, &req);
            req.reclaim_target = max(SWAP_CLUSTER_MAX, high_wmark_pages(z));
            unsigned long gap = min(low_wmark_pages(z), (z->managed_frames + KSWAPD_ZONE_BALANCE_GAP_RATIO - 1) /
                                                            KSWAPD_ZONE_BALANCE_GAP_RATIO);
            if (zone_balanced(z, order, gap, end_zone)) {
                enough_scanned = true;
                continue;
            }
            shrink_zone(z, &req, i == end_zone);
            // Set again by the next scan if the writes are still behind.
            clear_bit(ZONE_WRITEBACK, &z->flags);
            if (zone_reclaimable(z) && zone_balanced(z, order, 0, 0)) {
                clear_bit(ZONE_CONGESTED, &z->flags);
                clear_bit(ZONE_DIRTY, &z->flags);
            }
            if (req.scanned_count >= req.reclaim_target) enough_scanned = true;
        }
        if (waitqueue_active(&pfmemalloc_wait) && pfmemalloc_watermark_ok()) wake_up_all(&pfmemalloc_wait);
        if (order && req.reclaimed_count >= (2UL << order)) order = 0;
        if (freezing(current) || kthread_should_stop()) break;
        if (!enough_scanned || !req.reclaimed_count) req.priority--;
    } while (req.priority >= 1 && !pgdat_balanced(order, *classzone));
    *classzone = end_zone;
    return order;
}

void kswapd_try_to_sleep(int order, int classzone) {
    if (freezing(current) || kthread_should_stop()) return;
    DEFINE_WAIT(wait);
    prepare_to_wait(&kswapd_wait, &wait, TASK_INTERRUPTIBLE);
    wake_up_all(&pfmemalloc_wait);
    if (pgdat_balanced(order, classzone)) {
        long remaining = schedule_timeout(HZ / 10);
        finish_wait(&kswapd_wait, &wait);
        if (remaining) {
            count_vm_event(KSWAPD_LOW_WMARK_HIT_QUICKLY);
            return;
        }
        prepare_to_wait(&kswapd_wait, &wait, TASK_INTERRUPTIBLE);
        if (pgdat_balanced(order, classzone)) {
            // Asleep, the counters may drift as far as usual; at work they
            // must stay close enough for the watermark checks.
            set_pgdat_percpu_threshold(&contig_page_data, calculate_normal_threshold);
            if (!kthread_should_stop()) schedule();
            set_pgdat_percpu_threshold(&contig_page_data, calculate_pressure_threshold);
        } else {
            count_vm_event(KSWAPD_HIGH_WMARK_HIT_QUICKLY);
        }
    } else {
        count_vm_event(KSWAPD_HIGH_WMARK_HIT_QUICKLY);
    }
    finish_wait(&kswapd_wait, &wait);
}

// The CPUs of node 0: every CPU of the box.
const cpumask* node_cpus() { return cpu_possible_mask; }

int kswapd(void*) {
    int order = 0, new_order = 0, balanced_order = 0;
    int classzone = MAX_NR_ZONES - 1, new_classzone = classzone, balanced_classzone = classzone;
    if (cpumask_intersects(node_cpus(), cpu_online_mask)) ignore_result(set_cpus_allowed_ptr(current, node_cpus()));
    // Reclaim's own allocations (swap slots, buffers) dig into the
    // reserves instead of recursing into reclaim.
    current->flags |= PF_MEMALLOC | PF_SWAPWRITE | PF_KSWAPD;
    reclaim_tally tally = {0};
    current->reclaim_state = &tally;
    set_freezable();
    for (;;) {
        // A wake-up for a larger order or a lower zone than the last
        // balance served is worked on at once; else sleep first.
        if (balanced_classzone >= new_classzone && balanced_order == new_order) {
            new_order = reclaimer_order;
            new_classzone = reclaimer_zone_index;
            reclaimer_order = 0;
            reclaimer_zone_index = MAX_NR_ZONES - 1;
        }
        if (order < new_order || classzone > new_classzone) {
            order = new_order;
            classzone = new_classzone;
        } else {
            kswapd_try_to_sleep(balanced_order, balanced_classzone);
            order = new_order = reclaimer_order;
            classzone = new_classzone = reclaimer_zone_index;
            reclaimer_order = 0;
            reclaimer_zone_index = MAX_NR_ZONES - 1;
        }
        bool was_frozen;
        if (kthread_freezable_should_stop(&was_frozen)) break;
        // Back from the freezer the wake-up is stale: look again first.
        if (was_frozen) continue;
        balanced_classzone = classzone;
        balanced_order = balance_pgdat(order, &balanced_classzone);
    }
    current->flags &= ~(PF_MEMALLOC | PF_SWAPWRITE | PF_KSWAPD);
    current->reclaim_state = nullptr;
    return 0;
}

// A CPU of the node came (back) online: kswapd may run there again.
int kswapd_cpu_callback(notifier*, unsigned long action, void*) {
    if ((action & ~CPU_TASKS_FROZEN) != CPU_ONLINE) return NOTIFY_OK;
    if (kswapd_task && cpumask_intersects(node_cpus(), cpu_online_mask))
        ignore_result(set_cpus_allowed_ptr(kswapd_task, node_cpus()));
    return NOTIFY_OK;
}
constinit notifier kswapd_cpu_notifier = {kswapd_cpu_callback, nullptr, 0};

}  // namespace

// Anonymous pages count only while swap has a free slot for them: with
// swap full they can go nowhere, and reclaim must not keep a zone of them
// looking worth scanning (the OOM killer would never be reached). Pages
// another reclaimer holds isolated count too: each goes back to its list
// or is freed, so on a small box where they are most of what is left, a
// zone that looks scanned through is still about to give memory back.
bool zone_reclaimable(zone* z) {
    unsigned long nr = zone_page_state_snapshot(z, NR_ACTIVE_FILE) + zone_page_state_snapshot(z, NR_INACTIVE_FILE) +
                       zone_page_state_snapshot(z, NR_ISOLATED_FILE);
    if (atomic_read(&nr_swap_pages) > 0)
        nr += zone_page_state_snapshot(z, NR_ACTIVE_ANON) + zone_page_state_snapshot(z, NR_INACTIVE_ANON) +
              zone_page_state_snapshot(z, NR_ISOLATED_ANON);
    return zone_page_state(z, NR_PAGES_SCANNED) < static_cast<long>(nr * 6);
}

// Once the target is met, the type with less left to scan stops and the
// other is scanned only as far (in proportion to its targets) as that one
// was: the balance get_scan_count chose holds however early reclaim ends.
// Returns false when there is nothing left to balance.
bool scan_proportionally(unsigned long* nr, const unsigned long* targets) {
    unsigned long nr_file = nr[LRU_INACTIVE_FILE] + nr[LRU_ACTIVE_FILE];
    unsigned long nr_anon = nr[LRU_INACTIVE_ANON] + nr[LRU_ACTIVE_ANON];
    if (!nr_file || !nr_anon) return false;
    unsigned stop = nr_file > nr_anon ? LRU_INACTIVE_ANON : LRU_INACTIVE_FILE;
    unsigned other = stop == LRU_INACTIVE_ANON ? LRU_INACTIVE_FILE : LRU_INACTIVE_ANON;
    unsigned long left = nr_file > nr_anon ? nr_anon : nr_file;
    unsigned long percentage = left * 100 / (targets[stop] + targets[stop + 1] + 1);
    nr[stop] = nr[stop + 1] = 0;
    for (unsigned l = other; l <= other + 1; l++) {
        unsigned long scan = targets[l] * (100 - percentage) / 100;
        unsigned long done = targets[l] - nr[l];
        nr[l] = scan > done ? scan - done : 0;
    }
    return true;
}

int remove_mapping(address_space* mapping, page* p) {
    if (!__remove_mapping(mapping, p, false)) return 0;
    // The cache's reference is gone; the caller keeps its own.
    atomic_set(&p->_count, 1);
    return 1;
}

bool page_evictable(page* p) { return !mapping_unevictable(p->mapping) && !PageFlag(p, PG_mlocked); }

int isolate_lru_page(page* p) {
    int ret = -EBUSY;
    if (!PageFlag(p, PG_lru)) return ret;
    zone* z = page_zone(p);
    spin_lock_irq(&z->lru_list_lock);
    if (PageFlag(p, PG_lru)) {
        get_page(p);
        ClearPageFlag(p, PG_lru);
        del_page_from_lru(p);
        ret = 0;
    }
    spin_unlock_irq(&z->lru_list_lock);
    return ret;
}

void putback_lru_page(page* p) {
    bool was_unevictable = PageFlag(p, PG_unevictable);
    bool unevictable;
redo:
    ClearPageFlag(p, PG_unevictable);
    if (page_evictable(p)) {
        unevictable = false;
        lru_cache_add(p);
    } else {
        unevictable = true;
        zone* z = page_zone(p);
        spin_lock_irq(&z->lru_list_lock);
        SetPageFlag(p, PG_unevictable);
        SetPageFlag(p, PG_lru);
        add_page_to_lru(p);
        spin_unlock_irq(&z->lru_list_lock);
        smp_mb();
    }
    // A munlock on another CPU meanwhile found the page on no list and
    // left it to us: take it off the unevictable list again, or it stays
    // there for good.
    if (unevictable && page_evictable(p) && !isolate_lru_page(p)) {
        put_page(p);  // the second isolation's reference
        goto redo;
    }
    if (was_unevictable && !unevictable) count_vm_event(UNEVICTABLE_PGRESCUED);
    else if (!was_unevictable && unevictable) count_vm_event(UNEVICTABLE_PGCULLED);
    put_page(p);  // the isolation reference
}

void check_move_unevictable_pages(page** pages, int nr_pages) {
    zone* locked = nullptr;
    int pgscanned = 0, pgrescued = 0;
    for (int i = 0; i < nr_pages; i++) {
        page* p = pages[i];
        zone* z = page_zone(p);
        pgscanned++;
        if (z != locked) {
            if (locked) spin_unlock_irq(&locked->lru_list_lock);
            locked = z;
            spin_lock_irq(&z->lru_list_lock);
        }
        if (!PageFlag(p, PG_lru) || !PageFlag(p, PG_unevictable)) continue;
        if (page_evictable(p)) {
            del_page_from_lru(p);
            ClearPageFlag(p, PG_unevictable);
            ClearPageFlag(p, PG_active);
            add_page_to_lru(p);
            pgrescued++;
        }
    }
    if (locked) {
        __count_vm_events(UNEVICTABLE_PGRESCUED, pgrescued);
        __count_vm_events(UNEVICTABLE_PGSCANNED, pgscanned);
        spin_unlock_irq(&locked->lru_list_lock);
    }
}

unsigned long reclaim_clean_pages_from_list(zone* z, list_link* page_list) {
    reclaim_request req = {};
    req.gfp_mask = gfp_kernel;
    req.priority = DEF_PRIORITY;
    req.flags = allow_unmap;
    LIST_HEAD(clean_pages);
    page* p;
    page* next;
    list_for_each_entry_safe(p, next, page_list, lru) {
        if (!PageFlag(p, PG_swapbacked) && !PageFlag(p, PG_dirty) && !PageAnon(p)) {
            ClearPageFlag(p, PG_active);
            list_move(&p->lru, &clean_pages);
        }
    }
    // Forced: whoever asked needs these very frames, referenced or not.
    unsigned long ret =
        shrink_page_list(&clean_pages, z, &req, UNMAP_FOR_RECLAIM | UNMAP_SKIP_ACCESS, nullptr, true);
    list_splice(&clean_pages, page_list);
    mod_zone_page_state(z, NR_ISOLATED_FILE, -static_cast<long>(ret));
    return ret;
}

int register_shrinker(shrinker* s) {
    s->flags &= ~1UL;  // one node
    s->deferred_count = static_cast<atomic_t*>(kzalloc(sizeof(atomic_t), gfp_kernel));
    if (!s->deferred_count) return -ENOMEM;
    down_write(&shrinker_rwsem);
    list_add_tail(&s->list, &shrinker_list);
    up_write(&shrinker_rwsem);
    return 0;
}
EXPORT_SYMBOL(register_shrinker);

void unregister_shrinker(shrinker* s) {
    down_write(&shrinker_rwsem);
    list_del(&s->list);
    up_write(&shrinker_rwsem);
    kfree(s->deferred_count);
}
EXPORT_SYMBOL(unregister_shrinker);

unsigned long shrink_slab(gfp_t gfp, int, void* memcg, unsigned long scanned, unsigned long eligible) {
    if (memcg) return 0;
    if (!scanned) scanned = SWAP_CLUSTER_MAX;
    if (!down_read_trylock(&shrinker_rwsem)) return 1;
    unsigned long freed = 0;
    shrinker* s;
    list_for_each_entry(s, &shrinker_list, list) {
        shrink_request sc = {gfp, 0, 0, nullptr};
        long freeable = static_cast<long>(s->count_items(s, &sc));
        if (!freeable) continue;
        long nr = atomic_xchg(s->deferred_count, 0);
        long long delta = (4LL * scanned / s->seek_cost) * freeable / (eligible + 1);
        long long total = nr + delta;
        if (total < 0) {
            pr_err("vmscan: shrink_slab: %pF negative objects to delete nr=%lld\n",
                   reinterpret_cast<void*>(s->scan_items), total);
            total = freeable;
        }
        if (delta < freeable / 4) total = min(total, static_cast<long long>(freeable / 2));
        total = min(total, static_cast<long long>(freeable) * 2);
        long batch = s->batch ? s->batch : 128;
        while (total >= batch || total >= freeable) {
            long n = static_cast<long>(min(static_cast<long long>(batch), total));
            sc.scan_target = n;
            unsigned long ret = s->scan_items(s, &sc);
            if (ret == SHRINK_STOP) break;
            freed += ret;
            __count_vm_events(SLABS_SCANNED, n);
            total -= n;
            cond_resched();
        }
        if (total > 0) atomic_add(static_cast<int>(total), s->deferred_count);
    }
    up_read(&shrinker_rwsem);
    cond_resched();
    return freed;
}

void drop_slab() {
    unsigned long freed;
    do {
        freed = shrink_slab(gfp_kernel, 0, nullptr, 1000, 1000);
    } while (freed > 10);
}

unsigned long try_to_free_pages(zonelist* zl, unsigned order, gfp_t gfp, void*) {
    reclaim_request req = {};
    req.reclaim_target = SWAP_CLUSTER_MAX;
    req.gfp_mask = gfp;
    req.order = static_cast<int>(order);
    req.priority = DEF_PRIORITY;
    req.flags = (laptop_mode ? 0 : allow_write_out) | allow_unmap | allow_swap;
    // Throttle while the reserve is nearly gone; kswapd is working on it.
    if (!(current->flags & PF_KTHREAD) && !fatal_signal_pending(current) && !pfmemalloc_watermark_ok()) {
        count_vm_event(PGSCAN_DIRECT_THROTTLE);
        // A request that cannot enter the file system may be what kswapd
        // waits for: a second at most, and any signal ends it. Others wait
        // until killed, but also a second at most: when kswapd can free
        // nothing, only the OOM killer will, and it runs from an
        // allocation that got here.
        if (!(gfp & gfp_may_fs))
            ignore_result(wait_event_interruptible_timeout(pfmemalloc_wait, pfmemalloc_watermark_ok(), HZ));
        else
            ignore_result(___wait_event_timeout(pfmemalloc_wait, pfmemalloc_watermark_ok(), HZ, TASK_KILLABLE));
        if (fatal_signal_pending(current)) return 1;
    }
    return do_try_to_free_pages(zl, &req);
}

unsigned long try_to_free_mem_cgroup_pages(mem_cgroup* memcg, unsigned long nr_pages, gfp_t gfp, bool may_swap) {
    reclaim_request req = {};
    req.reclaim_target = max(nr_pages, SWAP_CLUSTER_MAX);
    req.gfp_mask = (gfp & gfp_reclaim_mask) | (gfp_highuser_movable & ~gfp_reclaim_mask);
    req.priority = DEF_PRIORITY;
    req.flags = (laptop_mode ? 0 : allow_write_out) | allow_unmap | (may_swap ? allow_swap : 0);
    req.target = memcg;
    return do_try_to_free_pages(&contig_page_data.node_zonelists[0], &req);
}

unsigned long mem_cgroup_shrink_node_zone(mem_cgroup* memcg, gfp_t gfp, bool noswap, zone* z,
                                          unsigned long* nr_scanned) {
    reclaim_request req = {};
    req.reclaim_target = SWAP_CLUSTER_MAX;
    req.gfp_mask = (gfp & gfp_reclaim_mask) | (gfp_highuser_movable & ~gfp_reclaim_mask);
    req.priority = 0;
    req.flags = allow_write_out | allow_unmap | (noswap ? 0 : allow_swap);
    req.target = memcg;
    unsigned long lru_pages = 0;
    shrink_lruvec(mem_cgroup_zone_lruvec(z, memcg), mem_cgroup_swappiness(memcg), &req, &lru_pages);
    *nr_scanned = req.scanned_count;
    return req.reclaimed_count;
}

unsigned long shrink_all_memory(unsigned long nr_pages) {
    reclaim_request req = {};
    req.reclaim_target = nr_pages;
    req.gfp_mask = gfp_kernel | gfp_hardwall | gfp_movable | gfp_zone_high;
    req.priority = DEF_PRIORITY;
    req.flags = allow_write_out | allow_unmap | allow_swap | hibernation_mode;
    unsigned saved = current->flags & PF_MEMALLOC;
    current->flags |= PF_MEMALLOC;
    reclaim_tally tally = {0};
    reclaim_tally* outer = current->reclaim_state;
    current->reclaim_state = &tally;
    unsigned long reclaimed = do_try_to_free_pages(&contig_page_data.node_zonelists[0], &req);
    current->reclaim_state = outer;
    current->flags = (current->flags & ~PF_MEMALLOC) | saved;
    return reclaimed;
}

void wakeup_kswapd(zone* z, unsigned order, int classzone_idx) {
    if (!populated_zone(z) || !kswapd_task) return;
    if (static_cast<int>(order) > reclaimer_order) {
        reclaimer_order = static_cast<int>(order);
        reclaimer_zone_index = min(reclaimer_zone_index, classzone_idx);
    }
    if (!waitqueue_active(&kswapd_wait)) return;
    if (zone_balanced(z, static_cast<int>(order), 0, 0)) return;
    wake_up_interruptible(&kswapd_wait);
}

bool reclaim_available() { return kswapd_task != nullptr; }

task_struct* kswapd_thread() { return kswapd_task; }

unsigned long kswapd_runs() { return static_cast<unsigned long>(atomic_read(&kswapd_balance_runs)); }

int kswapd_run(int nid) {
    if (kswapd_task) return 0;
    task_struct* t = kthread_create(kswapd, nullptr, "kswapd%d", nid);
    if (IS_ERR(t)) {
        // Without its reclaim thread the box cannot boot usefully.
        BUG_ON(system_state == SYSTEM_BOOTING);
        pr_err("vmscan: Failed to start kswapd on node %d\n", nid);
        return static_cast<int>(PTR_ERR(t));
    }
    kswapd_task = t;
    wake_up_process(t);
    return 0;
}

void kswapd_stop(int) {
    if (!kswapd_task) return;
    ignore_result(kthread_stop(kswapd_task));
    kswapd_task = nullptr;
}

int kswapd_init() {
    int err = kswapd_run(0);
    ignore_result(register_cpu_notifier(&kswapd_cpu_notifier));
    return err;
}
device_initcall(kswapd_init);
