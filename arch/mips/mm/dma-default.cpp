// DMA mapping for devices that do not snoop: write back before a device
// reads, invalidate before it writes, and empty the core's read-ahead
// buffer when a buffer the device wrote comes back to the CPU.
#include <asm/addrspace.h>
#include <asm/cacheflush.h>
#include <asm/dma-mapping.h>
#include <asm/page.h>
#include <ulvek/bug.h>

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

}  // namespace

dma_addr_t mips_dma_map_single(device*, void* ptr, unsigned long size, dma_data_direction dir) {
    cache_step(reinterpret_cast<unsigned long>(ptr), size, dir);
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
    cache_step(kaddr_of(addr & PAGE_MASK) + (addr & ~PAGE_MASK), size, dir);
}

int mips_dma_mapping_error(device*, dma_addr_t) { return 0; }

int mips_dma_supported(device*, u64 mask) { return mask >= 0xffffff; }

void dma_cache_sync(device*, void* vaddr, unsigned long size, dma_data_direction dir) {
    cache_step(reinterpret_cast<unsigned long>(vaddr), size, dir);
}
