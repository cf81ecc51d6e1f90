// DMA mapping for devices that do not snoop: write back before a device
// reads, write back and invalidate before it writes, and empty the core's
// read-ahead buffer when a buffer the device wrote comes back to the CPU.
#include <asm/addrspace.h>
#include <asm/cacheflush.h>
#include <asm/dma-coherent.h>
#include <asm/dma-mapping.h>
#include <ulvek/export.h>
#include <ulvek/dma-mapping.h>
#include <asm/page.h>
#include <ulvek/bug.h>
#include <ulvek/gfp.h>
#include <ulvek/init.h>
#include <ulvek/log2.h>
#include <ulvek/mm.h>
#include <ulvek/scatterlist.h>
#include <ulvek/string.h>

namespace {

// Buses see physical addresses: the direct map minus its base.
dma_addr_t bus_of(const void* v) { return static_cast<dma_addr_t>(virt_to_phys(v)); }
unsigned long kaddr_of(dma_addr_t a) { return reinterpret_cast<unsigned long>(phys_to_virt(a)); }

void cache_step(unsigned long addr, unsigned long size, dma_data_direction dir) {
    switch (dir) {
    case DMA_BIDIRECTIONAL: _dma_cache_wback_inv(addr, size); break;
    case DMA_TO_DEVICE: _dma_cache_wback(addr, size); break;
    case DMA_FROM_DEVICE: _dma_cache_inv(addr, size); break;
    default: BUG();  // no direction or an unknown one: a caller error
    }
}

// Handing a buffer to the device. One the device will write is written back
// as well as invalidated: a bare invalidate would drop whatever dirty data
// shares its lines, a neighbour's at its edges or the stores of the memory's
// last owner, and writing back costs only the lines that are dirty.
void device_step(unsigned long addr, unsigned long size, dma_data_direction dir) {
    cache_step(addr, size, dir == DMA_FROM_DEVICE ? DMA_BIDIRECTIONAL : dir);
}

// Buffers come from the page allocator below the zone choice, and a DMA
// allocation that cannot be had at once fails rather than reclaims.
constexpr gfp_t kZoneBits = 0x7;

unsigned order_for(unsigned long size) { return get_order(size); }

void* alloc_dma_pages(unsigned long size, dma_addr_t* handle, gfp_t gfp) {
    unsigned long addr = __get_free_pages((gfp & ~kZoneBits) | gfp_no_retry, order_for(size));
    if (!addr) return nullptr;
    void* ret = reinterpret_cast<void*>(addr);
    memset(ret, 0, size);
    *handle = bus_of(ret);
    return ret;
}

// A scatter-list entry's direct-mapped address.
unsigned long sg_kaddr(const scatterlist* sg) {
    return reinterpret_cast<unsigned long>(page_address(sg_page(sg))) + sg->data_offset;
}

}  // namespace

void* mips_dma_alloc_coherent(device* dev, unsigned long size, dma_addr_t* handle, gfp_t gfp, unsigned long) {
    void* ret;
    if (dma_alloc_from_coherent(dev, static_cast<ssize_t>(size), handle, &ret)) return ret;  // the device's pool
    ret = alloc_dma_pages(size, handle, gfp);
    if (!ret) return nullptr;
    _dma_cache_wback_inv(reinterpret_cast<unsigned long>(ret), size);
    void* uncached;
    if (brcm_map_coherent(*handle, ret, PAGE_ALIGN(size), &uncached, 0) != 0) {
        free_pages(reinterpret_cast<unsigned long>(ret), order_for(size));
        return nullptr;
    }
    return uncached;
}

void mips_dma_free_coherent(device* dev, unsigned long size, void* vaddr, dma_addr_t handle, unsigned long) {
    if (dma_release_from_coherent(dev, static_cast<int>(order_for(size)), vaddr)) return;
    plat_unmap_dma_mem(dev, handle, size, DMA_BIDIRECTIONAL);
    void* cached = brcm_unmap_coherent(vaddr);
    free_pages(reinterpret_cast<unsigned long>(cached), order_for(size));
}

void* dma_alloc_noncoherent(device*, unsigned long size, dma_addr_t* handle, gfp_t gfp) {
    return alloc_dma_pages(size, handle, gfp);
}
EXPORT_SYMBOL(dma_alloc_noncoherent);

void dma_free_noncoherent(device* dev, unsigned long size, void* vaddr, dma_addr_t handle) {
    plat_unmap_dma_mem(dev, handle, size, DMA_BIDIRECTIONAL);
    free_pages(reinterpret_cast<unsigned long>(vaddr), order_for(size));
}
EXPORT_SYMBOL(dma_free_noncoherent);

dma_addr_t mips_dma_map_page(device*, page* p, unsigned long offset, unsigned long size, dma_data_direction dir,
                             unsigned long) {
    device_step(reinterpret_cast<unsigned long>(page_address(p)) + offset, size, dir);
    return static_cast<dma_addr_t>((page_to_pfn(p) << PAGE_SHIFT) + offset);
}

