// Virtually contiguous kernel memory in the vmalloc area: ranges of that
// space handed out from a tree, backed by single pages mapped through the
// kernel page tables, and taken back lazily: a freed range is unmapped at
// once, but its TLB entries go in one flush for a batch of ranges, before
// any of their addresses is reused.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <ulvek/bitmap.h>
#include <ulvek/bootmem.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/list.h>
#include <ulvek/llist.h>
#include <ulvek/mm.h>
#include <ulvek/mm_types.h>
#include <ulvek/percpu.h>
#include <ulvek/preempt.h>
#include <ulvek/printk.h>
#include <ulvek/ratelimit.h>
#include <ulvek/rbtree.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>
#include <ulvek/workqueue.h>

#include "internal.h"

namespace {

// Areas that processes map by offset start here: at or above any data
// cache's way size, so each page's colour is its offset's.
constexpr unsigned long USER_COLOUR_ALIGN = 0x40000;

// guards: the tree, the list, the search cache, vmap_area_pcpu_hole and
// each range's link to its area record
DEFINE_SPINLOCK(vmap_area_lock);
DEFINE_SPINLOCK(purge_lock);  // guards: one purge at a time; taken before vmap_area_lock
// Ranges in the tree are half-open and don't overlap; insert_vmap_area stops the kernel on one
// that does. vmap_area_list holds the same records in address order, so a neighbour is one link
// away.
constinit rb_root vmap_area_root;
LIST_HEAD(vmap_area_list);
// The node whose end the next bottom-up search starts from, normally the range handed out last;
// null sends the search back to the tree.
constinit rb_node* free_vmap_cache;
// What the cached starting point was found with: the largest hole the walk stepped over, and the
// lower bound and alignment of the last request. alloc_vmap_area compares a new request with these
// to tell whether the shortcut still holds for it.
constinit unsigned long cached_hole_size, cached_vstart, cached_align;
// Where the top-down search for per-CPU chunks begins. It drops to the last area of each new chunk
// and rises again when a range that ends higher is freed.
constinit unsigned long vmap_area_pcpu_hole;
// Pages in ranges already unmapped but still waiting for their TLB flush; going over
// lazy_max_pages() sets off a purge.
constinit atomic_t vmap_lazy_nr;
constinit bool vmap_initialized;

// Frees asked for in interrupt context wait here for the CPU's work item
// (or the next free from process context, whichever comes first).
DEFINE_PER_CPU_FIRST_CHUNK(lockless_list_head, vfree_deferred);
DEFINE_PER_CPU(work_item, vfree_work);

void purge_fragmented_blocks_allcpus();

inline vmap_area* va_of(rb_node* n) { return container_of(n, vmap_area, range_node); }

// 32 MiB of pages for each bit of the online CPU count: more CPUs, more
// costly flushes, so more waits before one.
unsigned long lazy_max_pages() {
    // With 4 online CPUs, clz is 29 and the factor 3; with 4 KiB pages the second term is 32 << 8
    // = 8192, so the limit is 24576 pages, or 96 MiB.
    unsigned cpus = num_online_cpus();
    return (32 - __builtin_clz(cpus)) * (32UL << (20 - PAGE_SHIFT));
}

// The caller holds vmap_area_lock. range_end is exclusive, and ranges that are freed but not yet
// purged are still found, so callers that want a live area check RANGE_HAS_AREA or vm as well.
vmap_area* find_vmap_area_locked(unsigned long addr) {
    rb_node* n = vmap_area_root.top_node;
    while (n) {
        vmap_area* va = va_of(n);
        if (addr < va->range_start)
            n = n->left;
        else if (addr >= va->range_end)
            n = n->right;
        else
            return va;
    }
    return nullptr;
}

// Links va into the tree and the list, with vmap_area_lock held by the caller. range_start and
// range_end must be set beforehand, since they decide its place in both.
void insert_vmap_area(vmap_area* va) {
    rb_node** p = &vmap_area_root.top_node;
    rb_node* parent = nullptr;
    while (*p) {
        parent = *p;
        vmap_area* tmp = va_of(parent);
        // Ranges that only touch pass: [0x1000,0x3000) beside [0x3000,0x4000) is no overlap. A
        // real overlap means two owners for one address, so it stops the kernel.
        if (va->range_start < tmp->range_end && va->range_end > tmp->range_start) BUG();
        p = va->range_start < tmp->range_start ? &(*p)->left : &(*p)->right;
    }
    rb_link_node(&va->range_node, parent, p);
    rb_insert_color(&va->range_node, &vmap_area_root);
    // The tree predecessor gives the list position without a walk. With no predecessor, va is the
    // lowest range and goes to the head, which keeps the list sorted by address.
    rb_node* prev = rb_prev(&va->range_node);
    if (prev)
        list_add(&va->addr_link, &va_of(prev)->addr_link);
    else
        list_add(&va->addr_link, &vmap_area_list);
}

// Takes a range out of the tree and the list and frees its record; from here its addresses can be
// handed out again. The purge calls it after the TLB flush, with vmap_area_lock held.
void free_vmap_area_locked(vmap_area* va) {
    BUG_ON(RB_EMPTY_NODE(&va->range_node));
    // The search cache must not stay above a new hole, nor point at the node about to be erased. A
    // range at or below the cached one moves the cache to its predecessor; one wholly below
    // cached_vstart drops the cache.
    if (free_vmap_cache) {
        if (va->range_end < cached_vstart) {
            free_vmap_cache = nullptr;
        } else if (va->range_start <= va_of(free_vmap_cache)->range_start) {
            free_vmap_cache = rb_prev(&va->range_node);
        }
    }
    rb_erase(&va->range_node, &vmap_area_root);
    RB_CLEAR_NODE(&va->range_node);
    list_del(&va->addr_link);
    // The freed space may now fit a per-CPU chunk higher up than the hint, so the hint goes up to
    // this range's end, as long as that is inside the vmalloc area.
    if (va->range_end > vmap_area_pcpu_hole && va->range_end <= vmalloc_area_end) vmap_area_pcpu_hole = va->range_end;
    // RCU callbacks have not landed; the lock-free walkers below only run
    // under vmap_area_lock, so the record can go at once.
    kfree(va);
}

// Flushes the TLB for every lazily freed range and then forgets them.
void purge_vmap_area_lazy(bool sync, bool force_flush) {
    // Blocks whose handed-out pages all came back go with this purge.
    if (sync) purge_fragmented_blocks_allcpus();
    // A caller that neither waits nor forces a flush gives up when another purge is running; its
    // ranges stay marked for a later one.
    if (!sync && !force_flush) {
        if (!spin_trylock(&purge_lock)) return;
    } else {
        spin_lock(&purge_lock);
    }
    // An empty span to start with: the first range's bounds replace both values through min and
    // max.
    unsigned long start = ~0UL, end = 0;
    long nr = 0;
    LIST_HEAD(purge);
    {
        spin_guard g(&vmap_area_lock);
        for (vmap_area* va : list_entries<&vmap_area::addr_link>(&vmap_area_list)) {
            if (!(va->range_flags & RANGE_LAZY_FREE)) continue;
            // One flush spans the lowest start to the highest end, so live ranges in between lose
            // their TLB entries too. That costs refills but no correctness.
            start = min(start, va->range_start);
            end = max(end, va->range_end);
            nr += (va->range_end - va->range_start) >> PAGE_SHIFT;
            list_add_tail(&va->purge_link, &purge);
            // The range leaves the lazy state but stays in the tree until the flush is done.
            // get_vmalloc_info treats both states as free space.
            va->range_flags = (va->range_flags & ~RANGE_LAZY_FREE) | RANGE_FREEING;
        }
    }
    if (nr) atomic_sub(static_cast<int>(nr), &vmap_lazy_nr);
    // The flush has to come before the records leave the tree: once a record is gone,
    // alloc_vmap_area may hand out its addresses, and a stale TLB entry would still lead to the
    // old page.
    if (nr || force_flush) flush_tlb_kernel_range(start, end);
    if (nr) {
        spin_guard g(&vmap_area_lock);
        for (vmap_area* va : list_entries_safe<&vmap_area::purge_link>(&purge)) free_vmap_area_locked(va);
    }
    spin_unlock(&purge_lock);
}

// First-fit search, upwards from vstart, for an aligned hole of size bytes that ends at or below
// vend. It returns a range already in the tree, or an error pointer: -ENOMEM without a record,
// -EBUSY without space.
vmap_area* alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend,
                           gfp_t gfp) {
    // Size must be a nonzero number of whole pages and align a power of two, because ALIGN_UP and
    // the overlap tests rest on both.
    BUG_ON(!size || (size & ~PAGE_MASK) || (align & (align - 1)));
    // Allocated before the spinlock is taken, since this may sleep. The record gets just the
    // reclaim bits of gfp; zone bits meant for the data pages don't apply to it.
    auto* va = static_cast<vmap_area*>(kmalloc(sizeof(vmap_area), gfp & gfp_reclaim_mask));
    if (!va) return ERR_PTR<vmap_area>(-ENOMEM);
    bool purged = false;
retry:
    spin_lock(&vmap_area_lock);
    // The shortcut is dropped when a suitable hole could lie below it: the request is smaller than
    // a hole stepped over earlier, starts lower, or needs less alignment than the last search.
    if (!free_vmap_cache || size < cached_hole_size || vstart < cached_vstart || align < cached_align) {
    nocache:
        cached_hole_size = 0;
        free_vmap_cache = nullptr;
    }
    cached_vstart = vstart;
    cached_align = align;
    unsigned long addr;
    vmap_area* first = nullptr;
    if (free_vmap_cache) {
        first = va_of(free_vmap_cache);
        addr = ALIGN_UP(first->range_end, align);
        // The cached range ends below this request's lower bound, so starting from it would give
        // an address out of bounds; search from the tree instead.
        if (addr < vstart) goto nocache;
        if (addr + size < addr) goto overflow;
    } else {
        addr = ALIGN_UP(vstart, align);
        // A sum that wraps past the top of the address space would look small and pass the later
        // comparisons with vend.
        if (addr + size < addr) goto overflow;
        rb_node* n = vmap_area_root.top_node;
        while (n) {
            vmap_area* tmp = va_of(n);
            // Finds the lowest range that ends at or above addr. A match goes left to look for a
            // lower one, and stops early when the range already reaches down to addr.
            if (tmp->range_end >= addr) {
                first = tmp;
                if (tmp->range_start <= addr) break;
                n = n->left;
            } else {
                n = n->right;
            }
        }
        // No range reaches up to addr, so everything from there on is free.
        if (!first) goto found;
    }
    // Steps from range to range until the gap before first is big enough. For 0x2000 bytes from
    // 0x1000 with ranges [0x1000,0x3000) and [0x4000,0x5000): addr becomes 0x3000, the gap of
    // 0x1000 is too small and is kept in cached_hole_size, addr becomes 0x5000, and with no range
    // after that it is taken.
    while (addr + size > first->range_start && addr + size <= vend) {
        if (addr + cached_hole_size < first->range_start) cached_hole_size = first->range_start - addr;
        addr = ALIGN_UP(first->range_end, align);
        if (addr + size < addr) goto overflow;
        if (list_is_last(&first->addr_link, &vmap_area_list)) goto found;
        first = list_next_entry(first, addr_link);
    }
found:
    // The walk also ends when addr + size passes vend, and the jumps to found don't test it, so
    // the upper bound is checked here for all of them.
    if (addr + size > vend) goto overflow;
    va->range_start = addr;
    va->range_end = addr + size;
    va->range_flags = 0;
    va->vm = nullptr;
    insert_vmap_area(va);
    free_vmap_cache = &va->range_node;
    spin_unlock(&vmap_area_lock);
    return va;
overflow:
    spin_unlock(&vmap_area_lock);
    // Lazily freed ranges still occupy the tree. One full purge may open a hole, and purged limits
    // this to a single retry. The spinlock is released first because the purge takes it itself.
    if (!purged) {
        purge_vmap_area_lazy(true, false);
        purged = true;
        goto retry;
    }
    static rate_limit_state rs = RATELIMIT_STATE_INIT(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    if (__ratelimit(&rs))
        pr_warn("vmap allocation for size %lu failed: use vmalloc=<size> to increase size.\n", size);
    kfree(va);
    return ERR_PTR<vmap_area>(-EBUSY);
}

// Clears the kernel page table entries of [addr, end). It flushes neither cache nor TLB: callers
// flush the cache before it and see to the TLB afterwards, at once or lazily.
void vunmap_page_range(unsigned long addr, unsigned long end) {
    BUG_ON(addr >= end);
    while (addr < end) {
        pgd_t* pgd = pgd_offset_k(addr);
        unsigned long next = min((addr + PGDIR_SIZE) & PGDIR_MASK, end);
        // In the last directory entry of the address space, addr + PGDIR_SIZE wraps to 0 and min
        // picks that 0; the walk then has to run to end instead.
        if (!next) next = end;
        if (pgd_bad(*pgd)) {
            pmd_clear_bad(pgd);
        } else if (!pgd_none(*pgd)) {
            // A directory entry that is empty is skipped as a whole; under a present one, each
            // page's entry is cleared, including those that were never filled.
            for (unsigned long a = addr; a < next; a += PAGE_SIZE) {
                pte_t* pte = pte_offset(pgd, a);
                WARN_ON_AT(!pte_none(*pte) && !pte_present(*pte), "mm/vmalloc", 65);
                pte_clear(pte);
            }
        }
        addr = next;
    }
}

// Maps pages[0], pages[1] and so on, one per page of [start, end), and returns how many, or
// -ENOMEM. On failure the entries already set stay in place, so the caller has to unmap the range.
int vmap_page_range_noflush(unsigned long start, unsigned long end, pgprot_t prot, page** pages) {
    BUG_ON(start >= end);
    int nr = 0;
    for (unsigned long addr = start; addr < end; addr += PAGE_SIZE, ++nr) {
        pte_t* pte = pte_alloc_kernel(addr);
        if (!pte) return -ENOMEM;
        page* p = pages[nr];
        // An entry already in use means that someone else's mapping is still there; it is left
        // alone and the call fails.
        if (WARN_ON_AT(!pte_none(*pte), "mm/vmalloc", 128)) return -ENOMEM;
        if (WARN_ON_AT(!p, "mm/vmalloc", 130)) return -ENOMEM;
        set_pte_at(&init_mm, addr, pte, pfn_pte(page_to_pfn(p), prot));
    }
    return nr;
}

// Unmaps a range and frees it lazily.
void free_unmap_vmap_area(vmap_area* va) {
    // The cache is flushed while the mapping still exists, as a cache indexed by virtual address
    // may need the translation to write its lines back.
    __flush_cache_vunmap();
    vunmap_page_range(va->range_start, va->range_end);
    va->range_flags |= RANGE_LAZY_FREE;
    long nr = static_cast<long>((va->range_end - va->range_start) >> PAGE_SHIFT);
    if (atomic_add_return(static_cast<int>(nr), &vmap_lazy_nr) > static_cast<int>(lazy_max_pages()))
        purge_vmap_area_lazy(false, false);
}

unsigned long ioremap_align(unsigned long size) {
    // The shift is the bit length of size, so a power of two gets twice its size: 0x10000 has 17
    // bits and is aligned to 0x20000. The clamp keeps the result between one page and 512 KiB.
    // Size must not be 0, for which clz is undefined; the caller has returned by then.
    unsigned shift = 32 - __builtin_clz(static_cast<unsigned>(size));
    return 1UL << clamp(shift, static_cast<unsigned>(PAGE_SHIFT), 19u);
}

void drain_deferred_frees();

}  // namespace

