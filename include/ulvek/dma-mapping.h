// DMA for drivers: the platform's mapping operations, managed variants tied
// to the driver's binding, per-device coherent pools, and the common
// operations mapping tables build on.
#pragma once

#include <asm/dma-mapping.h>
#include <asm/page.h>
#include <ulvek/compiler.h>
#include <ulvek/gfp.h>
#include <ulvek/types.h>

struct device;
struct page;
struct scatterlist_table;

// Flags of a declared pool, and the results of declaring one.
constexpr int DMA_MEMORY_MAP = 0x01;
constexpr int DMA_MEMORY_IO = 0x02;
constexpr int DMA_MEMORY_INCLUDES_CHILDREN = 0x04;
constexpr int DMA_MEMORY_EXCLUSIVE = 0x08;

extern "C" {
void* dmam_alloc_coherent(device* dev, size_t size, dma_addr_t* handle, gfp_t gfp);
void dmam_free_coherent(device* dev, size_t size, void* vaddr, dma_addr_t handle);
void* dmam_alloc_noncoherent(device* dev, size_t size, dma_addr_t* handle, gfp_t gfp);
void dmam_free_noncoherent(device* dev, size_t size, void* vaddr, dma_addr_t handle);
int dmam_declare_coherent_memory(device* dev, phys_addr_t phys_addr, dma_addr_t device_addr, size_t size,
                                 int flags);
void dmam_release_declared_memory(device* dev);

// 0 on failure, else DMA_MEMORY_MAP or DMA_MEMORY_IO.
int dma_declare_coherent_memory(device* dev, phys_addr_t phys_addr, dma_addr_t device_addr, size_t size,
                                int flags);
void dma_release_declared_memory(device* dev);
void* dma_mark_declared_memory_occupied(device* dev, dma_addr_t device_addr, size_t size);
// 1 when the device's pool answered (*ret may be null for an exhausted
// exclusive pool), 0 when the caller should use its own allocator.
int dma_alloc_from_coherent(device* dev, ssize_t size, dma_addr_t* handle, void** ret);
int dma_release_from_coherent(device* dev, int order, void* vaddr);
// 1 when [vaddr, vaddr + size) lies in the device's pool: the area (a
// vm_area_struct) is mapped from it and *ret holds the result; else 0.
int dma_mmap_from_coherent(device* dev, void* area, void* vaddr, size_t size, int* ret);

__must_check int dma_common_get_sgtable(device* dev, scatterlist_table* sgt, void* cpu_addr, dma_addr_t handle,
                                        size_t size);
// Maps a coherent buffer's pages, uncached, into a user area (a
// vm_area_struct) from the area's page offset on.
__must_check int dma_common_mmap(device* dev, void* area, void* cpu_addr, dma_addr_t handle, size_t size);
void* dma_common_pages_remap(page** pages, size_t size, unsigned long vm_flags, pgprot_t prot, const void* caller);
void* dma_common_contiguous_remap(page* first, size_t size, unsigned long vm_flags, pgprot_t prot,
                                  const void* caller);
void dma_common_free_remap(void* cpu_addr, size_t size, unsigned long vm_flags);
}
