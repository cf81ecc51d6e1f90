// Swap areas: switching them on and off, the per-slot counts of the swap
// map and the slot allocator, bringing an area's pages back (swapoff), and
// /proc/swaps.
//
// Lock order: swapon_mutex, swap_lock, an area's lock, swap_avail_lock.
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <uapi/ulvek/fcntl.h>
#include <uapi/ulvek/sysinfo.h>
#include <ulvek/blkdev.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/memcontrol.h>
#include <ulvek/mm.h>
#include <ulvek/oom.h>
#include <ulvek/mutex.h>
#include <ulvek/pagemap.h>
#include <ulvek/pagevec.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/random.h>
#include <ulvek/proc_fs.h>
#include <ulvek/rmap.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/suspend.h>
#include <ulvek/swap.h>
#include <ulvek/vmalloc.h>
#include <ulvek/wait.h>

#include "memory_internal.h"
#include "swap_internal.h"
#include "vma_internal.h"

constinit long total_swap_pages = 0;
constinit atomic_t nr_swap_pages = ATOMIC_INIT(0);
constinit swap_device* swap_info[MAX_SWAPFILES] = {};
constinit unsigned nr_swapfiles = 0;

namespace {

// Swap header (page 0 of every area).
constexpr unsigned HDR_VERSION = 1024, HDR_LAST_PAGE = 1028, HDR_NR_BAD = 1032, HDR_BAD_LIST = 1536;
constexpr unsigned HDR_SIGNATURE = 4086;
constexpr unsigned MAX_BAD_PAGES = 637;

DEFINE_SPINLOCK(swap_lock);        // guards: swap_info, nr_swapfiles, swap_active_head, least_priority, total_swap_pages
DEFINE_SPINLOCK(swap_avail_lock);  // guards: swap_avail_head
DEFINE_SPINLOCK(mmlist_lock);      // guards: the swap_list_link of every address space
DEFINE_MUTEX(swapon_mutex);        // guards: enabling and releasing areas, /proc/swaps walks
LIST_HEAD(swap_active_head);
LIST_HEAD(swap_avail_head);
constinit int least_priority = 0;
// Bumped by every swapon and swapoff; /proc/swaps pollers see the change once.
constinit atomic_t proc_poll_event = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(proc_poll_wait);

void swaps_changed() {
    atomic_inc(&proc_poll_event);
    wake_up_interruptible(&proc_poll_wait);
}

// Keeps a list ordered by priority, highest first; equal ones in turn.
void prio_insert(list_link* head, list_link* link, short prio, list_link swap_device::*member) {
    list_link* pos;
    list_for_each(pos, head) {
        auto* other = reinterpret_cast<swap_device*>(reinterpret_cast<char*>(pos) -
                                                    reinterpret_cast<size_t>(&(static_cast<swap_device*>(nullptr)->*member)));
        if (other->prio < prio) break;
    }
    list_add_tail(link, pos);
}

void avail_add(swap_device* si) {
    spin_lock(&swap_avail_lock);
    if (!si->on_avail) {
        prio_insert(&swap_avail_head, &si->avail_link, si->prio, &swap_device::avail_link);
        si->on_avail = true;
    }
    spin_unlock(&swap_avail_lock);
}

void avail_del(swap_device* si) {
    spin_lock(&swap_avail_lock);
    if (si->on_avail) {
        list_del(&si->avail_link);
        si->on_avail = false;
    }
    spin_unlock(&swap_avail_lock);
}

unsigned char slot_count(unsigned char b) { return b & ~SLOT_CACHED; }

// The digit of slot off in continuation page pg.
unsigned char* cont_digit(page* pg, unsigned long off) {
    return static_cast<unsigned char*>(page_address(pg)) + (off & (PAGE_SIZE - 1));
}

// Carries into (count's lowest digit is 62) or borrows from (count is
// exactly SLOT_CONTINUED) the higher digits of slot off; area lock held.
// Carry: whether there was room. Borrow: whether higher digits remain.
bool swap_count_continued(swap_device* si, unsigned long off, unsigned char count) {
    page* head = vmalloc_to_page(si->swap_map + off);
    if (head->private_ != COUNT_CONTINUED_CHAIN) {
        BUG_ON(count & SLOT_CONTINUED);
        return false;
    }
    auto next = [&](page* pg) { return list_entry(pg->lru.next, page, lru); };
    auto prev = [&](page* pg) { return list_entry(pg->lru.prev, page, lru); };
    page* pg = next(head);
    unsigned char* d = cont_digit(pg, off);
    if ((count & ~SLOT_CONTINUED) == SLOT_COUNT_MAX) {
        if (!(count & SLOT_CONTINUED)) {
            *d = 1;  // the first carry: pages are never cleared, so set it
        } else {
            while (*d == (CONT_DIGIT_MAX | SLOT_CONTINUED)) {
                pg = next(pg);
                BUG_ON(pg == head);
                d = cont_digit(pg, off);
            }
            if (*d == CONT_DIGIT_MAX) {
                pg = next(pg);
                if (pg == head) return false;
                d = cont_digit(pg, off);
                *d = 1;
            } else {
                *d += 1;
            }
        }
        for (pg = prev(pg); pg != head; pg = prev(pg)) *cont_digit(pg, off) = SLOT_CONTINUED;
        return true;
    }
    BUG_ON(count != SLOT_CONTINUED);
    while (*d == SLOT_CONTINUED) {
        pg = next(pg);
        BUG_ON(pg == head);
        d = cont_digit(pg, off);
    }
    BUG_ON(!*d);
    *d -= 1;
    unsigned char fill = *d ? SLOT_CONTINUED : 0;
    for (pg = prev(pg); pg != head; pg = prev(pg)) {
        *cont_digit(pg, off) = CONT_DIGIT_MAX | fill;
        fill = SLOT_CONTINUED;
    }
    return fill == SLOT_CONTINUED;
}

// Frees the continuation pages of a swap map being released.
void free_swap_count_continuations(unsigned char* map, unsigned long slots) {
    for (unsigned long off = 0; off < slots; off += PAGE_SIZE) {
        page* head = vmalloc_to_page(map + off);
        if (head->private_ != COUNT_CONTINUED_CHAIN) continue;
        while (!list_empty(&head->lru)) {
            page* pg = list_entry(head->lru.next, page, lru);
            list_del(&pg->lru);
            __free_page(pg);
        }
        head->private_ = 0;
    }
}

// ---- clusters of solid-state areas, and discards ----

bool cluster_is_null(u32 w) { return w & CLUSTER_FLAG_NULL; }
bool cluster_is_free(u32 w) { return w & CLUSTER_FLAG_FREE; }
u32 cluster_data(u32 w) { return w & CLUSTER_DATA_MASK; }
unsigned long cluster_of(unsigned long slot) { return slot / SWAP_CLUSTER_SLOTS; }

void cluster_list_init(cluster_list* l) { l->head = l->tail = CLUSTER_FLAG_NULL; }
bool cluster_list_empty(const cluster_list* l) { return cluster_is_null(l->head); }

void cluster_list_add_tail(cluster_list* l, u32* ci, u32 idx) {
    if (cluster_list_empty(l)) {
        l->head = l->tail = idx;
        return;
    }
    ci[l->tail] = (ci[l->tail] & ~CLUSTER_DATA_MASK) | idx;  // the old tail's next
    l->tail = idx;
}

u32 cluster_list_del_first(cluster_list* l, const u32* ci) {
    u32 idx = l->head;
    if (l->tail == idx)
        cluster_list_init(l);
    else
        l->head = cluster_data(ci[idx]);
    return idx;
}

// Discards the device blocks of slots [start, start + nr), extent by
// extent from the cursor on; stops at the first error.
void discard_swap_slots(swap_device* si, unsigned long start, unsigned long nr) {
    swap_extent* x = si->extent_cursor;
    bool cursor_set = false;
    for (int steps = 0; nr; steps++, x = container_of(x->link.next, swap_extent, link)) {
        BUG_ON(steps > 2 * si->nr_extents);
        if (start < x->start_slot || start >= x->start_slot + x->nr_slots) continue;
        unsigned long off = start - x->start_slot, n = min(nr, x->nr_slots - off);
        if (!cursor_set) {
            si->extent_cursor = x;
            cursor_set = true;
        }
        if (blkdev_issue_discard(si->block_dev, (x->start_block + off) << 3, static_cast<sector_t>(n) << 3, gfp_noio, 0))
            break;
        start += n;
        nr -= n;
    }
}

// Discards every cluster waiting on the discard list and frees it (area
// lock held, dropped around each discard).
void run_cluster_discards(swap_device* si) {
    while (!cluster_list_empty(&si->discard_clusters)) {
        u32 idx = cluster_list_del_first(&si->discard_clusters, si->cluster_info);
        spin_unlock(&si->lock);
        discard_swap_slots(si, idx * SWAP_CLUSTER_SLOTS, SWAP_CLUSTER_SLOTS);
        spin_lock(&si->lock);
        si->cluster_info[idx] = CLUSTER_FLAG_FREE;
        cluster_list_add_tail(&si->free_clusters, si->cluster_info, idx);
        memset(si->swap_map + idx * SWAP_CLUSTER_SLOTS, 0, SWAP_CLUSTER_SLOTS);
    }
}

void swap_discard_work(work_item* w) {
    swap_device* si = container_of(w, swap_device, discard_work);
    spin_lock(&si->lock);
    run_cluster_discards(si);
    spin_unlock(&si->lock);
}

// A slot of the cluster was taken; a free cluster taken so must be the
// head of the free list.
void cluster_slot_taken(swap_device* si, unsigned long slot) {
    if (!si->cluster_info) return;
    u32 idx = cluster_of(slot);
    u32* w = &si->cluster_info[idx];
    if (cluster_is_free(*w)) {
        BUG_ON(si->free_clusters.head != idx);
        cluster_list_del_first(&si->free_clusters, si->cluster_info);
        *w = 0;
    }
    BUG_ON(cluster_data(*w) >= SWAP_CLUSTER_SLOTS);
    (*w)++;
}

// A slot of the cluster became free; the last one frees the cluster, after
// a discard of its blocks when the area discards clusters.
void cluster_slot_freed(swap_device* si, unsigned long slot) {
    if (!si->cluster_info) return;
    u32 idx = cluster_of(slot);
    u32* w = &si->cluster_info[idx];
    BUG_ON(!cluster_data(*w));
    if (--*w) return;
    if ((si->flags & (SWP_WRITEOK | SWP_DISCARD_CLUSTERS)) == (SWP_WRITEOK | SWP_DISCARD_CLUSTERS)) {
        // Nobody may take its slots until the discard is done.
        memset(si->swap_map + idx * SWAP_CLUSTER_SLOTS, SLOT_BAD, SWAP_CLUSTER_SLOTS);
        cluster_list_add_tail(&si->discard_clusters, si->cluster_info, idx);
        schedule_work(&si->discard_work);
    } else {
        *w = CLUSTER_FLAG_FREE;
        cluster_list_add_tail(&si->free_clusters, si->cluster_info, idx);
    }
}

// The next free slot of this CPU's cluster, taking the first free cluster
// when it has none; false when no cluster has one (the plain scan then
// looks across the whole area). Area lock held.
bool scan_cluster(swap_device* si, unsigned long* off) {
    cpu_cluster* cc = &si->cpu_clusters[smp_processor_id()];
    for (;;) {
        if (cluster_is_null(cc->cluster)) {
            if (!cluster_list_empty(&si->free_clusters)) {
                cc->cluster = si->free_clusters.head;
                cc->next = cc->cluster * SWAP_CLUSTER_SLOTS;
            } else if (!cluster_list_empty(&si->discard_clusters)) {
                // Every free cluster waits for its discard: do them now.
                run_cluster_discards(si);
                continue;
            } else {
                return false;
            }
        }
        // Freed and listed again behind others since this CPU took it:
        // only the head of the free list may be taken.
        if (cluster_is_free(si->cluster_info[cc->cluster]) && si->free_clusters.head != cc->cluster) {
            cc->cluster = CLUSTER_FLAG_NULL;
            continue;
        }
        unsigned long end = min(si->slot_count, (cc->cluster + 1) * SWAP_CLUSTER_SLOTS);
        unsigned long slot = cc->next;
        while (slot < end && si->swap_map[slot]) slot++;
        if (slot < end) {
            cc->next = slot + 1;
            *off = slot;
            return true;
        }
        cc->cluster = CLUSTER_FLAG_NULL;
    }
}

// Counts each cluster's taken slots (bad ones, and those past the end)
// and lists the free clusters, starting at the cluster of next_hint.
void setup_clusters(swap_device* si, unsigned long nr_clusters) {
    u32* ci = si->cluster_info;
    for (unsigned long k = 0; k < si->slot_count; k++)
        if (si->swap_map[k] == SLOT_BAD) ci[cluster_of(k)]++;
    for (unsigned long k = si->slot_count; k < nr_clusters * SWAP_CLUSTER_SLOTS; k++) ci[cluster_of(k)]++;
    cluster_list_init(&si->free_clusters);
    cluster_list_init(&si->discard_clusters);
    for (cpu_cluster& cc : si->cpu_clusters) cc.cluster = CLUSTER_FLAG_NULL;
    unsigned long first = cluster_of(si->next_hint);
    for (unsigned long n = 0; n < nr_clusters; n++) {
        u32 idx = static_cast<u32>((first + n) % nr_clusters);
        if (ci[idx]) continue;
        ci[idx] = CLUSTER_FLAG_FREE;
        cluster_list_add_tail(&si->free_clusters, ci, idx);
    }
}

// Discards the whole area once, all but the header page.
int discard_swap(swap_device* si) {
    swap_extent* x = &si->first_extent;
    int err = 0;
    do {
        u64 skip = x == &si->first_extent ? 1 : 0;
        if (x->nr_slots > skip)
            err = blkdev_issue_discard(si->block_dev, (x->start_block + skip) << 3,
                                       static_cast<sector_t>(x->nr_slots - skip) << 3, gfp_kernel, 0);
        cond_resched();
        x = container_of(x->link.next, swap_extent, link);
    } while (!err && x != &si->first_extent);
    return err;
}

// Rotating areas write in runs: the first 256 free slots in a row from
// lowest_free, or 0 (fewer free, or no such run). Drops the area lock
// while it looks.
unsigned long find_free_run(swap_device* si) {
    if (si->usable_slots - si->used_slots < SWAP_CLUSTER_SLOTS) return 0;
    unsigned long lo = si->lowest_free, hi = si->highest_bit, found = 0;
    spin_unlock(&si->lock);
    unsigned long end = lo + SWAP_CLUSTER_SLOTS - 1;
    for (unsigned long k = lo; k <= hi; k++) {
        if (si->swap_map[k]) {
            end = k + SWAP_CLUSTER_SLOTS;
        } else if (k == end) {
            found = end - (SWAP_CLUSTER_SLOTS - 1);
            break;
        }
        if (!((k - lo + 1) % SWAP_CLUSTER_SLOTS)) cond_resched();
    }
    spin_lock(&si->lock);
    if (found) si->next_hint = found;
    return found;
}

// With swap more than half full, a slot that only the swap cache holds is
// worth more as a slot: frees it if its page can be had at once. Drops
// the area lock meanwhile; whether the slot is free now.
bool reclaim_cached_slot(swap_device* si, unsigned long off) {
    swap_entry e = swp_entry(static_cast<unsigned>(si->type), off);
    spin_unlock(&si->lock);
    if (page* p = find_get_swap_page(e)) {
        if (trylock_page(p)) {
            try_to_free_swap(p);
            unlock_page(p);
        }
        put_page(p);
    }
    spin_lock(&si->lock);
    return !si->swap_map[off];
}

// Takes a free slot (area lock held); 0 when the area has none.
unsigned long scan_swap_map(swap_device* si, unsigned char usage) {
    if (!(si->flags & SWP_WRITEOK) || !si->highest_bit) return 0;
    // Marks the scan running: swapoff waits for it before freeing the map.
    si->flags += SWP_SCAN_UNIT;
    unsigned long off = 0;
    if (si->cluster_info) {
        bool found = scan_cluster(si, &off);
        // The discards dropped the lock: the area may be full or going.
        if (!(si->flags & SWP_WRITEOK) || !si->highest_bit) {
            si->flags -= SWP_SCAN_UNIT;
            return 0;
        }
        if (!found) off = 0;
    }
    if (!off) {
        if (!si->cluster_info) {
            if (si->run_left) {
                si->run_left--;
            } else {
                find_free_run(si);
                si->run_left = SWAP_CLUSTER_SLOTS - 1;
            }
        }
        unsigned long base = si->next_hint;
        for (off = base;;) {
            if (!(si->flags & SWP_WRITEOK) || !si->highest_bit) {
                si->flags -= SWP_SCAN_UNIT;
                return 0;
            }
            if (off > si->highest_bit) off = base = si->lowest_free;
            unsigned char b = si->swap_map[off];
            if (!b) break;
            // The lock was dropped: the checks run again at this slot.
            if (b == SLOT_CACHED && vm_swap_full() && reclaim_cached_slot(si, off)) continue;
            if (++off > si->highest_bit) off = si->lowest_free;
            if (off == base) {
                si->flags -= SWP_SCAN_UNIT;
                return 0;
            }
        }
    }
    if (off == si->lowest_free) si->lowest_free++;
    if (off == si->highest_bit) si->highest_bit--;
    if (++si->used_slots == si->usable_slots) {
        si->lowest_free = si->slot_count;
        si->highest_bit = 0;
        avail_del(si);
    }
    si->swap_map[off] = usage;
    cluster_slot_taken(si, off);
    si->next_hint = off + 1;
    si->flags -= SWP_SCAN_UNIT;
    return off;
}

// Drops usage from a slot (area lock held); the new byte.
unsigned char swap_entry_free(swap_device* si, swap_entry e, unsigned char usage) {
    unsigned long off = swp_offset(e);
    unsigned char b = si->swap_map[off];
    unsigned char cached = b & SLOT_CACHED, count = slot_count(b);
    if (usage == SLOT_CACHED) {
        cached = 0;
    } else if (count == SLOT_SHMEM) {
        count = 0;
    } else if ((count & ~SLOT_CONTINUED) <= SLOT_COUNT_MAX) {
        if (count == SLOT_CONTINUED)
            count = swap_count_continued(si, off, count) ? SLOT_COUNT_MAX | SLOT_CONTINUED : SLOT_COUNT_MAX;
        else if (count)
            count--;
    }
    b = count | cached;
    si->swap_map[off] = b;
    if (!b) {
        if (off < si->lowest_free) si->lowest_free = off;
        if (off > si->highest_bit) {
            bool was_full = !si->highest_bit;
            si->highest_bit = off;
            if (was_full && (si->flags & SWP_WRITEOK)) {
                WARN_ON(si->on_avail);
                avail_add(si);
            }
        }
        atomic_inc(&nr_swap_pages);
        si->used_slots--;
        cluster_slot_freed(si, off);
    }
    return b;
}

// Adds usage to a slot: 0, -EEXIST (already cached), -ENOENT (free or bad),
// -ENOMEM (count full) or -EINVAL.
int __swap_duplicate(swap_entry e, unsigned char usage) {
    unsigned type = swp_type(e);
    if (type >= nr_swapfiles) {
        pr_err("swap_dup: %s%08lx\n", "Bad swap file entry ", e.val);
        return -EINVAL;
    }
    swap_device* si = swap_info[type];
    spin_lock(&si->lock);
    int err = 0;
    unsigned long off = swp_offset(e);
    if (off >= si->slot_count) {
        err = -EINVAL;
    } else {
        unsigned char b = si->swap_map[off];
        unsigned char cached = b & SLOT_CACHED, count = slot_count(b);
        if (count == SLOT_BAD) {
            err = -ENOENT;
        } else if (usage == SLOT_CACHED) {
            if (cached) err = -EEXIST;
            else if (!count) err = -ENOENT;
            else cached = SLOT_CACHED;
        } else if (!count && !cached) {
            err = -ENOENT;
        } else if (usage == SLOT_SHMEM) {
            count = SLOT_SHMEM;
        } else if ((count & ~SLOT_CONTINUED) < SLOT_COUNT_MAX) {
            count += usage;
        } else if ((count & ~SLOT_CONTINUED) == SLOT_COUNT_MAX) {
            if (swap_count_continued(si, off, count)) count = SLOT_CONTINUED;
            else err = -ENOMEM;
        } else {
            err = -EINVAL;
        }
        if (!err) si->swap_map[off] = count | cached;
    }
    spin_unlock(&si->lock);
    return err;
}

void enable_swap_info(swap_device* si, int prio) {
    if (prio < 0) prio = --least_priority;
    si->prio = static_cast<short>(prio);
    si->flags |= SWP_WRITEOK;
    atomic_add(static_cast<int>(si->usable_slots), &nr_swap_pages);
    total_swap_pages += si->usable_slots;
    prio_insert(&swap_active_head, &si->active_link, si->prio, &swap_device::active_link);
    avail_add(si);
}

// ---- bringing pages back ----

// Replaces entry e in one area by a present entry for p; 1 when done,
// -ENOMEM when the space's group refuses the page.
int unuse_pte_range(vm_area_struct* area, unsigned long addr, unsigned long end, swap_entry e, page* p) {
    mm_struct* mm = area->owner_space;
    pte_t want = swp_entry_to_pte(e);
    for (; addr < end; addr = (addr & PGDIR_MASK) + PGDIR_SIZE) {
        unsigned long stop = min((addr & PGDIR_MASK) + PGDIR_SIZE, end);
        if (!stop) stop = end;
        pgd_t* dir = pgd_offset(mm->page_dir, addr);
        // A corrupted entry names no table: reported and emptied, not read.
        if (pgd_bad(*dir)) pmd_clear_bad(dir);
        if (pgd_none(*dir)) {
            if (stop == end) break;
            continue;
        }
        for (unsigned long a = addr; a < stop; a += PAGE_SIZE) {
            pte_t* ptep = pte_offset(dir, a);
            if (*ptep != want) continue;
            // The page comes back into the group of the space that maps it.
            if (!page_memcg(p) && mem_cgroup_charge_page(p, mm, gfp_kernel, memcg_kind::anon)) return -ENOMEM;
            spin_lock(&mm->table_lock);
            if (*ptep == want) {
                add_rss(mm, RSS_SWAP, -1);
                add_rss(mm, RSS_ANON, 1);
                get_page(p);
                set_pte_at(mm, a, ptep, mk_pte_pfn(page_to_pfn(p), area->page_prot));
                flush_tlb_page(area, a);
                page_add_anon_rmap(p, area, a);
                spin_unlock(&mm->table_lock);
                swap_free(e);
                activate_page(p);
                return 1;
            }
            spin_unlock(&mm->table_lock);
        }
        if (stop == end) break;
    }
    return 0;
}

int unuse_mm(mm_struct* mm, swap_entry e, page* p) {
    if (!down_read_trylock(&mm->mmap_sem)) {
        // Waiting may take long: the page must not look idle to reclaim
        // meanwhile, or it goes back out before it is put back in.
        activate_page(p);
        unlock_page(p);
        down_read(&mm->mmap_sem);
        lock_page(p);
    }
    int found = 0;
    for (vm_area_struct* a = mm->area_list; a && !found; a = a->next_area) {
        if (!a->anon_vma) continue;
        unsigned long start = a->area_start, end = a->area_end;
        if (PageAnon(p)) {
            unsigned long addr = page_address_in_vma(p, a);
            if (IS_ERR_VALUE(addr)) continue;
            start = addr;
            end = addr + PAGE_SIZE;
        }
        found = unuse_pte_range(a, start, end, e, p);
    }
    up_read(&mm->mmap_sem);
    return found;
}

unsigned long find_next_to_unuse(swap_device* si, unsigned long prev) {
    for (unsigned long i = prev + 1; i < si->slot_count; i++) {
        unsigned char b = si->swap_map[i];
        if (b && b != SLOT_BAD) return i;
    }
    return 0;
}

// One pass over the area's slots in use.
int unuse_pass(unsigned type) {
    swap_device* si = swap_info[type];
    unsigned long i = 0;
    while ((i = find_next_to_unuse(si, i)) != 0) {
        if (signal_pending(current)) return -EINTR;
        swap_entry e = swp_entry(type, i);
        page* p = read_swap_cache_async(e, gfp_highuser_movable, nullptr, 0);
        if (!p) {
            unsigned char b = si->swap_map[i];
            if (!b || b == SLOT_BAD) continue;
            return -ENOMEM;
        }
        wait_on_page_writeback(p);
        lock_page(p);
        wait_on_page_writeback(p);
        if (slot_count(si->swap_map[i]) == SLOT_SHMEM) {
            int err = shmem_unuse(e, p);  // unlocks and releases the page
            if (err < 0) return err;
            continue;
        }
        // Every address space holding swap entries, until no reference is left.
        spin_lock(&mmlist_lock);
        list_link* pos = init_mm.swap_list_link.next;
        mm_struct* prev_mm = nullptr;
        while (pos != &init_mm.swap_list_link && slot_count(si->swap_map[i])) {
            mm_struct* mm = container_of(pos, mm_struct, swap_list_link);
            if (!atomic_inc_not_zero(&mm->user_count)) {
                pos = pos->next;
                continue;
            }
            spin_unlock(&mmlist_lock);
            if (prev_mm) mmput(prev_mm);
            prev_mm = mm;
            cond_resched();
            int err = unuse_mm(mm, e, p);
            if (err < 0) {
                mmput(mm);
                unlock_page(p);
                put_page(p);
                return err;
            }
            spin_lock(&mmlist_lock);
            pos = pos->next;
        }
        spin_unlock(&mmlist_lock);
        if (prev_mm) mmput(prev_mm);
        if (slot_count(si->swap_map[i]) && PageFlag(p, PG_dirty) && PageFlag(p, PG_swapcache)) {
            // References left that no address space holds: keep the data on the device.
            wb_control wbc = {};
            ignore_result(swap_writepage(p, &wbc));
            lock_page(p);
            wait_on_page_writeback(p);
        }
        if (PageFlag(p, PG_swapcache) && p->private_ == e.val) delete_from_swap_cache(p);
        SetPageFlag(p, PG_dirty);
        unlock_page(p);
        put_page(p);
        cond_resched();
    }
    return 0;
}

unsigned long slots_in_use(swap_device* si) {
    spin_guard g(&si->lock);
    return si->used_slots;
}

// Passes until the area is empty: a slot whose owner was not found on one
// pass (a tmpfs file being truncated, a space joining the swap list) is met
// again. A pass that frees nothing gives up with -EBUSY rather than spin on
// a slot nobody can be found for.
int try_to_unuse(unsigned type) {
    swap_device* si = swap_info[type];
    unsigned long left = slots_in_use(si);
    while (left) {
        int err = unuse_pass(type);
        if (err) return err;
        unsigned long now = slots_in_use(si);
        if (now && now >= left) return -EBUSY;
        left = now;
    }
    return 0;
}

// ---- extents: where each slot lives on the device ----

// Appends the run [start_slot, +nr) at block start_block; -ENOMEM.
int add_swap_extent(swap_device* si, unsigned long start_slot, unsigned long nr, u64 start_block) {
    if (!start_slot) {
        si->first_extent = {{&si->first_extent.link, &si->first_extent.link}, 0, nr, start_block};
        si->extent_cursor = &si->first_extent;
        si->nr_extents = 1;
        return 0;
    }
    auto* last = container_of(si->first_extent.link.prev, swap_extent, link);
    BUG_ON(last->start_slot + last->nr_slots != start_slot);
    if (last->start_block + last->nr_slots == start_block) {
        last->nr_slots += nr;
        return 0;
    }
    auto* x = static_cast<swap_extent*>(kmalloc(sizeof(swap_extent), gfp_kernel));
    if (!x) return -ENOMEM;
    *x = {{}, start_slot, nr, start_block};
    list_add_tail(&x->link, &si->first_extent.link);
    si->nr_extents++;
    return 0;
}

void destroy_swap_extents(swap_device* si) {
    if (!si->extent_cursor) return;
    while (si->first_extent.link.next != &si->first_extent.link) {
        list_link* l = si->first_extent.link.next;
        list_del(l);
        kfree(container_of(l, swap_extent, link));
    }
    si->extent_cursor = nullptr;
    si->nr_extents = 0;
}

// Maps a file's blocks into page-sized runs of device blocks, skipping
// runs that are not page-aligned; the slots usable and the span.
int generic_swapfile_activate(swap_device* si, file* f, u64* span) {
    inode* i = f->f_mapping->host;
    unsigned blkbits = i->i_blkbits;
    unsigned long per_page = PAGE_SIZE >> blkbits;
    u64 last_block = static_cast<u64>(i_size_read(i)) >> blkbits;
    u64 probe = 0, lowest = ~0ULL, highest = 0;
    unsigned long pages = 0;
    while (probe + per_page <= last_block && pages < si->slot_count) {
        sector_t first = f->f_mapping->a_ops->bmap(f->f_mapping, probe);
        if (!first) goto hole;
        if (first & (per_page - 1)) {
            probe++;
            continue;
        }
        for (unsigned long k = 1; k < per_page; k++) {
            sector_t b = f->f_mapping->a_ops->bmap(f->f_mapping, probe + k);
            if (!b) goto hole;
            if (b != first + k) {
                probe++;
                goto next;
            }
        }
        {
            u64 pblock = first >> (PAGE_SHIFT - blkbits);
            if (pages) {
                lowest = min(lowest, pblock);
                highest = max(highest, pblock);
            }
            int err = add_swap_extent(si, pages, 1, pblock);
            if (err) return err;
            pages++;
            probe += per_page;
        }
    next:;
    }
    if (!pages) pages = 1;
    si->slot_count = pages;
    si->usable_slots = pages - 1;
    si->highest_bit = pages - 1;
    *span = lowest == ~0ULL ? 0 : highest - lowest + 1;
    return static_cast<int>(si->nr_extents);
hole:
    pr_err("swapon: swapfile has holes\n");
    return -EINVAL;
}

// The extents of an area: one for a whole device, the file's block map otherwise.
int setup_swap_extents(swap_device* si, u64* span) {
    if (si->flags & SWP_BDEV_AREA) {
        *span = si->usable_slots;
        return add_swap_extent(si, 0, si->slot_count, 0) ?: 1;
    }
    const address_space_ops* ops = si->swap_file->f_mapping->a_ops;
    if (ops->swap_activate) {
        sector_t fs_span = 0;
        int err = ops->swap_activate(si, si->swap_file, &fs_span);
        if (err) return err;
        si->flags |= SWP_FS_IO;
        *span = si->usable_slots;
        return add_swap_extent(si, 0, si->slot_count, 0) ?: 1;
    }
    if (!ops->bmap) return -EINVAL;
    return generic_swapfile_activate(si, si->swap_file, span);
}

// Releases everything swapon took (area not enabled, or turned off); the
// record is free again afterwards.
void release_area(swap_device* si) {
    destroy_swap_extents(si);
    if (si->flags & SWP_FS_IO) {
        si->flags &= ~SWP_FS_IO;
        if (si->swap_file->f_mapping->a_ops->swap_deactivate) si->swap_file->f_mapping->a_ops->swap_deactivate(si->swap_file);
    }
    file* f = si->swap_file;
    bdev* b = si->block_dev;
    unsigned saved = si->saved_block_size;
    bool whole_device = si->flags & SWP_BDEV_AREA;
    mutex_lock(&swapon_mutex);
    spin_lock(&swap_lock);
    unsigned char* map = si->swap_map;
    unsigned long slots = si->slot_count;
    u32* clusters = si->cluster_info;
    si->cluster_info = nullptr;
    si->swap_map = nullptr;
    si->slot_count = 0;
    si->swap_file = nullptr;
    si->block_dev = nullptr;
    spin_unlock(&swap_lock);
    mutex_unlock(&swapon_mutex);
    if (map) free_swap_count_continuations(map, slots);
    vfree(map);
    vfree(clusters);
    if (whole_device && b) {
        ignore_result(set_blocksize(b, static_cast<int>(saved)));
        blkdev_put(b, FMODE_READ | FMODE_WRITE | FMODE_EXCL);
    }
    if (f) ignore_result(filp_close(f, nullptr));
    spin_lock(&swap_lock);
    si->flags = 0;
    spin_unlock(&swap_lock);
}

// ---- /proc/swaps ----

// The path with space, tab, newline and backslash as octal escapes; its printed length.
int show_escaped_path(seq_file* m, file* f) {
    char* buf = static_cast<char*>(kmalloc(PAGE_SIZE, gfp_kernel));
    if (!buf) return 0;
    char* path = d_path(&f->f_path, buf, PAGE_SIZE);
    int len = 0;
    if (!IS_ERR(path)) {
        for (const char* c = path; *c; c++) {
            if (strchr(" \t\n\\", *c)) {
                seq_printf(m, "\\%03o", static_cast<unsigned char>(*c));
                len += 4;
            } else {
                seq_putc(m, *c);
                len++;
            }
        }
    }
    kfree(buf);
    return len;
}

int swaps_show(seq_file* m, void*) {
    seq_puts(m, "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n");
    mutex_lock(&swapon_mutex);
    for (unsigned t = 0; t < nr_swapfiles; t++) {
        swap_device* si = swap_info[t];
        smp_rmb();
        if (!(si->flags & SWP_TAKEN) || !si->swap_map) continue;
        int len = show_escaped_path(m, si->swap_file);
        seq_printf(m, "%*s%s\t%u\t%u\t%d\n", len < 40 ? 40 - len : 1, "",
                   S_ISBLK(file_inode(si->swap_file)->i_mode) ? "partition" : "file\t",
                   static_cast<unsigned>(si->usable_slots << (PAGE_SHIFT - 10)),
                   static_cast<unsigned>(si->used_slots << (PAGE_SHIFT - 10)), si->prio);
    }
    mutex_unlock(&swapon_mutex);
    return 0;
}

}  // namespace