// Reserves address space and ties a vmalloc_area to it; nothing is mapped yet. Returns null on a
// zero size, lack of memory or lack of space. It may sleep, so interrupt context is refused
// outright.
vmalloc_area* __get_vm_area_node(unsigned long size, unsigned long align, unsigned long flags, unsigned long start,
                                 unsigned long end, gfp_t gfp, const void* caller) {
    BUG_ON(in_interrupt());
    if (flags & KVA_IOREMAP) {
        if (!size) return nullptr;
        align = ioremap_align(size);
    }
    size = PAGE_ALIGN(size);
    // Besides a zero request, this catches a size so near the top that rounding up to a page
    // wrapped to 0.
    if (!size) return nullptr;
    auto* area = static_cast<vmalloc_area*>(kzalloc(sizeof(vmalloc_area), gfp & gfp_reclaim_mask));
    if (!area) return nullptr;
    // One more page of address space that map_vm_area leaves unmapped, so running off the end of
    // the area faults instead of reaching the next one. It is counted in area->size from here on.
    if (!(flags & KVA_NO_GUARD)) size += PAGE_SIZE;
    vmap_area* va = alloc_vmap_area(size, align, start, end, gfp);
    if (IS_ERR(va)) {
        kfree(area);
        return nullptr;
    }
    // The range has been in the tree since alloc_vmap_area, but without RANGE_HAS_AREA. Filling in
    // the area and setting the flag under one lock means a lookup finds either no area or a
    // complete one.
    spin_guard g(&vmap_area_lock);
    area->flags = flags;
    area->addr = reinterpret_cast<void*>(va->range_start);
    area->size = size;
    area->caller = caller;
    va->vm = area;
    va->range_flags |= RANGE_HAS_AREA;
    return area;
}

