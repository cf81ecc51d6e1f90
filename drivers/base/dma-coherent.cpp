// Per-device coherent pools: a range of device memory the platform's
// coherent allocator serves the device from, page by page through a bitmap.
#include <asm/ioremap.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <ulvek/bitmap.h>
#include <ulvek/device.h>
#include <ulvek/dma-mapping.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/mm.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

namespace {

struct dma_coherent_pool {
    void* virt_base;
    dma_addr_t device_base;
    unsigned long pfn_base;
    int size;  // pages
    int flags;
    unsigned long* bitmap;
    spinlock lock;  // guards: bitmap
};

dma_coherent_pool* pool_of(device* dev) { return dev ? static_cast<dma_coherent_pool*>(dev->dma_mem) : nullptr; }


int order_of(size_t size) { return get_order(size); }

}  // namespace

int dma_declare_coherent_memory(device* dev, phys_addr_t phys_addr, dma_addr_t device_addr, size_t size, int flags) {
    if (!(flags & (DMA_MEMORY_MAP | DMA_MEMORY_IO)) || !size) return 0;
    void* mem_base = ioremap_nocache(phys_addr, size);
    if (!mem_base) return 0;
    int pages = static_cast<int>(size >> PAGE_SHIFT);
    size_t words = (static_cast<size_t>(pages) + 31) / 32;
    auto* pool = static_cast<dma_coherent_pool*>(kzalloc(sizeof(dma_coherent_pool), gfp_kernel));
    auto* bitmap = static_cast<unsigned long*>(kzalloc(words ? words * sizeof(u32) : sizeof(u32), gfp_kernel));
    if (!pool || !bitmap || dev->dma_mem) {
        kfree(bitmap);
        kfree(pool);
        iounmap(mem_base);
        return 0;
    }
    pool->virt_base = mem_base;
    pool->device_base = device_addr;
    pool->pfn_base = phys_addr >> PAGE_SHIFT;
    pool->size = pages;
    pool->flags = flags;
    pool->bitmap = bitmap;
    spin_lock_init(&pool->lock);
    dev->dma_mem = pool;
    return flags & DMA_MEMORY_MAP ? DMA_MEMORY_MAP : DMA_MEMORY_IO;
}
EXPORT_SYMBOL(dma_declare_coherent_memory);

void dma_release_declared_memory(device* dev) {
    dma_coherent_pool* pool = pool_of(dev);
    if (!pool) return;
    dev->dma_mem = nullptr;
    iounmap(pool->virt_base);
    kfree(pool->bitmap);
    kfree(pool);
}
EXPORT_SYMBOL(dma_release_declared_memory);

void* dma_mark_declared_memory_occupied(device* dev, dma_addr_t device_addr, size_t size) {
    dma_coherent_pool* pool = pool_of(dev);
    if (!pool) return ERR_PTR(-EINVAL);
    size += device_addr & ~PAGE_MASK;
    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    unsigned pos = static_cast<unsigned>((device_addr - pool->device_base) >> PAGE_SHIFT);
    int err = bitmap_allocate_region(pool->bitmap, pos, order_of(size));
    spin_unlock_irqrestore(&pool->lock, flags);
    if (err) return ERR_PTR(err);
    return static_cast<char*>(pool->virt_base) + (static_cast<size_t>(pos) << PAGE_SHIFT);
}
EXPORT_SYMBOL(dma_mark_declared_memory_occupied);

int dma_alloc_from_coherent(device* dev, ssize_t size, dma_addr_t* handle, void** ret) {
    dma_coherent_pool* pool = pool_of(dev);
    if (!pool) return 0;
    *ret = nullptr;
    int order = order_of(static_cast<size_t>(size));
    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    int pageno = -1;
    if (static_cast<size_t>(size) <= (static_cast<size_t>(pool->size) << PAGE_SHIFT))
        pageno = bitmap_find_free_region(pool->bitmap, static_cast<unsigned>(pool->size), order);
    if (pageno < 0) {
        spin_unlock_irqrestore(&pool->lock, flags);
        // An exclusive pool answers for the device: the allocation fails.
        return pool->flags & DMA_MEMORY_EXCLUSIVE ? 1 : 0;
    }
    *handle = pool->device_base + (static_cast<dma_addr_t>(pageno) << PAGE_SHIFT);
    *ret = static_cast<char*>(pool->virt_base) + (static_cast<size_t>(pageno) << PAGE_SHIFT);
    memset(*ret, 0, static_cast<size_t>(size));
    spin_unlock_irqrestore(&pool->lock, flags);
    return 1;
}
EXPORT_SYMBOL(dma_alloc_from_coherent);

int dma_mmap_from_coherent(device* dev, void* area, void* vaddr, size_t size, int* ret) {
    dma_coherent_pool* pool = pool_of(dev);
    if (!pool) return 0;
    auto* start = static_cast<char*>(pool->virt_base);
    auto* p = static_cast<char*>(vaddr);
    size_t pool_bytes = static_cast<size_t>(pool->size) << PAGE_SHIFT;
    if (p < start || static_cast<size_t>(p - start) > pool_bytes || size > pool_bytes - (p - start)) return 0;
    auto* vma = static_cast<vm_area_struct*>(area);
    unsigned long off = vma->file_page;
    unsigned long user_count = (vma->area_end - vma->area_start) >> PAGE_SHIFT;
    // Whole pages of the buffer only: the rest of a last partial page was
    // not cleared for this buffer and may hold an earlier user's data.
    unsigned long count = size >> PAGE_SHIFT;
    *ret = -ENXIO;
    if (off < count && user_count <= count - off) {
        unsigned long pfn = pool->pfn_base + ((p - start) >> PAGE_SHIFT) + off;
        *ret = remap_pfn_range(vma, vma->area_start, pfn, user_count << PAGE_SHIFT, vma->page_prot);
    }
    return 1;
}
EXPORT_SYMBOL(dma_mmap_from_coherent);

int dma_release_from_coherent(device* dev, int order, void* vaddr) {
    dma_coherent_pool* pool = pool_of(dev);
    if (!pool) return 0;
    char* base = static_cast<char*>(pool->virt_base);
    char* v = static_cast<char*>(vaddr);
    if (v < base || v >= base + (static_cast<size_t>(pool->size) << PAGE_SHIFT)) return 0;
    unsigned page = static_cast<unsigned>((v - base) >> PAGE_SHIFT);
    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    bitmap_release_region(pool->bitmap, page, order);
    spin_unlock_irqrestore(&pool->lock, flags);
    return 1;
}
EXPORT_SYMBOL(dma_release_from_coherent);