swap_device* swap_info_get(swap_entry e) {
    if (!e.val) return nullptr;
    const char* why;
    unsigned type = swp_type(e);
    swap_device* si = nullptr;
    if (type >= nr_swapfiles) {
        why = "Bad swap file entry ";
    } else if (si = swap_info[type], !(si->flags & SWP_TAKEN)) {
        why = "Unused swap file entry ";
    } else if (swp_offset(e) >= si->slot_count) {
        why = "Bad swap offset entry ";
    } else {
        spin_lock(&si->lock);
        if (si->swap_map[swp_offset(e)]) return si;
        spin_unlock(&si->lock);
        why = "Unused swap offset entry ";
    }
    pr_err("swap_free: %s%08lx\n", why, e.val);
    return nullptr;
}

bool vm_swap_full() { return atomic_read(&nr_swap_pages) * 2 < total_swap_pages; }

swap_entry get_swap_page() {
    if (atomic_add_return(-1, &nr_swap_pages) < 0) {
        atomic_inc(&nr_swap_pages);
        return {0};
    }
    // Each area on the list is tried once, highest priority first; the
    // list may change while an area is scanned, so every try starts again
    // at its head, passing the areas already tried.
    u32 tried = 0;
    spin_lock(&swap_avail_lock);
    list_link* pos = swap_avail_head.next;
    while (pos != &swap_avail_head) {
        swap_device* si = container_of(pos, swap_device, avail_link);
        u32 bit = 1u << si->type;
        if (tried & bit) {
            pos = pos->next;
            continue;
        }
        tried |= bit;
        // Areas of one priority take turns.
        list_link* last = pos;
        while (last->next != &swap_avail_head && container_of(last->next, swap_device, avail_link)->prio == si->prio)
            last = last->next;
        if (last != pos) {
            list_del(pos);
            list_add(pos, last);
        }
        spin_unlock(&swap_avail_lock);
        spin_lock(&si->lock);
        if (!si->highest_bit || !(si->flags & SWP_WRITEOK)) {
            // Full or going away, yet still offered: take it off the list.
            spin_lock(&swap_avail_lock);
            if (si->on_avail) {
                WARN(!si->highest_bit, "swap_info %d in list but !highest_bit\n", si->type);
                WARN(!(si->flags & SWP_WRITEOK), "swap_info %d in list but !SWP_WRITEOK\n", si->type);
                list_del(&si->avail_link);
                si->on_avail = false;
            }
            spin_unlock(&swap_avail_lock);
            spin_unlock(&si->lock);
        } else {
            unsigned long off = scan_swap_map(si, SLOT_CACHED);
            spin_unlock(&si->lock);
            if (off) return swp_entry(static_cast<unsigned>(si->type), off);
        }
        spin_lock(&swap_avail_lock);
        pos = swap_avail_head.next;
    }
    spin_unlock(&swap_avail_lock);
    atomic_inc(&nr_swap_pages);
    return {0};
}