vmalloc_area* get_vm_area(unsigned long size, unsigned long flags) {
    return __get_vm_area_node(size, 1, flags, vmalloc_area_start, vmalloc_area_end, gfp_kernel,
                              __builtin_return_address(0));
}

vmalloc_area* __get_vm_area(unsigned long size, unsigned long flags, unsigned long start, unsigned long end) {
    return __get_vm_area_node(size, 1, flags, start, end, gfp_kernel, __builtin_return_address(0));
}

// Any address in the range will do, the guard page included; a caller that needs the area's own
// start has to compare addr itself. Ranges without an area, such as those of vm_map_ram, give
// null.
vmalloc_area* find_vm_area(const void* addr) {
    spin_guard g(&vmap_area_lock);
    vmap_area* va = find_vmap_area_locked(reinterpret_cast<unsigned long>(addr));
    return va && (va->range_flags & RANGE_HAS_AREA) ? va->vm : nullptr;
}

// Detaches the area from its range, unmaps the range and queues it for the lazy flush. The
// returned area then belongs to the caller, who has to free it; its pages are not touched.
vmalloc_area* remove_vm_area(const void* addr) {
    vmap_area* va;
    vmalloc_area* vm;
    {
        spin_guard g(&vmap_area_lock);
        va = find_vmap_area_locked(reinterpret_cast<unsigned long>(addr));
        if (!va || !(va->range_flags & RANGE_HAS_AREA)) return nullptr;
        vm = va->vm;
        // Detached under the lock, so that of two removals of one address just one gets the area
        // and the other gets null. The unmapping follows without the lock, as it may start a purge
        // that takes it.
        va->vm = nullptr;
        va->range_flags &= ~RANGE_HAS_AREA;
    }
    free_unmap_vmap_area(va);
    // Takes the guard page off again, so the caller sees the page-rounded size that was asked for.
    if (!(vm->flags & KVA_NO_GUARD)) vm->size -= PAGE_SIZE;
    return vm;
}

// For areas whose pages the owner looks after: it gives back the address range and the record, no
// pages. The address must still lead to this very area.
void free_vm_area(vmalloc_area* area) {
    vmalloc_area* ret = remove_vm_area(area->addr);
    BUG_ON(ret != area);
    kfree(area);
}

namespace {

vmap_area* range_below(vmap_area* va) {
    return va->addr_link.prev == &vmap_area_list ? nullptr : list_prev_entry(va, addr_link);
}

// The lowest range that ends above end (next) and the one just below it
// (prev); false when no range exists at all.
bool pvm_find_next_prev(unsigned long end, vmap_area** pnext, vmap_area** pprev) {
    // When the search falls off the tree, the last node visited is a direct neighbour of end, on
    // one side or the other. The other neighbour then comes from the address-ordered list.
    rb_node* n = vmap_area_root.top_node;
    vmap_area* va = nullptr;
    while (n) {
        va = va_of(n);
        if (end < va->range_end)
            n = n->left;
        else if (end > va->range_end)
            n = n->right;
        else
            break;
    }
    if (!va) return false;
    // A range that ends exactly at end counts as prev, since it doesn't reach past it.
    if (va->range_end > end) {
        *pnext = va;
        *pprev = range_below(va);
    } else {
        *pprev = va;
        *pnext = list_is_last(&va->addr_link, &vmap_area_list) ? nullptr : list_next_entry(va, addr_link);
    }
    return true;
}

// The highest aligned end at or below next's start that no range below
// it crosses; next and prev step down past the ranges that do.
unsigned long pvm_determine_end(vmap_area** pnext, vmap_area** pprev, unsigned long align, unsigned long vend) {
    unsigned long addr = *pnext ? min((*pnext)->range_start & ~(align - 1), vend) : vend;
    // addr keeps its value while the pair steps down, so it can end up inside the new next. The
    // loop in pcpu_get_vm_areas tests next again and calls this once more until that is settled.
    while (*pprev && (*pprev)->range_end > addr) {
        *pnext = *pprev;
        *pprev = range_below(*pnext);
    }
    return addr;
}

}  // namespace

