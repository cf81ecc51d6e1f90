// The swap cache: one page per swap slot whose data is also in memory,
// kept in one radix tree per area keyed by the whole entry, and the page
// I/O between those pages and their slots.
#include <ulvek/bio.h>
#include <ulvek/blkdev.h>
#include <ulvek/bug.h>
#include <ulvek/pagemap.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/radix-tree.h>
#include <ulvek/sched.h>
#include <ulvek/swap.h>
#include <ulvek/vmstat.h>
#include <ulvek/writeback.h>

#include "swap_internal.h"

// Moves pages between memory and swap slots and remembers which page holds which slot. On the way
// out, add_to_swap takes a slot and caches the page, and swap_writepage writes it. On the way in,
// swapin_readahead picks a window of slots and read_swap_cache_async claims each one, inserts a
// locked page and starts its read; completion unlocks it. A cached page carries PG_swapcache, its
// entry in private_, one reference owned by the cache and SLOT_CACHED in the swap map. Tree
// changes need the area's tree_lock, while lookups use only RCU.
constinit int page_cluster = 3;

namespace {

int swap_set_page_dirty(page* p) { return __set_page_dirty_no_writeback(p); }

constexpr address_space_ops swap_aops = {
    .writepage = swap_writepage,
    .set_page_dirty = swap_set_page_dirty,
};

constinit address_space swapper_spaces[MAX_SWAPFILES] = {};

// Readahead pages found by lookups since the last readahead decision, the
// previous faulting offset and the last window (pages).
constinit atomic_t swapin_readahead_hits = ATOMIC_INIT(0);
// Shared by all tasks and areas. It only steers the window size, so a stale value costs readahead
// accuracy, not correct data.
constinit unsigned long prev_fault_offset = 0;
constinit atomic_t last_readahead_pages = ATOMIC_INIT(0);

// Added, deleted, found, looked up.
constinit unsigned long cache_added = 0, cache_deleted = 0, cache_found = 0, cache_lookups = 0;

}  // namespace

// Returns the page with a reference the caller must drop, or null.
page* find_get_swap_page(swap_entry e) {
    address_space* space = swap_address_space(e);
    rcu_read_guard rcu;
    for (;;) {
        auto* p = static_cast<page*>(radix_tree_lookup(&space->page_tree, e.val));
        if (!p) return nullptr;
        // A zero count means the page is being freed, so the lookup starts over instead of
        // reviving it.
        if (!atomic_inc_not_zero(&p->_count)) continue;
        // Between the lookup and the reference the page may have left the cache or been reused for
        // another entry, so its identity is checked again once it is pinned.
        if (PageFlag(p, PG_swapcache) && p->private_ == e.val) return p;
        put_page(p);
    }
}

namespace {

int swap_setup() {
    for (auto& s : swapper_spaces) {
        INIT_RADIX_TREE(&s.page_tree, gfp_atomic | gfp_no_warn);
        spin_lock_init(&s.tree_lock);
        s.a_ops = &swap_aops;
    }
    // Machines with fewer than 4096 pages read two pages ahead at most.
    if (totalram_pages < 4096) page_cluster = 2;
    return 0;
}
pure_initcall(swap_setup);

}  // namespace

address_space* swap_address_space(swap_entry e) { return &swapper_spaces[swp_type(e)]; }

// The caller must already own the slot's SLOT_CACHED bit. The reference, flag and entry are set
// before the insert because a lockless lookup can find the page at once and tests them; a failed
// insert undoes all three.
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

int add_to_swap_cache(page* p, swap_entry e, gfp_t gfp) {
    int err = radix_tree_maybe_preload(gfp);
    if (err) return err;
    err = __add_to_swap_cache(p, e);
    radix_tree_preload_end();
    return err;
}

// Returns 1 when the page is cached, 0 when no slot or tree memory was available.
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
        // get_swap_page handed out the slot with SLOT_CACHED set; dropping that bit makes the slot
        // free again.
        swapcache_free(e);
        return 0;
    }
    // The new slot holds no data yet, so the page must count as dirty until it is written.
    SetPageFlag(p, PG_dirty);
    return 1;
}