int swap_duplicate(swap_entry e) {
    int err;
    while ((err = __swap_duplicate(e, 1)) == -ENOMEM)
        if (add_swap_count_continuation(e, gfp_atomic)) return -ENOMEM;
    return 0;
}

int add_swap_count_continuation(swap_entry e, gfp_t gfp) {
    page* pg = alloc_page(gfp | gfp_zone_high);  // before any lock
    swap_device* si = swap_info_get(e);
    if (!si) {
        if (pg) __free_page(pg);
        return 0;
    }
    unsigned long off = swp_offset(e);
    unsigned char count = slot_count(si->swap_map[off]);
    if ((count & ~SLOT_CONTINUED) != SLOT_COUNT_MAX) {
        // Someone made room meanwhile.
        spin_unlock(&si->lock);
        if (pg) __free_page(pg);
        return 0;
    }
    if (!pg) {
        spin_unlock(&si->lock);
        return -ENOMEM;
    }
    page* head = vmalloc_to_page(si->swap_map + off);
    if (head->private_ != COUNT_CONTINUED_CHAIN) {
        INIT_LIST_HEAD(&head->lru);
        head->private_ = COUNT_CONTINUED_CHAIN;
        si->flags |= SWP_MULTICOUNT;
    }
    page* lp;
    list_for_each_entry(lp, &head->lru, lru) {
        if (!(count & SLOT_CONTINUED)) goto room;
        count = *cont_digit(lp, off);
        if ((count & ~SLOT_CONTINUED) != CONT_DIGIT_MAX) goto room;
    }
    list_add_tail(&pg->lru, &head->lru);
    pg = nullptr;
room:
    spin_unlock(&si->lock);
    if (pg) __free_page(pg);
    return 0;
}

