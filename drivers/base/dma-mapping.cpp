// Managed DMA buffers and pools, freed when the driver lets go of the device,
// and the common operations mapping tables build on.
#include <asm/page.h>
#include <asm/pgtable.h>
#include <ulvek/bug.h>
#include <ulvek/device.h>
#include <ulvek/dma-mapping.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/log2.h>
#include <ulvek/mm.h>
#include <ulvek/scatterlist.h>
#include <ulvek/slab.h>
#include <ulvek/vmalloc.h>

namespace {

struct dmam_region {
    size_t size;
    void* vaddr;
    dma_addr_t dma_handle;
};

dma_map_ops* ops_for(device* dev) { return get_dma_ops(dev) ? get_dma_ops(dev) : mips_dma_map_ops; }

void dmam_coherent_release(device* dev, void* res) {
    auto* r = static_cast<dmam_region*>(res);
    ops_for(dev)->free(dev, r->size, r->vaddr, r->dma_handle, 0);
}

void dmam_noncoherent_release(device* dev, void* res) {
    auto* r = static_cast<dmam_region*>(res);
    dma_free_noncoherent(dev, r->size, r->vaddr, r->dma_handle);
}

// Matched by address; a size or handle that differs is the caller's slip.
int dmam_match(device*, void* res, void* match_data) {
    auto* r = static_cast<dmam_region*>(res);
    auto* this_ = static_cast<dmam_region*>(match_data);
    if (r->vaddr != this_->vaddr) return 0;
    WARN_ON(r->size != this_->size || r->dma_handle != this_->dma_handle);
    return 1;
}

void dmam_coherent_decl_release(device* dev, void*) { dma_release_declared_memory(dev); }

using alloc_fn = void* (*)(device*, size_t, dma_addr_t*, gfp_t);

void* dmam_alloc(device* dev, size_t size, dma_addr_t* handle, gfp_t gfp, dr_release_t release, alloc_fn alloc) {
    auto* dr = static_cast<dmam_region*>(devres_alloc(release, sizeof(dmam_region), gfp));
    if (!dr) return nullptr;
    void* vaddr = alloc(dev, size, handle, gfp);
    if (!vaddr) {
        devres_free(dr);
        return nullptr;
    }
    dr->vaddr = vaddr;
    dr->dma_handle = *handle;
    dr->size = size;
    devres_add(dev, dr);
    return vaddr;
}

void* coherent_alloc(device* dev, size_t size, dma_addr_t* handle, gfp_t gfp) {
    return ops_for(dev)->alloc(dev, size, handle, gfp, 0);
}
void* noncoherent_alloc(device* dev, size_t size, dma_addr_t* handle, gfp_t gfp) {
    return dma_alloc_noncoherent(dev, size, handle, gfp);
}

}  // namespace

void* dmam_alloc_coherent(device* dev, size_t size, dma_addr_t* handle, gfp_t gfp) {
    return dmam_alloc(dev, size, handle, gfp, dmam_coherent_release, coherent_alloc);
}
EXPORT_SYMBOL(dmam_alloc_coherent);

void dmam_free_coherent(device* dev, size_t size, void* vaddr, dma_addr_t handle) {
    dmam_region match = {size, vaddr, handle};
    ops_for(dev)->free(dev, size, vaddr, handle, 0);
    WARN_ON(devres_destroy(dev, dmam_coherent_release, dmam_match, &match));
}
EXPORT_SYMBOL(dmam_free_coherent);

void* dmam_alloc_noncoherent(device* dev, size_t size, dma_addr_t* handle, gfp_t gfp) {
    return dmam_alloc(dev, size, handle, gfp, dmam_noncoherent_release, noncoherent_alloc);
}
EXPORT_SYMBOL(dmam_alloc_noncoherent);

void dmam_free_noncoherent(device* dev, size_t size, void* vaddr, dma_addr_t handle) {
    dmam_region match = {size, vaddr, handle};
    dma_free_noncoherent(dev, size, vaddr, handle);
    WARN_ON(devres_destroy(dev, dmam_noncoherent_release, dmam_match, &match));
}
EXPORT_SYMBOL(dmam_free_noncoherent);

