// tmpfs pages and swap: reclaim pushes an unmapped page of a file out to a
// swap slot, leaving the slot's entry in the file's tree; getting the page
// (shmem_getpage_gfp) or swapoff (shmem_unuse) puts it back.
#include <asm/cacheflush.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/memcontrol.h>
#include <ulvek/mm.h>
#include <ulvek/mutex.h>
#include <ulvek/pagemap.h>
#include <ulvek/radix-tree.h>
#include <ulvek/rmap.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>
#include <ulvek/vmstat.h>
#include <ulvek/writeback.h>

#include "shmem_internal.h"
#include "swap_internal.h"

namespace {

// Every inode that may have pages in swap, for swapoff's search.
DEFINE_MUTEX(shmem_swaplist_mutex);  // guards: shmem_swaplist, keeps its inodes alive in shmem_unuse
LIST_HEAD(shmem_swaplist);

// Replaces the locked page at its index by the swap entry (tree lock taken
// here); the page cache's reference goes with it.
void shmem_replace_by_swap(page* p, void* radswap) {
    auto* mapping = static_cast<address_space*>(p->mapping);
    spin_lock_irq(&mapping->tree_lock);
    radix_tree_replace_slot(radix_tree_lookup_slot(&mapping->page_tree, p->index), radswap);
    p->mapping = nullptr;
    mapping->nrpages--;
    __mod_zone_page_state(page_zone(p), NR_FILE_PAGES, -1);
    __mod_zone_page_state(page_zone(p), NR_SHMEM, -1);
    spin_unlock_irq(&mapping->tree_lock);
    put_page(p);
}

// Whether a page waiting at index is one a running fallocate made: those
// stay in memory so that fallocate sees reclaim pushing back.
bool fallocate_holds(inode* i, unsigned long index) {
    if (!i->i_private) return false;
    spin_guard g(&i->i_lock);
    auto* fp = static_cast<falloc_progress*>(i->i_private);
    if (!fp || fp->punch_waitq || index < fp->start || index >= fp->next) return false;
    fp->pages_unswapped++;
    return true;
}

}  // namespace

int shmem_add_to_page_cache(page* p, address_space* mapping, unsigned long index, void* expected) {
    get_page(p);
    p->mapping = mapping;
    p->index = index;
    int err = 0;
    spin_lock_irq(&mapping->tree_lock);
    void** slot = radix_tree_lookup_slot(&mapping->page_tree, index);
    if (!slot || *slot != expected) {
        err = -ENOENT;
    } else {
        radix_tree_replace_slot(slot, p);
        mapping->nrpages++;
        __mod_zone_page_state(page_zone(p), NR_FILE_PAGES, 1);
        __mod_zone_page_state(page_zone(p), NR_SHMEM, 1);
    }
    spin_unlock_irq(&mapping->tree_lock);
    if (err) {
        p->mapping = nullptr;
        put_page(p);
    }
    return err;
}

bool shmem_confirm_swap(address_space* mapping, unsigned long index, swap_entry e) {
    rcu_read_guard rcu;
    return radix_tree_lookup(&mapping->page_tree, index) == swp_to_radix_entry(e);
}

int shmem_free_swap(address_space* mapping, unsigned long index, void* radswap) {
    spin_lock_irq(&mapping->tree_lock);
    void* old = radix_tree_delete_item(&mapping->page_tree, index, radswap);
    spin_unlock_irq(&mapping->tree_lock);
    if (old != radswap) return -ENOENT;
    free_swap_and_cache(radix_to_swp_entry(radswap));
    return 0;
}

void shmem_swaplist_remove(inode* i) {
    shmem_inode* info = SHMEM_I(i);
    if (list_empty(&info->swaplist_link)) return;
    mutex_lock(&shmem_swaplist_mutex);
    list_del_init(&info->swaplist_link);
    mutex_unlock(&shmem_swaplist_mutex);
}