// Needs tree_lock held. The slot's cached bit and the cache's reference are left to the caller.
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
    // Saved first, because the removal zeroes private_ and the slot is released afterwards.
    swap_entry e = {p->private_};
    address_space* space = swap_address_space(e);
    spin_lock_irq(&space->tree_lock);
    __delete_from_swap_cache(p);
    spin_unlock_irq(&space->tree_lock);
    // Released only after the tree entry is gone: a new owner of the slot could otherwise find the
    // old page still under its key.
    swapcache_free(e);
    // This drops the cache's reference, so a caller that goes on using the page needs its own.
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

// Returns a referenced page that may still be locked and under read; the caller has to wait for
// the lock and then test PG_uptodate. Null means no memory or a slot that cannot be claimed.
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
        // Setting SLOT_CACHED decides which task may insert. -EEXIST means another task has
        // claimed the slot but not inserted its page yet, or has removed the page but not cleared
        // the bit, so the lookup is retried, keeping the fresh page.
        int err = swapcache_prepare(e);
        if (err == -EEXIST) {
            radix_tree_preload_end();
            cond_resched();
            continue;
        }
        // The slot is free, bad or past the area's end, which readahead windows meet routinely.
        if (err) {
            radix_tree_preload_end();
            break;
        }
        // Locked before it becomes visible, so that others who find it wait for the read to
        // finish.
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
    // page_cluster is a power of two: 3 allows windows of up to 8 pages, and 0 turns readahead
    // off.
    unsigned long max_pages = 1UL << page_cluster;
    unsigned long off = swp_offset(e);
    if (max_pages > 1) {
        // Hits are consumed here, so each decision sees only those since the previous one.
        unsigned long hits = static_cast<unsigned long>(atomic_xchg(&swapin_readahead_hits, 0));
        unsigned long win;
        if (!hits) {
            win = (off == prev_fault_offset + 1 || off + 1 == prev_fault_offset) ? 2 : 1;
            prev_fault_offset = off;
        } else {
            // Doubles until the window covers the hits plus two: 5 hits need 7, giving 8. After an
            // 8-page window, faults without hits or neighbours step down through 4 and 2 to 1.
            win = 4;
            while (win < hits + 2) win <<= 1;
        }
        win = min(win, max_pages);
        // Never shrink faster than by half.
        win = max(win, static_cast<unsigned long>(atomic_read(&last_readahead_pages)) / 2);
        atomic_set(&last_readahead_pages, static_cast<int>(win));
        if (win > 1) {
            // The window is aligned and contains the faulting slot, which relies on win being a
            // power of two: offset 13 with win 8 reads slots 8 to 15.
            unsigned long first = off & ~(win - 1), last = off | (win - 1);
            if (!first) first = 1;  // the header
            // The window's reads go to the device as one batch.
            blk_plug plug;
            blk_start_plug(&plug);
            for (unsigned long o = first; o <= last; o++) {
                page* p = read_swap_cache_async(swp_entry(swp_type(e), o), gfp, area, addr);
                if (!p) continue;
                if (o != off) SetPageFlag(p, PG_reclaim);
                // The cache's own reference keeps the page; this one was only for marking it.
                put_page(p);
            }
            blk_finish_plug(&plug);
            lru_add_drain();
        }
    }
    // Usually finds the page the loop has just started reading; it reads the slot itself when
    // there was no window or that attempt failed.
    return read_swap_cache_async(e, gfp, area, addr);
}

