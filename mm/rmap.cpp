// Reverse mapping of pages: anon_vma anchors and their chains, the map
// counts kept as entries come and go, and the walks reclaim uses to age
// and unmap a page.
//
// Lock order: mmap_sem, then the anchor root's rwsem, then the address
// space's table_lock. Anchors are type-stable (rmap.h): a lookup from a
// page under RCU may pin or lock one that is being released or already
// serves another family, and revalidates it against the page.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/memcontrol.h>
#include <ulvek/mm.h>
#include <ulvek/pagemap.h>
#include <ulvek/printk.h>
#include <ulvek/rmap.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/swap.h>
#include <ulvek/vmstat.h>
#include <ulvek/writeback.h>

#include "memory_internal.h"

namespace {

constinit kmem_cache* anon_vma_cachep = nullptr;
constinit kmem_cache* anon_vma_chain_cachep = nullptr;

// Once per object, not per use: a reader may be taking the rwsem of a
// record that is being freed and allocated again.
void anon_vma_ctor(void* obj) {
    auto* av = static_cast<anon_vma*>(obj);
    init_rwsem(&av->rwsem);
    atomic_set(&av->ref_count, 0);
    av->chain_tree = RB_ROOT;
}

anon_vma* anon_vma_alloc() {
    auto* av = static_cast<anon_vma*>(kmem_cache_alloc(anon_vma_cachep, gfp_kernel));
    if (!av) return nullptr;
    av->link_degree = 1;
    av->root_anchor = av;
    av->parent_anchor = av;
    // A reader that pins it from a stale page sees these fields first.
    smp_wmb();
    atomic_set(&av->ref_count, 1);
    return av;
}

void anon_vma_free(anon_vma* av) {
    // A reader that locked it through the slow path must be gone first.
    if (rwsem_is_locked(&av->root_anchor->rwsem)) {
        down_write(&av->root_anchor->rwsem);
        up_write(&av->root_anchor->rwsem);
    }
    kmem_cache_free(anon_vma_cachep, av);
}

anon_vma_chain* chain_alloc(gfp_t gfp) {
    return static_cast<anon_vma_chain*>(kmem_cache_alloc(anon_vma_chain_cachep, gfp));
}

void chain_free(anon_vma_chain* c) { kmem_cache_free(anon_vma_chain_cachep, c); }

void chain_link(vm_area_struct* area, anon_vma_chain* c, anon_vma* av) {
    c->chain_vma = area;
    c->chain_anchor = av;
    area_chain_add(area, c);
    anon_vma_interval_tree_insert(c, &av->chain_tree);
}

// Switches the held root lock to av's root.
anon_vma* lock_root(anon_vma* held, anon_vma* av) {
    anon_vma* root = av->root_anchor;
    if (root != held) {
        if (held) {
            // Chains of one area reach two roots: reported once, under
            // the place the logs are read for.
            static bool warned = false;
            if (!warned) {
                warned = true;
                warn_slowpath_null("mm/rmap", 226);
            }
            up_write(&held->rwsem);
        }
        down_write(&root->rwsem);
    }
    return root;
}

void unlock_root(anon_vma* held) {
    if (held) up_write(&held->rwsem);
}

// The page's anchor, or none for a page whose mapping is no anonymous anchor.
anon_vma* mapping_anchor(const page* p) {
    unsigned long m = reinterpret_cast<unsigned long>(*static_cast<void* const volatile*>(&p->mapping));
    if ((m & 3) != PAGE_MAPPING_ANON) return nullptr;
    return reinterpret_cast<anon_vma*>(m - PAGE_MAPPING_ANON);
}

unsigned long anon_page_index(vm_area_struct* area, unsigned long addr) {
    return ((addr - area->area_start) >> PAGE_SHIFT) + area->file_page;
}

void set_anon_mapping(page* p, vm_area_struct* area, unsigned long addr, bool exclusive) {
    anon_vma* av = area->anon_vma;
    BUG_ON(!av);
    if (!exclusive) av = av->root_anchor;
    p->mapping = reinterpret_cast<void*>(reinterpret_cast<unsigned long>(av) + PAGE_MAPPING_ANON);
    p->index = anon_page_index(area, addr);
}

unsigned long vma_address(page* p, vm_area_struct* area) {
    return area->area_start + ((p->index - area->file_page) << PAGE_SHIFT);
}

bool page_not_mapped(page* p) { return !page_mapped(p); }

// ---- page_referenced ----

struct referenced_arg {
    int remaining;
    int referenced;
    unsigned long flags;
    void* memcg;
};

rmap_result page_referenced_one(page* p, vm_area_struct* area, unsigned long addr, void* arg) {
    auto* ra = static_cast<referenced_arg*>(arg);
    spinlock* ptl;
    pte_t* ptep = __page_check_address(p, area->owner_space, addr, &ptl, 0);
    if (!ptep) return RMAP_AGAIN;
    if (area->vm_flags & AREA_LOCKED) {
        spin_unlock(ptl);
        ra->flags |= AREA_LOCKED;
        return RMAP_FAIL;
    }
    if (ptep_clear_flush_young(area, addr, ptep) && !(area->vm_flags & AREA_SEQ_ADVICE)) {
        ra->referenced++;
        ra->flags |= area->vm_flags;
    }
    spin_unlock(ptl);
    return --ra->remaining == 0 ? RMAP_SUCCESS : RMAP_AGAIN;
}

// Reclaim for a group looks only at the areas of spaces charged to it.
bool invalid_page_referenced_vma(vm_area_struct* area, void* arg) {
    auto* memcg = static_cast<mem_cgroup*>(static_cast<referenced_arg*>(arg)->memcg);
    rcu_read_guard rcu;
    task_struct* owner = rcu_dereference(area->owner_space->owner);
    mem_cgroup* of = owner ? mem_cgroup_from_task(owner) : nullptr;
    return !of || !mem_cgroup_is_descendant(of, memcg);
}

// ---- try_to_unmap ----

rmap_result try_to_unmap_one(page* p, vm_area_struct* area, unsigned long addr, void* arg) {
    unsigned flags = static_cast<unsigned>(reinterpret_cast<unsigned long>(arg));
    mm_struct* mm = area->owner_space;
    spinlock* ptl;
    pte_t* ptep = __page_check_address(p, mm, addr, &ptl, 0);
    if (!ptep) return RMAP_AGAIN;
    if (!(flags & UNMAP_SKIP_MLOCK)) {
        if (area->vm_flags & AREA_LOCKED) {
            spin_unlock(ptl);
            rmap_result r = RMAP_AGAIN;
            if (down_read_trylock(&mm->mmap_sem)) {
                if (area->vm_flags & AREA_LOCKED) {
                    mlock_vma_page(p);
                    r = RMAP_MLOCK;
                }
                up_read(&mm->mmap_sem);
            }
            return r;
        }
        if (flags & UNMAP_FOR_MUNLOCK) {
            spin_unlock(ptl);
            return RMAP_AGAIN;
        }
    }
    if (!(flags & UNMAP_SKIP_ACCESS) && ptep_clear_flush_young(area, addr, ptep)) {
        spin_unlock(ptl);
        return RMAP_FAIL;
    }
    pte_t old = ptep_clear_flush(area, addr, ptep);
    // Only now can no CPU store to the page under the space's colour.
    flush_cache_page(area, addr, page_to_pfn(p));
    // Through the mapping's own operation, so that writeback finds and
    // counts the page as dirty.
    if (pte_dirty(old)) set_page_dirty(p);
    update_peak_resident(mm);
    if (PageAnon(p)) {
        BUG_ON(!PageFlag(p, PG_swapcache));
        swap_entry entry = {p->private_};
        if (swap_duplicate(entry) < 0) {
            set_pte_at(mm, addr, ptep, old);
            spin_unlock(ptl);
            return RMAP_FAIL;
        }
        mm_join_swap_list(mm);
        add_rss(mm, RSS_ANON, -1);
        add_rss(mm, RSS_SWAP, 1);
        set_pte_at(mm, addr, ptep, swp_entry_to_pte(entry));
    } else {
        add_rss(mm, RSS_FILE, -1);
    }
    page_remove_rmap(p);
    put_page(p);  // the entry's reference
    spin_unlock(ptl);
    return RMAP_AGAIN;
}

rmap_result rmap_walk_anon(page* p, rmap_walker* w) {
    anon_vma* av;
    if (w->lock_anon) {
        av = w->lock_anon(p);
    } else {
        av = mapping_anchor(p);
        if (av) down_read(&av->root_anchor->rwsem);
    }
    if (!av) return RMAP_AGAIN;
    rmap_result ret = RMAP_AGAIN;
    anon_vma_chain* c;
    anon_vma_interval_tree_foreach(c, &av->chain_tree, p->index, p->index) {
        vm_area_struct* area = c->chain_vma;
        if (w->skip_area && w->skip_area(area, w->walk_arg)) continue;
        ret = w->visit_one(p, area, vma_address(p, area), w->walk_arg);
        if (ret != RMAP_AGAIN) break;
        if (w->walk_done && w->walk_done(p)) break;
    }
    up_read(&av->root_anchor->rwsem);
    return ret;
}

// A file page is reached through the areas that map its file. Reclaim
// may run inside a task that holds the tree's lock for writing (an area
// being linked), so the walk never waits for it: a busy tree gives
// RMAP_FAIL without visiting anything.
rmap_result rmap_walk_file(page* p, rmap_walker* w) {
    auto* mapping = static_cast<address_space*>(p->mapping);
    if (!mapping) return RMAP_AGAIN;
    if (!down_read_trylock(&mapping->i_mmap_rwsem)) return RMAP_FAIL;
    rmap_result ret = RMAP_AGAIN;
    vm_area_struct* area;
    vma_interval_tree_foreach(area, &mapping->i_mmap, p->index, p->index) {
        if (w->skip_area && w->skip_area(area, w->walk_arg)) continue;
        ret = w->visit_one(p, area, vma_address(p, area), w->walk_arg);
        if (ret != RMAP_AGAIN) break;
        if (w->walk_done && w->walk_done(p)) break;
    }
    up_read(&mapping->i_mmap_rwsem);
    return ret;
}

}  // namespace

