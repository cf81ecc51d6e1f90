// Per-CPU chunks beyond the first one: one vmalloc area holds every CPU's
// unit, and pages are put under the units as allocations need them.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <ulvek/bug.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/mm_types.h>
#include <ulvek/percpu.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "percpu_internal.h"

namespace {

constexpr gfp_t kPopulateFlags = gfp_kernel | gfp_zone_high | gfp_cold;

}  // namespace

pcpu_chunk* pcpu_create_chunk() {
    if (!vmalloc_usable()) return nullptr;
    auto* c = static_cast<pcpu_chunk*>(kzalloc(pcpu_chunk_struct_size, gfp_kernel));
    if (!c) return nullptr;
    c->area_map = static_cast<int*>(kzalloc(PCPU_DFL_MAP_ALLOC * sizeof(int), gfp_kernel));
    if (!c->area_map) {
        kfree(c);
        return nullptr;
    }
    c->map_capacity = PCPU_DFL_MAP_ALLOC;
    c->area_map[0] = 0;
    c->area_map[1] = static_cast<int>(pcpu_unit_size) | 1;
    c->map_count = 1;
    c->free_bytes = c->max_free_run = static_cast<int>(pcpu_unit_size);
    INIT_LIST_HEAD(&c->slot_link);
    c->vm_areas = pcpu_get_vm_areas(pcpu_group_offsets, pcpu_group_sizes, pcpu_nr_groups, pcpu_atom_size);
    if (!c->vm_areas) {
        kfree(c->area_map);
        kfree(c);
        return nullptr;
    }
    c->base_addr = static_cast<char*>(c->vm_areas[0]->addr) - pcpu_group_offsets[0];
    INIT_WORK(&c->map_grow_work, pcpu_map_extend_workfn);
    return c;
}

// Backs pages [page_start, page_end) of every CPU's unit.
int pcpu_populate_chunk(pcpu_chunk* c, int page_start, int page_end) {
    const int n = page_end - page_start;
    page* pages[PCPU_MAX_UNIT_PAGES];
    unsigned cpu, done_cpus = 0;
    int err = 0;
    for_each_possible_cpu(cpu) {
        for (int i = 0; i < n; ++i) {
            pages[i] = alloc_pages(kPopulateFlags, 0);
            if (!pages[i]) {
                while (i--) __free_pages(pages[i], 0);
                err = -12;
                break;
            }
        }
        if (err) break;
        unsigned long start = reinterpret_cast<unsigned long>(c->base_addr) + pcpu_unit_offsets[cpu] +
                              (static_cast<unsigned long>(page_start) << PAGE_SHIFT);
        for (int i = 0; i < n; ++i) {
            pte_t* pte = pte_alloc_kernel(start + (static_cast<unsigned long>(i) << PAGE_SHIFT));
            if (!pte) {
                // This CPU's run is half mapped: take back what it mapped
                // and every page it got; the earlier CPUs go below.
                for (int j = 0; j < n; ++j) {
                    if (j < i) pte_clear(pte_offset_k(start + (static_cast<unsigned long>(j) << PAGE_SHIFT)));
                    __free_pages(pages[j], 0);
                }
                err = -12;
                break;
            }
            pages[i]->index = reinterpret_cast<unsigned long>(c);
            set_pte_at(&init_mm, start + (static_cast<unsigned long>(i) << PAGE_SHIFT), pte,
                       pfn_pte(page_to_pfn(pages[i]), PAGE_KERNEL()));
        }
        if (err) break;
        ++done_cpus;
    }
    if (err) {
        // Take back what earlier CPUs got, and flush their mappings.
        unsigned k = 0;
        for_each_possible_cpu(cpu) {
            if (k++ >= done_cpus) break;
            unsigned long start = reinterpret_cast<unsigned long>(c->base_addr) + pcpu_unit_offsets[cpu] +
                                  (static_cast<unsigned long>(page_start) << PAGE_SHIFT);
            for (int i = 0; i < n; ++i) {
                unsigned long a = start + (static_cast<unsigned long>(i) << PAGE_SHIFT);
                if (page* p = vmalloc_to_page(reinterpret_cast<void*>(a))) {
                    pte_clear(pte_offset_k(a));
                    __free_pages(p, 0);
                }
            }
        }
        flush_tlb_kernel_range(reinterpret_cast<unsigned long>(c->base_addr),
                               reinterpret_cast<unsigned long>(c->base_addr) + pcpu_group_sizes[0]);
        return err;
    }
    __flush_cache_vmap();
    return 0;
}

// Takes the pages of [page_start, page_end) away from every CPU's unit.
void pcpu_depopulate_chunk(pcpu_chunk* c, int page_start, int page_end) {
    unsigned cpu;
    for_each_possible_cpu(cpu) {
        unsigned long start = reinterpret_cast<unsigned long>(c->base_addr) + pcpu_unit_offsets[cpu] +
                              (static_cast<unsigned long>(page_start) << PAGE_SHIFT);
        for (int i = 0; i < page_end - page_start; ++i) {
            unsigned long a = start + (static_cast<unsigned long>(i) << PAGE_SHIFT);
            page* p = vmalloc_to_page(reinterpret_cast<void*>(a));
            if (WARN_ON(!p)) continue;
            pte_clear(pte_offset_k(a));
            __free_pages(p, 0);
        }
    }
    flush_tlb_kernel_range(reinterpret_cast<unsigned long>(c->base_addr),
                           reinterpret_cast<unsigned long>(c->base_addr) + pcpu_group_sizes[0]);
}

// Frees a chunk whose pages are all gone: its area, map and record.
void pcpu_destroy_chunk(pcpu_chunk* c) {
    if (c->vm_areas) pcpu_free_vm_areas(c->vm_areas, pcpu_nr_groups);
    pcpu_mem_free(c->area_map, c->map_capacity * sizeof(int));
    kfree(c);
}

pcpu_chunk* pcpu_chunk_of_vmalloc_addr(void* addr) {
    page* p = vmalloc_to_page(addr);
    return p ? reinterpret_cast<pcpu_chunk*>(p->index) : nullptr;
}

phys_addr_t pcpu_vmalloc_to_phys(void* addr) {
    page* p = vmalloc_to_page(addr);
    return p ? (page_to_pfn(p) << PAGE_SHIFT) + (reinterpret_cast<unsigned long>(addr) & ~PAGE_MASK) : 0;
}

void* pcpu_vzalloc(size_t size) { return vzalloc(size); }
void pcpu_vfree(void* p) { vfree(p); }