int swapcache_prepare(swap_entry e) { return __swap_duplicate(e, SLOT_CACHED); }

void swap_shmem_alloc(swap_entry e) { ignore_result(__swap_duplicate(e, SLOT_SHMEM)); }

void swap_free(swap_entry e) {
    if (swap_device* si = swap_info_get(e)) {
        swap_entry_free(si, e, 1);
        spin_unlock(&si->lock);
    }
}

void swapcache_free(swap_entry e) {
    if (swap_device* si = swap_info_get(e)) {
        swap_entry_free(si, e, SLOT_CACHED);
        spin_unlock(&si->lock);
    }
}

int page_swapcount(page* p) {
    swap_entry e = {p->private_};
    swap_device* si = swap_info_get(e);
    if (!si) return 0;
    int count = slot_count(si->swap_map[swp_offset(e)]);
    spin_unlock(&si->lock);
    return count;
}

int try_to_free_swap(page* p) {
    if (!PageFlag(p, PG_swapcache) || PageFlag(p, PG_writeback) || page_swapcount(p)) return 0;
    // A hibernation image being written may still need the slot's copy.
    if (pm_suspended_storage()) return 0;
    delete_from_swap_cache(p);
    SetPageFlag(p, PG_dirty);
    return 1;
}

bool reuse_swap_page(page* p) {
    int count = page_mapcount(p);
    if (count <= 1 && PageFlag(p, PG_swapcache)) {
        count += page_swapcount(p);
        if (count == 1 && !PageFlag(p, PG_writeback)) {
            delete_from_swap_cache(p);
            SetPageFlag(p, PG_dirty);
        }
    }
    return count <= 1;
}