// Reserves nr ranges at offsets[i] from one common base, as high in the
// vmalloc area as they fit, for the units of a per-CPU chunk's groups.
vmalloc_area** pcpu_get_vm_areas(const unsigned long* offsets, const size_t* sizes, int nr, size_t align) {
    // Both bounds are rounded inwards, so a base worked out from them is aligned and stays within
    // the area.
    const unsigned long vstart = ALIGN_UP(vmalloc_area_start, align);
    const unsigned long vend = vmalloc_area_end & ~(align - 1);
    BUG_ON(align & ~PAGE_MASK || align & (align - 1));
    int last_area = 0;
    // Checks the layout the caller passed in: offsets and sizes are multiples of align and no two
    // areas overlap. last_area ends up as the one with the highest offset, where the top-down
    // search begins.
    for (int i = 0; i < nr; ++i) {
        unsigned long start = offsets[i], end = start + sizes[i];
        BUG_ON((offsets[i] | sizes[i]) & (align - 1));
        if (start > offsets[last_area]) last_area = i;
        for (int j = 0; j < nr; ++j) {
            if (j == i) continue;
            BUG_ON(start < offsets[j] + sizes[j] && end > offsets[j]);
        }
    }
    const unsigned long last_end = offsets[last_area] + sizes[last_area];
    if (vend - vstart < last_end) {
        WARN_ON_AT(true, "mm/vmalloc", 2401);
        return nullptr;
    }

    auto* vas = static_cast<vmap_area**>(kcalloc(nr, sizeof(vmap_area*), gfp_kernel));
    auto* vms = static_cast<vmalloc_area**>(kcalloc(nr, sizeof(vmalloc_area*), gfp_kernel));
    bool ok = vas && vms;
    for (int i = 0; ok && i < nr; ++i) {
        vas[i] = static_cast<vmap_area*>(kzalloc(sizeof(vmap_area), gfp_kernel));
        vms[i] = static_cast<vmalloc_area*>(kzalloc(sizeof(vmalloc_area), gfp_kernel));
        ok = vas[i] && vms[i];
    }
    bool purged = false;
    unsigned long base;
    if (!ok) goto err_free;
retry:
    spin_lock(&vmap_area_lock);
    {
        int area = last_area, term_area = last_area;
        unsigned long start = offsets[area], end = start + sizes[area];
        vmap_area *next = nullptr, *prev = nullptr;
        // With no range in the tree at all, the chunk goes right up against the top.
        if (!pvm_find_next_prev(vmap_area_pcpu_hole, &next, &prev)) {
            base = vend - last_end;
            goto found;
        }
        // The base follows from where the current area may end. It can wrap below 0 when there is
        // little room, which is why the test below adds last_end to both sides.
        base = pvm_determine_end(&next, &prev, align, vend) - end;
        for (;;) {
            // Below the window (or wrapped past 0): purge once and retry.
            if (base + last_end < vstart + last_end) {
                spin_unlock(&vmap_area_lock);
                if (purged) goto err_free;
                purge_vmap_area_lazy(true, false);
                purged = true;
                goto retry;
            }
            // The current area would run into the range above it: lower the base so that it ends
            // below that range. The base now differs for the other areas too, so term_area
            // restarts the round here.
            if (next && next->range_start < base + end) {
                base = pvm_determine_end(&next, &prev, align, vend) - end;
                term_area = area;
                continue;
            }
            // The range below reaches into the current area. That range becomes next and the base
            // drops beneath it, again with a new round.
            if (prev && prev->range_end > base + start) {
                next = prev;
                prev = range_below(next);
                base = pvm_determine_end(&next, &prev, align, vend) - end;
                term_area = area;
                continue;
            }
            // Goes on to the area before, cyclically; when a full round has left the base alone,
            // it fits all areas. For offsets 0 and 0x400000, each of size 0x100000, and base
            // 0xEB00000, a range at [0xEB80000,0xEC80000) blocks area 0: the base drops to
            // 0xEA80000, area 1 is checked again there, and the return to area 0 ends the search.
            area = (area + nr - 1) % nr;
            if (area == term_area) break;
            start = offsets[area];
            end = start + sizes[area];
            next = prev = nullptr;
            pvm_find_next_prev(base + end, &next, &prev);
        }
    }
found:
    for (int i = 0; i < nr; ++i) {
        vas[i]->range_start = base + offsets[i];
        vas[i]->range_end = vas[i]->range_start + sizes[i];
        insert_vmap_area(vas[i]);
    }
    // The next chunk's search begins below the last area of this one, where ranges are less likely
    // to be in the way.
    vmap_area_pcpu_hole = base + offsets[last_area];
    for (int i = 0; i < nr; ++i) {
        // The caller's layout is exact to the byte, with no room for guard pages. The flag also
        // makes remove_vm_area leave the size as it is.
        vms[i]->flags = KVA_VMALLOC | KVA_NO_GUARD;
        vms[i]->addr = reinterpret_cast<void*>(vas[i]->range_start);
        vms[i]->size = sizes[i];
        vms[i]->caller = reinterpret_cast<const void*>(pcpu_get_vm_areas);
        vas[i]->vm = vms[i];
        vas[i]->range_flags |= RANGE_HAS_AREA;
    }
    spin_unlock(&vmap_area_lock);
    // Just the array of pointers goes; the records themselves now belong to the tree. vms is
    // handed to the caller, who returns it through pcpu_free_vm_areas.
    kfree(vas);
    return vms;

err_free:
    // Either array may be missing or partly filled. kcalloc zeroed the slots, and kfree accepts
    // the null ones.
    for (int i = 0; i < nr; ++i) {
        if (vas) kfree(vas[i]);
        if (vms) kfree(vms[i]);
    }
    kfree(vas);
    kfree(vms);
    return nullptr;
}

void pcpu_free_vm_areas(vmalloc_area** vms, int nr) {
    for (int i = 0; i < nr; ++i) free_vm_area(vms[i]);
    kfree(vms);
}

int map_vm_area(vmalloc_area* area, pgprot_t prot, page** pages) {
    unsigned long addr = reinterpret_cast<unsigned long>(area->addr);
    // The guard page stays out of the mapping, so pages needs an entry for each page of the area
    // except that one.
    unsigned long end = addr + area->size - ((area->flags & KVA_NO_GUARD) ? 0 : PAGE_SIZE);
    int err = vmap_page_range_noflush(addr, end, prot, pages);
    __flush_cache_vmap();
    // The page count from the mapping step is folded into 0 for success; a failure leaves a
    // partial mapping for the caller to undo.
    return err > 0 ? 0 : err;
}

