// DMA mapping: bus addresses of kernel buffers and the cache maintenance
// each transfer direction needs. Devices reach memory by physical address
// and do not snoop the caches.
#pragma once

#include <ulvek/types.h>

struct device;
struct page;
struct scatterlist;

enum dma_data_direction : int {
    DMA_BIDIRECTIONAL = 0,
    DMA_TO_DEVICE = 1,
    DMA_FROM_DEVICE = 2,
    DMA_NONE = 3,
};

// The operations a device's DMA goes through, in the order of the table
// that bus code and the device model share.
struct dma_map_ops {
    void* (*alloc)(device* dev, unsigned long size, dma_addr_t* handle, gfp_t gfp, unsigned long attrs);
    void (*free)(device* dev, unsigned long size, void* vaddr, dma_addr_t handle, unsigned long attrs);
    int (*mmap)(device* dev, void* vma, void* cpu_addr, dma_addr_t handle, unsigned long size, unsigned long attrs);
    int (*get_sgtable)(device* dev, void* table, void* cpu_addr, dma_addr_t handle, unsigned long size,
                       unsigned long attrs);
    dma_addr_t (*map_page)(device* dev, page* p, unsigned long offset, unsigned long size, dma_data_direction dir,
                           unsigned long attrs);
    void (*unmap_page)(device* dev, dma_addr_t addr, unsigned long size, dma_data_direction dir,
                       unsigned long attrs);
    int (*map_sg)(device* dev, scatterlist* sg, int nents, dma_data_direction dir, unsigned long attrs);
    void (*unmap_sg)(device* dev, scatterlist* sg, int nents, dma_data_direction dir, unsigned long attrs);
    void (*sync_single_for_cpu)(device* dev, dma_addr_t addr, unsigned long size, dma_data_direction dir);
    void (*sync_single_for_device)(device* dev, dma_addr_t addr, unsigned long size, dma_data_direction dir);
    void (*sync_sg_for_cpu)(device* dev, scatterlist* sg, int nents, dma_data_direction dir);
    void (*sync_sg_for_device)(device* dev, scatterlist* sg, int nents, dma_data_direction dir);
    int (*mapping_error)(device* dev, dma_addr_t addr);
    int (*dma_supported)(device* dev, u64 mask);
    int (*set_dma_mask)(device* dev, u64 mask);
    int is_phys;
};

extern "C" {
extern dma_map_ops mips_default_dma_map_ops;
extern dma_map_ops* mips_dma_map_ops;

// Coherent (uncached) and non-coherent buffers.
void* mips_dma_alloc_coherent(device* dev, unsigned long size, dma_addr_t* handle, gfp_t gfp, unsigned long attrs);
void mips_dma_free_coherent(device* dev, unsigned long size, void* vaddr, dma_addr_t handle, unsigned long attrs);
void* dma_alloc_noncoherent(device* dev, unsigned long size, dma_addr_t* handle, gfp_t gfp);
void dma_free_noncoherent(device* dev, unsigned long size, void* vaddr, dma_addr_t handle);

// Streaming mappings of pages and scatter lists.
dma_addr_t mips_dma_map_page(device* dev, page* p, unsigned long offset, unsigned long size,
                             dma_data_direction dir, unsigned long attrs);
void mips_dma_unmap_page(device* dev, dma_addr_t addr, unsigned long size, dma_data_direction dir,
                         unsigned long attrs);
int mips_dma_map_sg(device* dev, scatterlist* sg, int nents, dma_data_direction dir, unsigned long attrs);
void mips_dma_unmap_sg(device* dev, scatterlist* sg, int nents, dma_data_direction dir, unsigned long attrs);
void mips_dma_sync_sg_for_device(device* dev, scatterlist* sg, int nents, dma_data_direction dir);
void brcm_dma_sync_sg_for_cpu(device* dev, scatterlist* sg, int nents, dma_data_direction dir);
int brcm_setup_dma_ops();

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

// Drivers' entry points: every device on this box uses the one table.
static inline dma_map_ops* get_dma_ops(device*) { return mips_dma_map_ops; }

static inline void* dma_alloc_coherent(device* dev, unsigned long size, dma_addr_t* handle, gfp_t gfp) {
    return get_dma_ops(dev)->alloc(dev, size, handle, gfp, 0);
}
static inline void dma_free_coherent(device* dev, unsigned long size, void* vaddr, dma_addr_t handle) {
    get_dma_ops(dev)->free(dev, size, vaddr, handle, 0);
}
static inline dma_addr_t dma_map_page(device* dev, page* p, unsigned long offset, unsigned long size,
                                      dma_data_direction dir) {
    return get_dma_ops(dev)->map_page(dev, p, offset, size, dir, 0);
}
static inline void dma_unmap_page(device* dev, dma_addr_t addr, unsigned long size, dma_data_direction dir) {
    get_dma_ops(dev)->unmap_page(dev, addr, size, dir, 0);
}
static inline int dma_map_sg(device* dev, scatterlist* sg, int nents, dma_data_direction dir) {
    return get_dma_ops(dev)->map_sg(dev, sg, nents, dir, 0);
}
static inline void dma_unmap_sg(device* dev, scatterlist* sg, int nents, dma_data_direction dir) {
    get_dma_ops(dev)->unmap_sg(dev, sg, nents, dir, 0);
}
static inline void dma_sync_single_for_cpu(device* dev, dma_addr_t addr, unsigned long size, dma_data_direction dir) {
    get_dma_ops(dev)->sync_single_for_cpu(dev, addr, size, dir);
}
static inline void dma_sync_single_for_device(device* dev, dma_addr_t addr, unsigned long size,
                                              dma_data_direction dir) {
    get_dma_ops(dev)->sync_single_for_device(dev, addr, size, dir);
}
static inline int dma_mapping_error(device* dev, dma_addr_t addr) { return get_dma_ops(dev)->mapping_error(dev, addr); }