int shmem_writepage(page* p, wb_control* wbc) {
    BUG_ON(!PageFlag(p, PG_locked));
    auto* mapping = static_cast<address_space*>(p->mapping);
    inode* i = mapping->host;
    shmem_inode* info = SHMEM_I(i);
    unsigned long index = p->index;
    bool for_reclaim = wbc->flags & WBC_FROM_RECLAIM;
    swap_entry e;
    if ((info->flags & AREA_LOCKED) || !total_swap_pages) goto redirty;
    if (!for_reclaim) {
        // Only reclaim may push tmpfs pages out; anyone else meant to write
        // a file. Reported under the place the rule is known by.
        static bool warned;
        if (!warned) {
            warned = true;
            warn_slowpath_null("mm/shmem", 770);
        }
        goto redirty;
    }
    if (!PageFlag(p, PG_uptodate)) {
        if (fallocate_holds(i, index)) goto redirty;
        memset(page_address(p), 0, PAGE_SIZE);
        flush_dcache_page(p);
        SetPageFlag(p, PG_uptodate);
    }
    e = get_swap_page();
    if (!e.val) goto redirty;
    mutex_lock(&shmem_swaplist_mutex);
    if (list_empty(&info->swaplist_link)) list_add_tail(&info->swaplist_link, &shmem_swaplist);
    if (!add_to_swap_cache(p, e, gfp_atomic)) {
        swap_shmem_alloc(e);
        shmem_replace_by_swap(p, swp_to_radix_entry(e));
        spin_lock(&info->lock);
        info->swapped_pages++;
        shmem_recalc_inode(i);
        spin_unlock(&info->lock);
        mutex_unlock(&shmem_swaplist_mutex);
        BUG_ON(page_mapped(p));
        return swap_writepage(p, wbc);
    }
    mutex_unlock(&shmem_swaplist_mutex);
    swapcache_free(e);
redirty:
    SetPageFlag(p, PG_dirty);
    if (for_reclaim) return AOP_WRITEPAGE_ACTIVATE;
    unlock_page(p);
    return 0;
}

int shmem_unuse(swap_entry e, page* p) {
    int err = 0;
    if (!PageFlag(p, PG_swapcache) || p->private_ != e.val) goto out;
    if (!page_memcg(p)) {
        err = mem_cgroup_charge_page(p, current->mm, gfp_kernel, memcg_kind::cache);
        if (err) goto out;
    }
    err = -ENOENT;
    {
        void* radswap = swp_to_radix_entry(e);
        mutex_lock(&shmem_swaplist_mutex);
        list_link* pos = shmem_swaplist.next;
        while (pos != &shmem_swaplist) {
            shmem_inode* info = container_of(pos, shmem_inode, swaplist_link);
            pos = pos->next;
            if (!info->swapped_pages) {
                list_del_init(&info->swaplist_link);
                continue;
            }
            address_space* mapping = info->vfs_inode.i_mapping;
            unsigned long index = radix_tree_locate_item(&mapping->page_tree, radswap);
            if (index == ~0UL) {
                cond_resched();
                continue;
            }
            // The next search starts here: the file's other slots are likely next.
            list_del(&shmem_swaplist);
            list_add_tail(&shmem_swaplist, &info->swaplist_link);
            err = shmem_add_to_page_cache(p, mapping, index, radswap);
            if (err != -ENOMEM) {
                delete_from_swap_cache(p);
                SetPageFlag(p, PG_dirty);
            }
            if (!err) {
                spin_lock(&info->lock);
                info->swapped_pages--;
                spin_unlock(&info->lock);
                swap_free(e);
            }
            break;
        }
        mutex_unlock(&shmem_swaplist_mutex);
    }
    // Not found: the file let the slot go meanwhile; the caller moves on.
    if (err == -ENOENT) err = 0;
out:
    unlock_page(p);
    put_page(p);
    return err;
}