namespace {

// The common end of vfree and vunmap: checks the address, removes the area and frees its record,
// and with with_pages also the pages and their array. Bad addresses are reported and otherwise
// ignored.
void __vunmap(const void* addr, bool with_pages) {
    if (!addr) return;
    if (reinterpret_cast<unsigned long>(addr) & ~PAGE_MASK) {
        warn_slowpath_fmt("mm/vmalloc", 1437, "Trying to vfree() bad address (%p)\n", addr);
        return;
    }
    // Only an area's own start frees it: an address inside it is a bug
    // of the caller, and freeing the whole area would pull it from under
    // its owner.
    if (vmalloc_area* found = find_vm_area(addr); found && found->addr != addr) {
        WARN(true, "Trying to vfree() an address inside a vm area (%p)\n", addr);
        return;
    }
    // Unmaps the range before any page is returned below, so no page table entry still refers to a
    // page that has gone back to the allocator.
    vmalloc_area* area = remove_vm_area(addr);
    if (!area) {
        warn_slowpath_fmt("mm/vmalloc", 1443, KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
        return;
    }
    if (with_pages) {
        for (unsigned i = 0; i < area->nr_pages; ++i) {
            BUG_ON(!area->pages[i]);
            __free_pages(area->pages[i], 0);
        }
        // vmalloc_area_node takes a large pointer array from vmalloc itself and notes it in this
        // flag; the array has to go back the way it came.
        if (area->flags & KVA_VPAGES)
            vfree(area->pages);
        else
            kfree(area->pages);
    }
    kfree(area);
}

// Frees what vfree put aside in interrupt context, for all CPUs and not just this one.
// llist_del_all takes a whole list in one step, so two drains running together can't free the same
// entry.
void drain_deferred_frees() {
    unsigned cpu;
    for_each_possible_cpu(cpu) {
        lockless_list_node* n = llist_del_all(per_cpu_ptr(&vfree_deferred, cpu));
        while (n) {
            // The list node is stored in the first bytes of the memory being freed, so the link
            // has to be read before __vunmap unmaps it.
            lockless_list_node* next = n->next;
            __vunmap(n, true);
            n = next;
        }
    }
}

void free_work(work_item*) { drain_deferred_frees(); }

// ---- Small mappings from per-CPU blocks ----
//
// vm_map_ram hands out up to 32 pages at a time from 4 MiB blocks that a
// CPU owns, so that short-lived mappings need neither the global tree
// nor its lock. Pages of a block are handed out once, from its start;
// given-back pages are only marked, and the block goes when all are back.

constexpr unsigned VMAP_BBMAP_BITS = 1024;
constexpr unsigned long VMAP_BLOCK_SIZE = VMAP_BBMAP_BITS * PAGE_SIZE;
constexpr unsigned VMAP_MAX_ALLOC = 32;
constexpr unsigned VMAP_NR_BLOCKS = (vmalloc_area_end - vmalloc_area_start) / VMAP_BLOCK_SIZE + 1;

// One block of 1024 pages. Unused pages are at its end, dirty ones have been given back, and 1024
// - unused_pages - dirty_pages are still in use. Given-back pages are not handed out again, so
// their TLB entries can wait until the whole range is purged.
struct vmap_block {
    spinlock block_lock;  // guards: unused_pages, dirty_pages, dirty_map
    vmap_area* range;
    unsigned unused_pages;
    unsigned dirty_pages;
    // One bit for each page given back; a bit found already set means a double free, and
    // vm_unmap_aliases uses the map to find what to flush.
    unsigned long dirty_map[VMAP_BBMAP_BITS / BITS_PER_LONG];
    list_link queue_link;  // in the owning CPU's queue while pages are unused
    list_link purge_link;
};

struct vmap_block_queue {
    spinlock lock;  // guards: blocks; taken after a block's lock
    list_link blocks;
};

DEFINE_PER_CPU(vmap_block_queue, vmap_block_queues);
DEFINE_SPINLOCK(vmap_block_tree_lock);  // guards: vmap_blocks
// One slot for each block-sized step of the vmalloc area, so vb_free gets from an address to its
// block by index, without vmap_area_lock.
constinit vmap_block* vmap_blocks[VMAP_NR_BLOCKS];

unsigned long block_index(unsigned long addr) { return (addr - vmalloc_area_start) / VMAP_BLOCK_SIZE; }

// The smallest order that holds the pages: 1 page gives 0, and 5 pages give 3, which takes 8 pages
// of the block. vb_alloc and vb_free must come to the same order for a mapping.
unsigned pages_order(unsigned pages) {
    unsigned order = 0;
    while ((1u << order) < pages) order++;
    return order;
}

// The caller must be the only one left with the block: no page in use, and no longer in a queue.
void free_vmap_block(vmap_block* vb) {
    {
        spin_guard g(&vmap_block_tree_lock);
        unsigned long i = block_index(vb->range->range_start);
        BUG_ON(vmap_blocks[i] != vb);
        // The slot is emptied before the range is given up, since a new block at the same address
        // expects to find it empty.
        vmap_blocks[i] = nullptr;
    }
    free_unmap_vmap_area(vb->range);
    kfree(vb);
}

// A fresh block for this CPU, its first 2^order pages handed out; the
// address of those, or an error.
unsigned long new_vmap_block(unsigned order, gfp_t gfp) {
    auto* vb = static_cast<vmap_block*>(kzalloc(sizeof(vmap_block), gfp & gfp_reclaim_mask));
    if (!vb) return -ENOMEM;
    vmap_area* va = alloc_vmap_area(VMAP_BLOCK_SIZE, VMAP_BLOCK_SIZE, vmalloc_area_start, vmalloc_area_end, gfp);
    if (IS_ERR(va)) {
        kfree(vb);
        return PTR_ERR(va);
    }
    spin_lock_init(&vb->block_lock);
    vb->range = va;
    // The first pages are taken off before the block can be seen in the queue, so no other caller
    // can be given them.
    vb->unused_pages = VMAP_BBMAP_BITS - (1u << order);
    INIT_LIST_HEAD(&vb->purge_link);
    {
        spin_guard g(&vmap_block_tree_lock);
        unsigned long i = block_index(va->range_start);
        BUG_ON(vmap_blocks[i]);
        vmap_blocks[i] = vb;
    }
    vmap_block_queue* q = &this_cpu(vmap_block_queues);
    spin_guard g(&q->lock);
    list_add(&vb->queue_link, &q->blocks);
    return va->range_start;
}

unsigned long vb_alloc(unsigned pages, gfp_t gfp) {
    unsigned order = pages_order(pages);
    vmap_block_queue* q = &this_cpu(vmap_block_queues);
    {
        // The block's lock nests inside the queue's lock here, as it does in the purge and in
        // vm_unmap_aliases; taking them the other way round could deadlock with these.
        spin_guard g(&q->lock);
        for (vmap_block* vb : list_entries_safe<&vmap_block::queue_link>(&q->blocks)) {
            spin_guard b(&vb->block_lock);
            if (vb->unused_pages < (1u << order)) continue;
            // Pages go out from the start upwards: with 1000 unused, 24 are gone, so this mapping
            // begins at page 24 of the block.
            unsigned long addr = vb->range->range_start +
                                 (static_cast<unsigned long>(VMAP_BBMAP_BITS - vb->unused_pages) << PAGE_SHIFT);
            vb->unused_pages -= 1u << order;
            // A block with nothing left leaves the queue, so later searches don't look at it. It
            // is still found through vmap_blocks when its pages come back.
            if (!vb->unused_pages) list_del_init(&vb->queue_link);
            return addr;
        }
    }
    return new_vmap_block(order, gfp);
}

void vb_free(unsigned long addr, unsigned pages) {
    unsigned order = pages_order(pages);
    __flush_cache_vunmap();
    vmap_block* vb;
    {
        spin_guard g(&vmap_block_tree_lock);
        vb = vmap_blocks[block_index(addr)];
    }
    BUG_ON(!vb);
    // Unmaps the pages that were mapped, whereas the marking below covers the whole power of two:
    // for 5 pages, 5 entries are cleared and 8 bits set.
    vunmap_page_range(addr, addr + (static_cast<unsigned long>(pages) << PAGE_SHIFT));
    unsigned first = static_cast<unsigned>((addr - vb->range->range_start) >> PAGE_SHIFT);
    bool all_back;
    {
        spin_guard b(&vb->block_lock);
        for (unsigned i = first; i < first + (1u << order); i++) BUG_ON(test_and_set_bit(i, vb->dirty_map));
        vb->dirty_pages += 1u << order;
        // Decided under the lock, so among several frees just the one that brings the count to
        // 1024 frees the block.
        all_back = vb->dirty_pages == VMAP_BBMAP_BITS;
        BUG_ON(all_back && vb->unused_pages);
    }
    if (all_back) free_vmap_block(vb);
}

// Closes the blocks whose handed-out pages have all come back, though
// some were never handed out, and frees them.
void purge_fragmented_blocks_allcpus() {
    LIST_HEAD(purge);
    unsigned cpu;
    for_each_possible_cpu(cpu) {
        vmap_block_queue* q = &per_cpu(vmap_block_queues, cpu);
        if (!q->blocks.next) continue;  // before vmalloc_init
        spin_guard g(&q->lock);
        for (vmap_block* vb : list_entries_safe<&vmap_block::queue_link>(&q->blocks)) {
            spin_guard b(&vb->block_lock);
            // Picks blocks with nothing in use but some pages never handed out, such as 1000
            // unused and 24 dirty. A block whose 1024 pages are all dirty is left to the vb_free
            // call that completed it.
            if (vb->unused_pages + vb->dirty_pages != VMAP_BBMAP_BITS || vb->dirty_pages == VMAP_BBMAP_BITS)
                continue;
            // Marks the block as used up and off the queue, so it can't serve another mapping
            // before it is freed.
            vb->unused_pages = 0;
            vb->dirty_pages = VMAP_BBMAP_BITS;
            memset(vb->dirty_map, 0xff, sizeof(vb->dirty_map));
            list_del_init(&vb->queue_link);
            list_add_tail(&vb->purge_link, &purge);
        }
    }
    // Freed after the queue locks are released, since free_vmap_block takes other locks and may
    // start a purge of its own.
    for (vmap_block* vb : list_entries_safe<&vmap_block::purge_link>(&purge)) {
        list_del(&vb->purge_link);
        free_vmap_block(vb);
    }
}

// Gives an area its pages and maps them; returns its address, or null with the area already freed.
// The caller must not touch the area after a null.
void* vmalloc_area_node(vmalloc_area* area, gfp_t gfp, pgprot_t prot) {
    // The area's size includes the guard page, which needs no memory: a request of 10000 bytes
    // with 4 KiB pages is an area of 4 pages, of which 3 get memory.
    unsigned nr_pages = static_cast<unsigned>((area->size - PAGE_SIZE) >> PAGE_SHIFT);
    unsigned long array_size = nr_pages * sizeof(page*);
    gfp_t nested = (gfp & gfp_reclaim_mask) | gfp_zero;
    page** pages;
    // A pointer array larger than a page comes from vmalloc as well. The nested call needs a far
    // smaller array, so the recursion soon ends.
    if (array_size > PAGE_SIZE) {
        pages = static_cast<page**>(__vmalloc_node_range(array_size, 1, vmalloc_area_start, vmalloc_area_end,
                                                         nested | gfp_zone_high, PAGE_KERNEL(), 0, -1,
                                                         area->caller));
        area->flags |= KVA_VPAGES;
    } else {
        pages = static_cast<page**>(__kmalloc(array_size, nested));
    }
    area->pages = pages;
    if (!pages) {
        // No page has been taken yet, so removing the range and the record is all there is to
        // undo.
        remove_vm_area(area->addr);
        kfree(area);
        return nullptr;
    }
    for (unsigned i = 0; i < nr_pages; ++i) {
        page* p = alloc_pages(gfp | gfp_no_warn, 0);
        if (unlikely(!p)) {
            // Records how many pages were really obtained, so that the vfree on the failure path
            // frees just those and doesn't meet an empty slot.
            area->nr_pages = i;
            goto fail;
        }
        area->pages[i] = p;
        // A large area takes many pages: let others run meanwhile.
        if (gfp & gfp_may_sleep) cond_resched();
    }
    // Set before mapping: if that fails, vfree has to return all of the pages, mapped or not.
    area->nr_pages = nr_pages;
    if (map_vm_area(area, prot, pages)) goto fail;
    return area->addr;
fail:
    warn_alloc_failed(gfp, 0, "vmalloc: allocation failure, allocated %ld of %ld bytes\n",
                      static_cast<long>(area->nr_pages * PAGE_SIZE), static_cast<long>(area->size));
    vfree(area->addr);
    return nullptr;
}

}  // namespace

void* __vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
                           gfp_t gfp, pgprot_t prot, unsigned long vm_flags, int, const void* caller) {
    drain_deferred_frees();
    unsigned long real_size = size;
    size = PAGE_ALIGN(size);
    // Refuses a zero or wrapped size, more pages than the machine has, and calls before the
    // allocator is ready.
    if (!size || (size >> PAGE_SHIFT) > totalram_pages || !vmap_initialized) goto fail;
    {
        vmalloc_area* area =
            __get_vm_area_node(size, align, KVA_VMALLOC | KVA_UNSET | vm_flags, start, end, gfp, caller);
        if (!area) goto fail;
        void* addr = vmalloc_area_node(area, gfp, prot);
        if (!addr) return nullptr;
        // The area's fields must be visible to other CPUs before the flag that marks it as
        // unfinished goes away.
        smp_wmb();
        area->flags &= ~KVA_UNSET;
        return addr;
    }
fail:
    warn_alloc_failed(gfp, 0, "vmalloc: allocation failure: %lu bytes\n", real_size);
    return nullptr;
}