namespace {

// One page-sized unit of block I/O for the page's slot.
bio* get_swap_bio(gfp_t gfp, page* p, bio_end_io_t end_io) {
    bio* b = bio_alloc(gfp, 1);
    if (!b) return nullptr;
    // Converts a 4096-byte block to 512-byte sectors: block 5 becomes sector 40.
    b->cursor.sector = static_cast<sector_t>(map_swap_entry({p->private_}, &b->target_bdev)) << (PAGE_SHIFT - 9);
    b->on_complete = end_io;
    ignore_result(bio_add_page(b, p, PAGE_SIZE, 0));
    return b;
}

void end_swap_bio_write(bio* b, int err) {
    page* p = b->segments[0].page;
    if (err) {
        // The data is only in memory now: keep the page until a write works.
        SetPageFlag(p, PG_error);
        SetPageFlag(p, PG_dirty);
        pr_alert("Write-error on swap-device (%u:%u:%llu)\n", MAJOR(b->target_bdev->bd_dev), MINOR(b->target_bdev->bd_dev),
                 static_cast<unsigned long long>(b->cursor.sector));
        // Left set, the bit would make lookup_swap_cache count this page as a readahead hit.
        ClearPageFlag(p, PG_reclaim);
    }
    end_page_writeback(p);
    bio_put(b);
}

void end_swap_bio_read(bio* b, int err) {
    page* p = b->segments[0].page;
    if (err) {
        SetPageFlag(p, PG_error);
        ClearPageFlag(p, PG_uptodate);
        pr_alert("Read-error on swap-device (%u:%u:%llu)\n", MAJOR(b->target_bdev->bd_dev), MINOR(b->target_bdev->bd_dev),
                 static_cast<unsigned long long>(b->cursor.sector));
    } else {
        // Set before the unlock, since waiters test it as soon as they get the lock.
        SetPageFlag(p, PG_uptodate);
    }
    unlock_page(p);
    bio_put(b);
}

}  // namespace

// Called with the page locked, and it is unlocked by the time this returns. If no reference to the
// slot is left, the page just leaves the cache and nothing is written.
int swap_writepage(page* p, wb_control* wbc) {
    if (try_to_free_swap(p)) {
        unlock_page(p);
        return 0;
    }
    bdev* dev;
    sector_t sector = static_cast<sector_t>(map_swap_entry({p->private_}, &dev)) << (PAGE_SHIFT - 9);
    wb_control none = {};
    if (!wbc) wbc = &none;
    if (!bdev_write_page(dev, sector, p, wbc)) {
        count_vm_event(PSWPOUT);
        return 0;
    }
    // Reclaim may be what is writing this page, so the allocation must not start more I/O.
    bio* b = get_swap_bio(gfp_noio, p, end_swap_bio_write);
    if (!b) {
        // Nothing was written, so the page stays dirty for a later attempt.
        SetPageFlag(p, PG_dirty);
        unlock_page(p);
        return -ENOMEM;
    }
    int rw = wbc->sync_mode == SYNC_WAIT_ALL ? WRITE_SYNC : OP_WRITE;
    count_vm_event(PSWPOUT);
    // Writeback is marked while the page is still locked, so try_to_free_swap cannot release the
    // slot during the write, and before submission, since completion ends it.
    __test_set_page_writeback(p, false);
    unlock_page(p);
    submit_bio(rw, b);
    return 0;
}

int swap_readpage(page* p) {
    BUG_ON(!PageFlag(p, PG_locked) || PageFlag(p, PG_uptodate));
    bdev* dev;
    sector_t sector = static_cast<sector_t>(map_swap_entry({p->private_}, &dev)) << (PAGE_SHIFT - 9);
    if (!bdev_read_page(dev, sector, p)) {
        count_vm_event(PSWPIN);
        return 0;
    }
    bio* b = get_swap_bio(gfp_kernel, p, end_swap_bio_read);
    if (!b) {
        // The page stays without PG_uptodate, which is how waiters learn that the read failed.
        unlock_page(p);
        return -ENOMEM;
    }
    count_vm_event(PSWPIN);
    submit_bio(0, b);
    return 0;
}

// Sums the counts without the tree locks, so the total is approximate while pages come and go.
unsigned long total_swapcache_pages() {
    unsigned long n = 0;
    for (auto& s : swapper_spaces) n += s.nrpages;
    return n;
}

void show_swap_cache_info() {
    printk("%lu pages in swap cache\n", total_swapcache_pages());
    // The find figures are hits over calls of lookup_swap_cache; lookups made by
    // read_swap_cache_async are not counted.
    printk("Swap cache stats: add %lu, delete %lu, find %lu/%lu\n", cache_added, cache_deleted, cache_found,
           cache_lookups);
    // Pages are 4 kB, so shifting by 2 gives kB: 256 free slots print as 1024kB.
    printk("Free swap  = %ldkB\n", static_cast<long>(atomic_read(&nr_swap_pages)) << 2);
    printk("Total swap = %lukB\n", static_cast<unsigned long>(total_swap_pages) << 2);
}