void anon_vma_init() {
    anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(anon_vma), 0, SLAB_PANIC | SLAB_RCU_FREE, anon_vma_ctor);
    anon_vma_chain_cachep = kmem_cache_create("anon_vma_chain", sizeof(anon_vma_chain), 0, SLAB_PANIC, nullptr);
}

bool anon_vmas_mergeable(const anon_vma* a, const anon_vma* b) { return !a || !b || a == b; }

int anon_vma_prepare(vm_area_struct* area) {
    if (area->anon_vma) return 0;
    anon_vma_chain* c = chain_alloc(gfp_kernel);
    if (!c) return -ENOMEM;
    // A neighbour's anchor keeps the two areas mergeable.
    anon_vma* av = find_mergeable_anon_vma(area);
    anon_vma* allocated = nullptr;
    if (!av) {
        av = allocated = anon_vma_alloc();
        if (!av) {
            chain_free(c);
            return -ENOMEM;
        }
    }
    mm_struct* mm = area->owner_space;
    anon_vma* root = av->root_anchor;
    down_write(&root->rwsem);
    spin_lock(&mm->table_lock);
    if (!area->anon_vma) {
        area->anon_vma = av;
        chain_link(area, c, av);
        av->link_degree++;
        allocated = nullptr;
        c = nullptr;
    }
    spin_unlock(&mm->table_lock);
    up_write(&root->rwsem);
    if (allocated) put_anon_vma(allocated);
    if (c) chain_free(c);
    return 0;
}