namespace {

void* vmalloc_flags(unsigned long size, gfp_t gfp, unsigned long align, pgprot_t prot) {
    return __vmalloc_node_range(size, align, vmalloc_area_start, vmalloc_area_end, gfp, prot, 0, -1,
                                __builtin_return_address(0));
}

void mark_user(void* addr) {
    if (!addr) return;
    // remap_vmalloc_range_partial maps an area into a process just when this flag is set.
    if (vmalloc_area* area = find_vm_area(addr)) area->flags |= KVA_USER;
}

}  // namespace

void* vmalloc(unsigned long size) { return vmalloc_flags(size, gfp_kernel | gfp_zone_high, 1, PAGE_KERNEL()); }
void* vzalloc(unsigned long size) {
    return vmalloc_flags(size, gfp_kernel | gfp_zone_high | gfp_zero, 1, PAGE_KERNEL());
}
// The node number is ignored, here and in vzalloc_node.
void* vmalloc_node(unsigned long size, int) { return vmalloc(size); }
void* vzalloc_node(unsigned long size, int) { return vzalloc(size); }
// Leaves out gfp_zone_high, unlike vmalloc, so the pages don't come from that zone.
void* vmalloc_32(unsigned long size) { return vmalloc_flags(size, gfp_kernel, 1, PAGE_KERNEL()); }
void* vmalloc_user(unsigned long size) {
    // Zeroed because a process will see these pages; old kernel data in them would otherwise show.
    void* p = vmalloc_flags(size, gfp_kernel | gfp_zone_high | gfp_zero, USER_COLOUR_ALIGN, PAGE_KERNEL());
    mark_user(p);
    return p;
}
void* vmalloc_32_user(unsigned long size) {
    void* p = vmalloc_flags(size, gfp_kernel | gfp_zero, 1, PAGE_KERNEL());
    mark_user(p);
    return p;
}
void* __vmalloc(unsigned long size, gfp_t gfp, pgprot_t prot) { return vmalloc_flags(size, gfp, 1, prot); }
// Kernel pages are executable on this processor: the plain protection does.
void* vmalloc_exec(unsigned long size) { return vmalloc_flags(size, gfp_kernel | gfp_zone_high, 1, PAGE_KERNEL()); }

// Modules are loaded into the vmalloc area.
bool is_vmalloc_or_module_addr(const void* p) { return is_vmalloc_addr(p); }

// Unmaps a range mapped by the caller (alloc_vm_area, map_vm_area); the
// pages and the area stay theirs.
void unmap_kernel_range(unsigned long addr, unsigned long size) {
    unsigned long end = addr + size;
    // The order matters: cache first, while the addresses still translate, then the entries, then
    // the TLB. The flush is done at once here, as the range stays with its owner and may be mapped
    // anew straight away.
    __flush_cache_vunmap();
    vunmap_page_range(addr, end);
    flush_tlb_kernel_range(addr, end);
}

void vfree(const void* addr) {
    if (!addr) return;
    if (unlikely(in_interrupt())) {
        // Unmapping can't be done in interrupt context, so the memory itself serves as the list
        // node, which needs no allocation. Its first bytes are overwritten.
        auto* n = reinterpret_cast<lockless_list_node*>(const_cast<void*>(addr));
        unsigned cpu = smp_processor_id();
        // llist_add returns true when the list was empty, so the work is scheduled once for a
        // batch. Before vmalloc_init there is no work function, and the entries wait for the next
        // drain.
        if (llist_add(n, per_cpu_ptr(&vfree_deferred, cpu)) && per_cpu(vfree_work, cpu).func)
            schedule_work(&per_cpu(vfree_work, cpu));
        return;
    }
    drain_deferred_frees();
    __vunmap(addr, true);
}

// Takes down a vmap mapping; the pages stay with the caller. Unlike vfree it has no deferred path,
// so interrupt context is a bug.
void vunmap(const void* addr) {
    BUG_ON(in_interrupt());
    if (addr) __vunmap(addr, false);
}

namespace {
void* vmap_aligned(page** pages, unsigned count, unsigned long flags, pgprot_t prot, unsigned long align) {
    // A count of 0 passes here, but __get_vm_area_node turns it into null.
    if (count > totalram_pages || !vmap_initialized) return nullptr;
    vmalloc_area* area = __get_vm_area_node(static_cast<unsigned long>(count) << PAGE_SHIFT, align, flags | KVA_VMAP,
                                            vmalloc_area_start, vmalloc_area_end, gfp_kernel,
                                            __builtin_return_address(0));
    if (!area) return nullptr;
    if (map_vm_area(area, prot, pages)) {
        // Clears whatever was mapped before the failure and frees the area; the caller keeps its
        // pages.
        vunmap(area->addr);
        return nullptr;
    }
    return area->addr;
}
}  // namespace

