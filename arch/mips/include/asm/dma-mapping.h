// DMA mapping: bus addresses of kernel buffers and the cache maintenance
// each transfer direction needs. Devices reach memory by physical address
// and do not snoop the caches.
#pragma once

#include <ulvek/types.h>

struct device;

enum dma_data_direction : int {
    DMA_BIDIRECTIONAL = 0,
    DMA_TO_DEVICE = 1,
    DMA_FROM_DEVICE = 2,
    DMA_NONE = 3,
};

extern "C" {
// Streaming mappings of a direct-mapped kernel buffer.
dma_addr_t mips_dma_map_single(device* dev, void* ptr, unsigned long size, dma_data_direction dir);
void mips_dma_unmap_single(device* dev, dma_addr_t addr, unsigned long size, dma_data_direction dir);
void mips_dma_sync_single_for_device(device* dev, dma_addr_t addr, unsigned long size, dma_data_direction dir);
void brcm_dma_sync_single_for_cpu(device* dev, dma_addr_t addr, unsigned long size, dma_data_direction dir);
void plat_unmap_dma_mem(device* dev, dma_addr_t addr, unsigned long size, dma_data_direction dir);
int mips_dma_mapping_error(device* dev, dma_addr_t addr);
int mips_dma_supported(device* dev, u64 mask);
void dma_cache_sync(device* dev, void* vaddr, unsigned long size, dma_data_direction dir);
}
