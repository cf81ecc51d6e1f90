// The DMA-coherent window: regions of [0xff400000, 0xff800000) handed out
// first fit from an address-ordered list, each mapping buffer pages
// uncached through the window's one PTE table.
#include <asm/dma-coherent.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/list.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>

namespace {

struct coherent_region {
    list_link link;
    unsigned long start, end;  // end exclusive
    unsigned long linear;
    u32 in_use;
};
static_assert(sizeof(coherent_region) == 24);

struct coherent_window {
    spinlock lock;  // guards: regions
    list_link regions;  // address order
    unsigned long start, end;
};
constinit coherent_window window = {SPINLOCK_UNLOCKED, {&window.regions, &window.regions}, CONSISTENT_BASE,
                                    CONSISTENT_END};

constinit pte_t* consistent_pte = nullptr;

coherent_region* region_of(list_link* l) { return container_of(l, coherent_region, link); }

// First fit; the record goes in before the region whose gap it takes.
bool place(coherent_region* r, unsigned long size) {
    unsigned long candidate = window.start;
    for (list_link* l = window.regions.next; l != &window.regions; l = l->next) {
        coherent_region* c = region_of(l);
        if (candidate + size < candidate) return false;
        if (candidate + size <= c->start) {
            list_add_tail(&r->link, l);
            r->start = candidate;
            return true;
        }
        candidate = c->end;
        if (candidate > window.end - size) return false;
    }
    if (candidate + size < candidate || candidate + size > window.end) return false;
    list_add_tail(&r->link, &window.regions);
    r->start = candidate;
    return true;
}

pte_t* window_pte(unsigned long va) { return consistent_pte + pte_index(va); }

}  // namespace

int consistent_init() {
    pte_t* p = pte_alloc_kernel(CONSISTENT_BASE);
    if (!p) {
        pr_err("%s: no pte tables\n", "consistent_init");
        return -ENOMEM;
    }
    consistent_pte = p - pte_index(CONSISTENT_BASE);
    return 0;
}
core_initcall(consistent_init);

int brcm_map_coherent(dma_addr_t, void* linear, unsigned long size, void** result, gfp_t gfp) {
    if (!consistent_pte || !size) return -EINVAL;
    auto* r = static_cast<coherent_region*>(kmalloc(sizeof(coherent_region), gfp));
    if (!r) return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&window.lock, flags);
    bool ok = place(r, size);
    if (ok) {
        r->end = r->start + size;
        r->linear = reinterpret_cast<unsigned long>(linear);
        r->in_use = 1;
    }
    spin_unlock_irqrestore(&window.lock, flags);
    if (!ok) {
        kfree(r);
        return -EINVAL;
    }
    // The window's free parts hold no PTEs, so nothing is in the TLB to drop.
    for (unsigned long off = 0; off < size; off += PAGE_SIZE)
        set_pte_at(nullptr, r->start + off, window_pte(r->start + off),
                   pfn_pte(virt_to_pfn(reinterpret_cast<void*>(r->linear + off)), PAGE_KERNEL_UNCACHED));
    *result = reinterpret_cast<void*>(r->start);
    return 0;
}

void* brcm_unmap_coherent(void* address) {
    unsigned long a = reinterpret_cast<unsigned long>(address);
    coherent_region* r = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&window.lock, flags);
    for (list_link* l = window.regions.next; l != &window.regions; l = l->next)
        if (region_of(l)->in_use && region_of(l)->start == a) {
            r = region_of(l);
            r->in_use = 0;
            break;
        }
    spin_unlock_irqrestore(&window.lock, flags);
    if (!r) {
        pr_err("%s: invalid VA %p\n", "brcm_unmap_coherent", address);
        return nullptr;
    }
    for (unsigned long va = r->start; va < r->end; va += PAGE_SIZE) pte_clear(window_pte(va));
    flush_tlb_kernel_range(r->start, r->end);
    spin_lock_irqsave(&window.lock, flags);
    list_del(&r->link);
    spin_unlock_irqrestore(&window.lock, flags);
    void* linear = reinterpret_cast<void*>(r->linear);
    kfree(r);
    return linear;
}