void* vmap(page** pages, unsigned count, unsigned long flags, pgprot_t prot) {
    return vmap_aligned(pages, count, flags, prot, 1);
}

void* vmap_user(page** pages, unsigned count, pgprot_t prot) {
    return vmap_aligned(pages, count, 0, prot, USER_COLOUR_ALIGN);
}

// Reads the kernel page table for the page behind an address; null when nothing is mapped there.
// It takes no reference, so the mapping has to stay in place while the page is used.
page* vmalloc_to_page(const void* vaddr) {
    unsigned long addr = reinterpret_cast<unsigned long>(vaddr);
    pte_t* pte = pte_offset_k(addr);
    if (!pte || !pte_present(*pte)) return nullptr;
    return pfn_to_page(pte_pfn(*pte));
}

// Copies count bytes of the vmalloc range at addr into the kernel buffer
// buf for readers of kernel memory: pages that vmalloc or vmap mapped are
// copied; gaps, I/O mappings and pages without a direct-map address read as
// zero, so the reader never touches what reading could disturb or fault on.
// The copies go through the area's own addresses, whose colour in the data
// cache is the one its users write under (the direct-mapped address may
// index other lines); its mappings stay while the area is found under the
// lock, as removal takes the area first.
// Holes and I/O areas read as zeros; a read that meets no area at all
// gives 0, so a reader can tell it from a read of zeros.
namespace {

// The area of the range holding addr, unless addr lies in its guard page.
vmalloc_area* area_at_locked(unsigned long addr) {
    vmap_area* va = find_vmap_area_locked(addr);
    // Ranges without an area are treated like holes: those of vm_map_ram, and those removed but
    // not yet purged.
    if (!va || !va->vm) return nullptr;
    vmalloc_area* vm = va->vm;
    unsigned long end = reinterpret_cast<unsigned long>(vm->addr) + vm->size - ((vm->flags & KVA_NO_GUARD) ? 0 : PAGE_SIZE);
    return addr < end ? vm : nullptr;
}

}  // namespace

long vread(char* buf, const char* addr, unsigned long count) {
    unsigned long a = reinterpret_cast<unsigned long>(addr);
    memset(buf, 0, count);
    unsigned long limit = a + count < a ? -a : count;  // no wrap past the top
    bool found = false;
    spin_guard g(&vmap_area_lock);
    for (unsigned long done = 0; done < limit;) {
        // Each step stops at a page boundary, since the next page may be a hole or another area.
        // From offset 0xF80 of a 4 KiB page, 0x100 bytes are done as 0x80 and 0x80.
        unsigned long n = min(limit - done, PAGE_SIZE - ((a + done) & (PAGE_SIZE - 1)));
        if (vmalloc_area* vm = area_at_locked(a + done)) {
            found = true;
            page* p = (vm->flags & KVA_IOREMAP) ? nullptr : vmalloc_to_page(reinterpret_cast<const void*>(a + done));
            if (p && page_to_pfn(p) < max_low_pfn)
                memcpy(buf + done, reinterpret_cast<const char*>(a + done), n);
        }
        done += n;
    }
    // The full count, even if part of it was holes or lay past the top of the address space: those
    // bytes of buf are zero.
    return found ? static_cast<long>(count) : 0;
}

long vwrite(const char* buf, char* addr, unsigned long count) {
    unsigned long a = reinterpret_cast<unsigned long>(addr);
    // Here count itself is cut, so the result is the shortened length, whereas vread reports the
    // length asked for.
    if (a + count < a) count = -a;  // no wrap past the top
    bool wrote = false;
    spin_guard g(&vmap_area_lock);
    for (unsigned long done = 0; done < count;) {
        unsigned long n = min(count - done, PAGE_SIZE - ((a + done) & (PAGE_SIZE - 1)));
        // I/O areas are passed over, never written: only an ordinary
        // area makes the write count.
        vmalloc_area* vm = area_at_locked(a + done);
        if (vm && !(vm->flags & KVA_IOREMAP)) {
            wrote = true;
            page* p = vmalloc_to_page(reinterpret_cast<const void*>(a + done));
            if (p && page_to_pfn(p) < max_low_pfn)
                memcpy(reinterpret_cast<char*>(a + done), buf + done, n);
        }
        done += n;
    }
    return wrote ? static_cast<long>(count) : 0;
}

int remap_vmalloc_range_partial(vm_area_struct* area, unsigned long uaddr, void* kaddr, unsigned long size) {
    unsigned long k = reinterpret_cast<unsigned long>(kaddr);
    // Both addresses must be page-aligned, as whole pages are mapped; the size alone is rounded
    // up.
    if ((uaddr & ~PAGE_MASK) || (k & ~PAGE_MASK) || !size) return -EINVAL;
    size = PAGE_ALIGN(size);
    vmalloc_area* vm = find_vm_area(kaddr);
    // Just areas made for user mapping qualify. Others may hold kernel data in pages that were not
    // zeroed.
    if (!vm || !(vm->flags & KVA_USER)) return -EINVAL;
    // The guard page is not the caller's to map.
    unsigned long end = reinterpret_cast<unsigned long>(vm->addr) + vm->size - ((vm->flags & KVA_NO_GUARD) ? 0 : PAGE_SIZE);
    // The first test catches a wrap past the top, which would otherwise make a huge size look as
    // if it ended inside the area.
    if (k + size < k || k + size > end) return -EINVAL;
    // What the kernel wrote through its alias must be in memory before
    // the user reads it through another colour.
    __flush_kernel_vmap_range(k, static_cast<int>(size));
    for (unsigned long off = 0; off < size; off += PAGE_SIZE) {
        int err = vm_insert_page(area, uaddr + off, vmalloc_to_page(reinterpret_cast<void*>(k + off)));
        // Pages inserted before the failure stay in the process's area.
        if (err) return err;
    }
    area->vm_flags |= AREA_NO_EXPAND | AREA_NO_DUMP;
    return 0;
}

// Fills the whole of the process's area, starting first_page pages into the buffer; if the buffer
// is shorter than that, the call fails with -EINVAL.
int remap_vmalloc_range(vm_area_struct* area, void* addr, unsigned long first_page) {
    return remap_vmalloc_range_partial(area, area->area_start, static_cast<char*>(addr) + (first_page << PAGE_SHIFT),
                                       area->area_end - area->area_start);
}

vmalloc_area* alloc_vm_area(unsigned long size, pte_t** ptes) {
    vmalloc_area* area = __get_vm_area_node(size, 1, KVA_IOREMAP, vmalloc_area_start, vmalloc_area_end, gfp_kernel,
                                            __builtin_return_address(0));
    if (!area) return nullptr;
    // Build the page tables now; the caller fills the entries itself.
    auto store = [](pte_t* pte, page*, unsigned long, void* data) {
        auto** p = static_cast<pte_t***>(data);
        // Stores a pointer to each page's entry, in address order, and moves on. The caller's
        // array needs a slot for each page; a null ptes skips the storing and just builds the
        // tables.
        if (*p) *(*p)++ = pte;
        return 0;
    };
    if (apply_to_page_range(&init_mm, reinterpret_cast<unsigned long>(area->addr), size, store, &ptes)) {
        free_vm_area(area);
        return nullptr;
    }
    return area;
}