int free_swap_and_cache(swap_entry e) {
    swap_device* si = swap_info_get(e);
    if (!si) return 0;
    page* p = nullptr;
    if (swap_entry_free(si, e, 1) == SLOT_CACHED) {
        p = lookup_swap_cache(e);
        if (p && test_and_set_bit(PG_locked, &p->flags)) {
            put_page(p);
            p = nullptr;
        }
    }
    spin_unlock(&si->lock);
    if (p) {
        if (PageFlag(p, PG_swapcache) && !PageFlag(p, PG_writeback) && (!page_mapped(p) || vm_swap_full())) {
            delete_from_swap_cache(p);
            SetPageFlag(p, PG_dirty);
        }
        unlock_page(p);
        put_page(p);
    }
    return 1;
}

void mm_join_swap_list(mm_struct* mm, mm_struct* near) {
    if (!list_empty(&mm->swap_list_link)) return;
    spin_lock(&mmlist_lock);
    if (list_empty(&mm->swap_list_link)) {
        // A child's entries are those of its parent: swapoff's walk finds
        // them one after the other.
        bool listed = near && !list_empty(&near->swap_list_link);
        list_add(&mm->swap_list_link, listed ? &near->swap_list_link : &init_mm.swap_list_link);
    }
    spin_unlock(&mmlist_lock);
}