int anon_vma_clone(vm_area_struct* dst, vm_area_struct* src) {
    anon_vma* root = nullptr;
    for (anon_vma_chain* pc : area_chains(src, true)) {
        anon_vma_chain* c = chain_alloc(gfp_no_warn);
        if (!c) {
            unlock_root(root);
            root = nullptr;
            c = chain_alloc(gfp_kernel);
            if (!c) {
                dst->anon_vma = nullptr;
                unlink_anon_vmas(dst);
                return -ENOMEM;
            }
        }
        anon_vma* av = pc->chain_anchor;
        root = lock_root(root, av);
        chain_link(dst, c, av);
        if (!dst->anon_vma && av != src->anon_vma && av->link_degree < 2) dst->anon_vma = av;
    }
    if (dst->anon_vma) dst->anon_vma->link_degree++;
    unlock_root(root);
    return 0;
}

int anon_vma_fork(vm_area_struct* child, vm_area_struct* parent) {
    if (!parent->anon_vma) {
        child->anon_vma = nullptr;
        return 0;
    }
    child->anon_vma = nullptr;
    if (int err = anon_vma_clone(child, parent)) return err;
    if (child->anon_vma) return 0;
    anon_vma* av = anon_vma_alloc();
    if (!av) goto fail;
    {
        anon_vma_chain* c = chain_alloc(gfp_kernel);
        if (!c) {
            put_anon_vma(av);
            goto fail;
        }
        av->root_anchor = parent->anon_vma->root_anchor;
        av->parent_anchor = parent->anon_vma;
        get_anon_vma(av->root_anchor);
        child->anon_vma = av;
        down_write(&av->root_anchor->rwsem);
        chain_link(child, c, av);
        av->parent_anchor->link_degree++;
        up_write(&av->root_anchor->rwsem);
        return 0;
    }
fail:
    unlink_anon_vmas(child);
    return -ENOMEM;
}