int dmam_declare_coherent_memory(device* dev, phys_addr_t phys_addr, dma_addr_t device_addr, size_t size,
                                 int flags) {
    void* res = devres_alloc(dmam_coherent_decl_release, 0, gfp_kernel);
    if (!res) return -ENOMEM;
    int rc = dma_declare_coherent_memory(dev, phys_addr, device_addr, size, flags);
    if (rc)
        devres_add(dev, res);
    else
        devres_free(res);
    return rc;
}
EXPORT_SYMBOL(dmam_declare_coherent_memory);

void dmam_release_declared_memory(device* dev) {
    WARN_ON(devres_destroy(dev, dmam_coherent_decl_release, nullptr, nullptr));
    dma_release_declared_memory(dev);
}
EXPORT_SYMBOL(dmam_release_declared_memory);

int dma_common_get_sgtable(device*, scatterlist_table* sgt, void* cpu_addr, dma_addr_t, size_t size) {
    if (int ret = sg_alloc_table(sgt, 1, gfp_kernel)) return ret;
    sg_set_page(sgt->first, virt_to_page(cpu_addr), static_cast<u32>(PAGE_ALIGN(size)), 0);
    return 0;
}
EXPORT_SYMBOL(dma_common_get_sgtable);

int dma_common_mmap(device* dev, void* area, void* cpu_addr, dma_addr_t, size_t size) {
    auto* vma = static_cast<vm_area_struct*>(area);
    vma->page_prot = pgprot_noncached(vma->page_prot);
    int ret = -ENXIO;
    if (dma_mmap_from_coherent(dev, vma, cpu_addr, size, &ret)) return ret;
    unsigned long count = PAGE_ALIGN(size) >> PAGE_SHIFT;
    unsigned long user_count = (vma->area_end - vma->area_start) >> PAGE_SHIFT;
    unsigned long off = vma->file_page;
    if (off >= count || user_count > count - off) return -ENXIO;
    // A coherent buffer is usually reached through the uncached window,
    // whose addresses are not the linear map's: its page table says which
    // frames they are.
    page* first = __virt_addr_valid(cpu_addr) ? virt_to_page(cpu_addr) : vmalloc_to_page(cpu_addr);
    if (!first) return -ENXIO;
    unsigned long pfn = page_to_pfn(first) + off;
    return remap_pfn_range(vma, vma->area_start, pfn, user_count << PAGE_SHIFT, vma->page_prot);
}
EXPORT_SYMBOL(dma_common_mmap);

void* dma_common_pages_remap(page** pages, size_t size, unsigned long vm_flags, pgprot_t prot, const void* caller) {
    vmalloc_area* area = __get_vm_area_node(size, 1, vm_flags, VMALLOC_START, VMALLOC_END, gfp_kernel, caller);
    if (!area) return nullptr;
    area->pages = pages;
    if (map_vm_area(area, prot, pages)) {
        vunmap(area->addr);
        return nullptr;
    }
    return area->addr;
}

void* dma_common_contiguous_remap(page* first, size_t size, unsigned long vm_flags, pgprot_t prot,
                                  const void* caller) {
    size_t count = size >> PAGE_SHIFT;
    auto** pages = static_cast<page**>(kmalloc(sizeof(page*) << get_order(size), gfp_kernel));
    if (!pages) return nullptr;
    for (size_t i = 0; i < count; i++) pages[i] = pfn_to_page(page_to_pfn(first) + i);
    void* ptr = dma_common_pages_remap(pages, size, vm_flags, prot, caller);
    kfree(pages);
    return ptr;
}

void dma_common_free_remap(void* cpu_addr, size_t, unsigned long vm_flags) {
    vmalloc_area* area = find_vm_area(cpu_addr);
    if (!area || area->addr != cpu_addr || (area->flags & vm_flags) != vm_flags) {
        WARN(1, "trying to free invalid coherent area: %p\n", cpu_addr);
        return;
    }
    vunmap(cpu_addr);
}