void mips_dma_unmap_page(device* dev, dma_addr_t addr, unsigned long size, dma_data_direction dir, unsigned long) {
    plat_unmap_dma_mem(dev, addr, size, dir);
}

int mips_dma_map_sg(device*, scatterlist* sg, int nents, dma_data_direction dir, unsigned long) {
    for (int i = 0; i < nents; ++i, ++sg) {
        device_step(sg_kaddr(sg), sg->data_len, dir);
        sg->bus_addr = static_cast<u32>((page_to_pfn(sg_page(sg)) << PAGE_SHIFT) + sg->data_offset);
    }
    return nents;
}

void mips_dma_unmap_sg(device* dev, scatterlist* sg, int nents, dma_data_direction dir, unsigned long) {
    for (int i = 0; i < nents; ++i, ++sg) {
        if (dir != DMA_TO_DEVICE) cache_step(sg_kaddr(sg), sg->data_len, dir);
        plat_unmap_dma_mem(dev, sg->bus_addr, sg->data_len, dir);
    }
}

void mips_dma_sync_sg_for_device(device*, scatterlist* sg, int nents, dma_data_direction dir) {
    for (int i = 0; i < nents; ++i, ++sg) device_step(sg_kaddr(sg), sg->data_len, dir);
}

void brcm_dma_sync_sg_for_cpu(device* dev, scatterlist* sg, int nents, dma_data_direction dir) {
    for (int i = 0; i < nents; ++i, ++sg) plat_unmap_dma_mem(dev, sg->bus_addr, sg->data_len, dir);
}

dma_addr_t mips_dma_map_single(device*, void* ptr, unsigned long size, dma_data_direction dir) {
    device_step(reinterpret_cast<unsigned long>(ptr), size, dir);
    return bus_of(ptr);
}

void plat_unmap_dma_mem(device*, dma_addr_t addr, unsigned long size, dma_data_direction dir) {
    if (dir != DMA_TO_DEVICE) brcm_inv_prefetch(addr, size);
}

// The lines were written back and invalidated when the buffer went to the
// device, so only the read-ahead buffer may hold stale data now.
void mips_dma_unmap_single(device* dev, dma_addr_t addr, unsigned long size, dma_data_direction dir) {
    plat_unmap_dma_mem(dev, addr, size, dir);
}

void brcm_dma_sync_single_for_cpu(device* dev, dma_addr_t addr, unsigned long size, dma_data_direction dir) {
    plat_unmap_dma_mem(dev, addr, size, dir);
}

void mips_dma_sync_single_for_device(device*, dma_addr_t addr, unsigned long size, dma_data_direction dir) {
    device_step(kaddr_of(addr & PAGE_MASK) + (addr & ~PAGE_MASK), size, dir);
}

int mips_dma_mapping_error(device*, dma_addr_t) { return 0; }

int mips_dma_supported(device*, u64 mask) { return mask >= 0xffffff; }

void dma_cache_sync(device*, void* vaddr, unsigned long size, dma_data_direction dir) {
    cache_step(reinterpret_cast<unsigned long>(vaddr), size, dir);
}
EXPORT_SYMBOL(dma_cache_sync);

namespace {

// Handing a buffer back to the CPU needs no cache work of its own here: the
// platform's read-ahead step replaces these at start-up.
void mips_dma_sync_single_for_cpu(device*, dma_addr_t, unsigned long, dma_data_direction) {}
void mips_dma_sync_sg_for_cpu(device*, scatterlist*, int, dma_data_direction) {}

}  // namespace

dma_map_ops mips_default_dma_map_ops = {
    .alloc = mips_dma_alloc_coherent,
    .free = mips_dma_free_coherent,
    .map_page = mips_dma_map_page,
    .unmap_page = mips_dma_unmap_page,
    .map_sg = mips_dma_map_sg,
    .unmap_sg = mips_dma_unmap_sg,
    .sync_single_for_cpu = mips_dma_sync_single_for_cpu,
    .sync_single_for_device = mips_dma_sync_single_for_device,
    .sync_sg_for_cpu = mips_dma_sync_sg_for_cpu,
    .sync_sg_for_device = mips_dma_sync_sg_for_device,
    .mapping_error = mips_dma_mapping_error,
    .dma_supported = mips_dma_supported,
};

constinit dma_map_ops* mips_dma_map_ops = &mips_default_dma_map_ops;
// Modules' DMA calls go through it (the inline wrappers read it).
EXPORT_SYMBOL(mips_dma_map_ops);

int brcm_setup_dma_ops() {
    mips_default_dma_map_ops.sync_single_for_cpu = brcm_dma_sync_single_for_cpu;
    mips_default_dma_map_ops.sync_sg_for_cpu = brcm_dma_sync_sg_for_cpu;
    return 0;
}
core_initcall(brcm_setup_dma_ops);
