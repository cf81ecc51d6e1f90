// The swap cache: one page per swap slot whose data is also in memory,
// kept in one radix tree per area keyed by the whole entry, and the page
// I/O between those pages and their slots.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/radix-tree.h>
#include <ulvek/sched.h>
#include <ulvek/swap.h>
#include <ulvek/vmstat.h>

#include "swap_internal.h"

constinit int page_cluster = 3;

namespace {

int swap_writepage_op(page* p, wb_control* wbc) { return swap_writepage(p, wbc); }
int swap_set_page_dirty(page* p) { return __set_page_dirty_no_writeback(p); }

constexpr address_space_ops swap_aops = {
    .writepage = swap_writepage_op,
    .set_page_dirty = swap_set_page_dirty,
};

constinit address_space swapper_spaces[MAX_SWAPFILES] = {};

// Readahead pages found by lookups since the last readahead decision, the
// previous faulting offset and the last window (pages).
constinit atomic_t swapin_readahead_hits = ATOMIC_INIT(0);
constinit unsigned long prev_fault_offset = 0;
constinit atomic_t last_readahead_pages = ATOMIC_INIT(0);

// Added, deleted, found, looked up.
constinit unsigned long cache_added = 0, cache_deleted = 0, cache_found = 0, cache_lookups = 0;

swap_device* area_of(swap_entry e) { return swap_info[swp_type(e)]; }

}  // namespace

page* find_get_swap_page(swap_entry e) {
    address_space* space = swap_address_space(e);
    rcu_read_guard rcu;
    for (;;) {
        auto* p = static_cast<page*>(radix_tree_lookup(&space->page_tree, e.val));
        if (!p) return nullptr;
        if (!atomic_inc_not_zero(&p->_count)) continue;
        if (PageFlag(p, PG_swapcache) && p->private_ == e.val) return p;
        put_page(p);
    }
}

namespace {

int swap_cache_init() {
    for (auto& s : swapper_spaces) {
        INIT_RADIX_TREE(&s.page_tree, gfp_atomic | gfp_no_warn);
        spin_lock_init(&s.tree_lock);
        s.a_ops = &swap_aops;
    }
    // Machines with fewer than 4096 pages read two pages ahead at most.
    if (totalram_pages < 4096) page_cluster = 2;
    return 0;
}
pure_initcall(swap_cache_init);

}  // namespace

address_space* swap_address_space(swap_entry e) { return &swapper_spaces[swp_type(e)]; }

int __add_to_swap_cache(page* p, swap_entry e) {
    get_page(p);
    SetPageFlag(p, PG_swapcache);
    p->private_ = e.val;
    address_space* space = swap_address_space(e);
    spin_lock_irq(&space->tree_lock);
    int err = radix_tree_insert(&space->page_tree, e.val, p);
    if (!err) {
        space->nrpages++;
        mod_zone_page_state(page_zone(p), NR_FILE_PAGES, 1);
        cache_added++;
    }
    spin_unlock_irq(&space->tree_lock);
    if (err) {
        p->private_ = 0;
        ClearPageFlag(p, PG_swapcache);
        put_page(p);
    }
    return err;
}

int add_to_swap(page* p) {
    BUG_ON(!PageFlag(p, PG_locked) || !PageFlag(p, PG_uptodate));
    swap_entry e = get_swap_page();
    if (!e.val) return 0;
    int err = radix_tree_maybe_preload(gfp_atomic | gfp_no_warn | gfp_no_reserves);
    if (!err) {
        err = __add_to_swap_cache(p, e);
        radix_tree_preload_end();
    }
    if (err) {
        swapcache_free(e);
        return 0;
    }
    SetPageFlag(p, PG_dirty);
    return 1;
}

void __delete_from_swap_cache(page* p) {
    swap_entry e = {p->private_};
    address_space* space = swap_address_space(e);
    radix_tree_delete_item(&space->page_tree, e.val, p);
    p->private_ = 0;
    ClearPageFlag(p, PG_swapcache);
    space->nrpages--;
    mod_zone_page_state(page_zone(p), NR_FILE_PAGES, -1);
    cache_deleted++;
}

void delete_from_swap_cache(page* p) {
    swap_entry e = {p->private_};
    address_space* space = swap_address_space(e);
    spin_lock_irq(&space->tree_lock);
    __delete_from_swap_cache(p);
    spin_unlock_irq(&space->tree_lock);
    swapcache_free(e);
    put_page(p);
}

page* lookup_swap_cache(swap_entry e) {
    page* p = find_get_swap_page(e);
    if (p) {
        cache_found++;
        // The reclaim bit marks a page that readahead brought in.
        if (test_and_clear_bit(PG_reclaim, &p->flags)) atomic_inc(&swapin_readahead_hits);
    }
    cache_lookups++;
    return p;
}

