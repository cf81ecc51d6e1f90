// Pools of small coherent DMA blocks of one size (descriptors, queue heads),
// carved from whole coherent allocations of a device.
#pragma once

#include <ulvek/types.h>

struct device;
struct dma_pool;

extern "C" {
dma_pool* dma_pool_create(const char* name, device* dev, size_t size, size_t align, size_t boundary);
void dma_pool_destroy(dma_pool* pool);
void* dma_pool_alloc(dma_pool* pool, gfp_t gfp, dma_addr_t* handle);
void dma_pool_free(dma_pool* pool, void* vaddr, dma_addr_t dma);
dma_pool* dmam_pool_create(const char* name, device* dev, size_t size, size_t align, size_t allocation);
void dmam_pool_destroy(dma_pool* pool);
// The device's "pools" text, for the tests (sysfs shows it once it exists).
long dev_attr_pools_show_for_tests(device* dev, char* buf);
}