void mm_leave_swap_list(mm_struct* mm) {
    if (list_empty(&mm->swap_list_link)) return;
    spin_lock(&mmlist_lock);
    list_del_init(&mm->swap_list_link);
    spin_unlock(&mmlist_lock);
}

u64 map_swap_entry(swap_entry e, bdev** b) {
    swap_device* si = swap_info[swp_type(e)];
    unsigned long off = swp_offset(e);
    *b = si->block_dev;
    swap_extent* x = si->extent_cursor;
    for (int steps = 0;; steps++) {
        BUG_ON(steps > si->nr_extents);
        if (x->start_slot <= off && off < x->start_slot + x->nr_slots) {
            si->extent_cursor = x;
            return x->start_block + (off - x->start_slot);
        }
        x = container_of(x->link.next, swap_extent, link);
    }
}

namespace {

// Every whole-device area holds its device with this one token.
constinit char swap_holder = 0;

// A free record, reused or new, marked taken; ERR_PTR(-ENOMEM/-EPERM).
swap_device* alloc_swap_info() {
    auto* fresh = static_cast<swap_device*>(kzalloc(sizeof(swap_device), gfp_kernel));
    if (!fresh) return static_cast<swap_device*>(ERR_PTR(-ENOMEM));
    swap_device* si;
    spin_lock(&swap_lock);
    unsigned type;
    for (type = 0; type < nr_swapfiles; type++)
        if (!(swap_info[type]->flags & SWP_TAKEN)) break;
    if (type >= MAX_SWAPFILES) {
        spin_unlock(&swap_lock);
        kfree(fresh);
        return static_cast<swap_device*>(ERR_PTR(-EPERM));
    }
    if (type >= nr_swapfiles) {
        si = fresh;
        si->type = static_cast<signed char>(type);
        swap_info[type] = si;
        smp_wmb();
        nr_swapfiles++;
    } else {
        kfree(fresh);
        si = swap_info[type];
    }
    INIT_LIST_HEAD(&si->active_link);
    INIT_LIST_HEAD(&si->avail_link);
    si->on_avail = false;
    si->prio = 0;
    si->flags = SWP_TAKEN;
    si->extent_cursor = nullptr;
    spin_unlock(&swap_lock);
    spin_lock_init(&si->lock);
    INIT_WORK(&si->discard_work, swap_discard_work);
    return si;
}

// Whether an area already uses this file or device.
bool mapping_is_swap_area(address_space* mapping) {
    spin_guard g(&swap_lock);
    for (unsigned t = 0; t < nr_swapfiles; t++) {
        swap_device* si = swap_info[t];
        if ((si->flags & SWP_TAKEN) && si->swap_file && si->swap_file->f_mapping == mapping) return true;
    }
    return false;
}

// Claims the device or file for the area; a regular file's inode stays
// locked (locked set) until swapon returns.
int claim_swapfile(swap_device* si, inode* i, bool* locked) {
    if (S_ISBLK(i->i_mode)) {
        bdev* b = bdgrab(I_BDEV(i));
        if (blkdev_get(b, FMODE_READ | FMODE_WRITE | FMODE_EXCL, &swap_holder)) return -EINVAL;
        si->block_dev = b;
        si->saved_block_size = b->bd_block_size;
        si->flags |= SWP_BDEV_AREA;
        int err = set_blocksize(b, PAGE_SIZE);
        return err;
    }
    if (S_ISREG(i->i_mode)) {
        si->block_dev = i->i_sb->s_bdev;
        mutex_lock(&i->i_mutex);
        *locked = true;
        return IS_SWAPFILE(i) ? -EBUSY : 0;
    }
    return -EINVAL;
}

// Reads and checks the header in page 0 (converted in place when written
// with the other byte order); the last page or a negative error.
long read_swap_header(swap_device* si, const u32* hdr, loff_t size_pages) {
    if (memcmp(reinterpret_cast<const char*>(hdr) + HDR_SIGNATURE, "SWAPSPACE2", 10)) {
        pr_err("Unable to find swap-space signature\n");
        return -EINVAL;
    }
    u32* w = const_cast<u32*>(hdr);
    if (__builtin_bswap32(w[HDR_VERSION / 4]) == 1) {
        w[HDR_VERSION / 4] = 1;
        w[HDR_LAST_PAGE / 4] = __builtin_bswap32(w[HDR_LAST_PAGE / 4]);
        w[HDR_NR_BAD / 4] = __builtin_bswap32(w[HDR_NR_BAD / 4]);
        unsigned n = min(w[HDR_NR_BAD / 4], MAX_BAD_PAGES);
        for (unsigned k = 0; k < n; k++) w[HDR_BAD_LIST / 4 + k] = __builtin_bswap32(w[HDR_BAD_LIST / 4 + k]);
    }
    if (hdr[HDR_VERSION / 4] != 1) {
        pr_warn("Unable to handle swap header version %d\n", static_cast<int>(hdr[HDR_VERSION / 4]));
        return -EINVAL;
    }
    si->lowest_free = si->next_hint = 1;
    si->run_left = 0;
    unsigned long last_page = hdr[HDR_LAST_PAGE / 4];
    if (last_page > MAX_SWAP_SLOTS)
        pr_warn("Truncating oversized swap area, only using %luk out of %luk\n", MAX_SWAP_SLOTS << 2, last_page << 2);
    si->highest_bit = min(last_page, MAX_SWAP_SLOTS - 1);
    si->slot_count = si->highest_bit + 1;
    if (size_pages && static_cast<u64>(size_pages) < si->slot_count) {
        pr_warn("Swap area shorter than signature indicates\n");
        return -EINVAL;
    }
    unsigned long nr_bad = hdr[HDR_NR_BAD / 4];
    if (nr_bad && S_ISREG(file_inode(si->swap_file)->i_mode)) return -EINVAL;
    if (nr_bad > MAX_BAD_PAGES) return -EINVAL;
    return static_cast<long>(last_page);
}

// Fills the swap map from the bad-page list and builds the extents; the
// number of extents and the span.
int setup_swap_map_and_extents(swap_device* si, const u32* hdr, unsigned long last_page, u64* span) {
    unsigned long good = si->slot_count - 1;
    for (unsigned long k = 0; k < hdr[HDR_NR_BAD / 4]; k++) {
        unsigned long bad = hdr[HDR_BAD_LIST / 4 + k];
        if (!bad || bad > last_page) return -EINVAL;
        if (bad < si->slot_count) {
            si->swap_map[bad] = SLOT_BAD;
            good--;
        }
    }
    if (!good) {
        pr_warn("Empty swap-file\n");
        return -EINVAL;
    }
    si->swap_map[0] = SLOT_BAD;
    si->usable_slots = good;
    int extents = setup_swap_extents(si, span);
    if (extents < 0) return extents;
    // A file's block map may have left fewer slots than the header named.
    unsigned long in_use = 0;
    for (unsigned long k = 1; k < si->slot_count; k++) in_use += si->swap_map[k] == SLOT_BAD;
    si->usable_slots = si->slot_count - 1 - in_use;
    if (!si->usable_slots) {
        pr_warn("Empty swap-file\n");
        return -EINVAL;
    }
    return extents;
}

// Opens the path as swapon and swapoff do.
file* open_swap_path(const char* path, filename** name) {
    *name = getname(path);
    if (IS_ERR(*name)) return reinterpret_cast<file*>(*name);
    file* f = filp_open((*name)->name, O_RDWR | O_LARGEFILE, 0);
    if (IS_ERR(f)) putname(*name);
    return f;
}

// Turns a writable area off, bringing every page back into memory.
int swapoff_area(swap_device* si) {
    unsigned type = static_cast<unsigned>(si->type);
    // From the check to clearing the writable flag under one hold of
    // swap_lock: a second swapoff of the same area then finds it gone.
    spin_lock(&swap_lock);
    if ((si->flags & (SWP_TAKEN | SWP_WRITEOK)) != (SWP_TAKEN | SWP_WRITEOK)) {
        spin_unlock(&swap_lock);
        return -EINVAL;
    }
    if (vm_enough_memory_mm(current->mm, si->usable_slots)) {
        spin_unlock(&swap_lock);
        return -ENOMEM;
    }
    vm_unacct_memory(si->usable_slots);
    avail_del(si);
    spin_lock(&si->lock);
    bool automatic = si->prio < 0;
    if (automatic) {
        // Areas after it move up one priority, and so does the next automatic one.
        for (list_link* pos = si->active_link.next; pos != &swap_active_head; pos = pos->next)
            container_of(pos, swap_device, active_link)->prio++;
        least_priority++;
    }
    list_del_init(&si->active_link);
    atomic_sub(static_cast<int>(si->usable_slots), &nr_swap_pages);
    total_swap_pages -= si->usable_slots;
    si->flags &= ~SWP_WRITEOK;
    spin_unlock(&si->lock);
    spin_unlock(&swap_lock);

    // Every page it reads back takes memory: if that runs out, stop here.
    set_current_oom_origin();
    int err = try_to_unuse(type);
    clear_current_oom_origin();
    if (err) {
        spin_lock(&swap_lock);
        spin_lock(&si->lock);
        enable_swap_info(si, automatic ? -1 : si->prio);
        spin_unlock(&si->lock);
        spin_unlock(&swap_lock);
        return err;
    }
    flush_work(&si->discard_work);
    mutex_lock(&swapon_mutex);
    spin_lock(&swap_lock);
    spin_lock(&si->lock);
    // With no slot used anywhere, no address space holds a swap entry.
    bool any_used = false;
    for (unsigned t = 0; t < nr_swapfiles && !any_used; t++) any_used = swap_info[t]->used_slots;
    if (!any_used) {
        spin_lock(&mmlist_lock);
        while (!list_empty(&init_mm.swap_list_link)) list_del_init(init_mm.swap_list_link.next);
        spin_unlock(&mmlist_lock);
    }
    si->highest_bit = 0;  // stops scans; wait for those still running
    while (si->flags >= SWP_SCAN_UNIT) {
        spin_unlock(&si->lock);
        spin_unlock(&swap_lock);
        schedule_timeout_uninterruptible(1);
        spin_lock(&swap_lock);
        spin_lock(&si->lock);
    }
    spin_unlock(&si->lock);
    spin_unlock(&swap_lock);
    mutex_unlock(&swapon_mutex);
    if (S_ISREG(file_inode(si->swap_file)->i_mode)) {
        inode* i = file_inode(si->swap_file);
        mutex_lock(&i->i_mutex);
        i->i_flags &= ~S_SWAPFILE;
        mutex_unlock(&i->i_mutex);
    }
    release_area(si);
    swaps_changed();
    return 0;
}

}  // namespace