void unlink_anon_vmas(vm_area_struct* area) {
    anon_vma* root = nullptr;
    for (anon_vma_chain* c : area_chains(area)) {
        anon_vma* av = c->chain_anchor;
        root = lock_root(root, av);
        anon_vma_interval_tree_remove(c, &av->chain_tree);
        if (RB_EMPTY_ROOT(&av->chain_tree)) {
            av->parent_anchor->link_degree--;
            continue;  // freed below, once the lock is gone
        }
        area_chain_del(area, c);
        chain_free(c);
    }
    if (area->anon_vma) area->anon_vma->link_degree--;
    unlock_root(root);
    for (anon_vma_chain* c : area_chains(area)) {
        anon_vma* av = c->chain_anchor;
        BUG_ON(av->link_degree);
        put_anon_vma(av);
        area_chain_del(area, c);
        chain_free(c);
    }
}

void __put_anon_vma(anon_vma* av) {
    anon_vma* root = av->root_anchor;
    anon_vma_free(av);
    if (root != av && atomic_dec_and_test(&root->ref_count)) anon_vma_free(root);
}

void page_add_new_anon_rmap(page* p, vm_area_struct* area, unsigned long addr) {
    SetPageFlag(p, PG_swapbacked);
    atomic_set(&p->_mapcount, 0);
    mod_zone_page_state(page_zone(p), NR_ANON_PAGES, 1);
    set_anon_mapping(p, area, addr, true);
}

void do_page_add_anon_rmap(page* p, vm_area_struct* area, unsigned long addr, int exclusive) {
    if (!atomic_inc_and_test(&p->_mapcount)) return;
    mod_zone_page_state(page_zone(p), NR_ANON_PAGES, 1);
    BUG_ON(!area->anon_vma);
    if (!PageAnon(p)) set_anon_mapping(p, area, addr, exclusive);
}

void page_add_anon_rmap(page* p, vm_area_struct* area, unsigned long addr) { do_page_add_anon_rmap(p, area, addr, 0); }

void page_add_file_rmap(page* p) {
    mem_cgroup* memcg = mem_cgroup_begin_page_stat(p);
    if (atomic_inc_and_test(&p->_mapcount)) {
        mod_zone_page_state(page_zone(p), NR_FILE_MAPPED, 1);
        mem_cgroup_update_page_stat(memcg, MEMCG_MAPPED_FILE, 1);
    }
    mem_cgroup_end_page_stat(memcg);
}

void page_dup_rmap(page* p) { atomic_inc(&p->_mapcount); }

bool page_remove_rmap(page* p) {
    bool anon = PageAnon(p);
    mem_cgroup* memcg = anon ? nullptr : mem_cgroup_begin_page_stat(p);
    int left = atomic_add_return(-1, &p->_mapcount);
    if (left == -1) {
        mod_zone_page_state(page_zone(p), anon ? NR_ANON_PAGES : NR_FILE_MAPPED, -1);
        if (!anon) mem_cgroup_update_page_stat(memcg, MEMCG_MAPPED_FILE, -1);
    }
    if (!anon) mem_cgroup_end_page_stat(memcg);
    if (left < -1) return false;
    if (left == -1 && PageFlag(p, PG_mlocked)) clear_page_mlock(p);
    return true;
}

void page_move_anon_rmap(page* p, vm_area_struct* area, unsigned long addr) {
    set_anon_mapping(p, area, addr, true);
}

anon_vma* page_anon_vma(const page* p) {
    anon_vma* av = mapping_anchor(p);
    return av ? av->root_anchor : nullptr;
}

namespace {

// After pinning or locking av, found through p: the record may have been
// freed and serve another page since, so p must still be mapped and name it.
bool page_still_anchored(page* p, anon_vma* av) {
    smp_rmb();
    return page_mapped(p) && mapping_anchor(p) == av;
}

// Keeps a pin taken under RCU (which may now be left) only while p still
// names the anchor; dropping it may free the record, so never under RCU.
anon_vma* keep_pin(page* p, anon_vma* av) {
    if (av && !page_still_anchored(p, av)) {
        put_anon_vma(av);
        return nullptr;
    }
    return av;
}

}  // namespace

anon_vma* page_get_anon_vma(page* p) {
    rcu_read_lock();
    anon_vma* av = mapping_anchor(p);
    // A count of 0: the record is free, or being freed.
    if (av && (!page_mapped(p) || !atomic_inc_not_zero(&av->ref_count))) av = nullptr;
    rcu_read_unlock();
    return keep_pin(p, av);
}