// Maps pages without a vmalloc_area, so find_vm_area doesn't see the mapping and it must be undone
// with vm_unmap_ram, not vunmap. The same count has to be passed there, because it selects between
// the per-CPU blocks and a range of its own.
void* vm_map_ram(page** pages, unsigned count, int, pgprot_t prot) {
    if (WARN_ON_AT(!count, "mm/vmalloc", 913)) return nullptr;
    unsigned long size = static_cast<unsigned long>(count) << PAGE_SHIFT;
    unsigned long addr;
    if (count <= VMAP_MAX_ALLOC) {
        addr = vb_alloc(count, gfp_kernel);
        // vb_alloc returns an address or a negative error code in the same unsigned long; the
        // codes fall in the top few thousand values.
        if (IS_ERR_VALUE(addr)) return nullptr;
    } else {
        vmap_area* va = alloc_vmap_area(size, PAGE_SIZE, vmalloc_area_start, vmalloc_area_end, gfp_kernel);
        if (IS_ERR(va)) return nullptr;
        addr = va->range_start;
    }
    void* mem = reinterpret_cast<void*>(addr);
    if (vmap_page_range_noflush(addr, addr + size, prot, pages) < 0) {
        // Gives the addresses back through the usual path, which also clears the entries set
        // before the failure.
        vm_unmap_ram(mem, count);
        return nullptr;
    }
    __flush_cache_vmap();
    return mem;
}

void vm_unmap_ram(const void* mem, unsigned count) {
    unsigned long addr = reinterpret_cast<unsigned long>(mem);
    BUG_ON(!addr || addr < vmalloc_area_start || addr >= vmalloc_area_end || (addr & ~PAGE_MASK));
    if (count <= VMAP_MAX_ALLOC) {
        vb_free(addr, count);
        return;
    }
    vmap_area* va;
    {
        spin_guard g(&vmap_area_lock);
        va = find_vmap_area_locked(addr);
    }
    // No range at this address means that it was not mapped by vm_map_ram, or was already unmapped
    // and purged.
    BUG_ON(!va);
    free_unmap_vmap_area(va);
}

void vm_unmap_aliases() {
    if (!vmap_initialized) return;
    unsigned long start = ~0UL, end = 0;
    bool flush = false;
    unsigned cpu;
    for_each_possible_cpu(cpu) {
        vmap_block_queue* q = &per_cpu(vmap_block_queues, cpu);
        spin_guard g(&q->lock);
        for (vmap_block* vb : list_entries<&vmap_block::queue_link>(&q->blocks)) {
            spin_guard b(&vb->block_lock);
            // The span from the first to the last dirty page is flushed as one, even if pages in
            // between are in use. With bits 3 and 9 set it covers pages 3 to 9, last + 1 being the
            // exclusive end.
            unsigned long first = find_first_bit(vb->dirty_map, VMAP_BBMAP_BITS);
            if (first >= VMAP_BBMAP_BITS) continue;
            unsigned long last = find_last_bit(vb->dirty_map, VMAP_BBMAP_BITS);
            start = min(start, vb->range->range_start + (first << PAGE_SHIFT));
            end = max(end, vb->range->range_start + ((last + 1) << PAGE_SHIFT));
            flush = true;
        }
    }
    // The given-back pages of live blocks may still sit in the TLB.
    if (flush) flush_tlb_kernel_range(start, end);
    purge_vmap_area_lazy(true, flush);
}

unsigned long vmalloc_to_pfn(const void* vaddr) {
    page* p = vmalloc_to_page(vaddr);
    // 0 stands for an unmapped address, so a caller can't tell it from page frame 0.
    return p ? page_to_pfn(p) : 0;
}

// Puts the counter just above the limit, so the next range freed tries a purge at once instead of
// waiting for a batch.
void set_iounmap_nonlazy() { atomic_set(&vmap_lazy_nr, static_cast<int>(lazy_max_pages()) + 1); }
void vmalloc_sync_all() {}

void get_vmalloc_info(unsigned long* used, unsigned long* largest_chunk) {
    *used = 0;
    *largest_chunk = 0;
    unsigned long prev_end = vmalloc_area_start;
    spin_guard g(&vmap_area_lock);
    for (vmap_area* va : list_entries<&vmap_area::addr_link>(&vmap_area_list)) {
        if (va->range_start < vmalloc_area_start) continue;
        // The list is sorted by address, so nothing after this range can be inside the area.
        if (va->range_start >= vmalloc_area_end) break;
        // Unmapped ranges that wait for their flush count as free, so they join the holes on
        // either side of them.
        if (va->range_flags & (RANGE_LAZY_FREE | RANGE_FREEING)) continue;
        *used += va->range_end - va->range_start;
        if (va->range_start - prev_end > *largest_chunk) *largest_chunk = va->range_start - prev_end;
        prev_end = va->range_end;
    }
    // The space above the last range is a hole as well, and with no ranges it is the whole area.
    if (vmalloc_area_end - prev_end > *largest_chunk) *largest_chunk = vmalloc_area_end - prev_end;
}

size_t vmallocinfo_show(char* buf, size_t size) {
    size_t len = 0;
    auto add = [&](const char* fmt, auto... args) {
        // snprintf returns the length the text would have had, so len can grow past size. With
        // size 100, len 90 and a piece of 20, len becomes 110 and later calls get a length of 0
        // and write nothing. The result therefore tells the caller how much room the full listing
        // needs.
        len += snprintf(buf + min(len, size), len < size ? size - len : 0, fmt, args...);
    };
    spin_guard g(&vmap_area_lock);
    for (vmap_area* va : list_entries<&vmap_area::addr_link>(&vmap_area_list)) {
        if (!(va->range_flags & RANGE_HAS_AREA)) continue;
        vmalloc_area* v = va->vm;
        add("0x%pK-0x%pK %7ld", v->addr, static_cast<char*>(v->addr) + v->size, static_cast<long>(v->size));
        if (v->caller) add(" %pS", v->caller);
        if (v->nr_pages) add(" pages=%d", static_cast<int>(v->nr_pages));
        if (v->phys) add(" phys=%llx", static_cast<unsigned long long>(v->phys));
        if (v->flags & KVA_IOREMAP) add(" ioremap");
        if (v->flags & KVA_VMALLOC) add(" vmalloc");
        if (v->flags & KVA_VMAP) add(" vmap");
        if (v->flags & KVA_USER) add(" user");
        if (v->flags & KVA_VPAGES) add(" vpages");
        add("\n");
    }
    return len;
}

void vmalloc_init() {
    unsigned cpu;
    for_each_possible_cpu(cpu) {
        per_cpu_ptr(&vfree_deferred, cpu)->first = nullptr;
        // Setting the function also lets vfree schedule the work, as it tests func first.
        INIT_WORK(&per_cpu(vfree_work, cpu), free_work);
        vmap_block_queue* q = &per_cpu(vmap_block_queues, cpu);
        spin_lock_init(&q->lock);
        INIT_LIST_HEAD(&q->blocks);
    }
    // The first per-CPU chunk is looked for from the very top of the area.
    vmap_area_pcpu_hole = vmalloc_area_end;
    // Comes last, since vmalloc, vmap and vm_unmap_aliases go ahead once this is true and depend
    // on the queues set up above.
    vmap_initialized = arch_vmalloc_ready();
}

bool vmalloc_usable() { return vmap_initialized; }
void vmalloc_set_usable(bool usable) { vmap_initialized = usable; }
unsigned long vmap_lazy_pages() { return static_cast<unsigned long>(atomic_read(&vmap_lazy_nr)); }
unsigned long vmap_lazy_limit() { return lazy_max_pages(); }
void vmap_purge_now() { purge_vmap_area_lazy(true, false); }
// addr must lie in the vmalloc area, as the index is computed from it without a bounds check.
bool vmap_block_present(const void* addr) {
    spin_guard g(&vmap_block_tree_lock);
    return vmap_blocks[block_index(reinterpret_cast<unsigned long>(addr))] != nullptr;
}