long sys_swapon(const char* path, int flags) {
    if (flags & ~SWAP_FLAGS_VALID) return -EINVAL;
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    swap_device* si = alloc_swap_info();
    if (IS_ERR(si)) return PTR_ERR(si);
    filename* name = nullptr;
    page* hp = nullptr;
    inode* i = nullptr;
    bool locked = false;
    long err;
    u64 span = 0;
    int extents;
    file* f = open_swap_path(path, &name);
    if (IS_ERR(f)) {
        err = PTR_ERR(f);
        name = nullptr;
        goto bad;
    }
    i = f->f_mapping->host;
    if (mapping_is_swap_area(f->f_mapping)) {
        ignore_result(filp_close(f, nullptr));
        err = -EBUSY;
        goto bad;
    }
    // Only now does the area point at the file, so the check above skips it.
    si->swap_file = f;
    err = claim_swapfile(si, i, &locked);
    if (err) goto bad;
    if (!f->f_mapping->a_ops || !f->f_mapping->a_ops->readpage) {
        err = -EINVAL;
        goto bad;
    }
    hp = read_mapping_page(f->f_mapping, 0, f);
    if (IS_ERR(hp)) {
        err = PTR_ERR(hp);
        hp = nullptr;
        goto bad;
    }
    err = read_swap_header(si, static_cast<const u32*>(page_address(hp)), i_size_read(i) >> PAGE_SHIFT);
    if (err < 0) goto bad;
    si->swap_map = static_cast<unsigned char*>(vzalloc(si->slot_count));
    if (!si->swap_map) {
        err = -ENOMEM;
        goto bad;
    }
    extents = setup_swap_map_and_extents(si, static_cast<const u32*>(page_address(hp)), static_cast<unsigned long>(err),
                                         &span);
    if (extents < 0) {
        err = extents;
        goto bad;
    }
    if (si->block_dev && blk_queue_nonrot(bdev_get_queue(si->block_dev))) {
        // Spread over the whole device from a random start, a cluster a CPU.
        si->flags |= SWP_NONROT;
        si->next_hint = 1 + prandom_u32() % si->highest_bit;
        unsigned long nr_clusters = (si->slot_count + SWAP_CLUSTER_SLOTS - 1) / SWAP_CLUSTER_SLOTS;
        si->cluster_info = static_cast<u32*>(vzalloc(nr_clusters * sizeof(u32)));
        if (!si->cluster_info) {
            err = -ENOMEM;
            goto bad;
        }
        setup_clusters(si, nr_clusters);
    }
    if (si->block_dev && (flags & SWAP_FLAG_DISCARD) && blk_queue_discard(bdev_get_queue(si->block_dev))) {
        si->flags |= SWP_DISCARD_OK | SWP_DISCARD_AREA | SWP_DISCARD_CLUSTERS;
        if (flags & SWAP_FLAG_DISCARD_ONCE)
            si->flags &= ~SWP_DISCARD_CLUSTERS;
        else if (flags & SWAP_FLAG_DISCARD_PAGES)
            si->flags &= ~SWP_DISCARD_AREA;
        if (si->flags & SWP_DISCARD_AREA) {
            int derr = discard_swap(si);
            if (derr) pr_err("swapon: discard_swap(%p): %d\n", static_cast<void*>(si), derr);
        }
    }
    mutex_lock(&swapon_mutex);
    spin_lock(&swap_lock);
    spin_lock(&si->lock);
    enable_swap_info(si, (flags & SWAP_FLAG_PREFER) ? (flags & SWAP_FLAG_PRIO_MASK) : -1);
    spin_unlock(&si->lock);
    spin_unlock(&swap_lock);
    pr_info("Adding %luk swap on %s.  Priority:%d extents:%d across:%lluk %s%s%s%s%s\n", si->usable_slots << 2,
            name->name, si->prio, extents, static_cast<unsigned long long>(span) << 2,
            (si->flags & SWP_NONROT) ? "SS" : "", (si->flags & SWP_DISCARD_OK) ? "D" : "",
            (si->flags & SWP_DISCARD_AREA) ? "s" : "", (si->flags & SWP_DISCARD_CLUSTERS) ? "c" : "", "");
    mutex_unlock(&swapon_mutex);
    swaps_changed();
    if (S_ISREG(i->i_mode)) i->i_flags |= S_SWAPFILE;
    err = 0;
    goto out;
bad:
    if (locked) {
        mutex_unlock(&i->i_mutex);
        locked = false;
    }
    if (!(si->flags & SWP_BDEV_AREA)) si->block_dev = nullptr;
    release_area(si);  // closes the file
out:
    if (hp) put_page(hp);
    if (locked) mutex_unlock(&i->i_mutex);
    if (name) putname(name);
    return err;
}