page* read_swap_cache_async(swap_entry e, gfp_t gfp, vm_area_struct*, unsigned long) {
    page* fresh = nullptr;
    for (;;) {
        if (page* found = find_get_swap_page(e)) {
            if (fresh) put_page(fresh);
            return found;
        }
        if (!fresh) {
            fresh = alloc_page(gfp);
            if (!fresh) return nullptr;
        }
        if (radix_tree_maybe_preload(gfp & gfp_kernel)) break;
        int err = swapcache_prepare(e);
        if (err == -EEXIST) {
            radix_tree_preload_end();
            cond_resched();
            continue;
        }
        if (err) {
            radix_tree_preload_end();
            break;
        }
        SetPageFlag(fresh, PG_locked);
        SetPageFlag(fresh, PG_swapbacked);
        err = __add_to_swap_cache(fresh, e);
        radix_tree_preload_end();
        if (!err) {
            lru_cache_add(fresh);
            ignore_result(swap_readpage(fresh));
            return fresh;
        }
        ClearPageFlag(fresh, PG_swapbacked);
        ClearPageFlag(fresh, PG_locked);
        swapcache_free(e);
        if (err == -ENOMEM) break;
    }
    if (fresh) put_page(fresh);
    return nullptr;
}

page* swapin_readahead(swap_entry e, gfp_t gfp, vm_area_struct* area, unsigned long addr) {
    unsigned long max_pages = 1UL << page_cluster;
    unsigned long off = swp_offset(e);
    if (max_pages > 1) {
        unsigned long hits = static_cast<unsigned long>(atomic_xchg(&swapin_readahead_hits, 0));
        unsigned long win;
        if (!hits) {
            win = (off == prev_fault_offset + 1 || off + 1 == prev_fault_offset) ? 2 : 1;
            prev_fault_offset = off;
        } else {
            win = 4;
            while (win < hits + 2) win <<= 1;
        }
        win = min(win, max_pages);
        // Never shrink faster than by half.
        win = max(win, static_cast<unsigned long>(atomic_read(&last_readahead_pages)) / 2);
        atomic_set(&last_readahead_pages, static_cast<int>(win));
        if (win > 1) {
            unsigned long first = off & ~(win - 1), last = off | (win - 1);
            if (!first) first = 1;  // the header
            for (unsigned long o = first; o <= last; o++) {
                page* p = read_swap_cache_async(swp_entry(swp_type(e), o), gfp, area, addr);
                if (!p) continue;
                if (o != off) SetPageFlag(p, PG_reclaim);
                put_page(p);
            }
            lru_add_drain();
        }
    }
    return read_swap_cache_async(e, gfp, area, addr);
}

int swap_writepage(page* p, void*) {
    if (try_to_free_swap(p)) {
        unlock_page(p);
        return 0;
    }
    swap_entry e = {p->private_};
    swap_device* si = area_of(e);
    SetPageFlag(p, PG_writeback);
    int err = si->ops->write_page(si->dev, swp_offset(e), p);
    count_vm_event(PSWPOUT);
    if (err) {
        SetPageFlag(p, PG_error);
        SetPageFlag(p, PG_dirty);
        ClearPageFlag(p, PG_reclaim);
        pr_alert("Write-error on swap-device (%u:%u:%llu)\n", 0U, static_cast<unsigned>(si->type),
                 static_cast<unsigned long long>(swp_offset(e)) * 8);
    }
    ClearPageFlag(p, PG_writeback);
    unlock_page(p);
    return 0;
}

int swap_readpage(page* p) {
    swap_entry e = {p->private_};
    swap_device* si = area_of(e);
    count_vm_event(PSWPIN);
    int err = si->ops->read_page(si->dev, swp_offset(e), p);
    if (err) {
        SetPageFlag(p, PG_error);
        ClearPageFlag(p, PG_uptodate);
        pr_alert("Read-error on swap-device (%u:%u:%llu)\n", 0U, static_cast<unsigned>(si->type),
                 static_cast<unsigned long long>(swp_offset(e)) * 8);
    } else {
        SetPageFlag(p, PG_uptodate);
    }
    unlock_page(p);
    return err;
}

unsigned long total_swapcache_pages() {
    unsigned long n = 0;
    for (auto& s : swapper_spaces) n += s.nrpages;
    return n;
}

void show_swap_cache_info() {
    printk("%lu pages in swap cache\n", total_swapcache_pages());
    printk("Swap cache stats: add %lu, delete %lu, find %lu/%lu\n", cache_added, cache_deleted, cache_found,
           cache_lookups);
    printk("Free swap  = %ldkB\n", static_cast<long>(atomic_read(&nr_swap_pages)) << 2);
    printk("Total swap = %lukB\n", static_cast<unsigned long>(total_swap_pages) << 2);
}