anon_vma* page_lock_anon_vma_read(page* p) {
    rcu_read_lock();
    anon_vma* av = mapping_anchor(p);
    if (!av || !page_mapped(p)) {
        rcu_read_unlock();
        return nullptr;
    }
    anon_vma* root = read_once(av->root_anchor);
    if (down_read_trylock(&root->rwsem)) {
        // A record freed and given to another family meanwhile has
        // another root: the lock taken is not its lock.
        bool ok = page_still_anchored(p, av) && read_once(av->root_anchor) == root;
        rcu_read_unlock();
        if (!ok) {
            up_read(&root->rwsem);
            return nullptr;
        }
        return av;
    }
    if (!atomic_inc_not_zero(&av->ref_count)) av = nullptr;
    rcu_read_unlock();
    av = keep_pin(p, av);
    if (!av) return nullptr;
    down_read(&av->root_anchor->rwsem);
    if (atomic_dec_and_test(&av->ref_count)) {
        up_read(&av->root_anchor->rwsem);
        __put_anon_vma(av);
        return nullptr;
    }
    return av;
}

void page_unlock_anon_vma_read(anon_vma* av) { up_read(&av->root_anchor->rwsem); }

rmap_result rmap_walk(page* p, rmap_walker* w) {
    return PageAnon(p) ? rmap_walk_anon(p, w) : rmap_walk_file(p, w);
}

int page_referenced(page* p, int is_locked, void* memcg, unsigned long* vm_flags) {
    *vm_flags = 0;
    if (!page_mapped(p) || !p->mapping) return 0;
    // A file page's walk needs the page lock; a page someone else holds
    // locked is in use, so it counts as referenced.
    bool we_locked = false;
    if (!is_locked && !PageAnon(p)) {
        if (!trylock_page(p)) return 1;
        we_locked = true;
    }
    referenced_arg ra = {page_mapcount(p), 0, 0, memcg};
    rmap_walker w = {&ra, page_referenced_one, nullptr, page_lock_anon_vma_read,
                     memcg ? invalid_page_referenced_vma : nullptr};
    int referenced;
    // A file whose area list is busy counts every mapping as a reference.
    if (rmap_walk(p, &w) == RMAP_FAIL && !(ra.flags & AREA_LOCKED)) {
        referenced = page_mapcount(p);
    } else {
        *vm_flags = ra.flags;
        referenced = ra.referenced;
    }
    if (we_locked) unlock_page(p);
    return referenced;
}

rmap_result try_to_unmap(page* p, unsigned flags) {
    rmap_walker w = {reinterpret_cast<void*>(static_cast<unsigned long>(flags)), try_to_unmap_one, page_not_mapped,
                     page_lock_anon_vma_read, nullptr};
    if (PageAnon(p) && (flags & UNMAP_FOR_MIGRATION))
        w.skip_area = [](vm_area_struct* a, void*) {
            constexpr unsigned long setup = AREA_GROWS_DOWN | AREA_SEQ_ADVICE | AREA_RANDOM_ADVICE;
            return (a->vm_flags & setup) == setup;
        };
    rmap_result r = rmap_walk(p, &w);
    if (r != RMAP_MLOCK && !page_mapped(p)) return RMAP_SUCCESS;
    return r;
}

rmap_result try_to_munlock(page* p) {
    rmap_walker w = {reinterpret_cast<void*>(static_cast<unsigned long>(UNMAP_FOR_MUNLOCK)), try_to_unmap_one,
                     page_not_mapped, page_lock_anon_vma_read, nullptr};
    return rmap_walk(p, &w);
}

unsigned long page_address_in_vma(page* p, vm_area_struct* area) {
    if (PageAnon(p)) {
        anon_vma* pa = mapping_anchor(p);
        if (!area->anon_vma || !pa || area->anon_vma->root_anchor != pa->root_anchor) return -EFAULT;
    } else if (p->mapping) {
        if (!area->vm_file || area->vm_file->f_mapping != p->mapping) return -EFAULT;
    } else {
        return -EFAULT;
    }
    unsigned long addr = vma_address(p, area);
    if (addr < area->area_start || addr >= area->area_end) return -EFAULT;
    return addr;
}

pte_t* __page_check_address(page* p, mm_struct* mm, unsigned long addr, spinlock** ptl, int sync) {
    pte_t* ptep = lookup_pte(mm, addr);
    if (!ptep) return nullptr;
    if (!sync && !pte_present(*ptep)) return nullptr;
    spin_lock(&mm->table_lock);
    if (pte_present(*ptep) && pte_pfn(*ptep) == page_to_pfn(p)) {
        *ptl = &mm->table_lock;
        return ptep;
    }
    spin_unlock(&mm->table_lock);
    return nullptr;
}