long sys_swapoff(const char* path) {
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    filename* name;
    file* victim = open_swap_path(path, &name);
    if (IS_ERR(victim)) return PTR_ERR(victim);
    swap_device* si = nullptr;
    spin_lock(&swap_lock);
    list_link* pos;
    list_for_each(pos, &swap_active_head) {
        swap_device* x = container_of(pos, swap_device, active_link);
        if ((x->flags & SWP_WRITEOK) && x->swap_file->f_mapping == victim->f_mapping) {
            si = x;
            break;
        }
    }
    spin_unlock(&swap_lock);
    long err = -EINVAL;
    if (si) err = swapoff_area(si);
    ignore_result(filp_close(victim, nullptr));
    putname(name);
    return err;
}

// ---- queries of hibernation and file systems that do their own swap I/O ----

swap_device* page_swap_info(page* p) { return swap_info[swp_type({p->private_})]; }
address_space* __page_file_mapping(page* p) { return page_swap_info(p)->swap_file->f_mapping; }
unsigned long __page_file_index(page* p) { return swp_offset({p->private_}); }
u64 map_swap_page(page* p, bdev** b) { return map_swap_entry({p->private_}, b); }

int swap_type_of(dev_t device, u64 block, bdev** bdev_p) {
    spin_guard g(&swap_lock);
    for (unsigned type = 0; type < nr_swapfiles; type++) {
        swap_device* si = swap_info[type];
        if (!(si->flags & SWP_WRITEOK) || !si->block_dev) continue;
        // Device 0: the first writable area.
        if (device && (si->block_dev->bd_dev != device || si->first_extent.start_block != block)) continue;
        if (bdev_p) *bdev_p = bdgrab(si->block_dev);
        return static_cast<int>(type);
    }
    return -ENODEV;
}

u64 swapdev_block(int type, unsigned long offset) {
    if (type < 0 || static_cast<unsigned>(type) >= nr_swapfiles) return 0;
    swap_device* si = swap_info[type];
    if (!(si->flags & SWP_WRITEOK) || offset >= si->slot_count) return 0;
    bdev* b;
    return map_swap_entry(swp_entry(static_cast<unsigned>(type), offset), &b);
}

swap_entry get_swap_page_of_type(int type) {
    if (type < 0 || static_cast<unsigned>(type) >= nr_swapfiles) return {0};
    swap_device* si = swap_info[type];
    spin_guard g(&si->lock);
    if (!(si->flags & SWP_WRITEOK)) return {0};
    atomic_dec(&nr_swap_pages);
    if (unsigned long off = scan_swap_map(si, 1)) return swp_entry(static_cast<unsigned>(type), off);
    atomic_inc(&nr_swap_pages);
    return {0};
}

unsigned long count_swap_pages(int type, int free) {
    spin_guard g(&swap_lock);
    if (type < 0 || static_cast<unsigned>(type) >= nr_swapfiles) return 0;
    swap_device* si = swap_info[type];
    spin_guard ga(&si->lock);
    if (!(si->flags & SWP_WRITEOK)) return 0;
    return free ? si->usable_slots - si->used_slots : si->usable_slots;
}

void si_swapinfo(sysinfo* val) {
    spin_lock(&swap_lock);
    unsigned long leaving = 0;
    for (unsigned t = 0; t < nr_swapfiles; t++) {
        swap_device* si = swap_info[t];
        if ((si->flags & SWP_TAKEN) && !(si->flags & SWP_WRITEOK)) leaving += si->used_slots;
    }
    val->freeswap = static_cast<u32>(atomic_read(&nr_swap_pages) + leaving);
    val->totalswap = static_cast<u32>(total_swap_pages + leaving);
    spin_unlock(&swap_lock);
}

namespace {

int swaps_open(inode*, file* f) {
    int err = single_open(f, swaps_show, nullptr);
    if (!err) static_cast<seq_file*>(f->private_data)->poll_seen = atomic_read(&proc_poll_event);
    return err;
}

unsigned swaps_poll(file* f, poll_wait_table* wait) {
    auto* m = static_cast<seq_file*>(f->private_data);
    poll_wait(f, &proc_poll_wait, wait);
    int now = atomic_read(&proc_poll_event);
    if (m->poll_seen != now) {
        m->poll_seen = now;
        return POLLIN | POLLRDNORM | POLLERR | POLLPRI;
    }
    return POLLIN | POLLRDNORM;
}

constexpr file_operations proc_swaps_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .poll = swaps_poll,
    .open = swaps_open,
    .release = single_release,
};

int procswaps_init() {
    proc_create("swaps", 0, nullptr, &proc_swaps_operations);
    return 0;
}
device_initcall(procswaps_init);

}  // namespace
